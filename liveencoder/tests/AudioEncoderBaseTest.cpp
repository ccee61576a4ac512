#include "liveencoder/tests/AudioEncoderTestSupport.h"
#include "liveencoder/tests/AudioMeasure.h"
#include "liveencoder/tests/LogCapture.h"
#include "testsupport/ManualClock.h"
#include "testsupport/TestReceivers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>

using namespace audiomeasure;

namespace {

// A codec that hands back each frame of samples unchanged, as little-endian bytes.
class PassThroughEncoder : public CAudioEncoder {
public:
    PassThroughEncoder(CAudioProfile* profile, uint8_t sourceChannels, uint32_t sourceRate, uint32_t samplesPerFrame)
        : CAudioEncoder(profile, 1460, nullptr, sourceChannels, sourceRate), m_samplesPerFrame(samplesPerFrame) {}
    ~PassThroughEncoder() override { StopNodeThread(); }

    uint16_t GetFrameType() override { return FRAME_TYPE_PCM16; }
    void StopEncoder() override { ++stops; }
    uint32_t GetSamplesPerFrame() override { return m_samplesPerFrame; }
    bool Init() override { return InitAudio(); }
    bool EncodeSamples(const int16_t* samples, uint32_t samplesPerChannel, uint8_t channels) override {
        if (!samples) return false;
        const size_t n = static_cast<size_t>(samplesPerChannel) * channels;
        std::vector<uint8_t> bytes(n * 2);
        for (size_t i = 0; i < n; ++i) {
            bytes[2 * i] = static_cast<uint8_t>(samples[i]);
            bytes[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(samples[i]) >> 8);
        }
        m_pending.push_back(std::move(bytes));
        return true;
    }
    bool GetEncodedFrame(uint8_t** data, uint32_t* length, uint32_t* samplesPerChannel) override {
        if (m_pending.empty()) return false;
        *length = static_cast<uint32_t>(m_pending.front().size());
        *data = static_cast<uint8_t*>(std::malloc(*length));
        std::memcpy(*data, m_pending.front().data(), *length);
        *samplesPerChannel = m_samplesPerFrame;
        m_pending.pop_front();
        return true;
    }

    std::atomic<int> stops{0};

private:
    uint32_t m_samplesPerFrame;
    std::deque<std::vector<uint8_t>> m_pending;
};

std::vector<int16_t> Samples(const std::vector<CollectingSink::Frame>& frames) {
    std::vector<int16_t> out;
    for (const auto& f : frames)
        for (size_t i = 0; i + 1 < f.data.size(); i += 2)
            out.push_back(static_cast<int16_t>(f.data[i] | f.data[i + 1] << 8));
    return out;
}

std::vector<int16_t> Ramp(size_t n, int channels) {
    std::vector<int16_t> pcm(n * static_cast<size_t>(channels));
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i * 7919 % 65536 - 32768);
    return pcm;
}

}  // namespace

// Equal formats: whatever the block sizes, the frames out hold the samples in, in order, stamped
// from the samples encoded before each.
TEST(AudioEncoderBase, PassThroughKeepsEverySampleInOrder) {
    const std::vector<std::vector<size_t>> blockSizes = {
        {160}, {1}, {100}, {167}, {480}, {1000}, {100, 160, 60}, {160, 7, 160, 153},
    };
    for (const auto& blocks : blockSizes) {
        SCOPED_TRACE(::testing::PrintToString(blocks));
        auto profile = NewAudioProfile(8000, 2);
        PassThroughEncoder enc(profile.get(), 2, 8000, 160);
        CollectingSink sink;
        enc.AddSink(&sink);
        ASSERT_TRUE(enc.Init());
        std::vector<int16_t> pcm = Ramp(8000, 2);
        FeedBlocks(enc, pcm, 2, 8000, blocks);
        std::vector<CollectingSink::Frame> frames = sink.Take();
        ASSERT_EQ(50u, frames.size());
        EXPECT_EQ(pcm, Samples(frames));
        for (size_t k = 0; k < frames.size(); ++k) {
            EXPECT_EQ(k * 20000, frames[k].timestamp) << k;
            EXPECT_EQ(160u, frames[k].duration);
            EXPECT_EQ(8000u, frames[k].scale);
            EXPECT_EQ(FRAME_TYPE_PCM16, frames[k].type);
        }
        EXPECT_EQ(50u, enc.GetEncodedFrames());
        EXPECT_EQ(8000u, enc.GetEncodedSamples());
    }
}

