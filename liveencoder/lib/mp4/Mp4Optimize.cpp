// The ISMA session description and initial object descriptor of a file.
#include "liveencoder/lib/mp4/CMp4File.h"
#include "liveencoder/lib/mp4/Mp4.h"

#include "engine/base/ByteOrder.h"
#include "liveencoder/base/LiveLog.h"

#include <algorithm>
#include <cstdio>

#include <unistd.h>

// Opens the file twice: a read-only pass finds the two profile levels and looks for tracks that
// don't fit, then a second open sets the levels, the encoded descriptor and the movie SDP. The
// result of closing that second handle is the result of the call.
bool MP4MakeIsmaCompliant(const std::string& name, bool addIsmaComplianceSdp) {
    // checked read-only first: a refused file stays untouched
    MP4FileHandle check = MP4Read(name);
    if (!check) return false;
    uint8_t audioLevel = 0xFE, videoLevel = 0xFE;
    bool ok = true;
    for (auto& t : check->tracks) {
        if (t->handler == "hint") continue;
        if (t->format == "mp4v" && t->objectType == MP4_MPEG4_VIDEO_TYPE) {
            // A level of 0xFF in the file becomes 0xFE, the value that also stands when there is
            // no such track.
            videoLevel = check->videoProfileLevel != 0xFF ? check->videoProfileLevel : 0xFE;
        } else if (t->format == "mp4a" && t->objectType == MP4_MPEG4_AUDIO_TYPE) {
            audioLevel = 0x0F;  // high quality audio profile
        } else {
            // One other track, such as an avc1 one, is enough to refuse the file; hint tracks were
            // passed over above.
            ok = false;
        }
    }
    MP4Close(check);
    if (!ok) return false;
    MP4FileHandle f = MP4Modify(name);
    if (!f) return false;
    f->withIods = true;
    f->odProfileLevel = 0xFF;
    f->sceneProfileLevel = 0xFF;
    f->graphicsProfileLevel = 0xFF;
    f->audioProfileLevel = audioLevel;
    f->videoProfileLevel = videoLevel;
    std::vector<uint8_t> iod = {0x00, 0x4F, 0xFF, 0xFF, audioLevel, videoLevel, 0xFF};
    // A media track adds six bytes: tag, length 4 and its 32-bit id. Two of them make 7 + 12 = 19
    // bytes.
    for (auto& t : f->tracks) {
        if (t->handler == "hint") continue;
        iod.push_back(0x0E);
        iod.push_back(4);
        AppendBE32(iod, t->id);
    }
    std::vector<uint8_t> desc = {0x10, static_cast<uint8_t>(iod.size())};
    desc.insert(desc.end(), iod.begin(), iod.end());
    std::string sdp;
    if (addIsmaComplianceSdp) sdp += "a=isma-compliance:1,1.0,1\r\n";
    sdp += "a=mpeg4-iod: \"data:application/mpeg4-iod;base64," + MP4BinaryToBase64(desc.data(), desc.size()) + "\"\r\n";
    f->movieSdp = sdp;
    return MP4Close(f);
}
