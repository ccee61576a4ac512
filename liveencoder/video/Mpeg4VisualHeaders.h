#pragma once
#include <cstddef>
#include <cstdint>

// MPEG-4 Visual (ISO/IEC 14496-2) header writers and small readers of the live encoder.
//
// The three writers append: with a buffer they write at byte offset `length` of it, after zeroing
// the room they need (5, 9 and 20 bytes; the caller provides it); with a null buffer they allocate
// exactly that room with malloc (the caller frees it). On success `length` becomes the total bytes
// used; on failure they return false and leave `length` (and the buffer pointer) as they were.

// Visual object sequence start code and profile_and_level_indication.
bool CreateVosh(uint8_t*& buffer, uint32_t& length, uint8_t profileAndLevel);
// Visual object start code (video, no identifier, no signal type) and video object start code.
bool CreateVo(uint8_t*& buffer, uint32_t& length);
// Rectangular, progressive video object layer; the resolution is the rounded frame rate when
// useFrameRateTicks, else 30000. Frame rates under 0.5 (resolution 0) are refused.
bool CreateVol(uint8_t*& buffer, uint32_t& length, uint8_t objectType, double frameRate, bool useFrameRateTicks,
               uint16_t width, uint16_t height, uint8_t& timeIncrementBits);

inline constexpr int kNoVopStart = -1;
// Offset of the first 00 00 01 B6 with at least one byte after it, or kNoVopStart.
int FindVopStart(const uint8_t* bytes, size_t length);

enum VopType { VOP_TYPE_NONE = 0, VOP_TYPE_I = 1, VOP_TYPE_P = 2, VOP_TYPE_B = 3, VOP_TYPE_S = 4 };
// Coding type of a picture that starts with a VOP start code or an H.263 short header.
int GetVopType(const uint8_t* bytes, size_t length);

// Keeps the header from its first start code on without its user-data (00 00 01 B2) sections.
// The cleaned copy replaces `header` (malloc'd; the old one is freed) and 0 is returned. A header
// without a start code, or a failed allocation, is left as it was and a nonzero value returned.
int StripUserData(uint8_t*& header, uint32_t& length);
