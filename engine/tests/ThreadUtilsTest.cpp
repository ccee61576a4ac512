/*
 * Tests thread start and join, the thread group, the recursive lock and the descriptor holder.
 * Thread bodies get a pointer to an object on the test's stack, so each test joins its threads
 * before that object goes away. Plain results are read only after the join, while state shared
 * during a run is atomic or under a mutex. Some tests also compare RegisteredThreadCount before
 * and after, to see that no thread stays registered.
 */
#include "engine/base/CMutexLock.h"
#include "engine/base/CScopedHandle.h"
#include "engine/base/CThreadGroup.h"
#include "engine/base/ThreadUtils.h"
#include "testsupport/TestReceivers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>

namespace {

// The counter must be atomic, since eight threads may increment the same one at once.
void Increment(void* arg) { ++*static_cast<std::atomic<int>*>(arg); }

TEST(ThreadUtils, StartThenJoinClearsTheId) {
    int threads = RegisteredThreadCount();
    std::atomic<int> runs{0};
    ThreadId id = 0;
    ASSERT_EQ(StartThread(&id, &Increment, &runs), 0);
    EXPECT_NE(id, 0u);
    // JoinThread sets the variable it is given to 0, so the old id has to be kept for the second
    // join.
    ThreadId copy = id;
    EXPECT_EQ(JoinThread(&id), 0);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(runs, 1);
    // A second join on the same id fails and leaves it unchanged.
    EXPECT_EQ(JoinThread(&copy), E_FAIL);
    EXPECT_NE(copy, 0u);
    ThreadId zero = 0;
    EXPECT_EQ(JoinThread(&zero), E_FAIL);
    EXPECT_EQ(JoinThread(nullptr), E_FAIL);
    EXPECT_EQ(RegisteredThreadCount(), threads);
}

TEST(ThreadUtils, StartFailsWithoutFunction) {
    // The start value is not 0, to show that a failed start clears the id rather than leaving it
    // as it was.
    ThreadId id = 77;
    EXPECT_EQ(StartThread(&id, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(id, 0u);
    // The refusal has to come before the body runs, as Increment would write through the null
    // argument.
    EXPECT_EQ(StartThread(nullptr, &Increment, nullptr), E_FAIL);
}

// Shared by the test and its thread: id may be read once ready is set, result and seenId once the
// thread is joined.
struct SelfJoin {
    ThreadId id = 0;
    std::atomic<bool> ready{false};
    HRESULT result = 0;
    ThreadId seenId = 0;
};

void JoinSelf(void* arg) {
    auto* s = static_cast<SelfJoin*>(arg);
    while (!s->ready) std::this_thread::yield();
    // Joins through a copy, so that s->id is still there for the test to compare with seenId.
    ThreadId mine = s->id;
    s->seenId = CurrentThreadId();
    // A real wait here would never end, because the thread would be waiting for its own end.
    s->result = JoinThread(&mine);
}

TEST(ThreadUtils, AThreadNeverJoinsItself) {
    SelfJoin s;
    ThreadId id = 0;
    ASSERT_EQ(StartThread(&id, &JoinSelf, &s), 0);
    // id must be written before ready. The thread reads it as soon as it sees the flag, and the
    // atomic store makes the earlier write visible to it.
    s.id = id;
    s.ready = true;
    ASSERT_EQ(JoinThread(&id), 0);
    EXPECT_EQ(s.result, E_FAIL);
    EXPECT_EQ(s.seenId, s.id);
    EXPECT_EQ(CurrentThreadId(), 0u);  // the test's own thread was not started by us
}

TEST(ThreadUtils, IdsAreDistinct) {
    std::atomic<int> runs{0};
    ThreadId ids[8];
    // All eight are started before the first join, so the ids are compared while none has been
    // given back.
    for (auto& id : ids) ASSERT_EQ(StartThread(&id, &Increment, &runs), 0);
    for (int i = 0; i < 8; ++i)
        for (int j = i + 1; j < 8; ++j) EXPECT_NE(ids[i], ids[j]);
    for (auto& id : ids) EXPECT_EQ(JoinThread(&id), 0);
    EXPECT_EQ(runs, 8);
}

// The gate keeps the body from ending until both joiners have had time to wait. Each joiner then
// reads finished right after its join, which is true only if the join really lasted until the
// body's end.
TEST(ThreadUtils, TwoJoinersBothReturnAfterTheEnd) {
    Gate gate;
    std::atomic<bool> finished{false};
    struct Arg {
        Gate* gate;
        std::atomic<bool>* finished;
    } arg{&gate, &finished};
    ThreadId id = 0;
    ASSERT_EQ(StartThread(
                  &id,
                  [](void* p) {
                      auto* a = static_cast<Arg*>(p);
                      a->gate->Wait();
                      *a->finished = true;
                  },
                  &arg),
              0);
    // One copy for each joiner, since JoinThread writes to the variable and a shared one would be
    // a data race.
    ThreadId a = id, b = id;
    std::atomic<int> returned{0};
    bool sawEnd[2] = {false, false};
    std::thread j1([&] {
        JoinThread(&a);
        sawEnd[0] = finished;
        ++returned;
    });
    std::thread j2([&] {
        JoinThread(&b);
        sawEnd[1] = finished;
        ++returned;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The gate is still closed, so neither join may have returned yet.
    EXPECT_EQ(returned, 0);
    gate.Open();
    j1.join();
    j2.join();
    EXPECT_TRUE(sawEnd[0]);
    EXPECT_TRUE(sawEnd[1]);
}

// Bodies of a group log their start and end; they must never overlap.
struct GroupLog {
    std::mutex mutex;
    std::vector<std::string> events;
    std::atomic<int> active{0};
    std::atomic<bool> overlapped{false};
    void Add(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
    }
};
struct GroupArg {
    GroupLog* log;
    int index;
};

void GroupBody(void* p) {
    auto* a = static_cast<GroupArg*>(p);
    // The increment yields the new count: 1 means this body is alone, 2 or more that another is
    // still between its start and its end.
    if (++a->log->active > 1) a->log->overlapped = true;
    a->log->Add("start " + std::to_string(a->index));
    // The first body lingers, so that later threads are surely waiting on it.
    if (a->index == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    std::this_thread::yield();
    a->log->Add("end " + std::to_string(a->index));
    --a->log->active;
}

TEST(CThreadGroup, BodiesRunInStartOrderWithoutOverlap) {
    int threads = RegisteredThreadCount();
    for (int round = 0; round < 5; ++round) {
        GroupLog log;
        GroupArg args[4] = {{&log, 0}, {&log, 1}, {&log, 2}, {&log, 3}};
        CThreadGroup group;
        for (auto& a : args) ASSERT_EQ(group.Start(&GroupBody, &a), 0);
        EXPECT_EQ(group.JoinAll(), 0);
        EXPECT_FALSE(log.overlapped);
        // The four threads are started without a wait between them, so this order comes from the
        // group and not from the test.
        EXPECT_EQ(log.events, (std::vector<std::string>{"start 0", "end 0", "start 1", "end 1", "start 2", "end 2",
                                                        "start 3", "end 3"}));
    }
    EXPECT_EQ(RegisteredThreadCount(), threads);
}

// JoinAll stands between the two starts, so this shows that a group can be used again after it.
TEST(CThreadGroup, RestartWaitsForThePreviousBody) {
    GroupLog log;
    GroupArg first{&log, 0}, second{&log, 1};
    CThreadGroup group;
    ASSERT_EQ(group.Start(&GroupBody, &first), 0);
    ASSERT_EQ(group.JoinAll(), 0);
    ASSERT_EQ(group.Start(&GroupBody, &second), 0);
    ASSERT_EQ(group.JoinAll(), 0);
    EXPECT_EQ(log.events, (std::vector<std::string>{"start 0", "end 0", "start 1", "end 1"}));
}

TEST(CThreadGroup, JoinAllOnAnEmptyGroupReturnsAtOnce) {
    CThreadGroup group;
    EXPECT_EQ(group.JoinAll(), 0);
    EXPECT_EQ(group.JoinAll(), 0);
}

TEST(CMutexLock, EarlyReleaseDoesNotReleaseAgain) {
    OrvMutex mutex;
    // Tries from another thread, because the mutex is recursive and try_lock on the owning thread
    // would succeed. A lock gained here is given back at once, so the check leaves the mutex as it
    // was.
    auto lockedElsewhere = [&] {
        bool got = false;
        std::thread t([&] {
            got = mutex.try_lock();
            if (got) mutex.unlock();
        });
        t.join();
        return got;
    };
    {
        CMutexLock outer(mutex);
        {
            CMutexLock inner(mutex);  // recursive: the same thread takes it again
            EXPECT_TRUE(inner.IsHeld());
            inner.Release();
            EXPECT_FALSE(inner.IsHeld());
            // This second Release, like the destructor after it, must do nothing. One more unlock
            // would take away the hold of outer, and lockedElsewhere would then return true.
            inner.Release();
        }
        // Still held once by outer: another thread cannot take it.
        EXPECT_FALSE(lockedElsewhere());
    }
    EXPECT_TRUE(lockedElsewhere());
}

TEST(CScopedHandle, ClosesOnDestruction) {
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    {
        CScopedHandle handle(fd);
        EXPECT_EQ(handle.Get(), fd);
        // F_GETFD only asks for the descriptor's flags, and it fails with -1 once the descriptor
        // is closed.
        EXPECT_NE(fcntl(fd, F_GETFD), -1);
    }
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    // Covers a holder without a descriptor, which is created and destroyed with -1.
    CScopedHandle none(-1);
}

}  // namespace
