// Every node type answers a text it refuses with exactly one printed line, and one it takes with
// none. The line is the node's own reason where it has one, else the graph node's common one.
#include "app/RegisterAllNodes.h"
#include "engine/control/CNodeFactory.h"
#include "engine/core/MainPrintf.h"
#include "testsupport/PrintCapture.h"
#include "testsupport/WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// What a case expects to be printed.
constexpr const char* kAccepted = nullptr;  // nothing
constexpr const char* kCommonLine = "";     // NAME [0]: "TEXT" refused: check its words and numbers

struct RefusalCase {
    const char* name;    // shown when the case fails
    const char* word;    // type word of "add", or "source:KIND" for "addselectedsource"
    std::string text;    // sent to the node with PostText
    const char* reason;  // kAccepted, kCommonLine, or a part of the node's own single line
    const char* holder;  // a type word whose node is made and given "init" first, kept meanwhile
};

const std::string kLongPath(300, 'p');

const std::vector<RefusalCase>& RefusalCases() {
    static const std::vector<RefusalCase> cases = {
        // Frame-rate converter: a rate that cannot be read means 10 frames per second.
        {"frconv_too_slow", "frconv", "init 0.001", "0.001 is no frame rate", nullptr},
        {"frconv_too_fast", "framerateconverter", "init 6000", "6000 is no frame rate", nullptr},
        {"frconv_good", "frconv", "init 25", kAccepted, nullptr},
        {"frconv_unread_rate_is_default", "frconv", "init ~~bad~~", kAccepted, nullptr},
        // Audio resampler.
        {"avcconv_words", "avcconv", "init ~~bad~~", "refused: no numbers: give init CHANNELS RATE", nullptr},
        {"avcconv_one_number", "audioconverter", "init 1", "one number where two are needed", nullptr},
        {"avcconv_no_numbers", "avcconv", "init", "refused: no numbers", nullptr},
        {"avcconv_no_pcm_format", "avcconv", "init 3 8000", "3 is no channel count", nullptr},
        {"avcconv_good", "avcconv", "init 2 44100", kAccepted, nullptr},
        {"avcconv_other_word", "avcconv", "hello 2 44100", "AVCodec Audio Resampler [0]: unknown word \"hello\"\n",
         nullptr},
        // Video resizer.
        {"resizer_words", "resizer", "init ~~bad~~", "refused: no numbers: give init WIDTH HEIGHT", nullptr},
        {"resizer_one_number", "videoresizer", "init 176", "one number where two are needed", nullptr},
        {"resizer_odd_width", "resizer", "init 175 144", "width 175 is odd", nullptr},
        {"resizer_crop_over_100", "resizer", "init 176 144 101 0 0 0", "a crop 101 % is over 100 %", nullptr},
        {"resizer_good", "resizer", "init 176 144", kAccepted, nullptr},
        {"resizer_good_crops", "resizer", "init 176 144 10 10 0 0", kAccepted, nullptr},
        // Video encoders.
        {"enc12_words", "enc12", "init ~~bad~~", "refused: no numbers: give init WIDTH HEIGHT", nullptr},
        {"enc12_one_number", "videoencoder12", "init 320", "one number where two are needed", nullptr},
        {"enc12_size_not_multiple_of_8", "enc12", "init 180 144", "180x144 is no size of this codec", nullptr},
        {"enc12_bitrate_before_init", "enc12", "bitrate 64", "no \"init\" yet", nullptr},
        {"enc12_good", "enc12", "init 176 144", kAccepted, nullptr},
        {"enc13_words", "enc13", "init ~~bad~~", "refused: no numbers", nullptr},
        {"enc13_zero_rate", "videoencoder13", "init 176 144 32 0", "0 is no frame rate", nullptr},
        {"enc13_good", "enc13", "init 176 144 32 12.5 30", kAccepted, nullptr},
        {"enc15_words", "enc15", "init ~~bad~~", "refused: no numbers", nullptr},
        {"enc15_odd_height", "videoencoder15", "init 176 143", "176x143 is an odd size", nullptr},
        {"enc15_good", "enc15", "init 176 144", kAccepted, nullptr},
        // H.264: "init" takes no words; only one node at a time can hold the encoder.
        {"enc16_second_node", "enc16", "init", "\"init\" refused: only one H.264 encoder may run at a time", "enc16"},
        {"enc16_good", "videoencoder16", "init ~~anything~~", kAccepted, nullptr},
        // Audio encoder: what is not read keeps its default, so only the codec refuses.
        {"enc21_no_channels", "enc21", "init 0 8000 64", "0 channels at 8000 Hz is no pair", nullptr},
        {"enc21_negative", "audioencoder21", "init -1 -1 -1", "-1 channels at -1 Hz is no pair", nullptr},
        {"enc21_unread_is_default", "enc21", "init ~~bad~~", kAccepted, nullptr},
        // Send-data aggregator: an unread window is 5 s.
        {"agg_window_zero", "agg", "init 0", "Send data aggregator: window \"0\" refused", nullptr},
        {"agg_window_huge", "dataaggregator", "init 1e9", "Send data aggregator: window", nullptr},
        {"agg_good", "agg", "init 2.5", kAccepted, nullptr},
        {"agg_unread_is_default", "agg", "init ~~bad~~", kAccepted, nullptr},
        // Kel header wrapper: every field that is not read takes its default.
        {"kel_accepts_any_init", "kel", "init ~~bad~~", kAccepted, nullptr},
        {"kel_good", "kelwrapper", "init 320 240", kAccepted, nullptr},
        // Upload node.
        {"qcomm_no_server", "qcomm", "init ~~bad~~", "qcomm: \"init\" needs a stream name and a server", nullptr},
        {"qcomm_bad_port", "quessalupload", "init s 127.0.0.1 70000", "qcomm: \"70000\" is no port", nullptr},
        // 3GP encoder-transmitter.
        {"3gp_words", "3gp", "init ~~bad~~", "3gp init", nullptr},
        {"3gp_few_fields", "encoder3gp", "init 1 1 1", "3gp init", nullptr},
        // Smoother: an unreadable line starts the clock with 0 and 0.
        {"smoother_accepts_any_init", "smoother", "init ~~bad~~", kAccepted, nullptr},
        // Template node.
        {"template_accepts_any_init", "template", "init ~~bad~~", kAccepted, nullptr},
        {"none_accepts_any_init", "none", "init", kAccepted, nullptr},
        // File writer: "init" takes nothing; a recording word needs its count.
        {"fwri_accepts_any_init", "fwri", "init ~~bad~~", kAccepted, nullptr},
        {"fwri_yuv_without_count", "filewriter", "yuv", "refused: no count: give yuv COUNT [NAME]", nullptr},
        {"fwri_name_outside_folder", "fwri", "kel 5 ../x.kel", "the file name \"../x.kel\" is outside the current folder", nullptr},
        {"fwri_good", "fwri", "yuv 5", kAccepted, nullptr},
        // Sources of "addselectedsource".
        {"test_source_has_no_text_commands", "source:test", "init ~~bad~~",
         "Generated video and audio [0]: unknown word \"init\"\n", nullptr},
        {"cap_init_takes_no_words", "source:cap", "init ~~bad~~", "\"init\" takes no words: give init alone", nullptr},
        {"file_init_without_path", "source:file", "init", "refused: no path: give init PATH", nullptr},
        {"file_init_short_path", "source:file", "init x", "\"x\" is too short for a path", nullptr},
        {"file_open_without_path", "source:file", "open", "refused: no path: give open PATH", nullptr},
        {"file_seek_past_end", "source:file", "seek 2000", "2000 is out of range", nullptr},
        {"file_good", "source:file", "init /nonexistent/clip.mkv", kAccepted, nullptr},
        {"kelfile_long_path", "source:kelfile", "init " + kLongPath, "the path is longer than 255 bytes", nullptr},
        {"kelfile_good", "source:kelfile", "init clip.kel", kAccepted, nullptr},
        // The limits themselves are taken.
        {"frconv_slowest", "frconv", "init 0.01", kAccepted, nullptr},
        {"frconv_fastest", "frconv", "init 5000", kAccepted, nullptr},
        {"avcconv_stereo_48000", "avcconv", "init 2 48000", kAccepted, nullptr},
        {"resizer_smallest", "resizer", "init 2 2", kAccepted, nullptr},
        {"resizer_largest", "resizer", "init 4096 4096 100 0 0 0", kAccepted, nullptr},
        {"enc15_smallest", "enc15", "init 2 2 0 0.5 1", kAccepted, nullptr},
        {"enc15_fastest", "enc15", "init 176 144 2000000 1000 2147483647", kAccepted, nullptr},
        {"enc12_largest", "enc12", "init 4088 4088", kAccepted, nullptr},
        {"enc21_stereo_44100", "enc21", "init 2 44100 0", kAccepted, nullptr},
        {"fwri_count_0_disarms", "fwri", "kel 0 x.kel", kAccepted, nullptr},
        {"fwri_negative_count_disarms", "fwri", "kel -5", kAccepted, nullptr},
        {"fwri_largest_count", "fwri", "kel 2147483647 x.kel", kAccepted, nullptr},
        {"file_seek_start", "source:file", "seek 0", kAccepted, nullptr},
        {"file_seek_end", "source:file", "seek 1000", kAccepted, nullptr},
        {"file_skip_alone", "source:file", "skip", kAccepted, nullptr},
        {"file_skip_back", "source:file", "skip -2147483648", kAccepted, nullptr},
    };
    return cases;
}

