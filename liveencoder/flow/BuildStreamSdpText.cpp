/*
 * Builds the session description of one stream from the main settings, the stream and its audio
 * and video profiles. BuildSession does the work for both public entry points: it settles the
 * origin and connection first, then builds audio, then puts video in front of it, and finally adds
 * the bandwidth, descriptor and compliance lines. The origin must be set before any connection is
 * filled, because the source filter line quotes it. Each medium can only clear the flags that
 * allow the descriptor and compliance lines, so an absent medium does not block them.
 */
#include "liveencoder/flow/BuildStreamSdpText.h"

#include "engine/base/Clock.h"
#include "liveencoder/audio/AudioEncodings.h"
#include "liveencoder/config/CAudioProfile.h"
#include "liveencoder/config/CMediaStream.h"
#include "liveencoder/config/CVideoProfile.h"
#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/base/LiveLog.h"
#include "liveencoder/video/VideoEncoders.h"
#include "liveencoder/lib/mp4/IsmaSdpIod.h"
#include "liveencoder/lib/rtp/UdpNet.h"

#include <arpa/inet.h>

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Compares exact bytes, so case matters and neither pointer may be null.
bool Same(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// ISO/IEC 14496-3 1.6.2.1: object type 2 (LC), sampling frequency index, channel configuration.
std::vector<uint8_t> AacLcSpecificConfig(int32_t rate, int32_t channels) {
    static const int32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
    // The position in kRates is the frequency index itself, so the order of the table must stay as
    // it is and the bound must match its 13 entries.
    for (uint32_t i = 0; i < 13; ++i) {
        if (kRates[i] != rate) continue;
        if (channels < 1 || channels > 7) return {};
        // For 44100 Hz stereo the index is 4, giving 0x1000 | 0x200 | 0x10 = 0x1210, stored high
        // byte first as 12 10.
        const uint32_t v = (2u << 11) | (i << 7) | (static_cast<uint32_t>(channels) << 3);
        return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    }
    // An unlisted rate gives an empty result, as does a bad channel count; BuildSession then keeps
    // the configuration it already had.
    return {};
}

int64_t SessionMicros() {
    // seconds x 1,000,000 + milliseconds x 1000
    const int64_t us = CClock::Get().WallMicros();
    // Cuts the time to whole milliseconds but keeps the microsecond scale: 1234567890 becomes
    // 1234567000.
    return us / 1000000 * 1000000 + (us % 1000000) / 1000 * 1000;
}

// Destination values of one medium, gathered so that audio and video can share FillMedia. The
// pointers are borrowed from the stream's settings and need to last only for that call.
struct MediaPart {
    const char* address;
    uint16_t port;
    bool srtp;
    uint16_t rtcpPort;
    const char* rtcpAddress;
    int32_t kbps;
};

// The common part of audio and video: connection, control, name, port, protocol, RTCP, AS.
void FillMedia(SdpSession& session, SdpMedia& m, bool perMedium, const MediaPart& p, const char* control,
               const char* name, int ttl) {
    // When audio and video share one address the session already carries the connection, so the
    // medium gets none of its own.
    if (perMedium) SetSdpConnection(session, m.connection, &m, p.address, ttl);
    m.control = control;
    m.mediaName = name;
    m.port = p.port;
    if (p.srtp) LogError("SRTP is not available; %s is sent as plain RTP", name);
    m.protocol = "RTP/AVP";
    // RTCP port 0 means no RTCP entry at all. A separate RTCP connection is written only for an
    // address that is set and differs from the media address.
    if (p.rtcpPort != 0) {
        m.rtcpPort = p.rtcpPort;
        if (p.rtcpAddress[0] != '\0' && !Same(p.rtcpAddress, p.address))
            SetSdpConnection(session, m.rtcpConnection, &m, p.rtcpAddress, ttl);
    }
    SdpBandwidth as;
    as.type = SDP_BANDWIDTH_AS;
    as.value = p.kbps;
    m.bandwidths.push_back(as);
}

SdpSession BuildSession(const CConfigSet& main, CMediaStream& stream, bool localOrigin, bool controls) {
    SdpSession session;
    bool noRr = main.GetBoolValue(MainVar::rtpNoBRR0);
    const int ttl = std::clamp(main.GetIntegerValue(MainVar::rtpMulticastTtl), 1, 255);  // as the senders use it
    session.sessionId = SessionMicros();
    session.sessionVersion = SessionMicros();
    session.originAddressType = "IP4";
    const char* external = TextValue(stream, StreamVar::externalSourceAddress);
    // SetSdpConnection copies this address into a=incl lines, so it has to be filled in before the
    // first connection. localOrigin makes the local host win even when an external address is
    // configured.
    session.originAddress = (!localOrigin && external[0] != '\0') ? std::string(external) : LocalHostAddress();
    session.sessionName = TextValue(stream, StreamVar::caption);
    if (const char* d = stream.GetStringValue(StreamVar::streamDescription)) session.information = d;

    const char* audioAddress = TextValue(stream, StreamVar::audioDestAddress);
    const char* videoAddress = TextValue(stream, StreamVar::videoDestAddress);
    const bool shared = Same(audioAddress, videoAddress);
    // The comparison is on text, so two spellings of the same address count as different and each
    // medium then gets its own connection.
    if (shared) SetSdpConnection(session, session.connection, nullptr, audioAddress, ttl);

    // The first three flags start true and are only ever cleared, so one medium that does not
    // qualify decides for the whole session.
    bool iod = true, audioIsma = true, videoIsma = true, audioOpen = false, videoOpen = false;
    CAudioProfile* ap = stream.GetAudioProfile();
    CVideoProfile* vp = stream.GetVideoProfile();
    AudioMediaInfo ainfo;
    VideoMediaInfo vinfo;

    if (stream.GetBoolValue(StreamVar::audioEnabled) && ap != nullptr) {
        if (controls) session.control = "*";
        SdpMedia m;
        if (CreateAudioSdpMedia(*ap, m, audioOpen)) {
            GetAudioMediaInfo(*ap, ainfo);
            if (!ainfo.iod) iod = false;
            audioIsma = ainfo.isma;
            // The audio rate is rounded up to whole kbit/s: 64100 bit/s gives (64100 + 999) / 1000
            // = 65.
            const MediaPart p{audioAddress,
                              static_cast<uint16_t>(stream.GetIntegerValue(StreamVar::audioDestPort)),
                              stream.GetBoolValue(StreamVar::audioUseSRTP),
                              static_cast<uint16_t>(stream.GetIntegerValue(StreamVar::audioRtcpDestPort)),
                              TextValue(stream, StreamVar::audioRtcpDestAddress),
                              static_cast<int32_t>((AudioBitRateSent(*ap) + 999) / 1000)};
            FillMedia(session, m, !shared, p, "trackID=1", "audio", ttl);
            if (p.srtp) PrepareSrtpKeys(stream);
            // FillMedia always sets a control value, so it is taken out again for callers that
            // want none.
            if (!controls) m.control.reset();
            session.media.push_back(std::move(m));
        } else {
            audioIsma = false;
        }
    }
    if (stream.GetBoolValue(StreamVar::videoEnabled) && vp != nullptr) {
        SdpMedia m = CreateVideoSdpMedia(*vp);
        if (!m.formats.empty()) {
            vinfo = GetVideoMediaInfo(*vp);
            if (!vinfo.iod) iod = false;
            videoIsma = vinfo.isma;
            videoOpen = vinfo.openRange;
            const MediaPart p{videoAddress,
                              static_cast<uint16_t>(stream.GetIntegerValue(StreamVar::videoDestPort)),
                              stream.GetBoolValue(StreamVar::videoUseSRTP),
                              static_cast<uint16_t>(stream.GetIntegerValue(StreamVar::videoRtcpDestPort)),
                              TextValue(stream, StreamVar::videoRtcpDestAddress),
                              vp->GetIntegerValue(VideoVar::videoBitRate)};
            FillMedia(session, m, !shared, p, "trackID=2", "video", ttl);
            if (p.srtp) PrepareSrtpKeys(stream);
            if (!controls) m.control.reset();
            // Video goes to the front although it is built second, so it is listed before audio
            // while the track IDs stay 1 for audio and 2 for video.
            session.media.insert(session.media.begin(), std::move(m));
            // Needs both media to be open-ended, so a stream with only one medium gets no range
            // line from here.
            if (videoOpen && audioOpen) session.unparsedAttributes.push_back("a=range:npt=0-");
        } else {
            videoIsma = false;
        }
    }
    if (!noRr) {
        SdpBandwidth rr;
        rr.type = SDP_BANDWIDTH_TEXT;
        rr.text = "RR";
        rr.value = 0;
        // Inserted at the front, so RR:0 comes before any other session bandwidth.
        session.bandwidths.insert(session.bandwidths.begin(), rr);
    }
    session.times.push_back(SdpTime{});

    if (iod && ap != nullptr && strcasecmp(TextValue(*ap, AudioVar::audioEncoding), "AAC") == 0) {
        // The descriptor always carries an AudioSpecificConfig; under LATM the info holds a
        // StreamMuxConfig, which would read as another object type.
        const std::vector<uint8_t> asc = AacLcSpecificConfig(ap->GetIntegerValue(AudioVar::audioSampleRate),
                                                             ap->GetIntegerValue(AudioVar::audioChannels));
        if (!asc.empty()) ainfo.config = asc;
    }
    if (iod) {
        // A frameType of 0 is taken as no video. The guard also protects vp, which may be null
        // when the stream has no video profile.
        const bool hasVideo = vinfo.frameType != 0;
        const bool hasAudio = !ainfo.config.empty() || ainfo.objectType != 0;
        // An absent medium is passed as level 0xFF with bit rate 0. The video rate is scaled from
        // kbit/s to bit/s; the audio rate is already in bit/s.
        const std::string line = MP4MakeIsmaSdpIod(
            hasVideo ? vinfo.profileLevel : 0xFF,
            hasVideo ? static_cast<uint32_t>(vp->GetIntegerValue(VideoVar::videoBitRate)) * 1000u : 0, vinfo.config,
            vinfo.configLength, hasAudio ? ainfo.profileLevel : 0xFF,
            hasAudio ? static_cast<uint32_t>(ap->GetIntegerValue(AudioVar::audioBitRateBps)) : 0,
            ainfo.config.empty() ? nullptr : ainfo.config.data(), static_cast<uint32_t>(ainfo.config.size()));
        // An empty descriptor line drops the compliance line as well, since that is added only
        // next to a descriptor.
        if (!line.empty()) {
            session.unparsedAttributes.push_back(line);
            if (audioIsma && videoIsma) session.unparsedAttributes.push_back("a=isma-compliance:1,1.0,1");
        }
    }
    (void)noRr;
    return session;
}

}  // namespace

