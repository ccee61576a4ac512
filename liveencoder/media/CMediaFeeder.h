#pragma once
#include <array>
#include <mutex>

class CMediaFrame;
class CMediaSink;

// Up to 8 sinks, filled from the first slot without gaps, that receive every frame forwarded.
// All operations are thread-safe. Lock order: the feeder mutex, then a sink's EnqueueFrame
// mutex, the frame's mutex and the sink's queue mutex. StopSinks waits for the sinks' threads
// while holding the feeder mutex, so a sink's thread must never call its feeder.
class CMediaFeeder {
public:
    static constexpr int kMaxSinks = 8;

    CMediaFeeder() = default;
    CMediaFeeder(const CMediaFeeder&) = delete;
    CMediaFeeder& operator=(const CMediaFeeder&) = delete;

    // True when the sink is present already or took the first empty slot; false when all 8
    // slots are taken (or the sink is null). The feeder does not own its sinks.
    bool AddSink(CMediaSink* sink);
    // Posts MEDIA_MSG_START to every sink.
    void StartSinks();
    // StopNodeThread on every sink.
    void StopSinks();
    // Removes the sink; the later sinks move up one slot.
    void RemoveSink(CMediaSink* sink);
    void RemoveAllSinks();
    // Enqueues the frame to every sink in slot order, then drops the caller's reference: the
    // producer hands its reference over and never touches the frame again.
    void ForwardFrame(CMediaFrame* frame);

    int GetSinkCount();
    CMediaSink* GetSink(int slot);

protected:
    // Also serves as a subclass's forwarding lock (taken before EnqueueFrame on a sink).
    std::mutex m_feederMutex;
    std::array<CMediaSink*, kMaxSinks> m_sinks{};
};
