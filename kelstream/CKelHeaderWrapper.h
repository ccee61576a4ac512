#pragma once
// In: MSG_TEXT "init W H FPS CHANNELS RATE", "oldheader"; headers, MSG_HEADER_INFO, MSG_PACKET_BUNDLE, MSG_SDP_TEXT.
// Out: MSG_STREAM_CHUNK: one Kel stream chunk per bundle.
#include "engine/core/CGraphNode.h"
#include "kelstream/CPacketHeadersV2_0.h"
#include "kelstream/KelStreamFormat.h"

#include <cstdint>
#include <vector>

struct CPacketLists;
class CMediaPacket;

// Turns each batch of send units into one version 2.0 Kel stream chunk (file header, the codec
// configuration records, the batch's packets) and wraps session descriptions into "sdp" chunks.
// Chunks go to every output as MSG_STREAM_CHUNK; chunk numbers run 0..255 and wrap.
class CKelHeaderWrapper : public CGraphNode {
public:
    static constexpr uint32_t kSequenceLimit = 255;
    static constexpr size_t kInitialBuffer = 3 * 1024 * 1024;

    CKelHeaderWrapper();
    ~CKelHeaderWrapper() override;

    int OnMessage(CMessage msg) override;
    const char* GetName() override { return "Kelheader wrapper"; }

private:
    void OnText(const char* text);
    void OnSdpText(const char* text);
    void OnBundle(const CMessage& msg);
    void AppendUnit(const CPacketLists& unit, bool& first, bool& videoConfigDone, bool& audioConfigDone);
    void SendChunk(const char* tag, const uint8_t* data, size_t length);
    uint8_t* Room(size_t n);
    // The record time (ms) of a packet of medium 0 (video) or 1 (audio) lasting duration
    // seconds, on the stream's time base (below).
    uint32_t StreamTime(int medium, double seconds, double duration);
    double PieceDuration(const CMediaPacket& piece) const;

public:
    // A medium's time stepping back further than this is a source that began anew.
    static constexpr int64_t kBackJumpMs = 200;

private:
    // Records of a medium never overlap: each begins at or after the end of the one before.
    // When a source begins its times anew (a stop and start, a seek back, a new file, a replay
    // from the top), the first medium whose record would begin more than kBackJumpMs before
    // the end of its previous record opens a new base at the end of the latest record written;
    // the other medium joins it when it steps back too. A smaller step back is held at the
    // end of the medium's previous record. A video record lasts its pictures at the stream's
    // frame rate, as a reader plays them; an audio record its packet's duration.
    static constexpr int64_t kRoundingUs = 500;
    struct MediumClock {
        bool seen = false;
        int64_t lastRaw = 0;     // us, as the packet came
        int64_t lastRawEnd = 0;  // us, where that packet ends, as it came
        int64_t lastEnd = 0;     // us, where the record written for it ends
        int64_t offset = 0;      // us added to the packet's own time
        unsigned epoch = 0;
    };
    MediumClock m_clocks[2];
    unsigned m_epoch = 0;
    int64_t m_epochOffset = 0;  // us
    int64_t m_latestEnd = 0;    // us: where the latest record written ends

    uint32_t m_nextSequence = 0;
    // Grows when a batch needs more; nothing is cut for size.
    std::vector<uint8_t> m_work;
    size_t m_position = 0;
    CPacketHeadersV2_0 m_headers;

    int m_width = 176;
    int m_height = 144;
    int m_channels = 1;
    int m_sampleRate = 8000;
    double m_frameRate = 10.0;

    std::vector<uint8_t> m_videoConfig;
    std::vector<uint8_t> m_audioConfig;
    uint8_t m_videoCodec = KEL_CODEC_THEORA;
    uint8_t m_audioCodec = KEL_CODEC_VORBIS;
    bool m_oldHeader = false;
};
