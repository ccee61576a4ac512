#include "encoding/kelbo/HuffmanCodeBuilder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Built {
    std::vector<int> codes, lengths;
};

Built Build(const std::vector<int>& counts)
{
    Built b;
    b.codes.assign(counts.size(), -1);
    b.lengths.assign(counts.size(), -1);
    HuffmanCodeBuilder builder;
    builder.BuildHuffmanCodes(int(counts.size()), b.codes.data(), b.lengths.data(), counts.data());
    return b;
}

std::string Word(int code, int length)
{
    std::string s;
    for (int i = length - 1; i >= 0; --i)
        s += ((code >> i) & 1) ? '1' : '0';
    return s;
}

bool PrefixFree(const std::vector<int>& codes, const std::vector<int>& lengths)
{
    for (size_t i = 0; i < codes.size(); ++i)
        for (size_t j = 0; j < codes.size(); ++j) {
            if (i == j || lengths[i] == 0 || lengths[j] == 0 || lengths[i] > lengths[j])
                continue;
            if ((codes[j] >> (lengths[j] - lengths[i])) == codes[i])
                return false;
        }
    return true;
}

}  // namespace

TEST(HuffmanCodeBuilder, WorkedCases)
{
    struct Case {
        std::vector<int> counts;
        std::vector<std::string> words;
    } cases[] = {
        {{5, 5}, {"0", "1"}},
        {{1, 2, 3}, {"00", "01", "1"}},
        {{7}, {""}},
        // Lighter nodes are swapped forward; equal weights keep their order.
        {{3, 1, 1}, {"1", "00", "01"}},
    };
    for (const Case& c : cases) {
        const Built b = Build(c.counts);
        for (size_t i = 0; i < c.counts.size(); ++i)
            EXPECT_EQ(Word(b.codes[i], b.lengths[i]), c.words[i]) << "symbol " << i << " of case " << c.counts.size();
    }
}

TEST(HuffmanCodeBuilder, AllZeroCountsMakeAChain)
{
    const Built b = Build(std::vector<int>(15, 0));
    EXPECT_EQ(Word(b.codes[14], b.lengths[14]), "1");
    EXPECT_EQ(Word(b.codes[13], b.lengths[13]), "01");
    EXPECT_EQ(b.lengths[0], 14);
    EXPECT_EQ(b.lengths[1], 14);
    EXPECT_EQ(Word(b.codes[0], 14), "00000000000000");
    EXPECT_EQ(Word(b.codes[1], 14), "00000000000001");
    EXPECT_TRUE(PrefixFree(b.codes, b.lengths));
}

TEST(HuffmanCodeBuilder, SingleUsedSymbolOfAGreyPicture)
{
    // The flat table of a uniform picture: only symbol 0 (index 7) is used and gets code 1.
    std::vector<int> counts(16, 0);
    counts[7] = 1584;
    Built b = Build(counts);
    EXPECT_EQ(Word(b.codes[7], b.lengths[7]), "1");
    EXPECT_FALSE(HuffmanCodeBuilder::LimitCodeLengths(16, b.codes.data(), b.lengths.data(), counts.data(), 15));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(b.lengths[i], i == 7 ? 1 : 0) << i;
}

TEST(HuffmanCodeBuilder, RebuildFreesTheOldCode)
{
    HuffmanCodeBuilder builder;
    int codes[3], lengths[3];
    const int first[3] = {1, 2, 3};
    builder.BuildHuffmanCodes(3, codes, lengths, first);
    const int second[2] = {5, 5};
    builder.BuildHuffmanCodes(2, codes, lengths, second);
    EXPECT_EQ(lengths[0], 1);
    EXPECT_EQ(lengths[1], 1);
    builder.Release();
}

TEST(HuffmanCodeBuilder, LengthsAboveTheFieldAreLimited)
{
    // Fibonacci counts give a chain 30 deep; a 4-bit field carries at most 15.
    std::vector<int> counts(31);
    int a = 1, b = 1;
    for (int i = 0; i < 31; ++i) {
        counts[i] = a;
        const int next = a + b;
        a = b;
        b = next;
    }
    Built built = Build(counts);
    int longest = 0;
    for (int len : built.lengths)
        longest = std::max(longest, len);
    ASSERT_GT(longest, 15);
    EXPECT_TRUE(HuffmanCodeBuilder::LimitCodeLengths(31, built.codes.data(), built.lengths.data(), counts.data(), 15));
    double kraft = 0;
    for (int len : built.lengths) {
        EXPECT_GE(len, 1);
        EXPECT_LE(len, 15);
        kraft += 1.0 / double(1 << len);
    }
    EXPECT_LE(kraft, 1.0);
    EXPECT_TRUE(PrefixFree(built.codes, built.lengths));
    // The most frequent symbol keeps the shortest code.
    EXPECT_EQ(built.lengths[30], 1);
}

TEST(HuffmanCodeBuilder, CodesThatFitAreLeftAlone)
{
    std::vector<int> counts = {4, 0, 9, 1, 1, 0, 30, 2, 0, 0, 5, 0, 0, 7, 3};
    Built b = Build(counts);
    const Built original = b;
    EXPECT_FALSE(HuffmanCodeBuilder::LimitCodeLengths(15, b.codes.data(), b.lengths.data(), counts.data(), 15));
    for (size_t i = 0; i < counts.size(); ++i) {
        if (counts[i] == 0) {
            EXPECT_EQ(b.lengths[i], 0);
        } else {
            EXPECT_EQ(b.lengths[i], original.lengths[i]);
            EXPECT_EQ(b.codes[i], original.codes[i]);
        }
    }
}
