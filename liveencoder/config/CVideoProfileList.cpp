/*
 * Makes video profile entries with all four row groups already appended.
 */
#include "liveencoder/config/CVideoProfileList.h"

std::unique_ptr<CConfigEntry> CVideoProfileList::CreateEntry(const char* filePath, CConfigEntry* next) {
    auto entry = std::make_unique<CVideoProfile>(filePath, next);
    entry->LoadVariables();
    return entry;
}
