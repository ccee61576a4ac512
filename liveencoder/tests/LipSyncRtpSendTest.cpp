// The marker sound (a 1 kHz burst at every whole second) through orv-rtp-send's live audio
// encoders, MPEG audio and G.711: the test takes the RTP and RTCP on 127.0.0.1, has ffmpeg decode
// the payloads alone, and places each burst through the sender report as a receiver does. The
// sender reports give a unit the input's own time (a picture of the same input, its time), so a
// burst must land on its whole second: what is off is sound against picture.
#include "liveencoder/audio/AudioFrameParsers.h"
#include "liveencoder/tests/LipSyncWire.h"
#include "liveencoder/tests/LiveTestText.h"
#include "liveencoder/tests/UdpTestReceiver.h"
#include "testsupport/FfmpegRtpReceiver.h"
#include "testsupport/FreePorts.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace lipsync;

namespace {

struct RtpSendLipCase {
    const char* name;
    const char* mode;  // orv-rtp-send --audio
    int rate;          // the encoder's rate (the RTP clock for these modes)
    bool mpeg;         // MPEG audio payload, else G.711
};

const RtpSendLipCase kRtpSendLipCases[] = {
    {"MP2_16000", "mp2", 16000, true},
    {"MP2_48000", "mp2", 48000, true},
    {"G711_ULAW_FFMPEG", "ulaw", 8000, false},
    {"G711_ALAW_OWN", "g711-alaw", 8000, false},
};

void PrintTo(const RtpSendLipCase& c, std::ostream* os) { *os << c.name; }

// Keeps every datagram of an RTP port and the RTCP port above it.
class RtpSendLipCapture {
public:
    // A reserved pair: an ephemeral RTP port's next one may be any other test's.
    RtpSendLipCapture() : m_rtp(htonl(INADDR_LOOPBACK), FreeUdpPortPair()) {
        m_thread = std::thread([this] {
            while (!m_stop) {
                for (int s = 0; s < 2; ++s) {
                    if (s == 1 && !m_rtcp) continue;
                    std::vector<uint8_t> b = (s == 0 ? m_rtp : *m_rtcp).Receive(s == 0 ? 20 : 0);
                    if (b.empty()) continue;
                    std::lock_guard<std::mutex> lock(m_mutex);
                    (s == 0 ? m_rtpPackets : m_rtcpPackets).push_back(std::move(b));
                }
            }
        });
    }
    ~RtpSendLipCapture() {
        m_stop = true;
        m_thread.join();
    }
    // The RTCP port is bound before the thread reads it.
    bool BindRtcp() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rtcpOwned =
            std::make_unique<UdpTestReceiver>(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(m_rtp.Port() + 1));
        m_rtcp = m_rtcpOwned.get();
        return m_rtcpOwned->Port() == m_rtp.Port() + 1;
    }
    uint16_t Port() const { return m_rtp.Port(); }
    void Take(std::vector<std::vector<uint8_t>>& rtp, std::vector<std::vector<uint8_t>>& rtcp) {
        std::lock_guard<std::mutex> lock(m_mutex);
        rtp = m_rtpPackets;
        rtcp = m_rtcpPackets;
    }

private:
    UdpTestReceiver m_rtp;
    std::unique_ptr<UdpTestReceiver> m_rtcpOwned;
    std::atomic<UdpTestReceiver*> m_rtcp{nullptr};
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::vector<uint8_t>> m_rtpPackets, m_rtcpPackets;
    std::thread m_thread;
};

class LipSyncRtpSend : public ::testing::TestWithParam<RtpSendLipCase> {};

