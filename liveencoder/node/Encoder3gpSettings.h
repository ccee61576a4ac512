#pragma once
// The settings of the 3GP encoder-transmitter node: what an "init" line is read into and what
// MSG_SETUP_3GP carries. A plain record: it crosses the message queue as bytes.
#include <cstdint>
#include <string>

enum {
    VIDEO_CODEC_H261 = 1,
    VIDEO_CODEC_H263 = 2,
    VIDEO_CODEC_MPEG4 = 3,
    VIDEO_CODEC_H264 = 4,
};
enum { AUDIO_CODEC_AAC = 2 };

struct Encoder3gpSettings {
    uint8_t videoOn = 0;
    uint8_t audioOn = 0;
    char videoAddress[256] = {};
    char audioAddress[256] = {};
    int32_t videoPort = 0;
    int32_t audioPort = 0;
    int32_t width = 0;
    int32_t height = 0;
    double frameRate = 0;
    int32_t channels = 0;
    int32_t sampleRate = 0;
    int32_t videoBitRate = 0;  // kbit/s
    int32_t audioBitRate = 0;  // bit/s
    int32_t videoCodec = 0;
    int32_t audioCodec = 0;
    char externalAddress[256] = {};
};

// Reads the arguments of an "init" line, the fields in record order separated by blanks, into a
// fresh record. Returns the number of fields read: reading stops at the first word that is not
// a whole number of its field's kind (or, for the frame rate, a number); a text word over 255
// characters gives -1 (never cut). When reading stopped at such a word, badWord (if given) gets
// the field's name and the word, e.g. "video bit rate '64k'"; it stays empty otherwise.
int ScanEncoder3gpSettings(const char* args, Encoder3gpSettings& out, std::string* badWord = nullptr);

// What the encoders can take, for the check below and its messages.
struct Encoder3gpLimits {
    static constexpr double kMinFrameRate = 1, kMaxFrameRate = 120;
    static constexpr int kMinChannels = 1, kMaxChannels = 2;
    static constexpr int kMinSampleRate = 8000, kMaxSampleRate = 96000;
    static constexpr int kMinVideoKbps = 1, kMaxVideoKbps = 100000;
    static constexpr int kMinAacBps = 8000, kMaxAacBps = 320000;  // the AAC encoder's range
    static constexpr int kMinAmrBps = 0, kMaxAmrBps = 1000000;    // AMR takes its nearest mode
    static constexpr int kMinSize = 16, kMaxSize = 4096;          // even sizes; H.261 takes two only
};

// What a start needs beyond the reading: at least six fields read by the caller, channels and
// sample rate in range, usable addresses (dotted IPv4 or a name that resolves to IPv4; the
// external one dotted IPv4 or empty), with video a size and frame rate its codec takes and a
// video bit rate in range, with audio a bit rate its codec takes, and texts that end inside
// their fields (a record from a message). False with the reason, naming the field, otherwise.
bool CheckEncoder3gpSettings(const Encoder3gpSettings& s, std::string& why);

// Writes each destination given as a name as its dotted IPv4 address, resolved once here, so
// that the session description and the senders name what was checked. False with the reason
// when a name of a medium that is on does not resolve to IPv4.
bool ResolveEncoder3gpAddresses(Encoder3gpSettings& s, std::string& why);
