// The preview's cost on its worker (thread CPU time): a 720 x 576 test source at 25 pictures a second with the
// Video Window open, for --seconds N (default 10). Printed beside it, measured in the same run:
// libswscale converting the same size alone, and the 40 ms frame period.
#include "app/RegisterAllNodes.h"
#include "app/gui/window/COrvanteDlg.h"
#include "app/gui/dialogs/GuiControls.h"
#include "engine/control/CNodeFactory.h"
#include "sources/CTestAVSource.h"
#include "testsupport/TempDir.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <QApplication>
#include <QImage>
#include <QListWidget>
#include <QTimer>

#include <ctime>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
constexpr int kWidth = 720;
constexpr int kHeight = 576;

// Ignores the configured key values, so the size and formats are the same in every run.
std::unique_ptr<CGraphNode> CreateLargeSource(const CNodeFactory::KeyValues&) {
    auto node = std::make_unique<CTestAVSource>();
    node->Configure(kWidth, kHeight, MEDIA_FORMAT_YUV420P, MEDIA_FORMAT_PCM_STEREO_48000);
    return node;
}

// Counts only time the calling thread spends on a CPU, so sleeping and other threads do not add to
// it. 2 s and 500000000 ns give 2500000.
int64_t ThreadCpuMicros() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// CPU microseconds per frame for libswscale alone, into a fresh picture as the preview does.
double SwscaleAlone(int frames) {
    // YUV 4:2:0 takes one and a half bytes per pixel: 414720 for Y and 103680 each for U and V,
    // 622080 in all.
    std::vector<uint8_t> yuv(kWidth * kHeight * 3 / 2);
    // The values wrap at 256, which gives a varied picture instead of a flat one.
    for (size_t i = 0; i < yuv.size(); ++i) yuv[i] = static_cast<uint8_t>(i * 7);
    SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, kWidth, kHeight, AV_PIX_FMT_BGRA,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr);
    // The planes lie back to back: U starts at byte 414720 and V at 518400.
    const uint8_t* planes[3] = {yuv.data(), yuv.data() + kWidth * kHeight,
                                yuv.data() + kWidth * kHeight + (kWidth / 2) * (kHeight / 2)};
    const int strides[3] = {kWidth, kWidth / 2, kWidth / 2};
    const int64_t start = ThreadCpuMicros();
    for (int i = 0; i < frames; ++i) {
        // Made inside the timed loop so that allocating the picture is part of the cost.
        QImage picture(kWidth, kHeight, QImage::Format_RGB32);
        uint8_t* out[1] = {picture.bits()};
        // Taken from the image, since QImage decides the length of its own rows.
        const int outStrides[1] = {static_cast<int>(picture.bytesPerLine())};
        sws_scale(sws, planes, strides, 0, kHeight, out, outStrides);
    }
    const int64_t micros = ThreadCpuMicros() - start;
    sws_freeContext(sws);
    return static_cast<double>(micros) / frames;
}
}  // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    // An option without a value and unknown arguments are ignored; a value below 1 becomes 1.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::max(1, std::atoi(argv[++i]));
    // Must come before QApplication, which picks its platform plugin when constructed. The last 0
    // keeps a value already set in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    // QApplication adopts the user's locale on Unix, so the decimal point is put back after it is
    // constructed.
    std::setlocale(LC_NUMERIC, "C");
    RegisterAllNodes();
    // The name has to match selecteddevice in the sources.cfg written below, and be registered
    // before the window starts the graph.
    CNodeFactory::RegisterSource("bench720", &CreateLargeSource);

    TempDir home;
    // Both files must exist before the window is constructed on this directory.
    home.Write("scripts/autostart.orv", "begingraph\naddselectedsource\nlink 0 1\nstart\n");
    home.Write("inputs/sources.cfg",
               "selecteddevice=bench720\nfile=\nvideocapturedevice=\nvideoinputpin=\naudiocapturedevice=\n"
               "audioinputpin=\n");

    double worker = 0.0;
    int frames = 0;
    int overflows = 0;
    {
        // The inner scope destroys the window before libswscale is timed, and the counters are
        // copied out while it still lives.
        COrvanteDlg window(home.Path());
        window.OnInitDialog();
        window.show();
        window.OnNativePreview();
        // exit, not quit: quit would ask the window to close, which asks the operator.
        QTimer::singleShot(seconds * 1000, &app, [] { QCoreApplication::exit(0); });
        app.exec();
        frames = window.PreviewFrames();
        worker = frames > 0 ? static_cast<double>(window.PreviewWorkerMicros()) / frames : 0.0;
        auto* info = FindControl<QListWidget>(&window, 1009);
        // Each matching line adds 1, as the bool converts to an int.
        for (int i = 0; i < info->count(); ++i) overflows += info->item(i)->text().contains("message queue full");
    }
    // At least 25 conversions, so the average never divides by zero when the preview drew nothing.
    double alone = SwscaleAlone(std::max(frames, 25));
    std::printf("window preview, %dx%d at 25 fps for %d s with the Video Window open: %d frames\n", kWidth, kHeight,
                seconds, frames);
    std::printf("  worker CPU per frame    %8.0f us\n", worker);
    std::printf("  libswscale alone        %8.0f us   ratio %.2f\n", alone, alone > 0 ? worker / alone : 0.0);
    // 25 pictures a second leave 40000 us for each; a worker cost of 4000 us prints 0.10.
    std::printf("  frame period            %8.0f us   ratio %.2f\n", 40000.0, worker / 40000.0);
    std::printf("  \"message queue full\" lines: %d\n", overflows);
    // Any overflow line makes the run fail, so a script can rely on the exit status.
    return overflows == 0 ? 0 : 1;
}
