/*
 * Links an encoder to the RTP transmitter that sends its frames, and fills destination records
 * from a stream's settings. AddRtpDestinations makes a record and passes it to AddRtpDestination,
 * which creates the transmitter on first use and gives it the destination. The transmitter is held
 * through two pointers, one of its own type for adding destinations and one as a sink for deleting
 * it.
 */
#include "liveencoder/codec/CMediaCodec.h"

#include "liveencoder/config/CMediaStream.h"
#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/lib/rtp/CRtpTransmitter.h"
#include "liveencoder/lib/rtp/RtpStreamParams.h"

#include <memory>

CMediaCodec::CMediaCodec(CConfigSet* profile, uint16_t payloadSize, CMediaCodec* nextCodec, bool realTime)
    : m_nextCodec(nextCodec), m_profile(profile), m_realTime(realTime), m_payloadSize(payloadSize) {}

CMediaCodec::~CMediaCodec() {
    // The codec's thread forwards to the transmitter: it ends first.
    StopNodeThread();
    // The sink list must let go of the transmitter before the object is deleted.
    RemoveAllSinks();
    delete m_rtpTransmitterSink;  // its destructor ends its own thread
}

void CMediaCodec::FillRtpStreamParams(const CMediaStream& stream, bool audio, int ttl, uint16_t sourcePort,
                                      RtpStreamParams& params) {
    // A reused record is cleared first, so that nothing of an earlier stream remains in it.
    params = RtpStreamParams{};
    using namespace StreamVar;
    auto text = [&](uint32_t cell) { return stream.GetStringValue(cell); };
    auto port = [&](uint32_t cell) { return static_cast<uint16_t>(stream.GetIntegerValue(cell)); };
    params.destinationAddress = text(audio ? audioDestAddress : videoDestAddress);
    params.sourcePort = sourcePort;
    params.destinationPort = port(audio ? audioDestPort : videoDestPort);
    params.ttl = static_cast<uint8_t>(ttl);
    params.rtcpAddress = text(audio ? audioRtcpDestAddress : videoRtcpDestAddress);
    params.rtcpDestinationPort = port(audio ? audioRtcpDestPort : videoRtcpDestPort);
    params.initialRtcp = 1;
    params.reserved1 = -1;
    params.reserved2 = -1;
    // RTP and RTCP share the stream's one key, and below it the one salt.
    params.rtpKey = params.rtcpKey = audio ? stream.GetAudioSrtpKey() : stream.GetVideoSrtpKey();
    params.rtpSalt = params.rtcpSalt = audio ? stream.GetAudioSrtpSalt() : stream.GetVideoSrtpSalt();
    params.srtpEncryptionAlgorithm = stream.GetIntegerValue(audio ? audioSRtpEncAlgorithm : videoSRtpEncAlgorithm);
    params.srtpAuthenticationAlgorithm =
        stream.GetIntegerValue(audio ? audioSRtpAuthAlgorithm : videoSRtpAuthAlgorithm);
    params.rtpEncryption = stream.GetBoolValue(audio ? audioSrtpRtpEnc : videoSrtpRtpEnc);
    params.rtpAuthentication = stream.GetBoolValue(audio ? audioSrtpRtpAuth : videoSrtpRtpAuth);
    params.rtcpEncryption = stream.GetBoolValue(audio ? audioSrtpRtcpEnc : videoSrtpRtcpEnc);
    params.useSrtp = stream.GetBoolValue(audio ? audioUseSRTP : videoUseSRTP);
    // The tag length is 10 only when both SRTP and RTP authentication are on; with either one off
    // it is 0.
    params.authenticationTagLength = params.useSrtp && params.rtpAuthentication ? 10 : 0;
}

int CMediaCodec::AddRtpDestinations(const CMediaStream& stream, bool disableTimestampOffset, int ttl,
                                    uint16_t sourcePort) {
    auto* params = new RtpStreamParams;  // passes to the transmitter's destination
    FillRtpStreamParams(stream, IsAudioCodec(), ttl, sourcePort, *params);
    return AddRtpDestination(disableTimestampOffset, params);
}

int CMediaCodec::AddRtpDestination(bool disableTimestampOffset, RtpStreamParams* params) {
    // Takes ownership before the first check, so the failing returns free the record too.
    std::unique_ptr<RtpStreamParams> owned(params);
    if (!owned) return -1;
    // The call that creates the transmitter settles disableTimestampOffset; later calls reuse the
    // object and ignore their argument. After a failed creation the pointer is still null, so the
    // next call tries again.
    if (!m_rtpTransmitter) {
        m_rtpTransmitter = CreateRtpTransmitter(disableTimestampOffset);
        if (!m_rtpTransmitter) return -1;
        m_rtpTransmitterSink = m_rtpTransmitter;
        // The thread is started before the sink is added, so frames are forwarded only to a
        // transmitter that has been started.
        m_rtpTransmitter->StartNodeThread();
        AddSink(m_rtpTransmitter);
    }
    if (owned->useSrtp && owned->rtpAuthentication) owned->authenticationTagLength = 10;
    return m_rtpTransmitter->AddRtpDestination(*owned) ? 0 : -1;
}
