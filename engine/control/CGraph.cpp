/*
 * Builds and runs a graph of linked nodes from text commands. OnMessage takes a MSG_TEXT, fetches
 * the noted origin of the line and calls ExecuteCommand, which changes the node table, explains a
 * refusal and ends with a new listing unless a msg line is refused early. Other known messages go
 * down to the graph's outputs or up to the controller. m_nodesMutex guards the node table and the
 * links; methods that hold it call others that take it again, so it must be recursive. Once
 * ShutDownInOrder has stopped the worker, the nodes are only flushed and later deleted.
 */
#include "engine/control/CGraph.h"
#include "engine/core/Refusal.h"

#include "engine/base/CKeyValueFile.h"
#include "engine/control/CNodeFactory.h"
#include "engine/base/Clock.h"
#include "engine/core/MainPrintf.h"
#include "engine/core/MessagePayloads.h"
#include "engine/core/TextCommand.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {
// A node that keeps receiving from its own threads may never show an empty queue.
constexpr int64_t kDrainLimitMicros = 2000000;
// Extra wait after the queue has run empty, for a message that the node has taken out but is still
// handling.
constexpr int64_t kDeleteSettleMicros = 200000;

// A MSG_FLUSH payload: released once the node has handled the message (or dropped it).
struct FlushTicket {
    // Shared by the waiter and the ticket, because either may be gone first: the waiter can time
    // out, and the ticket is deleted on release.
    struct Done {
        std::mutex mutex;
        std::condition_variable handled;
        bool done = false;
    };
    std::shared_ptr<Done> done = std::make_shared<Done>();
};

// Registered for MSG_FLUSH in the constructor. The flag is set under the mutex, so a waiter cannot
// test it and then miss the notification.
void ReleaseFlushTicket(void* payload) {
    auto* ticket = static_cast<FlushTicket*>(payload);
    {
        std::lock_guard<std::mutex> lock(ticket->done->mutex);
        ticket->done->done = true;
    }
    ticket->done->handled.notify_all();
    delete ticket;
}

// Posts msg type to node beyond its limit and waits until the node has handled it (the payload
// is released), at most until the earlier of limit and deadline.
void PostAndWait(CGraphNode* node, int type, std::chrono::steady_clock::time_point deadline, int64_t limitMicros) {
    auto* ticket = new FlushTicket;
    // Taken before posting: from then on the node's thread may release the ticket at any moment,
    // and ticket must not be touched again.
    std::shared_ptr<FlushTicket::Done> done = ticket->done;
    node->PostBeyondLimit(CMessage(type, ticket, true, ROUTE_LOCAL));
    const auto until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::microseconds(limitMicros));
    std::unique_lock<std::mutex> lock(done->mutex);
    // The predicate covers a release that came before the wait began, and spurious wakeups. On a
    // timeout the message stays posted and is released later.
    done->handled.wait_until(lock, until, [&] { return done->done; });
}
}  // namespace

OrvMutex& GetCodecLock() {
    static OrvMutex lock;
    return lock;
}

void CGraph::SplitCommand(const char* line, std::string& word, const char*& args) {
    TextCommand cmd(line);
    word = cmd.word;
    args = cmd.args;
}

CGraph::CGraph(CMessageReceiverBase* controller, const std::string& inputsFolder)
    : m_controller(controller), m_inputsFolder(inputsFolder) {
    // Creates the codec lock now, before this graph can hold any node.
    GetCodecLock();
    CMessage::RegisterPayloadRelease(MSG_FLUSH, &ReleaseFlushTicket);
    // Clear also reports to the controller, so the controller must already be able to take
    // messages here.
    Clear();
}

CGraph::~CGraph() {
    // The worker goes first, so that no command can touch the nodes while Clear deletes them.
    // Clear still reports, so the controller must outlive the graph.
    StopWorker();
    Clear();
}

void CGraph::Report(const CMessage& msg) {
    if (m_controller != nullptr) m_controller->PostMessage(msg);
}

void CGraph::ReportText(const std::string& text) {
    if (m_controller == nullptr || text.empty()) return;
    // Beyond the limit: the controller may be waiting for room in our queue meanwhile, and a
    // reply to a command it gave must not be lost to that.
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    m_controller->PostBeyondLimit(CMessage(MSG_TEXT, copy, true, ROUTE_LOCAL));
}

