/*
 * Makes audio profiles whose default rows are already loaded, as ReadConfig needs them to find the
 * "name" row.
 */
#include "liveencoder/config/CAudioProfileList.h"

std::unique_ptr<CConfigEntry> CAudioProfileList::CreateEntry(const char* filePath, CConfigEntry* next) {
    auto entry = std::make_unique<CAudioProfile>(filePath, next);
    entry->LoadVariables();
    return entry;
}
