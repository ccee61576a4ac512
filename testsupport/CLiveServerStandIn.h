#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

// A stand-in for the live server, for tests and for trying the upload on one machine. It grants
// stream ids from 1 up, answers each stream-id request and each chunk with one frame, stores
// every chunk as a file and logs every frame. Connections are served one at a time on the
// server's thread. The frame parser is its own, independent of the client's message classes.
class CLiveServerStandIn {
public:
    // How the server answers (tests choose the misbehaviour they need).
    enum class Mode {
        Normal,
        ErrorOnStreamId,  // COMM_ERROR to stream-id requests
        ErrorOnFile,      // COMM_ERROR to chunks
        Silent,           // reads the frames, never answers
        Reset,            // reads one frame, then resets the connection
        RawReply,         // answers every request with the raw bytes set by SetRawReply
    };

    struct Frame {
        int connection = 0;  // counts accepted connections from 1
        uint32_t type = 0;
        int32_t streamId = 0;            // LIVE_FILE, LIVE_CLOSE
        std::vector<std::string> texts;  // GET_STREAM_ID: the name (and extras); LIVE_FILE: five texts
        std::vector<uint8_t> data;       // LIVE_FILE
        std::string storedFile;          // LIVE_FILE, when a folder is set
    };

    CLiveServerStandIn();
    ~CLiveServerStandIn();
    CLiveServerStandIn(const CLiveServerStandIn&) = delete;
    CLiveServerStandIn& operator=(const CLiveServerStandIn&) = delete;

    // Folder for the chunk files ("" stores nothing). Set before Start.
    void SetFolder(const std::string& folder) { m_folder = folder; }
    // Serves TLS with this context (a reference is taken). Set before Start.
    void SetTlsContext(SSL_CTX* context);
    // Receives one line per frame and per event.
    void SetLogger(std::function<void(const std::string&)> logger) { m_logger = std::move(logger); }
    void SetMode(Mode mode);
    void SetRawReply(std::vector<uint8_t> bytes);
    // While held, answers wait until Release (tests keep the client busy with it).
    void Hold();
    void Release();

    // Listens on address:port (port 0 picks one) and starts the thread. false on failure.
    bool Start(const std::string& address = "127.0.0.1", int port = 0);
    void Stop();
    int Port() const { return m_port; }

    std::vector<Frame> Frames();
    int Connections() const { return m_connections; }
    // Waits until at least count frames arrived; false at the time limit (never under kEventWaitMs).
    bool WaitForFrames(size_t count, int timeoutMs);
    bool WaitForHeldAnswer(int timeoutMs);

private:
    class Channel;
    void Run();
    void Serve(int fd);
    bool Answer(Channel& channel, const Frame& frame, bool& reset);
    void Log(const std::string& line);
    std::string StoreChunk(const Frame& frame);

    std::string m_folder;
    SSL_CTX* m_tls = nullptr;
    std::function<void(const std::string&)> m_logger;
    int m_listenFd = -1;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    int32_t m_nextId = 1;
    int m_stored = 0;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    Mode m_mode = Mode::Normal;
    std::vector<uint8_t> m_rawReply;
    bool m_held = false;
    int m_waitingInHold = 0;
    std::vector<Frame> m_frames;
};
