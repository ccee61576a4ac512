// In: MSG_TEXT "init", MSG_START, MSG_STOP, MSG_SHOW_TUNER.
// Out: MSG_MONITOR and MSG_FRAME_TIME upstream, MSG_MEDIA (YUV 4:2:0 pictures, 16-bit stereo 48000 Hz PCM) and
// MSG_FRAME_TIME downstream.
#pragma once
#include "engine/base/ThreadUtils.h"
#include "sources/CDSCaptureClassWrapper.h"
#include "sources/capture/CaptureTypes.h"
#include "sources/capture/ChannelFiles.h"

#include <memory>

class ICaptureTuner;
class CTunerDialogRequest;

// The capture source node of the "cap" source kind: a capture node that also finds the card's
// TV tuner, loads channels.txt, applies its country and input type, tunes the remembered
// channel and shows the tuner dialog through the window's host on a thread of its own.
class DSTunerAnalogDevice : public CDSCaptureClassWrapper {
public:
    DSTunerAnalogDevice();
    ~DSTunerAnalogDevice() override;

    bool HasTuner() override;
    std::vector<std::string> GetChannelList() override;
    int SetChannel(int index) override;
    int ReloadChannels() override;
    int OpenDevices(const char* videoDevice, const char* videoPin, const char* audioDevice, const char* audioPin,
                    int reserved) override;
    int InitDevices() override;
    int OnMessage(CMessage msg) override;

    // The tuner found by the last InitDevices, or null.
    std::shared_ptr<ICaptureTuner> GetTuner();
    // The country code and input type to the tuner, printing each failure.
    void ApplySettings(const ChannelSettings& settings);
    // Sets a frequency as the driver wants it: 0, or E_FAIL outside the tuner's range.
    HRESULT SetFrequency(int hz);
    // Whether a tuner dialog is open or being opened.
    bool TunerDialogOpen();
    void SetSettleTime(int ms);

private:
    static void DialogEntry(void* self);
    void RunDialog();
    // Closes an open dialog as Cancel and waits for its thread.
    void CloseTunerDialog();

    ChannelMap m_channels;
    std::shared_ptr<ICaptureTuner> m_tuner;
    bool m_frequencyTuning = false;
    int m_settleTime = 100;
    int m_channelIndex = -1;
    TunerModeCaps m_modeCaps;
    TunerFrequencyRequest m_frequencyRequest;

    OrvMutex m_dialogLock;
    std::shared_ptr<CTunerDialogRequest> m_tunerDialog;
    ThreadId m_dialogThreadId = 0;
};
