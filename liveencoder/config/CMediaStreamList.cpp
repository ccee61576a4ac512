/*
 * Makes stream entries that carry the list's profile lists and have their rows appended before
 * anyone uses them.
 */
#include "liveencoder/config/CMediaStreamList.h"

std::unique_ptr<CConfigEntry> CMediaStreamList::CreateEntry(const char* filePath, CConfigEntry* next) {
    auto entry = std::make_unique<CMediaStream>(filePath, next, m_videoProfiles, m_audioProfiles, m_textProfiles);
    entry->LoadVariables();
    return entry;
}
