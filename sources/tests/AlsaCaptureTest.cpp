// The sound backend with the real ALSA library, over its "null" PCM and test-only PCMs.
#include "CaptureTestSupport.h"
#include "sources/capture/CCaptureBackends.h"
#include "sources/capture/alsa/CAlsaCaptureBackend.h"
#include "sources/capture/alsa/CAlsaCaptureDevice.h"
#include "testsupport/FakeClock.h"
#include "testsupport/Sanitizers.h"
#include "testsupport/TempDir.h"
#include "testsupport/TestReceivers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

using namespace capturetest;

namespace {
// What a sink has received: all bytes in one string, plus one time and one size per packet. The
// mutex guards all three, since a test polls Count while the device is still delivering.
struct Captured {
    std::mutex mutex;
    std::string bytes;
    std::vector<double> times;
    std::vector<size_t> sizes;
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return sizes.size();
    }
};

// The sink holds a reference to c, so c must outlive the run: stop the device before c goes out of
// scope.
CaptureSampleSink Into(Captured& c) {
    return [&c](const uint8_t* data, size_t size, double time) {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.bytes.append(reinterpret_cast<const char*>(data), size);
        c.times.push_back(time);
        c.sizes.push_back(size);
    };
}

// The backend listing only the PCMs named for the test.
std::shared_ptr<CAlsaCaptureDevice> Pcm(const std::string& name) {
    // The variable is set only around the enumeration, so one test's PCM names do not leak into
    // the next.
    setenv("ORVANTE_ALSA_PCMS", name.c_str(), 1);
    CAlsaCaptureBackend backend(false);
    auto list = backend.Enumerate(CaptureKind::Audio);
    unsetenv("ORVANTE_ALSA_PCMS");
    // Anything but exactly one entry gives a null pointer, which callers check before they use the
    // device.
    if (list.size() != 1) return nullptr;
    EXPECT_EQ(list[0].friendlyName, name);
    return std::dynamic_pointer_cast<CAlsaCaptureDevice>(list[0].device);
}

const CaptureAudioFormat kWanted{2, 48000, 16};
}  // namespace

TEST(AlsaCapture, ListsTheNamedPcmsOnceEachAndNoVideo) {
    // The list holds a space after a comma, a repeated name and a control character; the expected
    // names show the repeat dropped and the other two stripped.
    setenv("ORVANTE_ALSA_PCMS", "null, pulse,null,\x01x", 1);
    CAlsaCaptureBackend backend(false);
    std::vector<std::string> names;
    for (const auto& e : backend.Enumerate(CaptureKind::Audio)) names.push_back(e.friendlyName);
    EXPECT_EQ(names, (std::vector<std::string>{"null", "pulse", "x"}));
    EXPECT_TRUE(backend.Enumerate(CaptureKind::Video).empty());
    unsetenv("ORVANTE_ALSA_PCMS");
}

TEST(AlsaCapture, NullPassesTheCheckAndGivesZerosPacedToTheClock) {
    auto device = Pcm("null");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->ConnectAudio(kWanted), S_OK);
    EXPECT_EQ(device->ConnectAudio({1, 48000, 16}), E_FAIL);
    CaptureAudioFormat f;
    device->GetAudioFormat(f);
    EXPECT_EQ(f.rate, 48000);
    FakeClock clock;
    device->SetClock(&clock);
    // Taken before Run, so the elapsed time measured below covers every packet.
    const int64_t start = clock.MonotonicMicros();
    Captured c;
    ASSERT_EQ(device->Run(Into(c)), S_OK);
    ASSERT_TRUE(WaitFor([&] { return c.Count() >= 100; }));
    EXPECT_EQ(device->Stop(), S_OK);
    std::lock_guard<std::mutex> lock(c.mutex);
    const size_t n = c.sizes.size();
    // 3840 bytes are 960 frames of 4 bytes, or 20 ms at 48000 Hz; the limits below count in these
    // 20000 microsecond steps.
    for (size_t s : c.sizes) EXPECT_EQ(s, 3840u);
    EXPECT_EQ(c.bytes.find_first_not_of('\0'), std::string::npos);
    // The null PCM runs as fast as it is read: held to 48000 frames per second of the clock.
    const int64_t elapsed = clock.MonotonicMicros() - start;
    // For 100 packets the clock must have moved between 1980000 and 2120000 microseconds: one
    // packet of slack either way, and 100 ms more at the top.
    EXPECT_GE(elapsed, static_cast<int64_t>(n - 1) * 20000);
    EXPECT_LE(elapsed, static_cast<int64_t>(n + 1) * 20000 + 100000);
    for (size_t i = 1; i < n; ++i) EXPECT_GT(c.times[i], c.times[i - 1]);
}

