// Writing a changed file back: the boxes as read, the new tracks added, the chunk offsets moved with
// the data, and at no moment a file on disk without a movie box.
#include "liveencoder/lib/mp4/CMp4File.h"

#include "engine/base/ByteOrder.h"
#include "liveencoder/base/LiveLog.h"
#include "liveencoder/lib/mp4/Mp4Io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A view of one box inside a buffer owned elsewhere: it copies the type but not the bytes, so it
// holds only while that buffer lives unchanged. The body starts at p + head and is n - head bytes
// long.
struct Child {
    std::string type;
    const uint8_t* p;  // whole box
    size_t n;
    size_t head;
};

// The boxes inside [p, p + n); false when one overruns.
bool Children(const uint8_t* p, size_t n, std::vector<Child>& out) {
    size_t at = 0;
    while (at < n) {
        // A header takes at least 8 bytes, so a shorter rest can't be a box. The boxes found
        // before it stay in out even when the result is false.
        if (n - at < 8) return false;
        uint64_t size = GetBE32(p + at);
        size_t head = 8;
        // A size of 1 says that the real size follows the type as 64 bits, which makes the header
        // 16 bytes long.
        if (size == 1) {
            if (n - at < 16) return false;
            size = (static_cast<uint64_t>(GetBE32(p + at + 8)) << 32) | GetBE32(p + at + 12);
            head = 16;
        } else if (size == 0) {
            // A size of 0 means the box runs to the end of what encloses it.
            size = n - at;
        }
        // A size below its own header would stop the walk from moving on or give a negative body.
        // The upper test subtracts instead of adding to at, so a huge 64-bit size can't wrap
        // around.
        if (size < head || size > n - at) return false;
        out.push_back(
            {std::string(reinterpret_cast<const char*>(p + at + 4), 4), p + at, static_cast<size_t>(size), head});
        at += static_cast<size_t>(size);
    }
    return true;
}

// The size field counts its own 8 bytes, so a body of 12 gives a box of 20. It is written as 32
// bits, with no long form.
void AppendBox(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& body) {
    AppendBE32(out, static_cast<uint32_t>(body.size() + 8));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
}

// A trak box again, with its chunk offsets passed through map (co64 when one no longer fits 32 bits).
bool RewriteOffsets(const Child& box, const std::function<uint64_t(uint64_t)>& map, std::vector<uint8_t>& out) {
    // Goes down just the path that leads to the chunk offset table and copies the other boxes byte
    // for byte. The parents are built again from their children because a table that turns into
    // co64 makes each of them longer.
    const bool container = box.type == "trak" || box.type == "mdia" || box.type == "minf" || box.type == "stbl";
    if (container) {
        std::vector<Child> kids;
        if (!Children(box.p + box.head, box.n - box.head, kids)) return false;
        std::vector<uint8_t> body;
        for (const Child& k : kids)
            if (!RewriteOffsets(k, map, body)) return false;
        AppendBox(out, box.type.c_str(), body);
        return true;
    }
    if (box.type == "stco" || box.type == "co64") {
        const size_t width = box.type == "co64" ? 8 : 4;
        const uint8_t* b = box.p + box.head;
        size_t n = box.n - box.head;
        // Eight bytes come before the entries: version and flags, then the count.
        if (n < 8) return false;
        uint32_t count = GetBE32(b + 4);
        // Dividing the room by the width, rather than multiplying the count, keeps a huge count
        // from overflowing and reading past the box.
        if (count > (n - 8) / width) return false;
        std::vector<uint64_t> offsets(count);
        // One table has one width, so all offsets are mapped before the first is written. Three
        // entries take 28 bytes as stco and 40 as co64.
        bool wide = false;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* e = b + 8 + i * width;
            uint64_t v = width == 8 ? (static_cast<uint64_t>(GetBE32(e)) << 32) | GetBE32(e + 4) : GetBE32(e);
            offsets[i] = map(v);
            wide = wide || offsets[i] > 0xFFFFFFFFULL;
        }
        // A table read as co64 stays co64 even if its offsets now fit 32 bits, so it keeps its
        // size.
        wide = wide || width == 8;
        // Version, flags and count are taken over as they are, since the number of entries does
        // not change.
        std::vector<uint8_t> body(b, b + 8);
        for (uint64_t v : offsets) {
            if (wide) AppendBE32(body, static_cast<uint32_t>(v >> 32));
            AppendBE32(body, static_cast<uint32_t>(v));
        }
        AppendBox(out, wide ? "co64" : "stco", body);
        return true;
    }
    out.insert(out.end(), box.p, box.p + box.n);
    return true;
}

