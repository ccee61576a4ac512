/*
 * Tests the real encoders and the functions around them that pick an encoder, repair a profile and
 * describe the stream. The x264 and ffmpeg tests build a profile, call Init and read back the
 * library's own parameters, then check that the configuration header agrees with the profile or
 * with the running stream. One test goes through the encoder's thread into a CapturingSink to
 * check the order of times with B-frames. The remaining tests run tables of profiles through
 * CreateVideoEncoder, CheckVideoEncoder, GetVideoMediaInfo and CreateVideoSdpMedia and compare the
 * result and the log text.
 */
#include "liveencoder/video/CFfmpegVideoEncoder.h"
#include "liveencoder/video/CH261FrameEncoder.h"
#include "liveencoder/video/CX264VideoEncoder.h"
#include "liveencoder/video/H264EncodedFrames.h"
#include "liveencoder/video/TimestampRing.h"
#include "liveencoder/video/VideoEncoders.h"

#include "liveencoder/tests/LogCapture.h"
#include "liveencoder/tests/VideoTestTools.h"
#include "testsupport/TestReceivers.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/base64.h>
}

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace videotest;

// A packed 4:2:0 picture: w x h luma bytes with an XOR pattern that shifts with k, then both
// chroma planes at the neutral value 128.
std::vector<uint8_t> Picture(int w, int h, int k) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>((x + 2 * k) ^ (y + k));
    std::fill(p.begin() + w * h, p.end(), 128);
    return p;
}

std::vector<uint8_t> Base64Decode(const std::string& text) {
    // Decoded data is shorter than its base64 text, so the text's size is always enough. A
    // decoding error gives a negative count and so an empty result.
    std::vector<uint8_t> out(text.size());
    int n = av_base64_decode(out.data(), text.c_str(), static_cast<int>(out.size()));
    out.resize(n > 0 ? n : 0);
    return out;
}

// The value 0 stands for "nothing" in both Pop on an empty ring and FindNear without a match, so 0
// cannot be told apart as a stored time.
TEST(TimestampRing, PushPopAndFindNear) {
    TimestampRing ring(3);
    EXPECT_EQ(ring.Pop(), 0u);
    ring.Push(100000);
    ring.Push(200000);
    ring.Push(300000);
    // 250000 lies 50000 from both 200000 and 300000, and the distance must be strictly less than
    // half of 100000. One less, 249999, is 49999 away from 200000 and matches.
    EXPECT_EQ(ring.FindNear(249999 + 1, 100000), 0u);  // exactly half a frame off: no match
    EXPECT_EQ(ring.FindNear(249999, 100000), 200000u);
    EXPECT_EQ(ring.FindNear(100010, 100000), 100000u);
    // The oldest entry is 99910 away, so a near miss at the low end does not fall back to the
    // closest entry.
    EXPECT_EQ(ring.FindNear(90, 100000), 0u);
    EXPECT_EQ(ring.Pop(), 100000u);
    ring.Push(400000);  // wraps
    EXPECT_EQ(ring.FindNear(400001, 100000), 400000u);
    EXPECT_EQ(ring.FindNear(100000, 100000), 0u);  // popped entries are gone
    EXPECT_EQ(ring.Pop(), 200000u);
    EXPECT_EQ(ring.Pop(), 300000u);
    EXPECT_EQ(ring.Pop(), 400000u);
    EXPECT_EQ(ring.Count(), 0u);
}

