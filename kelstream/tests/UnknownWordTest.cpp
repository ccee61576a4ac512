// A mistyped node word gets one line naming the node and the word; the words each node knows,
// and those it is meant to pass over, stay quiet.
#include "app/RegisterAllNodes.h"
#include "engine/control/CNodeFactory.h"
#include "engine/core/MainPrintf.h"
#include "sources/CTestAVSource.h"
#include "sources/DSTunerAnalogDevice.h"
#include "testsupport/PrintCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// What the node printed for the text, up to a sentinel line that proves the quiet.
std::vector<std::string> PrintedFor(CGraphNode& node, const char* text, int& sentinels) {
    PrintCapture printed;
    std::string copy = text;
    // Handled on this thread, so that its line is posted before the sentinel.
    node.OnMessage(CMessage(MSG_TEXT, copy.data(), false, ROUTE_LOCAL));
    const std::string sentinel = "unknown-word sentinel " + std::to_string(++sentinels);
    MainPrintf("%s\n", sentinel.c_str());
    EXPECT_TRUE(printed.WaitFor(sentinel, 30000));
    std::vector<std::string> lines;
    for (const std::string& l : printed.Lines())
        if (l != sentinel + "\n") lines.push_back(l);
    return lines;
}

TEST(UnknownWord, EachNodeNamesItselfAndTheWord) {
    RegisterAllNodes();
    struct Case {
        const char* word;  // factory word
        const char* text;
        const char* line;  // after "<name> [9]: "
    } cases[] = {
        {"enc12", "inti 176 144", "unknown word \"inti\"\n"},
        {"enc13", "bitrte 40", "unknown word \"bitrte\"\n"},
        {"enc15", "inti 176 144", "unknown word \"inti\"\n"},
        {"enc16", "start", "unknown word \"start\"\n"},
        {"enc21", "init2 1 16000", "unknown word \"init2\"\n"},
        {"avcconv", "bogus", "unknown word \"bogus\"\n"},
        {"resizer", "size 176 144", "unknown word \"size\"\n"},
        {"frconv", "rate 25", "unknown word \"rate\"\n"},
        {"smoother", "int 0 0", "unknown word \"int\"\n"},
        {"agg", "window 5", "unknown word \"window\"\n"},
        {"kel", "old 1", "unknown word \"old\"\n"},
        {"fwri", "kle 3 x.kel", "unknown word \"kle\"\n"},
        {"qcomm", "int a b", "unknown word \"int\"\n"},
        {"template", "bogus", "unknown word \"bogus\"\n"},
        // Outside text reaches the terminal escaped.
        {"fwri", "\x1b[2Jwipe 1 x", "unknown word \"\\x1b[2Jwipe\"\n"},
        // A word too long to be any word: its first 31 characters.
        {"agg", "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ", "unknown word \"abcdefghijklmnopqrstuvwxyzABCDE...\"\n"},
    };
    int sentinels = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.word) + ": " + c.text);
        std::unique_ptr<CGraphNode> node = CNodeFactory::Create(c.word);
        ASSERT_NE(node, nullptr);
        node->id = 9;
        EXPECT_EQ(PrintedFor(*node, c.text, sentinels),
                  std::vector<std::string>{std::string(node->GetName()) + " [9]: " + c.line});
        node->StopWorker();
    }
    // The capture node: "init" with words is refused (its own line), other words are unknown.
    DSTunerAnalogDevice capture;
    capture.id = 1;
    EXPECT_EQ(PrintedFor(capture, "strat", sentinels),
              std::vector<std::string>{"Directshow capture device source node. [1]: unknown word \"strat\"\n"});
    // The test source takes no text at all.
    CTestAVSource source;
    source.id = 1;
    EXPECT_EQ(PrintedFor(source, "bogus", sentinels),
              std::vector<std::string>{"Generated video and audio [1]: unknown word \"bogus\"\n"});
}

TEST(UnknownWord, KnownAndPassedOverWordsStayQuiet) {
    RegisterAllNodes();
    struct Case {
        const char* word;
        const char* text;
    } cases[] = {
        {"agg", "init"},             // the window stays 5 s
        {"kel", "oldheader maybe"},  // neither on nor off: unchanged
        {"kel", "BUG off"},          // compared without regard to case
        {"kel", "init 176 144 25 1 16000"},
        {"fwri", "init"},
        {"enc21", "init 1 16000 0"},
        {"enc12", "init 176 144 64 25 50"},
        {"template", "init"},
        {"resizer", "init 176 144"},
        {"avcconv", "init 1 16000"},
        {"frconv", "init 25"},
        {"smoother", "init 0 0"},
        {"fwri", ""},  // an empty line names no word
    };
    int sentinels = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.word) + ": " + c.text);
        std::unique_ptr<CGraphNode> node = CNodeFactory::Create(c.word);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(PrintedFor(*node, c.text, sentinels), std::vector<std::string>{});
        node->StopWorker();
    }
}

}  // namespace
