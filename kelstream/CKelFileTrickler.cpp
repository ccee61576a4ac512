/*
 * Plays a Kel file into the graph at the pace of its record times, over and over. A clock thread
 * does no more than post MSG_POLL; each poll runs TrickleStep, which handles at most one record
 * and sends it once it is due against the system time. An init command names the file, MSG_START
 * starts the clock, and the file is opened by the first poll after that. m_record points into the
 * reader's buffer, so it must be dropped whenever the reader is closed.
 */
#include "kelstream/CKelFileTrickler.h"
#include "engine/core/Refusal.h"
#include "engine/core/TextCommand.h"

#include "engine/core/CMediaPacket.h"
#include "engine/base/Clock.h"
#include "engine/core/MediaFormat.h"
#include "engine/base/TimeUtils.h"
#include "engine/core/MainPrintf.h"
#include "kelstream/KelStreamFormat.h"

#include <cstdio>
#include <cstring>

CKelFileTrickler::CKelFileTrickler() { Reset(); }

CKelFileTrickler::~CKelFileTrickler() {
    StopWorker();
    Reset();
}

void CKelFileTrickler::ClockThread(void* self) {
    auto* node = static_cast<CKelFileTrickler*>(self);
    while (node->m_running) {
        node->Post(MSG_POLL, nullptr, true, ROUTE_LOCAL);
        CClock::Get().SleepMicros(kTickMicros);
    }
}

void CKelFileTrickler::StartClock() {
    // Set before the thread starts, because its loop tests the flag at once and would end. If the
    // thread cannot be started, the flag goes back so that a later MSG_START can try again.
    m_running = true;
    m_clockBase = 0;
    // A new start re-reads the current pass from the start of the data with a new clock base.
    m_restart = true;
    m_clockAligned = false;
    if (StartThread(&m_clockThread, &CKelFileTrickler::ClockThread, this) != S_OK) m_running = false;
}

void CKelFileTrickler::StopClock() {
    // Cleared before the join, which would otherwise wait for a loop that never ends. The join can
    // take about one tick while the thread sleeps.
    m_running = false;
    if (m_clockThread != 0) JoinThread(&m_clockThread);
}

// Returns to the state after construction, m_path and m_initialised included, so callers set those
// two again afterwards.
void CKelFileTrickler::Reset() {
    m_path.clear();
    m_reader.Close();
    m_record = nullptr;
    m_recordLength = 0;
    m_headerSize = -1;
    StopClock();
    m_restart = true;
    m_info.Clear();
    m_videoConfig.clear();
    m_audioConfig.clear();
    m_clockAligned = false;
    m_lastTime = -1;
    m_jumpReported = false;
    m_openReported = false;
    m_initialised = false;
}

int CKelFileTrickler::OnMessage(CMessage msg) {
    switch (msg.type) {
    case MSG_TEXT:
        return HandleText(static_cast<const char*>(msg.data));
    case MSG_START:
        if (!m_running) StartClock();
        return 0;
    case MSG_STOP:
        if (m_running) StopClock();
        return 0;
    case MSG_POLL:
        return TrickleStep();
    case MSG_REQUEST_HEADERS:
        SendHeaders();
        return 0;
    case MSG_RESET:
        // The first MSG_RESET of a fresh node only marks it as initialised, since there is nothing
        // to clear.
        if (m_initialised) Reset();
        m_initialised = true;
        return 0;
    default:
        return 0;
    }
}

int CKelFileTrickler::HandleText(const char* text) {
    if (text == nullptr) return -1;
    TextCommand cmd(text);
    if (!cmd.Is("init")) return ReportUnknownWord(text);
    // The rest of the line is the path, so it may contain blanks.
    std::string path(cmd.args);
    while (!path.empty() && (path.back() == '\r' || path.back() == '\n')) path.pop_back();
    // Checked before the reset, so that a refused line leaves the file being read.
    if (static_cast<int>(path.size()) > kMaxPath)
        return Refusal("the path is longer than " + std::to_string(kMaxPath) + " bytes",
                       "init PATH of a Kel file, at most " + std::to_string(kMaxPath) + " bytes")
            .Print(ReceiverName(), text);
    if (m_initialised) Reset();
    m_path = path;
    m_initialised = true;
    return 0;
}

// Sends both messages even when a configuration is not known yet; that one then carries a null
// packet, which receivers must expect.
void CKelFileTrickler::SendHeaders() {
    auto send = [this](int type, const std::vector<uint8_t>& config, int format) {
        CMediaPacket* packet = nullptr;
        if (!config.empty())
            packet = new CMediaPacket(config.data(), 0.0, format, 0.0, 0, 0, 0, static_cast<int>(config.size()));
        SendToOutputs(CMessage(type, packet, true, ROUTE_LOCAL));
    };
    send(MSG_VIDEO_HEADER, m_videoConfig, MEDIA_FORMAT_THEORA);
    send(MSG_AUDIO_HEADER, m_audioConfig, MEDIA_FORMAT_VORBIS);
}

// Clears the fields first, so that a failed read leaves m_record null and TrickleStep does not use
// an old pointer.
bool CKelFileTrickler::ReadNextRecord() {
    m_record = nullptr;
    m_recordLength = 0;
    m_headerSize = -1;
    return m_reader.ReadRecord(&m_record, &m_recordLength, &m_headerSize);
}

