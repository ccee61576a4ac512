#pragma once
#include "engine/core/CMessageReceiverBase.h"
#include "engine/base/CMutexLock.h"
#include "engine/base/CWakeEvent.h"
#include "engine/base/ThreadUtils.h"
#include "engine/remote/ConsoleLineCutter.h"
#include "engine/remote/TelnetStream.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class CSocketConnection;
class IController;

// The remote console: TCP clients (telnet or plain) whose lines run as commands and who receive
// every line the controller broadcasts.
//
// It listens on 127.0.0.1 unless ORVANTE_CONSOLE_ADDRESS names another IPv4 address. Beyond
// loopback it listens only when ORVANTE_CONSOLE_PASSWORD is set; with a password, a client's
// first line must be that password, and until then it runs nothing and receives nothing but
// the greeting and the refusals of the telnet options it asks for.
class CTelnetInterface : public CMessageReceiverBase {
public:
    // A printed text as a console line: its own line ends (LF or CR LF) become CR LF, and it
    // ends in one CR LF (the zero byte follows when it is sent).
    static std::string ConsoleLine(const std::string& text);
    static constexpr int kMaxClients = 25;
    static constexpr int kDefaultPort = 3310;
    static constexpr int kChunkSize = 128;
    // A line a client sends is one command, ended by CR LF, CR NUL, LF or CR, of at most this many
    // bytes; telnet commands are taken out first (TelnetStream).
    static constexpr int kMaxLineBytes = 4096;
    // When every place is taken, a client that has completed no line for this long (process clock)
    // gives its place to a newcomer, the one that has gone longest without first.
    static constexpr int64_t kRoomMicros = 60000000;
    // Answers to a client's telnet requests wait at most this many bytes behind its unsent output.
    static constexpr int kMaxPendingReplies = 4096;
    // Each poll handles at most this much of one client's input, so that no client holds up another.
    static constexpr int kReadPerPoll = 8192;
    // With a password: how long a client may take to give it, and how many places such clients hold.
    static constexpr int64_t kLoginMicros = 10000000;
    static constexpr int kMaxUnauthenticated = kMaxClients / 2;
    // The accept thread waits for a connection, a client to close or the next time limit, the
    // poll thread for input; with an injected clock a limit is looked at every kInjectedSliceMicros
    // of real time. kPollMicros is the pause after a poll the queue refused.
    static constexpr int64_t kInjectedSliceMicros = 1000;
    static constexpr int64_t kPollMicros = 100000;
    // Output a client has not taken yet waits in a backlog of its own of at most this many bytes;
    // past it lines are dropped for that client and then told in one line.
    static constexpr int kBacklogBytes = 1024 * 1024;
    static constexpr const char* kGreeting = "Welcome to ORV remote. Try 'help'. Close with 'close'.\r\n";

    // controller: where the clients' commands go and whose broadcasts the console leaves when it
    // ends; without one (fuzzing, tests) commands go nowhere.
    explicit CTelnetInterface(IController* controller = nullptr);
    ~CTelnetInterface() override;

    int OnMessage(CMessage msg) override;
    // Printed lines go in beyond the limit up to kBeyondLimitCap, as at every receiver; past it
    // they are counted as printed lines and told once a second at most.
    int PostMessage(CMessage msg) override;

    int OpenListen(const char* host, int port);
    void CloseListen();
    int SendToClients(const void* data, int length);
    void CloseAllClients();

    // The line handling, on its own for the fuzz target: a chunk with its trailing CR, LF and
    // blanks removed, and the port of an "open" line's arguments.
    static std::string TrimChunk(const char* chunk);
    // -1 for a port that is no number or lies outside 0..65535 (0: any free port).
    static int ParseOpenPort(const char* args);
    // The line printed for an argument that names no port.
    static std::string PortRefusal(const char* args);
    // Why a password cannot be typed at the console, or empty when it can.
    static std::string PasswordProblem(const std::string& password);
    // Consoles that are ending on their own thread and not yet gone; the controller's shutdown
    // waits for them.
    static int EndingCount();
    // Whether a console of this process listens on the port.
    static bool IsPortInUse(int port);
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
        int64_t acceptedMicros = 0;  // process clock, for the login limit
        int64_t lineMicros = 0;      // process clock: the last completed line, or the accept
        TelnetStream telnet;
        ConsoleLineCutter lines{kMaxLineBytes};
        int64_t droppedLines = 0;  // output the full backlog refused, not told yet
    };

    static void AcceptThread(void* self);
    static void PollThread(void* self);
    static void EndThread(void* self);
    void AcceptLoop();
    void PollLoop();
    bool PrepareListener();
    int SendToClient(const void* data, int length, size_t index);
    // Sends what waits in each client's backlog, as far as its socket takes it. True when some
    // client still has output waiting.
    bool FlushClients();
    // Reads what each client has and cuts it into lines; the lines of authenticated clients that
    // are commands come back in order. Password lines and "close" are dealt with here, against
    // the client that sent them.
    void CollectLines(std::vector<std::string>& commands);
    void TakeLines(Client& c, const std::string& bytes, std::vector<std::string>& commands);
    void CloseMarkedClients();
    // With every place taken and a connection waiting: closes the client that has gone longest
    // without a line, when that is kRoomMicros or more, and tells it why. True when there is room.
    bool MakeRoom();
    // The client that would make room now, or the size of the list when none would.
    size_t RoomCandidate(int64_t now) const;
    // Microseconds until the first client's idle or login limit runs out, or, with every place
    // taken, until the first client could make room; -1 without clients.
    int64_t NextLimitMicros();
    // After a poll was handled: the poll thread may watch again, at once when input is left.
    void PollHandled();
    int RunLine(const char* text);
    void RegisterPort(int port);
    void ReleasePort();
    void EndSelf();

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
    int m_registeredPort = 0;
    std::atomic<bool> m_ending{false};
    // On the worker: the line about printed lines the full queue refused.
    void TellDroppedLines();
    std::atomic<int64_t> m_droppedLines{0};
    bool m_droppedTold = false;
    int64_t m_droppedToldMicros = 0;
    std::atomic<bool> m_shutdownEnd{false};  // in the process-wide list of ports in use
    IController* m_controller;
    CWakeEvent m_acceptWake;                 // a stop, a client marked closing, a new idle limit
    CWakeEvent m_pollWake;                   // a stop, a changed client list, a poll handled
    std::atomic<bool> m_pollPending{false};  // a MSG_POLL waits in the queue or is being handled
    std::atomic<bool> m_pollAgain{false};    // the last poll left input unread

    std::string m_bindAddress;  // from the environment, read at each listen
    std::string m_password;
};
