/*
 * Media bytes go to disk as samples arrive, while the movie box that indexes them is built in
 * memory from the track list and written last. For a new file, Create lays down the file type box
 * and an open media data header, WriteSample appends behind it, and Close patches the header and
 * adds the movie box. For a file that was read, new samples wait in a side file and Close hands
 * changes to Commit. The first failure is kept in m_failure and blocks later sample writes, so
 * Close must still run to leave a finished file.
 */
#include "liveencoder/lib/mp4/CMp4File.h"

#include "engine/base/ByteOrder.h"
#include "liveencoder/base/LiveLog.h"
#include "liveencoder/lib/mp4/Mp4Io.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include <cerrno>
#include <csignal>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Past a file-size limit the kernel would end the process; a failed write is the answer wanted.
void IgnoreFileSizeSignal() {
    // The signal setting belongs to the whole process, so one call is enough. With the signal
    // ignored, a write past the limit returns an error that Mp4WriteFully can report.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGXFSZ, SIG_IGN); });
}

// Boxes are built in a byte vector; Begin/End patch the 32-bit size.
struct BoxWriter {
    // Positions in this buffer are kept as indexes, not pointers, because each append may move the
    // storage.
    std::vector<uint8_t> b;
    // Returns the index of the size field, which holds 0 until that index is passed to End. The
    // type must supply at least four characters.
    size_t Begin(const char* type) {
        size_t at = b.size();
        AppendBE32(b, 0);
        b.insert(b.end(), type, type + 4);
        return at;
    }
    // The version takes the top byte and the flags the low 24 bits: version 1 with flags 7 gives
    // 0x01000007.
    size_t BeginFull(const char* type, uint8_t version, uint32_t flags) {
        size_t at = Begin(type);
        U32((static_cast<uint32_t>(version) << 24) | (flags & 0xFFFFFF));
        return at;
    }
    // The size runs from the size field to the current end of the buffer, so an empty box gets 8.
    // Nested boxes must therefore be ended innermost first, before anything is appended that
    // belongs to the parent.
    void End(size_t at) { PutBE32(&b[at], static_cast<uint32_t>(b.size() - at)); }
    void U8(uint32_t v) { b.push_back(static_cast<uint8_t>(v)); }
    void U16(uint32_t v) { AppendBE16(b, static_cast<uint16_t>(v)); }
    void U24(uint32_t v) {
        U8(v >> 16);
        U16(v & 0xFFFF);
    }
    void U32(uint32_t v) { AppendBE32(b, v); }
    void U64(uint64_t v) {
        U32(static_cast<uint32_t>(v >> 32));
        U32(static_cast<uint32_t>(v));
    }
    void Zeros(size_t n) { b.insert(b.end(), n, 0); }
    void Bytes(const std::vector<uint8_t>& v) { b.insert(b.end(), v.begin(), v.end()); }
    void Text(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
    void Matrix() {
        // Identity transform: the first two diagonal values are 1.0 in 16.16 fixed point, the last
        // is 1.0 in 2.30.
        const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
        for (uint32_t v : m) U32(v);
    }
};

// MPEG-4 descriptor: tag, length in 7-bit groups, body.
void AppendDescriptor(std::vector<uint8_t>& out, uint8_t tag, const std::vector<uint8_t>& body) {
    out.push_back(tag);
    size_t n = body.size();
    uint8_t groups[4];
    int count = 0;
    // Groups are collected lowest first, and the loop runs at least once so that an empty body
    // still gets a length byte.
    do {
        groups[count++] = static_cast<uint8_t>(n & 0x7F);
        n >>= 7;
    } while (n && count < 4);
    // Written highest group first, with the top bit set on all but the last. A body of 200 bytes
    // gives groups 0x48 and 0x01, written as 0x81 0x48.
    for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(groups[i] | (i ? 0x80 : 0)));
    out.insert(out.end(), body.begin(), body.end());
}

// Built from the inside out, because each descriptor's length comes before its body and the body
// must be complete first.
std::vector<uint8_t> EsDescriptor(const Mp4Track& t) {
    std::vector<uint8_t> dcd;
    dcd.push_back(t.objectType);
    // The stream type fills the upper six bits and the lowest bit is reserved as 1, so stream type
    // 5 gives 0x15.
    dcd.push_back(static_cast<uint8_t>((t.streamType << 2) | 1));
    dcd.insert(dcd.end(), {0, 0, 0});
    AppendBE32(dcd, t.maxBitrate);
    AppendBE32(dcd, t.avgBitrate);
    // The decoder configuration is optional; without it the descriptor is left out rather than
    // written empty.
    if (!t.esConfig.empty()) AppendDescriptor(dcd, 0x05, t.esConfig);
    std::vector<uint8_t> es;
    AppendBE16(es, 0);
    es.push_back(0);
    AppendDescriptor(es, 0x04, dcd);
    // Predefined sync layer setting 2 is the one reserved for MP4 files.
    AppendDescriptor(es, 0x06, {0x02});
    std::vector<uint8_t> out;
    AppendDescriptor(out, 0x03, es);
    return out;
}

