// Recordings made through the bridge (by tools/live-record and in process), checked by ffprobe/ffmpeg,
// by the Python box walker and by reading the samples back.
#include "liveencoder/flow/CAVMediaFlow.h"
#include "liveencoder/node/CEncoderTransmitter3gp.h"
#include "liveencoder/config/CMainConfig.h"
#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/config/CMediaStream.h"
#include "liveencoder/config/CMediaStreamList.h"
#include "liveencoder/record/CMp4Recorder.h"
#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/video/GenerateEsConfig.h"
#include "liveencoder/video/H264EncodedFrames.h"
#include "liveencoder/lib/mp4/Mp4.h"
#include "liveencoder/tests/LogCapture.h"
#include "liveencoder/tests/Mp4TestMedia.h"
#include "testsupport/ManualClock.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

using namespace mp4test;

namespace {


// The command goes through a shell, so callers put single quotes around file names themselves.
// Standard error is folded into the result, so one search sees both the tool's messages and its
// errors, and a failed ASSERT can print the whole text.
std::string Tool(const std::string& args) { return Run(kLiveRecord + " " + args + " 2>&1"); }

// A JSON field's raw text in the walker's output of one track ("" when absent).
std::string Field(const std::string& json, const std::string& key, size_t from = 0) {
    // The key is matched with its quotes, the colon and one space, the way Python's json module
    // prints it, and the first match at or after from wins. On the whole output that can be a
    // field of the first track, which is why track fields are read through TrackJson.
    const std::string k = "\"" + key + "\": ";
    size_t at = json.find(k, from);
    if (at == std::string::npos) return "";
    at += k.size();
    // A string comes back with its quotes, so expectations are written as "\"hint\"". A backslash
    // advances by two, so in "a\"b" the inner quote does not end the value.
    if (at < json.size() && json[at] == '"') {  // a string, commas and escapes inside
        size_t end = at + 1;
        while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
        return json.substr(at, end + 1 - at);
    }
    // Numbers, booleans and lists run to the first comma or closing bracket outside any nesting:
    // from [1, 2], "x" the result is [1, 2], since the inner comma is met at depth 1.
    size_t end = at;
    int depth = 0;
    for (; end < json.size(); ++end) {
        char c = json[end];
        if (c == '[' || c == '{') ++depth;
        if (c == ']' || c == '}') {
            if (depth == 0) break;
            --depth;
        }
        if (c == ',' && depth == 0) break;
    }
    return json.substr(at, end - at);
}
// The text of track number n (0-based) in the walker's output.
std::string TrackJson(const std::string& json, int n) {
    size_t at = json.find("\"tracks\": [");
    // Each round moves to the next object that opens with an id key, so n = 0 takes one round and
    // n = 2 takes three. Too few tracks, or no track list at all, leave at as npos and give "".
    for (int i = 0; i <= n && at != std::string::npos; ++i) at = json.find("{\"id\"", at + 1);
    if (at == std::string::npos) return "";
    // The text ends at the first closing brace, so this relies on the walker printing a track as a
    // flat object whose values hold no brace.
    size_t end = json.find("}", at);
    return json.substr(at, end - at + 1);
}

// Sample ids count from 1. A file that cannot be opened gives the same empty vector as an empty
// track, so callers that loop over the result need another check that something was read. A
// recording must be stopped before it is read here.
std::vector<Frame> Samples(const std::string& file, MP4TrackId track) {
    std::vector<Frame> out;
    MP4FileHandle f = MP4Read(file);
    if (!f) return out;
    for (MP4SampleId s = 1; s <= MP4GetTrackNumberOfSamples(f, track); ++s) {
        Frame b;
        MP4ReadSample(f, track, s, b);
        out.push_back(b);
    }
    MP4Close(f);
    return out;
}

// The first three members become arguments of the tool, the last two are the names ffprobe is
// expected to print. They are kept apart because the two differ, as amr and amr_nb do.
struct Case {
    const char* video;
    const char* audio;
    const char* flags;
    const char* videoCodec;
    const char* audioCodec;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// Case. Without it a failing case would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.video << "+" << c.audio << " " << c.flags; }

// The fixture holds no state: each test makes its own folder and recording, so the cases can run
// in any order.
class RecordingByTool : public ::testing::TestWithParam<Case> {};

}  // namespace

// Every recording: the tables agree (the walker asserts it), chunks lie in mdat, ffmpeg decodes it
// without a word, and every frame fed is there.
TEST_P(RecordingByTool, IsWholeAndClean) {
    const Case c = GetParam();
    TempDir dir;
    const std::string file = dir.File("rec.mp4");
    const std::string out =
        Tool(std::string("--video ") + c.video + " --audio " + c.audio + " --seconds 2 " + c.flags + " '" + file + "'");
    // The file name at the end of a line is taken as the sign that the recording was made. It is
    // an ASSERT because everything below reads that file.
    ASSERT_NE(out.find("rec.mp4\n"), std::string::npos) << out;
    const std::string boxes = Boxes(file);
    // A failed assertion in the walker ends in AssertionError, so this one word catches it
    // together with other Python exceptions of that naming.
    ASSERT_EQ(boxes.find("Error"), std::string::npos) << boxes;
    EXPECT_EQ(DecodeErrors(file), "");
    // ffprobe prints one line per stream, in its own field order, and leaves out fields the stream
    // type does not have. A video line is therefore codec, width, height, frames, and a sound line
    // codec, rate, channels, frames.
    const std::string probe = Probe(file, "stream=codec_name,width,height,sample_rate,channels,nb_read_frames");
    const bool amr = std::string(c.audio) == "amr";
    // 2 s: 50 pictures; 100 AMR frames, or 87 AAC frames (the encoder's flush included), of which
    // the edit list skips the first, all priming
    EXPECT_EQ(probe,
              std::string(c.videoCodec) + ",176,144,50\n" + c.audioCodec + (amr ? ",8000,1,100\n" : ",44100,1,86\n"))
        << boxes;
    const std::string video = TrackJson(boxes, 0), audio = TrackJson(boxes, 1);
    EXPECT_EQ(Field(video, "samples"), "50");
    // The duration is in units of the track's time scale: 100 AMR frames of 160 samples make
    // 16000, or 2 s at 8000 Hz. For AAC all 87 frames count, 89088 samples, because the edit list
    // hides the priming frame without removing it from the media.
    EXPECT_EQ(Field(audio, "duration"), amr ? "16000" : std::to_string(87 * 1024));
    EXPECT_EQ(Field(boxes, "minor").empty(), false);

    const std::string v = c.video;
    if (v == "h263") {
        EXPECT_EQ(Field(boxes, "major"), "\"3gp5\"");
        EXPECT_EQ(Field(boxes, "compatible"), "[\"3gp5\", \"3gp4\"]");
        EXPECT_EQ(Field(boxes, "iods"), "false");
        EXPECT_EQ(Field(boxes, "movie_sdp"), "\"\"");
        // the mode set is the frame types the samples carry
        unsigned seen = 0;
        // An AMR frame starts with a byte that holds the frame type in bits 3 to 6. For 0x3C,
        // (0x3C >> 3) & 15 is 7, so bit 7 is set and the mask becomes 128.
        for (const Frame& f : Samples(file, 2)) seen |= 1u << ((f[0] >> 3) & 15);
        EXPECT_EQ(Field(audio, "modeset"), std::to_string(seen));
        // Without samples the mask would stay 0 and could equal an empty mode set, so the
        // comparison above proves something only when this holds.
        EXPECT_NE(seen, 0u);
    } else {
        EXPECT_EQ(Field(boxes, "major"), "\"mp42\"");
        EXPECT_EQ(Field(boxes, "iods"), "true");
        // The two bytes are printed as four hex digits, and the quotes that Field keeps make six
        // characters.
        EXPECT_EQ(Field(audio, "config").size(), 6u) << "a 2-byte AudioSpecificConfig";
    }
    if (v == "mpeg4") {
        // the VOL is the extradata, and the samples begin at their VOP
        const std::string config = Field(video, "config");
        // Nine characters are the opening quote and eight hex digits, here the start code of the
        // visual object sequence. The code searched for next opens the video object layer.
        EXPECT_EQ(config.substr(0, 9), "\"000001b0");
        EXPECT_NE(config.find("00000120"), std::string::npos);
        // Without its two quotes the hex text has two digits per byte, so 62 characters mean 30
        // bytes. The three characters compared are two digits and the newline of the video line,
        // which fits a configuration of 10 to 99 bytes.
        EXPECT_EQ(Probe(file, "stream=extradata_size").substr(0, 3), std::to_string((config.size() - 2) / 2) + "\n");
        // 0xB6 is the VOP start code. Configuration left in front of a picture would show another
        // code here.
        for (const Frame& f : Samples(file, 1)) ASSERT_EQ(Frame(f.begin(), f.begin() + 4), (Frame{0, 0, 1, 0xB6}));
        EXPECT_NE(Field(boxes, "movie_sdp").find("a=isma-compliance:1,1.0,1"), std::string::npos);
        EXPECT_NE(Field(boxes, "movie_sdp").find("a=mpeg4-iod:"), std::string::npos);
    }
    if (v == "h264") {
        EXPECT_EQ(Field(video, "sps"), "1");
        EXPECT_EQ(Field(video, "pps"), "1");
        // IDR samples, found by walking the length fields, are the sync samples
        std::string idr;
        int n = 0;
        for (const Frame& f : Samples(file, 1)) {
            ++n;
            bool has = false;
            // The condition p + 4 < f.size() guarantees a whole length field and the NAL header
            // byte after it, both of which are read in the loop.
            for (size_t p = 0; p + 4 < f.size();) {
                const uint32_t len = (uint32_t(f[p]) << 24) | (f[p + 1] << 16) | (f[p + 2] << 8) | f[p + 3];
                // The length is checked before p moves on, so a wrong length field fails here
                // instead of sending the walk out of step with the NAL units.
                ASSERT_LE(p + 4 + len, f.size());
                ASSERT_NE(f[p + 4] & 0x1F, 7) << "parameter sets stay out of the samples";
                // The low five bits of the header byte are the NAL type, so 0x65 gives 5, an IDR
                // slice. One such unit is enough to make the sample a sync sample.
                has |= (f[p + 4] & 0x1F) == 5;
                p += 4 + len;
            }
            // The numbers are joined with a comma and a space to match the walker's list, so
            // samples 1 and 26 give "1, 26".
            if (has) idr += (idr.empty() ? "" : ", ") + std::to_string(n);
        }
        const std::string stss = Field(video, "stss");
        // Without an stss box every sample counts as a sync sample. The word all can never equal a
        // bracketed list, so a missing box fails the test too.
        EXPECT_EQ(stss.empty() ? std::string("all") : stss, "[" + idr + "]");
    }
}

// Hinted, every recording is read by GStreamer's demuxer, and its video hint track runs on the 90 kHz
// RTP clock whatever the video track's own scale (the audio one on the sample rate).
TEST_P(RecordingByTool, HintedIsReadByGstreamerWithVideoAt90kHz) {
    const Case c = GetParam();
    TempDir dir;
    const std::string file = dir.File("rec.mp4");
    const std::string out = Tool(std::string("--video ") + c.video + " --audio " + c.audio + " --seconds 2 " + c.flags +
                                 " --hint-tracks '" + file + "'");
    ASSERT_NE(out.find("rec.mp4\n"), std::string::npos) << out;
    // Where GStreamer is not installed this step is left out and the box checks below still run.
    if (mp4test::Run("command -v gst-launch-1.0") != "") {
        // With -q a good run prints nothing, so the output is just the exit status. A warning, an
        // error or a non-zero status all change the string.
        EXPECT_EQ(
            mp4test::Run("gst-launch-1.0 -q filesrc location='" + file +
                         "' ! qtdemux name=d d.video_0 ! queue ! fakesink d.audio_0 ! queue ! fakesink 2>&1; echo $?"),
            "0\n");
    }
    const std::string boxes = Boxes(file);
    // The hint tracks come after the media tracks and in the same order, so index 2 belongs to the
    // video and index 3 to the sound.
    const std::string videoHint = TrackJson(boxes, 2), audioHint = TrackJson(boxes, 3);
    EXPECT_EQ(Field(videoHint, "handler"), "\"hint\"") << boxes;
    EXPECT_EQ(Field(videoHint, "timescale"), "90000");
    EXPECT_NE(Field(videoHint, "sdp").find("/90000"), std::string::npos) << videoHint;
    const std::string rate = std::string(c.audio) == "amr" ? "8000" : "44100";
    EXPECT_EQ(Field(audioHint, "timescale"), rate);
    EXPECT_NE(Field(audioHint, "sdp").find("/" + rate), std::string::npos) << audioHint;
    // the sizes of compressed audio are a list
    EXPECT_EQ(mp4test::Run("python3 -c \"import sys; d=open('" + file +
                           "','rb').read(); i=d.find(b'stsz', d.find(b'soun')); print(d[i+8:i+12].hex())\""),
              "00000000\n");
}

// Each case runs through both tests above. The generator joins the two input names, as in
// h263_amr, because GoogleTest accepts only letters, digits and underscores in a test name.
INSTANTIATE_TEST_SUITE_P(Mp4Recorder, RecordingByTool,
                         ::testing::Values(Case{"h263", "amr", "", "h263", "amr_nb"},
                                           Case{"mpeg4", "aac", "--no-latm", "mpeg4", "aac"},
                                           Case{"h264", "aac", "", "h264", "aac"}),
                         [](const auto& info) { return std::string(info.param.video) + "_" + info.param.audio; });

// Hinting and optimising keep the media streams bit for bit; optimising puts the movie first.
TEST(Mp4Recorder, HintingAndOptimizingKeepTheStreams) {
    TempDir dir;
    const std::string plain = dir.File("plain.mp4"), hinted = dir.File("hinted.mp4"), optimized = dir.File("opt.mp4");
    ASSERT_NE(Tool("--video h264 --audio aac --seconds 1 '" + plain + "'").find("plain.mp4"), std::string::npos);
    const std::string md5 = StreamsMd5(plain);
    // This guards the comparisons below: if the checksum command failed on every file, the equal
    // but useless texts would pass.
    ASSERT_EQ(md5.substr(0, 4), "MD5=");
    // Both variants start as copies of the same recording. Recording again could give other bytes,
    // and the checksums could not be compared.
    std::filesystem::copy_file(plain, hinted);
    std::filesystem::copy_file(plain, optimized);
    EXPECT_NE(Tool("--hint '" + hinted + "'").find("2 hint tracks"), std::string::npos);
    // The tag is a four-character code, so rtp is padded with a space.
    EXPECT_EQ(Probe(hinted, "stream=codec_tag_string"), "avc1\nmp4a\nrtp \nrtp \n");
    EXPECT_EQ(StreamsMd5(hinted), md5);
    EXPECT_NE(Tool("--hint '" + optimized + "' --optimize").find("2 hint tracks"), std::string::npos);
    // With moov before mdat a player has the tables before the media arrives. Moving it shifts the
    // media data, so the checksum and the decoding below also prove that the chunk offsets were
    // adjusted.
    EXPECT_EQ(Field(Boxes(optimized), "top"), "[\"ftyp\", \"moov\", \"mdat\"]");
    EXPECT_EQ(StreamsMd5(optimized), md5);
    EXPECT_EQ(DecodeErrors(optimized), "");
}

// The recorder itself hints and optimises at its stop.
TEST(Mp4Recorder, RecorderHintsAndOptimizesAtTheStop) {
    TempDir dir;
    const std::string file = dir.File("clip.3gp");
    // Only --optimize is passed, yet the file is expected to have its two hint tracks as well.
    ASSERT_NE(Tool("--video h263 --audio amr --seconds 1 --optimize '" + file + "'").find("clip.3gp"),
              std::string::npos);
    const std::string boxes = Boxes(file);
    EXPECT_EQ(Field(boxes, "top"), "[\"ftyp\", \"moov\", \"mdat\"]") << boxes;
    EXPECT_EQ(Probe(file, "stream=codec_tag_string"), "s263\nsamr\nrtp \nrtp \n");
    // The first hint track has to point to track 1, the video.
    EXPECT_EQ(Field(TrackJson(boxes, 2), "hintref"), "1");
    EXPECT_EQ(DecodeErrors(file), "");
}

// Appending (recordMp4FileStatus 0) behind a sparse free box past 4 GiB needs 64-bit chunk offsets.
TEST(Mp4Recorder, AppendingPastFourGigabytesUsesLargeOffsets) {
    TempDir dir;
    const std::string file = dir.File("big.mp4");
    ASSERT_NE(Tool("--video h263 --audio amr --seconds 1 '" + file + "'").find("big.mp4"), std::string::npos);
    {
        // The file is opened without O_TRUNC, so the first recording stays and the free box is put
        // behind it.
        const int fd = open(file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const off_t end = lseek(fd, 0, SEEK_END);
        // A box size includes its header, so a box that starts at end finishes at end + gap. A
        // size field of 1 says that the real size follows the type as 64 bits, which makes the
        // header 16 bytes long.
        const uint64_t gap = (1ULL << 32) + 4096;
        uint8_t head[16] = {0, 0, 0, 1, 'f', 'r', 'e', 'e'};
        // The size is written in big-endian order: 0x100001000 becomes 00 00 00 01 00 00 10 00.
        for (int i = 0; i < 8; ++i) head[8 + i] = static_cast<uint8_t>(gap >> (56 - 8 * i));
        ASSERT_EQ(write(fd, head, 16), 16);
        // Extending the file this way leaves a hole, so the box takes up hardly any disk space on
        // file systems with sparse files.
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(end + gap)), 0);
        close(fd);
    }
    const std::string out = Tool("--video h263 --audio amr --seconds 1 --status 0 '" + file + "'");
    ASSERT_NE(out.find("big.mp4"), std::string::npos) << out;
    const std::string boxes = Boxes(file);
    // The second recording adds tracks of its own, at index 2 and 3. Their chunks lie behind the
    // free box, at offsets that a 32-bit stco entry cannot hold.
    EXPECT_EQ(Field(TrackJson(boxes, 2), "chunkbox"), "\"co64\"") << boxes;
    EXPECT_EQ(Field(TrackJson(boxes, 3), "chunkbox"), "\"co64\"") << boxes;
    // Both recordings have to be readable in full: 25 pictures and 50 AMR frames for each second,
    // with the first pair untouched by the append.
    EXPECT_EQ(Probe(file, "stream=codec_name,nb_read_frames"), "h263,25\namr_nb,50\nh263,25\namr_nb,50\n");
}

