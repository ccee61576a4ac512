#include "engine/remote/CTelnetInterface.h"
#include "engine/core/TextCommand.h"

#include "engine/base/CLogger.h"
#include "engine/control/COrvanteMain.h"
#include "engine/net/CSocketConnection.h"
#include "engine/base/Clock.h"
#include "engine/core/MainPrintf.h"
#include "engine/base/TimeUtils.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

constexpr uint8_t kTelnetInterrupt[5] = {0xFF, 0xF4, 0xFF, 0xFD, 0x06};

std::string EnvText(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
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

CTelnetInterface::CTelnetInterface(COrvanteMain* controller) : m_controller(controller) {}

CTelnetInterface::~CTelnetInterface() {
    StopWorker();
    CloseListen();
}

int CTelnetInterface::OnMessage(CMessage msg) {
    switch (msg.type) {
    case MSG_TEXT: {
        const char* text = static_cast<const char*>(msg.data);
        if (text == nullptr) return -1;
        TextCommand cmd(text);
        if (cmd.Is("open")) return OpenListen(cmd.args, ParseOpenPort(cmd.args));
        if (cmd.Is("close")) return 0;
        COrvanteMain* controller = m_controller ? m_controller : COrvanteMain::GetSingleton();
        if (controller) controller->PostText(text);
        return 0;
    }
    case MSG_PRINTF: {
        const char* text = static_cast<const char*>(msg.data);
        if (text == nullptr) return 0;
        std::string line = std::string(text) + "\r\n";
        return SendToClients(line.c_str(), static_cast<int>(line.size()) + 1);
    }
    case MSG_GRAPH_TEXT: {
        auto* stream = static_cast<std::ostringstream*>(msg.data);
        if (stream == nullptr) return 0;
        std::string listing = stream->str();
        return SendToClients(listing.c_str(), static_cast<int>(listing.size()) + 1);
    }
    case MSG_POLL: {
        int from = -1;
        if (ReadClients(&from) > 0) HandleChunk(from);
        return 0;
    }
    case MSG_SHUTDOWN:
        StartThread(&m_endThreadId, &CTelnetInterface::EndThread, this);
        return 0;
    default:
        return 0;
    }
}

bool CTelnetInterface::FirstWordIs(const char* line, const char* word) {
    return line != nullptr && TextCommand(line).Is(word);
}

int CTelnetInterface::ParseOpenPort(const char* args) {
    char host[256] = {};
    int port = 0;
    int n = std::sscanf(args ? args : "", "%255s %d", host, &port);
    if (n == 1) return std::atoi(host);  // a word alone is the port
    if (n < 1) return kDefaultPort;
    return port;  // a host name before the port is accepted and not used
}

std::string CTelnetInterface::TrimChunk(const char* text) {
    std::string chunk(text ? text : "");
    while (!chunk.empty() && (chunk.back() == '\r' || chunk.back() == '\n' || chunk.back() == ' ' || chunk.back() == '\t'))
        chunk.pop_back();
    return chunk;
}

void CTelnetInterface::HandleChunk(int from) {
    std::string chunk = TrimChunk(m_receiveText);
    {
        CMutexLock lock(m_consoleMutex);
        if (from >= 0 && from < static_cast<int>(m_clients.size()) && !m_clients[from].authenticated) {
            if (SameSecret(chunk, m_password))
                m_clients[from].authenticated = true;
            else
                m_clients[from].closing = true;
            return;
        }
    }
    if (chunk.empty()) return;
    char* copy = new char[chunk.size() + 1];
    std::memcpy(copy, chunk.c_str(), chunk.size() + 1);
    PostMessage(CMessage(MSG_TEXT, copy, true, ROUTE_LOCAL));
}

void CTelnetInterface::EndThread(void* self) {
    auto* console = static_cast<CTelnetInterface*>(self);
    ThreadId me = CurrentThreadId();
    COrvanteMain* controller = console->m_controller ? console->m_controller : COrvanteMain::GetSingleton();
    delete console;
    // Removed after the delete: the controller waits for this removal before it goes on, and
    // after its shutdown broadcast it posts nothing more to its listeners.
    if (controller) controller->RemoveListener(console);
    DetachThread(&me);
}

int CTelnetInterface::OpenListen(const char*, int port) {
    MainPrintf("opening listen port: %d\r\n", port);
    // The threads are waited for without the console mutex, so that they can finish their pass.
    if (m_acceptThreadId != 0) {
        MainPrintf("listening was enabled.\r\n");
        m_acceptRunning = false;
        JoinThread(&m_acceptThreadId);
    }
    if (m_pollThreadId != 0) {
        m_pollRunning = false;
        JoinThread(&m_pollThreadId);
    }
    CMutexLock again(m_consoleMutex);
    m_bindAddress = EnvText("ORVANTE_CONSOLE_ADDRESS");
    if (m_bindAddress.empty()) m_bindAddress = "127.0.0.1";
    m_password = EnvText("ORVANTE_CONSOLE_PASSWORD");
    m_acceptRunning = true;
    m_pollRunning = true;
    m_port = port;
    if (StartThread(&m_acceptThreadId, &CTelnetInterface::AcceptThread, this) != S_OK) m_acceptRunning = false;
    if (StartThread(&m_pollThreadId, &CTelnetInterface::PollThread, this) != S_OK) m_pollRunning = false;
    return 0;
}

void CTelnetInterface::CloseListen() {
    m_acceptRunning = false;
    if (m_acceptThreadId != 0) JoinThread(&m_acceptThreadId);
    m_pollRunning = false;
    if (m_pollThreadId != 0) JoinThread(&m_pollThreadId);
    CMutexLock lock(m_consoleMutex);
    m_listening = false;
    CloseAllClients();
    m_listener.reset();
}

void CTelnetInterface::AcceptThread(void* self) { static_cast<CTelnetInterface*>(self)->AcceptLoop(); }
void CTelnetInterface::PollThread(void* self) { static_cast<CTelnetInterface*>(self)->PollLoop(); }

void CTelnetInterface::PollLoop() {
    while (m_pollRunning) {
        Post(MSG_POLL, nullptr, true, ROUTE_LOCAL);
        CClock::Get().SleepMicros(kPollMicros);
    }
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
    if (m_listener->BindAndListen(addr) == 0) m_listening = true;
    return m_listening;
}

void CTelnetInterface::AcceptLoop() {
    {
        CMutexLock lock(m_consoleMutex);
        PrepareListener();
    }
    while (m_port > 0) {
        bool running = m_acceptRunning;
        {
            CMutexLock lock(m_consoleMutex);
            CloseMarkedClients();
            if (m_listening && static_cast<int>(m_clients.size()) < kMaxClients) {
                m_listener->SetBlockingMode(false);
                int fd = accept4(m_listener->GetSocket(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) {
                    MainPrintf("accepting admin connection.\r\n");
                    Client client;
                    client.connection = std::make_unique<CSocketConnection>();
                    client.connection->Attach(fd);
                    client.connection->SendData(kGreeting, static_cast<int>(std::strlen(kGreeting)), false);
                    auto [s, us] = GetMonthClock();
                    client.seconds = s;
                    client.microseconds = us;
                    client.authenticated = m_password.empty();
                    m_clients.push_back(std::move(client));
                }
            }
        }
        if (!running) break;
        CClock::Get().SleepMicros(kAcceptPassMicros);
    }
    CMutexLock lock(m_consoleMutex);
    if (m_listener) m_listener->CloseSocket();
    m_port = 0;
    m_listener.reset();
    m_listening = false;
}

int CTelnetInterface::SendToClient(const void* data, int length, size_t index) {
    Client& c = m_clients[index];
    if (c.closing || !c.authenticated) return -1;
    auto [s, us] = GetMonthClock();
    c.seconds = s;
    c.microseconds = us;
    return c.connection->SendData(data, length, false);
}

int CTelnetInterface::SendToClients(const void* data, int length) {
    CMutexLock lock(m_consoleMutex);
    int sent = 0;
    for (size_t i = 0; i < m_clients.size(); ++i)
        if (SendToClient(data, length, i) >= 0) ++sent;
    return sent;
}

int CTelnetInterface::ReadClients(int* from) {
    CMutexLock lock(m_consoleMutex);
    int result = 0;
    m_receiveText[0] = '\0';
    for (size_t i = 0; i < m_clients.size(); ++i) {
        Client& c = m_clients[i];
        CSocketConnection& conn = *c.connection;
        conn.SetBlockingMode(false);
        if (conn.GetSocket() < 0) continue;
        int r = conn.ReceivedLength() > 0 ? 0 : conn.ReceiveData(kChunkSize);
        int have = conn.ReceivedLength();
        if (have <= 0) {
            if (r == 1 || r == 0) {
                result = r;
                continue;
            }
            Log("remote admin socket error, disconnecting.", LOGLEVEL_NOTICE);
            c.closing = true;
            result = r;
            continue;
        }
        // One chunk of at most 128 bytes per poll; the rest waits for the next poll.
        int n = std::min(have, kChunkSize);
        if (conn.TakeReceived(m_receiveText, n, false) != 0) n = 0;
        m_receiveText[n] = '\0';
        auto [s, us] = GetMonthClock();
        c.seconds = s;
        c.microseconds = us;
        if ((n == 5 && std::memcmp(m_receiveText, kTelnetInterrupt, 5) == 0) ||
            (n == 5 && std::memcmp(m_receiveText, "close", 5) == 0)) {
            c.closing = true;
            m_receiveText[0] = '\0';
            return 0;
        }
        if (from) *from = static_cast<int>(i);
        return n;
    }
    return result;
}

void CTelnetInterface::CloseMarkedClients() {
    CMutexLock lock(m_consoleMutex);
    auto [nowS, nowUs] = GetMonthClock();
    for (size_t i = 0; i < m_clients.size();) {
        Client& c = m_clients[i];
        double idle = std::fabs((nowS - c.seconds) + (nowUs - c.microseconds) / 1000000.0);
        if (c.closing || idle > m_idleLimit) {
            char text[256];
            std::snprintf(text, sizeof(text), "Closing connection to admin %d. ", static_cast<int>(i));
            Log(text, LOGLEVEL_NOTICE);
            c.connection->CloseSocket();  // linger 0, shut down both ways, close
            m_clients.erase(m_clients.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        ++i;
    }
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
}
