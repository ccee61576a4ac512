/*
 * Plays the server end of a length-prefixed frame protocol over TCP, with or without TLS, so that
 * tests can drive a client against it. One background thread takes connections one after another:
 * it reads a frame, parses it, may store its chunk, records it and then answers as the chosen mode
 * says. Test threads steer the replies and read the recorded frames through state under one mutex,
 * and a single condition variable wakes both sides. Blocking steps run in short slices or wait on
 * that variable, which lets Stop end the thread and join it.
 */
#include "testsupport/CLiveServerStandIn.h"

#include "engine/base/ByteOrder.h"
#include "upload/CommunicationTypes.h"
#include "testsupport/WaitFor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {
// A client that sends nothing for this long is dropped.
constexpr int kIdleLimitMs = 10000;
// Serves as the accept poll timeout and as the socket timeouts, so it bounds how late a raised
// stop flag is noticed. Keep it below 1000, because the Channel constructor puts it all into
// tv_usec, which must stay under one second.
constexpr int kSliceMs = 50;
// Chunks can be larger than what the client accepts in replies.
constexpr uint32_t kMaxFrame = 64u << 20;

// Makes client text usable as one part of a file name. Dots and slashes become underscores too, so
// "../x" gives "___x" and cannot leave the folder. Empty text becomes "stream", and longer text is
// cut to 64 characters.
std::string SafeName(const std::string& name) {
    std::string out;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        out += ok ? c : '_';
    }
    return out.empty() ? "stream" : out.substr(0, 64);
}

const char* TypeName(uint32_t type) {
    switch (type) {
    case COMM_LIVE_STREAM_ID:
        return "LIVE_STREAM_ID";
    case COMM_LIVE_GET_STREAM_ID:
        return "LIVE_GET_STREAM_ID";
    case COMM_ERROR:
        return "ERROR";
    case COMM_LIVE_FILE:
        return "LIVE_FILE";
    case COMM_LIVE_CLOSE:
        return "LIVE_CLOSE";
    default:
        return "UNKNOWN";
    }
}

// Reads fields of a received body; every count is checked against what is left.
class BodyReader {
public:
    // Keeps a reference, so the body must outlive the reader. The start must not exceed the body
    // size: the checks subtract m_pos from the size, and an unsigned wrap would let every read
    // pass.
    BodyReader(const std::vector<uint8_t>& body, size_t start) : m_body(body), m_pos(start) {}
    bool Int(int32_t& v) {
        if (m_body.size() - m_pos < 4) return false;
        v = static_cast<int32_t>(GetBE32(m_body.data() + m_pos));
        m_pos += 4;
        return true;
    }
    bool Bytes(std::vector<uint8_t>& out, uint32_t n) {
        if (m_body.size() - m_pos < n) return false;
        out.assign(m_body.begin() + static_cast<long>(m_pos), m_body.begin() + static_cast<long>(m_pos + n));
        m_pos += n;
        return true;
    }
    bool String(std::string& s) {
        int32_t n = 0;
        std::vector<uint8_t> bytes;
        // The sign is tested before the cast, since a length of -1 would otherwise turn into
        // 4294967295.
        if (!Int(n) || n < 0 || !Bytes(bytes, static_cast<uint32_t>(n))) return false;
        s.assign(bytes.begin(), bytes.end());
        return true;
    }
    bool AtEnd() const { return m_pos == m_body.size(); }

private:
    const std::vector<uint8_t>& m_body;
    size_t m_pos;
};

// The length word counts itself and the type word, hence the 8. An id reply has 4 bytes of fields
// and so announces 12, the same rule Serve applies to what it receives.
std::vector<uint8_t> MakeFrame(uint32_t type, const std::vector<uint8_t>& fields) {
    std::vector<uint8_t> f;
    AppendBE32(f, static_cast<uint32_t>(fields.size() + 8));
    AppendBE32(f, type);
    f.insert(f.end(), fields.begin(), fields.end());
    return f;
}

std::vector<uint8_t> IdFrame(int32_t id) {
    std::vector<uint8_t> fields;
    AppendBE32(fields, static_cast<uint32_t>(id));
    return MakeFrame(COMM_LIVE_STREAM_ID, fields);
}

// The fields are the code, the text length and the text without a terminator. For "chunk refused"
// that is 4 + 4 + 13 = 21 bytes, so the frame announces 29.
std::vector<uint8_t> ErrorFrame(int32_t code, const std::string& text) {
    std::vector<uint8_t> fields;
    AppendBE32(fields, static_cast<uint32_t>(code));
    AppendBE32(fields, static_cast<uint32_t>(text.size()));
    fields.insert(fields.end(), text.begin(), text.end());
    return MakeFrame(COMM_ERROR, fields);
}
}  // namespace

