/*
 * Drives the pacing, scaling, deinterlacing, key-frame and error handling of CVideoEncoder with a
 * fake codec, so no real encoding is needed. RecordingEncoder copies what the base class passes to
 * EncodeImage and answers with a tiny picture whose times are known. RunFrames sends frames and
 * then a stop through the encoder's queue and waits until the stop has been handled; after that
 * the recorded calls are complete. The tests then compare those calls, the frames a CapturingSink
 * received and the captured log text with worked-out values.
 */
#include "liveencoder/video/CVideoEncoder.h"
#include "liveencoder/video/YuvPlanes.h"

#include "liveencoder/tests/LogCapture.h"
#include "liveencoder/tests/VideoTestTools.h"
#include "testsupport/ManualClock.h"
#include "testsupport/TestReceivers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

using namespace videotest;

// Records what the base hands to the encoder and gives back one 4-byte picture per call.
class RecordingEncoder : public CVideoEncoder {
public:
    // The strides are kept as they were passed in, but the planes are stored packed: y holds width
    // x height bytes whatever yStride was.
    struct Call {
        uint64_t destination, source;
        bool wantKey;
        int yStride, uvStride;
        std::vector<uint8_t> y, u, v;
    };
    RecordingEncoder(CVideoProfile* p, bool initOk = true) : CVideoEncoder(p, 1460, nullptr, true), m_initOk(initOk) {}
    // The encoder's thread calls the virtual methods of this class, so it has to end before the
    // members here are destroyed.
    ~RecordingEncoder() override { StopNodeThread(); }

    uint16_t GetFrameType() override { return FRAME_TYPE_MPEG4_VIDEO; }
    void StopEncoder() override { ++m_stops; }
    bool Init() override {
        ++m_inits;
        return m_initOk;
    }
    bool EncodeImage(const uint8_t* y, const uint8_t* u, const uint8_t* v, int yStride, int uvStride, bool wantKey,
                     uint64_t destination, uint64_t source) override {
        const int w = GetVideoProfile()->GetWidth(), h = GetVideoProfile()->GetHeight();
        Call c{destination, source, wantKey, yStride, uvStride, {}, {}, {}};
        // Copied row by row without the padding, because the caller's planes need not outlive the
        // call. With a stride of 192 and a width of 176, the last 16 bytes of a row are skipped.
        for (int r = 0; r < h; ++r) c.y.insert(c.y.end(), y + r * yStride, y + r * yStride + w);
        for (int r = 0; r < h / 2; ++r) {
            c.u.insert(c.u.end(), u + r * uvStride, u + r * uvStride + w / 2);
            c.v.insert(c.v.end(), v + r * uvStride, v + r * uvStride + w / 2);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(std::move(c));
        m_pending = source;
        // The call is recorded even when it is reported as failed. The flag is read while the lock
        // is still held, so once Calls() shows this entry, a test may change m_failNext without
        // affecting this result.
        return !m_failNext;
    }
    bool GetEncodedImage(void*& data, uint32_t& length, uint64_t& ts, uint64_t& pts) override {
        data = std::malloc(4);
        std::memset(data, 0xAB, 4);
        length = 4;
        // The times come from the latest EncodeImage call. The offset of 7 lets a test tell the
        // presentation time from the timestamp.
        ts = m_pending;
        pts = m_pending + 7;
        return true;
    }
    bool GetReconstructedImage(uint8_t*, uint8_t*, uint8_t*) override { return false; }

    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    std::atomic<int> m_inits{0}, m_stops{0};
    std::atomic<bool> m_failNext{false};

private:
    bool m_initOk;
    std::mutex m_mutex;
    std::vector<Call> m_calls;
    uint64_t m_pending = 0;
};

// Runs the encoder's thread over the frames, then a stop (which comes after them in the queue),
// and ends the thread.
void RunFrames(RecordingEncoder& enc, const std::vector<CMediaFrame*>& frames) {
    enc.StartNodeThread();
    // Read before anything is queued, so the wait below sees the stop of this run and not one from
    // an earlier run on the same encoder.
    const int stops = enc.m_stops;
    for (CMediaFrame* f : frames) {
        enc.EnqueueFrame(f);
        ReleaseMediaFrame(f);
    }
    enc.Stop();
    EXPECT_TRUE(WaitFor([&] { return enc.m_stops > stops; }));
    enc.StopNodeThread();
}

// One second of video at 30 frames/s goes into an encoder set to 10, and both the choice of frames
// and the times sent on are checked.
TEST(VideoEncoderBase, PacesThirtyFramesPerSecondToTen) {
    auto profile = NewVideoProfile("ffmpeg", "MPEG4", 176, 144, 10);
    RecordingEncoder enc(profile.get());
    CapturingSink sink;
    sink.StartNodeThread();
    enc.AddSink(&sink);
    std::vector<CMediaFrame*> frames;
    const uint64_t start = 5000000;
    // Frame k comes k/30 s after the start, rounded to the nearest microsecond by the + 15: frame
    // 1 is at 33333, frame 2 at 66667.
    for (int k = 0; k <= 30; ++k) frames.push_back(NewYuvFrame(176, 144, start + (k * 1000000 + 15) / 30));
    RunFrames(enc, frames);
    sink.StopNodeThread();

    auto calls = enc.Calls();
    std::vector<int> kept;
    // Turns the source time back into the frame number, again rounding: 33333 * 30 + 500000 =
    // 1499990, which divides down to 1.
    for (const auto& c : calls) kept.push_back(static_cast<int>(((c.source - start) * 30 + 500000) / 1000000));
    // Frames 0 and 1 both pass, then one in three, so 31 frames give 12 pictures.
    EXPECT_EQ(kept, (std::vector<int>{0, 1, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30}));
    for (size_t i = 0; i < calls.size(); ++i) {
        // The destination clock moves one period of 1000000 / 10 per coded picture and does not
        // copy the source times, which start at 5000000.
        EXPECT_EQ(calls[i].destination, 100000u * (i + 1));
        EXPECT_EQ(calls[i].wantKey, i == 0);
    }
    auto sent = sink.Frames();
    ASSERT_EQ(sent.size(), calls.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].type, FRAME_TYPE_MPEG4_VIDEO);
        EXPECT_EQ(sent[i].length, 4u);
        EXPECT_EQ(sent[i].timestamp, calls[i].source);
        EXPECT_EQ(sent[i].presentation, calls[i].source + 7);
        EXPECT_EQ(sent[i].duration, 100000u);
        EXPECT_EQ(sent[i].durationScale, 1000000u);
    }
    EXPECT_EQ(enc.m_inits, 1);
    EXPECT_EQ(enc.m_stops, 2);  // at the stop and at the thread's end
    EXPECT_EQ(enc.GetDestinationFrameCount(), 12);
}

