#pragma once
#include "engine/core/CMessageReceiverBase.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

// The headless program's listener: printed texts and graph listings become lines on a stream.
// A writer thread of its own takes everything queued at once, writes it as one piece and
// flushes once per batch. While the stream takes what it is given (a file, a terminal or pipe
// that is read) nothing is dropped: a sender finding kStdoutBacklog texts waiting waits for
// room. Only while a write cannot go on (a paused terminal, a pipe nobody reads: no byte taken
// for kStuckMicros) are texts past the backlog dropped, and the count is queued as a line of its
// own where they went missing.
class CStdoutListener : public CMessageReceiverBase {
public:
    static constexpr int kStdoutQueueLimit = 4096;
    static constexpr int kStdoutBacklog = kStdoutQueueLimit;
    // A stream that has taken no byte for this long cannot go on for now.
    static constexpr int64_t kStuckMicros = 1000000;
    // At the end, a stream that takes nothing for this long gets nothing more.
    static constexpr int64_t kFinalStuckMicros = 2000000;

    // backlog: how many texts may wait for the stream.
    explicit CStdoutListener(std::FILE* out = stdout, int backlog = kStdoutBacklog);
    ~CStdoutListener() override;

    // Writes what is still queued, unless the stream stays stuck (kFinalStuckMicros), and ends
    // the writer; later texts are refused. Returns LostTexts().
    int64_t Finish();

    int OnMessage(CMessage msg) override;
    int PostMessage(CMessage msg) override;

    // Texts that never reached the stream: dropped while it was stuck, or left at the end.
    int64_t LostTexts();
    // Whether the writer has taken every text queued so far and written it (or given it up).
    bool WaitWritten(int64_t timeoutMicros);

private:
    void WriterLoop();
    // Appends every piece between CR and LF characters that is not empty as a line of its own,
    // control characters escaped.
    static void AppendLines(const std::string& text, std::string& out);
    // Writes all of it; false when the stream failed or, at the end, stayed stuck.
    bool WriteAll(const std::string& bytes);
    bool StuckLocked(int64_t now) const;
    static int64_t NowMicros();
    std::string NoticeLocked();

    std::FILE* m_out;
    int m_fd = -1;
    bool m_regular = false;  // a file: writes never wait for a reader
    int m_backlog;

    std::mutex m_mutex;
    std::condition_variable m_wake;  // the writer: texts queued, or the end
    std::condition_variable m_room;  // senders: room, or the stream got stuck
    std::deque<std::string> m_texts;
    int64_t m_droppedLines = 0;     // dropped while stuck, not yet told
    int64_t m_droppedListings = 0;
    int64_t m_lost = 0;
    int64_t m_waitingSince = 0;  // the writer waits for the stream since then (0: it does not)
    bool m_writing = false;      // the writer holds a batch
    int64_t m_inBatch = 0;       // texts in it
    bool m_broken = false;       // the stream failed: nothing more can go
    bool m_ending = false;
    bool m_writerDone = false;  // nothing queued from now on is written
    std::thread m_writer;
};
