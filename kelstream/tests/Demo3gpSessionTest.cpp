// The shipped demo-3gp.orv run by the program itself: the session description it leaves in
// demo-3gp.sdp is opened by ffprobe, which receives the H.263 pictures and the AMR sound it
// names. Only the ports are moved, to two pairs reserved for this test.
#include "testsupport/FfmpegRtpReceiver.h"
#include "testsupport/FreePorts.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const kProgram = ORV_BINARY_DIR "/bin/orvante";

// A file that cannot be opened gives an empty string, so failure messages can quote output that
// may not exist yet.
std::string FileTextOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ffprobe's "key=value" lines, one map per stream (each stream begins with codec_name).
std::vector<std::map<std::string, std::string>> ProbedStreams(const std::string& text) {
    std::vector<std::map<std::string, std::string>> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        // Lines without '=' are skipped. The split is at the first '=', so "width=176" gives key
        // width and value 176, and a later '=' stays in the value.
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        // The new map is added before the line is stored, so codec_name lands in its own stream.
        // Keys ahead of the first codec_name are dropped.
        if (key == "codec_name") out.emplace_back();
        if (!out.empty()) out.back()[key] = line.substr(eq + 1);
    }
    return out;
}

TEST(Demo3gpSession, FfprobeReceivesWhatTheWrittenDescriptionNames) {
    if (!std::filesystem::exists(kProgram)) GTEST_SKIP() << "no " << kProgram;
    if (std::system("command -v ffprobe >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffprobe not installed";
    TempDir home;
    TempDir work;
    std::string script = FileTextOf(std::string(ORV_SOURCE_DIR) + "/home/scripts/demo-3gp.orv");
    // RTP by convention leaves the next port up to RTCP, hence a pair for each stream.
    const uint16_t vport = FreeUdpPortPair();
    const uint16_t aport = FreeUdpPortPair();
    ASSERT_NE(vport, 0);
    ASSERT_NE(aport, 0);
    // The outer spaces make the match cover whole words. If the shipped script changes, the
    // assertion below stops the test before replace() would throw on npos.
    const std::string shipped = " 127.0.0.1 127.0.0.1 40000 40002 ";
    const size_t at = script.find(shipped);
    ASSERT_NE(at, std::string::npos) << script;
    script.replace(at, shipped.size(),
                   " 127.0.0.1 127.0.0.1 " + std::to_string(vport) + " " + std::to_string(aport) + " ");
    // All three files must be in place before the launch: autostart.orv runs the edited script
    // without a command being typed.
    home.Write("scripts/demo-3gp.orv", script);
    home.Write("scripts/autostart.orv", "exec demo-3gp.orv\n");
    home.Write("inputs/sources.cfg", "selecteddevice=test\n");

    // The description is looked for in the working folder, kept apart from home. Declared after
    // both folders, the process object is destroyed before them, also when an assertion returns
    // early.
    ChildProcess program({kProgram, "--headless", "--home", home.Path()}, home.File("out.txt"), home.File("err.txt"),
                         false, work.Path());
    ASSERT_TRUE(program.Started());
    const std::string sdpFile = work.File("demo-3gp.sdp");
    ASSERT_TRUE(WaitFor(
        [&] {
            // On error file_size returns the largest uintmax_t, which is also above 0, so ec must
            // be checked while the file does not exist yet.
            std::error_code ec;
            return std::filesystem::file_size(sdpFile, ec) > 0 && !ec;
        },
        30000))
        << FileTextOf(home.File("out.txt")) << FileTextOf(home.File("err.txt"));
    const std::string sdp = FileTextOf(sdpFile);
    // With position 0 rfind can match only at the very start, so this is a prefix test.
    EXPECT_EQ(sdp.rfind("v=0", 0), 0u) << sdp;
    EXPECT_EQ(sdp.find('\0'), std::string::npos);
    EXPECT_NE(sdp.find("c=IN IP4 127.0.0.1"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("m=video " + std::to_string(vport) + " RTP/AVP"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("m=audio " + std::to_string(aport) + " RTP/AVP"), std::string::npos) << sdp;
    EXPECT_NE(FileTextOf(home.File("out.txt")).find("session description in demo-3gp.sdp"), std::string::npos);

    // Three seconds of the stream, counted packet by packet.
    const int probe = RunChildProcess({"ffprobe", "-v", "error", "-protocol_whitelist", "file,udp,rtp", "-read_intervals",
                                       "%+3", "-count_packets", "-show_entries",
                                       "stream=codec_name,width,height,sample_rate,nb_read_packets", "-of",
                                       "default=nw=1", sdpFile},
                                      work.File("probe.txt"), work.File("probe.err"), 90000);
    const std::string probed = FileTextOf(work.File("probe.txt"));
    EXPECT_EQ(probe, 0) << probed << FileTextOf(work.File("probe.err"));
    std::vector<std::map<std::string, std::string>> streams = ProbedStreams(probed);
    // Counted before the streams are keyed by codec, where two of the same codec would merge into
    // one.
    ASSERT_EQ(streams.size(), 2u) << probed;
    std::map<std::string, std::map<std::string, std::string>> byCodec;
    // at() finds its key in each map, since ProbedStreams starts one only on a codec_name line.
    for (const auto& s : streams) byCodec[s.at("codec_name")] = s;
    ASSERT_EQ(byCodec.count("h263"), 1u) << probed;
    ASSERT_EQ(byCodec.count("amr_nb"), 1u) << probed;
    EXPECT_EQ(byCodec["h263"]["width"], "176");
    EXPECT_EQ(byCodec["h263"]["height"], "144");
    EXPECT_EQ(byCodec["amr_nb"]["sample_rate"], "8000");
    // Pictures and sound arrived (25 pictures and 10 packets of sound a second are sent).
    EXPECT_GE(std::atoi(byCodec["h263"]["nb_read_packets"].c_str()), 10) << probed;
    EXPECT_GE(std::atoi(byCodec["amr_nb"]["nb_read_packets"].c_str()), 5) << probed;

    // The program must also end in order: exit code 0 within 60 seconds of the signal.
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(60000), 0) << FileTextOf(home.File("err.txt"));
}

}  // namespace
