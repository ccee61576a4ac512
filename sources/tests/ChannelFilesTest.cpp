// channels.txt and countrycodes.data: reading, writing, and the shipped files.
#include "sources/capture/ChannelFiles.h"

#include "engine/core/MainPrintf.h"
#include "engine/tests/CGraphTestSupport.h"
#include "engine/tests/NonFiles.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Renders a whole map as one string, so a single comparison covers the names, their order and all
// four numbers. The reset frequency is printed before the tuned one, as in the file's own lines. A
// name stands unescaped between "[" and "|", which makes a kept trailing space visible.
std::string Entries(const ChannelMap& m) {
    std::string s;
    for (const auto& [name, e] : m)
        s += "[" + name + "|" + std::to_string(e.index) + " " + std::to_string(e.channel) + " " +
             std::to_string(e.resetFrequency) + " " + std::to_string(e.tunedFrequency) + "]";
    return s;
}

TEST(ChannelFile, ReadingTable) {
    struct Row {
        const char* text;
        const char* entries;
        int country, input, index;
        bool autotune;
    };
    // An entry is channel, reset frequency, tuned frequency and quoted name, and its index counts
    // from 1 in reading order. A repeated name takes the later numbers and the later index, so the
    // two "x" lines leave only index 2. Runs of blanks in a name shrink to one space. A number too
    // large for its type ends reading, which is why "c" is lost as well as "b". Settings without a
    // usable value keep their defaults: 1, 0, -1 and false.
    const Row rows[] = {
        {"5 0 0 \"Channel 5\"\n", "[Channel 5|1 5 0 0]", 1, 0, -1, false},
        {"3 0 0 \"A   long\tname \"\n", "[A long name |1 3 0 0]", 1, 0, -1, false},
        {"4 1 2 \"x\"\n9 7 8 \"x\"\n", "[x|2 9 7 8]", 1, 0, -1, false},
        {"countrycode=49 autotune=true inputtype=1 channelindex=7 other 4 1 2 \"y\"", "[y|1 4 1 2]", 49, 1, 7, true},
        {"countrycode=abc inputtype= autotune=false\n", "", 1, 0, -1, false},
        {"5 0 0 \"a\"\n99999999999 0 0 \"b\"\n6 0 0 \"c\"\n", "[a|1 5 0 0]", 1, 0, -1, false},
        {"5 0 0 \"a\"\n6 0 0 \"never closed\n", "[a|1 5 0 0]", 1, 0, -1, false},
        {"5 0 0 \"\"\n", "[|1 5 0 0]", 1, 0, -1, false},
        {"5 0 x \"a\"", "", 1, 0, -1, false},
        {"", "", 1, 0, -1, false},
    };
    // Each row gets a fresh map and fresh settings, so the defaults expected of a row are those of
    // ChannelSettings and not left over from the row before.
    for (const Row& r : rows) {
        ChannelMap m;
        ChannelSettings s;
        ParseChannelText(r.text, m, s);
        EXPECT_EQ(Entries(m), r.entries) << r.text;
        EXPECT_EQ(s.countryCode, r.country) << r.text;
        EXPECT_EQ(s.inputType, r.input) << r.text;
        EXPECT_EQ(s.channelIndex, r.index) << r.text;
        EXPECT_EQ(s.autotune, r.autotune) << r.text;
    }
}

TEST(ChannelFile, WritingKeepsOnlyLiveEntriesInNameOrderAndMendsQuotes) {
    ChannelMap m;
    // The index here follows the order of adding, while the file follows the names. Zed has index
    // 1 but is written after Alpha.
    m["Zed"] = {1, 12, 0, 0};
    m["Alpha \"one\""] = {2, 5, 55250000, 55000000};  // tuned, then reset
    // An entry with -1 as index and channel must leave no line in the text.
    m["removed"] = {-1, -1, 0, 0};
    ChannelSettings s{31, true, 1, 12};
    const std::string expected =
        "countrycode=31\nautotune=true\ninputtype=1\nchannelindex=12\n"
        "5 55000000 55250000 \"Alpha 'one'\"\n12 0 0 \"Zed\"\n";
    EXPECT_EQ(FormatChannelText(m, s), expected);
    // The text holds no index, so reading numbers the entries anew in file order: Alpha goes from
    // 2 to 1 and Zed from 1 to 2. The double quotes in the name had to become single ones, because
    // a double quote would end the name on reading.
    ChannelMap back;
    ChannelSettings backSettings;
    ParseChannelText(expected, back, backSettings);
    EXPECT_EQ(Entries(back), "[Alpha 'one'|1 5 55000000 55250000][Zed|2 12 0 0]");
}

