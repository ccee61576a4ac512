#include "liveencoder/lib/mp4/CMp4File.h"

#include "engine/base/ByteOrder.h"
#include "liveencoder/base/LiveLog.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Boxes are built in a byte vector; Begin/End patch the 32-bit size.
struct BoxWriter {
    std::vector<uint8_t> b;
    size_t Begin(const char* type) {
        size_t at = b.size();
        AppendBE32(b, 0);
        b.insert(b.end(), type, type + 4);
        return at;
    }
    size_t BeginFull(const char* type, uint8_t version, uint32_t flags) {
        size_t at = Begin(type);
        U32((static_cast<uint32_t>(version) << 24) | (flags & 0xFFFFFF));
        return at;
    }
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
    do {
        groups[count++] = static_cast<uint8_t>(n & 0x7F);
        n >>= 7;
    } while (n && count < 4);
    for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(groups[i] | (i ? 0x80 : 0)));
    out.insert(out.end(), body.begin(), body.end());
}

std::vector<uint8_t> EsDescriptor(const Mp4Track& t) {
    std::vector<uint8_t> dcd;
    dcd.push_back(t.objectType);
    dcd.push_back(static_cast<uint8_t>((t.streamType << 2) | 1));
    dcd.insert(dcd.end(), {0, 0, 0});
    AppendBE32(dcd, t.maxBitrate);
    AppendBE32(dcd, t.avgBitrate);
    if (!t.esConfig.empty()) AppendDescriptor(dcd, 0x05, t.esConfig);
    std::vector<uint8_t> es;
    AppendBE16(es, 0);
    es.push_back(0);
    AppendDescriptor(es, 0x04, dcd);
    AppendDescriptor(es, 0x06, {0x02});
    std::vector<uint8_t> out;
    AppendDescriptor(out, 0x03, es);
    return out;
}

void VisualEntryHead(BoxWriter& w, const Mp4Track& t) {
    w.Zeros(6);
    w.U16(1);
    w.Zeros(16);
    w.U16(t.width);
    w.U16(t.height);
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
    w.U32(t.timeScale <= 0xFFFF ? t.timeScale << 16 : 0);
}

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
        w.U8(0xFC | ((t.avcLengthSize - 1) & 3));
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
        w.U8(1);
        w.End(d);
    } else if (t.format == "rtp ") {
        w.Zeros(6);
        w.U16(1);
        w.U16(1);
        w.U16(1);
        w.U32(t.maxPacketSize);
        size_t d = w.Begin("tims");
        w.U32(t.timeScale);
        w.End(d);
    }
    w.End(e);
}

struct Chunk {
    uint64_t offset;
    uint32_t count;
};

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

void SampleTable(BoxWriter& w, const Mp4Track& t, int64_t shift, bool co64) {
    size_t stbl = w.Begin("stbl");
    size_t d = w.BeginFull("stsd", 0, 0);
    w.U32(1);
    SampleEntry(w, t);
    w.End(d);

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
    if (!allSync) {
        d = w.BeginFull("stss", 0, 0);
        uint32_t n = 0;
        for (const Mp4Sample& s : t.samples) n += s.sync;
        w.U32(n);
        for (size_t i = 0; i < t.samples.size(); ++i)
            if (t.samples[i].sync) w.U32(static_cast<uint32_t>(i + 1));
        w.End(d);
    }

    d = w.BeginFull("stsz", 0, 0);
    bool uniform = !t.samples.empty() && std::all_of(t.samples.begin(), t.samples.end(),
                                                     [&](const Mp4Sample& s) { return s.size == t.samples[0].size; });
    w.U32(uniform ? t.samples[0].size : 0);
    w.U32(static_cast<uint32_t>(t.samples.size()));
    if (!uniform)
        for (const Mp4Sample& s : t.samples) w.U32(s.size);
    w.End(d);

    std::vector<Chunk> chunks = ChunksOf(t);
    d = w.BeginFull("stsc", 0, 0);
    size_t countAt = w.b.size();
    w.U32(0);
    uint32_t entries = 0, last = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (chunks[i].count == last) continue;
        last = chunks[i].count;
        w.U32(static_cast<uint32_t>(i + 1));
        w.U32(last);
        w.U32(1);
        ++entries;
    }
    PutBE32(&w.b[countAt], entries);
    w.End(d);

    d = w.BeginFull(co64 ? "co64" : "stco", 0, 0);
    w.U32(static_cast<uint32_t>(chunks.size()));
    for (const Chunk& c : chunks) {
        uint64_t at = static_cast<uint64_t>(static_cast<int64_t>(c.offset) + shift);
        if (co64)
            w.U64(at);
        else
            w.U32(static_cast<uint32_t>(at));
    }
    w.End(d);
    w.End(stbl);
}

