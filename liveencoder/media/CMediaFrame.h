#pragma once
#include <cstdint>
#include <mutex>

// Frame types of the live encoder (separate from the graph's media format codes).
enum : uint16_t {
    FRAME_TYPE_PCM16 = 1,         // interleaved signed 16-bit PCM, machine byte order
    FRAME_TYPE_MP3 = 2,           // MPEG audio frames
    FRAME_TYPE_AAC = 3,           // one raw AAC frame
    FRAME_TYPE_AMR_NB = 6,        // AMR narrow band (8000 Hz)
    FRAME_TYPE_AMR_WB = 7,        // AMR wide band
    FRAME_TYPE_ALAW = 8,          // G.711 A-law
    FRAME_TYPE_ULAW = 9,          // G.711 mu-law
    FRAME_TYPE_YUV420P = 20,      // a YuvFrameDescriptor followed by the planes
    FRAME_TYPE_MPEG4_VIDEO = 22,  // MPEG-4 Visual
    FRAME_TYPE_H261 = 23,         // H.261 (a list of packets)
    FRAME_TYPE_MPEG2_VIDEO = 24,  // MPEG-1/2 video
    FRAME_TYPE_H263 = 26,         // H.263
    FRAME_TYPE_H264 = 27,         // H.264
};

// A reference-counted media frame passed between media nodes.
//
// Ownership: the frame owns its data (malloc'd, or released through the free callback). It is
// created with one reference, the creator's. Whoever holds a reference drops it with
// RemoveReference; the holder that gets true deletes the frame (ReleaseMediaFrame does both).
// AddReference and RemoveReference are thread-safe; the other fields are set by the creator
// before the frame is shared and only read afterwards.
class CMediaFrame {
public:
    using FreeCallback = void (*)(void* data);

    // Takes ownership of data. duration is in units of durationScale per second; timestamp in
    // microseconds of the capture clock.
    CMediaFrame(uint16_t type, void* data, uint32_t dataLength, uint64_t timestamp, uint64_t duration = 0,
                uint32_t durationScale = 1000000, uint64_t presentationTime = 0);
    CMediaFrame(const CMediaFrame&) = delete;
    CMediaFrame& operator=(const CMediaFrame&) = delete;

    void AddReference();
    // True when the count reached 0: the caller then deletes the frame (DeleteMediaFrame).
    bool RemoveReference();
    // Frees the data (callback or free) and the frame; only for a frame whose count is 0.
    void DeleteMediaFrame();

    uint16_t GetType() const { return m_type; }
    void* GetData() const { return m_data; }
    uint32_t GetDataLength() const { return m_dataLength; }
    uint64_t GetPresentationTime() const { return m_presentationTime; }
    uint64_t GetTimestamp() const { return m_timestamp; }
    uint64_t GetDuration() const { return m_duration; }
    uint32_t GetDurationScale() const { return m_durationScale; }
    uint16_t GetReferenceCount();
    // Frames created and not yet deleted in the process: what a stop must bring back.
    static int LiveFrames();

    // Set by the creator when free() is not the way to release the data.
    void SetFreeCallback(FreeCallback callback) { m_freeCallback = callback; }
    void SetPresentationTime(uint64_t presentationTime) { m_presentationTime = presentationTime; }

private:
    ~CMediaFrame();

    std::mutex m_mutex;  // guards m_referenceCount
    uint16_t m_referenceCount = 1;
    uint16_t m_type;
    void* m_data;
    uint32_t m_dataLength;
    uint64_t m_presentationTime;
    uint64_t m_timestamp;
    uint64_t m_duration;
    uint32_t m_durationScale;
    FreeCallback m_freeCallback = nullptr;
};

// Drops one reference and deletes the frame when it was the last. Null is ignored.
void ReleaseMediaFrame(CMediaFrame* frame);
