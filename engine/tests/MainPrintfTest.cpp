/*
 * Checks how printed text reaches the current target as a "printf " command. MainPrintf formats
 * into a bounded buffer and cuts what does not fit, while MainPrintText passes a long text on
 * whole. The target and the count of dropped lines are shared across tests, so a test that sets
 * the target by hand puts the previous one back.
 */
#include "engine/core/MainPrintf.h"
#include "testsupport/TestReceivers.h"

#include <cstdio>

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
    // The buffer also holds the terminating null, and the prefix counts towards the limit: 65535
    // characters are 7 of "printf " and 65528 of the 100000 letters.
    EXPECT_EQ(lines[0].size(), 64u * 1024 - 1);
    EXPECT_EQ(lines[0].rfind("printf aaa", 0), 0u);
}

}  // namespace

namespace {

// Gives the count in a drop notice, or -1 for other text, so a notice of 0 would still be told
// apart.
int NoticedDrops(const std::string& text) {
    long long n = 0;
    return std::sscanf(text.c_str(), "printf (%lld printed lines dropped: the controller was too busy)\n", &n) == 1
               ? static_cast<int>(n)
               : -1;
}

// A listing far beyond the format buffer and the print cap arrives as one text, every line of it.
TEST(MainPrintText, AListingOf3000LinesArrivesWhole) {
    MainPrintfCapture capture;
    std::string listing;
    for (int i = 0; i < 3000; ++i) listing += "[" + std::to_string(i) + "] /media/" + std::string(40, 'f') + ".mkv\n";
    ASSERT_GT(listing.size(), 64u * 1024);
    EXPECT_EQ(MainPrintText(listing), 0);
    auto texts = capture.Lines(1);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "printf " + listing);
}

// Lines past the cap are counted, and the count is told in one line ahead of the next line that fits.
TEST(MainPrintText, WhatTheCapDropsIsCountedAndToldOnce) {
    Gate gate;
    RecordingReceiver target(&gate);
    CMessageReceiverBase* previous = SetMainPrintfTarget(&target);
    const int64_t before = CMessageReceiverBase::DroppedPrintedLines();
    ASSERT_EQ(MainPrintf("first\n"), 0);
    // "first" must be in hand before the loop starts. Still queued, it would take one of the
    // kPrintCap places and 101 lines would be refused.
    ASSERT_TRUE(WaitFor([&] { return target.Started(); }));
    constexpr int kLines = CMessageReceiverBase::kPrintCap + 100;
    int refused = 0;
    for (int i = 0; i < kLines; ++i)
        if (MainPrintf("line %d\n", i) != 0) ++refused;
    EXPECT_EQ(refused, 100);
    EXPECT_EQ(CMessageReceiverBase::DroppedPrintedLines(), before + 100);
    gate.Open();
    ASSERT_TRUE(target.WaitQueueEmpty(20000000));
    ASSERT_EQ(MainPrintf("after\n"), 0);
    // The sum is "first", the kPrintCap accepted lines, the notice and "after", so kPrintCap + 3
    // texts.
    ASSERT_TRUE(WaitFor([&] { return target.Texts().size() == static_cast<size_t>(2 + kLines - refused + 1); }));
    const auto texts = target.Texts();
    // The notice also covers drops left untold by earlier tests, hence before + 100; telling it
    // sets the counter back to 0.
    EXPECT_EQ(NoticedDrops(texts[texts.size() - 2]), before + 100) << texts[texts.size() - 2];
    EXPECT_EQ(texts.back(), "printf after\n");
    EXPECT_EQ(CMessageReceiverBase::DroppedPrintedLines(), 0);
    // Told once.
    int notices = 0;
    for (const auto& t : texts) notices += NoticedDrops(t) >= 0;
    EXPECT_EQ(notices, 1);
    SetMainPrintfTarget(previous);
}

}  // namespace