// Gives 0, which is no valid track id, when the box can't be walked or has no usable tkhd.
MP4TrackId TrakId(const Child& trak) {
    std::vector<Child> kids;
    if (!Children(trak.p + trak.head, trak.n - trak.head, kids)) return 0;
    for (const Child& k : kids)
        if (k.type == "tkhd" && k.n >= k.head + 24) {
            const uint8_t* b = k.p + k.head;
            // Version 1 stores its two times as 64 bits each, which moves the id from byte 12 to
            // byte 20.
            return GetBE32(b + (b[0] == 1 ? 20 : 12));
        }
    return 0;
}

// The product is taken in 128 bits so that a long duration can't overflow, and the division rounds
// down: 3003 at 30000 becomes 100 at 1000. A source scale of 0 gives 0 instead of a division by
// zero.
uint64_t Rescaled(uint64_t v, uint32_t from, uint32_t to) {
    return from ? static_cast<uint64_t>(static_cast<unsigned __int128>(v) * to / from) : 0;
}

// Holes of a sparse source stay holes (the destination is cut to its length at the end).
bool CopyRange(int from, uint64_t at, uint64_t n, int to, uint64_t dest, std::string* error) {
    std::vector<uint8_t> buf(1u << 20);
    while (n) {
        off_t data = ::lseek(from, static_cast<off_t>(at), SEEK_DATA);
        // The distance to the next data is capped at n, so a hole that goes on past the range does
        // not carry the copy beyond it.
        uint64_t hole = data < 0 ? n : std::min<uint64_t>(n, static_cast<uint64_t>(data) - at);
        if (data >= 0 && static_cast<uint64_t>(data) < at) hole = 0;
        if (hole) {
            at += hole;
            // Both positions move and nothing is written, so the skipped bytes stay a gap in the
            // destination as well.
            dest += hole;
            n -= hole;
            continue;
        }
        size_t k = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
        ssize_t r = ::pread(from, buf.data(), k, static_cast<off_t>(at));
        if (r < 0 && errno == EINTR) continue;
        // The caller asked for bytes the file had when it was read, so an end of file here is an
        // error and not a normal finish.
        if (r <= 0) {
            *error = r < 0 ? std::strerror(errno) : "the file became shorter";
            return false;
        }
        if (!Mp4WriteFully(to, dest, buf.data(), static_cast<size_t>(r), error, nullptr)) return false;
        // A read may return less than was asked for. The positions move by what came, and the loop
        // fetches the rest.
        at += static_cast<uint64_t>(r);
        dest += static_cast<uint64_t>(r);
        n -= static_cast<uint64_t>(r);
    }
    return true;
}

// The header for a media data box with this payload, 8 bytes while the total fits 32 bits and 16
// after that. A payload of 0xFFFFFFF7 gives a total of 0xFFFFFFFF and still has the short form;
// one byte more takes the long one.
std::vector<uint8_t> MdatHead(uint64_t payload) {
    std::vector<uint8_t> h;
    if (payload + 8 <= 0xFFFFFFFFULL) {
        AppendBE32(h, static_cast<uint32_t>(payload + 8));
        h.insert(h.end(), {'m', 'd', 'a', 't'});
    } else {
        AppendBE32(h, 1);
        h.insert(h.end(), {'m', 'd', 'a', 't'});
        AppendBE32(h, static_cast<uint32_t>((payload + 16) >> 32));
        AppendBE32(h, static_cast<uint32_t>(payload + 16));
    }
    return h;
}

}  // namespace

// Reads the size word from the file, as TopBox is not asked for its header length. It serves free
// boxes as well as media data, and a failed read counts as the short header.
uint64_t CMp4File::MdatHeadSize(const TopBox& b) const {
    uint8_t h[4];
    return const_cast<CMp4File*>(this)->ReadBytes(b.offset, h, 4) && GetBE32(h) == 1 ? 16 : 8;
}

