#include "engine/net/CSocketConnection.h"
#include "upload/CCommunicationError.h"
#include "upload/CCommunicationLiveClose.h"
#include "upload/CCommunicationLiveFile.h"
#include "upload/CCommunicationLiveGetStreamID.h"
#include "upload/CCommunicationLiveStreamID.h"
#include "upload/tests/UploadTestHelpers.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Text(const std::string& s) { return Concat({Be(static_cast<uint32_t>(s.size())), Bytes(s.begin(), s.end())}); }

// A blocking connection over a socket pair, bounded so a wrong wait cannot hang the test.
struct Wire {
    Wire() {
        conn.Attach(pair.Give());
        conn.SetBlockingMode(true);
        conn.SetDeadline(2000);
    }
    // Sends a message and returns the bytes the peer received.
    Bytes SendAndCapture(CCommunicationBase& msg) {
        EXPECT_EQ(msg.Send(&conn), 0);
        Bytes got;
        for (int i = 0; i < 50; ++i) {
            Bytes part = pair.ReadAvailable();
            got.insert(got.end(), part.begin(), part.end());
            if (part.empty() && !got.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return got;
    }
    SocketPair pair;
    CSocketConnection conn;
};

TEST(Communication, CloseFrameBytes) {
    Wire w;
    CCommunicationLiveClose close;
    close.streamId = 7;
    EXPECT_EQ(w.SendAndCapture(close), (Bytes{0, 0, 0, 0x0C, 0, 0, 0, 6, 0, 0, 0, 7}));
}

TEST(Communication, GetStreamIdFrameBytesNameAloneOrWithExtras) {
    Wire w;
    CCommunicationLiveGetStreamID plain;
    plain.name = "abc";
    EXPECT_EQ(w.SendAndCapture(plain), (Bytes{0, 0, 0, 0x0F, 0, 0, 0, 2, 0, 0, 0, 3, 'a', 'b', 'c'}));
    CCommunicationLiveGetStreamID extras;
    extras.name = "abc";
    extras.extra[2] = "z";
    EXPECT_EQ(w.SendAndCapture(extras),
              Concat({Be(4 + 4 + 7 + 4 + 4 + 5), Be(2), Text("abc"), Text(""), Text(""), Text("z")}));
}

TEST(Communication, LiveFileFrameBytes) {
    Wire w;
    CCommunicationLiveFile file;
    file.streamId = 1;
    file.texts[0] = "12";
    file.texts[1] = "abc";
    const Bytes data{0xde, 0xad, 0x00, 0xbe, 0xef};
    ASSERT_EQ(file.SetData(data.data(), 5), 0);
    EXPECT_EQ(file.data.size(), 15u);  // 10 spare bytes
    Bytes frame = w.SendAndCapture(file);
    EXPECT_EQ(frame.size(), 46u);
    EXPECT_EQ(frame,
              Concat({Be(46), Be(5), Be(1), Text("12"), Text("abc"), Text(""), Text(""), Text(""), Be(5), data}));
}

// Each row: bytes the peer sends; what reading one frame gives.
TEST(Communication, ReceiveRefusesBadFrameLengths) {
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"length above the limit", Be(1000001)},
        {"length 0xFFFFFFFF (negative as int)", Be(0xFFFFFFFFu)},
        {"length below the length word", Be(3)},
        {"length 4: no type", Be(4)},
        {"length 6: short type", Concat({Be(6), Bytes{0, 0}})},
    };
    for (const Case& c : cases) {
        Wire w;
        w.pair.Write(c.bytes);
        CCommunicationBase base;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(CCommunicationBase::Receive(&w.conn, &base), E_FAIL) << c.what;
        // Refused from what was there, not after waiting for more.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << c.what;
        EXPECT_EQ(base.GetBodyLength(), 0) << c.what;
    }
}

TEST(Communication, ReceiveOfCutFrameReportsTheConnection) {
    Wire w;
    w.pair.Write(Concat({Be(20), Be(1), Be(5)}));
    close(w.pair.fds[1]);
    w.pair.fds[1] = -1;
    CCommunicationBase base;
    EXPECT_EQ(CCommunicationBase::Receive(&w.conn, &base), E_FAIL);
    EXPECT_EQ(w.conn.GetErrorText(), "Socket Closed ");
}

