// The command-line tools answer --help with their usage on standard output and success, and
// name an option they do not know.
#include "testsupport/FfmpegRtpReceiver.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

TEST(ToolHelp, UsageOnStandardOutputAndABadOptionNamed) {
    const std::string bin = std::string(ORV_BINARY_DIR) + "/bin/";
    TempDir dir;
    int tried = 0;
    for (const char* tool : {"orv-rtp-send", "keldump", "kbor-encode", "orv-liveserver"}) {
        if (!std::filesystem::exists(bin + tool)) continue;  // built with another test binary
        ++tried;
        for (const char* help : {"--help", "-h"}) {
            EXPECT_EQ(RunChildProcess({bin + tool, help}, dir.File("out"), dir.File("err")), 0) << tool << " " << help;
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

}  // namespace
