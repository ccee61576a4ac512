#pragma once
// libavcodec's h263 encoder (what `ffmpeg -c:v h263` runs) in this process on one thread, over
// planar 4:2:0 pictures held in memory: its CPU with its opening left out, so that neither a
// program's start-up nor its file reading lands in the figure. It gets no key interval, as the
// Kelbo codecs have none (they send a key picture only where one codes smaller).
#include "bench/BenchFair.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace bench_fair {

struct H263Run {
    double cpuSeconds = -1;  // of the calling thread; -1 when the encoder did not open
    long long bytes = 0;
};

// The longest key interval libavcodec's h263 encoder takes without being told to allow more.
constexpr int kH263LongestGop = 600;

inline H263Run EncodeH263(const uint8_t* pictures, int count, int width, int height, int fps, double kbps) {
    H263Run run;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H263);
    AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!c) return run;
    c->width = width;
    c->height = height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, fps};
    c->bit_rate = int64_t(kbps * 1000);
    c->thread_count = 1;
    c->gop_size = std::max(kH263LongestGop, count + 1);
    if (c->gop_size > kH263LongestGop) c->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    AVFrame* f = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    if (avcodec_open2(c, codec, nullptr) < 0 || !f || !pkt) {
        av_packet_free(&pkt);
        av_frame_free(&f);
        avcodec_free_context(&c);
        return run;
    }
    f->format = c->pix_fmt;
    f->width = width;
    f->height = height;
    const size_t plane = size_t(width) * size_t(height), picture = plane * 3 / 2;
    long long bytes = 0;
    const double start = ThreadCpu();
    for (int k = 0; k <= count; ++k) {
        if (k < count) {
            uint8_t* y = const_cast<uint8_t*>(pictures) + size_t(k) * picture;
            f->data[0] = y;
            f->data[1] = y + plane;
            f->data[2] = y + plane * 5 / 4;
            f->linesize[0] = width;
            f->linesize[1] = f->linesize[2] = width / 2;
            f->pts = k;
        }
        avcodec_send_frame(c, k < count ? f : nullptr);
        while (avcodec_receive_packet(c, pkt) == 0) {
            bytes += pkt->size;
            av_packet_unref(pkt);
        }
    }
    run.cpuSeconds = ThreadCpu() - start;
    run.bytes = bytes;
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return run;
}

}  // namespace bench_fair
