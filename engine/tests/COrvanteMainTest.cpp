/*
 * Drives a COrvanteMain through text commands and posted messages and checks what its listeners
 * receive, what ExecuteCommand returns and what remains after the controller is destroyed.
 * Commands sent with PostText are handled later, so the fixture sends sentinels behind them or
 * polls with WaitFor before it compares anything. Lines from MainPrintf and from the printf
 * command come back through the Recorder, as do monitoring and statistics posted to the graph.
 * Files a test needs go into the temporary home folder before Start, because the start script
 * belongs to the controller's start. Dialog runners and factory words outlive a single test, so
 * the tests that change them put them back.
 */
#include "engine/control/COrvanteMain.h"

#include "engine/control/CGraph.h"
#include "engine/core/CMediaPacket.h"
#include "engine/control/CNodeFactory.h"
#include "engine/core/MainPrintf.h"
#include "engine/core/MediaFormat.h"
#include "app/RegisterAllNodes.h"
#include "engine/base/ThreadUtils.h"
#include "engine/tests/CGraphTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <memory>

using graphtest::Recorder;
using graphtest::TempDir;
using graphtest::WaitFor;

namespace {

// Node that counts the messages it receives by type, so that a test can see which nodes a command
// reached and how often.
class ControlProbe : public CGraphNode {
public:
    // The worker has to end here, while counts and this class's OnMessage still exist; by the time
    // the base destructor runs both are gone.
    ~ControlProbe() override { StopWorker(); }
    int OnMessage(CMessage msg) override {
        // The mask keeps the index within the 64 counters whatever the type is; two types that
        // differ by a multiple of 64 would share a counter.
        counts[msg.type & 63]++;
        return 0;
    }
    const char* GetName() override { return "Control probe"; }
    // Atomic because the test reads the counters while messages may still be arriving.
    std::atomic<int> counts[64] = {};
};

// Fixture with one controller, its home folder and its first listener. SetUp does not create the
// controller, so that a test can first write scripts or count threads and then call Start.
class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterAllNodes();
        // Registered anew for each test, so the word makes a ControlProbe again even if a test
        // that swapped it ended early.
        CNodeFactory::Register("controlprobe", &CreateNode<ControlProbe>);
    }
    void Start() { main = std::make_unique<COrvanteMain>(home.Folder(), &listener); }
    // Destroys the controller while the listener and the home folder still exist; harmless if the
    // test has already reset it.
    void TearDown() override { main.reset(); }

    // Posts the line and waits until the controller and then the graph have handled it and
    // everything it made has reached the listener.
    void Run(const std::string& line) {
        main->PostText(line.c_str());
        Settle();
    }
    // Sends a numbered sentinel through the controller's queue and then a second one through the
    // graph's. Each is handled behind what was queued before it, so its arrival at the listener
    // shows the earlier work is done. The order matters: a command may post to the graph, so the
    // graph's sentinel must go in after the controller's has come back. A failed ASSERT leaves
    // only this helper, not the calling test.
    void Settle() {
        intptr_t first = graphtest::NextSentinel();
        main->Post(MSG_TUNER_PRESENT, graphtest::SentinelData(first), false, ROUTE_LOCAL);
        ASSERT_TRUE(listener.WaitSentinel(first));
        intptr_t second = graphtest::NextSentinel();
        // After MSG_CLOSE there is no graph, and the first sentinel is enough.
        if (CGraph* graph = main->GetGraph()) {
            graph->Post(MSG_TUNER_PRESENT, graphtest::SentinelData(second), false, ROUTE_LOCAL);
            ASSERT_TRUE(listener.WaitSentinel(second));
        }
    }
    // Looks for a printed entry equal to the whole text, including any newline; a part of a line
    // does not match.
    bool WaitPrinted(const std::string& text) {
        return WaitFor([&] {
            for (const auto& p : listener.Printed())
                if (p == text) return true;
            return false;
        });
    }
    // Null if the node is of another class, so callers can use it as a check that the probe has
    // been created. The graph itself must exist.
    ControlProbe* Probe(int id) { return dynamic_cast<ControlProbe*>(main->GetGraph()->GetNode(id)); }

    graphtest::ShortSleepClock clock;
    TempDir home;
    Recorder listener;
    // Declared last and so destroyed first: the controller was given the listener's address and
    // must not outlive it.
    std::unique_ptr<COrvanteMain> main;
};

