/*
 * Feeds CCodecOgg blocks of generated 16-bit PCM and checks the bit rates it picks, its block
 * sizes, its page timing and the bytes of the Ogg stream. A codec takes audio once InitCodec has
 * succeeded, and the block size is read after that call because it depends on the channel count.
 * EncodeTone does the feeding where a test needs a whole stream, and totals what the codec reports
 * call by call. The headers are fetched apart from the pages, so a playable file is the header
 * bytes followed by the pages in order.
 */
#include "encoding/adapters/CCodecOgg.h"
#include "encoding/tests/EncoderTestTools.h"

#include "engine/base/Result.h"

#include <ostream>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace enctest;

namespace {

// The kbps field is in thousands while bitRate is in bits per second, so 64 in gives 64000 out. A
// kbps of 0 leaves the choice to the options string or, failing that, to the default for the rate
// and channel count.
struct OggInitCase {
    int rate;
    int channels;
    int kbps;
    const char* options;
    int result;
    int bitRate;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of OggInitCase; failures then show the case as text instead of raw bytes.
void PrintTo(const OggInitCase& c, std::ostream* os) {
    *os << c.rate << " Hz x" << c.channels << ' ' << c.kbps << "k \"" << c.options << "\" -> " << c.bitRate;
}

class CodecOggInit : public ::testing::TestWithParam<OggInitCase> {};

TEST_P(CodecOggInit, SelectsBitRate) {
    const OggInitCase& c = GetParam();
    CCodecOgg codec;
    EXPECT_EQ(codec.InitCodec(c.rate, c.channels, c.kbps, c.options), c.result);
    EXPECT_EQ(codec.GetBitRate(), c.bitRate);
    // A refused InitCodec has to leave the codec closed and without a header, not just return an
    // error.
    EXPECT_EQ(codec.IsOpen(), c.result == 0);
    if (c.result == 0) {
        // The length is asserted first so that memcmp cannot read past a short header. "OggS" is
        // the capture pattern that opens an Ogg page.
        ASSERT_GT(codec.GetHeaderBytes(), 4);
        EXPECT_EQ(std::memcmp(codec.GetHeaderData(), "OggS", 4), 0);
    } else {
        EXPECT_EQ(codec.GetHeaderBytes(), 0);
    }
}

// The 22050 Hz mono rows show the precedence: the default is 16000, "br=24" makes it 24000, and a
// kbps argument of 40 wins over "br=24" with 40000. "xbr" is not taken for "br" and leaves the
// default. Rate and channels are judged as a pair: 8000 Hz is accepted in mono but refused in
// stereo.
INSTANTIATE_TEST_SUITE_P(Table, CodecOggInit,
                         ::testing::Values(OggInitCase{8000, 1, 0, "", 0, 8000}, OggInitCase{16000, 2, 0, "", 0, 24000},
                                           OggInitCase{44100, 1, 0, "", 0, 32000},
                                           OggInitCase{44100, 2, 64, "", 0, 64000},
                                           OggInitCase{22050, 1, 0, "br=24", 0, 24000},
                                           OggInitCase{22050, 1, 0, "xbr", 0, 16000},
                                           OggInitCase{22050, 1, 40, "br=24", 0, 40000},
                                           OggInitCase{48000, 2, 0, "", -4, -1}, OggInitCase{11025, 1, 0, "", -4, -1},
                                           OggInitCase{8000, 2, 0, "", -4, -1}, OggInitCase{16000, 3, 0, "", -4, -1}));

TEST(CodecOgg, FrameBytesAndDescription) {
    CCodecOgg stereo;
    // Until InitCodec runs, the size is the stereo one: 512 samples x 2 channels x 2 bytes = 2048.
    // Mono halves it to 1024.
    EXPECT_EQ(stereo.GetFrameBytes(), 2048);
    EXPECT_EQ(stereo.GetHeaderBytes(), 0);
    CCodecOgg mono;
    ASSERT_EQ(mono.InitCodec(8000, 1, 0, ""), 0);
    EXPECT_EQ(mono.GetFrameBytes(), 1024);
    EXPECT_EQ(mono.DescribeCodec(), "Using audio codec 1, 8000 : 1");
    int outBytes = 0;
    EXPECT_EQ(mono.DecodeBlock(nullptr, 0, nullptr, &outBytes), E_NOTIMPL);
}

TEST(CodecOgg, RefusesBlocksUntilOpenAndAfterFailedInit) {
    std::vector<uint8_t> pcm(1024, 0);
    std::vector<unsigned char> out;
    int dur = -7, held = -7;
    CCodecOgg codec;
    EXPECT_EQ(codec.EncodeBlock(pcm.data(), 1024, out, &dur, &held), -1);
    EXPECT_EQ(codec.InitCodec(48000, 2, 0, ""), -4);
    // The failed InitCodec in between must not leave the codec half open, so the block is refused
    // exactly as before it.
    EXPECT_EQ(codec.EncodeBlock(pcm.data(), 1024, out, &dur, &held), -1);
    EXPECT_TRUE(out.empty());
}

// Encodes frames of a tone in blocks; returns the pages, the summed decoded bytes and the
// largest amount of audio held back (in bytes).
struct EncodeRun {
    std::vector<uint8_t> pages;
    int64_t input = 0;
    // Value of input when the latest page came out; audio fed later is in no page yet.
    int64_t inputAtLastPage = 0;
    // Held-back bytes as reported by the last call, whether or not that call gave a page. The
    // length check subtracts this from inputAtLastPage.
    int finalHeld = 0;
    int64_t durationMs = 0;
    int pageCalls = 0;
};

EncodeRun EncodeTone(CCodecOgg& codec, int rate, int channels, int seconds) {
    EncodeRun run;
    const int block = codec.GetFrameBytes();
    std::vector<uint8_t> pcm = SinePcm(rate, channels, rate * seconds, 440.0, 9000.0, 660.0, 6000.0);
    // Whole blocks only: a shorter tail is left out. Ten seconds of 8000 Hz mono are 160000 bytes,
    // so 156 blocks of 1024 go in and the last 256 bytes do not, which is why lengths are compared
    // with run.input and not with the tone.
    for (size_t at = 0; at + block <= pcm.size(); at += block) {
        std::vector<unsigned char> out;
        int dur = 0, held = 0;
        int r = codec.EncodeBlock(pcm.data() + at, block, out, &dur, &held);
        EXPECT_GE(r, 0);
        run.input += block;
        // A result of 1 means that this call produced pages, and 0 that it only took the audio in.
        // The duration is added for page calls alone.
        if (r == 1) {
            EXPECT_FALSE(out.empty());
            run.pages.insert(run.pages.end(), out.begin(), out.end());
            run.durationMs += dur;
            ++run.pageCalls;
            run.inputAtLastPage = run.input;
        } else {
            EXPECT_TRUE(out.empty());
        }
        run.finalHeld = held;
    }
    return run;
}

TEST(CodecOgg, PagesDecodeWithFfmpegToTheMeasuredLength) {
    if (!HaveTool("ffmpeg") || !HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg not installed";
    struct Case {
        int rate;
        int channels;
        int seconds;
    };
    for (Case c : {Case{8000, 1, 10}, Case{22050, 2, 3}}) {
        SCOPED_TRACE(c.rate);
        CCodecOgg codec;
        ASSERT_EQ(codec.InitCodec(c.rate, c.channels, 0, ""), 0);
        EncodeRun run = EncodeTone(codec, c.rate, c.channels, c.seconds);
        ASSERT_GT(run.pageCalls, 0);
        // An empty block neither ends the stream nor writes anything.
        std::vector<unsigned char> out;
        int dur = 0, held = 0;
        EXPECT_EQ(codec.EncodeBlock(nullptr, 0, out, &dur, &held), 0);
        EXPECT_TRUE(out.empty());

        std::vector<uint8_t> file(codec.GetHeaderData(), codec.GetHeaderData() + codec.GetHeaderBytes());
        file.insert(file.end(), run.pages.begin(), run.pages.end());
        std::string path = TempPath("vorbis.ogg");
        WriteFile(path, file);
        CommandResult probe = RunCommand(
            "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of "
            "default=nw=1 " +
            path);
        EXPECT_NE(probe.output.find("codec_name=vorbis"), std::string::npos) << probe.output;
        EXPECT_NE(probe.output.find("sample_rate=" + std::to_string(c.rate)), std::string::npos) << probe.output;
        EXPECT_NE(probe.output.find("channels=" + std::to_string(c.channels)), std::string::npos) << probe.output;
        std::string raw = TempPath("vorbis.raw");
        CommandResult dec = RunCommand("ffmpeg -v error -y -i " + path + " -f s16le " + raw);
        EXPECT_EQ(dec.status, 0);
        EXPECT_EQ(dec.output, "");
        std::vector<uint8_t> pcm = ReadFileBytes(raw);
        // What the pages hold is what went in up to the last page, less what the codec still held.
        int64_t decodedBytes = run.inputAtLastPage - run.finalHeld;
        // The raw output is 16-bit like the input, so byte counts compare directly. The stream is
        // never flushed here, so the audio after the last page is missing from the file by design.
        EXPECT_EQ(static_cast<int64_t>(pcm.size()), decodedBytes);
        // The rounded page durations add up to the measured audio.
        double measuredMs = decodedBytes * 1000.0 / (2.0 * c.channels * c.rate);
        // Each duration is a whole number of milliseconds and can be off by half of one, hence 0.5
        // per page call. As an example of the conversion, 16000 bytes of 8000 Hz mono are 1000 ms.
        EXPECT_NEAR(static_cast<double>(run.durationMs), measuredMs, run.pageCalls * 0.5 + 1e-9);
        // The tone survives.
        std::vector<double> left = Channel(pcm.data(), pcm.size(), c.channels, 0);
        ASSERT_GT(left.size(), static_cast<size_t>(c.rate));
        // The window starts a quarter of the way in, clear of the onset, and lasts half a second,
        // which is 220 whole cycles of 440 Hz at either rate. The size check above guarantees that
        // it fits.
        EXPECT_NEAR(Goertzel(left, left.size() / 4, left.size() / 4 + c.rate / 2, 440.0, c.rate), 9000.0, 2500.0);
        std::remove(path.c_str());
        std::remove(raw.c_str());
    }
}

TEST(CodecOgg, MaximumPageDurationForcesPagesOut) {
    int maxHeldOff = 0, maxHeldOn = 0, maxHeldTooShort = 0;
    // The three runs differ in the options alone: no limit, a limit of 1000 ms, and 200 ms, which
    // InitCodec accepts without error but does not apply.
    for (const char* options : {"", "ovmaxdurationms=1000", "ovmaxdurationms=200"}) {
        CCodecOgg codec;
        ASSERT_EQ(codec.InitCodec(8000, 1, 0, options), 0);
        const int block = codec.GetFrameBytes();
        std::vector<uint8_t> pcm = SinePcm(8000, 1, 8000 * 12, 440.0, 9000.0);
        int maxHeld = 0;
        int64_t sinceLast = 0;
        for (size_t at = 0; at + block <= pcm.size(); at += block) {
            std::vector<unsigned char> out;
            int dur = 0, held = 0;
            sinceLast += block;
            if (codec.EncodeBlock(pcm.data() + at, block, out, &dur, &held) == 1) sinceLast = 0;
            // Audio not yet handed out is what the codec held at the last page plus all that was
            // fed since. A block that brings a page out resets sinceLast, so its remainder is
            // counted through held alone.
            maxHeld = std::max<int>(maxHeld, static_cast<int>(held + sinceLast));
        }
        if (std::string(options).empty())
            maxHeldOff = maxHeld;
        else if (std::string(options).find("1000") != std::string::npos) {
            maxHeldOn = maxHeld;
            EXPECT_EQ(codec.GetMaxPageDurationMs(), 1000);
        } else {
            maxHeldTooShort = maxHeld;
            // Zero stands for no limit, so a value that is too short switches the limit off
            // instead of being raised to a permitted one.
            EXPECT_EQ(codec.GetMaxPageDurationMs(), 0);
        }
    }
    // One second of 8000 Hz mono is 16000 bytes; the encoder's own look-ahead comes on top.
    EXPECT_LT(maxHeldOn, 16000 + 6000);
    // Without a limit more than two seconds pile up, which proves that the bound above comes from
    // the option and not from the tone.
    EXPECT_GT(maxHeldOff, 2 * 16000);
    EXPECT_EQ(maxHeldTooShort, maxHeldOff);
}

TEST(CodecOgg, SecondInitStartsAFreshStream) {
    CCodecOgg codec;
    ASSERT_EQ(codec.InitCodec(16000, 2, 0, ""), 0);
    EncodeRun first = EncodeTone(codec, 16000, 2, 2);
    // The stream before this differs in rate and channels, so any setting or buffered audio
    // carried over would show in the comparisons below.
    ASSERT_EQ(codec.InitCodec(8000, 1, 0, ""), 0);
    EXPECT_EQ(codec.GetFrameBytes(), 1024);
    CCodecOgg fresh;
    ASSERT_EQ(fresh.InitCodec(8000, 1, 0, ""), 0);
    // Same serial number and settings: the headers match a fresh object's byte for byte.
    ASSERT_EQ(codec.GetHeaderBytes(), fresh.GetHeaderBytes());
    EXPECT_EQ(std::memcmp(codec.GetHeaderData(), fresh.GetHeaderData(), fresh.GetHeaderBytes()), 0);
    EncodeRun a = EncodeTone(codec, 8000, 1, 3);
    EncodeRun b = EncodeTone(fresh, 8000, 1, 3);
    // Ogg pages carry sequence numbers and granule positions, so equal bytes also show that both
    // counters started again.
    EXPECT_EQ(a.pages, b.pages);
    EXPECT_EQ(a.finalHeld, b.finalHeld);
}

// Encoding advances the codec's state, so each form gets its own codec and both are fed the same
// blocks in step.
TEST(CodecOgg, RawOutputFormMatchesGrowingForm) {
    CCodecOgg a, b;
    ASSERT_EQ(a.InitCodec(8000, 1, 0, ""), 0);
    ASSERT_EQ(b.InitCodec(8000, 1, 0, ""), 0);
    std::vector<uint8_t> pcm = SinePcm(8000, 1, 8000 * 3, 440.0, 9000.0);
    // The raw form is given no capacity, so the caller has to provide room for all the pages that
    // one call can produce.
    std::vector<char> room(64 * 1024);
    for (size_t at = 0; at + 1024 <= pcm.size(); at += 1024) {
        std::vector<unsigned char> grown;
        // Starting bytes at -1 shows that the raw form writes the count even when no page comes
        // out, where it has to be 0.
        int durA = 0, heldA = 0, durB = 0, heldB = 0, bytes = -1;
        int ra = a.EncodeBlock(pcm.data() + at, 1024, grown, &durA, &heldA);
        int rb = b.EncodeBlock(pcm.data() + at, 1024, room.data(), &bytes, &durB, &heldB);
        ASSERT_EQ(ra, rb);
        ASSERT_EQ(static_cast<size_t>(bytes), grown.size());
        EXPECT_TRUE(std::equal(grown.begin(), grown.end(), room.begin()));
        EXPECT_EQ(heldA, heldB);
        // Durations are compared only when a page came out, while the held-back amount has to
        // agree after each block.
        if (ra == 1) {
            EXPECT_EQ(durA, durB);
        }
    }
}

}  // namespace
