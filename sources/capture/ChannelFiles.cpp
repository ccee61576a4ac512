/*
 * Reads and writes the tuner's settings and channel list, and reads the country table, as
 * blank-separated text. The file functions load a whole text and hand it to a parser, which walks
 * it with one cursor; writing formats the whole text before storing it. Both parsers add to the
 * caller's map and stop quietly at the first malformed record, keeping what is already stored. A
 * word that begins with a digit separates the settings from the channels and one country from the
 * next.
 */
#include "sources/capture/ChannelFiles.h"

#include "engine/base/FileUtils.h"
#include "engine/control/COrvanteMain.h"
#include "engine/core/MainPrintf.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
std::mutex g_folderMutex;
std::string g_folder;

bool Blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// A cursor over the text that reads as the C scanners do: blanks skipped before each item.
class Scanner {
public:
    explicit Scanner(const std::string& text) : m_text(text) {}

    void SkipBlanks() {
        while (m_at < m_text.size() && Blank(m_text[m_at])) ++m_at;
    }
    bool AtEnd() {
        SkipBlanks();
        return m_at >= m_text.size();
    }
    // A decimal int; false for none or one beyond the int range.
    bool Int(int& value) {
        SkipBlanks();
        size_t p = m_at;
        if (p < m_text.size() && (m_text[p] == '-' || m_text[p] == '+')) ++p;
        size_t digits = p;
        while (p < m_text.size() && std::isdigit(static_cast<unsigned char>(m_text[p]))) ++p;
        if (p == digits) return false;
        errno = 0;
        long long v = std::strtoll(m_text.substr(m_at, p - m_at).c_str(), nullptr, 10);
        // A number out of range, such as 2147483648, fails like a missing one, and the cursor
        // stays in front of it because m_at moves only on success.
        if (errno != 0 || v < INT_MIN || v > INT_MAX) return false;
        value = static_cast<int>(v);
        m_at = p;
        return true;
    }
    bool Char(char& c) {
        SkipBlanks();
        if (m_at >= m_text.size()) return false;
        c = m_text[m_at++];
        return true;
    }
    bool Word(std::string& word) {
        SkipBlanks();
        if (m_at >= m_text.size()) return false;
        size_t start = m_at;
        while (m_at < m_text.size() && !Blank(m_text[m_at])) ++m_at;
        word = m_text.substr(start, m_at - start);
        return true;
    }
    size_t Position() const { return m_at; }
    void Seek(size_t at) { m_at = at; }

private:
    // A reference, not a copy: the text must outlive the scanner, so a temporary string must not
    // be passed.
    const std::string& m_text;
    size_t m_at = 0;
};

bool StartsWithDigit(const std::string& w) { return !w.empty() && std::isdigit(static_cast<unsigned char>(w[0])); }

// The number after the first n characters of the word, as "%d" reads it.
bool ValueAfter(const std::string& word, size_t n, int& value) {
    if (word.size() < n) return false;
    // Held in a named string because the scanner refers to it. For countrycode=49 and n = 12 this
    // is "49"; without digits the result is false and the caller keeps its setting.
    std::string rest = word.substr(n);
    Scanner s(rest);
    return s.Int(value);
}

}  // namespace

std::string TunerFilesFolder() {
    {
        std::lock_guard<std::mutex> lock(g_folderMutex);
        if (!g_folder.empty()) return g_folder;
    }
    if (COrvanteMain* main = COrvanteMain::GetSingleton()) return main->GetHomeFolder();
    return COrvanteMain::ExecutableFolder();
}

void SetTunerFilesFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(g_folderMutex);
    g_folder = folder;
    // An empty folder gets no slash, since being empty is what makes TunerFilesFolder fall back to
    // its defaults.
    if (!g_folder.empty() && g_folder.back() != '/') g_folder += '/';
}

void ParseChannelText(const std::string& text, ChannelMap& channels, ChannelSettings& settings) {
    Scanner s(text);
    // Settings: every word before the first that begins with a digit.
    for (;;) {
        size_t before = s.Position();
        std::string w;
        if (!s.Word(w)) return;
        if (StartsWithDigit(w)) {
            // This word is already the first channel number, so it is put back for the entry loop
            // to read.
            s.Seek(before);
            break;
        }
        int value = 0;
        if (w.find("countrycode=") != std::string::npos) {
            if (ValueAfter(w, 12, value)) settings.countryCode = value;
        } else if (w.find("autotune=true") != std::string::npos) {
            settings.autotune = true;
        } else if (w.find("autotune=false") != std::string::npos) {
            settings.autotune = false;
        } else if (w.find("inputtype=") != std::string::npos) {
            if (ValueAfter(w, 10, value)) settings.inputType = value;
        } else if (w.find("channelindex=") != std::string::npos) {
            if (ValueAfter(w, 13, value)) settings.channelIndex = value;
        }
    }
    int index = 1;
    for (;;) {
        TunerChannel entry;
        char quote = 0;
        // An entry looks like 5 0 55250000 "City One". The opening quote is taken as a single
        // character, so the name's first word may follow it directly.
        if (!s.Int(entry.channel) || !s.Int(entry.resetFrequency) || !s.Int(entry.tunedFrequency) || !s.Char(quote))
            return;
        std::string name;
        // Collects words until one ends in a quote: City and One" give City One. Runs of blanks
        // inside a name shrink to one space, and an empty name closes on its first word.
        for (bool closed = false, first = true; !closed; first = false) {
            std::string w;
            if (!s.Word(w)) return;  // the text ends inside the name
            if (w.back() == '"') {
                w.pop_back();
                closed = true;
            }
            if (!first) name += ' ';
            name += w;
        }
        // Indexes count records in file order from 1. A repeated name replaces the earlier entry
        // but still uses up a number, so gaps are possible.
        entry.index = index++;
        channels[name] = entry;
    }
}

