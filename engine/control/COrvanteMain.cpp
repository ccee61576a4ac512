#include "engine/control/COrvanteMain.h"

#include "engine/control/CGraph.h"
#include "engine/base/CLogger.h"
#include "engine/base/FfmpegLog.h"
#include "engine/base/FileUtils.h"
#include "engine/remote/CSnmpInterface.h"
#include "engine/remote/CTelnetInterface.h"
#include "engine/base/Clock.h"
#include "engine/core/CMediaPacket.h"
#include "engine/core/MainPrintf.h"
#include "engine/core/MediaFormat.h"
#include "engine/core/ShutdownLoss.h"
#include "engine/control/ScriptText.h"
#include "engine/base/TimeUtils.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {
// Why the last script this thread tried could not be read, for the "exec" line that reports it.
thread_local std::string t_scriptRefusal;
// The path the last "exec" on this thread looked for.
thread_local std::string t_scriptPath;
std::recursive_mutex g_singletonMutex;
COrvanteMain* g_singleton = nullptr;
std::atomic<COrvanteMain::DialogRunner> g_dialogRunner{nullptr};

constexpr int64_t kShutdownSettleMicros = 200000;
// How long the lines printed last are given to reach the listeners at the end.
constexpr int64_t kFinalPrintMicros = 10000000;

constexpr const char* kHelpText =
    "Commands: exec SCRIPT, lastscript, lastexec, opentelnet [PORT], startsnmp, start, stop, printf TEXT, "
    "echo, showtuner, hidetuner, sdp, showgraph, generate, inout, help; graph: begingraph, "
    "addselectedsource [FILE], add TYPE, link A B, unlink A B, delete N, destroy N, "
    "supressgraphupdates [on|off], msg N TEXT. Ctrl-C (or SIGTERM) ends the headless program, the end of "
    "its standard input does not; at the console, close or Ctrl-C ends the client";
constexpr const char* kNotBegun = "no graph has been begun (run begingraph first)";
// How long the controller waits for self-ending listeners to leave before it goes on anyway.
constexpr int64_t kSelfEndingWaitMicros = 5000000;

char* CopyText(const char* text) {
    size_t len = std::strlen(text);
    char* copy = new char[len + 1];
    std::memcpy(copy, text, len + 1);
    return copy;
}

// FFmpeg's errors reach the operator as printed lines while a controller takes them.
bool PrintFfmpegLine(const std::string& line) {
    if (GetMainPrintfTarget() == nullptr) return false;
    MainPrintf("%s\n", line.c_str());
    return true;
}

std::string WithSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder.push_back('/');
    return folder;
}
}  // namespace

std::string COrvanteMain::ExecutableFolder() { return ::ExecutableFolder(); }

COrvanteMain::COrvanteMain(const std::string& homeFolder, CMessageReceiverBase* firstListener,
                           bool firstListenerFlagged) {
    if (firstListener != nullptr) AddListener(firstListener, firstListenerFlagged);

    // The folders are fixed before anything can post a command that needs them.
    m_homeFolder = WithSlash(homeFolder.empty() ? ExecutableFolder() : homeFolder);
    m_scriptsFolder = m_homeFolder + "scripts/";
    m_inputsFolder = m_homeFolder + "inputs/";
    m_logFolder = m_homeFolder + "log/";
    m_outputFolder = m_homeFolder + "output/";

    std::srand(static_cast<unsigned>(static_cast<uint64_t>(GetSystemTime64()) & 0xFFFFFFFFu));

    {
        std::lock_guard<std::recursive_mutex> lock(g_singletonMutex);
        if (g_singleton != nullptr) {
            g_singleton->PostText("error ERROR: attempt to create more than one MAIN instance");
        } else {
            g_singleton = this;
            SetMainPrintfTarget(this);
            InstallFfmpegLog();
            SetFfmpegLogTerminal(&PrintFfmpegLine);
        }
    }

    m_graph = new CGraph(this, m_inputsFolder);

    CLogger::Instance().SetFolder(m_logFolder);
    CLogger::Instance().EnableLog("LOG_GENERAL-NOTICE");

    PostText("exec autostart.orv");
}

