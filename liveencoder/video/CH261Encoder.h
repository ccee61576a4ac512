#pragma once
#include "liveencoder/video/CVideoEncoder.h"
#include "liveencoder/lib/rtp/H261Packet.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

// The H.261 coder (ITU-T H.261, intra macroblocks only): picture and GOB layers, the DCT with
// the quantiser folded into its scale tables, the VLC, and the cut into RFC 4587 packets as the
// bits are written. What is coded, and how, is the subclass's (CodeMacroblock, SetGeometry).
class CH261Encoder : public CVideoEncoder {
public:
    CH261Encoder(CVideoProfile* profile, uint16_t payloadSize, CMediaCodec* nextCodec, bool realTime);
    ~CH261Encoder() override;

    uint16_t GetFrameType() override;  // FRAME_TYPE_H261
    // Releases the picture buffer; the coder's tables stay until the encoder goes.
    void StopEncoder() override;
    FrameFreeFunction GetFrameFreeFunction() override;

    // Low and medium are clamped to 1..31; the high quantiser is 1. Rebuilds the scale tables.
    void SetQuant(int low, int medium);
    uint8_t LowQuant() const { return m_quantLow; }
    uint8_t MediumQuant() const { return m_quantMedium; }
    uint8_t HighQuant() const { return m_quantHigh; }

    // Codes the blocks whose state is above 63 into a new packet list (see CChangeDetector for the
    // states). temporalReference is the picture's TR (5 bits).
    void EncodePicture(const uint8_t* picture, const uint8_t* blockStates, uint32_t temporalReference);

    // The packets of the last picture; the caller takes the list (FreeH261PacketList), or null.
    H261Packet* TakePacketList();

protected:
    struct BuildPacket;

    virtual bool SetGeometry(int width, int height) = 0;
    virtual void CodeMacroblock(int address, const uint8_t* picture, int lumaOffset, int chromaOffset,
                                uint8_t state) = 0;

    // Ends `packet` at bit n; when next is given, the bits after n (from the byte that holds bit n)
    // move into it. Returns the packet's length + 4 (its header).
    uint32_t FlushPacket(BuildPacket& packet, uint32_t n, BuildPacket* next);

    // Forward transform of an 8 x 8 block (stride in bytes) with a scale table; coefficients
    // truncated toward zero.
    static void ForwardDct(const uint8_t* pixels, int stride, const float* scale, int16_t* out);
    // DC, the 63 AC levels in zigzag order and EOB. chroma selects the level threshold.
    void CodeBlock(const int16_t* coefficients, bool chroma);
    // The same bits, visiting only the coded levels (found by a SIMD mask) with one table look-up
    // and one write each; CodeBlock is its reference.
    void CodeBlockFast(const int16_t* coefficients, bool chroma);
    // MBA, MTYPE (with MQUANT when q differs from the quantiser in effect).
    void CodeMacroblockHeader(int address, int q);
    const float* ScaleTable(uint8_t state, int& q) const;

    void PutBits(uint32_t value, int n) {
        if (n <= 0) return;
        if (m_accumulatorBits + n > 64) SpillWord();
        const uint64_t bits = static_cast<uint64_t>(value) & ((uint64_t{1} << n) - 1);
        m_accumulator |= bits << (64 - m_accumulatorBits - n);
        m_accumulatorBits += n;
    }
    uint32_t BitPosition() const;

    int SetupGob(bool cif);

    uint16_t m_packetPayloadSize = 1460;  // RTP payload bytes a packet may take
    uint32_t m_bytesSinceCheck = 0;
    int m_width = 0;
    int m_height = 0;
    int m_lumaSize = 0;
    std::vector<uint8_t> m_picture;  // the picture being coded, 4:2:0, strides width and width / 2

    uint8_t m_quantLow = 0;
    uint8_t m_quantMedium = 0;
    uint8_t m_quantHigh = 0;
    uint8_t m_quantInEffect = 0;
    int m_gobCount = 0;
    int m_lastAddress = 0;  // the last macroblock address coded in the current GOB
    bool m_cif = false;
    int m_blockMapStride = 0;
    int m_lumaStride = 0;
    int m_chromaStride = 0;
    std::array<int, 12> m_gobLumaOffset{};
    std::array<int, 12> m_gobChromaOffset{};
    std::array<int, 12> m_gobBlockNumber{};
    std::array<std::array<float, 64>, 3> m_scale{};  // low, medium, high

private:
    void SpillAll();
    // Moves the accumulator's upper 32 bits into the packet.
    void SpillWord();
    void StartPacket(BuildPacket& packet);

    // Bits of the current packet: whole bytes in the packet, the rest left-aligned in the
    // accumulator.
    uint64_t m_accumulator = 0;
    int m_accumulatorBits = 0;
    // Bit position of the first GOB header behind the packet's last coded macroblock, if any.
    static constexpr uint32_t kNoCut = 0xFFFFFFFFu;
    uint32_t m_pendingGobCut = kNoCut;
    std::vector<std::unique_ptr<BuildPacket>> m_packets;
    H261Packet* m_packetList = nullptr;
};
