/*
 * Runs FFmpeg's layer II and G.711 encoders on interleaved 16-bit samples and appends their
 * packets to the caller's vector. Open must succeed first; each Encode then sends one frame and
 * collects through Receive whatever packets are ready. Flush ends the stream for good, and Encode
 * refuses samples after it.
 */
#include "liveencoder/audio/CFfmpegRawAudioEncoder.h"

#include "engine/base/FfmpegLog.h"
#include "engine/control/CGraph.h"

#include <cstring>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace {

constexpr uint32_t kMpeg1LayerII[] = {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
constexpr uint32_t kMpeg2LayerII[] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};

// Relies on the table rising; a request beyond the last entry gets the last entry.
template <size_t N>
uint32_t AtOrAbove(const uint32_t (&table)[N], uint32_t kbps) {
    for (uint32_t v : table)
        if (kbps <= v) return v;
    return table[N - 1];
}

}  // namespace

uint32_t CFfmpegRawAudioEncoder::Mp2BitRate(uint32_t request, uint32_t sampleRate) {
    // MPEG-1 covers 32000, 44100 and 48000 Hz; lower rates belong to MPEG-2, which has its own bit
    // rate table.
    const bool mpeg1 = sampleRate >= 32000;
    // Rounds up to whole kbit/s, so 127500 becomes 128. At 48000 Hz a request of 130000 yields
    // 160000, and 0 yields 32000.
    const uint32_t kbps = (request + 999) / 1000;
    return 1000 * (mpeg1 ? AtOrAbove(kMpeg1LayerII, kbps) : AtOrAbove(kMpeg2LayerII, kbps));
}

CFfmpegRawAudioEncoder::~CFfmpegRawAudioEncoder() {
    av_packet_free(&m_packet);
    av_frame_free(&m_frame);
    if (m_context) {
        CMutexLock lock(GetCodecLock());
        avcodec_free_context(&m_context);
    }
}

bool CFfmpegRawAudioEncoder::Open(const char* name, uint32_t sampleRate, uint32_t channels, uint32_t bitRate,
                                  std::string& error) {
    CMutexLock lock(GetCodecLock());
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec) {
        error = "Couldn't find audio codec";
        return false;
    }
    m_context = avcodec_alloc_context3(codec);
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    // Whatever was allocated before the failure is freed by the destructor.
    if (!m_context || !m_frame || !m_packet) {
        error = "Couldn't open ffmpeg codec";
        return false;
    }
    const bool mp2 = std::string_view(name) == "mp2";
    // G.711 ignores the requested rate, since eight bits per sample fix it: 8000 * 1 * 8 = 64000.
    m_bitRate = mp2 ? Mp2BitRate(bitRate, sampleRate) : sampleRate * channels * 8;
    m_channels = channels;
    m_context->codec_type = AVMEDIA_TYPE_AUDIO;
    m_context->sample_rate = static_cast<int>(sampleRate);
    av_channel_layout_default(&m_context->ch_layout, static_cast<int>(channels));
    m_context->sample_fmt = AV_SAMPLE_FMT_S16;
    m_context->bit_rate = m_bitRate;
    InstallFfmpegLog();  // FFmpeg's own lines go to the log, errors once a minute to the terminal
    if (avcodec_open2(m_context, codec, nullptr) < 0) {
        error = "Couldn't open ffmpeg codec";
        // Sets m_context to null, which makes Encode and Flush do nothing and GetDelay return 0.
        avcodec_free_context(&m_context);
        return false;
    }
    return true;
}

uint32_t CFfmpegRawAudioEncoder::GetDelay() const {
    if (!m_context || m_context->initial_padding < 0) return 0;
    return static_cast<uint32_t>(m_context->initial_padding);
}

bool CFfmpegRawAudioEncoder::Receive(std::vector<uint8_t>& out) {
    for (;;) {
        int rc = avcodec_receive_packet(m_context, m_packet);
        // Neither code is a failure: EAGAIN means the codec wants more input, EOF that it is fully
        // drained.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) return false;
        out.insert(out.end(), m_packet->data, m_packet->data + m_packet->size);
        av_packet_unref(m_packet);
    }
}

bool CFfmpegRawAudioEncoder::Encode(const int16_t* samples, uint32_t samplesPerChannel, std::vector<uint8_t>& out) {
    if (!m_context || m_flushed || !samples || samplesPerChannel == 0) return false;
    // Codecs with a fixed frame size take exactly that many samples.
    if (m_context->frame_size > 0 && samplesPerChannel != static_cast<uint32_t>(m_context->frame_size)) return false;
    // Each call takes a fresh buffer, because the codec may still hold a reference to the previous
    // one.
    av_frame_unref(m_frame);
    m_frame->nb_samples = static_cast<int>(samplesPerChannel);
    m_frame->format = AV_SAMPLE_FMT_S16;
    m_frame->sample_rate = m_context->sample_rate;
    if (av_channel_layout_copy(&m_frame->ch_layout, &m_context->ch_layout) < 0) return false;
    if (av_frame_get_buffer(m_frame, 0) < 0) return false;
    // Interleaved samples fill a single plane: 1152 stereo samples take 1152 * 2 * 2 = 4608 bytes.
    std::memcpy(m_frame->data[0], samples, static_cast<size_t>(samplesPerChannel) * m_channels * sizeof(int16_t));
    if (avcodec_send_frame(m_context, m_frame) < 0) return false;
    return Receive(out);
}

void CFfmpegRawAudioEncoder::Flush(std::vector<uint8_t>& out) {
    if (!m_context || m_flushed) return;
    m_flushed = true;
    // A null frame switches the codec to draining, so Receive can fetch the packets it held back.
    if (avcodec_send_frame(m_context, nullptr) == 0) Receive(out);
}
