#pragma once
#include "liveencoder/config/CConfigEntry.h"

// How one audio medium is encoded: the 10 audio profile rows (AudioVar cells).
class CAudioProfile : public CConfigEntry {
public:
    CAudioProfile(const char* filePath, CConfigEntry* next) : CConfigEntry(filePath, "audio", next) {}

    void LoadVariables() override;
    // CheckAudioEncoder.
    void Update() override { CheckAudioEncoder(); }
    // An encoder other than "faac", "ffmpeg" or "g711" becomes G.711 mu-law, mono, 8000 Hz.
    void CheckAudioEncoder();
};
