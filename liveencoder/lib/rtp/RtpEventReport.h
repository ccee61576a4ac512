#pragma once
// The session and its control reports hand events to the session's callback the same way, with
// the wall-clock time they were seen.
#include "engine/base/Clock.h"
#include "liveencoder/lib/rtp/RtpSession.h"

#include <cstdint>

inline int64_t RtpWallMicros() { return CClock::Get().WallMicros(); }

inline void ReportRtpEvent(RtpSession* s, uint32_t ssrc, int type, const void* data) {
    if (!s->receiveCallback) return;
    int64_t now = RtpWallMicros();
    RtpEvent event{ssrc, type, data, &now};
    s->receiveCallback(s, &event);
}
