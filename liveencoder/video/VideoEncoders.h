#pragma once
#include "liveencoder/lib/sdp/SdpKit.h"

#include <cstdint>

class CMediaCodec;
class CVideoEncoder;
class CVideoProfile;

// The video encoder of a profile by its videoEncoder (any letter case): "ffmpeg", "x264" or
// "h261"; null (with an error line) for "xvid" and anything else. The caller owns the encoder.
CVideoEncoder* CreateVideoEncoder(bool realTime, CVideoProfile* profile, uint16_t payloadSize, CMediaCodec* nextCodec);

// Repairs a profile whose encoder cannot be made: "xvid" becomes "ffmpeg"; an unknown encoder
// becomes H.261 at 352 x 288; an ffmpeg H.263 size that FFmpeg cannot open becomes the largest
// standard size within it. Each change is reported with error lines.
void CheckVideoEncoder(CVideoProfile& profile);

// What the SDP builder and the recorder ask of a profile's videoEncoding.
struct VideoMediaInfo {
    uint16_t frameType = 0;  // 0: an encoding the live encoder does not know
    bool iod = false;        // goes into the initial object descriptor
    bool isma = false;       // counts as ISMA-compliant media
    bool openRange = false;
    uint8_t profileLevel = 255;       // for H.264 the level byte
    const uint8_t* config = nullptr;  // the profile's configuration header (owned by the profile)
    uint32_t configLength = 0;
    uint8_t mp4ObjectType = 0;  // 0: none
};
VideoMediaInfo GetVideoMediaInfo(const CVideoProfile& profile);

// The 24-bit profile-level-id of an H.264 profile: profile_idc, the compatibility byte and
// level_idc of the sequence parameter set in its sprop text; 0 when there is none.
uint32_t H264ProfileLevelId(const CVideoProfile& profile);

// The SDP media of a profile: payload number, rtpmap, fmtp and the encoding's attribute lines
// (no port, connection or bandwidth: the caller adds them). An unknown encoding gives a media
// without formats.
SdpMedia CreateVideoSdpMedia(const CVideoProfile& profile);
