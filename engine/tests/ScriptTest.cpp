/*
 * Checks script handling at three levels: the text helpers on plain strings and streams,
 * CScriptFile on files in a temporary folder, and "exec" commands posted to a running
 * COrvanteMain. The tests of the last kind write scripts below home, post text to the controller
 * and compare what the listener recorded. Controller and graph work through queues of their own,
 * so a test first waits for an end mark, a sentinel or an expected line, and only then compares.
 */
#include "engine/control/COrvanteMain.h"

#include "engine/control/CGraph.h"
#include "app/RegisterAllNodes.h"
#include "engine/control/ScriptText.h"
#include "engine/tests/CGraphTestSupport.h"
#include "engine/tests/NonFiles.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <sstream>

using graphtest::Recorder;
using graphtest::TempDir;
using graphtest::WaitFor;

namespace {

// Each define runs over the whole line before the next one starts. With X=Y then Y=7, "msg X init"
// becomes "msg Y init" and then "msg 7 init". A define does not look again at the text it just put
// in, so A=AB turns "AAA" into "ABABAB" instead of growing for ever.
TEST(ScriptText, DefinesApplyInOrderAndNeverReplaceTheirOwnValue) {
    struct Case {
        const char* line;
        ScriptDefines defines;
        const char* expected;
    };
    const Case cases[] = {
        {"link SRC ENC", {{"SRC", "1"}, {"ENC", "2"}}, "link 1 2"},
        {"A", {{"A", "AB"}}, "AB"},
        {"AAA", {{"A", "AB"}}, "ABABAB"},
        {"msg X init", {{"X", "Y"}, {"Y", "7"}}, "msg 7 init"},  // a later name matches in earlier values
        {"msg Y init", {{"Y", "X"}, {"X", "7"}}, "msg 7 init"},
        {"NODEX", {{"NODE", "3"}}, "3X"},  // plain text, not word by word
        {"gone X", {{"X", ""}}, "gone "},
        {"untouched", {}, "untouched"},
    };
    for (const Case& c : cases) EXPECT_EQ(ApplyScriptDefines(c.line, c.defines), c.expected) << c.line;
}

TEST(ScriptText, DefineNeedsAName) {
    std::string name, value;
    EXPECT_TRUE(ParseScriptDefine("SRC 1", name, value));
    EXPECT_EQ(name, "SRC");
    EXPECT_EQ(value, "1");
    // Leading blanks are skipped, and a name without a value is still a definition, with an empty
    // value. Only a line with no name at all is refused.
    EXPECT_TRUE(ParseScriptDefine("  EMPTY", name, value));
    EXPECT_EQ(name, "EMPTY");
    EXPECT_EQ(value, "");
    EXPECT_FALSE(ParseScriptDefine("", name, value));
    EXPECT_FALSE(ParseScriptDefine("   ", name, value));
}

TEST(ScriptText, LinesEndAtLfOrCrLfAndOverlongLinesAreSkippedWhole) {
    // The lengths sit on both sides of the limit: 299 characters are the longest line accepted,
    // 300 the shortest refused. The 1000 characters must give a single TooLong, not several
    // pieces, and the final "last" counts as a line although no line end follows it.
    std::string text = "one\r\ntwo\n" + std::string(299, 'a') + "\n" + std::string(300, 'b') + "\n" +
                       std::string(1000, 'c') + "\r\nlast";
    std::istringstream in(text);
    std::string line;
    EXPECT_EQ(ReadScriptLine(in, line), ScriptLineRead::Line);
    EXPECT_EQ(line, "one");
    EXPECT_EQ(ReadScriptLine(in, line), ScriptLineRead::Line);
    EXPECT_EQ(line, "two");
    EXPECT_EQ(ReadScriptLine(in, line), ScriptLineRead::Line);
    EXPECT_EQ(line, std::string(299, 'a'));
    EXPECT_EQ(ReadScriptLine(in, line), ScriptLineRead::TooLong);
    EXPECT_EQ(ReadScriptLine(in, line), ScriptLineRead::TooLong);
    EXPECT_EQ(ReadScriptLine(in, line), ScriptLineRead::Line);
    EXPECT_EQ(line, "last");
    EXPECT_EQ(ReadScriptLine(in, line), ScriptLineRead::End);
}

TEST(ScriptFile, ReadsWholeAndNamesEachOverlongLine) {
    ::TempDir dir;
    const std::string name = dir.File("s.orv");
    WriteFile(name, "one\r\n" + std::string(300, 'b') + "\n\n" + std::string(5000, 'c') + "\nlast");
    CScriptFile script;
    ASSERT_TRUE(script.Open(name)) << script.Error();
    std::string line;
    EXPECT_EQ(script.Next(line), ScriptLineRead::Line);
    EXPECT_EQ(line, "one");
    EXPECT_EQ(script.Next(line), ScriptLineRead::TooLong);
    // For TooLong, Next puts a ready message into line in place of the text, so a caller must look
    // at the result before it runs the line.
    EXPECT_EQ(line, name + " line 2: longer than 299 characters, skipped");
    EXPECT_EQ(script.Next(line), ScriptLineRead::Line);
    EXPECT_EQ(line, "");
    EXPECT_EQ(script.Next(line), ScriptLineRead::TooLong);
    EXPECT_EQ(line, name + " line 4: longer than 299 characters, skipped");
    EXPECT_EQ(script.Next(line), ScriptLineRead::Line);
    EXPECT_EQ(line, "last");
    EXPECT_EQ(script.LineNumber(), 5);
    EXPECT_EQ(script.Next(line), ScriptLineRead::End);
}

// Opening a FIFO without a writer can block, and reading /dev/zero never ends, so a reader that
// went ahead with either would hang this test instead of failing it.
TEST(ScriptFile, RefusesWhatIsNoSmallRegularFileWithoutWaiting) {
    ::TempDir dir;
    for (const NonFile& n : NonFiles(dir, kMaxScriptFileBytes)) {
        CScriptFile script;
        EXPECT_FALSE(script.Open(n.path)) << n.what;
        // Missing is true only where nothing exists at the path. Something of the wrong kind or
        // size is an error of its own, with its own reason.
        EXPECT_FALSE(script.Missing()) << n.what;
        EXPECT_EQ(script.Error(), n.path + ": " + n.because) << n.what;
        std::string line;
        // After a refused Open the script behaves like one already read to its end, so a reading
        // loop stops at once.
        EXPECT_EQ(script.Next(line), ScriptLineRead::End) << n.what;
    }
    CScriptFile missing;
    EXPECT_FALSE(missing.Open(dir.File("none.orv")));
    EXPECT_TRUE(missing.Missing());
    EXPECT_EQ(missing.Error(), dir.File("none.orv") + ": No such file or directory");
}

// Runs a real controller on a temporary home folder, with a Recorder as its listener. Tests write
// scripts below home, start them through Exec and use Settle before they count listings.
class ScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterAllNodes();
        main = std::make_unique<COrvanteMain>(home.Folder(), &listener);
        // With node 0 present every show request yields a listing, which Settle waits for.
        main->PostText("begingraph");
        // The listing of this "begingraph" is awaited here, so that it cannot arrive later and be
        // counted as one of a script's.
        ASSERT_TRUE(listener.WaitListings(1));
    }
    void TearDown() override { main.reset(); }

    // Waits until the controller and then the graph have handled everything posted so far and
    // all it made has reached the listener.
    void Settle() {
        // The order matters. Once the first sentinel is back, the controller has handled all
        // earlier commands and posted what they cause to the graph, so the second sentinel queues
        // behind that work. Sent the other way round, the graph's sentinel could overtake commands
        // the controller had not yet passed on.
        intptr_t first = graphtest::NextSentinel();
        main->Post(MSG_TUNER_PRESENT, graphtest::SentinelData(first), false, ROUTE_LOCAL);
        ASSERT_TRUE(listener.WaitSentinel(first));
        intptr_t second = graphtest::NextSentinel();
        main->GetGraph()->Post(MSG_TUNER_PRESENT, graphtest::SentinelData(second), false, ROUTE_LOCAL);
        ASSERT_TRUE(listener.WaitSentinel(second));
    }
    std::vector<std::string> Printed() { return listener.Printed(); }
    // Runs the script and returns what the controller printed for it (the graph's "added" lines
    // come from its own thread and are left out).
    // What a script printed, without the controller's own "exec: " notices, which go through its
    // queue and so may come before or after the end mark.
    std::vector<std::string> ExecWithoutNotices(const std::string& name) {
        std::vector<std::string> out = Exec(name);
        out.erase(
            std::remove_if(out.begin(), out.end(), [](const std::string& l) { return l.rfind("exec: ", 0) == 0; }),
            out.end());
        return out;
    }

    // Posts the script and then a printf as end mark. The controller takes them in order, so what
    // the script prints directly stands before the mark.
    std::vector<std::string> Exec(const std::string& name) {
        // Lines recorded earlier are passed over by index, otherwise the "--end--" of a previous
        // Exec would end this one at once.
        size_t before = Printed().size();
        main->PostText(("exec " + name).c_str());
        main->PostText("printf --end--");
        std::vector<std::string> out;
        WaitFor([&] {
            // The condition may run many times and reads the whole tail again each time, so the
            // lines of the last try must go first or they would appear twice.
            out.clear();
            auto p = Printed();
            for (size_t i = before; i < p.size(); ++i) {
                if (p[i] == "--end--") return true;
                if (p[i].rfind("added ", 0) != 0) out.push_back(p[i]);
            }
            return false;
        });
        return out;
    }

    // Members are destroyed in reverse order, so clock, folder and listener, declared before main,
    // outlive the controller that uses them.
    graphtest::ShortSleepClock clock;
    TempDir home;
    Recorder listener;
    std::unique_ptr<COrvanteMain> main;
};

