#include "upload/CQuessalComm.h"

#include "engine/core/ShutdownLoss.h"

#include "engine/base/CLogger.h"
#include "engine/control/CNodeFactory.h"
#include "testsupport/FakeClock.h"
#include "testsupport/TempDir.h"
#include "testsupport/CLiveServerStandIn.h"
#include "testsupport/WaitFor.h"
#include "upload/CommunicationTypes.h"
#include "upload/RegisterUploadNodes.h"
#include "upload/UploadSetup.h"
#include "upload/tests/UploadTestHelpers.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using Bytes = std::vector<uint8_t>;
using Frame = CLiveServerStandIn::Frame;

CQuessalComm::Timing FastTiming() {
    CQuessalComm::Timing t;
    t.connectMs = 1000;
    // Long enough for a loaded machine to answer; only the silent-server cases wait it out. It stays
    // below the stand-in server's 10 s idle limit, which would otherwise close the silent connection first.
    t.replyMs = kUnderSanitizer ? 4000 : 1500;
    t.closeWaitMs = 10;
    return t;
}

// The process logger pointed at a fresh folder for one test.
class LogCapture {
public:
    LogCapture() {
        CLogger::Instance().SetFolder(m_dir.Path() + "/");
        CLogger::Instance().EnableLog("LOG_GENERAL-DEBUG");
    }
    std::string Text() { return ReadFile(CLogger::Instance().GetOpenFileName()); }
    bool WaitFor(const std::string& part) {
        return ::WaitFor([&] { return Text().find(part) != std::string::npos; });
    }

private:
    TempDir m_dir;
};

class QuessalCommTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.SetFolder(dir.Path());
        ASSERT_TRUE(server.Start("127.0.0.1", 0));
        node = std::make_unique<CQuessalComm>();
        node->SetTiming(FastTiming());
    }
    void TearDown() override {
        node.reset();
        server.Stop();
    }
    void Init(const std::string& name = "mystream") {
        ASSERT_EQ(node->TextCommand(("init " + name + " 127.0.0.1 " + std::to_string(server.Port())).c_str()), 0);
    }
    void Post(uint32_t sequence, const Bytes& bytes) { node->PostMessage(MakeChunkMessage(sequence, bytes)); }
    // Frames received so far of one type.
    std::vector<Frame> OfType(uint32_t type) {
        std::vector<Frame> out;
        for (const Frame& f : server.Frames())
            if (f.type == type) out.push_back(f);
        return out;
    }

    PrintCapture prints;
    TempDir dir;
    CLiveServerStandIn server;
    std::unique_ptr<CQuessalComm> node;
};

TEST_F(QuessalCommTest, FirstChunkGetsIdThenEachChunkItsOwnConnection) {
    Init();
    const Bytes first = ChunkBytes(0, 3000);
    Post(0, first);
    ASSERT_TRUE(server.WaitForFrames(2, 3000)) << prints.All();
    auto frames = server.Frames();
    EXPECT_EQ(frames[0].type, uint32_t(COMM_LIVE_GET_STREAM_ID));
    ASSERT_EQ(frames[0].texts.size(), 1u);  // the name alone
    EXPECT_EQ(frames[0].texts[0], "mystream");
    EXPECT_EQ(frames[1].type, uint32_t(COMM_LIVE_FILE));
    EXPECT_EQ(frames[1].streamId, 1);
    EXPECT_EQ(frames[1].texts, (std::vector<std::string>{"0", "mystream", "", "", ""}));
    EXPECT_EQ(frames[1].data, first);
    EXPECT_NE(frames[0].connection, frames[1].connection);
    EXPECT_EQ(ReadFile(frames[1].storedFile), std::string(first.begin(), first.end()));

    Post(1, ChunkBytes(1, 10));
    Post(2, ChunkBytes(2, 200000));
    ASSERT_TRUE(server.WaitForFrames(4, 3000));
    frames = server.Frames();
    EXPECT_EQ(frames[2].texts[0], "1");
    EXPECT_EQ(frames[3].texts[0], "2");
    EXPECT_EQ(frames[3].data, ChunkBytes(2, 200000));
    EXPECT_EQ(frames[3].streamId, 1);
    EXPECT_EQ(server.Connections(), 4);
    EXPECT_EQ(OfType(COMM_LIVE_GET_STREAM_ID).size(), 1u);
    EXPECT_EQ(node->StreamId(), 1);
    EXPECT_TRUE(prints.WaitFor("conn.Connect(127.0.0.1," + std::to_string(server.Port()) + ");\r\n"));
    EXPECT_TRUE(prints.WaitFor("quessal connect success (id 1)...\r\n"));

    // Deleting the node ends the stream.
    node.reset();
    ASSERT_TRUE(server.WaitForFrames(5, 3000));
    frames = server.Frames();
    EXPECT_EQ(frames[4].type, uint32_t(COMM_LIVE_CLOSE));
    EXPECT_EQ(frames[4].streamId, 1);
    EXPECT_TRUE(prints.WaitFor("send close: ok\r\n"));
}