TEST(VideoEncoderBase, JumpsAheadWhenTheSourceFallsBehind) {
    auto profile = NewVideoProfile("ffmpeg", "MPEG4", 176, 144, 10);
    RecordingEncoder enc(profile.get());
    SetLogDebug(true);
    LogCapture log;
    // At 10 frames/s the first frame leaves the destination at 100000 µs; a frame 1000000 µs
    // ahead of it jumps 8 frames, then one more for itself.
    RunFrames(enc, {NewYuvFrame(176, 144, 0), NewYuvFrame(176, 144, 1100000), NewYuvFrame(176, 144, 1200000)});
    SetLogDebug(false);
    auto calls = enc.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].destination, 100000u);
    EXPECT_EQ(calls[1].destination, 1000000u);
    EXPECT_EQ(calls[2].destination, 1100000u);
    EXPECT_EQ(calls[2].source, 1200000u);
    EXPECT_TRUE(log.Has("lag 1000000 src 1100000 dst 100000"));
    EXPECT_TRUE(log.Has("video: advancing dst by 8 frames"));
    // Skipped periods count as destination frames too: 1 for the first picture, 8 jumped, then 1
    // for each of the other two make 11, although EncodeImage ran 3 times.
    EXPECT_EQ(enc.GetDestinationFrameCount(), 11);
}

