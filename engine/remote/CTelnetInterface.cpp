#include "engine/remote/CTelnetInterface.h"
#include "engine/core/TextCommand.h"

#include "engine/base/CLogger.h"
#include "engine/base/EscapeText.h"
#include "engine/net/CSocketConnection.h"
#include "engine/base/Clock.h"
#include "engine/core/MainPrintf.h"
#include "engine/base/TimeUtils.h"
#include "engine/remote/IController.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

std::string EnvText(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// poll() timeout for a wait of micros on the process clock (-1: no limit). A deadline of the
// system clock is waited for whole, 1 ms past it; an injected clock may jump, so it is looked at
// again after a short slice.
int PollTimeoutMs(int64_t micros) {
    if (micros < 0) return -1;
    if (!CClock::IsSystemClock()) micros = std::min(micros, CTelnetInterface::kInjectedSliceMicros);
    return static_cast<int>(std::min<int64_t>(micros / 1000 + 1, 1 << 30));
}

// Waits on the wake event and, when fd >= 0, for fd to be readable; clears the event.
void WaitReadable(CWakeEvent& wake, int fd, int timeoutMs) {
    pollfd fds[2] = {{wake.Fd(), POLLIN, 0}, {fd, POLLIN, 0}};
    // Without a wake event the wait is cut to 100 ms, so that a stop is still seen.
    if (!wake.IsValid() && (timeoutMs < 0 || timeoutMs > 100)) timeoutMs = 100;
    poll(fds, fd >= 0 ? 2 : 1, timeoutMs);
    if (fds[0].revents != 0) wake.Clear();
}

bool IsLoopback(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

// Compares without an early exit, so that the time taken says nothing about the password.
bool SameSecret(const std::string& given, const std::string& secret) {
    size_t n = std::max(given.size(), secret.size());
    unsigned diff = static_cast<unsigned>(given.size() ^ secret.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        unsigned char b = i < secret.size() ? static_cast<unsigned char>(secret[i]) : 0;
        diff |= static_cast<unsigned>(a ^ b);
    }
    return diff == 0;
}

}  // namespace

CTelnetInterface::CTelnetInterface(IController* controller) : m_controller(controller) {}

CTelnetInterface::~CTelnetInterface() {
    StopWorker();
    CloseListen();
    ReleasePort();
}

std::string CTelnetInterface::ConsoleLine(const std::string& text) {
    // A printed text may end in its own line end (or hold several lines): each line ends in
    // CR LF, the last one's given by the console, so that no client sees a blank line after it.
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
    std::string line;
    line.reserve(end + 2);
    for (size_t i = 0; i < end; ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) line += '\r';
        line += text[i];
    }
    line += "\r\n";
    return line;
}

int CTelnetInterface::PostMessage(CMessage msg) {
    if (msg.type != MSG_PRINTF) return CMessageReceiverBase::PostMessage(msg);
    if (Enqueue(msg) == 0 || PostBeyondLimit(msg, kBeyondLimitCap) == 0) return 0;
    ++m_droppedLines;
    return -1;
}

void CTelnetInterface::TellDroppedLines() {
    const int64_t now = CClock::Get().MonotonicMicros();
    if (m_droppedTold && now - m_droppedToldMicros < kFullReportMicros) return;
    const int64_t n = m_droppedLines.exchange(0);
    if (n <= 0) return;
    MainPrintf("message queue full: CTelnetInterface dropped %lld printed %s%s\n", static_cast<long long>(n),
               n == 1 ? "line" : "lines", m_droppedTold ? " since the last line" : "");
    m_droppedTold = true;
    m_droppedToldMicros = now;
}

