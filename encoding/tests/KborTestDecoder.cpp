/*
 * Decodes packets of the two codec variants into a picture of three full-size planes, and refuses
 * a packet that breaks the syntax or spells something differently from the one form it accepts.
 * Decode looks at the first byte: 0 is a key frame with its own prefix tables and 4x4 blocks, 1 a
 * delta frame that moves blocks of the previous picture and patches others, 2 a bare repeat. Both
 * coded kinds read one bit reader in strict order, share the step code and the two-level pattern
 * reader, and write into a working copy. That copy and its counters replace the decoder's state
 * only after the whole packet has passed, so packets must arrive in coding order, starting with a
 * key frame.
 */
#include "encoding/tests/KborTestDecoder.h"

#include "encoding/kelbo/KborBitReader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

namespace {

// Fixed prefix codes, written out as in the format description: index = value + offset.
const char* const kStepCode[7] = {"1110", "1100", "101", "0", "100", "1101", "1111"};  // -3 .. +3
// Only the word for 0 starts with a 1. The flag scheme relies on this when it drops the first bit
// of dy, so a changed table must keep that property.
const char* const kCodeA[15] = {"0110101", "0111011", "011000", "011011", "00010",  "01111",   "001",    "1",
                                "010",     "0000",    "00011",  "011100", "011001", "0111010", "0110100"};
// No word is shorter than three bits, so ReadOffset can take three bits at once to test for the
// zero offset and hand them on as the start of a dx word.
const char* const kCodeB[15] = {"111110", "111100", "11100", "1100", "1010",  "1000",   "010",   "001",
                                "011",    "1001",   "1011",  "1101", "11101", "111101", "111111"};
// Used for dy when dx is zero in the three-bit scheme. Its word for 0 can be read, but ReadOffset
// then refuses the pair because the zero offset has its own word.
const char* const kCodeC[15] = {"11110", "11100", "1100", "1010", "1000", "0010",  "010",  "000",
                                "011",   "0011",  "1001", "1011", "1101", "11101", "11111"};

// Length in bits of the word for an offset component from -7 to +7. It fits the 15-word tables
// only; kStepCode is centred on index 3, not 7.
int Len(const char* const* table, int value) { return int(std::strlen(table[value + 7])); }

// The numbers are the two-bit selector values sent for 8x8 and 4x4 blocks, and they also index the
// cost totals at the end of DecodeDelta, so they cannot be renumbered freely.
enum Scheme { kPair = 0, kFlag = 1, kRaw = 2, kThree = 3 };

std::string Pos(int x, int y) { return " at (" + std::to_string(x) + ", " + std::to_string(y) + ")"; }

}  // namespace

// A prefix code as sent or as fixed: one (code, length) per symbol, length 0 = absent.
struct KborTestDecoder::Table {
    std::vector<uint32_t> codes;
    std::vector<int> lengths;
    int maxLength = 0;

    // Turns words of '0' and '1' characters into numbers, first character as the highest bit:
    // "101" becomes code 5 with length 3. The length has to be kept beside it, since "0" and
    // "0000" are both code 0.
    static Table Fixed(const char* const* words, int n) {
        Table t;
        for (int i = 0; i < n; ++i) {
            uint32_t c = 0;
            int l = int(std::strlen(words[i]));
            for (int k = 0; k < l; ++k) c = (c << 1) | uint32_t(words[i][k] == '1');
            t.codes.push_back(c);
            t.lengths.push_back(l);
            t.maxLength = std::max(t.maxLength, l);
        }
        return t;
    }

    // Compares each code with the leading bits of those at least as long. With 10 and 101, 5 >> 1
    // gives 2, which equals the shorter code, so the table fails. Two equal codes of equal length
    // fail as well; absent symbols are ignored.
    bool PrefixFree() const {
        for (size_t i = 0; i < codes.size(); ++i) {
            if (!lengths[i]) continue;
            for (size_t j = 0; j < codes.size(); ++j) {
                if (i == j || !lengths[j] || lengths[j] < lengths[i]) continue;
                if ((codes[j] >> (lengths[j] - lengths[i])) == codes[i]) return false;
            }
        }
        return true;
    }

