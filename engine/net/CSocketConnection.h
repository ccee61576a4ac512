#pragma once
#include "engine/base/CMutexLock.h"
#include "engine/base/Result.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct sockaddr_in;

// One TCP socket with a send buffer, a receive buffer and the text of the last error. Used as a
// client (Connect) and as a server (Listen, then Attach of accepted sockets).
//
// Results of the transfers: 0 done, 1 would block (try again later), 2 nothing to send,
// 3 busy (bytes pending and new bytes given without append), E_FAIL with GetErrorText().
class CSocketConnection {
public:
    CSocketConnection();
    virtual ~CSocketConnection();
    CSocketConnection(const CSocketConnection&) = delete;
    CSocketConnection& operator=(const CSocketConnection&) = delete;

    // Receives into the receive buffer; wanted <= 0 reads chunks of 80 bytes.
    virtual int ReceiveData(int64_t wanted);
    // Sends what is pending: 0, 1, 2 or E_FAIL.
    virtual int FlushSend();
    // Connects by host name or dotted address; the socket is non-blocking afterwards.
    virtual int Connect(const char* host, int port);
    virtual int SendData(const void* data, int length, bool append);
    // One send of the range: the count sent, -2 would block, -1 failure.
    virtual int64_t SendRaw(const void* data, int length);

    int CloseSocket();
    static std::string ResolveHost(const char* name);
    int Listen(int port);
    int BindAndListen(const sockaddr_in& address);
    int SetBlockingMode(bool blocking);
    int Attach(int socket);
    int AppendReceived(const void* data, int64_t n);
    int TakeReceived(void* destination, int64_t n, bool peek);
    int Read(void* destination, int64_t n, bool peek);
    std::string GetErrorText();
    // The cause of the last failed Connect or BindAndListen in plain words, such as "connection
    // refused: nothing listens on that port"; empty after any other operation.
    std::string GetReason();
    // Plain words for a socket error number.
    static std::string PlainReason(int err);

    // The detail appended to socket error texts: errno, the socket's pending error and the
    // last error number, each with its text.
    static std::string FormatSocketError(int socket);

    // Time limits. Connect gives up after connectMs; in blocking mode every wait for the peer
    // ends at the deadline (now + ioMs when set). 0 means no limit.
    void SetConnectTimeout(int connectMs);
    void SetDeadline(int ioMs);

    int GetSocket() const { return m_socket; }
    bool IsConnected() const { return m_connected; }
    bool IsBlocking() const { return m_blocking; }
    int64_t GetLastActivity() const { return m_lastActivity; }
    int PendingSendLength();
    int ReceivedLength();

protected:
    // The buffered part of SendData, run with the send mutex held: appends the data and sends
    // the buffer through write (count sent, -2 would block, -1 failure) until it is empty;
    // failure gives the start of the error text.
    int SendBuffered(const void* data, int length, bool append, const std::function<int64_t(const void*, int)>& write,
                     const std::function<std::string()>& failure);
    // Waits in blocking mode until the socket is readable (forWrite false) or writable, within
    // the deadline: 0 ready, 1 deadline passed, E_FAIL poll failure.
    int WaitReady(bool forWrite);
    bool HasDeadline() const { return m_deadlineMicros != 0; }
    static int64_t SteadyMicros();
    void Touch();
    void SetError(const std::string& text);
    void ClearError();

    // The error text has its own lock: a sending and a receiving thread may both set it.
    std::mutex m_errorMutex;
    std::string m_errorText;
    std::string m_reason;
    std::atomic<int> m_socket{-1};
    std::atomic<bool> m_blocking{true};
    std::vector<uint8_t> m_sendBuffer;
    std::vector<uint8_t> m_receiveBuffer;
    OrvMutex m_receiveMutex;
    std::atomic<bool> m_connected{false};
    std::atomic<int64_t> m_lastActivity{0};
    OrvMutex m_sendMutex;

    int m_connectTimeoutMs = 0;
    int64_t m_deadlineMicros = 0;
    bool m_timedOut = false;
};
