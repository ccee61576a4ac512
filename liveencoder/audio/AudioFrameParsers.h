#pragma once
#include <cstddef>
#include <cstdint>

// Frame boundaries in the byte streams of the AMR and MPEG audio encoders. Both read only the
// bytes they are given.

// Length of the AMR storage-format frame at the start of data (its header byte counted), or -1
// for an invalid frame type. wideBand selects the AMR-WB table. The frame is complete when
// length >= the result.
int AmrFrameLength(uint8_t headerByte, bool wideBand);

struct MpegAudioFrame {
    size_t offset = 0;  // where the frame's header starts
    size_t length = 0;  // bytes of the whole frame
};

// The first MPEG audio frame header in data (sync 0xFFE, version and layer not reserved,
// bit-rate index neither 0 nor 15, sample-rate index not 3) and the frame's length from it.
// False when no header is found. The frame may end beyond length; the caller checks.
bool FindMpegAudioFrame(const uint8_t* data, size_t length, MpegAudioFrame& frame);

// Length in bytes of the frame whose 4-byte header is at h, or 0 when it is no valid header.
size_t MpegAudioFrameLength(const uint8_t* h);
