// Hint tracks added by the hint-track writers to files of our MP4 layer: the files are replayed as
// RTP by an independent Python reader of the hint format and decoded by ffmpeg (and, for video,
// GStreamer) from their SDP.
#include "liveencoder/lib/avhint/AacHintRoutines.h"
#include "liveencoder/lib/avhint/HintTrackWriters.h"
#include "liveencoder/lib/mp4/Mp4.h"
#include "liveencoder/tests/Mp4TestMedia.h"
#include "testsupport/FreePorts.h"
#include "testsupport/Sanitizers.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <regex>

using namespace mp4test;

namespace {

// Folds the script's stderr into the returned text, so a Python traceback shows up in the
// assertion messages that print this string.
std::string Replay(const std::string& file) {
    return Run("python3 " + std::string(ORV_SOURCE_DIR) + "/liveencoder/tests/rtp_replay.py '" + file + "' 2>&1");
}

// What WriteRecording put into the file, kept as the yardstick for the replayed streams. Track ids
// and counts stay 0 when the file could not be created.
struct Recorded {
    MP4TrackId video = 0, audio = 0;
    uint32_t videoFrames = 0, audioFrames = 0;
    double videoSeconds = 0, audioSeconds = 0;
};

// A recording of 1 s: video at 25 fps, audio as AMR-NB or AAC-LC 44100 Hz mono, interleaved by time.
Recorded WriteRecording(const std::string& name, const std::string& video, const std::string& audio) {
    Recorded r;
    // Only the H.263 and AMR pair is written as a 3GPP file with explicit brands; the other pairs
    // take the MP4 layer's default brands.
    bool gpp = video == "h263" && audio == "amr";
    const char* brands[] = {"3gp5", "3gp4"};
    MP4FileHandle f = gpp ? MP4CreateEx(name, 0, true, false, "3gp5", 1, brands, 2)
                          : MP4CreateEx(name, 0, true, true, nullptr, 0, nullptr, 0);
    EXPECT_NE(f, MP4_INVALID_FILE_HANDLE);
    // An ASSERT macro needs a void function, so the failure is recorded by the EXPECT above and
    // the function leaves by hand.
    if (!f) return r;
    // Video samples in the form they are stored, each with its sync flag. The flag is worked out
    // per codec below, because MP4WriteSample takes it from the caller.
    std::vector<std::pair<Frame, bool>> vs;
    if (video == "h263") {
        r.video = MP4AddH263VideoTrack(f, 90000, 0, 176, 144, 10, 0, 0, 0);
        // Bit 1 of byte 4 is the picture coding type of the H.263 header, 0 for an intra picture.
        // Intra pictures become the sync samples.
        for (Frame& fr : H263Frames(25)) vs.push_back({fr, (fr[4] & 2) == 0});
    } else if (video == "mpeg4") {
        Frame config;
        std::vector<Frame> vops = Mpeg4Frames(25, config);
        r.video = MP4AddVideoTrack(f, 90000, 0, 176, 144, MP4_MPEG4_VIDEO_TYPE);
        MP4SetVideoProfileLevel(f, 3);
        MP4SetTrackESConfiguration(f, r.video, config.data(), static_cast<uint32_t>(config.size()));
        // The two top bits after the four-byte VOP start code are the coding type, 0 meaning an
        // I-VOP. This relies on every frame starting directly with its VOP, the configuration
        // having been returned separately.
        for (Frame& fr : vops) vs.push_back({fr, (fr[4] >> 6) == 0});
    } else {
        // The track needs profile, compatibility and level before any sample is written, so the
        // access units are searched for their first SPS and its bytes 1 to 3 are passed on. The
        // final argument 3 declares length fields of 3 + 1 = 4 bytes, which the loop writing the
        // samples must match.
        auto aus = H264AccessUnits(25);
        Frame sps;
        for (auto& au : aus)
            for (auto& n : au)
                if ((n[0] & 0x1F) == 7 && sps.empty()) sps = n;
        r.video = MP4AddH264VideoTrack(f, 90000, 0, 176, 144, sps[1], sps[2], sps[3], 3);
        for (auto& au : aus) {
            Frame sample;
            bool idr = false;
            for (auto& n : au) {
                int type = n[0] & 0x1F;
                // Parameter sets go to the track's configuration and stay out of the samples, so a
                // sample holds just the remaining units of its picture.
                if (type == 7) {
                    MP4AddH264SequenceParameterSet(f, r.video, n.data(), static_cast<uint16_t>(n.size()));
                    continue;
                }
                if (type == 8) {
                    MP4AddH264PictureParameterSet(f, r.video, n.data(), static_cast<uint16_t>(n.size()));
                    continue;
                }
                // Collected over all units, since an IDR slice (type 5) may stand behind other
                // units of the same picture.
                idr |= type == 5;
                uint32_t len = static_cast<uint32_t>(n.size());
                // Four length bytes, most significant first: a unit of 300 bytes gets 00 00 01 2C
                // in front.
                for (int s = 24; s >= 0; s -= 8) sample.push_back(static_cast<uint8_t>(len >> s));
                sample.insert(sample.end(), n.begin(), n.end());
            }
            vs.push_back({sample, idr});
        }
    }
    std::vector<Frame> as;
    uint32_t audioDuration = 0, audioScale = 0;
    if (audio == "amr") {
        r.audio = MP4AddAmrAudioTrack(f, 8000, 0x81, 0, 1, false);
        as = AmrFrames(50, {MR122, MR795, MR475});
        // 160 ticks at 8000 Hz are 20 ms, so the 50 frames make up exactly 1 s.
        audioDuration = 160;
        audioScale = 8000;
    } else {
        Frame asc;
        as = AacFrames(1.0, 44100, 1, asc);
        r.audio = MP4AddAudioTrack(f, 44100, 1024, MP4_MPEG4_AUDIO_TYPE);
        MP4SetTrackESConfiguration(f, r.audio, asc.data(), static_cast<uint32_t>(asc.size()));
        // An AAC frame covers 1024 samples, about 23.2 ms at 44100 Hz. The frames therefore need
        // not add up to exactly 1 s, which is why audioSeconds is computed from their count.
        audioDuration = 1024;
        audioScale = 44100;
    }
    size_t vi = 0, ai = 0;
    while (vi < vs.size() || ai < as.size()) {
        // Merges the two lists by start time. A list that has run out gets the time 1e9, so the
        // other one drains, and on a tie video goes first. With AMR the order is one picture, two
        // audio frames, one picture, because 0.04 s of video equals two frames of 20 ms.
        double vt = vi < vs.size() ? vi / 25.0 : 1e9;
        double at = ai < as.size() ? ai * static_cast<double>(audioDuration) / audioScale : 1e9;
        if (vt <= at) {
            // 3600 ticks of the 90000 Hz track are 1/25 s, the same picture period the merge uses
            // for vt. The two have to change together.
            EXPECT_TRUE(MP4WriteSample(f, r.video, vs[vi].first.data(), static_cast<uint32_t>(vs[vi].first.size()),
                                       3600, 0, vs[vi].second));
            ++vi;
        } else {
            EXPECT_TRUE(MP4WriteSample(f, r.audio, as[ai].data(), static_cast<uint32_t>(as[ai].size()), audioDuration,
                                       0, true));
            ++ai;
        }
    }
    EXPECT_TRUE(MP4Close(f));
    r.videoFrames = static_cast<uint32_t>(vs.size());
    r.audioFrames = static_cast<uint32_t>(as.size());
    r.videoSeconds = vs.size() / 25.0;
    r.audioSeconds = as.size() * static_cast<double>(audioDuration) / audioScale;
    return r;
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

// The audio writer is part of the case because AAC can be sent in two formats, LATM and
// mpeg4-generic; the video writer follows from the codec name alone.
struct ReplayCase {
    const char* video;
    const char* audio;
    bool (*audioHinter)(MP4FileHandle, MP4TrackId, uint16_t);
    const char* videoName;  // rtpmap names
    const char* audioName;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReplayCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.video << "+" << c.audio; }

class HintReplay : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(HintReplay, EveryMediaTrackIsSentAndDecodedFromItsHintTrack) {
    const ReplayCase& c = GetParam();
    if (kUnderSanitizer && std::string(c.video) != "h264") GTEST_SKIP() << "one recording only in the sanitizer trees";
    TempDir dir;
    std::string file = dir.File("clip.mp4");
    Recorded r = WriteRecording(file, c.video, c.audio);
    // Taken before any hint track exists; the two later comparisons show that neither hinting nor
    // optimizing altered the media.
    std::string md5 = StreamsMd5(file);

    MP4FileHandle f = MP4Modify(file);
    ASSERT_NE(f, MP4_INVALID_FILE_HANDLE);
    bool (*videoHinter)(MP4FileHandle, MP4TrackId, uint16_t) = std::string(c.video) == "h263"    ? H263Hinter
                                                               : std::string(c.video) == "mpeg4" ? Mpeg4VideoHinter
                                                                                                 : H264Hinter;
    // Video is hinted before audio, and the checks below depend on it: video gets payload number
    // 96 and track 3, audio 97 and track 4, behind the two media tracks. 1460 is the largest
    // payload a packet may have.
    ASSERT_TRUE(videoHinter(f, r.video, 1460));
    ASSERT_TRUE(c.audioHinter(f, r.audio, 1460));
    ASSERT_TRUE(MP4Close(f));

    // one "rtp " track per media track, each pointing at its medium, with dynamic numbers from 96
    std::string probe =
        mp4test::Run("ffprobe -v error -show_entries stream=codec_tag_string -of csv=p=0 '" + file + "' 2>&1");
    EXPECT_EQ(Count(probe, "rtp "), 2) << probe;
    std::string boxes = Boxes(file);
    EXPECT_NE(boxes.find("\"hintref\": " + std::to_string(r.video)), std::string::npos) << boxes;
    EXPECT_NE(boxes.find("\"hintref\": " + std::to_string(r.audio)), std::string::npos) << boxes;
    EXPECT_NE(boxes.find("a=rtpmap:96 " + std::string(c.videoName) + "/90000"), std::string::npos) << boxes;
    EXPECT_NE(boxes.find("a=rtpmap:97 " + std::string(c.audioName)), std::string::npos) << boxes;
    EXPECT_NE(boxes.find("a=control:trackID=3"), std::string::npos) << boxes;
    EXPECT_NE(boxes.find("a=control:trackID=4"), std::string::npos) << boxes;
    // hinting and then moving the movie first leave the media as they were; the hints still replay
    EXPECT_EQ(StreamsMd5(file), md5);
    // Optimizing puts the movie box ahead of the media data, so the media move within the file.
    // Hints survive this because they name media by sample number and offset inside the sample, as
    // ReadHints below shows.
    ASSERT_TRUE(MP4Optimize(file));
    EXPECT_NE(Boxes(file).find("\"top\": [\"ftyp\", \"moov\""), std::string::npos) << Boxes(file);
    EXPECT_EQ(StreamsMd5(file), md5);

    // Runs on the optimized file, so the replay also covers the moved media.
    std::string replay = Replay(file);
    std::smatch m;
    // The streams are expected in hint track order, video first. The groups capture the video's
    // frame count, the video's span and the audio's decoded seconds; the audio's own frame count
    // is matched but not captured.
    std::regex streams(
        R"re("streams": \[\{"frames": (\d+), "span": ([0-9.]+), "seconds": [0-9.]+\}, \{"frames": \d+, "span": [0-9.]+, "seconds": ([0-9.]+)\}\])re");
    ASSERT_TRUE(std::regex_search(replay, m, streams)) << replay;
    EXPECT_EQ(std::stoul(m[1]), r.videoFrames) << replay;
    // One picture lasts 0.04 s, so the tolerance lets the span be one picture off: 25 pictures
    // measured from first to last timestamp give 0.96 s instead of 1 s.
    EXPECT_NEAR(std::stod(m[2]), r.videoSeconds, 0.041) << replay;
    // AMR frames may come out of the decoder several to one decoded frame: count them by time
    EXPECT_EQ(std::lround(std::stod(m[3]) / (r.audioSeconds / r.audioFrames)), r.audioFrames) << replay;
    EXPECT_NE(replay.find("\"errors\": []"), std::string::npos) << replay;
}

// Between them the cases run three video and three audio writers. The generated names keep to
// letters, digits and underscores, as GoogleTest demands, and must differ from one another.
INSTANTIATE_TEST_SUITE_P(Recordings, HintReplay,
                         ::testing::Values(ReplayCase{"h263", "amr", AmrHinter, "H263-2000", "AMR/8000"},
                                           ReplayCase{"mpeg4", "aac", LatmHinter, "MP4V-ES", "MP4A-LATM/44100"},
                                           ReplayCase{"h264", "aac", IsmaHinter, "H264", "mpeg4-generic/44100"}),
                         [](const auto& info) { return std::string(info.param.video) + "_" + info.param.audio; });

// ---- the video hint tracks of a hinted recording, received by GStreamer from their SDP ----

namespace {

// The shell echoes y only when gst-inspect succeeds, so a missing tool and a missing element both
// come out as false.
bool GstHas(const std::string& element) {
    return mp4test::Run("gst-inspect-1.0 --exists " + element + " 2>/dev/null && echo y") == "y\n";
}
// Takes the first match at any depth and leaves escapes such as \" undecoded; an absent key gives
// an empty string. The key is pasted into the pattern, so it must be free of regex metacharacters.
std::string JsonText(const std::string& json, const std::string& key) {
    std::smatch m;
    return std::regex_search(json, m, std::regex("\"" + key + "\": \"((?:[^\"\\\\]|\\\\.)*)\"")) ? m[1].str() : "";
}
// Yields -1 for an absent key. The callers expect values of 0 or more, so a missing field fails
// the comparison instead of passing by chance. Exponents are not read.
double JsonNumber(const std::string& json, const std::string& key) {
    std::smatch m;
    return std::regex_search(json, m, std::regex("\"" + key + "\": (-?[0-9.]+)")) ? std::stod(m[1]) : -1;
}

}  // namespace

// The depayloader and decoder elements are named here so that the test can skip when the
// installation lacks one of them.
struct GstVideoCase {
    const char* video;
    const char* audio;
    const char* encoding;  // rtpmap name
    const char* depay;
    const char* decoder;
};

void PrintTo(const GstVideoCase& c, std::ostream* os) { *os << c.video; }

class HintGstreamer : public ::testing::TestWithParam<GstVideoCase> {};

// The recorder's hinted mode keeps the video track on the audio clock (8000 or 44100 Hz); its video
// hint track still sends at 90 kHz, which GStreamer's depayloaders demand: sent as RTP from the hint
// samples and received with the caps of the hint track's SDP, every picture of the media track is
// decoded, spanning the media track's duration.
TEST_P(HintGstreamer, VideoHintTrackPlaysAtNinetyKilohertz) {
    const GstVideoCase& c = GetParam();
    // Missing tools skip the test rather than fail it; the individual GStreamer elements are
    // checked next.
    if (mp4test::Run("command -v gst-launch-1.0 >/dev/null && command -v ffprobe >/dev/null && echo y") != "y\n")
        GTEST_SKIP() << "gst-launch-1.0 or ffprobe missing";
    for (const std::string e : {"udpsrc", "rtpjitterbuffer", "fakesink", c.depay, c.decoder})
        if (!GstHas(e)) GTEST_SKIP() << "GStreamer element " << e << " missing";
    TempDir dir;
    const std::string file = dir.File("rec.mp4");
    // The shell appends the recorder's exit status to its output, so one string carries both the
    // status to check and the log to print on failure.
    const std::string record =
        mp4test::Run(std::string(ORV_BINARY_DIR) + "/bin/live-record --video " + c.video + " --audio " + c.audio +
                     " --seconds 2 --hint-tracks '" + file + "' 2>&1; echo rc=$?");
    ASSERT_NE(record.find("rc=0"), std::string::npos) << record;
    // the media track, as ffprobe counts it
    const std::string probe = mp4test::Run(
        "ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=time_base,nb_read_frames,duration "
        "-of csv=p=0 '" +
        file + "' 2>&1");
    unsigned num = 0, den = 0, frames = 0;
    double seconds = 0;
    // The fields are parsed in the order ffprobe prints them, which differs from the order
    // requested: time base, duration, frame count, as in 1/8000,2.000000,50. Fewer than four
    // converted fields means an ffprobe error text or an unexpected layout.
    ASSERT_EQ(std::sscanf(probe.c_str(), "%u/%u,%lf,%u", &num, &den, &seconds, &frames), 4) << probe;
    // Guards the point of the test: if the media track already ran at 90 kHz, a 90 kHz hint track
    // would prove nothing about converting the clock.
    EXPECT_NE(den, 90000u) << "the media track itself runs at 90 kHz: nothing to show";
    // Keeps a nearly empty recording from passing, since the later checks only compare the
    // received count with this one.
    ASSERT_GT(frames, 10u) << probe;

    const uint16_t port = FreeUdpPortPair();
    ASSERT_NE(port, 0);
    const std::string out =
        mp4test::Run("python3 " + std::string(ORV_SOURCE_DIR) + "/liveencoder/tests/rtp_replay.py --gst-video " +
                     std::to_string(port) + " '" + file + "' 2>&1");
    EXPECT_EQ(JsonText(out, "encoding"), c.encoding) << out;
    EXPECT_EQ(JsonNumber(out, "rc"), 0) << out;
    // The clock rate is taken from the caps at the depayloader, that is from what the receiver
    // worked with, rather than from the media track.
    EXPECT_NE(JsonText(out, "depay_caps").find("clock-rate=(int)90000"), std::string::npos) << out;
    EXPECT_EQ(JsonNumber(out, "frames"), frames) << out;
    // A millisecond leaves room for rounding between the clocks (one tick at 8000 Hz is 0.125 ms)
    // but is far less than a picture, so a missing last duration would show.
    EXPECT_NEAR(JsonNumber(out, "span"), seconds, 0.001) << out;
    EXPECT_NE(out.find("\"errors\": []"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Recordings, HintGstreamer,
                         ::testing::Values(GstVideoCase{"h263", "amr", "H263-2000", "rtph263pdepay", "avdec_h263"},
                                           GstVideoCase{"mpeg4", "aac", "MP4V-ES", "rtpmp4vdepay", "avdec_mpeg4"},
                                           GstVideoCase{"h264", "aac", "H264", "rtph264depay", "avdec_h264"}),
                         [](const auto& info) { return std::string(info.param.video); });

// ---- the writers' packets, read back from the hint samples by a reader of the hint format ----

namespace {

// One RTP packet as a receiver would get it: the header fields the tests look at, and the payload
// after its constructors have been resolved to bytes.
struct Packet {
    bool marker = false;
    int payloadType = 0;
    std::vector<uint8_t> payload;
};
// A hint sample may hold several packets and may stand for several media samples; its duration
// then covers all of those.
struct HintSample {
    bool sync = false;
    uint64_t duration = 0;
    std::vector<Packet> packets;
};

// Reads n bytes, at most 4, most significant first: 01 50 gives 336. at() throws past the end, so
// a truncated hint sample fails the test instead of yielding stray bytes.
uint32_t Be(const std::vector<uint8_t>& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b.at(at + static_cast<size_t>(i));
    return v;
}

// Reads the hint track back through our reader and resolves every constructor to bytes.
std::vector<HintSample> ReadHints(const std::string& file, MP4TrackId hint) {
    std::vector<HintSample> out;
    MP4FileHandle f = MP4Read(file);
    EXPECT_NE(f, MP4_INVALID_FILE_HANDLE);
    if (!f) return out;
    // Picks the last track that is not a hint track, without following the hint track's reference.
    // In a file with several media tracks the result is therefore right only for the hint track of
    // the last one, such as the audio hint track in the two-track test below.
    MP4TrackId media = 0;
    for (uint32_t i = 0; i < MP4GetNumberOfTracks(f); ++i)
        if (MP4FindTrackId(f, i) != hint && MP4GetTrackType(f, MP4FindTrackId(f, i)) != "hint")
            media = MP4FindTrackId(f, i);
    // Sample ids count from 1, unlike the track index above.
    for (MP4SampleId s = 1; s <= MP4GetTrackNumberOfSamples(f, hint); ++s) {
        std::vector<uint8_t> b;
        HintSample h;
        EXPECT_TRUE(MP4ReadSample(f, hint, s, b, nullptr, &h.duration, nullptr, &h.sync));
        // A hint sample opens with a two-byte packet count and two reserved bytes; the first
        // packet entry follows at offset 4.
        size_t at = 4;
        for (uint32_t p = 0, n = Be(b, 0, 2); p < n; ++p) {
            Packet pk;
            // 0x80 is RTP version 2 without padding, extension or contributing sources. The next
            // byte holds the marker in its top bit and the payload type in the other seven.
            EXPECT_EQ(b.at(at + 4), 0x80);
            pk.marker = b.at(at + 5) & 0x80;
            pk.payloadType = b.at(at + 5) & 0x7F;
            uint32_t flags = Be(b, at + 8, 2), entries = Be(b, at + 10, 2);
            at += 12;
            // Flag 4 announces extra data between the entry's 12 fixed bytes and its constructors.
            // Its leading length counts its own four bytes, so adding it lands on the first
            // constructor.
            if (flags & 4) at += Be(b, at, 4);
            // Constructors take 16 bytes whatever their type, so an unknown type is stepped over
            // and adds nothing to the payload.
            for (uint32_t e = 0; e < entries; ++e, at += 16) {
                // Type 1 carries the bytes itself: their count in byte 1, the data from byte 2 on.
                // The writers' payload headers can be placed in a packet this way.
                if (b.at(at) == 1) {
                    pk.payload.insert(pk.payload.end(), b.begin() + static_cast<long>(at + 2),
                                      b.begin() + static_cast<long>(at + 2 + b.at(at + 1)));
                } else if (b.at(at) == 2) {
                    // Type 2 points into a media sample: length at byte 2, sample number at byte
                    // 4, offset at byte 8. The sample is read anew for every such constructor.
                    std::vector<uint8_t> sample;
                    EXPECT_TRUE(MP4ReadSample(f, media, Be(b, at + 4, 4), sample));
                    uint32_t len = Be(b, at + 2, 2), off = Be(b, at + 8, 4);
                    // The EXPECT only records a range past the sample's end; the condition after
                    // it keeps the copy within bounds, so the remaining packets can still be read.
                    EXPECT_LE(off + len, sample.size());
                    if (off + len <= sample.size())
                        pk.payload.insert(pk.payload.end(), sample.begin() + off, sample.begin() + off + len);
                }
            }
            h.packets.push_back(std::move(pk));
        }
        out.push_back(std::move(h));
    }
    MP4Close(f);
    return out;
}

// A pattern in steps of 7, for seed 1 the bytes 1, 8, 15 and so on. It repeats after 256 bytes, so
// dropped or shifted bytes within a fragment show up in the comparisons.
std::vector<uint8_t> Filled(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Builds an H.264 sample with four-byte lengths, the size H264Track declares for its track.
std::vector<uint8_t> LengthPrefixed(std::initializer_list<std::vector<uint8_t>> nals) {
    std::vector<uint8_t> out;
    for (auto& n : nals) {
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(n.size() >> s));
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}
// total includes the given bytes and must not be smaller than their count, as the subtraction is
// unsigned. Head({0x3C}, 32) is 0x3C followed by 31 pattern bytes.
std::vector<uint8_t> Head(std::initializer_list<uint8_t> bytes, size_t total, uint8_t seed = 1) {
    std::vector<uint8_t> v(bytes);
    std::vector<uint8_t> rest = Filled(total - v.size(), seed);
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
}
// n is cut to what remains, so the default takes everything from the offset on. from must not
// exceed the size.
std::vector<uint8_t> Tail(const std::vector<uint8_t>& v, size_t from, size_t n = std::string::npos) {
    n = std::min(n, v.size() - from);
    return std::vector<uint8_t>(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + n));
}

struct Sample {
    std::vector<uint8_t> bytes;
    bool sync = true;
};

// One media track, one writer and the expected outcome. check runs only for accepted cases, so
// refused ones may leave it null.
struct EdgeCase {
    const char* name;
    // adds the media track; the samples follow with the given duration
    std::function<MP4TrackId(MP4FileHandle)> addTrack;
    std::vector<Sample> samples;
    uint32_t duration;
    bool (*hinter)(MP4FileHandle, MP4TrackId, uint16_t);
    uint16_t max;
    bool accepted;
    std::function<void(const std::vector<HintSample>&, const std::string& sdp)> check;
};

MP4TrackId AacTrack(MP4FileHandle f) {
    MP4TrackId t = MP4AddAudioTrack(f, 44100, 1024, MP4_MPEG4_AUDIO_TYPE);
    // An AudioSpecificConfig: five bits of object type 2 (AAC-LC), four bits of rate index 4
    // (44100 Hz), four bits of channel count 1. The ISMA case expects the same two bytes in its
    // SDP as config=1208.
    const uint8_t asc[2] = {0x12, 0x08};
    MP4SetTrackESConfiguration(f, t, asc, 2);
    return t;
}
MP4TrackId H264Track(MP4FileHandle f) {
    MP4TrackId t = MP4AddH264VideoTrack(f, 90000, 3600, 176, 144, 0x42, 0xC0, 0x1E, 3);
    // Bytes 1 to 3 of the SPS repeat the profile, compatibility and level given to the track
    // above. They come back in the SDP as profile-level-id=42c01e, and the two sets as base64 in
    // sprop-parameter-sets.
    const uint8_t sps[] = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02}, pps[] = {0x68, 0xCE, 0x3C, 0x80};
    MP4AddH264SequenceParameterSet(f, t, sps, sizeof sps);
    MP4AddH264PictureParameterSet(f, t, pps, sizeof pps);
    return t;
}
std::vector<Sample> Repeat(size_t n, size_t size) {
    std::vector<Sample> v;
    // The index is the seed, so neighbouring samples differ and a packet built from the wrong one
    // is noticed.
    for (size_t i = 0; i < n; ++i) v.push_back({Filled(size, static_cast<uint8_t>(i))});
    return v;
}

const std::vector<uint8_t> kIdr = Head({0x65}, 5000);
// Byte 4 is 0x01 in both, so the picture coding type bit reads intra either way. Only the sync
// flag passed with each sample tells them apart, which is what the H.263 case depends on.
const std::vector<uint8_t> kH263I = Head({0x00, 0x00, 0x80, 0x02}, 3000), kH263P = Head({0x00, 0x00, 0x80, 0x06}, 300);
// 0x3C is frame type 7 (12.2 kbit/s) with the quality bit set, followed by 31 speech bytes. 0x7C
// is type 15, no data, and consists of the header alone.
const std::vector<uint8_t> kAmr122 = Head({0x3C}, 32), kAmrNoData = {0x7C};
// MPEG-2: sequence header, picture (temporal reference 5, P, forward f code 3), three slices
const std::vector<uint8_t> kMpeg2 = Cat({{0, 0, 1, 0xB3, 0x0B, 0x00, 0x90, 0x13},
                                         {0, 0, 1, 0x00, 0x01, 0x50, 0x00, 0x01, 0xB0},
                                         Head({0, 0, 1, 0x01}, 600),
                                         Head({0, 0, 1, 0x02}, 600),
                                         Head({0, 0, 1, 0x03}, 600)});

std::vector<EdgeCase> EdgeCases() {
    return {
        {"MpegAudioFrameOf2000BytesIsTwoFragments",
         [](MP4FileHandle f) { return MP4AddAudioTrack(f, 90000, 2351, MP4_MPEG1_AUDIO_TYPE); }, Repeat(2, 2000), 2351,
         MpegAudioHinter, 1460, true,
         [](const std::vector<HintSample>& h, const std::string& sdp) {
             // A track on the 90000 Hz clock gets the static payload number 14; the next case, at
             // 44100 Hz, needs a dynamic one.
             EXPECT_NE(sdp.find("m=audio 0 RTP/AVP 14\r\na=rtpmap:14 MPA/90000\r\n"), std::string::npos) << sdp;
             ASSERT_EQ(h.size(), 2u);
             ASSERT_EQ(h[1].packets.size(), 2u);
             EXPECT_EQ(Tail(h[1].packets[0].payload, 0, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
             // The four-byte header ends in the fragment's offset within the frame. 1460 - 4
             // leaves 1456 bytes for the first fragment, so the second starts at 1456 and carries
             // the other 544.
             EXPECT_EQ(Tail(h[1].packets[1].payload, 0, 4), (std::vector<uint8_t>{0, 0, 1456 >> 8, 1456 & 255}));
             EXPECT_EQ(Cat({Tail(h[1].packets[0].payload, 4), Tail(h[1].packets[1].payload, 4)}), Filled(2000, 1));
             // Here the marker sits on the first fragment, unlike in the video and AAC cases,
             // where it closes the last.
             EXPECT_TRUE(h[1].packets[0].marker);
             EXPECT_FALSE(h[1].packets[1].marker);
             EXPECT_EQ(h[1].duration, 2351u);
         }},
        {"MpegAudioGroupsWholeFrames",
         [](MP4FileHandle f) { return MP4AddAudioTrack(f, 44100, 1152, MP4_MPEG1_AUDIO_TYPE); }, Repeat(10, 400), 1152,
         MpegAudioHinter, 1460, true,
         [](const std::vector<HintSample>& h, const std::string& sdp) {
             EXPECT_NE(sdp.find("a=rtpmap:96 MPA/44100\r\n"), std::string::npos) << sdp;
             // Three frames take 4 + 1200 bytes and a fourth would make 1604, above 1460. Ten
             // frames thus go out as 3 + 3 + 3 + 1, and the last hint sample lasts a single frame.
             ASSERT_EQ(h.size(), 4u);
             EXPECT_EQ(h[0].packets.at(0).payload.size(), 4u + 3 * 400);
             EXPECT_EQ(h[0].duration, 3u * 1152);
             EXPECT_EQ(h[3].duration, 1152u);
         }},
        {"H264SmallUnitsShareOneStapA",
         H264Track,
         {{LengthPrefixed({Head({0x06}, 10), Head({0x06}, 20), Head({0x41}, 30)}), false}},
         3600,
         H264Hinter,
         1460,
         true,
         [](const std::vector<HintSample>& h, const std::string& sdp) {
             EXPECT_NE(sdp.find("a=fmtp:96 profile-level-id=42c01e; sprop-parameter-sets=Z0LAHtoC,aM48gA==; "
                                "packetization-mode=1\r\n"),
                       std::string::npos)
                 << sdp;
             ASSERT_EQ(h.size(), 1u);
             ASSERT_EQ(h[0].packets.size(), 1u);
             // The first byte is type 24 with the highest importance bits found among the units,
             // 0x40 from the 0x41 unit. Each unit then follows behind a two-byte size, 67 bytes in
             // all.
             EXPECT_EQ(
                 h[0].packets[0].payload,
                 Cat({{24 | 0x40, 0, 10}, Head({0x06}, 10), {0, 20}, Head({0x06}, 20), {0, 30}, Head({0x41}, 30)}));
             EXPECT_TRUE(h[0].packets[0].marker);
             EXPECT_FALSE(h[0].sync);
         }},
        {"H264IdrOf5000BytesIsFourFuA",
         H264Track,
         {{LengthPrefixed({kIdr}), true}},
         3600,
         H264Hinter,
         1460,
         true,
         [](const std::vector<HintSample>& h, const std::string&) {
             ASSERT_EQ(h.size(), 1u);
             // An FU-A packet has two header bytes, leaving 1458 for data. The 4999 bytes after
             // the unit's own header do not fit into three packets (4374), so four are needed.
             ASSERT_EQ(h[0].packets.size(), 4u);
             std::vector<uint8_t> body;
             for (size_t i = 0; i < 4; ++i) {
                 const auto& p = h[0].packets[i].payload;
                 EXPECT_LE(p.size(), 1460u);
                 // 0x7C joins the importance bits 0x60 of the unit's header 0x65 with type 28. The
                 // second byte keeps unit type 5 and adds 0x80 on the first fragment and 0x40 on
                 // the last.
                 EXPECT_EQ(p.at(0), 0x7C);
                 EXPECT_EQ(p.at(1), i == 0 ? 0x85 : i == 3 ? 0x45 : 0x05) << i;
                 EXPECT_EQ(h[0].packets[i].marker, i == 3);
                 body.insert(body.end(), p.begin() + 2, p.end());
             }
             // The unit's header byte is not sent as such, since a receiver rebuilds it from the
             // two FU-A bytes; the fragments start at byte 1.
             EXPECT_EQ(body, Tail(kIdr, 1));
             EXPECT_TRUE(h[0].sync);
         }},
        {"LatmSampleOf255BytesGets255And0", AacTrack, Repeat(1, 255), 1024, LatmHinter, 1460, true,
         [](const std::vector<HintSample>& h, const std::string& sdp) {
             EXPECT_NE(sdp.find("a=rtpmap:96 MP4A-LATM/44100\r\n"), std::string::npos) << sdp;
             // config embeds the track's 0x1208 one bit further left, as 2410 in the hex text,
             // because 15 bits of multiplexer settings come before it.
             EXPECT_NE(sdp.find("a=fmtp:96 profile-level-id=41; cpresent=0; config=400024103fc0;\r\n"),
                       std::string::npos)
                 << sdp;
             ASSERT_EQ(h.size(), 1u);
             ASSERT_EQ(h[0].packets.size(), 1u);
             // A length byte of 255 means that another follows, so a sample of exactly 255 bytes
             // needs a closing 0.
             EXPECT_EQ(h[0].packets[0].payload, Cat({{255, 0}, Filled(255, 0)}));
             EXPECT_TRUE(h[0].packets[0].marker);
         }},
        {"LatmSampleAboveTheMaximumIsFragmented", AacTrack, Repeat(1, 3000), 1024, LatmHinter, 1460, true,
         [](const std::vector<HintSample>& h, const std::string&) {
             ASSERT_EQ(h.size(), 1u);
             ASSERT_EQ(h[0].packets.size(), 3u);
             std::vector<uint8_t> all;
             for (size_t i = 0; i < 3; ++i) {
                 EXPECT_LE(h[0].packets[i].payload.size(), 1460u);
                 EXPECT_EQ(h[0].packets[i].marker, i == 2);
                 all = Cat({all, h[0].packets[i].payload});
             }
             // The length is written once, ahead of the whole sample: 11 * 255 = 2805 and a last
             // byte of 195. Later fragments continue the data with no header of their own.
             EXPECT_EQ(all, Cat({std::vector<uint8_t>(11, 255), {3000 - 11 * 255}, Filled(3000, 0)}));
         }},
        {"Isma44100HzAllows21AusPerPacket", AacTrack, Repeat(50, 10), 1024, IsmaHinter, 1460, true,
         [](const std::vector<HintSample>& h, const std::string& sdp) {
             EXPECT_NE(
                 sdp.find("a=fmtp:96 streamtype=5; profile-level-id=15; mode=AAC-hbr; config=1208; SizeLength=13; "
                          "IndexLength=3; IndexDeltaLength=3;\r\n"),
                 std::string::npos)
                 << sdp;
             // 50 units are split as 21 + 21 + 8. A full packet is only 254 bytes long, so the
             // limit at work is the number of units, not the room.
             ASSERT_EQ(h.size(), 3u);
             const auto& p = h[0].packets.at(0).payload;
             // The first two bytes give the length of the unit headers in bits, 21 * 16 = 336 =
             // 0x0150. Each header is a 13-bit size and a 3-bit index, so 10 bytes become 10 << 3
             // = 0x50.
             EXPECT_EQ(Tail(p, 0, 6), (std::vector<uint8_t>{0x01, 0x50, 0x00, 0x50, 0x00, 0x50}));
             EXPECT_EQ(p.size(), 2u + 21 * 2 + 21 * 10);
             EXPECT_EQ(h[0].duration, 21u * 1024);
             EXPECT_EQ(h[2].duration, 8u * 1024);
         }},
        {"IsmaFragmentsEachCarryTheWholeAuSize", AacTrack, Repeat(1, 3000), 1024, IsmaHinter, 1460, true,
         [](const std::vector<HintSample>& h, const std::string&) {
             ASSERT_EQ(h.size(), 1u);
             ASSERT_EQ(h[0].packets.size(), 3u);
             std::vector<uint8_t> all;
             for (size_t i = 0; i < 3; ++i) {
                 const auto& p = h[0].packets[i].payload;
                 EXPECT_LE(p.size(), 1460u);
                 // One 16-bit unit header, holding the size of the whole unit and not of the
                 // fragment: 3000 << 3 = 0x5DC0.
                 EXPECT_EQ(Tail(p, 0, 4), (std::vector<uint8_t>{0x00, 0x10, 3000 >> 5, (3000 & 31) << 3})) << i;
                 EXPECT_EQ(h[0].packets[i].marker, i == 2);
                 all = Cat({all, Tail(p, 4)});
             }
             EXPECT_EQ(all, Filled(3000, 0));
         }},
        {"AmrTableOfContentsAndNoDataFrame",
         [](MP4FileHandle f) { return MP4AddAmrAudioTrack(f, 8000, 0x80, 0, 1, false); },
         {{kAmr122}, {kAmrNoData}, {kAmr122}, {kAmr122}},
         160,
         AmrHinter,
         70,
         true,
         [](const std::vector<HintSample>& h, const std::string& sdp) {
             EXPECT_NE(sdp.find("a=rtpmap:96 AMR/8000/1\r\na=control:trackID=2\r\na=fmtp:96 octet-align=1;\r\n"),
                       std::string::npos)
                 << sdp;
             // three frames fit in 70 bytes: 0xF0, three entries, 31 + 0 + 31 speech bytes
             ASSERT_EQ(h.size(), 2u);
             // 0xF0 asks for no particular mode. The entries are the frames' own header bytes,
             // with 0x80 added where another entry follows: 0x3C becomes 0xBC, 0x7C becomes 0xFC.
             // That makes 66 bytes; a fourth frame would add 32 and exceed 70.
             EXPECT_EQ(h[0].packets.at(0).payload, Cat({{0xF0, 0xBC, 0xFC, 0x3C}, Tail(kAmr122, 1), Tail(kAmr122, 1)}));
             // The frame without data brings no speech bytes but still counts its 160 ticks.
             EXPECT_EQ(h[0].duration, 3u * 160);
             EXPECT_FALSE(h[0].packets[0].marker);
             EXPECT_EQ(h[1].packets.at(0).payload, Cat({{0xF0, 0x3C}, Tail(kAmr122, 1)}));
             EXPECT_TRUE(h[1].packets[0].marker);
         }},
        {"AmrTypePastTheTableRefusesTheTrack",
         [](MP4FileHandle f) { return MP4AddAmrAudioTrack(f, 8000, 0x80, 0, 1, false); },
         {{kAmr122}, {Head({0x64}, 10)}},
         160,
         AmrHinter,
         1460,
         false,
         nullptr},
        {"H263SyncComesFromTheSample",
         [](MP4FileHandle f) { return MP4AddH263VideoTrack(f, 90000, 3600, 176, 144, 10, 0, 0, 0); },
         {{kH263I, true}, {kH263P, false}},
         3600,
         H263Hinter,
         1460,
         true,
         [](const std::vector<HintSample>& h, const std::string& sdp) {
             // The rectangle names height before width, so the track's 176 x 144 appears as
             // 144,176.
             EXPECT_NE(sdp.find("a=cliprect:0,0,144,176\r\n"), std::string::npos) << sdp;
             ASSERT_EQ(h.size(), 2u);
             EXPECT_TRUE(h[0].sync);
             EXPECT_FALSE(h[1].sync);
             ASSERT_EQ(h[0].packets.size(), 3u);
             // 0x04 says that the two zero bytes of the picture start code were left out. The data
             // after the header therefore begin at byte 2 of the picture, and later packets have
             // the bit clear.
             EXPECT_EQ(Tail(h[0].packets[0].payload, 0, 2), (std::vector<uint8_t>{0x04, 0x00}));
             EXPECT_EQ(Tail(h[0].packets[1].payload, 0, 2), (std::vector<uint8_t>{0x00, 0x00}));
             EXPECT_EQ(Cat({Tail(h[0].packets[0].payload, 2), Tail(h[0].packets[1].payload, 2),
                            Tail(h[0].packets[2].payload, 2)}),
                       Tail(kH263I, 2));
             EXPECT_TRUE(h[0].packets[2].marker);
             EXPECT_FALSE(h[0].packets[1].marker);
         }},
        {"Mpeg2VideoSplitsAtSlices",
         [](MP4FileHandle f) { return MP4AddVideoTrack(f, 90000, 3600, 176, 144, MP4_MPEG2_VIDEO_TYPE); },
         {{kMpeg2, false}},
         3600,
         Mpeg12VideoHinter,
         1460,
         true,
         [](const std::vector<HintSample>& h, const std::string& sdp) {
             EXPECT_NE(sdp.find("a=rtpmap:32 MPV/90000"), std::string::npos) << sdp;
             ASSERT_EQ(h.size(), 1u);
             ASSERT_EQ(h[0].packets.size(), 2u);
             // 1436 bytes of room: the first packet ends before the third slice
             const auto& a = h[0].packets[0].payload;
             const auto& b = h[0].packets[1].payload;
             // The first two bytes are the temporal reference 5. In the third, 0x20 marks the
             // sequence header, 0x10 and 0x08 the start and end of a slice, and 2 a P picture; the
             // fourth is the forward f code. The second packet differs only in lacking 0x20.
             EXPECT_EQ(Tail(a, 0, 4), (std::vector<uint8_t>{0x00, 0x05, 0x20 | 0x10 | 0x08 | 2, 0x03}));
             EXPECT_EQ(Tail(b, 0, 4), (std::vector<uint8_t>{0x00, 0x05, 0x10 | 0x08 | 2, 0x03}));
             // Four header bytes, 17 bytes of sequence and picture headers, and two slices of 600.
             EXPECT_EQ(a.size(), 4u + 17 + 1200);
             EXPECT_EQ(Cat({Tail(a, 4), Tail(b, 4)}), kMpeg2);
             EXPECT_TRUE(h[0].packets[1].marker);
             EXPECT_FALSE(h[0].sync);
         }},
        {"L16StereoAt44100IsPayload10",
         [](MP4FileHandle f) { return MP4AddAudioTrack(f, 44100, 441, MP4_PCM16_BIG_ENDIAN_AUDIO_TYPE); },
         Repeat(3, 441 * 4), 441, L16Hinter, 1462, true,
         [](const std::vector<HintSample>& h, const std::string& sdp) {
             EXPECT_NE(sdp.find("m=audio 0 RTP/AVP 10\r\na=rtpmap:10 L16/44100/2\r\n"), std::string::npos) << sdp;
             // whole stereo frames per packet: 1460 of the 1462 bytes
             size_t bytes = 0;
             uint64_t duration = 0;
             for (const auto& s : h) {
                 // A stereo frame of two 16-bit samples is 4 bytes, and splitting one would swap
                 // the channels from there on. 1462 is not a multiple of 4, so the largest usable
                 // payload is 1460.
                 EXPECT_EQ(s.packets.at(0).payload.size() % 4, 0u);
                 EXPECT_LE(s.packets[0].payload.size(), 1462u);
                 bytes += s.packets[0].payload.size();
                 duration += s.duration;
             }
             EXPECT_EQ(bytes, 3u * 441 * 4);
             EXPECT_EQ(duration, 3u * 441);
             EXPECT_EQ(h.at(0).packets[0].payload.size(), 1460u);
         }},
        {"EmptyTrackIsRefused", AacTrack, {}, 1024, IsmaHinter, 1460, false, nullptr},
        {"WrongTypeIsRefused", AacTrack, Repeat(2, 10), 1024, AmrHinter, 1460, false, nullptr},
    };
}

}  // namespace

TEST(HintTrackWriters, EdgeCases) {
    for (const EdgeCase& c : EdgeCases()) {
        // Names the case in every failure message. An ASSERT in this loop ends the whole test,
        // whereas one inside a check function only leaves that check.
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string file = dir.File("edge.mp4");
        MP4FileHandle f = MP4CreateEx(file, 0, true, true, nullptr, 0, nullptr, 0);
        ASSERT_NE(f, MP4_INVALID_FILE_HANDLE);
        MP4TrackId t = c.addTrack(f);
        ASSERT_NE(t, MP4_INVALID_TRACK_ID);
        for (const Sample& s : c.samples)
            ASSERT_TRUE(
                MP4WriteSample(f, t, s.bytes.data(), static_cast<uint32_t>(s.bytes.size()), c.duration, 0, s.sync));
        ASSERT_TRUE(MP4Close(f));
        f = MP4Modify(file);
        ASSERT_NE(f, MP4_INVALID_FILE_HANDLE);
        EXPECT_EQ(c.hinter(f, t, c.max), c.accepted);
        // a refused track leaves no hint track behind
        EXPECT_EQ(MP4GetNumberOfTracks(f), c.accepted ? 2u : 1u);
        // Tracks are indexed from 0 and a new hint track comes last. For a refused case this is
        // the media track, and the SDP read from it goes unused.
        MP4TrackId hint = MP4FindTrackId(f, MP4GetNumberOfTracks(f) - 1);
        std::string sdp = MP4GetHintTrackSdp(f, hint);
        // Closed before the check, because ReadHints opens the file anew by its name.
        ASSERT_TRUE(MP4Close(f));
        if (c.accepted) c.check(ReadHints(file, hint), sdp);
    }
}

TEST(HintTrackWriters, DynamicPayloadNumbersCountFromNinetySixWithinAFile) {
    TempDir dir;
    std::string file = dir.File("two.mp4");
    MP4FileHandle f = MP4CreateEx(file, 0, true, true, nullptr, 0, nullptr, 0);
    ASSERT_NE(f, MP4_INVALID_FILE_HANDLE);
    // The media tracks take ids 1 and 2, so the hint tracks added below are 3 and 4, the ids the
    // checks use.
    MP4TrackId v = H264Track(f), a = AacTrack(f);
    std::vector<uint8_t> nal = LengthPrefixed({Head({0x65}, 100)}), au = Filled(100, 0);
    ASSERT_TRUE(MP4WriteSample(f, v, nal.data(), static_cast<uint32_t>(nal.size()), 3600, 0, true));
    ASSERT_TRUE(MP4WriteSample(f, a, au.data(), 100, 1024, 0, true));
    ASSERT_TRUE(MP4Close(f));
    // each writer in a session of its own: the numbers still go on from those in the file
    f = MP4Modify(file);
    ASSERT_TRUE(H264Hinter(f, v, 1460));
    ASSERT_TRUE(MP4Close(f));
    f = MP4Modify(file);
    ASSERT_TRUE(IsmaHinter(f, a, 1460));
    EXPECT_NE(MP4GetHintTrackSdp(f, 3).find("a=rtpmap:96 H264/90000"), std::string::npos) << MP4GetHintTrackSdp(f, 3);
    EXPECT_NE(MP4GetHintTrackSdp(f, 4).find("a=rtpmap:97 mpeg4-generic/44100"), std::string::npos)
        << MP4GetHintTrackSdp(f, 4);
    ASSERT_TRUE(MP4Close(f));
    // The number has to reach the packets as well as the SDP, so it is also read from a hint
    // sample.
    EXPECT_EQ(ReadHints(file, 4).at(0).packets.at(0).payloadType, 97);
}

TEST(HintTrackWriters, DynamicPayloadNumbersEndAt127) {
    TempDir dir;
    MP4FileHandle f = MP4CreateEx(dir.File("many.mp4"), 0, true, true, nullptr, 0, nullptr, 0);
    ASSERT_NE(f, MP4_INVALID_FILE_HANDLE);
    // The payload type has seven bits, so 96 to 127 allow 32 dynamic numbers. The 33rd round, with
    // want at 128, must be refused.
    for (int want = 96; want <= 128; ++want) {
        // one media track per hint track: a track takes one set of hint tracks only
        MP4TrackId hint = MP4AddHintTrack(f, AacTrack(f));
        // Starts at a value no payload type can have, so a call that succeeds without setting the
        // number is noticed.
        uint8_t number = 255;
        bool ok = MP4SetHintTrackRtpPayload(f, hint, "L16", &number, 1460);
        EXPECT_EQ(ok, want <= 127) << want;
        if (ok) {
            EXPECT_EQ(number, want);
        }
    }
    MP4Close(f);
}

TEST(HintTrackWriters, FirstSampleDurationSkipsEmptySamples) {
    TempDir dir;
    std::string file = dir.File("d.mp4");
    MP4FileHandle f = MP4CreateEx(file, 0, true, true, nullptr, 0, nullptr, 0);
    ASSERT_NE(f, MP4_INVALID_FILE_HANDLE);
    MP4TrackId a = AacTrack(f);
    // With no samples at all there is no duration to report.
    EXPECT_EQ(GetFirstSampleDuration(f, a), MP4_INVALID_DURATION);
    // An empty sample with a duration of its own, 500, so that the final check can tell skipping
    // it (1024) from taking the first sample as it comes (500).
    ASSERT_TRUE(MP4WriteSample(f, a, nullptr, 0, 500, 0, true));
    EXPECT_EQ(GetFirstSampleDuration(f, a), MP4_INVALID_DURATION);
    const uint8_t b[3] = {1, 2, 3};
    ASSERT_TRUE(MP4WriteSample(f, a, b, 3, 1024, 0, true));
    EXPECT_EQ(GetFirstSampleDuration(f, a), 1024u);
    MP4Close(f);
}
