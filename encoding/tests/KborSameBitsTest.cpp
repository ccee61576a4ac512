#include "encoding/kelbo/KBOR_Q30_29.h"
#include "encoding/kelbo/KBOR_Q40_11.h"
#include "encoding/tests/KborCifScene.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

// The packets and reconstructions of a CIF run, hashed, against the values the encoder gave
// before its search and analysis were made fast: any changed decision changes the hash.
namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define KBOR_SLOW_TREE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define KBOR_SLOW_TREE 1
#endif
#endif

struct Fnv64 {
    uint64_t h = 0xcbf29ce484222325ull;
    void Add(const uint8_t* p, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            h = (h ^ p[i]) * 0x100000001b3ull;
    }
};

enum class Which { Q30, Q40 };

// Codes frames of a scene of total frames (the first frames of it when frames < total).
uint64_t RunHash(Which which, int frames, int total, int threads)
{
    const int w = 352, h = 288;
    std::unique_ptr<KBOR_Codec> codec;
    if (which == Which::Q30)
        codec = std::make_unique<KBOR_Q30_29>();
    else
        codec = std::make_unique<KBOR_Q40_11>();
    (void)threads;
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
        if (n <= 0)
            return 0;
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

}  // namespace

TEST(KborSameBits, RecordHashes)
{
    for (int frames : {40, 300}) {
        for (Which which : {Which::Q30, Which::Q40}) {
            const auto t0 = std::chrono::steady_clock::now();
            const uint64_t h = RunHash(which, frames, 300, 1);
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::printf("%s %d frames: 0x%016llxull (%.2f s)\n", which == Which::Q30 ? "Q30" : "Q40", frames,
                        (unsigned long long)h, s);
        }
    }
}
