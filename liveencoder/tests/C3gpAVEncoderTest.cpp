// The 3GP node's "init" and messages, with audio-only and video-only encoders sending RTP to
// loopback ports nobody reads.
#include "liveencoder/node/C3gpAVEncoder.h"
#include "engine/base/ThreadUtils.h"
#include "engine/core/CMediaPacket.h"
#include "engine/core/CMessage.h"
#include "engine/core/MediaFormat.h"
#include "liveencoder/node/RegisterLiveEncoderNodes.h"
#include "testsupport/FakeClock.h"
#include "testsupport/TestReceivers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Keeps the SDP texts that reach it and their routes.
class SdpSink : public CGraphNode {
public:
    // Stopped here and not left to the base class: by the time a base destructor runs, the vectors
    // and the mutex that OnMessage uses are gone.
    ~SdpSink() override { StopWorker(); }
    const char* GetName() override { return "sdp sink"; }
    int OnMessage(CMessage msg) override {
        if (msg.type != MSG_SDP_TEXT) return 1;
        std::lock_guard<std::mutex> lock(m_mutex);
        // A message without data is kept as an empty text, so it still counts as an arrival. The
        // route is added under the same lock, which keeps the two vectors in step.
        texts.emplace_back(msg.data ? static_cast<const char*>(msg.data) : "");
        routes.push_back(msg.route);
        return 1;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return texts.size();
    }
    // Gives "" both when nothing has come and when the last text was empty; Count() tells the two
    // apart.
    std::string Last() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return texts.empty() ? "" : texts.back();
    }
    std::vector<std::string> texts;
    std::vector<int> routes;
    std::mutex m_mutex;
};

// The sink is declared after the node and so is destroyed before it. The destructor therefore
// unlinks it first, or the node could still send to a sink that is gone.
struct Node {
    FakeClock clock;
    C3gpAVEncoder node;
    SdpSink sink;
    Node() {
        RegisterLiveEncoderNodes();
        node.AddOutput(&sink);
    }
    ~Node() { node.RemoveOutput(&sink); }
    // The message takes a writable pointer, hence the copy. It lives long enough because OnMessage
    // is called directly on the test's thread, not through the queue.
    int Text(const std::string& line) {
        std::string copy = line;
        return node.OnMessage(CMessage(MSG_TEXT, copy.data(), false, ROUTE_LOCAL));
    }
};

// The two leading numbers switch video and audio. The first port belongs to the video and the
// second to the audio, so this line is announced on 40002.
const char* kAmrOnly = "init 0 1 127.0.0.1 127.0.0.1 40000 40002 176 144 25 1 8000 64 12200 2 0";
const char* kH263Only = "init 1 0 127.0.0.1 127.0.0.1 40004 40006 176 144 25 1 8000 64 12200 2 0";

// A broken init gives -1, while a line with another first word gives 0, as a good init does. The
// external address at the end may be left out.
TEST(C3gpAVEncoder, InitLinesRefusedOrStarted) {
    const std::string a256(256, 'a');
    struct Case {
        std::string line;
        int result;
    } cases[] = {
        {"init 1 1 127.0.0.1 127.0.0.1 40000 40002", -1},  // six fields: no channels
        {"init 1 1 " + a256 + " 127.0.0.1 40000 40002 176 144 25 1 8000 64 12200 2 0", -1},
        {"init 1 1 127.0.0.1 127.0.0.1 40000 40002 175 144 25 1 8000 64 12200 2 0", -1},
        {"init 1 1 127.0.0.1 127.0.0.1 40000 40002 176 144 nan 1 8000 64 12200 2 0", -1},
        {"init 1 1 127.0.0.1 127.0.0.1 40000 40002 176 144 25 1 8000 -64 12200 2 0", -1},
        {"init 1 1 no.such.host.invalid 127.0.0.1 40000 40002 176 144 25 1 8000 64 12200 2 0", -1},
        {"begin 1 1", 0},
        {kAmrOnly, 0},
        {std::string(kAmrOnly) + " 127.0.0.9", 0},
    };
    for (const auto& c : cases) {
        // A new node for each line, so that no case inherits a stream started by the one before.
        Node n;
        MainPrintfCapture capture;
        EXPECT_EQ(n.Text(c.line), c.result) << c.line.substr(0, 70);
    }
}

