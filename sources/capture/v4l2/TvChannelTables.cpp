/*
 * Holds the channel plans and video standards that the tuner looks up by name. A plan is a list of
 * evenly spaced runs, from which one function derives the channel limits and another a channel's
 * frequency. Names must match exactly, and an unknown one is reported through the return value,
 * false or 0, with the output arguments left as they were.
 */
#include "sources/capture/v4l2/TvChannelTables.h"

#include <linux/videodev2.h>

#include <map>
#include <vector>

namespace {
// A run of channels spaced evenly: first..last at base + (n - first) * step, in kHz.
struct Run {
    // A run of one channel can have step 0, since the step is then multiplied by zero anyway.
    int first, last, baseKHz, stepKHz;
};

using Plan = std::vector<Run>;

// Shared by many of the plans below, so a change here moves them all. Its last channel, 69, lies
// at 471250 + 48 * 8000 = 855250 kHz.
constexpr Run kUhfEurope{21, 69, 471250, 8000};

const std::map<std::string, Plan>& Plans() {
    // Built on the first call and kept for the life of the process, so the iterators taken by the
    // lookups stay valid. Runs in a plan must not overlap, because the first match wins. They need
    // not rise in frequency: in us-cable, channel 95 lies below channel 23.
    static const std::map<std::string, Plan> plans = {
        {"us-bcast", {{2, 4, 55250, 6000}, {5, 6, 77250, 6000}, {7, 13, 175250, 6000}, {14, 83, 471250, 6000}}},
        {"us-cable",
         {{1, 1, 73250, 6000},
          {2, 4, 55250, 6000},
          {5, 6, 77250, 6000},
          {7, 13, 175250, 6000},
          {14, 22, 121250, 6000},
          {23, 94, 217250, 6000},
          {95, 99, 91250, 6000},
          {100, 125, 649250, 6000}}},
        {"japan-bcast", {{1, 3, 91250, 6000}, {4, 7, 171250, 6000}, {8, 12, 193250, 6000}, {13, 62, 471250, 6000}}},
        {"japan-cable",
         {{1, 3, 91250, 6000},
          {4, 7, 171250, 6000},
          {8, 12, 193250, 6000},
          {13, 22, 109250, 6000},
          {23, 63, 223250, 6000}}},
        {"europe-west", {{2, 4, 48250, 7000}, {5, 12, 175250, 7000}, kUhfEurope}},
        {"europe-east", {{1, 1, 49750, 0}, {2, 2, 59250, 0}, {3, 5, 77250, 8000}, {6, 12, 175250, 8000}, kUhfEurope}},
        {"italy",
         {{1, 1, 53750, 0},
          {2, 2, 62250, 0},
          {3, 3, 82250, 0},
          {4, 4, 175250, 0},
          {5, 5, 183750, 0},
          {6, 6, 192250, 0},
          {7, 7, 201250, 0},
          {8, 8, 210250, 0},
          {9, 9, 217250, 0},
          {10, 10, 224250, 0},
          kUhfEurope}},
        {"france", {{2, 2, 55750, 0}, {3, 3, 60500, 0}, {4, 4, 63750, 0}, {5, 10, 176000, 8000}, kUhfEurope}},
        {"uk-bcast", {kUhfEurope}},
        {"uk-cable", {kUhfEurope}},
        {"ireland", {{1, 3, 45750, 8000}, {4, 9, 175250, 8000}, kUhfEurope}},
        {"southafrica", {{4, 11, 175250, 8000}, {13, 13, 247430, 0}, kUhfEurope}},
        {"china-bcast",
         {{1, 3, 49750, 8000},
          {4, 5, 77250, 8000},
          {6, 12, 168250, 8000},
          {13, 24, 471250, 8000},
          {25, 68, 607250, 8000}}},
        {"australia",
         {{0, 0, 46250, 0},
          {1, 2, 57250, 7000},
          {3, 5, 86250, 8000},
          {6, 9, 175250, 7000},
          {10, 12, 209250, 7000},
          {28, 69, 527250, 7000}}},
        {"newzealand", {{1, 1, 45250, 0}, {2, 3, 55250, 7000}, {4, 11, 175250, 7000}, kUhfEurope}},
        {"india", {{2, 4, 48250, 7000}, {5, 12, 175250, 7000}, kUhfEurope}},
    };
    return plans;
}
}  // namespace

bool TvChannelRange(const std::string& table, int& minChannel, int& maxChannel) {
    auto it = Plans().find(table);
    if (it == Plans().end() || it->second.empty()) return false;
    minChannel = it->second.front().first;
    maxChannel = it->second.front().last;
    // Scans every run, so the result does not depend on their order. The limits may enclose gaps:
    // southafrica gives 4 to 13, yet channel 12 has no frequency.
    for (const Run& r : it->second) {
        if (r.first < minChannel) minChannel = r.first;
        if (r.last > maxChannel) maxChannel = r.last;
    }
    return true;
}

bool TvChannelFrequency(const std::string& table, int channel, int& hz) {
    auto it = Plans().find(table);
    if (it == Plans().end()) return false;
    for (const Run& r : it->second)
        if (channel >= r.first && channel <= r.last) {
            // For us-cable channel 25 this is (217250 + 2 * 6000) * 1000 = 229250000 Hz. The
            // highest channel in the tables, 68 of china-bcast at 951250 kHz, still fits an int.
            hz = (r.baseKHz + (channel - r.first) * r.stepKHz) * 1000;
            return true;
        }
    return false;
}

// Returns a V4L2 standard mask, which may hold several bits, as for SECAM-BG. PutCountryCode
// relies on 0 meaning an unknown word.
uint64_t TvStandardId(const std::string& word) {
    static const std::map<std::string, uint64_t> ids = {
        {"NTSC-M", V4L2_STD_NTSC_M},
        {"NTSC-J", V4L2_STD_NTSC_M_JP},
        {"PAL-BG", V4L2_STD_PAL_BG},
        {"PAL-DK", V4L2_STD_PAL_DK},
        {"PAL-I", V4L2_STD_PAL_I},
        {"PAL-M", V4L2_STD_PAL_M},
        {"PAL-N", V4L2_STD_PAL_N},
        {"PAL-NC", V4L2_STD_PAL_Nc},
        {"PAL", V4L2_STD_PAL},
        {"NTSC", V4L2_STD_NTSC},
        {"SECAM-DK", V4L2_STD_SECAM_DK},
        {"SECAM-L", V4L2_STD_SECAM_L},
        {"SECAM-BG", V4L2_STD_SECAM_B | V4L2_STD_SECAM_G},
        {"SECAM", V4L2_STD_SECAM},
    };
    auto it = ids.find(word);
    return it == ids.end() ? 0 : it->second;
}
