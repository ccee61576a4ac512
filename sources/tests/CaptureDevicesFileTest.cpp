// The devices file of ORVANTE_CAPTURE_DEVICES: its first bad line is named with why, once per
// fault rather than at every enumeration; lines shorter than a picture line are refused; what is
// no small regular file is refused at once, never waited on.
#include "sources/tests/CaptureTestSupport.h"

#include "engine/tests/NonFiles.h"
#include "sources/capture/CVideoCapture.h"
#include "testsupport/PrintCapture.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

using namespace capturetest;

namespace {

// The devices file set for one test; the test's own backend stays out of the way.
class DevicesFile {
public:
    explicit DevicesFile(const std::string& path) { setenv("ORVANTE_CAPTURE_DEVICES", path.c_str(), 1); }
    ~DevicesFile() { unsetenv("ORVANTE_CAPTURE_DEVICES"); }
};

// What was printed before now: the enumeration prints on this thread, so a mark printed after it
// comes in behind its lines.
std::vector<std::string> Settled(PrintCapture& capture) { return capture.Settled(); }

TEST(CaptureDevicesFile, ParserNamesTheFault) {
    struct Row {
        const char* line;
        const char* reason;  // "" for a line that reads
    };
    const Row rows[] = {
        {"video name=a size=abcx48 layouts=I420", "cannot read size=abcx48"},
        {"video name=a layouts=MJPG", "cannot read layouts=MJPG"},
        {"video name=a size=320x240 layouts=YUY2 linebytes=639",
         "linebytes=639 is shorter than one 320-pixel YUY2 line (640 bytes)"},
        {"video name=a linebytes=639 layouts=I420,YUY2 size=320x240",
         "linebytes=639 is shorter than one 320-pixel YUY2 line (640 bytes)"},
        {"video name=a size=320x240 layouts=I420 current=RGB24 linebytes=900",
         "linebytes=900 is shorter than one 320-pixel RGB24 line (960 bytes)"},
        {"video name=a size=320x240 layouts=RGB24 linebytes=960", ""},
        {"video name=a size=175x143 layouts=NV12 linebytes=175", ""},
        {"video name=a size=175x143 layouts=NV12 linebytes=174",
         "linebytes=174 is shorter than one 175-pixel NV12 line (175 bytes)"},
        {"video name=a size=8193x10 layouts=I420", "cannot read size=8193x10"},
        {"video name=a size=0x10 layouts=I420", "cannot read size=0x10"},
        {"video name=a linebytes=-1 layouts=I420", "cannot read linebytes=-1"},
        {"video name=a linebytes=2147483648 layouts=I420", "cannot read linebytes=2147483648"},
        {"camera name=a", "not a device kind: camera"},
    };
    for (const Row& r : rows) {
        SimulatedDeviceConfig c;
        std::string reason;
        EXPECT_EQ(CSimulatedCaptureBackend::ParseLine(r.line, c, reason), r.reason[0] == '\0') << r.line;
        EXPECT_EQ(reason, r.reason) << r.line;
    }
}

TEST(CaptureDevicesFile, FirstBadLineIsSaidOnceAtEnumeration) {
    TempDir dir;
    dir.Write("devices.txt",
              "# one good camera, two bad lines\n"
              "video name=Good layouts=I420 size=64x48\n"
              "video name=Typo size=abcx48 layouts=I420\n"
              "video name=Short size=320x240 layouts=YUY2 linebytes=300\n");
    DevicesFile file(dir.File("devices.txt"));
    PrintCapture capture;
    for (int i = 0; i < 3; ++i) {
        CVideoCapture video(nullptr);
        std::vector<std::string> names;
        EXPECT_EQ(video.EnumCaptureDevices(&names), 1);
        EXPECT_EQ(names, std::vector<std::string>{"Good"});
    }
    EXPECT_EQ(Settled(capture),
              std::vector<std::string>{"capture devices file " + dir.File("devices.txt") +
                                       ": line 3: cannot read size=abcx48 (1 more lines skipped)\n"});

    // Mended, nothing more is said; broken anew, the new fault is.
    dir.Write("devices.txt", "video name=Good layouts=I420 size=64x48\n");
    CVideoCapture(nullptr).EnumCaptureDevices();
    dir.Write("devices.txt", "video name=Good layouts=I420 size=64x48 fps=0\n");
    CVideoCapture(nullptr).EnumCaptureDevices();
    CVideoCapture(nullptr).EnumCaptureDevices();
    auto lines = Settled(capture);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "capture devices file " + dir.File("devices.txt") + ": line 1: cannot read fps=0\n");
}

TEST(CaptureDevicesFile, ShortLinesAreRefusedSoTheDeviceIsNotFound) {
    TempDir dir;
    dir.Write("devices.txt", "video name=Cam size=320x240 layouts=RGB24 linebytes=10\n");
    DevicesFile file(dir.File("devices.txt"));
    PrintCapture capture;
    CVideoCapture video(nullptr);
    EXPECT_EQ(video.EnumCaptureDevices(), 0);
    EXPECT_TRUE(capture.WaitFor("line 1: linebytes=10 is shorter than one 320-pixel RGB24 line (960 bytes)"));
}

TEST(CaptureDevicesFile, NoRegularFileIsRefusedAtOnceWithOneLine) {
    TempDir dir;
    for (const NonFile& n : NonFiles(dir, CSimulatedCaptureBackend::kMaxFileBytes)) {
        DevicesFile file(n.path);
        PrintCapture capture;
        for (int i = 0; i < 2; ++i) {
            CVideoCapture video(nullptr);
            EXPECT_EQ(video.EnumCaptureDevices(), 0) << n.what;
        }
        EXPECT_EQ(Settled(capture), std::vector<std::string>{"capture devices file " + n.path + ": cannot read " +
                                                             n.path + ": " + n.because + "\n"})
            << n.what;
    }
}

}  // namespace