// Checks how the frame rate, the bit rate and the B-frame settings of a profile end up in x264's
// parameters.
TEST(X264VideoEncoder, ParametersFromTheProfile) {
    struct Case {
        float rate;
        unsigned fpsNum;
        int keyInterval;
    };
    // The rate becomes a fraction over 1000, which keeps 12.5 exact as 12500/1000. The key
    // interval is the rate times 6 s: 12.5 * 6 = 75.
    for (Case c : {Case{10, 10000, 60}, Case{12.5f, 12500, 75}}) {
        auto profile = NewVideoProfile("x264", "H264", 176, 144, c.rate);
        CX264VideoEncoder enc(profile.get(), 1460, nullptr, true);
        ASSERT_TRUE(enc.Init());
        const x264_param_t& p = enc.Parameters();
        EXPECT_EQ(p.i_fps_num, c.fpsNum);
        EXPECT_EQ(p.i_fps_den, 1000u);
        EXPECT_EQ(p.i_keyint_max, c.keyInterval);  // the default interval of 6 s
        EXPECT_EQ(p.rc.i_rc_method, X264_RC_ABR);
        // x264 takes kilobits per second, so the profile's default of 256 goes in unchanged.
        EXPECT_EQ(p.rc.i_bitrate, 256);
        EXPECT_EQ(p.i_threads, 1);
        // With this at 0, x264's rate control goes by the frame rate and not by the timestamps.
        EXPECT_EQ(p.b_vfr_input, 0);
        EXPECT_EQ(enc.RingCapacity(), 1u);  // no delay: the picture coming in
    }
    auto profile = NewVideoProfile("x264", "H264", 176, 144, 10);
    profile->SetBoolValue(VideoVar::videoUseBFrames, true);
    profile->SetIntegerValue(VideoVar::videoBFrameNum, 2);
    CX264VideoEncoder enc(profile.get(), 1460, nullptr, true);
    ASSERT_TRUE(enc.Init());
    EXPECT_EQ(enc.Parameters().i_bframe, 2);
    // With B-frames x264 holds pictures back to reorder them, so the ring must keep the source
    // times of several pictures at once.
    EXPECT_GT(enc.RingCapacity(), 2u);
}