int CTelnetInterface::OnMessage(CMessage msg) {
    if (m_droppedLines.load() > 0) TellDroppedLines();
    switch (msg.type) {
    case MSG_TEXT: {
        const char* text = static_cast<const char*>(msg.data);
        if (text == nullptr) return -1;
        return RunLine(text);
    }
    case MSG_PRINTF: {
        const char* text = static_cast<const char*>(msg.data);
        if (text == nullptr) return 0;
        // Outside text (another client's line, a script word) must not drive a client's terminal.
        std::string line = ConsoleLine(EscapeControls(text, true));
        return SendToClients(line.c_str(), static_cast<int>(line.size()) + 1);
    }
    case MSG_GRAPH_TEXT: {
        auto* stream = static_cast<std::ostringstream*>(msg.data);
        if (stream == nullptr) return 0;
        std::string listing = EscapeControls(stream->str(), true);
        return SendToClients(listing.c_str(), static_cast<int>(listing.size()) + 1);
    }
    case MSG_POLL: {
        FlushClients();
        std::vector<std::string> commands;
        CollectLines(commands);
        for (const std::string& line : commands) RunLine(line.c_str());
        PollHandled();
        return 0;
    }
    case MSG_SHUTDOWN:
        m_shutdownEnd = true;
        EndSelf();
        return 0;
    default:
        return 0;
    }
}

int CTelnetInterface::RunLine(const char* text) {
    TextCommand cmd(text);
    if (cmd.Is("open")) return OpenListen(cmd.args, ParseOpenPort(cmd.args));
    if (cmd.Is("close")) return 0;
    // Waits for room, and past the wait goes in beyond the limit: a client's command is never
    // dropped because the controller is busy. Only a controller that has stopped refuses it.
    if (m_controller && m_controller->PostTextWaiting(text, kCommandWaitMicros) != 0)
        MainPrintf("console: the controller has stopped: \"%s\" refused\r\n", EscapeControls(text).c_str());
    return 0;
}

namespace {
std::atomic<int> g_endingConsoles{0};
}  // namespace

int CTelnetInterface::EndingCount() { return g_endingConsoles.load(); }

void CTelnetInterface::EndSelf() {
    if (m_ending.exchange(true)) return;
    ++g_endingConsoles;
    if (StartThread(&m_endThreadId, &CTelnetInterface::EndThread, this) != S_OK) --g_endingConsoles;
}

bool CTelnetInterface::FirstWordIs(const char* line, const char* word) {
    return line != nullptr && TextCommand(line).Is(word);
}

int CTelnetInterface::ParseOpenPort(const char* args) {
    std::istringstream in(args ? args : "");
    std::vector<std::string> words;
    for (std::string w; in >> w && words.size() < 3;) words.push_back(w);
    if (words.empty()) return kDefaultPort;
    if (words.size() > 2) return -1;
    // A host name before the port is accepted and not used.
    const std::string& text = words.back();
    if (text.empty() || text.size() > 5) return -1;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
    int port = std::atoi(text.c_str());
    return port <= 65535 ? port : -1;
}

std::string CTelnetInterface::PortRefusal(const char* args) {
    return std::string("console: \"") + (args ? args : "") +
           "\" is no port: give a number from 1 to 65535, or 0 for any free port";
}

std::string CTelnetInterface::PasswordProblem(const std::string& password) {
    if (password.size() > static_cast<size_t>(kMaxLineBytes)) return "it is longer than 4096 bytes";
    if (!password.empty() && (password.back() == ' ' || password.back() == '\t')) return "it ends in a blank";
    for (unsigned char c : password)
        if (c < 0x20 || c == 0x7F) return "it holds control characters";
    return {};
}

namespace {
std::mutex g_portsMutex;
std::vector<int> g_portsInUse;
}  // namespace

bool CTelnetInterface::IsPortInUse(int port) {
    std::lock_guard<std::mutex> lock(g_portsMutex);
    return std::find(g_portsInUse.begin(), g_portsInUse.end(), port) != g_portsInUse.end();
}

void CTelnetInterface::ReleasePort() {
    std::lock_guard<std::mutex> lock(g_portsMutex);
    if (m_registeredPort == 0) return;
    auto it = std::find(g_portsInUse.begin(), g_portsInUse.end(), m_registeredPort);
    if (it != g_portsInUse.end()) g_portsInUse.erase(it);
    m_registeredPort = 0;
}

