/*
 * Turns playlist text into a list of paths and does small calculations for playback. PathFolder
 * keeps the trailing slash, so its result can serve as the folder that ReadPlaylist puts straight
 * in front of a relative entry. The functions share no state, and ReadPlaylist moves its stream
 * onward as it reads.
 */
#include "sources/player/PlaylistReading.h"

#include <cctype>
#include <cstdio>

namespace {
constexpr int64_t kMinChunk = 512;
constexpr int64_t kMaxChunk = 192000;
}  // namespace

bool IsPlaylistPath(const std::string& path) {
    const size_t n = path.size();
    if (n <= 3) return false;
    return path[n - 4] == '.' && (path[n - 3] == 'm' || path[n - 3] == 'M') && path[n - 2] == '3' &&
           (path[n - 1] == 'u' || path[n - 1] == 'U');
}

std::string PathFolder(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::vector<std::string> ReadPlaylist(std::istream& in, const std::string& folder) {
    std::vector<std::string> entries;
    std::string line;
    while (true) {
        line.clear();
        bool any = false;
        bool tooLong = false;
        for (int c; (c = in.get()) != std::char_traits<char>::eof();) {
            any = true;
            if (c == '\n') break;
            // One character over the limit is let in, so a line of 4095 characters followed by a
            // CR still fits and loses the CR below.
            if (line.size() >= static_cast<size_t>(kMaxPlayerPath) + 1) {
                tooLong = true;
                break;
            }
            line.push_back(static_cast<char>(c));
        }
        // Only a read that yields nothing ends the loop here, so a last line without a newline is
        // still taken.
        if (!any) break;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A line that cannot be read whole ends the playlist.
        if (tooLong || line.size() > static_cast<size_t>(kMaxPlayerPath)) break;
        if (line.empty() || line[0] == '#') continue;
        bool drive = line.size() > 2 && std::isalpha(static_cast<unsigned char>(line[0])) && line[1] == ':';
        if (drive || line[0] == '/')
            entries.push_back(line);
        else
            entries.push_back(folder + line);
    }
    return entries;
}

int AudioChunkSize(int num, int den, int rate, int bytesPerSample) {
    const int64_t r = rate > 0 ? rate : 0;
    const int64_t b = bytesPerSample > 0 ? bytesPerSample : 0;
    int64_t size;
    if (num <= 0 || den <= 0)
        size = b * r / 25;
    else
        size = static_cast<int64_t>(den) * r * b / num;
    // At 8000 samples of 2 bytes and 60 frames a second the size is 266, so 1/25 second, 640
    // bytes, is used instead. A rate of 0 still gives 0.
    if (size < kMinChunk) size = b * r / 25;
    if (size > kMaxChunk) size = kMaxChunk;
    return static_cast<int>(size);
}

std::string FormatPlayerClock(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    char text[64];
    std::snprintf(text, sizeof text, "%lld:%02d:%02d", static_cast<long long>(seconds / 3600),
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    return text;
}