    // Reads one symbol; prefix/prefixLength are bits taken as already read. -1 when no code matches.
    int Read(KborBitReader& bits, uint32_t prefix = 0, int prefixLength = 0) const {
        // Matching is tried before a further bit is fetched, so a prefix that is already a
        // complete word is accepted without reading on.
        uint32_t v = prefix;
        for (int l = prefixLength;;) {
            if (l > 0)
                for (size_t s = 0; s < codes.size(); ++s)
                    if (lengths[s] == l && codes[s] == v) return int(s);
            // Stops before fetching a bit no code could use. A table with no codes has maxLength 0
            // and returns -1 at once without consuming anything.
            if (l >= maxLength) return -1;
            v = (v << 1) | bits.GetBit();
            ++l;
            // Running out of data also gives -1, so callers ask bits.Overrun() to tell a short
            // packet from a bad code.
            if (bits.Overrun()) return -1;
        }
    }
};

namespace {
const KborTestDecoder::Codec kQ40 = KborTestDecoder::Codec::Q40;
}

// Sets the quantiser of the variant: 16 levels of width 16 for Q30, 32 levels of width 8 for Q40.
// Either way the chroma start level means 128 (8 * 16 or 16 * 8). The chroma maximum is one above
// the top luma level because chroma means are rounded to the nearest level: (255 + 8) / 16 is 16.
KborTestDecoder::KborTestDecoder(Codec codec, int width, int height)
    : m_codec(codec), m_width(width), m_height(height) {
    const bool q40 = codec == kQ40;
    m_levelBits = q40 ? 5 : 4;
    m_levels = q40 ? 32 : 16;
    m_lumaScale = q40 ? 8 : 16;
    m_chromaScale = q40 ? 8 : 16;
    m_chromaStart = q40 ? 16 : 8;
    m_chromaMax = q40 ? 32 : 16;
    // Negative sizes would turn into huge unsigned ones here. Sizes outside the codec's limits are
    // reported later, by Decode.
    if (width > 0 && height > 0) m_picture.assign(size_t(width) * size_t(height) * 3, 0);
}

// Returns false so that a failing step can store its message and leave in one statement.
bool KborTestDecoder::Fail(const std::string& text) {
    m_error = text;
    return false;
}

// Decodes one packet. On failure the picture, the counters and the last type and bit count stay as
// they were and only the error text changes, so the caller can go on with another packet.
bool KborTestDecoder::Decode(const uint8_t* packet, size_t size) {
    m_error.clear();
    // The multiple of 8 lets the 8x8 blocks of a delta frame fill what 16x16 blocks leave over,
    // and the lower bound guarantees at least one 16x16 block.
    if (m_width < 16 || m_height < 16 || m_width % 8 || m_height % 8 || m_width >= 4096 || m_height >= 4096)
        return Fail("bad picture size " + std::to_string(m_width) + "x" + std::to_string(m_height));
    if (!packet || size == 0) return Fail("empty packet");
    const int type = packet[0];
    if (type == 2) {
        if (size != 1) return Fail("skipped frame of " + std::to_string(size) + " bytes");
        if (!m_hasPicture) return Fail("skipped frame before the first key frame");
        m_lastType = 2;
        m_lastBits = 0;
        ++m_counts.skippedFrames;
        return true;
    }
    if (type != 0 && type != 1) return Fail("unknown frame type " + std::to_string(type));
    if (type == 1 && !m_hasPicture) return Fail("delta frame before the first key frame");

    KborBitReader bits(packet + 1, size - 1);
    // The frame is built in a copy because a delta frame must keep reading the untouched previous
    // picture, and because an error may come after many blocks have been written.
    std::vector<uint8_t> out = m_picture;
    KborDecodeCounts counts = m_counts;
    const bool ok = type == 0 ? DecodeKey(bits, out, counts) : DecodeDelta(bits, out, counts);
    if (!ok) return false;
    if (bits.Overrun()) return Fail("packet ends inside the frame");
    // Bytes taken by the bits, rounded up, plus the type byte: 17 bits need 3 bytes, so the packet
    // must be exactly 4 long. Trailing bytes are refused as well as missing ones.
    const size_t used = (bits.Position() + 7) / 8 + 1;
    if (used != size)
        return Fail("frame ends in byte " + std::to_string(used - 1) + " of a packet of " + std::to_string(size) +
                    " bytes");
    if (bits.Position() % 8) {
        const uint8_t last = packet[size - 1];
        // Selects the unused low bits of the last byte. With 3 bits used in it the mask is 0x1F.
        const uint8_t mask = uint8_t(0xFFu >> (bits.Position() % 8));
        if (last & mask) return Fail("fill bits are not zero");
    }
    m_picture.swap(out);
    m_hasPicture = true;
    m_lastType = type;
    m_lastBits = bits.Position();
    m_counts = counts;
    if (type == 0)
        ++m_counts.keyFrames;
    else
        ++m_counts.deltaFrames;
    return true;
}

