#include "liveencoder/node/Encoder3gpSettings.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The next blank-separated word; false at the end of the text.
bool NextWord(const char*& p, std::string& word) {
    while (*p && IsBlank(*p)) ++p;
    if (!*p) return false;
    const char* start = p;
    while (*p && !IsBlank(*p)) ++p;
    word.assign(start, static_cast<size_t>(p - start));
    return true;
}

bool ToInt(const std::string& w, int32_t& out) {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(w.c_str(), &end, 10);
    if (errno != 0 || end == w.c_str() || *end != '\0') return false;
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
    out = static_cast<int32_t>(v);
    return true;
}

bool ToDouble(const std::string& w, double& out) {
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(w.c_str(), &end);
    if (end == w.c_str() || *end != '\0') return false;
    out = v;
    return true;
}

bool ToText(const std::string& w, char (&field)[256]) {
    if (w.size() > 255) return false;
    std::memcpy(field, w.data(), w.size());
    field[w.size()] = '\0';
    return true;
}

bool EndsInside(const char (&field)[256]) { return std::memchr(field, '\0', sizeof field) != nullptr; }

// Dotted IPv4, or a name that resolves to an IPv4 address: what the UDP sender can open.
bool UsableAddress(const char* a) {
    if (a[0] == '\0') return false;
    in_addr v4{};
    if (inet_pton(AF_INET, a, &v4) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(a, nullptr, &hints, &res) != 0 || res == nullptr) return false;
    freeaddrinfo(res);
    return true;
}

}  // namespace

int ScanEncoder3gpSettings(const char* args, Encoder3gpSettings& out) {
    out = Encoder3gpSettings{};
    if (args == nullptr) return 0;
    const char* p = args;
    std::string w;
    int32_t flag = 0;
    int32_t* const ints[] = {&out.videoPort, &out.audioPort, &out.width, &out.height};
    int32_t* const tail[] = {&out.channels,     &out.sampleRate, &out.videoBitRate,
                             &out.audioBitRate, &out.videoCodec, &out.audioCodec};
    int n = 0;
    for (uint8_t* f : {&out.videoOn, &out.audioOn}) {
        if (!NextWord(p, w) || !ToInt(w, flag)) return n;
        *f = flag != 0 ? 1 : 0;
        ++n;
    }
    for (char(*f)[256] : {&out.videoAddress, &out.audioAddress}) {
        if (!NextWord(p, w)) return n;
        if (!ToText(w, *f)) return -1;
        ++n;
    }
    for (int32_t* f : ints) {
        if (!NextWord(p, w) || !ToInt(w, *f)) return n;
        ++n;
    }
    if (!NextWord(p, w) || !ToDouble(w, out.frameRate)) return n;
    ++n;
    for (int32_t* f : tail) {
        if (!NextWord(p, w) || !ToInt(w, *f)) return n;
        ++n;
    }
    if (!NextWord(p, w)) return n;
    if (!ToText(w, out.externalAddress)) return -1;
    return n + 1;
}

bool CheckEncoder3gpSettings(const Encoder3gpSettings& s, std::string& why) {
    if (!EndsInside(s.videoAddress) || !EndsInside(s.audioAddress) || !EndsInside(s.externalAddress)) {
        why = "an address does not end inside its 256 bytes";
        return false;
    }
    if (s.channels <= 0 || s.sampleRate <= 0) {
        why = "channels and sample rate must be positive";
        return false;
    }
    if (s.videoOn && !UsableAddress(s.videoAddress)) {
        why = std::string("video address '") + s.videoAddress + "' is not dotted IPv4 or a resolving name";
        return false;
    }
    if (s.audioOn && !UsableAddress(s.audioAddress)) {
        why = std::string("audio address '") + s.audioAddress + "' is not dotted IPv4 or a resolving name";
        return false;
    }
    if (s.videoOn && (s.width <= 0 || s.height <= 0 || s.width % 2 != 0 || s.height % 2 != 0)) {
        why = "video width and height must be even and positive";
        return false;
    }
    if (!std::isfinite(s.frameRate) || !(s.frameRate > 0)) {
        why = "frame rate must be a finite number above 0";
        return false;
    }
    if (s.videoBitRate < 0 || s.audioBitRate < 0) {
        why = "bit rates must not be negative";
        return false;
    }
    return true;
}
