/*
 * Writes RTP hint tracks for MPEG audio, AMR, MPEG-4, H.263, MPEG-1/2 and 16-bit PCM media, and
 * picks the video hinter from the profile's encoding name. Each hinter first checks the track and
 * returns false with nothing created; after CreateHintTrack, failures go through DropHintTrack,
 * which removes the track again. The order of calls is fixed: begin a hint, add packets with their
 * payload header and ranges of the samples, then write the hint with its duration. Audio hints may
 * cover several samples; the video ones cover one.
 */
#include "liveencoder/lib/avhint/HintTrackWriters.h"

#include "liveencoder/config/CVideoProfile.h"
#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/lib/avhint/AacHintRoutines.h"
#include "liveencoder/lib/avhint/HintTrackSupport.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <strings.h>
#include <vector>

using namespace avhint;

namespace {

bool IsVideo(MP4FileHandle file, MP4TrackId track) { return MP4GetTrackType(file, track) == "vide"; }

// Finds 00 00 01 xx from `from`; the offset of the first zero, or size when none.
uint32_t NextStartCode(const std::vector<uint8_t>& s, uint32_t from) {
    // The code byte after the prefix may lie past the end, and the size is returned when nothing
    // is found, so callers test at + 3 against the size before reading that byte. They go on from
    // at + 3 to step over the prefix just seen.
    for (size_t i = from; i + 3 <= s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return static_cast<uint32_t>(i);
    return static_cast<uint32_t>(s.size());
}

}  // namespace

bool MpegAudioHinter(MP4FileHandle file, MP4TrackId mediaTrack, uint16_t maxPayloadSize) {
    uint32_t count = MP4GetTrackNumberOfSamples(file, mediaTrack);
    uint8_t type = MP4GetTrackEsdsObjectTypeId(file, mediaTrack);
    if (!count || (type != MP4_MPEG1_AUDIO_TYPE && type != MP4_MPEG2_AUDIO_TYPE) || maxPayloadSize <= 4) return false;
    MP4Duration duration = GetFirstSampleDuration(file, mediaTrack);
    if (duration == MP4_INVALID_DURATION) return false;
    // 14 is the static RTP payload type for MPA, defined with a 90000 clock; other time scales ask
    // for a dynamic number.
    uint8_t payload = MP4GetTrackTimeScale(file, mediaTrack) == 90000 ? 14 : 255;
    MP4TrackId hint = CreateHintTrack(file, mediaTrack, "MPA", payload, maxPayloadSize);
    if (hint == MP4_INVALID_TRACK_ID) return false;

    const uint8_t zero[4] = {0, 0, 0, 0};
    const uint32_t room = maxPayloadSize - 4u;
    bool open = false;
    // State of the open hint: frames counts the frames in it, and bytes the size of its packet
    // with the 4-byte header included.
    uint32_t frames = 0, bytes = 0;
    for (MP4SampleId s = 1; s <= count; ++s) {
        uint32_t size = MP4GetSampleSize(file, mediaTrack, s);
        if (size > room) {
            // fragments of one frame, each telling its offset in the frame
            if (open && !MP4WriteRtpHint(file, hint, frames * duration, true)) return DropHintTrack(file, hint);
            open = false;
            if (!MP4AddRtpHint(file, hint)) return DropHintTrack(file, hint);
            // A 2000-byte frame at a payload size of 1460 gives 1456 bytes at offset 0 and 544 at
            // offset 1456, sent as 05 B0. The marker is on the first piece, and the frame's
            // duration is counted once for the whole hint.
            for (uint32_t at = 0; at < size; at += room) {
                uint8_t head[4] = {0, 0, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at)};
                if (!AddPacketWith(file, hint, at == 0, head, 4, s, at, std::min(room, size - at)))
                    return DropHintTrack(file, hint);
            }
            if (!MP4WriteRtpHint(file, hint, duration, true)) return DropHintTrack(file, hint);
            continue;
        }
        // Frames of 417 bytes at 1460 make bytes 421, 838 and 1255; the fourth would reach 1672
        // and starts a new hint. An empty frame adds no data but still counts in the duration.
        if (open && bytes + size <= maxPayloadSize) {
            if (size && !MP4AddRtpSampleData(file, hint, s, 0, size)) return DropHintTrack(file, hint);
            bytes += size;
            ++frames;
            continue;
        }
        if (open && !MP4WriteRtpHint(file, hint, frames * duration, true)) return DropHintTrack(file, hint);
        if (!MP4AddRtpHint(file, hint) || !AddPacketWith(file, hint, true, zero, 4, s, 0, size))
            return DropHintTrack(file, hint);
        open = true;
        frames = 1;
        bytes = 4 + size;
    }
    if (open && !MP4WriteRtpHint(file, hint, frames * duration, true)) return DropHintTrack(file, hint);
    return true;
}