TEST(ChannelFile, WrittenReadAndRewrittenByteIdentical) {
    TempDir dir;
    ChannelMap m;
    m["Channel 5"] = {1, 5, 0, 0};
    m["News"] = {2, 12, 77000000, 77250000};
    ASSERT_TRUE(WriteChannelFile(dir.File("channels.txt"), m, ChannelSettings{49, false, 0, 12}));
    std::string first = ReadFile(dir.File("channels.txt"));
    ChannelMap back;
    ChannelSettings s;
    ASSERT_TRUE(ReadChannelFile(dir.File("channels.txt"), back, s));
    // Written from what was read, not from the first map, so anything lost or changed by reading
    // shows up as a different byte.
    ASSERT_TRUE(WriteChannelFile(dir.File("again.txt"), back, s));
    EXPECT_EQ(ReadFile(dir.File("again.txt")), first);
    // The shipped file as well.
    std::string shipped = ReadFile(std::string(ORV_SOURCE_DIR) + "/home/channels.txt");
    // Parsing the shipped text and formatting the result must give the same bytes, so that file
    // has to stay in exactly the writer's form, down to blanks and line ends.
    ChannelMap none;
    ChannelSettings defaults;
    ParseChannelText(shipped, none, defaults);
    EXPECT_EQ(FormatChannelText(none, defaults), shipped);
}

TEST(ChannelFile, FailuresToOpen) {
    graphtest::Recorder recorder;
    // The printf target is shared by the whole process and the recorder lives on this stack, so
    // the previous target must be back before the test returns. The checks in between are EXPECT,
    // since a failing ASSERT would return early and leave a dangling target.
    CMessageReceiverBase* previous = SetMainPrintfTarget(&recorder);
    TempDir dir;
    ChannelMap m;
    ChannelSettings s;
    EXPECT_FALSE(ReadChannelFile(dir.File("missing.txt"), m, s));
    EXPECT_FALSE(WriteChannelFile(dir.File("no/such/folder/channels.txt"), m, s));
    CountryMap c;
    EXPECT_FALSE(ReadCountryFile(dir.File("missing.data"), c));
    WriteFile(dir.File("empty.data"), "");
    EXPECT_FALSE(ReadCountryFile(dir.File("empty.data"), c));
    // Four calls fail but three texts are expected: the two country failures report one each, and
    // the two channel failures only one between them. The wait ends at three texts, and the
    // comparison below then checks their wording and order.
    EXPECT_TRUE(graphtest::WaitFor([&] { return recorder.Get(recorder.texts).size() >= 3; }));
    EXPECT_EQ(recorder.Get(recorder.texts),
              (std::vector<std::string>{"printf Error opening channels.txt", "printf Error opening countrycodes.data",
                                        "printf Error reading countrycode.data"}));
    SetMainPrintfTarget(previous);
}

TEST(CountryFile, ReadingTable) {
    struct Row {
        const char* text;
        const char* countries;  // name=code:words
    };
    // A country is a code, three words that are kept, a fourth that is skipped whether or not it
    // is a colon, and a name running up to the next number. Thus 44 ends "Germany" and starts the
    // next country. A code of 0, one that overflows or a word in its place ends reading, so
    // nothing after it counts.
    const Row rows[] = {
        {"49 PAL-BG ew ew : Germany 44 PAL-I uk ukb : United   Kingdom 0 1 a b c : Never",
         "[Germany=49:PAL-BG,ew,ew][United Kingdom=44:PAL-I,uk,ukb]"},
        {"7 a b c d Russia", "[Russia=7:a,b,c]"},
        {"0 a b c d Nobody", ""},
        {"5 a b", ""},
        {"99999999999 a b c d Big", ""},
        {"x 1 a b c : Late", ""},
    };
    for (const Row& r : rows) {
        CountryMap m;
        ParseCountryText(r.text, m);
        std::string got;
        for (const auto& [name, info] : m)
            got += "[" + name + "=" + std::to_string(info.code) + ":" + info.words[0] + "," + info.words[1] + "," +
                   info.words[2] + "]";
        EXPECT_EQ(got, r.countries) << r.text;
    }
}

TEST(CountryFile, ShippedFileHoldsRealCountriesAndOnlyTheFirst100000BytesCount) {
    CountryMap m;
    ASSERT_TRUE(ReadCountryFile(std::string(ORV_SOURCE_DIR) + "/home/countrycodes.data", m));
    // The size is checked before the lookups below, because operator[] adds a name it does not
    // find.
    EXPECT_GE(m.size(), 40u);
    ASSERT_TRUE(m.count("Germany"));
    EXPECT_EQ(m["Germany"].code, 49);
    EXPECT_EQ(m["United Kingdom"].code, 44);
    EXPECT_EQ(m["United States"].code, 1);
    EXPECT_EQ(m["France"].words[0], "SECAM-L");

    TempDir dir;
    std::string text = "1 a b c : First";
    // "1 a b c : First" has 15 bytes, and the padding brings the text to 3 bytes below the limit.
    // Only "2 a" of the second country then falls inside, which is too little for an entry.
    text += std::string(kCountryFileLimit - text.size() - 3, ' ');
    text += "2 a b c : Beyond";
    WriteFile(dir.File("countrycodes.data"), text);
    CountryMap cut;
    ASSERT_TRUE(ReadCountryFile(dir.File("countrycodes.data"), cut));
    EXPECT_EQ(cut.size(), 1u);
    EXPECT_TRUE(cut.count("First"));
}

