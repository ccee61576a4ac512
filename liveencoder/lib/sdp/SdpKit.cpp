/*
 * Writes session records as SDP text. SdpEncodeToText calls SdpEncodeSession for each session,
 * which writes the session-level lines in order and then hands each media record to
 * SdpEncodeMedia. All text reaches the one SdpOutput through Put, directly or by way of the small
 * Put helpers. The first non-zero code ends the encoding through SDP_TRY, and what was appended
 * before it stays in the output. The order of the calls is the order of the lines, so moving a
 * call changes the description.
 */
#include "liveencoder/lib/sdp/SdpKit.h"

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

constexpr size_t kInitialRoom = 2048;
constexpr size_t kGrowth = 1024;
// SDP counts time from 1900 and the records from 1970: 70 years with 17 leap days are 25567 days
// of 86400 seconds.
constexpr uint64_t kSecondsFrom1900To1970 = 2208988800ULL;

// Appends one piece, growing the room in 1024-byte steps until it fits with its terminator.
int Put(SdpOutput& out, const std::string& piece) {
    try {
        // Zero marks an output that nothing was put into yet. With 2040 bytes held, a piece of 20
        // needs 2061 with the terminator, so the room goes from 2048 to 3072.
        if (out.capacity == 0) out.capacity = kInitialRoom;
        while (out.text.size() + piece.size() + 1 > out.capacity) out.capacity += kGrowth;
        // Reserving first means the append below does not have to allocate; if the reservation
        // fails, the text is still as it was.
        out.text.reserve(out.capacity);
        out.text += piece;
    } catch (const std::bad_alloc&) {
        return SDP_ERR_NO_MEMORY;
    }
    return 0;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char small[256];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so a second pass needs its own copy. Every way out must
    // end that copy.
    va_copy(again, args);
    int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string s;
    if (n < 0) {
        va_end(again);
        return s;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        s.assign(small, static_cast<size_t>(n));
    } else {
        // One byte more for the terminator vsnprintf writes, cut off again afterwards: 300
        // characters take a buffer of 301.
        s.resize(static_cast<size_t>(n) + 1);
        vsnprintf(s.data(), s.size(), format, again);
        s.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return s;
}

// A mandatory text: missing is an error.
int PutText(SdpOutput& out, const SdpText& text, int line) {
    // Only an unset text fails; a set but empty one is appended as nothing. The line argument
    // serves the log message alone.
    if (!text) {
        SdpLog(2, "Can't add NULL string to SDP - line %d", line);
        return SDP_ERR_NULL_STRING;
    }
    return Put(out, *text);
}

// "prefix text\n" when the text is set.
int PutOptionalLine(SdpOutput& out, const char* prefix, const SdpText& text) {
    if (!text) return 0;
    return Put(out, prefix + *text + "\n");
}

// Evaluates the expression once and returns its code from the calling function when it is not 0.
// The do/while makes it a single statement, which the unbraced if/else chains and for loops below
// depend on.
#define SDP_TRY(expr)             \
    do {                          \
        int rc_ = (expr);         \
        if (rc_ != 0) return rc_; \
    } while (0)

// A TTL of 15 with 3 addresses gives "/15/3". With a TTL of 0 the tail is empty whatever the
// number of addresses.
std::string ConnectionTail(const SdpConnection& c) {
    std::string s;
    if (c.ttl) {
        s += Format("/%d", c.ttl);
        if (c.numberOfAddresses) s += Format("/%d", c.numberOfAddresses);
    }
    return s;
}

int PutConnection(SdpOutput& out, const SdpConnection& c) {
    // The used flag alone decides, so an address filled in without it writes no line. When used is
    // set, both texts must be too, or the encoding stops partway through this line.
    if (!c.used) return 0;
    SDP_TRY(Put(out, "c=IN "));
    SDP_TRY(PutText(out, c.addressType, __LINE__));
    SDP_TRY(Put(out, " "));
    SDP_TRY(PutText(out, c.address, __LINE__));
    return Put(out, ConnectionTail(c) + "\n");
}

int PutBandwidths(SdpOutput& out, const std::vector<SdpBandwidth>& list) {
    for (const SdpBandwidth& b : list) {
        // An END entry closes the list early, and entries behind it are not written.
        if (b.type == SDP_BANDWIDTH_END) break;
        // Any type other than CT and AS takes its modifier from the entry's text. AS with a value
        // of 64 gives "b=AS:64".
        std::string modifier = b.type == SDP_BANDWIDTH_CT ? "CT" : b.type == SDP_BANDWIDTH_AS ? "AS" : b.text;
        SDP_TRY(Put(out, "b=" + modifier + Format(":%ld\n", static_cast<long>(b.value))));
    }
    return 0;
}

int PutKey(SdpOutput& out, const SdpKey& key) {
    switch (key.method) {
    case SDP_KEY_PROMPT:
        return Put(out, "k=prompt\n");
    case SDP_KEY_CLEAR:
        return Put(out, "k=clear:" + key.text + "\n");
    case SDP_KEY_BASE64:
        return Put(out, "k=base64:" + key.text + "\n");
    case SDP_KEY_URI:
        return Put(out, "k=uri:" + key.text + "\n");
    // SDP_KEY_NONE and unknown methods write no line and are not errors.
    default:
        return 0;
    }
}

// hh:mm:ss and, when frames remain, ":ff".
std::string SmpteTime(double frames, int rate) {
    // 2712 frames at a rate of 30 are 90 whole seconds and 12 frames over, written "00:01:30:12".
    // The rate must not be 0; PutRange sees to that.
    int64_t whole = static_cast<int64_t>(frames / rate);
    double rest = frames - static_cast<double>(whole) * rate;
    std::string s = Format("%02d:%02d:%02d", static_cast<int>(whole / 3600), static_cast<int>(whole / 60 % 60),
                           static_cast<int>(whole % 60));
    if (rest > 0) s += Format(":%02g", rest);
    return s;
}

int PutRange(SdpOutput& out, const SdpRange& r) {
    if (!r.used) return 0;
    std::string s;
    if (!r.smpte) {
        // An absent stop leaves the range open: start 0 gives "npt=0-", and a stop of 12.5 gives
        // "npt=0-12.5".
        s = "a=range:npt=" + Format("%g-", r.start);
        if (r.stopPresent) s += Format("%g", r.stop);
    } else {
        // A rate of 0 is reckoned as 30 but not named: the line then starts "smpte=", while 25
        // gives "smpte-25=".
        int rate = r.frameRate ? r.frameRate : 30;
        s = "a=range:smpte";
        if (r.frameRate) s += Format("-%d", r.frameRate);
        s += "=" + SmpteTime(r.start, rate) + "-";
        if (r.stopPresent) s += SmpteTime(r.stop, rate);
    }
    return Put(out, s + "\n");
}

// The flags are tested independently, so a record with two of them set gets two lines; the caller
// should set at most one.
int PutDirections(SdpOutput& out, bool recvOnly, bool sendRecv, bool sendOnly) {
    if (recvOnly) SDP_TRY(Put(out, "a=recvonly\n"));
    if (sendRecv) SDP_TRY(Put(out, "a=sendrecv\n"));
    if (sendOnly) SDP_TRY(Put(out, "a=sendonly\n"));
    return 0;
}

int PutLines(SdpOutput& out, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) SDP_TRY(Put(out, line + "\n"));
    return 0;
}

