// CPU per CIF frame of the Kelbo Q30 and Q40 encoders, with the analysis on one thread and on
// the default threads, beside FFmpeg's h263 encoder (what `ffmpeg -c:v h263` runs) coding the same pictures in the same
// run, in this process through libavcodec and timed as ours is (its opening left out). Its bit
// rate is set so that it codes within 5 % of the bytes Kelbo makes; the runs take turns.
//   bench_kelbo_search [--turns N] [frames]   (300 unless given: half test card, half zooming
//                                             fractal; 3 turns; min / median / max of the runs)
#include "bench/BenchFair.h"
#include "encoding/kelbo/KBOR_Q30_29.h"
#include "encoding/kelbo/KBOR_Q40_11.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWidth = 352, kHeight = 288, kBytesPerSecond = 400000 / 8, kFps = 25;
constexpr size_t kPlane = size_t(kWidth) * kHeight;
constexpr size_t kPicture = kPlane * 3 / 2;

// The codec's input: full-size chroma planes, each 4:2:0 sample repeated over a 2x2 square.
std::vector<uint8_t> To444(const uint8_t* in) {
    std::vector<uint8_t> out(kPlane * 3);
    std::memcpy(out.data(), in, kPlane);
    for (int plane = 0; plane < 2; ++plane) {
        const uint8_t* src = in + kPlane + size_t(plane) * kPlane / 4;
        uint8_t* dst = out.data() + kPlane * (1 + plane);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) dst[size_t(y) * kWidth + x] = src[size_t(y / 2) * (kWidth / 2) + x / 2];
    }
    return out;
}

struct Run {
    double cpuPerFrame = 0;   // ms
    double wallPerFrame = 0;  // ms
    double kbps = 0;
    int threads = 1;
};

Run Encode(bool q40, int threads, const std::vector<std::vector<uint8_t>>& pictures) {
    std::unique_ptr<KBOR_Codec> codec;
    if (q40)
        codec = std::make_unique<KBOR_Q40_11>();
    else
        codec = std::make_unique<KBOR_Q30_29>();
    codec->SetAnalysisThreads(threads);
    Run run;
    if (codec->InitEncoder(kWidth, kHeight, 0, 0) != 0) return run;
    codec->SetRateControl(kFps, kBytesPerSecond);
    run.threads = codec->AnalysisWorkers(kHeight / 16);
    std::vector<char> out(size_t(codec->GetMaxOutputSize()));
    long long bytes = 0;
    const double cpu0 = bench_fair::ProcessCpu(), wall0 = bench_fair::Wall();
    for (const auto& p : pictures) {
        KBOR_Picture picture;
        picture.width = uint16_t(kWidth);
        picture.height = uint16_t(kHeight);
        picture.planes = const_cast<uint8_t*>(p.data());
        const int n = codec->EncodePicture(out.data(), &picture, nullptr);
        if (n > 0) bytes += n;
    }
    const double frames = double(pictures.size());
    run.cpuPerFrame = (bench_fair::ProcessCpu() - cpu0) * 1000 / frames;
    run.wallPerFrame = (bench_fair::Wall() - wall0) * 1000 / frames;
    run.kbps = double(bytes) * 8 * kFps / frames / 1000;
    return run;
}

// FFmpeg's h263 encoder in this process, one thread, over the same 4:2:0 pictures: CPU ms per
// frame of this thread (its opening left out, as ours is) and the bit rate it made.
struct PeerRun {
    double cpuPerFrame = -1;
    double kbps = 0;
};