COrvanteMain::~COrvanteMain() {
    // A command that is running finishes; queued ones are dropped. The worker goes on printing:
    // it is the print path of every node, and what the nodes say while they shut down (an
    // upload that could not deliver its last chunk) must reach the operator. It is the last
    // thing stopped.
    CloseCommands();
    // The sources stop and every node hands on what it holds, so that a recording or an upload
    // keeps its last seconds; deleting the graph below then releases what is left.
    if (CGraph* graph = Graph()) graph->ShutDownInOrder();

    Broadcast(false, CMessage(MSG_SHUTDOWN, nullptr, true, ROUTE_LOCAL));
    CClock& clock = CClock::Get();
    int64_t deadline = clock.MonotonicMicros() + kSelfEndingWaitMicros;
    // Consoles that ended on their own may still be going; they are waited for too.
    while ((SelfEndingListenersPresent() || CTelnetInterface::EndingCount() > 0) && clock.MonotonicMicros() < deadline)
        clock.SleepMicros(1000);
    clock.SleepMicros(kShutdownSettleMicros);

    DeleteGraph();

    {
        std::lock_guard<std::recursive_mutex> lock(g_singletonMutex);
        if (g_singleton == this) {
            g_singleton = nullptr;
            SetFfmpegLogTerminal(nullptr);
            if (GetMainPrintfTarget() == this) SetMainPrintfTarget(nullptr);
        }
    }
    // Nothing posts printed lines here any more: those queued are broadcast, then the worker ends.
    WaitQueueEmpty(kFinalPrintMicros);
    StopWorker();
}

void COrvanteMain::CloseCommands() {
    m_closing = true;
    if (GetSingleton() == this) NoteShutdownBegun();
    // A marker behind everything queued: once the worker reaches it, the command that was running
    // has finished and the commands queued after it were passed over.
    if (PostBeyondLimit(CMessage(MSG_FLUSH, nullptr, false, ROUTE_LOCAL)) != 0) return;
    std::unique_lock<std::mutex> lock(m_closeMutex);
    m_closeReached.wait(lock, [&] { return m_commandsClosed; });
}

COrvanteMain* COrvanteMain::GetSingleton() {
    std::lock_guard<std::recursive_mutex> lock(g_singletonMutex);
    return g_singleton;
}

void COrvanteMain::SetDialogRunner(DialogRunner runner) { g_dialogRunner.store(runner); }

bool COrvanteMain::SelfEndingListenersPresent() {
    CMutexLock lock(m_listenersMutex);
    for (const ListenerEntry& e : m_listeners)
        if (std::find(m_selfEnding.begin(), m_selfEnding.end(), e.receiver) != m_selfEnding.end()) return true;
    return false;
}

void COrvanteMain::AddListener(CMessageReceiverBase* receiver, bool flagged) {
    if (receiver == nullptr) return;
    CMutexLock lock(m_listenersMutex);
    m_listeners.push_back({receiver, flagged});
}

int COrvanteMain::PostTextWaiting(const char* text, int64_t timeoutMicros) {
    return CMessageReceiverBase::PostTextWaiting(text, timeoutMicros);
}

void COrvanteMain::RemoveListener(CMessageReceiverBase* receiver) {
    CMutexLock lock(m_listenersMutex);
    m_listeners.erase(std::remove_if(m_listeners.begin(), m_listeners.end(),
                                     [&](const ListenerEntry& e) { return e.receiver == receiver; }),
                      m_listeners.end());
}

void COrvanteMain::Broadcast(bool flaggedOnly, CMessage msg) {
    CMutexLock lock(m_listenersMutex);
    QuietPosts quiet;
    for (const ListenerEntry& e : m_listeners) {
        if (flaggedOnly && !e.flagged) continue;
        e.receiver->PostMessage(msg);
    }
}

int COrvanteMain::ListenerCount() {
    CMutexLock lock(m_listenersMutex);
    return static_cast<int>(m_listeners.size());
}

int COrvanteMain::DeleteGraph() {
    delete m_graph.exchange(nullptr);
    return 0;
}

std::string COrvanteMain::GetLastScript() {
    CMutexLock lock(m_lastScriptMutex);
    return m_lastScript;
}