// The second listener joins after the start and must get the same line as the one given to the
// constructor.
TEST_F(ControllerTest, PrintfReachesEveryListener) {
    Start();
    Recorder second;
    main->AddListener(&second, false);
    main->PostText("printf hello world");
    EXPECT_TRUE(WaitPrinted("hello world"));
    EXPECT_TRUE(WaitFor([&] { return second.Printed().size() == 1; }));
    EXPECT_EQ(second.Printed()[0], "hello world");
    // The controller knows this local object by address, so it has to be taken off before it goes
    // out of scope.
    main->RemoveListener(&second);
}

// The script's line is printed during the start, so this fails if the constructor's listener is
// attached too late to hear it.
TEST_F(ControllerTest, StartScriptOutputReachesTheFirstListener) {
    home.Write("scripts/autostart.orv", "printf from the start script\n");
    Start();
    EXPECT_TRUE(WaitPrinted("from the start script"));
    EXPECT_EQ(main->GetLastScript(), "autostart.orv");
}

// One registration goes through the method and one through the message. With the fixture's own
// listener that makes 1 + 2 = 3, and a single remove brings the count to 1.
TEST_F(ControllerTest, ListenerRegisteredTwiceGetsTwoCopiesAndOneRemoveTakesBoth) {
    Start();
    Recorder extra;
    main->AddListener(&extra, false);
    main->Post(MSG_ADD_LISTENER, &extra, false, ROUTE_LOCAL);
    EXPECT_TRUE(WaitFor([&] { return main->ListenerCount() == 3; }));
    main->PostText("echo dropped words");
    EXPECT_TRUE(WaitFor([&] { return extra.CountType(MSG_ECHO) == 2; }));
    main->Post(MSG_REMOVE_LISTENER, &extra, false, ROUTE_LOCAL);
    EXPECT_TRUE(WaitFor([&] { return main->ListenerCount() == 1; }));
    main->PostText("echo");
    // The fixture's listener has its second echo, so the second broadcast went out; extra must
    // still be at the two copies of the first one.
    EXPECT_TRUE(WaitFor([&] { return listener.CountType(MSG_ECHO) == 2; }));
    EXPECT_EQ(extra.CountType(MSG_ECHO), 2u);
}

// Links 0 to 1 to 2 and leaves probe 3 unlinked, so a message that follows the links reaches
// probes 1 and 2 once each.
TEST_F(ControllerTest, StartStopSdpAndTunerTravelDownstreamFromNodeZero) {
    Start();
    for (const char* line :
         {"begingraph", "add controlprobe", "add controlprobe", "add controlprobe", "link 0 1", "link 1 2"})
        main->PostText(line);
    Run("start");
    for (const char* line : {"stop", "sdp", "showtuner", "hidetuner"}) main->PostText(line);
    // "hidetuner" was posted last, so its arrival at both probes means the earlier commands have
    // passed. ASSERT keeps the loops below from using a null probe.
    ASSERT_TRUE(WaitFor([&] {
        return Probe(1) && Probe(2) && Probe(1)->counts[MSG_HIDE_TUNER] == 1 && Probe(2)->counts[MSG_HIDE_TUNER] == 1;
    }));
    for (int id : {1, 2})
        for (int type : {MSG_START, MSG_STOP, MSG_SDP, MSG_SHOW_TUNER, MSG_HIDE_TUNER})
            EXPECT_EQ(Probe(id)->counts[type], 1) << id << " " << type;
    // Only start, stop and sdp are checked against the unlinked probe; the test says nothing about
    // tuner messages there.
    for (int type : {MSG_START, MSG_STOP, MSG_SDP}) EXPECT_EQ(Probe(3)->counts[type], 0);
}

TEST_F(ControllerTest, MonitoringStatisticsAndListingsAreBroadcast) {
    Start();
    Run("begingraph");
    EXPECT_EQ(listener.LastListing(), "[0] Graph Controller Head\r\n");
    // The true goes with heap data that the message takes over. False is used where the sender
    // keeps the object, as with &extra above.
    main->GetGraph()->Post(MSG_MONITOR, new CMediaPacket(8), true, ROUTE_LOCAL);
    main->GetGraph()->Post(MSG_FRAME_TIME, new CMediaPacket(0), true, ROUTE_LOCAL);
    main->GetGraph()->Post(MSG_STATISTICS, new StatisticsRecord{3, 1, 5, 6}, true, ROUTE_LOCAL);
    EXPECT_TRUE(WaitFor([&] {
        return listener.CountType(MSG_MONITOR) == 1 && listener.CountType(MSG_FRAME_TIME) == 1 &&
               listener.CountType(MSG_STATISTICS) == 1;
    }));
    // The graph's construction and each "begingraph" report that no tuner is present.
    EXPECT_EQ(listener.TunerReports(), (std::vector<int>{0, 0}));
}

