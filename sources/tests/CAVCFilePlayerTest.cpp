#include "sources/player/CAVCFilePlayer.h"

#include "engine/base/FfmpegLog.h"
#include "engine/control/CNodeFactory.h"
#include "sources/RegisterSourceNodes.h"
#include "sources/tests/PlayerTestSupport.h"
#include "testsupport/PrintCapture.h"
#include "testsupport/TestReceivers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

using namespace player_test;

namespace {

// The machine may be busy: waits are long, and only a failing test runs into them.
bool Eventually(const std::function<bool()>& cond) { return WaitFor(cond, 30000); }

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallFfmpegLog();
        player = std::make_unique<CAVCFilePlayer>();
        player->SetClock(&clock);
        player->AddOutput(&sink);
        sink.AddInput(player.get());
        player->AddInput(&monitor);
        monitor.AddOutput(player.get());
        clock.backlog = [this] {
            return player->QueuedCount() > 32 || sink.QueuedCount() > 32 || monitor.QueuedCount() > 32;
        };
    }
    void TearDown() override {
        clock.Release();
        if (player) player->Stop();
        player.reset();
    }
    // Stops the player and waits until everything it posted has arrived.
    void Drain() {
        clock.Release();
        player->Stop();
        ASSERT_TRUE(Eventually(
            [&] { return player->QueuedCount() == 0 && sink.QueuedCount() == 0 && monitor.QueuedCount() == 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a message in hand finishes
    }
    std::vector<Received> Pictures() { return sink.Of(MSG_MEDIA, MEDIA_FORMAT_VIDEO_BIT); }
    std::vector<Received> Chunks() { return sink.Of(MSG_MEDIA, MEDIA_FORMAT_AUDIO_BIT); }
    bool WaitPictures(int n) {
        return Eventually([&] { return sink.pictures >= n; });
    }
    // The lines printed by a command.
    std::vector<std::string> Printed(const char* command, size_t lines) {
        PrintCapture capture;
        player->PostText(command);
        Eventually([&] { return capture.Lines().size() >= lines; });
        return capture.Lines();
    }
    std::string WritePlaylist(const std::string& name, const std::string& text, int64_t mtimeSeconds) {
        std::string path = dir.File(name);
        WriteFile(path, text);
        struct timespec times[2] = {{mtimeSeconds, 0}, {mtimeSeconds, 0}};
        EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return path;
    }

    Fixtures& fx = GetFixtures();
    TempDir dir;
    PlayerClock clock;
    MediaSink sink;
    MediaSink monitor;
    std::unique_ptr<CAVCFilePlayer> player;
};

TEST_F(PlayerTest, FactoryMakesAnOpenedPlayer) {
    RegisterSourceNodes();
    std::unique_ptr<CGraphNode> node = CNodeFactory::CreateSource("file", {{"file", fx.avi()}});
    auto* p = dynamic_cast<CAVCFilePlayer*>(node.get());
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->GetName(), "AVCodec File Playback");
    EXPECT_TRUE(p->IsOpened());
    EXPECT_EQ(p->GetState(), 0);
}

TEST_F(PlayerTest, StartOnlyWhenOpenedAndStopped) {
    EXPECT_EQ(player->Start(), -1);  // not opened
    ASSERT_EQ(player->Open(fx.avi().c_str()), 0);
    clock.HoldAfter(0);
    player->PostText("start");
    ASSERT_TRUE(Eventually([&] { return clock.Holding(); }));
    EXPECT_NE(player->GetState(), 0);
    EXPECT_EQ(player->Start(), -1);  // a second start changes nothing
    EXPECT_NE(player->GetState(), 0);
    clock.Release();
    player->Stop();
    EXPECT_EQ(player->GetState(), 0);
    EXPECT_EQ(player->Start(), 0);
}

TEST_F(PlayerTest, StepCommandsOnAStoppedPlayer) {
    ASSERT_EQ(player->Open(fx.avi().c_str()), 0);
    const std::pair<const char*, int> cases[] = {
        {"next", 1},     {"prev", -1},    {"skip ", 1}, {"skip 3", 3},
        {"skip -2", -2}, {"skip 0", 0},   {"skip", 1},  // alone it steps one entry, as "skip " does
        {"skip 0", 0},   {"skip x", 1},   {"nextfile", 1}, {"bogus", 1},
        {"skip 2147483648", 1},  // refused: the step stays
    };
    for (const auto& [command, step] : cases) {
        player->ParseCommand(command);
        EXPECT_EQ(player->GetStep(), step) << command;
        EXPECT_EQ(player->GetState(), 0) << command;
    }
    // A later start begins at the first entry with a fresh step.
    clock.HoldAfter(0);
    player->Start();
    ASSERT_TRUE(Eventually([&] { return clock.Holding(); }));
    EXPECT_EQ(player->PlaylistIndex(), 0);
    EXPECT_EQ(player->GetStep(), 0);
}

TEST_F(PlayerTest, PicturesAndMarkersGoBothWays) {
    ASSERT_EQ(player->Open(fx.avi().c_str()), 0);
    player->Post(MSG_START, nullptr, false, ROUTE_LOCAL);
    ASSERT_TRUE(WaitPictures(10));
    Drain();
    auto pictures = Pictures();
    auto markers = sink.Of(MSG_FRAME_TIME, MEDIA_FORMAT_VIDEO_BIT);
    ASSERT_GE(pictures.size(), 10u);
    ASSERT_EQ(markers.size(), pictures.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(pictures[i].format, MEDIA_FORMAT_YUV420P);
        EXPECT_EQ(pictures[i].size, 64 * 48 * 3 / 2);
        EXPECT_EQ(pictures[i].width, 64);
        EXPECT_EQ(pictures[i].height, 48);
        EXPECT_EQ(pictures[i].count, 1);
        EXPECT_DOUBLE_EQ(pictures[i].duration, 0.04);
        EXPECT_EQ(markers[i].size, 0);
        EXPECT_DOUBLE_EQ(markers[i].timestamp, pictures[i].timestamp);
    }
    EXPECT_TRUE(Eventually([&] {
        return monitor.Of(MSG_MONITOR, MEDIA_FORMAT_VIDEO_BIT).size() == pictures.size() &&
               monitor.Of(MSG_FRAME_TIME, MEDIA_FORMAT_VIDEO_BIT).size() == pictures.size();
    }));
    for (const Received& c : Chunks()) {
        EXPECT_EQ(c.format, MEDIA_FORMAT_PCM_STEREO_48000);
        EXPECT_GE(c.size, 3840);
        EXPECT_NEAR(c.duration, c.size / 192000.0, 1e-9);
    }
}

// Odd sizes keep the system's one 4:2:0 layout, (w/2) x (h/2) chroma: each picture is ffmpeg's
// decode with the last chroma column and row left out, and nothing is written past the picture.
TEST_F(PlayerTest, OddSizedPicturesKeepTheWholeChromaSamplesOnly) {
    const std::string file = fx.odd();
    const int w = 65, h = 49, fw = (w + 1) / 2, fh = (h + 1) / 2;
    std::string raw = Capture("ffmpeg -nostdin -v error -i '" + file + "' -an -f rawvideo -pix_fmt yuv420p -");
    const size_t fileFrame = static_cast<size_t>(w) * h + 2u * fw * fh;
    ASSERT_GE(raw.size(), fileFrame * 10);
    std::vector<std::string> want;
    for (size_t at = 0; at + fileFrame <= raw.size(); at += fileFrame) {
        std::string picture = raw.substr(at, static_cast<size_t>(w) * h);
        for (int plane = 0; plane < 2; ++plane) {
            const size_t base = at + static_cast<size_t>(w) * h + static_cast<size_t>(plane) * fw * fh;
            for (int y = 0; y < h / 2; ++y) picture += raw.substr(base + static_cast<size_t>(y) * fw, w / 2);
        }
        picture.resize(fileFrame, '\0');  // the packet keeps the rounded-up size, its tail zero
        want.push_back(Md5(reinterpret_cast<const uint8_t*>(picture.data()), picture.size()));
    }
    ASSERT_EQ(player->Open(file.c_str()), 0);
    player->Post(MSG_START, nullptr, false, ROUTE_LOCAL);
    ASSERT_TRUE(WaitPictures(10));
    Drain();
    auto pictures = Pictures();
    ASSERT_GE(pictures.size(), 10u);
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(pictures[i].width, w);
        EXPECT_EQ(pictures[i].height, h);
        EXPECT_EQ(pictures[i].md5, want[i]) << "picture " << i;
    }
}

