/*
 * Checks the AMR and MP2 raw audio encoders at two levels: the static functions that turn a
 * requested bit rate into a supported one, and whole encoders made by CRawAudioEncoder::Create and
 * fed a generated 1 kHz tone. Every Encode call gets the same byte vector, so the tests check the
 * total size and then walk the frames in it. AMR frames are also decoded with FFmpeg and the
 * tone's level is measured, while MP2 frames only have to follow each other without gaps.
 */
#include "liveencoder/audio/AudioFrameParsers.h"
#include "liveencoder/audio/CAmrRawAudioEncoder.h"
#include "liveencoder/audio/CFfmpegRawAudioEncoder.h"
#include "liveencoder/tests/AudioMeasure.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

using namespace audiomeasure;

TEST(RawAudioEncoder, BitRateLadders) {
    struct Case {
        uint32_t request, nb, wb;
    };
    // One ladder for both kinds; the wide band takes its mode nearest to the ladder's rate.
    const Case cases[] = {
        {0, 4750, 6600},       {1000, 4750, 6600},      {4749, 4750, 6600},          {4750, 5150, 6600},
        {4751, 5150, 6600},    {7000, 7400, 6600},      {7950, 10200, 8850},         {10199, 10200, 8850},
        {10200, 12200, 12650}, {10201, 12200, 12650},   {12200, 12200, 12650},       {12650, 12200, 12650},
        {23850, 12200, 12650}, {1000000, 12200, 12650}, {0xFFFFFFFFu, 12200, 12650},
    };
    for (const Case& c : cases) {
        // The first ladder rate strictly above the request wins, so 4749 gives 4750 but 4750 gives
        // 5150; from 12200 up the top rate stays.
        EXPECT_EQ(c.nb, CAmrRawAudioEncoder::ModeBitRate(c.request, false)) << c.request;
        // The request passes through the ladder first: 10199 becomes 10200, which is 1350 from
        // 8850 and 2450 from 12650, so 8850 is used. As the ladder ends at 12200, even a request
        // of 23850 gets 12650.
        EXPECT_EQ(c.wb, CAmrRawAudioEncoder::ModeBitRate(c.request, true)) << c.request;
    }
    // Unlike the AMR ladder, an exact match is kept (128000); other requests round up and are held
    // within 32000 to 384000.
    EXPECT_EQ(112000u, CFfmpegRawAudioEncoder::Mp2BitRate(100000, 44100));
    EXPECT_EQ(128000u, CFfmpegRawAudioEncoder::Mp2BitRate(128000, 48000));
    EXPECT_EQ(384000u, CFfmpegRawAudioEncoder::Mp2BitRate(1000000, 32000));
    EXPECT_EQ(32000u, CFfmpegRawAudioEncoder::Mp2BitRate(1, 44100));
    // At these lower sample rates the limits are 8000 and 160000.
    EXPECT_EQ(80000u, CFfmpegRawAudioEncoder::Mp2BitRate(65000, 24000));  // MPEG-2 rates
    EXPECT_EQ(160000u, CFfmpegRawAudioEncoder::Mp2BitRate(200000, 16000));
    EXPECT_EQ(8000u, CFfmpegRawAudioEncoder::Mp2BitRate(1, 22050));
}

