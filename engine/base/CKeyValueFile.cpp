#include "engine/base/CKeyValueFile.h"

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

bool ReadLine(FILE* f, RawLine& line) {
    line.text.clear();
    line.ending.clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') {
            line.ending = "\n";
            break;
        }
        line.text.push_back(static_cast<char>(c));
    }
    if (!line.ending.empty() && !line.text.empty() && line.text.back() == '\r') {
        line.text.pop_back();
        line.ending = "\r\n";
    }
    return any;
}

// The split of one line: text before the first "=" is the key, the rest the value. Leading "=",
// CR and LF are skipped; nothing is trimmed. Only the first 511 characters of a line count.
struct ParsedLine {
    std::string key;
    std::string value;
    bool hasValue = false;
};

ParsedLine Parse(const std::string& text) {
    ParsedLine p;
    std::string t = text.substr(0, CKeyValueFile::kMaxLineChars);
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
    FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) {
        lastError = "Failed to open file: " + name;
        return E_FAIL;
    }
    RawLine line;
    while (ReadLine(f, line)) {
        ParsedLine p = Parse(line.text);
        if (p.key.empty()) continue;
        values[p.key] = p.value;
    }
    std::fclose(f);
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
    FILE* in = std::fopen(fileName.c_str(), "rb");
    if (!in) return;
    const std::string tmpName = fileName + ".tmp";
    FILE* out = std::fopen(tmpName.c_str(), "wb");
    if (!out) {
        lastError = std::strerror(errno);
        std::fclose(in);
        return;
    }
    // The new file keeps the permissions of the old one.
    struct stat st {};
    if (fstat(fileno(in), &st) == 0) fchmod(fileno(out), st.st_mode & 07777);

    RawLine line;
    while (ReadLine(in, line)) {
        const std::string& ending = line.ending.empty() ? std::string("\n") : line.ending;
        ParsedLine p = Parse(line.text);
        bool rewrite = false;
        // A line longer than the parsed part is copied whole rather than cut.
        if (!p.key.empty() && line.text.size() <= kMaxLineChars) {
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
    bool readFailed = std::ferror(in) != 0;
    std::fclose(in);
    bool writeFailed = std::fflush(out) != 0 || std::ferror(out) != 0 || fsync(fileno(out)) != 0;
    int writeErrno = errno;
    if (std::fclose(out) != 0 && !writeFailed) {
        writeFailed = true;
        writeErrno = errno;
    }
    if (readFailed || writeFailed) {
        // Never replace the file with a partial copy.
        lastError = std::strerror(readFailed ? EIO : writeErrno);
        std::remove(tmpName.c_str());
        return;
    }
    // rename replaces the old file in one step: there is never a moment without it.
    if (std::rename(tmpName.c_str(), fileName.c_str()) != 0) lastError = std::strerror(errno);
}
