// Arbitrary bytes as channels.txt and as countrycodes.data. A channel list written and read
// back must come out the same once written twice, whatever the names held.
#include "sources/capture/ChannelFiles.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    ChannelMap channels;
    ChannelSettings settings;
    ParseChannelText(text, channels, settings);
    std::string once = FormatChannelText(channels, settings);
    ChannelMap again;
    ChannelSettings againSettings;
    ParseChannelText(once, again, againSettings);
    std::string twice = FormatChannelText(again, againSettings);
    ChannelMap third;
    ChannelSettings thirdSettings;
    ParseChannelText(twice, third, thirdSettings);
    if (FormatChannelText(third, thirdSettings) != twice) std::abort();

    CountryMap countries;
    ParseCountryText(text.substr(0, kCountryFileLimit), countries);
    for (const auto& [name, info] : countries)
        if (info.name != name) std::abort();
    return 0;
}
