/*
 * Codes pictures as intra-only H.261 and cuts the bits into RTP payloads with the RFC 4587 header.
 * EncodePicture walks the groups of blocks (GOBs), 33 macroblocks each, and codes those whose
 * state is above 63; the rest are skipped through the address difference. Bits gather in a 64-bit
 * accumulator and spill into the newest packet. When a macroblock passes the size limit,
 * FlushPacket cuts before it and its bits move to the next packet. SetupGob has to set the picture
 * layout before the first picture, and TakePacketList then hands over the result.
 */
#include "liveencoder/video/CH261Encoder.h"

#include "engine/base/ByteOrder.h"
#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/video/H261Kernels.h"
#include "liveencoder/video/H261Packets.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The code sits right-aligned in bits, so length is needed to keep its leading zeros.
struct Code {
    uint32_t bits;
    int length;
};

// Turns a printed code into its number at compile time, ignoring spaces: "0001 1" gives bits 3 and
// length 5.
constexpr Code Bits(const char* s) {
    Code c{0, 0};
    for (; *s; ++s) {
        if (*s == ' ') continue;
        c.bits = (c.bits << 1) | static_cast<uint32_t>(*s - '0');
        ++c.length;
    }
    return c;
}

// MBA, ITU-T H.261 Table 1: the code of the address difference 1..33.
constexpr Code kMba[34] = {
    {0, 0},
    Bits("1"),
    Bits("011"),
    Bits("010"),
    Bits("0011"),
    Bits("0010"),
    Bits("0001 1"),
    Bits("0001 0"),
    Bits("0000 111"),
    Bits("0000 110"),
    Bits("0000 1011"),
    Bits("0000 1010"),
    Bits("0000 1001"),
    Bits("0000 1000"),
    Bits("0000 0111"),
    Bits("0000 0110"),
    Bits("0000 0101 11"),
    Bits("0000 0101 10"),
    Bits("0000 0101 01"),
    Bits("0000 0101 00"),
    Bits("0000 0100 11"),
    Bits("0000 0100 10"),
    Bits("0000 0100 011"),
    Bits("0000 0100 010"),
    Bits("0000 0100 001"),
    Bits("0000 0100 000"),
    Bits("0000 0011 111"),
    Bits("0000 0011 110"),
    Bits("0000 0011 101"),
    Bits("0000 0011 100"),
    Bits("0000 0011 011"),
    Bits("0000 0011 010"),
    Bits("0000 0011 001"),
    Bits("0000 0011 000"),
};

constexpr Code kMtypeIntra = Bits("0001");
// Announces a new quantiser: its 5 bits follow directly.
constexpr Code kMtypeIntraMquant = Bits("0000 001");

struct Tcoeff {
    int run;
    int level;
    Code code;  // without the sign bit
};