namespace {

// A bridge in this process, recording into the current folder (a temporary one).
class Mp4RecorderBridge : public ::testing::Test {
protected:
    // The recorder is given relative names, so the working folder decides where its files go. The
    // old folder is remembered for TearDown, as the working folder belongs to the whole process.
    void SetUp() override {
        RegisterVideoProfileEncoderSteps();
        ASSERT_TRUE(getcwd(m_cwd, sizeof m_cwd));
        ASSERT_EQ(chdir(m_dir.Path().c_str()), 0);
    }
    void TearDown() override {
        // A test that deletes its bridge itself has to set m_bridge to null, or it would be
        // deleted twice.
        if (m_bridge) DeleteEncoderTransmitter3gp(m_bridge);
        EXPECT_EQ(chdir(m_cwd), 0);
    }
    // H.263 + AMR at 176x144; raw records the raw frames instead.
    void Init(const std::string& name, int status, bool raw) {
        // This overwrites m_bridge and m_stream without deleting an earlier bridge. A test that
        // calls Init more than once has to keep or delete the previous one first.
        m_bridge = CreateEncoderTransmitter3gp();
        ASSERT_EQ(InitEncoderTransmitter3gp(m_bridge, true, true, 1, 8000, 12200.0f, "127.0.0.1", 40000, "127.0.0.1",
                                            40002, 176, 144, 128.0f, 25.0f, 2, 1, nullptr),
                  0);
        CMainConfig* main = m_bridge->GetMainSet();
        m_stream = m_bridge->GetFlow()->GetStreamList()->GetFirstStream();
        // Sending is switched off, so the addresses and ports above are only needed to set the
        // bridge up. All settings have to be made before Start.
        m_stream->SetBoolValue(StreamVar::transmitEnabled, false);
        m_stream->SetBoolValue(StreamVar::recordEnabled, !raw);
        m_stream->SetStringValue(StreamVar::recordFile, name.c_str());
        main->SetBoolValue(MainVar::recordRawInMp4, raw);
        main->SetStringValue(MainVar::recordRawMp4File, name.c_str());
        main->SetBoolValue(MainVar::recordMp4HintTracks, false);
        main->SetIntegerValue(MainVar::recordMp4FileStatus, status);
        ASSERT_EQ(m_bridge->Start(), 0);
    }
    // The argument has to match the one given to Init, because only one of the two recorders is
    // switched on.
    CMp4Recorder* Recorder(bool raw) { return raw ? m_bridge->GetFlow()->GetRawRecorder() : m_stream->m_recorder; }
    // Waits until the recorder has taken its start message.
    void WaitStarted(CMp4Recorder* r) {
        // The wait is at most about 2 s and ends without a failure of its own; a recorder that
        // hangs shows in the checks that follow. Tests also use it to let queued frames drain.
        for (int i = 0; i < 2000 && r->QueuedCount() > 0; ++i) usleep(1000);
    }
    static Frame Picture(int n) {
        // A 4:2:0 picture has a full luma plane and two quarter-size chroma planes: 176 * 144 * 3
        // / 2 is 38016 bytes. The pattern depends on n, so swapped or repeated pictures are
        // noticed.
        Frame p(176 * 144 * 3 / 2);
        for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7 + n * 13);
        return p;
    }
    static Frame Pcm(int n, size_t samples = 160) {
        Frame p(samples * 2);
        // The two bytes of a sample differ, as 0 and 104 at the start of buffer 0, so a missing
        // byte swap cannot go unnoticed. By default a buffer is 160 samples, 20 ms at 8000 Hz.
        for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 3 + n * 5 + (i & 1) * 101);
        return p;
    }

    TempDir m_dir;
    char m_cwd[PATH_MAX] = {};
    CEncoderTransmitter3gp* m_bridge = nullptr;
    CMediaStream* m_stream = nullptr;
};

}  // namespace

