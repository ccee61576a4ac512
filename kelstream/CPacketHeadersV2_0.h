/*
 * Declares the in-memory builder and reader for version 2.0 headers. Callers use it through the
 * base interface: call a setter, ask for the size, then let the writer copy that many bytes. The
 * file header image and the text belong together, while the four record images are independent of
 * each other and of the file header.
 */
#pragma once
#include "kelstream/CPacketHeaderBase.h"
#include "kelstream/KelStreamFormat.h"

#include <array>
#include <string>

// Builds the version 2.0 file header record and 16-byte record headers in memory; each Write
// copies the current image. Every setter rewrites its image completely.
class CPacketHeadersV2_0 : public CPacketHeaderBase {
public:
    CPacketHeadersV2_0();
    ~CPacketHeadersV2_0() override;

    int GetFileHeaderSize() override;
    // The writers copy the whole image array and return this number, so it must stay equal to the
    // size of Image16.
    int GetVideoHeaderSize() override { return 16; }
    int GetAudioHeaderSize() override { return 16; }
    int GetAux30HeaderSize() override { return 16; }
    int GetAux40HeaderSize() override { return 16; }
    int GetExtraHeaderSize() override { return 0; }

    int WriteFileHeader(uint8_t* buffer) override;
    int WriteVideoPacketHeader(uint8_t* buffer) override;
    int WriteAudioPacketHeader(uint8_t* buffer) override;
    int WriteAux30PacketHeader(uint8_t* buffer) override;
    int WriteAux40PacketHeader(uint8_t* buffer) override;
    int WriteExtraPacketHeader(uint8_t* buffer) override;

    int SetFileHeader(const std::string& text, const std::string& artist, const std::string& album, int unused4,
                      const std::string& title, const std::string& text6, const std::string& text7, uint16_t flags,
                      uint8_t reserved, double bitRateKbps, double frameRate, uint16_t width, uint16_t height,
                      uint8_t channels, uint16_t sampleRate, uint8_t kind) override;
    int SetVideoPacketHeader(int payloadLength, uint8_t reserved, uint8_t count, uint8_t kindFlags, uint8_t codec,
                             uint32_t timeMs, double frameRate) override;
    int SetAudioPacketHeader(int payloadLength, uint8_t reserved, uint8_t count, uint8_t kindFlags, uint8_t codec,
                             uint32_t timeMs) override;
    int SetAux30PacketHeader(int payloadLength, uint8_t a, uint8_t b, int unused4, uint8_t c, int unused6, int unused7,
                             int unused8, uint16_t d) override;
    int SetAux40PacketHeader(int payloadLength, uint8_t a, uint8_t b, int unused4, uint8_t c, int unused6, int unused7,
                             int unused8, uint16_t d) override;
    int SetHeaderText(const char* text) override;

    // 0; -1 on a short header or a text length above 5000; -2 on a short text.
    int ReadFileHeader(std::FILE* file) override;
    int GetGeneralText(std::string* t1, std::string* t2, std::string* t3, std::string* t4, std::string* t5,
                       std::string* t6, std::string* t7) override;
    // Major and minor version as one number, 2.0 giving 20.
    int GetVersion() override { return 20; }
    int GetStreamFlags() override;
    int GetBitRate() override;
    int GetSampleRate() override;
    int GetChannels() override;
    int GetHeight() override;
    int GetWidth() override;
    int GetFrameRateWord() override;

    // Applies to reading alone; SetFileHeader does not check its text against it.
    static constexpr int kMaxReadText = 5000;

private:
    using Image16 = std::array<uint8_t, KEL20_RECORD_HEADER_SIZE>;
    // Static because it works on the image passed in and touches no other state.
    static void FillAux(Image16& image, uint8_t kind, int payloadLength, uint8_t a, uint8_t b, uint8_t c, uint16_t d);

    // Zeroed at construction, so the getters return 0 until a header is set or read.
    std::array<uint8_t, KEL20_FILE_HEADER_SIZE> m_fileHeader{};
    Image16 m_video{};
    Image16 m_audio{};
    Image16 m_aux30{};
    Image16 m_aux40{};
    // Follows the fixed header when written, without a terminating zero; its size is part of
    // GetFileHeaderSize.
    std::string m_text;
};
