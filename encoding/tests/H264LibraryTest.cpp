/*
 * Drives the H.264 encoder library through its handle calls and checks return codes, emitted NAL
 * units and the reconstructed picture. A handle is created, takes "Name=value" lines, is finished
 * by a null line and is then given pictures; the units of an encode call are read from the list on
 * the handle. A process can hold one live handle at a time, so a handle has to be destroyed before
 * the next test creates its own.
 */
#include "encoding/adapters/h264/H264EncoderLibrary.h"
#include "encoding/adapters/h264/H264EncoderPrivate.h"
#include "encoding/tests/H264TestPictures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
// The lines the codec adapter sends, then the picture size.
const char* const kSystemLines[] = {
    "ProfileIDC=66",    "IntraPeriod=30",      "FrameRate=10",   "QPISlice=30",
    "QPPSlice=30",      "UseHadamard=0",       "SearchRange=16", "NumberReferenceFrames=1",
    "RDOptimization=0", "RateControlEnable=0", "UseFME=1",       "SourceWidth=176",
    "SourceHeight=144"};

// The destructor also runs when an ASSERT leaves a test early; a leaked handle would make the next
// H264Create return null.
struct HandleGuard {
    HandleGuard() : h(H264Create()) {}
    ~HandleGuard() { H264Destroy(h); }
    H264EncoderHandle* h;
};

// The extra lines go last, so "QPISlice=18" replaces the 30 already sent. The closing null line is
// left to the caller. A failed ASSERT here returns from Configure alone, and the calling test
// carries on.
void Configure(H264EncoderHandle* h, const std::vector<std::string>& extra = {}) {
    for (const char* line : kSystemLines) ASSERT_EQ(H264SetParameter(h, line), 0) << line;
    for (const std::string& line : extra) ASSERT_EQ(H264SetParameter(h, line.c_str()), 0) << line;
}

// The pointers are borrowed from the handle's list. An encode call puts its own units there, so
// fetch them again after each call.
std::vector<const H264NalUnit*> Units(const H264EncoderHandle* h) {
    std::vector<const H264NalUnit*> v;
    for (const H264NalUnit* u = h->nalList.get(); u; u = u->next.get()) v.push_back(u);
    return v;
}

bool HasLongStartCode(const H264NalUnit* u) {
    return u->size > 4 && u->data[0] == 0 && u->data[1] == 0 && u->data[2] == 0 && u->data[3] == 1;
}
}  // namespace

TEST(H264Library, OneHandlePerProcess) {
    H264EncoderHandle* a = H264Create();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(H264Create(), nullptr);
    H264Destroy(a);
    H264EncoderHandle* b = H264Create();
    EXPECT_NE(b, nullptr);
    H264Destroy(b);
}

TEST(H264Library, DefaultsAreLoaded) {
    HandleGuard g;
    const H264Config& c = g.h->priv->config;
    EXPECT_EQ(c.ProfileIDC, 88);
    EXPECT_EQ(c.LevelIDC, 21);
    EXPECT_DOUBLE_EQ(c.FrameRate, 30.0);
    EXPECT_EQ(c.QPISlice, 24);
    EXPECT_EQ(c.SourceWidth, 176);
    EXPECT_EQ(c.YUVFormat, 1);
    EXPECT_EQ(c.NumberReferenceFrames, 1);
}

TEST(H264Library, ParameterLines) {
    struct Case {
        const char* line;
        int result;
    };
    const std::string longKey = std::string(60, 'A') + "=1";
    // 0 means stored, -2 an unknown name or a line without "=", -3 a known name with a refused
    // value. Letter case in names does not matter. ProfileIDC takes certain values rather than a
    // range: 70 fails although 66 and 77 pass.
    const Case cases[] = {
        {"ProfileIDC=77", 0},
        {"ProfileIDC=70", -3},
        {"profileidc=100", 0},
        {"PROFILEIDC=66", 0},
        {"ProfileIDC", -2},
        {"NoSuchParameter=1", -2},
        {"=5", -2},
        {"QPISlice=52", -3},
        {"QPISlice=-1", -3},
        {"QPISlice=51", 0},
        {"QPISlice=abc", -3},
        {"QPISlice=", -3},
        {"FrameRate=200", -3},
        {"FrameRate=12.5", 0},
        {"FrameRate=nan", -3},
        {"FrameRate=x", -3},
        {"SearchRange=-1", -3},
        {"SearchRange=1000", 0},
        {"SourceWidth=15", -3},
        {"NumberReferenceFrames=17", -3},
        {"IntraPeriod=99999999999", -3},
        {"LevelIDC=-7", 0},
        {longKey.c_str(), -2},
        {"InputFile=foreman.yuv", -2},
    };
    HandleGuard g;
    for (const Case& c : cases) EXPECT_EQ(H264SetParameter(g.h, c.line), c.result) << c.line;
}

