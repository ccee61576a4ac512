/*
 * Uploads queued stream chunks to a live server from a thread of its own. OnMessage queues the
 * chunks; UploadThread takes them one by one, and SendChunk sends each over a new connection and
 * waits for the reply, first asking for a stream id if none is held. m_queueMutex guards the
 * queue, the flags and the settings, m_connectionMutex spans one request, and m_activeMutex guards
 * the pointer through which AbortActive breaks a blocked request. At a flush the remaining chunks
 * get a bounded time, then the thread is stopped and the losses are reported.
 */
#include "upload/CQuessalComm.h"

#include "engine/control/CGraph.h"
#include "engine/core/TextCommand.h"

#include "engine/base/CLogger.h"
#include "engine/base/Clock.h"
#include "engine/core/CStreamChunk.h"
#include "engine/core/MainPrintf.h"
#include "engine/core/ShutdownLoss.h"
#include "upload/CCommunicationError.h"
#include "upload/CCommunicationLiveClose.h"
#include "upload/CCommunicationLiveFile.h"
#include "upload/CCommunicationLiveGetStreamID.h"
#include "upload/CCommunicationLiveStreamID.h"
#include "upload/CSocketConnectionSSL.h"
#include "upload/UploadSetup.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {
// Longest stream name or server that "init" accepts: 159 characters pass, 160 are refused.
constexpr size_t kMaxField = 159;

// A connection with the limits of these settings, in blocking mode once connected.
void ApplyConnectLimit(CSocketConnection& conn, int connectMs) { conn.SetConnectTimeout(connectMs); }

// A field filled to its last byte has no terminator; strnlen stops at size and all of it is taken.
std::string BoundedText(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// Uses the same clock as the condition variable's deadline in SendQueuedBeforeShutdown, where
// these microseconds are turned back into a time point.
int64_t SteadyNowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint32_t SequenceOf(const CMessage& chunk) {
    const auto* payload = static_cast<const CStreamChunk*>(chunk.data);
    return payload != nullptr ? payload->sequence : 0;
}

constexpr const char* kOutOfTime = "the time given to the shutdown ran out";
}  // namespace

CQuessalComm::CQuessalComm() { StopUpload(); }

CQuessalComm::~CQuessalComm() {
    StopWorker();
    StopUpload();
    // Cleared last, once the upload thread has been joined and can take no more chunks.
    CMutexLock lock(m_queueMutex);
    m_queue.clear();
}

void CQuessalComm::SetTiming(const Timing& timing) {
    CMutexLock lock(m_queueMutex);
    // A running upload keeps the timing it was started with; StartUpload copies this value into
    // the settings.
    m_timing = timing;
}

void CQuessalComm::SetSslContext(SslContextHolder* holder) {
    CMutexLock lock(m_queueMutex);
    m_ssl = holder;
}

int CQuessalComm::QueuedChunks() {
    CMutexLock lock(m_queueMutex);
    return static_cast<int>(m_queue.size());
}

int CQuessalComm::StreamId() {
    CMutexLock lock(m_queueMutex);
    // 0 means no id is held. A newly granted id shows here only after the chunk that asked for it
    // has been dealt with.
    return m_settings.streamId;
}

bool CQuessalComm::IsStarted() {
    CMutexLock lock(m_queueMutex);
    return m_started;
}