// Builds a Huffman code from symbol counts by merging the two lightest nodes until one is left.
// Symbols with count 0 take part too, so a single used symbol among several still gets a one-bit
// code.
void KborTestDecoder::BuildCodes(const std::vector<int>& counts, std::vector<uint32_t>& codes,
                                 std::vector<int>& lengths) {
    struct Node {
        int weight;
        int symbol;  // -1 for inner nodes
        int left;
        int right;
    };
    const int n = int(counts.size());
    codes.assign(n, 0);
    lengths.assign(n, 0);
    std::vector<Node> nodes;
    std::vector<int> list;
    for (int i = 0; i < n; ++i) {
        nodes.push_back({counts[i], i, -1, -1});
        list.push_back(i);
    }
    // Adds one bit to each leaf below a node. Later merges lie nearer the root, so their bit goes
    // above those already collected, at the position given by the current length.
    std::function<void(int, bool)> addBit = [&](int node, bool one) {
        const Node& nd = nodes[node];
        if (nd.symbol >= 0) {
            if (one) codes[nd.symbol] |= 1u << lengths[nd.symbol];
            ++lengths[nd.symbol];
            return;
        }
        addBit(nd.left, one);
        addBit(nd.right, one);
    };
    while (list.size() > 1) {
        const size_t count = list.size();
        // This exchange sort decides ties, and the codes depend on it. Weights 2, 2, 1 for A, B, C
        // come out as C, B, A because the first swap moves A to the end; the codes become A = 0, C
        // = 10, B = 11. A stable sort would pair C with A and give other codes.
        for (size_t k = 0; k + 1 < count; ++k)
            for (size_t j = k + 1; j < count; ++j)
                if (nodes[list[j]].weight < nodes[list[k]].weight) std::swap(list[j], list[k]);
        const int a = list[0];
        const int b = list[1];
        nodes.push_back({nodes[a].weight + nodes[b].weight, -1, a, b});
        addBit(a, false);
        addBit(b, true);
        // The merged node takes the first place instead of going to the end, which also affects
        // how ties fall in the next pass.
        list[0] = int(nodes.size()) - 1;
        list.erase(list.begin() + 1);
    }
    // A lone leaf keeps code 0, length 0, which is where it already stands.
}

