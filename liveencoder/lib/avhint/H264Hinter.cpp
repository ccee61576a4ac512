/*
 * Writes an RTP hint track for H.264 video, one hint per sample. After the checks, the parameter
 * sets go into the fmtp line; then each sample is read, cut into NAL units by SplitNals and packed
 * in order. A unit goes out alone, split as FU-A when it exceeds the payload size, or joined with
 * its neighbours as STAP-A when they fit together. Packets refer to the media sample by offset and
 * length, so the offsets in Nal must stay relative to that sample.
 */
#include "liveencoder/lib/avhint/HintTrackWriters.h"
#include "liveencoder/lib/avhint/HintTrackSupport.h"

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace avhint;

namespace {

struct Nal {
    uint32_t offset;  // of the NAL header byte in the sample
    uint32_t length;
    uint8_t header;
};

// The NAL units of one sample; false when a length field runs past the sample.
bool SplitNals(const std::vector<uint8_t>& b, uint32_t lengthSize, std::vector<Nal>& out) {
    out.clear();
    size_t at = 0;
    while (at < b.size()) {
        if (b.size() - at < lengthSize) return false;
        uint32_t len = 0;
        for (uint32_t k = 0; k < lengthSize; ++k) len = (len << 8) | b[at + k];
        at += lengthSize;
        // Both tests compare with the bytes left instead of adding to at, so a huge length cannot
        // overflow. A zero length is skipped, which also means b[at] is read only where a header
        // byte exists.
        if (len > b.size() - at) return false;
        if (len) out.push_back({static_cast<uint32_t>(at), len, b[at]});
        at += len;
    }
    return true;
}

// The NAL unit without a leading start code.
const uint8_t* SkipStartCode(const std::vector<uint8_t>& n, size_t& length) {
    size_t skip = 0;
    if (n.size() >= 4 && n[0] == 0 && n[1] == 0 && n[2] == 0 && n[3] == 1)
        skip = 4;
    else if (n.size() >= 3 && n[0] == 0 && n[1] == 0 && n[2] == 1)
        skip = 3;
    length = n.size() - skip;
    return n.data() + skip;
}

}  // namespace