// A definition holds from its line on, so the first SRC stays as it is. The CR after "define SRC
// 1" does not become part of the value, a "define" without a name prints nothing, and EMPTY is
// replaced by nothing, which leaves "[]".
TEST_F(ScriptTest, DefinesCommentsAndEmptyLines) {
    home.Write("scripts/demo.orv",
               "# a comment\n"
               "\n"
               "printf before SRC\n"
               "define SRC 1\r\n"
               "define ENC 2\n"
               "define\n"
               "define A AB\n"
               "define EMPTY\n"
               "printf link SRC ENC\n"
               "printf A\n"
               "printf [EMPTY]\n"
               "#printf hidden\n");
    EXPECT_EQ(Exec("demo.orv"), (std::vector<std::string>{"before SRC", "link 1 2", "AB", "[]"}));
}

// Definitions pass neither into an inner script nor back out of it. The inner script first prints
// a bare "X", then its own "inner", and the outer one still has "outer" afterwards.
TEST_F(ScriptTest, NestedScriptsHaveTheirOwnDefinitions) {
    home.Write("scripts/outer.orv", "define X outer\nprintf X\nexec inner.orv\nprintf X\n");
    home.Write("scripts/inner.orv", "printf X\ndefine X inner\nprintf X\n");
    EXPECT_EQ(Exec("outer.orv"), (std::vector<std::string>{"outer", "X", "inner", "outer"}));
    // The last script is the one started last, not the one that finished last.
    EXPECT_EQ(main->GetLastScript(), "inner.orv");
}