// Fixed part shared by the video sample entries. The codec box must follow directly, so the field
// widths here have to add up exactly.
void VisualEntryHead(BoxWriter& w, const Mp4Track& t) {
    w.Zeros(6);
    w.U16(1);
    w.Zeros(16);
    w.U16(t.width);
    w.U16(t.height);
    // Horizontal and vertical resolution, 72 dpi in 16.16 fixed point.
    w.U32(0x00480000);
    w.U32(0x00480000);
    w.U32(0);
    w.U16(1);
    w.Zeros(32);
    w.U16(0x0018);
    w.U16(0xFFFF);
}

void AudioEntryHead(BoxWriter& w, const Mp4Track& t) {
    w.Zeros(6);
    w.U16(1);
    w.Zeros(8);
    w.U16(t.channels);
    w.U16(16);
    w.U32(0);
    // The rate is 16.16 fixed point, so just 16 bits are left for whole hertz. 44100 is written as
    // 0xAC440000, while 96000 does not fit and is written as 0; the media header still carries the
    // full time scale.
    w.U32(t.timeScale <= 0xFFFF ? t.timeScale << 16 : 0);
}

// An entry kept as raw bytes is copied unchanged and wins over the other fields. Otherwise the
// format picks the layout, and a format without a branch here yields a bare 8-byte box.
void SampleEntry(BoxWriter& w, const Mp4Track& t) {
    if (!t.rawEntry.empty()) {
        w.Bytes(t.rawEntry);
        return;
    }
    size_t e = w.Begin(t.format.c_str());
    if (t.format == "mp4v" || t.format == "mp4a") {
        if (t.format == "mp4v")
            VisualEntryHead(w, t);
        else
            AudioEntryHead(w, t);
        size_t d = w.BeginFull("esds", 0, 0);
        w.Bytes(EsDescriptor(t));
        w.End(d);
    } else if (t.format == "s263") {
        VisualEntryHead(w, t);
        size_t d = w.Begin("d263");
        w.Text("orvt");
        w.U8(0);
        w.U8(t.h263Level);
        w.U8(t.h263Profile);
        if (t.avgBitrate || t.maxBitrate) {
            size_t r = w.Begin("bitr");
            w.U32(t.avgBitrate);
            w.U32(t.maxBitrate);
            w.End(r);
        }
        w.End(d);
    } else if (t.format == "avc1") {
        VisualEntryHead(w, t);
        size_t d = w.Begin("avcC");
        w.U8(1);
        w.U8(t.avcProfile);
        w.U8(t.avcCompat);
        w.U8(t.avcLevel);
        // The upper six bits are reserved as ones and the lower two hold the length size minus
        // one, so 4-byte NAL lengths give 0xFF.
        w.U8(0xFC | ((t.avcLengthSize - 1) & 3));
        // Three reserved one bits, then a five-bit count: a single parameter set gives 0xE1.
        w.U8(0xE0 | (t.sps.size() & 0x1F));
        for (const auto& s : t.sps) {
            w.U16(static_cast<uint32_t>(s.size()));
            w.Bytes(s);
        }
        w.U8(static_cast<uint32_t>(t.pps.size() & 0xFF));
        for (const auto& p : t.pps) {
            w.U16(static_cast<uint32_t>(p.size()));
            w.Bytes(p);
        }
        w.End(d);
    } else if (t.format == "samr" || t.format == "sawb") {
        AudioEntryHead(w, t);
        size_t d = w.Begin("damr");
        w.Text("orvt");
        w.U8(0);
        w.U16(t.amrModeSet);
        w.U8(0);
        // One AMR frame per sample is declared.
        w.U8(1);
        w.End(d);
    } else if (t.format == "rtp ") {
        w.Zeros(6);
        w.U16(1);
        // Hint track version and highest compatible version, both 1.
        w.U16(1);
        w.U16(1);
        w.U32(t.maxPacketSize);
        size_t d = w.Begin("tims");
        w.U32(t.timeScale);
        w.End(d);
    }
    w.End(e);
}

// A run of samples that lie back to back in the file.
struct Chunk {
    uint64_t offset;
    uint32_t count;
};

// Chunks are not stored but derived from sample offsets: a sample that starts where the previous
// one ends joins its chunk. Samples of 100 bytes at 0, 50 at 100 and 10 at 400 give chunks {0, 2}
// and {400, 1}. Data of another track in between thus starts a new chunk.
std::vector<Chunk> ChunksOf(const Mp4Track& t) {
    std::vector<Chunk> chunks;
    for (size_t i = 0; i < t.samples.size(); ++i) {
        const Mp4Sample& s = t.samples[i];
        if (i && t.samples[i - 1].offset + t.samples[i - 1].size == s.offset) {
            ++chunks.back().count;
        } else {
            chunks.push_back({s.offset, 1});
        }
    }
    return chunks;
}

