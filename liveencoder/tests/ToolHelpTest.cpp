// The command-line tools answer --help with their usage on standard output and success, and
// name an option they do not know.
#include "testsupport/FfmpegRtpReceiver.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Tools that are absent are skipped, and the count at the end keeps the test from passing when
// none was found. Output files are reused by each run, so they must be read before the next one
// starts.
TEST(ToolHelp, UsageOnStandardOutputAndABadOptionNamed) {
    const std::string bin = std::string(ORV_BINARY_DIR) + "/bin/";
    TempDir dir;
    int tried = 0;
    for (const char* tool : {"orv-rtp-send", "keldump", "kbor-encode", "orv-liveserver"}) {
        if (!std::filesystem::exists(bin + tool)) continue;  // built with another test binary
        ++tried;
        for (const char* help : {"--help", "-h"}) {
            EXPECT_EQ(RunChildProcess({bin + tool, help}, dir.File("out"), dir.File("err")), 0) << tool << " " << help;
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test.
            EXPECT_EQ(ReadFile(dir.File("out")).rfind("usage: ", 0), 0u) << tool << ": " << ReadFile(dir.File("out"));
            EXPECT_EQ(ReadFile(dir.File("err")), "") << tool;
        }
        EXPECT_EQ(RunChildProcess({bin + tool, "--no-such-option"}, dir.File("out"), dir.File("err")), 2) << tool;
        EXPECT_NE(ReadFile(dir.File("err")).find("--no-such-option"), std::string::npos)
            << tool << ": " << ReadFile(dir.File("err"));
        EXPECT_EQ(ReadFile(dir.File("out")), "") << tool;
    }
    EXPECT_GE(tried, 1) << "orv-rtp-send is built with these tests";
}

// Numbers past what the encoders take are refused, and a size or rate the encoder refuses fails
// the run instead of leaving an empty stream behind a success.
TEST(ToolHelp, RtpSendRefusesNumbersPastTheirLimits) {
    const std::string tool = std::string(ORV_BINARY_DIR) + "/bin/orv-rtp-send";
    TempDir dir;
    const std::string yuv = dir.File("in.yuv"), es = dir.File("out.h261");
    // Three grey 4:2:0 frames of 32x32: 32 * 32 * 3 / 2 = 1536 bytes each, 4608 in all.
    std::ofstream(yuv, std::ios::binary) << std::string(32 * 32 * 3 / 2 * 3, '\x80');
    struct Case {
        std::vector<std::string> option;
        // 2 means the option's value was refused, 1 that the encoder would not take it. The limit
        // of 2147483 kbps is 2147483000 bits per second, the last whole thousand that fits a
        // signed 32-bit integer.
        int status;
        const char* says;  // on standard error
    } cases[] = {
        {{"--kbps", "1e308"}, 2, "--kbps wants 0 to 2147483"},
        {{"--kbps", "2147483648"}, 2, "--kbps wants 0 to 2147483"},
        {{"--kbps", "nan"}, 2, "--kbps wants 0 to 2147483"},
        {{"--size", "0x0"}, 1, "the h261 encoder cannot code 0x0 at 25 frames/s"},
        {{"--size", "99999x99999"}, 1, "cannot code 99999x99999"},
        {{"--fps", "1e308"}, 1, "cannot code 176x144 at 1e+308 frames/s"},
        {{"--kbps", "0"}, 0, ""},
        {{"--kbps", "2147483"}, 0, ""},
    };
    for (const Case& c : cases) {
        // A stream left by an earlier successful case would otherwise count as output of this one.
        std::filesystem::remove(es);
        std::vector<std::string> args = {tool,    "--yuv", yuv,       "--in-size", "32x32", "--video", "h261",
                                          "--size", "176x144", "--fps", "25",      "--kbps", "256",   "--es-out",
                                          es,       "--no-rtp", "--sdp", dir.File("x.sdp"), "--to", "127.0.0.1:5004"};
        // The option under test goes after the defaults, so the cases depend on the last
        // occurrence winning.
        args.insert(args.end(), c.option.begin(), c.option.end());
        const std::string what = c.option[0] + " " + c.option[1];
        EXPECT_EQ(RunChildProcess(args, dir.File("out"), dir.File("err")), c.status) << what;
        // An empty expected text is found in anything, so successful runs may print to standard
        // error.
        EXPECT_NE(ReadFile(dir.File("err")).find(c.says), std::string::npos) << what << ": " << ReadFile(dir.File("err"));
        // Existence is tested first because file_size throws for a missing file. A failed run may
        // leave no file or an empty one.
        EXPECT_EQ(std::filesystem::exists(es) && std::filesystem::file_size(es) > 0, c.status == 0) << what;
    }
}

}  // namespace