// Values are compared with those read, so one that was changed and then set back does not count. A
// descriptor given for iods does count, whatever it holds.
bool CMp4File::Changed() const {
    if (m_structureChanged || movieSdp != m_readMovieSdp || withIods != m_readWithIods || !iodsDescriptor.empty())
        return true;
    // The order of the five levels must match m_readLevels and the same list in BuildChangedMoov,
    // or an untouched file would look changed.
    std::vector<uint8_t> levels = {odProfileLevel, sceneProfileLevel, audioProfileLevel, videoProfileLevel,
                                   graphicsProfileLevel};
    return levels != m_readLevels;
}

// Turns a position in the file as read into the one it gets under layout. With a box at 1000, 8
// bytes of it skipped and the rest placed at 300, offset 1100 becomes 392.
uint64_t CMp4File::MapOffset(const std::vector<Piece>& layout, uint64_t offset) const {
    for (const Piece& p : layout) {
        // Negative numbers stand for parts that are not boxes of the old file, so no old offset
        // can lie in them.
        if (p.box < 0) continue;
        const TopBox& b = m_top[static_cast<size_t>(p.box)];
        if (offset >= b.offset + p.skip && offset - b.offset < b.size) return p.at + (offset - b.offset - p.skip);
    }
    return offset;  // outside every box: a refused track, kept as it was
}

// Plans where each part of the new file goes, without writing. A Piece holds an index into m_top,
// its new position and the bytes dropped from its front. Index -1 is the movie box, -2 the new
// media and -3 the header of the joined media data box. newDataAt gets the position of the first
// new media byte and is left untouched when there is no new media.
std::vector<CMp4File::Piece> CMp4File::Layout(bool moovFirst, uint64_t moovSize, uint64_t* newDataAt) const {
    // The new media needs a header of its own here. With no new media the size is 0, and no empty
    // box is added.
    const uint64_t newSize = m_sideSize ? m_sideSize + MdatHead(m_sideSize).size() : 0;
    int firstMdat = -1;
    for (size_t i = 0; i < m_top.size() && firstMdat < 0; ++i)
        if (m_top[i].type == "mdat") firstMdat = static_cast<int>(i);
    // Keeps the kind of file it was: with the movie box first the new media goes to the end,
    // otherwise it goes right before the movie box.
    const bool faststart = firstMdat < 0 || m_moovIndex < firstMdat;
    // the free boxes right after the movie box are room for it: dropped with it
    size_t afterMoov = static_cast<size_t>(m_moovIndex) + 1;
    while (afterMoov < m_top.size() && (m_top[afterMoov].type == "free" || m_top[afterMoov].type == "skip"))
        ++afterMoov;
    std::vector<int> order;
    std::vector<Piece> out;
    auto kept = [&](size_t i) {
        if (static_cast<int>(i) == m_moovIndex || (i > static_cast<size_t>(m_moovIndex) && i < afterMoov)) return false;
        // optimising drops padding as well
        return !(moovFirst && (m_top[i].type == "free" || m_top[i].type == "skip"));
    };
    if (moovFirst) {
        // ftyp and the like, the movie, then all media in one media data box, then the rest
        uint64_t payload = m_sideSize;
        // The joined box has one header, so the old ones are taken off the sum. Boxes of 108 and
        // 208 bytes with 8-byte headers and 50 new bytes give a payload of 350.
        for (const TopBox& b : m_top)
            if (b.type == "mdat") payload += b.size - MdatHeadSize(b);
        uint64_t at = 0;
        for (size_t i = 0; firstMdat >= 0 && i < static_cast<size_t>(firstMdat); ++i)
            if (kept(i)) {
                out.push_back({static_cast<int>(i), at, 0});
                at += m_top[i].size;
            }
        out.push_back({-1, at, 0});
        at += moovSize;
        out.push_back({-3, at, 0});
        at += MdatHead(payload).size();
        for (size_t i = 0; i < m_top.size(); ++i)
            if (m_top[i].type == "mdat") {
                uint64_t head = MdatHeadSize(m_top[i]);
                // The old header is skipped, so the payload joins directly onto what stands before
                // it. MapOffset takes the same skip into account.
                out.push_back({static_cast<int>(i), at, head});
                at += m_top[i].size - head;
            }
        if (m_sideSize) {
            *newDataAt = at;
            out.push_back({-2, at, 0});
            at += m_sideSize;
        }
        // Starts at the first media data box because the kept boxes before it were placed above.
        for (size_t i = firstMdat < 0 ? 0 : static_cast<size_t>(firstMdat); i < m_top.size(); ++i)
            if (kept(i) && m_top[i].type != "mdat") {
                out.push_back({static_cast<int>(i), at, 0});
                at += m_top[i].size;
            }
        return out;
    } else {
        for (size_t i = 0; i < m_top.size(); ++i) {
            if (static_cast<int>(i) == m_moovIndex) {
                if (!faststart) order.push_back(-2);
                order.push_back(-1);
            }
            if (kept(i)) order.push_back(static_cast<int>(i));
        }
        if (faststart) order.push_back(-2);
    }
    uint64_t at = 0;
    for (int k : order) {
        if (k == -2 && !newSize) continue;
        out.push_back({k, at, 0});
        // Sample offsets point at media bytes, so the header is stepped over. With ftyp of 24 and
        // mdat of 1000, 100 new bytes go in a box at 1024, the data starts at 1032 and the movie
        // box at 1132.
        if (k == -2) *newDataAt = at + MdatHead(m_sideSize).size();
        at += k == -1 ? moovSize : k == -2 ? newSize : m_top[static_cast<size_t>(k)].size;
    }
    return out;
}

