#pragma once
#include "engine/core/CMessageReceiverBase.h"
#include "engine/base/Clock.h"
#include "engine/core/MessagePayloads.h"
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

// The first line of every graph listing.
inline constexpr const char* kHead = "[0] Graph Controller Head";

// MSG_TUNER_PRESENT with a data word from here up marks a point in a message stream: the graph
// forwards it to the controller and the controller broadcasts it, each in queue order.
inline constexpr intptr_t kSentinelBase = intptr_t{1} << 20;
inline intptr_t NextSentinel() {
    static std::atomic<intptr_t> next{kSentinelBase};
    return ++next;
}
inline void* SentinelData(intptr_t value) { return reinterpret_cast<void*>(value); }

// Stands in for the controller or a listener: keeps what it receives.
class Recorder : public CMessageReceiverBase {
public:
    ~Recorder() override { StopWorker(); }
    // Broadcasts to a full listener are dropped; tests that print in bursts hold more.
    void HoldUpTo(int messages) { SetQueueLimit(messages); }

    int OnMessage(CMessage msg) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        types.push_back(msg.type);
        switch (msg.type) {
        case MSG_TEXT:
            texts.emplace_back(msg.data ? static_cast<const char*>(msg.data) : "");
            break;
        case MSG_PRINTF:
            printed.emplace_back(msg.data ? static_cast<const char*>(msg.data) : "");
            break;
        case MSG_GRAPH_TEXT:
            listings.push_back(msg.data ? static_cast<std::ostringstream*>(msg.data)->str() : "");
            break;
        case MSG_STATISTICS:
            if (msg.data) statistics.push_back(static_cast<StatisticsRecord*>(msg.data)->sequence);
            break;
        case MSG_TUNER_PRESENT: {
            intptr_t value = reinterpret_cast<intptr_t>(msg.data);
            if (value >= kSentinelBase)
                sentinels.push_back(value);
            else
                tunerReports.push_back(static_cast<int>(value));
            break;
        }
        default:
            break;
        }
        return 0;
    }

    template <typename T>
    T Get(const T& field) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return field;
    }
    size_t ListingCount() { return Get(listings).size(); }
    std::string LastListing() {
        auto l = Get(listings);
        return l.empty() ? std::string() : l.back();
    }
    size_t CountType(int type) {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (int t : types) n += t == type ? 1 : 0;
        return n;
    }
    bool WaitSentinel(intptr_t value, int timeoutMs = kEventWaitMs) {
        return ::WaitFor(
            [&] {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (intptr_t v : sentinels)
                    if (v == value) return true;
                return false;
            },
            timeoutMs);
    }
    bool WaitListings(size_t n, int timeoutMs = kEventWaitMs) {
        return ::WaitFor([&] { return ListingCount() >= n; }, timeoutMs);
    }

    std::vector<int> Types() { return Get(types); }
    std::vector<std::string> Texts() { return Get(texts); }
    std::vector<std::string> Printed() { return Get(printed); }
    std::vector<std::string> Listings() { return Get(listings); }
    std::vector<int> Statistics() { return Get(statistics); }
    std::vector<int> TunerReports() { return Get(tunerReports); }

    std::vector<int> types;
    std::vector<std::string> texts;
    std::vector<std::string> printed;
    std::vector<std::string> listings;
    std::vector<int> statistics;
    std::vector<int> tunerReports;
    std::vector<intptr_t> sentinels;

private:
    std::mutex m_mutex;
};

using ::TempDir;

}  // namespace graphtest
