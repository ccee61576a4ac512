#pragma once
// Helpers of the live video encoder tests: ffmpeg-made pictures, PSNR, and the bits of H.261
// packet lists.
#include "encoding/tests/EncoderTestTools.h"
#include "liveencoder/lib/rtp/H261Packet.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace videotest {

// Frames of ffmpeg's testsrc2 as raw 4:2:0 (each width x height x 3 / 2 bytes); `extra` is put
// into the filter chain (for instance ",noise=alls=20:allf=t").
inline std::vector<std::vector<uint8_t>> TestFrames(const std::string& folder, int width, int height, int count,
                                                    double rate = 30, const std::string& extra = "") {
    const std::string path = folder + "/testsrc2_" + std::to_string(width) + "x" + std::to_string(height) + ".yuv";
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
                            std::to_string(height) + ":rate=" + std::to_string(rate) + extra + " -frames:v " +
                            std::to_string(count) + " -pix_fmt yuv420p -f rawvideo " + path;
    enctest::CommandResult r = enctest::RunCommand(cmd);
    std::vector<std::vector<uint8_t>> frames;
    if (r.status != 0) return frames;
    std::vector<uint8_t> all = enctest::ReadFile(path);
    const size_t size = static_cast<size_t>(width) * height * 3 / 2;
    for (size_t at = 0; at + size <= all.size(); at += size) frames.emplace_back(all.begin() + at, all.begin() + at + size);
    return frames;
}

// Luma PSNR in dB of b against a (equal sizes).
inline double PsnrY(const uint8_t* a, const uint8_t* b, size_t lumaBytes) {
    double se = 0;
    for (size_t i = 0; i < lumaBytes; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        se += d * d;
    }
    if (se == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * lumaBytes / se);
}

struct H261Header {
    int sbit, ebit, i, v, gobn, mbap, quant, hmvd, vmvd;
};

inline H261Header ParseH261Header(const uint8_t* h) {
    const uint32_t w = (static_cast<uint32_t>(h[0]) << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
    return {static_cast<int>(w >> 29), static_cast<int>((w >> 26) & 7), static_cast<int>((w >> 25) & 1),
            static_cast<int>((w >> 24) & 1), static_cast<int>((w >> 20) & 15), static_cast<int>((w >> 15) & 31),
            static_cast<int>((w >> 10) & 31), static_cast<int>((w >> 5) & 31), static_cast<int>(w & 31)};
}

// A string of '0' and '1'.
class BitString {
public:
    void Append(const uint8_t* bytes, size_t length, int sbit, int ebit) {
        const size_t end = length * 8 - static_cast<size_t>(ebit);
        for (size_t b = static_cast<size_t>(sbit); b < end; ++b) m_bits += ((bytes[b / 8] >> (7 - b % 8)) & 1) ? '1' : '0';
    }
    void Append(const std::string& bits) {
        for (char c : bits)
            if (c == '0' || c == '1') m_bits += c;
    }
    const std::string& Bits() const { return m_bits; }
    // Bytes, the last one padded with zero bits.
    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> out((m_bits.size() + 7) / 8, 0);
        for (size_t i = 0; i < m_bits.size(); ++i)
            if (m_bits[i] == '1') out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        return out;
    }

private:
    std::string m_bits;
};

// The bits of a packet list joined as the receiver does (SBIT and EBIT honoured).
inline std::string JoinH261(const H261Packet* list) {
    BitString s;
    for (const H261Packet* p = list; p; p = p->next) {
        H261Header h = ParseH261Header(p->header);
        s.Append(p->data, p->length, h.sbit, h.ebit);
    }
    return s.Bits();
}

inline std::string BinaryOf(uint32_t value, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; --i) s += ((value >> i) & 1) ? '1' : '0';
    return s;
}

}  // namespace videotest
