#pragma once
#include "encoding/adapters/h264/H264EncoderLibrary.h"
#include "encoding/adapters/h264/H264ParameterTable.h"

#include <list>
#include <vector>

struct x264_t;

struct H264QueuedPicture {
    int id = 0;
    std::vector<uint8_t> planes;
};

// The handle's private state (tests read the configuration record through it).
struct H264EncoderPrivate {
    int state = 0;  // 0 created, 1 ready
    bool parameterSetsWritten = false;
    int nextInputId = 0;
    int lastCodedInput = -1;
    std::list<H264QueuedPicture> queue;
    std::vector<uint8_t> sparePlanes;  // a coded picture's buffer, for the next one queued

    H264Config config{};
    // What the running core was started with; later parameter lines do not change it.
    H264Config running{};
    x264_t* core = nullptr;
    std::vector<uint8_t> firstPps;  // NAL header and payload, no start code
    uint32_t rtpTimestamp = 0;
    int lastPictureNumber = 0;

    H264EncoderPrivate() = default;
    ~H264EncoderPrivate();
    H264EncoderPrivate(const H264EncoderPrivate&) = delete;
    H264EncoderPrivate& operator=(const H264EncoderPrivate&) = delete;
};
