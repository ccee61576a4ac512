/*
 * Tests the H.261 encoder from whole pictures down to single codes. Encode feeds 4:2:0 frames to
 * CH261FrameEncoder and collects a linked packet list for each picture; JoinH261 turns a list back
 * into a string of bits. Those bits are compared with strings built by hand, with the bits of
 * another packet size, or, through Decode, with what ffmpeg makes of them. FixedBlockEncoder
 * replaces the macroblock step to put chosen coefficients into the stream. Further tests follow
 * the quantiser as the rate is missed and compare the SIMD transforms with the plain one.
 */
#include "liveencoder/video/CH261FrameEncoder.h"
#include "liveencoder/video/H261Kernels.h"
#include "liveencoder/video/H261Packets.h"

#include "liveencoder/tests/VideoTestTools.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace videotest;

// Owns a packet list taken from the encoder and frees the whole chain at the end of its life. A
// copy would free the same chain twice, so Encode hands these out in unique_ptrs. The pointers
// from Packets() are good only while this object lives.
struct PacketList {
    H261Packet* first = nullptr;
    ~PacketList() { FreeH261PacketList(first); }
    std::vector<const H261Packet*> Packets() const {
        std::vector<const H261Packet*> out;
        for (const H261Packet* p = first; p; p = p->next) out.push_back(p);
        return out;
    }
};

// Encodes every frame at 10 frames/s; returns each picture's packet list.
std::vector<std::unique_ptr<PacketList>> Encode(CH261FrameEncoder& enc, const std::vector<std::vector<uint8_t>>& frames,
                                                int width, int height, uint64_t step = 100000) {
    std::vector<std::unique_ptr<PacketList>> out;
    uint64_t t = step;
    for (const auto& f : frames) {
        const uint8_t* y = f.data();
        // The three planes lie one after the other in the frame. For 176x144, luma takes 25344
        // bytes, u starts there, and v starts 6336 bytes later at 31680.
        const uint8_t* u = y + width * height;
        const uint8_t* v = u + width * height / 4;
        EXPECT_TRUE(enc.EncodeImage(y, u, v, width, width / 2, false, t, t - step));
        auto list = std::make_unique<PacketList>();
        void* data = nullptr;
        // Starts at 99 so that the check for 0 proves the call wrote it. The picture comes back as
        // a packet list, not as a buffer with a length.
        uint32_t length = 99;
        uint64_t ts = 0, pts = 0;
        EXPECT_TRUE(enc.GetEncodedImage(data, length, ts, pts));
        EXPECT_EQ(length, 0u);
        // Both returned times equal the last argument of EncodeImage, not the t before it. For the
        // first frame that is 0 while t is 100000.
        EXPECT_EQ(ts, t - step);
        EXPECT_EQ(pts, t - step);
        // From here the caller owns the packets, and the PacketList frees them.
        list->first = static_cast<H261Packet*>(data);
        out.push_back(std::move(list));
        t += step;
    }
    return out;
}

// ffmpeg's decode of the joined bit streams, as 4:2:0 frames.
std::vector<std::vector<uint8_t>> Decode(const TempDir& dir, const std::vector<std::unique_ptr<PacketList>>& pictures,
                                         int width, int height, std::string* errors = nullptr) {
    BitString all;
    // Pictures are joined bit by bit, since a picture need not end on a byte boundary and padding
    // each one would put stray bits between them.
    for (const auto& p : pictures) all.Append(JoinH261(p->first));  // one continuous bit stream
    const std::string es = dir.File("joined.h261"), raw = dir.File("decoded.yuv");
    enctest::WriteFile(es, all.Bytes());
    // The stream has no container, so its format is named with -f h261. The -y lets a later call
    // with the same directory replace decoded.yuv instead of stopping.
    enctest::CommandResult r =
        enctest::RunCommand("ffmpeg -v error -y -f h261 -i " + es + " -f rawvideo -pix_fmt yuv420p " + raw);
    if (errors) *errors = r.output;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> bytes = enctest::ReadFileBytes(raw);
    const size_t size = static_cast<size_t>(width) * height * 3 / 2;
    // Cuts the raw output into whole frames, 38016 bytes each for QCIF; an incomplete frame at the
    // end is left out. If ffmpeg wrote nothing, the result is empty and the callers' size checks
    // fail with its message.
    for (size_t at = 0; at + size <= bytes.size(); at += size)
        frames.emplace_back(bytes.begin() + at, bytes.begin() + at + size);
    return frames;
}

