/*
 * Moves bytes between callers and the peer of one IPv4 TCP socket through two in-memory buffers.
 * Connect, BindAndListen or Attach puts a descriptor into m_socket. SendData then queues bytes and
 * drains the send buffer through SendRaw, while ReceiveData fills the receive buffer that
 * TakeReceived and Read empty. Most methods wipe the previous error first and leave a new text
 * when they fail. The deadline matters in blocking mode alone; in non-blocking mode a transfer
 * that cannot go on reports "would block" and keeps its bytes for the next call.
 */
#include "engine/net/CSocketConnection.h"

#include <functional>

#include "engine/base/Clock.h"
#include "engine/core/MainPrintf.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <new>
#include <thread>

namespace {
// Reading more than this per receive call gains nothing and a huge wanted count must not
// turn into a huge allocation.
constexpr int64_t kMaxChunk = 1 << 20;
// Used when the caller names no amount, as Read does by passing -1.
constexpr int kDefaultChunk = 80;

// Writes to a socket whose peer has gone must fail with EPIPE, not end the process; SSL writes
// go through write(), which MSG_NOSIGNAL does not cover.
void IgnoreSigpipeOnce() {
    // The signal setting belongs to the whole process, so one call serves all connections,
    // whichever thread creates the first.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

std::string ErrnoText(int number) { return std::strerror(number); }
}  // namespace

CSocketConnection::CSocketConnection() {
    IgnoreSigpipeOnce();
    // Gives the activity time a sensible start, so that a new connection does not look idle since
    // 1970.
    Touch();
}

// The socket goes first, then each buffer under its own mutex. The inner scope releases the
// receive mutex before the send mutex is taken, so the two are not nested here.
CSocketConnection::~CSocketConnection() {
    CloseSocket();
    {
        CMutexLock lock(m_receiveMutex);
        m_receiveBuffer.clear();
        m_receiveBuffer.shrink_to_fit();
    }
    CMutexLock lock(m_sendMutex);
    m_sendBuffer.clear();
    m_sendBuffer.shrink_to_fit();
}

void CSocketConnection::SetError(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    m_errorText = text;
}

// Clears the text and the plain reason together, so neither can outlive the operation it belongs
// to.
void CSocketConnection::ClearError() {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    m_errorText.clear();
    m_reason.clear();
}

std::string CSocketConnection::GetErrorText() {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    return m_errorText;
}

std::string CSocketConnection::GetReason() {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    return m_reason;
}

// Expects an errno value. Numbers without a wording of their own fall back to the system's text,
// so the result is not empty for an unlisted error.
std::string CSocketConnection::PlainReason(int err) {
    switch (err) {
    case ECONNREFUSED:
        return "connection refused: nothing listens on that port";
    case ETIMEDOUT:
        return "no answer in time";
    case EHOSTUNREACH:
    case ENETUNREACH:
        return "the host cannot be reached";
    case EADDRINUSE:
        return "the port is taken by another program";
    case EACCES:
        return "permission denied (ports below 1024 need privileges)";
    case EADDRNOTAVAIL:
        return "the address is not one of this machine's";
    default:
        return std::strerror(err);
    }
}

// Stores whole seconds: 2,500,000 microseconds become 2. A clock reading of zero or below is
// stored as 0.
void CSocketConnection::Touch() {
    int64_t wall = CClock::Get().WallMicros();
    m_lastActivity = wall > 0 ? wall / 1000000 : 0;
}

// The steady clock does not jump when the system time is set, so a running timeout is neither cut
// short nor stretched. Its values can be compared with each other but are not dates.
int64_t CSocketConnection::SteadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A negative value becomes 0, which makes Connect use a plain blocking connect without a limit of
// its own.
void CSocketConnection::SetConnectTimeout(int connectMs) { m_connectTimeoutMs = std::max(0, connectMs); }

// Stores an absolute moment, not a duration: 250 ms set at steady time 1,000,000 gives 1,250,000.
// The waits that follow share this one limit until it is set again. Widening to 64 bits before the
// multiplication avoids overflow, which an int would reach above 2,147,483 ms.
void CSocketConnection::SetDeadline(int ioMs) {
    m_deadlineMicros = ioMs > 0 ? SteadyMicros() + int64_t(ioMs) * 1000 : 0;
}

// SendData holds this mutex while it writes, so during a blocking send this call waits as well.
int CSocketConnection::PendingSendLength() {
    CMutexLock lock(m_sendMutex);
    return static_cast<int>(m_sendBuffer.size());
}

int CSocketConnection::ReceivedLength() {
    CMutexLock lock(m_receiveMutex);
    return static_cast<int>(m_receiveBuffer.size());
}

std::string CSocketConnection::FormatSocketError(int socket) {
    // Taken before anything else, because building strings and calling getsockopt may change
    // errno. It is put back at the end, so the caller can still test it.
    const int saved = errno;
    std::string text = " Errno: " + ErrnoText(saved) + " ";
    if (socket < 0) {
        text += " INVALID_SOCKET handle";
    } else {
        int pending = 0;
        socklen_t len = sizeof(pending);
        // Reading SO_ERROR also resets it in the kernel, so a second call for the same failure may
        // show 0 here.
        if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &len) == 0)
            text +=
                " getsockopt: " + std::to_string(pending) + ":" + ErrnoText(pending) + " errno: " + ErrnoText(saved);
        else
            text += " getsockopt: failed errno: " + ErrnoText(errno);
    }
    // The socket layer's last error is errno here.
    text += " WSAGetLastError " + std::to_string(saved) + ":" + ErrnoText(saved);
    errno = saved;
    return text;
}