// The shift is added to every chunk offset for the case that the media data ends up elsewhere in
// the file. The caller must pass co64 when a shifted offset exceeds 32 bits, since the short table
// keeps just the low half.
void SampleTable(BoxWriter& w, const Mp4Track& t, int64_t shift, bool co64) {
    size_t stbl = w.Begin("stbl");
    size_t d = w.BeginFull("stsd", 0, 0);
    w.U32(1);
    SampleEntry(w, t);
    w.End(d);

    // Equal neighbouring durations share one entry: 40, 40, 40, 20 becomes (3, 40) and (1, 20).
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (const Mp4Sample& s : t.samples) {
        if (!runs.empty() && runs.back().second == s.duration)
            ++runs.back().first;
        else
            runs.push_back({1, s.duration});
    }
    d = w.BeginFull("stts", 0, 0);
    w.U32(static_cast<uint32_t>(runs.size()));
    for (auto& r : runs) {
        w.U32(r.first);
        w.U32(r.second);
    }
    w.End(d);

    // Without this table, readers take composition time as equal to decoding time, so it is left
    // out when every offset is zero.
    bool offsets =
        std::any_of(t.samples.begin(), t.samples.end(), [](const Mp4Sample& s) { return s.renderingOffset != 0; });
    if (offsets) {
        std::vector<std::pair<uint32_t, int32_t>> cruns;
        for (const Mp4Sample& s : t.samples) {
            if (!cruns.empty() && cruns.back().second == s.renderingOffset)
                ++cruns.back().first;
            else
                cruns.push_back({1, s.renderingOffset});
        }
        // Version 1 declares the offsets as signed; under version 0 a negative one would be read
        // as a huge positive value.
        bool negative = std::any_of(cruns.begin(), cruns.end(), [](auto& r) { return r.second < 0; });
        d = w.BeginFull("ctts", negative ? 1 : 0, 0);
        w.U32(static_cast<uint32_t>(cruns.size()));
        for (auto& r : cruns) {
            w.U32(r.first);
            w.U32(static_cast<uint32_t>(r.second));
        }
        w.End(d);
    }

    bool allSync = std::all_of(t.samples.begin(), t.samples.end(), [](const Mp4Sample& s) { return s.sync; });
    // A missing table means that every sample is a sync sample. It must therefore be written, with
    // a count of 0, even when no sample is one.
    if (!allSync) {
        d = w.BeginFull("stss", 0, 0);
        uint32_t n = 0;
        for (const Mp4Sample& s : t.samples) n += s.sync;
        w.U32(n);
        for (size_t i = 0; i < t.samples.size(); ++i)
            if (t.samples[i].sync) w.U32(static_cast<uint32_t>(i + 1));
        w.End(d);
    }

    // always a list: some players take a constant size as one sample per chunk
    d = w.BeginFull("stsz", 0, 0);
    // A common size of 0 tells the reader that a list of sizes follows.
    w.U32(0);
    w.U32(static_cast<uint32_t>(t.samples.size()));
    for (const Mp4Sample& s : t.samples) w.U32(s.size);
    w.End(d);

    std::vector<Chunk> chunks = ChunksOf(t);
    d = w.BeginFull("stsc", 0, 0);
    // The number of entries is known after the loop, so its place is remembered and patched.
    size_t countAt = w.b.size();
    w.U32(0);
    uint32_t entries = 0, last = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        // An entry holds until the next one, so a chunk is listed when its sample count differs
        // from the one before. Counts 2, 2, 1 give entries for chunk 1 with 2 samples and chunk 3
        // with 1.
        if (chunks[i].count == last) continue;
        last = chunks[i].count;
        w.U32(static_cast<uint32_t>(i + 1));
        w.U32(last);
        // Index of the sample description, which must stay 1 as the description box holds a single
        // entry.
        w.U32(1);
        ++entries;
    }
    PutBE32(&w.b[countAt], entries);
    w.End(d);

    d = w.BeginFull(co64 ? "co64" : "stco", 0, 0);
    w.U32(static_cast<uint32_t>(chunks.size()));
    for (const Chunk& c : chunks) {
        // Added as signed numbers, so a negative shift moves offsets down.
        uint64_t at = static_cast<uint64_t>(static_cast<int64_t>(c.offset) + shift);
        if (co64)
            w.U64(at);
        else
            w.U32(static_cast<uint32_t>(at));
    }
    w.End(d);
    w.End(stbl);
}

// The 128-bit product keeps long durations from overflowing before the division. The result is
// rounded down: 1024 units at 44100 become 23 at 1000. A zero source scale gives 0 instead of a
// division by zero.
uint64_t Rescale(uint64_t v, uint32_t from, uint32_t to) {
    if (!from) return 0;
    return static_cast<uint64_t>((static_cast<unsigned __int128>(v) * to) / from);
}

