/*
 * Drives the audio and video transmitters as an encoder would: destinations are added, the node
 * thread and then the transmitter are started, frames are queued, and the datagrams are read from
 * a loopback receiver. Results arrive asynchronously, so the tests wait for packets or for a state
 * change before they check. Audio packet layout comes from small fixture hooks whose sizes are
 * easy to add up, which makes payload sizes predictable to the byte. Other tests cover destination
 * sharing, clock conversion, session retries and log lines.
 */
#include "engine/base/ByteOrder.h"
#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/lib/rtp/CAudioRtpTransmitter.h"
#include "liveencoder/lib/rtp/CVideoRtpTransmitter.h"
#include "liveencoder/tests/LogCapture.h"
#include "liveencoder/tests/UdpTestReceiver.h"
#include "testsupport/FakeClock.h"
#include "testsupport/TestReceivers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

RtpStreamParams To(const char* address, uint16_t port, uint16_t sourcePort = 0) {
    RtpStreamParams p;
    p.destinationAddress = address;
    p.destinationPort = port;
    p.sourcePort = sourcePort;
    p.ttl = 15;
    p.initialRtcp = 1;
    return p;
}

CMediaFrame* MakeFrame(uint16_t type, size_t length, uint64_t timestamp, uint8_t fill) {
    void* data = malloc(length ? length : 1);
    // One byte is allocated for length 0, since malloc(0) may return null.
    memset(data, fill, length);
    return new CMediaFrame(type, data, static_cast<uint32_t>(length), timestamp, 0, 1000000, timestamp);
}

// Hands a frame over as an encoder does: the sink takes its own reference, ours is dropped.
void Feed(CMediaSink& sink, CMediaFrame* frame) {
    sink.EnqueueFrame(frame);
    ReleaseMediaFrame(frame);
}

// The fixture encoding: a 2-byte header per packet and 2 per frame (length and count), and a
// 4-byte fragment header (offset).
bool FixtureHeader(RtpIovec* e, int count, uint8_t* user, int*) {
    // Slot 0 belongs to the header and the frames start at slot 1. Two frames give 32 bits of
    // header section and 2 + 2 × 2 = 6 bytes in total.
    PutBE16(user, static_cast<uint16_t>(count * 16));  // header section length in bits
    for (int i = 0; i < count; ++i) PutBE16(user + 2 + 2 * i, static_cast<uint16_t>(e[i + 1].length));
    e[0] = RtpIovec{user, 2 + 2 * static_cast<size_t>(count)};
    return true;
}
// Sets the length of slot 1 but leaves its pointer as the caller set it. For 1457 bytes with room
// for 1460, the first call takes 1456 and leaves the marker 0; the second, at offset 1456, takes 1
// and sets it, giving 5 bytes with the header.
bool FixtureFragment(RtpIovec* e, uint32_t offset, uint32_t length, uint32_t room, int* marker, uint8_t* user) {
    PutBE32(user, offset);
    e[0] = RtpIovec{user, 4};
    e[1].length = std::min<uint32_t>(room - 4, length - offset);
    *marker = offset + e[1].length == length;
    return true;
}
AudioRtpPayloadInfo FixtureInfo(bool fragments = true) {
    AudioRtpPayloadInfo info;
    info.frameType = FRAME_TYPE_AAC;
    info.clockRate = 44100;
    info.payloadType = 97;
    info.perPacketHeaderBytes = 2;
    info.perFrameHeaderBytes = 2;
    info.maxFramesPerPacket = 8;
    info.header = &FixtureHeader;
    if (fragments) info.fragment = &FixtureFragment;
    // Room for the largest header, 2 + 2 × 8 = 18 bytes; it has to grow with maxFramesPerPacket.
    info.hooksUserData.resize(18);
    return info;
}

struct Datagram {
    bool marker;
    uint32_t timestamp;
    std::vector<uint8_t> payload;
};
Datagram Parse(const std::vector<uint8_t>& d) {
    // An empty receive becomes an empty datagram, so the size check fails instead of the parser
    // reading past the end. Taking the payload from byte 12 relies on packets without CSRCs.
    if (d.size() < 12) return {false, 0, {}};
    return {(d[1] & 0x80) != 0, GetBE32(&d[4]), std::vector<uint8_t>(d.begin() + 12, d.end())};
}

}  // namespace

