// Frames per second of the live encoder's H.261 encoder on noisy CIF testsrc2 pictures, beside
// FFmpeg's own H.261 encoder (what `ffmpeg -c:v h261` runs) on the same pictures in the same run.
//   bench_live_h261 [--turns N] [frames]      (300 unless given, 3 turns; the pictures come from ffmpeg)
// Frames per CPU second of this thread, both in process, taking turns; min / median / max.
#include "bench/BenchFair.h"
#include "liveencoder/video/CH261FrameEncoder.h"
#include "liveencoder/video/H261Packets.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Encodes the same noisy CIF pictures with the two encoders and compares frames per CPU second at
// nearly equal output size. main has ffmpeg write raw pictures to a temporary file, loads them
// into memory and deletes the file, so disk reads stay outside the timed loops. One run of OurFps
// then sets a byte count, and FfmpegFps is repeated with a corrected bit rate until its count is
// close. The timed turns use that rate, and the byte counters of the last turn give the printed
// kbit/s.
constexpr int kWidth = 352, kHeight = 288, kKbps = 512;
// A 4:2:0 picture is a full luma plane and two quarter-size chroma planes: 352 * 288 * 3 / 2 =
// 152064 bytes. U starts at byte 101376 and V at 126720, which is 5/4 of the luma size.
constexpr size_t kPicture = kWidth * kHeight * 3 / 2;

// Ours, as the video encoder base drives it: one picture per call at 30 frames/s.
double OurFps(const std::vector<uint8_t>& all, int frames, size_t& bytes) {
    // A new encoder for each call makes each turn start from the same state, and its setup stays
    // outside the clock.
    CH261FrameEncoder enc;
    if (!enc.Setup(10, 10, kKbps, 30, kWidth, kHeight, 1460)) return 0;
    const double start = bench_fair::ThreadCpu();
    for (int k = 0; k < frames; ++k) {
        const uint8_t* y = all.data() + static_cast<size_t>(k) * kPicture;
        // Multiplying before dividing keeps rounding from adding up: the stamps run 33333, 66666,
        // 100000 microseconds.
        const uint64_t t = static_cast<uint64_t>(k + 1) * 1000000 / 30;
        enc.EncodeImage(y, y + kWidth * kHeight, y + kWidth * kHeight * 5 / 4, kWidth, kWidth / 2, false, t, t);
        void* data;
        uint32_t length;
        uint64_t a, b;
        if (enc.GetEncodedImage(data, length, a, b)) {
            // bytes is added to, not set, so the caller must zero it. Each packet counts four
            // bytes beyond its length. The list is freed after this walk, as the loop reads
            // p->next from it.
            for (auto* p = static_cast<const H261Packet*>(data); p; p = p->next) bytes += p->length + 4;
            FreeH261PacketList(data);
        }
    }
    return frames / (bench_fair::ThreadCpu() - start);
}

