/*
 * Drives the three audio encoder classes from raw PCM and checks the frames that reach an attached
 * sink. A profile holds the requested format, MakeEncoder picks the class from it, the sink is
 * added, Init opens the codec, and the capture is fed in blocks. Init also writes the format
 * really used back into the profile, so the first test reads it again afterwards. Where the tail
 * of the input counts, frames are taken only after DoStopAudio has flushed it out.
 */
#include "liveencoder/audio/AudioFrameParsers.h"
#include "liveencoder/audio/CFaacAudioEncoder.h"
#include "liveencoder/audio/CFfmpegAudioEncoder.h"
#include "liveencoder/audio/CG711AudioEncoder.h"
#include "liveencoder/tests/AudioEncoderTestSupport.h"
#include "liveencoder/tests/AudioMeasure.h"
#include "liveencoder/tests/LogCapture.h"

#include <gtest/gtest.h>

using namespace audiomeasure;

namespace {

// The capture format is passed apart from the profile, which holds the format asked of the codec,
// so the two may differ. An encoder name other than faac or g711 yields the FFmpeg class.
std::unique_ptr<CAudioEncoder> MakeEncoder(CAudioProfile* profile, uint8_t channels, uint32_t rate) {
    std::string encoder = LogText(profile->GetStringValue(AudioVar::audioEncoder));
    if (encoder == "faac") return std::make_unique<CFaacAudioEncoder>(profile, nullptr, channels, rate, 1460);
    if (encoder == "g711") return std::make_unique<CG711AudioEncoder>(profile, nullptr, channels, rate, 1460);
    return std::make_unique<CFfmpegAudioEncoder>(profile, nullptr, channels, rate, 1460);
}

}  // namespace

// Each encoding from a 44100 Hz stereo capture: the format the codec takes, its frames, their
// sizes and stamps, and every sample accounted for after the flush.
TEST(AudioEncoders, EachEncodingFromStereoCapture) {
    // rate, channels and bitRate go into the profile as the request; outRate and outChannels are
    // what it must hold after Init.
    struct Case {
        const char *encoder, *encoding;
        int rate, channels, bitRate;
        int outRate, outChannels;
        uint16_t type;
        uint32_t samplesPerFrame;
        size_t minBytes, maxBytes;
        int64_t delay;  // samples the codec primes with (AAC) or looks ahead (AMR)
    };
    // The MP3 row at 112 kbit/s and 44100 Hz averages 144 * 112000 / 44100 = 365.7 bytes, hence
    // 365, or 366 with the pad byte. G.711 takes one byte per sample, so 160.
    const Case cases[] = {
        {"faac", "AAC", 44100, 2, 128000, 44100, 2, FRAME_TYPE_AAC, 1024, 1, 1536, 1024},
        {"faac", "AAC", 16000, 1, 32000, 16000, 1, FRAME_TYPE_AAC, 1024, 1, 768, 1024},
        {"ffmpeg", "AMR", 8000, 2, 12200, 8000, 1, FRAME_TYPE_AMR_NB, 160, 32, 32, 40},
        {"ffmpeg", "AMR", 44100, 2, 7950, 16000, 1, FRAME_TYPE_AMR_WB, 320, 24, 24, 80},     // 8850 mode
        {"ffmpeg", "MP3", 44100, 2, 100000, 44100, 2, FRAME_TYPE_MP3, 1152, 365, 366, 481},  // 112 kbit/s
        {"ffmpeg", "MP3", 22050, 1, 64000, 22050, 1, FRAME_TYPE_MP3, 1152, 417, 418, 481},
        {"ffmpeg", "ALAW", 44100, 2, 0, 8000, 1, FRAME_TYPE_ALAW, 160, 160, 160, 0},
        {"ffmpeg", "ulaw", 8000, 1, 0, 8000, 1, FRAME_TYPE_ULAW, 160, 160, 160, 0},
        {"g711", "ALAW", 44100, 2, 0, 8000, 1, FRAME_TYPE_ALAW, 160, 160, 160, 0},
        {"g711", "ULAW", 48000, 2, 0, 8000, 1, FRAME_TYPE_ULAW, 160, 160, 160, 0},
    };
    // One capture spans the whole loop, so the checks at the end can find lines logged by the
    // fourth and the last case.
    LogCapture log;
    std::vector<int16_t> pcm = Tone(1000, 44100, 44100 * 2, 10000, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.encoder) + "/" + c.encoding + " " + std::to_string(c.rate));
        auto profile = NewAudioProfile(c.rate, c.channels, c.encoder, c.encoding, c.bitRate);
        auto enc = MakeEncoder(profile.get(), 2, 44100);
        CollectingSink sink;
        enc->AddSink(&sink);
        ASSERT_TRUE(enc->Init());
        EXPECT_EQ(c.outRate, profile->GetIntegerValue(AudioVar::audioSampleRate));
        EXPECT_EQ(c.outChannels, profile->GetIntegerValue(AudioVar::audioChannels));
        EXPECT_EQ(c.samplesPerFrame, enc->GetSamplesPerFrame());
        EXPECT_EQ(c.type, enc->GetFrameType());
        FeedBlocks(*enc, pcm, 2, 44100, {1024});
        enc->DoStopAudio();
        std::vector<CollectingSink::Frame> frames = sink.Take();
        ASSERT_FALSE(frames.empty());
        // What the converter leaves in its history and the last part frame are not encoded.
        const double expectedSamples = 2.0 * c.outRate;
        EXPECT_NEAR(expectedSamples, static_cast<double>(enc->GetEncodedSamples()), 3.0 * c.samplesPerFrame);
        for (size_t k = 0; k < frames.size(); ++k) {
            const auto& f = frames[k];
            EXPECT_EQ(c.type, f.type);
            EXPECT_EQ(c.samplesPerFrame, f.duration);
            EXPECT_EQ(static_cast<uint32_t>(c.outRate), f.scale);
            EXPECT_GE(f.data.size(), c.minBytes) << k;
            EXPECT_LE(f.data.size(), c.maxBytes) << k;
            // Each frame carries the time of the input it reproduces: the codec's delay earlier
            // (the first AAC frame is all priming and falls before the start, two's complement).
            const int64_t at = (static_cast<int64_t>(k * c.samplesPerFrame) - c.delay) * 1000000;
            // Integer division truncates toward zero, so the negative branch rounds the other way
            // to get the floor. The first AAC frame at 44100 Hz lies at -1024 samples: 1024000000
            // / 44100 is 23219.95, which gives -23220 microseconds; the second lies at 0.
            const int64_t expected = at >= 0 ? at / c.outRate : -((-at + c.outRate - 1) / c.outRate);
            EXPECT_EQ(expected, static_cast<int64_t>(f.timestamp)) << k;
            if (c.type == FRAME_TYPE_MP3) {
                EXPECT_EQ(f.data.size(), MpegAudioFrameLength(f.data.data()));
            } else if (c.type == FRAME_TYPE_AMR_NB || c.type == FRAME_TYPE_AMR_WB) {
                EXPECT_EQ(static_cast<int>(f.data.size()), AmrFrameLength(f.data[0], c.type == FRAME_TYPE_AMR_WB));
            }
        }
        // These rows request a bit rate of 0; the profile must end up with the real one, 8000
        // samples a second at 8 bits.
        if (std::string(c.encoder) == "g711") {
            EXPECT_EQ(64000, profile->GetIntegerValue(AudioVar::audioBitRateBps));
        }
    }
    EXPECT_TRUE(log.Has("AMR-WB encodes 16000 Hz with 1 channel(s), not 44100 Hz with 2"));
    EXPECT_TRUE(log.Has("G.711 encodes 8000 Hz with 1 channel(s), not 48000 Hz with 2"));
}

