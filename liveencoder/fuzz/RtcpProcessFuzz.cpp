// Arbitrary bytes as one compound RTCP packet, into a session without sockets. Each input is
// processed twice (new sources, then known ones) and the session's timers are run over the
// result, so that the stored sources and report blocks are walked as well.
#include "liveencoder/lib/rtp/RtpSession.h"

#include <cstdint>
#include <memory>

namespace {

void CountEvent(RtpSession*, const RtpEvent* e) {
    static volatile int sink = 0;
    sink = sink + e->type;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    RtpStreamParams params;
    params.noSockets = 1;
    params.initialRtcp = 1;
    params.receiveCallback = &CountEvent;
    std::unique_ptr<RtpSession, void (*)(RtpSession*)> session(RtpSessionCreate(&params), &RtpSessionClose);
    if (!session) return 0;
    RtcpProcess(session.get(), data, static_cast<int>(size));
    RtcpProcess(session.get(), data, static_cast<int>(size));
    session->lastUpdate -= 10 * 1000000LL;
    RtpUpdate(session.get());
    RtcpSendReport(session.get(), 1, 2, 3);
    return 0;
}
