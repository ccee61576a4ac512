// Input samples per second through the live encoder's windowed-sinc converter, beside
// libswresample's default converter on the same samples in the same run (mono, 16-bit, blocks of
// 1024 input samples).
//   bench_live_resampler [seconds of audio, default 20]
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

constexpr int kBlock = 1024;

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Returns input samples per second; out counts what was produced.
double RunOurs(int inRate, int outRate, const std::vector<int16_t>& in, size_t& out) {
    auto r = ResamplerCreate(static_cast<uint32_t>(outRate), static_cast<uint32_t>(inRate));
    if (!r) return 0;
    std::vector<int16_t> buf(16384);
    out = 0;
    auto start = std::chrono::steady_clock::now();
    for (size_t pos = 0; pos < in.size();) {
        int n = static_cast<int>(std::min<size_t>(kBlock, in.size() - pos));
        int room = static_cast<int>(buf.size());
        if (Resample(*r, in.data() + pos, buf.data(), n, room, 1) < 0 || n <= 0) break;
        pos += static_cast<size_t>(n);
        out += static_cast<size_t>(room);
    }
    return static_cast<double>(in.size()) / Seconds(start);
}

double RunSwr(int inRate, int outRate, const std::vector<int16_t>& in, size_t& out) {
    AVChannelLayout mono;
    av_channel_layout_default(&mono, 1);
    SwrContext* swr = nullptr;
    if (swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_S16, outRate, &mono, AV_SAMPLE_FMT_S16, inRate, 0, nullptr) <
            0 ||
        swr_init(swr) < 0) {
        swr_free(&swr);
        return 0;
    }
    std::vector<int16_t> buf(16384);
    out = 0;
    auto start = std::chrono::steady_clock::now();
    for (size_t pos = 0; pos < in.size(); pos += kBlock) {
        int n = static_cast<int>(std::min<size_t>(kBlock, in.size() - pos));
        const uint8_t* src = reinterpret_cast<const uint8_t*>(in.data() + pos);
        uint8_t* dst = reinterpret_cast<uint8_t*>(buf.data());
        int got = swr_convert(swr, &dst, static_cast<int>(buf.size()), &src, n);
        if (got < 0) break;
        out += static_cast<size_t>(got);
    }
    double rate = static_cast<double>(in.size()) / Seconds(start);
    swr_free(&swr);
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const int pairs[][2] = {{44100, 8000}, {8000, 48000}};
    std::printf("%-14s %16s %16s %8s\n", "pair", "ours samples/s", "swr samples/s", "ratio");
    for (const auto& p : pairs) {
        const int inRate = p[0], outRate = p[1];
        std::vector<int16_t> in(static_cast<size_t>(seconds * inRate));
        unsigned seed = 1;
        for (size_t i = 0; i < in.size(); ++i) {
            seed = seed * 1103515245u + 12345u;
            double v = 12000.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / inRate) +
                       static_cast<double>(static_cast<int>(seed >> 16) % 2000 - 1000);
            in[i] = static_cast<int16_t>(v);
        }
        size_t oursOut = 0, swrOut = 0;
        double ours = RunOurs(inRate, outRate, in, oursOut);
        double swr = RunSwr(inRate, outRate, in, swrOut);
        char name[32];
        std::snprintf(name, sizeof name, "%d->%d", inRate, outRate);
        std::printf("%-14s %16.0f %16.0f %8.3f   (outputs %zu / %zu)\n", name, ours, swr, swr > 0 ? ours / swr : 0.0,
                    oursOut, swrOut);
    }
    return 0;
}