TEST(AudioEncoderBase, ChannelConversion) {
    {
        auto profile = NewAudioProfile(8000, 1);
        PassThroughEncoder enc(profile.get(), 2, 8000, 2);
        CollectingSink sink;
        enc.AddSink(&sink);
        ASSERT_TRUE(enc.Init());
        std::vector<int16_t> stereo = {-32768, -32767, 100, 201, -5, 2, 32767, 32767};
        FeedBlocks(enc, stereo, 2, 8000, {4});
        EXPECT_EQ((std::vector<int16_t>{-32767, 150, -1, 32767}), Samples(sink.Take()));
    }
    {
        auto profile = NewAudioProfile(8000, 2);
        PassThroughEncoder enc(profile.get(), 1, 8000, 2);
        CollectingSink sink;
        enc.AddSink(&sink);
        ASSERT_TRUE(enc.Init());
        FeedBlocks(enc, {5, -6, 7, -8}, 1, 8000, {4});
        EXPECT_EQ((std::vector<int16_t>{5, 5, -6, -6, 7, 7, -8, -8}), Samples(sink.Take()));
    }
}

// Frames of 160 samples at 8000 Hz (fd = 20 ms): after one frame at 0, a second frame arrives
// late by the gap. Up to 3 fd nothing is added; beyond it the formula's silence; beyond a second
// the encoded time jumps in whole frames.
TEST(AudioEncoderBase, SilenceAndSkips) {
    struct Case {
        int64_t secondAt;      // µs
        size_t silenceFrames;  // zero frames between the two
        uint64_t secondStamp;  // timestamp of the second frame out
    };
    const Case cases[] = {
        {20000 + 60000, 0, 20000},        // exactly 3 fd ahead: none
        {20000 + 60001, 5, 120000},       // ((60001 + 40000) x 8000 / 10^6) / 160 = 5
        {20000 + 200000, 12, 260000},     // (240000 x 8000 / 10^6) / 160 = 12
        {20000 + 10000000, 0, 10020000},  // 10 s: jumps 500 frames, no burst
    };
    std::vector<int16_t> ones(160, 1111);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secondAt);
        auto profile = NewAudioProfile(8000, 1);
        PassThroughEncoder enc(profile.get(), 1, 8000, 160);
        CollectingSink sink;
        enc.AddSink(&sink);
        ASSERT_TRUE(enc.Init());
        for (int64_t t : {int64_t{0}, c.secondAt}) {
            CMediaFrame* f = NewPcmFrame(ones.data(), ones.size(), static_cast<uint64_t>(t));
            enc.ProcessAudioFrame(*f);
            ReleaseMediaFrame(f);
        }
        std::vector<CollectingSink::Frame> frames = sink.Take();
        ASSERT_EQ(2 + c.silenceFrames, frames.size());
        for (size_t k = 1; k <= c.silenceFrames; ++k) {
            EXPECT_EQ(std::vector<uint8_t>(320, 0), frames[k].data);
            EXPECT_EQ(k * 20000, frames[k].timestamp);
        }
        EXPECT_EQ(ones, Samples({frames.back()}));
        EXPECT_EQ(c.secondStamp, frames.back().timestamp);
    }
}