// A track's length in the movie: its edits when it has them, else its media.
uint64_t TrackMovieDuration(const Mp4Track& t, uint32_t movieScale) {
    if (t.edits.empty()) return Rescale(t.mediaDuration(), t.timeScale, movieScale);
    uint64_t d = 0;
    // Edit durations are already in movie time units, so they are summed without Rescale.
    for (const Mp4Edit& e : t.edits) d += e.duration;
    return d;
}

void WriteIods(BoxWriter& w, const CMp4File& f) {
    size_t d = w.BeginFull("iods", 0, 0);
    // A descriptor already present is written back as it stands, and the profile levels below are
    // then not used.
    if (!f.iodsDescriptor.empty()) {
        w.Bytes(f.iodsDescriptor);
    } else {
        // The first two bytes hold a ten-bit descriptor ID of 1, two cleared flags and four
        // reserved one bits, together 0x004F.
        std::vector<uint8_t> body = {0x00,
                                     0x4F,
                                     f.odProfileLevel,
                                     f.sceneProfileLevel,
                                     f.audioProfileLevel,
                                     f.videoProfileLevel,
                                     f.graphicsProfileLevel};
        for (auto& t : f.tracks) {
            // Hint tracks and other kinds are not listed as elementary streams.
            if (t->handler != "vide" && t->handler != "soun") continue;
            std::vector<uint8_t> ref;
            AppendBE32(ref, t->id);
            AppendDescriptor(body, 0x0E, ref);
        }
        std::vector<uint8_t> out;
        AppendDescriptor(out, 0x10, body);
        w.Bytes(out);
    }
    w.End(d);
}

void WriteTrak(BoxWriter& w, const Mp4Track& t, uint32_t movieScale, int64_t shift, bool co64) {
    size_t trak = w.Begin("trak");
    uint64_t media = t.mediaDuration();
    uint64_t movie = TrackMovieDuration(t, movieScale);
    // One decision for both headers: if either the media or the movie duration needs 64 bits, the
    // track header and the media header both use version 1.
    bool big64 = media > 0xFFFFFFFFULL || movie > 0xFFFFFFFFULL;
    // Flags 7 mark the track as enabled, used in the movie and used in the preview.
    size_t d = w.BeginFull("tkhd", big64 ? 1 : 0, 7);
    if (big64) {
        w.U64(0);
        w.U64(0);
        w.U32(t.id);
        w.U32(0);
        w.U64(movie);
    } else {
        w.U32(0);
        w.U32(0);
        w.U32(t.id);
        w.U32(0);
        w.U32(static_cast<uint32_t>(movie));
    }
    w.Zeros(8);
    w.U16(0);
    w.U16(0);
    // Volume in 8.8 fixed point: 1.0 for sound, 0 for the rest.
    w.U16(t.handler == "soun" ? 0x0100 : 0);
    w.U16(0);
    w.Matrix();
    // Display size in 16.16 fixed point, so a width of 640 is written as 0x02800000.
    w.U32(static_cast<uint32_t>(t.width) << 16);
    w.U32(static_cast<uint32_t>(t.height) << 16);
    w.End(d);
    if (!t.edits.empty()) {
        // The version applies to the whole list, so one edit that is too large widens every entry.
        bool wide = false;
        for (const Mp4Edit& e : t.edits)
            wide = wide || e.duration > 0xFFFFFFFFULL || e.mediaTime > INT32_MAX || e.mediaTime < INT32_MIN;
        size_t edts = w.Begin("edts");
        size_t l = w.BeginFull("elst", wide ? 1 : 0, 0);
        w.U32(static_cast<uint32_t>(t.edits.size()));
        for (const Mp4Edit& e : t.edits) {
            if (wide) {
                w.U64(e.duration);
                w.U64(static_cast<uint64_t>(e.mediaTime));
            } else {
                w.U32(static_cast<uint32_t>(e.duration));
                // A media time of -1, which marks an empty edit, becomes 0xFFFFFFFF and still
                // reads as -1.
                w.U32(static_cast<uint32_t>(e.mediaTime));
            }
            w.U32(e.rate);
        }
        w.End(l);
        w.End(edts);
    }
    // Links a hint track to the media track whose packets it describes; 0 stands for no link.
    if (t.hintRef) {
        size_t tref = w.Begin("tref");
        size_t h = w.Begin("hint");
        w.U32(t.hintRef);
        w.End(h);
        w.End(tref);
    }
    size_t mdia = w.Begin("mdia");
    d = w.BeginFull("mdhd", big64 ? 1 : 0, 0);
    if (big64) {
        w.U64(0);
        w.U64(0);
        w.U32(t.timeScale);
        w.U64(media);
    } else {
        w.U32(0);
        w.U32(0);
        w.U32(t.timeScale);
        w.U32(static_cast<uint32_t>(media));
    }
    w.U16(0x55C4);  // "und"
    w.U16(0);
    w.End(d);
    d = w.BeginFull("hdlr", 0, 0);
    w.U32(0);
    w.Text(t.handler);
    w.Zeros(12);
    w.Text(t.handler == "vide" ? "VideoHandler" : t.handler == "soun" ? "SoundHandler" : "HintHandler");
    w.U8(0);
    w.End(d);
    size_t minf = w.Begin("minf");
    if (t.handler == "vide") {
        d = w.BeginFull("vmhd", 0, 1);
        w.Zeros(8);
    } else if (t.handler == "soun") {
        d = w.BeginFull("smhd", 0, 0);
        w.Zeros(4);
    } else if (t.handler == "hint") {
        d = w.BeginFull("hmhd", 0, 0);
        w.U16(t.maxPacketSize);
        w.U16(t.maxPacketSize);
        w.Zeros(12);
    } else {
        d = w.BeginFull("nmhd", 0, 0);
    }
    w.End(d);
    size_t dinf = w.Begin("dinf");
    d = w.BeginFull("dref", 0, 0);
    w.U32(1);
    // Flag 1 says the media lies in this same file, so the box carries no location string.
    size_t u = w.BeginFull("url ", 0, 1);
    w.End(u);
    w.End(d);
    w.End(dinf);
    SampleTable(w, t, shift, co64);
    w.End(minf);
    w.End(mdia);
    if (!t.sdp.empty()) {
        size_t udta = w.Begin("udta");
        size_t hnti = w.Begin("hnti");
        size_t s = w.Begin("sdp ");
        w.Text(t.sdp);
        w.End(s);
        w.End(hnti);
        w.End(udta);
    }
    w.End(trak);
}