TEST(H264Library, RefusedValueKeepsTheParameter) {
    HandleGuard g;
    ASSERT_EQ(H264SetParameter(g.h, "QPISlice=30"), 0);
    ASSERT_EQ(H264SetParameter(g.h, "FrameRate=10"), 0);
    EXPECT_EQ(H264SetParameter(g.h, "QPISlice=52"), -3);
    EXPECT_EQ(H264SetParameter(g.h, "FrameRate=200"), -3);
    EXPECT_EQ(H264SetParameter(g.h, "ProfileIDC=70"), -3);
    EXPECT_EQ(g.h->priv->config.QPISlice, 30);
    EXPECT_DOUBLE_EQ(g.h->priv->config.FrameRate, 10.0);
    EXPECT_EQ(g.h->priv->config.ProfileIDC, 88);
}

TEST(H264Library, EncodeBeforeFinishingIsRefused) {
    HandleGuard g;
    Configure(g.h);
    const auto pic = H264TestPicture(176, 144, 0);
    EXPECT_EQ(H264EncodeFrame(g.h, pic.data()), -1);
    EXPECT_EQ(g.h->nalList, nullptr);
}

TEST(H264Library, InconsistentConfigurationsAreRefused) {
    const std::vector<std::vector<std::string>> refused = {
        {"NumberBFrames=1"}, {"SymbolMode=1"}, {"UseHadamard=2", "UseFME=2"}, {"PartitionMode=1"}, {"SourceWidth=177"},
    };
    for (const auto& lines : refused) {
        HandleGuard g;
        Configure(g.h, lines);
        // Configure has already seen each line accepted by itself; the conflict shows when the
        // null line has the whole set checked. State then stays 0, and encoding is refused with
        // -1.
        EXPECT_EQ(H264SetParameter(g.h, nullptr), -3) << lines[0];
        EXPECT_EQ(g.h->priv->state, 0);
        const auto pic = H264TestPicture(176, 144, 0);
        EXPECT_EQ(H264EncodeFrame(g.h, pic.data()), -1);
    }
}

TEST(H264Library, FirstCallGivesParameterSetsAndIdrThenOneSlice) {
    HandleGuard g;
    Configure(g.h);
    ASSERT_EQ(H264SetParameter(g.h, nullptr), 0);
    const auto p0 = H264TestPicture(176, 144, 0);
    ASSERT_EQ(H264EncodeFrame(g.h, p0.data()), 0);
    auto units = Units(g.h);
    ASSERT_EQ(units.size(), 3u);
    // The low five bits give the NAL type: 0x67 is 7 (sequence parameter set), 0x68 is 8 (picture
    // parameter set), 0x65 is 5 (IDR slice). The 0x41 further down is type 1, a non-IDR slice.
    const int expected[] = {0x67, 0x68, 0x65};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(HasLongStartCode(units[i])) << i;
        EXPECT_EQ(units[i]->data[4], expected[i]) << i;
    }
    EXPECT_EQ(g.h->frameType, 0);
    EXPECT_EQ(g.h->framesAdvanced, 0);
    EXPECT_GT(g.h->headerBits, 0);
    // The reconstruction is the decoded picture: close to the input at QP 30.
    ASSERT_EQ(g.h->reconstructed.y.size(), 176u * 144u);
    // 30 dB corresponds to a mean squared error of about 65, from 255 * 255 / 1000.
    EXPECT_GT(H264Psnr(g.h->reconstructed.y.data(), p0.data(), 176 * 144), 30.0);
    EXPECT_GT(H264Psnr(g.h->reconstructed.u.data(), p0.data() + 176 * 144, 88 * 72), 30.0);

    for (int f = 1; f < 5; ++f) {
        const auto p = H264TestPicture(176, 144, f);
        ASSERT_EQ(H264EncodeFrame(g.h, p.data()), 1);
        units = Units(g.h);
        ASSERT_EQ(units.size(), 1u);
        EXPECT_TRUE(HasLongStartCode(units[0]));
        EXPECT_EQ(units[0]->data[4], 0x41);
        EXPECT_EQ(g.h->frameType, 1);
        EXPECT_EQ(g.h->framesAdvanced, 1);
        EXPECT_EQ(g.h->headerBits, 0);
    }
}

TEST(H264Library, IdrEveryIntraPeriod) {
    HandleGuard g;
    Configure(g.h, {"IntraPeriod=7"});
    ASSERT_EQ(H264SetParameter(g.h, nullptr), 0);
    // 22 frames reach the IDR pictures at 0, 7, 14 and 21. The slice is taken from the back of the
    // list because parameter sets come ahead of it.
    for (int f = 0; f < 22; ++f) {
        const auto p = H264TestPicture(176, 144, f);
        ASSERT_GE(H264EncodeFrame(g.h, p.data()), 0);
        const auto units = Units(g.h);
        const int type = units.back()->data[4] & 0x1F;
        EXPECT_EQ(type, f % 7 == 0 ? 5 : 1) << f;
    }
}

