#include "engine/core/TextCommand.h"

#include "engine/control/CGraph.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(TextCommand, FirstWordByTheOneRule) {
    const std::string w31(31, 'a');
    const std::string w32(32, 'b');
    const std::string w33(33, 'c');
    struct Case {
        std::string line;
        const char* word;  // nullptr: too long, matches nothing
        const char* args;
        bool hasRest;
    };
    const Case cases[] = {
        {"init 176 144", "init", "176 144", true},
        {w31 + " x", w31.c_str(), "x", true},
        {w32 + " x", nullptr, "x", true},
        {w33 + " x", nullptr, "x", true},
        {w32, nullptr, "", false},
        {"init\t1 8000", "init", "1 8000", true},
        {"\tinit 5", "init", "5", true},
        {"   init 5", "init", "5", true},  // the arguments follow the word, not the line start
        {"init  5", "init", " 5", true},   // one separator character only
        {"", "", "", false},
        {"   ", "", "", false},
        {"start", "start", "", false},  // a word followed by no arguments
        {"start ", "start", "", true},
        {"init\r\n", "init", "\n", true},
        {"kel\v3", "kel", "3", true},  // every white space character ends the word
    };
    for (const Case& c : cases) {
        TextCommand cmd(c.line.c_str());
        if (c.word == nullptr) {
            EXPECT_TRUE(cmd.tooLong) << c.line;
            EXPECT_EQ(cmd.word, "") << c.line;
            EXPECT_FALSE(cmd.Is(c.line.substr(0, 31).c_str())) << c.line;
        } else {
            EXPECT_FALSE(cmd.tooLong) << c.line;
            EXPECT_EQ(cmd.word, c.word) << c.line;
            EXPECT_TRUE(cmd.Is(c.word)) << c.line;
            // The word is what a "%s" scan reads.
            char scanned[256] = {};
            if (std::sscanf(c.line.c_str(), "%255s", scanned) != 1) scanned[0] = '\0';
            EXPECT_EQ(cmd.word, scanned) << c.line;
        }
        EXPECT_STREQ(cmd.args, c.args) << c.line;
        EXPECT_EQ(cmd.hasRest, c.hasRest) << c.line;

        // The graph reads its own commands by the same rule.
        std::string word = "x";
        const char* args = nullptr;
        CGraph::SplitCommand(c.line.c_str(), word, args);
        EXPECT_EQ(word, cmd.word) << c.line;
        EXPECT_STREQ(args, cmd.args) << c.line;
    }
}

TEST(TextCommand, NoLineIsAnEmptyCommand) {
    TextCommand cmd(nullptr);
    EXPECT_EQ(cmd.word, "");
    EXPECT_STREQ(cmd.args, "");
    EXPECT_FALSE(cmd.hasRest);
    EXPECT_FALSE(cmd.tooLong);
}

// Indented commands and words too long to match, through the graph's own command interpreter.
TEST(TextCommand, GraphCommandsReadTheirArgumentsAfterTheWord) {
    CGraph graph(nullptr, "/nonexistent/");
    const std::string tooLong = "supressgraphupdates" + std::string(13, 'x');  // 32 characters
    struct Case {
        std::string line;
        bool suppressed;
    };
    const Case cases[] = {
        {"   supressgraphupdates on", true},    {"supressgraphupdates\toff", false},
        {"\tsupressgraphupdates 1", true},      {tooLong + " off", true},  // matches nothing: the setting stays
        {"  supressgraphupdates   off", false},
    };
    for (const Case& c : cases) {
        graph.ExecuteCommand(c.line.c_str());
        EXPECT_EQ(graph.UpdatesSuppressed(), c.suppressed) << c.line;
    }
}

}  // namespace
