#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// sdpkit: session descriptions (RFC 4566) as records, written as text. Nothing reads SDP.
// A text left unset (nullopt) writes no line; an unset mandatory text is an error.
using SdpText = std::optional<std::string>;

struct SdpConnection {
    SdpText addressType;  // "IP4" or "IP6"
    SdpText address;
    int ttl = 0;                // 0: none
    int numberOfAddresses = 0;  // 0: none (written only after a TTL)
    bool used = false;
};

enum SdpBandwidthType { SDP_BANDWIDTH_END = 0, SDP_BANDWIDTH_CT = 1, SDP_BANDWIDTH_AS = 2, SDP_BANDWIDTH_TEXT = 3 };
struct SdpBandwidth {
    int type = SDP_BANDWIDTH_AS;
    int32_t value = 0;
    std::string text;  // the modifier for SDP_BANDWIDTH_TEXT
};

struct SdpRepeat {
    uint32_t interval = 0;  // seconds
    uint32_t duration = 0;  // seconds
    std::vector<int32_t> offsets;
};

struct SdpTime {
    uint64_t start = 0;  // seconds since 1970; 0 unbounded
    uint64_t stop = 0;
    std::vector<SdpRepeat> repeats;
};

struct SdpTimeZone {
    uint64_t time = 0;   // seconds since 1970
    int64_t offset = 0;  // seconds
};

struct SdpRange {
    bool used = false;
    bool smpte = false;  // false: NPT seconds; true: SMPTE frames
    double start = 0;
    double stop = 0;
    uint16_t frameRate = 0;  // SMPTE; 0: 30
    bool stopPresent = false;
};

enum SdpKeyMethod { SDP_KEY_NONE = 0, SDP_KEY_PROMPT = 1, SDP_KEY_CLEAR = 2, SDP_KEY_BASE64 = 3, SDP_KEY_URI = 4 };
struct SdpKey {
    int method = SDP_KEY_NONE;
    std::string text;
};

struct SdpFormat {
    SdpText format;        // the payload type number as text
    SdpText encodingName;  // rtpmap; unset: no rtpmap line
    uint32_t clockRate = 0;
    uint32_t channels = 0;  // 0: not written
    SdpText fmtp;           // parameter text
};

enum SdpOrientation {
    SDP_ORIENT_NONE = 0,
    SDP_ORIENT_PORTRAIT = 1,
    SDP_ORIENT_LANDSCAPE = 2,
    SDP_ORIENT_SEASCAPE = 3,
    SDP_ORIENT_OTHER = 4
};

struct SdpMedia {
    SdpText control;
    SdpText mediaName;  // "audio", "video"
    SdpText protocol;   // "RTP/AVP"
    SdpText sdplang;
    SdpText lang;
    SdpText information;
    std::vector<SdpFormat> formats;
    std::vector<std::string> unparsedAttributes;  // written as they stand
    bool recvOnly = false, sendRecv = false, sendOnly = false;
    uint16_t port = 0;
    uint16_t numberOfPorts = 0;
    uint16_t rtcpPort = 0;  // 0: no a=rtcp line
    uint32_t ptime = 0;
    bool ptimeUsed = false;
    uint32_t quality = 0;
    bool qualityUsed = false;
    double frameRate = 0;
    bool frameRateUsed = false;
    SdpConnection connection;
    SdpConnection rtcpConnection;
    SdpRange range;
    std::vector<SdpBandwidth> bandwidths;
    int orientation = SDP_ORIENT_NONE;
    std::string orientationText;
    SdpKey key;
};

enum SdpConferenceType {
    SDP_CONF_NONE = 0,
    SDP_CONF_BROADCAST = 1,
    SDP_CONF_MEETING = 2,
    SDP_CONF_MODERATED = 3,
    SDP_CONF_TEST = 4,
    SDP_CONF_H332 = 5,
    SDP_CONF_OTHER = 6
};

struct SdpSession {
    SdpText userName;  // unset: "-"
    int64_t sessionId = 0;
    int64_t sessionVersion = 0;
    SdpText originAddressType;
    SdpText originAddress;
    std::vector<uint64_t> categories;
    SdpText sessionName;
    SdpText information;
    SdpText uri;
    std::vector<std::string> phones;
    std::vector<std::string> emails;
    SdpConnection connection;
    SdpRange range;
    SdpKey key;
    SdpText keywords;  // not written
    SdpText tool, charset, sdplang, lang, control, etag;
    std::vector<SdpTime> times;
    std::vector<SdpTimeZone> timeZones;
    std::vector<std::string> unparsedAttributes;
    int conferenceType = SDP_CONF_NONE;
    std::string conferenceText;  // for SDP_CONF_OTHER
    bool recvOnly = false, sendRecv = false, sendOnly = false;
    std::vector<SdpMedia> media;
    std::vector<SdpBandwidth> bandwidths;
};

// Error codes.
constexpr int SDP_ERR_NULL_STRING = 22;  // a mandatory text is missing
constexpr int SDP_ERR_NO_MEMORY = 12;    // the output cannot grow
constexpr int SDP_ERR_NO_ORIGIN = -18;   // no origin address type or address

// The output text: starts with room for 2048 bytes and grows by 1024 until a piece fits.
struct SdpOutput {
    std::string text;
    size_t capacity = 0;
};

// Encodes the sessions one after another until one fails: 0 or its code. text holds what was
// written before the failing piece; count the sessions written whole.
int SdpEncodeToText(const std::vector<SdpSession>& sessions, std::string& text, int& count);
int SdpEncodeSession(SdpOutput& out, const SdpSession& session);
int SdpEncodeMedia(SdpOutput& out, const SdpMedia& media);
// Appends a copy of text (null appends nothing): 1, or 0.
int SdpAddLine(std::vector<std::string>& lines, const char* text);
// "7d", "1h", "30m" or "90": the largest whole unit.
std::string SdpFormatDuration(int64_t seconds);
// Levels 0 and 1 go to standard output as "sdpkit-N:" and the message.
void SdpLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