TEST(H264Library, MissingPictureGivesMinus16UntilItArrives) {
    HandleGuard g;
    Configure(g.h);
    ASSERT_EQ(H264SetParameter(g.h, nullptr), 0);
    EXPECT_EQ(H264EncodeFrame(g.h, nullptr), -16);
    EXPECT_EQ(g.h->nalList, nullptr);
    const auto p = H264TestPicture(176, 144, 0);
    // The refused call must not use up the first picture: parameter sets and IDR slice still come
    // out here.
    EXPECT_EQ(H264EncodeFrame(g.h, p.data()), 0);
    EXPECT_EQ(Units(g.h).size(), 3u);
    EXPECT_EQ(H264EncodeFrame(g.h, nullptr), -16);
}

TEST(H264Library, IntraQuantiserIsHonoured) {
    // Each call frees its handle on return, so the two calls compared below do not collide. The
    // size is read before the guard destroys the list.
    auto idrSize = [](const char* qpi) {
        HandleGuard g;
        Configure(g.h, {qpi});
        EXPECT_EQ(H264SetParameter(g.h, nullptr), 0);
        const auto p = H264TestPicture(176, 144, 0);
        EXPECT_EQ(H264EncodeFrame(g.h, p.data()), 0);
        return Units(g.h).back()->size;
    };
    // The quantiser step doubles every 6 QP, so a gap of 24 makes it 16 times coarser; a factor of
    // 2 in size is a loose bound.
    EXPECT_GT(idrSize("QPISlice=18"), 2 * idrSize("QPISlice=42"));
}

TEST(H264Library, ResendPpsPrecedesLaterPictures) {
    HandleGuard g;
    Configure(g.h, {"ResendPPS=1"});
    ASSERT_EQ(H264SetParameter(g.h, nullptr), 0);
    const auto p0 = H264TestPicture(176, 144, 0);
    ASSERT_EQ(H264EncodeFrame(g.h, p0.data()), 0);
    // The bytes are copied because the next encode replaces the list they live in.
    const std::vector<uint8_t> pps(Units(g.h)[1]->data.get(), Units(g.h)[1]->data.get() + Units(g.h)[1]->size);
    const auto p1 = H264TestPicture(176, 144, 1);
    ASSERT_EQ(H264EncodeFrame(g.h, p1.data()), 1);
    const auto units = Units(g.h);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(units[0]->data.get(), units[0]->data.get() + units[0]->size), pps);
    EXPECT_EQ(units[1]->data[4], 0x41);
}

TEST(H264Library, RtpFileFraming) {
    HandleGuard g;
    Configure(g.h, {"OutFileMode=1"});
    ASSERT_EQ(H264SetParameter(g.h, nullptr), 0);
    auto le32 = [](const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; };
    auto be16 = [](const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); };
    auto be32 = [](const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; };
    std::vector<uint16_t> seqs;
    for (int f = 0; f < 3; ++f) {
        const auto p = H264TestPicture(176, 144, f);
        ASSERT_GE(H264EncodeFrame(g.h, p.data()), 0);
        for (const H264NalUnit* u : Units(g.h)) {
            // Layout: a 4-byte little-endian length that leaves out the first 8 bytes, four 0xFF
            // bytes, a 12-byte RTP header from offset 8, then the NAL header at 20. d[8] holds RTP
            // version 2, d[9] the marker bit with payload type 105.
            const uint8_t* d = u->data.get();
            ASSERT_GT(u->size, 21);
            EXPECT_EQ(le32(d), static_cast<uint32_t>(u->size - 8));
            EXPECT_EQ(le32(d + 4), 0xFFFFFFFFu);
            EXPECT_EQ(d[8], 0x80);
            EXPECT_EQ(d[9], 0x80 | 105);
            seqs.push_back(be16(d + 10));
            EXPECT_EQ(be32(d + 12), static_cast<uint32_t>(1000 * f));
            EXPECT_EQ(be32(d + 16), 0x12345678u);
            EXPECT_EQ(d[20] & 0x80, 0);
        }
    }
    // Three units for the first picture and one for each of the other two. The cast below lets the
    // sequence number wrap from 65535 to 0.
    ASSERT_EQ(seqs.size(), 5u);
    for (size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(static_cast<uint16_t>(seqs[i - 1] + 1), seqs[i]);
}

TEST(H264Library, LumaOnlyPicturesReadOnlyTheLumaPlane) {
    HandleGuard g;
    Configure(g.h, {"YUVFormat=0"});
    ASSERT_EQ(H264SetParameter(g.h, nullptr), 0);
    auto full = H264TestPicture(176, 144, 0);
    std::vector<uint8_t> luma(full.begin(), full.begin() + 176 * 144);  // exactly the luma bytes
    ASSERT_EQ(H264EncodeFrame(g.h, luma.data()), 0);
    ASSERT_EQ(g.h->reconstructed.u.size(), 88u * 72u);
    // Without source chroma the planes should sit at neutral grey, with 2 allowed for coding loss.
    // The test picture's own U plane would fail, as it runs from 90 to 149.
    for (uint8_t c : g.h->reconstructed.u) EXPECT_NEAR(c, 128, 2);
}
