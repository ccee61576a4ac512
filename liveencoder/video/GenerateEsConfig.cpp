/*
 * Gives a profile its codec configuration header, preferably from a briefly opened encoder.
 * Without one, an MPEG-4 profile gets headers written here from its own settings, and other
 * encodings end with an empty header.
 */
#include "liveencoder/video/GenerateEsConfig.h"

#include "liveencoder/video/CVideoEncoder.h"
#include "liveencoder/config/CVideoProfile.h"
#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/base/LiveLog.h"
#include "liveencoder/video/Mpeg4VisualHeaders.h"
#include "liveencoder/video/VideoEncoders.h"

#include <strings.h>

#include <memory>
#include <vector>

void GenerateEsConfig(CVideoProfile& profile) {
    std::unique_ptr<CVideoEncoder> encoder(CreateVideoEncoder(false, &profile, 1460, nullptr));
    profile.SetEsConfig({});
    bool taken = false;
    if (encoder && encoder->HasEsConfig()) {
        // A failed Init ends the whole step with the header empty, even for MPEG-4; a failed
        // GetEsConfig instead goes on to the written headers.
        if (!encoder->Init()) {
            LogError("Couldn't init encoder for VOL setting");
            return;
        }
        std::vector<uint8_t> header;
        if (encoder->GetEsConfig(header)) {
            profile.SetEsConfig(std::move(header));
            taken = true;
        }
    }
    encoder.reset();
    if (taken) return;

    // VOL bytes describe MPEG-4 Visual only: any other encoding keeps no header.
    const char* encoding = profile.GetStringValue(VideoVar::videoEncoding);
    // The comparison ignores case, and a missing encoding name counts as not MPEG-4.
    if (encoding == nullptr || strcasecmp(encoding, "MPEG4") != 0) return;
    uint8_t buffer[256] = {};
    uint8_t* p = buffer;
    uint32_t length = 0;
    uint8_t bits = 0;
    const bool bFrames = profile.GetBoolValue(VideoVar::videoUseBFrames);
    // The three headers are appended in stream order, with length running through the calls. The
    // first failure returns before anything is stored, so no partial header reaches the profile.
    if (!CreateVosh(p, length, static_cast<uint8_t>(profile.GetMpeg4ProfileLevel())) || !CreateVo(p, length) ||
        !CreateVol(p, length, bFrames ? 17 : 1, profile.GetFloatValue(VideoVar::videoFrameRate),
                   profile.GetIntegerValue(VideoVar::videoTimebits) == 0, static_cast<uint16_t>(profile.GetWidth()),
                   static_cast<uint16_t>(profile.GetHeight()), bits))
        return;
    // CreateVol fills bits, so this can only follow it.
    profile.SetTimeIncrementBits(bits);
    profile.SetEsConfig(std::vector<uint8_t>(buffer, buffer + length));
}

void RegisterVideoProfileEncoderSteps() { CVideoProfile::SetEncoderSteps(CheckVideoEncoder, GenerateEsConfig); }