// The bridge feeds the raw recorder: the samples are the input bytes (PCM in big-endian order), the
// last frame of each medium included; a sound buffer stamped before its predecessor is dropped.
TEST_F(Mp4RecorderBridge, RawRecordingKeepsTheInputBytes) {
    LogCapture log;
    Init("raw.mp4", 1, true);
    WaitStarted(Recorder(true));
    std::vector<Frame> pcm, pictures;
    const double audioTimes[] = {0.0, 0.02, 0.01, 0.06, 0.08};  // 0.01 comes after 0.02
    for (int i = 0; i < 5; ++i) {
        pcm.push_back(Pcm(i));
        ASSERT_EQ(m_bridge->ForwardAudio(pcm.back().data(), static_cast<int>(pcm.back().size()), audioTimes[i]), 0);
        WaitStarted(Recorder(true));  // the first sound frame starts the recording before any picture
    }
    for (int i = 0; i < 3; ++i) {
        pictures.push_back(Picture(i));
        ASSERT_EQ(m_bridge->ForwardVideo(pictures.back().data(), static_cast<int>(pictures.back().size()), i * 0.04),
                  0);
    }
    // Stopping comes before the file is read, so that the queued frames and the tables are
    // written.
    m_bridge->StopFlow();
    EXPECT_TRUE(log.Has("is before its predecessor")) << log.Text();
    // Index 2 is the buffer stamped 0.01, so four of the five are expected in the file.
    pcm.erase(pcm.begin() + 2);
    // The video is track 1 and the sound track 2, although the sound arrived first.
    const std::vector<Frame> audio = Samples("raw.mp4", 2), video = Samples("raw.mp4", 1);
    ASSERT_EQ(audio.size(), pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) {
        Frame swapped = pcm[i];
        for (size_t b = 0; b + 1 < swapped.size(); b += 2) std::swap(swapped[b], swapped[b + 1]);
        EXPECT_EQ(audio[i], swapped) << "sound " << i;
    }
    ASSERT_EQ(video, pictures);
    MP4FileHandle f = MP4Read("raw.mp4");
    ASSERT_NE(f, MP4_INVALID_FILE_HANDLE);
    EXPECT_EQ(MP4GetTrackEsdsObjectTypeId(f, 1), MP4_YUV12_VIDEO_TYPE);
    EXPECT_EQ(MP4GetTrackEsdsObjectTypeId(f, 2), MP4_PCM16_BIG_ENDIAN_AUDIO_TYPE);
    // 20 ms between the sound buffers, 160 samples for the last; 40 ms per picture, the last as the one before
    EXPECT_EQ(MP4GetSampleDuration(f, 2, 1), 160u);
    // From 0.02 to 0.06 s is 0.04 * 8000 = 320 units: the sample before a gap is stretched to the
    // next kept stamp.
    EXPECT_EQ(MP4GetSampleDuration(f, 2, 2), 320u);
    EXPECT_EQ(MP4GetSampleDuration(f, 2, 3), 160u);
    EXPECT_EQ(MP4GetSampleDuration(f, 2, 4), 160u);
    EXPECT_EQ(MP4GetSampleDuration(f, 1, 3), MP4GetSampleDuration(f, 1, 2));
    MP4Close(f);
}

