/*
 * Keeps a node's links to its neighbours and passes messages along them. A routed post runs on the
 * caller's thread: it follows the links in the message's direction, neighbour by neighbour, and a
 * node queues its own copy for its worker only once the nodes beyond it are done. The two link
 * lists have a mutex each, held while a list is read, changed or sent along. The rest words the
 * node's printed lines and limits how often dropped input is told.
 */
#include "engine/core/CGraphNode.h"

#include "engine/base/Clock.h"
#include "engine/core/MainPrintf.h"
#include "engine/core/TextCommand.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace {
// The nodes of the route being carried out on this thread, outermost first. A link may close a
// cycle; a node already on the path gets its copy when its own outer call queues it, so the
// route stops there instead of recursing without end. Distinct paths still deliver once each.
thread_local std::vector<const CGraphNode*> t_routePath;

// Pops in the destructor, so the path is right again even if sending throws; a copy would pop
// twice.
class RoutePathEntry {
public:
    explicit RoutePathEntry(const CGraphNode* node) { t_routePath.push_back(node); }
    ~RoutePathEntry() { t_routePath.pop_back(); }
    RoutePathEntry(const RoutePathEntry&) = delete;
    RoutePathEntry& operator=(const RoutePathEntry&) = delete;
};
}  // namespace

// Stopped before the link lists and mutexes are destroyed, since a handler on the worker may still
// use them; the base destructor's own call would come too late for that.
CGraphNode::~CGraphNode() { StopWorker(); }

int CGraphNode::PostMessage(CMessage msg) {
    if (msg.route == ROUTE_DOWNSTREAM || msg.route == ROUTE_UPSTREAM) {
        // With A -> B -> A, a downstream post to A reaches B, whose send back to A ends here; B
        // queues, then A, once each. With A -> B -> D and A -> C -> D, D has left the path before
        // C sends, so it queues two copies.
        if (std::find(t_routePath.begin(), t_routePath.end(), this) != t_routePath.end()) return 0;
        RoutePathEntry entry(this);
        if (msg.route == ROUTE_DOWNSTREAM)
            SendToOutputs(msg);
        else
            SendToInputs(msg);
    }
    // The base may refuse with -1 when the queue is full; that result is not passed on.
    CMessageReceiverBase::PostMessage(msg);
    return 0;
}

int CGraphNode::AddInput(CGraphNode* node) {
    if (node == nullptr) return -1;
    CMutexLock lock(m_inputsMutex);
    // Duplicates are accepted: a node added twice takes two of the places and is sent each message
    // twice. Only this side of the link is recorded.
    if (static_cast<int>(m_inputs.size()) >= kMaxLinks) return -2;
    m_inputs.push_back(node);
    return 0;
}

int CGraphNode::AddOutput(CGraphNode* node) {
    if (node == nullptr) return -1;
    CMutexLock lock(m_outputsMutex);
    if (static_cast<int>(m_outputs.size()) >= kMaxLinks) return -2;
    m_outputs.push_back(node);
    return 0;
}

namespace {
bool RemoveOne(std::vector<CGraphNode*>& list, CGraphNode* node) {
    auto it = std::find(list.begin(), list.end(), node);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}
}  // namespace

bool CGraphNode::RemoveInput(CGraphNode* node) {
    CMutexLock lock(m_inputsMutex);
    return RemoveOne(m_inputs, node);
}

bool CGraphNode::RemoveOutput(CGraphNode* node) {
    CMutexLock lock(m_outputsMutex);
    return RemoveOne(m_outputs, node);
}

void CGraphNode::RemoveAllLinksTo(CGraphNode* node) {
    {
        // The inner scope lets go of the inputs mutex first, so the two are not held together
        // here.
        CMutexLock lock(m_inputsMutex);
        m_inputs.erase(std::remove(m_inputs.begin(), m_inputs.end(), node), m_inputs.end());
    }
    CMutexLock lock(m_outputsMutex);
    m_outputs.erase(std::remove(m_outputs.begin(), m_outputs.end(), node), m_outputs.end());
}

int CGraphNode::SendToOutputs(const CMessage& msg) {
    // Held through the whole send, so the list cannot change under the loop; an unlink from
    // another thread waits until the neighbours have passed the message on.
    CMutexLock lock(m_outputsMutex);
    for (CGraphNode* out : m_outputs) out->PostMessage(msg);
    return 0;
}