int COrvanteMain::OnMessage(CMessage msg) {
    if (m_closing) {
        // Shutting down: only printed lines still go out.
        if (msg.type == MSG_TEXT && msg.data != nullptr &&
            std::strncmp(static_cast<const char*>(msg.data), "printf ", 7) == 0)
            ExecuteCommand(static_cast<const char*>(msg.data));
        if (msg.type == MSG_FLUSH) {
            std::lock_guard<std::mutex> lock(m_closeMutex);
            m_commandsClosed = true;
            m_closeReached.notify_all();
        }
        return 0;
    }
    switch (msg.type) {
    case MSG_TEXT:
        if (msg.data != nullptr) ExecuteCommand(static_cast<const char*>(msg.data));
        break;
    case MSG_START:
        if (CGraph* graph = Graph()) ForwardToGraph(graph, msg, "start");
        break;
    case MSG_CLOSE:
        DeleteGraph();
        break;
    case MSG_ADD_LISTENER:
        AddListener(static_cast<CMessageReceiverBase*>(msg.data), true);
        break;
    case MSG_REMOVE_LISTENER:
        RemoveListener(static_cast<CMessageReceiverBase*>(msg.data));
        break;
    case MSG_MONITOR:
        if (msg.data == nullptr)
            BroadcastLateMonitoring();
        else
            Broadcast(false, msg);
        break;
    case MSG_FRAME_TIME:
    case MSG_GRAPH_TEXT:
    case MSG_STATISTICS:
    case MSG_TUNER_PRESENT:
        Broadcast(false, msg);
        break;
    default:
        break;
    }
    return 0;
}

int COrvanteMain::PostMessage(CMessage msg) {
    if ((msg.type != MSG_MONITOR && msg.type != MSG_FRAME_TIME) || msg.data == nullptr)
        return CMessageReceiverBase::PostMessage(msg);
    if (Enqueue(msg) == 0) return 0;
    const Late kind = msg.type == MSG_FRAME_TIME ? Late::FrameTime
                      : (static_cast<const CMediaPacket*>(msg.data)->format & MEDIA_FORMAT_AUDIO_BIT) != 0
                          ? Late::Sound
                          : Late::Picture;
    CMessage replaced;  // released after the lock
    bool mark = false;
    {
        std::lock_guard<std::mutex> lock(m_lateMutex);
        LateSlot& slot = m_late[static_cast<size_t>(kind)];
        CMessage& place = slot.message;
        bool& waits = slot.waits;
        if (waits) {
            replaced = place;
            ++slot.dropped;
        }
        place = msg;
        waits = true;
        mark = !m_lateQueued;
        m_lateQueued = true;
    }
    // One marker in the queue stands for both places; it goes beyond the limit.
    if (mark && PostBeyondLimit(CMessage(MSG_MONITOR, nullptr, false, ROUTE_LOCAL)) != 0) {
        std::lock_guard<std::mutex> lock(m_lateMutex);
        m_lateQueued = false;
    }
    return 0;
}

int64_t COrvanteMain::UntoldMonitoring() {
    std::lock_guard<std::mutex> lock(m_lateMutex);
    int64_t n = 0;
    for (const LateSlot& slot : m_late) n += slot.dropped;
    return n;
}

void COrvanteMain::BroadcastLateMonitoring() {
    std::array<CMessage, kLateKinds> waiting;
    std::array<bool, kLateKinds> waits{};
    std::string told;
    {
        std::lock_guard<std::mutex> lock(m_lateMutex);
        m_lateQueued = false;
        int64_t dropped = 0;
        for (size_t k = 0; k < kLateKinds; ++k) {
            std::swap(waits[k], m_late[k].waits);
            if (waits[k]) waiting[k] = m_late[k].message;
            m_late[k].message = CMessage();
            dropped += m_late[k].dropped;
        }
        // Once a second at most, as the other counts of a full queue.
        const int64_t now = CClock::Get().MonotonicMicros();
        if (dropped > 0 && (!m_dropsTold || now - m_lastDropLineMicros >= kFullReportMicros)) {
            static constexpr const char* kNouns[kLateKinds][2] = {{"monitor picture", "monitor pictures"},
                                                                  {"monitor sound buffer", "monitor sound buffers"},
                                                                  {"frame time", "frame times"}};
            for (size_t k = 0; k < kLateKinds; ++k) {
                const int64_t n = m_late[k].dropped;
                if (n == 0) continue;
                told += (told.empty() ? "" : ", ") + std::to_string(n) + " " + kNouns[k][n == 1 ? 0 : 1];
                m_late[k].dropped = 0;
            }
            if (m_dropsTold) told += " since the last line";
            m_dropsTold = true;
            m_lastDropLineMicros = now;
        }
    }
    for (size_t k = 0; k < kLateKinds; ++k)
        if (waits[k]) Broadcast(false, waiting[k]);
    if (!told.empty()) MainPrintf("message queue full: COrvanteMain dropped %s\n", told.c_str());
}