TEST_F(QuessalCommTest, BusyPlusThreeQueuedThenOneDroppedWithOneWarning) {
    Init();
    server.Hold();
    Post(0, ChunkBytes(0, 100));
    ASSERT_TRUE(server.WaitForHeldAnswer(3000));  // the upload thread holds chunk 0
    for (uint32_t s = 1; s <= 4; ++s) Post(s, ChunkBytes(s, 100));
    ASSERT_TRUE(prints.WaitFor("Warning: File send queue full"));
    ASSERT_TRUE(WaitFor([&] { return node->QueuedCount() == 0; }));
    EXPECT_EQ(node->QueuedChunks(), 3);
    EXPECT_EQ(prints.Count("Warning: File send queue full"), 1);
    server.Release();
    ASSERT_TRUE(server.WaitForFrames(5, 3000));
    ASSERT_TRUE(WaitFor([&] { return node->QueuedChunks() == 0; }));
    node.reset();  // the close frame marks the end of what was sent
    ASSERT_TRUE(server.WaitForFrames(6, 3000));
    std::vector<std::string> sequences;
    for (const Frame& f : OfType(COMM_LIVE_FILE)) sequences.push_back(f.texts[0]);
    EXPECT_EQ(sequences, (std::vector<std::string>{"0", "1", "2", "3"}));
    EXPECT_EQ(server.Frames().back().type, uint32_t(COMM_LIVE_CLOSE));
}

TEST_F(QuessalCommTest, ReinitClosesTheStreamAndAsksForANewId) {
    Init("first");
    Post(0, ChunkBytes(0, 50));
    ASSERT_TRUE(server.WaitForFrames(2, 3000));
    Init("second");
    ASSERT_TRUE(server.WaitForFrames(3, 3000));
    Frame close = server.Frames()[2];
    EXPECT_EQ(close.type, uint32_t(COMM_LIVE_CLOSE));
    EXPECT_EQ(close.streamId, 1);
    EXPECT_EQ(node->StreamId(), 0);
    Post(1, ChunkBytes(1, 50));
    ASSERT_TRUE(server.WaitForFrames(5, 3000));
    auto frames = server.Frames();
    EXPECT_EQ(frames[3].type, uint32_t(COMM_LIVE_GET_STREAM_ID));
    EXPECT_EQ(frames[3].texts[0], "second");
    EXPECT_EQ(frames[4].type, uint32_t(COMM_LIVE_FILE));
    EXPECT_EQ(frames[4].streamId, 2);
    EXPECT_EQ(frames[4].texts[1], "second");
}

TEST_F(QuessalCommTest, StoppedWithoutAnIdSendsNoClose) {
    Init();
    node.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(server.Frames().empty());
}

TEST_F(QuessalCommTest, SetupMessageStartsLikeInitAndSdpChunksTravelToo) {
    RegisterUploadNodes();  // the payload's release rule
    auto* setup = new UploadSetup;
    std::snprintf(setup->name, sizeof(setup->name), "fromsetup");
    std::snprintf(setup->host, sizeof(setup->host), "127.0.0.1");
    setup->port = server.Port();
    node->PostMessage(CMessage(MSG_SETUP_UPLOAD, setup, true, ROUTE_LOCAL));
    node->PostMessage(MakeChunkMessage(7, ChunkBytes(7, 30), "sdp"));
    ASSERT_TRUE(server.WaitForFrames(2, 3000));
    EXPECT_EQ(server.Frames()[0].texts[0], "fromsetup");
    EXPECT_EQ(server.Frames()[1].texts[0], "7");
    EXPECT_EQ(server.Frames()[1].data, ChunkBytes(7, 30));
}