// TCOEFF, ITU-T H.261 Table 5, the codes after the first coefficient of a block.
constexpr Tcoeff kTcoeff[] = {
    {0, 1, Bits("11")},
    {0, 2, Bits("0100")},
    {0, 3, Bits("0010 1")},
    {0, 4, Bits("0000 110")},
    {0, 5, Bits("0010 0110")},
    {0, 6, Bits("0010 0001")},
    {0, 7, Bits("0000 0010 10")},
    {0, 8, Bits("0000 0001 1101")},
    {0, 9, Bits("0000 0001 1000")},
    {0, 10, Bits("0000 0001 0011")},
    {0, 11, Bits("0000 0001 0000")},
    {0, 12, Bits("0000 0000 1101 0")},
    {0, 13, Bits("0000 0000 1100 1")},
    {0, 14, Bits("0000 0000 1100 0")},
    {0, 15, Bits("0000 0000 1011 1")},
    {1, 1, Bits("011")},
    {1, 2, Bits("0001 10")},
    {1, 3, Bits("0010 0101")},
    {1, 4, Bits("0000 0011 00")},
    {1, 5, Bits("0000 0001 1011")},
    {1, 6, Bits("0000 0000 1011 0")},
    {1, 7, Bits("0000 0000 1010 1")},
    {2, 1, Bits("0101")},
    {2, 2, Bits("0000 100")},
    {2, 3, Bits("0000 0010 11")},
    {2, 4, Bits("0000 0001 0100")},
    {2, 5, Bits("0000 0000 1010 0")},
    {3, 1, Bits("0011 1")},
    {3, 2, Bits("0010 0100")},
    {3, 3, Bits("0000 0001 1100")},
    {3, 4, Bits("0000 0000 1001 1")},
    {4, 1, Bits("0011 0")},
    {4, 2, Bits("0000 0011 11")},
    {4, 3, Bits("0000 0001 0010")},
    {5, 1, Bits("0001 11")},
    {5, 2, Bits("0000 0010 01")},
    {5, 3, Bits("0000 0000 1001 0")},
    {6, 1, Bits("0001 01")},
    {6, 2, Bits("0000 0001 1110")},
    {7, 1, Bits("0001 00")},
    {7, 2, Bits("0000 0001 0101")},
    {8, 1, Bits("0000 111")},
    {8, 2, Bits("0000 0001 0001")},
    {9, 1, Bits("0000 101")},
    {9, 2, Bits("0000 0000 1000 1")},
    {10, 1, Bits("0010 0111")},
    {10, 2, Bits("0000 0000 1000 0")},
    {11, 1, Bits("0010 0011")},
    {12, 1, Bits("0010 0010")},
    {13, 1, Bits("0010 0000")},
    {14, 1, Bits("0000 0011 10")},
    {15, 1, Bits("0000 0011 01")},
    {16, 1, Bits("0000 0010 00")},
    {17, 1, Bits("0000 0001 1111")},
    {18, 1, Bits("0000 0001 1010")},
    {19, 1, Bits("0000 0001 1001")},
    {20, 1, Bits("0000 0001 0111")},
    {21, 1, Bits("0000 0001 0110")},
    {22, 1, Bits("0000 0000 1111 1")},
    {23, 1, Bits("0000 0000 1111 0")},
    {24, 1, Bits("0000 0000 1110 1")},
    {25, 1, Bits("0000 0000 1110 0")},
    {26, 1, Bits("0000 0000 1101 1")},
};

// Prefix for pairs the table lacks; 6 bits of run and 8 bits of level follow, 20 bits in all.
constexpr Code kEscape = Bits("0000 01");
constexpr Code kEob = Bits("10");

// (run, |level|) -> code; length 0 where the table has no entry.
struct TcoeffTable {
    // Runs within a block stay below 64 and the longest table level is 15; larger levels must be
    // kept from indexing here.
    Code codes[64][16] = {};
    constexpr TcoeffTable() {
        for (const Tcoeff& t : kTcoeff) codes[t.run][t.level] = t.code;
    }
};
constexpr TcoeffTable kTcoeffTable;

// (run, |level|) -> the code with the sign bit's place behind it, as code << 8 | length with the
// sign; 0 where the table has no entry.
struct SignedTcoeffTable {
    // Run 0, level 1 has the code 11, stored as (3 << 1) << 8 | 3 = 0x603: three bits, the last
    // free for the sign.
    uint32_t codes[64][16] = {};
    constexpr SignedTcoeffTable() {
        for (const Tcoeff& t : kTcoeff)
            codes[t.run][t.level] = (t.code.bits << 1) << 8 | static_cast<uint32_t>(t.code.length + 1);
    }
};
constexpr SignedTcoeffTable kSignedTcoeff;

// DC: 8 bits; 1000 0000 is not used, 1111 1111 stands for 1024.
uint32_t DcCode(int dc) {
    // The two ends are cut off because rounding would give 0 below 4, which is no valid code, and
    // 255 from 2036 on, which already means 1024. Values 1020 to 1027 round to 128 and become 255.
    if (dc <= 3) return 1;
    if (dc >= 2036) return 254;
    const auto code = static_cast<uint32_t>((dc + 4) >> 3);
    return code == 128 ? 255 : code;
}

