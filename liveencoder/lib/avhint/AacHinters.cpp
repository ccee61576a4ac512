/*
 * Builds RTP hint tracks for MPEG-4 and MPEG-2 audio in two payload formats: MP4A-LATM from
 * LatmHinter and mpeg4-generic from IsmaHinter. Both check the media track, take one duration from
 * its first non-empty sample, create the hint track, append the fmtp line and then write the
 * hints. LatmHinter writes one hint per sample itself, while IsmaHinter calls
 * HintConsecutiveSamples, which groups AUs for WriteAuPacket or hands a large one to
 * WriteAuFragments. Those routines only report failure; deleting the hint track is left to the two
 * hinters.
 */
#include "engine/base/ByteOrder.h"
#include "liveencoder/lib/aac/AacConfig.h"
#include "liveencoder/lib/avhint/AacHintRoutines.h"
#include "liveencoder/lib/avhint/HintTrackSupport.h"
#include "liveencoder/lib/avhint/HintTrackWriters.h"

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace avhint;

namespace {

// Indexed by the 4-bit rate index of the configuration, so the order matters. Indexes 13 and 14
// have no entry, and ReadAsc turns them into rate 0.
constexpr uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};

// The object type, sample rate and channel configuration at the head of an AudioSpecificConfig.
struct AscFields {
    uint32_t objectType = 0, sampleRate = 0, channels = 0;
};
// Takes the fields from the top of a 64-bit window. For the bytes 12 10 it reads 00010, 0100 and
// 0010: object type 2, rate index 4 (44100) and 2 channels, 13 bits used.
bool ReadAsc(const std::vector<uint8_t>& asc, AscFields& f) {
    uint64_t bits = 0;
    // Bytes past the end are loaded as zero, so a short configuration is not read out of bounds;
    // the final test on used rejects fields that came from this padding. The longest path takes 43
    // bits, which fits the window.
    for (size_t i = 0; i < 8; ++i) bits = (bits << 8) | (i < asc.size() ? asc[i] : 0);
    size_t used = 0;
    auto take = [&](int n) {
        used += static_cast<size_t>(n);
        return static_cast<uint32_t>((bits >> (64 - used)) & ((1ULL << n) - 1));
    };
    if (asc.size() < 2) return false;
    f.objectType = take(5);
    if (f.objectType == 31) f.objectType = 32 + take(6);
    uint32_t index = take(4);
    f.sampleRate = index == 15 ? take(24) : index < 13 ? kRates[index] : 0;
    f.channels = take(4);
    return used <= asc.size() * 8;
}

// The AU header of one AU: 6-bit size and 2-bit index (CELP), or 13-bit size and 3-bit index.
bool AppendAuHeader(std::vector<uint8_t>& out, uint32_t size, uint32_t index, bool isCelp) {
    if (isCelp) {
        if (size > 63) return false;
        out.push_back(static_cast<uint8_t>((size << 2) | (index & 3)));
    } else {
        // 13 bits of size end at 8191. A size of 400 with index 0 gives the bytes 0C 80: 400 >> 5
        // is 12, and the low five bits, 16, move up by three to 128.
        if (size > 8191) return false;
        out.push_back(static_cast<uint8_t>(size >> 5));
        out.push_back(static_cast<uint8_t>(((size & 31) << 3) | (index & 7)));
    }
    return true;
}

}  // namespace

MP4Duration GetFirstSampleDuration(MP4FileHandle file, MP4TrackId track) {
    uint32_t count = MP4GetTrackNumberOfSamples(file, track);
    for (MP4SampleId s = 1; s <= count; ++s)
        if (MP4GetSampleSize(file, track, s) != 0) return MP4GetSampleDuration(file, track, s);
    return MP4_INVALID_DURATION;
}

