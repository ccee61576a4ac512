/*
 * Sends client bytes through TelnetStream, which takes out the telnet commands and writes the
 * answers, and then through ConsoleLineCutter, which cuts the remaining text into lines. Both keep
 * state from one segment to the next, so a command or line end cut in two must have the same
 * effect as a whole one. A table of streams with their expected results is fed in at every
 * possible split, and two further tests cover repeated requests and input after an interrupt.
 */
#include "engine/remote/ConsoleLineCutter.h"
#include "engine/remote/TelnetStream.h"
#include "engine/tests/TelnetClientBytes.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

using namespace telnetbytes;

// The length must be given: built from the literal alone, the string would stop at the NUL and
// hold just the CR.
const std::string kCrNul("\r\0", 2);
const std::string kTooLong = "<too long>";

struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> lines;  // kTooLong where a line was refused
    std::string replies;
    bool interrupted = false;
    // Text after the last line end, which the cutter still holds when the stream stops.
    std::string pending;
};

struct Outcome {
    std::vector<std::string> lines;
    std::string replies;
    bool interrupted = false;
    std::string pending;
};

// The two layers as the console runs them on each segment a client sends.
Outcome Feed(const std::vector<std::string>& segments) {
    // One pair of objects serves all segments, since a half-read command or line lives in them
    // between calls.
    TelnetStream telnet;
    ConsoleLineCutter cutter(4096);
    Outcome out;
    for (const std::string& s : segments) {
        std::string text;
        // text is new for each segment, because the cutter keeps unfinished lines itself, while
        // the answers of all segments gather in one string.
        telnet.Feed(s.data(), s.size(), text, out.replies);
        std::vector<ConsoleLineCutter::Line> lines;
        cutter.Cut(text, lines);
        for (auto& l : lines) out.lines.push_back(l.tooLong ? kTooLong : l.text);
    }
    out.interrupted = telnet.Interrupted();
    out.pending = cutter.Pending();
    return out;
}

// In "every line end", CR LF and CR NUL end one line each, but LF CR ends two, which gives the
// empty line at the close. The literal "\xff" "b" is written in two parts because the compiler
// would read \xffb as a single escape.
std::vector<Case> Cases() {
    // The body of a subnegotiation, 5006 bytes long and so above the cutter's limit of 4096. It
    // holds a line end and a doubled 0xff, and neither may end the subnegotiation or reach the
    // lines.
    const std::string body = std::string(3000, 'n') + "\r\n" + Bytes({0xff, 0xff, 0x03, 0x00}) + std::string(2000, 'w');
    return {
        {"CR NUL lines (character mode)",
         "printf one" + kCrNul + "printf two" + kCrNul + "printf three\r\n",
         {"printf one", "printf two", "printf three"},
         "",
         false,
         ""},
        {"every line end",
         "one\rtwo\nthree\r\nfour" + kCrNul + "five\n\r",
         {"one", "two", "three", "four", "five", ""},
         "",
         false,
         ""},
        {"a NUL in a line is no text", std::string("pri\0ntf a\r\n", 11), {"printf a"}, "", false, ""},
        {"port 23 options before the first command",
         kPort23Options + "printf a\r\n",
         {"printf a"},
         kPort23Refusals,
         false,
         ""},
        {"mode character and mode line between commands",
         "printf a\r\n" + kModeCharacter + "printf b" + kCrNul + kModeLine + "printf c\r\n",
         {"printf a", "printf b", "printf c"},
         kModeCharacterRefused + kModeLineRefused,
         false,
         ""},
        {"turning off what is off gets no answer",
         Bytes({0xff, 0xfe, 0x01, 0xff, 0xfc, 0x03}) + "x\n",
         {"x"},
         "",
         false,
         ""},
        {"IAC IAC inside a line is a 0xFF",
         "printf a" + Bytes({0xff, 0xff}) + "b\r\n",
         {"printf a\xff"
          "b"},
         "",
         false,
         ""},
        {"other commands taken out",
         "pr" + Bytes({0xff, 0xf1}) + "int" + Bytes({0xff, 0xf6, 0xff, 0xf9}) + "f a\r\n",
         {"printf a"},
         "",
         false,
         ""},
        {"a line, then the interrupt, in one segment",
         "printf half\r\n" + kInterrupt + "printf after\r\n",
         {"printf half"},
         "",
         true,
         ""},
        {"the text typed before an interrupt is no line",
         "printf x\r\nprintf par" + kInterrupt,
         {"printf x"},
         "",
         true,
         "printf par"},
        {"Ctrl-C in character mode", "printf x" + kCrNul + "\x03printf y" + kCrNul, {"printf x"}, "", true, ""},
        {"SB ... SE with a long body",
         "printf a\r\n" + Bytes({0xff, 0xfa, 0x18}) + body + Bytes({0xff, 0xf0}) + "printf b\r\n",
         {"printf a", "printf b"},
         "",
         false,
         ""},
        {"an interrupt ends an unfinished subnegotiation",
         "x\n" + Bytes({0xff, 0xfa, 0x1f, 0x01}) + kInterrupt,
         {"x"},
         "",
         true,
         ""},
        {"a truncated IAC at the end",
         "printf a\r\nprintf b" + Bytes({0xff, 0xfd}),
         {"printf a"},
         "",
         false,
         "printf b"},
        {"a line past the limit",
         "printf " + std::string(5000, 'b') + "\r\nprintf after\r\n",
         {kTooLong, "printf after"},
         "",
         false,
         ""},
    };
}

}  // namespace