// Dct1d leaves output k off by a constant factor. These correct it: 1/sqrt(8) for k = 0 and 1/(4
// cos(k pi/16)) for the others; SetQuant folds them into the quantiser tables.
constexpr double kScaleFactor[8] = {0.3535533905932738, 0.2548977895520796,  0.2705980500730985, 0.30067244346752264,
                                    0.3535533905932738, 0.44998811156820784, 0.6532814824381883, 1.2814577238707532};

// The Arai-Agui-Nakajima transform, in place on eight values step apart: 1 for a row, 8 for a
// column. It needs only five multiplications because the output scaling is left to m_scale.
void Dct1d(float* d, int step) {
    const float tmp0 = d[0] + d[7 * step], tmp7 = d[0] - d[7 * step];
    const float tmp1 = d[step] + d[6 * step], tmp6 = d[step] - d[6 * step];
    const float tmp2 = d[2 * step] + d[5 * step], tmp5 = d[2 * step] - d[5 * step];
    const float tmp3 = d[3 * step] + d[4 * step], tmp4 = d[3 * step] - d[4 * step];

    float tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
    float tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
    d[0] = tmp10 + tmp11;
    d[4 * step] = tmp10 - tmp11;
    const float z1 = (tmp12 + tmp13) * 0.70710677f;
    d[2 * step] = tmp13 + z1;
    d[6 * step] = tmp13 - z1;

    tmp10 = tmp4 + tmp5;
    tmp11 = tmp5 + tmp6;
    tmp12 = tmp6 + tmp7;
    const float z5 = (tmp10 - tmp12) * 0.38268343f;
    const float z2 = 0.5411961f * tmp10 + z5;
    const float z4 = 1.306563f * tmp12 + z5;
    const float z3 = tmp11 * 0.70710677f;
    const float z11 = tmp7 + z3, z13 = tmp7 - z3;
    d[5 * step] = z13 + z2;
    d[3 * step] = z13 - z2;
    d[step] = z11 + z4;
    d[7 * step] = z11 - z4;
}

}  // namespace

struct CH261Encoder::BuildPacket {
    std::vector<uint8_t> bytes;
    uint32_t headerWord = 0;  // I, GOBN, MBAP, QUANT; SBIT and EBIT are added by FlushPacket
    // Leading bits of the first byte, 0 to 7, that belong to the packet before.
    int startBit = 0;
    uint32_t bitCount = 0;
};

CH261Encoder::CH261Encoder(CVideoProfile* profile, uint16_t payloadSize, CMediaCodec* nextCodec, bool realTime)
    : CVideoEncoder(profile, payloadSize, nextCodec, realTime), m_packetPayloadSize(payloadSize) {
    // Fills the scale tables, so they are usable before any caller sets quantisers.
    SetQuant(10, 5);
}

CH261Encoder::~CH261Encoder() {
    StopNodeThread();
    // Frees the last picture's packets if nobody took them.
    FreeH261PacketList(m_packetList);
}

uint16_t CH261Encoder::GetFrameType() { return FRAME_TYPE_H261; }

// Frames of this encoder are linked packet lists, so they need this function instead of a plain
// free.
CVideoEncoder::FrameFreeFunction CH261Encoder::GetFrameFreeFunction() { return &FreeH261PacketList; }

void CH261Encoder::SetQuant(int low, int medium) {
    // The quantiser is sent in 5 bits and 0 is not allowed, hence 1 to 31.
    m_quantLow = static_cast<uint8_t>(std::clamp(low, 1, 31));
    m_quantMedium = static_cast<uint8_t>(std::clamp(medium, 1, 31));
    m_quantHigh = 1;
    const uint8_t quants[3] = {m_quantLow, m_quantMedium, m_quantHigh};
    for (int t = 0; t < 3; ++t) {
        for (int u = 0; u < 8; ++u)
            for (int v = 0; v < 8; ++v) {
                // The DC keeps its full scale, as DcCode divides it by 8 itself; other
                // coefficients are divided by twice the quantiser. At quantiser 10 a coefficient
                // of 45 becomes 45 / 20, cut to 2.
                const double d = (u == 0 && v == 0) ? 1.0 : 2.0 * quants[t];
                m_scale[t][u * 8 + v] = static_cast<float>(kScaleFactor[u] * kScaleFactor[v] / d);
            }
    }
}

