/*
 * Runs the built kbor-encode program on small generated clips and judges it by its exit status and
 * the files it writes. The main test encodes the same clip with an in-process codec given matching
 * settings, and expects identical packets and reconstructed pictures frame by frame. Tests are
 * skipped when the program is not built; otherwise each works in a scratch directory that is
 * removed afterwards.
 */
#include "encoding/kelbo/KBOR_Q30_29.h"
#include "encoding/kelbo/KBOR_Q40_11.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string kTool = std::string(ORV_BINARY_DIR) + "/bin/kbor-encode";

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A 4:2:0 clip whose chroma differs per 2x2 square, so that a wrong widening shows.
std::vector<uint8_t> Clip(int w, int h, int frames) {
    std::vector<uint8_t> clip;
    for (int f = 0; f < frames; ++f) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                clip.push_back(uint8_t((x * 3 + y + f * 5) ^ ((x / 16 + y / 16 + f) & 1 ? 0x40 : 0)));
        for (int p = 0; p < 2; ++p)
            for (int y = 0; y < h / 2; ++y)
                for (int x = 0; x < w / 2; ++x)
                    clip.push_back(uint8_t(p ? 90 + ((x * 7 + y) & 63) : 160 - ((x + y * 5 + f) & 63)));
    }
    return clip;
}

int RunTool(const std::string& args) {
    // std::system returns a wait status rather than the exit code; the -1 cannot be mistaken for a
    // code from 0 to 255.
    const int status = std::system((kTool + " " + args + " 2>/dev/null").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class KborEncodeTool : public ::testing::Test {
protected:
    void SetUp() override {
        struct stat st;
        // A skip leaves m_dir empty and TearDown still runs, hence its check before rm -rf. The
        // process id in the name keeps parallel runs apart.
        if (stat(kTool.c_str(), &st) != 0) GTEST_SKIP() << kTool << " is not built";
        m_dir = "kbor-encode-test-" + std::to_string(getpid());
        mkdir(m_dir.c_str(), 0755);
    }
    void TearDown() override {
        if (!m_dir.empty()) std::system(("rm -rf " + m_dir).c_str());
    }
    std::string m_dir;
};

}  // namespace

TEST_F(KborEncodeTool, PacketsAndReconstructionMatchTheCodec) {
    const int w = 176, h = 144, frames = 12;
    const std::vector<uint8_t> clip = Clip(w, h, frames);
    for (const char* name : {"q30", "q40"}) {
        SCOPED_TRACE(name);
        const std::string in = m_dir + "/in.yuv", out = m_dir + "/out.kb", rec = m_dir + "/out.rec";
        // The temporary stream closes at the end of the statement, so the clip is written out
        // before the tool starts.
        std::ofstream(in, std::ios::binary)
            .write(reinterpret_cast<const char*>(clip.data()), std::streamsize(clip.size()));
        ASSERT_EQ(RunTool(std::string("--codec ") + name + " --size 176x144 --fps 12.5 --kbps 32 --recon " + rec + " " +
                          in + " " + out),
                  0);
        const std::vector<uint8_t> packets = ReadFile(out);
        const std::vector<uint8_t> recon = ReadFile(rec);
        // The reconstruction has three full-size planes, 176 * 144 * 3 = 76032 bytes a frame,
        // twice the 38016 of the 4:2:0 input.
        ASSERT_EQ(recon.size(), size_t(w) * h * 3 * frames);

        std::unique_ptr<KBOR_Codec> codec;
        if (std::string(name) == "q30")
            codec = std::make_unique<KBOR_Q30_29>();
        else
            codec = std::make_unique<KBOR_Q40_11>();
        ASSERT_EQ(codec->InitEncoder(w, h, 0, 0), 0);
        // These must agree with the tool's command line or the packets differ: 32 kbit/s is 4000
        // bytes a second, and 12.5 frames a second becomes 13.
        codec->SetRateControl(13, 4000);
        std::vector<uint8_t> planes(size_t(w) * h * 3);
        std::vector<char> buffer(size_t(codec->GetMaxOutputSize()));
        size_t at = 0;
        for (int f = 0; f < frames; ++f) {
            const uint8_t* src = clip.data() + size_t(f) * w * h * 3 / 2;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    planes[size_t(y) * w + x] = src[size_t(y) * w + x];
                    // Repeats each chroma sample over its 2x2 square: x = 5, y = 3 reads column 2
                    // of chroma row 1.
                    for (int p = 0; p < 2; ++p)
                        planes[size_t(1 + p) * w * h + size_t(y) * w + x] =
                            src[size_t(w) * h + size_t(p) * (w / 2) * (h / 2) + size_t(y / 2) * (w / 2) + x / 2];
                }
            KBOR_Picture pic;
            pic.width = uint16_t(w);
            pic.height = uint16_t(h);
            pic.planes = planes.data();
            const int n = codec->EncodePicture(buffer.data(), &pic, nullptr);
            ASSERT_GT(n, 0);
            ASSERT_LE(at + 4 + size_t(n), packets.size());
            // A packet is a 4-byte little-endian length followed by that many bytes; the check
            // above keeps these reads in range.
            const uint32_t length = uint32_t(packets[at]) | uint32_t(packets[at + 1]) << 8 |
                                    uint32_t(packets[at + 2]) << 16 | uint32_t(packets[at + 3]) << 24;
            ASSERT_EQ(length, uint32_t(n)) << "frame " << f;
            EXPECT_EQ(std::vector<uint8_t>(packets.begin() + long(at) + 4, packets.begin() + long(at) + 4 + n),
                      std::vector<uint8_t>(buffer.begin(), buffer.begin() + n))
                << "frame " << f;
            at += 4 + size_t(n);
            // The codec's reference picture after this encode is what the tool should have written
            // as frame f, so it is compared before the next call.
            const uint8_t* ref = codec->GetReferencePicture()->planes;
            EXPECT_TRUE(std::equal(ref, ref + planes.size(), recon.begin() + long(f * planes.size()))) << "frame " << f;
        }
        EXPECT_EQ(at, packets.size());
    }
}

TEST_F(KborEncodeTool, RefusesBadArguments) {
    const std::string in = m_dir + "/in.yuv", out = m_dir + "/out.kb";
    const std::vector<uint8_t> clip = Clip(32, 32, 2);
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(clip.data()), std::streamsize(clip.size()));
    EXPECT_EQ(RunTool("--codec q50 --size 32x32 --fps 10 --kbps 20 " + in + " " + out), 2);
    EXPECT_EQ(RunTool("--codec q30 --size 36x32 --fps 10 --kbps 20 " + in + " " + out), 1);
    // A trailing partial frame is reported and left out; the whole frames are coded.
    std::ofstream(in, std::ios::binary | std::ios::app).write("abc", 3);
    // The file now has 2 * 1536 + 3 = 3075 bytes, so two packets are expected.
    EXPECT_EQ(RunTool("--codec q30 --size 32x32 --fps 10 --kbps 20 " + in + " " + out), 0);
    const std::vector<uint8_t> packets = ReadFile(out);
    ASSERT_GE(packets.size(), 4u);
    // Two of the four length bytes are enough for packets below 65536 bytes. The last check leaves
    // room for exactly two packets and their 8 length bytes.
    const size_t first = packets[0] | packets[1] << 8;
    ASSERT_GT(packets.size(), 4 + first + 4);
    const size_t second = packets[4 + first] | packets[5 + first] << 8;
    EXPECT_EQ(packets.size(), 8 + first + second);
}