// The temporary encoder's sprop text holds the SPS and PPS the running encoder sends.
TEST(X264VideoEncoder, TemporaryAndRunningEncodersShareParameterSets) {
    auto profile = NewVideoProfile("x264", "H264", 176, 144, 10);
    SetLogDebug(true);
    LogCapture log;
    CX264VideoEncoder temporary(profile.get(), 1460, nullptr, false);
    ASSERT_TRUE(temporary.Init());
    std::vector<uint8_t> header;
    // For H.264 the configuration is text: the base64 SPS, a comma, the base64 PPS and a closing
    // zero byte. The call also stores it in the profile, as the comparison with GetEsConfig below
    // shows.
    ASSERT_TRUE(temporary.GetEsConfig(header));
    SetLogDebug(false);
    ASSERT_FALSE(header.empty());
    EXPECT_EQ(header.back(), 0);
    EXPECT_EQ(profile->GetEsConfig(), header);
    // Leaves out the closing zero. Base64 has no comma in its alphabet, so the first comma found
    // is the separator.
    const std::string sprop(header.begin(), header.end() - 1);
    const size_t comma = sprop.find(',');
    ASSERT_NE(comma, std::string::npos);
    const std::vector<uint8_t> sps = Base64Decode(sprop.substr(0, comma)), pps = Base64Decode(sprop.substr(comma + 1));
    ASSERT_GE(sps.size(), 4u);
    // The low five bits of a NAL unit's first byte are its type: 7 is an SPS, 8 a PPS and, further
    // down, 5 an IDR slice.
    EXPECT_EQ(sps[0] & 0x1F, 7);
    EXPECT_EQ(pps[0] & 0x1F, 8);
    char id[32];
    // The three bytes after the SPS header byte are the profile, the constraint flags and the
    // level; put together they form the profile-level-id.
    snprintf(id, sizeof id, "profile id %x", (sps[1] << 16) | (sps[2] << 8) | sps[3]);
    EXPECT_TRUE(log.Has(id));
    EXPECT_TRUE(log.Has("sprop " + sprop));
    EXPECT_EQ(H264ProfileLevelId(*profile), static_cast<uint32_t>((sps[1] << 16) | (sps[2] << 8) | sps[3]));

    CX264VideoEncoder running(profile.get(), 1460, nullptr, true);
    ASSERT_TRUE(running.Init());
    std::vector<uint8_t> pic = Picture(176, 144, 0);
    // U follows the 176 * 144 = 25344 luma bytes, and V starts a quarter of that later, at 31680.
    ASSERT_TRUE(running.EncodeImage(pic.data(), pic.data() + 176 * 144, pic.data() + 176 * 144 * 5 / 4, 176, 88, true,
                                    100000, 5000));
    void* data = nullptr;
    // Starts at 1 so that the 0 expected below proves that the call wrote it. The sizes of an
    // H.264 picture are in the H264EncodedFrame and not in this length.
    uint32_t length = 1;
    uint64_t ts = 0, pts = 0;
    ASSERT_TRUE(running.GetEncodedImage(data, length, ts, pts));
    // The block has to be freed with the encoder's own function, since it is a structure and not
    // plain bytes; the owner does so even when an assertion leaves the test early.
    std::unique_ptr<void, void (*)(void*)> owner(data, running.GetFrameFreeFunction());
    EXPECT_EQ(length, 0u);
    // Both times are the source time of 5000; the destination time of 100000 passed to EncodeImage
    // does not appear.
    EXPECT_EQ(ts, 5000u);
    EXPECT_EQ(pts, 5000u);
    const auto* frame = static_cast<const H264EncodedFrame*>(data);
    bool sawSps = false, sawPps = false, sawIdr = false;
    // Marks the end of the unit before. A unit's offset points past its start code, so the first
    // one is expected at 4.
    uint32_t at = 0;
    for (uint32_t i = 0; i < frame->nalCount; ++i) {
        const H264NalUnit& n = frame->nals[i];
        // Each unit sits behind its own 4-byte start code, one after the other.
        ASSERT_EQ(n.offset, at + 4);
        ASSERT_LE(n.offset + n.length, frame->bufferLength);
        EXPECT_EQ(std::vector<uint8_t>(frame->buffer + at, frame->buffer + at + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
        EXPECT_EQ(frame->buffer[n.offset] & 0x1F, n.type);
        EXPECT_EQ(n.sendParameterSet, 0);
        const std::vector<uint8_t> unit(frame->buffer + n.offset, frame->buffer + n.offset + n.length);
        if (n.type == 7) {
            sawSps = true;
            EXPECT_EQ(unit, sps);
        }
        if (n.type == 8) {
            sawPps = true;
            EXPECT_EQ(unit, pps);
        }
        if (n.type == 5) sawIdr = true;
        at = n.offset + n.length;
    }
    // The last unit ends exactly at the end of the buffer, so there are no gaps and no bytes left
    // over.
    EXPECT_EQ(at, frame->bufferLength);
    EXPECT_TRUE(sawSps && sawPps && sawIdr);
}

// Through the encoder's thread with B-frames: decode-order stamps rise, each presentation is a
// source time no earlier than its stamp, and the held-back pictures come out at the stop.
TEST(X264VideoEncoder, TimesInOrderWithBFrames) {
    auto profile = NewVideoProfile("x264", "H264", 176, 144, 10);
    profile->SetBoolValue(VideoVar::videoUseBFrames, true);
    profile->SetIntegerValue(VideoVar::videoBFrameNum, 2);
    std::unique_ptr<CVideoEncoder> enc(CreateVideoEncoder(true, profile.get(), 1460, nullptr));
    ASSERT_TRUE(enc);
    CapturingSink sink;
    sink.StartNodeThread();
    enc->AddSink(&sink);
    enc->StartNodeThread();
    std::vector<uint64_t> sources;
    for (int k = 0; k < 12; ++k) {
        const uint64_t t = 1000000 + 100000u * k;
        sources.push_back(t);
        CMediaFrame* f =
            NewYuvFrame(176, 144, t, 0, 0, [k](int x, int y) { return static_cast<uint8_t>((x + 3 * k) ^ y); });
        enc->EnqueueFrame(f);
        ReleaseMediaFrame(f);
    }
    enc->Stop();
    // An empty queue does not show that the held-back pictures have arrived, as the sink works on
    // its own thread. The wait therefore also counts the frames in the sink.
    ASSERT_TRUE(WaitFor([&] { return enc->QueuedCount() == 0 && sink.Frames().size() == sources.size(); }));
    // The encoder's thread ends first, so nothing more is sent to a sink whose thread has stopped.
    enc->StopNodeThread();
    sink.StopNodeThread();
    auto sent = sink.Frames();
    ASSERT_EQ(sent.size(), sources.size());
    std::vector<uint64_t> presentations;
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].type, FRAME_TYPE_H264);
        EXPECT_EQ(sent[i].timestamp, sources[i]);  // decode order, evenly stamped
        EXPECT_GE(sent[i].presentation, sent[i].timestamp);
        presentations.push_back(sent[i].presentation);
    }
    // A B-picture's own time would come before its decode-order stamp: it takes the stamp.
    for (uint64_t p : presentations) EXPECT_NE(std::find(sources.begin(), sources.end(), p), sources.end()) << p;
    // Equal neighbours are allowed; only a step backwards fails.
    EXPECT_TRUE(std::is_sorted(presentations.begin(), presentations.end()));
}

