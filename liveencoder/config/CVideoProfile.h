#pragma once
#include "liveencoder/config/CConfigEntry.h"

#include <cstdint>
#include <vector>

// How one video medium is encoded: the 17 video profile rows and the x264, ffmpeg and H.261
// groups (31 rows, VideoVar cells), and what derives from them.
class CVideoProfile : public CConfigEntry {
public:
    static constexpr uint32_t kCodedFrameBufferSize = 131072;  // bytes

    // The steps of Update that need the video encoders; registered by them (skipped while null).
    using ProfileStep = void (*)(CVideoProfile& profile);
    static void SetEncoderSteps(ProfileStep checkVideoEncoder, ProfileStep generateEsConfig);

    CVideoProfile(const char* filePath, CConfigEntry* next) : CConfigEntry(filePath, "video", next) {}

    void LoadVariables() override;
    // The encoder check, the picture sizes, the MPEG-4 profile-and-level, the configuration header.
    void Update() override;

    // The MPEG-4 profile-and-level for bit rate r (bits/s) and m macroblocks per second.
    static int Mpeg4ProfileLevel(uint32_t r, uint32_t m, bool useBFrames);

    // The size and level steps alone.
    void UpdateSizes();
    void UpdateProfileLevel();

    int GetMpeg4ProfileLevel() const { return m_mpeg4ProfileLevel; }
    uint32_t GetWidth() const { return m_width; }
    uint32_t GetHeight() const { return m_height; }
    uint32_t GetYSize() const { return m_ySize; }
    uint32_t GetUVSize() const { return m_uvSize; }
    uint32_t GetPictureSize() const { return m_pictureSize; }
    uint32_t GetCodedFrameBufferSize() const { return m_codedFrameBufferSize; }

    // The encoder configuration header (for MPEG-4 Visual the VOL header), owned by the profile.
    const std::vector<uint8_t>& GetEsConfig() const { return m_esConfig; }
    int GetEsConfigLength() const { return static_cast<int>(m_esConfig.size()); }
    void SetEsConfig(std::vector<uint8_t> header) { m_esConfig = std::move(header); }
    uint8_t GetTimeIncrementBits() const { return m_timeIncrementBits; }
    void SetTimeIncrementBits(uint8_t bits) { m_timeIncrementBits = bits; }

private:
    int m_mpeg4ProfileLevel = 0;
    std::vector<uint8_t> m_esConfig;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    uint32_t m_ySize = 0;
    uint32_t m_uvSize = 0;
    uint32_t m_pictureSize = 0;
    uint32_t m_codedFrameBufferSize = kCodedFrameBufferSize;
    uint8_t m_timeIncrementBits = 0;
};