bool AmrHinter(MP4FileHandle file, MP4TrackId mediaTrack, uint16_t maxPayloadSize) {
    // Speech bytes after the header byte, indexed by frame type; type 15 is handled apart as 0
    // bytes.
    static const uint8_t kNarrow[9] = {12, 13, 15, 17, 19, 20, 26, 31, 5};
    static const uint8_t kWide[11] = {17, 23, 32, 36, 40, 46, 50, 58, 60, 5, 5};
    uint32_t count = MP4GetTrackNumberOfSamples(file, mediaTrack);
    std::string name = MP4GetTrackMediaDataName(file, mediaTrack);
    bool wide = name == "sawb";
    if (!count || (name != "samr" && !wide)) return false;
    const uint8_t* table = wide ? kWide : kNarrow;
    const uint32_t types = wide ? 11 : 9;
    const uint32_t frameDuration = wide ? 320 : 160;

    // every sample is one frame in storage format: its header byte, then the speech bytes
    struct Frame {
        MP4SampleId sample;
        uint8_t toc;
        uint32_t speech;
    };
    // The samples are checked here before the hint track is added, so these returns have nothing
    // to drop.
    std::vector<Frame> frames;
    frames.reserve(count);
    for (MP4SampleId s = 1; s <= count; ++s) {
        std::vector<uint8_t> b;
        if (!MP4ReadSample(file, mediaTrack, s, b)) return false;
        if (b.empty()) {
            frames.push_back({s, 0x7C, 0});  // nothing stored: sent as "no data"
            continue;
        }
        uint32_t type = (b[0] >> 3) & 15;
        uint32_t speech = type == 15 ? 0 : type < types ? table[type] : ~0u;
        if (speech == ~0u || b.size() < 1 + speech) return false;
        // Keeps the 4-bit frame type and sets the quality bit; the follow bit stays clear until it
        // is known whether another frame comes after. A header of 3C is type 7 with toc 3C.
        frames.push_back({s, static_cast<uint8_t>((b[0] & 0x78) | 0x04), speech});
    }

    uint8_t payload = 255;
    MP4TrackId hint = CreateHintTrack(file, mediaTrack, wide ? "AMR-WB" : "AMR", payload, maxPayloadSize, "1");
    if (hint == MP4_INVALID_TRACK_ID) return false;
    char line[64];
    std::snprintf(line, sizeof line, "a=fmtp:%u octet-align=1;\r\n", payload);
    if (!MP4AppendHintTrackSdp(file, hint, line)) return DropHintTrack(file, hint);

    for (size_t i = 0; i < frames.size();) {
        size_t n = 1;
        uint32_t bytes = 2 + frames[i].speech;
        // Starting from the mode request byte and one table-of-contents byte, each further frame
        // costs one entry plus its speech. Narrow-band frames of 31 bytes at 100 give 33, 65, 97;
        // a fourth would make 129, so three are packed, with a head of F0 BC BC 3C. No packet
        // holds more than 12 frames.
        while (n < 12 && i + n < frames.size() && bytes + 1 + frames[i + n].speech <= maxPayloadSize) {
            bytes += 1 + frames[i + n].speech;
            ++n;
        }
        if (bytes > maxPayloadSize) return DropHintTrack(file, hint);
        std::vector<uint8_t> head{0xF0};
        for (size_t k = 0; k < n; ++k) head.push_back(static_cast<uint8_t>(frames[i + k].toc | (k + 1 < n ? 0x80 : 0)));
        bool last = i + n == frames.size();
        if (!MP4AddRtpHint(file, hint) || !MP4AddRtpPacket(file, hint, last) ||
            !MP4AddRtpImmediateData(file, hint, head.data(), static_cast<uint32_t>(head.size())))
            return DropHintTrack(file, hint);
        // Data starts at 1 in the sample because its stored header byte is already represented in
        // the head.
        for (size_t k = 0; k < n; ++k)
            if (frames[i + k].speech && !MP4AddRtpSampleData(file, hint, frames[i + k].sample, 1, frames[i + k].speech))
                return DropHintTrack(file, hint);
        if (!MP4WriteRtpHint(file, hint, n * frameDuration, true)) return DropHintTrack(file, hint);
        i += n;
    }
    return true;
}

