#pragma once
// In: MSG_TEXT "init [FIRST [AUDIODELAY]]", MSG_SETUP_SMOOTHER, MSG_START, MSG_MEDIA; its clock's MSG_SMOOTH_TICK.
// Out: MSG_MEDIA, each packet when its time has come.
#include "engine/core/CGraphNode.h"
#include "engine/base/Clock.h"
#include "engine/base/ThreadUtils.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

// "smoother": holds raw video frames and audio pieces and releases each when the node's clock
// passes its timestamp plus 3 s (audio plus a further offset), so the feed leaves in timestamp
// order at the pace of its timestamps. The clock follows the wall clock and is re-based onto the
// feed whenever the feed drifts out of a +-1.8 s window. A thread of its own ticks every 2 ms
// from "init" or MSG_START until the node is deleted or started again; MSG_STOP does not stop it.
// While nothing is held the thread waits for the next packet instead of ticking.
class CSmoothFeeder : public CGraphNode {
public:
    static constexpr double kDelay = 3.0;
    static constexpr double kWindow = 1.8;
    static constexpr int kPieceFrames = 256;
    static constexpr int kTickMicros = 2000;

    // clock: the wall clock the node follows (the process clock when null); tests inject one.
    explicit CSmoothFeeder(const CClock* clock = nullptr);
    ~CSmoothFeeder() override;

    int OnMessage(CMessage msg) override;
    const char* GetName() override { return "Smoothing and sync adjust of raw feed"; }

    bool ClockThreadRunning() const { return m_clockRunning.load(); }

private:
    int ParseCommand(const char* text);
    int StartClock(double first, double audioDelay);
    void StopClock();
    static void ClockThreadEntry(void* self);
    void ClockThread();
    void QueueRawFrame(const CMessage& msg);
    void ReleaseDueFrames();
    const CClock& Clock() const { return m_clock ? *m_clock : CClock::Get(); }

    bool m_started = false;
    std::atomic<bool> m_clockRunning{false};
    double m_delay = kDelay;
    ThreadId m_clockThread = 0;
    double m_audioDelay = 0.0;
    double m_firstValue = 0.0;
    double m_clockBase = 0.0;
    bool m_clockBaseSet = false;  // an explicit state: the first tick only sets the base
    std::deque<CMessage> m_video;
    std::deque<CMessage> m_audio;
    const CClock* m_clock;
    // One tick waits in the queue at most, so a slow worker is not flooded.
    std::atomic<bool> m_tickPending{false};
    // Set by the worker while packets are held; the clock thread ticks only then.
    bool m_holding = false;
    std::mutex m_clockMutex;
    std::condition_variable m_clockWake;
    void SetHolding(bool holding);
};