TEST_F(QuessalCommTest, TextCommandWords) {
    EXPECT_EQ(node->TextCommand(nullptr), -1);
    EXPECT_EQ(node->TextCommand("init onlyname"), -1);
    EXPECT_EQ(node->TextCommand("init"), -1);
    EXPECT_FALSE(node->IsStarted());
    EXPECT_EQ(node->TextCommand(("init " + std::string(160, 'n') + " 127.0.0.1 1").c_str()), -1);
    EXPECT_FALSE(node->IsStarted());
    EXPECT_EQ(node->TextCommand("start"), 0);
    EXPECT_EQ(node->TextCommand("initx a 127.0.0.1"), 0);
    EXPECT_FALSE(node->IsStarted());
    EXPECT_EQ(node->TextCommand(("init " + std::string(159, 'n') + " 127.0.0.1").c_str()), 0);
    EXPECT_TRUE(node->IsStarted());
    // Without a port the default one is used.
    Post(0, ChunkBytes(0, 10));
    EXPECT_TRUE(prints.WaitFor("conn.Connect(127.0.0.1,2220);\r\n")) << prints.All();
    EXPECT_EQ(std::string(node->GetName()), "Quessal communication node");
}

TEST(QuessalCommFactory, BothWordsMakeTheNode) {
    RegisterUploadNodes();
    for (const char* word : {"qcomm", "quessalupload"}) {
        auto n = CNodeFactory::Create(word);
        ASSERT_NE(n, nullptr) << word;
        EXPECT_NE(dynamic_cast<CQuessalComm*>(n.get()), nullptr);
    }
}

// A server that misbehaves in one way: what the node prints and logs, and that it neither hangs
// nor sends a chunk without an id, and asks again with the next chunk.
TEST_F(QuessalCommTest, StreamIdFailuresArePrintedLoggedAndRetried) {
    struct Case {
        const char* what;
        CLiveServerStandIn::Mode mode;
        Bytes raw;
        std::vector<std::string> printed;
        std::string logged;
    } cases[] = {
        {"error reply", CLiveServerStandIn::Mode::ErrorOnStreamId, {}, {}, "stream id refused"},
        {"silent server",
         CLiveServerStandIn::Mode::Silent,
         {},
         {"FAILED(base.Receive(&conn))", "streamid.Receive(&base)!=S_OK"},
         "Receive timed out"},
        {"resetting server",
         CLiveServerStandIn::Mode::Reset,
         {},
         {"FAILED(base.Receive(&conn))", "streamid.Receive(&base)!=S_OK"},
         std::strerror(ECONNRESET)},
        {"length word above the limit",
         CLiveServerStandIn::Mode::RawReply,
         Concat({Be(1000001), Be(1), Be(5)}),
         {"FAILED(base.Receive(&conn))", "streamid.Receive(&base)!=S_OK"},
         ""},
        {"length word 4",
         CLiveServerStandIn::Mode::RawReply,
         Be(4),
         {"FAILED(base.Receive(&conn))", "streamid.Receive(&base)!=S_OK"},
         ""},
        {"id reply without the id",
         CLiveServerStandIn::Mode::RawReply,
         Concat({Be(8), Be(COMM_LIVE_STREAM_ID)}),
         {"streamid.Receive(&base)!=S_OK"},
         ""},
        {"error text count 1025",
         CLiveServerStandIn::Mode::RawReply,
         Concat({Be(8 + 8 + 1025), Be(COMM_ERROR), Be(1), Be(1025), Bytes(1025, 'e')}),
         {},
         ""},
    };
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.SetMode(c.mode);
        server.SetRawReply(c.raw);
        auto before = server.Frames().size();
        node = std::make_unique<CQuessalComm>();
        node->SetTiming(FastTiming());
        PrintCapture casePrints;
        Init();
        auto start = std::chrono::steady_clock::now();
        Post(0, ChunkBytes(0, 10));
        Post(1, ChunkBytes(1, 10));
        ASSERT_TRUE(server.WaitForFrames(before + 2, 3000));
        ASSERT_TRUE(WaitFor([&] { return node->QueuedChunks() == 0; }));
        node.reset();  // no id: no close; must not hang
        // Two silent replies at most, plus slack: a hang would be far past this.
        EXPECT_LT(std::chrono::steady_clock::now() - start,
                  std::chrono::milliseconds(2 * FastTiming().replyMs) + std::chrono::seconds(10));
        auto frames = server.Frames();
        ASSERT_EQ(frames.size(), before + 2);
        EXPECT_EQ(frames[before].type, uint32_t(COMM_LIVE_GET_STREAM_ID));
        EXPECT_EQ(frames[before + 1].type, uint32_t(COMM_LIVE_GET_STREAM_ID));
        for (const std::string& p : c.printed)
            EXPECT_TRUE(WaitFor([&] { return casePrints.Count(p) == 2; })) << p << casePrints.All();
        EXPECT_EQ(casePrints.Count("quessal connect success"), 0);
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.WaitFor(c.logged)) << log.Text();
        }
    }
}

