/*
 * Buffers raw video and audio in two queues and sends each packet on once its delayed time has
 * come. Incoming messages fill the queues; a separate clock thread touches neither queue, it only
 * enqueues tick messages to the node itself, and handling a tick releases what is due. The two
 * threads share just the running, holding and pending-tick flags. Starting the clock again joins
 * the old thread first, and the held packets stay queued.
 */
#include "encoding/processing/CSmoothFeeder.h"
#include "engine/core/TextCommand.h"

#include "engine/core/CMediaPacket.h"
#include "engine/core/MediaFormat.h"
#include "engine/core/MessagePayloads.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace {
constexpr int64_t kFileTimeEpochOffset = 116444736000000000LL;  // 1601 -> 1970 in 100 ns

// Reads data without a null check: the queues hold only packets that QueueRawFrame has checked or
// built.
double Timestamp(const CMessage& msg) { return static_cast<const CMediaPacket*>(msg.data)->timestamp; }
}  // namespace

CSmoothFeeder::CSmoothFeeder(const CClock* clock) : m_clock(clock) { StopClock(); }

// The worker stops first, so no message handled late can start the clock again or use the queues
// while they are cleared.
CSmoothFeeder::~CSmoothFeeder() {
    StopWorker();
    StopClock();
    m_video.clear();
    m_audio.clear();
}

int CSmoothFeeder::OnMessage(CMessage msg) {
    switch (msg.type) {
    case MSG_TEXT:
        return ParseCommand(static_cast<const char*>(msg.data));
    case MSG_START:
        if (!m_started) StartClock(0.0, 0.0);
        return 0;
    case MSG_MEDIA:
        QueueRawFrame(msg);
        return 0;
    case MSG_SMOOTH_TICK:
        // Cleared before the release, so the clock thread can queue the next tick while this one
        // is still at work.
        m_tickPending = false;
        ReleaseDueFrames();
        return 0;
    case MSG_SETUP_SMOOTHER: {
        auto* setup = static_cast<const SmootherSetup*>(msg.data);
        return setup ? StartClock(setup->first, setup->second) : StartClock(0.0, 0.0);
    }
    default:
        return 0;  // MSG_STOP included: the clock keeps running
    }
}

int CSmoothFeeder::ParseCommand(const char* text) {
    if (!text) return -1;
    TextCommand cmd(text);
    if (!cmd.Is("init")) return ReportUnknownWord(text);
    double a = 0.0;
    double b = 0.0;
    // sscanf returns the number of values read, or a negative EOF for empty arguments. "init 0
    // 0.25" delays audio by 0.25 s; a bare "init" starts with 0 and 0.
    const int n = std::sscanf(cmd.args, "%lf %lf", &a, &b);
    if (n < 1) a = 0.0;
    if (n < 2) b = 0.0;
    return StartClock(a, b);
}

int CSmoothFeeder::StartClock(double first, double audioDelay) {
    if (m_started) StopClock();
    m_started = true;
    m_firstValue = first;
    m_audioDelay = audioDelay;
    {
        // Set before the thread exists: its first wait would otherwise find the clock stopped and
        // return at once.
        std::lock_guard<std::mutex> lock(m_clockMutex);
        m_clockRunning = true;
    }
    if (StartThread(&m_clockThread, &CSmoothFeeder::ClockThreadEntry, this) != S_OK) {
        m_clockThread = 0;
        m_clockRunning = false;
    }
    return 0;
}

void CSmoothFeeder::StopClock() {
    m_delay = kDelay;
    m_started = false;
    m_firstValue = 0.0;
    m_audioDelay = 0.0;
    bool wasRunning;
    {
        std::lock_guard<std::mutex> lock(m_clockMutex);
        // Changed under the mutex, so the thread cannot miss the wake-up between testing its
        // condition and going to sleep. The old value tells whether there is a thread to join.
        wasRunning = m_clockRunning.exchange(false);
    }
    m_clockWake.notify_all();
    if (wasRunning && m_clockThread != 0) JoinThread(&m_clockThread);
    m_clockBaseSet = false;
}

void CSmoothFeeder::ClockThreadEntry(void* self) { static_cast<CSmoothFeeder*>(self)->ClockThread(); }

void CSmoothFeeder::SetHolding(bool holding) {
    {
        std::lock_guard<std::mutex> lock(m_clockMutex);
        // Called for every queued packet, so an unchanged state returns without waking anyone.
        if (m_holding == holding) return;
        m_holding = holding;
    }
    if (holding) m_clockWake.notify_all();
}