bool ReadChannelFile(const std::string& path, ChannelMap& channels, ChannelSettings& settings) {
    std::string text, why;
    const FileReadStatus read = ReadRegularFile(path, kChannelFileLimit, text, why);
    if (read == FileReadStatus::Missing) return false;
    if (read != FileReadStatus::Read) {
        // Half a list would be saved back as the whole one: nothing is taken.
        MainPrintf("channels.txt not read: %s\n", why.c_str());
        return false;
    }
    ParseChannelText(text, channels, settings);
    return true;
}

std::string FormatChannelText(const ChannelMap& channels, const ChannelSettings& settings) {
    std::string out;
    char line[128];
    std::snprintf(line, sizeof line, "countrycode=%d\n", settings.countryCode);
    out += line;
    out += settings.autotune ? "autotune=true\n" : "autotune=false\n";
    std::snprintf(line, sizeof line, "inputtype=%d\n", settings.inputType);
    out += line;
    std::snprintf(line, sizeof line, "channelindex=%d\n", settings.channelIndex);
    out += line;
    // Entries come out in name order because the map is sorted by name, and reading the file back
    // numbers them in that order.
    for (const auto& [name, entry] : channels) {
        if (entry.channel <= 0) continue;
        // A double quote inside the name would end it early when read back.
        std::string safe = name;
        for (char& c : safe)
            if (c == '"') c = '\'';
        std::snprintf(line, sizeof line, "%d %d %d \"", entry.channel, entry.resetFrequency, entry.tunedFrequency);
        out += line;
        out += safe;
        out += "\"\n";
    }
    return out;
}

bool WriteChannelFile(const std::string& path, const ChannelMap& channels, const ChannelSettings& settings) {
    // Opened without waiting for a reader, and written only when it is a plain file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == ENOENT)
            MainPrintf("Error opening channels.txt");
        else
            MainPrintf("Error opening channels.txt: %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        MainPrintf("Error opening channels.txt: %s is not a regular file", path.c_str());
        return false;
    }
    const std::string text = FormatChannelText(channels, settings);
    // Emptied only after the type check, which is why open is called without O_TRUNC.
    bool ok = ::ftruncate(fd, 0) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // write may take only part of the text, so the loop goes on from done. An interrupted call
        // is repeated, and 0 bytes written counts as a failure instead of looping forever.
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // close stands first so that it runs even after a failed write, and its own error also makes
    // the result false.
    ok = ::close(fd) == 0 && ok;
    return ok;
}

void ParseCountryText(const std::string& text, CountryMap& countries) {
    Scanner s(text);
    int code = 0;
    if (!s.Int(code)) return;
    while (code != 0 && !s.AtEnd()) {
        CountryInfo info;
        info.code = code;
        std::string skipped;
        // A record is a code, three kept words, one dropped word and a name: 44 a b c d United
        // Kingdom 49 gives code 44 with the name United Kingdom and leaves 49 as the next code.
        if (!s.Word(info.words[0]) || !s.Word(info.words[1]) || !s.Word(info.words[2]) || !s.Word(skipped)) return;
        std::string name;
        bool more = false;
        for (;;) {
            size_t before = s.Position();
            std::string w;
            if (!s.Word(w)) break;
            // The name has no end mark, so the next word starting with a digit ends it; a name can
            // therefore contain no such word.
            if (StartsWithDigit(w)) {
                s.Seek(before);
                more = true;
                break;
            }
            if (!name.empty()) name += ' ';
            name += w;
        }
        info.name = name;
        countries[name] = info;
        if (!more) return;
        if (!s.Int(code)) return;
    }
}

bool ReadCountryFile(const std::string& path, CountryMap& countries) {
    std::string text, why;
    const FileReadStatus read = ReadRegularFile(path, kCountryFileLimit, text, why, true);
    if (read == FileReadStatus::Missing) {
        MainPrintf("Error opening countrycodes.data");
        return false;
    }
    if (read == FileReadStatus::Refused) {
        MainPrintf("Error opening countrycodes.data: %s", why.c_str());
        return false;
    }
    // Unlike a channel list, a cut table is still parsed: no function here writes it back, so
    // nothing is lost on disk.
    if (read == FileReadStatus::Cut)
        MainPrintf("countrycodes.data: %s: only the first %zu bytes are read", why.c_str(), kCountryFileLimit);
    if (text.empty()) {
        MainPrintf("Error reading countrycode.data");
        return false;
    }
    ParseCountryText(text, countries);
    return true;
}
