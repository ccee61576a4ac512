// Arbitrary bytes as a playlist file: line splitting, CR handling, skipped lines, absolute and
// relative entries and the overlong-line stop. Nothing is opened.
#include "sources/player/PlaylistReading.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string folder = "/media/films/";
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    for (const std::string& entry : ReadPlaylist(in, folder)) {
        // Every entry is a whole line of its own, never a remark, never empty.
        if (entry.empty() || entry[0] == '#' || entry.find('\n') != std::string::npos) std::abort();
        if (entry.size() > folder.size() + static_cast<size_t>(kMaxPlayerPath)) std::abort();
        const bool relative = entry.compare(0, folder.size(), folder) == 0;
        if (!relative && entry[0] != '/' && !(entry.size() > 2 && entry[1] == ':')) std::abort();
        (void)IsPlaylistPath(entry);
        (void)PathFolder(entry);
    }
    return 0;
}
