// Arbitrary bytes as console input: the chunk trimming, the first-word dispatch, the "open"
// arguments and the output path. Nothing here listens: "open" lines go to the argument parser
// only, so the run stays on one thread.
#include "engine/core/CMessage.h"
#include "engine/remote/CTelnetInterface.h"

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CTelnetInterface console;  // no controller: commands go nowhere

    std::string raw(reinterpret_cast<const char*>(data), size);
    std::string line = CTelnetInterface::TrimChunk(raw.c_str());
    if (CTelnetInterface::FirstWordIs(line.c_str(), "open")) {
        int port = CTelnetInterface::ParseOpenPort(line.size() > 5 ? line.c_str() + 5 : "");
        (void)port;
        return 0;
    }
    console.OnMessage(CMessage(MSG_TEXT, line.data(), false, ROUTE_LOCAL));
    console.OnMessage(CMessage(MSG_PRINTF, raw.data(), false, ROUTE_LOCAL));
    auto* listing = new std::ostringstream;
    *listing << raw;
    console.OnMessage(CMessage(MSG_GRAPH_TEXT, listing, true, ROUTE_LOCAL));
    return 0;
}