// A second recording into the file a first one is writing is refused with one line naming it,
// for each way of opening; the first stays whole.
TEST_F(Mp4RecorderBridge, SecondRecordingOfAFileBeingWrittenIsRefused) {
    for (int status : {1, 0}) {
        SCOPED_TRACE(status);
        Init("raw.mp4", 1, true);
        WaitStarted(Recorder(true));
        std::vector<Frame> pcm;
        // Everything sent through this lambda is also expected in the first file, so the second
        // bridge's buffer is forwarded without it.
        auto forward = [&](CEncoderTransmitter3gp* bridge, int i) {
            pcm.push_back(Pcm(i));
            ASSERT_EQ(bridge->ForwardAudio(pcm.back().data(), static_cast<int>(pcm.back().size()), i * 0.02), 0);
        };
        for (int i = 0; i < 3; ++i) forward(m_bridge, i);

        // The capture starts after the first recording is running, so the refusal it finds comes
        // from the second.
        LogCapture log;
        // Init is about to overwrite m_bridge, so the first bridge is kept here. Until it is put
        // back, Recorder(true) means the second bridge's recorder.
        CEncoderTransmitter3gp* first = m_bridge;
        Init("raw.mp4", status, true);  // a second bridge, as another program would
        CEncoderTransmitter3gp* second = m_bridge;
        WaitStarted(Recorder(true));
        EXPECT_FALSE(Recorder(true)->IsRecording());
        const Frame s = Pcm(9);
        second->ForwardAudio(s.data(), static_cast<int>(s.size()), 0);  // released unread
        second->StopFlow();
        EXPECT_TRUE(log.Has("recorder - raw.mp4 is being written by another recording; this recording is not made"))
            << log.Text();
        DeleteEncoderTransmitter3gp(second);

        // The first bridge goes on after the second is gone, which shows that the refusal and the
        // clean-up did not disturb its open file. m_stream is not switched back, so only the raw
        // recorder may be used from here.
        m_bridge = first;
        for (int i = 3; i < 5; ++i) forward(m_bridge, i);
        m_bridge->StopFlow();
        const std::vector<Frame> audio = Samples("raw.mp4", 2);
        ASSERT_EQ(audio.size(), pcm.size());
        for (size_t i = 0; i < pcm.size(); ++i) {
            Frame swapped = pcm[i];
            for (size_t b = 0; b + 1 < swapped.size(); b += 2) std::swap(swapped[b], swapped[b + 1]);
            EXPECT_EQ(audio[i], swapped) << "sound " << i;
        }
        // The next round calls Init again, so this bridge is deleted now and the pointer cleared
        // for TearDown.
        DeleteEncoderTransmitter3gp(m_bridge);
        m_bridge = nullptr;
    }
}

