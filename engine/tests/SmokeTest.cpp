/*
 * Posts one text to a minimal node and checks that its worker hands it to OnMessage once.
 */
#include "engine/CGraphNode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {
class CountingNode : public CGraphNode {
public:
    // Stops the worker while texts and this class's OnMessage still exist; the base destructor
    // would run too late.
    ~CountingNode() override { StopWorker(); }
    int OnMessage(CMessage msg) override {
        if (msg.type == MSG_TEXT) ++texts;
        return 0;
    }
    const char* GetName() override { return "counting"; }
    std::atomic<int> texts{0};
};
}  // namespace

TEST(Smoke, NodeHandlesPostedText) {
    CountingNode node;
    EXPECT_EQ(node.PostText("hello"), 0);
    for (int i = 0; i < 500 && node.texts == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(node.texts, 1);
}