std::unique_ptr<CGraphNode> Make(const std::string& word) {
    static const std::string kSource = "source:";
    if (word.rfind(kSource, 0) == 0) {
        CNodeFactory::KeyValues keys;
        if (word == "source:kelfile" || word == "source:file") keys["file"] = "clip";
        return CNodeFactory::CreateSource(word.c_str() + kSource.size(), keys);
    }
    return CNodeFactory::Create(word.c_str());
}

// Waits until the node took everything queued, then deletes it, which waits for the message in
// hand; so what the node printed for the text is printed by the time this returns.
void Finish(std::unique_ptr<CGraphNode>& node) {
    ASSERT_TRUE(WaitFor([&] { return node->QueuedCount() == 0; }, 20000));
    node.reset();
}

// Lines printed up to now: a marker printed here arrives after them.
std::vector<std::string> PrintedLines(PrintCapture& capture) {
    MainPrintf("--marker--\n");
    EXPECT_TRUE(capture.WaitFor("--marker--"));
    std::vector<std::string> lines = capture.Lines();
    lines.erase(std::find(lines.begin(), lines.end(), std::string("--marker--\n")), lines.end());
    return lines;
}

// One case: what the node printed for its text.
void CheckCase(const RefusalCase& c) {
    std::unique_ptr<CGraphNode> holder;
    if (c.holder) {
        holder = Make(c.holder);
        ASSERT_NE(holder, nullptr);
        holder->PostText("init");
        ASSERT_TRUE(WaitFor([&] { return holder->QueuedCount() == 0; }, 20000));
    }
    std::unique_ptr<CGraphNode> node = Make(c.word);
    ASSERT_NE(node, nullptr) << c.word;
    // Whatever making the node printed (a source's own "init") is not part of the case.
    ASSERT_TRUE(WaitFor([&] { return node->QueuedCount() == 0; }, 20000));
    std::string name = node->GetName();

    PrintCapture capture;
    ASSERT_EQ(node->PostText(c.text.c_str()), 0);
    Finish(node);
    std::vector<std::string> lines = PrintedLines(capture);

    std::string all;
    for (const auto& l : lines) all += "[" + l + "]";
    if (c.reason == kAccepted) {
        EXPECT_TRUE(lines.empty()) << all;
        return;
    }
    ASSERT_EQ(lines.size(), 1u) << all;
    if (std::string(c.reason).empty())
        EXPECT_EQ(lines[0], name + " [0]: \"" + c.text + "\" refused: check its words and numbers\n");
    else
        EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
}