// With the origin "demo.orv:12: " the line "link 1 1" gives "printf demo.orv:12: link 1 1:
// refused: a node cannot be linked to itself".
void CGraph::Refuse(const char* line, const std::string& why) {
    ReportText("printf " + m_origin + line + ": refused: " + why);
}

// The key is the address of the text, not its content. Note it before posting the message, or the
// worker may look for the origin too early; forget it when posting fails, or a later text at the
// same address would inherit it.
void CGraph::NoteOrigin(const void* text, const std::string& origin) {
    if (text == nullptr || origin.empty()) return;
    CMutexLock lock(m_originsMutex);
    m_origins.emplace_back(text, origin);
}

void CGraph::ForgetOrigin(const void* text) { (void)TakeOrigin(text); }

// Removes the entry it returns, so an origin serves one message. Without an entry the result is
// empty and a refusal names no place.
std::string CGraph::TakeOrigin(const void* text) {
    CMutexLock lock(m_originsMutex);
    for (auto it = m_origins.begin(); it != m_origins.end(); ++it)
        if (it->first == text) {
            std::string origin = std::move(it->second);
            m_origins.erase(it);
            return origin;
        }
    return "";
}

// False until begingraph has run. Nodes added before that count from 0 too, so an occupied slot 0
// alone proves nothing.
bool CGraph::Begun() { return !m_nodes.empty() && m_nodes[0] == this; }

bool CGraph::ParseId(const std::string& word, int& id) {
    size_t at = (!word.empty() && (word[0] == '-' || word[0] == '+')) ? 1 : 0;
    // Refuses an empty word and a lone sign. Ten digits at most keep std::stoll from throwing;
    // 2147483648 passes here and fails the int range below. On failure id keeps its value.
    if (at == word.size() || word.size() - at > 10) return false;
    for (size_t i = at; i < word.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(word[i]))) return false;
    long long v = std::stoll(word);
    if (v > INT_MAX || v < INT_MIN) return false;
    id = static_cast<int>(v);
    return true;
}

std::string CGraph::NoNodeReason(int id) {
    if (ValidId(id)) return "";
    if (!Begun() && m_nodes.empty()) return "no graph has been begun (run begingraph first)";
    std::string range = "nodes are 0 to " + std::to_string(m_nextId - 1);
    // A deleted node leaves its slot behind as null, which tells it apart from an id that was
    // never given out.
    if (id >= 0 && id < static_cast<int>(m_nodes.size())) return "node " + std::to_string(id) + " was deleted";
    return "no node " + std::to_string(id) + " (" + range + ")";
}

// Called after Link has failed: runs its checks again to find the one to name. Link has released
// the lock by then, so the graph may have changed and no check may fail any more; the last return
// covers that.
std::string CGraph::LinkRefusal(int from, int to) {
    CMutexLock lock(m_nodesMutex);
    for (int id : {from, to})
        if (std::string why = NoNodeReason(id); !why.empty()) return why;
    CGraphNode* src = m_nodes[from];
    CGraphNode* dst = m_nodes[to];
    if (src == dst) return "a node cannot be linked to itself";
    if (Linked(src, dst))
        return "node " + std::to_string(from) + " is linked to node " + std::to_string(to) +
               " already, and a second link would hand it every message twice";
    if (Reaches(dst, src))
        return "node " + std::to_string(to) + " already reaches node " + std::to_string(from) +
               ", and a cycle is not allowed";
    if (src->OutputCount() >= kMaxLinks)
        return "node " + std::to_string(from) + " has " + std::to_string(kMaxLinks) + " outputs already";
    if (dst->InputCount() >= kMaxLinks)
        return "node " + std::to_string(to) + " has " + std::to_string(kMaxLinks) + " inputs already";
    return "the link cannot be made";
}