TEST(H261Encoder, GeometryAndRateRefused) {
    struct Case {
        int width, height;
        double rate;
        bool ok;
        const char* line;
    };
    for (Case c :
         {Case{320, 240, 10, false, "CH261FrameEncoder: H.261 bad geometry: 320x240\n"}, Case{176, 144, 10, true, ""},
          Case{352, 288, 29.97, true, ""}, Case{176, 144, 0.2, false, nullptr}, Case{176, 144, 300, false, nullptr}}) {
        CH261FrameEncoder enc;
        testing::internal::CaptureStderr();
        EXPECT_EQ(enc.Setup(10, 10, 256, c.rate, c.width, c.height, 1460), c.ok);
        std::string err = testing::internal::GetCapturedStderr();
        // A null line means that the refusal's wording is not checked, while an empty one means
        // that a good Setup must print nothing.
        if (c.line) {
            EXPECT_EQ(err, c.line);
        }
        if (!c.ok) {
            // Sized for CIF, the largest picture in the table, so it is big enough for every
            // refused case.
            std::vector<uint8_t> pic(352 * 288 * 3 / 2, 0);
            EXPECT_FALSE(enc.EncodeImage(pic.data(), pic.data(), pic.data(), c.width, c.width / 2, false, 0, 0));
            // A non-null start value shows that a failed GetEncodedImage clears the pointer, so a
            // caller cannot go on to free or read a stale list.
            void* data = reinterpret_cast<void*>(1);
            uint32_t n;
            uint64_t a, b;
            EXPECT_FALSE(enc.GetEncodedImage(data, n, a, b));
            EXPECT_EQ(data, nullptr);
        }
    }
}

// Picture header and the three QCIF GOB headers, by hand.
std::string QcifEmptyPicture(uint32_t tr, int quant) {
    // The picture header is 32 bits: a 20-bit start code, five bits of temporal reference, six
    // type bits and a closing 0 for no extra information.
    std::string bits = "0000 0000 0000 0001 0000" + BinaryOf(tr, 5) + "000011" + "0";
    // QCIF has only the GOBs numbered 1, 3 and 5. Each header takes 26 bits: a 16-bit start code,
    // four bits of number, five of quantiser and a closing 0, so the empty picture is 32 + 3 * 26
    // = 110 bits.
    for (int gob : {1, 3, 5}) bits += "0000 0000 0000 0001" + BinaryOf(gob, 4) + BinaryOf(quant, 5) + "0";
    std::string clean;
    for (char c : bits)
        if (c != ' ') clean += c;
    return clean;
}

