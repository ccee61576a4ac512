// Reading a file back into the in-memory movie. Every size, count and offset is bounded by its
// parent box and by the file; anything out of bounds refuses the file.
#include "liveencoder/lib/mp4/CMp4File.h"

#include "engine/base/ByteOrder.h"
#include "liveencoder/base/LiveLog.h"
#include "liveencoder/lib/mp4/Mp4Io.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <sys/stat.h>

namespace {

// A view that owns nothing. The spans made here point into m_moov, so they hold only as long as
// that buffer is neither resized nor freed; what must outlive the parse is copied out.
struct Span {
    const uint8_t* p;
    uint64_t n;
};

// Big-endian reader whose failure sticks: after the first short read ok stays false, the position
// stands still and further reads give 0. A caller can therefore read several fields in a row and
// test ok once at the end.
struct Cursor {
    const uint8_t* p;
    uint64_t n;
    uint64_t at = 0;
    bool ok = true;
    bool Need(uint64_t k) {
        // The count is compared with what is left, not at + k with n, so a huge k can't wrap
        // around. This relies on at staying within n, which code that moves at by hand must keep.
        if (!ok || n - at < k) ok = false;
        return ok;
    }
    uint32_t U8() { return Need(1) ? p[at++] : 0; }
    uint32_t U16() {
        if (!Need(2)) return 0;
        uint32_t v = GetBE16(p + at);
        at += 2;
        return v;
    }
    uint32_t U32() {
        if (!Need(4)) return 0;
        uint32_t v = GetBE32(p + at);
        at += 4;
        return v;
    }
    uint64_t U64() {
        // The high half is read in its own statement because the order of two calls inside one
        // expression isn't fixed.
        uint64_t h = U32();
        return (h << 32) | U32();
    }
    void Skip(uint64_t k) {
        if (Need(k)) at += k;
    }
};

// Children of a box body: type and body span; false when a child overruns its parent.
template <typename F>
bool ForEachBox(Span in, F&& f) {
    // The callback gets the type, the body without its header, and the offset of the header from
    // the start of the parent body. When it returns false the walk stops and the whole call
    // returns false.
    uint64_t at = 0;
    while (at < in.n) {
        // One to seven bytes left over can't hold a header and fail the walk; an empty body passes
        // with no call.
        if (in.n - at < 8) return false;
        uint64_t size = GetBE32(in.p + at);
        uint64_t head = 8;
        // Size 1 means that a 64-bit size follows the type, which makes the header 16 bytes long;
        // size 0 means that the box runs to the end of its parent.
        if (size == 1) {
            if (in.n - at < 16) return false;
            size = (static_cast<uint64_t>(GetBE32(in.p + at + 8)) << 32) | GetBE32(in.p + at + 12);
            head = 16;
        } else if (size == 0) {
            size = in.n - at;
        }
        // A size below the header length would make the body length below wrap around, and a size
        // that small could also stall the walk.
        if (size < head || size > in.n - at) return false;
        char type[5] = {};
        std::memcpy(type, in.p + at + 4, 4);
        if (!f(std::string(type, 4), Span{in.p + at + head, size - head}, at)) return false;
        at += size;
    }
    return true;
}

// Length of an MPEG-4 descriptor, bounded by what is left.
bool Descriptor(Cursor& c, uint8_t& tag, uint64_t& length) {
    // The length comes in up to four bytes of seven bits, high bits first, and the top bit says
    // that another byte follows: 0x81 0x05 gives (1 << 7) | 5 = 133. On success the cursor stands
    // at the first byte of the descriptor's content.
    tag = static_cast<uint8_t>(c.U8());
    length = 0;
    for (int i = 0; i < 4; ++i) {
        uint32_t b = c.U8();
        length = (length << 7) | (b & 0x7F);
        if (!(b & 0x80)) break;
    }
    return c.ok && length <= c.n - c.at;
}

// Goes down the nested descriptors: the elementary stream (0x03), in it the decoder configuration
// (0x04), and in that the optional decoder specific bytes (0x05), which become esConfig.
bool ParseEsds(Span body, Mp4Track& t) {
    Cursor c{body.p, body.n};
    c.Skip(4);
    uint8_t tag;
    uint64_t len;
    if (!Descriptor(c, tag, len) || tag != 0x03) return false;
    c.Skip(2);
    uint32_t flags = c.U8();
    // The three flag bits announce optional fields that must be stepped over in this order, or the
    // next tag would be read from the wrong place. The middle one is a string with its length in
    // front.
    if (flags & 0x80) c.Skip(2);
    if (flags & 0x40) c.Skip(c.U8());
    if (flags & 0x20) c.Skip(2);
    // 13 is the fixed part read below: 1 + 1 + 3 + 4 + 4 bytes.
    if (!Descriptor(c, tag, len) || tag != 0x04 || len < 13) return false;
    uint64_t end = c.at + len;
    t.objectType = static_cast<uint8_t>(c.U8());
    // The stream type is the upper six bits of its byte, so 0x15 gives 5.
    t.streamType = static_cast<uint8_t>(c.U8() >> 2);
    c.Skip(3);
    t.maxBitrate = c.U32();
    t.avgBitrate = c.U32();
    // The second cursor ends where the 0x04 descriptor ends, so the nested one can't reach past
    // its parent. If it is missing or broken, esConfig is left alone and the track is still
    // accepted.
    if (c.ok && c.at < end) {
        Cursor d{c.p, end};
        d.at = c.at;
        if (Descriptor(d, tag, len) && tag == 0x05) t.esConfig.assign(d.p + d.at, d.p + d.at + len);
    }
    return c.ok;
}

// Reads the fixed fields of a sample entry, then its child boxes, which start head bytes into the
// body. An entry of another type is copied whole, header included, into rawEntry and accepted
// without a look inside.
bool ParseEntry(const std::string& type, Span body, Span whole, Mp4Track& t) {
    t.format = type;
    Cursor c{body.p, body.n};
    bool visual = type == "mp4v" || type == "s263" || type == "avc1";
    bool audio = type == "mp4a" || type == "samr" || type == "sawb";
    uint64_t head = 0;
    if (visual) {
        c.Skip(24);
        t.width = static_cast<uint16_t>(c.U16());
        t.height = static_cast<uint16_t>(c.U16());
        // The cursor has read only 28 of these 78 bytes, which is why body.n is compared with head
        // as well further down.
        head = 78;
    } else if (audio) {
        c.Skip(8);
        const uint32_t version = c.U16();  // QuickTime sound entries 1 and 2 are longer
        c.Skip(6);
        t.channels = static_cast<uint16_t>(c.U16());
        c.Skip(6);
        // The rate is 16.16 fixed point: 0xBB800000 >> 16 is 48000.
        t.sampleRate = c.U32() >> 16;
        // The plain sound entry has 8 + 2 + 6 + 2 + 6 + 4 = 28 bytes before its children; version
        // 1 adds 16 and version 2 adds 36.
        head = version == 1 ? 44 : version == 2 ? 64 : 28;
    } else if (type == "rtp ") {
        c.Skip(12);
        t.maxPacketSize = c.U32();
        head = 16;
    } else {
        t.rawEntry.assign(whole.p, whole.p + whole.n);
        return true;
    }
    if (!c.ok || body.n < head) return false;
    // QuickTime may end the list with a 32-bit zero
    uint64_t n = body.n - head;
    // ForEachBox would fail on a four-byte rest, so the terminator is cut off first. With fewer
    // than 12 bytes there is no room for a box and a terminator together.
    if (n >= 4 && n < 8 + 4 && GetBE32(body.p + head + n - 4) == 0)
        n -= 4;
    else if (n >= 4 && GetBE32(body.p + head + n - 4) == 0) {
        // only when the boxes before it end exactly there
        uint64_t at = 0;
        while (at + 8 <= n - 4 && GetBE32(body.p + head + at) >= 8) at += GetBE32(body.p + head + at);
        // With n = 24, a box of 20 bytes brings at to 20 and the zero is dropped. A single box of
        // 24 bytes that merely ends in zeros brings at to 24, and nothing is cut.
        if (at == n - 4) n -= 4;
    }
    return ForEachBox(Span{body.p + head, n}, [&](const std::string& ct, Span b, uint64_t) {
        if (ct == "esds") return ParseEsds(b, t);
        if (ct == "wave")  // QuickTime wraps the descriptor; a broken wrapper only loses it
            ForEachBox(b, [&](const std::string& wt, Span wb, uint64_t) { return wt != "esds" || ParseEsds(wb, t); });
        Cursor d{b.p, b.n};
        if (ct == "avcC") {
            d.Skip(1);
            t.avcProfile = static_cast<uint8_t>(d.U8());
            t.avcCompat = static_cast<uint8_t>(d.U8());
            t.avcLevel = static_cast<uint8_t>(d.U8());
            // The low two bits hold the length size minus one, so 0xFF gives 4.
            t.avcLengthSize = static_cast<uint8_t>((d.U8() & 3) + 1);
            // Two lists of the same shape follow each other, first SPS, then PPS. The SPS count
            // has only five bits, so 0xE1 means one set; the PPS count uses the whole byte.
            for (int list = 0; list < 2; ++list) {
                uint32_t n = d.U8();
                if (list == 0) n &= 0x1F;
                for (uint32_t i = 0; i < n && d.ok; ++i) {
                    uint32_t len = d.U16();
                    // Need comes before the copy because the bytes are taken straight from the
                    // buffer. A set that is too long clears d.ok, which ends both loops' work and
                    // refuses the entry.
                    if (!d.Need(len)) break;
                    (list ? t.pps : t.sps).emplace_back(d.p + d.at, d.p + d.at + len);
                    d.at += len;
                }
            }
            return d.ok;
        }
        if (ct == "damr") {
            d.Skip(5);
            t.amrModeSet = static_cast<uint16_t>(d.U16());
            return d.ok;
        }
        if (ct == "d263") {
            d.Skip(5);
            t.h263Level = static_cast<uint8_t>(d.U8());
            t.h263Profile = static_cast<uint8_t>(d.U8());
            // The 5 + 1 + 1 bytes read so far are the fixed part; child boxes, if there are some,
            // start at byte 7.
            if (d.ok && b.n > 7)
                return ForEachBox(Span{b.p + 7, b.n - 7}, [&](const std::string& bt, Span bb, uint64_t) {
                    if (bt == "bitr" && bb.n >= 8) {
                        t.avgBitrate = GetBE32(bb.p);
                        t.maxBitrate = GetBE32(bb.p + 4);
                    }
                    return true;
                });
            return d.ok;
        }
        // This writes the same field as mdhd does, so whichever of the two is read later decides
        // the track's time scale.
        if (ct == "tims" && b.n >= 4) t.timeScale = GetBE32(b.p);
        return true;
    });
}

// The sample tables as they stand in the file, still run-length coded. They are collected first
// and expanded by BuildSamples after the whole track has been walked, because the boxes may come
// in any order. The have flags tell a missing table from an empty one.
struct Tables {
    std::vector<std::pair<uint32_t, uint32_t>> stts, ctts, stsc;
    std::vector<uint32_t> sizes, stss;
    uint32_t uniformSize = 0, sampleCount = 0;
    std::vector<uint64_t> chunks;
    bool haveStss = false, haveStsz = false, haveChunks = false;
};

// Width is the number of 32-bit fields in an entry. With 3, as for stsc, the third field is read
// and dropped.
bool ReadPairs(Span b, std::vector<std::pair<uint32_t, uint32_t>>& out, uint64_t width) {
    Cursor c{b.p, b.n};
    c.Skip(4);
    uint32_t n = c.U32();
    // The count is checked against the bytes left before memory is reserved for it: 24 bytes at
    // width 2 allow at most 3 entries. Dividing avoids the overflow a product could have.
    if (!c.ok || n > (c.n - c.at) / (4 * width)) return false;
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t a = c.U32(), v = c.U32();
        if (width == 3) c.U32();
        out.push_back({a, v});
    }
    return c.ok;
}

