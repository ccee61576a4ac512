/*
 * Runs TLS over the socket of the base connection, or leaves transfers to the base class when
 * there is no context. As a client, Connect opens the TCP connection and finishes the handshake
 * before it returns; for an accepted socket, m_acceptPending makes the first transfers drive
 * Accept until the handshake is done. Sends go through the base's SendBuffered with SslWrite as
 * the writer, and receives append to the base's buffer. Each OpenSSL call is preceded by
 * ERR_clear_error, because SSL_get_error and the failure texts read the thread's error queue.
 */
#include "upload/CSocketConnectionSSL.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <thread>
#include <vector>

namespace {
constexpr int kSslReadSize = 8000;
// Caps the buffer allocated for one receive, however much the caller asks for.
constexpr int64_t kMaxRead = 1 << 20;

// The most specific reason OpenSSL queued for the last failure, or "".
std::string OpenSslReason() {
    // Peeking leaves the entry in the queue, so an old failure would show up here again if the
    // queue were not cleared before the next SSL call.
    unsigned long code = ERR_peek_last_error();
    if (code == 0) return "";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    return buf;
}
}  // namespace

CSocketConnectionSSL::CSocketConnectionSSL(SslContextHolder* holder)
    : m_holder(holder), m_acceptPending(holder != nullptr && holder->context != nullptr) {
    // A holder without a context counts as no holder, so the later tests of m_holder alone are
    // enough to choose between TLS and plain TCP.
    if (m_holder && !m_holder->context) m_holder = nullptr;
}

CSocketConnectionSSL::~CSocketConnectionSSL() {
    if (m_ssl) SSL_free(m_ssl);
    m_ssl = nullptr;
}

const char* CSocketConnectionSSL::SslErrorName(int code) {
    switch (code) {
    case SSL_ERROR_NONE:
        return "SSL_ERROR_NONE\n";
    case SSL_ERROR_SSL:
        return "SSL_ERROR_SSL";
    case SSL_ERROR_WANT_READ:
        return "SSL_ERROR_WANT_READ";
    case SSL_ERROR_WANT_WRITE:
        return "SSL_ERROR_WANT_WRITE";
    case SSL_ERROR_WANT_X509_LOOKUP:
        return "SSL_ERROR_WANT_X509_LOOKUP";
    case SSL_ERROR_SYSCALL:
        return "SSL_ERROR_SYSCALL";
    case SSL_ERROR_ZERO_RETURN:
        return "SSL_ERROR_ZERO_RETURN";
    case SSL_ERROR_WANT_CONNECT:
        return "SSL_ERROR_WANT_CONNECT";
    case SSL_ERROR_WANT_ACCEPT:
        return "SSL_ERROR_WANT_ACCEPT";
    default:
        return "SSL_ERROR_UNKNOWN";
    }
}

void CSocketConnectionSSL::ReleaseSslContext(SslContextHolder* holder) {
    if (holder == nullptr) return;
    if (holder->context) SSL_CTX_free(holder->context);
    holder->context = nullptr;
    holder->text.clear();
}

SSL* CSocketConnectionSSL::ssl_newConnection(int socket, SslContextHolder* holder) {
    if (holder == nullptr || holder->context == nullptr || socket < 0) return nullptr;
    // BIO_NOCLOSE leaves the descriptor with the base connection: SSL_free releases the BIO but
    // does not close the socket.
    BIO* bio = BIO_new_socket(socket, BIO_NOCLOSE);
    if (bio == nullptr) return nullptr;
    SSL* ssl = SSL_new(holder->context);
    if (ssl == nullptr) {
        BIO_free(bio);
        return nullptr;
    }
    // From here the SSL object owns the BIO; before this call a failure has to free it separately.
    SSL_set_bio(ssl, bio, bio);
    return ssl;
}

std::string CSocketConnectionSSL::SslFailure(int code) {
    std::string text = std::string("SSL Error : ") + SslErrorName(code);
    if (code == SSL_ERROR_SSL && m_ssl) {
        // A rejected certificate otherwise appears only as a general handshake failure; the verify
        // result says what was wrong with it.
        long verify = SSL_get_verify_result(m_ssl);
        if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    }
    std::string reason = OpenSslReason();
    if (!reason.empty()) text += " " + reason;
    return text;
}

void CSocketConnectionSSL::KeepSocketNonBlocking() {
    int s = m_socket;
    if (s < 0) return;
    int flags = fcntl(s, F_GETFL, 0);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(s, F_SETFL, flags | O_NONBLOCK);
}