// Checks the codec context made from each encoding. The second case writes the name in lower case,
// so the match must ignore case.
TEST(FfmpegVideoEncoder, ContextFromTheProfile) {
    struct Case {
        const char* encoding;
        uint16_t frameType;
        AVCodecID id;
        float rate;
        int timeBase, gop;
        uint32_t ring;
    };
    // The time base takes the rate rounded to a whole number, 12.5 giving 13, and the GOP is 6.0 *
    // 13.0 = 78. At 10 frames/s the half still counts: 6.0 * 10.5 = 63.
    for (Case c : {Case{"MPEG4", FRAME_TYPE_MPEG4_VIDEO, AV_CODEC_ID_MPEG4, 10, 10, 63, 1},
                   Case{"mpeg4", FRAME_TYPE_MPEG4_VIDEO, AV_CODEC_ID_MPEG4, 12.5f, 13, 78, 1},
                   Case{"H263", FRAME_TYPE_H263, AV_CODEC_ID_H263, 10, 10, 63, 1},
                   Case{"MPEG2", FRAME_TYPE_MPEG2_VIDEO, AV_CODEC_ID_MPEG2VIDEO, 10, 10, 63, 3}}) {
        auto profile = NewVideoProfile("ffmpeg", c.encoding, 176, 144, c.rate);
        CFfmpegVideoEncoder enc(profile.get(), 1460, nullptr, true);
        ASSERT_TRUE(enc.Init()) << c.encoding;
        EXPECT_EQ(enc.GetFrameType(), c.frameType);
        const AVCodecContext* ctx = enc.Context();
        EXPECT_EQ(ctx->codec_id, c.id);
        EXPECT_EQ(ctx->time_base.num, 1);
        EXPECT_EQ(ctx->time_base.den, c.timeBase);
        EXPECT_EQ(ctx->gop_size, c.gop);  // trunc(6.0 x (rate + 0.5))
        // ffmpeg takes bits per second, so the profile's 256 is multiplied by 1000.
        EXPECT_EQ(ctx->bit_rate, 256000);
        EXPECT_EQ(enc.RingCapacity(), c.ring);
    }
}

// The configuration's VOS byte is the profile's profile-and-level, and it carries no user data.
TEST(FfmpegVideoEncoder, Mpeg4ConfigurationMatchesTheProfile) {
    for (int rate : {10, 30}) {
        auto profile = NewVideoProfile("ffmpeg", "MPEG4", 352, 288, static_cast<float>(rate), 384);
        CFfmpegVideoEncoder enc(profile.get(), 1460, nullptr, false);
        ASSERT_TRUE(enc.Init());
        std::vector<uint8_t> header;
        ASSERT_TRUE(enc.GetEsConfig(header));
        ASSERT_GE(header.size(), 5u);
        // 00 00 01 B0 is the start code of an MPEG-4 visual object sequence, and the byte after it
        // is the profile and level.
        EXPECT_EQ(std::vector<uint8_t>(header.begin(), header.begin() + 4), (std::vector<uint8_t>{0, 0, 1, 0xB0}));
        EXPECT_EQ(header[4], profile->GetMpeg4ProfileLevel());
        // Looks for the user data start code 00 00 01 B2 at each position. Writing the limit as i
        // + 3 < size avoids an unsigned wrap on short headers.
        for (size_t i = 0; i + 3 < header.size(); ++i)
            EXPECT_FALSE(header[i] == 0 && header[i + 1] == 0 && header[i + 2] == 1 && header[i + 3] == 0xB2);
        EXPECT_FALSE(enc.GetEsConfig(header));  // the encoder closed after handing it over
    }
}