// Here "sdp " is a plain four-byte format code followed by the text, not a box with its own size
// as in WriteTrak.
void WriteMovieHnti(BoxWriter& w, const std::string& sdp) {
    size_t hnti = w.Begin("hnti");
    size_t r = w.Begin("rtp ");
    w.Text("sdp ");
    w.Text(sdp);
    w.End(r);
    w.End(hnti);
}

void WriteMovieUdta(BoxWriter& w, const std::string& tool, const std::string& sdp) {
    if (tool.empty() && sdp.empty()) return;
    size_t udta = w.Begin("udta");
    if (!sdp.empty()) WriteMovieHnti(w, sdp);
    if (!tool.empty()) {
        size_t meta = w.BeginFull("meta", 0, 0);
        size_t d = w.BeginFull("hdlr", 0, 0);
        w.U32(0);
        w.Text("mdir");
        w.Text("appl");
        w.Zeros(8);
        w.U8(0);
        w.End(d);
        size_t ilst = w.Begin("ilst");
        size_t too = w.Begin("\xA9too");
        size_t data = w.Begin("data");
        // Type 1 marks the value as UTF-8 text; the zero after it is the locale.
        w.U32(1);
        w.U32(0);
        w.Text(tool);
        w.End(data);
        w.End(too);
        w.End(ilst);
        w.End(meta);
    }
    w.End(udta);
}

// Both hooks are shared by all files in the process and do nothing while null.
CMp4File::StepHook g_stepHook = nullptr;
CMp4File::WriteHook g_writeHook = nullptr;

}  // namespace

// Box sizes are relative to the box itself, so the finished bytes can be appended at whatever
// position the output has reached.
void Mp4WriteNewTrak(std::vector<uint8_t>& out, const Mp4Track& t, uint32_t movieScale, int64_t shift, bool co64) {
    BoxWriter w;
    WriteTrak(w, t, movieScale, shift, co64);
    out.insert(out.end(), w.b.begin(), w.b.end());
}

void Mp4WriteIods(std::vector<uint8_t>& out, const CMp4File& f) {
    BoxWriter w;
    WriteIods(w, f);
    out.insert(out.end(), w.b.begin(), w.b.end());
}

void Mp4WriteMovieHnti(std::vector<uint8_t>& out, const std::string& sdp) {
    BoxWriter w;
    WriteMovieHnti(w, sdp);
    out.insert(out.end(), w.b.begin(), w.b.end());
}

void Mp4Step(const char* step) {
    if (g_stepHook) g_stepHook(step);
}

void CMp4File::SetStepHook(StepHook hook) { g_stepHook = hook; }

// Reports a write to the hook and does not touch the file itself.
void Mp4InPlaceWrite(int fd, uint64_t offset, const void* p, size_t n) {
    if (g_writeHook) g_writeHook(fd, offset, p, n);
}

void CMp4File::SetWriteHook(WriteHook hook) { g_writeHook = hook; }

// Writes all n bytes at offset; false with the reason (and how much was taken in *done).
bool Mp4WriteFully(int fd, uint64_t offset, const void* p, size_t n, std::string* error, uint64_t* done) {
    const auto* b = static_cast<const uint8_t*>(p);
    size_t at = 0;
    while (at < n) {
        // A write may take fewer bytes than asked, for instance when the disk fills up, so the
        // loop goes on from where it stopped.
        ssize_t w = ::pwrite(fd, b + at, n - at, static_cast<off_t>(offset + at));
        if (w < 0 && errno == EINTR) continue;
        // A result of 0 counts as failure, as the loop could otherwise run forever. The error
        // pointer must be valid; done may be null.
        if (w <= 0) {
            *error = w < 0 ? std::strerror(errno) : "nothing could be written";
            if (done) *done = at;
            return false;
        }
        at += static_cast<size_t>(w);
    }
    if (done) *done = at;
    return true;
}

