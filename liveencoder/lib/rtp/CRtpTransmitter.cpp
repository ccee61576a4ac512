/*
 * Runs the node thread of an RTP sink and owns its linked list of destinations. ThreadMain opens
 * the sessions on MEDIA_MSG_START, passes frames to the derived class's SendFrame and deletes the
 * destinations on a stop. For each frame the derived classes call RtpTimestampFor and NtpTimeFor
 * and give the results to ReportStep, which drives RTCP before the media goes out. Destinations
 * have to be listed through AddRtpDestination before a start or an add message can open them.
 */
#include "liveencoder/lib/rtp/CRtpTransmitter.h"

#include "engine/base/Clock.h"
#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/base/LiveLog.h"
#include "liveencoder/lib/rtp/RtpVideoPacketisers.h"

#include <strings.h>

#include <cstring>
#include <string>

namespace {

// The library reports its events; nothing here needs them.
void IgnoreEvent(RtpSession*, const RtpEvent*) {}

}  // namespace

CRtpTransmitter::CRtpTransmitter(long payloadSize, bool disableTimestampOffset) {
    // The configured size is kept apart because authentication tags shrink only m_payloadSize.
    m_payloadSize = m_configuredPayloadSize = CheckedRtpPayloadSize(payloadSize);
    m_timestampOffset = disableTimestampOffset ? 0 : RtpRandom32();
}

CRtpTransmitter::~CRtpTransmitter() {
    // The derived part is already destroyed here, so a derived class has to stop the thread in its
    // own destructor, while its SendFrame still exists.
    StopNodeThread();
    // Destinations of a transmitter that never started are freed too.
    DeleteDestinations();
}

void CRtpTransmitter::Stop() {
    // Set before the message is posted: a node thread retrying in OpenRtpSession reads no
    // messages, but it does look at this flag.
    m_stopPosted = true;
    CMediaSink::Stop();
}

bool CRtpTransmitter::AddRtpDestination(const RtpStreamParams& given) {
    RtpStreamParams params = given;
    params.rtcpBandwidth = 100.0;
    const char* address = params.destinationAddress ? params.destinationAddress : "";
    LogDebug("Creating rtp destination %s %u %u: ttl %u", address, params.destinationPort, params.sourcePort,
             params.ttl);
    std::lock_guard<std::mutex> lock(m_listMutex);
    if (CRtpDestination* same = FindDestination(address, params.destinationPort)) {
        // Source port 0 accepts whatever port the existing destination uses.
        if (params.sourcePort != 0 && params.sourcePort != same->params.sourcePort) {
            LogError("Try to create RTP destination to %s:%u with different source ports %u %u", address,
                     params.destinationPort, params.sourcePort, same->params.sourcePort);
            return false;
        }
        same->AddReference();
        LogDebug("adding reference");
        return true;
    }
    auto* d = new CRtpDestination(params, m_payloadType);
    // Leaves room for the largest tag among the destinations. From 1460, a tag of 10 gives 1450; a
    // later tag of 4 is not above 1460 - 1450 = 10 and changes nothing.
    if (params.useSrtp && params.rtpAuthentication &&
        params.authenticationTagLength > static_cast<uint32_t>(m_configuredPayloadSize - m_payloadSize))
        m_payloadSize = static_cast<uint16_t>(m_configuredPayloadSize - params.authenticationTagLength);
    CRtpDestination** tail = &m_destinations;
    while (*tail) tail = &(*tail)->next;
    *tail = d;
    return true;
}

CRtpDestination* CRtpTransmitter::FindDestination(const char* address, uint16_t port) {
    for (CRtpDestination* d = m_destinations; d; d = d->next)
        if (d->params.destinationPort == port && d->params.destinationAddress &&
            strcasecmp(d->params.destinationAddress, address) == 0)
            return d;
    return nullptr;
}

void CRtpTransmitter::OpenRtpSession(CRtpDestination* d) {
    const char* address = d->params.destinationAddress ? d->params.destinationAddress : "";
    // A colon marks an IPv6 text. The session stays null, and the sending methods pass over such a
    // destination.
    if (strchr(address, ':')) {
        LogError("Couldn't start rtp session: %s is not an IPv4 address", address);
        return;
    }
    int64_t wait = 10000;  // µs, doubling to 1 s
    bool reported = false;
    while (!d->session) {
        LogDebug("Starting rtp dest %s %d %d", address, d->params.destinationPort, d->params.sourcePort);
        if (d->params.rtcpAddress) LogDebug("Rtcp %s %u", d->params.rtcpAddress, d->params.rtcpDestinationPort);
        d->params.receiveCallback = &IgnoreEvent;
        d->params.userData = d;
        d->session = RtpSessionCreate(&d->params);
        if (d->session) break;
        if (!reported) LogError("Couldn't start rtp session");
        reported = true;
        // Looked at on both sides of the sleep, so a stop costs no further wait and no further
        // attempt.
        if (IsStopRequested() || m_stopPosted) return;
        CClock::Get().SleepMicros(wait);
        if (IsStopRequested() || m_stopPosted) return;
        // The waits run 10, 20, 40 and so on to 640 ms, then stay at 1 s.
        wait = wait * 2 > 1000000 ? 1000000 : wait * 2;
    }
}