// Status 2 keeps an existing file and records into a name of the local time.
TEST_F(Mp4RecorderBridge, StatusTwoRecordsBesideAnExistingFile) {
    ManualClockOptions o;
    // Only the local date is fixed. Monotonic time and sleeping stay real, so waiting for the
    // recorder works as usual.
    o.realMonotonic = true;
    o.sleep = ManualClockOptions::Sleep::Real;
    ManualClock clock(o);
    clock.SetLocal(2007, 3, 1, 14, 22, 33);
    m_dir.Write("clip.mp4", "kept");
    LogCapture log;
    Init("clip.mp4", 2, false);
    WaitStarted(Recorder(false));
    EXPECT_EQ(Recorder(false)->GetFileName(), "clip_20070301_142233.mp4");
    m_bridge->StopFlow();
    EXPECT_TRUE(log.Has("trying file clip_20070301_142233.mp4"));
    std::ifstream kept("clip.mp4");
    std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "kept");
    // The brand follows the codecs, H.263 and AMR, and not the .mp4 ending of the name.
    EXPECT_NE(Boxes("clip_20070301_142233.mp4").find("\"major\": \"3gp5\""), std::string::npos);
}

TEST(Mp4Recorder, TimedNamesDropOnlyAFinalMp4) {
    std::tm t{};
    // In std::tm years count from 1900 and months from 0, so 107 and 2 mean March 2007.
    t.tm_year = 107, t.tm_mon = 2, t.tm_mday = 1, t.tm_hour = 14, t.tm_min = 22, t.tm_sec = 33;
    EXPECT_EQ(CMp4Recorder::TimedFileName("clip.mp4", t), "clip_20070301_142233.mp4");
    // The ending is matched without regard to case and replaced by a lower-case one, while the
    // folder stays in front. Any other ending, as below, is kept as part of the name.
    EXPECT_EQ(CMp4Recorder::TimedFileName("a/CLIP.MP4", t), "a/CLIP_20070301_142233.mp4");
    EXPECT_EQ(CMp4Recorder::TimedFileName("clip.3gp", t), "clip.3gp_20070301_142233.mp4");
}

