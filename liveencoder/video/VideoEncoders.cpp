/*
 * Turns a profile's text settings into an encoder object, a repaired profile, media facts or an
 * SDP description. The encoder word selects the class and is what CheckVideoEncoder corrects, so
 * that check has to run before CreateVideoEncoder to have an effect. The encoding word separately
 * drives GetVideoMediaInfo and CreateVideoSdpMedia. For H.264 both of these go through
 * H264ProfileLevelId, which reads the profile's configuration as text, while for MPEG-4 the same
 * bytes are binary.
 */
#include "liveencoder/video/VideoEncoders.h"

#include "liveencoder/video/CFfmpegVideoEncoder.h"
#include "liveencoder/video/CH261FrameEncoder.h"
#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/config/CVideoProfile.h"
#include "liveencoder/video/CX264VideoEncoder.h"
#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/base/LiveLog.h"

extern "C" {
#include <libavutil/base64.h>
}

#include <cstdio>
#include <string>
#include <strings.h>

namespace {

struct StandardSize {
    int width, height;
};
// The only sizes FFmpeg's H.263 encoder opens, largest first.
constexpr StandardSize kH263Sizes[] = {{1408, 1152}, {704, 576}, {352, 288}, {176, 144}, {128, 96}};

// Two lower-case digits per byte, with leading zeros kept: the bytes 0, 1, 176 give "0001b0". The
// third char of the buffer holds the terminator.
std::string Hex(const uint8_t* p, size_t n) {
    std::string s;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", p[i]);
        s += two;
    }
    return s;
}

}  // namespace

CVideoEncoder* CreateVideoEncoder(bool realTime, CVideoProfile* profile, uint16_t payloadSize, CMediaCodec* nextCodec) {
    const char* encoder = profile ? profile->GetStringValue(VideoVar::videoEncoder) : nullptr;
    if (IsWord(encoder, "ffmpeg")) return new CFfmpegVideoEncoder(profile, payloadSize, nextCodec, realTime);
    if (IsWord(encoder, "xvid")) {
        LogError("xvid encoder not available in this build");
        return nullptr;
    }
    if (IsWord(encoder, "x264")) return new CX264VideoEncoder(profile, payloadSize, nextCodec, realTime);
    if (IsWord(encoder, "h261")) return new CH261FrameEncoder(profile, payloadSize, nextCodec, realTime);
    LogError("unknown encoder specified");
    return nullptr;
}

void CheckVideoEncoder(CVideoProfile& profile) {
    const char* name = profile.GetName() ? profile.GetName() : "";
    const char* encoder = profile.GetStringValue(VideoVar::videoEncoder);
    if (IsWord(encoder, "ffmpeg")) {
        // Only H.263 is held to the size table; other ffmpeg encodings leave with their size
        // unchanged.
        if (!IsWord(profile.GetStringValue(VideoVar::videoEncoding), "H263")) return;
        const int w = profile.GetIntegerValue(VideoVar::videoWidth), h = profile.GetIntegerValue(VideoVar::videoHeight);
        for (const StandardSize& s : kH263Sizes)
            if (s.width == w && s.height == h) return;
        // The smallest size stands when nothing fits, so 100x80 is raised to 128x96.
        StandardSize chosen = kH263Sizes[4];
        // The table runs from largest to smallest, so the first size that fits in both directions
        // is the largest one: 640x480 fails 704x576 on width and becomes 352x288. Reordering the
        // table would break this.
        for (const StandardSize& s : kH263Sizes)
            if (s.width <= w && s.height <= h) {
                chosen = s;
                break;
            }
        LogError("Profile %s: H.263 cannot encode %dx%d; it has been changed to %dx%d", name, w, h, chosen.width,
                 chosen.height);
        profile.SetIntegerValue(VideoVar::videoWidth, chosen.width);
        profile.SetIntegerValue(VideoVar::videoHeight, chosen.height);
        return;
    }
    if (IsWord(encoder, "xvid")) {
        LogError("Profile %s:xvid encoder not available in this build", name);
        LogError("It has been changed to ffmpeg");
        profile.SetStringValue(VideoVar::videoEncoder, "ffmpeg");
        return;
    }
    if (IsWord(encoder, "x264") || IsWord(encoder, "h261")) return;
    LogError("Profile %s: encoder %s not found", name, encoder ? encoder : "");
    LogError("It has been changed to H.261");
    profile.SetStringValue(VideoVar::videoEncoder, "h261");
    // The encoding and the size change along with the encoder, because H.261 has its own encoding
    // word and fixed picture sizes, of which 352x288 is the larger.
    profile.SetStringValue(VideoVar::videoEncoding, "H261");
    profile.SetIntegerValue(VideoVar::videoWidth, 352);
    profile.SetIntegerValue(VideoVar::videoHeight, 288);
}

