#pragma once
// In: MSG_TEXT "init NAME HOST [PORT]", MSG_SETUP_UPLOAD, MSG_STREAM_CHUNK, MSG_FLUSH (orderly shutdown).
// Out: nothing in the graph: the chunks go to the live server over TCP or TLS.
#include "engine/core/CGraphNode.h"
#include "engine/base/ThreadUtils.h"
#include "upload/SslContextHolder.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

class CSocketConnection;

// Uploads the stream chunks it receives to the live server. "init <name> <host> [port]" starts
// the upload thread; the node's worker only queues chunks (at most 3 waiting), the upload thread
// obtains a stream id and sends each chunk over a connection of its own. When the upload stops
// (a new "init", deletion) the server is told that the stream has ended.
class CQuessalComm : public CGraphNode {
public:
    static constexpr int kQueueLimit = 3;
    static constexpr int kDefaultPort = 2220;
    static constexpr int64_t kRefusalReportMicros = 60 * 1000 * 1000;
    // At an orderly shutdown the queued chunks are sent, and the stream closed, within this
    // long; the chunks are given all of it but the last kFinalCloseMicros.
    static constexpr int64_t kFinalSendMicros = 5 * 1000 * 1000;
    static constexpr int64_t kFinalCloseMicros = 500 * 1000;

    // Waits on the server. Every request gives up after these limits.
    struct Timing {
        int connectMs = 10000;
        int replyMs = 10000;
        int closeWaitMs = 1000;  // after the closing message, before the connection is closed
    };

    CQuessalComm();
    ~CQuessalComm() override;

    int OnMessage(CMessage msg) override;
    const char* GetName() override { return "Quessal communication node"; }

    // The text command: 0 done or not this node's word, -1 refused.
    int TextCommand(const char* text);
    int StartUpload(const char* name, const char* host, int port);
    void StopUpload();

    // Takes effect from the next StartUpload.
    void SetTiming(const Timing& timing);
    // Connections use TLS with this context (owned by the caller, kept across "init").
    void SetSslContext(SslContextHolder* holder);

    int QueuedChunks();
    int StreamId();
    bool IsStarted();

private:
    struct Settings {
        std::string name;
        std::string host;
        int port = 0;
        int streamId = 0;
        SslContextHolder* ssl = nullptr;
        Timing timing;
    };

    static void UploadThreadEntry(void* self);
    void UploadThread();
    // failure: why the chunk was not taken by the server; empty when it was.
    int SendChunk(Settings& settings, const CMessage& chunk, std::string& failure);
    // The limits of a request from now: within what is left of the shutdown's time once it
    // began; false when nothing is left.
    bool LimitsNow(Timing& timing, int64_t until);
    // At the shutdown: the chunk is named in a line and counted as lost.
    void TellLostAtShutdown(uint32_t sequence, const std::string& why);
    // The connection a request waits on, so that the shutdown can end the wait at its bound.
    class ActiveConnection;
    void SetActive(CSocketConnection* conn);
    void AbortActive();
    // One plain line after "conn.Connect NOCONNECT": why, and what becomes of the data.
    static void TellConnectFailure(const Settings& settings, CSocketConnection& conn, const char* consequence);
    int RequestStreamId(const Settings& settings);
    // Whether an error reply's text is about the stream (the word, or its id).
    static bool NamesStream(const std::string& text, int streamId);
    void ReportRefusal(int code, const std::string& text, uint32_t sequence);
    void SendClose(const Settings& settings);
    // MSG_FLUSH: waits, bounded, until the queue is empty and no chunk is being sent.
    void SendQueuedBeforeShutdown();

    Settings m_settings;
    Timing m_timing;
    SslContextHolder* m_ssl = nullptr;
    std::deque<CMessage> m_queue;
    OrvMutex m_queueMutex;
    OrvMutex m_connectionMutex;
    std::condition_variable_any m_wake;
    bool m_started = false;
    bool m_sending = false;  // the upload thread holds a chunk it took from the queue
    std::atomic<bool> m_running{false};
    ThreadId m_threadId = 0;
    std::map<int, int64_t> m_lastRefusal;
    // Steady-clock deadlines of the orderly shutdown (0: none): for the chunks, for the close.
    std::atomic<int64_t> m_chunksUntil{0};
    std::atomic<int64_t> m_closeUntil{0};
    std::mutex m_activeMutex;
    CSocketConnection* m_active = nullptr;  // upload thread only: when each kind was last printed
};
