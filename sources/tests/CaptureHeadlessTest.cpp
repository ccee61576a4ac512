// The "cap" source kind in a whole program without a window: the controller reads sources.cfg,
// the simulated devices come from the devices file, and the graph records what they deliver.
#include "app/RegisterAllNodes.h"
#include "engine/control/CGraph.h"
#include "engine/control/COrvanteMain.h"
#include "engine/tests/CGraphTestSupport.h"
#include "sources/DSTunerAnalogDevice.h"
#include "sources/capture/ChannelFiles.h"
#include "sources/capture/ICaptureTuner.h"
#include "sources/capture/SimulatedPicture.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <unistd.h>

namespace {

// The names must match those the tests pass to Start. The camera offers only YUY2, yet the
// recording is checked at 3/2 bytes per pixel, so its pictures are converted on the way to the
// file.
const char* const kDevices =
    "# the studio\n"
    "video name=\"Studio Camera\" layouts=YUY2 size=176x144 fps=25\n"
    "audio name=\"Studio Microphone\" rate=48000 channels=2 tone=1000 pins=\"Line In\"\n"
    "video name=\"TV Card\" layouts=I420 size=176x144 crossbar=tuner,composite,audiotuner,audioline signal=5\n";

// Monotonic time ten times as fast as real time, for the whole process.
class FastClock : public CClock {
public:
    // The start is read before this clock is installed. The qualified calls to CClock reach the
    // base class directly, so reading the time does not call back into this object.
    FastClock() : m_start(CClock::MonotonicMicros()) { CClock::Set(this); }
    ~FastClock() override { CClock::Set(nullptr); }
    // Two real seconds after the start this reads 20 s past it. SleepMicros divides by the same
    // factor, so a sleep asked for in fast time ends when this clock has advanced by that much.
    int64_t MonotonicMicros() const override { return m_start + (CClock::MonotonicMicros() - m_start) * 10; }
    void SleepMicros(int64_t micros) const override { CClock::SleepMicros(micros / 10); }

private:
    int64_t m_start;
};

class CaptureHeadless : public ::testing::Test {
protected:
    // The environment variable is set before Start builds the program, so the simulated devices
    // are there when a source looks for them.
    void SetUp() override {
        RegisterAllNodes();
        home.Write("devices.txt", kDevices);
        setenv("ORVANTE_CAPTURE_DEVICES", home.File("devices.txt").c_str(), 1);
        m_oldCwd = std::filesystem::current_path();
        std::filesystem::current_path(home.Path());  // the file writer records here
    }
    void TearDown() override {
        // The program goes first, because its threads use the clock and write into the directory.
        // The old working directory is restored before the temporary one is destroyed with the
        // fixture.
        main.reset();
        fastClock.reset();  // only once nothing streams on it
        std::filesystem::current_path(m_oldCwd);
        unsetenv("ORVANTE_CAPTURE_DEVICES");
    }
    void Start(const std::string& video, const std::string& videoPin, const std::string& audio) {
        // The settings must be on disk before the controller is built, as it reads its sources
        // from there.
        home.Write("inputs/sources.cfg", "selecteddevice=cap\nfile=\nvideocapturedevice=" + video + "\nvideoinputpin=" +
                                             videoPin + "\naudiocapturedevice=" + audio + "\naudioinputpin=Line In\n");
        main = std::make_unique<COrvanteMain>(home.Path(), &recorder);
    }
    // Posts the lines and waits until the controller and then the graph have handled them.
    void Run(const std::vector<std::string>& lines) {
        for (const auto& l : lines) main->PostText(l.c_str());
        // Messages are handled in order, so once the mark comes back the lines before it are done.
        // The controller may have passed work on to the graph, which has its own queue, so a
        // second, fresh mark follows through the graph.
        intptr_t mark = graphtest::NextSentinel();
        main->Post(MSG_TUNER_PRESENT, graphtest::SentinelData(mark), false, ROUTE_LOCAL);
        ASSERT_TRUE(recorder.WaitSentinel(mark));
        mark = graphtest::NextSentinel();
        main->GetGraph()->Post(MSG_TUNER_PRESENT, graphtest::SentinelData(mark), false, ROUTE_LOCAL);
        ASSERT_TRUE(recorder.WaitSentinel(mark));
    }
    // Counts the log lines that begin with the tag: the search at position 0 only accepts a match
    // at the start of the line, so "yuv: time 0.04" counts for "yuv".
    int LoggedItems(const std::string& tag) {
        std::istringstream in(ReadFile(home.File("filewriter.log")));
        std::string line;
        int n = 0;
        while (std::getline(in, line)) n += line.rfind(tag + ": ", 0) == 0 ? 1 : 0;
        return n;
    }