// Builds the whole movie box for one layout from the bytes read and the tracks in memory.
// CommitThroughTemp calls it once per round with other positions, so it must leave tracks and
// m_moov as they are.
std::vector<uint8_t> CMp4File::BuildChangedMoov(const std::vector<Piece>& layout, uint64_t newDataAt) {
    auto map = [&](uint64_t v) { return MapOffset(layout, v); };
    const size_t head = GetBE32(m_moov.data()) == 1 ? 16 : 8;
    std::vector<Child> kids;
    Children(m_moov.data() + head, m_moov.size() - head, kids);  // checked when read
    // The value kids.size() means that there was no track box.
    size_t lastTrak = kids.size();
    for (size_t i = 0; i < kids.size(); ++i)
        if (kids[i].type == "trak") lastTrak = i;
    bool iodsDone = false, udtaDone = false;
    const bool iodsChanged = withIods != m_readWithIods || !iodsDescriptor.empty() ||
                             std::vector<uint8_t>{odProfileLevel, sceneProfileLevel, audioProfileLevel,
                                                  videoProfileLevel, graphicsProfileLevel} != m_readLevels;
    // Chosen from the end of the new media, so each new track gets the wide table as soon as one
    // of its offsets could need it.
    const bool newCo64 = newDataAt + m_sideSize > 0xFFFFFFFFULL;
    std::vector<uint8_t> body;
    auto addNew = [&]() {
        // An empty original marks a track that did not come from the file. Its offsets count from
        // the start of the new media, so newDataAt is passed along to shift them.
        for (auto& t : tracks)
            if (t->original.empty()) Mp4WriteNewTrak(body, *t, timeScale, static_cast<int64_t>(newDataAt), newCo64);
    };
    for (size_t i = 0; i < kids.size(); ++i) {
        const Child& k = kids[i];
        if (k.type == "mvhd") {
            std::vector<uint8_t> b(k.p, k.p + k.n);
            MP4TrackId next = 1;
            for (auto& t : tracks) next = std::max(next, t->id + 1);
            // The next free track id is the last field of mvhd in both versions. It is raised but
            // not lowered: with tracks 1 and 3 it becomes at least 4.
            if (b.size() >= k.head + 100 && GetBE32(&b[b.size() - 4]) < next) PutBE32(&b[b.size() - 4], next);
            // a new media track may last longer than the movie did
            uint64_t longest = 0;
            for (auto& t : tracks)
                if (t->original.empty() && t->handler != "hint")
                    longest = std::max(longest, Rescaled(t->mediaDuration(), t->timeScale, timeScale));
            if (b.size() >= k.head + 32) {
                uint8_t* d = &b[k.head];
                // Version 1 has 64-bit times, which puts the duration at byte 24 instead of 16.
                // The field grows but does not shrink, and the 32-bit one is left alone when the
                // value does not fit.
                if (d[0] == 1 && longest > ((static_cast<uint64_t>(GetBE32(d + 24)) << 32) | GetBE32(d + 28))) {
                    PutBE32(d + 24, static_cast<uint32_t>(longest >> 32));
                    PutBE32(d + 28, static_cast<uint32_t>(longest));
                } else if (d[0] == 0 && longest > GetBE32(d + 16) && longest <= 0xFFFFFFFFULL) {
                    PutBE32(d + 16, static_cast<uint32_t>(longest));
                }
            }
            body.insert(body.end(), b.begin(), b.end());
            // A file that had no iods gets it right behind mvhd. The flag then keeps a second one
            // from being written.
            if (withIods && !m_readWithIods) {
                Mp4WriteIods(body, *this);
                iodsDone = true;
            }
        } else if (k.type == "iods") {
            if (!withIods || iodsDone) continue;
            if (iodsChanged)
                Mp4WriteIods(body, *this);
            else
                body.insert(body.end(), k.p, k.p + k.n);
            iodsDone = true;
        } else if (k.type == "trak") {
            MP4TrackId id = TrakId(k);
            Mp4Track* t = id ? Track(id) : nullptr;
            // An id can match a track that did not come from the file. addNew writes that one, so
            // the old box must not stand for it. With t null neither branch below runs and the box
            // is left out, which is how a deleted track disappears.
            if (t && t->original.empty()) t = nullptr;
            if (t && t->grown) {
                // samples were added: the table is ours now, the old samples where they moved
                Mp4Track copy = *t;
                bool wide = false;
                for (Mp4Sample& smp : copy.samples) {
                    // A new sample counts from the start of the side file, an old one from the
                    // start of the file as read. With newDataAt at 5000, side offset 200 becomes
                    // 5200.
                    smp.offset = smp.side ? newDataAt + smp.offset : map(smp.offset);
                    wide = wide || smp.offset + smp.size > 0xFFFFFFFFULL;
                }
                copy.original.clear();
                copy.edits.clear();  // they describe the samples as read, not the ones added
                // The shift is 0 because the offsets are absolute by now.
                Mp4WriteNewTrak(body, copy, timeScale, 0, wide);
            } else if (t) {
                // An untouched track keeps its boxes byte for byte, even types this code does not
                // know, apart from the chunk offsets and the sizes around them.
                RewriteOffsets(k, map, body);
            }
        } else if (k.type == "udta" && movieSdp != m_readMovieSdp) {
            std::vector<Child> parts;
            Children(k.p + k.head, k.n - k.head, parts);
            std::vector<uint8_t> u;
            bool hnti = false;
            for (const Child& c : parts) {
                if (c.type == "hnti") {
                    // An empty text drops the box, while its neighbours in udta are carried over.
                    if (!movieSdp.empty()) Mp4WriteMovieHnti(u, movieSdp);
                    hnti = true;
                } else {
                    u.insert(u.end(), c.p, c.p + c.n);
                }
            }
            if (!hnti && !movieSdp.empty()) Mp4WriteMovieHnti(u, movieSdp);
            AppendBox(body, "udta", u);
            udtaDone = true;
        } else {
            body.insert(body.end(), k.p, k.p + k.n);
        }
        // New tracks go straight behind the last old one, so the track boxes stay together. The
        // continue above belongs to iods and can't skip this line for a track.
        if (i == lastTrak) addNew();
    }
    if (lastTrak == kids.size()) addNew();
    // The movie had no udta to change, so one is added at the end for the text.
    if (!udtaDone && movieSdp != m_readMovieSdp && !movieSdp.empty()) {
        std::vector<uint8_t> u;
        Mp4WriteMovieHnti(u, movieSdp);
        AppendBox(body, "udta", u);
    }
    std::vector<uint8_t> out;
    AppendBox(out, "moov", body);
    return out;
}

