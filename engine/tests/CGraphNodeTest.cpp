/*
 * Checks which nodes a message reaches, and in what order, when it is posted to linked CGraphNode
 * objects. A TestNode writes its id to a shared RouteLog once the base class's PostMessage has
 * returned; that call forwards a routed message before it returns, so the nodes further along the
 * route are logged first. The log is therefore complete when the post returns and is compared at
 * once, while the counters rise later on the workers and are waited for.
 */
#include "engine/core/CGraphNode.h"
#include "testsupport/TestReceivers.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Records, in one list shared by all nodes of a test, the id of each node at the moment a
// routed post has been queued there; counts what its worker handles.
struct RouteLog {
    std::mutex mutex;
    std::vector<int> queued;
    std::vector<int> Get() {
        std::lock_guard<std::mutex> lock(mutex);
        return queued;
    }
};

class TestNode : public CGraphNode {
public:
    TestNode(int nodeId, RouteLog* log, Gate* gate = nullptr) : m_log(log), m_gate(gate) { id = nodeId; }
    // Ends the worker while the counters and the pointers OnMessage uses still exist; a base class
    // destructor would run after they are gone.
    ~TestNode() override { StopWorker(); }
    int PostMessage(CMessage msg) override {
        int result = CGraphNode::PostMessage(msg);
        if (m_log && msg.type != MSG_TEXT) {
            // The lock is taken after the base call, not around it: a routed post enters the
            // neighbours' PostMessage on this same thread, and they lock the same mutex, which is
            // not recursive.
            std::lock_guard<std::mutex> lock(m_log->mutex);
            m_log->queued.push_back(id);
        }
        return result;
    }
    int OnMessage(CMessage msg) override {
        // Only the first message waits at the gate. m_started is set before the wait, so a test
        // that sees it knows the worker is held in here and takes nothing more from the queue.
        if (m_gate && !m_passed) {
            m_started = true;
            m_gate->Wait();
            m_passed = true;
        }
        if (msg.type == MSG_ECHO) ++echoes;
        if (msg.type == MSG_TEXT) ++texts;
        return 0;
    }
    const char* GetName() override { return "test node"; }
    std::atomic<int> echoes{0};
    std::atomic<int> texts{0};
    std::atomic<bool> m_started{false};

private:
    RouteLog* m_log;
    Gate* m_gate;
    bool m_passed = false;
};

// A link is two entries, one in each node's list, and each call makes one. A failed ASSERT_EQ
// leaves this helper only, so the test itself goes on.
void Link(CGraphNode& from, CGraphNode& to) {
    ASSERT_EQ(from.AddOutput(&to), 0);
    ASSERT_EQ(to.AddInput(&from), 0);
}

std::vector<std::unique_ptr<TestNode>> MakeNodes(int n, RouteLog* log) {
    std::vector<std::unique_ptr<TestNode>> nodes;
    for (int i = 0; i < n; ++i) nodes.push_back(std::make_unique<TestNode>(i, log));
    return nodes;
}

TEST(CGraphNode, DownstreamRouteIsDepthFirstAlongAChain) {
    RouteLog log;
    auto n = MakeNodes(3, &log);
    Link(*n[0], *n[1]);
    Link(*n[1], *n[2]);
    EXPECT_EQ(n[0]->Post(MSG_ECHO, nullptr, false, ROUTE_DOWNSTREAM), 0);
    EXPECT_EQ(log.Get(), (std::vector<int>{2, 1, 0}));
    for (auto& node : n) EXPECT_TRUE(WaitFor([&] { return node->echoes == 1; }));
}

TEST(CGraphNode, UpstreamRouteFollowsTheInputs) {
    RouteLog log;
    auto n = MakeNodes(3, &log);
    Link(*n[0], *n[1]);
    Link(*n[1], *n[2]);
    EXPECT_EQ(n[2]->Post(MSG_ECHO, nullptr, false, ROUTE_UPSTREAM), 0);
    EXPECT_EQ(log.Get(), (std::vector<int>{0, 1, 2}));
    // Local messages stay at the node.
    EXPECT_EQ(n[1]->Post(MSG_ECHO, nullptr, false, ROUTE_LOCAL), 0);
    EXPECT_EQ(log.Get(), (std::vector<int>{0, 1, 2, 1}));
}

