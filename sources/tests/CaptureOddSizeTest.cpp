// Every layout at even and odd sizes, from samples exactly as long as their layout says: the frame
// is Y, then U and V of (w / 2) x (h / 2), and nothing is read or written past the sample or the
// frame. The buffers end at an unmapped page, so any byte beyond them (even one a vector
// instruction of libswscale touches) stops the test; under ASan the heap copies are checked too.
#include "sources/tests/CaptureTestSupport.h"

#include "sources/capture/CVideoCapture.h"
#include "sources/capture/SimulatedPicture.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

using namespace capturetest;

namespace {

// size bytes whose last one is followed by a page that may be neither read nor written.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t size) : m_size(size) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        m_total = (size + page - 1) / page * page + page;
        void* p = mmap(nullptr, m_total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
        m_base = static_cast<uint8_t*>(p);
        if (mprotect(m_base + m_total - page, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
        m_data = m_base + (m_total - page - size);
    }
    ~GuardedBuffer() { munmap(m_base, m_total); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;
    uint8_t* data() { return m_data; }
    size_t size() const { return m_size; }

private:
    size_t m_size;
    size_t m_total = 0;
    uint8_t* m_base = nullptr;
    uint8_t* m_data = nullptr;
};

double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    if (n == 0) return 99.0;
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    return sum == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(n)));
}

int MaxDifference(const uint8_t* a, const uint8_t* b, size_t n) {
    int most = 0;
    for (size_t i = 0; i < n; ++i) most = std::max(most, std::abs(static_cast<int>(a[i]) - b[i]));
    return most;
}

struct Size {
    int w, h;
};

TEST(CaptureOddSizes, EveryLayoutFromExactSamplesIntoOneLayout) {
    using S = CaptureSubtype;
    const S layouts[] = {S::I420, S::IYUV, S::YV12, S::NV12, S::YUY2, S::YUYV, S::UYVY, S::RGB24};
    const Size sizes[] = {{176, 144}, {175, 143}, {175, 144}, {176, 143}, {353, 289}, {33, 17},
                          {9, 7},     {2, 2},     {3, 3},     {1, 1},     {2, 1},     {1, 2}};
    const int frame = 4242;
    for (S layout : layouts)
        for (const Size& size : sizes)
            for (int pad : {0, 7}) {
                const int w = size.w, h = size.h;
                const int line = pad == 0 ? 0 : CaptureTightLineBytes(layout, w) + pad;
                const std::string where = std::string(CaptureSubtypeName(layout)) + " " + std::to_string(w) + "x" +
                                          std::to_string(h) + " line " + std::to_string(line);
                ScopedDevices devices;
                SimulatedDeviceConfig c = Video("cam", {layout}, w, h);
                c.lineBytes = line;
                devices.Add(c);
                KeepingReceiver receiver;
                CVideoCapture video(&receiver);
                ASSERT_GE(video.Init(0, 0), 0) << where;
                ASSERT_EQ(video.GetFrameSize(), w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2)) << where;

                CaptureVideoFormat format;
                devices.backend->Enumerate(CaptureKind::Video)[0].device->GetVideoFormat(format);
                std::vector<uint8_t> drawn;
                DrawSimulatedFrame(layout, w, h, line, format.bottomUp, frame, drawn);
                ASSERT_EQ(drawn.size(), CaptureSampleSize(layout, w, h, line)) << where;

                // The same picture drawn as tight I420 is the frame's layout exactly.
                std::vector<uint8_t> expected;
                DrawSimulatedFrame(S::I420, w, h, 0, false, frame, expected);
                const size_t ySize = static_cast<size_t>(w) * h;
                const size_t cSize = static_cast<size_t>(w / 2) * (h / 2);
                ASSERT_EQ(expected.size(), ySize + 2 * cSize);

                GuardedBuffer sample(drawn.size());
                std::memcpy(sample.data(), drawn.data(), drawn.size());
                GuardedBuffer out(static_cast<size_t>(video.GetFrameSize()));
                std::memset(out.data(), 0xA5, out.size());
                ASSERT_TRUE(video.Convert(sample.data(), sample.size(), out.data())) << where;
                // One byte short is refused.
                EXPECT_FALSE(video.Convert(sample.data() + 1, sample.size() - 1, out.data())) << where;

                // A heap copy of the exact size, for ASan, gives the same frame.
                std::vector<uint8_t> heapSample(drawn);
                std::vector<uint8_t> heapOut(static_cast<size_t>(video.GetFrameSize()));
                ASSERT_TRUE(video.Convert(heapSample.data(), heapSample.size(), heapOut.data())) << where;
                EXPECT_EQ(0, std::memcmp(heapOut.data(), out.data(), heapOut.size())) << where;

                // Past the three planes the frame holds zeros, never stale bytes.
                for (size_t i = expected.size(); i < out.size(); ++i)
                    ASSERT_EQ(out.data()[i], 0) << where << " byte " << i;
                const bool planar = layout == S::I420 || layout == S::IYUV || layout == S::YV12 || layout == S::NV12;
                if (planar) {
                    EXPECT_EQ(0, std::memcmp(out.data(), expected.data(), expected.size())) << where;
                } else if (layout != S::RGB24) {
                    // Packed 4:2:2 carries luma unchanged, the last odd column and row too; its
                    // chroma is filtered down the rows rather than sampled (RGB24 is held against
                    // ffmpeg below).
                    EXPECT_EQ(MaxDifference(out.data(), expected.data(), ySize), 0) << where;
                    if (w >= 9 && h >= 7) {
                        EXPECT_GE(Psnr(out.data() + ySize, expected.data() + ySize, 2 * cSize), 30.0) << where;
                    }
                }
                if (w >= 100) {
                    EXPECT_EQ(ReadSimulatedFrameNumber(out.data(), w, h, w), frame) << where;
                }
            }
}

