/*
 * Checks the built-in configuration tables against a tab-separated reference file and checks that
 * a row's name leads back to that row. Dump turns one set into text lines, with TypeText and
 * DefaultText filling two of the columns, and appends them to a shared list in the order main,
 * audio, video, stream. The reference file must keep that order, because lines are compared by
 * index. The audio, video and stream sets get LoadVariables before they are read, while the result
 * of CreateMainConfig is read as it comes.
 */
#include "liveencoder/config/CAudioProfile.h"
#include "liveencoder/config/CMainConfig.h"
#include "liveencoder/config/CMediaStream.h"
#include "liveencoder/config/CVideoProfile.h"
#include "liveencoder/config/ConfigTables.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The type tag decides which member of the default is read. A null string pointer and an empty
// string give different texts, so the comparison can tell them apart.
std::string DefaultText(const ConfigVariable& row) {
    const ConfigValue& value = row.defaultValue;
    switch (row.type) {
    case CONFIG_TYPE_INTEGER:
        return std::to_string(value.integerValue);
    case CONFIG_TYPE_BOOL:
        return value.boolValue ? "true" : "false";
    case CONFIG_TYPE_STRING:
        if (!value.stringValue) return "(null)";
        return value.stringValue->empty() ? "(empty)" : *value.stringValue;
    case CONFIG_TYPE_FLOAT: {
        char text[32];
        // Seven significant digits hide the float's rounding error: 29.97f prints as 29.97, not as
        // 29.96999931.
        std::snprintf(text, sizeof text, "%.7g", static_cast<double>(value.floatValue));
        return text;
    }
    }
    return "?";
}

const char* TypeText(uint32_t type) {
    switch (type) {
    case CONFIG_TYPE_INTEGER:
        return "int";
    case CONFIG_TYPE_BOOL:
        return "bool";
    case CONFIG_TYPE_STRING:
        return "string";
    case CONFIG_TYPE_FLOAT:
        return "float";
    }
    return "?";
}

void Dump(const char* setName, const CConfigSet& set, std::vector<std::string>& lines) {
    for (uint32_t i = 0; i < set.GetCount(); ++i) {
        const ConfigVariable& row = set.GetVariable(i);
        // A failed ASSERT leaves only Dump, not the calling test; the rows it did not add then
        // show up as a wrong line count.
        ASSERT_NE(row.indexCell, nullptr) << row.name;
        EXPECT_EQ(*row.indexCell, i) << row.name;
        // The current value of a new set is its default.
        EXPECT_TRUE(CConfigSet::IsDefaultValue(row)) << row.name;
        lines.push_back(std::string(setName) + "\t" + std::to_string(i + 1) + "\t" + row.name + "\t" +
                        TypeText(row.type) + "\t" + DefaultText(row) + "\t" + (row.help ? row.help : ""));
    }
}

}  // namespace

TEST(ConfigTablesTest, TablesEqualTheirHandTranscription) {
    std::vector<std::string> dumped = {"set\tposition\tname\ttype\tdefault\thelp"};
    auto main = CreateMainConfig();
    Dump("main", *main, dumped);
    CAudioProfile audio("a", nullptr);
    audio.LoadVariables();
    Dump("audio", audio, dumped);
    CVideoProfile video("v", nullptr);
    video.LoadVariables();
    Dump("video", video, dumped);
    CMediaStream stream("s", nullptr, nullptr, nullptr, nullptr);
    stream.LoadVariables();
    Dump("stream", stream, dumped);
    EXPECT_EQ(main->GetCount(), 72u);
    EXPECT_EQ(audio.GetCount(), 10u);
    EXPECT_EQ(video.GetCount(), 31u);
    EXPECT_EQ(stream.GetCount(), 56u);
    // The seven tables together hold as many rows as the four sets: 72 + 10 + 31 + 56 = 169.
    EXPECT_EQ(MainConfigTable().size() + AudioProfileConfigTable().size() + VideoProfileConfigTable().size() +
                  X264ConfigTable().size() + FfmpegConfigTable().size() + H261ConfigTable().size() +
                  StreamConfigTable().size(),
              169u);

    std::istringstream file(ReadFile(std::string(ORV_SOURCE_DIR) + "/liveencoder/tests/data/config-tables.tsv"));
    std::vector<std::string> transcribed;
    for (std::string line; std::getline(file, line);) transcribed.push_back(line);
    // Stops here on a short file, since the loop below indexes both lists with the same i.
    ASSERT_EQ(transcribed.size(), dumped.size());
    for (size_t i = 0; i < dumped.size(); ++i) EXPECT_EQ(dumped[i], transcribed[i]) << "line " << i + 1;
}

TEST(ConfigTablesTest, NamesAreUniqueWithinEverySet) {
    // Every row can be reached by name from a file, the text RTCP rows included.
    CMediaStream stream("s", nullptr, nullptr, nullptr, nullptr);
    stream.LoadVariables();
    CVideoProfile video("v", nullptr);
    video.LoadVariables();
    auto main = CreateMainConfig();
    // If two rows shared a name, the lookup could return only one of their indexes and the other
    // row would fail.
    for (const CConfigSet* set : {static_cast<const CConfigSet*>(&stream), static_cast<const CConfigSet*>(&video),
                                  static_cast<const CConfigSet*>(main.get())})
        for (uint32_t i = 0; i < set->GetCount(); ++i)
            EXPECT_EQ(set->FindConfigVariable(set->GetVariable(i).name), static_cast<int>(i))
                << set->GetVariable(i).name;
}
