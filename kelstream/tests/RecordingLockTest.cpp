// Two programs started in one folder, both recording the demo's road to out.kel: the file is
// held with a lock while the first writes it, the second says why it does not record, and
// keldump reads the first recording whole.
#include "kelstream/tests/KelTestNodes.h"
#include "testsupport/FfmpegRtpReceiver.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

const char* const kOrvante = ORV_BINARY_DIR "/bin/orvante";

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The program headless in folder, its output going to two files; ended with SIGINT.
class HeadlessProgram {
public:
    HeadlessProgram(const std::string& home, const std::string& folder, const std::string& output)
        : m_output(output),
          m_child({kOrvante, "--headless", "--home", home}, output, output + ".err", false, folder) {}
    std::string Output() const { return FileText(m_output) + FileText(m_output + ".err"); }
    bool Printed(const std::string& text) const { return Output().find(text) != std::string::npos; }
    // Stops the program where it is (its files stay open and locked), and lets it go on.
    void Pause() { m_child.Signal(SIGSTOP); }
    void Resume() { m_child.Signal(SIGCONT); }
    // SIGINT and the wait for its exit; true when it ended by itself with 0.
    bool End() {
        m_child.Signal(SIGINT);
        return m_child.Wait() == 0;
    }

private:
    std::string m_output;
    ChildProcess m_child;
};

TEST(RecordingLock, SecondProgramRecordingToTheSameFileIsRefused) {
    if (!std::filesystem::exists(kOrvante)) GTEST_SKIP() << "no " << kOrvante;
    TempDir home;
    TempDir work;
    std::string script = FileText(std::string(ORV_SOURCE_DIR) + "/home/scripts/demo-kel.orv");
    // Batches of 2 s and three chunks: the recording is over in a few seconds, and the first is
    // held (below) well before its last chunk.
    const size_t window = script.find("msg 5 init 5.0");
    const size_t count = script.find("msg 7 kel 6 out.kel");
    ASSERT_NE(window, std::string::npos);
    ASSERT_NE(count, std::string::npos);
    script.replace(count, 19, "msg 7 kel 3 out.kel");
    script.replace(window, 14, "msg 5 init 2.0");
    home.Write("scripts/autostart.orv", script);
    home.Write("inputs/sources.cfg", "selecteddevice=test\n");

    HeadlessProgram first(home.Path(), work.Path(), home.File("first.txt"));
    // The first holds the file once it has written its first chunk.
    ASSERT_TRUE(WaitFor(
        [&] {
            std::error_code ec;
            return std::filesystem::file_size(work.File("out.kel.index"), ec) >= 8 && !ec;
        },
        30000));
    // Held still, the first keeps its file locked however long the second takes to reach it.
    first.Pause();
    {
        std::error_code ec;
        ASSERT_LT(std::filesystem::file_size(work.File("out.kel.index"), ec), 24u) << "the first was done before it was held";
    }
    HeadlessProgram second(home.Path(), work.Path(), home.File("second.txt"));
    const bool refused = WaitFor(
        [&] { return second.Printed("ERROR: opening out.kel failed: another recording is writing it"); }, 60000);
    first.Resume();
    ASSERT_TRUE(refused) << second.Output();
    // The first ends its three chunks and closes the file; the second, armed no more, leaves it.
    ASSERT_TRUE(WaitFor(
        [&] {
            std::error_code ec;
            return std::filesystem::file_size(work.File("out.kel.index"), ec) >= 24 && !ec;
        },
        30000));
    EXPECT_TRUE(first.End());
    EXPECT_TRUE(second.End());
    EXPECT_EQ(std::filesystem::file_size(work.File("out.kel.index")), 24u);
    const std::string out = second.Output();
    size_t refusals = 0;
    for (size_t at = out.find("another recording is writing it"); at != std::string::npos;
         at = out.find("another recording is writing it", at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 1u) << out;
    EXPECT_FALSE(first.Printed("another recording")) << first.Output();

    std::string dump;
    ASSERT_EQ(RunProgram(std::string(ORV_BINARY_DIR) + "/bin/keldump " + work.File("out.kel"), dump), 0) << dump;
    EXPECT_NE(dump.find("\nrecord "), std::string::npos) << dump.substr(0, 400);
    EXPECT_NE(dump.find("flags: 0x3000 video audio\n"), std::string::npos) << dump.substr(0, 400);
}

}  // namespace
