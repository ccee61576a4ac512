// The waveform and status charts, checked by the pixels of the grabbed frames.
#include "app/tests/WindowTestSupport.h"

#include "app/gui/window/CImageFrame.h"
#include "engine/core/MessagePayloads.h"

#include <QRadioButton>
#include <QTest>

using namespace wintest;

namespace {
// Where the charts put a sample: y = H - H * r in single precision, kept inside the frame.
int ExpectedY(int height, int sample, int min, int max) {
    float r = static_cast<float>((static_cast<double>(sample) - min) / (static_cast<double>(max) - min));
    int y = static_cast<int>(static_cast<float>(height) - static_cast<float>(height) * r);
    return std::clamp(y, 1, height - 1);
}

QRgb Rgb(int r, int g, int b) { return qRgb(r, g, b); }

CMessage Statistics(int node, int sequence, int audio, int video) {
    return CMessage(MSG_STATISTICS, new StatisticsRecord{node, sequence, audio, video}, true, ROUTE_LOCAL);
}

// Counts the pixels of one colour in column x.
int InColumn(const QImage& image, int x, QRgb colour) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y) n += image.pixel(x, y) == colour;
    return n;
}

class Charts : public ::testing::Test {
protected:
    Charts() : home(""), window(home) {}
    CImageFrame* Frame(int id) { return window.Control<CImageFrame>(id); }
    // Waits until the frame has shown n pictures in all, then grabs it.
    QImage GrabAfter(int id, int shown) {
        EXPECT_TRUE(PumpUntil([&] { return Frame(id)->ShownCount() >= shown; }));
        PumpFor(20);
        return Grab(Frame(id));
    }
    WindowHome home;
    OpenWindow window;
};
}  // namespace

TEST_F(Charts, CaptureIntervalsLandAtTheirComputedHeight) {
    struct Case {
        double interval;
        int sample;
    };
    const Case cases[] = {{0.04, -28399}, {0.3, 0}, {0.7, 32767}, {-0.1, -32768}};
    for (const Case& c : cases) EXPECT_EQ(COrvanteDlg::IntervalSample(c.interval), c.sample) << c.interval;

    // The first interval (from 0 to 10 s) sits at x = 0, which is never drawn; the cases follow.
    double t = 10.0;
    window.Post(AudioMonitor(t));
    for (const Case& c : cases) window.Post(AudioMonitor(t += c.interval));
    window.Post(FrameTime(5.0));
    window.Post(FrameTime(5.3));
    QImage status = GrabAfter(1046, 7);
    const int h = status.height();
    EXPECT_EQ(status.pixel(status.width() - 2, h / 2 + 5), Rgb(255, 255, 200));
    for (int x = 1; x <= 4; ++x) {
        int y = ExpectedY(h, cases[x - 1].sample, -32768, 32767);
        EXPECT_EQ(status.pixel(x, y), Rgb(100, 0, 0)) << "x " << x << " y " << y;
        EXPECT_EQ(InColumn(status, x, Rgb(100, 0, 0)), 1) << x;
    }
    // The video interval of 0.3 s, in green.
    EXPECT_EQ(status.pixel(1, ExpectedY(h, 0, -32768, 32767)), Rgb(0, 100, 0));
    SaveShot(Frame(1046), "status-capture-times");
}

TEST_F(Charts, WaveformDrawsTheToneInYellow) {
    std::vector<int16_t> tone;
    for (int i = 0; i < 600; ++i) tone.push_back(static_cast<int16_t>(i % 2 ? 20000 : -20000));
    window.Post(AudioMonitor(1.0, tone));
    QImage wave = GrabAfter(1099, 1);
    const int h = wave.height();
    EXPECT_EQ(wave.pixel(0, 0), Rgb(51, 68, 87));
    // The newest samples fill the frame; every column from 1 holds one sample.
    for (int x = 1; x < wave.width() - 1; ++x) {
        int sample = tone[static_cast<size_t>(600 - 512 + x + (512 - wave.width()))];
        ASSERT_EQ(wave.pixel(x, ExpectedY(h, sample, -32768, 32767)), Rgb(250, 230, 0)) << x;
    }
    SaveShot(Frame(1099), "waveform");
}