int CQuessalComm::OnMessage(CMessage msg) {
    switch (msg.type) {
    case MSG_TEXT:
        TextCommand(static_cast<const char*>(msg.data));
        break;
    case MSG_SETUP_UPLOAD:
        if (msg.data) {
            const auto* setup = static_cast<const UploadSetup*>(msg.data);
            std::string name = BoundedText(setup->name, sizeof(setup->name));
            std::string host = BoundedText(setup->host, sizeof(setup->host));
            StartUpload(name.c_str(), host.c_str(), setup->port);
        }
        break;
    case MSG_STREAM_CHUNK: {
        bool queued = false;
        {
            CMutexLock lock(m_queueMutex);
            // When the queue is full the new chunk is dropped and the older ones stay. Chunks are
            // also queued before an upload is started and wait for it.
            if (static_cast<int>(m_queue.size()) < kQueueLimit) {
                m_queue.push_back(msg);
                queued = true;
                // The upload thread and a waiting flush share m_wake, hence notify_all.
                m_wake.notify_all();
            }
        }
        if (!queued) {
            Log("Warning: File send queue full", LOGLEVEL_NOTICE);
            MainPrintf("Warning: File send queue full");
            if (ShutdownBegun()) TellLostAtShutdown(SequenceOf(msg), "the send queue was full");
        }
        break;
    }
    case MSG_FLUSH:
        SendQueuedBeforeShutdown();
        break;
    default:
        break;
    }
    return 1;
}