int CGraphNode::SendToInputs(const CMessage& msg) {
    CMutexLock lock(m_inputsMutex);
    for (CGraphNode* in : m_inputs) in->PostMessage(msg);
    return 0;
}

void CGraphNode::GetOutputIds(std::vector<int>& ids) {
    CMutexLock lock(m_outputsMutex);
    ids.clear();
    for (CGraphNode* out : m_outputs) ids.push_back(out->id);
}

void CGraphNode::GetInputIds(std::vector<int>& ids) {
    CMutexLock lock(m_inputsMutex);
    ids.clear();
    for (CGraphNode* in : m_inputs) ids.push_back(in->id);
}

std::vector<CGraphNode*> CGraphNode::GetOutputs() {
    CMutexLock lock(m_outputsMutex);
    return m_outputs;
}

std::vector<CGraphNode*> CGraphNode::GetInputs() {
    CMutexLock lock(m_inputsMutex);
    return m_inputs;
}

int CGraphNode::OutputCount() {
    CMutexLock lock(m_outputsMutex);
    return static_cast<int>(m_outputs.size());
}

int CGraphNode::InputCount() {
    CMutexLock lock(m_inputsMutex);
    return static_cast<int>(m_inputs.size());
}

std::string CGraphNode::ReceiverName() {
    const char* name = GetName();
    return std::string(name != nullptr ? name : "node") + " [" + std::to_string(id) + "]";
}

void CGraphNode::OnRefusedText(const char* text) {
    MainPrintf("%s [%d]: \"%s\" refused: check its words and numbers\n", GetName(), id, text);
}

// Returning 0 rather than a negative result also keeps the worker loop from calling OnRefusedText
// for the same text.
int CGraphNode::ReportUnknownWord(const char* text) {
    if (text == nullptr) return 0;
    const TextCommand cmd(text);
    std::string word = cmd.word;
    if (cmd.tooLong) {
        // The first characters of a word too long to be any word.
        const char* p = text;
        while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
        word.assign(p, TextCommand::kWordRoom - 1);
        word += "...";
    }
    if (word.empty()) return 0;
    std::string shown;
    // Unsigned, so bytes from 0x80 up, as in UTF-8, are shown as they are; a signed char would
    // make them negative and escape them. Byte 0x1b becomes \x1b.
    for (unsigned char c : word) {
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        } else {
            shown += static_cast<char>(c);
        }
    }
    MainPrintf("%s [%d]: unknown word \"%s\"\n", GetName(), id, shown.c_str());
    return 0;
}

void CGraphNode::ReportDropped(DropNotice& notice, const std::string& got, const std::string& expected) {
    NoteDrop(notice, got, expected, " dropped (" + expected + " expected)");
}

void CGraphNode::ReportDroppedBecause(DropNotice& notice, const std::string& got, const std::string& reason) {
    NoteDrop(notice, got, reason, " dropped: " + reason);
}

void CGraphNode::NoteDrop(DropNotice& notice, const std::string& got, const std::string& key, const std::string& tail) {
    const int64_t now = CClock::Get().MonotonicMicros();
    // Only the key is compared, so a different input with the same key is just counted. Starting
    // afresh also discards a count not yet told.
    if (!notice.shown || notice.expected != key) {
        notice.expected = key;
        notice.shown = true;
        notice.shownAt = now;
        notice.count = 0;
        MainPrintf("%s [%d]: %s%s\n", GetName(), id, got.c_str(), tail.c_str());
        return;
    }
    ++notice.count;
    // Drops at 0, 10, 59 and 61 s: the first prints, the next two only count, and the last prints
    // "3 more dropped" and starts a new minute.
    if (now - notice.shownAt < kDropNoticeMicros) return;
    // Cuts the leading " dropped", already said in this line, so a tail must begin with it.
    MainPrintf("%s [%d]: %ld more dropped since the last line, the last %s%s\n", GetName(), id, notice.count,
               got.c_str(), tail.substr(std::string(" dropped").size()).c_str());
    notice.shownAt = now;
    notice.count = 0;
}

std::string CGraphNode::Printed(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // n is the full length even when the text was cut to 255 characters, so only its sign is used;
    // a failed format gives an empty string.
    return n > 0 ? std::string(text) : std::string();
}