bool CMp4File::Commit(const std::string& target, bool moovFirst) {
    // A box with size 0 ends at the end of the file. Moved elsewhere it needs a real size, and
    // CommitThroughTemp has 4 bytes to put it in.
    for (const TopBox& b : m_top)
        if (b.toEnd && (b.size > 0xFFFFFFFFULL)) {
            LogError("can't write file %s - a box of unstated size is too big to move", name.c_str());
            return false;
        }
    // Writing in place suits just the same file with the order of its boxes kept. The other cases
    // build a whole new file.
    if (!moovFirst && target == name && CommitInPlace()) return true;
    // CommitInPlace returns false both when there is no room and when a write failed. A recorded
    // failure tells them apart, and after one the file is not tried again by the other way.
    if (!m_failure.empty()) return false;
    return CommitThroughTemp(target, moovFirst);
}

bool CMp4File::CommitInPlace() {
    // The new movie box goes into the free room behind the old one while the old one still holds;
    // then one header field shows it (for a moment both describe the file, and readers take the
    // first) and the old one becomes free space. Each switch is one header field, written after the
    // bytes it shows are on the disk. Without that much room the file goes through a temporary
    // file: overwriting the old box itself leaves half of each when the write is cut.
    if (!m_failure.empty() || m_moovIndex < 0) return false;
    // Media appended behind a box that runs to the end of the file would become part of that box.
    if (m_sideSize && m_top.back().toEnd) return false;
    const TopBox& moovBox = m_top[static_cast<size_t>(m_moovIndex)];
    const size_t firstFree = static_cast<size_t>(m_moovIndex) + 1;
    uint64_t room = 0;
    size_t frees = 0;
    for (size_t i = firstFree;
         i < m_top.size() && (m_top[i].type == "free" || m_top[i].type == "skip") && !m_top[i].toEnd; ++i, ++frees)
        room += m_top[i].size;
    // Up to the opening of the file below, a false means no fit: nothing has been written and the
    // temporary file can take over.
    if (!frees) return false;
    // a free box with a 64-bit size keeps its header and shrinks to it; one with a 32-bit size gives
    // its header to the new movie box
    const uint64_t freeHead = MdatHeadSize(m_top[firstFree]);
    // The joined free box must state the whole room in the header it has, and a short header has
    // 32 bits for it.
    if (freeHead == 8 && room > 0xFFFFFFFFULL) return false;
    const uint64_t pre = freeHead == 16 ? 16 : 0;
    std::vector<Piece> same;
    // Each box maps onto itself, so the offsets of the old samples come out unchanged.
    for (size_t i = 0; i < m_top.size(); ++i) same.push_back({static_cast<int>(i), m_top[i].offset, 0});
    const std::vector<uint8_t> head = MdatHead(m_sideSize);
    // The new media goes behind the present end of the file, after a header of its own.
    const uint64_t newDataAt = m_fileSize + head.size();
    std::vector<uint8_t> moov = BuildChangedMoov(same, newDataAt);
    if (pre + moov.size() > room) return false;
    // what is left of the room stays one free box behind it
    const uint64_t left = room - pre - moov.size();
    std::vector<uint8_t> tail;
    if (left > 0xFFFFFFFFULL) {
        AppendBE32(tail, 1);
        tail.insert(tail.end(), {'f', 'r', 'e', 'e'});
        AppendBE32(tail, static_cast<uint32_t>(left >> 32));
        AppendBE32(tail, static_cast<uint32_t>(left));
    } else if (left) {
        AppendBE32(tail, static_cast<uint32_t>(left));
        tail.insert(tail.end(), {'f', 'r', 'e', 'e'});
    }
    // A rest of 1 to 7 bytes can't hold a box header and would leave bytes that no box covers.
    // With a movie box of 700, a room of 1000 leaves a free box of 300, a room of 705 is refused
    // and one of exactly 700 needs no tail.
    if (left < tail.size()) return false;
    const uint64_t at = moovBox.offset + moovBox.size;  // the first free box
    std::string error;
    int fd = Mp4OpenRegular(name, O_RDWR, &error);
    struct stat a {
    }, b{};
    // The file is opened again by name for writing, and that name may lead to another file by now.
    // Comparing inode and device with m_fd makes sure the bytes go into the file that was read.
    if (fd >= 0 && (fstat(fd, &a) != 0 || fstat(m_fd, &b) != 0 || a.st_ino != b.st_ino || a.st_dev != b.st_dev)) {
        error = "it was replaced while open";
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) return Fail(error);
    // Returns once the bytes are on the disk, not just handed to the system. The steps below rely
    // on that order, so writes must not be gathered or swapped.
    auto put = [&](const char* step, uint64_t offset, const uint8_t* p, size_t n) {
        Mp4Step(step);
        Mp4InPlaceWrite(fd, offset, p, n);
        if (!Mp4WriteFully(fd, offset, p, n, &error, nullptr)) return false;
        if (::fdatasync(fd) == 0) return true;
        error = std::strerror(errno);
        return false;
    };
    bool ok = true;
    if (m_sideSize) {
        // the new media first, behind everything: the old movie box still describes the file
        Mp4Step("append media data");
        ok = Mp4WriteFully(fd, m_fileSize, head.data(), head.size(), &error, nullptr) &&
             CopyRange(m_sideFd, 0, m_sideSize, fd, newDataAt, &error);
        if (ok && ::fdatasync(fd) != 0) {
            ok = false;
            error = std::strerror(errno);
        }
        // A part of the media already appended is cut off again, which gives the file its old
        // length.
        if (!ok && ftruncate(fd, static_cast<off_t>(m_fileSize)) != 0) {
        }
    }
    uint8_t word[8];
    if (ok && frees > 1) {
        // the free boxes behind the movie box become one, so that the new box can lie across them
        if (pre) {
            // Just the size of the first free box changes. The headers of those behind it become
            // content of the larger box and are no longer read.
            PutBE32(word, static_cast<uint32_t>(room >> 32));
            PutBE32(word + 4, static_cast<uint32_t>(room));
            ok = put("join free boxes", at + 8, word, 8);
        } else {
            PutBE32(word, static_cast<uint32_t>(room));
            ok = put("join free boxes", at, word, 4);
        }
    }
    // the new box behind the free box's header, where no reader looks yet
    std::vector<uint8_t> hidden(moov.begin() + (pre ? 0 : 8), moov.end());
    hidden.insert(hidden.end(), tail.begin(), tail.end());
    ok = ok && put("write movie box into free room", at + (pre ? pre : 8), hidden.data(), hidden.size());
    if (!ok && m_sideSize && ftruncate(fd, static_cast<off_t>(m_fileSize)) != 0) {
        // nothing refers to the new media yet
    }
    // then it is shown: from here until the next step both movie boxes describe the file
    if (ok && pre) {
        // The free box shrinks to its bare 16-byte header, so the next box a reader meets is the
        // new movie box.
        PutBE32(word, 0);
        PutBE32(word + 4, 16);
        ok = put("show new movie box", at + 8, word, 8);
    } else if (ok) {
        // Size and type go out together and turn the free header into that of the movie box.
        ok = put("show new movie box", at, moov.data(), 8);
    }
    if (ok) {
        // The type alone is changed. The size stays right, so the boxes behind are still found.
        std::memcpy(word, "free", 4);
        ok = put("turn old movie box into free room", moovBox.offset + 4, word, 4);
    }
    ::close(fd);
    return ok || Fail(error);
}

