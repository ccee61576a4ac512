#pragma once
#include "sources/capture/CCaptureBase.h"

#include <atomic>
#include <cstdint>
#include <vector>

class CCaptureCallbackBase;
struct SwsContext;

// The video capture: chooses the device's format by a fixed preference at its largest size and
// converts every sample to planar YUV 4:2:0, handing the receiver the picture and then an
// empty packet carrying the frame's time.
class CVideoCapture : public CCaptureBase {
public:
    explicit CVideoCapture(CCaptureCallbackBase* receiver);
    ~CVideoCapture() override;

    // The graph's result OR the format choice's; negative when either failed.
    HRESULT Init(int option, int deviceIndex);

    CaptureSubtype GetChosenSubtype() const { return m_subtype; }
    int GetFrameSize() const { return m_frameSize; }
    // Converts one sample as the streaming thread does, into dst (GetFrameSize bytes): Y, then
    // U and V of (width / 2) x (height / 2). False for a sample too short for the chosen format.
    // Reads and writes nothing beyond the sample's and the frame's bytes, at any size.
    bool Convert(const uint8_t* data, size_t size, uint8_t* dst);

protected:
    void SampleCB(double sampleTime, const uint8_t* data, size_t size) override;

private:
    HRESULT ChooseFormat();
    void FreeConverter();

    CCaptureCallbackBase* m_receiver;
    int m_initOption = 0;
    CaptureSubtype m_subtype = CaptureSubtype::None;
    bool m_chromaSwapped = false;
    bool m_bottomUp = false;
    int m_lineBytes = 0;
    int m_frameSize = 0;
    size_t m_sourceSize = 0;
    SwsContext* m_sws = nullptr;
    int m_sourceFormat = -1;
    std::atomic<bool> m_shortLogged{false};
    // For odd sizes: the sample with room behind it, and the converter's own picture.
    static constexpr size_t kOddWidthPadding = 64;
    std::vector<uint8_t> m_padded;
    std::vector<uint8_t> m_scratch;
};
