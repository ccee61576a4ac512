#pragma once
#include "encoding/kelbo/KBOR_Base.h"

struct H264EncoderHandle;

// H.264 behind the video encoder interface: one handle of the H.264 encoder library, configured
// with fixed parameter lines; each coded picture comes out as NAL units with 4-byte start codes.
// Only one handle exists per process, so a second live H264Encoder has none and never opens.
class H264Encoder : public KBOR_Base {
public:
    H264Encoder();
    ~H264Encoder() override;
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    int InitEncoder(int width, int height, int, int) override;
    KBOR_Picture* CreatePicture(int width, int height, int) override { return NewPicture(width, height); }
    void DeletePicture(KBOR_Picture* picture) override { FreePicture(picture); }
    const char* GetCodecName() override { return "H.264"; }
    int GetMaxOutputSize() override;
    KBOR_Picture* GetReferencePicture() override { return nullptr; }
    void ResetRateControl() override {}
    // out: the bytes ahead of the last NAL unit (the parameter sets on the first picture).
    int EncodePicture(char* output, KBOR_Picture* picture, int* out) override;
    int ReservedA(int, int, int, int, int) override { return -1; }
    void SetQualityLevel(int) override {}
    void SetSearchPositions(int) override {}
    void SetKeyFrameInterval(int) override {}
    void SetThresholdsA(int, int, int) override {}
    void SetThresholdsB(int, int, int) override {}
    int ReservedB(int, int, int, int, int) override { return 0; }
    void ReservedC() override {}
    void SetCodingMode(int) override {}
    void SetThresholdsC(int, int, int) override {}
    int ReservedD(int, int, int, int, int, int) override { return 1; }
    int GetCodecId() override { return 64; }
    int GetHeaderSize() override { return 0; }
    const unsigned char* GetHeaderData() override { return nullptr; }
    // The text is not read; the encoder always gets the same parameter lines.
    void SetOptions(std::string options) override;

    bool HasHandle() const { return m_handle != nullptr; }

private:
    H264EncoderHandle* m_handle = nullptr;
    int m_width = 0;
    int m_height = 0;
    bool m_open = false;
};