// Opens a file of our own name only: no symbolic link followed, nothing but a regular file, and a FIFO
// without a reader does not block. -1 with the reason.
int Mp4OpenRegular(const std::string& name, int flags, std::string* error) {
    IgnoreFileSizeSignal();
    // The non-blocking flag serves the open alone and is cleared before the descriptor is
    // returned. The mode matters when the flags ask for creation.
    int fd = ::open(name.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        // Saved first, because the lstat call below may overwrite errno.
        int code = errno;
        struct stat st {};
        bool exists = ::lstat(name.c_str(), &st) == 0;
        if (exists && S_ISLNK(st.st_mode))
            *error = "it is a symbolic link";
        else if (exists && !S_ISREG(st.st_mode))
            *error = "it is not a regular file";
        else
            *error = std::strerror(code);
        return -1;
    }
    struct stat st {};
    // Checks the opened descriptor rather than the name, which could refer to something else by
    // now.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "it is not a regular file";
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, 0);
    return fd;
}

// Closes descriptors but writes nothing. A created file destroyed without Close has no movie box.
CMp4File::~CMp4File() {
    if (m_fd >= 0) ::close(m_fd);
    if (m_sideFd >= 0) ::close(m_sideFd);
}

// Keeps and logs the first reason; later ones are mostly consequences of it. The result is false
// so that callers can return it directly.
bool CMp4File::Fail(const std::string& what) {
    if (m_failure.empty()) {
        m_failure = what;
        LogError("can't write file %s - %s", name.c_str(), what.c_str());
    }
    return false;
}

bool CMp4File::WriteAt(uint64_t offset, const void* p, size_t n) {
    if (!m_failure.empty()) return false;
    std::string error;
    uint64_t done = 0;
    if (Mp4WriteFully(m_fd, offset, p, n, &error, &done)) return true;
    // Counts the part that was taken before the failure. CloseCreated uses this mark as the space
    // it can rely on.
    m_goodEnd = std::max(m_goodEnd, offset + done);
    return Fail(error);
}

bool CMp4File::Create(const std::string& fileName, const std::string& major, uint32_t minor,
                      const std::vector<std::string>& compatible, bool iods) {
    name = fileName;
    majorBrand = major;
    minorVersion = minor;
    compatibleBrands = compatible;
    withIods = iods;
    std::string error;
    // not truncated before it is known to be a regular file of its own name
    m_fd = Mp4OpenRegular(fileName, O_RDWR | O_CREAT, &error);
    if (m_fd < 0 || ::ftruncate(m_fd, 0) != 0) {
        // When the open itself failed, the reason is already set and errno may be stale.
        if (m_fd >= 0) error = std::strerror(errno);
        LogError("can't create file %s - %s", fileName.c_str(), error.c_str());
        return false;
    }
    m_writing = true;
    BoxWriter w;
    size_t f = w.Begin("ftyp");
    w.Text(major);
    w.U32(minor);
    for (const std::string& b : compatible) w.Text(b);
    w.End(f);
    // room for a 64-bit media data header: "free" now, folded into mdat at Close when needed
    size_t fr = w.Begin("free");
    w.End(fr);
    // Left open on purpose: the size stays 0 until CloseCreated knows it.
    w.Begin("mdat");
    // Points at the free box, 8 bytes of it plus 8 of media data header before the samples. With
    // two compatible brands the file type box takes 24 bytes, so this is 24 and the first sample
    // lands at 40.
    m_mdatStart = w.b.size() - 16;
    if (!WriteAt(0, w.b.data(), w.b.size())) return false;
    m_writePos = w.b.size();
    m_goodEnd = m_writePos;
    m_mdatOpen = true;
    return true;
}

// Returns null for an unknown ID. The track stays owned by the list, and the pointer remains valid
// while other tracks are added, until the track is deleted.
Mp4Track* CMp4File::Track(MP4TrackId id) {
    for (auto& t : tracks)
        if (t->id == id) return t.get();
    return nullptr;
}

Mp4Track* CMp4File::AddTrack(const std::string& handler, uint32_t scale) {
    if (!m_writing || !scale) return nullptr;
    auto t = std::make_unique<Mp4Track>();
    MP4TrackId id = 1;
    // One above the highest ID in use, so tracks 1 and 3 are followed by 4 and the gap is not
    // filled.
    for (auto& o : tracks) id = std::max(id, o->id + 1);
    t->id = id;
    t->handler = handler;
    t->timeScale = scale;
    tracks.push_back(std::move(t));
    m_structureChanged = true;
    return tracks.back().get();
}