// A deadline of 0 waits without limit. A timeout or an interrupting signal goes round the loop
// again, where the time left is worked out afresh.
bool CSocketConnectionSSL::WaitFor(bool forWrite, int64_t deadlineMicros) {
    for (;;) {
        int timeout = -1;
        if (deadlineMicros != 0) {
            int64_t left = deadlineMicros - SteadyMicros();
            if (left <= 0) return false;
            // Rounded up to whole milliseconds: 1500 microseconds left give 2, and 1 gives 1.
            // Rounding down would turn the last fraction into a timeout of 0 and make the loop
            // spin.
            timeout = static_cast<int>(std::min<int64_t>((left + 999) / 1000, 1 << 30));
        }
        pollfd pfd{m_socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
        int pr = poll(&pfd, 1, timeout);
        // An error or hang-up on the socket also counts as ready; the SSL call that follows then
        // reports it.
        if (pr > 0) return true;
        if (pr < 0 && errno != EINTR) return false;
    }
}

int CSocketConnectionSSL::Connect(const char* host, int port) {
    if (m_ssl) {
        // A new connection never reuses the state of the previous one.
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (CSocketConnection::Connect(host, port) != 0) return E_FAIL;
    if (SetBlockingMode(false) != 0) return E_FAIL;
    if (m_holder) {
        m_sslInUse = true;
        m_ssl = ssl_newConnection(m_socket, m_holder);
        if (m_ssl == nullptr) {
            SetError("SSL Error ssl_newConnection: ");
            CloseSocket();
            return E_FAIL;
        }
        // The server must prove it is the host we asked for.
        SSL_set_verify(m_ssl, SSL_VERIFY_PEER, nullptr);
        in_addr ip{};
        // An IPv4 literal is matched against the certificate's IP entries and sends no server
        // name, since that TLS extension carries only host names. Other text is used both as the
        // server name and for the host check.
        if (host && inet_pton(AF_INET, host, &ip) == 1) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), host);
        } else if (host) {
            SSL_set_tlsext_host_name(m_ssl, host);
            SSL_set1_host(m_ssl, host);
        }
        // The connect timeout starts afresh once TCP is connected: 10000 ms allow 10,000,000
        // microseconds for the handshake alone. Without one, the connection's general deadline
        // applies.
        const int64_t deadline =
            m_connectTimeoutMs > 0 ? SteadyMicros() + int64_t(m_connectTimeoutMs) * 1000 : m_deadlineMicros;
        for (;;) {
            ERR_clear_error();
            int r = SSL_connect(m_ssl);
            if (r == 1) break;
            int e = SSL_get_error(m_ssl, r);
            bool waited = true;
            if (e == SSL_ERROR_WANT_READ)
                waited = WaitFor(false, deadline);
            else if (e == SSL_ERROR_WANT_WRITE)
                waited = WaitFor(true, deadline);
            else if (e == SSL_ERROR_NONE)
                std::this_thread::yield();
            else {
                SetError(SslFailure(e));
                CloseSocket();
                return E_FAIL;
            }
            if (!waited) {
                SetError(std::string("SSL Error : ") + SslErrorName(e) + " (handshake timed out)");
                CloseSocket();
                return E_FAIL;
            }
        }
    }
    // The client handshake is over, so the first transfer must not start the server side of one.
    m_acceptPending = false;
    return 0;
}

