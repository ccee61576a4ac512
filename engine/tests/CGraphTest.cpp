/*
 * Drives a CGraph by command lines and direct calls and checks the listing, texts and messages it
 * sends to its controller, here a Recorder. GraphTest gives each test a fresh graph and an own
 * home folder. Run posts its lines, a show request and a sentinel to the graph's one queue, so the
 * listing has arrived once the sentinel has; what the graph passes on to other nodes is handled on
 * their workers and has to be waited for. Probe nodes show what was delivered and which nodes are
 * alive. The last test checks the factory's words without a graph.
 */
#include "engine/control/CGraph.h"

#include "encoding/processing/CAVCAudioResampler.h"
#include "encoding/processing/CAVCVideoResizer.h"
#include "encoding/nodes/CAudio0x21Encoder.h"
#include "encoding/processing/CFrameRateConverter.h"
#include "encoding/nodes/CH264EncoderNode.h"
#include "encoding/processing/CSmoothFeeder.h"
#include "encoding/nodes/CVideo0x12Encoder.h"
#include "encoding/nodes/CVideo0x13Encoder.h"
#include "encoding/nodes/CVideo0x15Encoder.h"
#include "kelstream/CFileWriter.h"
#include "kelstream/CKelHeaderWrapper.h"
#include "kelstream/CSendDataAggregator.h"
#include "upload/CQuessalComm.h"

#include "engine/core/CMediaPacket.h"
#include "engine/control/CNodeFactory.h"
#include "engine/core/MessagePayloads.h"
#include "app/RegisterAllNodes.h"
#include "engine/base/ThreadUtils.h"
#include "engine/tests/CGraphTestSupport.h"
#include "sources/CTemplate.h"
#include "sources/CTestAVSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <typeinfo>

using graphtest::kHead;
using graphtest::Recorder;
using graphtest::TempDir;
using graphtest::WaitFor;

namespace {

// Counts the probes of the whole process, so that a test sees a node really deleted and not just
// gone from the listing. Tests compare it with fixed numbers, which works because each test's
// graph is destroyed in TearDown.
std::atomic<int> g_probesAlive{0};

// Counts what reaches it; registered under a word of its own.
class Probe : public CGraphNode {
public:
    Probe() { ++g_probesAlive; }
    ~Probe() override {
        // The worker ends before the count falls and while lastText and its mutex still exist, as
        // OnMessage may be using them.
        StopWorker();
        --g_probesAlive;
    }
    int OnMessage(CMessage msg) override {
        if (msg.type == MSG_START) ++starts;
        if (msg.type == MSG_STOP) ++stops;
        // A text message may come without data, and a std::string must not be made from null. The
        // text is copied because the test's thread reads it after the message has been handled.
        if (msg.type == MSG_TEXT && msg.data) {
            std::lock_guard<std::mutex> lock(m);
            lastText = static_cast<const char*>(msg.data);
        }
        return 0;
    }
    const char* GetName() override { return "Probe"; }
    std::string LastText() {
        std::lock_guard<std::mutex> lock(m);
        return lastText;
    }
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    // Guards lastText only; the counters are atomic.
    std::mutex m;
    std::string lastText;
};

class GraphTest : public ::testing::Test {
protected:
    // The words have to be registered before a line is run, since add looks its word up in the
    // factory.
    void SetUp() override {
        RegisterAllNodes();
        CNodeFactory::Register("probe", &CreateNode<Probe>);
        graph = std::make_unique<CGraph>(&controller, home.Folder());
    }
    void TearDown() override { graph.reset(); }

    // Runs the lines on the graph's thread, then a show request, and returns its listing. The
    // sentinel behind them comes back only after everything they posted.
    std::string Run(const std::vector<std::string>& lines) {
        for (const auto& l : lines) graph->PostText(l.c_str());
        graph->Post(MSG_SHOWGRAPH, nullptr, false, ROUTE_LOCAL);
        Sync();
        return controller.LastListing();
    }
    // Sends a number of its own through the graph's queue and waits until the controller gets it,
    // by which time the graph has handled whatever was posted before. Other nodes may still have
    // messages waiting, so a test that looks at a probe uses WaitFor as well.
    void Sync() {
        intptr_t s = graphtest::NextSentinel();
        graph->Post(MSG_TUNER_PRESENT, graphtest::SentinelData(s), false, ROUTE_LOCAL);
        EXPECT_TRUE(controller.WaitSentinel(s));
    }
    size_t Listings() { return controller.ListingCount(); }
    // Gives null when the node is of another class.
    Probe* ProbeAt(int id) { return dynamic_cast<Probe*>(graph->GetNode(id)); }