TEST_F(Charts, NetworkSeriesTakeTheirColoursAndClampTheSum) {
    QTest::mouseClick(window.Control(1006), Qt::LeftButton);
    ASSERT_TRUE(window.Control<QRadioButton>(1006)->isChecked());
    // Nine senders, two sends each; the ninth takes the first colour again.
    const int audio[] = {30000, 10000, 25000, 40000, 15000, 5000, 3000, 35000, 2000000000};
    const int video[] = {20000, 0, 0, 0, 0, 0, 0, 0, 2000000000};
    for (int round = 1; round <= 2; ++round)
        for (int node = 0; node < 9; ++node) window.Post(Statistics(10 + node, round, audio[node], video[node]));
    QImage chart = GrabAfter(1046, 18);
    const int h = chart.height();
    EXPECT_EQ(chart.pixel(chart.width() - 2, h / 2), Rgb(51, 68, 87));
    struct Expected {
        int sample;
        QRgb colour;
    };
    const Expected series[] = {{5000, Rgb(0, 255, 255)},  // 30000 + 20000 bytes
                               {1000, Rgb(255, 0, 255)},  // the second node, the next colour
                               {2500, Rgb(255, 255, 0)}, {4000, Rgb(0, 0, 255)}, {1500, Rgb(0, 255, 0)},
                               {500, Rgb(0, 255, 255)},  {300, Rgb(255, 0, 0)},  {3500, Rgb(255, 255, 255)}};
    for (const Expected& e : series) EXPECT_EQ(chart.pixel(1, ExpectedY(h, e.sample, 0, 5000)), e.colour) << e.sample;
    // 4e9 bytes do not wrap into a dip: the ninth series sits at the top, in the first colour,
    // and nowhere else.
    EXPECT_EQ(chart.pixel(1, 1), Rgb(0, 255, 255));
    EXPECT_EQ(InColumn(chart, 1, Rgb(0, 255, 255)), 2);
    EXPECT_EQ(COrvanteDlg::SeriesColour(8), COrvanteDlg::SeriesColour(0));
    SaveShot(Frame(1046), "status-network");
}

TEST_F(Charts, StatusBudgetRunsOutAndClicksToggleIt) {
    const QRgb face = window.dialog->palette().color(QPalette::Button).rgb();
    double t = 0.0;
    for (int i = 0; i < 300; ++i) window.Post(FrameTime(t += 0.04));
    QImage active = GrabAfter(1046, 300);
    EXPECT_EQ(active.pixel(0, 0), Rgb(255, 255, 200));
    window.Post(FrameTime(t += 0.04));
    QImage spent = GrabAfter(1046, 301);
    EXPECT_EQ(spent.pixel(0, 0), face);
    EXPECT_EQ(InColumn(spent, 5, Rgb(0, 100, 0)), 0);
    for (int i = 0; i < 20; ++i) window.Post(FrameTime(t += 0.04));
    window.Settle();
    EXPECT_EQ(Frame(1046)->ShownCount(), 301);  // still

    QTest::mouseClick(Frame(1046), Qt::LeftButton);
    EXPECT_EQ(window.dialog->StatusBudget(), 300);
    window.Post(FrameTime(t += 0.04));
    EXPECT_EQ(GrabAfter(1046, 302).pixel(0, 0), Rgb(255, 255, 200));
    // A click on a running chart stops it after one inactive fill.
    QTest::mouseClick(Frame(1046), Qt::LeftButton);
    EXPECT_EQ(window.dialog->StatusBudget(), 0);
    window.Post(FrameTime(t += 0.04));
    window.Post(FrameTime(t += 0.04));
    EXPECT_EQ(GrabAfter(1046, 303).pixel(0, 0), face);
    window.Settle();
    EXPECT_EQ(Frame(1046)->ShownCount(), 303);
}

TEST_F(Charts, WaveformBudgetIs200AndAClickRearmsIt) {
    const QRgb face = window.dialog->palette().color(QPalette::Button).rgb();
    for (int i = 0; i < 201; ++i) window.Post(AudioMonitor(0.1 * i, {100, -100, 100}));
    QImage spent = GrabAfter(1099, 201);
    EXPECT_EQ(spent.pixel(0, 0), face);
    window.Post(AudioMonitor(30.0, {1, 2, 3}));
    window.Settle();
    EXPECT_EQ(Frame(1099)->ShownCount(), 201);
    QTest::mouseClick(Frame(1099), Qt::LeftButton);
    EXPECT_EQ(window.dialog->WaveformBudget(), 200);
    window.Post(AudioMonitor(30.1, {1, 2, 3}));
    EXPECT_EQ(GrabAfter(1099, 202).pixel(0, 0), Rgb(51, 68, 87));
}

TEST_F(Charts, AnotherFrameIdIsRefused) {
    MainPrintfCapture printed;
    CChartRing ring;
    EXPECT_EQ(window.dialog->DrawChartSeries(1021, ring, qRgb(1, 2, 3), 0, 1), -1);
    std::vector<std::string> lines = printed.Lines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "printf ERROR: invalid IDC\n");
}

TEST(ChartRing, KeepsTheNewest512) {
    struct Case {
        int first;  // samples pushed one by one before
        int n;      // then at once
    };
    for (Case c : {Case{0, 3}, Case{510, 5}, Case{0, 700}, Case{300, 1000}}) {
        CChartRing ring;
        int16_t v = 0;
        for (int i = 0; i < c.first; ++i, ++v) ring.PushChartSamples(1, &v);
        std::vector<int16_t> batch;
        for (int i = 0; i < c.n; ++i) batch.push_back(v++);
        ring.PushChartSamples(c.n, batch.data());
        int total = c.first + c.n;
        ASSERT_EQ(ring.count, std::min(total, 512));
        for (int i = 0; i < ring.count; ++i) ASSERT_EQ(ring.At(i), total - ring.count + i) << c.first << "+" << c.n;
    }
}