// A 4 s file played twice: the second pass continues the timeline where the first ended.
TEST_F(PlayerTest, LoopContinuesTheTimeline) {
    ASSERT_EQ(player->Open(fx.loop4().c_str()), 0);
    player->Start();
    ASSERT_TRUE(WaitPictures(110));
    Drain();
    auto pictures = Pictures();
    ASSERT_GE(pictures.size(), 110u);
    for (size_t i = 0; i < 110; ++i) EXPECT_NEAR(pictures[i].timestamp, 0.04 * i, 1e-6) << i;
    EXPECT_NEAR(pictures[100].timestamp, 4.000, 1e-6);
    EXPECT_EQ(pictures[100].md5, pictures[0].md5);
    // The audio runs on without a hole or an overlap, across the loop too.
    auto chunks = Chunks();
    ASSERT_GT(chunks.size(), 2u);
    EXPECT_NEAR(chunks[0].timestamp, 0.0, 1e-6);
    double end = 0.0;
    for (const Received& c : chunks) {
        EXPECT_NEAR(c.timestamp, end, 0.0011);  // the container keeps milliseconds
        end = c.timestamp + c.duration;
    }
    EXPECT_GT(end, 4.0);
}

// A transport stream's times begin near 1.4 s: playback starts at once and loops without a gap.
TEST_F(PlayerTest, TransportStreamLoopsWithoutAGap) {
    ASSERT_EQ(player->Open(fx.ts().c_str()), 0);
    player->Start();
    ASSERT_TRUE(WaitPictures(60));
    Drain();
    auto pictures = Pictures();
    ASSERT_GE(pictures.size(), 60u);
    EXPECT_LT(pictures[0].timestamp, 0.05);
    for (size_t i = 1; i < pictures.size(); ++i) {
        const double step = pictures[i].timestamp - pictures[i - 1].timestamp;
        EXPECT_GT(step, 0.0) << i;
        EXPECT_LT(step, 0.065) << i;
    }
    // Nothing waited for the stream's late start.
    for (int64_t s : clock.Sleeps()) EXPECT_LE(s, 80000);
}