TEST(CGraphNode, DiamondDeliversOncePerPath) {
    RouteLog log;
    auto n = MakeNodes(4, &log);
    Link(*n[0], *n[1]);
    Link(*n[0], *n[2]);
    Link(*n[1], *n[3]);
    Link(*n[2], *n[3]);
    int before = CountedFrees();
    // Node 0 forwards to 1, which forwards to 3: 3 and 1 are logged. Then 2 forwards to 3 again: 3
    // and 2, and node 0 comes last. The five queued copies share one payload.
    n[0]->PostMessage(CountedMessage(1, ROUTE_DOWNSTREAM));
    EXPECT_EQ(log.Get(), (std::vector<int>{3, 1, 3, 2, 0}));
    ASSERT_TRUE(WaitFor([&] { return n[3]->QueuedCount() == 0 && n[0]->QueuedCount() == 0; }));
    // Destroying the nodes stops their workers, so no copy is still being handled when the frees
    // are counted.
    n.clear();
    EXPECT_EQ(CountedFrees() - before, 1);
}

TEST(CGraphNode, LinkedTwiceSendsTwiceAndListsTwice) {
    RouteLog log;
    auto n = MakeNodes(3, &log);
    Link(*n[0], *n[2]);
    Link(*n[0], *n[1]);
    Link(*n[0], *n[2]);
    // The 99 shows that GetOutputIds replaces what the vector held instead of appending to it.
    std::vector<int> ids = {99};
    n[0]->GetOutputIds(ids);
    EXPECT_EQ(ids, (std::vector<int>{2, 1, 2}));
    n[0]->SendToOutputs(CMessage(MSG_ECHO, nullptr, false, ROUTE_LOCAL));
    EXPECT_EQ(log.Get(), (std::vector<int>{2, 1, 2}));
    EXPECT_TRUE(WaitFor([&] { return n[2]->echoes == 2 && n[1]->echoes == 1; }));
    EXPECT_EQ(n[0]->echoes, 0);
}

TEST(CGraphNode, SendToNeighboursKeepsTheRoute) {
    RouteLog log;
    auto n = MakeNodes(4, &log);
    Link(*n[0], *n[1]);
    Link(*n[1], *n[2]);
    Link(*n[3], *n[1]);
    // ROUTE_LOCAL stops at the direct outputs; a routed message goes on beyond them.
    n[0]->SendToOutputs(CMessage(MSG_ECHO, nullptr, false, ROUTE_LOCAL));
    EXPECT_EQ(log.Get(), (std::vector<int>{1}));
    // The log is never emptied, so each expected list begins with the one before it. This call
    // adds 2 and then 1, as node 1 forwards before its id is logged.
    n[0]->SendToOutputs(CMessage(MSG_ECHO, nullptr, false, ROUTE_DOWNSTREAM));
    EXPECT_EQ(log.Get(), (std::vector<int>{1, 2, 1}));
    // The inputs are served in the order they were linked, 0 before 3, and node 1 itself gets
    // nothing.
    n[1]->SendToInputs(CMessage(MSG_ECHO, nullptr, false, ROUTE_LOCAL));
    EXPECT_EQ(log.Get(), (std::vector<int>{1, 2, 1, 0, 3}));
}

TEST(CGraphNode, NeighbourListsHoldSixteen) {
    RouteLog log;
    auto n = MakeNodes(18, &log);
    EXPECT_EQ(n[0]->AddOutput(nullptr), -1);
    EXPECT_EQ(n[0]->AddInput(nullptr), -1);
    for (int i = 1; i <= 16; ++i) {
        EXPECT_EQ(n[0]->AddOutput(n[i].get()), 0);
        EXPECT_EQ(n[0]->AddInput(n[i].get()), 0);
    }
    // Nodes 1 to 16 have filled both lists, so node 17 is one too many: -2 means full, where -1
    // above meant a null neighbour.
    EXPECT_EQ(n[0]->AddOutput(n[17].get()), -2);
    EXPECT_EQ(n[0]->AddInput(n[17].get()), -2);
    EXPECT_EQ(n[0]->OutputCount(), 16);
    EXPECT_EQ(n[0]->InputCount(), 16);
    std::vector<int> ids;
    n[0]->GetOutputIds(ids);
    ASSERT_EQ(ids.size(), 16u);
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids.back(), 16);
}

TEST(CGraphNode, DownstreamWithoutOutputsQueuesOnlyForItself) {
    RouteLog log;
    auto n = MakeNodes(2, &log);
    Link(*n[1], *n[0]);
    EXPECT_EQ(n[0]->Post(MSG_ECHO, nullptr, false, ROUTE_DOWNSTREAM), 0);
    EXPECT_EQ(log.Get(), std::vector<int>{0});
    EXPECT_TRUE(WaitFor([&] { return n[0]->echoes == 1; }));
    EXPECT_EQ(n[1]->echoes, 0);
}

