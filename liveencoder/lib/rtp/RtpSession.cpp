/*
 * Opens and closes RTP sessions, builds and sends their packets, and keeps the table of sources
 * each session knows, hashed by ssrc into 11 buckets. Creation opens the sockets, seeds the shared
 * generator, draws the session's own ssrc and first sequence number, and then enters that ssrc in
 * the table so that its canonical name can be stored. Both send functions share one header writer,
 * which advances the sequence number, and one counter update. Adding or deleting a source adjusts
 * the member count and reports an event to the session's callback, and deletion also reschedules
 * the next control report.
 */
#include "liveencoder/lib/rtp/RtpSession.h"

#include "engine/base/ByteOrder.h"
#include "engine/base/Clock.h"
#include "liveencoder/lib/rtp/RtpEventReport.h"
#include "liveencoder/lib/rtp/RtpLog.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr int kRtpHeaderBytes = 12;
constexpr const char* kModule = "rtp.cpp";

std::mutex& GeneratorMutex() {
    static std::mutex m;
    return m;
}
uint32_t g_seed = 0;  // nonzero once seeded; under GeneratorMutex
std::atomic<uint32_t (*)()> g_randomOverride{nullptr};



// The product wraps modulo 2^32. It takes no lock itself, so callers hold GeneratorMutex to keep
// the pair of draws together.
uint32_t ProductOfTwoDraws() { return RtpRandom31() * RtpRandom31(); }

std::string ProcessUserName() {
    passwd entry{};
    passwd* found = nullptr;
    // Holds the strings that entry points to, so the name has to be copied into the returned
    // string before this goes out of scope.
    std::vector<char> buffer(16384);
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
        found->pw_name[0])
        return found->pw_name;
    const char* user = getenv("USER");
    return user ? user : "";
}

}  // namespace

uint32_t RtpRandom31() { return static_cast<uint32_t>(rand()); }

uint32_t RtpRandom32() {
    // The override replaces only this function's result; RtpRandom31 and the ssrc and sequence
    // drawn for a new session do not pass through it.
    if (auto draw = g_randomOverride.load()) return draw();
    // rand() yields 31 bits: two draws fill all 32.
    return (RtpRandom31() << 16) ^ RtpRandom31();
}

void SetRtpRandomForTest(uint32_t (*draw)()) { g_randomOverride = draw; }

void RtpSeedGenerator(const char* name) {
    std::lock_guard<std::mutex> lock(GeneratorMutex());
    // Only the first call in the process seeds; later names are ignored.
    if (g_seed != 0) return;
    const char* text = name ? name : "ORVANTELIVERTPSESSIONSEEDTEXT";
    uint32_t h = 0;
    // Rolling hash over the bytes, taken as signed: "a" gives (0 + 97) * 31 + 1 = 3008.
    for (const char* p = text; *p; ++p) h = (h + static_cast<uint32_t>(static_cast<int8_t>(*p))) * 31 + 1;
    uint32_t seed = h * 31 + 1 + static_cast<uint32_t>(getpid());
    if (seed == 0) seed = 1;
    srand(seed);
    uint32_t n = (seed >> 16) & 0xFFFF;
    // Advances the generator by a seed-dependent number of rounds, at most 65535: a seed of
    // 0x00031234 runs 3. The last product is kept only as the nonzero mark that seeding is done.
    for (uint32_t i = 0; i < n; ++i) seed = ProductOfTwoDraws();
    g_seed = seed ? seed : 1;
}

std::string RtpCanonicalName(const std::string& hostAddress) {
    std::string name = ProcessUserName();
    // Leaves room for the '@' within the 255 bytes that an SDES length octet can express. The
    // address gets what remains: a 250-character user name leaves 4 characters of it.
    if (name.size() > 254) name.resize(254);
    if (!name.empty()) name += '@';
    name += hostAddress.empty() ? "127.0.0.1" : hostAddress;
    if (name.size() > 255) name.resize(255);
    return name;
}