bool WriteAuPacket(MP4FileHandle file, MP4TrackId mediaTrack, MP4TrackId hintTrack, const MP4SampleId* samples,
                   uint32_t count, bool isCelp, MP4Duration sampleDuration) {
    if (!count) return false;
    std::vector<uint8_t> head(2);
    for (uint32_t i = 0; i < count; ++i) {
        // The first AU has index 0 and later ones carry the gap to the AU before, less one. Ids 5,
        // 6, 8 give 0, 0, 1, so consecutive samples give 0 throughout.
        uint32_t index = i ? samples[i] - samples[i - 1] - 1 : 0;
        if (!AppendAuHeader(head, MP4GetSampleSize(file, mediaTrack, samples[i]), index, isCelp)) return false;
    }
    // The two bytes reserved at the front receive the length of the headers in bits, known only
    // now: three AAC headers take 6 bytes, so 48.
    PutBE16(head.data(), static_cast<uint16_t>((head.size() - 2) * 8));
    if (!MP4AddRtpHint(file, hintTrack) || !MP4AddRtpPacket(file, hintTrack, true) ||
        !MP4AddRtpImmediateData(file, hintTrack, head.data(), static_cast<uint32_t>(head.size())))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t size = MP4GetSampleSize(file, mediaTrack, samples[i]);
        if (size && !MP4AddRtpSampleData(file, hintTrack, samples[i], 0, size)) return false;
    }
    return MP4WriteRtpHint(file, hintTrack, count * sampleDuration, true);
}

bool WriteAuFragments(MP4FileHandle file, MP4TrackId mediaTrack, MP4TrackId hintTrack, MP4SampleId sample,
                      uint32_t sampleSize, bool isCelp, MP4Duration sampleDuration, uint16_t maxPayloadSize) {
    (void)mediaTrack;
    // every fragment repeats the AU header with the size of the whole AU
    std::vector<uint8_t> head(2);
    if (!AppendAuHeader(head, sampleSize, 0, isCelp)) return false;
    PutBE16(head.data(), static_cast<uint16_t>((head.size() - 2) * 8));
    if (maxPayloadSize <= head.size()) return false;
    const uint32_t room = maxPayloadSize - static_cast<uint32_t>(head.size());
    if (!MP4AddRtpHint(file, hintTrack)) return false;
    // With a payload size of 1460 and 4 bytes of head, room is 1456, and an AU of 3000 bytes goes
    // out as 1456, 1456 and 88. The pieces belong to one hint, so the AU's duration is counted
    // once.
    for (uint32_t at = 0; at < sampleSize; at += room) {
        uint32_t n = std::min(room, sampleSize - at);
        if (!AddPacketWith(file, hintTrack, at + n == sampleSize, head.data(), static_cast<uint32_t>(head.size()),
                           sample, at, n))
            return false;
    }
    return MP4WriteRtpHint(file, hintTrack, sampleDuration, true);
}

bool HintConsecutiveSamples(MP4FileHandle file, MP4TrackId mediaTrack, MP4TrackId hintTrack, MP4Duration sampleDuration,
                            uint32_t maxSamplesPerPacket, uint16_t maxPayloadSize) {
    bool isCelp = MP4GetTrackAudioMpeg4Type(file, mediaTrack) == 8;
    uint32_t count = MP4GetTrackNumberOfSamples(file, mediaTrack);
    std::vector<MP4SampleId> packet;
    uint32_t bytes = 2;  // the AU-headers-length
    // Resets the packet even when writing fails, and simply succeeds on an empty one, so it can be
    // called before a new packet and again at the end.
    auto close = [&]() {
        bool ok = packet.empty() || WriteAuPacket(file, mediaTrack, hintTrack, packet.data(),
                                                  static_cast<uint32_t>(packet.size()), isCelp, sampleDuration);
        packet.clear();
        bytes = 2;
        return ok;
    };
    for (MP4SampleId s = 1; s <= count; ++s) {
        uint32_t size = MP4GetSampleSize(file, mediaTrack, s);
        // An AU is charged 2 header bytes, which for CELP is one more than it uses. With 1460
        // bytes and AUs of 400, bytes runs 2, 404, 806, 1208; a fourth would make 1610, so three
        // share the packet.
        if (!packet.empty() && bytes + 2 + size <= maxPayloadSize && packet.size() < maxSamplesPerPacket) {
            packet.push_back(s);
            bytes += 2 + size;
            continue;
        }
        if (!close()) return false;
        // close has set bytes back to 2, so this asks whether the sample fits a packet of its own.
        // The open packet had to go out before the fragments to keep the samples in order.
        if (bytes + 2 + size > maxPayloadSize) {
            if (!WriteAuFragments(file, mediaTrack, hintTrack, s, size, isCelp, sampleDuration, maxPayloadSize))
                return false;
            continue;
        }
        packet.push_back(s);
        bytes += 2 + size;
    }
    return close();
}

