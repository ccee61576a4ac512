/*
 * Publishes the state of the running process as XML files on disk; the code here opens no network
 * connection. A "start" text makes Start choose the paths, enter the process in a list shared with
 * other processes and launch a thread that posts ticks. OnMessage answers each tick by rewriting
 * this process's own status file. Port announcements update the list entry, and media packets
 * supply the times shown in the status. File locks keep processes from overwriting each other, and
 * shutdown deletes the object on a separate thread.
 */
#include "engine/remote/CSnmpInterface.h"
#include "engine/core/TextCommand.h"

#include "engine/core/CMediaPacket.h"
#include "engine/base/Clock.h"
#include "engine/base/FileUtils.h"
#include "engine/core/MediaFormat.h"
#include "engine/base/TimeUtils.h"
#include "engine/remote/IController.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Must stay an array: sizeof then gives the text's length plus its terminating zero, which the "-
// 1" in the comparisons removes.
const char kPortAnnouncement[] = "opening listen port: ";
// What a console that was given port 0 (any free port) prints once it knows its port.
const char kChosenPortAnnouncement[] = "console: listening on port ";

// The port a printed line announces, or 0 when it announces none (0 itself means "any port").
int AnnouncedPort(const char* text) {
    if (text == nullptr) return 0;
    // "opening listen port: 8080" gives 8080. A line with no digits after the prefix gives 0, the
    // same as no announcement.
    if (std::strncmp(text, kPortAnnouncement, sizeof(kPortAnnouncement) - 1) == 0)
        return std::atoi(text + sizeof(kPortAnnouncement) - 1);
    if (std::strncmp(text, kChosenPortAnnouncement, sizeof(kChosenPortAnnouncement) - 1) == 0)
        return std::atoi(text + sizeof(kChosenPortAnnouncement) - 1);
    return 0;
}

