// What a receiver that lip-syncs needs of the wire: the sender reports of RTCP, the time they
// give an RTP timestamp, where an RTP payload starts, and the bursts of a decoded marker sound.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace lipsync {

inline uint32_t LipBe32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The sender reports of a compound RTCP packet: NTP time (s) and RTP timestamp.
struct LipSenderReport {
    double ntp;
    uint32_t rtp;
};

inline std::vector<LipSenderReport> LipSenderReports(const std::vector<uint8_t>& b) {
    std::vector<LipSenderReport> out;
    for (size_t at = 0; at + 4 <= b.size();) {
        const size_t words = (size_t{b[at + 2]} << 8) | b[at + 3];
        const size_t len = 4 * (words + 1);
        if (at + len > b.size()) break;
        if (b[at + 1] == 200 && len >= 28)
            out.push_back({LipBe32(&b[at + 8]) + LipBe32(&b[at + 12]) / 4294967296.0, LipBe32(&b[at + 16])});
        at += len;
    }
    return out;
}

// The time a receiver gives an RTP timestamp from one sender report of its medium.
inline double LipMediaTime(const LipSenderReport& sr, uint32_t ts, int clock) {
    return sr.ntp + static_cast<int32_t>(ts - sr.rtp) / static_cast<double>(clock);
}

// The RTP header's timestamp and where the payload starts (0 when the packet is not RTP).
inline size_t LipPayloadStart(const std::vector<uint8_t>& p) {
    if (p.size() < 12 || (p[0] >> 6) != 2) return 0;
    size_t at = 12 + 4 * (p[0] & 15);
    if (p[0] & 0x10) {
        if (at + 4 > p.size()) return 0;
        at += 4 + 4 * ((size_t{p[at + 2]} << 8) | p[at + 3]);
    }
    return at <= p.size() ? at : 0;
}

// The starts of the bursts in decoded sound: the first sample above a third of the loudest after
// at least 0.3 s below it.
inline std::vector<size_t> LipBurstStarts(const std::vector<int16_t>& pcm, int rate) {
    int peak = 1;
    for (int16_t v : pcm) peak = std::max(peak, std::abs(static_cast<int>(v)));
    const int threshold = peak / 3;
    std::vector<size_t> out;
    size_t quiet = 0;
    for (size_t i = 0; i < pcm.size(); ++i) {
        if (std::abs(static_cast<int>(pcm[i])) > threshold) {
            if (quiet >= static_cast<size_t>(rate) * 3 / 10) out.push_back(i);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return out;
}

}  // namespace lipsync