void CSmoothFeeder::ClockThread() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_clockMutex);
            m_clockWake.wait(lock, [this] { return m_holding || !m_clockRunning.load(); });
            if (!m_clockRunning.load()) return;
        }
        if (!m_tickPending.exchange(true)) {
            // If the tick could not be queued the flag must fall back, or no further tick would
            // ever be sent.
            if (Enqueue(CMessage(MSG_SMOOTH_TICK, nullptr, true, ROUTE_LOCAL)) != 0) m_tickPending = false;
        }
        // Sleeps without the mutex, so SetHolding is not held up; a stop may wait for this sleep
        // to end.
        Clock().SleepMicros(kTickMicros);
    }
}

void CSmoothFeeder::QueueRawFrame(const CMessage& msg) {
    auto* p = static_cast<const CMediaPacket*>(msg.data);
    if (!p) return;
    if (p->format & MEDIA_FORMAT_VIDEO_BIT) {
        m_video.push_back(msg);
        SetHolding(true);
        return;
    }
    if (!(p->format & MEDIA_FORMAT_AUDIO_BIT) || p->size < 1 || !p->data) return;
    int rate = 0;
    int channels = 0;
    RateFromAudioFormat(p->format, &rate, &channels);
    // 16-bit samples: stereo gives 2 * 2 * 256 = 1024 bytes, so a 2500-byte packet becomes pieces
    // of 1024, 1024 and 452. At 48000 Hz the second piece is stamped 256 / 48000 s after the
    // first.
    const int pieceBytes = channels * 2 * kPieceFrames;
    const int frameBytes = 2 * channels;
    for (int offset = 0; offset < p->size; offset += pieceBytes) {
        const int size = std::min(pieceBytes, p->size - offset);
        auto* piece = new (std::nothrow)
            CMediaPacket(p->data + offset, p->timestamp + static_cast<double>(offset / frameBytes) / rate, p->format,
                         static_cast<double>(size / frameBytes) / rate, 1, 0, 0, size);
        if (!piece) return;
        m_audio.push_back(CMessage(MSG_MEDIA, piece, true, ROUTE_LOCAL));
        SetHolding(true);
    }
}

void CSmoothFeeder::ReleaseDueFrames() {
    if (m_video.empty() && m_audio.empty()) {
        SetHolding(false);
        return;
    }
    // Seconds since 1601. The epoch cancels out, being part of both the base and each later
    // reading.
    const double wall = static_cast<double>(Clock().WallMicros() * 10 + kFileTimeEpochOffset) / 1e7;

    double latestBack = -1e300;
    if (!m_video.empty()) latestBack = std::max(latestBack, Timestamp(m_video.back()));
    if (!m_audio.empty()) latestBack = std::max(latestBack, Timestamp(m_audio.back()));

    if (!m_clockBaseSet) {
        // The first tick only sets the base: the clock then reads the newest queued timestamp,
        // and nothing is due yet.
        m_clockBase = latestBack - wall;
        m_clockBaseSet = true;
        return;
    }
    const double now = wall + m_clockBase;
    auto outside = [&](double due) { return !(due >= now - kWindow && due <= now + kWindow); };
    // A front packet stamped 10 is due at 13. With the newest at 10.5 the clock is set back to
    // 10.5 on each tick, since 13 lies beyond 12.3; once the newest passes 11.2 it runs freely. A
    // new base counts from the next tick, while the loop below still uses this tick's reading.
    if ((!m_video.empty() && outside(Timestamp(m_video.front()) + m_delay)) ||
        (!m_audio.empty() && outside(Timestamp(m_audio.front()) + m_delay)))
        m_clockBase += latestBack - now;

    bool released = true;
    // Takes at most one packet from each queue per pass, so a video backlog does not leave
    // entirely ahead of the audio.
    while (released) {
        released = false;
        if (!m_video.empty() && Timestamp(m_video.front()) + m_delay <= now) {
            SendToOutputs(m_video.front());
            m_video.pop_front();
            released = true;
        }
        if (!m_audio.empty() && Timestamp(m_audio.front()) + m_audioDelay + m_delay <= now) {
            SendToOutputs(m_audio.front());
            m_audio.pop_front();
            released = true;
        }
    }
    if (m_video.empty() && m_audio.empty()) SetHolding(false);
}