TEST_F(QuessalCommTest, ChunkFailuresLoseTheChunkAndKeepTheId) {
    LogCapture log;
    Init();
    server.SetMode(CLiveServerStandIn::Mode::ErrorOnFile);
    Post(0, ChunkBytes(0, 10));
    ASSERT_TRUE(server.WaitForFrames(2, 3000));
    EXPECT_TRUE(log.WaitFor("chunk refused"));
    server.SetMode(CLiveServerStandIn::Mode::Silent);
    auto start = std::chrono::steady_clock::now();
    Post(1, ChunkBytes(1, 10));
    ASSERT_TRUE(prints.WaitFor("upload: no reply to chunk 1: Receive timed out"));
    // One silent reply, plus slack: a hang would be far past this.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(FastTiming().replyMs) + std::chrono::seconds(10));
    server.SetMode(CLiveServerStandIn::Mode::Normal);
    Post(2, ChunkBytes(2, 10));
    ASSERT_TRUE(server.WaitForFrames(4, 3000));
    auto frames = server.Frames();
    EXPECT_EQ(frames[3].type, uint32_t(COMM_LIVE_FILE));
    EXPECT_EQ(frames[3].streamId, 1);  // the same stream, no new request
    EXPECT_EQ(frames[3].texts[0], "2");
}

TEST_F(QuessalCommTest, RefusedPortPrintsNoConnectAndGoesOn) {
    LogCapture log;
    int port = server.Port();
    server.Stop();
    ASSERT_EQ(node->TextCommand(("init s 127.0.0.1 " + std::to_string(port)).c_str()), 0);
    Post(0, ChunkBytes(0, 10));
    Post(1, ChunkBytes(1, 10));
    ASSERT_TRUE(WaitFor([&] { return prints.Count("conn.Connect NOCONNECT\r\n") == 2; }));
    EXPECT_TRUE(log.WaitFor("CONNECT problem Error: "));
    EXPECT_TRUE(log.WaitFor(std::strerror(ECONNREFUSED)));
    node.reset();
}

Bytes ErrorReply(int32_t code, const std::string& text) {
    return Concat({Be(static_cast<uint32_t>(16 + text.size())), Be(COMM_ERROR), Be(static_cast<uint32_t>(code)),
                   Be(static_cast<uint32_t>(text.size())), Bytes(text.begin(), text.end())});
}

// A server refusing every chunk is seen on the console, once per kind of refusal and minute.
TEST_F(QuessalCommTest, RefusedChunksArePrintedOncePerKindAndMinute) {
    FakeClock clock;
    clock.SetLocal(2026, 3, 1, 12, 0, 0);  // the log needs a readable local time
    LogCapture log;
    // Every refusal is logged as soon as its reply is read: the count tells when a chunk is done.
    auto logged = [&] {
        const std::string text = log.Text();
        int n = 0;
        for (const char* kind : {"chunk refused", "too large"})
            for (size_t at = text.find(kind); at != std::string::npos; at = text.find(kind, at + 1)) ++n;
        return n;
    };
    Init();
    server.SetMode(CLiveServerStandIn::Mode::ErrorOnFile);
    for (uint32_t n = 0; n < 4; ++n) {
        Post(n, ChunkBytes(n, 10));
        ASSERT_TRUE(::WaitFor([&] { return logged() == static_cast<int>(n) + 1; })) << log.Text();
    }
    const std::string line = "upload: chunk 0 refused by the server (code 2): chunk refused\r\n";
    ASSERT_TRUE(prints.WaitFor(line)) << prints.All();
    server.SetMode(CLiveServerStandIn::Mode::RawReply);
    server.SetRawReply(ErrorReply(9, "too large"));
    Post(4, ChunkBytes(4, 10));
    ASSERT_TRUE(prints.WaitFor("upload: chunk 4 refused by the server (code 9): too large")) << prints.All();
    clock.Advance(61LL * 1000 * 1000);
    server.SetMode(CLiveServerStandIn::Mode::ErrorOnFile);
    Post(5, ChunkBytes(5, 10));
    ASSERT_TRUE(prints.WaitFor("upload: chunk 5 refused by the server (code 2)")) << prints.All();
    EXPECT_EQ(prints.Count("refused by the server"), 3) << prints.All();
    // None of the refusals named the stream: the id stays.
    EXPECT_EQ(OfType(COMM_LIVE_GET_STREAM_ID).size(), 1u);
    EXPECT_EQ(node->StreamId(), 1);
}