void CH261Encoder::StopEncoder() {
    // Clearing alone would keep the capacity; shrinking asks for the memory back.
    m_picture.clear();
    m_picture.shrink_to_fit();
}

int CH261Encoder::SetupGob(bool cif) {
    m_cif = cif;
    m_gobCount = cif ? 12 : 6;
    m_blockMapStride = cif ? 11 : 0;
    // What is left to add after 11 macroblocks to reach the next macroblock row: 16 * 352 - 176 =
    // 5456 for CIF and 16 * 176 - 176 = 2640 for QCIF. Chroma uses 8 lines of half the width.
    m_lumaStride = cif ? 5456 : 2640;
    m_chromaStride = cif ? 1320 : 616;
    const int shift = cif ? 1 : 0;
    for (int k = 0; k < 12; k += 2) {
        // A GOB covers 176 x 48 luma pixels, so each pair starts 48 lines further down: 48 * 176 =
        // 8448, doubled for CIF. The odd entries are the right-hand GOBs, which QCIF does not use.
        m_gobLumaOffset[k] = k / 2 * (8448 << shift);
        m_gobLumaOffset[k + 1] = m_gobLumaOffset[k] + 176;
        m_gobChromaOffset[k] = k / 2 * (2112 << shift);
        m_gobChromaOffset[k + 1] = m_gobChromaOffset[k] + 88;
        m_gobBlockNumber[k] = k / 2 * (33 << shift);
        m_gobBlockNumber[k + 1] = m_gobBlockNumber[k] + 11;
    }
    return m_gobCount;
}

void CH261Encoder::SpillWord() {
    // Byte by byte: the room is reserved, so each is a store (resize would clear them first).
    std::vector<uint8_t>& bytes = m_packets.back()->bytes;
    // The oldest bits are at the top of the accumulator, so the top 32 go out first; at least 32
    // must be waiting.
    bytes.push_back(static_cast<uint8_t>(m_accumulator >> 56));
    bytes.push_back(static_cast<uint8_t>(m_accumulator >> 48));
    bytes.push_back(static_cast<uint8_t>(m_accumulator >> 40));
    bytes.push_back(static_cast<uint8_t>(m_accumulator >> 32));
    m_accumulator <<= 32;
    m_accumulatorBits -= 32;
}

uint32_t CH261Encoder::BitPosition() const {
    // Counts from the packet's first byte, shared start bits included, and adds the bits not yet
    // spilled.
    return static_cast<uint32_t>(m_packets.back()->bytes.size() * 8 + m_accumulatorBits);
}

void CH261Encoder::SpillAll() {
    BuildPacket& p = *m_packets.back();
    // The last byte is filled up with zero bits: 11 waiting bits give two bytes, 5 bits of them
    // padding. The count can fall below zero here, so it is reset afterwards.
    while (m_accumulatorBits > 0) {
        p.bytes.push_back(static_cast<uint8_t>(m_accumulator >> 56));
        m_accumulator <<= 8;
        m_accumulatorBits -= 8;
    }
    m_accumulator = 0;
    m_accumulatorBits = 0;
}

void CH261Encoder::StartPacket(BuildPacket& packet) {
    // The macroblock that passes the limit is written whole before the cut. Six blocks of at most
    // 8 + 63 * 20 + 2 bits plus the header come to 956 bytes, so 1024 avoids a reallocation.
    packet.bytes.reserve(static_cast<size_t>(m_packetPayloadSize) + 1024);
}

