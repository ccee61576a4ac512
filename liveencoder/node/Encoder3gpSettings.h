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
// a whole number of its field's kind; a text word over 255 characters gives -1 (never cut).
int ScanEncoder3gpSettings(const char* args, Encoder3gpSettings& out);

// What a start needs beyond the reading: at least six fields read by the caller, positive
// channels and sample rate, usable addresses, with video an even positive size, a finite
// positive frame rate, bit rates not negative, and texts that end inside their fields (a record
// from a message). False with the reason otherwise.
bool CheckEncoder3gpSettings(const Encoder3gpSettings& s, std::string& why);
