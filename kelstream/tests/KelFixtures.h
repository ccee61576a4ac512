/*
 * Builds stream headers and records in memory as little-endian bytes, for three layouts tagged
 * V1.1, V2.0 and V2.1, and writes byte vectors to temporary files. Each builder appends fields in
 * wire order to a fresh Bytes, so the order of the chained calls is the layout itself. Size fields
 * are computed from the text or payload, while values such as back links and times go in exactly
 * as the caller gives them. The returned pieces can be joined with raw() and the result handed to
 * WriteTemp.
 */
#pragma once
// Kel stream files built byte by byte from the format tables, never by the code under test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

namespace kelfix {

// A media information text that fits the file header's text field.
inline const std::string kShortText =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <mediainfo> <general artist=\"\" album=\"\">live</general></mediainfo>";

// Every append returns the same object, so calls chain and run left to right.
struct Bytes {
    std::vector<uint8_t> b;
    Bytes& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    // Low byte first, whatever the host order: 0x1234 is stored as 34 12.
    Bytes& u16(uint16_t v) {
        b.push_back(v & 0xFF);
        b.push_back(v >> 8);
        return *this;
    }
    Bytes& u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
        return *this;
    }
    Bytes& zeros(size_t n) {
        b.insert(b.end(), n, 0);
        return *this;
    }
    Bytes& text(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // Pass another object's bytes, not this one's own b: vector insert does not allow a range
    // taken from itself.
    Bytes& raw(const std::vector<uint8_t>& v) {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    size_t size() const { return b.size(); }
};

inline const std::string kWrapperText =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <mediainfo> <general artist=\"\" album=\"\">live</general></mediainfo>";

// 2.0 file header record as the header wrapper writes it.
inline Bytes Header20(uint16_t flags, uint16_t w, uint16_t h, uint16_t rateWord, uint16_t ch, uint16_t sr,
                      uint16_t kbps = 0, const std::string& text = kWrapperText) {
    Bytes x;
    // The size counts the 64 fixed bytes plus the text, so adding or widening a field means
    // changing the 64 too. The tag starts at offset 12.
    x.u32(static_cast<uint32_t>(64 + text.size())).u8(0).u8(1).u8(0x80).u8(0).zeros(4).text("RORIREREDUV_V2.0");
    x.u16(flags).u16(w).u16(h).u16(rateWord).u16(ch).u16(sr).zeros(6).u16(0).zeros(12).u16(kbps);
    // The text length sits in the last two fixed bytes, offset 62, and holds at most 65535.
    x.u16(static_cast<uint16_t>(text.size())).text(text);
    return x;
}

// 2.0 record: 16-byte header then payload.
inline Bytes Record20(uint8_t kind, uint8_t codec, uint8_t count, uint32_t timeMs, const std::vector<uint8_t>& payload,
                      uint16_t word12 = 0) {
    Bytes x;
    // The size includes the header: a 5-byte payload gives 21.
    x.u32(static_cast<uint32_t>(payload.size() + 16)).u8(0).u8(count).u8(kind).u8(codec).u32(timeMs).u16(word12).u16(0);
    x.raw(payload);
    return x;
}

inline Bytes Header11(uint16_t flags, uint8_t fps, uint16_t w, uint16_t h, uint8_t ch, uint16_t sr, uint16_t kbps,
                      const std::string& title) {
    std::string text = "{TITLE:" + title + "}";
    Bytes x;
    // The fixed part is 56 bytes here and the tag starts at offset 8. The text counted is the
    // wrapped one, so title "ab" adds 10 bytes, not 2.
    x.u32(static_cast<uint32_t>(56 + text.size())).zeros(4).text("RORIREREDUV_V1.1").u16(flags).zeros(4).u8(fps).u8(0);
    x.u16(w)
        .u16(h)
        .zeros(2)
        .u8(ch)
        .u8(0)
        .u16(sr)
        .zeros(10)
        .u16(kbps)
        .u16(static_cast<uint16_t>(text.size()))
        .text(text);
    return x;
}

// 1.1 media record: 8-byte header (byte 6 codec id, byte 7 kind).
inline Bytes Record11(uint8_t kind, uint8_t codec, uint8_t count, const std::vector<uint8_t>& payload) {
    Bytes x;
    // Codec comes before kind, the reverse of Record20.
    x.u32(static_cast<uint32_t>(payload.size() + 8)).u8(0).u8(count).u8(codec).u8(kind).raw(payload);
    return x;
}

// 1.1 record of kind 0x40 or 0x80: 16-byte header.
inline Bytes Record11Aux(uint8_t kind, uint8_t value, const std::vector<uint8_t>& payload) {
    Bytes x;
    x.u32(static_cast<uint32_t>(payload.size() + 16)).u8(0).u8(value).u8(0).u8(kind).zeros(8).raw(payload);
    return x;
}

inline Bytes Header21(uint32_t backLink, uint16_t flags, uint16_t w, uint16_t h, uint32_t rate, uint16_t ch,
                      uint16_t sr, uint32_t bps, const std::string& text) {
    Bytes x;
    // No separate text length is stored; it is the size field minus 64.
    x.u32(static_cast<uint32_t>(64 + text.size())).u32(backLink).u16(0x80).zeros(2).text("RORIREREDUV_V2.1");
    x.u16(flags).zeros(2).u16(w).u16(h).u32(rate).u16(ch).u16(sr).zeros(16).u32(bps).text(text);
    return x;
}

inline Bytes Record21(uint32_t backLink, uint16_t kind, uint16_t codec, uint32_t count, uint32_t timeMs,
                      const std::vector<uint8_t>& payload) {
    Bytes x;
    // The header takes 28 bytes: 16 on this line, then three 32-bit words.
    x.u32(static_cast<uint32_t>(payload.size() + 28)).u32(backLink).u16(kind).u16(0).u16(codec).u16(0);
    x.u32(count).u32(timeMs).u32(0).raw(payload);
    return x;
}

inline Bytes Aux21(uint32_t backLink, const std::vector<uint8_t>& payload) {
    Bytes x;
    // Shares its first 10 bytes' layout with Record21, but zeros fill the rest of a 24-byte
    // header.
    x.u32(static_cast<uint32_t>(payload.size() + 24)).u32(backLink).u16(0x40).zeros(14).raw(payload);
    return x;
}

// Tests run as parallel processes: each process gets its own file names.
inline std::string WriteTemp(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = testing::TempDir() + "orv-" + std::to_string(getpid()) + "-" + name;
    // Mode "wb" truncates, so reusing a name within one process replaces the earlier file.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        // An empty vector still leaves a zero-length file; data() may be null then, so fwrite is
        // skipped.
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    // The path comes back even if fopen failed, so a failure first shows when the file is opened
    // for reading.
    return path;
}

}  // namespace kelfix
