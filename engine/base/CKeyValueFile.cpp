#include "engine/base/CKeyValueFile.h"

#include "engine/base/FileUtils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One line of the file as read: its text without the line end, and the line end itself
// ("\n", "\r\n" or "" at the end of the file), so that untouched lines are written back as read.
struct RawLine {
    std::string text;
    std::string ending;
};

// Reads the line that starts at pos in text and moves pos past it; false at the end.
bool ReadLine(const std::string& text, size_t& pos, RawLine& line) {
    line.text.clear();
    line.ending.clear();
    if (pos >= text.size()) return false;
    const size_t lf = text.find('\n', pos);
    const size_t end = lf == std::string::npos ? text.size() : lf;
    line.text.assign(text, pos, end - pos);
    pos = lf == std::string::npos ? text.size() : lf + 1;
    if (lf != std::string::npos) {
        line.ending = "\n";
        if (!line.text.empty() && line.text.back() == '\r') {
            line.text.pop_back();
            line.ending = "\r\n";
        }
    }
    return true;
}

// The split of one line: text before the first "=" is the key, the rest the value. Leading "=",
// CR and LF are skipped; nothing is trimmed. A line counts whole, however long: a path cut at
// some length would name another file.
struct ParsedLine {
    std::string key;
    std::string value;
    bool hasValue = false;
};

ParsedLine Parse(const std::string& text) {
    ParsedLine p;
    const std::string& t = text;
    size_t start = 0;
    while (start < t.size() && (t[start] == '=' || t[start] == '\r' || t[start] == '\n')) ++start;
    size_t eq = t.find('=', start);
    if (eq == std::string::npos) {
        p.key = t.substr(start);
    } else {
        p.key = t.substr(start, eq - start);
        p.value = t.substr(eq + 1);
        p.hasValue = true;
    }
    return p;
}

bool HoldsLineBreakOrNul(const std::string& s) {
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

}  // namespace

HRESULT CKeyValueFile::Load(const std::string& name) {
    values.clear();
    fileName = name;
    std::string text, why;
    const FileReadStatus read = ReadRegularFile(name, kMaxFileBytes, text, why);
    if (read != FileReadStatus::Read) {
        // A missing file keeps the plain text; a refused one says why after the name.
        lastError = read == FileReadStatus::Missing ? "Failed to open file: " + name : "Failed to open file: " + why;
        return E_FAIL;
    }
    size_t pos = 0;
    RawLine line;
    while (ReadLine(text, pos, line)) {
        ParsedLine p = Parse(line.text);
        if (p.key.empty()) continue;
        values[p.key] = p.value;
    }
    return 0;
}

std::string CKeyValueFile::Get(const std::string& key) { return values[key]; }

std::string& CKeyValueFile::operator[](const std::string& key) { return values[key]; }

bool CKeyValueFile::Set(const std::string& key, const std::string& value) {
    if (HoldsLineBreakOrNul(key) || HoldsLineBreakOrNul(value)) {
        lastError = "Key or value holds a line break or NUL: not stored";
        return false;
    }
    values[key] = value;
    Save();
    return true;
}

void CKeyValueFile::Save() {
    std::string old, why;
    const FileReadStatus read = ReadRegularFile(fileName, kMaxFileBytes, old, why);
    if (read == FileReadStatus::Missing) return;
    if (read != FileReadStatus::Read) {
        // Never rewrite what could not be read whole.
        lastError = why;
        return;
    }
    struct stat st {};
    const bool haveMode = ::stat(fileName.c_str(), &st) == 0;
    const std::string tmpName = fileName + ".tmp";
    FILE* out = std::fopen(tmpName.c_str(), "wb");
    if (!out) {
        lastError = std::strerror(errno);
        return;
    }
    // The new file keeps the permissions of the old one.
    if (haveMode) fchmod(fileno(out), st.st_mode & 07777);

    size_t pos = 0;
    RawLine line;
    while (ReadLine(old, pos, line)) {
        const std::string& ending = line.ending.empty() ? std::string("\n") : line.ending;
        ParsedLine p = Parse(line.text);
        bool rewrite = false;
        if (!p.key.empty()) {
            auto it = values.find(p.key);
            const std::string stored = it == values.end() ? std::string() : it->second;
            if (p.hasValue)
                rewrite = stored != p.value;
            else
                rewrite = line.text[0] != '#';
            if (rewrite) {
                std::string text = p.key + "=" + stored + ending;
                std::fwrite(text.data(), 1, text.size(), out);
            }
        }
        if (!rewrite) {
            std::fwrite(line.text.data(), 1, line.text.size(), out);
            std::fwrite(ending.data(), 1, ending.size(), out);
        }
    }
    bool writeFailed = std::fflush(out) != 0 || std::ferror(out) != 0 || fsync(fileno(out)) != 0;
    int writeErrno = errno;
    if (std::fclose(out) != 0 && !writeFailed) {
        writeFailed = true;
        writeErrno = errno;
    }
    if (writeFailed) {
        // Never replace the file with a partial copy.
        lastError = std::strerror(writeErrno);
        std::remove(tmpName.c_str());
        return;
    }
    // rename replaces the old file in one step: there is never a moment without it.
    if (std::rename(tmpName.c_str(), fileName.c_str()) != 0) lastError = std::strerror(errno);
}