bool Mpeg4VideoHinter(MP4FileHandle file, MP4TrackId mediaTrack, uint16_t maxPayloadSize) {
    uint32_t count = MP4GetTrackNumberOfSamples(file, mediaTrack);
    if (!count || !IsVideo(file, mediaTrack) || !maxPayloadSize) return false;
    std::vector<uint8_t> config;
    MP4GetTrackESConfiguration(file, mediaTrack, config);
    uint32_t level = MP4GetVideoProfileLevel(file);
    // A configuration opening with the start code 00 00 01 B0 states the profile and level in its
    // next byte, which then takes precedence over the file's value. 0 and values above 253 fall
    // back to 1.
    if (config.size() > 4 && config[0] == 0 && config[1] == 0 && config[2] == 1 && config[3] == 0xB0 &&
        config[4] != 0xFE)
        level = config[4];
    if (level == 0 || level > 253) level = 1;

    uint8_t payload = 255;
    MP4TrackId hint = CreateHintTrack(file, mediaTrack, "MP4V-ES", payload, maxPayloadSize);
    if (hint == MP4_INVALID_TRACK_ID) return false;
    if (!config.empty()) {
        std::string line = "a=fmtp:" + std::to_string(payload) + " profile-level-id=" + std::to_string(level) +
                           "; config=" + MP4BinaryToBase16(config.data(), config.size()) + ";\r\n";
        if (!MP4AppendHintTrackSdp(file, hint, line.c_str())) return DropHintTrack(file, hint);
    }
    std::vector<uint8_t> b;
    for (MP4SampleId s = 1; s <= count; ++s) {
        MP4Duration duration = 0, offset = 0;
        bool sync = true;
        if (!MP4ReadSample(file, mediaTrack, s, b, nullptr, &duration, &offset, &sync))
            return DropHintTrack(file, hint);
        bool bFrame = false;
        // B6 starts a VOP, whose coding type is the top two bits of the next byte; 2 is a B-VOP.
        // at + 4 must be inside the sample for that byte to exist.
        for (uint32_t at = NextStartCode(b, 0); at + 4 < b.size(); at = NextStartCode(b, at + 3))
            if (b[at + 3] == 0xB6) {
                bFrame = (b[at + 4] >> 6) == 2;
                break;
            }
        if (!MP4AddRtpHint(file, hint, bFrame, static_cast<uint32_t>(offset))) return DropHintTrack(file, hint);
        if (s == 1 && !config.empty() && !MP4AddRtpESConfigurationPacket(file, hint)) return DropHintTrack(file, hint);
        const uint32_t size = static_cast<uint32_t>(b.size());
        for (uint32_t at = 0; at < size; at += maxPayloadSize) {
            uint32_t n = std::min<uint32_t>(maxPayloadSize, size - at);
            if (!AddPacketWith(file, hint, at + n == size, nullptr, 0, s, at, n)) return DropHintTrack(file, hint);
        }
        if (!MP4WriteRtpHint(file, hint, duration, sync)) return DropHintTrack(file, hint);
    }
    return true;
}