// Ends the packet at bit n and moves the rest to next. For n = 8003 it keeps 1001 bytes with EBIT
// 5, and next begins with a copy of byte 1000 and SBIT 3. The result counts the 4 header bytes
// too.
uint32_t CH261Encoder::FlushPacket(BuildPacket& packet, uint32_t n, BuildPacket* next) {
    SpillAll();
    const uint32_t length = (n + 7) / 8;
    if (next) {
        // The byte that holds bit n goes into both packets: EBIT and the next SBIT mark its halves.
        next->startBit = static_cast<int>(n % 8);
        // The tail is copied before the resize and the mask below destroy it.
        next->bytes.assign(packet.bytes.begin() + n / 8, packet.bytes.end());
    }
    packet.bytes.resize(length);
    if (n % 8) packet.bytes[length - 1] &= static_cast<uint8_t>(0xFF00u >> (n % 8));
    packet.bitCount = n;
    const uint32_t ebit = 8 * length - n;
    packet.headerWord |= static_cast<uint32_t>(packet.startBit) << 29 | ebit << 26;
    return length + 4;
}

void CH261Encoder::CodeMacroblockHeader(int address, int q) {
    // Only the distance from the last coded macroblock is sent: from 4 to 7 it is 3, code 010.
    // Addresses must rise within a GOB, so the index stays in 1..33.
    const Code& mba = kMba[address - m_lastAddress];
    PutBits(mba.bits, mba.length);
    m_lastAddress = address;
    // The quantiser is sent only on a change; the decoder goes on with the last one otherwise.
    if (q != m_quantInEffect) {
        PutBits(kMtypeIntraMquant.bits, kMtypeIntraMquant.length);
        PutBits(static_cast<uint32_t>(q), 5);
        m_quantInEffect = static_cast<uint8_t>(q);
    } else {
        PutBits(kMtypeIntra.bits, kMtypeIntra.length);
    }
}

const float* CH261Encoder::ScaleTable(uint8_t state, int& q) const {
    if (state == 0x40) {
        q = m_quantLow;
        return m_scale[0].data();
    }
    if (state == 0xC0) {
        q = m_quantHigh;
        return m_scale[2].data();
    }
    // 0x80, like anything but the two states above, takes the medium quantiser.
    q = m_quantMedium;
    return m_scale[1].data();
}

// Transforms rows, then columns, and quantises in the same multiplication that corrects the
// scaling. Pixels are not shifted by 128, so the DC is never negative: a flat block of 128 gives
// 64 * 128 / 8 = 1024.
void CH261Encoder::ForwardDct(const uint8_t* pixels, int stride, const float* scale, int16_t* out) {
    float d[64];
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) d[y * 8 + x] = pixels[y * stride + x];
    for (int y = 0; y < 8; ++y) Dct1d(d + y * 8, 1);
    for (int x = 0; x < 8; ++x) Dct1d(d + x, 8);
    for (int i = 0; i < 64; ++i) {
        // Cutting towards zero drops coefficients smaller than one quantiser step.
        const float v = std::trunc(d[i] * scale[i]);
        out[i] = static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
    }
}

void CH261Encoder::CodeBlock(const int16_t* c, bool chroma) {
    PutBits(DcCode(c[0]), 8);

    const int threshold = chroma ? 2 : 1;
    int run = 0;
    for (int k = 1; k < 64; ++k) {
        // The 8-bit escape level may not be -128, so both signs stop at 127.
        int level = std::clamp<int>(c[h261::kZigzag[k]], -127, 127);
        // Small levels late in the zigzag order are dropped to save bits; they lengthen the run
        // like real zeros. Chroma loses levels up to 2, luma only 1.
        if (k > h261::kKeptLevels && std::abs(level) <= threshold) level = 0;
        if (level == 0) {
            ++run;
            continue;
        }
        const int magnitude = std::abs(level);
        const Code* code = magnitude <= 15 ? &kTcoeffTable.codes[run][magnitude] : nullptr;
        if (code && code->length) {
            PutBits((code->bits << 1) | (level < 0 ? 1u : 0u), code->length + 1);
        } else {
            // Run 2, level -9 has no entry and goes out as 000001 000010 11110111.
            PutBits(kEscape.bits, kEscape.length);
            PutBits(static_cast<uint32_t>(run), 6);
            PutBits(static_cast<uint32_t>(level) & 0xFF, 8);
        }
        run = 0;
    }
    // Zeros after the last level are never written; this code implies them.
    PutBits(kEob.bits, kEob.length);
}

