#pragma once
#include "liveencoder/lib/mp4/Mp4.h"

#include <cstdint>

// The duration of the first sample whose size is not 0 (ids from 1); MP4_INVALID_DURATION when
// every sample is empty.
MP4Duration GetFirstSampleDuration(MP4FileHandle file, MP4TrackId track);

// Groups consecutive AUs of the media track into RFC 3640 packets of the hint track: a sample joins
// the open packet while its size plus 2 still fits in the payload size and the packet holds fewer than
// maxSamplesPerPacket AUs; a sample that does not fit an empty packet is sent as fragments.
bool HintConsecutiveSamples(MP4FileHandle file, MP4TrackId mediaTrack, MP4TrackId hintTrack, MP4Duration sampleDuration,
                            uint32_t maxSamplesPerPacket, uint16_t maxPayloadSize);

// One packet of the AUs (sample ids) given: AU-headers-length, one AU header each, then the AUs.
bool WriteAuPacket(MP4FileHandle file, MP4TrackId mediaTrack, MP4TrackId hintTrack, const MP4SampleId* samples,
                   uint32_t count, bool isCelp, MP4Duration sampleDuration);
// One AU too big for a packet, in fragments, each with the AU header of the whole AU.
bool WriteAuFragments(MP4FileHandle file, MP4TrackId mediaTrack, MP4TrackId hintTrack, MP4SampleId sample,
                      uint32_t sampleSize, bool isCelp, MP4Duration sampleDuration, uint16_t maxPayloadSize);