bool H263Hinter(MP4FileHandle file, MP4TrackId mediaTrack, uint16_t maxPayloadSize) {
    uint32_t count = MP4GetTrackNumberOfSamples(file, mediaTrack);
    if (!count || !IsVideo(file, mediaTrack) || maxPayloadSize <= 2) return false;
    uint8_t payload = 255;
    MP4TrackId hint = CreateHintTrack(file, mediaTrack, "H263-2000", payload, maxPayloadSize);
    if (hint == MP4_INVALID_TRACK_ID) return false;
    char line[64];
    std::snprintf(line, sizeof line, "a=cliprect:0,0,%d,%d\r\n", MP4GetTrackVideoHeight(file, mediaTrack),
                  MP4GetTrackVideoWidth(file, mediaTrack));
    if (!MP4AppendHintTrackSdp(file, hint, line)) return DropHintTrack(file, hint);
    const uint32_t room = maxPayloadSize - 2u;
    std::vector<uint8_t> b;
    for (MP4SampleId s = 1; s <= count; ++s) {
        MP4Duration duration = 0;
        bool sync = true;
        if (!MP4ReadSample(file, mediaTrack, s, b, nullptr, &duration, nullptr, &sync))
            return DropHintTrack(file, hint);
        // the picture start code's two zero bytes become the P bit of the payload header
        if (b.size() < 3 || b[0] != 0 || b[1] != 0) return DropHintTrack(file, hint);
        if (!MP4AddRtpHint(file, hint)) return DropHintTrack(file, hint);
        const uint32_t size = static_cast<uint32_t>(b.size());
        // The two zero bytes are not sent, so data starts at 2 and only the first packet sets the
        // P bit. With 3000 bytes at 1460 the pieces are 1458, 1458 and 82.
        for (uint32_t at = 2; at < size; at += room) {
            uint8_t head[2] = {static_cast<uint8_t>(at == 2 ? 0x04 : 0x00), 0x00};
            uint32_t n = std::min(room, size - at);
            if (!AddPacketWith(file, hint, at + n == size, head, 2, s, at, n)) return DropHintTrack(file, hint);
        }
        if (!MP4WriteRtpHint(file, hint, duration, sync)) return DropHintTrack(file, hint);
    }
    return true;
}

