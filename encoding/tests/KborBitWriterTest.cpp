#include "encoding/kelbo/KborBitWriter.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

// The word-at-a-time writer against bits collected one by one: the same bytes, the same count
// and the same refusals, across rewinds and reads between writes.
namespace {

struct BitList {
    size_t capacity;
    std::vector<int> bits;
    bool overflow = false;
    void Put(uint32_t value, int count) {
        if (count <= 0) return;
        if (bits.size() + size_t(count) > capacity) {
            overflow = true;
            return;
        }
        for (int i = count - 1; i >= 0; --i) bits.push_back(int((value >> i) & 1));
    }
    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
        for (size_t i = 0; i < bits.size(); ++i) out[i / 8] = uint8_t(out[i / 8] | (bits[i] << (7 - i % 8)));
        return out;
    }
};

void ExpectSame(const KborBitWriter& w, const BitList& list) {
    ASSERT_EQ(w.BitCount(), list.bits.size());
    ASSERT_EQ(w.ByteCount(), (list.bits.size() + 7) / 8);
    ASSERT_EQ(w.Overflowed(), list.overflow);
    const std::vector<uint8_t> want = list.Bytes();
    const uint8_t* got = w.Data();
    ASSERT_EQ(std::vector<uint8_t>(got, got + w.ByteCount()), want);
}

}  // namespace

TEST(KborBitWriter, MatchesBitByBitWritingWithRefusalsAndRewinds) {
    std::mt19937 rng(77);
    for (size_t capacity : {size_t(0), size_t(1), size_t(63), size_t(64), size_t(65), size_t(200), size_t(5000)}) {
        SCOPED_TRACE(capacity);
        KborBitWriter w(capacity);
        for (int frame = 0; frame < 6; ++frame) {
            // Every frame starts on a buffer a longer frame left filled.
            w.Rewind();
            BitList list{capacity, {}};
            const int puts = frame % 2 ? 40 : 3000;
            for (int i = 0; i < puts; ++i) {
                const int count = int(rng() % 34) - 1;   // -1 and 0 write nothing
                const uint32_t value = uint32_t(rng());  // bits above count are ignored
                w.Put(value, count);
                list.Put(value, count);
                if (i % 7 == 0) {
                    w.PutBit(int(value));
                    list.Put(value & 1, 1);
                }
                if (i % 97 == 0) ExpectSame(w, list);  // reading between writes changes nothing
                if (HasFatalFailure()) return;
            }
            ExpectSame(w, list);
            if (HasFatalFailure()) return;
        }
    }
}

TEST(KborBitWriter, RefusedWriteKeepsRoomForSmallerOnes) {
    KborBitWriter w(10);
    w.Put(0x3FF >> 2, 8);
    w.Put(0x7, 3);  // would end at bit 11: refused
    EXPECT_TRUE(w.Overflowed());
    w.Put(0x1, 2);  // still fits
    EXPECT_EQ(w.BitCount(), 10u);
    ASSERT_EQ(w.ByteCount(), 2u);
    EXPECT_EQ(w.Data()[0], 0xFF);
    EXPECT_EQ(w.Data()[1], 0x40);
    w.Rewind();
    EXPECT_FALSE(w.Overflowed());
    EXPECT_EQ(w.BitCount(), 0u);
}
