/*
 * Turns a script file into lines ready to run: the text is loaded whole, cut into lines under a
 * length limit, and definitions are substituted as plain text. After a failed Open the stream is
 * empty, so Next reports End at once. The caller holds the definitions and passes them in with
 * each line.
 */
#include "engine/control/ScriptText.h"

#include "engine/base/FileUtils.h"

#include <cctype>

ScriptLineRead ReadScriptLine(std::istream& in, std::string& line) {
    line.clear();
    bool any = false;
    bool tooLong = false;
    int c;
    while ((c = in.get()) != std::char_traits<char>::eof()) {
        any = true;
        if (c == '\n') break;
        // Keeps one character beyond the limit, room for the CR of a CR LF ending: 299 characters
        // plus CR store 300, then drop to 299 and pass; 300 without CR fail the size check below.
        if (line.size() <= kMaxScriptLineChars)
            line.push_back(static_cast<char>(c));
        else
            tooLong = true;
    }
    if (!any) return ScriptLineRead::End;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (tooLong || line.size() > kMaxScriptLineChars) {
        line.clear();
        return ScriptLineRead::TooLong;
    }
    return ScriptLineRead::Line;
}

bool CScriptFile::Open(const std::string& path) {
    m_path = path;
    m_lineNumber = 0;
    std::string text;
    const FileReadStatus read = ReadRegularFile(path, kMaxScriptFileBytes, text, m_error);
    m_missing = read == FileReadStatus::Missing;
    m_in.str(read == FileReadStatus::Read ? text : std::string());
    // str() leaves the state flags alone; without this, end-of-file from an earlier script would
    // stick.
    m_in.clear();
    return read == FileReadStatus::Read;
}

ScriptLineRead CScriptFile::Next(std::string& line) {
    ScriptLineRead r = ReadScriptLine(m_in, line);
    if (r == ScriptLineRead::End) return r;
    // Skipped lines count too, so numbers match the file.
    ++m_lineNumber;
    if (r == ScriptLineRead::TooLong)
        line = m_path + " line " + std::to_string(m_lineNumber) + ": longer than " +
               std::to_string(kMaxScriptLineChars) + " characters, skipped";
    return r;
}

std::string ApplyScriptDefines(const std::string& line, const ScriptDefines& defines) {
    std::string out = line;
    for (const auto& [name, value] : defines) {
        if (name.empty()) continue;
        size_t pos = 0;
        while ((pos = out.find(name, pos)) != std::string::npos) {
            out.replace(pos, name.size(), value);
            // Stepping over the value keeps "a" defined as "aa" from looping forever. Later
            // definitions still search inserted text: with A as B, then B as C, "A" becomes "C".
            pos += value.size();
        }
    }
    return out;
}

namespace {
std::string NextWord(const char*& p) {
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    const char* start = p;
    while (*p != '\0' && !std::isspace(static_cast<unsigned char>(*p))) ++p;
    return std::string(start, p);
}
}  // namespace

bool ParseScriptDefine(const char* arguments, std::string& name, std::string& value) {
    const char* p = arguments ? arguments : "";
    name = NextWord(p);
    // NextWord moved p past the name; words after the value are ignored.
    value = NextWord(p);
    return !name.empty();
}
