/*
 * Turns the words of a settings line into a fixed-size record, judges whether that record can
 * start an encoder, and replaces host names in it with addresses. Scanning tests the form of each
 * word but no ranges, so a scanned record still has to pass the check. The check resolves names
 * without changing the record; the resolving step does its own lookup and writes the result back.
 * The functions share nothing but the caller's record, and they report trouble as a field count or
 * as a sentence.
 */
#include "liveencoder/node/Encoder3gpSettings.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <utility>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The next blank-separated word; false at the end of the text.
bool NextWord(const char*& p, std::string& word) {
    while (*p && IsBlank(*p)) ++p;
    // At the end of the text the word keeps its old content; otherwise p is left just behind the
    // word, where the next call goes on.
    if (!*p) return false;
    const char* start = p;
    while (*p && !IsBlank(*p)) ++p;
    word.assign(start, static_cast<size_t>(p - start));
    return true;
}

// The whole word must be a number: "64k" stops strtoll at the k and is refused. The value is read
// as 64 bits and then held against the 32-bit range, so 3000000000 is refused, not wrapped. On
// failure out is unchanged.
bool ToInt(const std::string& w, int32_t& out) {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(w.c_str(), &end, 10);
    if (errno != 0 || end == w.c_str() || *end != '\0') return false;
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
    out = static_cast<int32_t>(v);
    return true;
}

// strtod also takes "inf" and "nan" and turns "1e999" into infinity. They pass here and are
// refused by the finite test in CheckEncoder3gpSettings.
bool ToDouble(const std::string& w, double& out) {
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(w.c_str(), &end);
    if (end == w.c_str() || *end != '\0') return false;
    out = v;
    return true;
}

// 255 characters and the closing zero just fill the field.
bool ToText(const std::string& w, char (&field)[256]) {
    if (w.size() > 255) return false;
    std::memcpy(field, w.data(), w.size());
    field[w.size()] = '\0';
    return true;
}

// A record that arrives as bytes may lack the closing zero, so the search is bounded by the array
// and not by strlen.
bool EndsInside(const char (&field)[256]) { return std::memchr(field, '\0', sizeof field) != nullptr; }

// inet_pton wants four decimal parts, so "127.1" is not dotted here.
bool IsDotted(const char* a) {
    in_addr v4{};
    return inet_pton(AF_INET, a, &v4) == 1;
}

// The dotted IPv4 form of a name, looked up once; empty when it has none.
std::string ResolveIpv4(const char* a) {
    if (a[0] == '\0') return {};
    if (IsDotted(a)) return a;
    // "2130706433" or "127.1" would pass the resolver as shorthand numbers, not as names.
    in_addr shorthand{};
    if (inet_aton(a, &shorthand) != 0) return {};
    // AF_INET keeps other address families out of the result, which is what makes the cast to
    // sockaddr_in below valid. The first entry of the list is the one used.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(a, nullptr, &hints, &res) != 0 || res == nullptr) return {};
    char text[INET_ADDRSTRLEN] = {};
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    const bool ok = inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr;
    // v4 points into this list, so it is freed after the text has been made.
    freeaddrinfo(res);
    return ok ? text : std::string();
}

// The order must stay that of the reading in ScanEncoder3gpSettings, which uses its field count as
// the index here.
const char* const kFieldNames[16] = {"video on",       "audio on",    "video address", "audio address",
                                     "video port",     "audio port",  "width",         "height",
                                     "frame rate",     "channels",    "sample rate",   "video bit rate",
                                     "audio bit rate", "video codec", "audio codec",   "external address"};

// A code without a case of its own, 0 included, is named and judged as H.263.
const char* VideoCodecName(int32_t code) {
    switch (code) {
    case VIDEO_CODEC_H261:
        return "H.261";
    case VIDEO_CODEC_MPEG4:
        return "MPEG-4";
    case VIDEO_CODEC_H264:
        return "H.264";
    default:
        return "H.263";
    }
}

bool IsOneOf(int32_t w, int32_t h, std::initializer_list<std::pair<int32_t, int32_t>> sizes) {
    for (const auto& [sw, sh] : sizes)
        if (w == sw && h == sh) return true;
    return false;
}