// Does the work of CodeBlock from a bit mask, where bit k stands for zigzag position k, so zeros
// cost no loop turns. Bit 0 has to be clear, as the DC is already written and the run would come
// out as -1.
void CH261Encoder::CodeBlockFast(const int16_t* c, bool chroma) {
    PutBits(DcCode(c[0]), 8);
    int last = 0;
    for (uint64_t coded = h261::CodedCoefficientsFast(c, chroma); coded; coded &= coded - 1) {
        const int k = __builtin_ctzll(coded);
        const int run = k - last - 1;
        last = k;
        const int level = std::clamp<int>(c[h261::kZigzag[k]], -127, 127);
        const uint32_t negative = level < 0 ? 1u : 0u;
        const int magnitude = level < 0 ? -level : level;
        // Run 0, level -1 finds 0x603; with the sign set it is written as the 3 bits 111. A zero
        // entry means escape.
        const uint32_t entry = magnitude <= 15 ? kSignedTcoeff.codes[run][magnitude] : 0u;
        if (entry)
            PutBits((entry >> 8) | negative, static_cast<int>(entry & 0xFF));
        else  // escape, run (6 bits), level (8 bits)
            PutBits(kEscape.bits << 14 | static_cast<uint32_t>(run) << 8 | (static_cast<uint32_t>(level) & 0xFF), 20);
    }
    PutBits(kEob.bits, kEob.length);
}