// An open file with an OFD lock over its first bytes; both released on destruction.
class LockedFile {
public:
    // Creates a missing file but does not truncate an existing one, because the lock is not held
    // yet and another process may be using the content.
    explicit LockedFile(const std::string& path) { m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644); }
    ~LockedFile() {
        if (m_locked) Lock(F_UNLCK);
        if (m_fd >= 0) close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    // Does not wait: when another holder has the lock it returns false at once, and the caller
    // decides whether to retry.
    bool TryLock() {
        m_locked = Lock(F_WRLCK);
        return m_locked;
    }
    bool ReadAll(std::string& out) {
        out.clear();
        if (lseek(m_fd, 0, SEEK_SET) < 0) return false;
        char buf[16384];
        for (;;) {
            ssize_t n = read(m_fd, buf, sizeof(buf));
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (n == 0) return true;
            out.append(buf, static_cast<size_t>(n));
        }
    }
    // Writes in place, because the lock belongs to this very file; renaming a new file over it
    // would leave the lock on the old one. The loop is needed since one write may take only part
    // of the data.
    void Replace(const unsigned char* data, int size) {
        if (lseek(m_fd, 0, SEEK_SET) < 0) return;
        int done = 0;
        while (done < size) {
            ssize_t n = write(m_fd, data + done, static_cast<size_t>(size - done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            done += static_cast<int>(n);
        }
        // Cuts off the rest of a longer old version: 300 new bytes over 500 old ones would
        // otherwise leave 200 stale bytes after the XML.
        if (ftruncate(m_fd, done) != 0) return;
    }

private:
    bool Lock(short type) {
        struct flock fl {};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = CSnmpInterface::kLockLength;
        // An OFD lock belongs to the open file, not to the process, so two LockedFile objects
        // within one process exclude each other too. It is advisory: programs that do not ask for
        // the lock are not held back.
        return fcntl(m_fd, F_OFD_SETLK, &fl) == 0;
    }
    int m_fd = -1;
    bool m_locked = false;
};

// Frees the document with all nodes attached to it, so nodes linked into the tree need no release
// of their own.
struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

// libxml2 joins the text of all nested nodes and returns a fresh copy, which must be released with
// xmlFree. A node without content gives an empty string.
std::string NodeText(xmlNode* node) {
    xmlChar* content = xmlNodeGetContent(node);
    std::string text = content ? reinterpret_cast<const char*>(content) : "";
    if (content) xmlFree(content);
    return text;
}

// Unlinking comes first, because xmlFreeNode does not detach the node and its neighbours would
// keep pointing at freed memory.
void FreeXmlSubtree(xmlNode* node) {
    xmlUnlinkNode(node);
    xmlFreeNode(node);  // frees the children too
}

// True when node or a node below it has exactly this text; a "zel" element holding the match is
// removed. Children after the first match are not examined.
bool SubtreeContainsText(xmlNode* node, const std::string& text) {
    if (node == nullptr) return false;
    // For a list entry this is the text of all its fields run together, so the match normally
    // comes from the "settings" child. It is passed up as true, and the enclosing "zel" then
    // removes itself.
    bool match = NodeText(node) == text;
    if (!match) {
        for (xmlNode* child = node->children; child != nullptr; child = child->next) {
            if (SubtreeContainsText(child, text)) {
                // Also needed for memory reasons: the call may have freed child, so its next
                // pointer must not be read.
                match = true;
                break;
            }
        }
    }
    if (match && node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST "zel") == 0) FreeXmlSubtree(node);
    return match;
}

// Entries of processes that no longer run are dropped, so that the list does not grow for ever.
void RemoveEndedProcesses(xmlNode* root) {
    for (xmlNode* zel = root ? root->children : nullptr; zel != nullptr;) {
        // Read in advance, since zel may be freed below.
        xmlNode* next = zel->next;
        if (zel->type == XML_ELEMENT_NODE && xmlStrcmp(zel->name, BAD_CAST "zel") == 0) {
            for (xmlNode* c = zel->children; c != nullptr; c = c->next) {
                if (c->type != XML_ELEMENT_NODE || xmlStrcmp(c->name, BAD_CAST "pid") != 0) continue;
                char* end = nullptr;
                std::string text = NodeText(c);
                long pid = std::strtol(text.c_str(), &end, 10);
                // Signal 0 sends nothing and merely tests whether the process exists. ESRCH alone
                // proves it is gone; a permission error means it runs under another user, so its
                // entry stays. The pid must be positive because zero and negative numbers address
                // process groups.
                if (end != text.c_str() && pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
                    FreeXmlSubtree(zel);
                // One pid decides the entry. Going on would also read c, which was freed along
                // with zel if the entry was dropped.
                break;
            }
        }
        zel = next;
    }
}

void AddChild(xmlNode* parent, const char* name, const std::string& text) {
    xmlNewChild(parent, nullptr, BAD_CAST name, BAD_CAST text.c_str());
}

// Rounds to single precision first, then prints six decimals: 25.0 gives "25.000000", and 16777217
// gives "16777216.000000".
std::string Float(double v) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%f", static_cast<double>(static_cast<float>(v)));
    return buf;
}

// The caller must hold the file's lock. If libxml2 cannot produce the text, mem stays null and the
// file keeps its old content.
void WriteDoc(LockedFile& file, xmlDoc* doc) {
    xmlIndentTreeOutput = 1;
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpFormatMemory(doc, &mem, &size, 1);
    if (mem) {
        file.Replace(mem, size);
        xmlFree(mem);
    }
}

}  // namespace

CSnmpInterface::CSnmpInterface(IController* controller, const std::string& folder)
    : m_controller(controller), m_folder(folder) {}

CSnmpInterface::~CSnmpInterface() {
    StopWorker();
    // The flag must fall before the join, or the tick thread would keep looping and the join would
    // not return. The thread uses this object, so it has to end before the members go.
    m_tickRunning = false;
    if (m_tickThreadId != 0) JoinThread(&m_tickThreadId);
}

// Seconds followed by exactly three digits of milliseconds: 1234 s and 56,789 microseconds give
// "1234056". The zero padding keeps .056 apart from .56.
std::string CSnmpInterface::TimeText() {
    auto [seconds, micros] = GetMonthClock();
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%d%03d", seconds, micros / 1000);
    return buf;
}

