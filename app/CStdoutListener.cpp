#include "app/CStdoutListener.h"

#include "engine/base/EscapeText.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {
// A terminal or pipe that reports room takes this much without making the write wait.
constexpr size_t kStreamPiece = 2048;
}  // namespace

CStdoutListener::CStdoutListener(std::FILE* out, int backlog) : m_out(out), m_backlog(backlog > 0 ? backlog : 1) {
    SetQueueLimit(kStdoutQueueLimit);
    m_fd = m_out != nullptr ? fileno(m_out) : -1;
    struct stat st {};
    if (m_fd >= 0 && fstat(m_fd, &st) == 0) m_regular = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
    m_writer = std::thread([this] { WriterLoop(); });
}

CStdoutListener::~CStdoutListener() { Finish(); }

int64_t CStdoutListener::Finish() {
    StopWorker();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ending = true;
        m_wake.notify_all();
        m_room.notify_all();
    }
    if (m_writer.joinable()) m_writer.join();
    return LostTexts();
}

int64_t CStdoutListener::NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool CStdoutListener::StuckLocked(int64_t now) const {
    return m_broken || (m_waitingSince != 0 && now - m_waitingSince >= kStuckMicros);
}

std::string CStdoutListener::NoticeLocked() {
    std::string what;
    if (m_droppedLines > 0) what = std::to_string(m_droppedLines) + (m_droppedLines == 1 ? " printed line" : " printed lines");
    if (m_droppedListings > 0) {
        if (!what.empty()) what += " and ";
        what += std::to_string(m_droppedListings) + (m_droppedListings == 1 ? " graph listing" : " graph listings");
    }
    m_droppedLines = 0;
    m_droppedListings = 0;
    return "(" + what + " dropped while output was blocked)";
}

int CStdoutListener::PostMessage(CMessage msg) {
    if (msg.type != MSG_PRINTF && msg.type != MSG_GRAPH_TEXT) return CMessageReceiverBase::PostMessage(msg);
    if (msg.data == nullptr) return -1;
    std::string text = msg.type == MSG_PRINTF ? std::string(static_cast<const char*>(msg.data))
                                               : static_cast<std::ostringstream*>(msg.data)->str();
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_writerDone) {
        ++m_lost;
        return -1;
    }
    // The batch being written counts as well: the backlog bounds what a stuck stream holds.
    while (static_cast<int64_t>(m_texts.size()) + m_inBatch >= m_backlog) {
        // The stream takes nothing: what does not fit is counted, and told where it went missing.
        if (m_ending || StuckLocked(NowMicros())) {
            ++(msg.type == MSG_PRINTF ? m_droppedLines : m_droppedListings);
            return -1;
        }
        // It flows: the sender waits for room. The slice lets a stream that stops be seen.
        m_room.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (m_droppedLines > 0 || m_droppedListings > 0) m_texts.push_back(NoticeLocked());
    m_texts.push_back(std::move(text));
    m_wake.notify_one();
    return 0;
}

int CStdoutListener::OnMessage(CMessage) { return 0; }

int64_t CStdoutListener::LostTexts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lost + m_droppedLines + m_droppedListings;
}

bool CStdoutListener::WaitWritten(int64_t timeoutMicros) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_room.wait_for(lock, std::chrono::microseconds(std::max<int64_t>(0, timeoutMicros)),
                           [this] { return m_texts.empty() && !m_writing; });
}

void CStdoutListener::WriterLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_texts.empty()) {
            // The last text before a gap has been written and none after it is queued yet: the
            // count goes now, without waiting for a later text to carry it.
            if (m_droppedLines > 0 || m_droppedListings > 0) {
                if (m_broken) break;
                m_texts.push_back(NoticeLocked());
                continue;
            }
            if (m_ending) break;
            m_wake.wait(lock);
            continue;
        }
        std::deque<std::string> batch;
        batch.swap(m_texts);
        m_writing = true;
        m_inBatch = static_cast<int64_t>(batch.size());
        lock.unlock();
        std::string bytes;
        for (const std::string& text : batch) AppendLines(text, bytes);
        const bool written = bytes.empty() || WriteAll(bytes);
        lock.lock();
        m_writing = false;
        m_inBatch = 0;
        if (!written) m_lost += static_cast<int64_t>(batch.size());
        m_room.notify_all();
        if (m_broken || (!written && m_ending)) {
            // Nothing more can go: the rest is counted as lost.
            m_lost += static_cast<int64_t>(m_texts.size()) + m_droppedLines + m_droppedListings;
            m_texts.clear();
            m_droppedLines = m_droppedListings = 0;
            if (m_broken) {
                m_room.notify_all();
                // Later texts are dropped by PostMessage; the writer waits for the end.
                while (!m_ending) m_wake.wait(lock);
                m_lost += static_cast<int64_t>(m_texts.size());
                m_texts.clear();
                break;
            }
        }
    }
    m_writerDone = true;
    m_room.notify_all();
}

void CStdoutListener::AppendLines(const std::string& text, std::string& out) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        if (end > start) {
            // Outside text (a console line, a script word) must not drive the terminal.
            out += EscapeControls(std::string_view(text).substr(start, end - start), true);
            out += '\n';
        }
        start = end + 1;
    }
}

bool CStdoutListener::WriteAll(const std::string& bytes) {
    if (m_out == nullptr) return false;
    if (m_fd < 0) {
        // A stream without a descriptor (a memory stream): written through the stream itself.
        const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), m_out) == bytes.size();
        return std::fflush(m_out) == 0 && ok;
    }
    std::fflush(m_out);  // anything written through the stream before goes first
    size_t at = 0;
    int64_t idleSince = 0;  // no byte taken since then
    while (at < bytes.size()) {
        if (!m_regular) {
            // A terminal or pipe is written only once it has room, so that no write waits for a
            // reader and a stuck stream is seen (and the end is not held by it).
            pollfd pfd{m_fd, POLLOUT, 0};
            const int ready = poll(&pfd, 1, 100);
            if (ready < 0 && errno != EINTR) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_broken = true;
                return false;
            }
            if (ready > 0 && (pfd.revents & (POLLERR | POLLNVAL)) != 0 && (pfd.revents & POLLOUT) == 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_broken = true;
                return false;
            }
            if (ready <= 0 || (pfd.revents & POLLOUT) == 0) {
                const int64_t now = NowMicros();
                if (idleSince == 0) idleSince = now;
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_waitingSince == 0) {
                    m_waitingSince = idleSince;
                } else if (now - m_waitingSince >= kStuckMicros) {
                    m_room.notify_all();  // senders waiting for room drop from now on
                }
                if (m_ending && now - idleSince >= kFinalStuckMicros) return false;
                continue;
            }
        }
        const size_t piece = m_regular ? bytes.size() - at : std::min(bytes.size() - at, kStreamPiece);
        const ssize_t n = write(m_fd, bytes.data() + at, piece);
        if (n > 0) {
            at += static_cast<size_t>(n);
            idleSince = 0;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_waitingSince = 0;
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (m_regular) std::this_thread::yield();
            continue;
        }
        // A reader that went away, a full disk: nothing more reaches the stream.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_broken = true;
        m_room.notify_all();
        return false;
    }
    return true;
}