// Decodes a key frame: three code tables, then the 4x4 blocks row by row, each with two chroma
// steps, a flat flag, its luma levels and, if not flat, a pattern. Levels are sent as differences
// from predictors that follow the blocks already read.
bool KborTestDecoder::DecodeKey(KborBitReader& bits, std::vector<uint8_t>& out, KborDecodeCounts& counts) {
    const int w = m_width;
    const int h = m_height;
    const int levels = m_levels;
    const int symOffset = levels / 2 - 1;  // symbol index = symbol + offset
    const Table step = Table::Fixed(kStepCode, 7);

    // The three tables: low, high, flat.
    Table tables[3];
    // The low level of a two-level block cannot be the top level and the high one cannot be 0,
    // because high must exceed low. Each of these tables therefore has one symbol fewer than the
    // flat one.
    const int sizes[3] = {levels - 1, levels - 1, levels};
    const int lengthBits[3] = {4, 4, m_levelBits};
    static const char* const names[3] = {"low", "high", "flat"};
    for (int t = 0; t < 3; ++t) {
        Table& tab = tables[t];
        tab.lengths.resize(sizes[t]);
        tab.codes.assign(sizes[t], 0);
        // All lengths of a table come before its first code, and a code is present only where the
        // length is not zero.
        for (int s = 0; s < sizes[t]; ++s) tab.lengths[s] = int(bits.Get(lengthBits[t]));
        for (int s = 0; s < sizes[t]; ++s) {
            if (!tab.lengths[s]) continue;
            tab.codes[s] = bits.Get(tab.lengths[s]);
            tab.maxLength = std::max(tab.maxLength, tab.lengths[s]);
        }
        if (bits.Overrun()) return Fail(std::string("packet ends inside the ") + names[t] + " table");
        if (!tab.PrefixFree()) return Fail(std::string("the ") + names[t] + " code is not prefix-free");
    }

    std::vector<int> used[3];
    for (int t = 0; t < 3; ++t) used[t].assign(sizes[t], 0);

    uint8_t* Y = out.data();
    uint8_t* U = Y + size_t(w) * h;
    uint8_t* V = U + size_t(w) * h;
    // Row-start copies: U, V, low, high, flat.
    int start[5] = {m_chromaStart, m_chromaStart, levels / 2 - 1, levels / 2, levels / 2};
    // The predictors run along a row. Each new row begins from the values left by the first block
    // of the row above, not from the block at the end of it.
    for (int by = 0; by < h / 4; ++by) {
        int pred[5];
        std::copy(start, start + 5, pred);
        for (int bx = 0; bx < w / 4; ++bx) {
            const int x0 = bx * 4;
            const int y0 = by * 4;
            for (int p = 0; p < 2; ++p) {
                const int s = step.Read(bits);
                if (s < 0)
                    return Fail((bits.Overrun() ? std::string("packet ends inside a block")
                                                : std::string("bad chroma step code")) +
                                Pos(x0, y0));
                if (s != 3) ++counts.nonzeroChromaSteps;
                pred[p] += s - 3;
                if (pred[p] < 0 || pred[p] > m_chromaMax)
                    return Fail("chroma level " + std::to_string(pred[p]) + " out of range" + Pos(x0, y0));
                uint8_t* plane = p == 0 ? U : V;
                // The mask matters only for the top chroma level: 16 * 16 and 32 * 8 are both 256,
                // which is stored as 0.
                const uint8_t v = uint8_t((pred[p] * m_chromaScale) & 255);
                for (int r = 0; r < 4; ++r) std::memset(plane + size_t(y0 + r) * w + x0, v, 4);
            }
            const bool flat = bits.GetBit();
            int L, H = 0;
            if (!flat) {
                const int ls = tables[0].Read(bits);
                const int hs = tables[1].Read(bits);
                if (ls < 0 || hs < 0)
                    return Fail(
                        (bits.Overrun() ? std::string("packet ends inside a block") : std::string("bad level code")) +
                        Pos(x0, y0));
                ++used[0][ls];
                ++used[1][hs];
                // The low level wraps within 0 to levels - 2. For Q30 a predictor of 13 and a
                // symbol of +4 give 17, which becomes 2. One correction is enough because a symbol
                // is at most levels / 2 - 1 in size.
                L = pred[2] + ls - symOffset;
                if (L < 0) L += levels - 1;
                if (L > levels - 2) L -= levels - 1;
                // The high level wraps by the same amount but within 1 to levels - 1: for Q30,
                // predictor 3 and symbol -5 give -2, which becomes 13.
                H = pred[3] + hs - symOffset;
                if (H < 1) H += levels - 1;
                if (H > levels - 1) H -= levels - 1;
                if (L < 0 || L > levels - 2 || H < 1 || H > levels - 1)
                    return Fail("level predictor out of range" + Pos(x0, y0));
                pred[2] = L;
                pred[3] = H;
                if (H <= L) return Fail("two-level block with high level not above low" + Pos(x0, y0));
            } else {
                const int fs = tables[2].Read(bits);
                if (fs < 0)
                    return Fail((bits.Overrun() ? std::string("packet ends inside a block")
                                                : std::string("bad flat level code")) +
                                Pos(x0, y0));
                ++used[2][fs];
                // The flat level wraps over all levels. The second addition is needed because %
                // keeps the sign in C++: for Q30, -3 has to become 13.
                L = ((pred[4] + fs - symOffset) % levels + levels) % levels;
                pred[4] = L;
            }
            if (bits.Overrun()) return Fail("packet ends inside the block" + Pos(x0, y0));
            if (flat) {
                const uint8_t v = uint8_t(L * m_lumaScale + m_lumaScale / 2);
                for (int r = 0; r < 4; ++r) std::memset(Y + size_t(y0 + r) * w + x0, v, 4);
                ++counts.keyFlatBlocks;
            } else {
                std::string why;
                if (!ReadPattern(bits, L, H, Y, x0, y0, counts, why)) return Fail(why + Pos(x0, y0));
                ++counts.keyTwoLevelBlocks;
                if (H - L == 1) ++counts.keyOneStepBlocks;
            }
            // The first block of a row seeds all three luma predictors of the next row, whichever
            // kind it is. A flat level is clamped into the low and high ranges, so Q30 level 15
            // gives low 14 and high 15; a two-level block seeds the flat predictor with its
            // midpoint. Inside a row, a block updates only the predictors of its own kind.
            if (bx == 0) {
                start[0] = pred[0];
                start[1] = pred[1];
                if (flat) {
                    start[4] = L;
                    start[2] = std::min(L, levels - 2);
                    start[3] = std::max(L, 1);
                } else {
                    start[2] = L;
                    start[3] = H;
                    start[4] = (L + H) / 2;
                }
            }
        }
    }

    // Optional check that the sent tables are those BuildCodes makes from the symbols just
    // counted. It has to wait until here, as the counts are known only after the last block.
    if (m_checkHuffman) {
        const int fieldMax[3] = {15, 15, (1 << m_levelBits) - 1};
        for (int t = 0; t < 3; ++t) {
            std::vector<uint32_t> codes;
            std::vector<int> lengths;
            BuildCodes(used[t], codes, lengths);
            // If a used symbol's built length does not fit its length field, the sent code must
            // differ from the built one, so codes and lengths are not compared. An unused symbol
            // with a code is still refused.
            bool fits = true;
            for (int s = 0; s < sizes[t]; ++s)
                if (used[t][s] && lengths[s] > fieldMax[t]) fits = false;
            for (int s = 0; s < sizes[t]; ++s) {
                const int sent = tables[t].lengths[s];
                if (!used[t][s]) {
                    if (sent)
                        return Fail(std::string("unused ") + names[t] + " symbol " + std::to_string(s - symOffset) +
                                    " has a code");
                    continue;
                }
                if (fits && (sent != lengths[s] || tables[t].codes[s] != codes[s]))
                    return Fail(std::string("the ") + names[t] + " code of symbol " + std::to_string(s - symOffset) +
                                " differs from the one built from the frame's counts");
            }
        }
    }
    return true;
}