uint32_t CRtpTransmitter::RtpTimestampFor(uint64_t t) {
    if (m_firstFrame) {
        m_firstFrame = false;
        m_firstFrameTime = t;
        return m_timestampOffset;
    }
    // Rounded, and signed: a frame stamped before the first still gets its place.
    __int128 d = static_cast<__int128>(static_cast<int64_t>(t - m_firstFrameTime)) * m_clockRate;
    // Rounds half away from zero on both sides. At 90 kHz, 33333 µs after the first frame is
    // 2999.97 ticks and gives 3000; the same time before it gives -3000. The 128-bit product
    // cannot overflow.
    __int128 q = d >= 0 ? (d + 500000) / 1000000 : -((-d + 500000) / 1000000);
    // The cast wraps modulo 2^32, as RTP timestamps do, so a negative distance steps back from the
    // offset.
    return m_timestampOffset + static_cast<uint32_t>(static_cast<uint64_t>(q));
}

void CRtpTransmitter::NtpTimeFor(uint64_t t, uint32_t& seconds, uint32_t& fraction) {
    // Times are two's complement: an audio frame whose codec primes before the first input
    // sample may fall just before 0, and keeps its place before the frames that follow.
    const int64_t st = static_cast<int64_t>(t);
    int64_t whole = st / 1000000;
    int64_t rest = st % 1000000;
    // Division truncates towards zero, so -1 µs first gives 0 s and -1; this turns it into -1 s
    // and 999999 µs.
    if (rest < 0) rest += 1000000, --whole;
    // 2208988800 is the number of seconds from 1900, where NTP time starts, to 1970.
    seconds = static_cast<uint32_t>(static_cast<uint64_t>(whole) + 2208988800ULL);
    const uint64_t r = static_cast<uint64_t>(rest);
    // Scales microseconds to 1/2^32 s in integers: 4352 - 3650/64 = 4294.96875, close to
    // 2^32/1000000. 500000 µs gives 2147484375, just over half of 2^32, and 999999 still fits 32
    // bits.
    fraction = static_cast<uint32_t>(r * 4352 - ((r * 3650) >> 6));
}

void CRtpTransmitter::ReportStep(uint32_t ts, uint32_t ntpSeconds, uint32_t ntpFraction) {
    for (CRtpDestination* d = m_destinations; d; d = d->next) {
        if (!d->session) continue;
        RtpControlStep(d->session, ts, ntpSeconds, ntpFraction);
        RtpUpdate(d->session);
    }
}

int CRtpTransmitter::DestinationCount() const {
    int n = 0;
    for (CRtpDestination* d = m_destinations; d; d = d->next) ++n;
    return n;
}

int CRtpTransmitter::SendTo(int index, uint32_t ts, bool marker, const RtpIovec* entries, int count) {
    CRtpDestination* d = m_destinations;
    for (int i = 0; d && i < index; ++i) d = d->next;
    // An index past the end and a destination without a session both give -1.
    if (!d || !d->session) return -1;
    return RtpSendGathered(d->session, ts, d->payloadType, marker, entries, count);
}

void CRtpTransmitter::DeleteDestinations() {
    CRtpDestination* d;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        // The list is detached under the lock and freed outside it, so the lock is not held while
        // sessions close.
        d = m_destinations;
        m_destinations = nullptr;
    }
    while (d) {
        CRtpDestination* next = d->next;
        delete d;
        d = next;
    }
}

void CRtpTransmitter::StopTransmit() {
    // A stop before any start keeps the destinations, so a later start can still open them. After
    // a start they are deleted and have to be added again.
    if (!m_started) return;
    DeleteDestinations();
    m_started = false;
}

void CRtpTransmitter::ThreadMain() {
    RunNodeLoop([this](MediaNodeMessage& m) {
        switch (m.type) {
        case MEDIA_MSG_START:
            m_stopPosted = false;
            // With no destination listed the sink stays unstarted, and the derived classes release
            // the frames they get.
            if (!m_started && m_destinations) {
                for (CRtpDestination* d = m_destinations; d; d = d->next) OpenRtpSession(d);
                m_started = true;
            }
            break;
        case MEDIA_MSG_STOP:
        case MEDIA_MSG_STOP_THREAD:
            StopTransmit();
            m_stopPosted = false;
            break;
        case MEDIA_MSG_FRAME: {
            auto* frame = static_cast<CMediaFrame*>(m.data);
            m.data = nullptr;  // SendFrame takes the reference over
            SendFrame(frame);
            break;
        }
        case MEDIA_MSG_ADD_RTP_DEST:
        case MEDIA_MSG_REMOVE_RTP_DEST: {
            std::string address(static_cast<const char*>(m.data ? m.data : ""));
            uint16_t port = static_cast<uint16_t>(m.dataLength);
            CRtpDestination* d = FindDestination(address.c_str(), port);
            if (!d) break;
            if (m.type == MEDIA_MSG_ADD_RTP_DEST) {
                // The destination is already listed; this only opens its session, and does nothing
                // for a shared one that is open.
                OpenRtpSession(d);
            } else if (d->RemoveReference() == 0) {
                std::lock_guard<std::mutex> lock(m_listMutex);
                // at stops on the pointer that leads to d, so removing the head needs no case of
                // its own.
                CRtpDestination** at = &m_destinations;
                while (*at != d) at = &(*at)->next;
                *at = d->next;
                delete d;
            }
            break;
        }
        default:
            break;
        }
    });
}