// A source faster than real time: frames whose time lies a frame behind what was encoded are
// dropped, and the timestamps out stay evenly spaced.
TEST(AudioEncoderBase, FastSourceDropsFrames) {
    auto profile = NewAudioProfile(8000, 1);
    PassThroughEncoder enc(profile.get(), 1, 8000, 160);
    CollectingSink sink;
    enc.AddSink(&sink);
    ASSERT_TRUE(enc.Init());
    std::vector<int16_t> block(160, 3);
    for (int i = 0; i < 10; ++i) {
        CMediaFrame* f = NewPcmFrame(block.data(), block.size(), static_cast<uint64_t>(i) * 10000);  // half time
        enc.ProcessAudioFrame(*f);
        ReleaseMediaFrame(f);
    }
    std::vector<CollectingSink::Frame> frames = sink.Take();
    ASSERT_GE(frames.size(), 5u);
    ASSERT_LE(frames.size(), 6u);
    for (size_t k = 0; k < frames.size(); ++k) EXPECT_EQ(k * 20000, frames[k].timestamp);
}

// Through the converter: the tone keeps its level, the frames their spacing, and the count what
// the input yields less the converter's history.
TEST(AudioEncoderBase, ResampledPath) {
    struct Case {
        uint32_t inRate, outRate;
        int inChannels, outChannels;
        size_t block;
    };
    const Case cases[] = {
        {44100, 8000, 2, 1, 441},
        {8000, 48000, 1, 2, 80},  // upsampling: the buffer grows for what each block yields
        {48000, 44100, 2, 2, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.inRate) + " -> " + std::to_string(c.outRate));
        auto profile = NewAudioProfile(static_cast<int>(c.outRate), c.outChannels);
        PassThroughEncoder enc(profile.get(), static_cast<uint8_t>(c.inChannels), c.inRate, 160);
        CollectingSink sink;
        enc.AddSink(&sink);
        ASSERT_TRUE(enc.Init());
        std::vector<int16_t> pcm = Tone(1000, c.inRate, c.inRate, 10000, c.inChannels);
        FeedBlocks(enc, pcm, c.inChannels, c.inRate, {c.block});
        std::vector<CollectingSink::Frame> frames = sink.Take();
        auto history = ResamplerCreate(c.outRate, c.inRate)->Xoff;
        const double yielded = (c.inRate - history) * static_cast<double>(c.outRate) / c.inRate;
        EXPECT_NEAR(yielded / 160.0, static_cast<double>(frames.size()), 1.0);
        for (size_t k = 0; k < frames.size(); ++k) EXPECT_EQ(k * 160 * 1000000ull / c.outRate, frames[k].timestamp);
        std::vector<int16_t> out = Samples(frames);
        std::vector<double> first;
        for (size_t i = c.outRate / 10 * c.outChannels; i < out.size(); i += static_cast<size_t>(c.outChannels))
            first.push_back(out[i]);
        EXPECT_NEAR(0.0, Db(GoertzelAmplitude(first, 1000, c.outRate) / 10000), 0.1);
        EXPECT_LT(ThdPlusNoiseDb(first, 1000, c.outRate), -70.0);
    }
}

TEST(AudioEncoderBase, InitRefusalsDropFrames) {
    LogCapture log;
    struct Case {
        int rate, channels;
        uint8_t sourceChannels;
        uint32_t sourceRate;
        const char* line;
    };
    const Case cases[] = {
        {8000, 3, 2, 8000, "audio channels 3 from 2"},
        {8000, 1, 6, 8000, "audio channels 1 from 6"},
        {100, 1, 1, 48000, "no sample rate converter from 48000 to 100 Hz"},
        {0, 1, 1, 48000, "audio sample rate 0 from 48000"},
    };
    for (const Case& c : cases) {
        auto profile = NewAudioProfile(c.rate, c.channels);
        PassThroughEncoder enc(profile.get(), c.sourceChannels, c.sourceRate, 160);
        CollectingSink sink;
        enc.AddSink(&sink);
        EXPECT_FALSE(enc.Init());
        EXPECT_TRUE(log.Has(c.line)) << c.line;
        std::vector<int16_t> pcm(4800, 1);
        FeedBlocks(enc, pcm, c.sourceChannels, c.sourceRate, {480});
        EXPECT_TRUE(sink.Take().empty());
    }
}

