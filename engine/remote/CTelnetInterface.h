#pragma once
#include "engine/core/CMessageReceiverBase.h"
#include "engine/base/CMutexLock.h"
#include "engine/base/ThreadUtils.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class COrvanteMain;
class CSocketConnection;

// The remote console: plain TCP clients whose texts run as commands and who receive every line
// the controller broadcasts.
//
// It listens on 127.0.0.1 unless ORVANTE_CONSOLE_ADDRESS names another IPv4 address. Beyond
// loopback it listens only when ORVANTE_CONSOLE_PASSWORD is set; with a password, a client's
// first chunk must be that password, and until then it runs nothing and receives nothing but
// the greeting.
class CTelnetInterface : public CMessageReceiverBase {
public:
    static constexpr int kMaxClients = 25;
    static constexpr int kDefaultPort = 3310;
    static constexpr int kChunkSize = 128;
    static constexpr int64_t kAcceptPassMicros = 500000;
    static constexpr int64_t kPollMicros = 100000;
    static constexpr const char* kGreeting = "Welcome to ORV remote. Try 'help'. Close with 'close'.\r\n";

    explicit CTelnetInterface(COrvanteMain* controller = nullptr);
    ~CTelnetInterface() override;

    int OnMessage(CMessage msg) override;

    int OpenListen(const char* host, int port);
    void CloseListen();
    int SendToClients(const void* data, int length);
    void CloseAllClients();

    // The line handling, on its own for the fuzz target: a chunk with its trailing CR, LF and
    // blanks removed, and the port of an "open" line's arguments.
    static std::string TrimChunk(const char* chunk);
    static int ParseOpenPort(const char* args);
    // True when the line's first word is exactly word.
    static bool FirstWordIs(const char* line, const char* word);

    // Observers for tests and the status component.
    int ClientCount();
    int GetPort();
    bool IsListening();
    void SetIdleLimit(double seconds);

private:
    struct Client {
        std::unique_ptr<CSocketConnection> connection;
        int seconds = 0;
        int microseconds = 0;
        bool closing = false;
        bool authenticated = false;
    };

    static void AcceptThread(void* self);
    static void PollThread(void* self);
    static void EndThread(void* self);
    void AcceptLoop();
    void PollLoop();
    bool PrepareListener();
    int SendToClient(const void* data, int length, size_t index);
    // Reads at most one chunk from the first client with data; its index in *from.
    int ReadClients(int* from);
    void CloseMarkedClients();
    void HandleChunk(int from);

    std::atomic<bool> m_acceptRunning{false};
    std::atomic<bool> m_pollRunning{false};
    bool m_listening = false;
    std::atomic<int> m_port{0};
    OrvMutex m_consoleMutex;
    ThreadId m_acceptThreadId = 0;
    ThreadId m_pollThreadId = 0;
    ThreadId m_endThreadId = 0;
    std::unique_ptr<CSocketConnection> m_listener;
    std::vector<Client> m_clients;
    double m_idleLimit = 300.0;
    char m_receiveText[kChunkSize + 1] = {};
    COrvanteMain* m_controller;

    std::string m_bindAddress;  // from the environment, read at each listen
    std::string m_password;
};