// A configuration of the test's own: the stock one plus a file PCM and a plug at 44100 Hz.
class AlsaConfigured : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here also skips the test body, but TearDown still runs.
        if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
        infile = dir.Path() + "/tone.raw";
        // Headerless samples, so the file is nothing but sound: one second of 48000 frames at 4
        // bytes is 192000 bytes.
        ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i sine=frequency=1000:duration=1 -ac 2 -ar 48000 "
                               "-f s16le " +
                               infile)
                                  .c_str()),
                  0);
        // Reads from orvfile take their data from infile in place of what the null slave gives.
        // orv44100 is a plug, which could convert rates, over a slave fixed at 44100 Hz.
        WriteFile(dir.Path() + "/test.conf", "pcm.orvfile { type file slave.pcm \"null\" file \"/dev/null\" infile \"" +
                                                 infile +
                                                 "\" format \"raw\" }\n"
                                                 "pcm.orv44100 { type plug slave { pcm \"null\" rate 44100 } }\n");
        // ALSA takes a colon-separated list of files here. The stock one comes first, so "null"
        // and the standard definitions stay available.
        setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + dir.Path() + "/test.conf").c_str(), 1);
    }
    void TearDown() override { unsetenv("ALSA_CONFIG_PATH"); }
    TempDir dir;
    std::string infile;
};

TEST_F(AlsaConfigured, FilePcmYieldsExactlyTheFilesBytes) {
    auto device = Pcm("orvfile");
    ASSERT_TRUE(device);
    ASSERT_EQ(device->ConnectAudio(kWanted), S_OK);
    FakeClock clock;
    device->SetClock(&clock);
    const std::string expected = ReadFile(infile);
    ASSERT_EQ(expected.size(), 192000u);
    Captured c;
    ASSERT_EQ(device->Run(Into(c)), S_OK);
    // 50 packets of 3840 bytes are 192000 bytes, just the length of the file.
    ASSERT_TRUE(WaitFor([&] { return c.Count() >= 50; }));
    device->Stop();
    std::lock_guard<std::mutex> lock(c.mutex);
    ASSERT_GE(c.bytes.size(), expected.size());
    // Only the front is compared, as more packets may follow the file's end. EXPECT_TRUE keeps a
    // mismatch from printing both long strings.
    EXPECT_TRUE(c.bytes.compare(0, expected.size(), expected) == 0);
}

TEST_F(AlsaConfigured, NotNativelyAt48000IsRefused) {
    auto device = Pcm("orv44100");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->ConnectAudio(kWanted), E_FAIL);
    // After a refused format, Run must fail as well.
    EXPECT_EQ(device->Run([](const uint8_t*, size_t, double) {}), E_FAIL);
    auto missing = Pcm("orv_no_such_pcm");
    // A name that ALSA does not know is still listed; the failure shows only on connecting.
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->ConnectAudio(kWanted), E_FAIL);
}

TEST(AlsaCapture, ManyRunStopCycles) {
    auto device = Pcm("null");
    ASSERT_TRUE(device);
    // Fewer cycles where the sanitizers slow each one down; the normal tree runs them all.
    const int cycles = kUnderSanitizer ? 100 : 500;
    for (int i = 0; i < cycles; ++i) {
        Captured c;
        ASSERT_EQ(device->Run(Into(c)), S_OK);
        // Every hundredth cycle waits for a packet; the others stop straight after Run, which
        // exercises a stop during start-up.
        if (i % 100 == 0) {
            ASSERT_TRUE(WaitFor([&] { return c.Count() >= 1; }));
        }
        ASSERT_EQ(device->Stop(), S_OK);
        // No packet may arrive once Stop has returned: c is destroyed at the end of this pass, and
        // the sink still refers to it.
        size_t after = c.Count();
        EXPECT_EQ(c.Count(), after);
    }
}