// A restarted server that no longer knows the stream says so; the next chunk asks for a new id
// and is stored under it.
TEST_F(QuessalCommTest, ServerThatForgetsTheStreamGetsANewIdRequest) {
    // Named by the word, or by the id alone.
    for (bool byWord : {true, false}) {
        SCOPED_TRACE(byWord);
        server.SetMode(CLiveServerStandIn::Mode::Normal);
        node = std::make_unique<CQuessalComm>();
        node->SetTiming(FastTiming());
        PrintCapture casePrints;
        const size_t before = server.Frames().size();
        Init();
        Post(0, ChunkBytes(0, 10));
        ASSERT_TRUE(server.WaitForFrames(before + 2, 3000));
        ASSERT_TRUE(::WaitFor([&] { return node->StreamId() > 0; }));
        const int first = node->StreamId();
        server.SetMode(CLiveServerStandIn::Mode::RawReply);
        server.SetRawReply(ErrorReply(4, byWord ? "unknown stream" : "no such id " + std::to_string(first)));
        Post(1, ChunkBytes(1, 10));
        ASSERT_TRUE(casePrints.WaitFor("upload: chunk 1 refused by the server (code 4)")) << casePrints.All();
        ASSERT_TRUE(::WaitFor([&] { return node->StreamId() == 0; }));
        server.SetMode(CLiveServerStandIn::Mode::Normal);
        Post(2, ChunkBytes(2, 10));
        ASSERT_TRUE(server.WaitForFrames(before + 5, 3000));
        auto frames = server.Frames();
        EXPECT_EQ(frames[before + 3].type, uint32_t(COMM_LIVE_GET_STREAM_ID));
        EXPECT_EQ(frames[before + 4].type, uint32_t(COMM_LIVE_FILE));
        EXPECT_GT(frames[before + 4].streamId, first);
        EXPECT_EQ(frames[before + 4].texts[0], "2");
        const Bytes third = ChunkBytes(2, 10);
        EXPECT_EQ(ReadFile(frames[before + 4].storedFile), std::string(third.begin(), third.end()));
        node.reset();
    }
}

// A granted id of 0 or below is no id: no "connect success", no chunk sent under it, and the
// next chunk asks again.
TEST_F(QuessalCommTest, IdOfZeroOrBelowIsAFailedRequest) {
    for (int32_t id : {-5, 0}) {
        SCOPED_TRACE(id);
        server.SetMode(CLiveServerStandIn::Mode::RawReply);
        server.SetRawReply(Concat({Be(12), Be(COMM_LIVE_STREAM_ID), Be(static_cast<uint32_t>(id))}));
        node = std::make_unique<CQuessalComm>();
        node->SetTiming(FastTiming());
        PrintCapture casePrints;
        const size_t before = server.Frames().size();
        Init();
        Post(0, ChunkBytes(0, 10));
        Post(1, ChunkBytes(1, 10));
        ASSERT_TRUE(server.WaitForFrames(before + 2, 3000));
        ASSERT_TRUE(::WaitFor([&] {
            return casePrints.Count("granted no usable stream id (" + std::to_string(id) + ")") == 2;
        })) << casePrints.All();
        node.reset();
        EXPECT_EQ(server.Frames().size(), before + 2);
        EXPECT_EQ(OfType(COMM_LIVE_FILE).size(), 0u);
        EXPECT_EQ(casePrints.Count("quessal connect success"), 0);
    }
}

}  // namespace