// Fills tb from the table boxes and t from the sample description. Boxes of other types are passed
// over.
bool ParseStbl(Span body, Mp4Track& t, Tables& tb) {
    return ForEachBox(body, [&](const std::string& type, Span b, uint64_t) {
        Cursor c{b.p, b.n};
        if (type == "stsd") {
            c.Skip(4);
            uint32_t n = c.U32();
            if (!c.ok || n < 1) return false;
            bool first = true, ok = true;
            ok = ForEachBox(Span{b.p + 8, b.n - 8}, [&](const std::string& et, Span eb, uint64_t at) {
                // Only the first sample entry describes the track; later ones are merely walked
                // for their bounds. A description with no entry at all is refused.
                if (!first) return true;
                first = false;
                // The whole entry runs from its header to the end of its body: eb.p minus the
                // header's address is the header length, so an 8-byte header and a body of 40 give
                // 48.
                return ParseEntry(et, eb, Span{b.p + 8 + at, eb.n + static_cast<uint64_t>(eb.p - (b.p + 8 + at))}, t);
            });
            return ok && !first;
        }
        if (type == "stts") return ReadPairs(b, tb.stts, 2);
        if (type == "ctts") return ReadPairs(b, tb.ctts, 2);
        if (type == "stsc") {
            if (!ReadPairs(b, tb.stsc, 3)) return false;
            return true;
        }
        if (type == "stss") {
            c.Skip(4);
            uint32_t n = c.U32();
            if (!c.ok || n > (c.n - c.at) / 4) return false;
            for (uint32_t i = 0; i < n; ++i) tb.stss.push_back(c.U32());
            tb.haveStss = true;
            return true;
        }
        if (type == "stsz") {
            c.Skip(4);
            tb.uniformSize = c.U32();
            tb.sampleCount = c.U32();
            if (!c.ok) return false;
            // A uniform size of 0 means that a size per sample follows. The check makes sure that
            // sizes holds sampleCount values, since BuildSamples indexes it without a test of its
            // own.
            if (!tb.uniformSize) {
                if (tb.sampleCount > (c.n - c.at) / 4) return false;
                for (uint32_t i = 0; i < tb.sampleCount; ++i) tb.sizes.push_back(c.U32());
            }
            tb.haveStsz = true;
            return true;
        }
        if (type == "stco" || type == "co64") {
            uint64_t width = type == "co64" ? 8 : 4;
            c.Skip(4);
            uint32_t n = c.U32();
            if (!c.ok || n > (c.n - c.at) / width) return false;
            for (uint32_t i = 0; i < n; ++i) tb.chunks.push_back(width == 8 ? c.U64() : c.U32());
            tb.haveChunks = true;
            return true;
        }
        return true;
    });
}

