// The session description the bridge keeps for the node's settings, compared as whole texts,
// and the ports it repairs.
#include "liveencoder/flow/CAVMediaFlow.h"
#include "liveencoder/node/CEncoderTransmitter3gp.h"
#include "liveencoder/tests/LiveTestText.h"
#include "liveencoder/video/GenerateEsConfig.h"
#include "testsupport/FakeClock.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks the bridge's session text at three depths: as whole lines, by its port numbers alone, and
// by the binary descriptor in one attribute line, which a Python script decodes. Each test builds
// a Bridge and calls Sdp(), which runs the init call for a 176x144 picture at 25 frames/s on
// loopback and returns the text at once; no stream is started. The fake clock is declared ahead of
// the bridge, so it exists before the bridge is made and outlives it. Lines() and MediaPort() then
// pick out what a test compares.
struct Bridge {
    FakeClock clock;
    std::unique_ptr<CEncoderTransmitter3gp> bridge{CreateEncoderTransmitter3gp()};
    Bridge() {
        RegisterVideoProfileEncoderSteps();
        // The o= line is expected to hold 1700000000123000, so the final 456 here shows that the
        // time is cut to whole thousands.
        clock.SetWall(1700000000123456);
    }
    // The defaults suit mono AMR. The units differ: abps is in bit/s, vkbps in kbit/s, so 64000
    // and 256 in the AAC test come out as averages of 64000 and 256000 in the descriptor.
    std::string Sdp(bool video, bool audio, int vport, int aport, int videoCodec, int audioCodec, int channels = 1,
                    int rate = 8000, float abps = 12200, float vkbps = 64) {
        // An ASSERT cannot stand in a function that returns a value, so a failed init is recorded
        // here and the text is still returned for comparison.
        EXPECT_EQ(
            InitEncoderTransmitter3gp(bridge.get(), video, audio, channels, rate, abps, "127.0.0.1", vport, "127.0.0.1",
                                      aport, 176, 144, vkbps, 25, videoCodec, audioCodec, "127.0.0.9"),
            0);
        return bridge->GetSdpText();
    }
};

// Finds the line that begins with "m=", the kind and a space, and reads the number behind them.
// For "video" the offset is 5 + 3 = 8, and atoi stops at the space after the port. Without such a
// line the result is -1, which matches no port in the cases.
int MediaPort(const std::string& sdp, const std::string& kind) {
    for (const auto& l : Lines(sdp))
        if (l.rfind("m=" + kind + " ", 0) == 0) return std::atoi(l.c_str() + kind.size() + 3);
    return -1;
}

TEST(Bridge3gpSdp, H263AndAmrLineByLine) {
    Bridge b;
    const std::string text = b.Sdp(true, true, 20000, 20002, 2, 0);
    // Order matters as much as content. The video section comes first although its track is 2 and
    // the audio's is 1, cliprect gives the height before the width, and 12200 bit/s is announced
    // as 13, not cut to 12.
    const std::vector<std::string> want = {
        "v=0",
        "o=- 1700000000123000 1700000000123000 IN IP4 127.0.0.9",
        "s=default",
        "e=NONE",
        "c=IN IP4 127.0.0.1",
        "b=RR:0",
        "t=0 0",
        "a=control:*",
        "a=range:npt=0-",
        "m=video 20000 RTP/AVP 96",
        "b=AS:64",
        "a=control:trackID=2",
        "a=rtpmap:96 H263-2000/90000",
        "a=cliprect:0,0,144,176",
        "m=audio 20002 RTP/AVP 97",
        "b=AS:13",
        "a=control:trackID=1",
        "a=rtpmap:97 AMR/8000/1",
        "a=fmtp:97 octet-align=1",
    };
    const std::vector<std::string> got = Lines(text);
    // Runs to the longer of the two lists, so a missing or surplus line shows up as "(none)"
    // instead of ending the comparison early or indexing past an end.
    for (size_t i = 0; i < std::max(want.size(), got.size()); ++i)
        EXPECT_EQ(i < got.size() ? got[i] : "(none)", i < want.size() ? want[i] : "(none)") << "line " << i + 1;
    // Lines end in a bare line feed, the last one included.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

// Odd ports, ports below 1024 and a video port on the audio's destination are replaced by
// 20000 + 4k, the same k for the same seed.
TEST(Bridge3gpSdp, InvalidOrClashingPortsMoveTo20000Plus4k) {
    // The limits lie on both sides: 1024 and 65534 stay, while 1022 (too low), 20001 (odd) and
    // 65535 (odd) move. With 30000 for both, one move settles the clash, so the audio keeps its
    // port.
    struct Case {
        int vport, aport;
        bool videoMoves, audioMoves;
    } cases[] = {
        {20001, 20002, true, false}, {20000, 1022, false, true},  {1023, 65535, true, true},
        {1024, 65534, false, false}, {30000, 30000, true, false},  // the video is checked first and finds the audio
                                                                   // there
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.vport) + " " + std::to_string(c.aport));
        int first[2] = {0, 0};
        for (int round = 0; round < 2; ++round) {
            // Seeded anew before each bridge. Otherwise the second round would carry on with the
            // generator's sequence and could draw other ports than the first.
            CAVMediaFlow::PortGenerator().seed(1234);
            Bridge b;
            const std::string text = b.Sdp(true, true, c.vport, c.aport, 2, 0);
            const int v = MediaPort(text, "video"), a = MediaPort(text, "audio");
            for (auto [port, was, moves] :
                 {std::make_tuple(v, c.vport, c.videoMoves), std::make_tuple(a, c.aport, c.audioMoves)}) {
                if (!moves) {
                    EXPECT_EQ(port, was);
                    continue;
                }
                EXPECT_GE(port, 20000);
                // 52764 is 20000 + 4 x 8191, the top of the range for k from 0 to 8191.
                EXPECT_LE(port, 52764);
                // A multiple of 4 added to 20000 is also even, so a replacement meets the
                // even-port rule itself.
                EXPECT_EQ((port - 20000) % 4, 0) << port;
            }
            // Matters most where both ports move, as with 1023 and 65535: two draws must not end
            // on the same port.
            EXPECT_NE(v, a);
            if (round == 0) {
                first[0] = v;
                first[1] = a;
            } else {
                EXPECT_EQ(v, first[0]);
                EXPECT_EQ(a, first[1]);
            }
        }
    }
}

