#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

// Interface of a Kel stream header writer for any format version. Every operation has a neutral
// default, so that a version class overrides only what it supports. The virtual order is fixed.
class CPacketHeaderBase {
public:
    virtual ~CPacketHeaderBase() = default;

    virtual int GetFileHeaderSize() { return 0; }
    virtual int GetVideoHeaderSize() { return 0; }
    virtual int GetAudioHeaderSize() { return 0; }
    virtual int GetAux30HeaderSize() { return 0; }
    virtual int GetAux40HeaderSize() { return 0; }
    virtual int GetExtraHeaderSize() { return 0; }

    // Each writer copies its image to buffer, which must have room for the matching Get...Size,
    // and returns the bytes written.
    virtual int WriteFileHeader(uint8_t* /*buffer*/) { return 0; }
    virtual int WriteVideoPacketHeader(uint8_t* /*buffer*/) { return 0; }
    virtual int WriteAudioPacketHeader(uint8_t* /*buffer*/) { return 0; }
    virtual int WriteAux30PacketHeader(uint8_t* /*buffer*/) { return 0; }
    virtual int WriteAux40PacketHeader(uint8_t* /*buffer*/) { return 0; }
    virtual int WriteExtraPacketHeader(uint8_t* /*buffer*/) { return 0; }

    virtual int SetFileHeader(const std::string& /*text*/, const std::string& /*artist*/, const std::string& /*album*/,
                              int /*unused*/, const std::string& /*title*/, const std::string& /*text6*/,
                              const std::string& /*text7*/, uint16_t /*flags*/, uint8_t /*reserved*/,
                              double /*bitRateKbps*/, double /*frameRate*/, uint16_t /*width*/, uint16_t /*height*/,
                              uint8_t /*channels*/, uint16_t /*sampleRate*/, uint8_t /*kind*/) {
        return 0;
    }
    virtual int SetVideoPacketHeader(int /*payloadLength*/, uint8_t /*reserved*/, uint8_t /*count*/,
                                     uint8_t /*kindFlags*/, uint8_t /*codec*/, uint32_t /*timeMs*/,
                                     double /*frameRate*/) {
        return 0;
    }
    virtual int SetAudioPacketHeader(int /*payloadLength*/, uint8_t /*reserved*/, uint8_t /*count*/,
                                     uint8_t /*kindFlags*/, uint8_t /*codec*/, uint32_t /*timeMs*/) {
        return 0;
    }
    virtual int SetAux30PacketHeader(int /*payloadLength*/, uint8_t /*a*/, uint8_t /*b*/, int /*unused*/, uint8_t /*c*/,
                                     int /*unused*/, int /*unused*/, int /*unused*/, uint16_t /*d*/) {
        return 0;
    }
    virtual int SetAux40PacketHeader(int /*payloadLength*/, uint8_t /*a*/, uint8_t /*b*/, int /*unused*/, uint8_t /*c*/,
                                     int /*unused*/, int /*unused*/, int /*unused*/, uint16_t /*d*/) {
        return 0;
    }
    virtual int SetHeaderText(const char* /*text*/) { return 0; }

    virtual int ReadFileHeader(std::FILE* /*file*/) { return -1; }
    virtual int GetGeneralText(std::string* /*t1*/, std::string* /*t2*/, std::string* /*t3*/, std::string* /*t4*/,
                               std::string* /*t5*/, std::string* /*t6*/, std::string* /*t7*/) {
        return -1;
    }
    virtual int GetVersion() { return 0; }
    virtual int GetStreamFlags() { return 0; }
    virtual int GetBitRate() { return 0; }
    virtual int GetSampleRate() { return 0; }
    virtual int GetChannels() { return 0; }
    virtual int GetHeight() { return 0; }
    virtual int GetWidth() { return 0; }
    virtual int GetFrameRateWord() { return 0; }
    virtual void NoOperation(int, int, int) {}

    // The word (i << 8) | j of the fraction i / j (i 0..255, j 1..255) nearest to rate; the first
    // pair within 0.00001 wins, and a pair must be better by more than 0.00001 to replace one.
    static uint16_t FindFrameRateRatio(double rate);
};
