#pragma once
#include <cstdint>
#include <string>

// The analog TV channel plans named in countrycodes.data ("us-cable", "europe-west"...): each
// channel number's vision carrier in Hz. A driver tunes frequencies only, so the tuner's channel
// numbers come from here.

// The plan's lowest and highest channel number; false for an unknown plan.
bool TvChannelRange(const std::string& table, int& minChannel, int& maxChannel);
// The channel's frequency; false when the plan does not have that channel.
bool TvChannelFrequency(const std::string& table, int channel, int& hz);
// The driver's standard id for a standard word ("PAL-BG", "NTSC-M"...); 0 for an unknown word.
uint64_t TvStandardId(const std::string& word);