bool LatmHinter(MP4FileHandle file, MP4TrackId mediaTrack, uint16_t maxPayloadSize) {
    uint32_t count = MP4GetTrackNumberOfSamples(file, mediaTrack);
    std::vector<uint8_t> asc;
    AscFields f;
    if (!count || MP4GetTrackEsdsObjectTypeId(file, mediaTrack) != MP4_MPEG4_AUDIO_TYPE ||
        !MP4GetTrackESConfiguration(file, mediaTrack, asc) || !ReadAsc(asc, f) || maxPayloadSize < 2)
        return false;
    MP4Duration duration = GetFirstSampleDuration(file, mediaTrack);
    if (duration == MP4_INVALID_DURATION) return false;
    const uint32_t c = f.channels, r = f.sampleRate ? f.sampleRate : MP4GetTrackTimeScale(file, mediaTrack);
    uint32_t level;
    if (f.objectType == 2)
        level = c > 2 ? (r > 48000 ? 0x2B : 0x2A) : (r > 24000 ? 0x29 : 0x28);
    else if (f.objectType == 5)
        level = c > 2 ? (r > 48000 ? 0x2F : 0x2E) : (r >= 24000 ? 0x2D : 0x2C);
    else
        level = c > 2 ? 16 : (r >= 24000 ? 0x0F : 0x0E);
    std::vector<uint8_t> config = MakeStreamMuxConfigFromAsc(asc.data(), asc.size());
    if (config.empty()) return false;

    std::string params = c != 1 ? std::to_string(c) : std::string();
    uint8_t payload = 255;
    MP4TrackId hint = CreateHintTrack(file, mediaTrack, "MP4A-LATM", payload, maxPayloadSize,
                                      params.empty() ? nullptr : params.c_str());
    if (hint == MP4_INVALID_TRACK_ID) return false;
    std::string line = "a=fmtp:" + std::to_string(payload) + " profile-level-id=" + std::to_string(level) +
                       "; cpresent=0; config=" + MP4BinaryToBase16(config.data(), config.size()) + ";\r\n";
    if (!MP4AppendHintTrackSdp(file, hint, line.c_str())) return DropHintTrack(file, hint);

    for (MP4SampleId s = 1; s <= count; ++s) {
        uint32_t size = MP4GetSampleSize(file, mediaTrack, s);
        // The AU length is coded as bytes that add up to it, ending with one below 255: 600 gives
        // 255, 255, 90, and 510 gives 255, 255, 0. That closing byte, even when 0, tells the
        // reader that the length has ended.
        std::vector<uint8_t> length(size / 255, 255);
        length.push_back(static_cast<uint8_t>(size % 255));
        if (!MP4AddRtpHint(file, hint)) return DropHintTrack(file, hint);
        // the length bytes and the AU, cut across packets when they exceed the payload size
        uint32_t headAt = 0, at = 0;
        const uint32_t headSize = static_cast<uint32_t>(length.size());
        // A 3000-byte AU has 12 length bytes; at 1460 per packet that makes 12 + 1448, then 1460,
        // then 92. Once the length is sent, h is 0 and packets hold AU bytes only. An empty sample
        // still sends its single length byte.
        while (headAt < headSize || at < size) {
            uint32_t room = maxPayloadSize;
            uint32_t h = std::min(room, headSize - headAt);
            room -= h;
            uint32_t n = std::min(room, size - at);
            bool last = headAt + h == headSize && at + n == size;
            if (!AddPacketWith(file, hint, last, length.data() + headAt, h, s, at, n)) return DropHintTrack(file, hint);
            headAt += h;
            at += n;
        }
        if (!MP4WriteRtpHint(file, hint, duration, true)) return DropHintTrack(file, hint);
    }
    return true;
}