// Names that leave the folder, and a folder that cannot be written, leave the recorder idle.
TEST_F(Mp4RecorderBridge, BadNamesAndUnwritableFoldersLeaveTheRecorderIdle) {
    // Root may write into a folder whatever its mode, so the read-only case is added for ordinary
    // users only.
    const bool root = geteuid() == 0;
    ASSERT_EQ(mkdir("ro", 0500), 0);
    struct Bad {
        std::string name;
        int status;
    };
    // The second name goes down one folder and up two, so it ends at the same place as the first.
    // An absolute path is refused even inside the test folder. The last two cases are an append to
    // a file that does not exist and a status outside 0 to 2.
    std::vector<Bad> bad = {{"../out.mp4", 1}, {"a/../../out.mp4", 1}, {m_dir.File("abs.mp4"), 1},
                            {"", 1},           {"missing.mp4", 0},     {"ok.mp4", 3}};
    if (!root) bad.push_back({"ro/clip.mp4", 1});
    for (const Bad& b : bad) {
        LogCapture log;
        Init(b.name, b.status, false);
        WaitStarted(Recorder(false));
        EXPECT_FALSE(Recorder(false)->IsRecording()) << b.name;
        EXPECT_EQ(Recorder(false)->GetFileName(), "") << b.name;
        const Frame p = Picture(0), s = Pcm(0);
        m_bridge->ForwardAudio(s.data(), static_cast<int>(s.size()), 0);  // released unread
        m_bridge->ForwardVideo(p.data(), static_cast<int>(p.size()), 0);
        m_bridge->StopFlow();
        EXPECT_NE(log.Text().find("quorlin-3"), std::string::npos) << b.name << ": an error line";
        DeleteEncoderTransmitter3gp(m_bridge);
        m_bridge = nullptr;
    }
    // An idle recorder must not leave an empty file behind either. The last check looks at the
    // place both names with .. lead to.
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("abs.mp4")));
    EXPECT_FALSE(std::filesystem::exists("ok.mp4"));
    EXPECT_TRUE(std::filesystem::is_empty("ro"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(m_dir.Path()).parent_path() / "out.mp4"));
}

