#include "liveencoder/audio/AudioFrameParsers.h"

namespace {

// Speech bytes after the header byte, by frame type; -1 invalid.
constexpr int kAmrNbBytes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, -1, -1, -1, -1, -1, -1, 0};
constexpr int kAmrWbBytes[16] = {17, 23, 32, 36, 40, 46, 50, 58, 60, 5, 5, -1, -1, -1, 0, 0};

// kbit/s by [MPEG-1?][layer 1..3][index]; index 0 (free) and 15 are refused before lookup.
constexpr int kBitRatesV1[3][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},  // layer I
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},     // layer II
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},      // layer III
};
constexpr int kBitRatesV2[3][16] = {
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},  // layer I
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},       // layer II
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},       // layer III
};
constexpr int kSampleRatesV1[3] = {44100, 48000, 32000};

}  // namespace

int AmrFrameLength(uint8_t headerByte, bool wideBand) {
    // Through a pointer: g++ 12 with -fsanitize=undefined misreads a conditional of two arrays.
    const int* table = wideBand ? kAmrWbBytes : kAmrNbBytes;
    const int bytes = table[(headerByte >> 3) & 15];
    return bytes < 0 ? -1 : bytes + 1;
}

size_t MpegAudioFrameLength(const uint8_t* h) {
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
    const int version = (h[1] >> 3) & 3;    // 0 MPEG-2.5, 1 reserved, 2 MPEG-2, 3 MPEG-1
    const int layerBits = (h[1] >> 1) & 3;  // 1 layer III, 2 layer II, 3 layer I, 0 reserved
    const int bitRateIndex = h[2] >> 4;
    const int rateIndex = (h[2] >> 2) & 3;
    if (version == 1 || layerBits == 0 || bitRateIndex == 0 || bitRateIndex == 15 || rateIndex == 3) return 0;
    const int layer = 4 - layerBits;
    const bool mpeg1 = version == 3;
    const int* rates = mpeg1 ? kBitRatesV1[layer - 1] : kBitRatesV2[layer - 1];
    const int kbps = rates[bitRateIndex];
    int rate = kSampleRatesV1[rateIndex];
    if (version == 2) rate /= 2;
    if (version == 0) rate /= 4;
    const bool pad = (h[2] >> 1) & 1;
    if (layer == 1) return static_cast<size_t>((12000 * kbps / rate + pad) * 4);
    // Layer II holds 1152 samples per frame in every version; layer III 576 below MPEG-1.
    const int perSecond = (layer == 3 && !mpeg1) ? 72000 : 144000;
    return static_cast<size_t>(perSecond * kbps / rate + pad);
}

bool FindMpegAudioFrame(const uint8_t* data, size_t length, MpegAudioFrame& frame) {
    for (size_t i = 0; i + 4 <= length; ++i) {
        if (data[i] != 0xFF) continue;
        size_t n = MpegAudioFrameLength(data + i);
        if (n == 0) continue;
        frame.offset = i;
        frame.length = n;
        return true;
    }
    return false;
}