// The refusals a user meets most, each with the whole line it prints: what was wrong, then the
// range or the form that would be taken. Numbers at and past their limits (0, negative, NaN,
// infinity, 2^31, 1e308) are refused like any other, never wrapped into a value that is taken.
struct LineCase {
    const char* word;   // as in RefusalCase
    const char* first;  // a line the node takes first (nullptr: none)
    const char* text;
    const char* line;   // the whole line printed, without the node's "NAME [0]: "
};

const std::vector<LineCase>& LineCases() {
    static const std::vector<LineCase> cases = {
#include "engine/tests/RefusalLines.inc"
    };
    return cases;
}

TEST(NodeRefusal, LinesSayWhatWasWrongAndWhatWouldBeTaken) {
    RegisterAllNodes();
    for (const LineCase& c : LineCases()) {
        SCOPED_TRACE(std::string(c.word) + ": " + c.text);
        std::unique_ptr<CGraphNode> node = Make(c.word);
        ASSERT_NE(node, nullptr);
        ASSERT_TRUE(WaitFor([&] { return node->QueuedCount() == 0; }, 30000));
        if (c.first) {
            PrintCapture quiet;
            node->PostText(c.first);
            ASSERT_TRUE(WaitFor([&] { return node->QueuedCount() == 0; }, 30000));
        }
        const std::string name = node->GetName();
        PrintCapture capture;
        ASSERT_EQ(node->PostText(c.text), 0);
        Finish(node);
        std::vector<std::string> lines = PrintedLines(capture);
        ASSERT_EQ(lines.size(), 1u);
        if (std::getenv("ORV_SHOW_REFUSALS")) std::printf("REFUSAL|%s|%s\n", c.text, lines[0].c_str());
        EXPECT_EQ(lines[0], name + " [0]: " + c.line + "\n");
    }
}

// One process for the whole table: each case is quick, a process start is not.
TEST(NodeRefusal, PrintsOneLineForARefusalAndNoneOtherwise) {
    RegisterAllNodes();
    for (const RefusalCase& c : RefusalCases()) {
        SCOPED_TRACE(c.name);
        CheckCase(c);
    }
}

// A type word added later must join the table.
TEST(NodeRefusalTable, CoversEveryTypeWordAndSourceKind) {
    RegisterAllNodes();
    std::set<std::string> inTable;
    for (const RefusalCase& c : RefusalCases()) inTable.insert(c.word);
    // Words that other tests of this program register for their own probes are no product nodes;
    // they are in the registry when every test runs in one process.
    const std::set<std::string> testProbes = {"probe", "controlprobe"};
    for (const std::string& word : CNodeFactory::Words()) {
        if (!testProbes.count(word)) {
            EXPECT_TRUE(inTable.count(word)) << word;
        }
    }
    for (const char* kind : {"test", "cap", "file", "kelfile"}) {
        EXPECT_TRUE(CNodeFactory::IsSourceRegistered(kind)) << kind;
        EXPECT_TRUE(inTable.count(std::string("source:") + kind)) << kind;
    }
}

}  // namespace