// The descriptor of MPEG-4 video with AAC as a separate reader (Python) sees it in the text.
TEST(Bridge3gpSdp, Mpeg4AndAacDescriptorParsedInPython) {
    if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
    Bridge b;
    const std::string text = b.Sdp(true, true, 20000, 20002, 3, 2, 2, 44100, 64000, 256);
    std::string line;
    for (const auto& l : Lines(text))
        if (l.rfind("a=mpeg4-iod:", 0) == 0) line = l;
    ASSERT_FALSE(line.empty()) << text;
    std::string fmtp;
    for (const auto& l : Lines(text))
        if (l.rfind("a=fmtp:96 ", 0) == 0) fmtp = l;
    ASSERT_NE(fmtp.find("config="), std::string::npos) << text;
    // Skips the 7 characters of "config=". The cut below ends at the next semicolon, or at the end
    // of the line if none follows.
    std::string vol = fmtp.substr(fmtp.find("config=") + 7);
    vol = vol.substr(0, vol.find(';'));
    TempDir dir;
    WriteFile(dir.File("line"), line);
    // Each descriptor is a tag, a size and a body. A size takes up to four bytes of 7 bits, the
    // high bit meaning that more follow: 81 00 is 128. The script skips the fixed fields (7 bytes
    // for tag 2, 3 for tag 3, 13 for tag 4), walks the children behind them and requires each to
    // end inside its parent. The pieces are printed on one line, joined by single spaces, and the
    // fixed offsets below depend on that.
    WriteFile(dir.File("p.py"), R"PY(
import base64, sys
line = open(sys.argv[1]).read()
pre = 'a=mpeg4-iod: "data:application/mpeg4-iod;base64,'
assert line.startswith(pre) and line.endswith('"'), line
b = base64.b64decode(line[len(pre):-1], validate=True)
def size(p):
    n = 0
    for i in range(4):
        c = b[p]; p += 1
        n = (n << 7) | (c & 0x7f)
        if not c & 0x80: return n, p
    raise SystemExit('size too long')
out = []
def walk(p, end):
    while p < end:
        tag = b[p]; n, q = size(p + 1); e = q + n
        assert e <= end, 'descriptor past its parent'
        if tag == 2:
            out.append('IOD od=%d pl=%s[' % ((b[q] << 2) | (b[q+1] >> 6), b[q+2:q+7].hex())); walk(q + 7, e); out.append(']')
        elif tag == 3:
            out.append('ES id=%d[' % ((b[q] << 8) | b[q+1])); walk(q + 3, e); out.append(']')
        elif tag == 4:
            out.append('DCD ot=%02x st=%d avg=%d[' % (b[q], b[q+1] >> 2, int.from_bytes(b[q+9:q+13], 'big')))
            walk(q + 13, e); out.append(']')
        elif tag == 5: out.append('DSI %s' % b[q:e].hex())
        elif tag == 6: out.append('SL %s' % b[q:e].hex())
        else: raise SystemExit('unknown tag %d' % tag)
        p = e
    assert p == end
walk(0, len(b))
print(' '.join(out))
)PY");
    std::string out;
    // The script's standard error is read too, so a failed Python assertion appears in the message
    // of the check that follows.
    if (FILE* p = popen(("python3 " + dir.File("p.py") + " " + dir.File("line") + " 2>&1").c_str(), "r")) {
        char buf[1024];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    // Video: ES 20, MPEG-4 Visual (0x20), visual stream, with the VOL of the fmtp line; audio:
    // ES 10, MPEG-4 audio (0x40), audio stream, AAC LC at 44.1 kHz stereo (12 10).
    const size_t at = out.find("] ES id=10[");
    ASSERT_NE(at, std::string::npos) << out;
    // The profile bytes: no OD and scene profile, audio, visual, no graphics profile.
    EXPECT_EQ(out.substr(0, 16), "IOD od=1 pl=ffff") << out;
    // "IOD od=1 pl=" is 12 characters and the five profile bytes take two each, so the last of
    // them stands at 20 and 21, and the bracket follows at 22. The audio and visual bytes at 16 to
    // 19 are not compared.
    EXPECT_EQ(out.substr(20, 2), "ff") << out;
    const std::string head = "[ ES id=20[ DCD ot=20 st=4 avg=256000[ DSI ";
    EXPECT_EQ(out.substr(22, head.size()), head) << out;
    // Python's hex() writes small letters; the config text may use capitals.
    for (char& ch : vol) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The 9 extra characters are " ] SL 02 ", which proves that the decoder setup ends exactly
    // where the fmtp line's value does.
    EXPECT_EQ(out.substr(22 + head.size(), vol.size() + 9), vol + " ] SL 02 ") << out << "\n" << fmtp;
    // Compared to the end of the output, so nothing may follow the audio stream. The bits of 1210
    // are 00010 0100 0010 000: object type 2, rate index 4 (44100 Hz), 2 channels.
    EXPECT_EQ(out.substr(at), "] ES id=10[ DCD ot=40 st=5 avg=64000[ DSI 1210 ] SL 02 ] ]\n") << out;
}

}  // namespace