// Writes the complete new file beside the target and renames it over the target once it is on the
// disk. A failure before the rename removes the temporary file and leaves the target as it was.
bool CMp4File::CommitThroughTemp(const std::string& target, bool moovFirst) {
    uint64_t newDataAt = 0;
    std::vector<uint8_t> moov;
    std::vector<Piece> layout;
    uint64_t size = m_moov.size();
    // The size of the movie box moves the media behind it, and moved offsets may need wider
    // tables, which change the size again. If 1000 bytes turn into 1040, the next round plans with
    // 1040 and stops when the box comes out at 1040. On leaving that way layout and moov fit each
    // other.
    for (int round = 0; round < 6; ++round) {
        layout = Layout(moovFirst, size, &newDataAt);
        moov = BuildChangedMoov(layout, newDataAt);
        if (moov.size() == size) break;
        size = moov.size();
    }
    if (moov.size() != size) return Fail("its layout does not settle");
    const size_t slash = target.rfind('/');
    // The temporary file must lie in the target's directory, because a rename replaces a file in
    // one step just within one file system.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string tmp = dir + "/." + base + ".orv-XXXXXX";
    // mkostemp writes the name it picked into the buffer, so it needs a changeable array with a
    // closing zero.
    std::vector<char> pattern(tmp.begin(), tmp.end());
    pattern.push_back(0);
    Mp4Step("create temporary file");
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return Fail(std::string("can't create a temporary file beside it: ") + std::strerror(errno));
    tmp = pattern.data();
    struct stat st {};
    // mkostemp creates the file for its owner alone, so the mode of the file as read is carried
    // over.
    if (fstat(m_fd, &st) == 0 && fchmod(fd, st.st_mode & 07777) != 0) {
    }
    std::string error;
    bool ok = true;
    const std::vector<uint8_t> head = MdatHead(m_sideSize);
    for (const Piece& p : layout) {
        if (!ok) break;
        Mp4Step("write temporary file");
        if (p.box == -1) {
            ok = Mp4WriteFully(fd, p.at, moov.data(), moov.size(), &error, nullptr);
        } else if (p.box == -2 && moovFirst) {
            // The header for this data was counted in and written with piece -3, so just the bytes
            // follow.
            ok = CopyRange(m_sideFd, 0, m_sideSize, fd, p.at, &error);
        } else if (p.box == -2) {
            ok = Mp4WriteFully(fd, p.at, head.data(), head.size(), &error, nullptr) &&
                 CopyRange(m_sideFd, 0, m_sideSize, fd, p.at + head.size(), &error);
        } else if (p.box == -3) {
            // The same sum as in Layout. The two must agree, or the header would state a length
            // other than the room planned for it.
            uint64_t payload = m_sideSize;
            for (const TopBox& b : m_top)
                if (b.type == "mdat") payload += b.size - MdatHeadSize(b);
            const std::vector<uint8_t> all = MdatHead(payload);
            ok = Mp4WriteFully(fd, p.at, all.data(), all.size(), &error, nullptr);
        } else {
            const TopBox& b = m_top[static_cast<size_t>(p.box)];
            ok = CopyRange(m_fd, b.offset + p.skip, b.size - p.skip, fd, p.at, &error);
            // Its size field still says 0, and other boxes may follow it now, so the real size is
            // put in. With a skip the header was not copied and there is nothing to fill in.
            if (ok && b.toEnd && !p.skip) {
                // it no longer ends the file
                uint8_t s[4];
                PutBE32(s, static_cast<uint32_t>(b.size));
                ok = Mp4WriteFully(fd, p.at, s, 4, &error, nullptr);
            }
        }
    }
    if (ok && !layout.empty()) {
        const Piece& last = layout.back();
        // CopyRange leaves holes unwritten, so a file that ends in one would come out too short.
        // The length is therefore set from the end of the last piece.
        uint64_t end = last.at + (last.box == -1   ? moov.size()
                                  : last.box == -2 ? (moovFirst ? 0 : head.size()) + m_sideSize
                                  : last.box == -3 ? 0
                                                   : m_top[static_cast<size_t>(last.box)].size - last.skip);
        if (::ftruncate(fd, static_cast<off_t>(end)) != 0) {
            ok = false;
            error = std::strerror(errno);
        }
    }
    // The data has to be on the disk before the rename. Otherwise a power cut could leave the
    // target's name on a file without its content.
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        error = std::strerror(errno);
    }
    // A late write error may show up at close, so it counts as long as nothing failed before.
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = std::strerror(errno);
    }
    if (ok) {
        Mp4Step("rename temporary file");
        if (std::rename(tmp.c_str(), target.c_str()) != 0) {
            ok = false;
            error = std::strerror(errno);
        }
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return Fail(error + "; the file is left as it was");
    }
    // The rename is an entry in the directory, so the directory is synced too for it to outlast a
    // power cut. The new file is already in place here, and the result stays true.
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        if (::fsync(d) != 0) {
        }
        ::close(d);
    }
    return true;
}

// Reads the file into an object of its own and has CommitThroughTemp lay it out with the movie box
// first. No samples are added, so old media alone is moved.
bool CMp4File::Optimize(const std::string& in, const std::string& out) {
    CMp4File src;
    if (!src.Read(in, true)) return false;
    int firstMdat = -1;
    for (size_t i = 0; i < src.m_top.size() && firstMdat < 0; ++i)
        if (src.m_top[i].type == "mdat") firstMdat = static_cast<int>(i);
    bool ok;
    // A file without media data passes as well. Written to another name, the file is laid out anew
    // even if its order was right.
    if (out == in && (firstMdat < 0 || src.m_moovIndex < firstMdat))
        ok = true;  // the movie box is first already
    else
        ok = src.CommitThroughTemp(out, true);
    ::close(src.m_fd);
    // The number of a closed descriptor can be given out again, so src must not keep it.
    src.m_fd = -1;
    src.m_writing = false;
    if (!ok) LogError("can't optimize file %s", in.c_str());
    return ok;
}
