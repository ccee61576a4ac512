#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class KborBitReader;

// What a decoded stream contained, so that tests can show that a sequence exercised every kind
// of block and every offset scheme.
struct KborDecodeCounts {
    int keyFrames = 0;
    int deltaFrames = 0;
    int skippedFrames = 0;
    // Key frames.
    int keyFlatBlocks = 0;
    int keyTwoLevelBlocks = 0;
    int keyOneStepBlocks = 0;  // two-level blocks whose levels differ by one
    int keyMixedQuadrants = 0;
    int nonzeroChromaSteps = 0;  // key frames and intra blocks
    // Delta frames; index 0 = 16x16, 1 = 8x8, 2 = 4x4.
    int wholeBlocks[3] = {};
    int movedBlocks[3] = {};  // whole blocks with a nonzero offset
    int splitBlocks[2] = {};
    int edgeBlocks = 0;  // 8x8 blocks at the right or bottom edge
    int intraFlatBlocks = 0;
    int intraTwoLevelBlocks = 0;
    int selectorUse[3][4] = {};  // delta frames that chose each offset scheme, per size
};

// A decoder for Q30 and Q40 packets, written apart from the encoder so that tests can check it
// from the other side. It keeps its own reference picture (three full-size planes) and refuses
// anything the bitstream does not allow, and anything a conforming encoder would never emit, with
// an error text instead of a guess.
class KborTestDecoder {
public:
    enum class Codec { Q30, Q40 };

    KborTestDecoder(Codec codec, int width, int height);

    // Decodes one packet. On failure the picture stays as it was and Error() says why.
    bool Decode(const uint8_t* packet, size_t size);
    bool Decode(const std::vector<uint8_t>& packet) { return Decode(packet.data(), packet.size()); }

    // The picture a viewer shows after the last packet: Y, U, V planes of width x height bytes.
    const std::vector<uint8_t>& Picture() const { return m_picture; }
    bool HasPicture() const { return m_hasPicture; }
    const std::string& Error() const { return m_error; }
    int LastFrameType() const { return m_lastType; }
    // Bits the last key or delta frame used behind its type byte.
    size_t LastBitCount() const { return m_lastBits; }
    const KborDecodeCounts& Counts() const { return m_counts; }

    // Whether each key frame's Huffman codes are compared with the codes the builder gives for the
    // symbol counts of that frame (on by default).
    void SetCheckHuffmanCodes(bool on) { m_checkHuffman = on; }

    // The builder's codes for n counts: code words (most significant bit first) and lengths.
    static void BuildCodes(const std::vector<int>& counts, std::vector<uint32_t>& codes, std::vector<int>& lengths);

private:
    struct Table;

    bool DecodeKey(KborBitReader& bits, std::vector<uint8_t>& out, KborDecodeCounts& counts);
    bool DecodeDelta(KborBitReader& bits, std::vector<uint8_t>& out, KborDecodeCounts& counts);
    bool ReadPattern(KborBitReader& bits, int L, int H, uint8_t* Y, int x0, int y0, KborDecodeCounts& counts,
                     std::string& why);
    static bool ReadOffset(KborBitReader& bits, int scheme, int& dx, int& dy);
    bool Fail(const std::string& text);

    Codec m_codec;
    int m_width;
    int m_height;
    // Parameters of the two codecs.
    int m_levelBits;    // bits of an absolute luma level in intra data
    int m_levels;       // luma levels
    int m_lumaScale;    // sample = level * scale + scale / 2
    int m_chromaScale;  // sample = (level * scale) mod 256
    int m_chromaStart;  // start value of every chroma predictor
    int m_chromaMax;    // highest chroma level

    std::vector<uint8_t> m_picture;
    bool m_hasPicture = false;
    bool m_checkHuffman = true;
    int m_lastType = -1;
    size_t m_lastBits = 0;
    std::string m_error;
    KborDecodeCounts m_counts;
};