// The orderly shutdown (MSG_FLUSH): what the node holds goes out within the bound, the stream is
// closed, the upload has ended once the flush is handled, and every chunk the server did not take
// is named in a line of its own and counted as lost.
TEST_F(QuessalCommTest, FlushSendsWhatItCanEndsTheUploadAndNamesEveryChunkLeft) {
    struct Case {
        const char* peer;
        bool answers;
    };
    for (const Case& c : {Case{"answers", true}, Case{"never answers", false}}) {
        SCOPED_TRACE(c.peer);
        ResetShutdownLoss();
        const size_t linesBefore = prints.Lines().size();
        node = std::make_unique<CQuessalComm>();
        CQuessalComm::Timing t = FastTiming();
        // Far past the bound: only the shutdown ends the wait for an answer.
        t.replyMs = 600000;
        node->SetTiming(t);
        Init();
        const size_t framesBefore = server.Frames().size();
        if (!c.answers) server.Hold();
        Post(0, ChunkBytes(0, 100));
        // The id request shows that the upload thread has taken chunk 0; an empty queue alone
        // does not (the worker may still hold the message), and then the fourth chunk finds it full.
        if (c.answers)
            ASSERT_TRUE(server.WaitForFrames(framesBefore + 1, kEventWaitMs)) << prints.All();
        else
            ASSERT_TRUE(server.WaitForHeldAnswer(kEventWaitMs));  // chunk 0's id request waits
        // Chunk 0 has been taken: the three after it fit in the queue.
        ASSERT_TRUE(WaitFor([&] { return node->QueuedCount() == 0 && node->QueuedChunks() == 0; }));
        for (uint32_t s = 1; s <= 3; ++s) Post(s, ChunkBytes(s, 100));
        node->PostMessage(CMessage(MSG_FLUSH, nullptr, false, ROUTE_LOCAL));
        ASSERT_TRUE(WaitFor([&] { return !node->IsStarted(); }, kEventWaitMs))
            << prints.All() << " messages " << node->QueuedCount() << " chunks " << node->QueuedChunks() << " frames "
            << server.Frames().size() - framesBefore;
        ASSERT_TRUE(WaitFor([&] { return node->QueuedCount() == 0; }));
        // What the flush says comes once it has ended the upload: the close, or the named chunks.
        if (c.answers)
            ASSERT_TRUE(WaitFor([&] { return prints.Count("send close: ok") > 0; }));
        else
            ASSERT_TRUE(WaitFor([&] { return prints.Count(" was not delivered at shutdown: ") >= 4; })) << prints.All();
        const std::vector<std::string> printed = prints.Settled();
        std::vector<std::string> named;
        for (size_t i = linesBefore; i < printed.size(); ++i)
            if (printed[i].rfind("upload: chunk ", 0) == 0 && printed[i].find(" was not delivered at shutdown: ") != std::string::npos)
                named.push_back(printed[i].substr(14, printed[i].find(' ', 14) - 14));
        size_t refused = 0;
        for (size_t i = linesBefore; i < printed.size(); ++i)
            if (printed[i].find("Warning: File send queue full") != std::string::npos) ++refused;
        EXPECT_EQ(refused, 0u) << prints.All();
        if (c.answers) {
            EXPECT_TRUE(named.empty()) << prints.All();
            EXPECT_EQ(ShutdownLossCount(), 0);
            // The id request, the four chunks and the close.
            ASSERT_TRUE(server.WaitForFrames(framesBefore + 6, kEventWaitMs)) << prints.All();
            std::vector<std::string> sent;
            size_t closes = 0;
            auto frames = server.Frames();
            for (size_t i = framesBefore; i < frames.size(); ++i) {
                if (frames[i].type == COMM_LIVE_FILE) sent.push_back(frames[i].texts[0]);
                if (frames[i].type == COMM_LIVE_CLOSE) ++closes;
            }
            EXPECT_EQ(sent, (std::vector<std::string>{"0", "1", "2", "3"}));
            EXPECT_EQ(closes, 1u);
        } else {
            EXPECT_EQ(named, (std::vector<std::string>{"0", "1", "2", "3"})) << prints.All();
            EXPECT_EQ(ShutdownLossCount(), 4);
            server.Release();
        }
        node.reset();
    }
    ResetShutdownLoss();
}
