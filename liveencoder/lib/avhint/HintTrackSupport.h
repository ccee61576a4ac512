#pragma once
// Shared steps of the hint-track writers.
#include "liveencoder/lib/mp4/Mp4.h"

#include <cstdint>
#include <string>

namespace avhint {

// Adds the hint track and declares its payload; the invalid id (and no track left) on failure.
// payloadNumber 255 asks for a dynamic number; it is set to the number used.
MP4TrackId CreateHintTrack(MP4FileHandle file, MP4TrackId mediaTrack, const char* payloadName, uint8_t& payloadNumber,
                           uint16_t maxPayloadSize, const char* encodingParams = nullptr);

// Deletes a half-made hint track; always false, for the writers' failure paths.
bool DropHintTrack(MP4FileHandle file, MP4TrackId hintTrack);

// One packet of immediate bytes followed by the given range of a sample of the hinted track.
bool AddPacketWith(MP4FileHandle file, MP4TrackId hintTrack, bool marker, const uint8_t* head, uint32_t headLength,
                   MP4SampleId sample, uint32_t offset, uint32_t length);

}  // namespace avhint
