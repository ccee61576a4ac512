#include "encoding/kelbo/KBOR_AnalysisPool.h"
#include "encoding/kelbo/KBOR_Q30_29.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sched.h>
#include <string>
#include <vector>

namespace {

// Pins the calling thread to the first n processors of its mask for the life of the object.
class PinnedThread {
public:
    explicit PinnedThread(int n) {
        CPU_ZERO(&m_saved);
        m_ok = sched_getaffinity(0, sizeof m_saved, &m_saved) == 0 && CPU_COUNT(&m_saved) >= n;
        if (!m_ok) return;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu)
            if (CPU_ISSET(cpu, &m_saved)) {
                CPU_SET(cpu, &set);
                ++taken;
            }
        m_ok = sched_setaffinity(0, sizeof set, &set) == 0;
    }
    ~PinnedThread() {
        if (m_ok) sched_setaffinity(0, sizeof m_saved, &m_saved);
    }
    bool Ok() const { return m_ok; }

private:
    cpu_set_t m_saved;
    bool m_ok = false;
};

}  // namespace

TEST(KborAnalysisPool, RunCallsExactlyTheWorkersAskedFor) {
    KBOR_AnalysisPool pool(6);
    ASSERT_EQ(pool.Size(), 6);
    struct Case {
        int asked, expected;
    };
    for (const Case c : {Case{1, 1}, Case{2, 2}, Case{5, 5}, Case{6, 6}, Case{0, 6}, Case{-3, 6}, Case{100, 6}}) {
        SCOPED_TRACE(c.asked);
        for (int round = 0; round < 20; ++round) {
            std::vector<std::atomic<int>> calls(6);
            pool.Run([&](int worker) { calls[size_t(worker)].fetch_add(1); }, c.asked);
            for (int w = 0; w < 6; ++w) EXPECT_EQ(calls[size_t(w)].load(), w < c.expected ? 1 : 0) << "worker " << w;
        }
    }
}

// The CPU mask is read as the process's own, not the machine's; the default stays one thread
// whatever it allows (helpers cost more CPU a picture than they save).
TEST(KborAnalysisPool, UsableProcessorsFollowTheCpuMaskAndTheDefaultStaysOneThread) {
    for (int n : {1, 2}) {
        SCOPED_TRACE(n);
        PinnedThread pin(n);
        if (!pin.Ok()) GTEST_SKIP() << "cannot pin to " << n << " processors here";
        EXPECT_EQ(KBOR_Codec::UsableProcessors(), n);
        KBOR_Q30_29 codec;
        EXPECT_EQ(codec.GetAnalysisThreads(), 1);
        EXPECT_EQ(codec.AnalysisWorkers(1000), 1);
    }
}

TEST(KborAnalysisPool, WorkersAreOneUnlessSetAndNeverMoreThanTheRows) {
    KBOR_Q30_29 codec;
    struct Case {
        int set, rows, expected;
    };
    // 0 and below are the default; a set count is taken as it is, up to one thread a row.
    for (const Case c : {Case{0, 0, 1}, Case{0, 9, 1}, Case{0, 18, 1}, Case{0, 36, 1}, Case{0, 68, 1}, Case{0, 1000, 1},
                         Case{-5, 1000, 1}, Case{16, 9, 9}, Case{16, 18, 16}, Case{2, 36, 2}, Case{1, 18, 1},
                         Case{4, 0, 1}, Case{1 << 30, 45, 45}}) {
        SCOPED_TRACE(std::to_string(c.set) + " threads, " + std::to_string(c.rows) + " rows");
        codec.SetAnalysisThreads(c.set);
        EXPECT_EQ(codec.AnalysisWorkers(c.rows), c.expected);
        EXPECT_EQ(codec.GetAnalysisThreads(), c.set > 0 ? c.set : 1);
    }
}
