#pragma once
#include "engine/base/Result.h"

#include <map>
#include <string>

// A small text file of key=value lines (such as inputs/sources.cfg). Updates keep the file's own
// layout: comments, blank lines and key order stay, only changed values are rewritten, and keys
// the file does not hold are never added.
class CKeyValueFile {
public:
    // Clears the values and reads the file. 0, or E_FAIL with lastError set: a missing file, or
    // one that is no regular file or is larger than kMaxFileBytes (never waited on).
    HRESULT Load(const std::string& fileName);

    // A copy of the value; "" when missing (the key then enters the map with an empty value).
    std::string Get(const std::string& key);
    // The stored value; a missing key enters the map with an empty value.
    std::string& operator[](const std::string& key);

    // Stores the value and saves the file at once. A key or value holding CR, LF or NUL is
    // refused: map and file stay unchanged, the result is false and lastError says why.
    bool Set(const std::string& key, const std::string& value);

    // Rewrites fileName keeping its layout; failures only set lastError.
    void Save();

    const std::string& GetLastError() const { return lastError; }
    const std::string& GetFileName() const { return fileName; }
    const std::map<std::string, std::string>& GetValues() const { return values; }

    // The largest file read; these files hold a handful of lines.
    static constexpr size_t kMaxFileBytes = 1024 * 1024;

private:
    std::map<std::string, std::string> values;
    std::string lastError;
    std::string fileName;
};
