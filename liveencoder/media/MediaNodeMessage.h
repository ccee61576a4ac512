#pragma once
#include <cstdint>

// Messages of a media node's queue.
//
// | type                      | data                 | owner rule                          | sender            |
// | MEDIA_MSG_START           | none                 |                                     | Start, StartSinks |
// | MEDIA_MSG_STOP            | none                 |                                     | Stop              |
// | MEDIA_MSG_STOP_THREAD     | none                 |                                     | StopNodeThread    |
// | MEDIA_MSG_FRAME           | CMediaFrame*         | one reference, dropped by receiver  | EnqueueFrame      |
// | MEDIA_MSG_ADD_RTP_DEST    | destination          | RTP transmitters only               |                   |
// | MEDIA_MSG_REMOVE_RTP_DEST | destination          | RTP transmitters only               |                   |
// Data with ownsData set are freed with free() after handling.
enum : uint32_t {
    MEDIA_MSG_START = 0x401,
    MEDIA_MSG_STOP = 0x402,
    MEDIA_MSG_STOP_THREAD = 0x403,
    MEDIA_MSG_FRAME = 0x1001,
    MEDIA_MSG_ADD_RTP_DEST = 0x2000,
    MEDIA_MSG_REMOVE_RTP_DEST = 0x2001,
};

struct MediaNodeMessage {
    uint32_t type = 0;
    uint32_t parameter = 0;
    uint32_t dataLength = 0;
    bool ownsData = false;  // the thread frees data with free() after handling
    void* data = nullptr;
};