TEST(CaptureOddSizes, LinesShorterThanThePictureAreRefused) {
    using S = CaptureSubtype;
    struct Row {
        S layout;
        int line;
        bool accepted;
    };
    // 64 pixels: planar lines of 64 bytes, packed 4:2:2 of 128, RGB24 of 192.
    const Row rows[] = {{S::I420, 63, false}, {S::I420, 64, true},   {S::NV12, 1, false}, {S::YV12, 65, true},
                        {S::YUY2, 127, false}, {S::YUY2, 128, true}, {S::UYVY, 64, false}, {S::RGB24, 191, false},
                        {S::RGB24, 192, true}, {S::RGB24, -1, false}};
    for (const Row& r : rows) {
        const std::string where = std::string(CaptureSubtypeName(r.layout)) + " line " + std::to_string(r.line);
        ScopedDevices devices;
        SimulatedDeviceConfig c = Video("cam", {r.layout}, 64, 48);
        c.lineBytes = r.line;
        devices.Add(c);
        KeepingReceiver receiver;
        CVideoCapture video(&receiver);
        if (r.accepted) {
            EXPECT_GE(video.Init(0, 0), 0) << where;
            continue;
        }
        EXPECT_LT(video.Init(0, 0), 0) << where;
        EXPECT_EQ(video.GetFrameSize(), 0) << where;
        // The device draws nothing for such lines either.
        if (r.line <= 0) continue;
        std::vector<uint8_t> drawn{1, 2, 3};
        DrawSimulatedFrame(r.layout, 64, 48, r.line, false, 1, drawn);
        EXPECT_TRUE(drawn.empty()) << where;
        EXPECT_EQ(CaptureSampleSize(r.layout, 64, 48, r.line), 0u) << where;
    }
}

// ffmpeg's own reading of the same pictures at odd sizes, brought to the frame's layout (its
// chroma is (w + 1) / 2 x (h + 1) / 2, of which the frame keeps the first w / 2 x h / 2).
TEST(CaptureOddSizes, PackedLayoutsConvertLikeFfmpeg) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    using S = CaptureSubtype;
    struct Row {
        S layout;
        const char* ffmpegFormat;
        const char* filter;
    };
    const Row rows[] = {{S::YUY2, "yuyv422", ""},
                        {S::UYVY, "uyvy422", ""},
                        {S::RGB24, "bgr24", "-vf vflip "}};
    const Size sizes[] = {{175, 143}, {176, 143}, {175, 144}, {33, 17}};
    for (const Row& r : rows)
        for (const Size& size : sizes) {
            const int w = size.w, h = size.h;
            const std::string where =
                std::string(CaptureSubtypeName(r.layout)) + " " + std::to_string(w) + "x" + std::to_string(h);
            ScopedDevices devices;
            devices.Add(Video("cam", {r.layout}, w, h));
            KeepingReceiver receiver;
            CVideoCapture video(&receiver);
            ASSERT_GE(video.Init(0, 0), 0) << where;
            std::vector<uint8_t> raw;
            DrawSimulatedFrame(r.layout, w, h, 0, r.layout == S::RGB24, 99, raw);
            std::vector<uint8_t> ours(static_cast<size_t>(video.GetFrameSize()));
            ASSERT_TRUE(video.Convert(raw.data(), raw.size(), ours.data())) << where;

            // ffmpeg reads odd packed 4:2:2 lines as whole pairs: each line gets its missing half.
            std::string input;
            const size_t line = static_cast<size_t>(CaptureTightLineBytes(r.layout, w));
            for (int y = 0; y < h; ++y) {
                input.append(reinterpret_cast<const char*>(raw.data()) + y * line, line);
                if (r.layout != S::RGB24 && w % 2 != 0) input += r.layout == S::UYVY ? "\x80\x10" : "\x10\x80";
            }
            TempDir dir;
            WriteFile(dir.File("in.raw"), input);
            std::string cmd = std::string("ffmpeg -v error -y -f rawvideo -pix_fmt ") + r.ffmpegFormat + " -s " +
                              std::to_string(w) + "x" + std::to_string(h) + " -i " + dir.File("in.raw") + " " +
                              r.filter + "-sws_flags bicubic -f rawvideo -pix_fmt yuv420p " + dir.File("out.yuv");
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
            const std::string theirs = ReadFile(dir.File("out.yuv"));
            const int tcw = (w + 1) / 2, tch = (h + 1) / 2, cw = w / 2, ch = h / 2;
            const size_t ySize = static_cast<size_t>(w) * h;
            ASSERT_EQ(theirs.size(), ySize + 2 * static_cast<size_t>(tcw) * tch) << where;
            std::vector<uint8_t> mine(theirs.begin(), theirs.begin() + static_cast<ptrdiff_t>(ySize));
            for (int plane = 0; plane < 2; ++plane)
                for (int y = 0; y < ch; ++y)
                    for (int x = 0; x < cw; ++x)
                        mine.push_back(static_cast<uint8_t>(
                            theirs[ySize + static_cast<size_t>(plane) * tcw * tch + static_cast<size_t>(y) * tcw + x]));
            ASSERT_EQ(mine.size(), ySize + 2 * static_cast<size_t>(cw) * ch);
            EXPECT_GE(Psnr(ours.data(), mine.data(), ySize), 45.0) << where << " luma";
            EXPECT_GE(Psnr(ours.data() + ySize, mine.data() + ySize, mine.size() - ySize), 45.0) << where << " chroma";
        }
}

}  // namespace