TEST_F(PlayerTest, LatenessIsSkippedNotCaughtUp) {
    ASSERT_EQ(player->Open(fx.loop4().c_str()), 0);
    // Sleep 9 is the wait for picture 10; then the machine stalls for 3.04 s.
    clock.stallAtSleep = 9;
    clock.stallMicros = 3040000;
    player->Start();
    ASSERT_TRUE(WaitPictures(40));
    clock.HoldAfter(0);
    ASSERT_TRUE(Eventually([&] { return clock.Holding(); }));
    auto status = Printed("stat", 1);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].substr(status[0].find(", lost: ")), ", lost: 3\n");
    Drain();
    EXPECT_DOUBLE_EQ(player->Lost(), 3.0);
    auto pictures = Pictures();
    ASSERT_GE(pictures.size(), 40u);
    // Picture 11 is 3 s late and keeps its time; those after it are due 3 s later.
    EXPECT_NEAR(pictures[11].timestamp, 0.44, 1e-6);
    EXPECT_NEAR(pictures[12].timestamp, 3.48, 1e-6);
    for (size_t i = 13; i < 40; ++i) EXPECT_NEAR(pictures[i].timestamp - pictures[i - 1].timestamp, 0.04, 1e-6);
    // No burst: after the stall every picture but the late one waited its 40 ms.
    auto sleeps = clock.Sleeps();
    ASSERT_GE(sleeps.size(), 35u);
    for (size_t i = 10; i < 35; ++i) EXPECT_EQ(sleeps[i], 40000) << i;
}

// Pictures an hour apart: the wait is made of short slices, and a stop ends it.
TEST_F(PlayerTest, StopEndsALongWait) {
    ASSERT_EQ(player->Open(fx.jump().c_str()), 0);
    clock.realPauseFrom = 100000;
    player->Start();
    ASSERT_TRUE(Eventually([&] {
        auto s = clock.Sleeps();
        return std::count(s.begin(), s.end(), 100000) >= 20;
    }));
    player->Stop();
    EXPECT_EQ(player->GetState(), 0);
    for (int64_t s : clock.Sleeps()) EXPECT_LE(s, 100000);
    Drain();
    EXPECT_EQ(Pictures().size(), 25u);
}

// A pass over 20,000 entries that are all refused takes seconds. Commands are taken between
// two entries: each is answered while the pass is still far from its end.
class LongPassTest : public PlayerTest {
protected:
    void StartLongPass() {
        ASSERT_EQ(player->Open(fx.refusedPlaylist().c_str()), 0);
        player->Start();
        ASSERT_TRUE(Eventually([&] { return player->OpenAttempts() >= 20; }));
    }
    static constexpr int64_t kPass = Fixtures::kRefusedEntries;
};

TEST_F(LongPassTest, StopEndsThePass) {
    StartLongPass();
    player->PostText("stop");
    ASSERT_TRUE(Eventually([&] { return player->GetState() == 0; }));
    EXPECT_LT(player->OpenAttempts(), kPass);
    EXPECT_EQ(player->OpenError(), "No video stream found");
}