// A path from the root is used as it stands, other names are looked up below the scripts folder,
// and a leading colon is just part of the name.
TEST_F(ScriptTest, PathsAbsoluteWithColonAndBelowTheScriptsFolder) {
    home.Write("elsewhere/abs.orv", "printf absolute\n");
    home.Write("scripts/sub/rel.orv", "printf relative\n");
    home.Write("scripts/:odd.orv", "printf colon first\n");
    EXPECT_EQ(Exec(home.Path() + "/elsewhere/abs.orv"), std::vector<std::string>{"absolute"});
    EXPECT_EQ(Exec("sub/rel.orv"), std::vector<std::string>{"relative"});
    EXPECT_EQ(Exec(":odd.orv"), std::vector<std::string>{"colon first"});
    EXPECT_EQ(main->GetLastScript(), ":odd.orv");
    // The refusal goes through the controller's queue, so it may come before or after the end mark.
    auto missing = Exec("C:/no/such.orv");
    ASSERT_LE(missing.size(), 1u);
    if (!missing.empty()) {
        EXPECT_EQ(missing[0].rfind("exec: cannot run script \"C:/no/such.orv\"", 0), 0u) << missing[0];
    }
    // A script that could not be opened does not replace the last script.
    EXPECT_EQ(main->GetLastScript(), ":odd.orv");
}

TEST_F(ScriptTest, EmptyScriptYieldsOneListing) {
    home.Write("scripts/empty.orv", "");
    main->PostText("begingraph");
    // Lets the listing of this "begingraph" arrive before the count is taken, so that the
    // difference belongs to the script alone.
    Settle();
    size_t before = listener.ListingCount();
    Exec("empty.orv");
    Settle();
    EXPECT_EQ(listener.ListingCount(), before + 1);
    EXPECT_FALSE(main->GetGraph()->UpdatesSuppressed());
}