// The encoder's name is matched without regard to case. All profiles here say MPEG4, so x264 and
// H261 show that their frame type comes from the encoder and not from the profile's encoding.
TEST(VideoEncoders, CreateByEncoderName) {
    struct Case {
        const char* encoder;
        uint16_t frameType;  // 0: none made
        const char* line;
    };
    LogCapture log;
    for (Case c : {Case{"FFMPEG", FRAME_TYPE_MPEG4_VIDEO, nullptr}, Case{"x264", FRAME_TYPE_H264, nullptr},
                   Case{"H261", FRAME_TYPE_H261, nullptr}, Case{"xvid", 0, "xvid encoder not available in this build"},
                   Case{"vp8", 0, "unknown encoder specified"}}) {
        auto profile = NewVideoProfile(c.encoder, "MPEG4", 176, 144, 10);
        // A name that cannot be served gives a null pointer and a log line, not an exception or a
        // default encoder.
        std::unique_ptr<CVideoEncoder> enc(CreateVideoEncoder(true, profile.get(), 1460, nullptr));
        EXPECT_EQ(enc != nullptr, c.frameType != 0) << c.encoder;
        if (enc) {
            enc->Init();
            EXPECT_EQ(enc->GetFrameType(), c.frameType) << c.encoder;
        }
        if (c.line) {
            EXPECT_TRUE(log.Has(c.line)) << c.encoder;
        }
    }
}

// CheckVideoEncoder changes the profile in place: it replaces an encoder it cannot use and moves
// the picture to a size the encoding allows.
TEST(VideoEncoders, CheckRepairsTheProfile) {
    struct Case {
        const char* encoder;
        const char* encoding;
        int width, height;
        const char* wantEncoder;
        const char* wantEncoding;
        int wantWidth, wantHeight;
        const char* line;
    };
    // H.263 gets the largest of its standard sizes that fits inside the wanted one: 320x240 is
    // lower than 352x288, so it becomes 176x144. When none fits, as with 100x80, the smallest,
    // 128x96, is used.
    for (Case c :
         {Case{"xvid", "MPEG4", 320, 240, "ffmpeg", "MPEG4", 320, 240, "Profile test:xvid encoder not available"},
          Case{"divx", "MPEG4", 320, 240, "h261", "H261", 352, 288, "Profile test: encoder divx not found"},
          Case{"ffmpeg", "H263", 320, 240, "ffmpeg", "H263", 176, 144, "H.263 cannot encode 320x240"},
          Case{"ffmpeg", "H263", 100, 80, "ffmpeg", "H263", 128, 96, "H.263 cannot encode 100x80"},
          Case{"ffmpeg", "H263", 1920, 1200, "ffmpeg", "H263", 1408, 1152, "H.263 cannot encode"},
          Case{"ffmpeg", "H263", 704, 576, "ffmpeg", "H263", 704, 576, nullptr},
          Case{"x264", "H264", 320, 240, "x264", "H264", 320, 240, nullptr},
          Case{"h261", "H261", 176, 144, "h261", "H261", 176, 144, nullptr}}) {
        auto profile = NewVideoProfile(c.encoder, c.encoding, c.width, c.height, 10);
        // Created after the profile, so it holds only what the check itself logs. The cases
        // without a line depend on this, because they require an empty log.
        LogCapture log;
        CheckVideoEncoder(*profile);
        EXPECT_STREQ(profile->GetStringValue(VideoVar::videoEncoder), c.wantEncoder);
        EXPECT_STREQ(profile->GetStringValue(VideoVar::videoEncoding), c.wantEncoding);
        EXPECT_EQ(profile->GetIntegerValue(VideoVar::videoWidth), c.wantWidth) << c.encoder << " " << c.width;
        EXPECT_EQ(profile->GetIntegerValue(VideoVar::videoHeight), c.wantHeight);
        if (c.line) {
            EXPECT_TRUE(log.Has(c.line)) << log.Text();
        } else {
            EXPECT_EQ(log.Text(), "");
        }
    }
}