std::string CTelnetInterface::TrimChunk(const char* text) {
    std::string chunk(text ? text : "");
    while (!chunk.empty() &&
           (chunk.back() == '\r' || chunk.back() == '\n' || chunk.back() == ' ' || chunk.back() == '\t'))
        chunk.pop_back();
    return chunk;
}

void CTelnetInterface::EndThread(void* self) {
    auto* console = static_cast<CTelnetInterface*>(self);
    ThreadId me = CurrentThreadId();
    IController* controller = console->m_controller;
    if (!console->m_shutdownEnd) {
        // Ending on its own while the controller runs: out of the broadcasts before it goes.
        if (controller) controller->RemoveListener(console);
        delete console;
        DetachThread(&me);
        --g_endingConsoles;
        return;
    }
    delete console;
    // Removed after the delete: the controller waits for this removal before it goes on, and
    // after its shutdown broadcast it posts nothing more to its listeners.
    if (controller) controller->RemoveListener(console);
    DetachThread(&me);
    --g_endingConsoles;
}

int CTelnetInterface::OpenListen(const char* args, int port) {
    if (port < 0) {
        MainPrintf("%s\r\n", PortRefusal(args).c_str());
        // A console that never listened has nothing to serve.
        if (m_acceptThreadId == 0) EndSelf();
        return -1;
    }
    MainPrintf("opening listen port: %d\r\n", port);
    // The threads are waited for without the console mutex, so that they can finish their pass.
    if (m_acceptThreadId != 0) {
        MainPrintf("listening was enabled.\r\n");
        m_acceptRunning = false;
        m_acceptWake.Signal();
        JoinThread(&m_acceptThreadId);
    }
    if (m_pollThreadId != 0) {
        m_pollRunning = false;
        m_pollWake.Signal();
        JoinThread(&m_pollThreadId);
    }
    CMutexLock again(m_consoleMutex);
    m_bindAddress = EnvText("ORVANTE_CONSOLE_ADDRESS");
    if (m_bindAddress.empty()) m_bindAddress = "127.0.0.1";
    m_password = EnvText("ORVANTE_CONSOLE_PASSWORD");
    if (std::string why = PasswordProblem(m_password); !why.empty()) {
        MainPrintf("console: not listening: ORVANTE_CONSOLE_PASSWORD cannot be typed: %s\r\n", why.c_str());
        bool listening = m_listening;
        again.Release();
        if (!listening) EndSelf();
        return -1;
    }
    m_acceptRunning = true;
    m_pollRunning = true;
    m_port = port;
    if (StartThread(&m_acceptThreadId, &CTelnetInterface::AcceptThread, this) != S_OK) m_acceptRunning = false;
    if (StartThread(&m_pollThreadId, &CTelnetInterface::PollThread, this) != S_OK) m_pollRunning = false;
    return 0;
}

void CTelnetInterface::CloseListen() {
    m_acceptRunning = false;
    m_acceptWake.Signal();
    if (m_acceptThreadId != 0) JoinThread(&m_acceptThreadId);
    m_pollRunning = false;
    m_pollWake.Signal();
    if (m_pollThreadId != 0) JoinThread(&m_pollThreadId);
    CMutexLock lock(m_consoleMutex);
    m_listening = false;
    CloseAllClients();
    m_listener.reset();
}

void CTelnetInterface::AcceptThread(void* self) { static_cast<CTelnetInterface*>(self)->AcceptLoop(); }
void CTelnetInterface::PollThread(void* self) { static_cast<CTelnetInterface*>(self)->PollLoop(); }

