/*
 * Turns a flow of single packets into timed batches. Packets wait in a queue for each medium; an
 * audio packet, or a video queue spanning too much time, makes BuildSendUnit merge what is waiting
 * into one unit. Units collect in m_batch until their summed duration exceeds the window, and then
 * leave as one bundle. A flush pushes out whatever is still queued or collected. All of this state
 * is changed from OnMessage and the methods it calls.
 */
#include "kelstream/CSendDataAggregator.h"

#include "engine/control/CGraph.h"
#include "engine/core/CMediaPacket.h"
#include "engine/core/MainPrintf.h"
#include "engine/core/MessagePayloads.h"
#include "engine/core/TextCommand.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

CSendDataAggregator::CSendDataAggregator() = default;

// This class's members are destroyed before the base destructor runs, so the worker has to be
// stopped here, while they still exist.
CSendDataAggregator::~CSendDataAggregator() { StopWorker(); }

// Returns 0 for the message types taken here, even when a missing payload makes them do nothing,
// and 1 for all others.
int CSendDataAggregator::OnMessage(CMessage msg) {
    switch (msg.type) {
    case MSG_TEXT:
        if (msg.data) OnText(static_cast<const char*>(msg.data));
        return 0;
    case MSG_VIDEO_PACKET:
        if (msg.data) OnVideoPacket(msg);
        return 0;
    case MSG_AUDIO_PACKET:
        if (msg.data) OnAudioPacket(msg);
        return 0;
    case MSG_SDP_TEXT:
    case MSG_VIDEO_HEADER:
    case MSG_AUDIO_HEADER:
        // These skip the queues and go out at once, ahead of any packets still held.
        SendToOutputs(msg);
        return 0;
    case MSG_FLUSH:
        SendHeldUnits();
        return 0;
    default:
        return 1;
    }
}

void CSendDataAggregator::OnText(const char* text) {
    TextCommand cmd(text);
    if (cmd.word != "init") {
        ReportUnknownWord(text);
        return;
    }
    // If no number can be parsed the default stays, so a bare "init" sets 5 seconds. The negated
    // range test below also refuses NaN.
    float window = static_cast<float>(kDefaultWindow);
    std::sscanf(cmd.args, "%f", &window);
    // Outside these bounds no batch would ever close (or every unit would be one).
    if (!(window >= kMinWindow && window <= kMaxWindow)) {
        MainPrintf("Send data aggregator: window \"%s\" refused: it must be %.1f to %.0f s\n", cmd.args, kMinWindow,
                   kMaxWindow);
        return;
    }
    m_window = window;
}

namespace {
const CMediaPacket* PacketOf(const CMessage& msg) { return static_cast<const CMediaPacket*>(msg.data); }

// One packet from several: payloads concatenated in order.
CMediaPacket* Merge(const std::vector<CMessage>& parts, int size) {
    // size must be the sum of SizeOf over the same parts. Both apply the same null check on data,
    // so the copies fill the buffer exactly.
    auto* merged = new CMediaPacket(size);
    int at = 0;
    for (const CMessage& m : parts) {
        const CMediaPacket* p = PacketOf(m);
        if (p->data && p->size > 0) {
            std::memcpy(merged->data + at, p->data, static_cast<size_t>(p->size));
            at += p->size;
        }
    }
    return merged;
}

int SizeOf(const CMediaPacket* p) { return p->data ? p->size : 0; }
}  // namespace

// Checking single packets on entry lets BuildSendUnit assume that any one packet fits a piece. The
// limit of 63984 plus the 16-byte header makes a record of 64000.
bool CSendDataAggregator::FitsOneRecord(const CMessage& msg, const char* what) {
    const int size = SizeOf(PacketOf(msg));
    if (size <= kMaxPiecePayload) return true;
    // Every reader refuses a record this long, and one lost record is better than a file no one
    // can read past it.
    ++m_droppedPackets;
    MainPrintf("Send data aggregator: %s packet of %d bytes dropped: a record holds at most %d (%d dropped)\n", what,
               size, kMaxPiecePayload, m_droppedPackets.load());
    return false;
}

void CSendDataAggregator::OnVideoPacket(const CMessage& msg) {
    if (!FitsOneRecord(msg, "video")) return;
    m_videoQueue.push_back(msg);
    // The span runs from the oldest queued packet to the new one. With the front at 10.0, a packet
    // at 16.0 gives 6.0, above the limit of 5.5, and closes a unit without audio. A step back of
    // more than 0.05 does so too.
    m_videoSpan = PacketOf(msg)->timestamp - PacketOf(m_videoQueue.front())->timestamp;
    if (m_videoSpan < -0.05 || m_videoSpan > kVideoSpanLimit) BuildSendUnit();
}

void CSendDataAggregator::OnAudioPacket(const CMessage& msg) {
    if (!FitsOneRecord(msg, "audio")) return;
    m_audioQueue.push_back(msg);
    // Each build empties the audio queue, so it holds just this packet here, and the merged audio
    // stays within the size already checked.
    BuildSendUnit();
}

