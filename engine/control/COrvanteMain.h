#pragma once
#include "engine/core/CMessageReceiverBase.h"
#include "engine/base/CMutexLock.h"
#include "engine/remote/IController.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class CGraph;

// The controller: commands enter the system here and everything the operator sees leaves it
// here. It owns the graph, runs the top-level interpreter and the script runner on its worker,
// and broadcasts printed lines, listings, monitoring, statistics and tuner reports to its
// listeners. The console and the status component it makes see it as their IController.
class COrvanteMain : public CMessageReceiverBase, public IController {
public:
    // Nested "exec" beyond this depth is refused.
    static constexpr int kMaxScriptDepth = 16;

    // homeFolder: the folder holding scripts/, inputs/, log/ and output/ ("" is the executable's
    // folder). firstListener, when given, is registered before the start script is posted, so
    // that the start script's output reaches it.
    explicit COrvanteMain(const std::string& homeFolder = "", CMessageReceiverBase* firstListener = nullptr,
                          bool firstListenerFlagged = true);
    ~COrvanteMain() override;

    int OnMessage(CMessage msg) override;
    // Monitoring that finds the queue full waits beside it, the newest picture, sound buffer and
    // frame time each in a place of its own; what they replace is counted by its kind.
    int PostMessage(CMessage msg) override;
    // Monitoring replaced while it waited beside the full queue, not told yet.
    int64_t UntoldMonitoring();

    void AddListener(CMessageReceiverBase* receiver, bool flagged);
    void RemoveListener(CMessageReceiverBase* receiver) override;
    void Broadcast(bool flaggedOnly, CMessage msg);
    int DeleteGraph();

    // The receiver's own PostTextWaiting, for the console through IController.
    int PostTextWaiting(const char* text, int64_t timeoutMicros) override;

    int ExecuteCommand(const char* line);
    int ExecuteScript(const char* name);

    // The first controller constructed, until it is destroyed; nullptr otherwise.
    static COrvanteMain* GetSingleton();

    // Each ends in "/".
    const std::string& GetHomeFolder() const override { return m_homeFolder; }
    const std::string& GetScriptsFolder() const { return m_scriptsFolder; }
    const std::string& GetInputsFolder() const { return m_inputsFolder; }
    const std::string& GetLogFolder() const { return m_logFolder; }
    const std::string& GetOutputFolder() const { return m_outputFolder; }

    std::string GetLastScript();
    CGraph* GetGraph() { return m_graph.load(); }
    int ListenerCount();

    // How the window runs the modal dialogs of "generate" and "inout" on this thread; without
    // one (headless) those commands do nothing.
    using DialogRunner = void (*)(COrvanteMain* controller, const char* word);
    static void SetDialogRunner(DialogRunner runner);

    // The folder of the running executable, with a trailing "/".
    static std::string ExecutableFolder();

private:
    struct ListenerEntry {
        CMessageReceiverBase* receiver;
        bool flagged;
    };

    CGraph* Graph() { return m_graph.load(); }
    int PassToGraph(int type, bool owns, const char* word);
    int ForwardToGraph(CGraph* graph, CMessage msg, const char* what);
    // The remote console and the status component.
    CMessageReceiverBase* CreateConsole();
    CMessageReceiverBase* CreateStatusComponent();
    bool SelfEndingListenersPresent();
    // At the end: no command runs from here on (the one running finishes first); printed lines
    // still go out.
    void CloseCommands();
    // Prints a line; from the worker at once, in order with the lines a script prints.
    void Tell(const std::string& text);
    // For a command that needs a begun graph: says so when none has been begun; true then.
    bool TellIfNotBegun(const char* line);

    std::vector<ListenerEntry> m_listeners;
    OrvMutex m_listenersMutex;
    std::atomic<CGraph*> m_graph{nullptr};
    CMessageReceiverBase* m_statusComponent = nullptr;
    std::string m_lastScript;
    OrvMutex m_lastScriptMutex;

    // Listeners made here that end themselves on MSG_SHUTDOWN.
    std::vector<CMessageReceiverBase*> m_selfEnding;

    std::string m_homeFolder;
    std::string m_scriptsFolder;
    std::string m_inputsFolder;
    std::string m_logFolder;
    std::string m_outputFolder;
    int m_scriptDepth = 0;
    // "script:line: " of the script line being run (empty for a typed line), on the worker.
    std::string m_where;
    // Whether a "begingraph" went to the graph; the graph runs its lines in that order.
    std::atomic<bool> m_graphBegun{false};
    // Broadcasts the monitoring that waited beside the queue; tells what it replaced.
    void BroadcastLateMonitoring();

    // The kinds that wait beside a full queue, the newest of each.
    enum class Late : size_t { Picture, Sound, FrameTime };
    static constexpr size_t kLateKinds = 3;
    struct LateSlot {
        CMessage message;
        bool waits = false;
        int64_t dropped = 0;  // replaced while waiting, not told yet
    };
    std::mutex m_lateMutex;
    std::array<LateSlot, kLateKinds> m_late;
    bool m_lateQueued = false;  // a marker for them is queued
    bool m_dropsTold = false;
    int64_t m_lastDropLineMicros = 0;

    std::atomic<bool> m_closing{false};
    std::mutex m_closeMutex;
    std::condition_variable m_closeReached;
    bool m_commandsClosed = false;
    // The port the last console announced, for a status component made after it.
    std::atomic<int> m_consolePort{0};
};