TEST(CGraphNode, FullQueueStillReturnsZeroAndNeighboursGetTheirCopies) {
    MainPrintfCapture printed;
    RouteLog log;
    Gate gate;
    // The nodes are declared after the log and the gate they point to, so they are destroyed
    // first.
    TestNode head(0, &log, &gate);
    TestNode out(1, &log);
    Link(head, out);
    ASSERT_EQ(head.PostText("block"), 0);
    ASSERT_TRUE(WaitFor([&] { return head.m_started.load(); }));
    // The worker is held with the first text, so these 128 stay queued and fill the queue. The
    // echo is then dropped at head, yet out gets its copy and Post returns 0; the drop shows only
    // in the printed line.
    for (int i = 0; i < 128; ++i) ASSERT_EQ(head.PostText("fill"), 0);
    EXPECT_EQ(head.Post(MSG_ECHO, nullptr, false, ROUTE_DOWNSTREAM), 0);
    EXPECT_TRUE(WaitFor([&] { return out.echoes == 1; }));
    EXPECT_EQ(printed.Lines(1), std::vector<std::string>{"printf message queue full: test node [0] dropped 1 echo\n"});
    gate.Open();
}

TEST(CGraphNode, RemovingLinks) {
    RouteLog log;
    auto n = MakeNodes(3, &log);
    Link(*n[0], *n[1]);
    Link(*n[0], *n[1]);
    Link(*n[0], *n[2]);
    // RemoveOutput takes out one entry, so of the two links to node 1 one is left: 3 entries
    // become 2. RemoveAllLinksTo then takes the rest.
    EXPECT_TRUE(n[0]->RemoveOutput(n[1].get()));
    EXPECT_EQ(n[0]->OutputCount(), 2);
    n[0]->RemoveAllLinksTo(n[1].get());
    std::vector<int> ids;
    n[0]->GetOutputIds(ids);
    EXPECT_EQ(ids, std::vector<int>{2});
    EXPECT_FALSE(n[0]->RemoveOutput(n[1].get()));
    // The removals on node 0 worked on its own lists, so node 1 still has an entry for it among
    // its inputs.
    EXPECT_TRUE(n[1]->RemoveInput(n[0].get()));
}

TEST(CGraphNode, RouteStopsWhereItReturnsToANodeOnItsPath) {
    // The graph refuses links that close a cycle; a node linked to itself directly must still
    // not recurse without end. (Longer cycles take neighbour mutexes in a cycle, which the
    // thread sanitizer reports, so only the self link is shown here.)
    auto n = MakeNodes(2, nullptr);
    Link(*n[0], *n[0]);
    Link(*n[0], *n[1]);
    Link(*n[1], *n[1]);
    // Each of the two posts queues one copy at each node, which makes 2 and 2. A copy handed over
    // by a self link would push a count higher.
    EXPECT_EQ(n[0]->Post(MSG_ECHO, nullptr, false, ROUTE_DOWNSTREAM), 0);
    EXPECT_EQ(n[1]->Post(MSG_ECHO, nullptr, false, ROUTE_UPSTREAM), 0);
    auto counts = [&] { return std::vector<int>{n[0]->echoes, n[1]->echoes}; };
    EXPECT_TRUE(WaitFor([&] { return counts() == std::vector<int>{2, 2}; }));
    // Every routed copy is queued before Post returns, so once a text queued behind them has been
    // handled no copy is left on its way.
    for (auto& node : n) ASSERT_EQ(node->PostText("mark"), 0);
    EXPECT_TRUE(WaitFor([&] { return n[0]->texts == 1 && n[1]->texts == 1; }));
    EXPECT_EQ(counts(), (std::vector<int>{2, 2}));
}

TEST(CGraphNode, RoutesFromManyThreads) {
    auto n = MakeNodes(4, nullptr);
    Link(*n[0], *n[1]);
    Link(*n[0], *n[2]);
    Link(*n[1], *n[3]);
    Link(*n[2], *n[3]);
    CMessageReceiverBase* previous = SetMainPrintfTarget(nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                if (t == 2)
                    n[3]->Post(MSG_ECHO, nullptr, false, ROUTE_UPSTREAM);
                else
                    n[0]->Post(MSG_ECHO, nullptr, false, ROUTE_DOWNSTREAM);
            }
        });
    for (auto& th : threads) th.join();
    // 40 downstream posts reach node 3 twice each; 20 upstream posts start there and reach
    // node 0 twice each. The counts stay below the queue limit even with no worker running.
    EXPECT_TRUE(WaitFor([&] { return n[3]->echoes == 100; }));
    EXPECT_TRUE(WaitFor([&] { return n[0]->echoes == 80; }));
    // The nodes and their workers go before the former printf target is put back.
    n.clear();
    SetMainPrintfTarget(previous);
}

}  // namespace