TEST(RtpTransmitter, SharedDestinations) {
    CVideoRtpTransmitter t(1460, "H264", true);
    LogCapture log;
    // Host names match without regard to case, so the second call shares the first entry and
    // raises its count to 2. Another source port for the same destination is refused; another
    // destination port appends an entry.
    EXPECT_TRUE(t.AddRtpDestination(To("LocalHost", 5004)));
    EXPECT_TRUE(t.AddRtpDestination(To("localhost", 5004)));
    EXPECT_FALSE(t.AddRtpDestination(To("localhost", 5004, 7000)));
    EXPECT_TRUE(t.AddRtpDestination(To("localhost", 5006)));
    CRtpDestination* d = t.GetDestinations();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->GetReferenceCount(), 2);
    EXPECT_EQ(d->params.sourcePort, 0);
    EXPECT_STREQ(d->params.destinationAddress, "LocalHost");
    EXPECT_DOUBLE_EQ(d->params.rtcpBandwidth, 100.0);
    EXPECT_EQ(d->payloadType, 96);
    ASSERT_NE(d->next, nullptr);
    EXPECT_EQ(d->next->params.destinationPort, 5006);
    EXPECT_EQ(d->next->next, nullptr);
    EXPECT_TRUE(log.Has("Try to create RTP destination to localhost:5004 with different source ports 7000 0"));
}

TEST(RtpTransmitter, TimestampsAndNtpTimes) {
    CVideoRtpTransmitter video(1460, "H263", false);
    uint32_t offset = video.GetTimestampOffset();
    // The first time converted becomes the zero point and maps to the offset itself. One second is
    // 90000 ticks, and earlier times fall below the offset modulo 2^32.
    EXPECT_EQ(video.RtpTimestampFor(5000000), offset);
    EXPECT_EQ(video.RtpTimestampFor(6000000), static_cast<uint32_t>(offset + 90000u));
    EXPECT_EQ(video.RtpTimestampFor(4000000), static_cast<uint32_t>(offset - 90000u));  // before the first

    // AAC at 44100 Hz: times truncated from sample counts still give whole frames of 1024.
    CAudioRtpTransmitter audio(1460, FixtureInfo(), true, 0, true);
    for (uint64_t n = 0; n < 50; ++n) {
        // For n = 1 the time is 23219 µs, and 23219 × 44100 / 10^6 is 1023.96: the conversion has
        // to give 1024, not the truncated 1023.
        uint64_t t = n * 1024 * 1000000 / 44100;
        EXPECT_EQ(audio.RtpTimestampFor(t), n * 1024) << n;
    }
    // NTP: seconds since 1900, the fraction within a microsecond of r × 2^32 / 10^6.
    const uint64_t times[] = {0, 1500000, 999999, 3600000123456ULL};
    for (uint64_t t : times) {
        uint32_t s = 0, f = 0;
        CRtpTransmitter::NtpTimeFor(t, s, f);
        EXPECT_EQ(s, static_cast<uint32_t>(t / 1000000 + 2208988800ULL)) << t;
        // The tolerance is one microsecond in units of 2^-32 s. 1500000 gives 2208988801 seconds
        // and a fraction near 2147483648.
        EXPECT_NEAR(static_cast<double>(f), 4294967296.0 * static_cast<double>(t % 1000000) / 1e6, 4295.0) << t;
    }
}

