/*
 * Specialises the configuration list for audio profiles, so that callers get the concrete type
 * back from a lookup.
 */
#pragma once
#include "liveencoder/config/CAudioProfile.h"
#include "liveencoder/config/CConfigList.h"

class CAudioProfileList : public CConfigList {
public:
    explicit CAudioProfileList(const char* folder = "") : CConfigList("audio", folder) {}
    ~CAudioProfileList() override = default;
    std::unique_ptr<CConfigEntry> CreateEntry(const char* filePath, CConfigEntry* next) override;
    /* The cast holds because CreateEntry makes nothing but CAudioProfile objects; a null result
       stays null. */
    CAudioProfile* FindProfile(const char* name) const { return static_cast<CAudioProfile*>(FindEntry(name)); }
};