bool IsmaHinter(MP4FileHandle file, MP4TrackId mediaTrack, uint16_t maxPayloadSize) {
    uint32_t count = MP4GetTrackNumberOfSamples(file, mediaTrack);
    uint8_t objectType = MP4GetTrackEsdsObjectTypeId(file, mediaTrack);
    uint8_t audioType = MP4GetTrackAudioMpeg4Type(file, mediaTrack);
    bool mpeg4 =
        objectType == MP4_MPEG4_AUDIO_TYPE && ((audioType >= 1 && audioType <= 6) || audioType == 8 || audioType == 17);
    bool mpeg2 = objectType >= 0x66 && objectType <= 0x68;
    if (!count || MP4GetTrackType(file, mediaTrack) != "soun" || (!mpeg4 && !mpeg2) || maxPayloadSize <= 4)
        return false;
    MP4Duration duration = GetFirstSampleDuration(file, mediaTrack);
    // 0 is refused too, since the duration is a divisor below.
    if (duration == MP4_INVALID_DURATION || duration == 0) return false;
    const bool isCelp = mpeg4 && audioType == 8;
    const uint32_t scale = MP4GetTrackTimeScale(file, mediaTrack);
    // Limits a packet to half a second of audio, or a fifth of a second for CELP. At a time scale
    // of 44100 and 1024 per AU that is 22050 / 1024 = 21 AUs; an AU longer than the limit still
    // gets a packet to itself.
    uint64_t maxAus = (isCelp ? scale / 5 : scale / 2) / duration;
    if (maxAus < 1) maxAus = 1;

    std::vector<uint8_t> config;
    MP4GetTrackESConfiguration(file, mediaTrack, config);
    AscFields f;
    uint32_t channels = ReadAsc(config, f) && f.channels ? f.channels : 1;
    std::string params = channels != 1 ? std::to_string(channels) : std::string();
    uint8_t payload = 255;
    MP4TrackId hint = CreateHintTrack(file, mediaTrack, "mpeg4-generic", payload, maxPayloadSize,
                                      params.empty() ? nullptr : params.c_str());
    if (hint == MP4_INVALID_TRACK_ID) return false;
    std::string hex = MP4BinaryToBase16(config.data(), config.size());
    char line[512];
    if (isCelp)
        std::snprintf(line, sizeof line,
                      "a=fmtp:%u streamtype=5; profile-level-id=15; mode=CELP-vbr; config=%s; SizeLength=6; "
                      "IndexLength=2; IndexDeltaLength=2; Profile=0;\r\n",
                      payload, hex.c_str());
    else
        std::snprintf(line, sizeof line,
                      "a=fmtp:%u streamtype=5; profile-level-id=15; mode=AAC-hbr; config=%s; SizeLength=13; "
                      "IndexLength=3; IndexDeltaLength=3;\r\n",
                      payload, hex.c_str());
    if (hex.size() > 400 || !MP4AppendHintTrackSdp(file, hint, line)) return DropHintTrack(file, hint);
    if (!HintConsecutiveSamples(file, mediaTrack, hint, duration,
                                static_cast<uint32_t>(std::min<uint64_t>(maxAus, 0xFFFF)), maxPayloadSize))
        return DropHintTrack(file, hint);
    return true;
}
