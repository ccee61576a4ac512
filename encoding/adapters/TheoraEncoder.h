#pragma once
#include "encoding/kelbo/KBOR_Base.h"

#include <vector>

#include <ogg/ogg.h>
#include <theora/theora.h>

// libtheora (its older encoder interface) with Ogg page framing behind the video encoder
// interface. Every picture leaves as the pages that carry its packet; the three header packets
// are kept as pages for the stream configuration.
class TheoraEncoder : public KBOR_Base {
public:
    TheoraEncoder();
    ~TheoraEncoder() override;

    // 0, or -1 when libtheora refuses the settings or the first header page does not come out.
    int InitEncoder(int width, int height, int a, int b) override;
    KBOR_Picture* CreatePicture(int width, int height, int) override { return NewPicture(width, height); }
    void DeletePicture(KBOR_Picture* picture) override { FreePicture(picture); }
    const char* GetCodecName() override { return "videocodec 0x15, version 0.1"; }
    int GetMaxOutputSize() override;
    KBOR_Picture* GetReferencePicture() override { return nullptr; }
    void ResetRateControl() override {}
    // Writes the pages of the picture at output, which must hold them; see the growing form.
    int EncodePicture(char* output, KBOR_Picture* picture, int* out) override;
    void SetQualityLevel(int level) override;
    void SetSearchPositions(int) override {}
    void SetKeyFrameInterval(int) override;
    void SetRateControl(int frameRate, int bytesPerSecond) override;
    void SetThresholdsA(int, int, int) override {}
    void SetThresholdsB(int, int, int) override {}
    void SetCodingMode(int) override {}
    void SetThresholdsC(int, int, int) override {}
    int GetCodecId() override { return 80; }
    int GetHeaderSize() override { return static_cast<int>(m_header.size()); }
    const unsigned char* GetHeaderData() override { return m_header.empty() ? nullptr : m_header.data(); }
    // "DROPFRAMES;KEYFRAMEINTERVAL", defaults 1 and 90; taken at the next open.
    void SetOptions(std::string options) override;

    // The growing form: appends the pages of the picture. Bytes appended, or -1.
    int EncodePicture(std::vector<unsigned char>& output, const KBOR_Picture* picture);

    // Settings that take effect at the next open.
    void SetPictureSize(int width, int height) {
        m_pictureWidth = width;
        m_pictureHeight = height;
    }
    void SetKeyFrameIntervals(int interval, int forced) {
        m_keyFrameInterval = interval;
        m_forcedKeyFrameInterval = forced;
    }
    void SetDropFrames(int flag) { m_dropFrames = flag; }

    bool IsOpen() const { return m_open; }
    // Counts successful opens: a re-open starts a new stream with header pages of its own.
    int OpenCount() const { return m_openCount; }
    int Quality() const { return m_quality; }
    int TargetBitRate() const { return m_targetBitRate; }
    int DropFrames() const { return m_dropFrames; }
    int KeyFrameInterval() const { return m_keyFrameInterval; }
    int ForcedKeyFrameInterval() const { return m_forcedKeyFrameInterval; }
    int SerialNumber() const { return m_serial; }
    // The record the encoder was last opened with.
    const theora_info& Info() const { return m_info; }

private:
    void Close();
    void AppendPage(const ogg_page& page, std::vector<unsigned char>& output);
    bool PageStep(bool firstCall, bool* submitted, const KBOR_Picture& picture, std::vector<unsigned char>& output);

    int m_pictureWidth = 0;
    int m_pictureHeight = 0;
    bool m_open = false;
    int m_frameWidth = 0;
    int m_frameHeight = 0;
    int m_offsetX = 0;
    int m_offsetY = 0;
    int m_fpsNumerator = -1;
    int m_fpsDenominator = -1;
    int m_aspectNumerator = -1;
    int m_aspectDenominator = -1;
    int m_serial = -1;
    int m_frameCounter = -1;
    int m_targetBitRate = -1;
    int m_quality = 16;
    int m_dropFrames = 0;
    std::vector<unsigned char> m_frame;  // planar 4:2:0 of the frame size
    int m_keyFrameInterval = 120;
    int m_forcedKeyFrameInterval = 120;
    ogg_stream_state m_stream{};
    theora_state m_state{};
    theora_info m_info{};
    bool m_infoInitialised = false;
    std::vector<unsigned char> m_header;
    int m_openCount = 0;
};