TEST(C3gpAVEncoder, SdpFollowsTheStartsAndTheClock) {
    Node n;
    EXPECT_EQ(n.node.OnMessage(CMessage(MSG_SDP, nullptr, false, ROUTE_LOCAL)), 1);
    ASSERT_EQ(n.Text(kAmrOnly), 0);
    ASSERT_TRUE(WaitFor([&] { return n.sink.Count() >= 1; }));  // the timer's first post
    const std::string first = n.sink.Last();
    EXPECT_NE(first.find("m=audio 40002 RTP/AVP 97"), std::string::npos) << first;
    // Video is switched off in the init line, so its section is missing altogether.
    EXPECT_EQ(first.find("m=video"), std::string::npos) << first;

    // MSG_START/MSG_STOP change nothing; MSG_SDP sends the same text.
    EXPECT_EQ(n.node.OnMessage(CMessage(MSG_STOP, nullptr, false, ROUTE_LOCAL)), 1);
    EXPECT_EQ(n.node.OnMessage(CMessage(MSG_START, nullptr, false, ROUTE_LOCAL)), 1);
    // The count can be taken as exact: the fake clock stands still, so no timed repeat can slip in
    // before the requested text.
    const size_t before = n.sink.Count();
    n.node.OnMessage(CMessage(MSG_SDP, nullptr, false, ROUTE_LOCAL));
    ASSERT_TRUE(WaitFor([&] { return n.sink.Count() == before + 1; }));
    EXPECT_EQ(n.sink.Last(), first);

    // The repeat comes once 15 s pass on the engine clock.
    const size_t now = n.sink.Count();
    // Moves the fake clock by one full repeat period, so the test need not wait for it in real
    // time.
    n.clock.Advance(C3gpAVEncoder::kSdpRepeatMicros);
    ASSERT_TRUE(WaitFor([&] { return n.sink.Count() > now; }));

    // A second init replaces the first; a failing one leaves the old text on MSG_SDP.
    ASSERT_EQ(n.Text(kH263Only), 0);
    // Waits for the content and not for a count, since texts of the first stream may still be on
    // their way to the sink.
    ASSERT_TRUE(WaitFor([&] { return n.sink.Last().find("m=video 40004") != std::string::npos; }));
    const std::string second = n.sink.Last();
    {
        MainPrintfCapture capture;
        // Asks for 0 channels and stops after the sample rate. The text compared below must still
        // be that of the second init.
        EXPECT_EQ(n.Text("init 0 1 127.0.0.1 127.0.0.1 40000 40002 176 144 25 0 8000"), -1);
    }
    const size_t c2 = n.sink.Count();
    n.node.OnMessage(CMessage(MSG_SDP, nullptr, false, ROUTE_LOCAL));
    ASSERT_TRUE(WaitFor([&] { return n.sink.Count() == c2 + 1; }));
    EXPECT_EQ(n.sink.Last(), second);
}

TEST(C3gpAVEncoder, SdpUpGoesUpstreamEvenEmpty) {
    Node n;
    // No init has run, so there is no session to describe, yet one message with an empty text must
    // arrive.
    n.node.OnMessage(CMessage(MSG_SDP_UP, nullptr, false, ROUTE_LOCAL));
    ASSERT_TRUE(WaitFor([&] { return n.sink.Count() == 1; }));
    // The vectors are read directly here, so the test takes the lock that Count() and Last()
    // otherwise take.
    std::lock_guard<std::mutex> lock(n.sink.m_mutex);
    EXPECT_EQ(n.sink.texts[0], "");
    EXPECT_EQ(n.sink.routes[0], ROUTE_UPSTREAM);
}

