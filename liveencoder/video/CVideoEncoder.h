#pragma once
// In: FRAME_TYPE_YUV420P CMediaFrame (a YuvFrameDescriptor and its planes) through EnqueueFrame
// Out: encoded pictures (GetFrameType) to every sink, stamped with their source times
#include "liveencoder/base/CLatenessClock.h"
#include "liveencoder/base/CPeriodicNotice.h"
#include "liveencoder/codec/CMediaCodec.h"
#include "liveencoder/video/Scaler.h"

#include <cstdint>
#include <memory>
#include <vector>

class CMediaFrame;
class CVideoProfile;
struct YuvFrameDescriptor;

// The video branch of the live encoders: paces raw pictures to the profile's frame rate (skips
// pictures that come early, jumps ahead when the source falls behind), scales them to the
// profile's size, optionally de-interlaces them, and hands each to the concrete encoder.
//
// A profile whose size is not even and within 16..4096, or whose frame rate is not positive and
// finite, fails Init. While no encoder is open (Init failed, or after MEDIA_MSG_STOP) frames are
// released unencoded; so are frames unlike the first one or shorter than their planes (one
// error line each).
class CVideoEncoder : public CMediaCodec {
public:
    using FrameFreeFunction = void (*)(void* data);

    CVideoEncoder(CVideoProfile* profile, uint16_t payloadSize, CMediaCodec* nextCodec, bool realTime);
    ~CVideoEncoder() override;

    // Opens the codec library's encoder for the profile.
    virtual bool Init() = 0;
    virtual bool HasEsConfig() { return false; }
    // The encoder's own configuration header (for the profile); false when it has none.
    virtual bool GetEsConfig(std::vector<uint8_t>& header) {
        (void)header;
        return false;
    }
    // One picture; destinationTime is the paced time (µs from the first picture), sourceTime the
    // picture's capture time (µs).
    virtual bool EncodeImage(const uint8_t* y, const uint8_t* u, const uint8_t* v, int yStride, int uvStride,
                             bool wantKeyFrame, uint64_t destinationTime, uint64_t sourceTime) = 0;
    // The next encoded picture, when there is one; data pass to the caller (released through
    // GetFrameFreeFunction, or free when that is null).
    virtual bool GetEncodedImage(void*& data, uint32_t& length, uint64_t& timestamp, uint64_t& presentationTime) = 0;
    virtual bool GetReconstructedImage(uint8_t* y, uint8_t* u, uint8_t* v) = 0;
    // At the stop: codes one picture the encoder still holds back (then GetEncodedImage gives
    // it); false once none is left. Encoders without delay hold none.
    virtual bool EncodeDelayedImage() { return false; }
    virtual FrameFreeFunction GetFrameFreeFunction() { return nullptr; }

    CRtpTransmitter* CreateRtpTransmitter(bool disableTimestampOffset) override;

    CVideoProfile* GetVideoProfile() const { return m_videoProfile; }
    // Opens and closes the encoder as its thread would at its start: whether it can encode the
    // profile at all. For an encoder whose thread has not started.
    bool CanOpen();
    int32_t GetDestinationFrameCount() const { return m_destinationFrameCount; }

    // The video profile's checks that Init relies on: even sizes of 16..4096, a rate of 0.5 to 10^6
    // frames/s (so that the frame duration is at least 1 µs and a whole-number time base exists).
    static bool IsUsableGeometry(int64_t width, int64_t height);
    static bool IsUsableFrameRate(double rate);
    static constexpr double kMinFrameRate = 0.5, kMaxFrameRate = 1000000;
    // A source this far ahead of the encoded pictures is reported, at most once a minute.
    static constexpr int64_t kBehindMicros = 1000000;

protected:
    bool IsAudioCodec() const override { return false; }
    void ThreadMain() override;

    // Reads the profile's rate and size, then calls Init (the thread does this at its start).
    bool StartEncoding();
    void ProcessVideoFrame(CMediaFrame* frame);
    // uvStride: the source's U/V stride (half the Y stride unless given).
    bool SetupScaler(int width, int height, int yStride, int uvStride = -1);
    void DoStopVideo();
    // Wraps the encoder's next picture, if any, in a frame for the sinks.
    void ForwardEncodedImage();
    void DestroyScalers();

    const char* ProfileName() const;

    CVideoProfile* m_videoProfile;
    int32_t m_sourceFrameCount = 0;
    uint16_t m_sourceWidth = 0;
    uint16_t m_sourceHeight = 0;
    uint16_t m_sourceYStride = 0;
    uint16_t m_sourceUvStride = 0;
    uint32_t m_sourceYSize = 0;
    uint32_t m_sourceUvSize = 0;
    uint32_t m_sourcePictureSize = 0;
    int m_deinterlaceMode = 0;  // 0 none, 1 blend, 2 copy only
    int16_t m_frameType = 0;
    float m_frameRate = 0;
    uint64_t m_frameDuration = 0;  // µs
    int32_t m_destinationFrameCount = 0;
    uint16_t m_destinationWidth = 0;
    uint16_t m_destinationHeight = 0;
    uint32_t m_destinationYSize = 0;
    uint32_t m_destinationUvSize = 0;
    uint32_t m_destinationPictureSize = 0;
    std::unique_ptr<Scaler> m_lumaScaler;
    std::unique_ptr<Scaler> m_chromaScaler;
    bool m_wantKeyFrame = false;
    uint64_t m_sourceStartTimestamp = 0;
    int64_t m_sourceElapsed = 0;
    int64_t m_destinationElapsed = 0;

    CPeriodicNotice m_behindNotice;
    CLatenessClock m_lateness;    // an encoder slower than real time
    bool m_encoderOpen = false;   // Init succeeded and no stop since
    bool m_scalerFailed = false;  // the scalers could not be made for the first frame's size
};