TEST(H261Encoder, FirstPictureWholeThenUnchangedPictureOnlyHeaders) {
    if (!enctest::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    TempDir dir;
    auto frames = TestFrames(dir.Path(), 176, 144, 1);
    ASSERT_EQ(frames.size(), 1u);
    // The same frame three times: nothing changes after the first, so the later pictures have no
    // macroblock to send.
    frames.push_back(frames[0]);
    frames.push_back(frames[0]);
    CH261FrameEncoder enc;
    ASSERT_TRUE(enc.Setup(10, 10, 256, 10, 176, 144, 1460));
    auto pictures = Encode(enc, frames, 176, 144);

    // The first picture: every macroblock at the low quantiser (99 macroblocks: ffmpeg shows them).
    std::string first = JoinH261(pictures[0]->first);
    EXPECT_EQ(first.substr(0, 32), QcifEmptyPicture(3, 10).substr(0, 32));  // TR of 100 ms: 3 periods
    // Asks for at least 30 bits on average from each of the 99 macroblocks, so more than 110 +
    // 2970 bits in all.
    EXPECT_GT(first.size(), QcifEmptyPicture(3, 10).size() + 99 * 30);
    // Unchanged pictures (layers 2 and 1): no macroblock, one packet of the four headers.
    for (int k : {1, 2}) {
        auto packets = pictures[k]->Packets();
        ASSERT_EQ(packets.size(), 1u);
        H261Header h = ParseH261Header(packets[0]->header);
        EXPECT_EQ(h.sbit, 0);
        EXPECT_EQ(h.i, 1);
        EXPECT_EQ(h.gobn, 0);
        EXPECT_EQ(h.mbap, 0);
        // The temporal reference counts periods of 1/29.97 s: 200 ms is 5.99 periods and gives 6,
        // 300 ms is 8.99 and gives 9.
        EXPECT_EQ(JoinH261(pictures[k]->first), QcifEmptyPicture(k == 1 ? 6 : 9, 10));
    }
    std::string errors;
    auto decoded = Decode(dir, pictures, 176, 144, &errors);
    ASSERT_EQ(decoded.size(), 3u) << errors;
    EXPECT_GE(PsnrY(frames[0].data(), decoded[0].data(), 176 * 144), 28.0);
    // Skipped macroblocks are copied from the picture before, so the decoded frames match exactly
    // and not just closely.
    EXPECT_EQ(decoded[1], decoded[0]);
}

TEST(H261Encoder, DecodesAtQcifAndCifAbove28dB) {
    if (!enctest::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    struct Case {
        int width, height;
        uint32_t kbps;
    };
    for (Case c : {Case{176, 144, 256}, Case{352, 288, 512}}) {
        TempDir dir;
        auto frames = TestFrames(dir.Path(), c.width, c.height, 20, 10);
        ASSERT_EQ(frames.size(), 20u);
        CH261FrameEncoder enc;
        ASSERT_TRUE(enc.Setup(10, 10, c.kbps, 10, c.width, c.height, 1460));
        auto pictures = Encode(enc, frames, c.width, c.height);
        std::string errors;
        auto decoded = Decode(dir, pictures, c.width, c.height, &errors);
        // The loops below index decoded by the frame count, so a missing frame must stop the case
        // here.
        ASSERT_EQ(decoded.size(), frames.size()) << errors;
        // ffmpeg notes that the first picture has no key frame flag; nothing else.
        for (size_t at = 0; (at = errors.find('\n')) != std::string::npos;) {
            // Takes one line at a time off the front of the messages; erasing it with its newline
            // is what ends the loop.
            std::string line = errors.substr(0, at);
            EXPECT_NE(line.find("first frame is no keyframe"), std::string::npos) << line;
            errors.erase(0, at + 1);
        }
        double worst = 99;
        for (size_t i = 0; i < frames.size(); ++i)
            worst =
                std::min(worst, PsnrY(frames[i].data(), decoded[i].data(), static_cast<size_t>(c.width) * c.height));
        // The worst frame decides, so a good average cannot hide a single bad picture.
        EXPECT_GE(worst, 28.0) << c.width;
        // Our own reconstruction is what was sent.
        std::vector<uint8_t> rec(frames[0].size());
        // The v plane starts after luma and a quarter of luma, hence 5/4: for CIF that is 126720,
        // with u at 101376.
        ASSERT_TRUE(enc.GetReconstructedImage(rec.data(), rec.data() + c.width * c.height,
                                              rec.data() + c.width * c.height * 5 / 4));
        // A PSNR limit and not equality, since H.261 lets encoder and decoder use inverse
        // transforms that differ slightly.
        EXPECT_GE(PsnrY(rec.data(), decoded.back().data(), static_cast<size_t>(c.width) * c.height), 28.0);
    }
}

// Small payloads cut the same bits into packets at macroblock boundaries or before a GOB header.
TEST(H261Encoder, CutsAtMacroblocksAndBeforeGobHeaders) {
    if (!enctest::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    TempDir dir;
    auto frames = TestFrames(dir.Path(), 352, 288, 3, 10);
    ASSERT_EQ(frames.size(), 3u);
    CH261FrameEncoder whole, cut;
    ASSERT_TRUE(whole.Setup(10, 10, 512, 10, 352, 288, 60000));
    // The reference bits come from a payload of 60000 bytes; the smaller payloads below must give
    // the same bits once joined.
    auto wholePictures = Encode(whole, frames, 352, 288);
    int gobCuts = 0, macroblockCuts = 0;
    for (uint16_t payload : {uint16_t(1460), uint16_t(500), uint16_t(250)}) {
        // This only shows that Setup succeeds again on the same object. The pictures come from
        // fresh, which has coded nothing before and so starts in the same state as whole did.
        ASSERT_TRUE(cut.Setup(10, 10, 512, 10, 352, 288, payload));
        CH261FrameEncoder fresh;
        ASSERT_TRUE(fresh.Setup(10, 10, 512, 10, 352, 288, payload));
        auto pictures = Encode(fresh, frames, 352, 288);
        for (size_t k = 0; k < pictures.size(); ++k) {
            EXPECT_EQ(JoinH261(pictures[k]->first), JoinH261(wholePictures[k]->first)) << payload;
            auto packets = pictures[k]->Packets();
            if (payload < 1460) {
                EXPECT_GT(packets.size(), 3u);
            }
            for (size_t i = 0; i < packets.size(); ++i) {
                H261Header h = ParseH261Header(packets[i]->header);
                EXPECT_EQ(h.i, 1);
                EXPECT_EQ(h.v, 0);
                // The payload limit includes the 4-byte H.261 header: 250 leaves at most 246 bytes
                // of data.
                EXPECT_LE(packets[i]->length + 4, payload);
                EXPECT_EQ(h.quant == 0, h.gobn == 0);  // QUANT 0 where a picture or GOB header begins
                if (i + 1 < packets.size()) {
                    H261Header n = ParseH261Header(packets[i + 1]->header);
                    // A cut inside a byte sends that byte in both packets. If the first packet
                    // ends with three bits to ignore, the next begins with five to ignore, and 3 +
                    // 5 = 8. A cut on a byte boundary has 0 in both.
                    EXPECT_TRUE(h.ebit + n.sbit == 8 || (h.ebit == 0 && n.sbit == 0)) << h.ebit << " " << n.sbit;
                    // The shared byte carries the same bits in both packets.
                    if (n.sbit) {
                        // Keeps the leading sbit bits: for 5, 0xFF00 >> 5 is 0x7F8, whose low byte
                        // is 0xF8.
                        const uint8_t mask = static_cast<uint8_t>(0xFF00u >> n.sbit);
                        EXPECT_EQ(packets[i]->data[packets[i]->length - 1] & mask, packets[i + 1]->data[0] & mask);
                    }
                }
                // The first packet opens with the picture header, whose first 16 bits look just
                // like a GOB start code, so it is left out of the check on cuts.
                if (i == 0) {
                    EXPECT_EQ(h.gobn, 0);
                    continue;
                }
                BitString b;
                b.Append(packets[i]->data, packets[i]->length, h.sbit, h.ebit);
                // The ignored bits are stripped first, since the start code can begin in the
                // middle of a byte.
                const bool startsWithGob = b.Bits().compare(0, 16, "0000000000000001") == 0;
                if (h.gobn == 0) {
                    EXPECT_EQ(h.mbap, 0);
                    EXPECT_TRUE(startsWithGob);
                    ++gobCuts;
                } else {
                    EXPECT_LE(h.gobn, 12);
                    EXPECT_LE(h.mbap, 31);
                    EXPECT_FALSE(startsWithGob);
                    ++macroblockCuts;
                }
            }
        }
        std::string errors;
        auto decoded = Decode(dir, pictures, 352, 288, &errors);
        ASSERT_EQ(decoded.size(), 3u) << errors;
    }
    // Both kinds of cut must have come up over the three payloads, or one of the branches above
    // was never tested.
    EXPECT_GT(gobCuts, 0);
    EXPECT_GT(macroblockCuts, 0);
}

// Codes one macroblock whose blocks are given, to see the coefficient codes by hand.
class FixedBlockEncoder : public CH261FrameEncoder {
public:
    std::vector<int16_t> block = std::vector<int16_t>(64, 0);

protected:
    // The pixels are ignored; they matter only to the base class when it picks the macroblocks to
    // code.
    void CodeMacroblock(int address, const uint8_t*, int, int, uint8_t) override {
        CodeMacroblockHeader(address, m_quantInEffect);
        // Blocks 0 to 3 are luma, 4 and 5 chroma, and the flag passes that on because small levels
        // are dropped by different limits.
        for (int k = 0; k < 6; ++k) CodeBlock(block.data(), k >= 4);
    }
};

TEST(H261Encoder, CoefficientCodesAndEscapes) {
    struct Simple {
        int position, level;
        std::string luma, chroma;
    };
    // A coefficient at position p follows a run of p - 1 zeros. Pairs in the code table end with a
    // sign bit; others use the escape 000001, six bits of run and eight of level. Position 28 with
    // level 3 gives 000001, 011011 for 27 and 00000011. Level -16 is written as 11110000, in two's
    // complement. An empty string means that the coefficient is dropped and only the end code
    // follows the DC.
    const std::vector<Simple> simple = {
        {1, 1, "110", "110"},
        {1, -1, "111", "111"},
        {1, 15, "00000000101110", "00000000101110"},
        {1, 16, "00000100000000010000", "00000100000000010000"},
        {1, -16, "00000100000011110000", "00000100000011110000"},
        {3, 8, "00000100001000001000", "00000100001000001000"},   // (2, 8) is not in the table
        {2, 5, "0000000110110", "0000000110110"},                 // (1, 5)
        {19, -1, "0000000110101", "0000000110101"},               // (18, 1)
        {28, 3, "00000101101100000011", "00000101101100000011"},  // run 27: escape
        {20, 2, "00000101001100000010", ""},                      // beyond 19: luma keeps 2, chroma drops it
        {20, 1, "", ""},
        {20, 3, "00000101001100000011", "00000101001100000011"},
    };
    for (const Simple& c : simple) {
        FixedBlockEncoder enc;
        ASSERT_TRUE(enc.Setup(10, 10, 256, 10, 176, 144, 1460));
        enc.block[0] = 8 * 100;  // DC 100
        // Maps a position in sending order to the index in the block: position 3 is the
        // coefficient at index 16.
        static constexpr uint8_t kZig[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
        enc.block[kZig[c.position]] = static_cast<int16_t>(c.level);
        std::vector<uint8_t> pic(176 * 144 * 3 / 2, 0);
        // With no picture before it, the first one is coded whole, so a black image is enough to
        // reach CodeMacroblock. Time 0 gives temporal reference 0, as the expected header has.
        ASSERT_TRUE(
            enc.EncodeImage(pic.data(), pic.data() + 176 * 144, pic.data() + 176 * 144 * 5 / 4, 176, 88, false, 0, 0));
        void* data;
        uint32_t n;
        uint64_t a, b;
        ASSERT_TRUE(enc.GetEncodedImage(data, n, a, b));
        PacketList list;
        list.first = static_cast<H261Packet*>(data);
        const std::string bits = JoinH261(list.first);
        // Picture header, GOB 1 header, MBA 1, MTYPE intra, then the six blocks.
        const std::string head = QcifEmptyPicture(0, 10).substr(0, 32 + 26) + "1" + "0001";
        ASSERT_EQ(bits.compare(0, head.size(), head), 0);
        std::string expect;
        // Each block is eight bits of DC, the coefficient's code and the end code 10. For position
        // 1 and level 1 that is 01100100, 110, 10.
        for (int k = 0; k < 6; ++k) expect += BinaryOf(100, 8) + (k < 4 ? c.luma : c.chroma) + "10";
        // Only the first macroblock is compared; those after it repeat the same block.
        EXPECT_EQ(bits.substr(head.size(), expect.size()), expect) << c.position << " " << c.level;
    }
}

TEST(H261Encoder, DcCodes) {
    struct Case {
        int dc;
        uint32_t code;
    };
    // The DC is divided by 8 with rounding and held within 1 to 254: 3 gives 0 and is raised to 1,
    // 12 gives 2, and 2036 gives 255 and is lowered to 254. The result 128 is sent as 255, because
    // H.261 does not allow the code 10000000; so 1020 to 1027 all give 255 and 1028 gives 129.
    for (Case c : {Case{0, 1}, Case{3, 1}, Case{4, 1}, Case{12, 2}, Case{1020, 255}, Case{1027, 255}, Case{1028, 129},
                   Case{2035, 254}, Case{2036, 254}, Case{2040, 254}}) {
        FixedBlockEncoder enc;
        ASSERT_TRUE(enc.Setup(10, 10, 256, 10, 176, 144, 1460));
        enc.block[0] = static_cast<int16_t>(c.dc);
        std::vector<uint8_t> pic(176 * 144 * 3 / 2, 0);
        ASSERT_TRUE(
            enc.EncodeImage(pic.data(), pic.data() + 176 * 144, pic.data() + 176 * 144 * 5 / 4, 176, 88, false, 0, 0));
        void* data;
        uint32_t n;
        uint64_t a, b;
        ASSERT_TRUE(enc.GetEncodedImage(data, n, a, b));
        PacketList list;
        list.first = static_cast<H261Packet*>(data);
        // Skips the same 63 bits of headers, address and type to reach the first block's DC.
        EXPECT_EQ(JoinH261(list.first).substr(32 + 26 + 5, 8), BinaryOf(c.code, 8)) << c.dc;
    }
}

TEST(H261Encoder, QuantiserStepsUpTo31) {
    CH261FrameEncoder enc;
    ASSERT_TRUE(enc.Setup(10, 1, 1, 10, 176, 144, 1460));  // 1 kbit/s: every check is far over
    EXPECT_EQ(enc.LowQuant(), 10);
    EXPECT_EQ(enc.MediumQuant(), 5);
    EXPECT_EQ(enc.HighQuant(), 1);
    std::vector<uint8_t> pic(176 * 144 * 3 / 2);
    for (size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<uint8_t>((i * 37) ^ (i >> 5));
    std::vector<int> lows;
    for (int k = 0; k < 6; ++k) {
        const uint64_t t = 100000u * (k + 1);
        // The multiplier changes with k, so each picture differs from the last and there is plenty
        // to code again.
        for (size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<uint8_t>((i * (37 + k)) ^ (i >> 5));  // all new
        ASSERT_TRUE(
            enc.EncodeImage(pic.data(), pic.data() + 176 * 144, pic.data() + 176 * 144 * 5 / 4, 176, 88, false, t, t));
        // Read after the picture is coded, so each entry includes the step made during that call.
        lows.push_back(enc.LowQuant());
        void* data;
        uint32_t n;
        uint64_t a, b;
        ASSERT_TRUE(enc.GetEncodedImage(data, n, a, b));
        FreeH261PacketList(data);
    }
    // The first picture starts the count; each later one is checked and raises by 6 up to 31.
    EXPECT_EQ(lows, (std::vector<int>{10, 16, 22, 28, 31, 31}));
    // The medium quantiser follows the low one at half its value, rounded down: 10 gave 5 and 31
    // gives 15. The midpoint between 31 and 1 would be 16.
    EXPECT_EQ(enc.MediumQuant(), 15);

    CH261FrameEncoder under;
    ASSERT_TRUE(under.Setup(3, 1, 100000, 10, 176, 144, 1460));  // far under: down by 2, not below 1
    std::vector<int> down;
    for (int k = 0; k < 4; ++k) {
        const uint64_t t = 100000u * (k + 1);
        ASSERT_TRUE(under.EncodeImage(pic.data(), pic.data() + 176 * 144, pic.data() + 176 * 144 * 5 / 4, 176, 88,
                                      false, t, t));
        down.push_back(under.LowQuant());
        void* data;
        uint32_t n;
        uint64_t a, b;
        ASSERT_TRUE(under.GetEncodedImage(data, n, a, b));
        FreeH261PacketList(data);
    }
    EXPECT_EQ(down, (std::vector<int>{3, 1, 1, 1}));
}

}  // namespace

// The SIMD transforms against the plain one, to the bit: random blocks, flat blocks at 0 and 255,
// a 0/255 checkerboard and ramps, read with the strides of QCIF and CIF luma and chroma, under
// the encoder's scale tables for every quantiser and tables far beyond them that reach the
// int16 limits.
TEST(H261Encoder, FastTransformGivesThePlainCoefficients) {
    // The fixed seed gives the same blocks on each run, so a failure can be repeated.
    std::mt19937 rng(99);
    const double s[8] = {0.3535533905932738, 0.2548977895520796, 0.2705980500730985, 0.30067244346752264,
                         0.3535533905932738, 0.44998811156820784, 0.6532814824381883, 1.2814577238707532};
    std::vector<std::vector<float>> tables;
    for (int q = 1; q <= 31; ++q) {
        std::vector<float> t(64);
        for (int u = 0; u < 8; ++u)
            for (int v = 0; v < 8; ++v)
                t[u * 8 + v] = static_cast<float>(s[u] * s[v] / (u == 0 && v == 0 ? 1 : 2 * q));
        tables.push_back(t);
    }
    for (float big : {100.0f, -100.0f, 1000.0f}) tables.push_back(std::vector<float>(64, big));
    std::vector<float> mixed(64);
    for (float& f : mixed) f = std::uniform_real_distribution<float>(-3.0f, 3.0f)(rng);
    tables.push_back(mixed);
    // The one the encoder runs, and each SIMD transform this processor has.
    struct Variant {
        const char* name;
        void (*dct)(const uint8_t*, int, const float*, int16_t*);
    };
    std::vector<Variant> variants = {{"fast", &CH261FrameEncoder::ForwardDctFast},
                                     {"sse2", &CH261FrameEncoder::ForwardDctSse2}};
    // The AVX2 version runs only where the processor has it; calling it elsewhere would stop the
    // test with an illegal instruction.
    if (h261::HaveAvx2()) variants.push_back({"avx2", &h261::ForwardDctAvx2});
    for (int stride : {8, 88, 176, 352}) {
        // Holds eight full rows of the stride and not just the 8x8 block, so a transform that
        // steps by the wrong stride reads other pixels or leaves the buffer.
        std::vector<uint8_t> block(static_cast<size_t>(stride) * 8);
        for (int kind = 0; kind < 40; ++kind) {
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < stride; ++x) {
                    uint8_t v;
                    switch (kind) {
                    case 0: v = 0; break;
                    case 1: v = 255; break;
                    case 2: v = (x + y) % 2 ? 255 : 0; break;
                    // Reaches 231 within the block; further columns of a wide stride wrap round at
                    // 256.
                    case 3: v = static_cast<uint8_t>(x * 32 + y); break;
                    case 4: v = static_cast<uint8_t>(255 - y * 36); break;
                    default: v = static_cast<uint8_t>(rng()); break;
                    }
                    block[static_cast<size_t>(y) * stride + x] = v;
                }
            for (const std::vector<float>& t : tables) {
                int16_t plain[64];
                // The plain result is made again for each scale table, and every variant must
                // equal it in all 64 coefficients with no tolerance.
                CH261FrameEncoder::ForwardDctPlain(block.data(), stride, t.data(), plain);
                for (const Variant& v : variants) {
                    int16_t fast[64];
                    v.dct(block.data(), stride, t.data(), fast);
                    for (int i = 0; i < 64; ++i)
                        ASSERT_EQ(fast[i], plain[i]) << v.name << " stride " << stride << " block " << kind
                                                     << " coefficient " << i << " scale " << t[i];
                }
            }
        }
    }
}