void CTelnetInterface::PollLoop() {
    // One MSG_POLL at a time: the thread watches the clients' sockets only while none is
    // queued, since the input stays readable until the worker has taken it.
    std::vector<pollfd> fds;
    while (m_pollRunning) {
        fds.assign(1, pollfd{m_pollWake.Fd(), POLLIN, 0});
        bool post = false;
        if (!m_pollPending) {
            post = m_pollAgain.exchange(false);
            CMutexLock lock(m_consoleMutex);
            for (const Client& c : m_clients)
                if (!c.closing && c.connection->GetSocket() >= 0)
                    fds.push_back(pollfd{c.connection->GetSocket(),
                                         static_cast<short>(POLLIN | (c.connection->PendingSendLength() > 0 ? POLLOUT : 0)),
                                         0});
        }
        if (!post) {
            int timeoutMs = m_pollWake.IsValid() ? -1 : static_cast<int>(kPollMicros / 1000);
            int ready = poll(fds.data(), static_cast<nfds_t>(fds.size()), timeoutMs);
            if (!m_pollRunning) break;
            if (ready > 0 && fds[0].revents != 0) m_pollWake.Clear();
            for (size_t i = 1; i < fds.size() && !post; ++i) post = fds[i].revents != 0;
            if (!m_pollWake.IsValid() && !m_pollPending) post = true;
        }
        if (!post || m_pollPending) continue;
        m_pollPending = true;
        // Beyond the limit: a queue full of printed lines is no loss to tell the operator about,
        // and one poll at most is queued.
        if (PostBeyondLimit(CMessage(MSG_POLL, nullptr, true, ROUTE_LOCAL)) != 0) {
            // Stopped: the input is taken by no later poll.
            m_pollPending = false;
            WaitReadable(m_pollWake, -1, PollTimeoutMs(kPollMicros));
        }
    }
}

void CTelnetInterface::PollHandled() {
    bool left = false;
    {
        CMutexLock lock(m_consoleMutex);
        for (const Client& c : m_clients)
            if (!c.closing && c.connection->ReceivedLength() > 0) left = true;
    }
    m_pollAgain = left;
    m_pollPending = false;
    m_pollWake.Signal();
}

bool CTelnetInterface::PrepareListener() {
    if (!m_listener) m_listener = std::make_unique<CSocketConnection>();
    if (m_listening) return true;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(m_port.load()));
    if (inet_pton(AF_INET, m_bindAddress.c_str(), &addr.sin_addr) != 1) {
        MainPrintf("console: not listening: ORVANTE_CONSOLE_ADDRESS \"%s\" is not an IPv4 address\r\n",
                   m_bindAddress.c_str());
        return false;
    }
    if (!IsLoopback(addr.sin_addr) && m_password.empty()) {
        MainPrintf("console: not listening on %s: a console beyond loopback needs ORVANTE_CONSOLE_PASSWORD\r\n",
                   m_bindAddress.c_str());
        return false;
    }
    // The port counts as taken before anyone can connect to it, so a second "opentelnet" that
    // follows the first client is refused rather than racing the registration.
    if (m_port != 0) RegisterPort(m_port);
    if (m_listener->BindAndListen(addr) != 0) {
        ReleasePort();
        return false;
    }
    m_listening = true;
    if (m_port == 0) {
        // Any free port: the one the system chose is the console's port.
        sockaddr_in bound{};
        socklen_t len = sizeof(bound);
        if (getsockname(m_listener->GetSocket(), reinterpret_cast<sockaddr*>(&bound), &len) == 0)
            m_port = ntohs(bound.sin_port);
        MainPrintf("console: listening on port %d\r\n", m_port.load());
        RegisterPort(m_port);
    }
    return true;
}

void CTelnetInterface::RegisterPort(int port) {
    ReleasePort();
    std::lock_guard<std::mutex> lock(g_portsMutex);
    m_registeredPort = port;
    g_portsInUse.push_back(port);
}