TEST(Communication, RoundTripOfEveryMessage) {
    Wire w;
    SocketPair& p = w.pair;
    CSocketConnection peer;
    peer.Attach(p.fds[1]);
    p.fds[1] = -1;
    peer.SetBlockingMode(true);
    peer.SetDeadline(2000);

    CCommunicationLiveFile file;
    file.streamId = 42;
    file.texts[0] = "255";
    file.texts[1] = "stream-\xc3\xa9";
    const Bytes data = ChunkBytes(3, 5000);
    file.SetData(data.data(), static_cast<int32_t>(data.size()));
    file.extra = "ignored by readers";
    ASSERT_EQ(file.Send(&w.conn), 0);
    CCommunicationBase base;
    ASSERT_EQ(CCommunicationBase::Receive(&peer, &base), 0);
    EXPECT_EQ(base.GetType(), COMM_LIVE_FILE);
    CCommunicationLiveFile got;
    ASSERT_EQ(got.Receive(&base), 0);
    EXPECT_EQ(got.streamId, 42);
    EXPECT_EQ(got.texts[0], "255");
    EXPECT_EQ(got.texts[1], file.texts[1]);
    ASSERT_EQ(got.dataLength, 5000);
    EXPECT_EQ(Bytes(got.data.begin(), got.data.begin() + 5000), data);
    EXPECT_EQ(got.extra, "");

    CCommunicationError err;
    err.code = 17;
    err.text = "no such stream";
    ASSERT_EQ(err.Send(&peer), 0);
    ASSERT_EQ(CCommunicationBase::Receive(&w.conn, &base), 0);
    EXPECT_EQ(base.GetType(), COMM_ERROR);
    CCommunicationError gotErr;
    EXPECT_EQ(gotErr.code, -1);
    ASSERT_EQ(gotErr.Receive(&base), 0);
    EXPECT_EQ(gotErr.code, 17);
    EXPECT_EQ(gotErr.text, "no such stream");

    CCommunicationLiveStreamID id;
    id.streamId = 9;
    ASSERT_EQ(id.Send(&peer), 0);
    ASSERT_EQ(CCommunicationBase::Receive(&w.conn, &base), 0);
    CCommunicationLiveStreamID gotId;
    ASSERT_EQ(gotId.Receive(&base), 0);
    EXPECT_EQ(gotId.streamId, 9);
    EXPECT_EQ(gotId.Receive(&base), E_FAIL);  // nothing left to read
}

// Bodies as a peer might send them; each must fail the field read without reading past the end.
TEST(Communication, FieldCountsFromThePeerAreChecked) {
    struct Case {
        const char* what;
        int type;
        Bytes fields;
    } cases[] = {
        {"error text count 1025", COMM_ERROR, Concat({Be(1), Be(1025), Bytes(1025, 'x')})},
        {"error text count negative", COMM_ERROR, Concat({Be(1), Be(0xFFFFFFFFu), Bytes(8, 'x')})},
        {"error text count beyond the body", COMM_ERROR, Concat({Be(1), Be(20), Bytes(5, 'x')})},
        {"error without text", COMM_ERROR, Be(1)},
        {"file data length negative", COMM_LIVE_FILE,
         Concat({Be(1), Text("0"), Text("n"), Text(""), Text(""), Text(""), Be(0xFFFFFFF0u), Bytes(16, 1)})},
        {"file data length beyond the body", COMM_LIVE_FILE,
         Concat({Be(1), Text("0"), Text("n"), Text(""), Text(""), Text(""), Be(100), Bytes(99, 1)})},
        {"stream id cut short", COMM_LIVE_STREAM_ID, Bytes{0, 0, 1}},
    };
    for (const Case& c : cases) {
        Wire w;
        w.pair.Write(Concat({Be(static_cast<uint32_t>(8 + c.fields.size())), Be(c.type), c.fields}));
        CCommunicationBase base;
        ASSERT_EQ(CCommunicationBase::Receive(&w.conn, &base), 0) << c.what;
        int r = 0;
        if (c.type == COMM_ERROR) {
            CCommunicationError e;
            r = e.Receive(&base);
            EXPECT_LE(e.text.size(), 1024u);
        } else if (c.type == COMM_LIVE_FILE) {
            CCommunicationLiveFile f;
            r = f.Receive(&base);
        } else {
            CCommunicationLiveStreamID s;
            r = s.Receive(&base);
        }
        EXPECT_EQ(r, E_FAIL) << c.what;
    }
}

TEST(Communication, StringOfExactlyTheLimitIsRead) {
    Wire w;
    const std::string text(1024, 'q');
    w.pair.Write(Concat({Be(8 + 4 + 4 + 1024), Be(COMM_ERROR), Be(5), Text(text)}));
    CCommunicationBase base;
    ASSERT_EQ(CCommunicationBase::Receive(&w.conn, &base), 0);
    CCommunicationError e;
    ASSERT_EQ(e.Receive(&base), 0);
    EXPECT_EQ(e.text, text);
}

TEST(Communication, BaseMessageAndNullConnectionFail) {
    CCommunicationBase base(COMM_LIVE_CLOSE);
    EXPECT_EQ(base.Send(nullptr), E_FAIL);
    EXPECT_EQ(base.SendFrame(nullptr), E_FAIL);
    CCommunicationLiveClose close;
    EXPECT_LT(close.Send(nullptr), 0);
    CSocketConnection none;
    CCommunicationLiveClose again;
    EXPECT_EQ(again.Send(&none), E_FAIL);
    EXPECT_EQ(none.GetErrorText(), "Invalid Socket Handle");
}

}  // namespace