void SetSdpConnection(SdpSession& session, SdpConnection& connection, SdpMedia* media, const char* address, int ttl) {
    bool multicast = false, ssm = false;
    in_addr v4{};
    uint8_t v6[16];
    if (inet_pton(AF_INET, address, &v4) == 1) {
        const uint32_t a = ntohl(v4.s_addr);
        connection.addressType = "IP4";
        multicast = (a >> 28) == 0xE;
        ssm = (a >> 24) == 232;
    } else if (ParseIpv6Address(address, v6) == 1) {
        connection.addressType = "IP6";
        multicast = v6[0] == 0xFF;
    } else {
        // Text that parses as neither kind, such as a host name, is kept as given and gets no TTL.
        connection.addressType = "IP4";
    }
    connection.address = address;
    if (multicast) connection.ttl = ttl;
    connection.used = true;
    if (ssm) {
        const std::string line = std::string("a=incl:IN IP4 ") + address + " " + session.originAddress.value_or("");
        (media != nullptr ? media->unparsedAttributes : session.unparsedAttributes).push_back(line);
    }
}

// Uses the external source address when one is set and includes the control attributes. The return
// value is that of SdpEncodeToText, passed on unchanged.
int BuildStreamSdpText(std::string& text, int& count, const CConfigSet& main, CMediaStream& stream) {
    const SdpSession session = BuildSession(main, stream, false, true);
    text.clear();
    count = 0;
    return SdpEncodeToText({session}, text, count);
}

// The record is dropped, so what remains is the work done on the way: PrepareSrtpKeys runs on the
// stream for a medium with SRTP switched on, and problems are logged.
void BuildStreamSdp(const CConfigSet& main, CMediaStream& stream) { (void)BuildSession(main, stream, true, false); }
