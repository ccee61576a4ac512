/*
 * Provides the common steps of the hint writers: creating a hint track, removing it after a
 * failure, and adding one packet. A track whose payload cannot be set is deleted before
 * CreateHintTrack returns, so callers drop only tracks they were given.
 */
#include "liveencoder/lib/avhint/HintTrackSupport.h"

namespace avhint {

MP4TrackId CreateHintTrack(MP4FileHandle file, MP4TrackId mediaTrack, const char* payloadName, uint8_t& payloadNumber,
                           uint16_t maxPayloadSize, const char* encodingParams) {
    MP4TrackId hint = MP4AddHintTrack(file, mediaTrack);
    if (hint == MP4_INVALID_TRACK_ID) return hint;
    if (!MP4SetHintTrackRtpPayload(file, hint, payloadName, &payloadNumber, maxPayloadSize, encodingParams)) {
        MP4DeleteTrack(file, hint);
        return MP4_INVALID_TRACK_ID;
    }
    return hint;
}

bool DropHintTrack(MP4FileHandle file, MP4TrackId hintTrack) {
    if (hintTrack != MP4_INVALID_TRACK_ID) MP4DeleteTrack(file, hintTrack);
    return false;
}

bool AddPacketWith(MP4FileHandle file, MP4TrackId hintTrack, bool marker, const uint8_t* head, uint32_t headLength,
                   MP4SampleId sample, uint32_t offset, uint32_t length) {
    if (!MP4AddRtpPacket(file, hintTrack, marker)) return false;
    // The packet must exist before data is added to it; a zero length on either side skips that
    // part.
    if (headLength && !MP4AddRtpImmediateData(file, hintTrack, head, headLength)) return false;
    return !length || MP4AddRtpSampleData(file, hintTrack, sample, offset, length);
}

}  // namespace avhint
