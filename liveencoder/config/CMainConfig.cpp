/*
 * Fills the main set from its table's defaults and derives the raw picture sizes at once; after
 * either raw dimension row changes, UpdateRawSizes has to run again or the sizes stay stale.
 */
#include "liveencoder/config/CMainConfig.h"

#include "liveencoder/config/ConfigTables.h"

CMainConfig::CMainConfig() {
    AppendVariables(MainConfigTable());
    UpdateRawSizes();
}

void CMainConfig::UpdateRawSizes() {
    m_rawWidth = static_cast<uint16_t>(GetIntegerValue(MainVar::videoRawWidth));
    m_rawHeight = static_cast<uint16_t>(GetIntegerValue(MainVar::videoRawHeight));
    // With the defaults, 320 x 240 gives 76800 luma bytes, 19200 for one chroma plane and 115200
    // for the picture.
    m_rawYSize = static_cast<uint32_t>(m_rawWidth) * m_rawHeight;
    m_rawUVSize = m_rawYSize / 4;
    m_rawPictureSize = m_rawYSize * 3 / 2;
}

std::unique_ptr<CMainConfig> CreateMainConfig() { return std::make_unique<CMainConfig>(); }