bool H264Hinter(MP4FileHandle file, MP4TrackId mediaTrack, uint16_t maxPayloadSize) {
    uint32_t count = MP4GetTrackNumberOfSamples(file, mediaTrack);
    uint32_t lengthSize = 0;
    if (!count || !MP4GetTrackH264LengthSize(file, mediaTrack, &lengthSize) || lengthSize < 1 || lengthSize > 4 ||
        maxPayloadSize <= 2)
        return false;
    std::vector<std::vector<uint8_t>> sps, pps;
    MP4GetTrackH264SeqPictHeaders(file, mediaTrack, sps, pps);

    uint8_t payload = 255;
    MP4TrackId hint = CreateHintTrack(file, mediaTrack, "H264", payload, maxPayloadSize);
    if (hint == MP4_INVALID_TRACK_ID) return false;
    if (!sps.empty() || !pps.empty()) {
        uint32_t level = 0;
        if (!sps.empty()) {
            size_t n = 0;
            const uint8_t* p = SkipStartCode(sps[0], n);
            // Takes the three bytes after the SPS NAL header: 67 42 C0 1E gives 42c01e. Bytes
            // missing from a short set count as 0.
            for (size_t k = 1; k < 4; ++k) level = (level << 8) | (k < n ? p[k] : 0);
        }
        std::string sets;
        for (const auto* list : {&sps, &pps})
            for (const auto& set : *list) {
                size_t n = 0;
                const uint8_t* p = SkipStartCode(set, n);
                if (!sets.empty()) sets += ',';
                sets += MP4BinaryToBase64(p, n);
            }
        char head[64];
        std::snprintf(head, sizeof head, "a=fmtp:%u profile-level-id=%06x; sprop-parameter-sets=", payload, level);
        std::string line = head + sets + "; packetization-mode=1\r\n";
        if (!MP4AppendHintTrackSdp(file, hint, line.c_str())) return DropHintTrack(file, hint);
    }

    std::vector<uint8_t> b;
    std::vector<Nal> nals;
    for (MP4SampleId s = 1; s <= count; ++s) {
        MP4Duration duration = 0, offset = 0;
        if (!MP4ReadSample(file, mediaTrack, s, b, nullptr, &duration, &offset) || !SplitNals(b, lengthSize, nals))
            return DropHintTrack(file, hint);
        bool sync = false;
        // The first slice unit, type 1 to 5, decides: the sample is a sync sample when that is
        // type 5 (IDR). Units such as SEI or parameter sets before it are passed over.
        for (const Nal& n : nals) {
            uint8_t type = n.header & 0x1F;
            if (type >= 1 && type <= 5) {
                sync = type == 5;
                break;
            }
        }
        if (!MP4AddRtpHint(file, hint, false, static_cast<uint32_t>(offset))) return DropHintTrack(file, hint);
        if (nals.size() == 1 && nals[0].length <= maxPayloadSize) {
            if (!AddPacketWith(file, hint, true, nullptr, 0, s, nals[0].offset, nals[0].length))
                return DropHintTrack(file, hint);
        } else {
            for (size_t i = 0; i < nals.size();) {
                const Nal& n = nals[i];
                bool lastNal = i + 1 == nals.size();
                if (n.length > maxPayloadSize) {
                    // FU-A: the NAL header is carried in the indicator and the FU header
                    const uint32_t room = maxPayloadSize - 2u;
                    // Starts at 1 because the header byte travels split over the two head bytes.
                    // For 0x65, 3000 bytes and a payload size of 1460, the pieces are 1458, 1458
                    // and 83 with heads 7C 85, 7C 05 and 7C 45. A unit that gets here needs at
                    // least two pieces, so first and last are never both set.
                    for (uint32_t at = 1; at < n.length; at += room) {
                        uint32_t len = std::min(room, n.length - at);
                        bool first = at == 1, last = at + len == n.length;
                        uint8_t head[2] = {
                            static_cast<uint8_t>((n.header & 0xE0) | 28),
                            static_cast<uint8_t>((n.header & 0x1F) | (first ? 0x80 : 0) | (last ? 0x40 : 0))};
                        if (!AddPacketWith(file, hint, last && lastNal, head, 2, s, n.offset + at, len))
                            return DropHintTrack(file, hint);
                    }
                    ++i;
                    continue;
                }
                // 5 is the aggregation header plus two 2-byte sizes. When this unit and the next
                // do not fit together it goes out alone, so the loop below takes at least two.
                if (lastNal || n.length + nals[i + 1].length + 5 > maxPayloadSize) {
                    if (!AddPacketWith(file, hint, lastNal, nullptr, 0, s, n.offset, n.length))
                        return DropHintTrack(file, hint);
                    ++i;
                    continue;
                }
                // STAP-A of the units that fit together
                size_t end = i;
                uint32_t bytes = 1;
                uint8_t nri = 0;
                // Units of 10, 5, 1000 and 800 bytes at 1460 give bytes of 13, 20 and 1022; the
                // fourth would make 1824 and is left for the next round.
                while (end < nals.size() && bytes + 2 + nals[end].length <= maxPayloadSize) {
                    bytes += 2 + nals[end].length;
                    // The aggregate carries the highest importance bits among its units.
                    nri = std::max<uint8_t>(nri, nals[end].header & 0x60);
                    ++end;
                }
                uint8_t head = static_cast<uint8_t>(24 | nri);
                if (!MP4AddRtpPacket(file, hint, end == nals.size()) || !MP4AddRtpImmediateData(file, hint, &head, 1))
                    return DropHintTrack(file, hint);
                for (size_t k = i; k < end; ++k) {
                    // Two bytes are enough, as a unit packed here is smaller than the 16-bit
                    // payload size.
                    uint8_t size[2] = {static_cast<uint8_t>(nals[k].length >> 8), static_cast<uint8_t>(nals[k].length)};
                    if (!MP4AddRtpImmediateData(file, hint, size, 2) ||
                        !MP4AddRtpSampleData(file, hint, s, nals[k].offset, nals[k].length))
                        return DropHintTrack(file, hint);
                }
                i = end;
            }
        }
        if (!MP4WriteRtpHint(file, hint, duration, sync)) return DropHintTrack(file, hint);
    }
    return true;
}