// Returns null for null params or when either socket can't be opened; otherwise the caller owns
// the session and ends it with RtpSessionClose. With sockets enabled, RTCP settings left empty are
// filled in and written back into the caller's params.
RtpSession* RtpSessionCreate(RtpStreamParams* params) {
    if (!params) return nullptr;
    auto* s = new RtpSession;
    s->userData = params->userData;
    s->address = params->destinationAddress ? params->destinationAddress : "";
    s->receivePort = params->sourcePort;
    s->transmitPort = params->destinationPort;
    s->ttl = params->ttl > 127 ? 127 : params->ttl;

    if (!params->noSockets) {
        const char* address = params->destinationAddress;
        // An address with a colon, such as an IPv6 literal, is not opened, so creation then fails
        // below.
        if (address && !strchr(address, ':'))
            s->rtpSocket =
                UdpOpen(address, params->sourcePort, params->destinationPort, params->interfaceAddress, params->ttl);
        if (!params->rtcpAddress) params->rtcpAddress = params->destinationAddress;
        // RTCP takes the port after RTP by default, so 5004 leads to 5005. A source port of 0
        // stays 0.
        if (params->rtcpSourcePort == 0 && params->sourcePort != 0)
            params->rtcpSourcePort = static_cast<uint16_t>(params->sourcePort + 1);
        if (params->rtcpDestinationPort == 0)
            params->rtcpDestinationPort = static_cast<uint16_t>(params->destinationPort + 1);
        if (params->rtcpTtl == 0) params->rtcpTtl = params->ttl;
        const char* rtcpAddress = params->rtcpAddress;
        if (s->rtpSocket && rtcpAddress && !strchr(rtcpAddress, ':'))
            s->rtcpSocket = UdpOpen(rtcpAddress, params->rtcpSourcePort, params->rtcpDestinationPort,
                                    params->interfaceAddress, params->rtcpTtl);
        if (!s->rtpSocket || !s->rtcpSocket) {
            UdpClose(s->rtpSocket);
            UdpClose(s->rtcpSocket);
            delete s;
            return nullptr;
        }
    }

    std::string host = UdpHostAddress();
    // Has to run before the block below, because it locks the same non-recursive mutex.
    RtpSeedGenerator(host.empty() ? nullptr : host.c_str());
    {
        std::lock_guard<std::mutex> lock(GeneratorMutex());
        s->ssrc = ProductOfTwoDraws();
        s->sequence = static_cast<uint16_t>(ProductOfTwoDraws());
    }
    s->rtcpSend = params->rtcpSend;
    s->receiveCallback = params->receiveCallback;
    s->rtcpBandwidth = params->rtcpBandwidth;
    int64_t now = RtpWallMicros();
    s->lastUpdate = s->lastRtpSend = s->lastRtcpSend = s->nextRtcpSend = now;
    if (params->initialRtcp) {
        // Due at the first control step, even one in the same microsecond.
        s->lastRtcpSend = now - 100 * 1000000LL;
        s->nextRtcpSend = now - 1;
    } else {
        // RtcpInterval is in seconds and the schedule in microseconds, so 2.5 becomes 2500000.
        s->nextRtcpSend = now + static_cast<int64_t>(RtcpInterval(s) * 1e6);
    }

    // RtpSetSdes refuses an unknown ssrc, so the session's own source must exist first. It counts
    // as a member but raises no event for a new source.
    RtpGetOrCreateSource(s, s->ssrc);
    std::string cname = RtpCanonicalName(host);
    RtpSetSdes(s, s->ssrc, RTCP_SDES_CNAME, cname.c_str(), static_cast<int>(cname.size()));
    return s;
}

void RtpSessionClose(RtpSession* s) {
    if (!s) return;
    // Deleting erases from the buckets, so the ssrcs are collected first instead of deleting while
    // iterating.
    std::vector<uint32_t> others;
    for (auto& bucket : s->sources)
        for (auto& source : bucket)
            if (source.ssrc != s->ssrc) others.push_back(source.ssrc);
    for (uint32_t ssrc : others) RtpDeleteSource(s, ssrc);
    // The session's own source goes last. Each deletion can still call the callback with this
    // session, so the memory is freed only afterwards.
    RtpDeleteSource(s, s->ssrc);
    UdpClose(s->rtpSocket);
    UdpClose(s->rtcpSocket);
    delete s;
}

