#pragma once

// Message types of the live-server protocol (4 is not used).
enum : int {
    COMM_LIVE_STREAM_ID = 1,
    COMM_LIVE_GET_STREAM_ID = 2,
    COMM_ERROR = 3,
    COMM_LIVE_FILE = 5,
    COMM_LIVE_CLOSE = 6,
};

// Limits a receiver applies to what the peer sends.
inline constexpr unsigned kCommMaxFrameLength = 1000000;
inline constexpr unsigned kCommMaxStringLength = 1024;