// Commands that change the graph give no listing of their own while the script runs. In the
// expected text the number after a node's name is the node it links to: "link 0 1" shows as "Head
// 1". The message to node 9, which does not exist, adds no listing either.
TEST_F(ScriptTest, WholeScriptYieldsOneListingAtItsEnd) {
    home.Write("scripts/build.orv", "begingraph\nadd none\nadd template\nlink 0 1\nlink 1 2\nmsg 1 init\nmsg 9 init\n");
    Exec("build.orv");
    Settle();
    auto listings = listener.Listings();
    // The one of SetUp's "begingraph", then the script's own.
    ASSERT_EQ(listings.size(), 2u);
    EXPECT_EQ(listings[1], "[0] Graph Controller Head 1\r\n[1] Template node 2\r\n[2] Template node\r\n");
}

// Suppression is a switch, not a counter: the end of the inner script turns it off although the
// outer one is still running. The outer "begingraph" and the inner "add none" therefore yield no
// listing, while the two later adds yield one each.
TEST_F(ScriptTest, InnerScriptEndsTheSuppressionForTheRestOfTheOuter) {
    home.Write("scripts/outer.orv", "begingraph\nexec inner.orv\nadd none\nadd none\n");
    home.Write("scripts/inner.orv", "add none\n");
    size_t before = listener.ListingCount();
    Exec("outer.orv");
    Settle();
    // inner's "off", each later add and the outer's "off".
    EXPECT_EQ(listener.ListingCount(), before + 4);
}

TEST_F(ScriptTest, OverlongLineIsSkippedAndReadingGoesOn) {
    // "printf " has 7 characters, so 292 more make exactly 299, the longest line accepted, while
    // the first line has 407 and is skipped.
    home.Write("scripts/long.orv",
               "printf " + std::string(400, 'z') + "\nprintf " + std::string(292, 'y') + "\nprintf after\n");
    EXPECT_EQ(ExecWithoutNotices("long.orv"), (std::vector<std::string>{std::string(292, 'y'), "after"}));
    const std::string said =
        "exec: " + home.File("scripts/long.orv") + " line 1: longer than 299 characters, skipped\n";
    EXPECT_TRUE(WaitFor([&] {
        auto p = Printed();
        return std::count(p.begin(), p.end(), said) == 1;
    }));
}

TEST_F(ScriptTest, WhatIsNoSmallRegularFileIsRefusedInOneLineAndTheControllerGoesOn) {
    std::vector<std::string> expected;
    for (const NonFile& n : NonFiles(home, kMaxScriptFileBytes)) {
        EXPECT_TRUE(ExecWithoutNotices(n.path).empty()) << n.what;
        // The path appears twice on purpose: first as given to exec, then at the start of the
        // reader's own reason.
        expected.push_back("exec: cannot run script \"" + n.path + "\": " + n.path + ": " + n.because + "\n");
    }
    EXPECT_TRUE(ExecWithoutNotices("missing.orv").empty());
    expected.push_back("exec: cannot run script \"missing.orv\": there is no file " + home.File("scripts/missing.orv") +
                       "\n");
    std::vector<std::string> said;
    EXPECT_TRUE(WaitFor([&] {
        said.clear();
        for (const auto& line : Printed())
            if (line.rfind("exec: ", 0) == 0) said.push_back(line);
        // Waiting for at least this many lets an extra notice end the wait too, and it then shows
        // up in the comparison below.
        return said.size() >= expected.size();
    }));
    EXPECT_EQ(said, expected);
}

// Each level prints once before it starts the next, so the count of "deeper" is the number of
// levels that really ran.
TEST_F(ScriptTest, SelfRunningScriptStopsAtTheDepthLimit) {
    home.Write("scripts/loop.orv", "printf deeper\nexec loop.orv\n");
    auto printed = Exec("loop.orv");
    EXPECT_EQ(std::count(printed.begin(), printed.end(), "deeper"), COrvanteMain::kMaxScriptDepth);
    // The refusal is printed through the controller's queue, so it may come after the end mark.
    EXPECT_TRUE(WaitFor([&] {
        for (const auto& line : Printed())
            if (line.find("exec: scripts nest deeper than 16") != std::string::npos) return true;
        return false;
    }));
    Settle();
    // Every level has ended by now, and the refused one must not have left the graph's updates
    // turned off.
    EXPECT_FALSE(main->GetGraph()->UpdatesSuppressed());
}

}  // namespace
