#pragma once
#include "engine/core/CMessageReceiverBase.h"
#include "engine/base/Clock.h"
#include "engine/core/MessagePayloads.h"
#include "testsupport/CaptureNode.h"
#include "testsupport/ManualClock.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace graphtest {

// Real time, but settling sleeps of the graph and the controller last at most 1 ms.
inline ManualClockOptions ShortSleepOptions() {
    ManualClockOptions o;
    o.sleep = ManualClockOptions::Sleep::Pause;
    o.pauseMicros = 1000;
    o.realMonotonic = true;
    o.realWall = true;
    return o;
}
class ShortSleepClock : public ManualClock {
public:
    ShortSleepClock() : ManualClock(ShortSleepOptions()) {}
};

using ::WaitFor;

// MSG_TUNER_PRESENT with a data word from here up marks a point in a message stream: the graph
// forwards it to the controller and the controller broadcasts it, each in queue order.
inline constexpr intptr_t kSentinelBase = intptr_t{1} << 20;
inline intptr_t NextSentinel() {
    static std::atomic<intptr_t> next{kSentinelBase};
    return ++next;
}
inline void* SentinelData(intptr_t value) { return reinterpret_cast<void*>(value); }

// Stands in for the controller or a listener: keeps what it receives.
class Recorder : public MessageCaptureNode {
public:
    std::vector<int> Types() {
        std::vector<int> out;
        for (const CMessage& m : Items()) out.push_back(m.type);
        return out;
    }
    std::vector<std::string> Texts() { return Strings(MSG_TEXT); }
    std::vector<std::string> Printed() { return Strings(MSG_PRINTF); }
    std::vector<std::string> Listings() {
        std::vector<std::string> out;
        for (const CMessage& m : Messages(MSG_GRAPH_TEXT))
            out.push_back(m.data ? static_cast<std::ostringstream*>(m.data)->str() : "");
        return out;
    }
    std::vector<int> Statistics() {
        std::vector<int> out;
        for (const CMessage& m : Messages(MSG_STATISTICS))
            if (m.data) out.push_back(static_cast<StatisticsRecord*>(m.data)->sequence);
        return out;
    }
    std::vector<int> TunerReports() {
        std::vector<int> out;
        for (intptr_t v : TunerWords())
            if (v < kSentinelBase) out.push_back(static_cast<int>(v));
        return out;
    }
    size_t ListingCount() { return Count(MSG_GRAPH_TEXT); }
    std::string LastListing() {
        auto l = Listings();
        return l.empty() ? std::string() : l.back();
    }
    size_t CountType(int type) { return Count(type); }
    bool WaitSentinel(intptr_t value, int timeoutMs = 5000) {
        return ::WaitFor([&] {
            for (intptr_t v : TunerWords())
                if (v == value) return true;
            return false;
        }, timeoutMs);
    }
    bool WaitListings(size_t n, int timeoutMs = 3000) {
        return ::WaitFor([&] { return ListingCount() >= n; }, timeoutMs);
    }

private:
    std::vector<std::string> Strings(int type) {
        std::vector<std::string> out;
        for (const CMessage& m : Messages(type)) out.emplace_back(m.data ? static_cast<const char*>(m.data) : "");
        return out;
    }
    std::vector<intptr_t> TunerWords() {
        std::vector<intptr_t> out;
        for (const CMessage& m : Messages(MSG_TUNER_PRESENT)) out.push_back(reinterpret_cast<intptr_t>(m.data));
        return out;
    }
};

using ::TempDir;

}  // namespace graphtest
