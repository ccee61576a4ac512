#pragma once
#include "liveencoder/lib/rtp/H264EncodedFrame.h"

#include <cstdint>

// H.264 pictures as the encoder hands them over: the record, its Annex B buffer and its NAL
// table in one owner, released by the frames' free callback.

// Takes the malloc'd buffer and table; null (and both released) when memory runs out.
H264EncodedFrame* NewH264EncodedFrame(uint8_t* buffer, uint32_t length, H264NalUnit* nals, uint32_t nalCount);
// Releases a record made by NewH264EncodedFrame with its buffer and table.
void FreeH264EncodedFrame(void* frame);
