// Frames per second of the live encoder's H.261 encoder on noisy CIF testsrc2 pictures, beside
// FFmpeg's own H.261 encoder (what `ffmpeg -c:v h261` runs) on the same pictures in the same run.
//   bench_live_h261 [frames]      (300 unless given; the pictures come from ffmpeg)
#include "liveencoder/video/CH261FrameEncoder.h"
#include "liveencoder/video/H261Packets.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWidth = 352, kHeight = 288, kKbps = 512;
constexpr size_t kPicture = kWidth * kHeight * 3 / 2;

double Seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// Ours, as the video encoder base drives it: one picture per call at 30 frames/s.
double OurFps(const std::vector<uint8_t>& all, int frames, size_t& bytes) {
    CH261FrameEncoder enc;
    if (!enc.Setup(10, 10, kKbps, 30, kWidth, kHeight, 1460)) return 0;
    auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < frames; ++k) {
        const uint8_t* y = all.data() + static_cast<size_t>(k) * kPicture;
        const uint64_t t = static_cast<uint64_t>(k + 1) * 1000000 / 30;
        enc.EncodeImage(y, y + kWidth * kHeight, y + kWidth * kHeight * 5 / 4, kWidth, kWidth / 2, false, t, t);
        void* data;
        uint32_t length;
        uint64_t a, b;
        if (enc.GetEncodedImage(data, length, a, b)) {
            for (auto* p = static_cast<const H261Packet*>(data); p; p = p->next) bytes += p->length + 4;
            FreeH261PacketList(data);
        }
    }
    return frames / Seconds(start);
}

double FfmpegFps(const std::vector<uint8_t>& all, int frames, size_t& bytes) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H261);
    AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!c) return 0;
    c->width = kWidth;
    c->height = kHeight;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, 30};
    c->bit_rate = kKbps * 1000;
    c->thread_count = 1;
    if (avcodec_open2(c, codec, nullptr) < 0) return 0;
    AVFrame* f = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    f->format = c->pix_fmt;
    f->width = kWidth;
    f->height = kHeight;
    auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < frames; ++k) {
        uint8_t* y = const_cast<uint8_t*>(all.data()) + static_cast<size_t>(k) * kPicture;
        f->data[0] = y;
        f->data[1] = y + kWidth * kHeight;
        f->data[2] = y + kWidth * kHeight * 5 / 4;
        f->linesize[0] = kWidth;
        f->linesize[1] = f->linesize[2] = kWidth / 2;
        f->pts = k;
        avcodec_send_frame(c, f);
        while (avcodec_receive_packet(c, pkt) == 0) {
            bytes += pkt->size;
            av_packet_unref(pkt);
        }
    }
    const double fps = frames / Seconds(start);
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return fps;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    if (frames <= 0) {
        std::fprintf(stderr, "usage: %s [frames]\n", argv[0]);
        return 2;
    }
    av_log_set_level(AV_LOG_ERROR);
    const std::string path = "/tmp/bench_live_h261_" + std::to_string(getpid()) + ".yuv";
    const std::string make =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=352x288:rate=30,noise=alls=20:allf=t -frames:v " +
        std::to_string(frames) + " -pix_fmt yuv420p -f rawvideo " + path;
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "bench_live_h261: ffmpeg could not make the pictures\n");
        return 1;
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    const int have = static_cast<int>(all.size() / kPicture);
    size_t ourBytes = 0, theirBytes = 0;
    const double ours = OurFps(all, have, ourBytes);
    const double theirs = FfmpegFps(all, have, theirBytes);
    std::printf("H.261 CIF, %d noisy testsrc2 pictures, %d kbit/s target\n", have, kKbps);
    std::printf("live encoder H.261: %8.1f frames/s  %8.1f kbit/s at 30 frames/s\n", ours,
                ourBytes * 8.0 * 30 / have / 1000);
    std::printf("FFmpeg h261 (peer): %8.1f frames/s  %8.1f kbit/s at 30 frames/s\n", theirs,
                theirBytes * 8.0 * 30 / have / 1000);
    std::printf("ratio ours/FFmpeg: %.2f\n", theirs > 0 ? ours / theirs : 0.0);
    return 0;
}
