#pragma once
// In: raw CMediaFrame (FRAME_TYPE_PCM16 or FRAME_TYPE_YUV420P) through EnqueueFrame
// Out: encoded CMediaFrame to every sink (the RTP transmitter it creates, the recorder)
#include "liveencoder/media/CMediaFeeder.h"
#include "liveencoder/media/CMediaSink.h"

#include <cstdint>

class CConfigSet;
class CMediaStream;
class CRtpTransmitter;
struct RtpStreamParams;

// The common base of every live encoder: a media sink that encodes the frames it receives on its
// own node thread and forwards each encoded frame to its sinks. The audio branch is CAudioEncoder,
// the video branch CVideoEncoder.
//
// Ownership: the profile is the flow's (not owned); the RTP transmitter is created by the first
// AddRtpDestination and owned, deleted after the codec's own thread has ended.
class CMediaCodec : public CMediaFeeder, public CMediaSink {
public:
    // profile: the audio or video profile whose values the codec reads; payloadSize: the main
    // configuration's rtpPayloadSize; nextCodec: the codec created before it in the flow's list.
    CMediaCodec(CConfigSet* profile, uint16_t payloadSize, CMediaCodec* nextCodec, bool realTime);
    ~CMediaCodec() override;

    const char* GetTypeName() const override { return "CMediaCodec"; }

    // The frame type of the encoded frames.
    virtual uint16_t GetFrameType() = 0;
    // Releases the codec library's encoder; a second call finds nothing to release.
    virtual void StopEncoder() = 0;
    // A new transmitter for this codec's frames (audio or video), owned by the codec.
    virtual CRtpTransmitter* CreateRtpTransmitter(bool disableTimestampOffset) = 0;

    // The destination record of the stream's audio (audio true) or video fields; every field the
    // stream does not give is 0, the reserved words -1. The texts stay the stream's.
    static void FillRtpStreamParams(const CMediaStream& stream, bool audio, int ttl, uint16_t sourcePort,
                                    RtpStreamParams& params);
    // Fills the destination record from the stream's audio or video fields and adds it.
    int AddRtpDestinations(const CMediaStream& stream, bool disableTimestampOffset, int ttl, uint16_t sourcePort);
    // On the first call creates the transmitter, starts its thread and adds it as a sink; then
    // hands the record (owned from here on) to the transmitter. Flow thread, before frames flow.
    int AddRtpDestination(bool disableTimestampOffset, RtpStreamParams* params);

    CMediaCodec* GetNextCodec() const { return m_nextCodec; }
    CConfigSet* GetProfile() const { return m_profile; }
    CRtpTransmitter* GetRtpTransmitter() const { return m_rtpTransmitter; }
    uint16_t GetPayloadSize() const { return m_payloadSize; }
    bool IsRealTime() const { return m_realTime; }

protected:
    // Audio codecs read the stream's audio fields, video codecs its video fields.
    virtual bool IsAudioCodec() const = 0;

    CMediaCodec* m_nextCodec;
    CConfigSet* m_profile;
    bool m_realTime;
    CRtpTransmitter* m_rtpTransmitter = nullptr;
    CMediaSink* m_rtpTransmitterSink = nullptr;  // the same object, as the sink it is
    uint16_t m_payloadSize;
};
