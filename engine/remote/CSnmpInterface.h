#pragma once
#include "engine/core/CMessageReceiverBase.h"
#include "engine/base/ThreadUtils.h"

#include <atomic>
#include <string>

class IController;

// The status component: registers this process in the process list that every running
// instance shares (snmp_global.txt) and rewrites its own status description
// (snmp_local_<pid>.txt) every 5 s, both XML under a byte-range lock of their first 16384 bytes.
class CSnmpInterface : public CMessageReceiverBase {
public:
    static constexpr off_t kLockLength = 16384;
    static constexpr int64_t kTickMicros = 5000000;
    static constexpr int64_t kLockRetryMicros = 400000;
    static constexpr int64_t kLockGiveUpMicros = 1000000000;

    // controller: whose broadcasts the component leaves when it ends; without one the ticks write
    // no status description. folder: where the two files go (ends in "/"); the controller's home
    // folder by default, else the executable's.
    explicit CSnmpInterface(IController* controller = nullptr, const std::string& folder = "");
    ~CSnmpInterface() override;

    int OnMessage(CMessage msg) override;

    int WriteProcessListEntry(int adminPort, const std::string& initTime);
    int WriteStatusDescription();

    const std::string& ProcessListPath() const { return m_processListPath; }
    const std::string& StatusPath() const { return m_statusPath; }
    int GetAdminPort() const { return m_adminPort; }

private:
    void Start();
    void SetAdminPort(int port);
    static void TickThread(void* self);
    static void EndThread(void* self);
    static std::string TimeText();

    std::atomic<bool> m_tickRunning{false};
    ThreadId m_tickThreadId = 0;
    ThreadId m_endThreadId = 0;
    std::string m_channelName;
    double m_lastVideoTime = 0.0;
    double m_lastAudioTime = 0.0;
    std::atomic<int> m_adminPort{0};
    std::string m_captureStatus;
    std::string m_captureSource;
    IController* m_controller;
    std::string m_folder;
    std::string m_processListPath;
    std::string m_statusPath;
    std::string m_initTime;  // of the last registration
};