void CSendDataAggregator::BuildSendUnit() {
    auto* lists = new CPacketLists;
    // The message wraps lists that are still empty. They are filled through the pointer below, and
    // the unit is passed on only if something was added.
    CMessage unit(MSG_PACKET_LISTS, lists, true, ROUTE_LOCAL);
    int audioBytes = 0;
    int videoBytes = 0;

    if (!m_audioQueue.empty()) {
        m_audioDuration = 0.0;
        // The copies keep the messages at hand after the queue is cleared, since the merge and
        // head still use their packets.
        std::vector<CMessage> taken(m_audioQueue.begin(), m_audioQueue.end());
        m_audioQueue.clear();
        int countSum = 0;
        for (const CMessage& m : taken) {
            const CMediaPacket* p = PacketOf(m);
            audioBytes += SizeOf(p);
            countSum += p->count;
            m_audioDuration += p->duration;
        }
        CMediaPacket* merged = Merge(taken, audioBytes);
        const CMediaPacket* head = PacketOf(taken.front());
        merged->timestamp = head->timestamp;
        merged->format = head->format;
        merged->duration = m_audioDuration;
        merged->count = countSum;
        merged->width = 0;
        merged->height = 0;
        lists->second.push_back(merged);
    }

    if (!m_videoQueue.empty()) {
        std::vector<CMessage> piece;
        int pieceSize = 0;
        int pieceCount = 0;
        bool stop = false;
        while (!m_videoQueue.empty() && !stop) {
            CMessage head = m_videoQueue.front();
            m_videoQueue.pop_front();
            const CMediaPacket* p = PacketOf(head);
            piece.push_back(head);
            pieceSize += SizeOf(p);
            pieceCount += p->count;
            if (!lists->second.empty()) {
                const CMediaPacket* a = lists->second.front();
                // The first video packet that starts after the audio ends is still taken, and then
                // the loop stops. With audio from 10.0 lasting 0.5, video at 10.4 and 10.6 goes
                // in, while 10.8 waits for the next unit.
                if (a->timestamp + m_audioDuration < p->timestamp) stop = true;
            }
            // The empty test must come first, as front() needs an element. Otherwise a piece
            // closes when the next packet would not fit: 40000 bytes held and 30000 next exceed
            // 63984. The sum is 64-bit so that it cannot overflow.
            bool close = m_videoQueue.empty() || stop ||
                         static_cast<int64_t>(pieceSize) + SizeOf(PacketOf(m_videoQueue.front())) > kMaxPiecePayload;
            if (close) {
                CMediaPacket* merged = Merge(piece, pieceSize);
                const CMediaPacket* firstPacket = PacketOf(piece.front());
                const CMediaPacket* lastPacket = PacketOf(piece.back());
                // Time and format come from the first packet of the piece, the dimensions from the
                // last.
                merged->timestamp = firstPacket->timestamp;
                merged->format = firstPacket->format;
                merged->width = lastPacket->width;
                merged->height = lastPacket->height;
                merged->duration = 0.0;
                merged->count = pieceCount;
                lists->first.push_back(merged);
                videoBytes += pieceSize;
                piece.clear();
                pieceSize = 0;
                pieceCount = 0;
            }
        }
    }

    if (!lists->first.empty() || !lists->second.empty()) {
        // The two media run side by side, so the longer one counts, not their sum. This must
        // precede AddToBatch, which compares the total with the window.
        m_batchDuration += std::max(m_videoSpan, m_audioDuration);
        AddToBatch(unit);
    }
    ReportStatistics(audioBytes, videoBytes);
}

// The loop ends because each build empties the audio queue and takes at least one packet from a
// video queue that is not empty.
void CSendDataAggregator::SendHeldUnits() {
    // Every queued packet goes into a unit (video the audio's end leaves behind, in the next).
    while (!m_audioQueue.empty() || !m_videoQueue.empty()) BuildSendUnit();
    // The builds above may already have sent the batch through AddToBatch, leaving nothing to
    // bundle.
    if (m_batch.empty()) return;
    auto* bundle = new CMessageBundle(m_batch.begin(), m_batch.end());
    m_batch.clear();
    m_batchDuration = 0.0;
    SendToOutputs(CMessage(MSG_PACKET_BUNDLE, bundle, true, ROUTE_LOCAL));
}

void CSendDataAggregator::AddToBatch(const CMessage& unit) {
    m_batch.push_back(unit);
    // The total must exceed the window: at 5.0 a batch waits for another unit, at 5.5 it goes.
    if (m_batchDuration > m_window) {
        auto* bundle = new CMessageBundle(m_batch.begin(), m_batch.end());
        m_batch.clear();
        m_batchDuration = 0.0;
        SendToOutputs(CMessage(MSG_PACKET_BUNDLE, bundle, true, ROUTE_LOCAL));
    }
}

// The byte counts are those of one unit, not running totals. Sequence numbers start at 1, and the
// record goes to the inputs, against the media flow.
void CSendDataAggregator::ReportStatistics(int audioBytes, int videoBytes) {
    ++m_statisticsSequence;
    auto* record = new StatisticsRecord;
    record->nodeId = id;
    record->sequence = m_statisticsSequence;
    record->audioBytes = audioBytes;
    record->videoBytes = videoBytes;
    SendToInputs(CMessage(MSG_STATISTICS, record, true, ROUTE_UPSTREAM));
}
