/*
 * Inert defaults for a capture device: opening, starting, stopping and closing report success, and
 * only the opened flag and the two stored parameters ever change. Derived classes override what
 * they support.
 */
#include "sources/capture/LCaptureBase.h"

int LCaptureBase::Open(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {
    opened = true;
    return 0;
}

int LCaptureBase::Close() {
    opened = false;
    return 0;
}

int LCaptureBase::Start() { return 0; }
int LCaptureBase::Stop() { return 0; }

// Answers -1 with an empty name; the running flag is not written, so the caller must initialise
// it.
int LCaptureBase::GetStatus(intptr_t, intptr_t, intptr_t, intptr_t, char* name, bool*) {
    if (name != nullptr) name[0] = '\0';
    return -1;
}

bool LCaptureBase::HasTuner() { return false; }

int LCaptureBase::SetCaptureParameters(int first, int second) {
    captureParameter1 = first;
    captureParameter2 = second;
    return 0;
}

void LCaptureBase::GetCaptureParameters(int* first, int* second) {
    if (first != nullptr) *first = 0;
    if (second != nullptr) *second = 0;
}

bool LCaptureBase::QueryCaptureOption() { return false; }
CVideoCapture* LCaptureBase::GetVideoCapture() { return nullptr; }
CAudioCapture* LCaptureBase::GetAudioCapture() { return nullptr; }
