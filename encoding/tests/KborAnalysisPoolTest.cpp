#include "encoding/kelbo/KBOR_AnalysisPool.h"
#include "encoding/kelbo/KBOR_Q30_29.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sched.h>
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

TEST(KborAnalysisPool, DefaultThreadsFollowTheCpuMaskNotTheMachine) {
    for (int n : {1, 2}) {
        SCOPED_TRACE(n);
        PinnedThread pin(n);
        if (!pin.Ok()) GTEST_SKIP() << "cannot pin to " << n << " processors here";
        EXPECT_EQ(KBOR_Codec::UsableProcessors(), n);
        KBOR_Q30_29 codec;
        EXPECT_EQ(codec.GetAnalysisThreads(), n);
        EXPECT_EQ(codec.AnalysisWorkers(1000), n);
    }
}

TEST(KborAnalysisPool, WorkersFollowThePictureRows) {
    KBOR_Q30_29 codec;
    const int limit = codec.GetAnalysisThreads();
    struct Case {
        int rows, expected;
    };
    // One thread per 18 macroblock rows: QCIF (9) and CIF (18) one, 720p (45) three, 1080p (68) four.
    for (const Case c :
         {Case{0, 1}, Case{1, 1}, Case{9, 1}, Case{18, 1}, Case{19, 2}, Case{45, 3}, Case{68, 4}, Case{1000, 8}}) {
        SCOPED_TRACE(c.rows);
        EXPECT_EQ(codec.AnalysisWorkers(c.rows), std::min(c.expected, limit));
    }
    // A set count is taken as it is, up to one thread a row.
    codec.SetAnalysisThreads(16);
    EXPECT_EQ(codec.AnalysisWorkers(9), 9);
    EXPECT_EQ(codec.AnalysisWorkers(18), 16);
    codec.SetAnalysisThreads(1);
    EXPECT_EQ(codec.AnalysisWorkers(18), 1);
    codec.SetAnalysisThreads(0);
    EXPECT_EQ(codec.AnalysisWorkers(45), std::min(3, limit));
}
