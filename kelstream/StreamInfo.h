#pragma once
#include <cstdint>
#include <cstring>

// The stream information of a Kel stream file header. Every text holds at most 63 characters
// and a NUL. A record is cleared to zeros before it is filled.
struct StreamInfo {
    static constexpr int kTextSize = 64;

    int32_t headerLength = 0;
    char magic[16] = {};
    int32_t streamFlags = 0;
    int32_t bitRate = 0;  // bit/s
    int32_t audioCodecId = 0;
    int32_t channels = 0;
    int32_t sampleRate = 0;
    int32_t videoCodecId = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint8_t reserved1[4] = {};
    double frameRate = 0.0;
    uint8_t reserved2[36] = {};
    char title[kTextSize] = {};
    char artist[kTextSize] = {};
    char album[kTextSize] = {};
    char comment[kTextSize] = {};
    char genre[kTextSize] = {};
    char owner[kTextSize] = {};
    char year[kTextSize] = {};
    char composer[kTextSize] = {};
    char copyright[kTextSize] = {};
    char diskno[kTextSize] = {};
    char trackno[kTextSize] = {};
    char audioCodecName[kTextSize] = {};
    char audioCodecMode[kTextSize] = {};
    char audioBitrate[kTextSize] = {};
    char videoCodecName[kTextSize] = {};
    char videoCodecMode[kTextSize] = {};
    char videoBitrate[kTextSize] = {};

    void Clear() { *this = StreamInfo(); }
};

// Copies text into a 64-character field, cut to 63 characters.
void SetInfoText(char (&field)[StreamInfo::kTextSize], const char* text);
