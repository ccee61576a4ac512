#pragma once
#include "liveencoder/lib/mp4/Mp4Types.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One open MP4/3GP file.
//
// Created: samples are appended to the media data box as they come and the movie box is written at
// Close behind them. Every write is checked; after the first failure nothing more is written, and
// Close keeps what fits of the samples before it readable (or removes the file, with a line).
//
// Read for change: nothing on disk is touched until Close, and only when something was changed.
// New samples wait in an unnamed file beside the target. Close writes the movie box again with every
// box we do not model kept where it stood: in place when it fits the free room after the old one
// (written there first, the old one freed after), else through a temporary file renamed over the
// original, so that the file on disk always has a readable movie box, even if a write is cut.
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
    // Closes a file read for change without writing it.
    void Discard();

    Mp4Track* Track(MP4TrackId id);
    Mp4Track* AddTrack(const std::string& handler, uint32_t timeScale);
    bool DeleteTrack(MP4TrackId id);
    bool WriteSample(MP4TrackId id, const uint8_t* bytes, uint32_t length, uint64_t duration, int64_t renderingOffset,
                     bool sync);
    bool ReadBytes(uint64_t offset, uint8_t* out, uint32_t length);
    bool ReadSampleBytes(const Mp4Sample& s, uint8_t* out);

    bool IsReadFromFile() const { return m_read; }
    // The first write failure (empty while there is none).
    const std::string& Failure() const { return m_failure; }

    // For tests: called with a step name before each step that changes the disk while a change is
    // written (a test child exits there to show the file stays readable).
    using StepHook = void (*)(const char* step);
    static void SetStepHook(StepHook hook);
    // For tests: called with each write that a change made in place makes inside the file, before
    // it is made (a test child writes a part of it and exits, as a power cut in the middle would).
    using WriteHook = void (*)(int fd, uint64_t offset, const void* bytes, size_t n);
    static void SetWriteHook(WriteHook hook);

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

    // Rewrites the file with the movie box before the media (through a temporary file).
    static bool Optimize(const std::string& name, const std::string& out);

private:
    struct TopBox {
        std::string type;
        uint64_t offset = 0, size = 0;
        bool toEnd = false;  // size field 0: up to the end of the file
    };
    struct Piece {
        int box = -1;  // index into m_top; -1 new movie box, -2 new media data, -3 a media data header
        uint64_t at = 0;
        uint64_t skip = 0;  // bytes of the box's header left out (its payload joins one media data box)
    };

    bool Fail(const std::string& what);
    bool WriteAt(uint64_t offset, const void* p, size_t n);
    std::vector<uint8_t> BuildMoov(int64_t chunkShift, bool co64);
    // The movie box of a read file: boxes as read, chunk offsets through the new layout.
    std::vector<uint8_t> BuildChangedMoov(const std::vector<Piece>& layout, uint64_t newDataAt);
    uint64_t MapOffset(const std::vector<Piece>& layout, uint64_t offset) const;
    bool Changed() const;
    bool Commit(const std::string& target, bool moovFirst);
    bool CommitInPlace();
    bool CommitThroughTemp(const std::string& target, bool moovFirst);
    std::vector<Piece> Layout(bool moovFirst, uint64_t moovSize, uint64_t* newDataAt) const;
    bool CloseCreated();
    uint64_t MdatHeadSize(const TopBox& b) const;
    bool CheckSampleTables();

    int m_fd = -1;
    bool m_writing = false;
    bool m_read = false;
    std::string m_failure;
    uint64_t m_goodEnd = 0;    // the file took bytes up to here before a write failed
    uint64_t m_mdatStart = 0;  // offset of the 16-byte space reserved for the media data header
    uint64_t m_writePos = 0;
    bool m_mdatOpen = false;

    // read files
    uint64_t m_fileSize = 0;
    std::vector<TopBox> m_top;
    int m_moovIndex = -1;
    std::vector<uint8_t> m_moov;  // as read
    int m_sideFd = -1;            // new samples, until Close
    uint64_t m_sideSize = 0;
    uint64_t m_sideLimit = 0;  // new bytes a change may add
    bool m_structureChanged = false;
    std::string m_readMovieSdp;
    std::vector<uint8_t> m_readLevels;
    bool m_readWithIods = false;
};