    graphtest::ShortSleepClock clock;
    TempDir home;
    Recorder controller;
    // Declared last and so destroyed first, ahead of the controller it was given a pointer to.
    std::unique_ptr<CGraph> graph;
};

TEST_F(GraphTest, BeginGraphTwiceLeavesOnlyTheHead) {
    Run({"begingraph", "add probe", "add probe"});
    EXPECT_EQ(g_probesAlive, 2);
    // Run returns only after begingraph is done, so the count of living probes can be read at
    // once.
    EXPECT_EQ(Run({"begingraph"}), std::string(kHead) + "\r\n");
    EXPECT_EQ(g_probesAlive, 0);
    // The slots themselves are gone too; a deleted node would have left an empty one.
    EXPECT_EQ(graph->SlotCount(), 1);
}

TEST_F(GraphTest, AddNeedsTheExactTypeWordAndReportsTheId) {
    // One space ends the command word and the rest is taken as it stands: "add probe " asks for
    // "probe " and "add  probe" asks for " probe". Only the last line names a registered word, and
    // it gets id 1, as refusals use up no id.
    std::string listing = Run({"begingraph", "add probe ", "add  probe", "add nosuchword", "add probe"});
    EXPECT_EQ(listing, std::string(kHead) + "\r\n[1] Probe\r\n");
    WaitFor([&] { return controller.Texts().size() >= 4; });
    // Each refusal carries its line, and the list of type words follows the reason.
    const std::vector<std::string> starts{
        "printf add probe : refused: unknown node type \"probe \" (types: ",
        "printf add  probe: refused: unknown node type \" probe\" (types: ",
        "printf add nosuchword: refused: unknown node type \"nosuchword\" (types: ", "printf added probe [1]"};
    const std::vector<std::string> texts = controller.Texts();
    ASSERT_EQ(texts.size(), starts.size());
    // Only the beginning is compared, since the type words that follow depend on what is
    // registered.
    for (size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(texts[i].rfind(starts[i], 0), 0u) << texts[i];
    // The search starts behind the compared beginning, because the refused word in it contains
    // "probe" as well.
    EXPECT_NE(texts[0].find("probe", starts[0].size()), std::string::npos) << "the type words list probe";
}

TEST_F(GraphTest, DeletedSlotStaysEmptyAndIdsAreNotReused) {
    Run({"begingraph", "add probe", "add probe"});
    // The slot is kept and listed as (empty), so a node's id stays equal to its place in the
    // listing. The next add therefore gets 3, not the free 1.
    EXPECT_EQ(Run({"delete 1"}), std::string(kHead) + "\r\n(empty)\r\n[2] Probe\r\n");
    EXPECT_EQ(Run({"add probe"}), std::string(kHead) + "\r\n(empty)\r\n[2] Probe\r\n[3] Probe\r\n");
    EXPECT_EQ(g_probesAlive, 2);
    // "destroy" is the same word; node 0, empty slots and missing ids are refused.
    EXPECT_EQ(Run({"destroy 2", "delete 0", "delete 1", "delete 99", "delete -1", "delete x"}),
              std::string(kHead) + "\r\n(empty)\r\n(empty)\r\n[3] Probe\r\n");
    EXPECT_EQ(g_probesAlive, 1);
}

TEST_F(GraphTest, DeleteRemovesEveryLinkOfTheNode) {
    Run({"begingraph", "add probe", "add probe", "add probe", "link 0 1", "link 1 2", "link 2 3", "link 1 3"});
    // The numbers behind a name are the node's outputs. With node 2 go the links 1 to 2 and 2 to
    // 3, while 0 to 1 and 1 to 3 stay.
    EXPECT_EQ(Run({"delete 2"}), std::string(kHead) + " 1\r\n[1] Probe 3\r\n(empty)\r\n[3] Probe\r\n");
    // The listing shows outputs only, so the input side is read from the node.
    std::vector<int> ins;
    graph->GetNode(3)->GetInputIds(ins);
    EXPECT_EQ(ins, std::vector<int>{1});
}

TEST_F(GraphTest, LinkRefusesBadIdsSelfLinksCyclesAndFullLists) {
    Run({"begingraph", "add probe", "add probe"});
    std::string plain = std::string(kHead) + "\r\n[1] Probe\r\n[2] Probe\r\n";
    EXPECT_EQ(Run({"link 0 9", "link -1 1", "link 1", "link a b", "link 1 1"}), plain);
    // The first two lines make the chain 0, 1, 2. A link from 2 to 0 or from 2 to 1 would close a
    // cycle, so both are refused.
    EXPECT_EQ(Run({"link 0 1", "link 1 2", "link 2 0", "link 2 1"}),
              std::string(kHead) + " 1\r\n[1] Probe 2\r\n[2] Probe\r\n");
    // A refused link must not leave half of itself behind: node 0 has no input entry from node 2.
    EXPECT_EQ(graph->GetNode(0)->InputCount(), 0);

    // 15 more outputs fill node 1's list; the 17th link changes neither side.
    std::vector<std::string> lines;
    for (int i = 3; i <= 19; ++i) lines.push_back("add probe");
    // Ids 3 to 17 are 15 links, and with the link to node 2 made above node 1 has 16. Nodes 18 and
    // 19 exist, so the link to 18 can fail only because the list is full.
    for (int i = 3; i <= 17; ++i) lines.push_back("link 1 " + std::to_string(i));
    Run(lines);
    EXPECT_EQ(graph->GetNode(1)->OutputCount(), 16);
    Run({"link 1 18"});
    EXPECT_EQ(graph->GetNode(1)->OutputCount(), 16);
    EXPECT_EQ(graph->GetNode(18)->InputCount(), 0);
}

TEST_F(GraphTest, FullInputListRefusesTheLinkOnBothSides) {
    std::vector<std::string> lines{"begingraph"};
    for (int i = 0; i < 18; ++i) lines.push_back("add probe");
    for (int i = 1; i <= 16; ++i) lines.push_back("link " + std::to_string(i) + " 18");
    lines.push_back("link 17 18");
    Run(lines);
    EXPECT_EQ(graph->GetNode(18)->InputCount(), 16);
    // Node 17 had room in its own output list, but the input list of node 18 was full, so the
    // output entry must not be there either.
    EXPECT_EQ(graph->GetNode(17)->OutputCount(), 0);
}

// A second link of the same pair would hand every message over twice: it is refused, and the
// one link stays.
TEST_F(GraphTest, LinkTwiceIsRefusedAndUnlinkRemovesTheOneLink) {
    Run({"begingraph", "add probe", "add probe"});
    EXPECT_EQ(Run({"link 1 2", "link 1 2"}), std::string(kHead) + "\r\n[1] Probe 2\r\n[2] Probe\r\n");
    EXPECT_EQ(graph->Link(1, 2), -1);
    EXPECT_EQ(graph->GetNode(2)->InputCount(), 1);
    // Unlink answers 0 when exactly one entry went, 1 when it was another number, here none, and
    // -1 for an id without a node, here 9.
    EXPECT_EQ(graph->Unlink(1, 2), 0);
    EXPECT_EQ(graph->Unlink(1, 2), 1);  // nothing was there
    EXPECT_EQ(graph->Link(1, 2), 0);
    EXPECT_EQ(graph->Unlink(1, 2), 0);
    EXPECT_EQ(graph->Unlink(1, 9), -1);
}

// Unlink still removes every entry, should a list ever hold one twice.
TEST_F(GraphTest, UnlinkRemovesEveryEntryOfThePair) {
    Run({"begingraph", "add probe", "add probe"});
    CGraphNode* a = graph->GetNode(1);
    CGraphNode* b = graph->GetNode(2);
    // The doubled entries are put in at the nodes directly, because the graph's own Link refuses a
    // second link of a pair.
    a->AddOutput(b);
    a->AddOutput(b);
    b->AddInput(a);
    b->AddInput(a);
    EXPECT_EQ(graph->Unlink(1, 2), 1);  // two entries went: not "exactly one"
    EXPECT_EQ(a->OutputCount(), 0);
    EXPECT_EQ(b->InputCount(), 0);
}

// Lines that would make less or more than was asked get one line each and change nothing: a
// third id ("link 1 2 3" made 1 to 2 alone), a second link of a pair (every message went
// twice), an unlink of a pair never linked, and a msg without a text.
TEST_F(GraphTest, MistakesThatLoseOrDoubleWorkGetOneLine) {
    struct Case {
        const char* line;
        const char* printed;  // the whole text the controller gets
        const char* outputs;  // node 1's line of the listing afterwards
    };
    // The cases run in this order on one graph. The first "link 1 2" is accepted without a text,
    // hence the null, and the cases after it find that link in place, so moving a case changes
    // what the others expect.
    const Case cases[] = {
        {"link 1 2 3",
         "printf link 1 2 3: refused: \"3\" is one word too many: give link FROM TO, two node ids, as in: link 1 2 "
         "(one line per link)",
         "[1] Probe"},
        {"unlink 1 2 x",
         "printf unlink 1 2 x: refused: \"x\" is one word too many: give unlink FROM TO, two node ids, as in: unlink 1 "
         "2 (one line per link)",
         "[1] Probe"},
        {"unlink 1 2",
         "printf unlink 1 2: refused: node 1 has no link to node 2: give a link the listing shows: each node's "
         "outputs follow its name",
         "[1] Probe"},
        {"msg 2", "printf msg 2: refused: no text for node 2: give msg ID TEXT, as in: msg 2 init", "[1] Probe"},
        {"msg 2 ", "printf msg 2 : refused: no text for node 2: give msg ID TEXT, as in: msg 2 init", "[1] Probe"},
        {"link 1 2", nullptr, "[1] Probe 2"},
        {"link 1 2",
         "printf link 1 2: refused: node 1 is linked to node 2 already, and a second link would hand it every "
         "message twice",
         "[1] Probe 2"},
        {"link 1 2 # to the encoder", "printf link 1 2 # to the encoder: refused: \"#\" is one word too many: give link "
                                      "FROM TO, two node ids, as in: link 1 2 (one line per link)",
         "[1] Probe 2"},
    };
    Run({"begingraph", "add probe", "add probe", "add probe"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const size_t before = controller.Texts().size();
        const std::string listing = Run({c.line});
        const std::vector<std::string> texts = controller.Texts();
        // The exact count also catches a second text for one line, and a text for a line that
        // should pass silently.
        ASSERT_EQ(texts.size(), before + (c.printed ? 1 : 0));
        if (c.printed) {
            EXPECT_EQ(texts.back(), c.printed);
        }
        // The line ends on both sides make this match a whole line; without them "[1] Probe" would
        // be found in "[1] Probe 2" as well.
        EXPECT_NE(listing.find(std::string("\r\n") + c.outputs + "\r\n"), std::string::npos) << listing;
        // "link 1 2 3" must not reach node 3 in any way.
        EXPECT_EQ(graph->GetNode(3)->InputCount(), 0);
        // The input side of node 2 has to agree with what the listing shows for node 1, so a link
        // is on both sides or on neither.
        EXPECT_EQ(graph->GetNode(2)->InputCount(), listing.find("[1] Probe 2") != std::string::npos ? 1 : 0);
    }
    EXPECT_EQ(ProbeAt(2)->LastText(), "");
}

TEST_F(GraphTest, UnlinkCommandRemovesAllEntries) {
    Run({"begingraph", "add probe", "add probe", "link 1 2"});
    EXPECT_EQ(Run({"unlink 1 2"}), std::string(kHead) + "\r\n[1] Probe\r\n[2] Probe\r\n");
    EXPECT_EQ(graph->GetNode(2)->InputCount(), 0);
}

TEST_F(GraphTest, MsgHandsTheTextToOneNodeAndRefusesBadIds) {
    Run({"begingraph", "add probe", "add none"});
    size_t before = Listings();
    // The ids in use are 0 to 2, so 7 and 3 name no node. The others have no id, a second space
    // before it, a word, a negative number, or more digits than an id can have.
    for (const char* line :
         {"msg 7 init", "msg 3 init", "msg", "msg  1 init", "msg x init", "msg -1 init", "msg 1234567890123456 init"})
        EXPECT_EQ(graph->ExecuteCommand(line), -1) << line;
    // A refused msg brings no listing.
    EXPECT_EQ(Listings(), before);

    // The node gets what follows the id and its space, here "init 5 6", with the spaces inside
    // kept. The nodes handle it on their own workers, so the results are waited for.
    Run({"msg 1 init 5 6", "msg 2 init"});
    EXPECT_TRUE(WaitFor([&] { return ProbeAt(1)->LastText() == "init 5 6"; }));
    auto* tmpl = dynamic_cast<CTemplate*>(graph->GetNode(2));
    ASSERT_NE(tmpl, nullptr);
    EXPECT_TRUE(WaitFor([&] { return tmpl->IsInitialised(); }));
}

TEST_F(GraphTest, NothingIsListedBeforeTheFirstBeginGraph) {
    // A link that cannot be made still answers 0 here, while a msg to a missing node answers -1.
    EXPECT_EQ(graph->ExecuteCommand("link 0 1"), 0);
    EXPECT_EQ(graph->ExecuteCommand("msg 0 init"), -1);
    EXPECT_EQ(graph->ShowGraph(), -1);
    EXPECT_EQ(Listings(), 0u);
    // Without the head, nodes take ids from 0.
    EXPECT_EQ(Run({"add probe"}), "[0] Probe\r\n");
}

TEST_F(GraphTest, SuppressedUpdatesForms) {
    Run({"begingraph"});
    size_t before = Listings();
    EXPECT_EQ(graph->ExecuteCommand("supressgraphupdates on"), 0);
    EXPECT_TRUE(graph->UpdatesSuppressed());
    graph->ExecuteCommand("add probe");
    // While updates are suppressed ShowGraph answers 1 and the added probe is not listed yet.
    EXPECT_EQ(graph->ShowGraph(), 1);
    graph->ExecuteCommand("supressgraphupdates");  // toggles off, and lists at once
    EXPECT_FALSE(graph->UpdatesSuppressed());
    EXPECT_TRUE(controller.WaitListings(before + 1));
    graph->ExecuteCommand("supressgraphupdates");  // toggles on
    EXPECT_TRUE(graph->UpdatesSuppressed());
    graph->ExecuteCommand("supressgraphupdates 1");
    EXPECT_TRUE(graph->UpdatesSuppressed());
    // "yes" is not a word that turns suppression on, so it turns it off.
    graph->ExecuteCommand("supressgraphupdates yes");
    EXPECT_FALSE(graph->UpdatesSuppressed());
    graph->ExecuteCommand("supressgraphupdates on");
    graph->ExecuteCommand("supressgraphupdates off");
    EXPECT_FALSE(graph->UpdatesSuppressed());
    // Suppression went off three times, by the first bare word, by "yes" and by "off", and each
    // time brought one listing. The last one shows the probe that was added while updates were
    // suppressed.
    EXPECT_TRUE(controller.WaitListings(before + 3));
    EXPECT_EQ(controller.LastListing(), std::string(kHead) + "\r\n[1] Probe\r\n");
}

TEST_F(GraphTest, UnknownWordsAndOverlongWordsStillList) {
    Run({"begingraph"});
    size_t before = Listings();
    EXPECT_EQ(graph->ExecuteCommand("frobnicate 1 2"), 0);
    // These 40 characters are one word. It starts with begingraph but is not taken for it, and is
    // answered like the unknown word above.
    EXPECT_EQ(graph->ExecuteCommand("begingraphbegingraphbegingraphbegingraph"), 0);
    EXPECT_EQ(graph->ExecuteCommand(""), 0);
    EXPECT_TRUE(controller.WaitListings(before + 3));
}

TEST_F(GraphTest, StatisticsPassOncePerSequenceNumber) {
    auto post = [&](int node, int seq) {
        graph->Post(MSG_STATISTICS, new StatisticsRecord{node, seq, 10, 20}, true, ROUTE_LOCAL);
    };
    // The second 2 is not above the last number seen for node 4, so it is dropped.
    for (int seq : {1, 2, 2, 3}) post(4, seq);
    post(5, 1);    // another node has its own count
    post(300, 9);  // outside the table: dropped
    post(-1, 9);   // likewise
    post(4, -1);   // sign-extended, it is above everything so far, and passes
    post(4, 7);    // nothing is above it afterwards
    // A message without a record is passed over and adds nothing to the list.
    graph->Post(MSG_STATISTICS, nullptr, true, ROUTE_LOCAL);
    Sync();
    // Node 4 gives 1, 2 and 3, node 5 gives its 1, and the -1 is node 4's again.
    EXPECT_EQ(controller.Statistics(), (std::vector<int>{1, 2, 3, 1, -1}));
}

TEST_F(GraphTest, ControlGoesDownstreamAndMonitoringGoesToTheController) {
    Run({"begingraph", "add probe", "add probe", "add probe", "link 0 1", "link 1 2"});
    // Posted as local, the message stops at the graph, which itself sends it downstream from node
    // 0.
    graph->Post(MSG_START, nullptr, true, ROUTE_LOCAL);
    graph->Post(MSG_STOP, nullptr, true, ROUTE_LOCAL);
    // A routed message reaches the far end of a chain first.
    EXPECT_TRUE(WaitFor([&] { return ProbeAt(1)->stops == 1 && ProbeAt(2)->stops == 1; }));
    // At each probe the start was queued ahead of the stop, so once the stop has been counted this
    // count can be read without waiting.
    EXPECT_EQ(ProbeAt(1)->starts, 1);
    EXPECT_EQ(ProbeAt(2)->starts, 1);
    EXPECT_EQ(ProbeAt(3)->starts, 0);  // not reachable from node 0

    size_t before = controller.CountType(MSG_MONITOR);
    auto* packet = new CMediaPacket(16);
    // SendToInputs leaves node 2 itself out: the packet goes to node 1, on to node 0 and from
    // there to the controller. There is one path up the chain, so exactly one arrives.
    ProbeAt(2)->SendToInputs(CMessage(MSG_MONITOR, packet, true, ROUTE_UPSTREAM));
    EXPECT_TRUE(WaitFor([&] { return controller.CountType(MSG_MONITOR) == before + 1; }));
}

TEST_F(GraphTest, ClearReportsNoTuner) {
    // A new graph reports 0 without being asked, and the begingraph below adds the second 0.
    WaitFor([&] { return !controller.TunerReports().empty(); });
    EXPECT_EQ(controller.TunerReports(), std::vector<int>{0});
    Run({"begingraph"});
    EXPECT_EQ(controller.TunerReports(), (std::vector<int>{0, 0}));
}

TEST_F(GraphTest, AddSelectedSourceReadsTheNamedFileInTheInputsFolder) {
    home.Write("sources.cfg", "selecteddevice=test\nfile=\n");
    home.Write("other.cfg", "selecteddevice=none\n");
    home.Write("nothing.cfg", "selecteddevice=nosuchkind\n");
    // Four lines make one node: without a name sources.cfg is read, "none" and the unknown kind
    // add nothing, and the last file does not exist.
    Run({"begingraph", "addselectedsource", "addselectedsource other.cfg", "addselectedsource nothing.cfg",
         "addselectedsource missing.cfg"});
    EXPECT_EQ(controller.LastListing(), std::string(kHead) + "\r\n[1] Generated video and audio\r\n");
    // Only the missing file is an error; a kind that gives no source answers 0.
    EXPECT_EQ(graph->AddSelectedSource("missing.cfg"), -1);
    EXPECT_EQ(graph->AddSelectedSource("nothing.cfg"), 0);

    // The file is read again at each call, so the same name now gives a source.
    home.Write("other.cfg", "selecteddevice=test\n");
    EXPECT_EQ(Run({"addselectedsource other.cfg"}),
              std::string(kHead) + "\r\n[1] Generated video and audio\r\n[2] Generated video and audio\r\n");
    EXPECT_NE(dynamic_cast<CTestAVSource*>(graph->GetNode(2)), nullptr);
}

TEST_F(GraphTest, DeletingTheGraphDeletesEveryNodeAndThread) {
    // The fixture's graph goes first, so that the thread count taken next includes no thread of a
    // graph.
    graph.reset();
    int threadsBefore = RegisteredThreadCount();
    graph = std::make_unique<CGraph>(&controller, home.Folder());
    home.Write("sources.cfg", "selecteddevice=test\n");
    // The start travels downstream from node 0, so the source must be linked to it to be started.
    Run({"begingraph", "addselectedsource", "add probe", "link 0 1", "link 1 2"});
    graph->Post(MSG_START, nullptr, true, ROUTE_LOCAL);
    // Waits until the source really runs, so that the graph is deleted in the middle of work and
    // not while idle.
    EXPECT_TRUE(WaitFor([&] { return dynamic_cast<CTestAVSource*>(graph->GetNode(1))->IsRunning(); }));
    graph.reset();
    EXPECT_EQ(g_probesAlive, 0);
    EXPECT_EQ(RegisteredThreadCount(), threadsBefore);
}

// Each instance has the same signature, so the table can hold a check for any class as a plain
// function pointer. A null node gives false.
template <typename T>
bool IsA(CGraphNode* node) {
    return dynamic_cast<T*>(node) != nullptr;
}

// Every word of the factory table whose class is registered creates that class, and both words
// of a pair create the same class.
TEST(NodeFactoryTable, RegisteredWordsCreateTheirClasses) {
    RegisterAllNodes();
    struct Entry {
        const char* shortWord;
        const char* longWord;
        bool (*isClass)(CGraphNode*);  // null for a class not yet in the build
    };
    const Entry table[] = {
        {"frconv", "framerateconverter", &IsA<CFrameRateConverter>},
        {"avcconv", "audioconverter", &IsA<CAVCAudioResampler>},
        {"resizer", "videoresizer", &IsA<CAVCVideoResizer>},
        {"enc12", "videoencoder12", &IsA<CVideo0x12Encoder>},
        {"enc13", "videoencoder13", &IsA<CVideo0x13Encoder>},
        {"enc15", "videoencoder15", &IsA<CVideo0x15Encoder>},
        {"enc16", "videoencoder16", &IsA<CH264EncoderNode>},
        {"enc21", "audioencoder21", &IsA<CAudio0x21Encoder>},
        {"agg", "dataaggregator", &IsA<CSendDataAggregator>},
        {"kel", "kelwrapper", &IsA<CKelHeaderWrapper>},
        {"qcomm", "quessalupload", &IsA<CQuessalComm>},
        {"3gp", "encoder3gp", nullptr},
        {"smoother", nullptr, &IsA<CSmoothFeeder>},
        {"none", "template", &IsA<CTemplate>},
        {"fwri", "filewriter", &IsA<CFileWriter>},
    };
    for (const Entry& e : table) {
        for (const char* word : {e.shortWord, e.longWord}) {
            if (word == nullptr) continue;
            SCOPED_TRACE(word);
            std::unique_ptr<CGraphNode> node = CNodeFactory::Create(word);
            // An unregistered word gives null, and IsRegistered must say the same as Create for
            // each word.
            EXPECT_EQ(node != nullptr, CNodeFactory::IsRegistered(word));
            if (node && e.isClass) {
                EXPECT_TRUE(e.isClass(node.get()));
            }
        }
        if (e.longWord == nullptr) continue;
        std::unique_ptr<CGraphNode> a = CNodeFactory::Create(e.shortWord);
        std::unique_ptr<CGraphNode> b = CNodeFactory::Create(e.longWord);
        EXPECT_EQ(a != nullptr, b != nullptr) << e.shortWord << ": both words or neither";
        if (a && b) {
            // typeid of a reference to an object with virtual functions gives its actual class;
            // applied to the pointers it would compare their declared types, which are always
            // equal. It is also stricter than IsA, which accepts derived classes.
            CGraphNode& ra = *a;
            CGraphNode& rb = *b;
            EXPECT_TRUE(typeid(ra) == typeid(rb)) << e.shortWord;
            EXPECT_STREQ(a->GetName(), b->GetName());
        }
    }
    // The classes of this build are all registered.
    for (const char* word : {"none", "template"}) EXPECT_TRUE(CNodeFactory::IsRegistered(word));
    std::unique_ptr<CGraphNode> tmpl = CNodeFactory::Create("template");
    ASSERT_NE(tmpl, nullptr);
    EXPECT_STREQ(tmpl->GetName(), "Template node");
    // Words are matched exactly: another case or a trailing space makes a different word.
    EXPECT_EQ(CNodeFactory::Create("Template"), nullptr);
    EXPECT_EQ(CNodeFactory::Create("template "), nullptr);

    std::unique_ptr<CGraphNode> test = CNodeFactory::CreateSource("test", {});
    EXPECT_TRUE(IsA<CTestAVSource>(test.get()));
}

}  // namespace