TEST_F(LongPassTest, StatIsAnsweredDuringThePass) {
    StartLongPass();
    PrintCapture capture;
    player->PostText("stat");
    ASSERT_TRUE(Eventually([&] { return !capture.Lines().empty(); }));
    EXPECT_LT(player->OpenAttempts(), kPass);
    EXPECT_EQ(capture.Lines()[0].rfind("File: " + fx.refusedPlaylist() + "\n", 0), 0u) << capture.Lines()[0];
}

TEST_F(LongPassTest, NewPathEndsThePass) {
    StartLongPass();
    player->PostText(("open " + fx.avi()).c_str());
    ASSERT_TRUE(WaitPictures(1));
    EXPECT_LT(player->OpenAttempts(), kPass);
    EXPECT_EQ(player->Playlist(), (std::vector<std::string>{fx.avi()}));
}

TEST_F(LongPassTest, DeleteEndsThePass) {
    OpenCounter opens(fx.Folder());
    StartLongPass();
    sink.RemoveInput(player.get());
    monitor.RemoveOutput(player.get());
    player.reset();
    // Every open the player made is in the kernel's queue once it is gone.
    EXPECT_LT(opens.Count(), kPass);
    EXPECT_FALSE(opens.Overflowed());
}

TEST_F(PlayerTest, StatusAndListTexts) {
    const std::string list = WritePlaylist("films.m3u", "missing.avi\n" + fx.loop4() + "\n", 1000);
    ASSERT_EQ(player->Open(list.c_str()), 0);
    EXPECT_EQ(Printed("stat", 1), (std::vector<std::string>{"File: " + list + "\nOpen: \nPlayList: \n"}));
    clock.HoldAfter(2500000);
    player->Start();
    ASSERT_TRUE(Eventually([&] { return clock.Holding(); }));
    EXPECT_EQ(Printed("stat", 1), (std::vector<std::string>{"file no: 1,  pos: 0:00:02/0:00:04, lost: 0\n"}));
    // The listing arrives as one text.
    EXPECT_EQ(Printed("list", 1),
              (std::vector<std::string>{"[0] " + dir.Folder() + "missing.avi\n[1] " + fx.loop4() + "\n"}));
    clock.Release();
    player->Stop();
    EXPECT_EQ(Printed("stat", 1),
              (std::vector<std::string>{"File: " + list + "\nOpen: Couldn't open file: \"" + dir.Folder() +
                                        "missing.avi\": no such file\nPlayList: \n"}));
}

// An entry of a playable playlist that does not open is skipped with one line that says why,
// once until the playlist is read again; the entries that open play.
TEST_F(PlayerTest, ASkippedEntrySaysWhy) {
    const std::string list = WritePlaylist("mixed.m3u", "missing.avi\n" + fx.loop4() + "\n", 1000);
    PrintCapture capture;
    ASSERT_EQ(player->Open(list.c_str()), 0);
    player->Start();
    ASSERT_TRUE(WaitPictures(5));
    const std::string skipped = "AVCodec File Playback [0]: " + list + ": entry 0 skipped: Couldn't open file: \"" +
                                dir.Folder() + "missing.avi\": no such file\n";
    ASSERT_TRUE(capture.WaitFor(skipped));
    Drain();
    std::vector<std::string> lines = capture.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), skipped), 1) << ::testing::PrintToString(lines);
}

// Many bad entries before a good one: the first ten are told, then one line for the rest.
TEST_F(PlayerTest, ManySkippedEntriesAreToldByTheirFirstTen) {
    std::string text;
    for (int i = 0; i < 25; ++i) text += "missing" + std::to_string(i) + ".avi\n";
    const std::string list = WritePlaylist("many.m3u", text + fx.loop4() + "\n", 1000);
    PrintCapture capture;
    ASSERT_EQ(player->Open(list.c_str()), 0);
    player->Start();
    ASSERT_TRUE(WaitPictures(5));
    const std::string more = "AVCodec File Playback [0]: " + list +
                             ": more entries skipped; they are not told until the playlist changes\n";
    ASSERT_TRUE(capture.WaitFor(more));
    Drain();
    int skipped = 0, told = 0;
    for (const std::string& l : capture.Lines()) {
        skipped += l.find(": entry ") != std::string::npos && l.find(" skipped: ") != std::string::npos;
        told += l == more;
    }
    EXPECT_EQ(skipped, 10);
    EXPECT_EQ(told, 1);
}

