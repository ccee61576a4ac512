#pragma once
#include <cstdint>

class CVideoCapture;
class CAudioCapture;

// The capture device as the rest of the system sees it.
class LCaptureBase {
public:
    LCaptureBase() = default;
    virtual ~LCaptureBase() = default;

    virtual int Open(intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4, intptr_t a5);
    virtual int Close();
    virtual int Start();
    virtual int Stop();
    // name must not be null.
    virtual int GetStatus(intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4, char* name, bool* running);
    virtual bool HasTuner();
    virtual int SetCaptureParameters(int first, int second);
    // Writes 0 to both: the stored parameters are not handed back.
    virtual void GetCaptureParameters(int* first, int* second);
    virtual bool QueryCaptureOption();
    virtual CVideoCapture* GetVideoCapture();
    virtual CAudioCapture* GetAudioCapture();

protected:
    bool opened = false;
    int captureParameter1 = 1;
    int captureParameter2 = 1;
};
