#pragma once
#include "sources/capture/CCaptureBase.h"

class CCaptureCallbackBase;

// The audio capture: accepts a device whose capture pin runs at 2 channels and 48000 Hz and
// hands every buffer unchanged to the receiver as 16-bit stereo PCM.
class CAudioCapture : public CCaptureBase {
public:
    explicit CAudioCapture(CCaptureCallbackBase* receiver);
    ~CAudioCapture() override;

    HRESULT Init(int deviceIndex);

protected:
    void SampleCB(double sampleTime, const uint8_t* data, size_t size) override;

private:
    CCaptureCallbackBase* m_receiver;
    int m_sampleRate = 48000;
    int m_channels = 2;
    int m_formatCode = 1;
};
