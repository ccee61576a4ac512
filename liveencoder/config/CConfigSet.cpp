/*
 * Keeps a table of typed variables with their defaults and moves it to and from a text file of
 * name=value lines. AppendVariables comes first: it numbers the rows and stores each number in the
 * row's index cell, if it has one, for lookups to compare with. The typed getters and setters go
 * through Checked, so a wrong index or type throws before a value is touched. ReadFile finds rows
 * by name and converts text with ParseConfigValue; WriteToFile goes the other way with
 * ConfigValueToText.
 */
#include "liveencoder/config/CConfigSet.h"

#include "liveencoder/config/CConfigException.h"
#include "liveencoder/base/LiveLog.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <new>
#include <stdexcept>
#include <strings.h>

namespace {

const char* TypeWord(uint32_t type) {
    switch (type) {
    case CONFIG_TYPE_INTEGER:
        return "integer";
    case CONFIG_TYPE_BOOL:
        return "bool";
    case CONFIG_TYPE_STRING:
        return "string";
    case CONFIG_TYPE_FLOAT:
        return "float";
    }
    return "unknown";
}

// Turns a failed allocation or an excessive length into CConfigException code 2; when it returns,
// the result holds a string.
std::optional<std::string> CopyText(std::string_view text) {
    try {
        return std::string(text);
    } catch (const std::bad_alloc&) {
        throw CConfigException(2);
    } catch (const std::length_error&) {
        throw CConfigException(2);
    }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimLeft(std::string_view text) {
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    return text;
}

// A signed number as strtoll reads it in the given base, from a copy that ends at the first NUL.
bool ReadNumber(std::string_view text, int base, long long& value) {
    // strtoll needs a terminated string, which a view does not promise.
    const std::string copy(TrimLeft(text).substr(0, text.find('\0')));
    if (copy.empty()) return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(copy.c_str(), &end, base);
    // No digits leaves end at the start and fails. Text after the number is ignored: "12ab" reads
    // as 12.
    return end != copy.c_str() && errno != ERANGE;
}

// The cells are process-wide and every set of a table gives them the same values, while other
// encoders' threads read them: a cell that already holds its value is left unwritten.
void SetConfigIndexCell(uint32_t* cell, uint32_t index) {
    if (cell != nullptr && *cell != index) *cell = index;
}

// The explicit length 3 keeps the NUL in the search set; without it the literal would end before
// the NUL.
bool HasLineEnd(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

}  // namespace

// Rows are numbered on from those already present: after a table of 10 rows, the next table starts
// at index 10. Since the cells are shared, sets must append the same tables in the same order.
void CConfigSet::AppendVariables(const std::vector<ConfigVariable>& table) {
    for (const ConfigVariable& row : table) {
        ConfigVariable copy = row;
        copy.value = row.defaultValue;
        SetConfigIndexCell(copy.indexCell, static_cast<uint32_t>(m_variables.size()));
        m_variables.push_back(std::move(copy));
    }
}

void CConfigSet::SetIndexCells() {
    for (uint32_t i = 0; i < m_variables.size(); ++i) SetConfigIndexCell(m_variables[i].indexCell, i);
}

// Beyond the range check, the row's cell must hold the index itself. This catches a cell numbered
// for another table layout, where the index is in range but means a different row.
void CConfigSet::CheckConfigIndex(uint32_t index) const {
    if (index >= m_variables.size()) {
        std::fprintf(stderr, "config variable index failure - try %u max %u\n", index, GetCount());
        std::fflush(stderr);
        throw CConfigException(0);
    }
    const uint32_t* cell = m_variables[index].indexCell;
    if (cell && *cell != index) {
        std::fprintf(stderr, "config variable index mismatch %u should %u\n", index, *cell);
        std::fflush(stderr);
        throw CConfigException(0);
    }
}

// Reads the row without a range check, so CheckConfigIndex must have passed first.
void CConfigSet::CheckConfigType(uint32_t index, uint32_t type) const {
    if (m_variables[index].type != type) {
        std::fprintf(stderr, "config type mismatch on %s - shouldn't be %s\n", m_variables[index].name.c_str(),
                     TypeWord(type));
        std::fflush(stderr);
        throw CConfigException(1);
    }
}

const ConfigVariable& CConfigSet::Checked(uint32_t index, uint32_t type) const {
    CheckConfigIndex(index);
    CheckConfigType(index, type);
    return m_variables[index];
}

ConfigVariable& CConfigSet::Checked(uint32_t index, uint32_t type) {
    CheckConfigIndex(index);
    CheckConfigType(index, type);
    return m_variables[index];
}

const ConfigVariable& CConfigSet::GetVariable(uint32_t index) const {
    CheckConfigIndex(index);
    return m_variables[index];
}

int32_t CConfigSet::GetIntegerValue(uint32_t index) const {
    return Checked(index, CONFIG_TYPE_INTEGER).value.integerValue;
}

bool CConfigSet::GetBoolValue(uint32_t index) const { return Checked(index, CONFIG_TYPE_BOOL).value.boolValue; }

// The pointer goes into the row's own string and lasts only until that value is changed or the
// rows move; null means the value is null, not empty.
const char* CConfigSet::GetStringValue(uint32_t index) const {
    const auto& text = Checked(index, CONFIG_TYPE_STRING).value.stringValue;
    return text ? text->c_str() : nullptr;
}

float CConfigSet::GetFloatValue(uint32_t index) const { return Checked(index, CONFIG_TYPE_FLOAT).value.floatValue; }

void CConfigSet::SetIntegerValue(uint32_t index, int32_t value) {
    Checked(index, CONFIG_TYPE_INTEGER).value.integerValue = value;
}

void CConfigSet::SetBoolValue(uint32_t index, bool value) { Checked(index, CONFIG_TYPE_BOOL).value.boolValue = value; }

void CConfigSet::SetFloatValue(uint32_t index, float value) {
    Checked(index, CONFIG_TYPE_FLOAT).value.floatValue = value;
}

void CConfigSet::SetStringValue(uint32_t index, const char* text) {
    ConfigVariable& row = Checked(index, CONFIG_TYPE_STRING);
    if (!text) {
        row.value.stringValue.reset();
        return;
    }
    // A caller may hand back the pointer GetStringValue gave; returning here leaves the text and
    // that pointer as they are.
    if (row.value.stringValue && text == row.value.stringValue->c_str()) return;
    row.value.stringValue = CopyText(text);
}

void CConfigSet::SetStringValue(uint32_t index, std::string_view text) {
    ConfigVariable& row = Checked(index, CONFIG_TYPE_STRING);
    // Only a view of the row's whole text returns early. A part of it is copied to a new string
    // before the assignment, so the source is still intact while it is read.
    if (row.value.stringValue && text.data() == row.value.stringValue->data() &&
        text.size() == row.value.stringValue->size())
        return;
    row.value.stringValue = CopyText(text);
}

// Compares whole names without regard to case: "NAME" finds "name", but "names" does not. The
// lowest index wins among duplicates, and -1 means none.
int CConfigSet::FindConfigVariable(std::string_view name) const {
    for (size_t i = 0; i < m_variables.size(); ++i) {
        const std::string& rowName = m_variables[i].name;
        if (rowName.size() == name.size() && strncasecmp(rowName.data(), name.data(), name.size()) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

// Resets the rows from index first to the end; a first at or past the end changes nothing.
void CConfigSet::SetToDefault(uint32_t first) {
    for (size_t i = first; i < m_variables.size(); ++i) {
        ConfigVariable& row = m_variables[i];
        const auto& text = row.defaultValue.stringValue;
        row.value.integerValue = row.defaultValue.integerValue;
        row.value.boolValue = row.defaultValue.boolValue;
        row.value.floatValue = row.defaultValue.floatValue;
        row.value.stringValue = text ? CopyText(*text) : std::nullopt;
    }
}

// Compares only the field that the row's type uses. A row of unknown type counts as default, which
// keeps it out of the file.
bool CConfigSet::IsDefaultValue(const ConfigVariable& row) {
    const ConfigValue& a = row.value;
    const ConfigValue& b = row.defaultValue;
    switch (row.type) {
    case CONFIG_TYPE_INTEGER:
        return a.integerValue == b.integerValue;
    case CONFIG_TYPE_BOOL:
        return a.boolValue == b.boolValue;
    case CONFIG_TYPE_STRING:
        return a.stringValue == b.stringValue;  // both null, or both present and equal
    case CONFIG_TYPE_FLOAT:
        return a.floatValue == b.floatValue;
    }
    return true;
}

std::string CConfigSet::ConfigValueToText(const ConfigVariable& row) {
    switch (row.type) {
    case CONFIG_TYPE_INTEGER:
        return std::to_string(row.value.integerValue);
    case CONFIG_TYPE_BOOL:
        return row.value.boolValue ? "1" : "0";
    case CONFIG_TYPE_STRING: {
        // Null becomes a pair of quotes while an empty text becomes nothing at all, so the two
        // stay distinct when parsed.
        if (!row.value.stringValue) return "\"\"";
        const std::string& text = *row.value.stringValue;
        // Quotes keep a trailing space or tab from being trimmed by ReadFile: a value of "cam"
        // plus a space is written with the space inside the quotes.
        if (text.find_first_of(" \t") == std::string::npos) return text;
        return "\"" + text + "\"";
    }
    case CONFIG_TYPE_FLOAT: {
        char buffer[64];
        // to_chars ignores the locale, so the decimal point is a dot everywhere: 0.5 gives
        // 0.500000. The largest float needs 39 digits, a sign, a point and 6 decimals, 47
        // characters, which fits the buffer.
        auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(row.value.floatValue),
                                    std::chars_format::fixed, 6);
        return std::string(buffer, result.ec == std::errc() ? result.ptr : buffer);
    }
    }
    return std::string();
}

// On false the row keeps its earlier value, because each number is assigned only after its checks.
bool CConfigSet::ParseConfigValue(std::string_view text, ConfigVariable& row) {
    switch (row.type) {
    case CONFIG_TYPE_INTEGER: {
        long long value = 0;
        // Base 0 lets the prefix choose the base: "0x1F" is 31 and "010" is 8.
        if (!ReadNumber(text, 0, value)) return false;
        // Values outside 32 bits are refused instead of wrapped, so 3000000000 leaves the row
        // alone.
        if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return false;
        row.value.integerValue = static_cast<int32_t>(value);
        return true;
    }
    case CONFIG_TYPE_BOOL: {
        long long value = 0;
        if (!ReadNumber(text, 10, value)) return false;
        if (value < -static_cast<long long>(UINT32_MAX) || value > static_cast<long long>(UINT32_MAX)) return false;
        // Any accepted nonzero number means true, so "2" is true; the word "true" has no digits
        // and was refused above.
        row.value.boolValue = value != 0;
        return true;
    }
    case CONFIG_TYPE_STRING:
        // The null text is written as a bare pair of quotes: read it back as null, so that a
        // file round trip keeps null and empty apart.
        if (text == "\"\"") {
            row.value.stringValue.reset();
            return true;
        }
        // Takes off one pair of quotes, undoing what ConfigValueToText adds. The size check keeps
        // a lone quote from counting as both ends.
        if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
        row.value.stringValue = CopyText(text);
        return true;
    case CONFIG_TYPE_FLOAT: {
        std::string_view rest = TrimLeft(text);
        // from_chars accepts neither leading white space nor a plus sign, so both are removed
        // first.
        if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
        double value = 0.0;
        auto result = std::from_chars(rest.data(), rest.data() + rest.size(), value, std::chars_format::general);
        // from_chars also reads "inf" and "nan", which are refused here. The range is tested as a
        // double, before the cast, because converting a value beyond float's range is undefined.
        if (result.ec != std::errc() || !std::isfinite(value) ||
            std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()))
            return false;
        row.value.floatValue = static_cast<float>(value);
        return true;
    }
    }
    return false;
}

void CConfigSet::SetFilePath(const char* path) {
    if (path)
        m_filePath = path;
    else
        m_filePath.reset();
}

bool CConfigSet::ReadFile() {
    if (!m_filePath) return false;
    std::ifstream in(*m_filePath);
    if (!in) {
        if (m_reportErrors) std::fprintf(stderr, "couldn't open file %s\n", m_filePath->c_str());
        return false;
    }
    std::string line;
    // Whole lines: a long line never splits into pieces that could set other variables.
    while (std::getline(in, line)) {
        // A comment needs its '#' in the first column. Other lines lose their trailing white
        // space, which also removes the CR of a CRLF file before HasLineEnd looks at the value.
        if (!line.empty() && line[0] == '#') continue;
        while (!line.empty() && IsSpace(line.back())) line.pop_back();
        // The first '=' splits the line, so "a=b=c" sets a to "b=c". Spaces before the '=' stay
        // part of the name.
        const size_t equals = line.find('=');
        const std::string_view name = std::string_view(line).substr(0, equals);
        const bool hasValue = equals != std::string::npos;
        const std::string_view value = hasValue ? std::string_view(line).substr(equals + 1) : std::string_view();
        const int index = hasValue ? FindConfigVariable(name) : -1;
        if (index >= 0) {
            ConfigVariable& row = m_variables[static_cast<size_t>(index)];
            // A NUL or CR inside a value would not survive the file; such a value is refused.
            const bool refused = HasLineEnd(value) || !ParseConfigValue(value, row);
            if (refused && m_reportErrors)
                std::fprintf(stderr, "bad config value in line %s\n", std::string(value).c_str());
            continue;
        }
        // Unknown names are kept as strings so that WriteToFile can put them back. Each goes to
        // the front, so the last one read is written first.
        if (hasValue && !HasLineEnd(line)) {
            ConfigVariable unknown;
            unknown.name = CopyText(name).value();
            unknown.type = CONFIG_TYPE_STRING;
            ParseConfigValue(value, unknown);
            m_unrecognised.push_front(std::move(unknown));
        }
        // Reached for lines without '=' and for unknown names alike, including those just kept.
        if (m_reportErrors) std::fprintf(stderr, "bad config line %s\n", std::string(value).c_str());
    }
    return true;
}

// Opening with "w" empties the old file at once, so a failure later on leaves it incomplete. A row
// skipped for a line end is logged but does not make the result false.
bool CConfigSet::WriteToFile() {
    if (!m_filePath) return false;
    std::FILE* out = std::fopen(m_filePath->c_str(), "w");
    if (!out) {
        if (m_reportErrors) std::fprintf(stderr, "couldn't open file %s\n", m_filePath->c_str());
        return false;
    }
    bool ok = true;
    auto writeLine = [&](const ConfigVariable& row) {
        const std::string text = ConfigValueToText(row);
        // A line end inside a value would become a line of its own, and set another variable.
        if (HasLineEnd(text) || HasLineEnd(row.name)) {
            LogError("config variable %s holds a line end - not written", row.name.c_str());
            return;
        }
        if (std::fprintf(out, "%s=%s\n", row.name.c_str(), text.c_str()) < 0) ok = false;
    };
    // Only changed rows are stored; a variable missing from the file therefore keeps the value it
    // had before reading.
    for (const ConfigVariable& row : m_variables)
        if (!IsDefaultValue(row)) writeLine(row);
    for (const ConfigVariable& row : m_unrecognised) writeLine(row);
    // Buffered output may reach the disk only on closing, so a full disk can first show here.
    if (std::fclose(out) != 0) ok = false;
    return ok;
}