int CSnmpInterface::OnMessage(CMessage msg) {
    switch (msg.type) {
    case MSG_TEXT: {
        const char* text = static_cast<const char*>(msg.data);
        if (text == nullptr) return 0;
        TextCommand cmd(text);
        if (cmd.Is("start")) {
            Start();
        } else if (cmd.Is("printf") && std::strncmp(cmd.args, kPortAnnouncement, sizeof(kPortAnnouncement) - 1) == 0) {
            SetAdminPort(std::atoi(cmd.args + sizeof(kPortAnnouncement) - 1));
        }
        return 0;
    }
    case MSG_PRINTF: {
        // The console announces its port in a broadcast line.
        if (int port = AnnouncedPort(static_cast<const char*>(msg.data)); port > 0) SetAdminPort(port);
        return 0;
    }
    case MSG_MONITOR: {
        auto* packet = static_cast<CMediaPacket*>(msg.data);
        if (packet == nullptr) return 0;
        // The two tests are independent, so a packet with both bits set updates both times.
        if (packet->format & MEDIA_FORMAT_VIDEO_BIT) m_lastVideoTime = packet->timestamp;
        if (packet->format & MEDIA_FORMAT_AUDIO_BIT) m_lastAudioTime = packet->timestamp;
        return 0;
    }
    case MSG_STATUS_TICK:
        if (m_controller != nullptr) return WriteStatusDescription();
        return 0;
    case MSG_SHUTDOWN:
        // Deleting the object right here would destroy it while its own handler is still running,
        // so another thread does it.
        StartThread(&m_endThreadId, &CSnmpInterface::EndThread, this);
        return 0;
    default:
        return 0;
    }
}

void CSnmpInterface::EndThread(void* self) {
    auto* component = static_cast<CSnmpInterface*>(self);
    ThreadId me = CurrentThreadId();
    // Copied to a local because the members are gone after the delete, while the controller is
    // still needed.
    IController* controller = component->m_controller;
    delete component;
    // Removed after the delete: the controller waits for the removal before it goes on.
    if (controller) controller->RemoveListener(component);
    // The id kept in m_endThreadId vanished with the object, so nobody can join this thread; it
    // detaches itself using the id taken at the start.
    DetachThread(&me);
}

void CSnmpInterface::SetAdminPort(int port) {
    // Repeated announcements of the same port end here, which spares locking and rewriting the
    // shared list.
    if (port == m_adminPort) return;
    m_adminPort = port;
    // Once registered, the entry is rewritten, so that the list names the console's port.
    if (!m_processListPath.empty()) WriteProcessListEntry(m_adminPort, m_initTime);
}

// A repeated "start" keeps the paths and the running thread but takes a new start time and
// rewrites the entry. The folder is the one given to the constructor, else the controller's home
// folder, else that of the executable.
void CSnmpInterface::Start() {
    std::string folder = m_folder;
    if (folder.empty()) folder = m_controller ? m_controller->GetHomeFolder() : ExecutableFolder();
    if (!folder.empty() && folder.back() != '/') folder += '/';
    if (m_processListPath.empty()) {
        m_processListPath = folder + "snmp_global.txt";
        // The process id in the name keeps processes that share a folder from writing the same
        // status file.
        m_statusPath = folder + "snmp_local_" + std::to_string(getpid()) + ".txt";
    }
    m_initTime = TimeText();
    WriteProcessListEntry(m_adminPort, m_initTime);
    if (m_tickThreadId == 0) {
        // Set before the thread starts, because TickThread ends as soon as it sees false. It is
        // taken back if the start fails.
        m_tickRunning = true;
        if (StartThread(&m_tickThreadId, &CSnmpInterface::TickThread, this) != S_OK) m_tickRunning = false;
    }
}