TEST(ChannelFile, NoRegularFileIsRefusedWithItsReasonAndNothingWaits) {
    graphtest::Recorder recorder;
    CMessageReceiverBase* previous = SetMainPrintfTarget(&recorder);
    TempDir dir;
    std::vector<std::string> expected;
    for (const NonFile& n : NonFiles(dir, kChannelFileLimit)) {
        ChannelMap m;
        ChannelSettings s;
        EXPECT_FALSE(ReadChannelFile(n.path, m, s)) << n.what;
        EXPECT_TRUE(m.empty()) << n.what;
        expected.push_back("printf channels.txt not read: " + n.path + ": " + n.because + "\n");
    }
    // Writing never waits for a FIFO's reader, nor writes into a device.
    ChannelMap one{{"x", {1, 5, 0, 0}}};
    // Opening a FIFO for writing without blocking fails at once when it has no reader, which gives
    // this error text. The FIFO is one that NonFiles left in the folder, so this must come after
    // the loop.
    EXPECT_FALSE(WriteChannelFile(dir.File("fifo"), one, ChannelSettings{}));
    expected.push_back("printf Error opening channels.txt: " + dir.File("fifo") + ": No such device or address");
    EXPECT_FALSE(WriteChannelFile("/dev/null", one, ChannelSettings{}));
    expected.push_back("printf Error opening channels.txt: /dev/null is not a regular file");
    EXPECT_TRUE(graphtest::WaitFor([&] { return recorder.Get(recorder.texts).size() >= expected.size(); }));
    EXPECT_EQ(recorder.Get(recorder.texts), expected);
    SetMainPrintfTarget(previous);
}

TEST(ChannelFile, ALongListIsReadWhole) {
    // 700000 entries, 21 MB: past the old cut, within the bound.
    TempDir dir;
    std::string text = "countrycode=49\nautotune=false\ninputtype=0\nchannelindex=5\n";
    for (int i = 1; i <= 700000; ++i) text += std::to_string(i) + " 0 0 \"Channel number " + std::to_string(i) + "\"\n";
    ASSERT_GT(text.size(), 16u * 1024 * 1024);
    ASSERT_LT(text.size(), kChannelFileLimit);
    WriteFile(dir.File("channels.txt"), text);
    ChannelMap m;
    ChannelSettings s;
    ASSERT_TRUE(ReadChannelFile(dir.File("channels.txt"), m, s));
    EXPECT_EQ(m.size(), 700000u);
    EXPECT_EQ(m["Channel number 700000"].channel, 700000);
    // Only the sizes can agree. The writer sorts by name, which puts "Channel number 10" before
    // "Channel number 2", while the text built above counts upwards.
    EXPECT_EQ(FormatChannelText(m, s).size(), text.size());
}

TEST(CountryFile, NoRegularFileIsRefusedAndALongFileIsNamed) {
    graphtest::Recorder recorder;
    CMessageReceiverBase* previous = SetMainPrintfTarget(&recorder);
    TempDir dir;
    std::vector<std::string> expected;
    for (const NonFile& n : NonFiles(dir, kCountryFileLimit)) {
        CountryMap c;
        // Size alone does not refuse a country file, unlike a channel file: this one is read in
        // part and succeeds with a message. The messages are collected in call order, as the
        // comparison at the end needs.
        if (std::string(n.what) == "big") {
            // Read on its first 100000 bytes, as ever, but no longer silently.
            EXPECT_TRUE(ReadCountryFile(n.path, c));
            expected.push_back("printf countrycodes.data: " + n.path + ": larger than 100000 bytes: only the first "
                               "100000 bytes are read");
            continue;
        }
        EXPECT_FALSE(ReadCountryFile(n.path, c)) << n.what;
        expected.push_back("printf Error opening countrycodes.data: " + n.path + ": " + n.because);
    }
    EXPECT_TRUE(graphtest::WaitFor([&] { return recorder.Get(recorder.texts).size() >= expected.size(); }));
    EXPECT_EQ(recorder.Get(recorder.texts), expected);
    SetMainPrintfTarget(previous);
}

}  // namespace