void CQuessalComm::SendQueuedBeforeShutdown() {
    // The chunks queued before the shutdown go out, the one being sent included; what the server
    // has not taken by the bound is given up, named in a line each, and the stream is closed.
    const int64_t start = SteadyNowMicros();
    m_closeUntil = start + kFinalSendMicros;
    // Chunks must end kFinalCloseMicros before the close does, which reserves that time for
    // SendClose. A value other than 0 also tells UploadThread that the shutdown has begun.
    m_chunksUntil = start + kFinalSendMicros - kFinalCloseMicros;
    const auto deadline = std::chrono::steady_clock::time_point(std::chrono::microseconds(m_chunksUntil.load()));
    {
        std::unique_lock<OrvMutex> lock(m_queueMutex);
        // m_sending covers the chunk that has left the queue but is still under way; an empty
        // queue alone would end the wait too early. With no upload running there is nothing to
        // wait for.
        while (m_running && (!m_queue.empty() || m_sending))
            if (m_wake.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    // A request still waiting on the server ends here; a chunk taken after it finds no time left.
    AbortActive();
    // Must be read before StopUpload clears the flag, as it picks the reason given for the chunks
    // left over.
    const bool wasStarted = IsStarted();
    StopUpload();
    std::deque<CMessage> left;
    {
        CMutexLock lock(m_queueMutex);
        // The leftovers are moved out under the lock and reported after it is released.
        left.swap(m_queue);
    }
    for (const CMessage& chunk : left)
        TellLostAtShutdown(SequenceOf(chunk), wasStarted ? kOutOfTime : "the upload was never started (no \"init\")");
}

void CQuessalComm::TellLostAtShutdown(uint32_t sequence, const std::string& why) {
    MainPrintf("upload: chunk %u was not delivered at shutdown: %s\r\n", sequence, why.c_str());
    Log("upload: chunk " + std::to_string(sequence) + " was not delivered at shutdown: " + why, LOGLEVEL_NOTICE);
    NoteShutdownLoss(1);
}

// Lowers the limits to the time left until the given moment; 0 for until means no bound. With 2500
// ms left, a connectMs of 10000 and a replyMs of 0 both become 2500, while a closeWaitMs of 300
// stays. Less than a whole millisecond left counts as none and gives false.
bool CQuessalComm::LimitsNow(Timing& timing, int64_t until) {
    if (until == 0) return true;
    const int64_t left = (until - SteadyNowMicros()) / 1000;
    if (left <= 0) return false;
    // 0 is no limit: it gets one too.
    auto cap = [left](int& ms) {
        if (ms <= 0 || ms > left) ms = static_cast<int>(left);
    };
    cap(timing.connectMs);
    cap(timing.replyMs);
    // Unlike the two limits above, 0 here means no pause, so it is not raised.
    if (timing.closeWaitMs > left) timing.closeWaitMs = static_cast<int>(left);
    return true;
}

void CQuessalComm::SetActive(CSocketConnection* conn) {
    std::lock_guard<std::mutex> lock(m_activeMutex);
    m_active = conn;
}

void CQuessalComm::AbortActive() {
    // The connection is unset before it is closed, under the same lock: the socket is ours.
    std::lock_guard<std::mutex> lock(m_activeMutex);
    // shutdown() makes a blocked read or write return but keeps the descriptor open; closing it
    // stays with the thread that made the connection.
    if (m_active != nullptr && m_active->GetSocket() >= 0) ::shutdown(m_active->GetSocket(), SHUT_RDWR);
}

int CQuessalComm::TextCommand(const char* text) {
    if (text == nullptr) return -1;
    ::TextCommand cmd(text);
    if (!cmd.Is("init")) return ReportUnknownWord(text);
    const char* args = cmd.args;
    std::vector<std::string> fields;
    // Splits at blanks and stops after three fields, so further words are ignored: "show host 8080
    // x" gives "show", "host" and "8080". Trailing blanks add no field.
    for (const char* q = args; *q && fields.size() < 3;) {
        while (*q == ' ' || *q == '\t' || *q == '\r' || *q == '\n') ++q;
        const char* e = q;
        while (*e && *e != ' ' && *e != '\t' && *e != '\r' && *e != '\n') ++e;
        if (e > q) fields.emplace_back(q, e);
        q = e;
    }
    if (fields.size() < 2 || fields[0].size() > kMaxField || fields[1].size() > kMaxField) {
        MainPrintf("qcomm: \"init\" needs a stream name and a server, and optionally a port\n");
        return -1;
    }
    int port = kDefaultPort;
    if (fields.size() > 2) {
        // A port is 1 to 65535; cutting a larger number to 16 bits would upload elsewhere.
        char* end = nullptr;
        // strtol sets errno on overflow but does not clear it on success, so an old value would
        // look like a failure.
        errno = 0;
        long value = std::strtol(fields[2].c_str(), &end, 10);
        // Refuses "80x" through end, "70000" through the range and a number too big for long
        // through errno.
        if (errno != 0 || end == fields[2].c_str() || *end != '\0' || value < 1 || value > 65535) {
            MainPrintf("qcomm: \"%s\" is no port: give a number from 1 to 65535\n", fields[2].c_str());
            return -1;
        }
        port = static_cast<int>(value);
    }
    StartUpload(fields[0].c_str(), fields[1].c_str(), port);
    return 0;
}

int CQuessalComm::StartUpload(const char* name, const char* host, int port) {
    // Done before the lock is taken: the old thread needs m_queueMutex to finish, and StopUpload
    // waits for it.
    if (IsStarted()) StopUpload();
    CMutexLock lock(m_queueMutex);
    m_settings.name = name ? name : "";
    m_settings.host = host ? host : "";
    m_settings.port = port;
    // Without an id, the first chunk asks the server for one.
    m_settings.streamId = 0;
    m_settings.ssl = m_ssl;
    m_settings.timing = m_timing;
    // Set before the thread starts, since UploadThread leaves its loop as soon as it finds the
    // flag false; undone if the start fails.
    m_running = true;
    if (StartThread(&m_threadId, &CQuessalComm::UploadThreadEntry, this) != S_OK) {
        m_running = false;
        m_threadId = 0;
        return E_FAIL;
    }
    m_started = true;
    return 0;
}

// Also works with no thread running, as in the constructor. Queued chunks are kept, so a later
// StartUpload would send them.
void CQuessalComm::StopUpload() {
    // The thread sees the flag before it takes another chunk; the settings it works with are
    // cleared only once it has ended.
    {
        CMutexLock lock(m_queueMutex);
        m_running = false;
        m_wake.notify_all();
    }
    // Joined without holding m_queueMutex, which the thread takes to store its result and to see
    // the flag. The wait includes the request under way and the closing message.
    if (m_threadId != 0) JoinThread(&m_threadId);
    CMutexLock lock(m_queueMutex);
    m_started = false;
    m_settings.name.clear();
    m_settings.host.clear();
    m_settings.port = 0;
    m_settings.streamId = 0;
}

// Registers the connection a request waits on for the time of the request.
class CQuessalComm::ActiveConnection {
public:
    ActiveConnection(CQuessalComm* node, CSocketConnection* conn) : m_node(node) { m_node->SetActive(conn); }
    // Covers the early returns. Where a request has already unset the connection before closing
    // it, unsetting it again changes nothing.
    ~ActiveConnection() { m_node->SetActive(nullptr); }
    // A copy would unset the connection when it is destroyed, while the request still waits on it.
    ActiveConnection(const ActiveConnection&) = delete;
    ActiveConnection& operator=(const ActiveConnection&) = delete;

private:
    CQuessalComm* m_node;
};

void CQuessalComm::UploadThreadEntry(void* self) { static_cast<CQuessalComm*>(self)->UploadThread(); }

void CQuessalComm::UploadThread() {
    Settings copy;
    {
        CMutexLock lock(m_queueMutex);
        copy = m_settings;
        copy.streamId = 0;
    }
    for (;;) {
        CMessage chunk;
        {
            std::unique_lock<OrvMutex> lock(m_queueMutex);
            // Checked before the queue, so a stop ends the loop even with chunks left.
            if (!m_running) break;
            if (m_queue.empty()) {
                // A queued chunk and StopUpload both notify under the mutex: no timeout needed.
                m_wake.wait(lock);
                // Goes back to test both conditions, since a wakeup may be spurious or meant for
                // the waiting flush.
                continue;
            }
            chunk = m_queue.front();
            m_queue.pop_front();
            // Requests work on this copy, so the network is never waited on with m_queueMutex
            // held.
            copy = m_settings;
            // Set in the same locked section as the pop; otherwise a flush could see an empty
            // queue and no sending while this chunk is still on its way.
            m_sending = true;
        }
        std::string failure;
        // At the shutdown each request keeps within what is left of its time.
        if (!LimitsNow(copy.timing, m_chunksUntil.load()))
            failure = kOutOfTime;
        else
            SendChunk(copy, chunk, failure);
        // Read after the send, so a chunk that was under way when the shutdown began is counted
        // too if it failed.
        if (!failure.empty() && m_chunksUntil.load() != 0) TellLostAtShutdown(SequenceOf(chunk), failure);
        {
            // A granted id, or 0 once the server has said it no longer knows the stream.
            CMutexLock lock(m_queueMutex);
            // StopUpload clears the settings only after the join, so this cannot put an old id
            // back into cleared settings.
            m_settings.streamId = copy.streamId;
            m_sending = false;
            m_wake.notify_all();
        }
    }
    // copy still holds the id after the last chunk. Closing on this thread means that the join in
    // StopUpload waits for it as well.
    if (copy.streamId > 0) SendClose(copy);
}

void CQuessalComm::TellConnectFailure(const Settings& settings, CSocketConnection& conn, const char* consequence) {
    MainPrintf("upload: cannot connect to %s port %d: %s; %s\r\n", settings.host.c_str(), settings.port,
               conn.GetReason().c_str(), consequence);
}

// Returns the granted id, 1 or more, or a negative value: -1 without a connection, -2 for an error
// reply, -3 for a reply that is unreadable or holds no usable id.
int CQuessalComm::RequestStreamId(const Settings& settings) {
    // Released on return, before SendChunk takes the same mutex for its own connection, so the two
    // never nest.
    CMutexLock connectionLock(m_connectionMutex);
    CSocketConnectionSSL conn(settings.ssl);
    // Declared after conn and therefore destroyed before it, so m_active never points to a
    // destroyed connection.
    ActiveConnection active(this, &conn);
    ApplyConnectLimit(conn, settings.timing.connectMs);
    MainPrintf("conn.Connect(%s,%d);\r\n", settings.host.c_str(), settings.port);
    if (conn.Connect(settings.host.c_str(), settings.port) != 0) {
        MainPrintf("conn.Connect NOCONNECT\r\n");
        TellConnectFailure(settings, conn, "no stream id yet; the next chunk asks again");
        Log(conn.GetErrorText(), LOGLEVEL_NOTICE);
        return -1;
    }
    conn.SetBlockingMode(true);
    conn.SetDeadline(settings.timing.replyMs);
    CCommunicationLiveGetStreamID request;
    request.name = settings.name;
    if (request.Send(&conn) != 0) {
        MainPrintf("FAILED(id.Send(&conn))");
        Log(conn.GetErrorText(), LOGLEVEL_FATAL);
    }
    CCommunicationBase base;
    // After a failure the body of base is empty, so the parsing below fails too and the result is
    // negative.
    if (CCommunicationBase::Receive(&conn, &base) != 0) {
        MainPrintf("FAILED(base.Receive(&conn))");
        Log(conn.GetErrorText(), LOGLEVEL_FATAL);
    }
    int result;
    if (base.GetType() == COMM_ERROR) {
        CCommunicationError error;
        if (error.Receive(&base) == 0)
            Log(error.text, LOGLEVEL_FATAL);
        else
            Log(conn.GetErrorText(), LOGLEVEL_FATAL);
        result = -2;
    } else {
        CCommunicationLiveStreamID id;
        if (id.Receive(&base) != 0) {
            MainPrintf("streamid.Receive(&base)!=S_OK");
            Log(conn.GetErrorText(), LOGLEVEL_FATAL);
            result = -3;
        } else if (id.streamId < 1) {
            // Not an id any chunk could be sent under: the request failed.
            MainPrintf("upload: the server granted no usable stream id (%d)\r\n", id.streamId);
            result = -3;
        } else {
            MainPrintf("quessal connect success (id %d)...\r\n", id.streamId);
            result = id.streamId;
        }
    }
    // Unset before the close: afterwards the descriptor number may belong to another socket, which
    // AbortActive would then shut down.
    SetActive(nullptr);
    conn.CloseSocket();
    return result;
}

// Decides whether an error text is about the stream: it contains "stream" in any case, or the id
// standing alone. For id 12, "id 12 unknown" matches, while "port 8123" and "120" do not.
bool CQuessalComm::NamesStream(const std::string& text, int streamId) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("stream") != std::string::npos) return true;
    // Or the id itself, as a number of its own.
    const std::string id = std::to_string(streamId);
    // A hit inside a longer number does not end the search: in "312 12" the first 12 follows a
    // digit, and the second one matches.
    for (size_t at = text.find(id); at != std::string::npos; at = text.find(id, at + 1)) {
        bool before = at == 0 || !std::isdigit(static_cast<unsigned char>(text[at - 1]));
        bool after = at + id.size() == text.size() || !std::isdigit(static_cast<unsigned char>(text[at + id.size()]));
        if (before && after) return true;
    }
    return false;
}

