#pragma once
#include "liveencoder/config/ConfigVariable.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <strings.h>

// A configuration set: variables copied from one or more tables, typed access by index, and a
// text file of "name=value" lines. Lines of a file whose names no row knows are kept and written
// back. Not thread-safe: a set is filled before the threads that read it start.
//
// Index and type errors are program errors: they print a line on the standard error stream and
// throw CConfigException (0 index, 1 type); a failed string copy throws 2.
class CConfigSet {
public:
    CConfigSet() = default;
    virtual ~CConfigSet() = default;
    CConfigSet(const CConfigSet&) = delete;
    CConfigSet& operator=(const CConfigSet&) = delete;

    // Appends copies of the table's rows at their defaults and sets their index cells.
    void AppendVariables(const std::vector<ConfigVariable>& table);
    // Sets the index cell of every row to its position.
    void SetIndexCells();

    uint32_t GetCount() const { return static_cast<uint32_t>(m_variables.size()); }
    const ConfigVariable& GetVariable(uint32_t index) const;

    int32_t GetIntegerValue(uint32_t index) const;
    bool GetBoolValue(uint32_t index) const;
    // The current text, or null for the null text; valid until the value changes.
    const char* GetStringValue(uint32_t index) const;
    float GetFloatValue(uint32_t index) const;
    void SetIntegerValue(uint32_t index, int32_t value);
    void SetBoolValue(uint32_t index, bool value);
    void SetFloatValue(uint32_t index, float value);
    // Stores a copy of text (null stores the null text); the current value itself is left alone.
    void SetStringValue(uint32_t index, const char* text);
    void SetStringValue(uint32_t index, std::string_view text);

    void CheckConfigIndex(uint32_t index) const;
    void CheckConfigType(uint32_t index, uint32_t type) const;

    // First row whose name equals name without regard to case; -1 when none.
    int FindConfigVariable(std::string_view name) const;
    // Every row from first to the end gets its default.
    void SetToDefault(uint32_t first = 0);

    static bool IsDefaultValue(const ConfigVariable& row);
    // The value as a file writes it: "%d", 0/1, texts quoted when they hold a blank ("" for
    // null), "%f" with a point whatever the locale.
    static std::string ConfigValueToText(const ConfigVariable& row);
    // Reads text into the row by its type; false (value unchanged) when no value was read.
    // Integers as " %i " reads them (0x hexadecimal, 0 octal) but within 32 bits; bools any
    // number, nonzero meaning true; floats finite, with a point; strings lose enclosing quotes.
    static bool ParseConfigValue(std::string_view text, ConfigVariable& row);

    bool ReadFile();
    bool WriteToFile();

    void SetFilePath(const char* path);
    const char* GetFilePath() const { return m_filePath ? m_filePath->c_str() : nullptr; }
    void SetReportErrors(bool on) { m_reportErrors = on; }
    // Lines of files whose names no row knows, newest first.
    const std::deque<ConfigVariable>& GetUnrecognisedLines() const { return m_unrecognised; }

protected:
    const ConfigVariable& Checked(uint32_t index, uint32_t type) const;
    ConfigVariable& Checked(uint32_t index, uint32_t type);

    std::vector<ConfigVariable> m_variables;
    bool m_reportErrors = false;
    std::optional<std::string> m_filePath;
    std::deque<ConfigVariable> m_unrecognised;  // newest first
};

// A string entry's text, or "" when it has none.
inline const char* TextValue(const CConfigSet& set, uint32_t index) {
    const char* s = set.GetStringValue(index);
    return s != nullptr ? s : "";
}

// A value that is word in any letter case; no value is no word.
inline bool IsWord(const char* value, const char* word) { return value && strcasecmp(value, word) == 0; }