TEST(RtpTransmitter, AudioQueueCases) {
    struct Case {
        const char* name;
        std::vector<size_t> frames;
        std::vector<size_t> payloads;  // RTP payload sizes received, in order
        std::vector<bool> markers;
        size_t beforeStop;  // packets that go out before MEDIA_MSG_STOP
    };
    // Each unfragmented size is 2 bytes per packet, 2 per frame and the data. Eight frames reach
    // maxFramesPerPacket. Three frames of 400 make 1208 and a fourth would make 1610, over 1460,
    // so it waits for the stop. A frame of 1457 needs 1461, one byte too many for a single packet.
    const Case cases[] = {
        {"eight small frames make one packet", std::vector<size_t>(8, 100), {2 + 16 + 800}, {true}, 1},
        {"the fourth large frame sends three",
         std::vector<size_t>(4, 400),
         {2 + 6 + 1200, 2 + 2 + 400},
         {true, true},
         1},
        {"a frame too large goes in fragments", {1457}, {1460, 4 + 1}, {false, true}, 2},
        {"stop sends what is pending", {100, 100}, {2 + 4 + 200}, {true}, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        UdpTestReceiver rx;
        CAudioRtpTransmitter t(1460, FixtureInfo(), true, 0, true);
        ASSERT_TRUE(t.AddRtpDestination(To("127.0.0.1", rx.Port())));
        t.StartNodeThread();
        t.Start();
        for (size_t i = 0; i < k.frames.size(); ++i)
            Feed(t, MakeFrame(FRAME_TYPE_AAC, k.frames[i], i * 23219, static_cast<uint8_t>(i + 1)));
        for (size_t i = 0; i < k.payloads.size(); ++i) {
            // Stop comes just before the wait for the first packet that depends on it. Any
            // earlier, it would hide whether the preceding packets go out by themselves; any
            // later, the receive would wait for a packet still held back.
            if (i == k.beforeStop) t.Stop();
            Datagram d = Parse(rx.Receive());
            EXPECT_EQ(d.payload.size(), k.payloads[i]) << "packet " << i;
            EXPECT_EQ(d.marker, k.markers[i]) << "packet " << i;
        }
        if (k.beforeStop == k.payloads.size()) t.Stop();
        // Once the stop has been processed, a surplus packet would show up in the receive that
        // follows, and the destination list has been emptied.
        ASSERT_TRUE(WaitFor([&] { return !t.IsStarted(); }));
        EXPECT_TRUE(rx.Receive(0).empty());
        EXPECT_EQ(t.GetDestinations(), nullptr);
        t.StopNodeThread();
    }
}

TEST(RtpTransmitter, AudioFrameWithoutAFragmenterIsDropped) {
    UdpTestReceiver rx;
    LogCapture log;
    {
        CAudioRtpTransmitter t(1460, FixtureInfo(false), true, 0, true);
        ASSERT_TRUE(t.AddRtpDestination(To("127.0.0.1", rx.Port())));
        t.StartNodeThread();
        t.Start();
        // Too big for one packet and with no hook to split it, this frame is dropped; the next one
        // must still get through.
        Feed(t, MakeFrame(FRAME_TYPE_AAC, 1500, 0, 1));
        Feed(t, MakeFrame(FRAME_TYPE_AAC, 10, 23219, 2));
        t.StopNodeThread();
    }
    // The receiver outlives the transmitter, and its socket holds the datagram until it is read
    // here.
    EXPECT_EQ(Parse(rx.Receive()).payload.size(), 2u + 2 + 10);
    EXPECT_TRUE(log.Has("audio frame of 1500 bytes does not fit"));
}

TEST(RtpTransmitter, G711ByTheProfileTable) {
    AudioRtpPayloadInfo info;
    struct Case {
        const char* encoder;
        const char* encoding;
        bool known;
        uint16_t frameType;
        uint8_t payloadType;
    };
    // Encoder and encoding are looked up together: faac with ULAW is refused although ULAW itself
    // is known. 0 and 8 are the static RTP payload types for µ-law and A-law.
    const Case cases[] = {{"ffmpeg", "ULAW", true, FRAME_TYPE_ULAW, 0},
                          {"g711", "ALAW", true, FRAME_TYPE_ALAW, 8},
                          {"g711", "ulaw", true, FRAME_TYPE_ULAW, 0},
                          {"faac", "ULAW", false, 0, 0}};
    for (const Case& k : cases) {
        // Reset, so that a value left by the preceding case cannot satisfy this one.
        info = AudioRtpPayloadInfo{};
        EXPECT_EQ(GetAudioRtpPayloadInfo(k.encoder, k.encoding, 8000, info), k.known) << k.encoder << k.encoding;
        if (!k.known) continue;
        EXPECT_EQ(info.frameType, k.frameType);
        EXPECT_EQ(info.payloadType, k.payloadType);
        EXPECT_EQ(info.clockRate, 8000u);
        EXPECT_EQ(info.maxFramesPerPacket, 1);
    }
    LogCapture log;
    CAudioRtpTransmitter unknown(1460, AudioRtpPayloadInfo{}, false, 0, true, "AAC");
    EXPECT_TRUE(log.Has("rtp transmitter: unknown audio encoding AAC"));
}

TEST(RtpTransmitter, VideoFramesBeforeStartAreDroppedThenPacketised) {
    UdpTestReceiver rx;
    LogCapture log;
    SetLogDebug(true);
    {
        CVideoRtpTransmitter t(1460, "H263", true);
        ASSERT_TRUE(t.AddRtpDestination(To("127.0.0.1", rx.Port())));
        t.StartNodeThread();
        std::vector<uint8_t> picture(3000, 0x11);
        // The picture opens with an H.263 start code. Its two zero bytes are not sent; the P bit
        // (0x04) in the 2-byte payload header stands for them. That leaves 2998 bytes, split into
        // 1458 + 1458 + 82, or payloads of 1460, 1460 and 84.
        picture[0] = 0;
        picture[1] = 0;
        picture[2] = 0x80;
        auto h263 = [&](uint64_t t) {
            void* data = malloc(picture.size());
            memcpy(data, picture.data(), picture.size());
            return new CMediaFrame(FRAME_TYPE_H263, data, static_cast<uint32_t>(picture.size()), t, 0, 1000000, t);
        };
        // If this frame set the zero point, the one at 1000000 would be stamped 90000 instead of
        // 0.
        Feed(t, h263(0));  // before MEDIA_MSG_START
        t.Start();
        Feed(t, MakeFrame(FRAME_TYPE_H264, 10, 0, 1));  // not the accepted type
        Feed(t, h263(1000000));
        Feed(t, h263(2000000));
        std::vector<Datagram> got;
        for (int i = 0; i < 6; ++i) got.push_back(Parse(rx.Receive()));
        t.StopNodeThread();
        ASSERT_EQ(got.size(), 6u);
        EXPECT_EQ(got[0].timestamp, 0u);  // offsets disabled: the first frame sent is stamped 0
        EXPECT_EQ(got[3].timestamp, 90000u);
        EXPECT_EQ(got[0].payload.size(), 1460u);
        EXPECT_EQ(got[0].payload[0], 0x04);
        EXPECT_EQ(got[2].payload.size(), 84u);
        EXPECT_TRUE(got[2].marker);
        EXPECT_FALSE(got[1].marker);
    }
    SetLogDebug(false);
    EXPECT_TRUE(log.Has("video frame, sink 0 dest 0x"));
}

TEST(RtpTransmitter, SessionRetryGivesWayToStop) {
    FakeClock clock;  // the back-off sleeps on it: the retries spin without waiting
    LogCapture log;
    CVideoRtpTransmitter t(1460, "H264", true);
    RtpStreamParams p = To("127.0.0.1", 5004);
    p.interfaceAddress = "not-an-address";  // every attempt fails at once, without any traffic
    ASSERT_TRUE(t.AddRtpDestination(p));
    ASSERT_TRUE(t.AddRtpDestination(To("::1", 5008)));
    int64_t before = clock.MonotonicMicros();
    t.StartNodeThread();
    t.Start();
    // Back-off 10 ms, 20 ms, ... then 1 s per attempt: many seconds of retrying on the fake clock.
    ASSERT_TRUE(WaitFor([&] { return clock.MonotonicMicros() - before > 5000000; }));
    // The sessions cannot open with these addresses, so the retries would not end by themselves:
    // Stop has to break the loop.
    t.Stop();
    t.StopNodeThread();
    EXPECT_EQ(t.GetDestinations(), nullptr);
    std::string text = log.Text();
    // The newline in the search text tells the plain message from the longer one that names an
    // address. Many attempts have failed by now, yet the plain line appears once.
    size_t first = text.find("Couldn't start rtp session\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("Couldn't start rtp session\n", first + 1), std::string::npos);  // one line for the kind
    EXPECT_NE(text.find("Couldn't start rtp session: ::1 is not an IPv4 address"), std::string::npos);
}

TEST(RtpTransmitter, PayloadSizeOutOfRangeBecomes1460) {
    LogCapture log;
    // A size out of range is replaced by the default, not moved to the nearest limit, and
    // construction goes on.
    CVideoRtpTransmitter t(65496, "H264", true);
    EXPECT_EQ(t.GetPayloadSize(), 1460);
    CVideoRtpTransmitter u(500, "H264", true);
    EXPECT_EQ(u.GetPayloadSize(), 500);
    EXPECT_TRUE(log.Has("rtp payload size 65496 out of range"));
}
