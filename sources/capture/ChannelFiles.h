#pragma once
#include "sources/capture/CountryInfo.h"
#include "sources/capture/TunerChannel.h"

#include <map>
#include <string>

// The tuner's two text files in the home folder: channels.txt (settings and the channel list)
// and countrycodes.data (the countries to choose from).

using ChannelMap = std::map<std::string, TunerChannel>;
using CountryMap = std::map<std::string, CountryInfo>;

// The settings of channels.txt; what a file does not give keeps the caller's value.
struct ChannelSettings {
    int countryCode = 1;
    bool autotune = false;
    int inputType = 0;
    int channelIndex = -1;  // the channel number of the entry selected last
};

inline constexpr const char* kChannelFileName = "channels.txt";
inline constexpr const char* kCountryFileName = "countrycodes.data";
inline constexpr size_t kCountryFileLimit = 100000;
// The largest channels.txt read; a longer one is refused whole, with a line, never cut.
inline constexpr size_t kChannelFileLimit = 32 * 1024 * 1024;

// The folder both files live in, with a trailing "/": the one set, else the running
// controller's home folder, else the executable's folder.
std::string TunerFilesFolder();
// "" returns to the default.
void SetTunerFilesFolder(const std::string& folder);

// Reads the text into channels (added to what is there) and settings.
void ParseChannelText(const std::string& text, ChannelMap& channels, ChannelSettings& settings);
// false, without a message, when the file does not exist; false with a line naming the file
// and why when it is no regular file or longer than kChannelFileLimit (never waited on).
bool ReadChannelFile(const std::string& path, ChannelMap& channels, ChannelSettings& settings);
std::string FormatChannelText(const ChannelMap& channels, const ChannelSettings& settings);
// false after printing "Error opening channels.txt" when the file cannot be written.
bool WriteChannelFile(const std::string& path, const ChannelMap& channels, const ChannelSettings& settings);

void ParseCountryText(const std::string& text, CountryMap& countries);
// false after printing the failure when the file cannot be opened or holds nothing; only the
// first kCountryFileLimit bytes are read, and a longer file is named.
bool ReadCountryFile(const std::string& path, CountryMap& countries);