// Returns 0 when the encoder can't be found, allocated or opened. Like OurFps it adds to bytes and
// leaves the zeroing to the caller.
double FfmpegFps(const std::vector<uint8_t>& all, int frames, size_t& bytes, double bitRate) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H261);
    AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!c) return 0;
    c->width = kWidth;
    c->height = kHeight;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    // With a tick of 1/30 second, the picture index k can serve directly as the pts below.
    c->time_base = AVRational{1, 30};
    c->bit_rate = int64_t(bitRate);
    // The clock counts the CPU time of the calling thread, so work handed to other threads would
    // go unmeasured.
    c->thread_count = 1;
    if (avcodec_open2(c, codec, nullptr) < 0) return 0;
    AVFrame* f = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    f->format = c->pix_fmt;
    f->width = kWidth;
    f->height = kHeight;
    const double start = bench_fair::ThreadCpu();
    for (int k = 0; k < frames; ++k) {
        // AVFrame holds non-const plane pointers, hence the cast. The frame points into the
        // caller's vector and owns no buffer, so freeing it leaves the pictures alone.
        uint8_t* y = const_cast<uint8_t*>(all.data()) + static_cast<size_t>(k) * kPicture;
        f->data[0] = y;
        f->data[1] = y + kWidth * kHeight;
        f->data[2] = y + kWidth * kHeight * 5 / 4;
        f->linesize[0] = kWidth;
        f->linesize[1] = f->linesize[2] = kWidth / 2;
        f->pts = k;
        avcodec_send_frame(c, f);
        // A non-zero result means no packet is ready, usually because the encoder wants another
        // picture first.
        while (avcodec_receive_packet(c, pkt) == 0) {
            bytes += pkt->size;
            av_packet_unref(pkt);
        }
    }
    // Read before the frees below, so teardown isn't timed.
    const double fps = frames / (bench_fair::ThreadCpu() - start);
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return fps;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before argv[1] is read as the frame count, the place where --turns stands when it is
    // given.
    const int turns = bench_fair::Turns(argc, argv);
    const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    if (frames <= 0) {
        std::fprintf(stderr, "usage: %s [frames]\n", argv[0]);
        return 2;
    }
    av_log_set_level(AV_LOG_ERROR);
    // The process id keeps runs going on at the same time from writing over each other's pictures.
    const std::string path = "/tmp/bench_live_h261_" + std::to_string(getpid()) + ".yuv";
    const std::string make =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=352x288:rate=30,noise=alls=20:allf=t -frames:v " +
        std::to_string(frames) + " -pix_fmt yuv420p -f rawvideo " + path;
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "bench_live_h261: ffmpeg could not make the pictures\n");
        return 1;
    }
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator stop this line from being parsed as a
    // function declaration.
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    // Integer division drops an incomplete last picture. From here on the count is what was read,
    // not what was asked for.
    const int have = static_cast<int>(all.size() / kPicture);
    size_t ourBytes = 0, theirBytes = 0;
    // The peer's rate control misses its target in its own way: its target is moved until it
    // codes these pictures within 5 % of the bytes ours makes.
    OurFps(all, have, ourBytes);
    double peerRate = kKbps * 1000.0;
    for (int k = 0; k < 8; ++k) {
        theirBytes = 0;
        FfmpegFps(all, have, theirBytes, peerRate);
        // Scales the rate by the size ratio: if ours makes 600000 bytes and the peer 750000, off
        // is 0.8 and 512000 bit/s becomes 409600. The max avoids dividing by zero when the peer
        // produced nothing. A break leaves peerRate at the value that matched; after eight misses
        // the last corrected rate is used.
        const double off = double(ourBytes) / double(std::max<size_t>(theirBytes, 1));
        if (off > 0.95 && off < 1.05) break;
        peerRate *= off;
    }
    std::vector<double> ours, theirs;
    bench_fair::TakeTurns(
        turns,
        [&] {
            // Zeroed each turn, so that the figure printed below covers one run and not the sum of
            // them.
            ourBytes = 0;
            return OurFps(all, have, ourBytes);
        },
        [&] {
            theirBytes = 0;
            return FfmpegFps(all, have, theirBytes, peerRate);
        },
        ours, theirs);
    std::printf("H.261 CIF, %d noisy testsrc2 pictures, %d kbit/s target, %d runs each taking turns\n", have, kKbps,
                turns);
    std::printf("frames per CPU second   min / median / max\n");
    // Bytes to kbit/s: 640000 bytes over 300 pictures is 640000 * 8 * 30 / 300 / 1000 = 512.
    std::printf("live encoder H.261: %s   %8.1f kbit/s at 30 frames/s\n",
                bench_fair::Text(bench_fair::SpreadOf(ours), "%8.1f").c_str(), ourBytes * 8.0 * 30 / have / 1000);
    std::printf("FFmpeg h261 (peer): %s   %8.1f kbit/s at 30 frames/s (asked for %.0f)\n",
                bench_fair::Text(bench_fair::SpreadOf(theirs), "%8.1f").c_str(), theirBytes * 8.0 * 30 / have / 1000, peerRate / 1000);
    std::printf("ratio ours/FFmpeg:  %s\n", bench_fair::Text(bench_fair::RatioOf(ours, theirs), "%8.2f").c_str());
    return 0;
}