void CTelnetInterface::AcceptLoop() {
    bool ready;
    {
        CMutexLock lock(m_consoleMutex);
        ready = PrepareListener();
    }
    if (!ready) {
        // A console that cannot listen ends, rather than keeping its threads for nothing.
        CMutexLock lock(m_consoleMutex);
        bool hadClients = !m_clients.empty();
        lock.Release();
        if (!hadClients) {
            EndSelf();
            return;
        }
    }
    while (m_port > 0) {
        bool running = m_acceptRunning;
        int listenFd = -1;
        int64_t waitMicros = -1;
        {
            CMutexLock lock(m_consoleMutex);
            CloseMarkedClients();
            // Everything waiting is taken in one pass, so that a crowd of silent clients
            // does not keep the next one queued for long.
            while (m_listening && (static_cast<int>(m_clients.size()) < kMaxClients || MakeRoom())) {
                m_listener->SetBlockingMode(false);
                int fd = accept4(m_listener->GetSocket(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;
                if (!m_password.empty()) {
                    // Clients that have not logged in hold at most half the places: the oldest goes.
                    int waiting = 0;
                    size_t oldest = m_clients.size();
                    for (size_t i = 0; i < m_clients.size(); ++i) {
                        if (m_clients[i].authenticated || m_clients[i].closing) continue;
                        if (waiting++ == 0) oldest = i;
                    }
                    if (waiting >= kMaxUnauthenticated && oldest < m_clients.size()) {
                        m_clients[oldest].closing = true;
                        CloseMarkedClients();
                    }
                }
                MainPrintf("accepting admin connection.\r\n");
                Client client;
                client.connection = std::make_unique<CSocketConnection>();
                client.connection->Attach(fd);
                client.connection->SendData(kGreeting, static_cast<int>(std::strlen(kGreeting)), false);
                auto [s, us] = GetMonthClock();
                client.seconds = s;
                client.microseconds = us;
                client.acceptedMicros = CClock::Get().MonotonicMicros();
                client.lineMicros = client.acceptedMicros;
                client.authenticated = m_password.empty();
                m_clients.push_back(std::move(client));
                m_pollWake.Signal();
            }
            // A full list leaves new connections in the backlog: the listener is watched only
            // while a client could make room.
            if (m_listening && (static_cast<int>(m_clients.size()) < kMaxClients ||
                                RoomCandidate(CClock::Get().MonotonicMicros()) < m_clients.size()))
                listenFd = m_listener->GetSocket();
            else
                listenFd = -1;
            waitMicros = NextLimitMicros();
        }
        if (!running) break;
        WaitReadable(m_acceptWake, listenFd, PollTimeoutMs(waitMicros));
    }
    CMutexLock lock(m_consoleMutex);
    if (m_listener) m_listener->CloseSocket();
    m_port = 0;
    m_listener.reset();
    m_listening = false;
    ReleasePort();
}

int CTelnetInterface::SendToClient(const void* data, int length, size_t index) {
    Client& c = m_clients[index];
    if (c.closing || !c.authenticated) return -1;
    auto [s, us] = GetMonthClock();
    c.seconds = s;
    c.microseconds = us;
    CSocketConnection& conn = *c.connection;
    // Every line in order: what the socket does not take waits in the client's backlog, and only
    // past its bound are lines dropped, to be counted ahead of the next line that fits.
    if (static_cast<int64_t>(conn.PendingSendLength()) + length > kBacklogBytes) {
        ++c.droppedLines;
        return 3;
    }
    if (c.droppedLines > 0) {
        const std::string notice = "console: " + std::to_string(c.droppedLines) +
                                   " lines dropped: this client took its output too slowly\r\n";
        c.droppedLines = 0;
        // With its zero byte, as every line.
        if (conn.SendData(notice.c_str(), static_cast<int>(notice.size()) + 1, true) < 0) return -1;
    }
    return conn.SendData(data, length, true);
}

int CTelnetInterface::SendToClients(const void* data, int length) {
    int sent = 0;
    bool waiting = false;
    {
        CMutexLock lock(m_consoleMutex);
        for (size_t i = 0; i < m_clients.size(); ++i) {
            if (SendToClient(data, length, i) >= 0) ++sent;
            if (m_clients[i].connection->PendingSendLength() > 0) waiting = true;
        }
    }
    // The poll thread watches the sockets with output waiting and has the worker send it on.
    if (waiting) m_pollWake.Signal();
    return sent;
}

bool CTelnetInterface::FlushClients() {
    CMutexLock lock(m_consoleMutex);
    bool waiting = false;
    for (Client& c : m_clients) {
        if (c.closing || c.connection->PendingSendLength() == 0) continue;
        if (c.connection->FlushSend() < 0) {
            Log("remote admin socket error, disconnecting.", LOGLEVEL_NOTICE);
            c.closing = true;
            m_acceptWake.Signal();
            continue;
        }
        if (c.connection->PendingSendLength() > 0) waiting = true;
    }
    return waiting;
}

void CTelnetInterface::CollectLines(std::vector<std::string>& commands) {
    CMutexLock lock(m_consoleMutex);
    for (Client& c : m_clients) {
        if (c.closing) continue;
        CSocketConnection& conn = *c.connection;
        conn.SetBlockingMode(false);
        if (conn.GetSocket() < 0) continue;
        int r = conn.ReceivedLength() >= kReadPerPoll ? 0 : conn.ReceiveData(kReadPerPoll);
        int have = conn.ReceivedLength();
        if (have <= 0) {
            if (r == 1 || r == 0) continue;
            if (conn.GetErrorText().rfind("Socket Closed", 0) == 0)
                Log("remote admin closed the connection.", LOGLEVEL_NOTICE);
            else
                Log("remote admin socket error, disconnecting.", LOGLEVEL_NOTICE);
            c.closing = true;
            continue;
        }
        int n = std::min(have, kReadPerPoll);
        std::string bytes(static_cast<size_t>(n), '\0');
        if (conn.TakeReceived(bytes.data(), n, false) != 0) continue;
        auto [s, us] = GetMonthClock();
        c.seconds = s;
        c.microseconds = us;
        TakeLines(c, bytes, commands);
    }
    // Clients marked closing here are closed by the accept thread, which may be waiting.
    for (const Client& c : m_clients)
        if (c.closing) {
            m_acceptWake.Signal();
            break;
        }
}

void CTelnetInterface::TakeLines(Client& c, const std::string& bytes, std::vector<std::string>& commands) {
    std::string text, replies;
    c.telnet.Feed(bytes.data(), bytes.size(), text, replies);
    // Answers go out even before the password: they are the connection's, not the console's output.
    if (!replies.empty() && c.connection->PendingSendLength() < kMaxPendingReplies)
        c.connection->SendData(replies.data(), static_cast<int>(replies.size()), true);
    std::vector<ConsoleLineCutter::Line> lines;
    c.lines.Cut(text, lines);
    for (ConsoleLineCutter::Line& l : lines) {
        if (c.closing) return;
        if (l.tooLong) {
            static const char kTooLong[] = "console: a line of over 4096 bytes was refused\r\n";
            if (c.authenticated) c.connection->SendData(kTooLong, static_cast<int>(sizeof(kTooLong)), true);
            continue;
        }
        c.lineMicros = CClock::Get().MonotonicMicros();
        std::string line = TrimChunk(l.text.c_str());
        if (!c.authenticated) {
            // The first line is the password, checked against the client that sent it.
            if (SameSecret(line, m_password))
                c.authenticated = true;
            else
                c.closing = true;
            continue;
        }
        if (line.empty()) continue;
        if (FirstWordIs(line.c_str(), "close")) {
            c.closing = true;
            continue;
        }
        commands.push_back(line);
    }
    // Ctrl-C ends the client once the lines before it are taken.
    if (c.telnet.Interrupted()) c.closing = true;
    // "close" sent on its own, without a line end, still closes.
    if (!c.closing && c.authenticated && c.lines.Pending() == "close") c.closing = true;
}

void CTelnetInterface::CloseMarkedClients() {
    CMutexLock lock(m_consoleMutex);
    auto [nowS, nowUs] = GetMonthClock();
    for (size_t i = 0; i < m_clients.size();) {
        Client& c = m_clients[i];
        double idle = std::fabs((nowS - c.seconds) + (nowUs - c.microseconds) / 1000000.0);
        bool loginOver = !c.authenticated && CClock::Get().MonotonicMicros() - c.acceptedMicros > kLoginMicros;
        if (c.closing || idle > m_idleLimit || loginOver) {
            char text[256];
            std::snprintf(text, sizeof(text), "Closing connection to admin %d. ", static_cast<int>(i));
            Log(text, LOGLEVEL_NOTICE);
            c.connection->CloseSocket();  // linger 0, shut down both ways, close
            m_clients.erase(m_clients.begin() + static_cast<std::ptrdiff_t>(i));
            m_pollWake.Signal();
            continue;
        }
        ++i;
    }
}

size_t CTelnetInterface::RoomCandidate(int64_t now) const {
    size_t found = m_clients.size();
    for (size_t i = 0; i < m_clients.size(); ++i) {
        const Client& c = m_clients[i];
        if (c.closing || now - c.lineMicros < kRoomMicros) continue;
        if (found == m_clients.size() || c.lineMicros < m_clients[found].lineMicros) found = i;
    }
    return found;
}

bool CTelnetInterface::MakeRoom() {
    size_t i = RoomCandidate(CClock::Get().MonotonicMicros());
    if (i == m_clients.size()) return false;
    pollfd waiting{m_listener->GetSocket(), POLLIN, 0};
    if (poll(&waiting, 1, 0) != 1) return false;
    Client& c = m_clients[i];
    static const char kMakeRoom[] =
        "console: every place is taken and this connection sent no line for 60 s: it makes room for a new one\r\n";
    if (c.authenticated) c.connection->SendData(kMakeRoom, static_cast<int>(sizeof(kMakeRoom)), true);
    c.closing = true;
    CloseMarkedClients();
    return static_cast<int>(m_clients.size()) < kMaxClients;
}

int64_t CTelnetInterface::NextLimitMicros() {
    CMutexLock lock(m_consoleMutex);
    if (m_clients.empty()) return -1;
    auto [nowS, nowUs] = GetMonthClock();
    const int64_t now = CClock::Get().MonotonicMicros();
    double first = 1e18;
    for (const Client& c : m_clients) {
        if (c.closing) return 0;
        double idle = std::fabs((nowS - c.seconds) + (nowUs - c.microseconds) / 1000000.0);
        first = std::min(first, (m_idleLimit - idle) * 1e6);
        if (!c.authenticated) first = std::min(first, static_cast<double>(c.acceptedMicros + kLoginMicros - now));
        // Only a client that could not make room yet sets a time: one that can waits for a newcomer.
        const int64_t room = c.lineMicros + kRoomMicros - now;
        if (static_cast<int>(m_clients.size()) >= kMaxClients && room > 0)
            first = std::min(first, static_cast<double>(room));
    }
    return first <= 0 ? 0 : static_cast<int64_t>(std::min(first, 1e15));
}

void CTelnetInterface::CloseAllClients() {
    CMutexLock lock(m_consoleMutex);
    for (Client& c : m_clients) c.closing = true;
    CloseMarkedClients();
}

int CTelnetInterface::ClientCount() {
    CMutexLock lock(m_consoleMutex);
    return static_cast<int>(m_clients.size());
}

int CTelnetInterface::GetPort() { return m_port; }

bool CTelnetInterface::IsListening() {
    CMutexLock lock(m_consoleMutex);
    return m_listening;
}

void CTelnetInterface::SetIdleLimit(double seconds) {
    CMutexLock lock(m_consoleMutex);
    m_idleLimit = seconds;
    m_acceptWake.Signal();
}
