// The demo graph from the shipped scripts, with the upload node beside the file writer: what the
// stand-in server receives, rebuilt the way the file writer writes, is the recorded file.
#include "engine/control/CGraph.h"
#include "engine/base/Clock.h"
#include "app/RegisterAllNodes.h"
#include "testsupport/TempDir.h"
#include "sources/CTestAVSource.h"
#include "testsupport/CLiveServerStandIn.h"
#include "upload/CQuessalComm.h"
#include "upload/CommunicationTypes.h"
#include "upload/tests/UploadTestHelpers.h"

#include "testsupport/ManualClock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

#if defined(__SANITIZE_ADDRESS__)
constexpr int kSpeed = 8;
#else
constexpr int kSpeed = 16;
#endif

// The source's clock, running faster than real time.
ManualClockOptions FastClock() {
    ManualClockOptions o;
    o.sleep = ManualClockOptions::Sleep::Real;
    o.realMonotonic = true;
    o.realWall = true;
    o.speed = kSpeed;
    o.install = false;
    return o;
}

uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// Records of a chunk: [u32 length incl. 16-byte header]...; kind at byte 6. The first chunk is
// kept whole; later chunks give only their records without the 0x80 bit.
void AppendRecords(Bytes& out, const Bytes& chunk, bool whole) {
    size_t at = 0;
    while (at + 16 <= chunk.size()) {
        uint32_t len = Le32(chunk.data() + at);
        ASSERT_GE(len, 16u);
        ASSERT_LE(len, chunk.size() - at);
        if (whole || (chunk[at + 6] & 0x80) == 0) out.insert(out.end(), chunk.begin() + at, chunk.begin() + at + len);
        at += len;
    }
    EXPECT_EQ(at, chunk.size());
}

class CurrentFolder {
public:
    explicit CurrentFolder(const std::string& dir) : m_old(fs::current_path()) { fs::current_path(dir); }
    ~CurrentFolder() { fs::current_path(m_old); }

private:
    fs::path m_old;
};

TEST(DemoGraphUpload, UploadedChunksRebuildTheRecordedKelFile) {
#if defined(__SANITIZE_THREAD__)
    // Instrumented for threads, the whole encoding graph runs at well under real time and the
    // 17 s of media this needs would take most of a minute; the upload's threads are covered by
    // the node tests in this tree.
    GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
    RegisterAllNodes();
    PrintCapture controller;
    TempDir dir;
    fs::create_directories(dir.File("inputs"));
    fs::create_directories(dir.File("uploaded"));
    WriteFile(dir.File("inputs/sources.cfg"),
              "selecteddevice=test\nfile=\nvideocapturedevice=\nvideoinputpin=\naudiocapturedevice=\naudioinputpin=\n");
    CurrentFolder here(dir.Path());

    CLiveServerStandIn server;
    server.SetFolder(dir.File("uploaded"));
    ASSERT_TRUE(server.Start("127.0.0.1", 0));

    std::ifstream script(std::string(ORV_SOURCE_DIR) + "/home/scripts/demo-processing.orv");
    ASSERT_TRUE(script.good());
    ManualClock fast{FastClock()};
    std::string recorded;
    {
        CGraph graph(&controller, dir.File("inputs/"));
        std::string line;
        while (std::getline(script, line)) {
            if (line.empty() || line[0] == '#') continue;
            if (line.rfind("msg 7 kel ", 0) == 0) recorded = line.substr(line.rfind(' ') + 1);
            if (line == "start") {
                // The upload node takes the wrapper's chunks as the file writer does.
                ASSERT_EQ(graph.ExecuteCommand("add qcomm"), 0);
                ASSERT_EQ(graph.ExecuteCommand("link 6 8"), 0);
                auto* upload = dynamic_cast<CQuessalComm*>(graph.GetNode(8));
                ASSERT_NE(upload, nullptr);
                CQuessalComm::Timing t;
                t.connectMs = 3000;
                t.replyMs = 3000;
                t.closeWaitMs = 10;
                upload->SetTiming(t);
                ASSERT_EQ(graph.ExecuteCommand(("msg 8 init demo 127.0.0.1 " + std::to_string(server.Port())).c_str()),
                          0);
                auto* source = dynamic_cast<CTestAVSource*>(graph.GetNode(1));
                ASSERT_NE(source, nullptr);
                source->SetClock(&fast);
                graph.PostMessage(CMessage(MSG_START, nullptr, false, ROUTE_LOCAL));
                continue;
            }
            graph.ExecuteCommand(line.c_str());
        }
        ASSERT_FALSE(recorded.empty());
        // The script records 3 chunks; the index gets one 8-byte entry per chunk.
        ASSERT_TRUE(
            WaitFor([&] { return fs::exists(recorded + ".index") && fs::file_size(recorded + ".index") == 24; }, 20000))
            << controller.All();
        ASSERT_TRUE(WaitFor(
            [&] {
                int files = 0;
                for (const auto& f : server.Frames()) files += f.type == COMM_LIVE_FILE;
                return files >= 3;
            },
            10000));
    }  // deleting the graph stops the upload

    std::vector<CLiveServerStandIn::Frame> files;
    for (const auto& f : server.Frames())
        if (f.type == COMM_LIVE_FILE) files.push_back(f);
    ASSERT_GE(files.size(), 3u);
    Bytes rebuilt;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(files[i].texts[0], std::to_string(i));
        EXPECT_EQ(files[i].texts[1], "demo");
        // The stored chunk file is the chunk as it arrived.
        EXPECT_EQ(ReadFile(files[i].storedFile), std::string(files[i].data.begin(), files[i].data.end()));
        AppendRecords(rebuilt, files[i].data, i == 0);
    }
    const std::string file = ReadFile(recorded);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.size(), rebuilt.size());
    EXPECT_TRUE(file == std::string(rebuilt.begin(), rebuilt.end()));
    EXPECT_EQ(std::string(file.begin() + 12, file.begin() + 28), "RORIREREDUV_V2.0");
    EXPECT_EQ(server.Frames().back().type, uint32_t(COMM_LIVE_CLOSE));
}

}  // namespace