// One accepted connection, plain or TLS, read in short slices so that Stop is seen.
class CLiveServerStandIn::Channel {
public:
    Channel(int fd, const std::atomic<bool>& stop) : m_fd(fd), m_stop(stop) {
        timeval tv{0, kSliceMs * 1000};
        // With these timeouts a blocked call returns after one slice, and the loops below get to
        // look at the stop flag and the idle limit again.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }
    // Frees the TLS session even after a failed handshake, but leaves the descriptor to Run, which
    // closes it after Serve has returned. SSL_shutdown therefore still has an open socket for its
    // closing alert.
    ~Channel() {
        if (m_ssl) {
            SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
        }
    }
    // The server side of the handshake; false when the peer does not speak TLS.
    bool AcceptTls(SSL_CTX* ctx, std::string& why) {
        m_ssl = SSL_new(ctx);
        if (!m_ssl || SSL_set_fd(m_ssl, m_fd) != 1) {
            why = "SSL_new failed";
            return false;
        }
        // Set once and not renewed, so the idle limit covers the handshake as a whole.
        auto start = std::chrono::steady_clock::now();
        for (;;) {
            // SSL_get_error also looks at the thread's error queue, so an old entry left there
            // could make a plain retry look like a fatal error.
            ERR_clear_error();
            int r = SSL_accept(m_ssl);
            if (r == 1) return true;
            int e = SSL_get_error(m_ssl, r);
            if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && !m_stop && !IdleSince(start)) continue;
            // This text stays when OpenSSL has queued no error, for example when Stop or the time
            // limit ended the loop.
            char buf[256] = "handshake failed";
            if (unsigned long code = ERR_peek_error()) ERR_error_string_n(code, buf, sizeof(buf));
            why = buf;
            return false;
        }
    }
    // Reads exactly n bytes; false at end of stream, error, idle limit or Stop.
    bool ReadExact(uint8_t* out, size_t n, bool& cleanEnd) {
        cleanEnd = false;
        size_t done = 0;
        auto start = std::chrono::steady_clock::now();
        while (done < n) {
            if (m_stop || IdleSince(start)) return false;
            long got;
            if (m_ssl) {
                ERR_clear_error();
                // SSL_read takes an int, so one call asks for at most 1 MiB and the loop collects
                // the rest.
                int r = SSL_read(m_ssl, out + done, static_cast<int>(std::min<size_t>(n - done, 1 << 20)));
                if (r <= 0) {
                    int e = SSL_get_error(m_ssl, r);
                    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
                    // Only an orderly close before the first byte counts as clean. Serve uses this
                    // to log "closed" at a frame boundary and "ended" otherwise.
                    cleanEnd = done == 0 && e == SSL_ERROR_ZERO_RETURN;
                    return false;
                }
                got = r;
            } else {
                got = recv(m_fd, out + done, n - done, 0);
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
                if (got <= 0) {
                    cleanEnd = done == 0 && got == 0;
                    return false;
                }
            }
            done += static_cast<size_t>(got);
            // Each received piece restarts the idle clock, so a large chunk may take longer than
            // the limit in total as long as no single gap does.
            start = std::chrono::steady_clock::now();
        }
        return true;
    }
    // Sends everything or returns false. The clock is not restarted on progress here, so the limit
    // applies to the whole reply.
    bool WriteAll(const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        auto start = std::chrono::steady_clock::now();
        while (done < bytes.size()) {
            if (m_stop || IdleSince(start)) return false;
            long put;
            if (m_ssl) {
                ERR_clear_error();
                // After a retry result done is unchanged, so the same pointer and length are
                // passed again, as OpenSSL expects of a repeated write.
                int r = SSL_write(m_ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
                if (r <= 0) {
                    int e = SSL_get_error(m_ssl, r);
                    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
                    return false;
                }
                put = r;
            } else {
                // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise
                // SIGPIPE and could end the test process; with it the call just fails.
                put = send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
                if (put <= 0) return false;
            }
            done += static_cast<size_t>(put);
        }
        return true;
    }

private:
    static bool IdleSince(std::chrono::steady_clock::time_point start) {
        return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kIdleLimitMs);
    }
    int m_fd;
    const std::atomic<bool>& m_stop;
    SSL* m_ssl = nullptr;
};

CLiveServerStandIn::CLiveServerStandIn() = default;

CLiveServerStandIn::~CLiveServerStandIn() {
    // The thread must be joined first, because Serve uses the TLS context.
    Stop();
    if (m_tls) SSL_CTX_free(m_tls);
}

// Takes its own reference, so the caller keeps its own; null switches back to plain TCP. No lock
// is taken and the server thread reads m_tls, so call this while the server is stopped.
void CLiveServerStandIn::SetTlsContext(SSL_CTX* context) {
    // Counting up before freeing matters when the same context is set again: the other order could
    // drop its last reference.
    if (context) SSL_CTX_up_ref(context);
    if (m_tls) SSL_CTX_free(m_tls);
    m_tls = context;
}