// Pins the result codes: 0 for a command carried out, -1 for one that failed, 1 for a word it does
// not know. Known words such as "startsnmp" can return 1 as well, so 1 alone does not prove a word
// unknown.
TEST_F(ControllerTest, CommandResults) {
    Start();
    // ExecuteCommand runs on the test's thread, so the start has to be finished before the calls
    // below.
    Settle();
    EXPECT_EQ(main->ExecuteCommand("nosuchword"), 1);
    EXPECT_EQ(main->ExecuteCommand("error ERROR: something"), 1);
    EXPECT_EQ(main->ExecuteCommand("generate"), -1);
    EXPECT_EQ(main->ExecuteCommand("inout"), -1);
    EXPECT_EQ(main->ExecuteCommand("echo"), 0);
    EXPECT_EQ(main->ExecuteCommand("printf"), 0);
    EXPECT_EQ(main->ExecuteCommand("startsnmp"), 1);
    EXPECT_EQ(main->ExecuteCommand("opentelnet 0"), 0);
    EXPECT_EQ(main->ExecuteCommand("begingraph"), 0);
    EXPECT_EQ(main->ExecuteCommand("stop"), 0);
    EXPECT_EQ(main->ExecuteCommand("exec missing.orv"), -1);
    EXPECT_EQ(main->ExecuteCommand("exec"), -1);  // the scripts folder itself is no script
}

// Without a graph the listed commands return -1, while "start" still returns 0.
TEST_F(ControllerTest, CloseDeletesTheGraphAndGraphCommandsThenFail) {
    Start();
    main->Post(MSG_CLOSE, nullptr, false, ROUTE_LOCAL);
    ASSERT_TRUE(WaitFor([&] { return main->GetGraph() == nullptr; }));
    for (const char* line :
         {"begingraph", "add none", "link 0 1", "msg 1 init", "stop", "sdp", "showtuner", "hidetuner"})
        EXPECT_EQ(main->ExecuteCommand(line), -1) << line;
    EXPECT_EQ(main->ExecuteCommand("start"), 0);
}

TEST_F(ControllerTest, LastScriptNamesTheLastScriptThatOpened) {
    home.Write("scripts/demo.orv", "# nothing\n");
    Start();
    main->PostText("lastscript");
    EXPECT_TRUE(WaitPrinted("Script: none"));
    main->PostText("exec demo.orv");
    // This script does not open, so the name of the one before it must stay. "lastscript" and
    // "lastexec" print the same line.
    main->PostText("exec missing.orv");
    main->PostText("lastexec");
    EXPECT_TRUE(WaitPrinted("Script: demo.orv"));
}

TEST_F(ControllerTest, MainPrintfPostsThroughTheSingletonAndCutsAt64KiB) {
    Start();
    EXPECT_EQ(COrvanteMain::GetSingleton(), main.get());
    EXPECT_EQ(MainPrintf("%d apples", 3), 0);
    EXPECT_TRUE(WaitPrinted("3 apples"));
    std::string longText(70000, 'x');
    EXPECT_EQ(MainPrintf("%s", longText.c_str()), 0);
    EXPECT_TRUE(WaitFor([&] { return listener.Printed().size() == 2; }));
    // The limit is 64 KiB less 8: 65536 - 8 = 65528 of the 70000 characters arrive, and MainPrintf
    // still returned 0 for the cut text.
    EXPECT_EQ(listener.Printed()[1], std::string(65528, 'x'));
    main.reset();
    EXPECT_EQ(COrvanteMain::GetSingleton(), nullptr);
    EXPECT_EQ(MainPrintf("after"), -1);
}