int COrvanteMain::PassToGraph(int type, bool owns, const char* word) {
    CGraph* graph = Graph();
    if (graph == nullptr) return -1;
    return ForwardToGraph(graph, CMessage(type, nullptr, owns, ROUTE_LOCAL), word);
}

int COrvanteMain::ForwardToGraph(CGraph* graph, CMessage msg, const char* what) {
    // Waits while the graph's queue is full, so that bursts lose nothing; only a graph that
    // stays stuck gets the command refused.
    if (IsWorkerThread() ? graph->PostWaiting(msg, kCommandWaitMicros) == 0 : graph->PostMessage(msg) == 0) return 0;
    MainPrintf("the graph took no command for 10 s: \"%s\" refused\n", what);
    return -1;
}

CMessageReceiverBase* COrvanteMain::CreateConsole() { return new CTelnetInterface(this); }

CMessageReceiverBase* COrvanteMain::CreateStatusComponent() { return new CSnmpInterface(this); }

void COrvanteMain::Tell(const std::string& text) {
    // A script holds the worker, so a line posted to its queue would come out only after the
    // whole script; within one it is broadcast at once, in order with the script's own lines.
    if (m_scriptDepth > 0 && IsWorkerThread())
        Broadcast(false, CMessage(MSG_PRINTF, CopyText((text + "\n").c_str()), true, ROUTE_LOCAL));
    else
        MainPrintf("%s\n", text.c_str());
}

bool COrvanteMain::TellIfNotBegun(const char* line) {
    if (m_graphBegun) return false;
    Tell(m_where + line + ": " + kNotBegun);
    return true;
}

int COrvanteMain::ExecuteCommand(const char* line) {
    std::string word;
    const char* args = "";
    CGraph::SplitCommand(line, word, args);

    if (word == "showgraph") {
        CGraph* graph = Graph();
        if (graph != nullptr) TellIfNotBegun(line);
        return graph ? graph->PostMessage(CMessage(MSG_SHOWGRAPH, nullptr, false, ROUTE_LOCAL)) : 1;
    }
    if (word == "generate" || word == "inout") {
        if (DialogRunner runner = g_dialogRunner.load()) runner(this, word.c_str());
        return -1;
    }
    if (word == "opentelnet") {
        int port = CTelnetInterface::ParseOpenPort(args);
        if (port < 0) {
            MainPrintf("%s\r\n", CTelnetInterface::PortRefusal(args).c_str());
            return -1;
        }
        if (port > 0 && CTelnetInterface::IsPortInUse(port)) {
            MainPrintf("opentelnet: a console listens on port %d already\r\n", port);
            return -1;
        }
        if (CMessageReceiverBase* console = CreateConsole()) {
            m_selfEnding.push_back(console);
            AddListener(console, false);
            console->PostText((std::string("open ") + args).c_str());
        }
        return 0;
    }
    if (word == "hidetuner") return PassToGraph(MSG_HIDE_TUNER, true, line);
    if (word == "showtuner") return PassToGraph(MSG_SHOW_TUNER, true, line);
    if (word == "echo") {
        Broadcast(false, CMessage(MSG_ECHO, nullptr, false, ROUTE_LOCAL));
        return 0;
    }
    if (word == "start") {
        if (Graph() != nullptr) TellIfNotBegun(line);
        OnMessage(CMessage(MSG_START, nullptr, true, ROUTE_LOCAL));
        return 0;
    }
    if (word == "stop") {
        if (Graph() != nullptr) TellIfNotBegun(line);
        return PassToGraph(MSG_STOP, true, line);
    }
    if (word == "sdp") {
        if (Graph() != nullptr) TellIfNotBegun(line);
        // The graph sends it downstream from its own thread, after the commands posted before.
        return PassToGraph(MSG_SDP, false, line);
    }
    if (word == "printf") {
        // Consoles announce their port so (one given port 0 once it knows it); a status component
        // made later is told it.
        if (std::strncmp(args, "opening listen port: ", 21) == 0 && std::atoi(args + 21) > 0)
            m_consolePort = std::atoi(args + 21);
        if (std::strncmp(args, "console: listening on port ", 27) == 0) m_consolePort = std::atoi(args + 27);
        Broadcast(false, CMessage(MSG_PRINTF, CopyText(args), true, ROUTE_LOCAL));
        return 0;
    }
    if (word == "begingraph" || word == "addselectedsource" || word == "add" || word == "link" || word == "unlink" ||
        word == "delete" || word == "destroy" || word == "supressgraphupdates" || word == "msg") {
        CGraph* graph = Graph();
        if (graph == nullptr) return -1;
        if (word == "add" && !m_graphBegun)
            Tell(m_where + line + ": " + kNotBegun + ": the node takes id " +
                 "0, the graph's own place, and begingraph deletes it");
        char* copy = CopyText(line);
        graph->NoteOrigin(copy, m_where);
        int r = ForwardToGraph(graph, CMessage(MSG_TEXT, copy, true, ROUTE_LOCAL), line);
        if (r != 0) graph->ForgetOrigin(copy);
        if (r == 0 && word == "begingraph") m_graphBegun = true;
        return r;
    }
    if (word == "exec") {
        if (m_scriptDepth >= kMaxScriptDepth) {
            MainPrintf("exec: scripts nest deeper than %d: \"%s\" refused\n", kMaxScriptDepth, args);
            return -1;
        }
        t_scriptRefusal.clear();
        t_scriptPath.clear();
        int r = ExecuteScript(args);
        // The start script is optional, unless it is there and refused.
        if (r < 0 && !t_scriptRefusal.empty())
            Tell(m_where + "exec: cannot run script \"" + args + "\": " + t_scriptRefusal);
        else if (r < 0 && std::strcmp(args, "autostart.orv") != 0)
            Tell(m_where + "exec: cannot run script \"" + args + "\": there is no file " +
                 (t_scriptPath.empty() ? std::string(args) : t_scriptPath));
        return r;
    }
    if (word == "startsnmp") {
        if (m_statusComponent == nullptr) {
            m_statusComponent = CreateStatusComponent();
            if (m_statusComponent != nullptr) {
                m_selfEnding.push_back(m_statusComponent);
                AddListener(m_statusComponent, false);
                // A console opened before it announced its port before it listened.
                if (m_consolePort > 0 && CTelnetInterface::IsPortInUse(m_consolePort))
                    m_statusComponent->PostText(
                        ("printf opening listen port: " + std::to_string(m_consolePort)).c_str());
            }
        }
        if (m_statusComponent != nullptr) m_statusComponent->PostText("start");
        return 1;
    }
    if (word == "lastscript" || word == "lastexec") {
        std::string last = GetLastScript();
        return ExecuteCommand(("printf Script: " + (last.empty() ? std::string("none") : last)).c_str());
    }
    if (word == "help") {
        MainPrintf("%s\n", kHelpText);
        return 0;
    }
    // Sent by a second controller to the first; not a command.
    if (word == "error") return 1;
    if (!word.empty()) Tell(m_where + line + ": unknown command \"" + word + "\": try 'help'");
    return 1;
}

