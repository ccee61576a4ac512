/*
 * Classifies an audio profile by its encoder and encoding names and derives from that what the
 * recorder and the session description need. KindOf is the single place where names are matched;
 * the bit rate, the media info and the SDP medium all branch on its result, so they accept the
 * same combinations. The SDP text must agree with the RTP packing of the same profile, since
 * receivers parse the packets by it.
 */
#include "liveencoder/audio/AudioEncodings.h"

#include "liveencoder/lib/aac/AacConfig.h"
#include "liveencoder/audio/CAmrRawAudioEncoder.h"
#include "liveencoder/config/CAudioProfile.h"
#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/config/ConfigTables.h"

#include <cstdio>
#include <strings.h>

namespace {

enum class Kind { None, Aac, AmrNb, AmrWb, Mp3, ALaw, ULaw };

Kind KindOf(const CAudioProfile& profile) {
    // A missing string matches nothing, so a profile without names ends as None.
    auto is = [](const char* a, const char* b) { return a && strcasecmp(a, b) == 0; };
    const char* encoder = profile.GetStringValue(AudioVar::audioEncoder);
    const char* encoding = profile.GetStringValue(AudioVar::audioEncoding);
    if (is(encoder, "faac")) return is(encoding, "AAC") ? Kind::Aac : Kind::None;
    if (is(encoder, "ffmpeg")) {
        // The sampling rate alone picks the AMR variant: 8000 is narrow band, any other value wide
        // band.
        if (is(encoding, "AMR"))
            return profile.GetIntegerValue(AudioVar::audioSampleRate) == 8000 ? Kind::AmrNb : Kind::AmrWb;
        if (is(encoding, "MP3")) return Kind::Mp3;
    }
    // Both encoders offer G.711; ffmpeg gets here when its encoding was neither AMR nor MP3.
    if (is(encoder, "ffmpeg") || is(encoder, "g711")) {
        if (is(encoding, "ALAW")) return Kind::ALaw;
        if (is(encoding, "ULAW")) return Kind::ULaw;
    }
    return Kind::None;
}

uint32_t Rate(const CAudioProfile& p) { return static_cast<uint32_t>(p.GetIntegerValue(AudioVar::audioSampleRate)); }
uint32_t Channels(const CAudioProfile& p) { return static_cast<uint32_t>(p.GetIntegerValue(AudioVar::audioChannels)); }

}  // namespace

uint32_t AudioBitRateSent(const CAudioProfile& profile) {
    // A negative request counts as 0. For AMR even that 0 goes through ModeBitRate.
    const int32_t request = profile.GetIntegerValue(AudioVar::audioBitRateBps);
    const uint32_t bps = request > 0 ? static_cast<uint32_t>(request) : 0;
    const Kind kind = KindOf(profile);
    if (kind == Kind::AmrNb || kind == Kind::AmrWb) return CAmrRawAudioEncoder::ModeBitRate(bps, kind == Kind::AmrWb);
    return bps;
}

std::string HexText(const std::vector<uint8_t>& bytes) {
    std::string text;
    char digits[3];
    for (uint8_t b : bytes) {
        // The leading zero is kept, so each byte gives two digits: 0x12 0x08 becomes "1208". The
        // third character of digits holds the terminator.
        std::snprintf(digits, sizeof digits, "%02x", b);
        text += digits;
    }
    return text;
}

uint16_t GetAudioMediaInfo(const CAudioProfile& profile, AudioMediaInfo& info) {
    const bool latm = profile.GetBoolValue(AudioVar::rtpRFC3016);
    switch (KindOf(profile)) {
    case Kind::Aac:
        // The two config makers take their arguments in opposite order: channels then rate for
        // LATM, rate then channels for the AudioSpecificConfig. Both are plain integers, so the
        // compiler would not notice a swap.
        info = {0x40, true, !latm, 15,
                latm ? MakeStreamMuxConfig(Channels(profile), Rate(profile))
                     : MakeAudioSpecificConfig(Rate(profile), Channels(profile))};
        return FRAME_TYPE_AAC;
    case Kind::AmrNb:
        info = {};
        return FRAME_TYPE_AMR_NB;
    case Kind::AmrWb:
        info = {};
        return FRAME_TYPE_AMR_WB;
    case Kind::Mp3:
        info = {0x6B, true, false, 254, {}};
        return FRAME_TYPE_MP3;
    case Kind::ALaw:
        info = {0xE3, false, false, 0, {}};
        return FRAME_TYPE_ALAW;
    case Kind::ULaw:
        info = {0xE4, false, false, 0, {}};
        return FRAME_TYPE_ULAW;
    case Kind::None:
        break;
    }
    return 0;
}

bool CreateAudioSdpMedia(const CAudioProfile& profile, SdpMedia& media, bool& openRange) {
    const Kind kind = KindOf(profile);
    // Refused before anything is written, so media and openRange keep their values.
    if (kind == Kind::None) return false;
    media = SdpMedia{};
    media.mediaName = "audio";
    media.protocol = "RTP/AVP";
    SdpFormat format;
    // The dynamic payload type must equal the one the RTP packets carry; the AMR fmtp attribute
    // below repeats it as text.
    format.format = "97";
    openRange = kind == Kind::Aac || kind == Kind::AmrNb || kind == Kind::AmrWb;
    switch (kind) {
    case Kind::Aac:
        format.clockRate = Rate(profile);
        if (profile.GetBoolValue(AudioVar::rtpRFC3016)) {
            format.encodingName = "MP4A-LATM";
            // With cpresent=0 the stream itself carries no configuration, so the receiver depends
            // on this config string.
            format.fmtp = "profile-level-id=15;object=2;cpresent=0; config=" +
                          HexText(MakeStreamMuxConfig(Channels(profile), Rate(profile))) + " ";
        } else {
            format.encodingName = "mpeg4-generic";
            media.unparsedAttributes.push_back("a=mpeg4-esid:10");
            // SizeLength 13 and IndexLength 3 describe the 16-bit AU headers that the AAC hooks
            // write; change them only together.
            format.fmtp = "streamtype=5; profile-level-id=15; mode=AAC-hbr; config=" +
                          HexText(MakeAudioSpecificConfig(Rate(profile), Channels(profile))) +
                          "; SizeLength=13; IndexLength=3; IndexDeltaLength=3; Profile=1;";
        }
        break;
    case Kind::AmrNb:
    case Kind::AmrWb:
        format.encodingName = kind == Kind::AmrNb ? "AMR" : "AMR-WB";
        format.clockRate = kind == Kind::AmrNb ? 8000 : 16000;
        format.channels = 1;
        // Octet-aligned mode matches the whole-byte mode request and table entries of
        // AmrPacketBuilder.
        media.unparsedAttributes.push_back("a=fmtp:97 octet-align=1");
        break;
    case Kind::Mp3:
        format.encodingName = "MPA";
        if (profile.GetBoolValue(AudioVar::rtpUseMp3RtpPayload14)) {
            format.format = "14";
            format.clockRate = 90000;
        } else {
            format.clockRate = Rate(profile);
            media.unparsedAttributes.push_back("a=mpeg4-esid:10");
        }
        break;
    case Kind::ALaw:
        // Types 8 and 0 are statically assigned to A-law and u-law at 8 kHz, so no name or clock
        // is filled in.
        format.format = "8";
        break;
    case Kind::ULaw:
        format.format = "0";
        break;
    case Kind::None:
        return false;
    }
    media.formats.push_back(format);
    return true;
}
