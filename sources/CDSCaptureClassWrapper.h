// In: MSG_TEXT "init", MSG_START, MSG_STOP.
// Out: MSG_MONITOR and MSG_FRAME_TIME upstream, MSG_MEDIA (YUV 4:2:0 pictures, 16-bit stereo 48000 Hz PCM) and
// MSG_FRAME_TIME downstream.
#pragma once
#include "engine/core/CGraphNode.h"
#include "sources/capture/CCaptureCallbackBase.h"
#include "sources/capture/DeviceSelectDialogRunner.h"
#include "sources/capture/LTunerCaptureDevice.h"

#include <memory>
#include <string>

class CVideoCapture;
class CAudioCapture;

// Brings one video and one audio capture device into a graph: opens them by device and input
// names, runs and stops their graphs, and forwards every captured packet upstream for
// monitoring and downstream as media, on the devices' streaming threads.
class CDSCaptureClassWrapper : public LTunerCaptureDevice, public CCaptureCallbackBase, public CGraphNode {
public:
    CDSCaptureClassWrapper();
    ~CDSCaptureClassWrapper() override;

    int Close() override;
    int Start() override;
    int Stop() override;
    int GetStatus(intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4, char* name, bool* running) override;
    bool HasTuner() override { return true; }
    std::vector<std::string> GetChannelList() override { return {}; }
    int SetChannel(int index) override;
    int ReloadChannels() override { return 0; }
    CVideoCapture* GetVideoCapture() override;
    CAudioCapture* GetAudioCapture() override;

    // Closes an open node first; failures are printed by InitDevices, so always 0.
    virtual int OpenDevices(const char* videoDevice, const char* videoPin, const char* audioDevice,
                            const char* audioPin, int reserved);
    // Runs the window's device selection dialog (nothing headless); its choice is not used.
    virtual int ShowDeviceSelectDialog() {
        RunDeviceSelectDialog();
        return 0;
    }
    virtual int InitDevices();
    virtual int SetVideoInitOption(int option);
    virtual int ParseCommand(const char* text);

    int CaptureBufferCB(CMediaPacket* packet, bool timestampOnly) override;
    int OnMessage(CMessage msg) override;
    const char* GetName() override { return "Directshow capture device source node."; }

protected:
    // Guards the two captures and what derived nodes keep beside them.
    OrvMutex m_nodeLock;
    std::unique_ptr<CAudioCapture> m_audioCapture;
    std::unique_ptr<CVideoCapture> m_videoCapture;
    bool m_devicesOpen = false;
    std::string m_videoDeviceName;
    std::string m_audioDeviceName;
    std::string m_audioPinName;
    std::string m_videoPinName;
    int m_videoInitOption = 0;
};