int COrvanteMain::ExecuteScript(const char* name) {
    if (name == nullptr) return -1;
    // A script that runs itself would otherwise exhaust this thread.
    if (m_scriptDepth >= kMaxScriptDepth) return -1;

    // A name with ":" at its second character or later, or beginning with "/", is a path.
    const char* colon = std::strchr(name, ':');
    bool asGiven = (colon != nullptr && colon != name) || name[0] == '/';
    std::string path = asGiven ? std::string(name) : m_scriptsFolder + name;
    t_scriptPath = path;

    // Read whole and never waited on; a file that is there but refused says why.
    CScriptFile in;
    if (!in.Open(path)) {
        if (!in.Missing()) t_scriptRefusal = in.Error();
        return -1;
    }
    {
        CMutexLock lock(m_lastScriptMutex);
        m_lastScript = name;
    }

    ++m_scriptDepth;
    // Refusals of this script's lines name the script and the line; the caller's place returns after.
    const std::string outerWhere = m_where;
    m_where.clear();
    ExecuteCommand("supressgraphupdates on");
    ScriptDefines defines;
    std::string line;
    for (;;) {
        ScriptLineRead r = in.Next(line);
        if (r == ScriptLineRead::End) break;
        if (r == ScriptLineRead::TooLong) {
            Tell("exec: " + line);
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        std::string word;
        const char* args = "";
        CGraph::SplitCommand(line.c_str(), word, args);
        if (word == "define") {
            std::string defName, defValue;
            if (ParseScriptDefine(args, defName, defValue)) defines.emplace_back(defName, defValue);
            continue;
        }
        m_where = std::string(name) + ":" + std::to_string(in.LineNumber()) + ": ";
        ExecuteCommand(ApplyScriptDefines(line, defines).c_str());
        m_where.clear();
    }
    ExecuteCommand("supressgraphupdates off");
    m_where = outerWhere;
    --m_scriptDepth;
    return 0;
}