TEST(AudioEncoders, InitRefusals) {
    struct Case {
        const char *encoder, *encoding;
        int rate, channels;
        const char* line;
    };
    // For MP3, 44000 Hz is expected to fail when the codec is opened, not with the line naming the
    // rate that 11025 and 96000 get.
    const Case cases[] = {
        {"faac", "AAC", 44000, 2, "AAC cannot encode 44000 Hz with 2 channel(s)"},
        {"faac", "AAC", 44100, 3, "AAC cannot encode 44100 Hz with 3 channel(s)"},
        {"ffmpeg", "MP3", 11025, 1, "MPEG audio cannot encode 11025 Hz"},
        {"ffmpeg", "MP3", 96000, 2, "MPEG audio cannot encode 96000 Hz"},
        {"ffmpeg", "MP3", 44000, 2, "Couldn't open ffmpeg codec"},
        {"ffmpeg", "VORBIS", 44100, 2, "Couldn't find audio codec"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A fresh capture for each case, so a line logged by an earlier one cannot satisfy the
        // check.
        LogCapture log;
        auto profile = NewAudioProfile(c.rate, c.channels, c.encoder, c.encoding);
        auto enc = MakeEncoder(profile.get(), 2, 44100);
        CollectingSink sink;
        enc->AddSink(&sink);
        EXPECT_FALSE(enc->Init());
        EXPECT_TRUE(log.Has(c.line));
        // Frames for an encoder that did not open are dropped; stopping twice is harmless.
        std::vector<int16_t> pcm(44100, 7);
        FeedBlocks(*enc, pcm, 2, 44100, {1024});
        enc->DoStopAudio();
        enc->DoStopAudio();
        EXPECT_TRUE(sink.Take().empty());
    }
}

// The AMR bit rate moves up the ladder (narrow and wide band).
TEST(AudioEncoders, AmrModesThroughInit) {
    // frameBytes is one header byte plus 20 ms of speech bits, rounded up to whole bytes: 12200
    // bit/s gives 244 bits, or 31 bytes, so 32 in all; 12650 gives 253 bits and 33.
    struct Case {
        int rate, request, mode;
        size_t frameBytes;
    };
    // A request equal to a mode can still move up: 7950 is expected to give 10200. A request of
    // 128000 gives 12200 at 8000 Hz and 12650 at 16000 Hz.
    const Case cases[] = {
        {8000, 128000, 12200, 32},  {8000, 7950, 10200, 27},   {8000, 7000, 7400, 20},  {8000, 1000, 4750, 13},
        {16000, 128000, 12650, 33}, {16000, 12200, 12650, 33}, {16000, 1000, 6600, 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        auto profile = NewAudioProfile(c.rate, 1, "ffmpeg", "AMR", c.request);
        CFfmpegAudioEncoder enc(profile.get(), nullptr, 1, static_cast<uint32_t>(c.rate), 1460);
        CollectingSink sink;
        enc.AddSink(&sink);
        ASSERT_TRUE(enc.Init());
        EXPECT_EQ(static_cast<uint32_t>(c.mode), enc.GetBitRate());
        // Three frames' worth in the codec's own rate and channel count, so exactly three frames
        // must come out with no DoStopAudio to flush them.
        std::vector<int16_t> pcm = Tone(1000, c.rate, enc.GetSamplesPerFrame() * 3, 5000);
        FeedBlocks(enc, pcm, 1, static_cast<uint32_t>(c.rate), {enc.GetSamplesPerFrame()});
        std::vector<CollectingSink::Frame> frames = sink.Take();
        ASSERT_EQ(3u, frames.size());
        EXPECT_EQ(c.frameBytes, frames[0].data.size());
    }
}
