// Arbitrary bytes as console input: the telnet layer and the line cutter over two segments split
// where the first byte says, then the chunk trimming, the first-word dispatch, the "open"
// arguments and the output path for each line. Nothing here listens: "open" lines go to the
// argument parser only, so the run stays on one thread.
#include "engine/core/CMessage.h"
#include "engine/remote/CTelnetInterface.h"
#include "engine/remote/ConsoleLineCutter.h"
#include "engine/remote/TelnetStream.h"

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

void RunLine(CTelnetInterface& console, std::string raw) {
    std::string line = CTelnetInterface::TrimChunk(raw.c_str());
    if (CTelnetInterface::FirstWordIs(line.c_str(), "open")) {
        int port = CTelnetInterface::ParseOpenPort(line.size() > 5 ? line.c_str() + 5 : "");
        (void)port;
        return;
    }
    console.OnMessage(CMessage(MSG_TEXT, line.data(), false, ROUTE_LOCAL));
    console.OnMessage(CMessage(MSG_PRINTF, raw.data(), false, ROUTE_LOCAL));
    auto* listing = new std::ostringstream;
    *listing << raw;
    console.OnMessage(CMessage(MSG_GRAPH_TEXT, listing, true, ROUTE_LOCAL));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CTelnetInterface console;  // no controller: commands go nowhere

    TelnetStream telnet;
    ConsoleLineCutter cutter(CTelnetInterface::kMaxLineBytes);
    const size_t split = size == 0 ? 0 : data[0] * size / 256;
    std::string replies;
    std::vector<ConsoleLineCutter::Line> lines;
    for (auto [from, to] : {std::pair<size_t, size_t>{0, split}, {split, size}}) {
        std::string text;
        telnet.Feed(data + from, to - from, text, replies);
        cutter.Cut(text, lines);
    }
    // Only refusals are ever answered, and each line keeps to the limit.
    if (replies.size() % 3 != 0) __builtin_trap();
    for (size_t i = 0; i < replies.size(); i += 3)
        if (replies[i] != '\xFF' || (replies[i + 1] != '\xFC' && replies[i + 1] != '\xFE')) __builtin_trap();
    for (const auto& l : lines) {
        if (l.text.size() > static_cast<size_t>(CTelnetInterface::kMaxLineBytes)) __builtin_trap();
        if (!l.tooLong) RunLine(console, l.text);
    }
    if (cutter.Pending().size() > static_cast<size_t>(CTelnetInterface::kMaxLineBytes)) __builtin_trap();
    // What is left without a line end, as the console sees a chunk sent without one.
    RunLine(console, cutter.Pending());
    return 0;
}