int CGraph::OnMessage(CMessage msg) {
    switch (msg.type) {
    case MSG_TEXT:
        if (msg.data != nullptr) {
            // Taken by address before the command runs and cleared after it, so that a later line
            // without an origin does not show this one.
            m_origin = TakeOrigin(msg.data);
            ExecuteCommand(static_cast<const char*>(msg.data));
            m_origin.clear();
        }
        break;
    case MSG_SDP:
        // Through the queue, so that it follows the graph commands posted before it.
        msg.route = ROUTE_DOWNSTREAM;
        SendToOutputs(msg);
        break;
    case MSG_START:
    case MSG_STOP:
    case MSG_SHOW_TUNER:
    case MSG_HIDE_TUNER:
        msg.route = ROUTE_DOWNSTREAM;
        SendToOutputs(msg);
        break;
    case MSG_SHOWGRAPH:
        ShowGraph();
        break;
    case MSG_MONITOR:
    case MSG_FRAME_TIME:
    case MSG_TUNER_PRESENT:
        Report(msg);
        break;
    case MSG_STATISTICS:
        PassStatistics(msg);
        break;
    default:
        break;
    }
    return 0;
}

void CGraph::PassStatistics(const CMessage& msg) {
    const auto* rec = static_cast<const StatisticsRecord*>(msg.data);
    if (rec == nullptr) return;
    // The id indexes m_lastStatistics, so anything outside 0 to 255 is dropped.
    if (rec->nodeId < 0 || rec->nodeId >= kStatisticsIds) return;
    // Sign-extended, then compared unsigned: each send unit passes once, whatever the paths.
    uint64_t sequence = static_cast<uint64_t>(static_cast<int64_t>(rec->sequence));
    // The stored values start at 0, so a record with sequence 0 never passes. After 5 a second 5
    // is dropped. A counter that wraps from 2147483647 to -2147483648 still counts as larger,
    // thanks to the sign extension.
    if (sequence <= m_lastStatistics[rec->nodeId]) return;
    m_lastStatistics[rec->nodeId] = sequence;
    Report(msg);
}

bool CGraph::ValidId(int id) {
    return id >= 0 && id < m_nextId && id < static_cast<int>(m_nodes.size()) && m_nodes[id] != nullptr;
}

int CGraph::SlotCount() {
    CMutexLock lock(m_nodesMutex);
    return static_cast<int>(m_nodes.size());
}

// The lock ends with the call, so the pointer is good only as long as nobody deletes that node.
// Null for an unknown id and for a deleted node.
CGraphNode* CGraph::GetNode(int id) {
    CMutexLock lock(m_nodesMutex);
    return (id >= 0 && id < static_cast<int>(m_nodes.size())) ? m_nodes[id] : nullptr;
}

bool CGraph::UpdatesSuppressed() {
    CMutexLock lock(m_nodesMutex);
    return m_updatesSuppressed;
}

// The table owns the node from here on, except when it is the graph itself. Ids count up and are
// not reused after a deletion; only Clear starts again at 0.
void CGraph::AppendNode(CGraphNode* node) {
    CMutexLock lock(m_nodesMutex);
    node->id = m_nextId;
    m_nodes.resize(static_cast<size_t>(m_nextId) + 1, nullptr);
    m_nodes[m_nextId] = node;
    ++m_nextId;
}

void CGraph::Clear() {
    std::vector<CGraphNode*> doomed;
    {
        CMutexLock lock(m_nodesMutex);
        // Every list first, so that no node can reach another while they are deleted.
        for (CGraphNode* node : m_nodes) {
            if (node == nullptr) continue;
            for (CGraphNode* out : node->GetOutputs()) node->RemoveAllLinksTo(out);
            for (CGraphNode* in : node->GetInputs()) node->RemoveAllLinksTo(in);
        }
        // Collected from the highest id down. The graph may be in its own table as node 0 and must
        // not delete itself.
        for (auto it = m_nodes.rbegin(); it != m_nodes.rend(); ++it)
            if (*it != nullptr && *it != this) doomed.push_back(*it);
        m_nodes.clear();
        m_nextId = 0;
    }
    // Deleted with the lock released, so that a destructor waiting for a thread cannot block one
    // that needs m_nodesMutex.
    for (CGraphNode* node : doomed) delete node;
    Report(CMessage(MSG_TUNER_PRESENT, nullptr, true, ROUTE_LOCAL));
}