TEST(C3gpAVEncoder, SetupRecordWithUnendedTextIsRefused) {
    Node n;
    Encoder3gpSettings s;
    // The offset of 5 skips "init ", leaving the bare fields.
    ScanEncoder3gpSettings(kAmrOnly + 5, s);
    // Fills the whole array and leaves no terminating zero. The other fields come from a good
    // line, so the unended text is what gets the record refused.
    std::memset(s.externalAddress, 'x', sizeof s.externalAddress);
    MainPrintfCapture capture;
    EXPECT_EQ(n.node.OnMessage(CMessage(MSG_SETUP_3GP, &s, false, ROUTE_LOCAL)), -1);
    EXPECT_EQ(n.node.OnMessage(CMessage(MSG_SETUP_3GP, nullptr, false, ROUTE_LOCAL)), -1);
}

// Holds its worker on a gate message, so that a test can queue messages behind a start.
class GatedEncoder : public C3gpAVEncoder {
public:
    static constexpr int kGate = 0x7E01;
    // The gate opens first: a worker still waiting in OnMessage would never finish, and StopWorker
    // would wait for it. The worker must also have stopped before the mutex and the condition
    // variable are destroyed.
    ~GatedEncoder() override {
        Open();
        StopWorker();
    }
    int OnMessage(CMessage msg) override {
        if (msg.type != kGate) return C3gpAVEncoder::OnMessage(msg);
        std::unique_lock<std::mutex> lock(m_mutex);
        // The condition is tested before waiting, so a gate message handled after Open() passes
        // straight through.
        m_cv.wait(lock, [this] { return m_open; });
        return 1;
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

// A picture of the wrong size: passed on, it would be dropped with a printed line.
CMessage OddPicture() {
    // 32 x 16 x 3 / 2 = 768 bytes, the right amount for its own size, so the picture is wrong just
    // in not being the 176x144 of the init line.
    std::vector<uint8_t> bytes(32 * 16 * 3 / 2, 0x80);
    auto* p = new CMediaPacket(bytes.data(), 0.0, MEDIA_FORMAT_YUV420P, 0.0, 1, 32, 16, static_cast<int>(bytes.size()));
    return CMessage(MSG_MEDIA, p, true, ROUTE_LOCAL);
}

TEST(C3gpAVEncoder, StartDropsQueuedMediaOnlyAndKeepsOtherMessages) {
    RegisterLiveEncoderNodes();
    MainPrintfCapture capture;
    SdpSink sink;
    {
        GatedEncoder node;
        node.AddOutput(&sink);
        // The worker stops at this message, so the init line, the picture and the request are all
        // queued behind it before the start is handled.
        node.Post(GatedEncoder::kGate, nullptr, false, ROUTE_LOCAL);
        std::string line = kH263Only;
        node.PostText(line.c_str());
        node.PostMessage(OddPicture());                   // queued before the start ends: discarded
        node.Post(MSG_SDP, nullptr, false, ROUTE_LOCAL);  // kept
        node.Open();
        // The timer's first text and the queued request's.
        ASSERT_TRUE(WaitFor([&] { return sink.Count() >= 2; })) << sink.Count();
        ASSERT_TRUE(WaitFor([&] { return node.QueuedCount() == 0; }));
        // A picture that had reached the encoder side would have left a line with "dropped"; its
        // absence shows that the start discarded it.
        for (const auto& l : capture.Receiver().Texts()) EXPECT_EQ(l.find("dropped"), std::string::npos) << l;

        // The counterpart: the same picture is now handled and does print, so the silence above
        // was not due to a lost line.
        node.PostMessage(OddPicture());  // after the start: handled, and refused with a line
        ASSERT_TRUE(WaitFor([&] {
            for (const auto& l : capture.Receiver().Texts())
                if (l.find("3gp: video format") != std::string::npos) return true;
            return false;
        }));
        // The sink stands outside the block and outlives the node, and it is unlinked before the
        // node's destructor runs.
        node.RemoveOutput(&sink);
    }
}

TEST(C3gpAVEncoder, DeleteWhileRunningLeavesNoThread) {
    // Counted before the node exists. No stop is sent, so destroying the node must by itself end
    // the threads that the init started.
    const int threads = RegisteredThreadCount();
    {
        Node n;
        ASSERT_EQ(n.Text(kAmrOnly), 0);
        EXPECT_GT(RegisteredThreadCount(), threads);
    }
    EXPECT_EQ(RegisteredThreadCount(), threads);
}

}  // namespace