// Expands the tables into one record per sample, each inside the file.
bool BuildSamples(Mp4Track& t, const Tables& tb, uint64_t fileSize) {
    // Sizes and chunk offsets are indispensable, while the other tables may be missing here;
    // without stsc, though, just a track of no samples gets through.
    if (!tb.haveStsz || !tb.haveChunks) return false;
    uint32_t count = tb.sampleCount;
    // A uniform size needs no table, so nothing has bounded the count yet. It is held against the
    // file before the resize: at 100 bytes a sample, a file of 1000 bytes lets at most 11 pass
    // here.
    if (tb.uniformSize && count > fileSize / tb.uniformSize + 1) return false;
    t.samples.resize(count);
    uint32_t i = 0;
    // Entries are (count, duration): (3, 1024), (1, 512) give samples 0 to 2 a duration of 1024
    // and sample 3 one of 512. Entries beyond the last sample are ignored, and samples the table
    // doesn't reach keep their initial duration.
    for (auto& r : tb.stts)
        for (uint32_t k = 0; k < r.first && i < count; ++k) t.samples[i++].duration = r.second;
    i = 0;
    // The offset is taken as signed, so 0xFFFFFFFF is -1.
    for (auto& r : tb.ctts)
        for (uint32_t k = 0; k < r.first && i < count; ++k)
            t.samples[i++].renderingOffset = static_cast<int32_t>(r.second);
    // Without this table the sync flags keep their initial value; an empty one leaves no sync
    // sample. Its sample numbers count from 1, and those out of range are ignored.
    if (tb.haveStss) {
        for (auto& s : t.samples) s.sync = false;
        for (uint32_t n : tb.stss)
            if (n >= 1 && n <= count) t.samples[n - 1].sync = true;
    }
    uint32_t sample = 0;
    for (size_t e = 0; e < tb.stsc.size() && sample < count; ++e) {
        uint64_t first = tb.stsc[e].first, perChunk = tb.stsc[e].second;
        // An entry holds up to the first chunk of the next one, and the final entry up to the last
        // chunk. With 4 chunks, (1, 3), (3, 2) puts 3 samples in chunks 1 and 2 and 2 samples in
        // chunks 3 and 4, 10 in all.
        uint64_t last = e + 1 < tb.stsc.size() ? tb.stsc[e + 1].first : tb.chunks.size() + 1;
        // Chunk numbers count from 1. These bounds keep chunks[ch - 1] inside the vector and
        // refuse entries that go backwards.
        if (first < 1 || last < first || last > tb.chunks.size() + 1) return false;
        for (uint64_t ch = first; ch < last && sample < count; ++ch) {
            uint64_t at = tb.chunks[ch - 1];
            for (uint64_t k = 0; k < perChunk && sample < count; ++k) {
                Mp4Sample& s = t.samples[sample];
                s.size = tb.uniformSize ? tb.uniformSize : tb.sizes[sample];
                // Samples of a chunk lie back to back, so at moves on by the size of the one
                // before.
                s.offset = at;
                if (at > fileSize || s.size > fileSize - at) return false;
                at += s.size;
                ++sample;
            }
        }
    }
    // Fewer places in the chunks than sizes in the table leaves samples without an offset, which
    // refuses the track.
    return sample == count;
}

}  // namespace