// Depth-first search along the outputs, with m_nodesMutex held by the caller. A node reaches
// itself. With links 1 to 2 and 2 to 3, the request "link 3 1" searches from 1, finds 3 and is
// refused.
bool CGraph::Reaches(CGraphNode* start, CGraphNode* target) {
    std::vector<CGraphNode*> pending{start};
    std::vector<CGraphNode*> seen;
    while (!pending.empty()) {
        CGraphNode* node = pending.back();
        pending.pop_back();
        if (node == target) return true;
        bool visited = false;
        for (CGraphNode* s : seen) visited = visited || s == node;
        // Where branches join again a node is pushed more than once; its outputs are followed the
        // first time only.
        if (visited) continue;
        seen.push_back(node);
        for (CGraphNode* out : node->GetOutputs()) pending.push_back(out);
    }
    return false;
}

bool CGraph::Linked(CGraphNode* src, CGraphNode* dst) {
    for (CGraphNode* out : src->GetOutputs())
        if (out == dst) return true;
    return false;
}

int CGraph::Link(int from, int to) {
    CMutexLock lock(m_nodesMutex);
    if (!ValidId(from) || !ValidId(to)) return -1;
    CGraphNode* src = m_nodes[from];
    CGraphNode* dst = m_nodes[to];
    // Routes follow the links depth first: a cycle would recurse without end, and a link made
    // on one side only would outlive a deleted node.
    if (src == dst || Reaches(dst, src)) return -1;
    // A second link would hand dst every message twice.
    if (Linked(src, dst)) return -1;
    // Both limits are tested before either list is changed, so a full node cannot leave half a
    // link.
    if (src->OutputCount() >= kMaxLinks || dst->InputCount() >= kMaxLinks) return -1;
    src->AddOutput(dst);
    dst->AddInput(src);
    return 0;
}

// Returns 0 when exactly one link was removed on both sides, -1 for an invalid id and 1 otherwise,
// above all when there was no link.
int CGraph::Unlink(int from, int to) {
    CMutexLock lock(m_nodesMutex);
    if (!ValidId(from) || !ValidId(to)) return -1;
    CGraphNode* src = m_nodes[from];
    CGraphNode* dst = m_nodes[to];
    int outs = 0;
    while (src->RemoveOutput(dst)) ++outs;
    int ins = 0;
    while (dst->RemoveInput(src)) ++ins;
    return (outs == 1 && ins == 1) ? 0 : 1;
}

// Cuts the links first, so that nothing new arrives through them, then lets the queue run empty,
// and only then deletes. The waits take about 2.2 s at most, and further commands stand still
// meanwhile when this runs on the graph's worker.
int CGraph::DeleteNode(int id) {
    CGraphNode* node = nullptr;
    {
        CMutexLock lock(m_nodesMutex);
        // Node 0 is the graph itself, which cannot delete itself from its own worker.
        if (id == 0 || !ValidId(id) || m_nodes[id] == this) return -1;
        node = m_nodes[id];
        for (;;) {
            // Fetched anew each round, because Unlink changes the list.
            std::vector<CGraphNode*> outs = node->GetOutputs();
            if (outs.empty()) break;
            Unlink(id, outs.front()->id);
        }
        for (;;) {
            std::vector<CGraphNode*> ins = node->GetInputs();
            if (ins.empty()) break;
            Unlink(ins.front()->id, id);
        }
    }
    CClock& clock = CClock::Get();
    int64_t deadline = clock.MonotonicMicros() + kDrainLimitMicros;
    while (node->QueuedCount() > 0 && clock.MonotonicMicros() < deadline) clock.SleepMicros(1000);
    clock.SleepMicros(kDeleteSettleMicros);
    {
        CMutexLock lock(m_nodesMutex);
        // The slot is emptied under the lock before the delete, so that a lookup or listing cannot
        // find a dying node. It stays in the table, so the other ids keep their meaning.
        m_nodes[id] = nullptr;
    }
    delete node;
    return 0;
}