namespace {

// Call once per packet, since it uses up a sequence number; 65535 is followed by 0. Two CSRCs make
// the first byte 0x82, and payload type 96 with the marker makes the second 0xE0.
void WriteHeader(RtpSession* s, uint8_t* header, uint32_t timestamp, uint8_t payloadType, bool marker, int csrcCount) {
    header[0] = static_cast<uint8_t>(0x80 | (csrcCount & 0x0F));  // version 2, no padding, no extension
    header[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (payloadType & 0x7F));
    PutBE16(header + 2, s->sequence);  // sequence number
    s->sequence = static_cast<uint16_t>(s->sequence + 1);
    PutBE32(header + 4, timestamp);  // timestamp
    PutBE32(header + 8, s->ssrc);    // SSRC
}

// Counts payload bytes only, without header or CSRCs. Both send functions call this whatever the
// socket returned.
void CountSent(RtpSession* s, size_t payload) {
    s->packetCount += 1;
    s->octetCount += static_cast<uint32_t>(payload);
    s->weSent = true;
    s->lastRtpSend = RtpWallMicros();
}

}  // namespace

int RtpSendGathered(RtpSession* s, uint32_t timestamp, uint8_t payloadType, bool marker, const RtpIovec* entries,
                    int count) {
    // The check only prints, so the test after it is what stops the call.
    RTP_CHECK(s && (entries || count == 0) && count >= 0, kModule);
    if (!s || count < 0 || (!entries && count > 0)) return -1;
    uint8_t header[kRtpHeaderBytes];
    WriteHeader(s, header, timestamp, payloadType, marker, 0);
    std::vector<RtpIovec> all;
    all.reserve(static_cast<size_t>(count) + 1);
    // The header goes out as the first piece and the caller's buffers follow uncopied, so they
    // must stay valid during the call.
    all.push_back(RtpIovec{header, sizeof header});
    size_t payload = 0;
    for (int i = 0; i < count; ++i) {
        all.push_back(entries[i]);
        payload += entries[i].length;
    }
    int sent = 0;
    if (s->rtpSocket && s->rtpSocket->kind == 4)
        sent = UdpSendGathered(s->rtpSocket, all.data(), static_cast<int>(all.size()));
    CountSent(s, payload);
    // Success means the whole datagram went out: 1200 payload bytes need 1212 sent. If no send was
    // tried, sent is still 0 and the result is -1.
    return sent == static_cast<int>(payload + kRtpHeaderBytes) ? static_cast<int>(payload) : -1;
}

int RtpSendPacket(RtpSession* s, uint32_t timestamp, uint8_t payloadType, bool marker, int csrcCount,
                  const uint32_t* csrcs, const uint8_t* payload, int length) {
    RTP_CHECK(s && length >= 0 && csrcCount >= 0 && csrcCount <= 15, kModule);
    // The header has four bits for the CSRC count, hence the limit of 15.
    if (!s || length < 0 || csrcCount < 0 || csrcCount > 15 || (csrcCount > 0 && !csrcs) || (length > 0 && !payload))
        return -1;
    std::vector<uint8_t> packet(kRtpHeaderBytes + 4 * static_cast<size_t>(csrcCount) + static_cast<size_t>(length));
    WriteHeader(s, packet.data(), timestamp, payloadType, marker, csrcCount);
    for (int i = 0; i < csrcCount; ++i) PutBE32(packet.data() + kRtpHeaderBytes + 4 * i, csrcs[i]);
    // The payload follows the CSRC list, so with two CSRCs it starts at byte 20.
    if (length > 0) memcpy(packet.data() + kRtpHeaderBytes + 4 * csrcCount, payload, static_cast<size_t>(length));
    int sent = -1;
    if (s->rtpSocket && s->rtpSocket->kind == 4) sent = UdpSend(s->rtpSocket, packet.data(), packet.size());
    CountSent(s, static_cast<size_t>(length));
    return sent == static_cast<int>(packet.size()) ? length : -1;
}

// Unlike RtpGetOrCreateSource, this leaves lastActive alone. The result points into the table and
// must not be used after that source is deleted.
RtpSource* RtpFindSource(RtpSession* s, uint32_t ssrc) {
    for (auto& source : s->sources[ssrc % 11])
        if (source.ssrc == ssrc) return &source;
    return nullptr;
}