// Lists the top-level boxes in m_top, loads the movie box into m_moov, builds a track from each
// trak box, then lets CheckSampleTables compare the tracks with the media data. Damage to the
// file's frame fails the call, while a track with a bad table is marked refused and the rest stays
// usable. On success m_fd stays open, read-only even when forWriting is set.
bool CMp4File::Read(const std::string& fileName, bool forWriting) {
    name = fileName;
    std::string error;
    m_fd = Mp4OpenRegular(fileName, O_RDONLY, &error);
    if (m_fd < 0) {
        LogError("can't open file %s - %s", fileName.c_str(), error.c_str());
        return false;
    }
    // Failures after the open leave through here, so that the descriptor is closed and no
    // half-read tracks remain.
    auto refuse = [&](const char* why) {
        LogError("can't read file %s - %s", fileName.c_str(), why);
        tracks.clear();
        ::close(m_fd);
        m_fd = -1;
        return false;
    };
    struct stat st {};
    if (fstat(m_fd, &st) != 0) return refuse("it can't be examined");
    uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    m_fileSize = fileSize;
    // top-level boxes are walked by their headers; only the movie box is read whole
    uint64_t at = 0, moovAt = 0, moovSize = 0;
    while (at < fileSize) {
        uint8_t head[16];
        // Eight bytes are read first, as a small last box may have no more; the 64-bit size is
        // fetched only when size 1 asks for it.
        if (fileSize - at < 8 || !ReadBytes(at, head, 8)) return refuse("not a valid mp4 file (a box is cut short)");
        uint64_t size = GetBE32(head);
        bool toEnd = false;
        if (size == 1) {
            if (fileSize - at < 16 || !ReadBytes(at + 8, head + 8, 8)) return refuse("not a valid mp4 file");
            size = (static_cast<uint64_t>(GetBE32(head + 8)) << 32) | GetBE32(head + 12);
            if (size < 16) return refuse("not a valid mp4 file");
        } else if (size == 0) {
            size = fileSize - at;
            toEnd = true;
        }
        if (size < 8 || size > fileSize - at) return refuse("not a valid mp4 file (a box runs past the end)");
        std::string type(reinterpret_cast<char*>(head + 4), 4);
        if (type == "moof" || type == "mfra") return refuse("a fragmented file (movie fragments) is not supported");
        // Header, major brand and minor version take 16 bytes, and the rest are brands of 4: a box
        // of 24 bytes has two. A box outside these limits is still listed, but its brands aren't
        // read.
        if (type == "ftyp" && size >= 16 && size < 4096) {
            std::vector<uint8_t> b(size);
            if (!ReadBytes(at, b.data(), static_cast<uint32_t>(size))) return refuse("not a valid mp4 file");
            majorBrand.assign(reinterpret_cast<char*>(&b[8]), 4);
            minorVersion = GetBE32(&b[12]);
            compatibleBrands.clear();
            for (uint64_t k = 16; k + 4 <= size; k += 4)
                compatibleBrands.emplace_back(reinterpret_cast<char*>(&b[k]), 4);
        } else if (type == "moov") {
            if (moovSize) return refuse("it has two movie boxes");
            // The limit comes before the resize of m_moov, and it also keeps the size within the
            // 32-bit length given to ReadBytes.
            if (size > (64u << 20)) return refuse("its movie box is too big");
            moovAt = at;
            moovSize = size;
            // The box is appended to m_top just below, so the present size of the list is its
            // index.
            m_moovIndex = static_cast<int>(m_top.size());
        }
        m_top.push_back({type, at, size, toEnd});
        at += size;
    }
    if (!moovSize) return refuse("not a valid mp4 file (no movie box)");
    m_moov.resize(moovSize);
    if (!ReadBytes(moovAt, m_moov.data(), static_cast<uint32_t>(moovSize))) return refuse("not a valid mp4 file");
    const uint64_t moovHead = GetBE32(m_moov.data()) == 1 ? 16 : 8;
    withIods = false;
    bool fragmented = false;
    bool ok = ForEachBox(Span{m_moov.data() + moovHead, moovSize - moovHead}, [&](const std::string& type, Span b,
                                                                                  uint64_t boxAt) {
        Cursor c{b.p, b.n};
        // Returning false ends the walk; the flag is tested before ok afterwards, so that the log
        // gives the real reason.
        if (type == "mvex") {
            fragmented = true;
            return false;
        }
        if (type == "mvhd") {
            uint32_t v = c.U32() >> 24;
            // Version 1 has two 64-bit times before the time scale, version 0 two 32-bit ones.
            c.Skip(v == 1 ? 16 : 8);
            timeScale = c.U32();
            return c.ok && timeScale != 0;
        }
        if (type == "iods") {
            withIods = true;
            Cursor d{b.p, b.n};
            d.Skip(4);
            uint8_t tag;
            uint64_t len;
            // Two bytes and five levels make the minimum of 7, in the order in which
            // MP4MakeIsmaCompliant writes them. A descriptor that doesn't fit leaves the levels
            // alone, but withIods stays set.
            if (Descriptor(d, tag, len) && len >= 7 && (tag == 0x10 || tag == 0x02)) {
                d.Skip(2);
                odProfileLevel = static_cast<uint8_t>(d.U8());
                sceneProfileLevel = static_cast<uint8_t>(d.U8());
                audioProfileLevel = static_cast<uint8_t>(d.U8());
                videoProfileLevel = static_cast<uint8_t>(d.U8());
                graphicsProfileLevel = static_cast<uint8_t>(d.U8());
            }
            return true;
        }
        if (type == "udta") {
            // The result is dropped on purpose of the return below: broken user data of the movie
            // doesn't refuse the file, whereas in a track it refuses that track.
            ForEachBox(b, [&](const std::string& ut, Span ub, uint64_t) {
                if (ut != "hnti") return true;
                return ForEachBox(ub, [&](const std::string& ht, Span hb, uint64_t) {
                    if (ht == "rtp " && hb.n >= 4) movieSdp.assign(reinterpret_cast<const char*>(hb.p) + 4, hb.n - 4);
                    return true;
                });
            });
            return true;
        }
        if (type != "trak") return true;
        auto t = std::make_unique<Mp4Track>();
        const uint8_t* whole = m_moov.data() + moovHead + boxAt;
        // The copy includes the trak header and is made before parsing, so a track refused later
        // still has its bytes.
        t->original.assign(whole, b.p + b.n);
        Tables tb;
        bool good = ForEachBox(b, [&](const std::string& tt, Span tbody, uint64_t) {
            Cursor d{tbody.p, tbody.n};
            if (tt == "tkhd") {
                uint32_t v = d.U32() >> 24;
                d.Skip(v == 1 ? 16 : 8);
                t->id = d.U32();
                return d.ok && t->id != 0;
            }
            if (tt == "tref")
                return ForEachBox(tbody, [&](const std::string& rt, Span rb, uint64_t) {
                    if (rt == "hint" && rb.n >= 4) t->hintRef = GetBE32(rb.p);
                    return true;
                });
            if (tt == "udta")
                return ForEachBox(tbody, [&](const std::string& ut, Span ub, uint64_t) {
                    if (ut != "hnti") return true;
                    return ForEachBox(ub, [&](const std::string& ht, Span hb, uint64_t) {
                        if (ht == "sdp ") t->sdp.assign(reinterpret_cast<const char*>(hb.p), hb.n);
                        return true;
                    });
                });
            if (tt == "edts") {
                // a bad edit list is not ours to judge: the box is kept as read, only not copied
                ForEachBox(tbody, [&](const std::string& et, Span eb, uint64_t) {
                    if (et != "elst") return true;
                    Cursor l{eb.p, eb.n};
                    const uint32_t version = l.U32() >> 24;
                    const uint32_t count = l.U32();
                    const uint64_t entry = version == 1 ? 20 : 12;
                    // The first 8 bytes were read if l.ok holds, so eb.n - 8 can't wrap. An entry
                    // has 8 + 8 + 4 bytes in version 1 and 4 + 4 + 4 in version 0.
                    if (!l.ok || version > 1 || count > (eb.n - 8) / entry) return true;
                    std::vector<Mp4Edit> edits(count);
                    for (Mp4Edit& e : edits) {
                        e.duration = version == 1 ? l.U64() : l.U32();
                        // The 32-bit time goes through int32_t to keep its sign: 0xFFFFFFFF must
                        // become -1, not 4294967295.
                        e.mediaTime = version == 1 ? static_cast<int64_t>(l.U64())
                                                   : static_cast<int64_t>(static_cast<int32_t>(l.U32()));
                        e.rate = l.U32();
                    }
                    if (l.ok) t->edits = std::move(edits);
                    return true;
                });
                return true;
            }
            if (tt != "mdia") return true;
            return ForEachBox(tbody, [&](const std::string& mt, Span mb, uint64_t) {
                Cursor e{mb.p, mb.n};
                if (mt == "mdhd") {
                    uint32_t v = e.U32() >> 24;
                    e.Skip(v == 1 ? 16 : 8);
                    t->timeScale = e.U32();
                    return e.ok && t->timeScale != 0;
                }
                if (mt == "hdlr") {
                    e.Skip(8);
                    // The handler is copied from the buffer directly, so its four bytes must be
                    // checked first.
                    if (!e.Need(4)) return false;
                    t->handler.assign(reinterpret_cast<const char*>(mb.p + 8), 4);
                    return true;
                }
                if (mt != "minf") return true;
                return ForEachBox(mb, [&](const std::string& nt, Span nb, uint64_t) {
                    return nt != "stbl" || ParseStbl(nb, *t, tb);
                });
            });
        });
        // A track without an id, also when the walk failed before reaching tkhd, refuses the whole
        // file, as does an id used twice.
        if (!t->id) return false;
        for (auto& o : tracks)
            if (o->id == t->id) return false;
        if (!good || t->format.empty() || !BuildSamples(*t, tb, fileSize)) {
            // kept as it was, but not used
            LogError("file %s: track %u refused - its boxes or sample table can't be read", fileName.c_str(), t->id);
            t->refused = true;
            t->samples.clear();
        }
        if (t->handler == "hint") {
            // hint samples stay opaque bytes; the payload is known again from the track's SDP, so that
            // dynamic numbers given later in the file go on from it
            size_t sdpAt = t->sdp.find("a=rtpmap:");
            if (sdpAt != std::string::npos) {
                unsigned number = 0;
                char payloadName[64] = {};
                // "a=rtpmap:96 H264/90000" gives 96 and "H264". The width of 63 leaves room for
                // the terminating zero, and both fields must be found.
                if (std::sscanf(t->sdp.c_str() + sdpAt, "a=rtpmap:%u %63[^/\r\n]", &number, payloadName) == 2 &&
                    number < 128) {
                    t->payloadNumber = static_cast<uint8_t>(number);
                    t->payloadName = payloadName;
                }
            }
        }
        tracks.push_back(std::move(t));
        return true;
    });
    if (fragmented) return refuse("a fragmented file (movie extends box) is not supported");
    if (!ok) return refuse("bad movie box");
    // Runs once the tracks are complete, since overlaps are looked for across them. Its result
    // isn't needed: the tracks at fault are marked, and the read succeeds without them.
    CheckSampleTables();
    m_read = true;
    // The values as read are kept apart from the fields a caller may change, as
    // MP4MakeIsmaCompliant does.
    m_readMovieSdp = movieSdp;
    m_readWithIods = withIods;
    m_readLevels = {odProfileLevel, sceneProfileLevel, audioProfileLevel, videoProfileLevel, graphicsProfileLevel};
    if (forWriting) {
        m_writing = true;
        // what a change may add: hint data is smaller than what it describes
        m_sideLimit = 2 * fileSize + (1u << 20);
    }
    return true;
}