// The picture sizes the video codec of the record takes; empty when it takes the size.
std::string SizeProblem(const Encoder3gpSettings& s) {
    char text[200];
    const char* name = VideoCodecName(s.videoCodec);
    if (s.videoCodec == VIDEO_CODEC_H261) {
        if (IsOneOf(s.width, s.height, {{176, 144}, {352, 288}})) return {};
        std::snprintf(text, sizeof text, "%s takes 176x144 or 352x288", name);
    } else {
        // H.263 pictures of another size are scaled to the largest standard size inside them.
        const auto ok = [](int32_t v) {
            // Both ends are included: 16 and 4096 pass, 177 fails as odd and 4098 as too large.
            return v >= Encoder3gpLimits::kMinSize && v <= Encoder3gpLimits::kMaxSize && v % 2 == 0;
        };
        if (ok(s.width) && ok(s.height)) return {};
        std::snprintf(text, sizeof text, "%s takes even widths and heights of %d to %d", name,
                      Encoder3gpLimits::kMinSize, Encoder3gpLimits::kMaxSize);
    }
    return std::string("width and height ") + std::to_string(s.width) + "x" + std::to_string(s.height) + ": " + text;
}

std::string OutOfRange(const char* field, long long value, long long low, long long high, const char* unit) {
    return std::string(field) + " " + std::to_string(value) + " is outside " + std::to_string(low) + " to " +
           std::to_string(high) + unit;
}

}  // namespace

// n is both the number of finished fields and the index of the one being read. With "64k" as the
// video bit rate n is 11, so 11 is returned and kFieldNames[11] names the field. Fields behind the
// stop keep the zeros of the fresh record.
int ScanEncoder3gpSettings(const char* args, Encoder3gpSettings& out, std::string* badWord) {
    out = Encoder3gpSettings{};
    if (badWord) badWord->clear();
    if (args == nullptr) return 0;
    const char* p = args;
    std::string w;
    int32_t flag = 0;
    int32_t* const ints[] = {&out.videoPort, &out.audioPort, &out.width, &out.height};
    int32_t* const tail[] = {&out.channels,     &out.sampleRate, &out.videoBitRate,
                             &out.audioBitRate, &out.videoCodec, &out.audioCodec};
    int n = 0;
    // A word that is there but is no value of its field ends the reading.
    auto bad = [&] {
        // The word is cut to 40 characters for the message.
        if (badWord) *badWord = std::string(kFieldNames[n]) + " '" + w.substr(0, 40) + "'";
        return n;
    };
    // A flag may be any whole number; what is not 0, such as -1, is stored as 1.
    for (uint8_t* f : {&out.videoOn, &out.audioOn}) {
        if (!NextWord(p, w)) return n;
        if (!ToInt(w, flag)) return bad();
        *f = flag != 0 ? 1 : 0;
        ++n;
    }
    for (char(*f)[256] : {&out.videoAddress, &out.audioAddress}) {
        if (!NextWord(p, w)) return n;
        if (!ToText(w, *f)) return -1;
        ++n;
    }
    for (int32_t* f : ints) {
        if (!NextWord(p, w)) return n;
        if (!ToInt(w, *f)) return bad();
        ++n;
    }
    if (!NextWord(p, w)) return n;
    if (!ToDouble(w, out.frameRate)) return bad();
    ++n;
    for (int32_t* f : tail) {
        if (!NextWord(p, w)) return n;
        if (!ToInt(w, *f)) return bad();
        ++n;
    }
    if (!NextWord(p, w)) return n;
    if (!ToText(w, out.externalAddress)) return -1;
    // The external address may be left out: 15 then comes back and the field stays empty. With it
    // the result is 16, as n was not raised for this last field.
    return n + 1;
}