void CH261Encoder::EncodePicture(const uint8_t* picture, const uint8_t* states, uint32_t temporalReference) {
    // A list nobody took is freed here, so one picture's packets at most are held.
    FreeH261PacketList(m_packetList);
    m_packetList = nullptr;
    m_packets.clear();
    m_packets.push_back(std::make_unique<BuildPacket>());
    StartPacket(*m_packets.back());
    // A packet that begins with a picture or GOB header carries QUANT 0 (RFC 4587 4.1): receivers
    // start a picture only at such a packet.
    m_packets.back()->headerWord = 1u << 25;
    m_accumulator = 0;
    m_accumulatorBits = 0;
    m_pendingGobCut = kNoCut;

    // The payload size includes the 4 header bytes: 1460 leaves 1456 * 8 = 11648 bits. Sizes up to
    // 4 give one byte instead of wrapping below zero.
    const uint32_t limit = (m_packetPayloadSize > 4 ? m_packetPayloadSize - 4u : 1u) * 8u;
    PutBits(0x00010, 20);                // PSC
    PutBits(temporalReference & 31, 5);  // TR
    PutBits(m_cif ? 7 : 3, 6);           // PTYPE: source format, HI_RES off, spare 1
    PutBits(0, 1);                       // PEI

    // QCIF has only the GOB numbers 1, 3 and 5, which are the left-hand entries 0, 2 and 4.
    const int gobStep = m_cif ? 1 : 2;
    for (int gob = 0; gob < m_gobCount; gob += gobStep) {
        const int number = gob + 1;
        int luma = m_gobLumaOffset[gob];
        int chroma = m_gobChromaOffset[gob];
        int block = m_gobBlockNumber[gob];
        // Cut point before this GOB's header, kept back to the first GOB header without a coded
        // macroblock, so that empty GOB headers never push a packet past the payload size.
        const uint32_t gobStart = BitPosition();
        PutBits(0x0001, 16);  // GBSC
        PutBits(static_cast<uint32_t>(number), 4);
        PutBits(m_quantLow, 5);  // GQUANT
        PutBits(0, 1);           // GEI
        // The GOB header sets the decoder's quantiser and restarts the addresses, so both records
        // start over with it.
        m_quantInEffect = m_quantLow;
        m_lastAddress = 0;
        uint32_t headerCut = m_pendingGobCut != kNoCut ? m_pendingGobCut : gobStart;
        bool coded = false;
        for (int a = 1; a <= 33; ++a) {
            const uint8_t state = states[block];
            if (state > 63) {
                const int before = m_lastAddress;
                // Taken before the macroblock is written, so that a cut moves it whole.
                const uint32_t cutBit = BitPosition();
                CodeMacroblock(a, picture, luma, chroma, static_cast<uint8_t>(state & 0xC0));
                coded = true;
                if (BitPosition() > limit) {
                    auto next = std::make_unique<BuildPacket>();
                    StartPacket(*next);
                    uint32_t cut;
                    uint32_t header = 1u << 25;
                    // A cut inside a GOB leaves the GOB header in the old packet, so the new
                    // header must name the GOB and the last coded address, less one: 12 is sent as
                    // 11.
                    if (before > 0) {
                        cut = cutBit;
                        header |= static_cast<uint32_t>(number) << 20 | static_cast<uint32_t>(before - 1) << 15 |
                                  static_cast<uint32_t>(m_quantInEffect) << 10;
                    } else {
                        // For the first coded macroblock of a GOB the cut goes before the header,
                        // or before the empty GOB headers ahead of it, and those fields stay 0.
                        cut = headerCut;
                    }
                    next->headerWord = header;
                    // Read before the flush, which shortens the packet and empties the
                    // accumulator.
                    const uint32_t total = BitPosition();
                    m_bytesSinceCheck += FlushPacket(*m_packets.back(), cut, next.get());
                    // Carry on writing behind the moved bits.
                    const uint32_t left = total - cut / 8 * 8;
                    // Added only after the flush, because SpillAll writes to the last packet in
                    // the list.
                    m_packets.push_back(std::move(next));
                    BuildPacket& now = *m_packets.back();
                    // With total 11700 and cut 11603 the moved part starts at bit 11600: 100 bits,
                    // 13 bytes. The last byte holds only 4 of them, so it goes back into the
                    // accumulator for the next bits to join.
                    now.bytes.resize((left + 7) / 8);
                    if (left % 8) {
                        m_accumulator = static_cast<uint64_t>(now.bytes.back()) << 56;
                        m_accumulatorBits = static_cast<int>(left % 8);
                        now.bytes.pop_back();
                    }
                }
                // A coded macroblock ends the row of empty GOBs, so later cuts must not reach back
                // to them.
                m_pendingGobCut = kNoCut;
            }
            luma += 16;
            chroma += 8;
            block += 1;
            // A GOB is 11 macroblocks wide and 3 high; this goes to the start of its next row.
            if (a % 11 == 0) {
                luma += m_lumaStride;
                chroma += m_chromaStride;
                block += m_blockMapStride;
            }
        }
        // Only the first of several empty GOBs is remembered, so their headers move together.
        if (!coded && m_pendingGobCut == kNoCut) m_pendingGobCut = gobStart;
    }
    m_bytesSinceCheck += FlushPacket(*m_packets.back(), BitPosition(), nullptr);

    // Hand the packets over as one malloc'd block each.
    H261Packet* first = nullptr;
    H261Packet* last = nullptr;
    for (const auto& p : m_packets) {
        H261Packet* packet = AllocateH261Packet(static_cast<uint32_t>(p->bytes.size()));
        if (!packet) {
            // If one packet cannot be allocated the whole picture is dropped, and the list stays
            // null.
            FreeH261PacketList(first);
            first = nullptr;
            break;
        }
        PutBE32(packet->header, p->headerWord);
        if (!p->bytes.empty()) std::memcpy(H261PacketBytes(packet), p->bytes.data(), p->bytes.size());
        packet->length = static_cast<uint32_t>(p->bytes.size());
        if (last)
            last->next = packet;
        else
            first = packet;
        last = packet;
    }
    m_packetList = first;
    m_packets.clear();
}

H261Packet* CH261Encoder::TakePacketList() {
    // The caller becomes the owner; a second call before the next picture gives null.
    H261Packet* list = m_packetList;
    m_packetList = nullptr;
    return list;
}