PeerRun H263(const std::vector<uint8_t>& all, int frames, double kbps) {
    PeerRun run;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H263);
    AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!c) return run;
    c->width = kWidth;
    c->height = kHeight;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, kFps};
    c->bit_rate = int64_t(kbps * 1000);
    c->thread_count = 1;
    AVFrame* f = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    if (avcodec_open2(c, codec, nullptr) < 0 || !f || !pkt) {
        av_packet_free(&pkt);
        av_frame_free(&f);
        avcodec_free_context(&c);
        return run;
    }
    f->format = c->pix_fmt;
    f->width = kWidth;
    f->height = kHeight;
    long long bytes = 0;
    const double start = bench_fair::ThreadCpu();
    for (int k = 0; k <= frames; ++k) {
        if (k < frames) {
            uint8_t* y = const_cast<uint8_t*>(all.data()) + size_t(k) * kPicture;
            f->data[0] = y;
            f->data[1] = y + kPlane;
            f->data[2] = y + kPlane * 5 / 4;
            f->linesize[0] = kWidth;
            f->linesize[1] = f->linesize[2] = kWidth / 2;
            f->pts = k;
        }
        avcodec_send_frame(c, k < frames ? f : nullptr);
        while (avcodec_receive_packet(c, pkt) == 0) {
            bytes += pkt->size;
            av_packet_unref(pkt);
        }
    }
    run.cpuPerFrame = (bench_fair::ThreadCpu() - start) * 1000 / frames;
    run.kbps = double(bytes) * 8 * kFps / frames / 1000;
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const int turns = bench_fair::Turns(argc, argv);
    av_log_set_level(AV_LOG_ERROR);
    const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    if (frames < 2) {
        std::fprintf(stderr, "usage: %s [--turns N] [frames]\n", argv[0]);
        return 2;
    }
    const std::string path = "/tmp/bench_kelbo_search_" + std::to_string(getpid()) + ".yuv";
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    const std::string half = std::to_string(frames / 2), rest = std::to_string(frames - frames / 2);
    const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc=size=" + size + ":rate=25 -frames:v " + half +
                             " -pix_fmt yuv420p -f rawvideo " + path +
                             " && ffmpeg -v error -f lavfi -i mandelbrot=size=" + size + ":rate=25 -frames:v " + rest +
                             " -pix_fmt yuv420p -f rawvideo - >> " + path;
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "bench_kelbo_search: ffmpeg could not make the pictures\n");
        std::remove(path.c_str());
        return 1;
    }
    std::vector<std::vector<uint8_t>> pictures;
    std::vector<uint8_t> all;
    {
        std::ifstream in(path, std::ios::binary);
        all.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (size_t at = 0; at + kPicture <= all.size(); at += kPicture) pictures.push_back(To444(all.data() + at));
    }
    std::remove(path.c_str());
    if (pictures.size() < 2) {
        std::fprintf(stderr, "bench_kelbo_search: no pictures\n");
        return 1;
    }
    const int n = int(pictures.size());
    std::printf("Kelbo at CIF, %d pictures (testsrc, then mandelbrot), 400 kbit/s asked at 25 frames/s\n", n);
    std::printf("%d runs each taking turns with the peer; CPU of the coding threads, min / median / max\n", turns);
    for (const bool q40 : {false, true}) {
        const char* name = q40 ? "Q40" : "Q30";
        // The peer's target moved until it codes within 5 % of Kelbo's bit rate.
        const double ourKbps = Encode(q40, 1, pictures).kbps;
        double peerTarget = ourKbps, peerKbps = 0;
        for (int k = 0; k < 8; ++k) {
            peerKbps = H263(all, n, peerTarget).kbps;
            const double off = peerKbps > 0 ? ourKbps / peerKbps : 0;
            if (off > 0.95 && off < 1.05) break;
            peerTarget *= off > 0 ? off : 1;
        }
        std::vector<double> one, many, manyWall, peer;
        int threads = 1;
        for (int k = 0; k < turns; ++k) {
            one.push_back(Encode(q40, 1, pictures).cpuPerFrame);
            const PeerRun ff = H263(all, n, peerTarget);
            if (ff.cpuPerFrame < 0) {
                std::fprintf(stderr, "bench_kelbo_search: libavcodec's h263 encoder does not open\n");
                return 1;
            }
            peer.push_back(ff.cpuPerFrame);
            const Run r = Encode(q40, 0, pictures);
            many.push_back(r.cpuPerFrame);
            manyWall.push_back(r.wallPerFrame);
            threads = r.threads;
        }
        std::printf("%s: Kelbo %.1f kbit/s, h263 %.1f kbit/s (asked for %.1f)\n", name, ourKbps, peerKbps, peerTarget);
        std::printf("  FFmpeg h263, one thread (peer)  CPU ms/frame  %s\n",
                    bench_fair::Text(bench_fair::SpreadOf(peer)).c_str());
        std::printf("  Kelbo, 1 analysis thread        CPU ms/frame  %s  ratio %s\n",
                    bench_fair::Text(bench_fair::SpreadOf(one)).c_str(),
                    bench_fair::Text(bench_fair::RatioOf(one, peer), "%.2f").c_str());
        std::printf("  Kelbo, %d analysis threads       CPU ms/frame  %s  ratio %s  (wall %s)\n", threads,
                    bench_fair::Text(bench_fair::SpreadOf(many)).c_str(),
                    bench_fair::Text(bench_fair::RatioOf(many, peer), "%.2f").c_str(),
                    bench_fair::Text(bench_fair::SpreadOf(manyWall)).c_str());
    }
    return 0;
}