namespace {

// Builds an access unit as an encoder would: a four-byte start code before each NAL unit, and a
// table with the offset behind that code, the size and the type. Units of 7 and 4 bytes get
// offsets 4 and 15 in a buffer of 19. No unit may be empty, since its first byte gives the type.
CMediaFrame* H264Frame(const std::vector<Frame>& nals, uint64_t ts) {
    size_t total = 0;
    for (const Frame& n : nals) total += 4 + n.size();
    auto* buffer = static_cast<uint8_t*>(std::malloc(total));
    auto* table = static_cast<H264NalUnit*>(std::malloc(sizeof(H264NalUnit) * nals.size()));
    uint32_t at = 0;
    for (size_t i = 0; i < nals.size(); ++i) {
        const uint8_t code[4] = {0, 0, 0, 1};
        std::memcpy(buffer + at, code, 4);
        std::memcpy(buffer + at + 4, nals[i].data(), nals[i].size());
        table[i] =
            H264NalUnit{at + 4, static_cast<uint32_t>(nals[i].size()), static_cast<uint8_t>(nals[i][0] & 0x1F), 0};
        at += 4 + static_cast<uint32_t>(nals[i].size());
    }
    H264EncodedFrame* f =
        NewH264EncodedFrame(buffer, static_cast<uint32_t>(total), table, static_cast<uint32_t>(nals.size()));
    // The data size is 0 because the payload is a structure that carries its own lengths. The
    // duration is 40000 in units of 1/1000000 s, which is 40 ms. The free callback set next has to
    // match this payload type.
    auto* frame = new CMediaFrame(FRAME_TYPE_H264, f, 0, ts, 40000, 1000000, ts);
    frame->SetFreeCallback(FreeH264EncodedFrame);
    return frame;
}

// The caller's reference is given up right after queuing, so the frame must not be touched after
// this call.
void Enqueue(CMp4Recorder* r, CMediaFrame* frame) {
    r->EnqueueFrame(frame);
    ReleaseMediaFrame(frame);
}

}  // namespace