TEST_P(LipSyncRtpSend, BurstsLandOnTheirSecondsThroughTheSenderReports) {
    const RtpSendLipCase& c = GetParam();
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
    TempDir dir;
    // 7.5 s of the marker at 48000 Hz (a sender report comes within the first few seconds); the
    // encoders resample to their rate. --seconds 7 ends the send inside the last second.
    const std::string pcm = dir.File("marker.raw");
    ASSERT_EQ(RunChildProcess({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                               "aevalsrc='if(lt(mod(t,1),0.1),0.5*sin(2*PI*1000*t),0)':s=48000:d=7.5", "-f", "s16le",
                               "-ac", "1", pcm},
                              dir.File("mk.out"), dir.File("mk.err")),
              0)
        << ReadFile(dir.File("mk.err"));

    RtpSendLipCapture capture;
    ASSERT_TRUE(capture.BindRtcp());
    const std::string port = std::to_string(capture.Port());
    ASSERT_EQ(RunChildProcess({kBin + "orv-rtp-send",
                               "--to",
                               "127.0.0.1:" + port,
                               "--rtcp",
                               std::to_string(capture.Port() + 1),
                               "--sdp",
                               dir.File("a.sdp"),
                               "--pcm",
                               pcm,
                               "--in-rate",
                               "48000",
                               "--in-channels",
                               "1",
                               "--rate",
                               std::to_string(c.rate),
                               "--channels",
                               "1",
                               "--audio",
                               c.mode,
                               "--seconds",
                               "7"},
                              dir.File("send.out"), dir.File("send.err")),
              0)
        << ReadFile(dir.File("send.err"));
    // The sender has ended; a datagram of the test's own behind its last on each port proves
    // that all it sent has been read.
    std::vector<std::vector<uint8_t>> rtp, rtcp;
    const int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(out, 0);
    for (int s = 0; s < 2; ++s) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(capture.Port() + s));
        sendto(out, "end", 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    close(out);
    const auto isEnd = [](const std::vector<uint8_t>& d) {
        return d.size() == 3 && std::memcmp(d.data(), "end", 3) == 0;
    };
    ASSERT_TRUE(WaitFor(
        [&] {
            capture.Take(rtp, rtcp);
            return !rtp.empty() && isEnd(rtp.back()) && !rtcp.empty() && isEnd(rtcp.back());
        },
        30000))
        << rtp.size() << " RTP and " << rtcp.size() << " RTCP datagrams before the test's own";
    rtp.pop_back();
    rtcp.pop_back();

    std::vector<LipSenderReport> reports;
    for (const auto& r : rtcp)
        for (const auto& sr : LipSenderReports(r)) reports.push_back(sr);
    ASSERT_FALSE(reports.empty()) << rtp.size() << " RTP and " << rtcp.size() << " RTCP datagrams, type "
                                  << (rtcp.empty() || rtcp[0].size() < 2 ? 0 : rtcp[0][1]);

    // The payloads as a file ffmpeg decodes, and the RTP timestamp of each coded frame in it.
    std::string coded;
    std::vector<uint32_t> frameTimes;
    const int samplesPerFrame = c.mpeg ? 1152 : 0;
    std::vector<size_t> frameStarts;  // G.711: the sample each packet starts at
    uint16_t expectedSeq = 0;
    bool first = true;
    for (const auto& p : rtp) {
        const size_t start = LipPayloadStart(p);
        ASSERT_NE(start, 0u);
        const uint16_t seq = static_cast<uint16_t>(p[2] << 8 | p[3]);
        EXPECT_TRUE(first || seq == expectedSeq) << "a packet lost on lo";
        first = false;
        expectedSeq = static_cast<uint16_t>(seq + 1);
        const uint32_t ts = LipBe32(&p[4]);
        if (c.mpeg) {
            // The MPEG audio payload: 4 bytes (no fragments here), then whole frames.
            ASSERT_GE(p.size(), start + 8);
            ASSERT_EQ(p[start + 2] | p[start + 3], 0) << "a fragment";
            size_t at = start + 4;
            uint32_t frameTs = ts;
            while (at + 4 <= p.size()) {
                const size_t n = MpegAudioFrameLength(p.data() + at);
                ASSERT_TRUE(n > 0 && at + n <= p.size());
                coded.append(reinterpret_cast<const char*>(p.data() + at), n);
                frameTimes.push_back(frameTs);
                frameTs += static_cast<uint32_t>(samplesPerFrame);
                at += n;
            }
        } else {
            frameTimes.push_back(ts);
            frameStarts.push_back(coded.size());
            coded.append(reinterpret_cast<const char*>(p.data() + start), p.size() - start);
        }
    }
    const std::string codedFile = dir.File(c.mpeg ? "a.mp2" : "a.g711");
    WriteFile(codedFile, coded);
    std::vector<std::string> decode = {"ffmpeg", "-v", "error", "-nostdin"};
    if (!c.mpeg)
        decode.insert(decode.end(),
                      {"-f", c.mode[std::strlen(c.mode) - 4] == 'u' ? "mulaw" : "alaw", "-ar", "8000", "-ac", "1"});
    decode.insert(decode.end(), {"-i", codedFile, "-ac", "1", "-f", "s16le", dir.File("a.raw")});
    ASSERT_EQ(RunChildProcess(decode, dir.File("dec.out"), dir.File("dec.err")), 0) << ReadFile(dir.File("dec.err"));
    const std::string raw = ReadFile(dir.File("a.raw"));
    std::vector<int16_t> decoded(raw.size() / 2);
    std::memcpy(decoded.data(), raw.data(), decoded.size() * 2);
    // The decoder kept every frame.
    ASSERT_EQ(decoded.size(), c.mpeg ? frameTimes.size() * samplesPerFrame : coded.size());

    // Each burst's start at its RTP timestamp, through the first sender report, in the input's time.
    const double inputZero = 2208988800.0;  // NTP seconds of 1970: the sender counts from there
    int checked = 0;
    for (size_t i : LipBurstStarts(decoded, c.rate)) {
        size_t frame = 0, offset = 0;
        if (c.mpeg) {
            frame = i / samplesPerFrame;
            offset = i % samplesPerFrame;
        } else {
            frame =
                static_cast<size_t>(std::upper_bound(frameStarts.begin(), frameStarts.end(), i) - frameStarts.begin()) -
                1;
            offset = i - frameStarts[frame];
        }
        const uint32_t ts = frameTimes[frame] + static_cast<uint32_t>(offset);
        const double at = LipMediaTime(reports.front(), ts, c.rate) - inputZero;
        const double off = at - std::round(at);
        ++checked;
        EXPECT_LE(std::fabs(off), 0.010) << "sound minus picture at the burst of " << std::round(at) << " s: " << off
                                         << " s";
        printf("%s burst %.0f s: %+.2f ms\n", c.name, std::round(at), off * 1000);
    }
    // The bursts at 1 to 6 s (the one at 0 has no quiet before it); a frame stamped before the
    // end that reaches past 7 s brings that burst too.
    EXPECT_GE(checked, 6);
    EXPECT_LE(checked, 7);
}

INSTANTIATE_TEST_SUITE_P(Cases, LipSyncRtpSend, ::testing::ValuesIn(kRtpSendLipCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