void CGraph::ShutDownInOrder() {
    // No graph command runs from here on, and no node is added or deleted.
    StopWorker();
    std::vector<CGraphNode*> order;  // every input of a node before the node
    std::vector<CGraphNode*> sources;
    {
        CMutexLock lock(m_nodesMutex);
        std::vector<CGraphNode*> nodes;
        for (CGraphNode* node : m_nodes)
            if (node != nullptr && node != this) nodes.push_back(node);
        std::vector<int> waiting(nodes.size(), 0);  // inputs not yet in the order, the graph aside
        // Index of a node within nodes, or -1 for the graph. Links from the graph therefore do not
        // count, and a node fed by it alone is a source.
        auto slot = [&](CGraphNode* node) {
            for (size_t i = 0; i < nodes.size(); ++i)
                if (nodes[i] == node) return static_cast<int>(i);
            return -1;
        };
        for (size_t i = 0; i < nodes.size(); ++i)
            for (CGraphNode* in : nodes[i]->GetInputs())
                if (slot(in) >= 0) ++waiting[i];
        std::vector<bool> placed(nodes.size(), false);
        for (size_t i = 0; i < nodes.size(); ++i)
            if (waiting[i] == 0) sources.push_back(nodes[i]);
        // Links refuse cycles; should a node still be left over, it goes last in slot order.
        for (size_t round = 0; order.size() < nodes.size() && round <= nodes.size(); ++round) {
            // Each pass places the nodes whose inputs are all placed. With slots 1, 2, 3 and links
            // 3 to 2 and 2 to 1, the passes place 3, then 2, then 1. As many passes as nodes
            // suffice without a cycle; the one extra pass takes whatever is left.
            for (size_t i = 0; i < nodes.size(); ++i) {
                if (placed[i] || (waiting[i] > 0 && round < nodes.size())) continue;
                placed[i] = true;
                order.push_back(nodes[i]);
                for (CGraphNode* out : nodes[i]->GetOutputs()) {
                    const int o = slot(out);
                    if (o >= 0 && waiting[o] > 0) --waiting[o];
                }
            }
        }
    }
    // One deadline for all waits together. If three nodes each used up their 8 s, the third would
    // get only the 4 s left of 20. Nodes after the deadline still get their flush but are not
    // waited for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kShutdownMicros);
    // The sources first: each has stopped (its threads joined) once it has handled the flush
    // behind its stop. What they posted themselves meanwhile is handed on by the pass below.
    for (CGraphNode* source : sources) source->PostBeyondLimit(CMessage(MSG_STOP, nullptr, true, ROUTE_LOCAL));
    // The stops were all posted before the first wait, so the sources can stop side by side.
    for (CGraphNode* source : sources) PostAndWait(source, MSG_FLUSH, deadline, kFlushNodeMicros);
    // In this order, what the inputs hand on during their flush is queued at a node ahead of its
    // own flush. Sources are in the order too and get a second one.
    for (CGraphNode* node : order) PostAndWait(node, MSG_FLUSH, deadline, kFlushNodeMicros);
}

// Returns 0 when a listing was posted, 1 while updates are suppressed and -1 without a controller
// or nodes. A graph linked to node 1 shows as "[0] Graph Controller Head 1".
int CGraph::ShowGraph() {
    std::ostringstream* text = nullptr;
    {
        CMutexLock lock(m_nodesMutex);
        if (m_controller == nullptr || m_nodes.empty()) return -1;
        if (m_updatesSuppressed) return 1;
        text = new std::ostringstream;
        std::vector<int> ids;
        for (CGraphNode* node : m_nodes) {
            if (node == nullptr) {
                *text << "(empty)\r\n";
                continue;
            }
            *text << "[" << node->id << "] " << node->GetName();
            node->GetOutputIds(ids);
            for (int out : ids) *text << " " << out;
            *text << "\r\n";
        }
    }
    // Posted after the lock is released; the text goes along as the payload and must not be used
    // here afterwards.
    m_controller->PostBeyondLimit(CMessage(MSG_GRAPH_TEXT, text, true, ROUTE_LOCAL));
    return 0;
}