// Returns a dotted IPv4 address, or an empty string for null, an empty name or a failed lookup. A
// name that is already dotted comes back unchanged without a lookup. Otherwise the first address
// found is used, and the call blocks for as long as the resolver takes, outside the connect
// timeout.
std::string CSocketConnection::ResolveHost(const char* name) {
    if (name == nullptr) return "";
    in_addr addr{};
    if (inet_pton(AF_INET, name, &addr) == 1) return name;
    if (name[0] == '\0') return "";
    addrinfo hints{};
    // Asking for IPv4 alone is what makes the cast of ai_addr to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) return "";
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    const char* ok = inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
    freeaddrinfo(result);
    return ok ? std::string(text) : std::string();
}

// May be called repeatedly; without a socket it returns 0. Both buffers are left as they are, so
// bytes queued before a reconnect are still queued after it.
int CSocketConnection::CloseSocket() {
    int result = 0;
    // The exchange hands the descriptor to a single caller. With a separate read and write, two
    // threads could close the same number twice and hit a descriptor opened in between.
    int s = m_socket.exchange(-1);
    if (s >= 0) {
        // Abortive close: no lingering in TIME_WAIT.
        linger lg{};
        // Lingering switched on with a time of zero means that data the kernel has not delivered
        // yet may be dropped at close.
        lg.l_onoff = 1;
        lg.l_linger = 0;
        setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        shutdown(s, SHUT_RDWR);
        result = close(s);
    }
    m_connected = false;
    return result;
}