// Parameter sets repeated at every key frame reach the track once and stay out of the samples; SEI
// loses its buffering-period and sub-sequence messages; a picture stamped before its predecessor is
// dropped with an error line.
TEST_F(Mp4RecorderBridge, H264SamplesKeepEachParameterSetOnce) {
    // Init is fixed to H.263 and AMR, so this test sets up its own bridge. The frames then go
    // straight to the recorder, which lets the test choose every byte and stamp.
    m_bridge = CreateEncoderTransmitter3gp();
    ASSERT_EQ(InitEncoderTransmitter3gp(m_bridge, true, true, 1, 44100, 64000.0f, "127.0.0.1", 40000, "127.0.0.1",
                                        40002, 176, 144, 128.0f, 25.0f, 4, 2, nullptr),
              0);
    m_stream = m_bridge->GetFlow()->GetStreamList()->GetFirstStream();
    m_stream->SetBoolValue(StreamVar::transmitEnabled, false);
    m_stream->SetBoolValue(StreamVar::recordEnabled, true);
    m_stream->SetStringValue(StreamVar::recordFile, "h264.mp4");
    m_bridge->GetMainSet()->SetBoolValue(MainVar::recordMp4HintTracks, false);
    ASSERT_EQ(m_bridge->Start(), 0);
    CMp4Recorder* r = Recorder(false);
    LogCapture log;
    for (int i = 0; i < 8; ++i) {
        void* aac = std::malloc(6);
        std::memcpy(aac, "\x21\x10\x05\x00\xa0\x1c", 6);
        // Stamped as the encoder stamps them: its first frame is priming, 1024 samples before 0.
        const auto at = static_cast<uint64_t>(static_cast<int64_t>(i - 1) * 1024 * 1000000 / 44100);
        // For i = 0 the stamp is -23219 microseconds, held in an unsigned value. The division is
        // done on signed numbers first; on a wrapped unsigned value it would give a different
        // result.
        Enqueue(r, new CMediaFrame(FRAME_TYPE_AAC, aac, 6, at, 1024, 44100));
    }
    WaitStarted(r);
    const Frame sps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80}, pps = {0x68, 0xCE, 0x3C, 0x80};
    const Frame sei = {0x06, 0x05, 0x03, 0xAA, 0xBB, 0xCC,
                       0x03, 0x02, 0x11, 0x22, 0x80};      // user data, then a buffering period
    const Frame seiOnly = {0x06, 0x0A, 0x01, 0x44, 0x80};  // a sub-sequence message alone
    const Frame idr = {0x65, 0x88, 0x80, 0x40}, p = {0x41, 0x9A, 0x02};
    Enqueue(r, H264Frame({sps, pps, sei, idr}, 0));
    // Once its only message is removed, this SEI unit has nothing left, and the sample is expected
    // to hold just the slice.
    Enqueue(r, H264Frame({seiOnly, p}, 40000));
    Enqueue(r, H264Frame({sps, pps, idr}, 80000));
    Enqueue(r, H264Frame({p}, 120000));
    Enqueue(r, H264Frame({p}, 100000));  // before its predecessor
    WaitStarted(r);
    m_bridge->StopFlow();
    EXPECT_TRUE(log.Has("is before its predecessor")) << log.Text();

    MP4FileHandle f = MP4Read("h264.mp4");
    ASSERT_NE(f, MP4_INVALID_FILE_HANDLE);
    std::vector<std::vector<uint8_t>> s, q;
    ASSERT_TRUE(MP4GetTrackH264SeqPictHeaders(f, 1, s, q));
    EXPECT_EQ(s, std::vector<std::vector<uint8_t>>{sps});
    EXPECT_EQ(q, std::vector<std::vector<uint8_t>>{pps});
    // Five pictures were queued, and the one stamped 100000 after 120000 is missing.
    ASSERT_EQ(MP4GetTrackNumberOfSamples(f, 1), 4u);
    // In the samples, length fields replace the start codes: 7 for the SEI unit, which keeps its
    // user data and closing 0x80, then 4 for the IDR slice.
    const Frame first = {0, 0, 0, 7, 0x06, 0x05, 0x03, 0xAA, 0xBB, 0xCC, 0x80, 0, 0, 0, 4, 0x65, 0x88, 0x80, 0x40};
    const Frame second = {0, 0, 0, 3, 0x41, 0x9A, 0x02};
    Frame bytes;
    bool sync = false;
    ASSERT_TRUE(MP4ReadSample(f, 1, 1, bytes, nullptr, nullptr, nullptr, &sync));
    EXPECT_EQ(bytes, first);
    EXPECT_TRUE(sync);
    ASSERT_TRUE(MP4ReadSample(f, 1, 2, bytes, nullptr, nullptr, nullptr, &sync));
    EXPECT_EQ(bytes, second);
    EXPECT_FALSE(sync);
    ASSERT_TRUE(MP4ReadSample(f, 1, 3, bytes, nullptr, nullptr, nullptr, &sync));
    EXPECT_TRUE(sync);
    // 40 ms at the audio's time scale, the last with its own duration
    for (MP4SampleId i = 1; i <= 4; ++i) EXPECT_EQ(MP4GetSampleDuration(f, 1, i), 1764u) << i;
    // The priming frame with its negative stamp is kept, so all eight sound frames are there.
    EXPECT_EQ(MP4GetTrackNumberOfSamples(f, 2), 8u);
    MP4Close(f);
}