// Returns -1 only when the file cannot be read. A missing key or an unknown kind is printed, adds
// no node and still returns 0.
int CGraph::AddSelectedSource(const char* name) {
    std::string file = m_inputsFolder + ((name != nullptr && name[0] != '\0') ? name : "sources.cfg");
    CKeyValueFile config;
    if (config.Load(file) != S_OK) {
        // The reader names the file, and why when it is there but refused (a FIFO, a folder, too large).
        const std::string& why = config.GetLastError();
        const std::string prefix = "Failed to open file: ";
        // Cuts the reader's standard prefix, since the line printed below has its own wording; any
        // other error text is replaced by the file name.
        const std::string detail = why.rfind(prefix, 0) == 0 ? why.substr(prefix.size()) : file;
        MainPrintf("%saddselectedsource: cannot read %s\n", m_origin.c_str(), detail.c_str());
        return -1;
    }
    const auto& values = config.GetValues();
    if (values.count("selecteddevice") == 0) {
        // Keys are taken as written: "selecteddevice = test" holds the key "selecteddevice ".
        std::string keys;
        for (const auto& [key, value] : values)
            if (key.empty() || key[0] != '#') keys += (keys.empty() ? "\"" : ", \"") + key + "\"";
        MainPrintf(
            "%saddselectedsource: %s has no key \"selecteddevice\" (its keys: %s); write it as "
            "selecteddevice=test, with no blanks around \"=\"\n",
            m_origin.c_str(), file.c_str(), keys.empty() ? "none" : keys.c_str());
        return 0;
    }
    std::string kind = config.Get("selecteddevice");
    // The source gets all keys of the file, so its settings stand beside selecteddevice.
    std::unique_ptr<CGraphNode> node = CNodeFactory::CreateSource(kind.c_str(), values);
    if (node) {
        AppendNode(node.release());
    } else {
        std::string kinds;
        for (const std::string& k : CNodeFactory::SourceKinds()) kinds += (kinds.empty() ? "" : ", ") + k;
        MainPrintf("%saddselectedsource: no source for selecteddevice \"%s\" in %s (sources: %s)\n", m_origin.c_str(),
                   kind.c_str(), file.c_str(), kinds.c_str());
    }
    return 0;
}