// Works on a local descriptor and stores it in m_socket once the connection stands, so other
// methods do not see a half-open socket. Each failure before that point closes the descriptor
// here.
int CSocketConnection::Connect(const char* host, int port) {
    CloseSocket();
    ClearError();
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        SetError("Allocating socket failed. Error: " + FormatSocketError(-1));
        m_connected = false;
        return E_FAIL;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    std::string dotted = ResolveHost(host);
    int rc = -1;
    bool unknownHost = false;
    if (dotted.empty() || inet_pton(AF_INET, dotted.c_str(), &addr.sin_addr) != 1) {
        unknownHost = true;
        // No system call failed on this path, so errno is set by hand to give the common failure
        // branch a number to format. The flag then selects a reason that names the host instead.
        errno = EHOSTUNREACH;
    } else if (m_connectTimeoutMs <= 0) {
        do {
            rc = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        } while (rc != 0 && errno == EINTR);
    } else {
        // Bounded connect: non-blocking connect, then wait for writability.
        int flags = fcntl(s, F_GETFL, 0);
        fcntl(s, F_SETFL, flags | O_NONBLOCK);
        rc = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        // EINPROGRESS means the handshake is still running. Any other error is final and falls
        // through to the failure branch with errno intact.
        if (rc != 0 && errno == EINPROGRESS) {
            const int64_t end = SteadyMicros() + int64_t(m_connectTimeoutMs) * 1000;
            for (;;) {
                int64_t left = end - SteadyMicros();
                if (left <= 0) {
                    errno = ETIMEDOUT;
                    break;
                }
                pollfd pfd{s, POLLOUT, 0};
                // Rounds up to whole milliseconds: 1,500 microseconds left give (1500 + 999) /
                // 1000 = 2. Rounding down would turn the last fraction into a zero timeout and
                // report a timeout too early.
                int pr = poll(&pfd, 1, static_cast<int>((left + 999) / 1000));
                if (pr < 0 && errno == EINTR) continue;
                if (pr <= 0) {
                    if (pr == 0) errno = ETIMEDOUT;
                    break;
                }
                int err = 0;
                socklen_t len = sizeof(err);
                // A refused connection also makes the socket writable, so the poll result alone
                // does not prove success. SO_ERROR tells the two apart, and its number becomes
                // errno for the failure branch.
                getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err == 0)
                    rc = 0;
                else
                    errno = err;
                break;
            }
        }
        if (rc == 0) fcntl(s, F_SETFL, flags);
    }
    if (rc != 0) {
        // Saved first, since the text built next may disturb errno and PlainReason needs the
        // original number.
        const int err = errno;
        SetError("CONNECT problem Error: " + FormatSocketError(s));
        {
            std::lock_guard<std::mutex> lock(m_errorMutex);
            m_reason =
                unknownHost ? "the host name \"" + std::string(host ? host : "") + "\" is not known" : PlainReason(err);
        }
        m_connected = false;
        close(s);
        return E_FAIL;
    }
    m_socket = s;
    m_blocking = true;
    // A failure inside SetBlockingMode has already closed the socket and set the error text, so
    // nothing is left to release here.
    if (SetBlockingMode(false) != 0) return E_FAIL;
    m_connected = true;
    return 0;
}

// Accepts connections on all local IPv4 addresses; BindAndListen serves callers that want a
// particular one.
int CSocketConnection::Listen(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return BindAndListen(addr) == 0 ? 0 : E_FAIL;
}

