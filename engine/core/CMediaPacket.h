#pragma once
#include <cstdint>

// One unit of media, raw or coded. The buffer has 1024 spare bytes beyond size for codec
// readers and writers that run past the end; it is null when size is 0.
class CMediaPacket {
public:
    static constexpr int kPadding = 1024;

    explicit CMediaPacket(int size);
    CMediaPacket(const void* src, double timestamp, int format, double duration, int count, int width, int height,
                 int size);
    CMediaPacket(const CMediaPacket& other);
    CMediaPacket& operator=(const CMediaPacket&) = delete;
    ~CMediaPacket();

    uint8_t* data = nullptr;
    double timestamp = 0.0;
    int size = 0;
    int format = 0;
    double duration = 0.0;
    int count = 0;
    int width = 0;
    int height = 0;
};
