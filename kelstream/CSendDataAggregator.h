#pragma once
// In: MSG_TEXT "init WINDOW", MSG_VIDEO_PACKET, MSG_AUDIO_PACKET, MSG_VIDEO_HEADER, MSG_AUDIO_HEADER, MSG_SDP_TEXT,
//     MSG_FLUSH (orderly shutdown).
// Out: MSG_PACKET_BUNDLE per send unit, MSG_STATISTICS, the headers and SDP text as they came.
#include "engine/core/CGraphNode.h"

#include <atomic>
#include <deque>

class CMediaPacket;
struct CPacketLists;

// Gathers coded video and audio packets into send units (one merged audio packet and video
// pieces), reports each unit upstream, and sends a batch of units on once it covers more than
// its window. Codec headers and session descriptions pass through unchanged.
class CSendDataAggregator : public CGraphNode {
public:
    // A piece holds at most this many payload bytes, so that its record (16-byte header
    // included) stays within what the readers accept.
    static constexpr int kMaxPiecePayload = 63984;
    static constexpr double kVideoSpanLimit = 5.5;
    static constexpr double kDefaultWindow = 5.0;
    static constexpr double kMinWindow = 0.1;
    static constexpr double kMaxWindow = 3600.0;

    CSendDataAggregator();
    ~CSendDataAggregator() override;

    int OnMessage(CMessage msg) override;
    const char* GetName() override { return "Send data aggregator"; }
    double Window() const { return m_window; }
    // Packets dropped for being larger than one record holds.
    int DroppedPackets() const { return m_droppedPackets; }

private:
    void OnText(const char* text);
    bool FitsOneRecord(const CMessage& msg, const char* what);
    void OnVideoPacket(const CMessage& msg);
    void OnAudioPacket(const CMessage& msg);
    void BuildSendUnit();
    void AddToBatch(const CMessage& unit);
    // At an orderly shutdown (MSG_FLUSH): the queued packets and the unfinished batch go on as
    // a last batch, whatever its length.
    void SendHeldUnits();
    void ReportStatistics(int audioBytes, int videoBytes);

    std::deque<CMessage> m_videoQueue;
    std::deque<CMessage> m_audioQueue;
    std::deque<CMessage> m_batch;
    double m_videoSpan = 0.0;
    double m_audioDuration = 0.0;
    double m_batchDuration = 0.0;
    std::atomic<double> m_window{kDefaultWindow};
    int m_statisticsSequence = 0;
    std::atomic<int> m_droppedPackets{0};
};
