// The capture objects over the simulated backend: enumeration, graph building and its failure
// texts, format choice, pins, crossbar, mixer and the audio format check.
#include "sources/tests/CaptureTestSupport.h"

#include "engine/core/MediaFormat.h"
#include "sources/capture/CAudioCapture.h"
#include "sources/capture/CVideoCapture.h"
#include "sources/capture/ICaptureCrossbar.h"
#include "testsupport/FakeClock.h"
#include "testsupport/TempDir.h"
#include "testsupport/TestReceivers.h"

#include <gtest/gtest.h>

using namespace capturetest;

namespace {

// Five video devices differ in which name fields are set and in whether binding fails; count and
// names must agree on the three that can be listed. A device with both names is listed by its
// description, and a failed bind hides a device even though it has one.
TEST(CaptureEnumeration, NamesComeFromDescriptionThenFriendlyNameAndUnnamedOrUnboundAreSkipped) {
    ScopedDevices devices;
    struct Row {
        bool description, friendly, bindFails;
        const char* expected;  // nullptr: not listed
    };
    const Row rows[] = {
        {true, true, false, "desc-0"}, {false, true, false, "friendly-1"}, {false, false, false, nullptr},
        {true, false, true, nullptr},  {true, false, false, "desc-4"},
    };
    std::vector<std::string> expected;
    int i = 0;
    for (const Row& r : rows) {
        SimulatedDeviceConfig c = Video("", {CaptureSubtype::I420});
        c.hasDescription = r.description;
        // The number is the row's index, and skipped rows use one up too, so the expected names
        // are desc-0, friendly-1 and desc-4.
        c.description = "desc-" + std::to_string(i);
        c.hasFriendlyName = r.friendly;
        c.friendlyName = "friendly-" + std::to_string(i);
        c.bindFails = r.bindFails;
        devices.Add(c);
        if (r.expected) expected.push_back(r.expected);
        ++i;
    }
    // An audio device in the same backend: it must not raise the video count above 3, and the
    // audio list must hold it alone.
    devices.Add(Audio("an audio device"));
    CVideoCapture video(nullptr);
    std::vector<std::string> names;
    EXPECT_EQ(video.EnumCaptureDevices(&names), 3);
    EXPECT_EQ(names, expected);
    CAudioCapture audio(nullptr);
    names.clear();
    EXPECT_EQ(audio.EnumCaptureDevices(&names), 1);
    EXPECT_EQ(names, std::vector<std::string>{"an audio device"});
}

TEST(CaptureEnumeration, DevicesFileListsItsDevicesAndUnsetListsNone) {
    ScopedDevices devices;  // unsets the variable and adds an empty backend
    CVideoCapture video(nullptr);
    EXPECT_EQ(video.EnumCaptureDevices(), 0);
    TempDir dir;
    dir.Write("devices.txt",
              "# two cameras and a microphone\n"
              "video name=\"Cam One\" layouts=YUY2 size=320x240\n"
              "\n"
              "video friendly=\"Cam Two\" layouts=RGB24,I420 size=160x120 fps=30\n"
              "audio name=\"Mic\" rate=48000 channels=2 pins=\"Line In,Mic In\"\n"
              "video name=Broken layouts=XYZ\n");
    // Set after video was constructed and had already listed nothing. The same object must now
    // find two devices, so the variable has to be read at enumeration, not once at construction.
    setenv("ORVANTE_CAPTURE_DEVICES", dir.File("devices.txt").c_str(), 1);
    std::vector<std::string> names;
    EXPECT_EQ(video.EnumCaptureDevices(&names), 2);
    EXPECT_EQ(names, (std::vector<std::string>{"Cam One", "Cam Two"}));
    CAudioCapture audio(nullptr);
    names.clear();
    EXPECT_EQ(audio.EnumCaptureDevices(&names), 1);
    ASSERT_GE(audio.Init(0), 0);
    // names still holds the device list here, so the call has to replace the contents, not append
    // to them. With PIN_ANY the output pin "Capture" follows the two inputs given in the file.
    audio.EnumCaptureDevicePins(names, PIN_ANY);
    EXPECT_EQ(names, (std::vector<std::string>{"Line In", "Mic In", "Capture"}));
    std::string errors;
    CSimulatedCaptureBackend parsed;
    parsed.LoadFile(dir.File("devices.txt"), &errors);
    EXPECT_EQ(errors, "line 6: cannot read layouts=XYZ\n");
    unsetenv("ORVANTE_CAPTURE_DEVICES");
}

TEST(CaptureGraph, IndexOutsideTheListGivesMinus123WithItsText) {
    ScopedDevices devices;
    devices.Add(Video("cam", {CaptureSubtype::I420}));
    // With one device the valid index is 0, so 1 is the first one past the end. The text ends in
    // -1 for 1 and 7 as well: it is neither the index asked for nor the result -123.
    for (int index : {1, 7, -1}) {
        CVideoCapture video(nullptr);
        EXPECT_EQ(video.BuildCaptureGraph(index, nullptr), -123) << index;
        EXPECT_EQ(video.GetLastError(), "No Capture Device availible : -1");
    }
}

// A result of 1 is a success: the graph stands but has no crossbar. In the crossbar test below
// Init gives 0, so success has to be tested as at least 0, not as equal to 0.
TEST(CaptureGraph, WithoutCrossbarBuildsWithOneAndListsNoInputs) {
    ScopedDevices devices;
    devices.Add(Video("cam", {CaptureSubtype::I420}));
    CVideoCapture video(nullptr);
    EXPECT_EQ(video.BuildCaptureGraph(0, nullptr), 1);
    // The old entry shows that a failed listing still empties the caller's vector.
    std::vector<std::string> inputs{"stale"};
    EXPECT_EQ(video.EnumPinsOnCaptureFilter(inputs), E_NOINTERFACE);
    EXPECT_TRUE(inputs.empty());
    EXPECT_EQ(video.GetLastError(), "EnumPinsOnCaptureFilter: No interface : " + std::to_string(E_NOINTERFACE));
    // Never run: StopGraph answers 1 and the device's streaming thread never started.
    EXPECT_EQ(video.StopGraph(), 1);
    EXPECT_FALSE(video.IsRunning());
}

// Each row makes one step of the graph building fail on a fresh device, then checks for a negative
// result, a released graph and the recorded text. ConnectGrabber and ConnectRenderer share the
// text "pGraph->Connect(pOut, pIn)", so the text alone does not tell which link broke.
TEST(CaptureGraph, EachFailurePointRecordsItsText) {
    struct Row {
        CaptureKind kind;
        CaptureGraphStep step;
        const char* text;  // nullptr: failure without a text
    };
    const Row rows[] = {
        {CaptureKind::Video, CaptureGraphStep::CreateBuilder, nullptr},
        {CaptureKind::Video, CaptureGraphStep::CreateGraph, "Create Filter Graph failed"},
        {CaptureKind::Video, CaptureGraphStep::SetFiltergraph, "Set Filter Graph failed"},
        {CaptureKind::Video, CaptureGraphStep::QueryMediaControl, "QueryInterface IID_IMediaControl failed"},
        {CaptureKind::Video, CaptureGraphStep::QueryMediaEvent, "QueryInterface IID_IMediaEventEx failed"},
        {CaptureKind::Video, CaptureGraphStep::QueryMediaFilter, "QueryInterface IID_IMediaFilter failed"},
        {CaptureKind::Video, CaptureGraphStep::FindStreamConfig, "FindInterface  PIN_CATEGORY_CAPTURE failed"},
        {CaptureKind::Video, CaptureGraphStep::CreateGrabber, "CoCreateInstance  CLSID_SampleGrabber failed"},
        {CaptureKind::Video, CaptureGraphStep::AddGrabber, "AddFilter CLSID_SampleGrabber failed"},
        {CaptureKind::Video, CaptureGraphStep::EnumPins, "pFilter->EnumPins(&pEnum)"},
        {CaptureKind::Video, CaptureGraphStep::ConnectGrabber, "pGraph->Connect(pOut, pIn)"},
        {CaptureKind::Video, CaptureGraphStep::CreateRenderer, "CoCreateInstance CLSID_NullRenderer failed"},
        {CaptureKind::Video, CaptureGraphStep::AddRenderer, "AddFilter CLSID_NullRenderer failed"},
        {CaptureKind::Video, CaptureGraphStep::ConnectRenderer, "pGraph->Connect(pOut, pIn)"},
        {CaptureKind::Audio, CaptureGraphStep::SetGrabberType, "m_pAudioSampleGrabber->SetMediaType(mt)"},
        {CaptureKind::Audio, CaptureGraphStep::ConnectGrabber, "pGraph->Connect(pOut, pIn)"},
    };
    for (const Row& r : rows) {
        ScopedDevices devices;
        SimulatedDeviceConfig c = r.kind == CaptureKind::Video ? Video("dev", {CaptureSubtype::I420}) : Audio("dev");
        c.failSteps.insert(r.step);
        devices.Add(c);
        KeepingReceiver receiver;
        HRESULT hr;
        std::string error;
        bool media;
        // The capture object lives inside its branch, so result, error text and graph state are
        // copied out before its destructor runs.
        if (r.kind == CaptureKind::Video) {
            CVideoCapture video(&receiver);
            hr = video.Init(0, 0);
            error = video.GetLastError();
            media = video.HasMediaControl();
        } else {
            CAudioCapture audio(&receiver);
            hr = audio.Init(0);
            error = audio.GetLastError();
            media = audio.HasMediaControl();
        }
        std::string where = "step " + std::to_string(static_cast<int>(r.step));
        EXPECT_LT(hr, 0) << where;
        EXPECT_FALSE(media) << where;  // the graph was released
        // A step with a text expects it followed by " : " and the decimal value of E_FAIL. The
        // CreateBuilder row has no text and expects an empty string, without the number.
        EXPECT_EQ(error, r.text ? std::string(r.text) + " : " + std::to_string(E_FAIL) : std::string()) << where;
    }
}

TEST(VideoFormatChoice, PreferenceOrderWithTheWinTvException) {
    using S = CaptureSubtype;
    struct Row {
        const char* name;
        std::vector<S> offered;
        S chosen;  // None: the choice fails
    };
    // The order of the offer does not count: in the first row I420 wins although it comes last. A
    // name with "Hauppauge WinTV" turns YV12 down: NV12 wins over it, and so does RGB24 when NV12
    // is missing. Both words are needed and case matters, so "Hauppauge card" and "hauppauge
    // WinTV" get YV12.
    const Row rows[] = {
        {"cam", {S::RGB24, S::UYVY, S::YUY2, S::NV12, S::YV12, S::I420}, S::I420},
        {"cam", {S::RGB24, S::IYUV, S::YV12}, S::IYUV},
        {"cam", {S::RGB24, S::NV12, S::YV12}, S::YV12},
        {"Hauppauge WinTV 44xxx", {S::RGB24, S::NV12, S::YV12}, S::NV12},
        {"Hauppauge card", {S::NV12, S::YV12}, S::YV12},
        {"hauppauge WinTV", {S::NV12, S::YV12}, S::YV12},
        {"Hauppauge WinTV", {S::YV12, S::RGB24}, S::RGB24},
        {"cam", {S::RGB24, S::UYVY, S::YUYV}, S::YUYV},
        {"cam", {S::RGB24, S::UYVY}, S::UYVY},
        {"cam", {S::RGB24}, S::RGB24},
        {"cam", {S::Other}, S::None},
    };
    for (const Row& r : rows) {
        ScopedDevices devices;
        auto device = devices.Add(Video(r.name, r.offered, 96, 64));
        KeepingReceiver receiver;
        // The receiver is needed: without one a format is chosen but not set, and the check
        // further down reads the format back from the device.
        CVideoCapture video(&receiver);
        HRESULT hr = video.Init(0, 0);
        std::string where = std::string(r.name) + " -> " + CaptureSubtypeName(r.chosen);
        if (r.chosen == S::None) {
            EXPECT_EQ(hr, -1) << where;
            continue;
        }
        EXPECT_GE(hr, 0) << where;
        EXPECT_EQ(video.GetChosenSubtype(), r.chosen) << where;
        CaptureVideoFormat now;
        device->GetVideoFormat(now);
        EXPECT_EQ(now.subtype, r.chosen) << where;
    }
}

// The device stands at 352x288 but can do 720x576, and the larger size must win. The frame size is
// that of the converted picture, 720 * 576 * 3 / 2 = 622080 bytes, not that of the YUY2 sample,
// which takes two bytes a pixel, 829440 in all.
TEST(VideoFormatChoice, LargestSizeAndFrameBytes) {
    ScopedDevices devices;
    SimulatedDeviceConfig c = Video("pal", {CaptureSubtype::YUY2}, 720, 576);
    c.current = {CaptureSubtype::YUY2, 352, 288, 0, false, true};
    auto device = devices.Add(c);
    KeepingReceiver receiver;
    CVideoCapture video(&receiver);
    ASSERT_GE(video.Init(0, 0), 0);
    EXPECT_EQ(video.GetWidth(), 720);
    EXPECT_EQ(video.GetHeight(), 576);
    EXPECT_EQ(video.GetFrameSize(), 622080);
    FakeClock clock;
    device->SetClock(&clock);
    ASSERT_GE(video.RunGraph(), 0);
    // Each picture reaches the receiver twice, first with its bytes and then as a time stamp
    // without any, so four deliveries are two pictures.
    ASSERT_TRUE(WaitFor([&] { return receiver.Count() >= 4; }));
    video.StopGraph();
    std::vector<Kept> kept = receiver.Take();
    ASSERT_GE(kept.size(), 4u);
    EXPECT_FALSE(kept[0].timestampOnly);
    EXPECT_EQ(kept[0].packet->size, 622080);
    EXPECT_EQ(kept[0].packet->format, MEDIA_FORMAT_YUV420P);
    EXPECT_EQ(kept[0].packet->width, 720);
    EXPECT_EQ(kept[0].packet->height, 576);
    EXPECT_TRUE(kept[1].timestampOnly);
    EXPECT_EQ(kept[1].packet->size, 0);
    EXPECT_EQ(kept[1].packet->width, 720);
    EXPECT_DOUBLE_EQ(kept[1].packet->timestamp, kept[0].packet->timestamp);
    // kept[2] is the second picture, one frame period after the first: 1 / 25 s = 0.04.
    EXPECT_DOUBLE_EQ(kept[2].packet->timestamp, 0.04);
}

TEST(VideoFormatChoice, FailuresOfTheChoice) {
    struct Row {
        const char* what;
        // Edits a configuration that would otherwise pass, so the row's one change is the cause of
        // the failure.
        std::function<void(SimulatedDeviceConfig&)> change;
        HRESULT expected;
    };
    const Row rows[] = {
        {"current format without picture description",
         [](SimulatedDeviceConfig& c) { c.current = {CaptureSubtype::I420, 64, 48, 0, false, false}; }, E_FAIL},
        {"chosen capability without picture description",
         [](SimulatedDeviceConfig& c) { c.capabilities[0].hasVideoInfo = false; }, E_FAIL},
        {"capability record of another size", [](SimulatedDeviceConfig& c) { c.capabilities[0].recordSize = 112; },
         E_FAIL},
        {"capabilities unreadable", [](SimulatedDeviceConfig& c) { c.faults.insert("caps"); }, -1},
        {"format read without memory",
         [](SimulatedDeviceConfig& c) { c.failSteps.insert(CaptureGraphStep::ReadFormat); }, E_OUTOFMEMORY},
    };
    for (const Row& r : rows) {
        ScopedDevices devices;
        SimulatedDeviceConfig c = Video("cam", {CaptureSubtype::I420});
        r.change(c);
        devices.Add(c);
        KeepingReceiver receiver;
        CVideoCapture video(&receiver);
        HRESULT hr = video.Init(0, 0);
        EXPECT_LT(hr, 0) << r.what;
        // Asks that the bits of the expected code are set in hr. A row expecting -1, which has
        // every bit set, therefore needs exactly -1, while the other rows would accept -1 too.
        EXPECT_EQ(hr & r.expected, r.expected) << r.what;
        // A refused format leaves the frame size at 0 instead of a value from a choice that was
        // not completed.
        EXPECT_EQ(video.GetFrameSize(), 0) << r.what;
    }
}

TEST(VideoFormatChoice, FailedSetFormatIsPrintedNotBlocking) {
    ScopedDevices devices;
    SimulatedDeviceConfig c = Video("cam", {CaptureSubtype::I420});
    c.faults.insert("setformat");
    devices.Add(c);
    // Installed before Init, because the line is printed while Init runs.
    MainPrintfCapture print;
    KeepingReceiver receiver;
    CVideoCapture video(&receiver);
    // The print does not replace the result: Init still reports the failure to its caller.
    EXPECT_LT(video.Init(0, 0), 0);
    EXPECT_EQ(print.Lines(1), std::vector<std::string>{"printf SetFormat Failed"});
}

// Without a receiver Init still works out the best size, 720 wide, but sends nothing to the
// device, which stays at 320x240. An object made just to inspect a device thus leaves its format
// alone.
TEST(VideoFormatChoice, WithoutReceiverNothingIsSet) {
    ScopedDevices devices;
    SimulatedDeviceConfig c = Video("cam", {CaptureSubtype::YUY2}, 720, 576);
    c.current = {CaptureSubtype::YUY2, 320, 240, 0, false, true};
    auto device = devices.Add(c);
    CVideoCapture lister(nullptr);
    ASSERT_GE(lister.Init(0, 0), 0);
    EXPECT_EQ(lister.GetWidth(), 720);
    EXPECT_EQ(device->FormatSets(), 0);
    CaptureVideoFormat now;
    device->GetVideoFormat(now);
    EXPECT_EQ(now.width, 320);
}

TEST(VideoCapture, ShortSamplesAreDropped) {
    ScopedDevices devices;
    auto device = devices.Add(Video("cam", {CaptureSubtype::YUY2}, 64, 48));
    KeepingReceiver receiver;
    CVideoCapture video(&receiver);
    ASSERT_GE(video.Init(0, 0), 0);
    FakeClock clock;
    device->SetClock(&clock);
    device->ShortenSamples(1);
    ASSERT_GE(video.RunGraph(), 0);
    // The wait is on the device's own count: after 20 samples sent out, a receiver count of 0
    // means they were dropped, not that streaming had not begun. Time stamps count as deliveries
    // too, so a short sample must not produce one of those either.
    ASSERT_TRUE(WaitFor([&] { return device->Delivered() >= 20; }));
    video.StopGraph();
    EXPECT_EQ(receiver.Count(), 0);
}

TEST(CaptureCrossbar, RoutesVideoAndRelatedAudioAndFindsTheTuner) {
    ScopedDevices devices;
    SimulatedDeviceConfig c = Video("tv", {CaptureSubtype::I420});
    // Positions in this list are the input numbers used below: 0 composite, 1 tuner, 2 line audio,
    // 3 tuner audio. On the output side 0 is the video decoder and 1 the audio decoder.
    c.crossbarInputs = {PHYS_VIDEO_COMPOSITE, PHYS_VIDEO_TUNER, PHYS_AUDIO_LINE, PHYS_AUDIO_TUNER};
    auto device = devices.Add(c);
    KeepingReceiver receiver;
    CVideoCapture video(&receiver);
    // Built with the crossbar: the composite input's related line audio goes to the audio decoder.
    EXPECT_EQ(video.Init(0, 0), 0);
    auto crossbar = device->Crossbar();
    int routed = -1;
    crossbar->GetRoutedTo(1, routed);
    EXPECT_EQ(routed, 2);
    std::vector<std::string> inputs;
    EXPECT_EQ(video.EnumPinsOnCaptureFilter(inputs), S_OK);
    // The number in front is the input's index. The node tests pass strings of this form to
    // OpenDevices to select the video input.
    EXPECT_EQ(inputs, (std::vector<std::string>{"0: Video Composite In", "1: Video Tuner In", "2: Audio Line In",
                                                "3: Audio Tuner In"}));
    EXPECT_FALSE(video.GetTVTuner());
    // The result 1 means routed. Moving the video output to input 1 takes the audio output along,
    // from 2 to 3. Before this GetTVTuner finds nothing, although the card has a tuner input.
    EXPECT_EQ(video.RouteCrossbarInput(1), 1);
    crossbar->GetRoutedTo(0, routed);
    EXPECT_EQ(routed, 1);
    crossbar->GetRoutedTo(1, routed);
    EXPECT_EQ(routed, 3);
    EXPECT_TRUE(video.GetTVTuner());
    // An audio input cannot reach the video decoder: 0, nothing changes.
    EXPECT_EQ(video.RouteCrossbarInput(2), 0);
    crossbar->GetRoutedTo(0, routed);
    EXPECT_EQ(routed, 1);
}

TEST(AudioCapture, FormatCheckTable) {
    struct Row {
        int rate, channels, bits;
        // bits is the device's own sample size; delivers16 says whether it can be connected as 16
        // bit all the same. So 24 bit passes when this is true and fails at the connection when it
        // is false.
        bool delivers16;
        bool passes;
        const char* error;
    };
    const Row rows[] = {
        {48000, 2, 16, true, true, ""},
        {48000, 2, 24, true, true, ""},
        {44100, 2, 16, true, false, "the device delivers 44100 Hz with 2 channels; capture takes 48000 Hz stereo only"},
        {48000, 1, 16, true, false, "the device delivers 48000 Hz with 1 channel; capture takes 48000 Hz stereo only"},
        {48000, 2, 24, false, false, "pGraph->Connect(pOut, pIn)"},
    };
    for (const Row& r : rows) {
        ScopedDevices devices;
        SimulatedDeviceConfig c = Audio("mic", r.rate, r.channels, r.bits);
        c.delivers16Bit = r.delivers16;
        devices.Add(c);
        KeepingReceiver receiver;
        CAudioCapture audio(&receiver);
        HRESULT hr = audio.Init(0);
        std::string where = std::to_string(r.rate) + "/" + std::to_string(r.channels) + "/" + std::to_string(r.bits);
        if (r.passes) {
            EXPECT_GE(hr, 0) << where;
        } else {
            EXPECT_EQ(hr, E_FAIL) << where;
        }
        std::string error = audio.GetLastError();
        // Cuts off the number after " : ". When there is none, find returns npos and substr keeps
        // the whole text, so rows expecting an empty text work too.
        EXPECT_EQ(error.substr(0, error.find(" : ")), r.error) << where;
        // A refused format still leaves the graph built.
        EXPECT_EQ(audio.HasMediaControl(), r.delivers16) << where;
    }
}

TEST(AudioCapture, DeliversTheDevicesBuffersAsStereo48000) {
    ScopedDevices devices;
    SimulatedDeviceConfig c = Audio("mic");
    // 10 ms at 48000 Hz are 480 sample pairs of 4 bytes, so 1920 bytes a packet, and successive
    // buffers are 0.01 s apart.
    c.bufferMs = 10;
    auto device = devices.Add(c);
    KeepingReceiver receiver;
    CAudioCapture audio(&receiver);
    ASSERT_GE(audio.Init(0), 0);
    FakeClock clock;
    device->SetClock(&clock);
    ASSERT_GE(audio.RunGraph(), 0);
    ASSERT_TRUE(WaitFor([&] { return receiver.Count() >= 3; }));
    audio.ReleaseGraph();
    // Count has to be a running total that Take does not lower, otherwise the comparison after
    // Take could not hold.
    int after = receiver.Count();
    std::vector<Kept> kept = receiver.Take();
    EXPECT_EQ(receiver.Count(), after);  // nothing after release
    ASSERT_GE(kept.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(kept[i].packet->format, MEDIA_FORMAT_PCM_STEREO_48000);
        EXPECT_EQ(kept[i].packet->size, 480 * 4);
        EXPECT_FALSE(kept[i].timestampOnly);
        EXPECT_DOUBLE_EQ(kept[i].packet->timestamp, 0.01 * static_cast<double>(i));
    }
}

// MixerState is -1 while untouched, 0 for a disabled input and 1 for the enabled one. The pins are
// Line In 0, Mic In 1 and Capture 2, three in all. The first call has to reject pin 2 before it
// switches the others off, or the device would be left without an input.
TEST(AudioInputPin, SelectsOneMixerInputAndIgnoresAPinWithoutMixer) {
    ScopedDevices devices;
    auto device = devices.Add(Audio("mic"));
    KeepingReceiver receiver;
    CAudioCapture audio(&receiver);
    ASSERT_GE(audio.Init(0), 0);
    // The output pin has no mixer: nothing is disabled.
    EXPECT_EQ(audio.SelectAudioInputPin(2, 3), E_NOINTERFACE);
    EXPECT_EQ(device->MixerState(0), -1);
    EXPECT_EQ(device->MixerState(1), -1);
    EXPECT_EQ(audio.SelectAudioInputPin(1, 3), S_OK);
    EXPECT_EQ(device->MixerState(0), 0);
    EXPECT_EQ(device->MixerState(1), 1);
    EXPECT_EQ(audio.MuteGraphAudio(), S_OK);
    EXPECT_EQ(device->Volume(), -10000);
    std::vector<std::string> inputs;
    // PIN_INPUT leaves out "Capture", which PIN_ANY lists after the inputs.
    audio.EnumCaptureDevicePins(inputs, PIN_INPUT);
    EXPECT_EQ(inputs, (std::vector<std::string>{"Line In", "Mic In"}));
}

}  // namespace
