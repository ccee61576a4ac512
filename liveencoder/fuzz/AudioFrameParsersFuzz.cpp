// Walks arbitrary bytes as the library audio encoder cuts its output: AMR storage frames (narrow
// or wide band) or MPEG audio frames, by the first byte. Every frame reported must lie inside the
// bytes and every walk must end.
#include "liveencoder/audio/AudioFrameParsers.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int mode = data[0] % 3;
    data += 1;
    size -= 1;
    size_t pos = 0;
    while (pos < size) {
        if (mode == 2) {
            MpegAudioFrame frame;
            if (!FindMpegAudioFrame(data + pos, size - pos, frame)) break;
            if (frame.offset + 4 > size - pos || frame.length < 4) std::abort();
            if (frame.length != MpegAudioFrameLength(data + pos + frame.offset)) std::abort();
            if (frame.offset + frame.length > size - pos) break;  // incomplete: wait for more
            pos += frame.offset + frame.length;
        } else {
            const int n = AmrFrameLength(data[pos], mode == 1);
            if (n <= 0) break;
            if (n > 61) std::abort();
            if (static_cast<size_t>(n) > size - pos) break;
            pos += static_cast<size_t>(n);
        }
    }
    return 0;
}
