#include "encoding/kelbo/KBOR_Q30_29.h"
#include "encoding/kelbo/KBOR_Q40_11.h"
#include "encoding/tests/KborCifScene.h"

#include "testsupport/Sanitizers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// The packets and reconstructions of a CIF run, hashed, against the values the encoder gave
// before its search and analysis were made fast: any changed decision changes the hash.
namespace {

#if defined(ORV_TEST_TSAN) || defined(ORV_TEST_ASAN)
#define KBOR_SLOW_TREE 1
#endif

struct Fnv64 {
    uint64_t h = 0xcbf29ce484222325ull;
    void Add(const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    }
};

enum class Which { Q30, Q40 };

// Codes frames of a scene of total frames (the first frames of it when frames < total).
uint64_t RunHash(Which which, int frames, int total, int threads,
                 KBOR_BlockSearch::Kernel kernel = KBOR_BlockSearch::BestKernel()) {
    const int w = 352, h = 288;
    std::unique_ptr<KBOR_Codec> codec;
    if (which == Which::Q30)
        codec = std::make_unique<KBOR_Q30_29>();
    else
        codec = std::make_unique<KBOR_Q40_11>();
    codec->SetAnalysisThreads(threads);
    EXPECT_TRUE(codec->SetSearchKernel(kernel));
    EXPECT_EQ(codec->InitEncoder(w, h, 0, 0), 0);
    codec->SetRateControl(25, 400000 / 8);
    std::vector<uint8_t> planes;
    std::vector<char> out(size_t(codec->GetMaxOutputSize()));
    Fnv64 hash;
    for (int k = 0; k < frames; ++k) {
        // Halves of the short run come from both parts of the full scene.
        const int at = k < frames / 2 ? k : total / 2 + (k - frames / 2);
        kbor_scene::Frame(w, h, at, total, planes);
        KBOR_Picture picture;
        picture.width = uint16_t(w);
        picture.height = uint16_t(h);
        picture.planes = planes.data();
        const int n = codec->EncodePicture(out.data(), &picture, nullptr);
        EXPECT_GT(n, 0);
        if (n <= 0) return 0;
        hash.Add(reinterpret_cast<const uint8_t*>(out.data()), size_t(n));
        const KBOR_Picture* recon = codec->GetReferencePicture();
        hash.Add(recon->planes, size_t(w) * h * 3);
    }
    const KBOR_Codec::Counters& c = codec->GetCounters();
    EXPECT_GT(c.deltaFrames, frames / 4);
    EXPECT_GT(c.movedBlocks[0] + c.movedBlocks[1] + c.movedBlocks[2], 0);
    EXPECT_GT(c.intraBlocks, 0);
    return hash.h;
}

// Every search kernel this processor runs, the fastest first.
std::vector<KBOR_BlockSearch::Kernel> SameBitsKernels() {
    std::vector<KBOR_BlockSearch::Kernel> all{KBOR_BlockSearch::BestKernel()};
    for (auto k : {KBOR_BlockSearch::Kernel::Avx512, KBOR_BlockSearch::Kernel::Avx2, KBOR_BlockSearch::Kernel::Sse2,
                   KBOR_BlockSearch::Kernel::Plain}) {
        KBOR_BlockSearch probe;
        if (k != all[0] && probe.UseKernel(k)) all.push_back(k);
    }
    return all;
}

int SameBitsKernelNumber(KBOR_BlockSearch::Kernel k) { return int(k); }

}  // namespace

// The short run: the first 20 frames of each half of the scene (4 in the sanitizer trees). The
// full 300-frame run takes seconds per codec and thread count; it runs when ORV_KBOR_FULL_RUN
// is set.
TEST(KborSameBits, ShortCifRunMatchesTheRecordedHashWithAnyThreadCount) {
#if defined(KBOR_SLOW_TREE)
    const std::vector<int> threadCounts = {3};
    const int frames = 8;
    const uint64_t q30 = 0x28e05eb9363aa711ull, q40 = 0x01f3e86ef56d86f5ull;
#else
    // 0 is the default count, 16 more threads than the processors.
    const std::vector<int> threadCounts = {0, 1, 2, 3, 8, 16};
    const int frames = 40;
    const uint64_t q30 = 0xc446ea3b81eff33dull, q40 = 0xfb27c1f233fba197ull;
#endif
    for (Which which : {Which::Q30, Which::Q40}) {
        SCOPED_TRACE(which == Which::Q30 ? "Q30" : "Q40");
        for (int threads : threadCounts) {
            SCOPED_TRACE(threads);
            const uint64_t h = RunHash(which, frames, 300, threads);
            EXPECT_EQ(h, which == Which::Q30 ? q30 : q40);
        }
    }
}

// The same short run with each search kernel forced, on one thread and on three.
TEST(KborSameBits, ShortCifRunMatchesTheRecordedHashWithEveryKernel) {
#if defined(KBOR_SLOW_TREE)
    GTEST_SKIP() << "the sanitizer trees run the fastest kernel only";
#else
    for (KBOR_BlockSearch::Kernel kernel : SameBitsKernels()) {
        SCOPED_TRACE(std::string("kernel ") + std::to_string(SameBitsKernelNumber(kernel)));
        for (Which which : {Which::Q30, Which::Q40}) {
            SCOPED_TRACE(which == Which::Q30 ? "Q30" : "Q40");
            for (int threads : {1, 3}) {
                SCOPED_TRACE(threads);
                EXPECT_EQ(RunHash(which, 40, 300, threads, kernel),
                          which == Which::Q30 ? 0xc446ea3b81eff33dull : 0xfb27c1f233fba197ull);
            }
        }
    }
#endif
}

TEST(KborSameBits, FullCifRunMatchesTheRecordedHash) {
    if (!std::getenv("ORV_KBOR_FULL_RUN")) GTEST_SKIP() << "set ORV_KBOR_FULL_RUN=1 for the 300-frame run";
    // Every kernel: ORV_KBOR_FULL_RUN=all; else the fastest one.
    const bool every = std::string(std::getenv("ORV_KBOR_FULL_RUN")) == "all";
    std::vector<KBOR_BlockSearch::Kernel> kernels = SameBitsKernels();
    if (!every) kernels.resize(1);
    for (KBOR_BlockSearch::Kernel kernel : kernels) {
        SCOPED_TRACE(std::string("kernel ") + std::to_string(SameBitsKernelNumber(kernel)));
        for (Which which : {Which::Q30, Which::Q40}) {
            SCOPED_TRACE(which == Which::Q30 ? "Q30" : "Q40");
            for (int threads : {1, 2, 8}) {
                SCOPED_TRACE(threads);
                EXPECT_EQ(RunHash(which, 300, 300, threads, kernel),
                          which == Which::Q30 ? 0xeed6a4edceab1ca6ull : 0xc8d05216b8034574ull);
            }
        }
    }
}