// Reads the pattern of a two-level 4x4 luma block at (x0, y0) and writes its samples. Refuses
// patterns the quantiser never produces (a block that is really flat, a mixed quadrant that is
// really uniform).
bool KborTestDecoder::ReadPattern(KborBitReader& bits, int L, int H, uint8_t* Y, int x0, int y0,
                                  KborDecodeCounts& counts, std::string& why) {
    const int w = m_width;
    int flags[4][4];
    bool uniform[4];
    bool high[4];
    // With adjacent levels each quadrant is one bit and mixed quadrants do not exist. Otherwise a
    // quadrant is a uniform flag followed by one bit, or by four sample bits.
    if (H - L == 1) {
        for (int q = 0; q < 4; ++q) {
            uniform[q] = true;
            high[q] = bits.GetBit();
        }
    } else {
        for (int q = 0; q < 4; ++q) {
            uniform[q] = bits.GetBit();
            if (uniform[q]) {
                high[q] = bits.GetBit();
            } else {
                int ones = 0;
                for (int i = 0; i < 4; ++i) ones += flags[q][i] = int(bits.GetBit());
                // The overrun test comes first so that a packet cut off here is reported as short,
                // not as holding a bad quadrant.
                if (!bits.Overrun() && (ones == 0 || ones == 4)) {
                    why = "mixed quadrant " + std::to_string(q) + " with one level";
                    return false;
                }
                ++counts.keyMixedQuadrants;
            }
        }
    }
    if (bits.Overrun()) {
        why = "packet ends inside the block";
        return false;
    }
    if (uniform[0] && uniform[1] && uniform[2] && uniform[3] && high[0] == high[1] && high[1] == high[2] &&
        high[2] == high[3]) {
        why = "two-level block with a single level";
        return false;
    }
    // Each level is shown as the middle of its interval: the top level gives 15 * 16 + 8 = 248 for
    // Q30 and 31 * 8 + 4 = 252 for Q40.
    const uint8_t lo = uint8_t(L * m_lumaScale + m_lumaScale / 2);
    const uint8_t hi = uint8_t(H * m_lumaScale + m_lumaScale / 2);
    for (int q = 0; q < 4; ++q)
        for (int i = 0; i < 4; ++i) {
            // Quadrants, and samples within them, go left to right and then down: quadrant 3,
            // sample 1 lands at (x0 + 3, y0 + 2).
            const int x = x0 + (q & 1) * 2 + (i & 1);
            const int y = y0 + (q >> 1) * 2 + (i >> 1);
            const bool one = uniform[q] ? high[q] : flags[q][i] != 0;
            Y[size_t(y) * w + x] = one ? hi : lo;
        }
    return true;
}