// MainPrintf must keep going to the first controller both while a second one exists and after the
// second is destroyed.
TEST_F(ControllerTest, SecondControllerDoesNotReplaceTheSingleton) {
    Start();
    Recorder secondListener;
    auto second = std::make_unique<COrvanteMain>(home.Folder(), &secondListener);
    EXPECT_EQ(COrvanteMain::GetSingleton(), main.get());
    MainPrintf("to the first");
    EXPECT_TRUE(WaitPrinted("to the first"));
    second.reset();
    EXPECT_EQ(COrvanteMain::GetSingleton(), main.get());
    MainPrintf("still the first");
    EXPECT_TRUE(WaitPrinted("still the first"));
    // The error text was run as a command and ignored: nothing printed it.
    for (const auto& p : listener.Printed()) EXPECT_EQ(p.find("ERROR"), std::string::npos);
    EXPECT_TRUE(secondListener.Printed().empty());
}

TEST_F(ControllerTest, ShutdownBroadcastsAndLeavesNoThreadOrLogBehind) {
    home.Write("inputs/sources.cfg", "selecteddevice=test\nfile=\n");
    // Taken before Start and compared as a difference, because other parts of the test program may
    // have registered threads too.
    int threadsBefore = RegisteredThreadCount();
    Start();
    for (const char* line :
         {"begingraph", "addselectedsource", "add none", "link 0 1", "link 1 2", "start", "opentelnet 0", "startsnmp"})
        main->PostText(line);
    // Monitoring shows that the graph is really running, so the shutdown below happens under load.
    EXPECT_TRUE(WaitFor([&] { return listener.CountType(MSG_MONITOR) > 0; }));
    Settle();
    // The fixture's listener plus one each for the console and the status component.
    EXPECT_EQ(main->ListenerCount(), 3);
    main.reset();
    EXPECT_TRUE(WaitFor([&] { return listener.CountType(MSG_SHUTDOWN) == 1; }));
    // The console and the status component end themselves on a thread of their own.
    EXPECT_TRUE(WaitFor([&] { return RegisteredThreadCount() == threadsBefore; }));
    EXPECT_TRUE(std::filesystem::is_directory(home.Path() + "/log"));
}

std::atomic<int> g_dialogCalls{0};
std::string g_dialogWord;
void RecordDialog(COrvanteMain*, const char* word) {
    // The word is a plain string, so it is written before the atomic counter goes up; a test that
    // has seen the new count can then read it.
    g_dialogWord = word;
    ++g_dialogCalls;
}

TEST_F(ControllerTest, GenerateAndInoutRunTheWindowsDialogsOnTheControllerThread) {
    Start();
    Settle();
    COrvanteMain::SetDialogRunner(&RecordDialog);
    main->PostText("inout");
    EXPECT_TRUE(WaitFor([&] { return g_dialogCalls == 1; }));
    Settle();
    EXPECT_EQ(g_dialogWord, "inout");
    // The runner is static and would otherwise stay for later tests. Without one the command fails
    // with -1 and the count stays at 1.
    COrvanteMain::SetDialogRunner(nullptr);
    EXPECT_EQ(main->ExecuteCommand("generate"), -1);
    EXPECT_EQ(g_dialogCalls, 1);
}

TEST(ControllerFolders, FoldersLieBeneathTheHomeFolder) {
    graphtest::ShortSleepClock clock;
    TempDir home;
    COrvanteMain main(home.Path());  // without the trailing "/"
    EXPECT_EQ(main.GetHomeFolder(), home.Path() + "/");
    EXPECT_EQ(main.GetScriptsFolder(), home.Path() + "/scripts/");
    EXPECT_EQ(main.GetInputsFolder(), home.Path() + "/inputs/");
    EXPECT_EQ(main.GetLogFolder(), home.Path() + "/log/");
    EXPECT_EQ(main.GetOutputFolder(), home.Path() + "/output/");
    std::string exe = COrvanteMain::ExecutableFolder();
    // The name is appended directly, so ExecutableFolder must end in a separator, and the test
    // program must be called orv_engine_tests.
    EXPECT_TRUE(std::filesystem::exists(exe + "orv_engine_tests")) << exe;
}

}  // namespace

