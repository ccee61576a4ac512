// Every layout a device may deliver converts as ffmpeg converts the same bytes to yuv420p:
// planar layouts byte for byte, packed ones within 45 dB PSNR; bottom-up RGB24 comes out upright.
#include "sources/tests/CaptureTestSupport.h"

#include "sources/capture/CVideoCapture.h"
#include "sources/capture/SimulatedPicture.h"
#include "testsupport/FakeClock.h"
#include "testsupport/TempDir.h"
#include "testsupport/TestReceivers.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace capturetest;

namespace {

double Psnr(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return 0.0;
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        double d = static_cast<double>(static_cast<uint8_t>(a[i])) - static_cast<uint8_t>(b[i]);
        sum += d * d;
    }
    if (sum == 0.0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(a.size())));
}

// Converts as the streaming thread does, into a buffer with a packet's spare bytes.
bool ConvertOne(CVideoCapture& video, const std::vector<uint8_t>& raw, std::string& out, size_t cut = 0) {
    std::vector<uint8_t> dst(static_cast<size_t>(video.GetFrameSize()) + CMediaPacket::kPadding);
    if (!video.Convert(raw.data(), raw.size() - cut, dst.data())) return false;
    out.assign(reinterpret_cast<const char*>(dst.data()), static_cast<size_t>(video.GetFrameSize()));
    return true;
}

TEST(CaptureLayouts, ConvertLikeFfmpeg) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    using S = CaptureSubtype;
    struct Row {
        S subtype;
        const char* ffmpegFormat;
        const char* filter;  // extra ffmpeg filter
        bool planar;
        bool swapChroma;  // ffmpeg reads the planes as yuv420p; U and V trade places after
    };
    const Row rows[] = {
        {S::I420, "yuv420p", "", true, false},  {S::IYUV, "yuv420p", "", true, false},
        {S::YV12, "yuv420p", "", true, true},   {S::NV12, "nv12", "", true, false},
        {S::YUY2, "yuyv422", "", false, false}, {S::YUYV, "yuyv422", "", false, false},
        {S::UYVY, "uyvy422", "", false, false}, {S::RGB24, "bgr24", "-vf vflip ", false, false},
    };
    const int w = 176, h = 144;
    const int frame = 777;
    for (const Row& r : rows) {
        std::string where = CaptureSubtypeName(r.subtype);
        ScopedDevices devices;
        auto device = devices.Add(Video("cam", {r.subtype}, w, h));
        KeepingReceiver receiver;
        CVideoCapture video(&receiver);
        ASSERT_GE(video.Init(0, 0), 0) << where;
        ASSERT_EQ(video.GetChosenSubtype(), r.subtype);

        // The bytes the device sends for this frame, and our conversion of them.
        CaptureVideoFormat format;
        device->GetVideoFormat(format);
        EXPECT_EQ(format.bottomUp, r.subtype == S::RGB24) << where;
        std::vector<uint8_t> raw;
        DrawSimulatedFrame(r.subtype, w, h, 0, format.bottomUp, frame, raw);
        std::string ours;
        ASSERT_TRUE(ConvertOne(video, raw, ours)) << where;
        EXPECT_EQ(ReadSimulatedFrameNumber(reinterpret_cast<const uint8_t*>(ours.data()), w, h, w), frame) << where;

        TempDir dir;
        WriteFile(dir.File("in.raw"), std::string(raw.begin(), raw.end()));
        std::string cmd = std::string("ffmpeg -v error -y -f rawvideo -pix_fmt ") + r.ffmpegFormat + " -s " +
                          std::to_string(w) + "x" + std::to_string(h) + " -i " + dir.File("in.raw") + " " + r.filter +
                          "-sws_flags bicubic -f rawvideo -pix_fmt yuv420p " + dir.File("out.yuv");
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::string theirs = ReadFile(dir.File("out.yuv"));
        ASSERT_EQ(theirs.size(), ours.size()) << where;
        if (r.swapChroma) {
            size_t y = static_cast<size_t>(w) * h, c = y / 4;
            theirs = theirs.substr(0, y) + theirs.substr(y + c, c) + theirs.substr(y, c);
        }
        if (r.planar)
            EXPECT_TRUE(ours == theirs) << where << " differs from ffmpeg";
        else
            EXPECT_GE(Psnr(ours, theirs), 45.0) << where;
    }
}

TEST(CaptureLayouts, PaddedLinesAreSkipped) {
    // A device whose lines are longer than the picture (as drivers report them).
    ScopedDevices devices;
    SimulatedDeviceConfig c = Video("cam", {CaptureSubtype::YUY2}, 64, 48);
    auto device = devices.Add(c);
    KeepingReceiver receiver;
    CVideoCapture tight(&receiver);
    ASSERT_GE(tight.Init(0, 0), 0);
    std::vector<uint8_t> raw;
    DrawSimulatedFrame(CaptureSubtype::YUY2, 64, 48, 0, false, 5, raw);
    std::string expected;
    ASSERT_TRUE(ConvertOne(tight, raw, expected));

    std::vector<uint8_t> padded(static_cast<size_t>(160) * 48, 0xEE);
    for (int y = 0; y < 48; ++y) std::copy_n(raw.begin() + y * 128, 128, padded.begin() + y * 160);
    ScopedDevices paddedDevices;
    SimulatedDeviceConfig p = Video("cam", {CaptureSubtype::YUY2}, 64, 48);
    p.lineBytes = 160;
    paddedDevices.Add(p);
    KeepingReceiver receiver2;
    CVideoCapture video(&receiver2);
    ASSERT_GE(video.Init(0, 0), 0);
    std::string got;
    // A sample one byte short of the padded size is refused.
    EXPECT_FALSE(ConvertOne(video, padded, got, 1));
    ASSERT_TRUE(ConvertOne(video, padded, got));
    EXPECT_TRUE(got == expected);
}

}  // namespace