bool CheckEncoder3gpSettings(const Encoder3gpSettings& s, std::string& why) {
    using L = Encoder3gpLimits;
    why.clear();
    // This test has to come first, because the steps below use the three fields as C strings.
    if (!EndsInside(s.videoAddress) || !EndsInside(s.audioAddress) || !EndsInside(s.externalAddress)) {
        why = "an address does not end inside its 256 bytes";
        return false;
    }
    // Whatever is on, the node reads its PCM in this format.
    if (s.channels < L::kMinChannels || s.channels > L::kMaxChannels) {
        why = OutOfRange("channels", s.channels, L::kMinChannels, L::kMaxChannels, "");
        return false;
    }
    if (s.sampleRate < L::kMinSampleRate || s.sampleRate > L::kMaxSampleRate) {
        why = OutOfRange("sample rate", s.sampleRate, L::kMinSampleRate, L::kMaxSampleRate, " Hz");
        return false;
    }
    // The lookup may wait for a name server, so it is made just for a medium that is on.
    if (s.videoOn && ResolveIpv4(s.videoAddress).empty()) {
        why = std::string("video address '") + s.videoAddress + "' is not dotted IPv4 or a name with an IPv4 address";
        return false;
    }
    if (s.audioOn && ResolveIpv4(s.audioAddress).empty()) {
        why = std::string("audio address '") + s.audioAddress + "' is not dotted IPv4 or a name with an IPv4 address";
        return false;
    }
    if (s.externalAddress[0] != '\0' && !IsDotted(s.externalAddress)) {
        why = std::string("external address '") + s.externalAddress + "' is not dotted IPv4";
        return false;
    }
    // Every start writes the frame rate into the video profile, whether video is on or not.
    if (!std::isfinite(s.frameRate) || !(s.frameRate >= L::kMinFrameRate) || !(s.frameRate <= L::kMaxFrameRate)) {
        char text[160];
        std::snprintf(text, sizeof text, "frame rate %g is outside %g to %g frames/s", s.frameRate, L::kMinFrameRate,
                      L::kMaxFrameRate);
        why = text;
        return false;
    }
    // Size and bit rate limits count with video on; otherwise the rate just must not be negative.
    if (s.videoOn) {
        why = SizeProblem(s);
        if (!why.empty()) return false;
        if (s.videoBitRate < L::kMinVideoKbps || s.videoBitRate > L::kMaxVideoKbps) {
            why = OutOfRange("video bit rate", s.videoBitRate, L::kMinVideoKbps, L::kMaxVideoKbps, " kbit/s");
            return false;
        }
    } else if (s.videoBitRate < 0) {
        why = "video bit rate must not be negative";
        return false;
    }
    if (s.audioOn) {
        // A codec other than AAC is held to the AMR range: 4750 bit/s passes there but is too low
        // for AAC.
        const bool aac = s.audioCodec == AUDIO_CODEC_AAC;
        const int low = aac ? L::kMinAacBps : L::kMinAmrBps, high = aac ? L::kMaxAacBps : L::kMaxAmrBps;
        if (s.audioBitRate < low || s.audioBitRate > high) {
            why =
                OutOfRange(aac ? "audio bit rate (AAC)" : "audio bit rate (AMR)", s.audioBitRate, low, high, " bit/s");
            return false;
        }
    } else if (s.audioBitRate < 0) {
        why = "audio bit rate must not be negative";
        return false;
    }
    return true;
}

// The media are handled in turn, so when the audio name fails, a video name may already have been
// replaced.
bool ResolveEncoder3gpAddresses(Encoder3gpSettings& s, std::string& why) {
    why.clear();
    // address points into the caller's record, so writing through it changes that record.
    struct Medium {
        bool on;
        char* address;
        const char* name;
    } media[] = {{s.videoOn != 0, s.videoAddress, "video"}, {s.audioOn != 0, s.audioAddress, "audio"}};
    for (Medium& m : media) {
        // The cast gives the pointer its array type back; it is valid because both addresses are
        // 256-byte fields.
        if (!EndsInside(*reinterpret_cast<char(*)[256]>(m.address))) {
            why = "an address does not end inside its 256 bytes";
            return false;
        }
        // An empty address passes here even with its medium on; CheckEncoder3gpSettings is the one
        // that refuses it.
        if (m.address[0] == '\0' || IsDotted(m.address)) continue;
        const std::string dotted = ResolveIpv4(m.address);
        if (dotted.empty()) {
            if (!m.on) continue;  // not sent, not described
            why =
                std::string(m.name) + " address '" + m.address + "' is not dotted IPv4 or a name with an IPv4 address";
            return false;
        }
        // Dotted IPv4 has at most 15 characters, so it fits.
        std::snprintf(m.address, 256, "%s", dotted.c_str());
    }
    return true;
}