// Reads one offset in the given scheme, each component from -7 to +7. The three schemes with a
// special word for the zero offset refuse it when spelled out as two zeros. False means a bad code
// or the end of the data; dx and dy may then be half set.
bool KborTestDecoder::ReadOffset(KborBitReader& bits, int scheme, int& dx, int& dy) {
    static const Table codeA = Table::Fixed(kCodeA, 15);
    static const Table codeB = Table::Fixed(kCodeB, 15);
    static const Table codeC = Table::Fixed(kCodeC, 15);
    dx = dy = 0;
    switch (scheme) {
    case kPair: {
        const int a = codeA.Read(bits);
        const int b = codeA.Read(bits);
        if (a < 0 || b < 0) return false;
        dx = a - 7;
        dy = b - 7;
        return true;
    }
    case kFlag: {
        // After a 0 flag the offset is known not to be zero, which is what makes a bit of dy
        // redundant when dx is 0. Offset (0, 1) is sent as 0, 1, 10: four bits in all.
        if (bits.GetBit()) return true;
        const int a = codeA.Read(bits);
        if (a < 0) return false;
        dx = a - 7;
        // With dx zero the leading 0 of dy's word is implied.
        const int b = dx == 0 ? codeA.Read(bits, 0, 1) : codeA.Read(bits);
        if (b < 0) return false;
        dy = b - 7;
        return dx != 0 || dy != 0;
    }
    case kRaw: {
        // Four-bit two's complement, so 13 means -3. The pattern 8 would be -8, which is outside
        // the range, and is therefore free to mean the zero offset when it comes first; as dy it
        // is an error.
        const int a = int(bits.Get(4));
        if (a == 8) return true;  // the zero offset
        const int b = int(bits.Get(4));
        if (b == 8) return false;
        dx = a >= 8 ? a - 16 : a;
        dy = b >= 8 ? b - 16 : b;
        return dx != 0 || dy != 0;
    }
    default: {
        // Code B has no word 000, which stands for the zero offset.
        const uint32_t first = bits.Get(3);
        if (first == 0) return true;
        const int a = codeB.Read(bits, first, 3);
        if (a < 0) return false;
        dx = a - 7;
        const int b = dx != 0 ? codeB.Read(bits) : codeC.Read(bits);
        if (b < 0) return false;
        dy = b - 7;
        return dx != 0 || dy != 0;
    }
    }
}