// Refuses tracks with a sample outside the media data, then sorts the remaining ranges and sweeps
// over them once to find overlaps. It returns false if a track is refused, including those Read
// had already marked.
bool CMp4File::CheckSampleTables() {
    // every sample inside the payload of a media data box, none over another
    struct Range {
        uint64_t at, end;
        Mp4Track* track;
    };
    std::vector<Range> ranges;
    std::vector<std::pair<uint64_t, uint64_t>> payloads;
    for (const TopBox& b : m_top) {
        if (b.type != "mdat") continue;
        uint8_t h[4];
        // The payload starts behind the header, so a sample that touches the header bytes counts
        // as outside.
        uint64_t head = ReadBytes(b.offset, h, 4) && GetBE32(h) == 1 ? 16 : 8;
        payloads.push_back({b.offset + head, b.offset + b.size});
    }
    for (auto& t : tracks) {
        if (t->refused) continue;
        bool inside = true;
        for (const Mp4Sample& s : t->samples) {
            // An empty sample takes up no bytes, so its offset doesn't matter here.
            if (!s.size) continue;
            bool found = false;
            for (auto& p : payloads)
                if (s.offset >= p.first && s.offset + s.size <= p.second) {
                    found = true;
                    break;
                }
            if (!found) {
                inside = false;
                break;
            }
            ranges.push_back({s.offset, s.offset + s.size, t.get()});
        }
        if (!inside) {
            LogError("file %s: track %u refused - its samples lie outside the media data", name.c_str(), t->id);
            t->refused = true;
        }
    }
    // Sorted by start, a range overlaps an earlier one exactly when it starts before the furthest
    // end so far, so one pass is enough.
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.at < b.at; });
    uint64_t reach = 0;
    Mp4Track* owner = nullptr;
    for (const Range& r : ranges) {
        // A track that failed the test above may have left ranges in the list; they must not get
        // other tracks refused.
        if (r.track->refused) continue;
        // After 100 to 200 of one track, 150 to 180 of another starts before 200 and both are
        // refused. A range starting at 200 just touches and is fine.
        if (owner && r.at < reach) {
            if (!r.track->refused)
                LogError("file %s: track %u refused - its samples overlap", name.c_str(), r.track->id);
            r.track->refused = true;
            if (owner != r.track && !owner->refused) {
                LogError("file %s: track %u refused - its samples overlap", name.c_str(), owner->id);
                owner->refused = true;
            }
        }
        // The furthest end is kept, not the latest: after 100 to 200 and 150 to 180 it is still
        // 200, so a range from 190 is caught too.
        if (r.end > reach) {
            reach = r.end;
            owner = r.track;
        }
    }
    bool all = true;
    for (auto& t : tracks)
        if (t->refused) {
            t->samples.clear();
            all = false;
        }
    return all;
}