void CSnmpInterface::TickThread(void* self) {
    auto* component = static_cast<CSnmpInterface*>(self);
    while (component->m_tickRunning) {
        // Only posts; the file is written when OnMessage receives the tick. The first one goes out
        // without an initial wait.
        component->Post(MSG_STATUS_TICK, nullptr, true, ROUTE_LOCAL);
        // The pause is split into 50 slices with a look at the flag between them, so the join in
        // the destructor waits for about one slice rather than a whole interval.
        for (int i = 0; i < 50 && component->m_tickRunning; ++i) CClock::Get().SleepMicros(kTickMicros / 50);
    }
}

// Reads, changes and writes the list under a single lock. If the lock were released in between,
// two processes starting together could each write back a list without the other's entry.
int CSnmpInterface::WriteProcessListEntry(int adminPort, const std::string& initTime) {
    LockedFile file(m_processListPath);
    if (!file.IsOpen()) return 0;
    const CClock& clock = CClock::Get();
    int64_t waited = 0;
    // Retries with a pause until the waiting time is used up, then gives up with -1 and leaves the
    // list unchanged. Only the sleeps are counted.
    while (!file.TryLock()) {
        if (waited >= kLockGiveUpMicros) return -1;
        clock.SleepMicros(kLockRetryMicros);
        waited += kLockRetryMicros;
    }
    std::string content;
    if (!file.ReadAll(content)) return -1;

    DocPtr doc;
    // Blank text between the elements is dropped, so that the formatter indents the whole list
    // again, the entries kept and the one appended alike.
    if (content.size() >= 4)
        doc.reset(xmlReadMemory(content.data(), static_cast<int>(content.size()), nullptr, nullptr,
                                XML_PARSE_RECOVER | XML_PARSE_NOBLANKS | XML_PARSE_NONET));
    xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    // Reached for a file just created, one under four bytes, or content without a usable root; the
    // list then starts afresh.
    if (root == nullptr) {
        doc.reset(xmlNewDoc(BAD_CAST "1.0"));
        root = xmlNewNode(nullptr, BAD_CAST "processlist");
        xmlDocSetRootElement(doc.get(), root);
    }
    // Takes out this process's earlier entry, so a rewrite does not leave two. It must run before
    // the new entry is added, which carries the same path and would be found as well.
    SubtreeContainsText(root, m_statusPath);
    RemoveEndedProcesses(root);

    xmlNode* zel = xmlNewChild(root, nullptr, BAD_CAST "zel", nullptr);
    AddChild(zel, "settings", m_statusPath);
    AddChild(zel, "pid", std::to_string(getpid()));
    AddChild(zel, "adminport", std::to_string(adminPort));
    AddChild(zel, "inittime", initTime);
    WriteDoc(file, doc.get());
    return 0;
}

int CSnmpInterface::WriteStatusDescription() {
    // Until Start has chosen the path there is nowhere to write, so earlier ticks do nothing.
    if (m_statusPath.empty()) return 0;
    DocPtr doc(xmlNewDoc(BAD_CAST "1.0"));
    xmlNode* root = xmlNewNode(nullptr, BAD_CAST "zeldescription");
    xmlDocSetRootElement(doc.get(), root);
    AddChild(root, "lastupdate", TimeText());
    AddChild(root, "channelname", m_channelName);
    AddChild(root, "snr", Float(0.0));
    AddChild(root, "bitrate", Float(0.0));
    AddChild(root, "targetbitrate", Float(25.0));
    // These come from the latest MSG_MONITOR packets. When a stream stalls they stand still, while
    // "lastupdate" keeps moving with the ticks.
    AddChild(root, "vtime", Float(m_lastVideoTime));
    AddChild(root, "atime", Float(m_lastAudioTime));
    AddChild(root, "capturestatus", m_captureStatus);
    AddChild(root, "capturesource", m_captureSource);
    AddChild(root, "relaystatus", "");
    AddChild(root, "relayaddress", "");
    AddChild(root, "captureconnection", "off");

    // Opened after the document is complete, so the lock is held for little more than the write.
    LockedFile file(m_statusPath);
    if (!file.IsOpen()) return 0;
    if (!file.TryLock()) return -1;  // the next tick writes again
    WriteDoc(file, doc.get());
    return 0;
}