// Decodes a delta frame: the offset schemes for the three block sizes, then the block tree, then a
// check that those schemes were the cheapest. The lambdas report through the shared error string,
// which the block loops pass to Fail.
bool KborTestDecoder::DecodeDelta(KborBitReader& bits, std::vector<uint8_t>& out, KborDecodeCounts& counts) {
    const int w = m_width;
    const int h = m_height;
    const size_t planeSize = size_t(w) * h;
    const std::vector<uint8_t>& ref = m_picture;
    const Table step = Table::Fixed(kStepCode, 7);

    int selector[3];
    selector[0] = int(bits.GetBit());
    selector[1] = int(bits.Get(2));
    selector[2] = int(bits.Get(2));
    if (bits.Overrun()) return Fail("packet ends inside the selectors");
    // 16x16 blocks have a one-bit selector that chooses between the flag and raw schemes only. The
    // use counters are indexed by that bit, not by the scheme number.
    const int scheme[3] = {selector[0] ? kRaw : kFlag, selector[1], selector[2]};
    for (int s = 0; s < 3; ++s) ++counts.selectorUse[s][selector[s]];

    struct Whole {
        int dx, dy;
    };
    // The offsets sent for each block size (0 is 16x16, 1 is 8x8, 2 is 4x4), kept for the cost
    // comparison at the end.
    std::vector<Whole> whole[3];
    std::string error;

    auto copy = [&](int x, int y, int side, int dx, int dy) {
        const int sx = x + dx;
        const int sy = y + dy;
        // The source block must lie wholly inside the reference picture. This test also keeps the
        // copy below within the buffer.
        if (sx < 0 || sy < 0 || sx + side > w || sy + side > h) {
            error = "offset (" + std::to_string(dx) + ", " + std::to_string(dy) + ") leaves the picture" + Pos(x, y);
            return false;
        }
        for (int p = 0; p < 3; ++p)
            for (int r = 0; r < side; ++r)
                std::memcpy(out.data() + p * planeSize + size_t(y + r) * w + x,
                            ref.data() + p * planeSize + size_t(sy + r) * w + sx, size_t(side));
        return true;
    };

    // A whole block of size s: reads the offset and copies the moved reference block.
    auto readWhole = [&](int x, int y, int s, Whole& o) {
        const int side = 16 >> s;
        if (!ReadOffset(bits, scheme[s], o.dx, o.dy) || bits.Overrun()) {
            error = (bits.Overrun() ? "packet ends inside an offset" : "bad offset code") + Pos(x, y);
            return false;
        }
        if (!copy(x, y, side, o.dx, o.dy)) return false;
        whole[s].push_back(o);
        ++counts.wholeBlocks[s];
        if (o.dx || o.dy) ++counts.movedBlocks[s];
        return true;
    };

    // Mean of a decoded 4x4 block rounded to the nearest chroma level: for Q30 a mean of 40 gives
    // (40 + 8) / 16 = 3. It works on samples because the neighbour may be a moved block that has
    // no level of its own. A block stored with the top level reads back as level 0.
    auto blockLevel = [&](const uint8_t* plane, int x, int y) {
        int sum = 0;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) sum += plane[size_t(y + r) * w + x + c];
        return (sum / 16 + m_chromaScale / 2) / m_chromaScale;
    };

    auto intra = [&](int x, int y) {
        for (int p = 1; p <= 2; ++p) {
            const int s = step.Read(bits);
            if (s < 0) {
                error = (bits.Overrun() ? "packet ends inside an intra block" : "bad chroma step code") + Pos(x, y);
                return false;
            }
            if (s != 3) ++counts.nonzeroChromaSteps;
            uint8_t* plane = out.data() + p * planeSize;
            // Predicts from the working copy, not the reference: from the left neighbour, in the
            // first column from the block above, and at the top left corner from the start level.
            // The block order has already decoded that neighbour, so reordering the blocks would
            // change the result.
            const int P = x > 0 ? blockLevel(plane, x - 4, y) : y > 0 ? blockLevel(plane, x, y - 4) : m_chromaStart;
            const int level = P + s - 3;
            if (level < 0 || level > m_chromaMax) {
                error = "chroma level " + std::to_string(level) + " out of range" + Pos(x, y);
                return false;
            }
            const uint8_t v = uint8_t((level * m_chromaScale) & 255);
            for (int r = 0; r < 4; ++r) std::memset(plane + size_t(y + r) * w + x, v, 4);
        }
        uint8_t* Y = out.data();
        if (bits.GetBit()) {
            // Intra luma levels are sent as plain numbers, without the predictors or code tables
            // of a key frame.
            const int L = int(bits.Get(m_levelBits));
            const uint8_t v = uint8_t(L * m_lumaScale + m_lumaScale / 2);
            for (int r = 0; r < 4; ++r) std::memset(Y + size_t(y + r) * w + x, v, 4);
            ++counts.intraFlatBlocks;
        } else {
            const int L = int(bits.Get(m_levelBits));
            const int H = int(bits.Get(m_levelBits));
            if (!bits.Overrun() && H <= L) {
                error = "intra block with high level not above low" + Pos(x, y);
                return false;
            }
            KborDecodeCounts scratch;  // quadrant counts belong to key frames
            if (!bits.Overrun() && !ReadPattern(bits, L, H, Y, x, y, scratch, error)) {
                error += Pos(x, y);
                return false;
            }
            ++counts.intraTwoLevelBlocks;
        }
        if (bits.Overrun()) {
            error = "packet ends inside an intra block" + Pos(x, y);
            return false;
        }
        return true;
    };

    // Tells whether four children amount to one whole block, in which case the split was needless
    // and is refused. The isWhole test must stay first, since the offset of a child that is not
    // whole has not been set.
    auto sameOffsets = [](const bool* isWhole, const Whole* o) {
        for (int i = 0; i < 4; ++i)
            if (!isWhole[i] || o[i].dx != o[0].dx || o[i].dy != o[0].dy) return false;
        return true;
    };

    // An 8x8 block; isWhole/o tell the parent how it came out.
    auto block8 = [&](int x, int y, bool& isWhole, Whole& o) {
        const uint32_t b = bits.GetBit();
        if (bits.Overrun()) {
            error = "packet ends inside a block" + Pos(x, y);
            return false;
        }
        if (b) {
            isWhole = true;
            return readWhole(x, y, 1, o);
        }
        // A split 8x8 block is not whole even if its parts are, so its parent cannot then count as
        // a needless split.
        isWhole = false;
        ++counts.splitBlocks[1];
        bool childWhole[4];
        Whole co[4];
        for (int c = 0; c < 4; ++c) {
            const int cx = x + (c & 1) * 4;
            const int cy = y + (c >> 1) * 4;
            childWhole[c] = bits.GetBit();
            if (bits.Overrun()) {
                error = "packet ends inside a block" + Pos(cx, cy);
                return false;
            }
            if (childWhole[c] ? !readWhole(cx, cy, 2, co[c]) : !intra(cx, cy)) return false;
        }
        if (sameOffsets(childWhole, co)) {
            error = "split 8x8 block whose children share one offset" + Pos(x, y);
            return false;
        }
        return true;
    };

    auto block16 = [&](int x, int y) {
        const uint32_t b = bits.GetBit();
        if (bits.Overrun()) {
            error = "packet ends inside a block" + Pos(x, y);
            return false;
        }
        Whole o;
        if (b) return readWhole(x, y, 0, o);
        ++counts.splitBlocks[0];
        bool childWhole[4];
        Whole co[4];
        for (int c = 0; c < 4; ++c)
            if (!block8(x + (c & 1) * 8, y + (c >> 1) * 8, childWhole[c], co[c])) return false;
        if (sameOffsets(childWhole, co)) {
            error = "split macroblock whose children share one offset" + Pos(x, y);
            return false;
        }
        return true;
    };

    const int w16 = w / 16 * 16;
    const int h16 = h / 16 * 16;
    bool edgeWhole;
    Whole edgeOffset;
    for (int y = 0; y < h16; y += 16) {
        for (int x = 0; x < w16; x += 16)
            if (!block16(x, y)) return Fail(error);
        if (w16 != w) {
            ++counts.edgeBlocks;
            if (!block8(w16, y, edgeWhole, edgeOffset)) return Fail(error);
        }
    }
    // When a strip of 8 rows is left below the last full macroblock row, it is coded as 8x8 blocks
    // across the full width, including the corner. At height 120 it starts at row 112.
    if (h16 != h)
        for (int x = 0; x < w; x += 8) {
            ++counts.edgeBlocks;
            if (!block8(x, h16, edgeWhole, edgeOffset)) return Fail(error);
        }

    // The selectors must be the cheapest schemes for the offsets that were sent.
    for (int s = 0; s < 3; ++s) {
        int total[4] = {};
        // Adds up the bits each scheme would have spent on the same offsets. For (0, 1) that is 4
        // for pair, 4 for flag, 8 for raw and 6 for three-bit.
        for (const Whole& o : whole[s]) {
            const bool zero = !o.dx && !o.dy;
            total[kPair] += Len(kCodeA, o.dx) + Len(kCodeA, o.dy);
            total[kFlag] += zero ? 1 : 1 + Len(kCodeA, o.dx) + Len(kCodeA, o.dy) - (o.dx == 0 ? 1 : 0);
            total[kRaw] += zero ? 4 : 8;
            total[kThree] += zero ? 3 : Len(kCodeB, o.dx) + (o.dx ? Len(kCodeB, o.dy) : Len(kCodeC, o.dy));
        }
        int best;
        if (s == 0) {
            // Ties matter: for 16x16 blocks raw wins an equal cost, for the other sizes the lowest
            // scheme number does. A size with no whole blocks has all totals at 0, so its selector
            // must be 1 for 16x16 and 0 otherwise.
            best = total[kRaw] <= total[kFlag] ? 1 : 0;
        } else {
            best = 0;
            for (int k = 1; k < 4; ++k)
                if (total[k] < total[best]) best = k;
        }
        if (selector[s] != best)
            return Fail("size " + std::to_string(s) + " uses offset scheme " + std::to_string(selector[s]) +
                        " where scheme " + std::to_string(best) + " is shorter");
    }
    return true;
}
