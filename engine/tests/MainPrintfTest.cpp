#include "engine/core/MainPrintf.h"
#include "testsupport/TestReceivers.h"

#include <gtest/gtest.h>

namespace {

TEST(MainPrintf, PostsAPrintfCommandToTheTarget) {
    MainPrintfCapture capture;
    EXPECT_EQ(MainPrintf("value %d of %s\r\n", 3, "four"), 0);
    EXPECT_EQ(capture.Lines(1), std::vector<std::string>{"printf value 3 of four\r\n"});
}

TEST(MainPrintf, WithoutTargetReturnsMinusOne) {
    CMessageReceiverBase* previous = SetMainPrintfTarget(nullptr);
    EXPECT_EQ(MainPrintf("lost"), -1);
    EXPECT_EQ(GetMainPrintfTarget(), nullptr);
    SetMainPrintfTarget(previous);
}

TEST(MainPrintf, LongTextIsCutToTheBuffer) {
    MainPrintfCapture capture;
    std::string big(100000, 'a');
    EXPECT_EQ(MainPrintf("%s", big.c_str()), 0);
    auto lines = capture.Lines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 64u * 1024 - 1);
    EXPECT_EQ(lines[0].rfind("printf aaa", 0), 0u);
}

}  // namespace
