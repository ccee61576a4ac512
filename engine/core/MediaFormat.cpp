/*
 * Converts between PCM format codes and rate with channel count, using a rate's table index as the
 * offset from the first mono or stereo code. The table must therefore keep the order of the codes.
 */
#include "engine/core/MediaFormat.h"

namespace {
constexpr int kRates[7] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};
}

int AudioFormatFromRate(int rate, int channels) {
    if (channels != 1 && channels != 2) return 0;
    // For 44100 stereo the index is 5, giving 0x2017 + 5 = 0x201C.
    for (int i = 0; i < 7; ++i)
        if (kRates[i] == rate) return (channels == 1 ? MEDIA_FORMAT_PCM_MONO_8000 : MEDIA_FORMAT_PCM_STEREO_8000) + i;
    return 0;
}

void RateFromAudioFormat(int format, int* rate, int* channels) {
    int r = 8000, c = 1;
    if (format >= MEDIA_FORMAT_PCM_MONO_8000 && format <= MEDIA_FORMAT_PCM_MONO_48000) {
        r = kRates[format - MEDIA_FORMAT_PCM_MONO_8000];
    } else if (format >= MEDIA_FORMAT_PCM_STEREO_8000 && format <= MEDIA_FORMAT_PCM_STEREO_48000) {
        r = kRates[format - MEDIA_FORMAT_PCM_STEREO_8000];
        c = 2;
    }
    if (rate) *rate = r;
    if (channels) *channels = c;
}

const char* PcmRatesText() { return "8000, 11025, 16000, 22050, 32000, 44100 or 48000"; }
