/*
 * Tests the AAC encoder through its C interface: first what it refuses to open or configure, then
 * a full run from PCM to raw frames and back. In the full run the frames are gathered while input
 * is fed and then while the encoder is drained, and FFmpeg decodes them as an independent check.
 * The decoded first channel is measured for level and distortion against the tone that went in.
 */
#include "liveencoder/lib/aac/AacEncoder.h"
#include "liveencoder/tests/AudioMeasure.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

using namespace audiomeasure;

namespace {

// Decodes raw AAC frames with FFmpeg's decoder, given the AudioSpecificConfig; returns the first
// channel as doubles in 16-bit scale.
std::vector<double> DecodeAac(const std::vector<std::vector<uint8_t>>& frames, std::vector<uint8_t> config,
                              int* channelsOut) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // The context takes ownership of extradata and avcodec_free_context frees it, so it must come
    // from FFmpeg's allocator. The zeroed padding is required because the bit readers may read
    // past the end.
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(config.begin(), config.end(), ctx->extradata);
    ctx->extradata_size = static_cast<int>(config.size());
    EXPECT_EQ(0, avcodec_open2(ctx, codec, nullptr));
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<double> out;
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            *channelsOut = frame->ch_layout.nb_channels;
            // The samples are read as planar floats around ±1.0, one plane per channel, so plane 0
            // is the first channel and 0.5 becomes 16384.
            const float* p = reinterpret_cast<const float*>(frame->extended_data[0]);
            for (int i = 0; i < frame->nb_samples; ++i) out.push_back(p[i] * 32768.0);
        }
    };
    for (const auto& f : frames) {
        av_new_packet(pkt, static_cast<int>(f.size()));
        std::copy(f.begin(), f.end(), pkt->data);
        EXPECT_EQ(0, avcodec_send_packet(ctx, pkt));
        av_packet_unref(pkt);
        drain();
    }
    // A null packet puts the decoder into draining mode, which releases frames it still holds.
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

}  // namespace

TEST(AacEncoder, RefusesWhatTheFormatCannotCarry) {
    unsigned long in = 0, max = 0;
    EXPECT_EQ(nullptr, faacEncOpen(44000, 2, &in, &max));  // no sampling frequency index
    EXPECT_EQ(nullptr, faacEncOpen(44100, 0, &in, &max));
    EXPECT_EQ(nullptr, faacEncOpen(44100, 3, &in, &max));
    faacEncHandle h = faacEncOpen(8000, 1, &in, &max);
    ASSERT_NE(nullptr, h);
    // Both limits grow with the channels: 1024 samples and 768 bytes for one here, 2048 and 1536
    // for two in the next test.
    EXPECT_EQ(1024u, in);
    EXPECT_EQ(768u, max);
    // Works on a copy, so the refused output format is only ever in the struct passed in.
    faacEncConfiguration cfg = *faacEncGetCurrentConfiguration(h);
    cfg.outputFormat = FAAC_OUTPUT_ADTS;
    EXPECT_EQ(0, faacEncSetConfiguration(h, &cfg));
    faacEncClose(h);
    faacEncClose(nullptr);
}

// 44100 Hz stereo tone: a delay frame of 0 bytes, raw frames within the limit, a bit rate counted
// per channel, everything back out by draining, and FFmpeg's decoder hears the tone.
TEST(AacEncoder, EncodesRawFramesThatDecode) {
    unsigned long inputSamples = 0, maxOutput = 0;
    faacEncHandle h = faacEncOpen(44100, 2, &inputSamples, &maxOutput);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(2048u, inputSamples);
    EXPECT_EQ(1536u, maxOutput);
    faacEncConfiguration* cfg = faacEncGetCurrentConfiguration(h);
    cfg->mpegVersion = FAAC_MPEG4;
    cfg->aacObjectType = FAAC_LOW;
    cfg->allowMidside = 0;
    cfg->useTns = 0;
    cfg->bitRate = 48000;  // per channel
    ASSERT_EQ(1, faacEncSetConfiguration(h, cfg));

    const int frames = 100;
    // The tone has 1024 samples per channel for each frame, interleaved, so a frame takes 2048
    // values and the input is used up exactly after 100 calls.
    std::vector<int16_t> pcm = Tone(1000, 44100, 1024 * frames, 12000, 2);
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> buf(maxOutput);
    size_t bytes = 0;
    for (int i = 0; i < frames; ++i) {
        int n = faacEncEncode(h, pcm.data() + i * 2048, 2048, buf.data(), static_cast<unsigned>(buf.size()));
        ASSERT_GE(n, 0);
        if (i == 0) {
            EXPECT_EQ(0, n);  // the delay line fills first
        }
        ASSERT_LE(static_cast<unsigned long>(n), maxOutput);
        if (n > 0) {
            out.emplace_back(buf.begin(), buf.begin() + n);
            bytes += static_cast<size_t>(n);
        }
    }
    // Frames and bytes for the bit rate are counted up to here only, so the drained frames distort
    // neither side of the division.
    size_t beforeDrain = out.size();
    // A null input asks for what the delay line still holds, one frame a call, until 0 comes back.
    for (int n; (n = faacEncEncode(h, nullptr, 0, buf.data(), static_cast<unsigned>(buf.size()))) > 0;)
        out.emplace_back(buf.begin(), buf.begin() + n);
    // Draining an already empty encoder stays at 0 and is no error, while new samples after the
    // drain are refused with -1.
    EXPECT_EQ(0, faacEncEncode(h, nullptr, 0, buf.data(), static_cast<unsigned>(buf.size())));
    EXPECT_GT(out.size(), beforeDrain);
    EXPECT_GE(out.size(), static_cast<size_t>(frames));  // no frame is lost at the end
    EXPECT_EQ(-1, faacEncEncode(h, pcm.data(), 2048, buf.data(), static_cast<unsigned>(buf.size())));
    faacEncClose(h);

    double seconds = beforeDrain * 1024.0 / 44100.0;
    double kbps = bytes * 8.0 / seconds / 1000.0;
    // If 99 frames came out while feeding, they span 99 x 1024 / 44100 = 2.30 s, and 96 kbit/s is
    // then about 27,600 bytes. The tolerance accepts 76 to 116.
    EXPECT_NEAR(96.0, kbps, 20.0);  // 2 x 48 kbit/s

    int channels = 0;
    // AudioSpecificConfig by hand: LC (00010), index 4 (0100), 2 channels (0010), 000.
    std::vector<double> decoded = DecodeAac(out, {0x12, 0x10}, &channels);
    EXPECT_EQ(2, channels);
    EXPECT_GE(decoded.size(), static_cast<size_t>(frames) * 1024);
    // Skips the first four frames, where codec delay and start-up would disturb the level, then
    // takes exactly one second, which holds 1000 whole cycles of the tone.
    std::vector<double> steady(decoded.begin() + 4096, decoded.begin() + 4096 + 44100);
    EXPECT_NEAR(0.0, Db(GoertzelAmplitude(steady, 1000, 44100) / 12000), 0.5);
    EXPECT_LT(ThdPlusNoiseDb(steady, 1000, 44100), -20.0);  // a lossy codec: the tone, not noise
}