// "skip" alone steps one entry forward on a playing player, as "skip " with no number does.
// The player is held inside its first file, so only the command can move it on.
TEST_F(PlayerTest, SkipAloneStepsOneEntry) {
    const std::string list = WritePlaylist("two.m3u", fx.loop4() + "\n" + fx.avi() + "\n", 1000);
    ASSERT_EQ(player->Open(list.c_str()), 0);
    clock.HoldAfter(1000000);
    player->Start();
    ASSERT_TRUE(Eventually([&] { return clock.Holding(); }));
    ASSERT_EQ(player->GetState(), 3);
    player->ParseCommand("skip");
    EXPECT_EQ(player->GetStep(), 1);
    EXPECT_EQ(player->GetState(), 2);  // the next pass opens the next entry
    clock.Release();
    ASSERT_TRUE(Eventually([&] { return player->PlaylistIndex() == 1; }));
}

TEST_F(PlayerTest, NoEntryOpens) {
    const std::string real = fx.avi();
    const std::string list = WritePlaylist("bad.M3U",
                                           "#EXTM3U\r\nhttp://127.0.0.1:1/a.avi\r\nconcat:" + real + "|" + real +
                                               "\r\npipe:0\r\nfile:" + real + "\r\n" + fx.text() + "\r\n",
                                           1000);
    ASSERT_EQ(player->Open(list.c_str()), 0);
    player->Start();
    // The player's own text, then that the playlist itself was read and none of its entries opened.
    const std::string none = "No file in the playlist could opened: none of its 5 entries opened";
    ASSERT_TRUE(Eventually([&] { return player->PlaylistError() == none; }));
    EXPECT_EQ(player->Playlist().size(), 5u);
    // The player goes on trying, so "Open" holds the reason of whichever entry it tried last.
    const std::vector<std::string> stat = Printed("stat", 1);
    ASSERT_EQ(stat.size(), 1u);
    const std::string head = "File: " + list + "\nOpen: Couldn't open file: \"";
    const std::string tail = "\nPlayList: " + none + "\n";
    EXPECT_EQ(stat[0].rfind(head, 0), 0u) << stat[0];
    ASSERT_GE(stat[0].size(), tail.size());
    EXPECT_EQ(stat[0].substr(stat[0].size() - tail.size()), tail) << stat[0];
    // It keeps trying, each pause twice the one before.
    ASSERT_TRUE(Eventually([&] { return clock.Sleeps().size() >= 5; }));
    const auto sleeps = clock.Sleeps();
    EXPECT_EQ(std::vector<int64_t>(sleeps.begin(), sleeps.begin() + 5),
              (std::vector<int64_t>{5000, 10000, 20000, 40000, 80000}));
    Drain();
    EXPECT_TRUE(sink.All().empty());
}

// What FFmpeg would show on the terminal during a test.
std::mutex g_terminalMutex;
std::vector<std::string> g_terminal;
bool KeepTerminalLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_terminalMutex);
    g_terminal.push_back(line);
    return true;
}

struct FailingSource {
    const char* name;
    std::function<std::string(Fixtures&, TempDir&)> path;
    int entries;  // tries in one pass: every entry and the first once more
};

void PrintTo(const FailingSource& f, std::ostream* os) { *os << f.name; }

class FailingSourceTest : public PlayerTest, public ::testing::WithParamInterface<FailingSource> {};

// A source that keeps failing, or opens and plays nothing, is tried again after pauses that
// double up to 2 s: over 10 s of the clock it is tried a few times, not every 5 ms (2000 times),
// and FFmpeg's reasons reach the terminal once each.
TEST_P(FailingSourceTest, RetriesWithAGrowingPause) {
    const FailingSource& source = GetParam();
    const std::string path = source.path(fx, dir);
    {
        std::lock_guard<std::mutex> lock(g_terminalMutex);
        g_terminal.clear();
    }
    ResetFfmpegLogKinds();
    SetFfmpegLogTerminal(&KeepTerminalLine);
    ASSERT_EQ(player->Open(path.c_str()), 0);
    const int64_t attemptsBefore = player->OpenAttempts();
    clock.HoldAfter(10000000);
    player->Start();
    ASSERT_TRUE(Eventually([&] { return clock.Holding(); }));
    const int64_t attempts = player->OpenAttempts() - attemptsBefore;
    SetFfmpegLogTerminal(nullptr);
    // Pauses of 5, 10, 20 ... 1280 ms take 2.6 s; then one pass every 2 s.
    EXPECT_GE(attempts, 9 * source.entries);
    EXPECT_LE(attempts, 16 * source.entries);
    std::vector<std::string> terminal;
    {
        // Not held over Drain: the player's thread may still be logging under its own lock.
        std::lock_guard<std::mutex> lock(g_terminalMutex);
        terminal = g_terminal;
    }
    EXPECT_LE(terminal.size(), 4u) << ::testing::PrintToString(terminal);
    Drain();
    EXPECT_TRUE(Pictures().empty());
    EXPECT_TRUE(Chunks().empty());
}