// Each stream split at every position into two segments, and byte by byte: the same lines, the
// same answers, the same end.
TEST(TelnetStream, StreamsSplitAnywhereGiveTheSameLinesAndAnswers) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        // Runs up to and including the full size, so that an empty first and an empty last segment
        // are tried as well.
        for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
            Outcome o = Feed({c.stream.substr(0, cut), c.stream.substr(cut)});
            // ASSERT stops at the first bad split; a single mistake would otherwise be reported
            // for thousands of positions.
            ASSERT_EQ(o.lines, c.lines) << "split at " << cut;
            ASSERT_EQ(o.replies, c.replies) << "split at " << cut;
            ASSERT_EQ(o.interrupted, c.interrupted) << "split at " << cut;
            ASSERT_EQ(o.pending, c.pending) << "split at " << cut;
        }
        std::vector<std::string> single;
        // Makes a string of one character from each byte, NUL included.
        for (char ch : c.stream) single.emplace_back(1, ch);
        Outcome o = Feed(single);
        EXPECT_EQ(o.lines, c.lines) << "byte by byte";
        EXPECT_EQ(o.replies, c.replies) << "byte by byte";
    }
}

// A peer that asks again at every refusal is answered a bounded number of times, not for ever.
TEST(TelnetStream, RepeatedRequestsAreRefusedABoundedNumberOfTimes) {
    std::string asks;
    for (int i = 0; i < 1000; ++i) asks += kModeCharacter;
    Outcome o = Feed({asks + "printf a\r\n"});
    std::string expected;
    // Of the 1000 requests only the first kMaxRefusals get an answer. The rest are dropped in
    // silence, yet the command after them is still read.
    for (int i = 0; i < TelnetStream::kMaxRefusals; ++i) expected += kModeCharacterRefused;
    EXPECT_EQ(o.replies, expected);
    EXPECT_EQ(o.lines, std::vector<std::string>{"printf a"});
}

// Nothing comes of an interrupted stream any more.
TEST(TelnetStream, NothingIsReadAfterAnInterrupt) {
    TelnetStream telnet;
    std::string text, replies;
    // The byte 0x03 is Ctrl-C as sent in character mode. The text before it is kept, the byte
    // itself is not.
    telnet.Feed("a\x03", 2, text, replies);
    const std::string later = "printf b\r\n" + kModeCharacter;
    // Holds both a command and a request that would normally be refused, so this shows that
    // neither text nor an answer comes after the interrupt.
    telnet.Feed(later.data(), later.size(), text, replies);
    EXPECT_EQ(text, "a");
    EXPECT_TRUE(replies.empty());
    EXPECT_TRUE(telnet.Interrupted());
}