void CQuessalComm::ReportRefusal(int code, const std::string& text, uint32_t sequence) {
    // Once a minute for each kind, so that a server refusing every chunk does not flood the console.
    const int64_t now = CClock::Get().MonotonicMicros();
    auto it = m_lastRefusal.find(code);
    if (it != m_lastRefusal.end() && now - it->second < kRefusalReportMicros) return;
    // Stored only when a line is printed, so suppressed refusals do not push the next report
    // further away.
    m_lastRefusal[code] = now;
    MainPrintf("upload: chunk %u refused by the server (code %d): %s\r\n", sequence, code, text.c_str());
}

// Makes one attempt per chunk. failure is filled when the chunk was not delivered, and
// settings.streamId carries a new or dropped id back to UploadThread. The return value is the id
// obtained during this call, 0 if none was needed, or negative when no id or, with an id already
// held, no connection could be had.
int CQuessalComm::SendChunk(Settings& settings, const CMessage& chunk, std::string& failure) {
    int obtained = 0;
    if (settings.streamId < 1) {
        int id = RequestStreamId(settings);
        if (id < 1) {
            failure = "no stream id was granted";
            return id;
        }
        settings.streamId = id;
        obtained = id;
    }
    const auto* payload = static_cast<const CStreamChunk*>(chunk.data);
    // A message without a payload may still have obtained the stream id; it sends nothing and is
    // not counted as a failure.
    if (payload == nullptr) return obtained;
    CMutexLock connectionLock(m_connectionMutex);
    CSocketConnectionSSL conn(settings.ssl);
    ActiveConnection active(this, &conn);
    ApplyConnectLimit(conn, settings.timing.connectMs);
    if (conn.Connect(settings.host.c_str(), settings.port) != 0) {
        MainPrintf("conn.Connect NOCONNECT\r\n");
        failure = "cannot connect to " + settings.host + " port " + std::to_string(settings.port) + ": " + conn.GetReason();
        TellConnectFailure(settings, conn, "the chunk is lost; the next one tries again");
        Log(conn.GetErrorText(), LOGLEVEL_NOTICE);
        // The chunk is lost, but the stream id just granted stays in use (and is closed later).
        return obtained > 0 ? obtained : -1;
    }
    conn.SetBlockingMode(true);
    conn.SetDeadline(settings.timing.replyMs);
    CCommunicationLiveFile file;
    file.streamId = settings.streamId;
    // Only the first two texts are set. The other three go out as empty strings, and the unset
    // extra is left out of the frame.
    file.texts[0] = std::to_string(payload->sequence);
    file.texts[1] = settings.name;
    if (file.SetData(payload->data, static_cast<int32_t>(payload->length)) != 0) {
        MainPrintf("upload: chunk %u could not be copied\r\n", payload->sequence);
        failure = "it could not be copied";
        SetActive(nullptr);
        conn.CloseSocket();
        return obtained;
    }
    if (file.Send(&conn) != 0) {
        MainPrintf("upload: chunk %u not sent: %s\r\n", payload->sequence, conn.GetErrorText().c_str());
        failure = "it could not be sent";
        Log(conn.GetErrorText(), LOGLEVEL_NOTICE);
    } else {
        CCommunicationBase base;
        if (CCommunicationBase::Receive(&conn, &base) != 0) {
            MainPrintf("upload: no reply to chunk %u: %s\r\n", payload->sequence, conn.GetErrorText().c_str());
            failure = "the server did not answer it";
            // A reply of any type but COMM_ERROR counts as acceptance; its body is not looked at.
            Log(conn.GetErrorText(), LOGLEVEL_NOTICE);
        } else if (base.GetType() == COMM_ERROR) {
            CCommunicationError error;
            failure = "the server refused it";
            if (error.Receive(&base) == 0) {
                Log(error.text, LOGLEVEL_NOTICE);
                ReportRefusal(error.code, error.text, payload->sequence);
                // The server has forgotten the stream (say, it restarted): the next chunk asks
                // for a new id instead of going on under one nobody knows.
                if (NamesStream(error.text, settings.streamId)) settings.streamId = 0;
            } else {
                ReportRefusal(-1, "an error reply that could not be read", payload->sequence);
            }
        }
    }
    SetActive(nullptr);
    conn.CloseSocket();
    return obtained;
}

