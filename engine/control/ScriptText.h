#pragma once
#include <istream>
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

using ScriptDefines = std::vector<std::pair<std::string, std::string>>;

// Applies every definition in the order defined; each replaces every occurrence of its name,
// searching on after the inserted value, so a value that holds the name is not replaced again.
std::string ApplyScriptDefines(const std::string& line, const ScriptDefines& defines);

// For a "define" line (its first word already known to be "define"): the name and the value
// (empty when missing). False for a line without a name.
bool ParseScriptDefine(const char* arguments, std::string& name, std::string& value);
