#pragma once
#include <istream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// The text handling of script files: reading their lines and applying their definitions.

// The longest line a script may hold; a longer one is skipped whole.
inline constexpr size_t kMaxScriptLineChars = 299;

enum class ScriptLineRead { Line, TooLong, End };

// Reads the next line (LF or CR LF ends it). A line longer than kMaxScriptLineChars is consumed
// whole and reported as TooLong.
ScriptLineRead ReadScriptLine(std::istream& in, std::string& line);

// The largest script file run; a longer one is refused whole.
inline constexpr size_t kMaxScriptFileBytes = 4 * 1024 * 1024;

// A script file read whole without ever waiting on it (a regular file only, up to
// kMaxScriptFileBytes; see ReadRegularFile) and handed out line by line.
class CScriptFile {
public:
    // False when the script cannot be run; Error() then names the file and says why, and
    // Missing() tells a file that does not exist from one refused.
    bool Open(const std::string& path);
    bool Missing() const { return m_missing; }
    const std::string& Error() const { return m_error; }

    // The next line, as ReadScriptLine reads it; for TooLong, line is the text that says so
    // ("<path> line 7: longer than 299 characters, skipped").
    ScriptLineRead Next(std::string& line);
    // The number of the line Next returned last, from 1.
    int LineNumber() const { return m_lineNumber; }

private:
    std::string m_path;
    std::string m_error;
    bool m_missing = false;
    std::istringstream m_in;
    int m_lineNumber = 0;
};

using ScriptDefines = std::vector<std::pair<std::string, std::string>>;

// Applies every definition in the order defined; each replaces every occurrence of its name,
// searching on after the inserted value, so a value that holds the name is not replaced again.
std::string ApplyScriptDefines(const std::string& line, const ScriptDefines& defines);

// For a "define" line (its first word already known to be "define"): the name and the value
// (empty when missing). False for a line without a name.
bool ParseScriptDefine(const char* arguments, std::string& name, std::string& value);