uint64_t Rescale(uint64_t v, uint32_t from, uint32_t to) {
    if (!from) return 0;
    return static_cast<uint64_t>((static_cast<unsigned __int128>(v) * to) / from);
}

}  // namespace

CMp4File::~CMp4File() {
    if (m_file) std::fclose(m_file);
}

bool CMp4File::WriteAll(const void* p, size_t n) { return std::fwrite(p, 1, n, m_file) == n; }

bool CMp4File::Create(const std::string& fileName, const std::string& major, uint32_t minor,
                      const std::vector<std::string>& compatible, bool iods) {
    name = fileName;
    majorBrand = major;
    minorVersion = minor;
    compatibleBrands = compatible;
    withIods = iods;
    m_file = std::fopen(fileName.c_str(), "w+b");
    if (!m_file) {
        LogError("can't create file %s", fileName.c_str());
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
    w.Begin("mdat");
    m_mdatStart = w.b.size() - 16;
    if (!WriteAll(w.b.data(), w.b.size())) return false;
    m_writePos = w.b.size();
    m_mdatOpen = true;
    return true;
}

Mp4Track* CMp4File::Track(MP4TrackId id) {
    for (auto& t : tracks)
        if (t->id == id) return t.get();
    return nullptr;
}

Mp4Track* CMp4File::AddTrack(const std::string& handler, uint32_t scale) {
    if (!m_writing || !scale) return nullptr;
    auto t = std::make_unique<Mp4Track>();
    MP4TrackId id = 1;
    for (auto& o : tracks) id = std::max(id, o->id + 1);
    t->id = id;
    t->handler = handler;
    t->timeScale = scale;
    tracks.push_back(std::move(t));
    return tracks.back().get();
}

bool CMp4File::DeleteTrack(MP4TrackId id) {
    for (size_t i = 0; i < tracks.size(); ++i)
        if (tracks[i]->id == id) {
            tracks.erase(tracks.begin() + static_cast<long>(i));
            return true;
        }
    return false;
}

bool CMp4File::WriteSample(MP4TrackId id, const uint8_t* bytes, uint32_t length, uint64_t duration,
                           int64_t renderingOffset, bool sync) {
    Mp4Track* t = Track(id);
    if (!t || !m_writing || (length && !bytes) || duration > 0xFFFFFFFFULL) return false;
    if (!m_mdatOpen) {
        // a modified file: new samples go into a media data box of their own at the end
        m_mdatStart = m_writePos;
        if (fseeko(m_file, static_cast<off_t>(m_mdatStart), SEEK_SET) != 0) return false;
        BoxWriter w;
        size_t fr = w.Begin("free");
        w.End(fr);
        w.Begin("mdat");
        if (!WriteAll(w.b.data(), w.b.size())) return false;
        m_writePos = m_mdatStart + 16;
        m_mdatOpen = true;
    }
    if (fseeko(m_file, static_cast<off_t>(m_writePos), SEEK_SET) != 0) return false;
    if (length && !WriteAll(bytes, length)) return false;
    Mp4Sample s;
    s.offset = m_writePos;
    s.size = length;
    s.duration = static_cast<uint32_t>(duration);
    s.renderingOffset = static_cast<int32_t>(renderingOffset);
    s.sync = sync;
    t->samples.push_back(s);
    m_writePos += length;
    return true;
}

bool CMp4File::ReadBytes(uint64_t offset, uint8_t* out, uint32_t length) {
    if (!m_file) return false;
    if (fseeko(m_file, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    return std::fread(out, 1, length, m_file) == length;
}

std::vector<uint8_t> CMp4File::BuildMoov(int64_t shift, bool co64) {
    BoxWriter w;
    size_t moov = w.Begin("moov");
    uint64_t movieDuration = 0;
    for (auto& t : tracks)
        movieDuration = std::max(movieDuration, Rescale(t->mediaDuration(), t->timeScale, timeScale));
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
    for (auto& t : tracks) next = std::max(next, t->id + 1);
    w.U32(next);
    w.End(d);

    if (withIods) {
        d = w.BeginFull("iods", 0, 0);
        if (!iodsDescriptor.empty()) {
            w.Bytes(iodsDescriptor);
        } else {
            std::vector<uint8_t> body = {0x00,
                                         0x4F,
                                         odProfileLevel,
                                         sceneProfileLevel,
                                         audioProfileLevel,
                                         videoProfileLevel,
                                         graphicsProfileLevel};
            for (auto& t : tracks) {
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

    for (auto& tp : tracks) {
        const Mp4Track& t = *tp;
        size_t trak = w.Begin("trak");
        uint64_t media = t.mediaDuration();
        uint64_t movie = Rescale(media, t.timeScale, timeScale);
        bool big64 = media > 0xFFFFFFFFULL || movie > 0xFFFFFFFFULL;
        d = w.BeginFull("tkhd", big64 ? 1 : 0, 7);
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
        w.U16(t.handler == "soun" ? 0x0100 : 0);
        w.U16(0);
        w.Matrix();
        w.U32(static_cast<uint32_t>(t.width) << 16);
        w.U32(static_cast<uint32_t>(t.height) << 16);
        w.End(d);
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

    if (!tool.empty() || !movieSdp.empty()) {
        size_t udta = w.Begin("udta");
        if (!movieSdp.empty()) {
            size_t hnti = w.Begin("hnti");
            size_t r = w.Begin("rtp ");
            w.Text("sdp ");
            w.Text(movieSdp);
            w.End(r);
            w.End(hnti);
        }
        if (!tool.empty()) {
            size_t meta = w.BeginFull("meta", 0, 0);
            d = w.BeginFull("hdlr", 0, 0);
            w.U32(0);
            w.Text("mdir");
            w.Text("appl");
            w.Zeros(8);
            w.U8(0);
            w.End(d);
            size_t ilst = w.Begin("ilst");
            size_t too = w.Begin("\xA9too");
            size_t data = w.Begin("data");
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
    w.End(moov);
    return w.b;
}

bool CMp4File::Close() {
    if (!m_file) return false;
    bool ok = true;
    if (m_writing) {
        if (m_mdatOpen) {
            uint64_t size = m_writePos - m_mdatStart;  // with the 16 bytes of room
            uint8_t head[16] = {};
            if (size - 8 <= 0xFFFFFFFFULL) {
                PutBE32(head, 8);
                std::memcpy(head + 4, "free", 4);
                PutBE32(head + 8, static_cast<uint32_t>(size - 8));
                std::memcpy(head + 12, "mdat", 4);
            } else {
                PutBE32(head, 1);
                std::memcpy(head + 4, "mdat", 4);
                PutBE32(head + 8, static_cast<uint32_t>(size >> 32));
                PutBE32(head + 12, static_cast<uint32_t>(size));
            }
            ok = fseeko(m_file, static_cast<off_t>(m_mdatStart), SEEK_SET) == 0 && WriteAll(head, 16);
        }
        uint64_t end = 0;
        for (auto& t : tracks)
            for (const Mp4Sample& s : t->samples) end = std::max(end, s.offset + s.size);
        std::vector<uint8_t> moov = BuildMoov(0, end > 0xFFFFFFFFULL);
        ok = ok && fseeko(m_file, static_cast<off_t>(m_writePos), SEEK_SET) == 0 && WriteAll(moov.data(), moov.size());
        ok = ok && std::fflush(m_file) == 0;
        if (ok && ftruncate(fileno(m_file), static_cast<off_t>(m_writePos + moov.size())) != 0) ok = false;
        if (!ok) LogError("can't write file %s", name.c_str());
    }
    if (std::fclose(m_file) != 0) ok = false;
    m_file = nullptr;
    m_writing = false;
    return ok;
}