void CLiveServerStandIn::SetMode(Mode mode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mode = mode;
}

void CLiveServerStandIn::SetRawReply(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rawReply = std::move(bytes);
}

// Makes later answers wait in Answer until Release or Stop. Nothing waits for the flag to become
// true, so no notification is needed.
void CLiveServerStandIn::Hold() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held = true;
}

void CLiveServerStandIn::Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held = false;
    m_changed.notify_all();
}

bool CLiveServerStandIn::Start(const std::string& address, int port) {
    Stop();
    // Must follow the Stop call above, which raises the flag; left raised, Run would return at
    // once.
    m_stop = false;
    m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) return false;
    int on = 1;
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        bind(m_listenFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(m_listenFd, 16) != 0) {
        close(m_listenFd);
        // Back to -1, so that a later Stop does not close a descriptor number that may by then
        // belong to something else.
        m_listenFd = -1;
        return false;
    }
    socklen_t len = sizeof(a);
    // Port 0 lets the system choose a free port, so the real number is read back from the socket.
    getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    Log("listening on " + address + ":" + std::to_string(m_port) + (m_tls ? " (TLS)" : ""));
    m_thread = std::thread([this] { Run(); });
    return true;
}

void CLiveServerStandIn::Stop() {
    m_stop = true;
    {
        // The flag is raised without the lock, so taking it here closes the gap between a waiter's
        // test of its condition and its sleep. Without it the notification could be lost and the
        // join would hang on a held answer.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_changed.notify_all();
    }
    // The listening socket is closed only after the join, because Run polls it until it leaves its
    // loop.
    if (m_thread.joinable()) m_thread.join();
    if (m_listenFd >= 0) close(m_listenFd);
    m_listenFd = -1;
}

std::vector<CLiveServerStandIn::Frame> CLiveServerStandIn::Frames() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
}

bool CLiveServerStandIn::WaitForFrames(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(EventWaitMs(timeoutMs)),
                              [&] { return m_frames.size() >= count; });
}

// True once the server thread is parked in a held answer. Answer also raises the count when
// nothing is held, but lowers it again without giving up the mutex, so that brief value is not
// seen here.
bool CLiveServerStandIn::WaitForHeldAnswer(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(EventWaitMs(timeoutMs)),
                              [&] { return m_waitingInHold > 0; });
}

// Called with the mutex free, so a logger may call Frames. It mostly runs on the server thread and
// so must not call Stop, which would make the thread join itself.
void CLiveServerStandIn::Log(const std::string& line) {
    if (m_logger) m_logger(line);
}

void CLiveServerStandIn::Run() {
    while (!m_stop) {
        pollfd pfd{m_listenFd, POLLIN, 0};
        // A timeout and an interrupted poll both lead back to the stop check.
        if (poll(&pfd, 1, kSliceMs) <= 0) continue;
        int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Serve(fd);
        close(fd);
    }
}

// Returns the path, or an empty string when no folder is set or the write failed. The first chunk
// with name "cam", stream id 3 and sequence "7" becomes 000001_cam_3_7.chunk; the running number
// keeps a repeated sequence from overwriting the earlier file.
std::string CLiveServerStandIn::StoreChunk(const Frame& frame) {
    if (m_folder.empty()) return "";
    char name[64];
    std::snprintf(name, sizeof(name), "%06d", ++m_stored);
    std::string path = m_folder + "/" + name + "_" + SafeName(frame.texts.size() > 1 ? frame.texts[1] : "") + "_" +
                       std::to_string(frame.streamId) + "_" + SafeName(frame.texts.empty() ? "" : frame.texts[0]) +
                       ".chunk";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(frame.data.data()), static_cast<std::streamsize>(frame.data.size()));
    return out ? path : "";
}

