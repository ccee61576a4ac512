/*
 * Checks when the payload behind a CMessage is freed: copies share one payload and one counter,
 * and the payload must go once, with the last copy. Counted payloads are checked through
 * CountedFrees, read before and after a scope; the engine's own payload types through HeapInUse,
 * which reads the sanitizer's allocator or a block count kept by the replaced global new and
 * delete. Messages therefore live in inner blocks, and the figures are compared once those blocks
 * have closed. Where receivers take part, a gate in each one decides which worker lets go of its
 * copy last.
 */
#include "engine/core/CMediaPacket.h"
#include "engine/core/CMessage.h"
#include "engine/core/CStreamChunk.h"
#include "engine/core/MessagePayloads.h"
#include "testsupport/Sanitizers.h"
#include "testsupport/TestReceivers.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#if defined(ORV_TEST_ASAN) || defined(ORV_TEST_TSAN)
// Of the sanitizers' runtime (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();

namespace {
// The sanitizer's allocator counts what is allocated and not yet freed.
long long HeapInUse() { return static_cast<long long>(__sanitizer_get_current_allocated_bytes()); }
}  // namespace
#else
// Without a sanitizer this program counts its own heap blocks: every plain new and delete of the
// program passes here (the aligned forms keep the library's, which no payload uses).
namespace {
// Blocks, not bytes as in the sanitizer build, so a test may only compare differences with zero.
// The constant initializer makes it valid for allocations that run before main.
std::atomic<long long> g_heapBlocks{0};
long long HeapInUse() { return g_heapBlocks.load(); }
void* CountedNew(std::size_t size) {
    // malloc(0) may return null, which the next line would take for exhausted memory, while new of
    // size 0 must yield a real pointer.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    // Raised only after success, so a failed new leaves the balance as it was.
    ++g_heapBlocks;
    return p;
}
void CountedDelete(void* p) noexcept {
    // Deleting null is legal and had no matching new; counting it would push the balance below the
    // true number of blocks.
    if (p == nullptr) return;
    --g_heapBlocks;
    std::free(p);
}
}  // namespace
void* operator new(std::size_t size) { return CountedNew(size); }
void* operator new[](std::size_t size) { return CountedNew(size); }
// The exception has to be turned into null here: escaping a noexcept function would end the
// program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return CountedNew(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return CountedNew(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { CountedDelete(p); }
void operator delete[](void* p) noexcept { CountedDelete(p); }
// The compiler may pick the sized forms for an ordinary delete. They share the same path because a
// block counted in by new must be counted out whichever form releases it; free needs no size.
void operator delete(void* p, std::size_t) noexcept { CountedDelete(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedDelete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { CountedDelete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { CountedDelete(p); }
#endif

namespace {

// Blocks on its gate for the first message, counts the markers (MSG_ECHO) that follow; when
// the marker is handled, the worker has released its copy of the message before it.
class GatedReceiver : public CMessageReceiverBase {
public:
    // The worker uses gate and markers, so it has to be joined while they still exist; the base
    // destructor runs only after they are gone.
    ~GatedReceiver() override { StopWorker(); }
    int OnMessage(CMessage msg) override {
        if (msg.type == MSG_ECHO)
            ++markers;
        else
            gate.Wait();
        return 0;
    }
    Gate gate;
    std::atomic<int> markers{0};
};

TEST(CMessage, PayloadFreedOnceAfterTheLastOfFiveReceivers) {
    // Each row is the order in which the gates open. For {4, 3, 2, 1, 0} the free count stays 0
    // after receivers 4, 3, 2 and 1 and becomes 1 after receiver 0.
    const std::array<std::array<int, 5>, 4> orders = {{
        {0, 1, 2, 3, 4},
        {4, 3, 2, 1, 0},
        {2, 0, 4, 1, 3},
        {1, 3, 0, 4, 2},
    }};
    for (const auto& order : orders) {
        std::array<std::unique_ptr<GatedReceiver>, 5> receivers;
        for (auto& r : receivers) r = std::make_unique<GatedReceiver>();
        int before = CountedFrees();
        {
            // The test's own copy ends with this block, before a gate opens. Kept longer, it would
            // be a sixth share and the count would still be 0 after the fifth receiver.
            CMessage msg = CountedMessage(7);
            for (auto& r : receivers) ASSERT_EQ(r->PostMessage(msg), 0);
            for (auto& r : receivers) ASSERT_EQ(r->Post(MSG_ECHO, nullptr, false, ROUTE_LOCAL), 0);
        }
        for (size_t k = 0; k < order.size(); ++k) {
            GatedReceiver& r = *receivers[order[k]];
            r.gate.Open();
            ASSERT_TRUE(WaitFor([&] { return r.markers == 1; }));
            EXPECT_EQ(CountedFrees() - before, k + 1 == order.size() ? 1 : 0) << "after " << k + 1;
        }
    }
}

TEST(CMessage, CopiesShareDataAndCounter) {
    int before = CountedFrees();
    {
        CMessage a = CountedMessage(3, ROUTE_UPSTREAM);
        CMessage b(a);
        CMessage c;
        // c gives up the counter it was created with and joins that of a and b, which makes three
        // shares.
        c = b;
        EXPECT_EQ(a.ShareCount(), 3);
        EXPECT_EQ(c.data, a.data);
        EXPECT_EQ(c.type, kCountedType);
        EXPECT_EQ(c.route, ROUTE_UPSTREAM);
        EXPECT_TRUE(c.owns);
        c = a;  // same share: nothing changes
        EXPECT_EQ(a.ShareCount(), 3);
    }
    EXPECT_EQ(CountedFrees() - before, 1);
}

TEST(CMessage, DefaultAndUnownedMessagesFreeNothing) {
    int before = CountedFrees();
    // Lives on the stack and outside the block, so it outlasts the messages pointing at it, and a
    // delete through one of them would be an invalid free.
    CountedPayload kept;
    {
        CMessage empty;
        EXPECT_EQ(empty.type, 0);
        EXPECT_EQ(empty.route, ROUTE_LOCAL);
        EXPECT_EQ(empty.data, nullptr);
        EXPECT_FALSE(empty.owns);
        EXPECT_EQ(empty.ShareCount(), 1);
        CMessage unowned(kCountedType, &kept, false, ROUTE_LOCAL);
        CMessage copy(unowned);
        CMessage nullOwned(kCountedType, nullptr, true, ROUTE_LOCAL);
        // The flag itself travels in the data word and is never dereferenced.
        CMessage tuner(MSG_TUNER_PRESENT, reinterpret_cast<void*>(1), true, ROUTE_LOCAL);
        CMessage tunerCopy(tuner);
    }
    EXPECT_EQ(CountedFrees() - before, 0);
}

TEST(CMessage, SetOnASharedCopyLeavesTheOthersIntact) {
    int before = CountedFrees();
    CMessage a = CountedMessage(1);
    CMessage b(a);
    void* oldData = a.data;
    // b leaves the shared counter and starts its own: a drops from 2 to 1 and keeps payload 1, so
    // nothing is freed yet.
    b.Set(kCountedType, new CountedPayload{2}, true, ROUTE_DOWNSTREAM);
    EXPECT_EQ(CountedFrees() - before, 0);
    EXPECT_EQ(a.ShareCount(), 1);
    EXPECT_EQ(b.ShareCount(), 1);
    EXPECT_EQ(a.data, oldData);
    EXPECT_EQ(static_cast<CountedPayload*>(a.data)->value, 1);
    EXPECT_EQ(static_cast<CountedPayload*>(b.data)->value, 2);
    EXPECT_EQ(b.route, ROUTE_DOWNSTREAM);
    // Set on a sole copy releases the old payload first.
    a.Set(MSG_START, nullptr, false, ROUTE_LOCAL);
    EXPECT_EQ(CountedFrees() - before, 1);
    EXPECT_EQ(a.ShareCount(), 1);
    EXPECT_EQ(a.type, MSG_START);
    b.Set(MSG_STOP, nullptr, false, ROUTE_LOCAL);
    EXPECT_EQ(CountedFrees() - before, 2);
    // A copy taken after Set shares the new counter.
    CMessage c(b);
    // Shares are counted even though b now carries no payload.
    EXPECT_EQ(b.ShareCount(), 2);
}

TEST(CMessage, BundleReleasesEveryHeldMessage) {
    int before = CountedFrees();
    auto* shared = new CMediaPacket(100);
    std::memset(shared->data, 0x5a, 100);
    CMessage outside(MSG_VIDEO_PACKET, shared, true, ROUTE_LOCAL);
    {
        auto* bundle = new CMessageBundle;
        bundle->push_back(CountedMessage(1));
        bundle->push_back(CountedMessage(2));
        // The bundle stores a copy, so the packet has two shares until the bundle goes.
        bundle->push_back(outside);
        bundle->push_back(CMessage(MSG_AUDIO_PACKET, new CMediaPacket(10), true, ROUTE_LOCAL));
        auto* nested = new CMessageBundle;
        nested->push_back(CountedMessage(3));
        bundle->push_back(CMessage(MSG_PACKET_BUNDLE, nested, true, ROUTE_LOCAL));
        CMessage msg(MSG_PACKET_BUNDLE, bundle, true, ROUTE_LOCAL);
        CMessage copy(msg);
    }
    // Payloads 1 and 2 lie directly in the bundle and 3 in the nested one, so the release has to
    // reach down through both levels. The media packets are not part of this count.
    EXPECT_EQ(CountedFrees() - before, 3);
    // The packet that another live copy holds outlives the bundle.
    EXPECT_EQ(outside.ShareCount(), 1);
    EXPECT_EQ(static_cast<CMediaPacket*>(outside.data)->data[99], 0x5a);
}

TEST(CMessage, ReleaseRulesOfTheEngineTypes) {
    // Each payload is allocated the way its sender does, and the heap is back where it was once
    // the last copy of its message has gone; the sanitizer builds also catch a wrong delete.
    struct Case {
        const char* what;
        // Builds a fresh message at each call, since the payload is gone once the previous message
        // was released.
        std::function<CMessage()> make;
    };
    const std::vector<Case> cases = {
        {"text",
         [] {
             char* text = new char[6];
             std::strcpy(text, "hello");
             return CMessage(MSG_TEXT, text, true, ROUTE_LOCAL);
         }},
        {"sdp",
         [] {
             char* sdp = new char[4];
             std::strcpy(sdp, "v=0");
             return CMessage(MSG_SDP_TEXT, sdp, true, ROUTE_LOCAL);
         }},
        {"listing",
         [] {
             auto* listing = new std::ostringstream;
             *listing << "node 0" << std::string(1000, 'n');  // past the string's own room
             return CMessage(MSG_GRAPH_TEXT, listing, true, ROUTE_LOCAL);
         }},
        {"chunk",
         [] {
             auto* chunk = new CStreamChunk;
             // The bytes are an allocation of their own, so releasing the chunk has to free both;
             // the bare chunk below covers one that was given none.
             chunk->data = new uint8_t[32];
             chunk->length = 32;
             return CMessage(MSG_STREAM_CHUNK, chunk, true, ROUTE_LOCAL);
         }},
        {"bare chunk", [] { return CMessage(MSG_STREAM_CHUNK, new CStreamChunk, true, ROUTE_LOCAL); }},
        {"packet lists",
         [] {
             // The packets are allocated apart from the lists, so the release must free those in
             // both lists as well as the lists themselves, including the packet of size 0.
             auto* lists = new CPacketLists;
             lists->first.push_back(new CMediaPacket(5));
             lists->first.push_back(new CMediaPacket(0));
             lists->second.push_back(new CMediaPacket(7));
             return CMessage(MSG_PACKET_LISTS, lists, true, ROUTE_LOCAL);
         }},
        {"statistics", [] { return CMessage(MSG_STATISTICS, new StatisticsRecord{1, 1, 10, 20}, true, ROUTE_LOCAL); }},
        {"frame rate", [] { return CMessage(MSG_SET_FRAME_RATE, new double(25.0), true, ROUTE_LOCAL); }},
        {"smoother", [] { return CMessage(MSG_SETUP_SMOOTHER, new SmootherSetup{1.0, 2.0}, true, ROUTE_LOCAL); }},
        {"media",
         [] { return CMessage(MSG_MEDIA, new CMediaPacket(nullptr, 1.0, 0x1001, 0.04, 1, 2, 2, 6), true, ROUTE_LOCAL); }},
        {"frame time marker",
         [] { return CMessage(MSG_FRAME_TIME, new CMediaPacket(nullptr, 1.0, 0, 0.0, 0, 0, 0, 0), true, ROUTE_LOCAL); }},
    };
    // A first round takes whatever the library sets up once.
    for (const Case& c : cases) c.make();
    for (const Case& c : cases) {
        const long long before = HeapInUse();
        long long held = 0;
        {
            CMessage msg = c.make();
            CMessage copy = msg;
            // Taken while both copies live. Without a positive figure here, the zero difference
            // below would also pass for a payload that the heap count never saw.
            held = HeapInUse() - before;
        }
        EXPECT_GT(held, 0) << c.what << ": the payload was not counted";
        // If the chunk were freed but not its 32-byte array, the build without a sanitizer would
        // show 1 here.
        EXPECT_EQ(HeapInUse() - before, 0) << c.what << ": " << held << " allocated, not all released";
    }
}

TEST(CMessage, CopiesReleasedOnManyThreadsFreeOnce) {
    int before = CountedFrees();
    for (int round = 0; round < 20; ++round) {
        std::vector<std::thread> threads;
        {
            // The block may end while the threads still run, so the last share can be dropped by
            // this thread or by one of the four. Each thread's copy is taken before msg goes, so
            // the counter cannot reach zero early.
            CMessage msg = CountedMessage(round);
            for (int t = 0; t < 4; ++t)
                threads.emplace_back([copy = msg]() mutable {
                    // Each pass adds two shares and drops them again, so four threads make 800
                    // such pairs of changes per round on one counter.
                    for (int i = 0; i < 100; ++i) {
                        CMessage inner(copy);
                        CMessage other;
                        other = inner;
                    }
                });
        }
        // A thread's captured copy is gone once it is joined, so the total below is final: 20
        // rounds with one payload each. A lost decrement would leave it under 20, a double release
        // would push it over.
        for (auto& th : threads) th.join();
    }
    EXPECT_EQ(CountedFrees() - before, 20);
}

}  // namespace