namespace {
// The mutex guards both flags: g_holding is set by the test to keep the dialog open, g_held by the
// dialog once it has been entered.
std::mutex g_holdMutex;
std::condition_variable g_holdChanged;
bool g_holding = false;
bool g_held = false;
// A dialog that stays open until the test closes it: the controller's worker takes nothing meanwhile.
void HoldingDialog(COrvanteMain*, const char*) {
    std::unique_lock<std::mutex> lock(g_holdMutex);
    g_held = true;
    g_holdChanged.notify_all();
    // Waiting gives up the mutex, which lets the test take it to clear g_holding. Both sides share
    // one condition variable, hence the predicates.
    g_holdChanged.wait(lock, [] { return !g_holding; });
}

// Picture or sound is told by the packet's format alone; the message type is the same for both.
CMessage MonitorPacket(bool sound) {
    auto* packet = new CMediaPacket(8);
    packet->format = sound ? MEDIA_FORMAT_PCM_MONO_16000 : MEDIA_FORMAT_YUV420P;
    return CMessage(MSG_MONITOR, packet, true, ROUTE_LOCAL);
}

// Prints when it hands on what it holds at the stop, and when it is deleted.
class ShutdownTalker : public CGraphNode {
public:
    ~ShutdownTalker() override {
        // Once the worker has ended no flush can run any more, so the line about deletion cannot
        // come before the one about the flush.
        StopWorker();
        MainPrintf("talker deleted\n");
    }
    int OnMessage(CMessage msg) override {
        if (msg.type == MSG_FLUSH) MainPrintf("talker flushed\n");
        return 0;
    }
    const char* GetName() override { return "Shutdown talker"; }
};
}  // namespace

// Monitoring that finds the controller's queue full is counted by its kind: pictures apart from
// sound buffers. The newest of each still goes out.
TEST_F(ControllerTest, MonitoringPastAFullQueueIsCountedByKind) {
    listener.HoldUpTo(4096);
    Start();
    Settle();
    g_holding = true;
    g_held = false;
    COrvanteMain::SetDialogRunner(&HoldingDialog);
    main->PostText("generate");
    {
        std::unique_lock<std::mutex> lock(g_holdMutex);
        // Posting must wait until the worker is inside the dialog. Earlier, it could still take
        // messages out, and the queue would not fill to a known level.
        ASSERT_TRUE(g_holdChanged.wait_for(lock, std::chrono::seconds(30), [] { return g_held; }));
    }
    // These pictures fill the queue exactly and are all accepted. Of the 50 sound buffers after
    // them each newer one replaces the last, so 49 are dropped; of the 30 further pictures, 29.
    for (int i = 0; i < CMessageReceiverBase::kQueueLimit; ++i) EXPECT_EQ(main->PostMessage(MonitorPacket(false)), 0);
    for (int i = 0; i < 50; ++i) main->PostMessage(MonitorPacket(true));
    for (int i = 0; i < 30; ++i) main->PostMessage(MonitorPacket(false));
    {
        std::lock_guard<std::mutex> lock(g_holdMutex);
        g_holding = false;
        g_holdChanged.notify_all();
    }
    const std::string line = "message queue full: COrvanteMain dropped 29 monitor pictures, 49 monitor sound buffers\n";
    EXPECT_TRUE(WaitPrinted(line)) << (listener.Printed().empty() ? "" : listener.Printed().back());
    Settle();
    // The queue's 128, then the newest picture and the newest sound buffer.
    EXPECT_EQ(listener.CountType(MSG_MONITOR), size_t(CMessageReceiverBase::kQueueLimit + 2));
    COrvanteMain::SetDialogRunner(nullptr);
}

// What the nodes print while the program shuts down (handing on what they hold, being deleted)
// reaches the listeners before the controller is gone.
TEST_F(ControllerTest, LinesPrintedWhileItShutsDownReachTheListeners) {
    // Under the probe's word, which the registry's other users know as a test's own.
    CNodeFactory::Register("controlprobe", &CreateNode<ShutdownTalker>);
    Start();
    Run("begingraph");
    Run("add controlprobe");
    // The node already exists, since Run settled, so the word can be given back to ControlProbe
    // before the checks.
    CNodeFactory::Register("controlprobe", &CreateNode<ControlProbe>);
    main.reset();
    EXPECT_TRUE(WaitPrinted("talker flushed\n"));
    EXPECT_TRUE(WaitPrinted("talker deleted\n"));
    const auto printed = listener.Printed();
    // Gives the position of the first match, or the list's size if there is none; a result below
    // the size therefore means the line was printed.
    auto at = [&](const std::string& text) {
        return std::find(printed.begin(), printed.end(), text) - printed.begin();
    };
    EXPECT_LT(at("talker flushed\n"), static_cast<long>(printed.size()));
    EXPECT_LT(at("talker deleted\n"), static_cast<long>(printed.size()));
    EXPECT_LT(at("talker flushed\n"), at("talker deleted\n"));
}