// AMR frames start with the storage header byte the frame parser measures, and FFmpeg's AMR
// decoders hear the tone in them.
TEST(RawAudioEncoder, AmrFramesDecode) {
    struct Case {
        bool wideBand;
        uint32_t bitRate;
        // Mode number shifted left by 3 plus the quality bit 0x04: mode 7 gives 0x3C, mode 2 gives
        // 0x14.
        uint8_t header;
        // Includes the header byte: 12200 bit/s is 244 bits in 20 ms, 31 bytes when rounded up,
        // plus 1.
        int length;
        AVCodecID decoder;
    };
    const Case cases[] = {
        {false, 12200, 0x3C, 32, AV_CODEC_ID_AMR_NB}, {false, 1000, 0x04, 13, AV_CODEC_ID_AMR_NB},
        {false, 4750, 0x0C, 14, AV_CODEC_ID_AMR_NB},  {true, 23850, 0x14, 33, AV_CODEC_ID_AMR_WB},
        {true, 1000, 0x04, 18, AV_CODEC_ID_AMR_WB},   {true, 12650, 0x14, 33, AV_CODEC_ID_AMR_WB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bitRate);
        std::string error;
        const uint32_t rate = c.wideBand ? 16000 : 8000, frame = c.wideBand ? 320 : 160;
        auto enc = CRawAudioEncoder::Create(
            c.wideBand ? CRawAudioEncoder::Codec::AmrWb : CRawAudioEncoder::Codec::AmrNb, rate, 1, c.bitRate, error);
        ASSERT_TRUE(enc) << error;
        std::vector<int16_t> pcm = Tone(1000, rate, frame * 100, 8000);
        std::vector<uint8_t> bytes;
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(enc->Encode(pcm.data() + i * frame, frame, bytes));
        // One sample short of a frame is refused and must append nothing, or the size check below
        // fails.
        EXPECT_FALSE(enc->Encode(pcm.data(), frame - 1, bytes));
        ASSERT_EQ(100u * static_cast<size_t>(c.length), bytes.size());

        const AVCodec* codec = avcodec_find_decoder(c.decoder);
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        ctx->sample_rate = static_cast<int>(rate);
        ASSERT_EQ(0, avcodec_open2(ctx, codec, nullptr));
        AVPacket* pkt = av_packet_alloc();
        AVFrame* out = av_frame_alloc();
        std::vector<double> decoded;
        for (size_t pos = 0; pos < bytes.size();) {
            int n = AmrFrameLength(bytes[pos], c.wideBand);
            ASSERT_EQ(c.header, bytes[pos]);
            ASSERT_EQ(c.length, n);
            av_new_packet(pkt, n);
            std::copy(bytes.begin() + static_cast<long>(pos), bytes.begin() + static_cast<long>(pos) + n, pkt->data);
            ASSERT_EQ(0, avcodec_send_packet(ctx, pkt));
            av_packet_unref(pkt);
            // Empties the decoder before the next packet; its float samples are scaled to the
            // 16-bit range so they compare with the amplitude 8000.
            while (avcodec_receive_frame(ctx, out) == 0) {
                const float* p = reinterpret_cast<const float*>(out->data[0]);
                for (int i = 0; i < out->nb_samples; ++i) decoded.push_back(p[i] * 32768.0);
            }
            pos += static_cast<size_t>(n);
        }
        av_frame_free(&out);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
        ASSERT_EQ(100u * frame, decoded.size());
        // Drops the first 20 frames, 0.4 s, so the codec's start does not affect the level.
        std::vector<double> steady(decoded.begin() + 20 * frame, decoded.end());
        // Speech codecs: the tone is there, at roughly its level.
        EXPECT_NEAR(0.0, Db(GoertzelAmplitude(steady, 1000, rate) / 8000), 6.0);
    }
}

TEST(RawAudioEncoder, Mp2FramesChain) {
    for (auto [rate, channels, request] : {std::tuple{44100u, 2u, 100000u}, std::tuple{24000u, 1u, 64000u}}) {
        SCOPED_TRACE(rate);
        std::string error;
        auto enc = CRawAudioEncoder::Create(CRawAudioEncoder::Codec::Mp2, rate, channels, request, error);
        ASSERT_TRUE(enc) << error;
        const uint32_t kbps = enc->GetBitRate() / 1000;
        std::vector<int16_t> pcm = Tone(1000, rate, 1152 * 20, 8000, static_cast<int>(channels));
        std::vector<uint8_t> bytes;
        // 1152 counts samples per channel, so the pointer moves by 1152 times the channels.
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(enc->Encode(pcm.data() + i * 1152 * channels, 1152, bytes));
        enc->Flush(bytes);
        int frames = 0;
        size_t pos = 0;
        while (pos < bytes.size()) {
            MpegAudioFrame f;
            ASSERT_TRUE(FindMpegAudioFrame(bytes.data() + pos, bytes.size() - pos, f));
            ASSERT_EQ(0u, f.offset);
            // 1152 samples are 144 bytes per bit/s over the sample rate: 112 kbit/s at 44100 gives
            // 365.7, so frames have 365 bytes or, padded, 366.
            size_t plain = 144000 * kbps / rate;
            EXPECT_TRUE(f.length == plain || f.length == plain + 1) << f.length;
            pos += f.length;
            ++frames;
        }
        EXPECT_EQ(bytes.size(), pos);
        EXPECT_GE(frames, 20);
    }
    std::string error;
    // 44000 is not an MPEG audio sample rate, so Create returns an empty pointer and fills in the
    // error.
    EXPECT_FALSE(CRawAudioEncoder::Create(CRawAudioEncoder::Codec::Mp2, 44000, 2, 128000, error));
    EXPECT_EQ("Couldn't open ffmpeg codec", error);
}
