#pragma once
#include <cstdint>

// One NAL unit of an encoded H.264 picture, as the encoder describes it.
struct H264NalUnit {
    uint32_t offset = 0;           // of the unit in the buffer, past its start code
    uint32_t length = 0;           // without the start code, header byte included
    uint8_t type = 0;              // nal_unit_type
    uint8_t sendParameterSet = 0;  // 0: an SPS or PPS travels in the session description only
};

// The payload of an H.264 frame: the Annex B buffer and its NAL table (neither owned here).
struct H264EncodedFrame {
    const uint8_t* buffer = nullptr;
    uint32_t bufferLength = 0;
    uint32_t nalCount = 0;
    const H264NalUnit* nals = nullptr;
};