int CSocketConnectionSSL::Accept() {
    ClearError();
    if (m_holder && m_sslInUse) {
        if (m_ssl == nullptr) {
            m_ssl = ssl_newConnection(m_socket, m_holder);
            if (m_ssl == nullptr) {
                SetError("SSL Error ssl_newConnection: ");
                return E_FAIL;
            }
        }
        KeepSocketNonBlocking();
        ERR_clear_error();
        int r = SSL_accept(m_ssl);
        if (r != 1) {
            int e = SSL_get_error(m_ssl, r);
            // The handshake's progress stays in m_ssl and m_acceptPending stays set, so the next
            // call continues where this one stopped.
            if (e == SSL_ERROR_NONE || e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 1;
            SetError(SslFailure(e));
            return E_FAIL;
        }
    }
    m_acceptPending = false;
    return 0;
}

// Returns the bytes written, -2 when a non-blocking send would have to wait, or another negative
// value on failure. m_timedOut and m_lastSslError keep the cause for the error text SendData
// builds.
int64_t CSocketConnectionSSL::SslWrite(const void* data, int length) {
    ClearError();
    m_timedOut = false;
    m_lastSslError = 0;
    if (m_socket < 0) {
        SetError("Invalid Socket Handle");
        return -1;
    }
    KeepSocketNonBlocking();
    for (;;) {
        ERR_clear_error();
        // A retry after a wait passes the same pointer and length, as OpenSSL requires for a write
        // it could not finish.
        int r = SSL_write(m_ssl, data, length);
        if (r > 0) return r;
        int e = SSL_get_error(m_ssl, r);
        m_lastSslError = e;
        if (e == SSL_ERROR_WANT_READ || (e == SSL_ERROR_WANT_WRITE && m_blocking)) {
            // Try again once the socket is ready, within the deadline.
            if (!WaitFor(e == SSL_ERROR_WANT_WRITE, m_deadlineMicros)) {
                m_timedOut = true;
                return -1;
            }
            continue;
        }
        if (e == SSL_ERROR_WANT_WRITE) return -2;
        // SSL_ERROR_SSL, SYSCALL, ZERO_RETURN and the rest: the connection is unusable.
        return r < 0 ? r : -1;
    }
}

int CSocketConnectionSSL::SendData(const void* data, int length, bool append) {
    CMutexLock lock(m_sendMutex);
    if (m_socket < 0) {
        SetError("Invalid Socket Handle");
        m_connected = false;
        return E_FAIL;
    }
    if (m_acceptPending) {
        int a = Accept();
        // Until the handshake is done the caller gets Accept's 1 or E_FAIL and none of its data
        // has been taken, so it has to send it again.
        if (a != 0) return a;
    }
    const bool viaSsl = m_ssl != nullptr && m_sslInUse;
    if (!viaSsl) {
        lock.Release();
        return CSocketConnection::SendData(data, length, append);
    }
    return SendBuffered(
        data, length, append, [this](const void* p, int n) { return SslWrite(p, n); },
        [this] { return m_timedOut ? std::string("Send timed out") : SslFailure(m_lastSslError); });
}

// Going through SendData lets a flush continue a pending handshake and use the same TLS or plain
// path as the data.
int CSocketConnectionSSL::FlushSend() { return SendData(nullptr, 0, false); }

int CSocketConnectionSSL::ReceiveData(int64_t wanted) {
    CMutexLock lock(m_sendMutex);
    ClearError();
    if (m_socket < 0) {
        SetError("Invalid Socket Handle");
        return E_FAIL;
    }
    // Even the call that completes the handshake returns without reading, so a result of 0 here
    // does not mean that data arrived.
    if (m_acceptPending) return Accept();
    if (m_ssl && m_sslInUse) return SslReceive(wanted);
    lock.Release();
    return CSocketConnection::ReceiveData(wanted);
}

// Returns 0 after data was appended, 1 when a non-blocking read finds nothing more, and E_FAIL at
// a timeout or a lost connection. Full reads made before a 1 are already appended.
int CSocketConnectionSSL::SslReceive(int64_t wanted) {
    int64_t readSize = wanted > 0 ? std::min(wanted, kMaxRead) : kSslReadSize;
    if (wanted <= 0) wanted = 0;
    std::vector<uint8_t> buffer(static_cast<size_t>(readSize));
    int64_t total = 0;
    KeepSocketNonBlocking();
    for (;;) {
        ERR_clear_error();
        int r = SSL_read(m_ssl, buffer.data(), static_cast<int>(readSize));
        if (r > 0) {
            AppendReceived(buffer.data(), r);
            total += r;
            // A short read ends the call even in blocking mode. One SSL_read yields at most one
            // TLS record of 16384 bytes, so asking for 100000 can return 0 with far less, and a
            // caller needing an exact amount must call again.
            if (r < readSize) return 0;
            if (m_blocking && total >= wanted) return 0;
            continue;
        }
        int e = SSL_get_error(m_ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (e == SSL_ERROR_WANT_READ && !m_blocking) return 1;
            if (!WaitFor(e == SSL_ERROR_WANT_WRITE, m_deadlineMicros)) {
                SetError("Receive timed out");
                m_connected = false;
                return E_FAIL;
            }
            continue;
        }
        // A peer that closes (ZERO_RETURN, or EOF as SSL_ERROR_SSL) or breaks the stream ends
        // the connection; there is nothing to wait for.
        SetError(SslFailure(e) + FormatSocketError(m_socket) + (e == SSL_ERROR_ZERO_RETURN ? " Socket Closed " : ""));
        m_connected = false;
        return E_FAIL;
    }
}