std::string Playlist(TempDir& dir, const std::string& name, const std::vector<std::string>& entries) {
    std::string text;
    for (const std::string& e : entries) text += e + "\n";
    WriteFile(dir.File(name), text);
    return dir.File(name);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, FailingSourceTest,
    ::testing::Values(FailingSource{"MissingFile", [](Fixtures&, TempDir& d) { return d.File("missing.mkv"); }, 2},
                      FailingSource{"EmptyFile", [](Fixtures& f, TempDir&) { return f.empty(); }, 2},
                      FailingSource{"Letter", [](Fixtures& f, TempDir&) { return f.text(); }, 2},
                      FailingSource{"TruncatedToItsHeaders", [](Fixtures& f, TempDir&) { return f.headerOnly(); }, 1},
                      FailingSource{"RemoteHlsPlaylist", [](Fixtures& f, TempDir&) { return f.remoteHls(); }, 2},
                      FailingSource{"PlaylistOf200BrokenEntries",
                                    [](Fixtures& f, TempDir& d) {
                                        std::vector<std::string> entries;
                                        for (int i = 0; i < 200; ++i)
                                            entries.push_back(i % 3 == 0   ? f.empty()
                                                              : i % 3 == 1 ? f.text()
                                                                           : d.File("gone.avi"));
                                        return Playlist(d, "broken.m3u", entries);
                                    },
                                    201}),
    [](const ::testing::TestParamInfo<FailingSource>& info) { return std::string(info.param.name); });

// A file whose pictures end after 1 s and whose sound runs 10 s: the sound after the last
// picture is paced by its own times, so it leaves in real time, whole, with no queue overflowing.
TEST_F(PlayerTest, SoundAfterTheLastPictureIsPacedToTheEnd) {
    const std::string file = fx.shortVideo();
    const std::string expected = FfmpegSamples(file);
    ASSERT_EQ(expected.size(), 10u * 48000 * 4);
    PrintCapture printed;
    ASSERT_EQ(player->Open(file.c_str()), 0);
    // Time moves only by the player's sleeps, so a chunk arrives no earlier than it was sent.
    clock.HoldAfter(12000000);
    const int64_t start = clock.MonotonicMicros();
    player->Start();
    ASSERT_TRUE(Eventually([&] { return clock.Holding(); }));
    Drain();
    std::string sound;
    int chunks = 0;
    int early = 0;
    std::string firstEarly;
    for (const Received& r : Chunks()) {
        if (r.timestamp >= 9.999) break;  // the file's second round
        ++chunks;
        sound += r.bytes;
        // Never more than half a second ahead of its time (a millisecond for rounding).
        if (r.arrivedAt - start < std::llround((r.timestamp - 0.5) * 1e6) - 1000 && early++ == 0)
            firstEarly = std::to_string(r.timestamp) + " s arrived at " + std::to_string((r.arrivedAt - start) / 1e6);
    }
    EXPECT_EQ(early, 0) << "the first: the chunk of " << firstEarly;
    EXPECT_GT(chunks, 200);
    const int chunk = player->GetAudioChunkSize() * 2;
    EXPECT_LE(expected.size() - std::min(expected.size(), sound.size()), static_cast<size_t>(chunk));
    EXPECT_TRUE(sound == expected.substr(0, sound.size())) << sound.size() << " of " << expected.size() << " bytes";
    EXPECT_EQ(Pictures().size(), 25u * 2) << "the second round's pictures are there too";
    EXPECT_EQ(printed.Count("message queue full"), 0) << printed.All();
}

TEST_F(PlayerTest, PlaylistIsReadAgainWhenItChanges) {
    const std::string name = "list.m3u";
    const std::string a = fx.avi(), m = fx.mkv(), l = fx.loop4();
    WritePlaylist(name, "missing.avi\n" + a + "\n" + m + "\n" + l + "\n", 1000);
    ASSERT_EQ(player->Open(dir.File(name).c_str()), 0);
    clock.HoldAfter(0);
    player->Start();
    ASSERT_TRUE(Eventually([&] { return clock.Holding(); }));
    EXPECT_EQ(player->PlaylistIndex(), 1);
    // Entry 3 of four, then a playlist of two: the next entry is (3 + 1) mod 2.
    player->ParseCommand("skip 2");
    clock.Release();
    ASSERT_TRUE(Eventually([&] { return player->PlaylistIndex() == 3; }));
    clock.HoldAfter(0);
    ASSERT_TRUE(Eventually([&] { return clock.Holding(); }));
    WritePlaylist(name, m + "\n" + a + "\n", 2000);
    player->ParseCommand("next");
    clock.Release();
    ASSERT_TRUE(Eventually([&] { return player->Playlist().size() == 2; }));
    ASSERT_TRUE(Eventually([&] { return player->FrameDuration() < 0.035; }));
    EXPECT_EQ(player->PlaylistIndex(), 0);
    // "prev" from 0 wraps to the last entry.
    player->ParseCommand("prev");
    ASSERT_TRUE(Eventually([&] { return player->PlaylistIndex() == 1; }));
    EXPECT_NE(player->GetState(), 0);
}

