/*
 * Hands each frame to a small fixed set of sinks. One mutex guards the slot array in every method
 * and stays held while sinks are called. The array has no gaps, which is why the loops can stop at
 * the first null.
 */
#include "liveencoder/media/CMediaFeeder.h"

#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/media/CMediaSink.h"

bool CMediaFeeder::AddSink(CMediaSink* sink) {
    if (!sink) return false;
    std::lock_guard<std::mutex> lock(m_feederMutex);
    for (CMediaSink*& slot : m_sinks) {
        if (slot == sink) return true;
        // No sink can lie beyond the first empty slot, so reaching it also proves the sink is not
        // a duplicate.
        if (!slot) {
            slot = sink;
            return true;
        }
    }
    return false;
}

void CMediaFeeder::StartSinks() {
    std::lock_guard<std::mutex> lock(m_feederMutex);
    for (CMediaSink* sink : m_sinks) {
        if (!sink) break;
        sink->Start();
    }
}

void CMediaFeeder::StopSinks() {
    std::lock_guard<std::mutex> lock(m_feederMutex);
    for (CMediaSink* sink : m_sinks) {
        if (!sink) break;
        sink->StopNodeThread();
    }
}

void CMediaFeeder::RemoveSink(CMediaSink* sink) {
    std::lock_guard<std::mutex> lock(m_feederMutex);
    for (int i = 0; i < kMaxSinks; ++i) {
        // The null test keeps a null argument from matching an empty slot.
        if (m_sinks[i] != sink || !sink) continue;
        for (int j = i; j + 1 < kMaxSinks; ++j) m_sinks[j] = m_sinks[j + 1];
        m_sinks[kMaxSinks - 1] = nullptr;
        return;
    }
}

void CMediaFeeder::RemoveAllSinks() {
    std::lock_guard<std::mutex> lock(m_feederMutex);
    m_sinks.fill(nullptr);
}

void CMediaFeeder::ForwardFrame(CMediaFrame* frame) {
    if (!frame) return;
    {
        std::lock_guard<std::mutex> lock(m_feederMutex);
        for (CMediaSink* sink : m_sinks) {
            if (!sink) break;
            sink->EnqueueFrame(frame);
        }
    }
    // The caller's reference keeps the frame alive through the loop. With no sinks, this may
    // delete it at once.
    ReleaseMediaFrame(frame);
}

int CMediaFeeder::GetSinkCount() {
    std::lock_guard<std::mutex> lock(m_feederMutex);
    int count = 0;
    while (count < kMaxSinks && m_sinks[count]) ++count;
    return count;
}

CMediaSink* CMediaFeeder::GetSink(int slot) {
    std::lock_guard<std::mutex> lock(m_feederMutex);
    // An index out of range and an empty slot both give null.
    return slot >= 0 && slot < kMaxSinks ? m_sinks[slot] : nullptr;
}