// An encoder slower than real time falls behind while the media times keep step; it must say
// so. Every frame is queued before the thread starts, so the queue never runs empty, and each
// picture coded moves the test's clock on by its coding time.
TEST(VideoEncoderBase, SaysWhenItCodesSlowerThanRealTime) {
    struct Case {
        int64_t codingMicros;  // per picture, at 10 pictures a second (100000 µs each)
        bool reported;
    } cases[] = {{150000, true}, {100000, false}, {60000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codingMicros);
        ManualClock clock;
        auto profile = NewVideoProfile("ffmpeg", "MPEG4", 176, 144, 10);
        // Moves the manual clock on by the coding time before recording the picture, so slowness
        // is simulated without any real waiting.
        struct SlowEncoder : RecordingEncoder {
            SlowEncoder(CVideoProfile* p, ManualClock& clock, int64_t micros)
                : RecordingEncoder(p), m_clock(clock), m_micros(micros) {}
            bool EncodeImage(const uint8_t* y, const uint8_t* u, const uint8_t* v, int yStride, int uvStride,
                             bool wantKey, uint64_t destination, uint64_t source) override {
                m_clock.Advance(m_micros);
                return RecordingEncoder::EncodeImage(y, u, v, yStride, uvStride, wantKey, destination, source);
            }
            ManualClock& m_clock;
            int64_t m_micros;
        } enc(profile.get(), clock, c.codingMicros);
        LogCapture log;
        // 40 pictures of 0.1 s: at 1.5 times real time the last is 2 s late, the 22nd past 1 s.
        for (int k = 0; k < 40; ++k) {
            // Media times advance 100000 µs a picture. At 150000 µs of coding each picture adds
            // 50000 µs of delay, while at 100000 or 60000 none builds up.
            CMediaFrame* f = NewYuvFrame(176, 144, 3000000 + 100000u * k);
            enc.EnqueueFrame(f);
            ReleaseMediaFrame(f);
        }
        // The stop is queued before the thread starts, like the frames. RunFrames would not do
        // here, as it starts the thread first and the queue could run empty in between.
        enc.Stop();
        enc.StartNodeThread();
        ASSERT_TRUE(WaitFor([&] { return enc.m_stops > 0; }, 60000));
        enc.StopNodeThread();
        EXPECT_EQ(enc.Calls().size(), 40u);
        const std::string text = log.Text();
        EXPECT_EQ(
            text.find("video encoder") != std::string::npos && text.find("behind its source") != std::string::npos,
            c.reported)
            << text;
        if (c.reported) {
            EXPECT_NE(text.find("codes slower than real time"), std::string::npos) << text;
            // Once a minute: one line over the 6 s of the run.
            EXPECT_EQ(text.find("behind its source"), text.rfind("behind its source")) << text;
        }
    }
}

// A padded 320x240 frame must reach the encoder as a packed 176x144 picture, byte for byte the
// same as scaling each plane directly.
TEST(VideoEncoderBase, ScalesThroughBothScalers) {
    auto profile = NewVideoProfile("ffmpeg", "MPEG4", 176, 144, 10);
    RecordingEncoder enc(profile.get());
    CMediaFrame* frame = NewYuvFrame(320, 240, 0, 336, 170, [](int x, int y) { return static_cast<uint8_t>(x ^ y); });
    // The same scaling done here directly on the frame's planes.
    YuvFrameDescriptor d;
    // The descriptor holds pointers into the frame's own block, so the direct scaling has to be
    // finished before RunFrames releases the frame.
    std::memcpy(&d, frame->GetData(), sizeof d);
    std::vector<uint8_t> y(176 * 144), u(88 * 72), v(88 * 72);
    auto luma = ScalerCreate({144, 176, y.data(), 176, 1}, {240, 320, d.yPlane, 336, 1});
    auto chroma = ScalerCreate({72, 88, u.data(), 88, 1}, {120, 160, d.uPlane, 170, 1});
    ScalerApply(*luma);
    ScalerApply(*chroma);
    // U and V have the same size and strides, so one scaler serves both once its plane pointers
    // are exchanged.
    chroma->source.pixels = d.vPlane;
    chroma->destination.pixels = v.data();
    ScalerApply(*chroma);
    RunFrames(enc, {frame});
    auto calls = enc.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].yStride, 176);
    EXPECT_EQ(calls[0].uvStride, 88);
    EXPECT_EQ(calls[0].y, y);
    EXPECT_EQ(calls[0].u, u);
    EXPECT_EQ(calls[0].v, v);
}

// The stride shows which path was taken: a filter works on a packed copy with stride 176, while
// without one the frame's own planes arrive with stride 192.
TEST(VideoEncoderBase, DeinterlaceFilters) {
    struct Case {
        const char* filter;
        bool blended;
        bool copied;
    };
    for (Case c : {Case{"Deinterlace - Blend", true, true}, Case{"deinterlace - ffmpeg inplace", false, true},
                   Case{"none", false, false}}) {
        auto profile = NewVideoProfile("ffmpeg", "MPEG4", 176, 144, 10);
        profile->SetStringValue(VideoVar::videoFilter, c.filter);
        RecordingEncoder enc(profile.get());
        // Odd rows are 200 brighter than even ones, like strongly combed fields, so blending
        // changes the luma clearly and a missing blend cannot pass unnoticed.
        auto fill = [](int x, int y) { return static_cast<uint8_t>((y % 2) * 200 + x % 7); };
        RunFrames(enc, {NewYuvFrame(176, 144, 0, 192, 96, fill)});
        auto calls = enc.Calls();
        ASSERT_EQ(calls.size(), 1u) << c.filter;
        EXPECT_EQ(calls[0].yStride, c.copied ? 176 : 192) << c.filter;
        std::vector<uint8_t> expect(176 * 144);
        for (int y = 0; y < 144; ++y)
            for (int x = 0; x < 176; ++x) expect[y * 176 + x] = fill(x, y);
        // The blend case expects the result of the same blend run on a packed copy; the other two
        // cases expect the luma unchanged.
        if (c.blended) BlendDeinterlace(expect.data() + expect.size(), expect.data(), 176);
        EXPECT_EQ(calls[0].y, expect) << c.filter;
    }
}