// The node thread: frames in through EnqueueFrame, out to the sink; STOP flushes and closes the
// codec, a second STOP finds nothing more to do.
TEST(AudioEncoderBase, ThreadServesFramesAndStops) {
    auto profile = NewAudioProfile(8000, 1);
    PassThroughEncoder enc(profile.get(), 1, 8000, 160);
    CollectingSink sink;
    enc.AddSink(&sink);
    ASSERT_TRUE(enc.Init());
    enc.StartNodeThread();
    std::vector<int16_t> pcm = Ramp(1600, 1);
    for (size_t i = 0; i < 10; ++i) {
        CMediaFrame* f = NewPcmFrame(pcm.data() + i * 160, 160, i * 20000);
        enc.EnqueueFrame(f);
        ReleaseMediaFrame(f);
    }
    // Frames still queued when the thread is told to end are released unprocessed: wait first.
    ASSERT_TRUE(WaitFor([&] { return sink.QueuedCount() >= 10; }));
    enc.Stop();
    enc.Stop();
    ASSERT_TRUE(WaitFor([&] { return enc.stops == 2; }));
    enc.StopNodeThread();
    EXPECT_EQ(pcm, Samples(sink.Take()));
    EXPECT_EQ(3, enc.stops);  // two STOPs and the thread's end
    EXPECT_EQ(10u, enc.GetEncodedFrames());
}

// An encoder slower than real time falls behind while the media times keep step; it must say
// so. Every frame is queued before the thread starts, so the queue never runs empty, and each
// frame coded moves the test's clock on by its coding time. The clock starts where a machine up for
// hours has it; blocks of half a frame leave the first one only buffered.
TEST(AudioEncoderBase, SaysWhenItCodesSlowerThanRealTime) {
    struct Case {
        int64_t codingMicros;  // per frame of 160 samples at 8000 Hz (20000 µs each)
        uint32_t blockSamples;
        bool reported;
    } cases[] = {{30000, 160, true}, {20000, 160, false}, {12000, 160, false}, {30000, 80, true}, {12000, 80, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.codingMicros << " µs a frame, blocks of " << c.blockSamples);
        ManualClockOptions options;
        options.monotonic = int64_t(12000) * 1000000;
        ManualClock clock(options);
        auto profile = NewAudioProfile(8000, 1);
        struct SlowEncoder : PassThroughEncoder {
            SlowEncoder(CAudioProfile* p, ManualClock& clock, int64_t micros)
                : PassThroughEncoder(p, 1, 8000, 160), m_clock(clock), m_micros(micros) {}
            bool EncodeSamples(const int16_t* samples, uint32_t samplesPerChannel, uint8_t channels) override {
                if (samples) m_clock.Advance(m_micros);
                return PassThroughEncoder::EncodeSamples(samples, samplesPerChannel, channels);
            }
            ManualClock& m_clock;
            int64_t m_micros;
        } enc(profile.get(), clock, c.codingMicros);
        CollectingSink sink;
        enc.AddSink(&sink);
        ASSERT_TRUE(enc.Init());
        LogCapture log;
        // 150 frames of 20 ms: at 1.5 times real time the last is 1.5 s late, the 101st past 1 s.
        std::vector<int16_t> pcm = Ramp(c.blockSamples, 1);
        const uint32_t blocks = 150 * 160 / c.blockSamples;
        for (uint32_t k = 0; k < blocks; ++k) {
            CMediaFrame* f = NewPcmFrame(pcm.data(), c.blockSamples, 3000000 + c.blockSamples * 125u * k);
            enc.EnqueueFrame(f);
            ReleaseMediaFrame(f);
        }
        enc.Stop();
        enc.StartNodeThread();
        ASSERT_TRUE(WaitFor([&] { return enc.stops > 0; }, 60000));
        enc.StopNodeThread();
        EXPECT_EQ(enc.GetEncodedFrames(), 150u);
        const std::string text = log.Text();
        EXPECT_EQ(
            text.find("audio encoder") != std::string::npos && text.find("behind its source") != std::string::npos,
            c.reported)
            << text;
        if (c.reported) {
            EXPECT_NE(text.find("codes slower than real time"), std::string::npos) << text;
            // Once a minute: one line over the 4.5 s of the run.
            EXPECT_EQ(text.find("behind its source"), text.rfind("behind its source")) << text;
        }
    }
}
