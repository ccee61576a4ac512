/*
 * A configuration list whose entries are video profiles, which streams look up by name.
 */
#pragma once
#include "liveencoder/config/CConfigList.h"
#include "liveencoder/config/CVideoProfile.h"

class CVideoProfileList : public CConfigList {
public:
    explicit CVideoProfileList(const char* folder = "") : CConfigList("video", folder) {}
    ~CVideoProfileList() override = default;
    std::unique_ptr<CConfigEntry> CreateEntry(const char* filePath, CConfigEntry* next) override;
    /* The cast holds because CreateEntry makes only CVideoProfile objects; an entry of another
       class would break it. */
    CVideoProfile* FindProfile(const char* name) const { return static_cast<CVideoProfile*>(FindEntry(name)); }
};