// A key frame is wanted for the first picture, and the wish must survive a failed encode and end
// with the first success.
TEST(VideoEncoderBase, KeyFrameRequestsAndFailedEncodes) {
    auto profile = NewVideoProfile("ffmpeg", "MPEG4", 176, 144, 10);
    RecordingEncoder enc(profile.get());
    enc.m_failNext = true;  // the first picture fails: the request stays
    SetLogDebug(true);
    LogCapture log;
    enc.StartNodeThread();
    CMediaFrame* f0 = NewYuvFrame(176, 144, 0);
    enc.EnqueueFrame(f0);
    ReleaseMediaFrame(f0);
    ASSERT_TRUE(WaitFor([&] { return enc.Calls().size() == 1; }));
    enc.m_failNext = false;
    std::vector<CMediaFrame*> rest = {NewYuvFrame(176, 144, 100000), NewYuvFrame(176, 144, 200000),
                                      NewYuvFrame(176, 144, 300000, 0, 0, nullptr, 1), NewYuvFrame(176, 144, 400000)};
    // The thread is already running here, so this relies on a second StartNodeThread doing no
    // harm.
    RunFrames(enc, rest);
    SetLogDebug(false);
    std::vector<bool> keys;
    for (const auto& c : enc.Calls()) keys.push_back(c.wantKey);
    // Picture 0 asks for a key and fails, picture 1 asks again and succeeds, picture 2 is normal,
    // picture 3 carries the request set in its frame, and picture 4 is normal again.
    EXPECT_EQ(keys, (std::vector<bool>{true, true, false, true, false}));
    EXPECT_TRUE(log.Has("Can't encode image!"));
}

TEST(VideoEncoderBase, BadFramesAndProfilesAreDropped) {
    {
        // Frames unlike the first, or shorter than their planes, are dropped with an error line each.
        auto profile = NewVideoProfile("ffmpeg", "MPEG4", 176, 144, 10);
        RecordingEncoder enc(profile.get());
        LogCapture log;
        CMediaFrame* shortFrame = NewYuvFrame(176, 144, 100000);
        // The block has room for 100 bytes after the descriptor, while a 176x144 picture needs
        // 25344 + 2 * 6336 = 38016.
        auto* lying = new CMediaFrame(FRAME_TYPE_YUV420P, std::malloc(sizeof(YuvFrameDescriptor) + 100),
                                      sizeof(YuvFrameDescriptor) + 100, 200000);
        // The copied plane pointers lead into a block released on the next line, so the frame has
        // to be rejected before a pixel is read.
        std::memcpy(lying->GetData(), shortFrame->GetData(), sizeof(YuvFrameDescriptor));  // planes elsewhere
        ReleaseMediaFrame(shortFrame);
        RunFrames(enc, {NewYuvFrame(176, 144, 0), NewYuvFrame(352, 288, 100000), lying, NewYuvFrame(17, 144, 300000),
                        NewYuvFrame(176, 144, 400000)});
        // The frames at 0 and 400000 are coded: the three bad ones between them must not stop the
        // encoder.
        EXPECT_EQ(enc.Calls().size(), 2u);
        EXPECT_TRUE(log.Has("frame dropped: 352x288 unlike the first 176x144"));
        EXPECT_TRUE(log.Has("frame dropped: 176x144 picture does not fit"));
        EXPECT_TRUE(log.Has("frame dropped: 17x144"));
    }
    struct Case {
        int width, height;
        float rate;
        bool initOk;
    };
    // A profile the encoders cannot take, or an encoder that did not open: nothing is encoded.
    for (Case c : {Case{15, 144, 10, true}, Case{176, 4098, 10, true}, Case{176, 144, 0, true},
                   Case{176, 144, -5, true}, Case{176, 144, 10, false}}) {
        auto profile = NewVideoProfile("ffmpeg", "MPEG4", c.width, c.height, c.rate);
        RecordingEncoder enc(profile.get(), c.initOk);
        LogCapture log;
        RunFrames(enc, {NewYuvFrame(176, 144, 0), NewYuvFrame(176, 144, 100000)});
        EXPECT_TRUE(enc.Calls().empty()) << c.width << "x" << c.height << " " << c.rate;
        // An unusable profile is turned down before Init is called. A failed Init is not tried
        // again for the second frame, hence exactly 1.
        EXPECT_EQ(enc.m_inits, c.initOk ? 0 : 1);
    }
}

}  // namespace