// Runs after the last chunk and has its own, later bound. The connection is not registered with
// SetActive, so AbortActive does not cut it off and only the time limits end it.
void CQuessalComm::SendClose(const Settings& given) {
    // A copy, because LimitsNow lowers the limits in place.
    Settings settings = given;
    if (!LimitsNow(settings.timing, m_closeUntil.load())) {
        MainPrintf("send close: not sent: %s\r\n", kOutOfTime);
        return;
    }
    CSocketConnectionSSL conn(settings.ssl);
    ApplyConnectLimit(conn, settings.timing.connectMs);
    if (conn.Connect(settings.host.c_str(), settings.port) != 0) {
        MainPrintf("send close: connect failed\r\n");
        return;
    }
    conn.SetBlockingMode(true);
    conn.SetDeadline(settings.timing.replyMs);
    CCommunicationLiveClose close;
    close.streamId = settings.streamId;
    if (close.Send(&conn) == 0) {
        MainPrintf("send close: ok\r\n");
        // No reply is read; the connection just stays open for closeWaitMs, already capped to the
        // time left at a shutdown.
        std::this_thread::sleep_for(std::chrono::milliseconds(settings.timing.closeWaitMs));
    } else {
        MainPrintf("send close: failed\r\n");
    }
    conn.CloseSocket();
}
