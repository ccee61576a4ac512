/*
 * Derives picture sizes and the MPEG-4 profile-and-level from a video profile's rows. Update fixes
 * the order: the encoder check may alter rows, the sizes are computed from them, the level needs
 * the sizes, and the configuration header comes last, when all of these are known. The two encoder
 * steps are process-wide function pointers shared by all profiles.
 */
#include "liveencoder/config/CVideoProfile.h"

#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/base/LiveLog.h"

#include <atomic>
#include <cmath>
#include <cstdint>

namespace {

std::atomic<CVideoProfile::ProfileStep> g_checkVideoEncoder{nullptr};
std::atomic<CVideoProfile::ProfileStep> g_generateEsConfig{nullptr};

// Rounds up without adding first, so large values cannot wrap: 176 gives 11, 180 gives 12.
uint32_t Ceil16(uint32_t value) { return value / 16 + (value % 16 != 0 ? 1 : 0); }

}  // namespace

void CVideoProfile::SetEncoderSteps(ProfileStep checkVideoEncoder, ProfileStep generateEsConfig) {
    g_checkVideoEncoder = checkVideoEncoder;
    g_generateEsConfig = generateEsConfig;
}

void CVideoProfile::LoadVariables() {
    // The order decides the row numbers, which the shared VideoVar cells hold for all profiles.
    AppendVariables(VideoProfileConfigTable());
    AppendVariables(X264ConfigTable());
    AppendVariables(FfmpegConfigTable());
    AppendVariables(H261ConfigTable());
}

void CVideoProfile::Update() {
    // Loaded once into a local, so the null test and the call see the same pointer.
    if (ProfileStep check = g_checkVideoEncoder) check(*this);
    UpdateSizes();
    UpdateProfileLevel();
    if (ProfileStep generate = g_generateEsConfig) generate(*this);
}

void CVideoProfile::UpdateSizes() {
    const int32_t videoWidth = GetIntegerValue(VideoVar::videoWidth);
    const int32_t videoHeight = GetIntegerValue(VideoVar::videoHeight);
    const double ratio = GetFloatValue(VideoVar::videoCropAspectRatio);
    // Ratios below about 1.43, zero included, keep the configured height, so the division below
    // never meets a zero.
    if (ratio - 4.0 / 3.0 < 0.1) {
        m_height = static_cast<uint32_t>(videoHeight);
    } else {
        // Kept within range before it is cut to 16 bits (a negative or huge width is no number to cut).
        double exact = static_cast<double>(videoWidth) / ratio;
        // The negated test also catches a value that is not a number.
        if (!(exact >= 0.0)) exact = 0.0;
        if (exact > 4294967295.0) exact = 4294967295.0;
        uint32_t height = static_cast<uint16_t>(static_cast<uint32_t>(exact));
        // Rounded up to whole macroblocks: width 176 at ratio 2.0 gives 88, then 96. If that
        // exceeds the configured height, the latter is rounded down instead: 640 at 2.0 gives 320,
        // and a height of 250 makes it 240.
        if (height % 16 != 0) height += 16 - height % 16;
        if (static_cast<int64_t>(height) > videoHeight) height = static_cast<uint32_t>(videoHeight) & ~15u;
        m_height = height;
    }
    m_width = static_cast<uint32_t>(videoWidth);
    m_ySize = m_width * m_height;
    m_uvSize = m_ySize / 4;
    m_pictureSize = m_ySize * 3 / 2;
    m_codedFrameBufferSize = kCodedFrameBufferSize;
}

void CVideoProfile::UpdateProfileLevel() {
    if (GetBoolValue(VideoVar::videoForceProfileId)) {
        m_mpeg4ProfileLevel = GetIntegerValue(VideoVar::videoProfileId);
        return;
    }
    // The row counts thousands of bits per second. The defaults give r = 20000 and m = 10 x 11 x 9
    // = 990, hence level 8.
    const uint32_t r = static_cast<uint32_t>(GetIntegerValue(VideoVar::videoBitRate)) * 1000u;
    const float macroblocks = GetFloatValue(VideoVar::videoFrameRate) * static_cast<float>(Ceil16(m_width)) *
                              static_cast<float>(Ceil16(m_height));
    float rounded = std::ceil(macroblocks);
    if (!(rounded >= 0.0f)) rounded = 0.0f;
    // As a float the limit is 2^32, so the cast only sees values that fit.
    const uint32_t m = rounded >= 4294967295.0f ? UINT32_MAX : static_cast<uint32_t>(rounded);

    m_mpeg4ProfileLevel = Mpeg4ProfileLevel(r, m, GetBoolValue(VideoVar::videoUseBFrames));
}

int CVideoProfile::Mpeg4ProfileLevel(uint32_t r, uint32_t m, bool useBFrames) {
    int advancedSimple;
    if (r < 131072 && m < 2970)
        advancedSimple = 0xF0;
    else if (r < 393216 && m < 5940)
        advancedSimple = 0xF2;
    else if (r < 786432 && m < 11880)
        advancedSimple = 0xF3;
    else if (r < 1536000 && m < 11880)
        advancedSimple = 0xF7;
    else if (r < 3072000 && m < 23760)
        advancedSimple = 0xF4;
    else {
        // Exceeding the top level is only logged; the result is still 0xF5.
        if (r > 8192000 || m > 16384) LogError("Video statistics surpass ASP Level 5 - bit rate %u MpbSec %u", r, m);
        advancedSimple = 0xF5;
    }

    // Simple Profile has no B-frames, so the lower values below are open only to streams without
    // them.
    if (useBFrames) return advancedSimple;
    if (r <= 65536 && m < 1485) return 8;
    if (r <= 131072 && m < 5940) return 2;
    if (r < 393216 && m < 11880) return 3;
    return advancedSimple;
}
