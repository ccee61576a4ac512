// The AMR modes on the wire: orv-rtp-send's AMR encoder at each asked bit rate, narrow and wide
// band, read from the table of contents of the packets a UDP socket on 127.0.0.1 receives; and
// the 3GP bridge's session description giving the rate of the mode sent.
#include "liveencoder/node/CEncoderTransmitter3gp.h"
#include "liveencoder/tests/AudioMeasure.h"
#include "liveencoder/tests/LiveTestText.h"
#include "liveencoder/tests/UdpTestReceiver.h"
#include "testsupport/FfmpegRtpReceiver.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

// What one asked bit rate must lead to in both bands. The first test reads the frame types, the
// second the session description's rates, so both hold the encoder and the bridge to the same
// choice of mode.
struct AmrLadderCase {
    uint32_t asked;
    int narrowType, wideType;  // frame types: 5150 1, 10200 6, 12200 7; 6600 0, 8850 1, 12650 2
    // These are the mode's rate in kbit/s rounded up: 5150 gives 6, 8850 gives 9 and 12650 gives
    // 13.
    int narrowKbps, wideKbps;  // the session description's b=AS of the mode sent
};

// The mode sent need not equal the rate asked: 10200 leads to 12200 in the narrow band. The last
// two rows show the top mode as a ceiling, however much is asked.
const AmrLadderCase kAmrLadder[] = {
    {4750, 1, 0, 6, 7},       // 5150; the wide band's nearest to it: 6600
    {7950, 6, 1, 11, 9},      // 10200; 8850
    {10200, 7, 2, 13, 13},    // 12200; 12650
    {12200, 7, 2, 13, 13},    // 12200; 12650
    {1000000, 7, 2, 13, 13},  // 12200; 12650
};

}  // namespace

TEST(AmrLadderWire, FrameTypesSentForEachAskedRate) {
    TempDir dir;
    for (bool wide : {false, true}) {
        const int rate = wide ? 16000 : 8000;
        const std::string pcm = dir.File(wide ? "wb.pcm" : "nb.pcm");
        {
            // Half a second is 25 AMR frames of 20 ms. With one frame per packet that leaves ample
            // room above the 10 packets required below.
            const std::vector<int16_t> tone = audiomeasure::Tone(1000, rate, static_cast<size_t>(rate) / 2, 8000);
            std::ofstream f(pcm, std::ios::binary);
            // Low byte first, written out by hand so the file does not depend on the host's byte
            // order.
            for (int16_t s : tone) f.put(static_cast<char>(s & 0xFF)).put(static_cast<char>((s >> 8) & 0xFF));
        }
        for (const AmrLadderCase& c : kAmrLadder) {
            SCOPED_TRACE(std::string(wide ? "wide band " : "narrow band ") + std::to_string(c.asked));
            // A new socket for each case keeps late packets of one rate out of the next one's set.
            // It must exist before the sender runs, which needs its port and whose packets are
            // read only after it has exited.
            UdpTestReceiver rtp;
            const std::string out = dir.File("send.out"), err = dir.File("send.err");
            ASSERT_EQ(RunChildProcess({kBin + "orv-rtp-send",
                                       "--to",
                                       "127.0.0.1:" + std::to_string(rtp.Port()),
                                       "--sdp",
                                       dir.File("amr.sdp"),
                                       "--pcm",
                                       pcm,
                                       "--in-rate",
                                       std::to_string(rate),
                                       "--in-channels",
                                       "1",
                                       "--audio",
                                       "amr",
                                       "--rate",
                                       std::to_string(rate),
                                       "--bps",
                                       std::to_string(c.asked),
                                       "--frames-per-packet",
                                       "1",
                                       "--fast"},
                                      out, err),
                      0)
                << ReadFile(err);
            std::set<int> types;
            int packets = 0;
            // The first wait is the longer one, and an empty result means that no more packets
            // came.
            for (std::vector<uint8_t> p = rtp.Receive(3000); !p.empty(); p = rtp.Receive(500)) {
                ASSERT_GE(p.size(), 14u);  // header, CMR, one table-of-contents entry
                // The table-of-contents byte follows the 12-byte RTP header and the CMR byte. It
                // holds a follow bit, four bits of frame type, a quality bit and two of padding:
                // 0x3C shifted by 3 gives 7, and the mask drops the follow bit.
                types.insert((p[13] >> 3) & 15);
                ++packets;
            }
            EXPECT_GT(packets, 10);
            // Comparing the whole set also fails when a single packet carries another mode.
            EXPECT_EQ(types, std::set<int>{wide ? c.wideType : c.narrowType});
        }
    }
}

TEST(AmrLadderWire, SessionDescriptionGivesTheRateOfTheModeSent) {
    for (bool wide : {false, true}) {
        for (const AmrLadderCase& c : kAmrLadder) {
            SCOPED_TRACE(std::string(wide ? "wide band " : "narrow band ") + std::to_string(c.asked));
            CEncoderTransmitter3gp* bridge = CreateEncoderTransmitter3gp();
            ASSERT_NE(bridge, nullptr);
            ASSERT_EQ(InitEncoderTransmitter3gp(bridge, false, true, 1, wide ? 16000 : 8000,
                                                static_cast<float>(c.asked), "127.0.0.1", 40000, "127.0.0.1", 40002,
                                                176, 144, 64.0f, 25.0f, 2, 0, nullptr),
                      0);
            const std::string sdp = bridge->GetSdpText();
            const size_t audio = sdp.find("m=audio");
            ASSERT_NE(audio, std::string::npos) << sdp;
            const std::string as = "b=AS:" + std::to_string(wide ? c.wideKbps : c.narrowKbps) + "\n";
            // The search starts at the audio section so that an earlier b=AS line cannot match,
            // and the newline in the pattern keeps 6 from matching 64.
            EXPECT_NE(sdp.find(as, audio), std::string::npos) << sdp;
            DeleteEncoderTransmitter3gp(bridge);
        }
    }
}