int CGraph::ExecuteCommand(const char* line) {
    std::string word;
    const char* args = "";
    SplitCommand(line, word, args);

    if (word == "begingraph") {
        // Clear runs before the lock is taken here, because it deletes the nodes with the lock
        // released. It also resets the ids, which gives the graph id 0.
        Clear();
        CMutexLock lock(m_nodesMutex);
        AppendNode(this);
    } else if (word == "addselectedsource") {
        char name[256] = {};
        if (std::sscanf(args, "%255s", name) == 1)
            AddSelectedSource(name);
        else
            AddSelectedSource(nullptr);
    } else if (word == "add") {
        // The whole rest of the line is the type, so a trailing blank makes it unknown.
        std::unique_ptr<CGraphNode> node = CNodeFactory::Create(args);
        if (node) {
            // AppendNode takes over ownership and sets the id that the reply shows.
            CGraphNode* raw = node.release();
            AppendNode(raw);
            ReportText(std::string("printf added ") + args + " [" + std::to_string(raw->id) + "]");
        } else {
            std::string types;
            for (const std::string& w : CNodeFactory::Words()) types += (types.empty() ? "" : ", ") + w;
            Refuse(line, std::string("unknown node type \"") + args + "\" (types: " + types + ")");
        }
    } else if (word == "link" || word == "unlink") {
        // Two whole numbers; what follows them is not read.
        std::istringstream words(args);
        std::string a, b, extra;
        // A third word lands in extra and refuses the line before any link is changed.
        words >> a >> b >> extra;
        int from = 0;
        int to = 0;
        const std::string form = word + " FROM TO, two node ids, as in: " + word + " 1 2";
        if (b.empty()) {
            Refuse(line, word + " needs two node ids, as in: " + word + " 1 2");
        } else if (!ParseId(a, from) || !ParseId(b, to)) {
            // Names the first word that fails: when a is a number, b must be the bad one.
            Refuse(line, "\"" + (ParseId(a, from) ? b : a) + "\" is not a node id (a whole number)");
        } else if (!extra.empty()) {
            // "link 1 2 3" would make 1 to 2 only; a chain is one line per link.
            Refuse(line, Refusal("\"" + extra + "\" is one word too many", form + " (one line per link)").Reason());
        } else if (word == "link") {
            if (Link(from, to) < 0) Refuse(line, LinkRefusal(from, to));
        } else if (const int r = Unlink(from, to); r < 0) {
            // NoNodeReason needs the lock, which Unlink has released. The first id is blamed
            // first, the second only when the first is valid.
            CMutexLock lock(m_nodesMutex);
            std::string why = NoNodeReason(from);
            Refuse(line, why.empty() ? NoNodeReason(to) : why);
        } else if (r == 1) {
            Refuse(line, Refusal("node " + std::to_string(from) + " has no link to node " + std::to_string(to),
                                 "a link the listing shows: each node's outputs follow its name")
                             .Reason());
        }
    } else if (word == "delete" || word == "destroy") {
        std::istringstream words(args);
        std::string a;
        words >> a;
        int id = 0;
        if (a.empty()) {
            Refuse(line, word + " needs a node id, as in: " + word + " 1");
        } else if (!ParseId(a, id)) {
            Refuse(line, "\"" + a + "\" is not a node id (a whole number)");
        } else if (DeleteNode(id) < 0) {
            std::string why;
            {
                CMutexLock lock(m_nodesMutex);
                why = NoNodeReason(id);
                // Only id 0 is refused while valid: the graph's own place.
                if (why.empty())
                    why = Begun() ? "node 0 is the graph itself"
                                  : "node 0 holds the place of the graph (run begingraph, which deletes it)";
            }
            Refuse(line, why);
        }
    } else if (word == "supressgraphupdates") {
        // "on" or "1" suppresses the listings, any other word allows them and no word toggles. The
        // ShowGraph at the end already follows the new setting.
        char arg[32] = {};
        CMutexLock lock(m_nodesMutex);
        if (std::sscanf(args, "%31s", arg) == 1)
            m_updatesSuppressed = std::strcmp(arg, "on") == 0 || std::strcmp(arg, "1") == 0;
        else
            m_updatesSuppressed = !m_updatesSuppressed;
    } else if (word == "msg") {
        // The node id is the word directly after the separator, at most 15 characters.
        const char* end = args;
        while (*end != '\0' && !std::isspace(static_cast<unsigned char>(*end))) ++end;
        size_t len = static_cast<size_t>(end - args);
        std::string idText(args, len);
        // Digits only, so a sign is refused here, unlike in link and delete.
        bool digits = len > 0 && len <= 15;
        for (char c : idText)
            if (!std::isdigit(static_cast<unsigned char>(c))) digits = false;
        if (!digits) {
            Refuse(line, idText.empty() ? std::string("msg needs a node id and a text, as in: msg 1 init")
                                        : "\"" + idText + "\" is not a node id (a whole number)");
            return -1;
        }
        long id = std::strtol(idText.c_str(), nullptr, 10);
        CGraphNode* node = nullptr;
        {
            CMutexLock lock(m_nodesMutex);
            if (id >= static_cast<long>(m_nodes.size()) || m_nodes[id] == nullptr) {
                // Compared with INT_MAX before the cast, which could otherwise turn a large number
                // into the id of another node.
                std::string why = id > INT_MAX ? "no node " + idText : NoNodeReason(static_cast<int>(id));
                Refuse(line, why.empty() ? "no node " + idText : why);
                return -1;
            }
            // Only the lookup is locked; the wait for room below can last 10 s and must not hold
            // up others that need the table.
            node = m_nodes[id];
        }
        // Skips exactly one separator: "msg 1  init" with two blanks sends " init" with one.
        const char* text = (*end != '\0') ? end + 1 : end;
        if (text[0] == '\0')
            Refuse(line, Refusal("no text for node " + idText, "msg ID TEXT, as in: msg " + idText + " init").Reason());
        // Waits for room, so that a burst of commands to one node loses none.
        else if (node->PostTextWaiting(text, kCommandWaitMicros) != 0)
            Refuse(line, "node " + idText + " took no command for 10 s");
    }
    // Also reached after a refused link, an unknown word or an empty line, each of which just
    // repeats the listing.
    ShowGraph();
    return 0;
}
