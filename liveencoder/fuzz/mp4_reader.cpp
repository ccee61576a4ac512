// Reads arbitrary bytes as an MP4/3GP file: the reader must refuse or accept without reading past
// any box or the file, every sample it reports must be readable, and a file it accepts must take
// hint tracks and be written again without harm.
#include "liveencoder/lib/avhint/HintTrackWriters.h"
#include "liveencoder/lib/mp4/Mp4.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// One regular file for the whole run (the layer opens regular files of their own name only, and
// writes a changed file through a temporary one beside it).
const std::string& FileName() {
    static const std::string name = [] {
        std::string pattern = "/tmp/fuzz_mp4_reader-XXXXXX";
        int fd = mkstemp(pattern.data());
        if (fd >= 0) close(fd);
        return fd >= 0 ? pattern : std::string();
    }();
    return name;
}

bool Put(const uint8_t* data, size_t size) {
    if (FileName().empty()) return false;
    FILE* f = std::fopen(FileName().c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

void ReadAll(MP4FileHandle f) {
    for (uint32_t i = 0; i < MP4GetNumberOfTracks(f); ++i) {
        MP4TrackId t = MP4FindTrackId(f, i);
        MP4GetTrackType(f, t);
        MP4GetTrackTimeScale(f, t);
        MP4GetTrackEsdsObjectTypeId(f, t);
        MP4GetTrackAudioMpeg4Type(f, t);
        MP4GetTrackMediaDataName(f, t);
        MP4GetTrackVideoWidth(f, t);
        MP4GetTrackVideoHeight(f, t);
        MP4GetTrackFixedSampleDuration(f, t);
        MP4GetTrackAudioChannels(f, t);
        MP4GetHintTrackSdp(f, t);
        std::vector<uint8_t> config;
        MP4GetTrackESConfiguration(f, t, config);
        std::vector<std::vector<uint8_t>> sps, pps;
        MP4GetTrackH264SeqPictHeaders(f, t, sps, pps);
        uint32_t lengthSize = 0;
        MP4GetTrackH264LengthSize(f, t, &lengthSize);
        const uint32_t count = MP4GetTrackNumberOfSamples(f, t);
        const uint32_t max = MP4GetTrackMaxSampleSize(f, t);
        std::vector<uint8_t> bytes;
        for (MP4SampleId s = 1; s <= count && s <= 64; ++s) {
            if (MP4GetSampleSize(f, t, s) > max) std::abort();
            MP4GetSampleDuration(f, t, s);
            MP4GetSampleTime(f, t, s);
            if (!MP4ReadSample(f, t, s, bytes)) std::abort();  // the reader checked every sample lies in the file
            if (bytes.size() != MP4GetSampleSize(f, t, s)) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20) || !Put(data, size)) return 0;
    const std::string& name = FileName();
    MP4FileHandle f = MP4Read(name);
    if (f == MP4_INVALID_FILE_HANDLE) return 0;
    ReadAll(f);
    uint32_t samples = 0;
    for (uint32_t i = 0; i < MP4GetNumberOfTracks(f); ++i)
        samples += MP4GetTrackNumberOfSamples(f, MP4FindTrackId(f, i));
    MP4Close(f);
    if (samples > 256) return 0;  // keep a run quick

    // every writer over every media track of the accepted file, then the file written again
    f = MP4Modify(name);
    if (f == MP4_INVALID_FILE_HANDLE) return 0;
    std::vector<MP4TrackId> media;
    for (uint32_t i = 0; i < MP4GetNumberOfTracks(f); ++i)
        if (MP4GetTrackType(f, MP4FindTrackId(f, i)) != "hint") media.push_back(MP4FindTrackId(f, i));
    bool (*const writers[])(MP4FileHandle, MP4TrackId, uint16_t) = {MpegAudioHinter, AmrHinter,  Mpeg4VideoHinter,
                                                                    LatmHinter,      IsmaHinter, Mpeg12VideoHinter,
                                                                    H263Hinter,      H264Hinter, L16Hinter};
    const uint16_t max = static_cast<uint16_t>(64 + data[size / 2] * 4);
    for (MP4TrackId t : media)
        for (auto writer : writers) writer(f, t, max);
    MP4Close(f);
    f = MP4Read(name);
    if (f != MP4_INVALID_FILE_HANDLE) {
        ReadAll(f);
        MP4Close(f);
    }
    return 0;
}
