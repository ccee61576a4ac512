/*
 * Serves time and sleeping through one atomic pointer, g_clock, which starts at the system clock
 * and is swapped by Set.
 */
#include "engine/base/Clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {
CClock g_systemClock;
std::atomic<CClock*> g_clock{&g_systemClock};
}  // namespace

int64_t CClock::MonotonicMicros() const {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t CClock::WallMicros() const {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::tm CClock::LocalTime(int64_t wallMicros) const {
    // Drops the fraction of a second: 1,999,999 becomes 1.
    time_t secs = static_cast<time_t>(wallMicros / 1000000);
    std::tm out{};
    localtime_r(&secs, &out);
    return out;
}

void CClock::SleepMicros(int64_t micros) const {
    if (micros <= 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

CClock& CClock::Get() { return *g_clock.load(); }

// Keeps only the pointer, so a clock set here must stay alive until another replaces it and its
// users are done.
void CClock::Set(CClock* clock) { g_clock.store(clock ? clock : &g_systemClock); }

bool CClock::IsSystemClock() { return g_clock.load() == &g_systemClock; }