uint32_t H264ProfileLevelId(const CVideoProfile& profile) {
    const std::vector<uint8_t>& config = profile.GetEsConfig();
    std::string text(config.begin(), config.end());
    // The text ends at the first NUL, then at the first comma, which leaves the first parameter
    // set of the list. Without a NUL or comma, find gives npos and substr keeps the whole text.
    text = text.substr(0, text.find('\0'));
    text = text.substr(0, text.find(','));
    if (text.empty()) return 0;
    // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
    // large enough.
    std::vector<uint8_t> sps(text.size());
    const int n = av_base64_decode(sps.data(), text.c_str(), static_cast<int>(sps.size()));
    // Covers a decoding error, which is negative, as well as a result too short to index. Byte 0
    // is the NAL unit header and is skipped: 67 42 00 1e gives 0x42001e.
    if (n < 4) return 0;
    return static_cast<uint32_t>(sps[1]) << 16 | static_cast<uint32_t>(sps[2]) << 8 | sps[3];
}

VideoMediaInfo GetVideoMediaInfo(const CVideoProfile& profile) {
    VideoMediaInfo info;
    const char* encoding = profile.GetStringValue(VideoVar::videoEncoding);
    const std::vector<uint8_t>& config = profile.GetEsConfig();
    if (IsWord(encoding, "MPEG4")) {
        info.frameType = FRAME_TYPE_MPEG4_VIDEO;
        info.iod = info.isma = info.openRange = true;
        info.profileLevel = static_cast<uint8_t>(profile.GetMpeg4ProfileLevel());
        // Points into the profile's own vector, so info must not outlive the profile or a change
        // of its configuration.
        info.config = config.empty() ? nullptr : config.data();
        info.configLength = static_cast<uint32_t>(config.size());
        info.mp4ObjectType = 0x20;
    } else if (IsWord(encoding, "H261")) {
        info.frameType = FRAME_TYPE_H261;
    } else if (IsWord(encoding, "MPEG2")) {
        info.frameType = FRAME_TYPE_MPEG2_VIDEO;
        info.mp4ObjectType = 0x61;
    } else if (IsWord(encoding, "H263")) {
        info.frameType = FRAME_TYPE_H263;
        info.openRange = true;
    } else if (IsWord(encoding, "H264")) {
        info.frameType = FRAME_TYPE_H264;
        // The low byte is level_idc: 0x42001e gives 30. Without a readable parameter set it is 0,
        // not the default 255.
        info.profileLevel = static_cast<uint8_t>(H264ProfileLevelId(profile) & 0xFF);
        info.config = config.empty() ? nullptr : config.data();
        info.configLength = static_cast<uint32_t>(config.size());
    } else {
        // An unknown encoding keeps frameType 0 and replaces the default level 255 with 0.
        info.profileLevel = 0;
    }
    return info;
}

SdpMedia CreateVideoSdpMedia(const CVideoProfile& profile) {
    SdpMedia m;
    m.mediaName = "video";
    m.protocol = "RTP/AVP";
    const char* encoding = profile.GetStringValue(VideoVar::videoEncoding);
    SdpFormat f;
    char text[256];
    if (IsWord(encoding, "MPEG4")) {
        const std::vector<uint8_t>& config = profile.GetEsConfig();
        f.format = "96";
        f.encodingName = "MP4V-ES";
        f.clockRate = 90000;
        f.fmtp = "profile-level-id=" + std::to_string(static_cast<unsigned>(profile.GetMpeg4ProfileLevel())) +
                 "; config=" + Hex(config.data(), config.size()) + ";";
        m.unparsedAttributes = {"a=mpeg4-esid:20", "a=x-mpeg4-simple-profile-decoder"};
    } else if (IsWord(encoding, "H261")) {
        // A static type needs no rtpmap, yet some receivers (GStreamer) play it only with one.
        f.format = "31";
        f.encodingName = "H261";
        f.clockRate = 90000;
    } else if (IsWord(encoding, "MPEG2")) {
        // Payload type 32 is statically assigned to MPEG video, so the encoding name and clock
        // rate are left at their defaults.
        f.format = "32";
    } else if (IsWord(encoding, "H263")) {
        f.format = "96";
        f.encodingName = "H263-2000";
        f.clockRate = 90000;
        // Height is written before width: a 352x288 picture gives "a=cliprect:0,0,288,352".
        std::snprintf(text, sizeof text, "a=cliprect:0,0,%d,%d", profile.GetIntegerValue(VideoVar::videoHeight),
                      profile.GetIntegerValue(VideoVar::videoWidth));
        m.unparsedAttributes = {text};
    } else if (IsWord(encoding, "H264")) {
        const std::vector<uint8_t>& config = profile.GetEsConfig();
        std::string sprop(config.begin(), config.end());
        // Cuts at the NUL only; unlike H264ProfileLevelId it keeps the commas, since receivers
        // need the complete list of parameter sets.
        sprop = sprop.substr(0, sprop.find('\0'));
        f.format = "96";
        f.encodingName = "H264";
        f.clockRate = 90000;
        // The width of six keeps leading zeros, so an id of 0 is written as 000000.
        std::snprintf(text, sizeof text, "profile-level-id=%06x; sprop-parameter-sets=", H264ProfileLevelId(profile));
        f.fmtp = text + sprop + "; packetization-mode=1";
    } else {
        return m;
    }
    m.formats.push_back(f);
    return m;
}
