// The capture source node and its TV tuner variant over simulated devices: forwarding order,
// commands, printed failures, channels, the tuner dialog's host, and threads under load.
#include "sources/tests/CaptureTestSupport.h"

#include "engine/control/CNodeFactory.h"
#include "engine/core/MainPrintf.h"
#include "engine/tests/CGraphTestSupport.h"
#include "sources/CDSCaptureClassWrapper.h"
#include "sources/DSTunerAnalogDevice.h"
#include "sources/RegisterSourceNodes.h"
#include "sources/capture/CAudioCapture.h"
#include "sources/capture/CTunerDialogRequest.h"
#include "sources/capture/CVideoCapture.h"
#include "sources/capture/CSimulatedTuner.h"
#include "sources/capture/ICaptureTuner.h"
#include "sources/capture/ITunerDialogHost.h"
#include "testsupport/FakeClock.h"
#include "testsupport/Sanitizers.h"
#include "testsupport/TempDir.h"
#include "testsupport/TestReceivers.h"

#include <gtest/gtest.h>

#include <condition_variable>

using namespace capturetest;

namespace {

// Collects what MainPrintf posts; Settle waits until everything posted before it has arrived.
class Printed {
public:
    // MainPrintf has one target for the whole process. The previous one is kept and put back by
    // the destructor, whose body runs before recorder is destroyed, so a later print does not
    // reach a dead object.
    Printed() { m_previous = SetMainPrintfTarget(&recorder); }
    ~Printed() { SetMainPrintfTarget(m_previous); }
    // The recorder takes its messages in order, so once the marker posted here has come out, the
    // prints queued ahead of it have been recorded.
    std::vector<std::string> Settle() {
        intptr_t mark = graphtest::NextSentinel();
        recorder.Post(MSG_TUNER_PRESENT, graphtest::SentinelData(mark), false, ROUTE_LOCAL);
        recorder.WaitSentinel(mark);
        return recorder.Get(recorder.texts);
    }
    // Public because tests also read lists other than the texts, such as tunerReports.
    graphtest::Recorder recorder;

private:
    CMessageReceiverBase* m_previous = nullptr;
};

// The order of the inputs yields the pin names "0: Video Tuner In" and "1: Video Composite In"
// that the tests select. The range of 44 to 300 MHz admits the channel stored at 250250000 and
// shuts out the one at 400000000.
SimulatedDeviceConfig TvCard(const std::string& name) {
    SimulatedDeviceConfig c = Video(name, {CaptureSubtype::I420}, 64, 48);
    c.crossbarInputs = {PHYS_VIDEO_TUNER, PHYS_VIDEO_COMPOSITE, PHYS_AUDIO_TUNER, PHYS_AUDIO_LINE};
    c.signalChannels = {5, 12};
    c.minFrequency = 44000000;
    c.maxFrequency = 300000000;
    return c;
}

// One input and two outputs write to a shared log, so the order across nodes can be checked. The
// clock moves only when told to, which makes the total exact: three pictures or three buffers, no
// more.
TEST(CaptureNode, EachFrameAndBufferReachesInputsThenOutputsInOrder) {
    struct Row {
        bool video;
        // Pairs of types: what the input gets, then what the outputs get. A picture has two pairs,
        // one for its bytes and one for its time stamp; a buffer has one.
        std::vector<int> perPacketTypes;  // for one picture or one buffer
    };
    const Row rows[] = {
        {true, {MSG_MONITOR, MSG_MEDIA, MSG_FRAME_TIME, MSG_FRAME_TIME}},
        {false, {MSG_MONITOR, MSG_MEDIA}},
    };
    for (const Row& r : rows) {
        ScopedDevices devices;
        StepClock clock;
        auto dev = r.video ? devices.Add(Video("cam", {CaptureSubtype::YUY2}, 64, 48)) : devices.Add(Audio("mic"));
        dev->SetClock(&clock);
        DeliveryLog log;
        LoggingNode up(log), down(log), down2(log);
        CDSCaptureClassWrapper node;
        node.AddInput(&up);
        node.AddOutput(&down);
        node.AddOutput(&down2);
        node.OpenDevices(r.video ? "cam" : "none", "", r.video ? "" : "mic", "Line In", 0);
        node.Post(MSG_START, nullptr, false, ROUTE_LOCAL);
        // Half the list is the number of pairs, and a pair makes three deliveries: 4 / 2 * 3 = 6
        // for a picture, 2 / 2 * 3 = 3 for a buffer.
        const size_t perPacket = r.perPacketTypes.size() / 2 * 3;  // one input, two outputs
        ASSERT_TRUE(WaitFor([&] { return log.Size() >= perPacket; }));
        clock.Advance(r.video ? 80000 : 40000);  // two more pictures or buffers
        ASSERT_TRUE(WaitFor([&] { return log.Size() >= 3 * perPacket; }));
        node.Stop();
        std::vector<Delivery> got = log.List();
        ASSERT_EQ(got.size(), 3 * perPacket);
        for (size_t i = 0; i < got.size(); i += 3) {
            // i / 3 numbers the groups of three, and the modulo starts the list again for the next
            // packet. For video, i = 9 is group 3 and 3 * 2 % 4 = 2, MSG_FRAME_TIME; i = 12 is
            // group 4 and 4 * 2 % 4 = 0, MSG_MONITOR again.
            int expected = r.perPacketTypes[(i / 3 * 2) % r.perPacketTypes.size()];
            int expectedDown = r.perPacketTypes[(i / 3 * 2 + 1) % r.perPacketTypes.size()];
            EXPECT_EQ(got[i].to, &up);
            EXPECT_EQ(got[i].type, expected);
            EXPECT_EQ(got[i].route, ROUTE_UPSTREAM);
            EXPECT_EQ(got[i + 1].to, &down);
            EXPECT_EQ(got[i + 2].to, &down2);
            for (size_t k = i + 1; k < i + 3; ++k) {
                EXPECT_EQ(got[k].type, expectedDown);
                EXPECT_EQ(got[k].route, ROUTE_LOCAL);
                EXPECT_EQ(got[k].data, got[i].data);  // one packet shared by every copy
            }
        }
        node.RemoveInput(&up);
        node.RemoveOutput(&down);
        node.RemoveOutput(&down2);
    }
}

// The result 0 means the command was taken and 1 that it was not. Blanks count, so "init " is
// refused, and a refused text opens nothing although both fixed devices are present.
TEST(CaptureNode, OnlyTheExactWordInitOpensTheFixedDevices) {
    struct Row {
        const char* text;
        int result;
    };
    const Row rows[] = {{"init", 0}, {"init ", 1}, {" init", 1}, {"init x", 1}, {"initx", 1}, {"", 1}, {"start", 1}};
    for (const Row& r : rows) {
        ScopedDevices devices;
        devices.Add(TvCard("713x BDA Analog Capture"));
        devices.Add(Audio("713x BDA Analog Audio Capture"));
        Printed printed;
        DSTunerAnalogDevice node;
        EXPECT_EQ(node.ParseCommand(r.text), r.result) << "[" << r.text << "]";
        EXPECT_EQ(node.GetVideoCapture() != nullptr, r.result == 0) << r.text;
        // This class reports a tuner only after one was found, unlike the base node, which answers
        // true without any device.
        EXPECT_EQ(node.HasTuner(), r.result == 0) << r.text;
        if (r.result == 0) {
            // "0: Video Tuner In" routed, and "Analog Audioinput" is no pin of that device.
            EXPECT_EQ(printed.Settle(),
                      (std::vector<std::string>{"printf Audio pin not found",
                                                "printf audioinputpin \"Analog Audioinput\" is none of the pins of "
                                                "\"713x BDA Analog Audio Capture\" (names must match exactly): "
                                                "\"Line In\", \"Mic In\", \"Capture\"\n"}));
        }
    }
}

TEST(CaptureNode, NoneAndEmptyNamesOpenNothingAndPrintNothing) {
    ScopedDevices devices;
    // A real device bears the name "none", so opening nothing must come from the word itself and
    // not from a search that failed. For audio the word has no such meaning: the next test has a
    // row where it is looked up and printed as not found.
    devices.Add(Video("none", {CaptureSubtype::I420}));
    Printed printed;
    CDSCaptureClassWrapper node;
    EXPECT_EQ(node.OpenDevices("none", "", "", "", 0), 0);
    EXPECT_EQ(node.GetVideoCapture(), nullptr);
    EXPECT_EQ(node.GetAudioCapture(), nullptr);
    EXPECT_EQ(node.Start(), 0);
    // Both are preset to values that GetStatus must overwrite. The later call passes null for
    // both, which has to be accepted as well.
    bool running = true;
    char name[32] = "x";
    EXPECT_EQ(node.GetStatus(0, 0, 0, 0, name, &running), 0);
    EXPECT_STREQ(name, "DS device");
    EXPECT_FALSE(running);
    EXPECT_EQ(node.GetStatus(0, 0, 0, 0, nullptr, nullptr), 0);
    EXPECT_TRUE(printed.Settle().empty());
}

// OpenDevices returns 0 in each row, so a failed open shows only in what is printed, and Start,
// Stop and Close still return 0 afterwards. An unknown video input prints nothing, while an
// unknown audio pin is reported with the pins there are.
TEST(CaptureNode, FailuresArePrintedAndTheNodeStaysUsable) {
    struct Row {
        const char* video;
        const char* videoPin;
        const char* audio;
        const char* audioPin;
        std::vector<std::string> printed;
    };
    const Row rows[] = {
        // Each "not found" is followed by the name looked for and the names there are.
        {"missing",
         "",
         "",
         "",
         {"printf ERROR: Video device not found",
          "printf videocapturedevice \"missing\" is none of the video capture devices (names must match exactly): "
          "\"broken cam\", \"cam\"\n"}},
        {"broken cam", "", "", "", {"printf ERROR: Video capture init failed: pGraph->Connect(pOut, pIn)"}},
        {"cam", "no such input", "", "", {}},
        {"",
         "",
         "missing",
         "",
         {"printf ERROR: Audio device not found",
          "printf audiocapturedevice \"missing\" is none of the audio capture devices (names must match exactly): "
          "\"mic\", \"mic 44100\"\n"}},
        {"",
         "",
         "mic 44100",
         "Line In",
         {"printf ERROR: Audio capture init failed: the device delivers 44100 Hz with 2 channels; capture takes "
          "48000 Hz stereo only"}},
        {"",
         "",
         "none",
         "Line In",
         {"printf ERROR: Audio device not found",
          "printf audiocapturedevice \"none\" is none of the audio capture devices (names must match exactly): "
          "\"mic\", \"mic 44100\"\n"}},
        {"",
         "",
         "mic",
         "no such pin",
         {"printf Audio pin not found",
          "printf audioinputpin \"no such pin\" is none of the pins of \"mic\" (names must match exactly): "
          "\"Line In\", \"Mic In\", \"Capture\"\n"}},
        {"", "", "mic", "Mic In", {}},
    };
    for (const Row& r : rows) {
        ScopedDevices devices;
        SimulatedDeviceConfig broken = Video("broken cam", {CaptureSubtype::I420});
        // Makes Init fail after the device was found by name. The printed reason is the recorded
        // error text without the " : " and number that GetLastError carries.
        broken.failSteps.insert(CaptureGraphStep::ConnectGrabber);
        devices.Add(broken);
        devices.Add(TvCard("cam"));
        devices.Add(Audio("mic"));
        devices.Add(Audio("mic 44100", 44100));
        Printed printed;
        CDSCaptureClassWrapper node;
        EXPECT_EQ(node.OpenDevices(r.video, r.videoPin, r.audio, r.audioPin, 0), 0);
        EXPECT_EQ(printed.Settle(), r.printed) << r.video << "/" << r.audio;
        EXPECT_EQ(node.Start(), 0);
        EXPECT_EQ(node.Stop(), 0);
        EXPECT_EQ(node.Close(), 0);
    }
}

TEST(CaptureNode, BaseNodeHasNoChannels) {
    CDSCaptureClassWrapper node;
    EXPECT_TRUE(node.HasTuner());
    EXPECT_TRUE(node.GetChannelList().empty());
    // The warning goes to stderr and not through MainPrintf, so Printed would not see it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(node.SetChannel(1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: SetChannel not overridden\n");
    EXPECT_EQ(node.ReloadChannels(), 0);
    // The base node drops the two values: both read back as 0, and the presets of -1 show that the
    // getter really writes.
    node.SetCaptureParameters(5, 7);
    int a = -1, b = -1;
    node.GetCaptureParameters(&a, &b);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(std::string(node.GetName()), "Directshow capture device source node.");
}

class TunerNodeTest : public ::testing::Test {
protected:
    // The folder setting is shared by the whole process. TearDown runs before the fixture's
    // members are destroyed, so the setting is taken back while dir still exists.
    void SetUp() override { SetTunerFilesFolder(dir.Path()); }
    void TearDown() override { SetTunerFilesFolder(""); }
    TempDir dir;
    FakeClock clock;  // the settle waits pass at once
};

TEST_F(TunerNodeTest, StartUpAppliesSettingsAndTunesTheStoredChannelNumber) {
    ScopedDevices devices;
    auto card = devices.Add(TvCard("tv"));
    // channelindex is a channel number, not a place in the list: 12 would fit none of the four
    // places. The third field of a channel line is a frequency; where it is 0, the channel is
    // tuned by its number.
    dir.Write("channels.txt",
              "countrycode=49\nautotune=false\ninputtype=1\nchannelindex=12\n"
              "5 0 0 \"Channel 5\"\n12 0 0 \"Channel    12\"\n7 0 250250000 \"Fine tuned\"\n"
              "9 0 400000000 \"Out of range\"\n");
    Printed printed;
    DSTunerAnalogDevice node;
    node.OpenDevices("tv", "0: Video Tuner In", "", "", 0);
    ASSERT_TRUE(node.HasTuner());
    auto tuner = card->Tuner();
    int value = 0;
    tuner->GetCountryCode(value);
    EXPECT_EQ(value, 49);
    tuner->GetInputType(0, value);
    EXPECT_EQ(value, 1);
    tuner->GetChannel(value);
    EXPECT_EQ(value, 12);
    // The number before a name is the channel's place in the file, and SetChannel takes that
    // number. The entries themselves stand in text order, where "Channel 12" comes before "Channel
    // 5", and the run of blanks in the stored name has become one.
    EXPECT_EQ(node.GetChannelList(),
              (std::vector<std::string>{"2. Channel 12", "1. Channel 5", "3. Fine tuned", "4. Out of range"}));
    EXPECT_EQ(node.SetChannel(1), 0);
    tuner->GetChannel(value);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(node.SetChannel(3), 0);  // by frequency
    tuner->GetVideoFrequency(value);
    EXPECT_EQ(value, 250250000);
    // The cast gives access to the simulated tuner's count of frequency calls. It is read before
    // SetChannel(4), so an equal count afterwards shows that 400000000 was refused without
    // reaching the tuner.
    auto* sim = static_cast<CSimulatedTuner*>(tuner.get());
    int sets = sim->FrequencySets();
    EXPECT_EQ(node.SetChannel(4), -1);  // outside the tuner's range: not sent
    EXPECT_EQ(sim->FrequencySets(), sets);
    EXPECT_EQ(node.SetChannel(99), -1);
    // A refused channel is reported by the result alone.
    EXPECT_TRUE(printed.Settle().empty());
}

// A file without keys is not the same as no file: missing keys are applied as country 1 and input
// type 0, while without a file the tuner keeps the 7 and 1 it had.
TEST_F(TunerNodeTest, MissingKeysAndMissingFileAndFailures) {
    struct Row {
        const char* file;  // nullptr: no channels.txt
        const char* fault;
        int country, input;
        std::vector<std::string> printed;
    };
    const Row rows[] = {
        {"5 0 0 \"Channel 5\"\n", "", 1, 0, {}},
        {nullptr, "", 7, 1, {}},  // the tuner keeps its own settings
        // The faulty tuner also refused the test's own settings, so it keeps its first ones.
        {"countrycode=31\n", "country", 1, 0, {"printf tuner: could not set countrycode (31)\r\n"}},
        {"inputtype=1\n", "inputtype", 1, 0, {"printf tuner: could not set input type"}},
    };
    for (const Row& r : rows) {
        ScopedDevices devices;
        SimulatedDeviceConfig c = TvCard("tv");
        if (r.fault[0] != '\0') c.faults.insert(r.fault);
        auto card = devices.Add(c);
        // 7 and 1 differ from the values applied for missing keys, so the read-back shows whether
        // the node wrote to the tuner.
        card->Tuner()->PutCountryCode(7);
        card->Tuner()->PutInputType(0, 1);
        // dir serves the whole test, so the previous row's file would otherwise still be there for
        // the row that wants none.
        std::remove(dir.File("channels.txt").c_str());
        if (r.file != nullptr) dir.Write("channels.txt", r.file);
        Printed printed;
        DSTunerAnalogDevice node;
        node.OpenDevices("tv", "0: Video Tuner In", "", "", 0);
        int value = 0;
        card->Tuner()->GetCountryCode(value);
        EXPECT_EQ(value, r.country) << (r.file ? r.file : "no file");
        card->Tuner()->GetInputType(0, value);
        EXPECT_EQ(value, r.input) << (r.file ? r.file : "no file");
        EXPECT_EQ(printed.Settle(), r.printed);
        // A setting that the tuner refused does not make the reload fail; in these rows the
        // missing file does.
        EXPECT_EQ(node.ReloadChannels(), r.file ? 0 : -1);
    }
}

TEST_F(TunerNodeTest, WithoutTunerItSaysSoAndTheCapKindReportsZero) {
    // The node is created by its kind name "cap", so the kinds have to be registered with the
    // factory first.
    RegisterSourceNodes();
    ScopedDevices devices;
    devices.Add(Video("plain cam", {CaptureSubtype::I420}));
    devices.Add(TvCard("tv"));
    struct Row {
        const char* device;
        const char* pin;
        int flag;
    };
    // The flag follows the routing and not just the card: the same "tv" reports 0 on its composite
    // input and 1 on its tuner input.
    const Row rows[] = {{"plain cam", "", 0}, {"tv", "1: Video Composite In", 0}, {"tv", "0: Video Tuner In", 1}};
    for (const Row& r : rows) {
        Printed printed;
        CNodeFactory::KeyValues keys{{"videocapturedevice", r.device},
                                     {"videoinputpin", r.pin},
                                     {"audiocapturedevice", ""},
                                     {"audioinputpin", ""}};
        std::unique_ptr<CGraphNode> node = CNodeFactory::CreateSource("cap", keys);
        ASSERT_TRUE(node);
        // Called for the wait alone: the two lists read below are complete once it returns. Its
        // marker is also a MSG_TUNER_PRESENT message, which the recorder must keep out of
        // tunerReports for the comparison to hold.
        printed.Settle();
        EXPECT_EQ(printed.recorder.Get(printed.recorder.tunerReports), std::vector<int>{r.flag}) << r.device << r.pin;
        std::vector<std::string> expected;
        if (r.flag == 0) expected.push_back("printf no tuner on this capture device\r\n");
        EXPECT_EQ(printed.recorder.Get(printed.recorder.texts), expected);
    }
}

// A window standing in: shows the dialog until closed by the node or by the test.
class FakeHost : public ITunerDialogHost {
public:
    // Blocks the calling thread for as long as the dialog is shown. The node must therefore run it
    // on a thread of its own, or the messages posted meanwhile would stay in the queue.
    void RunTunerDialog(CTunerDialogRequest& request) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++shown;
        open = true;
        // The closer takes the mutex that is held here, so it has to be called from another
        // thread, and it gets through once the wait below has released the lock.
        request.SetCloser([this] {
            std::lock_guard<std::mutex> l(m_mutex);
            closedByNode = true;
            m_cv.notify_all();
        });
        // The wait tests flags, so a close that comes before it is not lost and a spurious wake-up
        // does not end the dialog.
        m_cv.wait(lock, [this] { return closedByNode || closedByUser; });
        open = false;
    }
    void CloseByUser() {
        std::lock_guard<std::mutex> l(m_mutex);
        closedByUser = true;
        m_cv.notify_all();
    }
    bool IsOpen() {
        std::lock_guard<std::mutex> l(m_mutex);
        return open;
    }
    // Atomic because the tests read it without the mutex, while IsOpen reads open under it.
    std::atomic<int> shown{0};
    bool open = false;
    // A new show clears neither this flag nor closedByUser: while one of them is set, the next
    // dialog ends at once.
    bool closedByNode = false;
    bool closedByUser = false;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

class ScopedHost {
public:
    // The tests declare this after the host it installs, so it is destroyed first and the
    // registration ends before the host does.
    explicit ScopedHost(ITunerDialogHost* host) { m_previous = SetTunerDialogHost(host); }
    ~ScopedHost() { SetTunerDialogHost(m_previous); }

private:
    ITunerDialogHost* m_previous;
};

TEST_F(TunerNodeTest, TunerDialogOneAtATimeClosedWhenTheNodeGoes) {
    ScopedDevices devices;
    devices.Add(TvCard("tv"));
    FakeHost host;
    ScopedHost scoped(&host);
    {
        DSTunerAnalogDevice node;
        node.OpenDevices("tv", "0: Video Tuner In", "", "", 0);
        node.Post(MSG_SHOW_TUNER, nullptr, false, ROUTE_LOCAL);
        ASSERT_TRUE(WaitFor([&] { return host.IsOpen(); }));
        node.Post(MSG_SHOW_TUNER, nullptr, false, ROUTE_LOCAL);
        node.Post(MSG_HIDE_TUNER, nullptr, false, ROUTE_LOCAL);
        // An empty queue means that the second show request and the hide request have both been
        // taken; neither may have brought up another dialog.
        ASSERT_TRUE(WaitFor([&] { return node.QueuedCount() == 0; }));
        EXPECT_EQ(host.shown, 1);
        host.CloseByUser();
        // The wait is needed before asking again: a request that arrives while the node still
        // counts a dialog as open is dropped, like the second one above.
        ASSERT_TRUE(WaitFor([&] { return !node.TunerDialogOpen(); }));
        node.Post(MSG_SHOW_TUNER, nullptr, false, ROUTE_LOCAL);
        // Waits for the count and not for IsOpen: closedByUser is still set, so this dialog may
        // already have ended.
        ASSERT_TRUE(WaitFor([&] { return host.shown == 2; }));
        // A new "init" closes the open dialog first.
        node.OpenDevices("tv", "0: Video Tuner In", "", "", 0);
        EXPECT_FALSE(host.IsOpen());
        EXPECT_FALSE(node.TunerDialogOpen());
        // Cleared so that the third dialog stays open, and so that closedByNode, checked at the
        // end, must come from the node's destructor. No dialog runs at this point, so no lock is
        // taken.
        host.closedByNode = false;
        host.closedByUser = false;
        node.Post(MSG_SHOW_TUNER, nullptr, false, ROUTE_LOCAL);
        ASSERT_TRUE(WaitFor([&] { return host.shown == 3 && host.IsOpen(); }));
    }
    // The node's destructor closed the dialog and joined its thread.
    EXPECT_FALSE(host.IsOpen());
    EXPECT_TRUE(host.closedByNode);
}

// Takes the two conditions in turn: a host without a tuner, a tuner without a host, then both. A
// refused request must not leave the node counting a dialog as open, or the last request would be
// dropped.
TEST_F(TunerNodeTest, WithoutTunerOrHostNothingIsShownAndLaterRequestsStillWork) {
    ScopedDevices devices;
    devices.Add(TvCard("tv"));
    FakeHost host;  // outlives the node, whose destructor closes the dialog through it
    DSTunerAnalogDevice node;
    node.OpenDevices("tv", "1: Video Composite In", "", "", 0);  // no tuner found
    {
        ScopedHost scoped(&host);
        node.Post(MSG_SHOW_TUNER, nullptr, false, ROUTE_LOCAL);
        ASSERT_TRUE(WaitFor([&] { return node.QueuedCount() == 0 && !node.TunerDialogOpen(); }));
        EXPECT_EQ(host.shown, 0);
    }
    node.OpenDevices("tv", "0: Video Tuner In", "", "", 0);
    ASSERT_TRUE(node.HasTuner());
    node.Post(MSG_SHOW_TUNER, nullptr, false, ROUTE_LOCAL);  // no host: nothing
    ASSERT_TRUE(WaitFor([&] { return node.QueuedCount() == 0 && !node.TunerDialogOpen(); }));
    ScopedHost scoped(&host);
    node.Post(MSG_SHOW_TUNER, nullptr, false, ROUTE_LOCAL);
    ASSERT_TRUE(WaitFor([&] { return host.shown == 1; }));
    host.CloseByUser();
}

// Thread start and stop cost hundreds of times more under the sanitizers; fewer cycles still
// cross every path there.
int CycleCount() { return kUnderSanitizer ? 50 : 1000; }

// One node goes through all the cycles, so anything a cycle leaves behind meets the next one.
TEST(CaptureNodeThreads, OpenStartStopCloseCycles) {
    ScopedDevices devices;
    auto cam = devices.Add(Video("cam", {CaptureSubtype::YUY2}, 32, 24));
    auto mic = devices.Add(Audio("mic"));
    StepClock clock;  // time stands: a cycle delivers at most the first picture and buffer
    cam->SetClock(&clock);
    mic->SetClock(&clock);
    DeliveryLog log;
    LoggingNode down(log);
    DSTunerAnalogDevice node;
    node.AddOutput(&down);
    for (int i = 0; i < CycleCount(); ++i) {
        node.OpenDevices("cam", "", "mic", "Line In", 0);
        node.Start();
        node.Stop();
        node.Close();
    }
    int64_t delivered = cam->Delivered() + mic->Delivered();
    // Without this the equation below would also hold as 0 = 0.
    EXPECT_GT(delivered, 0);
    ASSERT_TRUE(WaitFor([&] { return down.QueuedCount() == 0; }));
    // A picture reaches the output twice, as media and as frame time, and a buffer once: 10
    // pictures and 8 buffers would make 28 entries.
    EXPECT_EQ(static_cast<int64_t>(log.Size()), 2 * cam->Delivered() + mic->Delivered());
    node.RemoveOutput(&down);
}

TEST(CaptureNodeThreads, DeletionWhileStreamingStopsEveryCallback) {
    ScopedDevices devices;
    auto cam = devices.Add(Video("cam", {CaptureSubtype::NV12}, 32, 24));
    auto mic = devices.Add(Audio("mic"));
    FakeClock clock;
    DeliveryLog log;
    LoggingNode down(log);
    for (int round = 0; round < 20; ++round) {
        // Held by pointer so that the deletion can be placed in the middle of streaming.
        auto node = std::make_unique<DSTunerAnalogDevice>();
        node->AddOutput(&down);
        node->OpenDevices("cam", "", "mic", "Line In", 0);
        node->Post(MSG_START, nullptr, false, ROUTE_LOCAL);
        // The device's count runs on through the 20 rounds, so the wait is relative: at least four
        // more pictures in this round.
        int64_t before = cam->Delivered();
        ASSERT_TRUE(WaitFor([&] { return cam->Delivered() > before + 3; }));
        node.reset();  // while both devices stream
        // Read as soon as the destructor is back. If the log or the device counts grew after this,
        // a callback would still have been running once the node was gone.
        size_t logged = log.Size();
        int64_t delivered = cam->Delivered() + mic->Delivered();
        ASSERT_TRUE(WaitFor([&] { return down.QueuedCount() == 0; }));
        EXPECT_EQ(log.Size(), logged);
        EXPECT_EQ(cam->Delivered() + mic->Delivered(), delivered);
    }
}

}  // namespace
