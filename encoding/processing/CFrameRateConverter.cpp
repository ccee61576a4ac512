/*
 * Brings pictures to a steady rate by dropping or repeating them, without blending. Time is
 * divided into slots one interval apart; ConvertFrameRate compares each timestamp with the next
 * slot and sends the picture once for every slot it has reached, stamped with the slot's time.
 */
#include "encoding/processing/CFrameRateConverter.h"
#include "engine/core/TextCommand.h"
#include "engine/core/Refusal.h"

#include "engine/core/CMediaPacket.h"
#include "engine/core/MediaFormat.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace {
// Both are in seconds: how early a picture may come and still fill a slot, and how far it may lie
// from the last slot before the slots start anew.
constexpr double kTolerance = 0.005;
constexpr double kJump = 3.0;
}  // namespace

CFrameRateConverter::~CFrameRateConverter() { StopWorker(); }

int CFrameRateConverter::OnMessage(CMessage msg) {
    switch (msg.type) {
    case MSG_TEXT:
        return ParseCommand(static_cast<const char*>(msg.data));
    case MSG_MEDIA: {
        auto* p = static_cast<const CMediaPacket*>(msg.data);
        if (p && p->format >= MEDIA_FORMAT_YUV420P && p->format <= MEDIA_FORMAT_RGB24_ALT) ConvertFrameRate(msg);
        return 0;
    }
    case MSG_SET_FRAME_RATE: {
        auto* rate = static_cast<const double*>(msg.data);
        return rate ? SetRate(*rate) : -1;
    }
    default:
        return 0;
    }
}

int CFrameRateConverter::SetRate(double rate) {
    // Written as "not inside" so that NaN is refused too.
    if (!(rate >= 0.01 && rate <= 5000.0)) return -1;
    // Only later spacing changes; a slot already set in m_nextSlot keeps its time.
    m_interval = 1.0 / rate;
    return 0;
}

int CFrameRateConverter::ParseCommand(const char* text) {
    if (!text) return -1;
    TextCommand cmd(text);
    if (!cmd.Is("init")) {
        ReportUnknownWord(text);
        return 1;  // the result of a word it does not take, as before
    }
    double rate = 10.0;
    if (std::sscanf(cmd.args, "%lf", &rate) != 1) rate = 10.0;
    if (SetRate(rate) == 0) return 0;
    // The interval in use stays.
    return Refusal(Refusal::Shown(rate) + " is no frame rate",
                   "init FRAMES_PER_SECOND from 0.01 to 5000, as in: init 25 (init alone: 10)")
        .Print(ReceiverName(), text);
}

void CFrameRateConverter::SendAtSlot(const CMessage& msg, double slotTime) {
    // A packet of its own: other receivers of the arriving message may read its timestamp.
    auto* copy = new (std::nothrow) CMediaPacket(*static_cast<const CMediaPacket*>(msg.data));
    if (!copy) return;
    copy->timestamp = slotTime;
    SendToOutputs(CMessage(msg.type, copy, true, msg.route));
}

void CFrameRateConverter::ConvertFrameRate(const CMessage& msg) {
    const double t = static_cast<const CMediaPacket*>(msg.data)->timestamp;
    if (!(std::fabs(t - m_lastSlot) <= kJump)) {  // also a NaN timestamp
        m_lastSlot = t;
        m_nextSlot = t + m_interval;
        // The slot is the picture's own time here, so the message can go on without a copy.
        SendToOutputs(msg);
        return;
    }
    // With the last slot at 5.0 and an interval of 0.1, pictures at 5.04 and 5.08 are dropped and
    // one at 5.12 goes out as 5.1.
    if (t <= m_nextSlot - kTolerance) return;
    m_lastSlot = m_nextSlot;
    m_nextSlot += m_interval;
    SendAtSlot(msg, m_lastSlot);
    // Fills slots that passed without a picture: after 5.0, one at 5.25 goes out as 5.1 and again
    // as 5.2.
    while (t > m_nextSlot - kTolerance) {
        m_lastSlot = m_nextSlot;
        m_nextSlot += m_interval;
        SendAtSlot(msg, m_lastSlot);
    }
}