// Removes the track from the list; sample bytes already written stay where they are.
bool CMp4File::DeleteTrack(MP4TrackId id) {
    for (size_t i = 0; i < tracks.size(); ++i)
        if (tracks[i]->id == id) {
            if (!tracks[i]->original.empty()) m_structureChanged = true;
            tracks.erase(tracks.begin() + static_cast<long>(i));
            return true;
        }
    return false;
}

bool CMp4File::WriteSample(MP4TrackId id, const uint8_t* bytes, uint32_t length, uint64_t duration,
                           int64_t renderingOffset, bool sync) {
    Mp4Track* t = Track(id);
    // Durations are stored in 32 bits, so longer ones are refused. An empty sample may come with a
    // null pointer.
    if (!t || !m_writing || (length && !bytes) || duration > 0xFFFFFFFFULL || !m_failure.empty()) return false;
    Mp4Sample s;
    s.size = length;
    s.duration = static_cast<uint32_t>(duration);
    s.renderingOffset = static_cast<int32_t>(renderingOffset);
    s.sync = sync;
    if (m_read) {
        if (t->refused) return false;
        // Checked before writing, so the side file stays within its limit.
        if (m_sideSize + length > m_sideLimit) return Fail("the new data would outgrow the file");
        if (m_sideFd < 0) {
            // unnamed, beside the file, so that nothing shows on disk before Close
            const size_t slash = name.rfind('/');
            const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
            m_sideFd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            // Not every file system supports unnamed files. The fallback creates a named one and
            // unlinks it at once; the open descriptor keeps the data alive.
            if (m_sideFd < 0) {
                std::string pattern = dir + "/.orv-new-XXXXXX";
                m_sideFd = ::mkostemp(pattern.data(), O_CLOEXEC);
                if (m_sideFd >= 0) ::unlink(pattern.c_str());
            }
            if (m_sideFd < 0) return Fail(std::string("can't make room for new data: ") + std::strerror(errno));
        }
        std::string error;
        uint64_t done = 0;
        if (length && !Mp4WriteFully(m_sideFd, m_sideSize, bytes, length, &error, &done)) {
            // Cuts off the partial sample so that the side file again ends at m_sideSize.
            if (ftruncate(m_sideFd, static_cast<off_t>(m_sideSize)) != 0) {
            }
            return Fail(error);
        }
        s.offset = m_sideSize;  // placed at Close
        // Until then the offset counts from the start of the side file, and this flag tells
        // ReadSampleBytes which file to read.
        s.side = true;
        m_sideSize += length;
        if (!t->original.empty()) t->grown = true;
        t->samples.push_back(s);
        m_structureChanged = true;
        return true;
    }
    if (length && !WriteAt(m_writePos, bytes, length)) {
        // no half sample is kept
        if (ftruncate(m_fd, static_cast<off_t>(m_writePos)) != 0) {
        }
        return false;
    }
    // The sample is recorded after its bytes are on disk, so the table does not point at data that
    // was not written.
    s.offset = m_writePos;
    t->samples.push_back(s);
    m_writePos += length;
    m_goodEnd = std::max(m_goodEnd, m_writePos);
    return true;
}

// Succeeds when the full length was read; a file that ends early gives false and may leave the
// output partly filled.
bool CMp4File::ReadBytes(uint64_t offset, uint8_t* out, uint32_t length) {
    if (m_fd < 0) return false;
    uint32_t at = 0;
    while (at < length) {
        ssize_t r = ::pread(m_fd, out + at, length - at, static_cast<off_t>(offset + at));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        at += static_cast<uint32_t>(r);
    }
    return true;
}

bool CMp4File::ReadSampleBytes(const Mp4Sample& s, uint8_t* out) {
    if (!s.size) return true;
    if (s.side) {
        if (m_sideFd < 0) return false;
        // One read must deliver the whole sample; a short one counts as failure.
        return ::pread(m_sideFd, out, s.size, static_cast<off_t>(s.offset)) == static_cast<ssize_t>(s.size);
    }
    return ReadBytes(s.offset, out, s.size);
}

std::vector<uint8_t> CMp4File::BuildMoov(int64_t shift, bool co64) {
    BoxWriter w;
    size_t moov = w.Begin("moov");
    uint64_t movieDuration = 0;
    // The movie lasts as long as its longest track.
    for (auto& t : tracks) movieDuration = std::max(movieDuration, TrackMovieDuration(*t, timeScale));
    bool big = movieDuration > 0xFFFFFFFFULL;
    size_t d = w.BeginFull("mvhd", big ? 1 : 0, 0);
    if (big) {
        w.U64(0);
        w.U64(0);
        w.U32(timeScale);
        w.U64(movieDuration);
    } else {
        w.U32(0);
        w.U32(0);
        w.U32(timeScale);
        w.U32(static_cast<uint32_t>(movieDuration));
    }
    w.U32(0x00010000);
    w.U16(0x0100);
    w.Zeros(10);
    w.Matrix();
    w.Zeros(24);
    MP4TrackId next = 1;
    // The next free ID must lie above every ID in use.
    for (auto& t : tracks) next = std::max(next, t->id + 1);
    w.U32(next);
    w.End(d);
    if (withIods) WriteIods(w, *this);
    for (auto& tp : tracks) WriteTrak(w, *tp, timeScale, shift, co64);
    WriteMovieUdta(w, tool, movieSdp);
    w.End(moov);
    return w.b;
}