std::string Duration(int64_t seconds) {
    return seconds < 0 ? "-" + SdpFormatDuration(-seconds) : SdpFormatDuration(seconds);
}

}  // namespace

void SdpLog(int level, const char* format, ...) {
    if (level > 1) return;
    va_list args;
    va_start(args, format);
    printf("sdpkit-%d:", level);
    vprintf(format, args);
    printf("\n");
    va_end(args);
}

std::string SdpFormatDuration(int64_t seconds) {
    // Units are tried from the largest down: 604800 gives "7d", 90000 gives "25h" and 5400 gives
    // "90m". Zero divides by every unit, so it is excluded here and below and comes out as plain
    // "0".
    if (seconds != 0 && seconds % 86400 == 0) return Format("%dd", static_cast<int>(seconds / 86400));
    if (seconds != 0 && seconds % 3600 == 0) return Format("%dh", static_cast<int>(seconds / 3600));
    if (seconds != 0 && seconds % 60 == 0) return Format("%dm", static_cast<int>(seconds / 60));
    return Format("%d", static_cast<int>(seconds));
}

int SdpAddLine(std::vector<std::string>& lines, const char* text) {
    if (!text) return 0;
    try {
        lines.emplace_back(text);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

int SdpEncodeSession(SdpOutput& out, const SdpSession& s) {
    // Checked before anything is written, so a session without its origin leaves the output
    // untouched. A missing session name is found only after "s=" is out.
    if (!s.originAddressType || !s.originAddress) return SDP_ERR_NO_ORIGIN;
    SDP_TRY(Put(out, "v=0\no="));
    SDP_TRY(Put(out, s.userName ? *s.userName : "-"));
    SDP_TRY(Put(out, Format(" %" PRId64 " %" PRId64 " IN ", s.sessionId, s.sessionVersion)));
    SDP_TRY(Put(out, *s.originAddressType + " " + *s.originAddress + "\ns="));
    SDP_TRY(PutText(out, s.sessionName, __LINE__));
    SDP_TRY(Put(out, "\n"));
    SDP_TRY(PutOptionalLine(out, "i=", s.information));
    SDP_TRY(PutOptionalLine(out, "u=", s.uri));
    for (const std::string& e : s.emails) SDP_TRY(Put(out, "e=" + e + "\n"));
    for (const std::string& p : s.phones) SDP_TRY(Put(out, "p=" + p + "\n"));
    // A session without any contact still gets an e= line.
    if (s.emails.empty() && s.phones.empty()) SDP_TRY(Put(out, "e=NONE\n"));
    SDP_TRY(PutConnection(out, s.connection));
    SDP_TRY(PutBandwidths(out, s.bandwidths));
    for (const SdpTime& t : s.times) {
        // Zero means unbounded and has to stay 0, so only real times are shifted: 1000000000
        // becomes 3208988800.
        uint64_t start = t.start ? t.start + kSecondsFrom1900To1970 : 0;
        uint64_t stop = t.stop ? t.stop + kSecondsFrom1900To1970 : 0;
        SDP_TRY(Put(out, Format("t=%" PRIu64 " %" PRIu64 "\n", start, stop)));
        for (const SdpRepeat& r : t.repeats) {
            std::string line = "r=" + SdpFormatDuration(r.interval) + " " + SdpFormatDuration(r.duration);
            // Offsets are plain seconds, unlike the two durations. A weekly hour with offsets 0
            // and 90000 gives "r=7d 1h 0 90000".
            for (int32_t offset : r.offsets) line += Format(" %d", offset);
            SDP_TRY(Put(out, line + "\n"));
        }
    }
    for (size_t i = 0; i < s.timeZones.size(); ++i) {
        const SdpTimeZone& z = s.timeZones[i];
        std::string piece = (i % 2 == 0) ? "z=" : " ";
        piece += Format("%" PRIu64 " ", z.time + kSecondsFrom1900To1970) + Duration(z.offset);
        if (i % 2 == 1 || i + 1 == s.timeZones.size()) piece += "\n";
        SDP_TRY(Put(out, piece));
    }
    SDP_TRY(PutKey(out, s.key));
    SDP_TRY(PutOptionalLine(out, "a=control:", s.control));
    if (!s.categories.empty()) {
        std::string line = "a=cat:";
        // Joined by dots: 1, 2 and 3 give "a=cat:1.2.3".
        for (size_t i = 0; i < s.categories.size(); ++i) line += (i ? "." : "") + Format("%" PRIu64, s.categories[i]);
        SDP_TRY(Put(out, line + "\n"));
    }
    // Indexed by the SdpConferenceType value, so the order must match the enum; the empty first
    // entry stands for NONE. The range test below keeps the index inside the table.
    static const char* const kConferenceTypes[] = {"", "broadcast", "meeting", "moderated", "test", "H332"};
    if (s.conferenceType >= SDP_CONF_BROADCAST && s.conferenceType <= SDP_CONF_H332)
        SDP_TRY(Put(out, std::string("a=type:") + kConferenceTypes[s.conferenceType] + "\n"));
    else if (s.conferenceType == SDP_CONF_OTHER)
        SDP_TRY(Put(out, "a=type:" + s.conferenceText + "\n"));
    SDP_TRY(PutOptionalLine(out, "a=tool:", s.tool));
    SDP_TRY(PutOptionalLine(out, "a=charset:", s.charset));
    SDP_TRY(PutOptionalLine(out, "a=sdplang:", s.sdplang));
    SDP_TRY(PutOptionalLine(out, "a=lang:", s.lang));
    SDP_TRY(PutOptionalLine(out, "a=etag:", s.etag));
    SDP_TRY(PutRange(out, s.range));
    SDP_TRY(PutDirections(out, s.recvOnly, s.sendRecv, s.sendOnly));
    SDP_TRY(PutLines(out, s.unparsedAttributes));
    // Media come last because any line after an "m=" belongs to that media, not to the session.
    for (const SdpMedia& m : s.media) SDP_TRY(SdpEncodeMedia(out, m));
    return 0;
}

int SdpEncodeMedia(SdpOutput& out, const SdpMedia& m) {
    SDP_TRY(Put(out, "m="));
    SDP_TRY(PutText(out, m.mediaName, __LINE__));
    SDP_TRY(Put(out, Format(" %u", m.port)));
    // Port 5004 with 2 ports gives "5004/2"; a count of 0 leaves the port alone.
    if (m.numberOfPorts) SDP_TRY(Put(out, Format("/%u", m.numberOfPorts)));
    SDP_TRY(Put(out, " "));
    SDP_TRY(PutText(out, m.protocol, __LINE__));
    // Only the payload types go on the m= line; their rtpmap and fmtp lines follow in a second
    // pass below.
    for (const SdpFormat& f : m.formats) {
        SDP_TRY(Put(out, " "));
        SDP_TRY(PutText(out, f.format, __LINE__));
    }
    SDP_TRY(Put(out, "\n"));
    SDP_TRY(PutOptionalLine(out, "i=", m.information));
    SDP_TRY(PutConnection(out, m.connection));
    SDP_TRY(PutBandwidths(out, m.bandwidths));
    SDP_TRY(PutKey(out, m.key));
    if (m.rtcpPort) {
        // After b= and k=: the attribute lines come last in a media description.
        std::string line = Format("a=rtcp:%u", m.rtcpPort);
        // The address decides here, not the used flag that PutConnection goes by. Without an
        // address only the port is written, and an unset type counts as IP4.
        const SdpConnection& c = m.rtcpConnection;
        if (c.address) {
            line += " IN " + c.addressType.value_or("IP4") + " " + *c.address + ConnectionTail(c);
        }
        SDP_TRY(Put(out, line + "\n"));
    }
    // These values have separate flags, so a 0 can be written too.
    if (m.ptimeUsed) SDP_TRY(Put(out, Format("a=ptime:%u\n", m.ptime)));
    if (m.qualityUsed) SDP_TRY(Put(out, Format("a=quality:%u\n", m.quality)));
    if (m.frameRateUsed) SDP_TRY(Put(out, Format("a=framerate:%g\n", m.frameRate)));
    SDP_TRY(PutOptionalLine(out, "a=control:", m.control));
    SDP_TRY(PutOptionalLine(out, "a=sdplang:", m.sdplang));
    SDP_TRY(PutOptionalLine(out, "a=lang:", m.lang));
    for (const SdpFormat& f : m.formats) {
        if (f.encodingName) {
            // The m= loop has already returned for a format without its text, so *f.format is set
            // here. Payload type 97 with L16, 44100 and 2 channels gives "a=rtpmap:97
            // L16/44100/2".
            std::string line = "a=rtpmap:" + *f.format + " " + *f.encodingName + Format("/%u", f.clockRate);
            if (f.channels) line += Format("/%u", f.channels);
            SDP_TRY(Put(out, line + "\n"));
        }
        if (f.fmtp) SDP_TRY(Put(out, "a=fmtp:" + *f.format + " " + *f.fmtp + "\n"));
    }
    SDP_TRY(PutDirections(out, m.recvOnly, m.sendRecv, m.sendOnly));
    // Indexed by the SdpOrientation value; both must keep the same order.
    static const char* const kOrientations[] = {"", "portrait", "landscape", "seascape"};
    if (m.orientation >= SDP_ORIENT_PORTRAIT && m.orientation <= SDP_ORIENT_SEASCAPE)
        SDP_TRY(Put(out, std::string("a=orient:") + kOrientations[m.orientation] + "\n"));
    else if (m.orientation == SDP_ORIENT_OTHER)
        SDP_TRY(Put(out, "a=orient:" + m.orientationText + "\n"));
    SDP_TRY(PutRange(out, m.range));
    return PutLines(out, m.unparsedAttributes);
}

int SdpEncodeToText(const std::vector<SdpSession>& sessions, std::string& text, int& count) {
    SdpOutput out;
    count = 0;
    // An empty piece reserves the initial room, so a lack of memory shows before any session is
    // begun.
    int rc = Put(out, "");
    if (rc != 0) {
        text.clear();
        return rc;
    }
    for (const SdpSession& s : sessions) {
        rc = SdpEncodeSession(out, s);
        if (rc != 0) break;
        ++count;
    }
    // Copied after a failure as well: if the second of three sessions fails, text holds the first
    // and the start of the second, and count is 1.
    text = out.text;
    return rc;
}
