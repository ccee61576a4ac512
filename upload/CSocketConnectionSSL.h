#pragma once
#include "engine/net/CSocketConnection.h"
#include "upload/SslContextHolder.h"

typedef struct ssl_st SSL;

// A connection that runs TLS over its socket when it is given a context, and is the plain TCP
// connection when it is not. As a client, Connect runs the handshake and verifies the server's
// certificate and host name against the context's trust store. Built for an accepted socket
// (Attach) with a context, the first transfer runs the server side of the handshake.
//
// In blocking mode every TLS wait (handshake, WANT_READ, WANT_WRITE) waits for the socket's
// readiness within the deadline (SetConnectTimeout, SetDeadline); the socket itself is kept
// non-blocking underneath so that no OpenSSL call can hang.
class CSocketConnectionSSL : public virtual CSocketConnection {
public:
    explicit CSocketConnectionSSL(SslContextHolder* holder = nullptr);
    ~CSocketConnectionSSL() override;

    int ReceiveData(int64_t wanted) override;
    int FlushSend() override;
    int Connect(const char* host, int port) override;
    int SendData(const void* data, int length, bool append) override;

    // The server side of the handshake: 0 done, 1 try again later, E_FAIL.
    int Accept();

    static const char* SslErrorName(int code);
    // Frees the context (OpenSSL 3 needs no process-wide clean-up) and clears the holder.
    static void ReleaseSslContext(SslContextHolder* holder);

    bool HasSsl() const { return m_ssl != nullptr; }

private:
    static SSL* ssl_newConnection(int socket, SslContextHolder* holder);
    int64_t SslWrite(const void* data, int length);
    int SslReceive(int64_t wanted);
    // Waits for readability or writability within the current limit; false when it passed.
    bool WaitFor(bool forWrite, int64_t deadlineMicros);
    void KeepSocketNonBlocking();
    std::string SslFailure(int code);

    SSL* m_ssl = nullptr;
    bool m_sslInUse = true;
    SslContextHolder* m_holder = nullptr;
    bool m_acceptPending = false;
    int m_lastSslError = 0;
};