bool Mpeg12VideoHinter(MP4FileHandle file, MP4TrackId mediaTrack, uint16_t maxPayloadSize) {
    uint32_t count = MP4GetTrackNumberOfSamples(file, mediaTrack);
    uint8_t type = MP4GetTrackEsdsObjectTypeId(file, mediaTrack);
    if (!count || (type != MP4_MPEG1_VIDEO_TYPE && type != MP4_MPEG2_VIDEO_TYPE) || maxPayloadSize <= 24) return false;
    uint8_t payload = 32;
    MP4TrackId hint = CreateHintTrack(file, mediaTrack, "MPV", payload, maxPayloadSize);
    if (hint == MP4_INVALID_TRACK_ID) return false;
    const uint32_t room = maxPayloadSize - 24u;
    std::vector<uint8_t> b;
    for (MP4SampleId s = 1; s <= count; ++s) {
        MP4Duration duration = 0, offset = 0;
        if (!MP4ReadSample(file, mediaTrack, s, b, nullptr, &duration, &offset)) return DropHintTrack(file, hint);
        const uint32_t size = static_cast<uint32_t>(b.size());
        bool sequence = false;
        uint32_t pic = NextStartCode(b, 0);
        // Walks the start codes ahead of the picture's own (code 00), noting a sequence header,
        // B3, on the way.
        while (pic + 3 < size && b[pic + 3] != 0x00) {
            sequence |= b[pic + 3] == 0xB3;
            pic = NextStartCode(b, pic + 3);
        }
        // picture header: temporal reference (10), coding type (3), vbv delay (16), then the vector codes
        if (pic + 8 > size) return DropHintTrack(file, hint);
        uint64_t bits = 0;
        for (int k = 0; k < 5; ++k) bits = (bits << 8) | (pic + 4 + k < size ? b[pic + 4 + k] : 0);
        const uint32_t tr = static_cast<uint32_t>(bits >> 30) & 0x3FF;
        const uint32_t ptype = static_cast<uint32_t>(bits >> 27) & 7;
        uint32_t vectors = 0;
        if (ptype == 2 || ptype == 3) vectors |= static_cast<uint32_t>(bits >> 7) & 0xF;  // FFV, FFC
        if (ptype == 3) vectors |= (static_cast<uint32_t>(bits >> 3) & 0xF) << 4;         // FBV, BFC
        bool hasSlice = false;
        for (uint32_t at = NextStartCode(b, pic + 3); at + 3 < size; at = NextStartCode(b, at + 3))
            if (b[at + 3] >= 0x01 && b[at + 3] <= 0xAF) {
                hasSlice = true;
                break;
            }
        if (!MP4AddRtpHint(file, hint, ptype == 3, static_cast<uint32_t>(offset))) return DropHintTrack(file, hint);
        bool begin = hasSlice;
        for (uint32_t at = 0; at < size;) {
            uint32_t end = size;
            bool atSlice = false;
            if (size - at > room) {
                end = at + room;
                // Looks for the last slice start (01 to AF) that the packet can reach, so a slice
                // is cut only when none is found. The search begins after at, as a slice found
                // there would give an empty packet. With room 1436, size 3000 and slices at 40,
                // 900, 1400 and 2000, the cuts fall at 1400 and 2000.
                for (uint32_t c = NextStartCode(b, at + 1); c + 3 < size && c <= at + room; c = NextStartCode(b, c + 3))
                    if (b[c + 3] >= 0x01 && b[c + 3] <= 0xAF) {
                        end = c;
                        atSlice = true;
                    }
            }
            bool last = end == size;
            uint8_t head[4];
            head[0] = static_cast<uint8_t>(tr >> 8);
            head[1] = static_cast<uint8_t>(tr);
            // 0x20 marks a sequence header, 0x10 a packet that begins at a slice and 0x08 one that
            // ends with a slice.
            head[2] = static_cast<uint8_t>((at == 0 && sequence ? 0x20 : 0) | (begin ? 0x10 : 0) |
                                           (atSlice || last ? 0x08 : 0) | ptype);
            head[3] = static_cast<uint8_t>(vectors);
            if (!AddPacketWith(file, hint, last, head, 4, s, at, end - at)) return DropHintTrack(file, hint);
            begin = atSlice;
            at = end;
        }
        if (!MP4WriteRtpHint(file, hint, duration, ptype == 1)) return DropHintTrack(file, hint);
    }
    return true;
}

