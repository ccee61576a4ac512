// Input samples per second through the live encoder's windowed-sinc converter, beside
// libswresample's default converter on the same samples in the same run (mono, 16-bit, blocks of
// 1024 input samples).
//   bench_live_resampler [--turns N] [seconds of audio, default 20]
// Input samples per CPU second of this thread, taking turns (3 unless given); min / median / max.
#include "bench/BenchFair.h"
#include "liveencoder/audio/Resampler.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace {

// Times two sample rate converters on a generated noisy tone, once for a falling and once for a
// rising rate. For each rate pair main builds one input vector, and RunOurs and RunSwr take turns
// converting it block by block, each with a new converter per run and its setup outside the clock.
// The slower-to-compare plain path is then timed by itself through RunOurs with its flag set.
// Rates are in input samples, so the two directions are measured by what they consume.
constexpr int kBlock = 1024;

// Returns input samples per second; out counts what was produced.
double RunOurs(int inRate, int outRate, const std::vector<int16_t>& in, size_t& out, bool plain = false) {
    // The output rate goes first here, the reverse of this function's own parameter order.
    auto r = ResamplerCreate(static_cast<uint32_t>(outRate), static_cast<uint32_t>(inRate));
    if (!r) return 0;
    // Room for the larger ratio used here: 1024 samples from 8000 to 48000 become about 6144.
    std::vector<int16_t> buf(16384);
    out = 0;
    const double start = bench_fair::ThreadCpu();
    for (size_t pos = 0; pos < in.size();) {
        // n and room go in as the samples offered and the space free, and are read back as the
        // samples used and produced. That is why both are set again on each pass. The last block
        // may be short: 882000 samples make 861 full blocks and one of 336.
        int n = static_cast<int>(std::min<size_t>(kBlock, in.size() - pos));
        int room = static_cast<int>(buf.size());
        const int rc = plain ? ResamplePlain(*r, in.data() + pos, buf.data(), n, room, 1)
                             : Resample(*r, in.data() + pos, buf.data(), n, room, 1);
        // Stopping when nothing was consumed prevents an endless loop, since pos would no longer
        // move.
        if (rc < 0 || n <= 0) break;
        pos += static_cast<size_t>(n);
        out += static_cast<size_t>(room);
    }
    return static_cast<double>(in.size()) / (bench_fair::ThreadCpu() - start);
}

double RunSwr(int inRate, int outRate, const std::vector<int16_t>& in, size_t& out) {
    AVChannelLayout mono;
    av_channel_layout_default(&mono, 1);
    SwrContext* swr = nullptr;
    // Output layout, format and rate come before the input ones. One branch handles failure of
    // either call, as swr_free accepts a null context.
    if (swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_S16, outRate, &mono, AV_SAMPLE_FMT_S16, inRate, 0, nullptr) <
            0 ||
        swr_init(swr) < 0) {
        swr_free(&swr);
        return 0;
    }
    std::vector<int16_t> buf(16384);
    out = 0;
    const double start = bench_fair::ThreadCpu();
    // Steps by whole blocks, unlike RunOurs, because swr_convert takes all the input it is given
    // and buffers what it can't yet output.
    for (size_t pos = 0; pos < in.size(); pos += kBlock) {
        int n = static_cast<int>(std::min<size_t>(kBlock, in.size() - pos));
        const uint8_t* src = reinterpret_cast<const uint8_t*>(in.data() + pos);
        uint8_t* dst = reinterpret_cast<uint8_t*>(buf.data());
        // The capacity is in samples per channel, which for mono equals the size of the vector.
        int got = swr_convert(swr, &dst, static_cast<int>(buf.size()), &src, n);
        if (got < 0) break;
        out += static_cast<size_t>(got);
    }
    double rate = static_cast<double>(in.size()) / (bench_fair::ThreadCpu() - start);
    swr_free(&swr);
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    const int turns = bench_fair::Turns(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const int pairs[][2] = {{44100, 8000}, {8000, 48000}};
    std::printf("%d runs each taking turns; min / median / max\n", turns);
    for (const auto& p : pairs) {
        const int inRate = p[0], outRate = p[1];
        // The default 20 seconds at 44100 is 882000 samples, for which about 160000 should come
        // out at 8000.
        std::vector<int16_t> in(static_cast<size_t>(seconds * inRate));
        // A fixed seed gives the same noise in each run of the program, so results can be compared
        // between runs.
        unsigned seed = 1;
        for (size_t i = 0; i < in.size(); ++i) {
            seed = seed * 1103515245u + 12345u;
            // A 1000 Hz tone of amplitude 12000 plus noise from -1000 to 999. The sum stays within
            // 13000 either way, so the cast to 16 bits can't overflow.
            double v = 12000.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / inRate) +
                       static_cast<double>(static_cast<int>(seed >> 16) % 2000 - 1000);
            in[i] = static_cast<int16_t>(v);
        }
        size_t oursOut = 0, swrOut = 0;
        std::vector<double> ours, swr;
        bench_fair::TakeTurns(
            turns, [&] { return RunOurs(inRate, outRate, in, oursOut); },
            [&] { return RunSwr(inRate, outRate, in, swrOut); }, ours, swr);
        std::printf("%d->%d (outputs %zu / %zu)\n", inRate, outRate, oursOut, swrOut);
        std::printf("  ours samples/s:  %s\n", bench_fair::Text(bench_fair::SpreadOf(ours), "%11.0f").c_str());
        std::printf("  swr samples/s:   %s\n", bench_fair::Text(bench_fair::SpreadOf(swr), "%11.0f").c_str());
        std::printf("  ratio ours/swr:  %s\n", bench_fair::Text(bench_fair::RatioOf(ours, swr), "%11.3f").c_str());
        std::vector<double> plain;
        // These runs come after the turns, not interleaved with them. They write oursOut again,
        // which is harmless as it has been printed already.
        for (int k = 0; k < turns; ++k) plain.push_back(RunOurs(inRate, outRate, in, oursOut, true));
        std::printf("  ours, plain path: %s (the reference of the fast one)\n",
                    bench_fair::Text(bench_fair::SpreadOf(plain), "%11.0f").c_str());
    }
    return 0;
}