TEST_F(PlayerTest, OpenInitAndRestart) {
    ASSERT_EQ(player->Open(fx.avi().c_str()), 0);
    player->ParseCommand("open x");  // too short: nothing
    player->ParseCommand(("open " + fx.mkv()).c_str());
    EXPECT_EQ(player->GetState(), 0);
    player->Start();
    ASSERT_TRUE(Eventually([&] { return player->FrameDuration() > 0.0; }));
    EXPECT_NEAR(player->FrameDuration(), 1001.0 / 30000.0, 1e-9);
    // While playing, "open" changes the file at once.
    player->ParseCommand(("open " + fx.loop4()).c_str());
    ASSERT_TRUE(Eventually([&] { return std::abs(player->FrameDuration() - 0.04) < 1e-9; }));
    EXPECT_NE(player->GetState(), 0);
    // "restart" begins a fresh clock: the timestamps start at 0 again.
    ASSERT_TRUE(WaitPictures(5));
    player->PostText("restart");
    ASSERT_TRUE(Eventually([&] {
        auto p = Pictures();
        return std::count_if(p.begin(), p.end(), [](const Received& r) { return r.timestamp == 0.0; }) >= 2;
    }));
    EXPECT_NE(player->GetState(), 0);
    // "init" stops the player and leaves it stopped with the new path.
    player->PostText(("init " + fx.avi()).c_str());
    ASSERT_TRUE(Eventually([&] { return player->GetState() == 0; }));
    EXPECT_TRUE(player->IsOpened());
    EXPECT_EQ(Printed("stat", 1), (std::vector<std::string>{"File: " + fx.avi() + "\nOpen: \nPlayList: \n"}));
    // "restart" on a stopped player starts it.
    player->PostText("restart");
    ASSERT_TRUE(Eventually([&] { return player->GetState() != 0; }));
}