// Checks how a profile and its stored configuration become the media information and the SDP
// lines, one encoding after the other.
TEST(VideoEncoders, MediaInfoAndSdpMedia) {
    auto mpeg4 = NewVideoProfile("ffmpeg", "MPEG4", 176, 144, 10, 64);
    // The byte after 00 00 01 B0 is the profile and level, 8, which comes back both in the media
    // information and in the fmtp line. The whole configuration appears there as hex.
    mpeg4->SetEsConfig({0x00, 0x00, 0x01, 0xB0, 0x08, 0xAB});
    VideoMediaInfo info = GetVideoMediaInfo(*mpeg4);
    EXPECT_EQ(info.frameType, FRAME_TYPE_MPEG4_VIDEO);
    EXPECT_TRUE(info.iod && info.isma && info.openRange);
    EXPECT_EQ(info.profileLevel, 8);
    EXPECT_EQ(info.configLength, 6u);
    EXPECT_EQ(info.mp4ObjectType, 0x20);
    SdpMedia m = CreateVideoSdpMedia(*mpeg4);
    ASSERT_EQ(m.formats.size(), 1u);
    EXPECT_EQ(*m.formats[0].format, "96");
    EXPECT_EQ(*m.formats[0].encodingName, "MP4V-ES");
    EXPECT_EQ(m.formats[0].clockRate, 90000u);
    EXPECT_EQ(*m.formats[0].fmtp, "profile-level-id=8; config=000001b008ab;");
    EXPECT_EQ(m.unparsedAttributes, (std::vector<std::string>{"a=mpeg4-esid:20", "a=x-mpeg4-simple-profile-decoder"}));

    auto h264 = NewVideoProfile("x264", "H264", 176, 144, 10);
    const std::string sprop = "Z0LAHqtA,aM4yyA==";  // 67 42 C0 1E ...
    std::vector<uint8_t> text(sprop.begin(), sprop.end());
    // The closing zero is part of the stored form, as the x264 encoder delivers it, and must not
    // show up in the SDP text.
    text.push_back(0);
    h264->SetEsConfig(text);
    m = CreateVideoSdpMedia(*h264);
    // Z0LAHqtA decodes to 67 42 C0 1E AB 40. The three bytes after the first give 42c01e, and the
    // last of them, 1E, is the level reported below.
    EXPECT_EQ(*m.formats[0].fmtp, "profile-level-id=42c01e; sprop-parameter-sets=" + sprop + "; packetization-mode=1");
    EXPECT_EQ(*m.formats[0].encodingName, "H264");
    info = GetVideoMediaInfo(*h264);
    EXPECT_EQ(info.frameType, FRAME_TYPE_H264);
    EXPECT_EQ(info.profileLevel, 0x1E);
    EXPECT_FALSE(info.iod || info.isma || info.openRange);

    auto h263 = NewVideoProfile("ffmpeg", "H263", 176, 144, 10);
    m = CreateVideoSdpMedia(*h263);
    EXPECT_EQ(*m.formats[0].encodingName, "H263-2000");
    EXPECT_FALSE(m.formats[0].fmtp);
    // The height comes before the width here: 144, then 176.
    EXPECT_EQ(m.unparsedAttributes, (std::vector<std::string>{"a=cliprect:0,0,144,176"}));
    EXPECT_TRUE(GetVideoMediaInfo(*h263).openRange);

    struct Static {
        const char* encoding;
        const char* payload;
        uint16_t frameType;
        uint8_t objectType;
    };
    // These two use the payload numbers fixed by the RTP audio/video profile, 31 and 32, where the
    // encodings above use the dynamic number 96.
    for (Static s : {Static{"H261", "31", FRAME_TYPE_H261, 0}, Static{"MPEG2", "32", FRAME_TYPE_MPEG2_VIDEO, 0x61}}) {
        auto p = NewVideoProfile("ffmpeg", s.encoding, 176, 144, 10);
        m = CreateVideoSdpMedia(*p);
        ASSERT_EQ(m.formats.size(), 1u);
        EXPECT_EQ(*m.formats[0].format, s.payload);
        // H.261 carries its rtpmap line too (GStreamer plays a static type only with one).
        if (std::string(s.encoding) == "H261") {
            EXPECT_EQ(m.formats[0].encodingName.value_or(""), "H261");
            EXPECT_EQ(m.formats[0].clockRate, 90000u);
        } else {
            EXPECT_FALSE(m.formats[0].encodingName);
        }
        info = GetVideoMediaInfo(*p);
        EXPECT_EQ(info.frameType, s.frameType);
        // Without a level of their own, these encodings report 255.
        EXPECT_EQ(info.profileLevel, 255);
        EXPECT_EQ(info.mp4ObjectType, s.objectType);
    }
    auto unknown = NewVideoProfile("ffmpeg", "VP9", 176, 144, 10);
    // An encoding that is not known gives an empty format list and frame type 0, so callers have
    // to check before using formats[0].
    EXPECT_TRUE(CreateVideoSdpMedia(*unknown).formats.empty());
    EXPECT_EQ(GetVideoMediaInfo(*unknown).frameType, 0);
}

}  // namespace
