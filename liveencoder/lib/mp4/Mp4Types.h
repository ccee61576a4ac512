#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The in-memory movie of our MP4/3GP layer: tracks with their sample description and one record per
// sample. Sample bytes stay in the file; only their offsets are held here.

using MP4TrackId = uint32_t;
using MP4SampleId = uint32_t;
using MP4Duration = uint64_t;
using MP4Timestamp = uint64_t;

constexpr MP4TrackId MP4_INVALID_TRACK_ID = 0;
constexpr MP4SampleId MP4_INVALID_SAMPLE_ID = 0;
constexpr MP4Duration MP4_INVALID_DURATION = ~0ULL;
constexpr uint32_t MP4_INVALID_AUDIO_TYPE = 0;

struct Mp4Sample {
    uint64_t offset = 0;
    uint32_t size = 0;
    uint32_t duration = 0;
    int32_t renderingOffset = 0;
    bool sync = true;
    bool side = false;  // added to a file read back: held apart until the file is written
};

// One RTP packet of a hint sample: header fields and its payload pieces (immediate bytes or a
// reference into a sample of the hinted track).
struct Mp4RtpData {
    bool immediate = true;
    std::vector<uint8_t> bytes;  // immediate
    uint32_t trackRefIndex = 0;  // sample data: 0 = the hinted track, 0xFF the hint track itself
    uint32_t sampleId = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
};
struct Mp4RtpPacket {
    bool marker = false;
    uint8_t payloadType = 0;
    uint16_t sequence = 0;  // relative
    bool bFrame = false;
    int32_t tlvOffset = 0;  // rendering offset (rtpo), 0 for none
    std::vector<Mp4RtpData> data;
};

// One entry of a track's edit list: a span of the movie (movie time scale) showing the track's media
// from mediaTime (its own time scale; -1 for an empty span).
struct Mp4Edit {
    uint64_t duration = 0;
    int64_t mediaTime = 0;
    uint32_t rate = 0x00010000;  // 16.16
};

struct Mp4Track {
    MP4TrackId id = 0;
    std::string handler;  // "vide", "soun", "hint", ...
    uint32_t timeScale = 90000;
    uint32_t fixedSampleDuration = 0;  // 0: variable
    std::string format;                // sample entry type: "mp4v", "s263", "avc1", "mp4a", "samr", "sawb", "rtp "
    std::vector<uint8_t> rawEntry;     // entry of a format we do not model, kept as read
    uint16_t width = 0, height = 0;
    uint16_t channels = 2;
    uint32_t sampleRate = 0;  // audio entries
    uint8_t objectType = 0;   // esds
    uint8_t streamType = 0;
    std::vector<uint8_t> esConfig;
    uint32_t avgBitrate = 0, maxBitrate = 0;
    uint8_t avcProfile = 0, avcCompat = 0, avcLevel = 0, avcLengthSize = 4;
    std::vector<std::vector<uint8_t>> sps, pps;
    uint16_t amrModeSet = 0;
    uint8_t h263Level = 10, h263Profile = 0;
    // hint track
    MP4TrackId hintRef = 0;
    uint32_t maxPacketSize = 1460;
    std::string sdp;
    std::string payloadName;
    uint8_t payloadNumber = 0;
    std::vector<Mp4Sample> samples;
    std::vector<Mp4Edit> edits;  // empty: the media start the movie
    // a track read from a file: its trak box as read, written again as it was (chunk offsets moved
    // with the data); refused when its sample table does not fit the file (it is then not used)
    std::vector<uint8_t> original;
    bool refused = false;
    bool grown = false;  // samples were added to a track read from the file
    uint64_t mediaDuration() const {
        uint64_t d = 0;
        for (const Mp4Sample& s : samples) d += s.duration;
        return d;
    }
    // the hint being built
    bool hintOpen = false;
    bool hintBFrame = false;
    int32_t hintOffset = 0;
    uint32_t packetCount = 0;
    // hint time kept in the hinted track's units, so that converting to the hint's own scale
    // does not drift
    uint64_t hintMediaTime = 0, hintTime = 0;
    std::vector<Mp4RtpPacket> hintPackets;
};