    TempDir home;
    graphtest::Recorder recorder;
    // The program's clock for the tests that set one; it outlives the program, whose capture
    // threads hold on to it.
    std::unique_ptr<FastClock> fastClock;
    std::unique_ptr<COrvanteMain> main;

private:
    std::filesystem::path m_oldCwd;
};

TEST_F(CaptureHeadless, CameraToFileWriterRecordsNumberedFramesAt25PerSecond) {
    Start("Studio Camera", "", "");
    // The selected source becomes node 1 and the file writer node 2, which is asked for 25
    // pictures.
    Run({"begingraph", "addselectedsource", "add fwri", "link 0 1", "link 1 2", "msg 2 yuv 25 out.yuv", "start"});
    ASSERT_TRUE(graphtest::WaitFor([&] { return LoggedItems("yuv") == 25; }, 10000));
    Run({"stop"});
    EXPECT_EQ(recorder.Get(recorder.tunerReports).back(), 0);
    const int w = 176, h = 144, frame = w * h * 3 / 2;
    std::string yuv = ReadFile(home.File("out.yuv"));
    ASSERT_EQ(yuv.size(), static_cast<size_t>(25 * frame));
    std::istringstream log(ReadFile(home.File("filewriter.log")));
    std::string line;
    int first = -1;
    for (int i = 0; i < 25; ++i) {
        // The device draws a running number into each picture. Recording may begin after its first
        // pictures, so the first number is taken as it comes; after that, a lost or repeated
        // picture breaks the sequence.
        int number = ReadSimulatedFrameNumber(reinterpret_cast<const uint8_t*>(yuv.data()) + i * frame, w, h, w);
        if (i == 0) first = number;
        EXPECT_EQ(number, first + i);
        ASSERT_TRUE(std::getline(log, line));
        double time = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "yuv: time %lf", &time), 1) << line;
        // The time must follow the number in the picture and not its place in the file: number 7
        // belongs to 0.28 s.
        EXPECT_NEAR(time, number / 25.0, 1e-5) << line;
    }
}

// Goertzel's algorithm: the strength of one frequency without a full transform, scaled so that a
// pure sine of amplitude A gives about A. The list must not be empty, because the result is
// divided by its length. Rounding can push the sum slightly below zero, so it is limited before
// the root.
double Tone(const std::vector<double>& x, double freq, int rate) {
    double w = 2.0 * M_PI * freq / rate, coeff = 2.0 * std::cos(w), s1 = 0, s2 = 0;
    for (double v : x) {
        double s = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return 2.0 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2)) / static_cast<double>(x.size());
}

TEST_F(CaptureHeadless, MicrophoneThroughResamplerAndVorbisDecodesToTheTone) {
    if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg not installed";
    // The encoder writes a page per four seconds of sound: time runs ten times as fast here.
    fastClock = std::make_unique<FastClock>();
    // The fast clock is already installed here, so the capture threads run on it from the
    // beginning.
    Start("none", "", "Studio Microphone");
    Run({"begingraph", "addselectedsource", "add avcconv", "add enc21", "add fwri", "link 0 1", "link 1 2", "link 2 3",
         "link 3 4", "msg 2 init 1 8000", "msg 3 init", "msg 4 bin 4 out.ogg", "start"});
    ASSERT_TRUE(graphtest::WaitFor([&] { return LoggedItems("bin") == 4; }, 20000));
    Run({"stop"});
    std::string cmd =
        "ffmpeg -v error -y -i " + home.File("out.ogg") + " -f s16le -ac 1 -ar 8000 " + home.File("out.raw");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string raw = ReadFile(home.File("out.raw"));
    ASSERT_GT(raw.size(), 4000u);
    std::vector<double> x;
    // Each byte is made unsigned first; otherwise a low byte of 128 or more would be sign-extended
    // and overwrite the high byte.
    for (size_t i = 0; i + 1 < raw.size(); i += 2)
        x.push_back(static_cast<int16_t>(static_cast<uint8_t>(raw[i]) | (static_cast<uint8_t>(raw[i + 1]) << 8)));
    // Skip the codec's start-up; the device plays 1000 Hz at about half of full scale.
    x.erase(x.begin(), x.begin() + static_cast<long>(x.size() / 4));
    double tone = Tone(x, 1000.0, 8000), other = Tone(x, 1700.0, 8000);
    // Half of full scale is about 16384, so 8000 leaves room for losses in resampling and coding.
    // The second frequency shows that the sound is a tone and not noise of the same loudness.
    EXPECT_GT(tone, 8000.0);
    EXPECT_LT(other, tone / 20);
}

TEST_F(CaptureHeadless, TunerFlagArrivesAndChannelsFileIsReadAndRewrittenUnchanged) {
    const std::string channels =
        "countrycode=49\nautotune=false\ninputtype=1\nchannelindex=5\n5 0 0 \"First Programme\"\n9 0 0 \"Other\"\n";
    // In place before the source node is created, and laid out exactly as the writer produces it,
    // because the last part compares the two byte for byte.
    home.Write("channels.txt", channels);
    Start("TV Card", "0: Video Tuner In", "");
    Run({"begingraph", "addselectedsource"});
    // Emptying the graph reports 0; the node then reports its tuner.
    EXPECT_EQ(recorder.Get(recorder.tunerReports).back(), 1);
    auto* node = dynamic_cast<DSTunerAnalogDevice*>(main->GetGraph()->GetNode(1));
    ASSERT_NE(node, nullptr);
    int channel = 0, country = 0, present = 0;
    node->GetTuner()->GetChannel(channel);
    node->GetTuner()->GetCountryCode(country);
    node->GetTuner()->SignalPresent(present);
    EXPECT_EQ(channel, 5);
    EXPECT_EQ(country, 49);
    EXPECT_EQ(present, 1);
    // The numbers in the list are positions, not channels: channels 5 and 9 appear as 1 and 2.
    EXPECT_EQ(node->GetChannelList(), (std::vector<std::string>{"1. First Programme", "2. Other"}));
    ChannelMap map;
    ChannelSettings settings;
    ASSERT_TRUE(ReadChannelFile(home.File("channels.txt"), map, settings));
    ASSERT_TRUE(WriteChannelFile(home.File("channels.txt"), map, settings));
    EXPECT_EQ(ReadFile(home.File("channels.txt")), channels);
    EXPECT_EQ(node->ReloadChannels(), 0);
}

}  // namespace