bool L16Hinter(MP4FileHandle file, MP4TrackId mediaTrack, uint16_t maxPayloadSize) {
    uint32_t count = MP4GetTrackNumberOfSamples(file, mediaTrack);
    if (!count || MP4GetTrackEsdsObjectTypeId(file, mediaTrack) != MP4_PCM16_BIG_ENDIAN_AUDIO_TYPE) return false;
    uint32_t scale = MP4GetTrackTimeScale(file, mediaTrack);
    std::printf("time scale %u\n", scale);
    std::printf("Track fixed sample %" PRIu64 "\n", MP4GetTrackFixedSampleDuration(file, mediaTrack));
    for (MP4SampleId s = 1; s <= count && s <= 9; ++s)
        std::printf("sampleId %u, size %u duration %" PRIu64 " time %" PRIu64 "\n", s,
                    MP4GetSampleSize(file, mediaTrack, s), MP4GetSampleDuration(file, mediaTrack, s),
                    MP4GetSampleTime(file, mediaTrack, s));
    // Channels come from the first non-empty sample: 4096 bytes with a duration of 1024 make 4096
    // / 2048 = 2. A duration of 0 is tested before it is used as a divisor, and a remainder means
    // that size and duration do not match.
    uint32_t channels = 0;
    for (MP4SampleId s = 1; s <= count && !channels; ++s) {
        uint32_t size = MP4GetSampleSize(file, mediaTrack, s);
        if (!size) continue;
        MP4Duration d = MP4GetSampleDuration(file, mediaTrack, s);
        if (!d || d == MP4_INVALID_DURATION || size % (2 * d) != 0 || size / (2 * d) == 0) {
            std::printf("Number of samples not correct - duration %" PRIu64 " sample %u\n", d, s);
            return false;
        }
        channels = static_cast<uint32_t>(size / (2 * d));
    }
    if (!channels) return false;
    // whole sample frames in each packet, so that no packet splits the channels of one instant
    const uint32_t frameBytes = 2 * channels;
    // Rounds down to a multiple of frameBytes: for 6 channels, 1460 becomes 121 * 12 = 1452. A
    // payload size below one frame gives 0 and is refused.
    const uint32_t room = maxPayloadSize / frameBytes * frameBytes;
    if (!room) return false;
    // 10 and 11 are the static RTP payload types for L16 at 44100, stereo and mono.
    uint8_t payload = scale == 44100 && channels == 1 ? 11 : scale == 44100 && channels == 2 ? 10 : 255;
    std::string params = channels != 1 ? std::to_string(channels) : std::string();
    MP4TrackId hint =
        CreateHintTrack(file, mediaTrack, "L16", payload, maxPayloadSize, params.empty() ? nullptr : params.c_str());
    if (hint == MP4_INVALID_TRACK_ID) return false;

    MP4SampleId s = 1;
    uint32_t used = 0;  // bytes of sample s already sent
    // The PCM is treated as one stream, so a packet may end one sample and begin the next. Stereo
    // samples of 4096 bytes at 1460 give packets of 1460, 1460, then 1176 + 284, and used is 284
    // on leaving the third. Empty samples are stepped over here so that a run of them at the end
    // makes no hint without data.
    while (s <= count) {
        if (!MP4GetSampleSize(file, mediaTrack, s) && !used) {
            ++s;
            continue;
        }
        std::printf("Adding hint/packet\n");
        if (!MP4AddRtpHint(file, hint) || !MP4AddRtpPacket(file, hint, false)) return DropHintTrack(file, hint);
        uint32_t bytes = 0;
        while (bytes < room && s <= count) {
            uint32_t size = MP4GetSampleSize(file, mediaTrack, s);
            uint32_t n = std::min(room - bytes, size - used);
            if (n && !MP4AddRtpSampleData(file, hint, s, used, n)) return DropHintTrack(file, hint);
            std::printf("Added sample with %u bytes\n", n);
            bytes += n;
            used += n;
            if (used == size) {
                ++s;
                used = 0;
                if (s <= count) std::printf("Next sample %u - size %u\n", s, MP4GetSampleSize(file, mediaTrack, s));
            }
        }
        std::printf("Finished packet - bytes %u\n", bytes);
        if (!MP4WriteRtpHint(file, hint, bytes / frameBytes, true)) return DropHintTrack(file, hint);
    }
    return true;
}

// Names are matched without regard to case. A missing or unknown one returns false before the file
// is touched.
bool SelectVideoHinter(uint16_t payloadSize, const CVideoProfile& profile, MP4TrackId videoTrack, MP4FileHandle file) {
    const char* encoding = profile.GetStringValue(VideoVar::videoEncoding);
    if (!encoding) return false;
    if (!strcasecmp(encoding, "MPEG4")) return Mpeg4VideoHinter(file, videoTrack, payloadSize);
    if (!strcasecmp(encoding, "MPEG2")) return Mpeg12VideoHinter(file, videoTrack, payloadSize);
    if (!strcasecmp(encoding, "H263")) return H263Hinter(file, videoTrack, payloadSize);
    if (!strcasecmp(encoding, "H264")) return H264Hinter(file, videoTrack, payloadSize);
    return false;
}