bool CMp4File::CloseCreated() {
    bool ok = m_failure.empty();
    if (!ok) {
        // Keep what the file took: drop the last samples until the movie box fits below the point
        // where writing failed, so that the file stays readable.
        for (int round = 0; round < 8; ++round) {
            // Each round moves the write position to the end of the last sample kept and tests
            // whether the movie box fits behind it. Dropping samples also changes the size of that
            // box, hence the repetition.
            uint64_t end = m_mdatStart + 16;
            for (auto& t : tracks)
                for (const Mp4Sample& s : t->samples) end = std::max(end, s.offset + s.size);
            m_writePos = end;
            uint64_t need = m_writePos + BuildMoov(0, false).size();
            if (need <= m_goodEnd) break;
            // Highest end a sample may have. With 1,000,000 good bytes and a movie box of 20,000,
            // samples ending beyond 980,000 go. If the box alone is larger than the good space,
            // the limit is 0 and every sample with data is dropped.
            uint64_t limit = m_goodEnd > need - m_writePos ? m_goodEnd - (need - m_writePos) : 0;
            for (auto& t : tracks)
                while (!t->samples.empty() && t->samples.back().offset + t->samples.back().size > limit)
                    t->samples.pop_back();
        }
        if (ftruncate(m_fd, static_cast<off_t>(m_writePos)) != 0) {
        }
    }
    uint64_t size = m_writePos - m_mdatStart;  // with the 16 bytes of room
    uint8_t head[16] = {};
    // The short form keeps the free box and leaves it out of the media data size: 1000 sample
    // bytes make 1016 in total, written as 8 and 1008.
    if (size - 8 <= 0xFFFFFFFFULL) {
        PutBE32(head, 8);
        std::memcpy(head + 4, "free", 4);
        PutBE32(head + 8, static_cast<uint32_t>(size - 8));
        std::memcpy(head + 12, "mdat", 4);
    } else {
        // Size 1 announces a 64-bit size after the type. This header fills the 16 bytes that the
        // two short ones took, so the samples and their offsets do not move.
        PutBE32(head, 1);
        std::memcpy(head + 4, "mdat", 4);
        PutBE32(head + 8, static_cast<uint32_t>(size >> 32));
        PutBE32(head + 12, static_cast<uint32_t>(size));
    }
    uint64_t end = 0;
    for (auto& t : tracks)
        for (const Mp4Sample& s : t->samples) end = std::max(end, s.offset + s.size);
    // The end of the last sample bounds all chunk offsets, so it decides whether they need 64
    // bits.
    std::vector<uint8_t> moov = BuildMoov(0, end > 0xFFFFFFFFULL);
    std::string error;
    // Mp4WriteFully is called directly because WriteAt refuses everything after a failure, and the
    // shortened file must still be finished here.
    bool written = Mp4WriteFully(m_fd, m_mdatStart, head, 16, &error, nullptr) &&
                   Mp4WriteFully(m_fd, m_writePos, moov.data(), moov.size(), &error, nullptr) &&
                   ftruncate(m_fd, static_cast<off_t>(m_writePos + moov.size())) == 0;
    if (written && ok) return true;
    if (written) return false;  // readable, but not all that was given
    if (ok) Fail(error);
    // nothing readable can be kept
    ::close(m_fd);
    // Tells Close that the descriptor is already gone.
    m_fd = -1;
    if (::unlink(name.c_str()) == 0) LogError("removed %s: its movie box could not be written", name.c_str());
    return false;
}

void CMp4File::Discard() {
    // For a file that was read, this makes Close skip Commit, so the changes are dropped. A newly
    // created file is still completed.
    if (m_read) m_writing = false;
    Close();
}

bool CMp4File::Close() {
    // A second call, or one on a file that was not opened, returns false.
    if (m_fd < 0) return false;
    bool ok = true;
    if (m_writing && !m_read)
        ok = CloseCreated();
    else if (m_writing && m_read && Changed())
        ok = Commit(name, false);
    // CloseCreated may have closed the file already. An error from closing counts as failure,
    // since some file systems report a lost write there.
    if (m_fd >= 0 && ::close(m_fd) != 0) ok = false;
    m_fd = -1;
    // The side file has no name, so closing it also frees its space.
    if (m_sideFd >= 0) ::close(m_sideFd);
    m_sideFd = -1;
    m_writing = false;
    return ok;
}
