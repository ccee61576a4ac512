#pragma once
#include "liveencoder/config/CConfigSet.h"

#include <cstdint>
#include <memory>

// The process-wide settings (the 72 main rows) and the raw picture sizes derived from
// videoRawWidth and videoRawHeight.
class CMainConfig : public CConfigSet {
public:
    CMainConfig();

    // Recomputes the raw sizes from videoRawWidth and videoRawHeight.
    void UpdateRawSizes();

    uint16_t GetRawWidth() const { return m_rawWidth; }
    uint16_t GetRawHeight() const { return m_rawHeight; }
    uint32_t GetRawYSize() const { return m_rawYSize; }
    uint32_t GetRawUVSize() const { return m_rawUVSize; }
    uint32_t GetRawPictureSize() const { return m_rawPictureSize; }

private:
    uint16_t m_rawWidth = 0;
    uint16_t m_rawHeight = 0;
    uint32_t m_rawYSize = 0;
    uint32_t m_rawUVSize = 0;
    uint32_t m_rawPictureSize = 0;
};

// A new main set: every main row at its default, no file, report-errors off, the main table's
// index cells set.
std::unique_ptr<CMainConfig> CreateMainConfig();
