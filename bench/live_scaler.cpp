// Pictures per second of the live encoder's bell scaler, 320 x 240 into 176 x 144 (Y, U and V),
// beside libswscale's bicubic scaler on the same picture in the same run.
//   bench_live_scaler [--turns N] [pictures]      (2000 unless given; 3 turns)
#include "bench/BenchFair.h"
#include "liveencoder/video/Scaler.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Scales one synthetic 4:2:0 picture over and over with the two scalers and compares their speed.
// main lays out the source and destination planes in two buffers, creates both scalers once, and
// lets two lambdas take turns, each timing a full batch of pictures. The bell scaler works on one
// plane per call, while swscale handles the three planes in a single call. Both write to the same
// destination, whose content is not looked at.
constexpr int kSw = 320, kSh = 240, kDw = 176, kDh = 144;

}  // namespace

int main(int argc, char** argv) {
    const int turns = bench_fair::Turns(argc, argv);
    const int pictures = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (pictures <= 0) {
        std::fprintf(stderr, "usage: %s [pictures]\n", argv[0]);
        return 2;
    }
    std::vector<uint8_t> src(kSw * kSh * 3 / 2), dst(kDw * kDh * 3 / 2);
    // A repeatable pattern that varies along and across rows, cut to its low byte: i = 64 gives
    // 448 ^ 1 = 449, stored as 193.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>((i * 7) ^ (i >> 6));
    uint8_t* sy = src.data();
    uint8_t* su = sy + kSw * kSh;
    // Each chroma plane is a quarter of the luma: U starts at 76800 and V at 76800 + 19200 =
    // 96000.
    uint8_t* sv = su + kSw * kSh / 4;
    uint8_t* dy = dst.data();
    uint8_t* du = dy + kDw * kDh;
    uint8_t* dv = du + kDw * kDh / 4;

    // The destination is described first, then the source, each with height before width.
    auto luma = ScalerCreate({kDh, kDw, dy, kDw, 1}, {kSh, kSw, sy, kSw, 1});
    // One scaler serves U and V because the two planes have the same size. It is created on U and
    // pointed at the right plane before each use.
    auto chroma = ScalerCreate({kDh / 2, kDw / 2, du, kDw / 2, 1}, {kSh / 2, kSw / 2, su, kSw / 2, 1});
    if (!luma || !chroma) return 1;
    SwsContext* sws = sws_getContext(kSw, kSh, AV_PIX_FMT_YUV420P, kDw, kDh, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr,
                                     nullptr, nullptr);
    if (!sws) return 1;
    const uint8_t* in[3] = {sy, su, sv};
    const int inStride[3] = {kSw, kSw / 2, kSw / 2};
    uint8_t* out[3] = {dy, du, dv};
    const int outStride[3] = {kDw, kDw / 2, kDw / 2};
    // Pictures a CPU second of this thread, ours and the peer taking turns.
    std::vector<double> ours, theirs;
    bench_fair::TakeTurns(
        turns,
        [&] {
            const double start = bench_fair::ThreadCpu();
            for (int k = 0; k < pictures; ++k) {
                // The pointers must be set inside the loop: after a picture the chroma scaler is
                // left on V, and the next picture has to begin with U again.
                luma->source.pixels = sy;
                luma->destination.pixels = dy;
                ScalerApply(*luma);
                chroma->source.pixels = su;
                chroma->destination.pixels = du;
                ScalerApply(*chroma);
                chroma->source.pixels = sv;
                chroma->destination.pixels = dv;
                ScalerApply(*chroma);
            }
            return pictures / (bench_fair::ThreadCpu() - start);
        },
        [&] {
            const double start = bench_fair::ThreadCpu();
            // Slice start 0 and height kSh hand over the whole picture at once.
            for (int k = 0; k < pictures; ++k) sws_scale(sws, in, inStride, 0, kSh, out, outStride);
            return pictures / (bench_fair::ThreadCpu() - start);
        },
        ours, theirs);
    // The context is shared by the peer's turns, so it can be freed only after TakeTurns returns.
    sws_freeContext(sws);

    std::printf("4:2:0 320x240 -> 176x144, %d pictures a run, %d runs each taking turns, one thread\n", pictures, turns);
    std::printf("pictures per CPU second        min / median / max\n");
    std::printf("bell scaler:               %s\n", bench_fair::Text(bench_fair::SpreadOf(ours), "%9.0f").c_str());
    std::printf("libswscale bicubic (peer): %s\n", bench_fair::Text(bench_fair::SpreadOf(theirs), "%9.0f").c_str());
    // Above 1 the bell scaler is the faster one.
    std::printf("ratio bell/bicubic:        %s\n", bench_fair::Text(bench_fair::RatioOf(ours, theirs), "%9.2f").c_str());
    return 0;
}