RtpSource* RtpGetOrCreateSource(RtpSession* s, uint32_t ssrc) {
    int64_t now = RtpWallMicros();
    if (RtpSource* found = RtpFindSource(s, ssrc)) {
        found->lastActive = now;
        return found;
    }
    auto& bucket = s->sources[ssrc % 11];
    bucket.emplace_front();
    RtpSource* source = &bucket.front();
    source->ssrc = ssrc;
    source->lastActive = now;
    s->members += 1;
    RtpLog(6, "Created database entry for ssrc 0x%08x (%d valid sources)", ssrc, s->members);
    // The callback runs before the pointer is returned, so it must not delete the source it is
    // being told about.
    if (ssrc != s->ssrc) ReportRtpEvent(s, ssrc, RTP_EVENT_SOURCE_NEW, nullptr);
    return source;
}

int RtpSourceCount(const RtpSession* s) {
    int n = 0;
    for (const auto& bucket : s->sources) n += static_cast<int>(bucket.size());
    return n;
}

void RtpDeleteSource(RtpSession* s, uint32_t ssrc) {
    auto& bucket = s->sources[ssrc % 11];
    auto it = bucket.begin();
    while (it != bucket.end() && it->ssrc != ssrc) ++it;
    if (it == bucket.end()) return;
    // Read before the erase, which destroys the entry.
    bool wasSender = it->sender;
    bucket.erase(it);
    // Every stored report this source made or received goes with it.
    for (auto& list : s->reports)
        list.remove_if([ssrc](const RtpReportEntry& e) { return e.reporter == ssrc || e.block.ssrc == ssrc; });
    s->members -= 1;
    // With fewer members, the report timing shrinks in proportion. Going from 4 to 3 gives a ratio
    // of 0.75: a report due in 8 s moves to 6 s from now, and one sent 4 s ago counts as sent 3 s
    // ago.
    if (s->members < s->previousMembers && s->previousMembers > 0) {
        int64_t now = RtpWallMicros();
        double ratio = static_cast<double>(s->members) / s->previousMembers;
        s->nextRtcpSend = now + static_cast<int64_t>(ratio * static_cast<double>(s->nextRtcpSend - now));
        s->lastRtcpSend = now - static_cast<int64_t>(ratio * static_cast<double>(now - s->lastRtcpSend));
        s->previousMembers = s->members;
    }
    if (wasSender) s->senders -= 1;
    // Reported last, so the callback sees the table and counts without the source. An unknown ssrc
    // has already returned and raises no event.
    ReportRtpEvent(s, ssrc, RTP_EVENT_SOURCE_GONE, nullptr);
}

// Returns 1 when stored and 0 when refused. It never creates the source, and a second call for the
// same type replaces the value.
int RtpSetSdes(RtpSession* s, uint32_t ssrc, int type, const char* value, int length) {
    RtpSource* source = RtpFindSource(s, ssrc);
    if (!source) {
        RtpLog(3, "Invalid source 0x%08x when setting", ssrc);
        return 0;
    }
    if (type < 1 || type > 8 || !value || length < 0) {
        std::string shown = value && length > 0 ? std::string(value, static_cast<size_t>(length)) : "";
        RtpLog(5, "Unknown SDES item (type=%d, value=%s)", type, shown.c_str());
        return 0;
    }
    // Types 1 to 8 map to slots 0 to 7. The length decides how much is copied, so value needs no
    // terminator.
    source->sdes[static_cast<size_t>(type - 1)] = std::string(value, static_cast<size_t>(length));
    return 1;
}

const char* RtpGetSdes(RtpSession* s, uint32_t ssrc, int type) {
    RtpSource* source = RtpFindSource(s, ssrc);
    if (!source) {
        RtpLog(3, "Invalid source 0x%08x getting sdes", ssrc);
        return nullptr;
    }
    if (type < 1 || type > 8) {
        RtpLog(4, "Unknown SDES item (type=%d)", type);
        return nullptr;
    }
    const auto& item = source->sdes[static_cast<size_t>(type - 1)];
    // Null means the item was never set, while an empty value gives "". The pointer belongs to the
    // stored string and is valid only until the item is set again or the source is deleted.
    return item ? item->c_str() : nullptr;
}