int CKelFileTrickler::TrickleStep() {
    if (!m_reader.IsOpen()) {
        if (!m_running) return 0;
        if (m_path.empty()) return -1;
        if (!m_reader.OpenStream(m_path, m_info)) {
            // Tried again at the next tick; said once.
            if (!m_openReported)
                MainPrintf("Kel file reader: cannot play %s: %s\n", m_path.c_str(), m_reader.OpenError().c_str());
            m_openReported = true;
            return 0;
        }
        m_openReported = false;
        m_restart = true;
    }
    // Reached by a poll still queued when the clock was stopped.
    if (!m_running) {
        // Stopped: close, and forget the record that lived in the reader's buffer.
        m_reader.Close();
        m_record = nullptr;
        return 0;
    }
    if (!m_reader.HasFormat()) return 0;
    int64_t now = GetSystemTime64();
    if (m_restart) {
        m_clockBase = now;
        m_restart = false;
        m_clockAligned = false;
        // Forgotten at each pass, so the step from the last time back to the first is not taken
        // for a jump.
        m_lastTime = -1;
        m_reader.RewindToData();
        ReadNextRecord();
    }
    if (m_record != nullptr) {
        int kind = 0, codec = 0, count = 0;
        int64_t time = 0;
        // A record that cannot be decoded is skipped rather than retried for ever.
        if (m_reader.ParseRecordHeader(m_record, m_recordLength, &kind, &codec, &count, &time)) {
            int base = kind & 0x7F;
            bool config = (kind & KEL_PACKET_CONFIG) != 0;
            // Without a known header size the payload is empty rather than a guess at where it
            // starts.
            const uint8_t* payload = m_record + (m_headerSize > 0 ? m_headerSize : 0);
            int payloadSize = m_headerSize > 0 ? static_cast<int>(m_recordLength) - m_headerSize : 0;
            if (payloadSize < 0) payloadSize = 0;
            if (!config && (base == KEL_PACKET_VIDEO || base == KEL_PACKET_AUDIO)) {
                // A wrapped negative time (older recordings) is 0.
                int64_t ms = time < 0 || time >= KEL_WRAPPED_TIME ? 0 : time;
                if (ms != 0 && !m_clockAligned) {
                    // Times are in ms and the clock in 100 ns units, hence the 10000. If the first
                    // nonzero time is 5000, the base moves back 5 seconds: that record is due at
                    // once, and one at 5040 is due 40 ms after the start of the pass.
                    m_clockBase -= ms * 10000;
                    m_clockAligned = true;
                } else if (ms != 0 && m_lastTime > 0 &&
                           (ms - m_lastTime > kMaxJumpMs || m_lastTime - ms > kMaxJumpMs)) {
                    // Waiting out the jump would stall playback for days: play on from this record.
                    if (!m_jumpReported)
                        MainPrintf("Kel file reader: record time jumps from %lld ms to %lld ms in %s; playing on\n",
                                   static_cast<long long>(m_lastTime), static_cast<long long>(ms), m_path.c_str());
                    m_jumpReported = true;
                    m_clockBase = now - ms * 10000;
                }
                if (m_clockBase + ms * 10000 > now) return 0;  // not yet due: the same record next tick
                // Set only when the record is due, so each retry of a waiting record compares with
                // the same earlier time. Times of 0 are left out, as they say nothing about a
                // jump.
                if (ms != 0) m_lastTime = ms;
                double seconds = static_cast<double>(ms) / 1000.0;
                int n = count < 0 ? 0 : count;
                if (base == KEL_PACKET_VIDEO) {
                    auto* packet =
                        new CMediaPacket(payload, seconds, MEDIA_FORMAT_THEORA, n * 25.0, n, 0, 0, payloadSize);
                    SendToOutputs(CMessage(MSG_VIDEO_PACKET, packet, true, ROUTE_LOCAL));
                } else {
                    double k = m_info.sampleRate == 8000 ? 3.0 : m_info.sampleRate == 22050 ? 0.7 : 1.7;
                    // A channel count of 0 must not become the divisor. At 22050 Hz with two
                    // channels the result is 0.7 / 2 = 0.35.
                    double duration = m_info.channels > 0 ? k / m_info.channels : k;
                    auto* packet =
                        new CMediaPacket(payload, seconds, MEDIA_FORMAT_VORBIS, duration, n, 0, 0, payloadSize);
                    SendToOutputs(CMessage(MSG_AUDIO_PACKET, packet, true, ROUTE_LOCAL));
                }
            } else if (kind == KEL_PACKET_VIDEO_CONFIG || kind == KEL_PACKET_AUDIO_CONFIG) {
                // Kept whole: a record is at most 64000 bytes, and a cut configuration is useless.
                std::vector<uint8_t>& target = kind == KEL_PACKET_VIDEO_CONFIG ? m_videoConfig : m_audioConfig;
                target.assign(payload, payload + payloadSize);
                // Sent at once rather than through the queue: behind queued polls, a request to
                // itself would let media packets overtake their headers.
                SendHeaders();
            }
        }
    }
    // When no further record can be read, playback starts over: the next poll takes a new clock
    // base and reads the first record again.
    if (!ReadNextRecord()) {
        m_reader.RewindToData();
        m_restart = true;
        m_clockAligned = false;
    }
    return 0;
}
