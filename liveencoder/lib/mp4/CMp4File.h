#pragma once
#include "liveencoder/lib/mp4/Mp4Types.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// One open MP4/3GP file. Samples are appended to the media data box as they come; the movie box is
// written at Close (after the media data), with 64-bit chunk offsets and media data size only when
// the file has grown past 4 GiB. Modify reads an existing file: its movie box becomes free space and a
// new one is written at Close behind any new media data.
class CMp4File {
public:
    CMp4File() = default;
    ~CMp4File();
    CMp4File(const CMp4File&) = delete;
    CMp4File& operator=(const CMp4File&) = delete;

    bool Create(const std::string& name, const std::string& majorBrand, uint32_t minorVersion,
                const std::vector<std::string>& compatibleBrands, bool withIods);
    // Reads the file (bounded by every parent box and the file); false with an error line when bad.
    bool Read(const std::string& name, bool forWriting);
    bool Close();

    Mp4Track* Track(MP4TrackId id);
    Mp4Track* AddTrack(const std::string& handler, uint32_t timeScale);
    bool DeleteTrack(MP4TrackId id);
    bool WriteSample(MP4TrackId id, const uint8_t* bytes, uint32_t length, uint64_t duration, int64_t renderingOffset,
                     bool sync);
    bool ReadBytes(uint64_t offset, uint8_t* out, uint32_t length);

    std::vector<std::unique_ptr<Mp4Track>> tracks;
    uint32_t timeScale = 90000;
    std::string tool;
    std::string majorBrand = "mp42";
    uint32_t minorVersion = 0;
    std::vector<std::string> compatibleBrands;
    bool withIods = true;
    uint8_t videoProfileLevel = 0xFF, audioProfileLevel = 0xFF;
    uint8_t odProfileLevel = 0xFF, sceneProfileLevel = 0xFF, graphicsProfileLevel = 0xFF;
    std::string movieSdp;                 // moov/udta/hnti/rtp
    std::vector<uint8_t> iodsDescriptor;  // written in place of the plain one when set
    std::string name;

    // Rewrites the file as ftyp, moov, mdat (moov before the media).
    static bool Optimize(const std::string& name, const std::string& out);

private:
    bool WriteAll(const void* p, size_t n);
    std::vector<uint8_t> BuildMoov(int64_t chunkShift, bool co64);

    std::FILE* m_file = nullptr;
    bool m_writing = false;
    uint64_t m_mdatStart = 0;  // offset of the 16-byte space reserved for the media data header
    uint64_t m_writePos = 0;
    bool m_mdatOpen = false;
};
