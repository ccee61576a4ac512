/*
 * Gives an audio profile its rows and, on each update, replaces an encoder name it does not know
 * with a complete G.711 setup.
 */
#include "liveencoder/config/CAudioProfile.h"

#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/base/LiveLog.h"

#include <strings.h>

void CAudioProfile::LoadVariables() { AppendVariables(AudioProfileConfigTable()); }

void CAudioProfile::CheckAudioEncoder() {
    const char* encoder = GetStringValue(AudioVar::audioEncoder);
    LogError("audio profile checking %s:%s", LogText(GetName()), LogText(encoder));
    // Names match without regard to case, so "FAAC" passes; a null name goes on to the fallback.
    if (encoder &&
        (strcasecmp(encoder, "faac") == 0 || strcasecmp(encoder, "ffmpeg") == 0 || strcasecmp(encoder, "g711") == 0))
        return;
    LogError("Audio Profile %s: encoder %s does not exist - switching to G.711", LogText(GetName()), LogText(encoder));
    // Encoding, channels, rates and encoder change together, because values chosen for another
    // encoder need not suit G.711.
    SetStringValue(AudioVar::audioEncoder, "g711");
    SetStringValue(AudioVar::audioEncoding, "ULAW");
    SetIntegerValue(AudioVar::audioChannels, 1);
    SetIntegerValue(AudioVar::audioSampleRate, 8000);
    SetIntegerValue(AudioVar::audioBitRateBps, 64000);
}
