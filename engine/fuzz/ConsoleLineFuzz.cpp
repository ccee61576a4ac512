// Arbitrary bytes as console command lines and as output lines.
#include "engine/CMessage.h"
#include "engine/CTelnetInterface.h"
#include "engine/Clock.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {
// No real waits: the accept and poll threads pass at once.
class NoSleepClock : public CClock {
public:
    void SleepMicros(int64_t) const override { std::this_thread::yield(); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static NoSleepClock clock;
    static bool once = [] {
        CClock::Set(&clock);
        // An address that is not one: an "open" in the input never binds a port.
        setenv("ORVANTE_CONSOLE_ADDRESS", "not-an-address", 1);
        return true;
    }();
    (void)once;
    static CTelnetInterface console;

    char* text = new char[size + 1];
    if (size) std::memcpy(text, data, size);
    text[size] = '\0';
    console.OnMessage(CMessage(MSG_TEXT, text, false, ROUTE_LOCAL));
    console.OnMessage(CMessage(MSG_PRINTF, text, true, ROUTE_LOCAL));
    return 0;
}
