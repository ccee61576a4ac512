#pragma once
// In: MSG_TEXT "init PATH", MSG_START, MSG_STOP, MSG_RESET, MSG_REQUEST_HEADERS; its clock's MSG_POLL.
// Out: MSG_VIDEO_HEADER, MSG_AUDIO_HEADER, then MSG_VIDEO_PACKET and MSG_AUDIO_PACKET at their recorded times.
#include "engine/core/CGraphNode.h"
#include "engine/base/ThreadUtils.h"
#include "kelstream/KelReader.h"
#include "kelstream/StreamInfo.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Plays a stored Kel stream file back into the graph in real time, one record per 50 ms tick,
// and starts again from the first record at the end of the file.
class CKelFileTrickler : public CGraphNode {
public:
    static constexpr int kMaxPath = 255;
    static constexpr int64_t kTickMicros = 50000;
    // A record more than this far from the one before is a break in the recording's clock.
    static constexpr int64_t kMaxJumpMs = 10 * 60 * 1000;

    CKelFileTrickler();
    ~CKelFileTrickler() override;

    int OnMessage(CMessage msg) override;
    const char* GetName() override { return "Kel file reader node (passthrough)"; }

    // One step of the playback: at most one record handled.
    int TrickleStep();

private:
    int HandleText(const char* text);
    void Reset();
    void StartClock();
    void StopClock();
    static void ClockThread(void* self);
    void SendHeaders();
    bool ReadNextRecord();

    std::string m_path;
    KelReader m_reader;
    const uint8_t* m_record = nullptr;  // the current record, owned by the reader
    uint32_t m_recordLength = 0;
    int m_headerSize = -1;
    StreamInfo m_info;
    bool m_initialised = false;
    std::atomic<bool> m_running{false};
    bool m_restart = true;
    bool m_clockAligned = false;
    int64_t m_clockBase = 0;  // 100 ns units
    int64_t m_lastTime = -1;  // ms of the last timed record sent in this pass
    bool m_jumpReported = false;
    bool m_openReported = false;
    ThreadId m_clockThread = 0;
    std::vector<uint8_t> m_videoConfig;
    std::vector<uint8_t> m_audioConfig;
};
