#pragma once
// In: FRAME_TYPE_PCM16 CMediaFrame (interleaved 16-bit PCM at the source format), MEDIA_MSG_STOP(_THREAD)
// Out: one encoded CMediaFrame per codec frame to every sink, stamped from the samples encoded
#include "liveencoder/base/CLatenessClock.h"
#include "liveencoder/base/CPeriodicNotice.h"
#include "liveencoder/codec/CMediaCodec.h"
#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/audio/Resampler.h"

#include <cstdint>
#include <memory>
#include <vector>

class CAudioProfile;

// The audio branch of CMediaCodec: converts the captured PCM to the profile's channels and rate,
// cuts it into codec frames, keeps the encoded stream in step with the capture clock (silence for
// a short gap, whole frames skipped over a long one, frames dropped while the source runs ahead)
// and stamps each encoded frame start timestamp + samples encoded before it. The concrete
// encoders supply the codec operations. All audio state belongs to the node thread.
class CAudioEncoder : public CMediaCodec {
public:
    static constexpr uint32_t kBufferBytes = 262144;     // pre-encoding buffer at InitAudio
    static constexpr int64_t kLongestSilence = 1000000;  // µs of gap filled with silence
    static constexpr int64_t kBehindMicros = 1000000;    // a gap this long is reported (once a minute)

    CAudioEncoder(CAudioProfile* profile, uint16_t payloadSize, CMediaCodec* nextCodec, uint8_t sourceChannels,
                  uint32_t sourceSampleRate);
    ~CAudioEncoder() override;

    CRtpTransmitter* CreateRtpTransmitter(bool disableTimestampOffset) override;

    // Samples per channel in one codec frame.
    virtual uint32_t GetSamplesPerFrame() = 0;
    // Opens the codec; ends with InitAudio. False (with an error line) when it cannot.
    virtual bool Init() = 0;
    // Samples per channel that the codec puts before the first input sample (its priming or
    // look-ahead): the encoded frames are stamped that much earlier, so that each carries the
    // time of the input it reproduces. Known once Init has opened the codec.
    virtual uint32_t GetEncoderDelay() { return 0; }
    // Encodes one frame of interleaved samples; a null buffer asks the encoder to drain.
    virtual bool EncodeSamples(const int16_t* samples, uint32_t samplesPerChannel, uint8_t channels) = 0;
    // Hands over one encoded frame (malloc'd; the receiver owns it), or a null buffer / false when
    // none is ready.
    virtual bool GetEncodedFrame(uint8_t** data, uint32_t* length, uint32_t* samplesPerChannel) = 0;

    CAudioProfile* GetAudioProfile() const { return m_audioProfile; }
    uint64_t GetEncodedSamples() const { return m_encodedSamples; }
    uint32_t GetEncodedFrames() const { return m_encodedFrames; }
    uint32_t GetDestinationSampleRate() const { return m_destSampleRate; }
    // GetEncoderDelay as taken at InitAudio, in samples per channel.
    uint32_t GetDelaySamples() const { return m_delaySamples; }
    uint8_t GetDestinationChannels() const { return m_destChannels; }

    // The audio path, public for the tests that drive it without a thread. Only the node thread
    // (or a test standing in for it) calls them.
    bool InitAudio();
    void ProcessAudioFrame(const CMediaFrame& frame);
    void DoStopAudio();

protected:
    void ThreadMain() override;
    bool IsAudioCodec() const override { return true; }

    // The profile's values the encoders read.
    int32_t ProfileInt(uint32_t cell) const;
    const char* ProfileText(uint32_t cell) const;
    const char* ProfileName() const;
    // Sets the profile's rate and channels to what the codec takes, with an error line when they
    // change; the base then converts to them.
    void ForceFormat(const char* codecName, uint32_t sampleRate, uint8_t channels);

    CAudioProfile* m_audioProfile;

private:
    void ResampleAudio(const int16_t* block, uint32_t frames);
    void AppendToBuffer(const int16_t* block, uint32_t frames);
    void GrowBuffer(size_t samples);
    void AddSilenceFrame();
    void ForwardEncodedAudioFrames();
    uint32_t BufferedFrames() const { return static_cast<uint32_t>(m_fill / m_destChannels); }

    uint8_t m_sourceChannels;
    uint32_t m_sourceSampleRate;
    int32_t m_sourceFrameCount = 0;
    std::vector<std::unique_ptr<Resampler>> m_resamplers;  // one per destination channel, or none
    uint16_t m_frameType = 0;
    uint8_t m_destChannels = 0;
    uint32_t m_destSampleRate = 0;
    uint16_t m_samplesPerFrame = 0;
    uint64_t m_encodedSamples = 0;  // per channel
    uint32_t m_delaySamples = 0;    // the codec's delay, per channel
    uint32_t m_encodedFrames = 0;
    std::vector<int16_t> m_buffer;         // interleaved, destination format; capacity = size()
    size_t m_fill = 0;                     // samples (all channels) in m_buffer
    bool m_ready = false;                  // InitAudio succeeded and no stop since
    int64_t m_startTimestamp = 0;          // µs
    int64_t m_encodingStartTimestamp = 0;  // µs
    int64_t m_sourceElapsed = 0;           // µs
    int64_t m_destElapsed = 0;             // µs
    CPeriodicNotice m_behindNotice;        // a source far ahead is reported once a minute
    CLatenessClock m_lateness;             // an encoder slower than real time
};