int CSocketConnection::BindAndListen(const sockaddr_in& address) {
    CloseSocket();
    ClearError();
    // Shared exit for the steps below. It reads errno before any other call can change it, records
    // text and reason, closes the descriptor if there is one and returns E_FAIL, so a step can
    // simply return its result.
    auto fail = [this, &address](int s, const char* what, bool print) {
        const int err = errno;
        std::string text = std::string(what) + FormatSocketError(s);
        SetError(text);
        const std::string reason = PlainReason(err);
        {
            std::lock_guard<std::mutex> lock(m_errorMutex);
            m_reason = reason;
        }
        if (print) {
            MainPrintf("%s\r\n", text.c_str());
            // The text above is the one operators know; this line says it plainly.
            char ip[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &address.sin_addr, ip, sizeof(ip));
            MainPrintf("cannot listen on %s port %d: %s%s\r\n", ip, ntohs(address.sin_port), reason.c_str(),
                       err == EADDRINUSE ? "; choose another port" : "");
        }
        if (s >= 0) close(s);
        m_socket = -1;
        m_connected = false;
        return E_FAIL;
    };
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return fail(-1, "Allocating socket failed. Error: ", true);
    int on = 1;
    // Without this, a restarted server could be refused its port while old connections on it are
    // still in TIME_WAIT. It has to be set before bind.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return fail(s, "Bind failed, Address already in use. Error: ", true);
    int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0 || fcntl(s, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(s, "Blocking mode. Error: ", false);
    m_blocking = true;
    if (listen(s, 5) != 0) return fail(s, "Listen failed. Error: ", true);
    // Stored after listen has succeeded. m_connected stays false, because a listening socket has
    // no peer.
    m_socket = s;
    return 0;
}

// The mode is recorded before the socket is looked at, so m_blocking changes even when there is no
// socket and the call fails. If the kernel refuses the mode, the socket is closed, so an open
// socket does not stay in a mode that m_blocking contradicts.
int CSocketConnection::SetBlockingMode(bool blocking) {
    m_blocking = blocking;
    ClearError();
    int s = m_socket;
    if (s < 0) {
        SetError("SetBlockingMode: Invalid Socket handle");
        return E_FAIL;
    }
    int flags = fcntl(s, F_GETFL, 0);
    int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    // When reading the flags failed, the first test stops here and the value computed from -1 is
    // not applied.
    if (flags < 0 || fcntl(s, F_SETFL, wanted) != 0) {
        SetError("Blocking mode. Error: " + FormatSocketError(s));
        CloseSocket();
        return -1;
    }
    return 0;
}

// Takes ownership of the descriptor and switches it to non-blocking. Passing the socket already
// held does not close it.
int CSocketConnection::Attach(int socket) {
    ClearError();
    if (socket >= 0 && socket != m_socket) {
        // The connection owns at most one socket; a previous one is closed rather than leaked.
        int old = m_socket.exchange(socket);
        if (old >= 0) close(old);
    }
    SetBlockingMode(false);
    int s = m_socket;
    int on = 1;
    // This option alone decides the result. It also fails when no valid socket is held, so
    // attaching a negative descriptor to an empty connection gives E_FAIL.
    int reuse = setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // SO_DEBUG needs privileges; its failure is not the caller's.
    setsockopt(s, SOL_SOCKET, SO_DEBUG, &on, sizeof(on));
    return reuse == 0 ? 0 : E_FAIL;
}

int CSocketConnection::WaitReady(bool forWrite) {
    // Without a deadline the answer is "ready" at once, and the send or recv that follows does the
    // waiting itself.
    if (m_deadlineMicros == 0) return 0;
    for (;;) {
        int64_t left = m_deadlineMicros - SteadyMicros();
        if (left <= 0) return 1;
        pollfd pfd{m_socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
        // Rounded up to whole milliseconds and capped at 2^30 so that it fits an int. If the cap
        // or rounding ends the poll early, the loop measures the remaining time again.
        int pr = poll(&pfd, 1, static_cast<int>(std::min<int64_t>((left + 999) / 1000, 1 << 30)));
        // Error and hang-up conditions also count as ready; the following send or recv then
        // reports the actual error.
        if (pr > 0) return 0;
        if (pr == 0) continue;  // re-checks the deadline
        if (errno != EINTR) return E_FAIL;
    }
}

int64_t CSocketConnection::SendRaw(const void* data, int length) {
    ClearError();
    // Reset for each attempt, because SendData reads it afterwards to decide whether the failure
    // text begins with a timeout.
    m_timedOut = false;
    int s = m_socket;
    if (s < 0) {
        SetError("Invalid Socket Handle");
        m_connected = false;
        return -1;
    }
    const bool bounded = m_blocking && HasDeadline();
    for (;;) {
        if (bounded) {
            int w = WaitReady(true);
            if (w == 1) {
                m_timedOut = true;
                errno = ETIMEDOUT;
                return -1;
            }
            if (w != 0) return -1;
        }
        // With a deadline, even a blocking socket is written with MSG_DONTWAIT. A large send would
        // otherwise wait for room for all its bytes and overrun the deadline; this way it takes
        // what fits and returns that count.
        ssize_t n =
            send(s, data, static_cast<size_t>(std::max(length, 0)), MSG_NOSIGNAL | (bounded ? MSG_DONTWAIT : 0));
        if (n >= 0) return n;
        if (errno == EINTR) {
            std::this_thread::yield();
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // With a deadline, a full kernel buffer leads back to WaitReady. In non-blocking mode
            // it becomes -2 and the caller tries later.
            if (bounded) continue;
            return -2;
        }
        return -1;
    }
}

int CSocketConnection::SendData(const void* data, int length, bool append) {
    CMutexLock lock(m_sendMutex);
    // Checked before anything is queued, so bytes offered without a socket are not kept.
    if (m_socket < 0) {
        SetError("Invalid Socket Handle");
        m_connected = false;
        return E_FAIL;
    }
    return SendBuffered(
        data, length, append, [this](const void* p, int n) { return SendRaw(p, n); },
        [this] { return std::string(m_timedOut ? "Send timed out" : ""); });
}

// The caller must hold m_sendMutex. Suppose 100 bytes are queued and the peer takes 60: 40 stay,
// and if the next write would block the result is 1. New data without append is then refused with
// 3, while a call without data goes on with the 40.
int CSocketConnection::SendBuffered(const void* data, int length, bool append,
                                    const std::function<int64_t(const void*, int)>& write,
                                    const std::function<std::string()>& failure) {
    const bool haveNew = data != nullptr && length > 0;
    if (!m_sendBuffer.empty() && haveNew && !append) return 3;
    if (m_sendBuffer.empty() && !haveNew) return 2;
    if (haveNew) {
        // If memory runs out here, the insert leaves the bytes already pending untouched, so they
        // can still be sent.
        try {
            const auto* bytes = static_cast<const uint8_t*>(data);
            m_sendBuffer.insert(m_sendBuffer.end(), bytes, bytes + length);
        } catch (const std::bad_alloc&) {
            SetError("Out of memory");
            return E_FAIL;
        }
    }
    Touch();
    while (!m_sendBuffer.empty()) {
        // A failed write is retried later with the same bytes, so the buffer stays as it is.
        int64_t sent = write(m_sendBuffer.data(), static_cast<int>(m_sendBuffer.size()));
        if (sent == -2) return 1;
        if (sent < 0) {
            SetError(failure() + FormatSocketError(m_socket));
            m_connected = false;
            return E_FAIL;
        }
        // The buffer is not empty here, so a count of zero means no progress, and the loop would
        // never end without this exit.
        if (sent == 0) {
            SetError("Connection closed by foreign host");
            m_connected = false;
            return E_FAIL;
        }
        m_sendBuffer.erase(m_sendBuffer.begin(), m_sendBuffer.begin() + sent);
    }
    return 0;
}

// Passing no data makes SendBuffered continue with the pending bytes, or return 2 when there are
// none.
int CSocketConnection::FlushSend() { return SendData(nullptr, 0, false); }

int CSocketConnection::ReceiveData(int64_t wanted) {
    CMutexLock lock(m_sendMutex);
    ClearError();
    int s = m_socket;
    if (s < 0) {
        SetError("Invalid Socket Handle");
        return E_FAIL;
    }
    // The size of one read: 5 gives 5, 0 gives 80, and 3,000,000 is cut to 1,048,576.
    const int64_t chunk = wanted > 0 ? std::min(wanted, kMaxChunk) : kDefaultChunk;
    std::vector<uint8_t> buffer(static_cast<size_t>(chunk));
    for (;;) {
        const bool blocking = m_blocking;
        if (blocking && HasDeadline()) {
            int w = WaitReady(false);
            if (w == 1) {
                SetError("Receive timed out");
                m_connected = false;
                return E_FAIL;
            }
            if (w != 0) {
                SetError(FormatSocketError(s));
                m_connected = false;
                return E_FAIL;
            }
        }
        ssize_t n = recv(s, buffer.data(), buffer.size(), (blocking && HasDeadline()) ? MSG_DONTWAIT : 0);
        if (n < 0) {
            if (errno == EINTR) {
                std::this_thread::yield();
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (blocking && HasDeadline()) continue;
                // Can follow successful reads. With 160 bytes waiting and a chunk of 80, two full
                // reads are stored and the third finds nothing, so 1 is returned although the
                // buffer grew.
                return 1;
            }
            SetError(FormatSocketError(s));
            m_connected = false;
            return E_FAIL;
        }
        // The peer has closed its side in order; the chunk is at least one byte, so zero cannot
        // mean an empty request. Bytes received earlier stay in the buffer.
        if (n == 0) {
            SetError("Socket Closed ");
            m_connected = false;
            return E_FAIL;
        }
        AppendReceived(buffer.data(), n);
        // A short read means the kernel had no more for now. After a full chunk a non-blocking
        // socket is read again, so more than wanted may arrive; a blocking one stops, since
        // another read could hang.
        if (n < chunk || blocking) return 0;
    }
}

// Null data or a count of zero or less adds nothing but still counts as activity. If memory runs
// out, everything received so far is dropped as well.
int CSocketConnection::AppendReceived(const void* data, int64_t n) {
    ClearError();
    CMutexLock lock(m_receiveMutex);
    Touch();
    if (data == nullptr || n <= 0) return 0;
    try {
        const auto* bytes = static_cast<const uint8_t*>(data);
        m_receiveBuffer.insert(m_receiveBuffer.end(), bytes, bytes + n);
    } catch (const std::bad_alloc&) {
        m_receiveBuffer.clear();
        m_receiveBuffer.shrink_to_fit();
        return E_FAIL;
    }
    return 0;
}

// All or nothing: asking for 10 bytes with 7 buffered returns 1 and removes none. With peek the
// bytes stay for the next call, and a null destination without peek discards them. A negative
// count also gives 1, which Read has to catch.
int CSocketConnection::TakeReceived(void* destination, int64_t n, bool peek) {
    ClearError();
    if (m_socket < 0) return E_FAIL;
    CMutexLock lock(m_receiveMutex);
    if (n < 0 || static_cast<int64_t>(m_receiveBuffer.size()) < n) return 1;
    Touch();
    if (destination != nullptr && n > 0) std::memcpy(destination, m_receiveBuffer.data(), static_cast<size_t>(n));
    if (!peek) m_receiveBuffer.erase(m_receiveBuffer.begin(), m_receiveBuffer.begin() + n);
    return 0;
}

// In non-blocking mode this looks at the buffer once and does not touch the network, so
// ReceiveData must have been called before. In blocking mode it receives until n bytes are there.
int CSocketConnection::Read(void* destination, int64_t n, bool peek) {
    ClearError();
    if (m_socket < 0) {
        SetError("Invalid Socket Handle");
        return E_FAIL;
    }
    if (!m_blocking) return TakeReceived(destination, n, peek);
    for (;;) {
        int r = TakeReceived(destination, n, peek);
        if (r != 1) return 0;
        // TakeReceived answers 1 to a negative count however much arrives, so without this test
        // the loop would go on receiving.
        if (n < 0) return E_FAIL;
        if (ReceiveData(-1) == E_FAIL) {
            // Whatever arrived before the failure goes to the caller.
            CMutexLock lock(m_receiveMutex);
            // Copies at most n bytes and leaves them in the buffer. The result does not tell how
            // many were copied; ReceivedLength shows what is buffered.
            if (destination != nullptr && !m_receiveBuffer.empty() && n > 0)
                std::memcpy(destination, m_receiveBuffer.data(),
                            std::min<size_t>(m_receiveBuffer.size(), static_cast<size_t>(n)));
            m_connected = false;
            return E_FAIL;
        }
    }
}
