/*
 * Reads a descriptor on its own thread, cuts the bytes into lines and posts the non-empty ones to
 * the controller. Run polls the descriptor together with the wake event and hands each chunk to
 * TakeLines, which passes finished lines to Post. A line may span several reads: m_pending and
 * m_discarding carry its state between them and are used by the reader thread alone. Stop sets the
 * flag, signals the event and joins, and the destructor calls it, so the thread ends before the
 * object does.
 */
#include "app/CStdinReader.h"

#include "engine/core/CMessageReceiverBase.h"
#include "engine/core/MainPrintf.h"
#include "engine/core/Refusal.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <thread>
#include <unistd.h>

CStdinReader::CStdinReader(CMessageReceiverBase* controller, int fd) : m_controller(controller), m_fd(fd) {}

CStdinReader::~CStdinReader() { Stop(); }

bool CStdinReader::Start() {
    if (m_thread != 0) return false;
    m_stop = false;
    // Stop leaves the event signalled; uncleared it would make poll return at once again and
    // again.
    m_wake.Clear();
    return StartThread(&m_thread, &CStdinReader::Entry, this) == S_OK;
}

void CStdinReader::Stop() {
    m_stop = true;
    m_wake.Signal();
    if (m_thread != 0) JoinThread(&m_thread);
}

void CStdinReader::Entry(void* self) { static_cast<CStdinReader*>(self)->Run(); }

void CStdinReader::Post(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return;
    // The command would end at the NUL byte and the rest be lost without a word.
    if (const size_t nul = line.find('\0'); nul != std::string::npos) {
        // The position is told counting from one: for "ab", NUL, "c" find gives 2 and the text
        // says byte 3.
        Refusal("a NUL byte at byte " + std::to_string(nul + 1) + " would cut it there", "the command without NUL bytes")
            .Print("standard input", std::string_view(line));
        return;
    }
    // A full queue is waited out rather than losing the command.
    while (!m_stop && m_controller->PostTextWaiting(line.c_str(), 100000) != 0) {
    }
}

void CStdinReader::TakeLines(const char* data, size_t n) {
    const char* end = data + n;
    while (data < end) {
        const char* nl = static_cast<const char*>(std::memchr(data, '\n', static_cast<size_t>(end - data)));
        const char* stop = nl != nullptr ? nl : end;
        if (!m_discarding) {
            m_pending.append(data, static_cast<size_t>(stop - data));
            // Checked after the append, so m_pending can pass the limit by at most one read, 65536
            // bytes, before it is freed.
            if (m_pending.size() > kMaxLineBytes) {
                MainPrintf("standard input: a line of over %zu bytes was refused\n", kMaxLineBytes);
                m_pending.clear();
                m_pending.shrink_to_fit();
                m_discarding = true;
            }
        }
        if (nl == nullptr) return;
        if (!m_discarding) Post(std::move(m_pending));
        m_pending.clear();
        m_discarding = false;
        data = nl + 1;
    }
}

void CStdinReader::Run() {
    m_pending.clear();
    m_discarding = false;
    char buf[65536];
    while (!m_stop) {
        // Blocks until input or Stop; without the wake descriptor Stop is seen within 100 ms.
        pollfd pfd[2] = {{m_fd, POLLIN, 0}, {m_wake.Fd(), POLLIN, 0}};
        int ready = poll(pfd, m_wake.IsValid() ? 2 : 1, m_wake.IsValid() ? -1 : 100);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A wake without input lands here, and the loop condition then sees m_stop.
        if (ready == 0 || pfd[0].revents == 0) continue;
        ssize_t n = read(m_fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        if (n == 0) break;  // end of input ends only the reading
        TakeLines(buf, static_cast<size_t>(n));
    }
    if (!m_stop && !m_discarding) Post(std::move(m_pending));  // a last line without its line end
}