// After a seek the pictures come from the middle of the file and the timeline runs on.
TEST_F(PlayerTest, SeekKeepsTheTimeline) {
    const std::vector<std::string> want = FfmpegPictureMd5s(fx.loop4());
    ASSERT_EQ(want.size(), 100u);
    for (unsigned permille : {1001u, 500u}) {
        SCOPED_TRACE(permille);
        MediaSink local;
        player->RemoveOutput(&sink);
        player->AddOutput(&local);
        ASSERT_EQ(player->Open(fx.loop4().c_str()), 0);
        clock.HoldAfter(0);
        player->Start();
        ASSERT_TRUE(Eventually([&] { return clock.Holding(); }));
        player->ParseCommand(("seek " + std::to_string(permille)).c_str());
        clock.Release();
        ASSERT_TRUE(Eventually([&] { return local.pictures >= 20; }));
        player->Stop();
        ASSERT_TRUE(Eventually([&] { return player->QueuedCount() == 0 && local.QueuedCount() == 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        player->RemoveOutput(&local);
        player->AddOutput(&sink);
        auto pictures = local.Of(MSG_MEDIA, MEDIA_FORMAT_VIDEO_BIT);
        ASSERT_GE(pictures.size(), 20u);
        for (size_t i = 0; i < 20; ++i) EXPECT_NEAR(pictures[i].timestamp, 0.04 * i, 1e-6) << i;
        EXPECT_EQ(pictures[0].md5, want[0]);
        EXPECT_EQ(pictures[1].md5, want[1]);
        // Where in the file pictures 2 to 19 come from: right after picture 1 without a seek, and
        // from a key frame at or before the middle after "seek 500".
        std::vector<long> starts;
        for (long at = 0; at + 18 <= 100; ++at) {
            bool same = true;
            for (long i = 2; i < 20 && same; ++i)
                same = pictures[static_cast<size_t>(i)].md5 == want[static_cast<size_t>(at + i - 2)];
            if (same) starts.push_back(at);
        }
        ASSERT_FALSE(starts.empty());
        if (permille > 1000) {
            EXPECT_NE(std::find(starts.begin(), starts.end(), 2), starts.end());
        } else {
            EXPECT_EQ(std::find(starts.begin(), starts.end(), 2), starts.end());
            EXPECT_TRUE(std::any_of(starts.begin(), starts.end(), [](long at) { return at > 30 && at <= 50; }));
        }
    }
}

// After a seek the sound goes on beside its pictures: every audio packet holds the file's samples
// from where its time says, with the offset of the pictures around it (the sound before the seek
// is not carried on with the sound after it in one packet).
TEST_F(PlayerTest, SoundAfterASeekKeepsItsPlaceBesideThePictures) {
    const std::string file = fx.seekable();
    const std::vector<std::string> want = FfmpegPictureMd5s(file);
    ASSERT_EQ(want.size(), 100u);
    const std::string pcm = FfmpegSamples(file);
    ASSERT_EQ(pcm.size(), 4u * 48000 * 2);
    MediaSink local;
    player->RemoveOutput(&sink);
    player->AddOutput(&local);
    ASSERT_EQ(player->Open(file.c_str()), 0);
    clock.HoldAfter(500000);
    player->Start();
    ASSERT_TRUE(Eventually([&] { return clock.Holding(); }));
    player->ParseCommand("seek 500");
    clock.Release();
    ASSERT_TRUE(Eventually([&] { return local.pictures >= 40; }));
    player->Stop();
    ASSERT_TRUE(Eventually([&] { return player->QueuedCount() == 0; }));
    ASSERT_TRUE(local.Drained());
    player->RemoveOutput(&local);
    player->AddOutput(&sink);
    // The pictures' offsets: their times less their places in the file (the seek's, and the
    // file's end when it starts again; a picture like its neighbour may give a stray one).
    const auto pictures = local.Of(MSG_MEDIA, MEDIA_FORMAT_VIDEO_BIT);
    ASSERT_GE(pictures.size(), 40u);
    std::set<long> offsets;  // ms
    for (const Received& r : pictures) {
        auto at = std::find(want.begin(), want.end(), r.md5);
        ASSERT_NE(at, want.end());
        offsets.insert(std::lround((r.timestamp - 0.04 * static_cast<double>(at - want.begin())) * 1000));
    }
    ASSERT_GT(*offsets.rbegin() - *offsets.begin(), 500) << "the seek moved the pictures";
    const auto audio = local.Of(MSG_MEDIA, MEDIA_FORMAT_AUDIO_BIT);
    ASSERT_GE(audio.size(), 10u);
    size_t matched = 0;
    for (size_t k = 0; k < audio.size(); ++k) {
        const Received& r = audio[k];
        // The file's samples this packet holds, with either offset of the pictures (within the
        // millisecond the file's times are rounded to).
        bool found = false;
        for (long offset : offsets) {
            const long at = std::lround((r.timestamp - offset / 1000.0) * 48000);
            for (long first = at - 60; first <= at + 60 && !found; ++first) {
                if (first < 0 || static_cast<size_t>(first) * 2 + r.bytes.size() > pcm.size()) continue;
                found = pcm.compare(static_cast<size_t>(first) * 2, r.bytes.size(), r.bytes) == 0;
            }
        }
        if (!found) ADD_FAILURE() << "audio packet " << k << " at " << r.timestamp << " s (" << r.bytes.size()
                                  << " bytes) holds no run of the file's samples at its time";
        matched += found;
    }
    EXPECT_EQ(matched, audio.size());
}

// Starting, seeking, stopping and deleting players in play, from the test thread and through
// their own queues at once.
TEST(PlayerCyclesTest, StartStopSeekDelete) {
    const std::string file = GetFixtures().avi();
    PlayerClock clock;
    MediaSink sink;
    clock.backlog = [&] { return sink.QueuedCount() > 32; };
    const int threadsBefore = RegisteredThreadCount();
    for (int cycle = 0; cycle < 200; ++cycle) {
        auto p = std::make_unique<CAVCFilePlayer>();
        p->SetClock(&clock);
        p->AddOutput(&sink);
        ASSERT_EQ(p->Open(file.c_str()), 0);
        ASSERT_EQ(p->Start(), 0);
        p->PostText("seek 500");
        p->Post(MSG_STOP, nullptr, false, ROUTE_LOCAL);
        p->PostText("start");
        if (cycle % 2) p->ParseCommand("seek 250");
        if (cycle % 3 == 0) p->Stop();
        p->Post(MSG_RESTART, nullptr, false, ROUTE_LOCAL);
        p->PostText("next");
        if (cycle % 5 == 0) WaitFor([&] { return p->QueuedCount() == 0; }, 1000);
        p.reset();  // deleted while it may be playing
    }
    EXPECT_EQ(RegisteredThreadCount(), threadsBefore);  // every playback thread was joined
}

}  // namespace