void CLiveServerStandIn::Serve(int fd) {
    const int number = ++m_connections;
    Log("connection " + std::to_string(number) + " accepted");
    Channel channel(fd, m_stop);
    if (m_tls) {
        std::string why;
        if (!channel.AcceptTls(m_tls, why)) {
            Log("connection " + std::to_string(number) + ": TLS handshake failed: " + why);
            return;
        }
    }
    for (;;) {
        uint8_t word[4];
        bool cleanEnd = false;
        if (!channel.ReadExact(word, 4, cleanEnd)) {
            Log("connection " + std::to_string(number) + (cleanEnd ? " closed" : " ended"));
            return;
        }
        const uint32_t length = GetBE32(word);
        // Eight is the length word plus the type word. This guarantees a body of at least 4 bytes
        // for the type read below, and the upper bound is checked before memory is allocated.
        if (length < 8 || length > kMaxFrame) {
            Log("connection " + std::to_string(number) + ": bad frame length " + std::to_string(length));
            return;
        }
        std::vector<uint8_t> body(length - 4);
        if (!channel.ReadExact(body.data(), body.size(), cleanEnd)) {
            Log("connection " + std::to_string(number) + ": frame cut short");
            return;
        }
        Frame frame;
        frame.connection = number;
        frame.type = GetBE32(body.data());
        BodyReader in(body, 4);
        bool ok = true;
        std::ostringstream line;
        line << "connection " << number << ": frame " << TypeName(frame.type) << " length " << length;
        switch (frame.type) {
        // Carries one or more strings up to the end of the body. The first is pushed even if
        // reading it failed, but such a frame is dropped as malformed before it is recorded.
        case COMM_LIVE_GET_STREAM_ID: {
            std::string s;
            ok = in.String(s);
            frame.texts.push_back(s);
            while (ok && !in.AtEnd() && (ok = in.String(s))) frame.texts.push_back(s);
            if (ok) line << " name \"" << frame.texts[0] << "\"";
            break;
        }
        // Layout: stream id, five strings, the counted data and an optional sixth string. Storing
        // waits until all of it has parsed, so a malformed frame leaves no file and texts[0] and
        // texts[1] exist.
        case COMM_LIVE_FILE: {
            int32_t n = 0;
            ok = in.Int(frame.streamId);
            for (int i = 0; ok && i < 5; ++i) {
                std::string s;
                ok = in.String(s);
                frame.texts.push_back(s);
            }
            ok = ok && in.Int(n) && n >= 0 && in.Bytes(frame.data, static_cast<uint32_t>(n));
            if (ok && !in.AtEnd()) {
                std::string s;
                ok = in.String(s);
                frame.texts.push_back(s);
            }
            if (ok) {
                frame.storedFile = StoreChunk(frame);
                line << " id " << frame.streamId << " sequence \"" << frame.texts[0] << "\" name \"" << frame.texts[1]
                     << "\" data " << frame.data.size() << " bytes";
                if (!frame.storedFile.empty()) line << " stored " << frame.storedFile;
            }
            break;
        }
        case COMM_LIVE_CLOSE:
            ok = in.Int(frame.streamId);
            if (ok) line << " id " << frame.streamId;
            break;
        default:
            break;
        }
        if (!ok) {
            Log(line.str() + ": malformed");
            return;
        }
        Log(line.str());
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Recorded before the answer, so a test can see the frame arrive while its reply is
            // still held back.
            m_frames.push_back(frame);
            m_changed.notify_all();
        }
        bool reset = false;
        if (!Answer(channel, frame, reset)) {
            if (reset) {
                // Linger switched on with zero seconds makes the close in Run send a reset instead
                // of a normal end of stream.
                linger lg{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
                Log("connection " + std::to_string(number) + " reset");
            }
            return;
        }
    }
}

// Returning false ends the connection, and reset tells Serve to do so abruptly. Other frame types
// get no reply and are not held.
bool CLiveServerStandIn::Answer(Channel& channel, const Frame& frame, bool& reset) {
    if (frame.type != COMM_LIVE_GET_STREAM_ID && frame.type != COMM_LIVE_FILE) return true;
    Mode mode;
    std::vector<uint8_t> raw;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_waitingInHold;
        m_changed.notify_all();
        // Stop also ends the wait; WriteAll then sees the flag and sends nothing.
        m_changed.wait(lock, [&] { return !m_held || m_stop; });
        --m_waitingInHold;
        // Read after the wait, so a mode or raw reply set during a hold applies to the held
        // answer.
        mode = m_mode;
        raw = m_rawReply;
    }
    switch (mode) {
    case Mode::Silent:
        // The connection stays open without a reply, and the next frame is read as usual.
        return true;
    case Mode::Reset:
        reset = true;
        return false;
    case Mode::RawReply:
        return channel.WriteAll(raw);
    case Mode::ErrorOnStreamId:
        // Chunks fall through to the normal reply below, so this mode fails only the id request;
        // the next mode does the reverse.
        if (frame.type == COMM_LIVE_GET_STREAM_ID) return channel.WriteAll(ErrorFrame(1, "stream id refused"));
        break;
    case Mode::ErrorOnFile:
        if (frame.type == COMM_LIVE_FILE) return channel.WriteAll(ErrorFrame(2, "chunk refused"));
        break;
    case Mode::Normal:
        break;
    }
    if (frame.type == COMM_LIVE_GET_STREAM_ID) {
        int32_t id;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            id = m_nextId++;
        }
        Log("granted stream id " + std::to_string(id) + " to \"" + frame.texts[0] + "\"");
        return channel.WriteAll(IdFrame(id));
    }
    // A chunk is acknowledged with its stream id; the client only looks for errors.
    return channel.WriteAll(IdFrame(frame.streamId));
}
