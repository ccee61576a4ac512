/*
 * Checks HuffmanCodeBuilder against a second, pointer-based builder and against codes worked out
 * by hand. A table of counts goes in, and one code and one length per symbol come out.
 * LimitCodeLengths then edits those arrays in place, clearing the length of unused symbols and
 * shortening codes too long for a field. Output arrays in the vector-based helpers start at -1, so
 * that a symbol the builder skips shows up.
 */
#include "encoding/kelbo/HuffmanCodeBuilder.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct Built {
    std::vector<int> codes, lengths;
};

Built Build(const std::vector<int>& counts) {
    Built b;
    b.codes.assign(counts.size(), -1);
    b.lengths.assign(counts.size(), -1);
    HuffmanCodeBuilder builder;
    builder.BuildHuffmanCodes(int(counts.size()), b.codes.data(), b.lengths.data(), counts.data());
    return b;
}

// The length restores the leading zeros that the integer loses: code 1 with length 3 gives "001",
// and length 0 gives an empty string.
std::string Word(int code, int length) {
    std::string s;
    for (int i = length - 1; i >= 0; --i) s += ((code >> i) & 1) ? '1' : '0';
    return s;
}

bool PrefixFree(const std::vector<int>& codes, const std::vector<int>& lengths) {
    for (size_t i = 0; i < codes.size(); ++i)
        for (size_t j = 0; j < codes.size(); ++j) {
            // Length 0 marks an unused symbol. When i is the longer code, the pair is left to the
            // round with the roles exchanged; equal lengths stay in, so duplicates are caught.
            if (i == j || lengths[i] == 0 || lengths[j] == 0 || lengths[i] > lengths[j]) continue;
            // Drops the extra low bits of the longer code: for "0" against "01", 1 >> 1 gives 0,
            // which equals the shorter code, so they clash.
            if ((codes[j] >> (lengths[j] - lengths[i])) == codes[i]) return false;
        }
    return true;
}

// The builder as the procedure reads: linked nodes, each leaf below a merged node given its bit.
struct LinkedNode {
    int weight = 0, code = 0, length = 0, symbol = 0;
    std::unique_ptr<LinkedNode> left, right;
};

// Merging runs from the leaves up, so a new bit goes above those already set and the last merge
// supplies the first bit of the word. A leaf holding "1" that is given a 0 becomes "01".
void LinkedAddBit(LinkedNode* node, int bit) {
    if (!node->left && !node->right) {
        if (bit) node->code |= 1 << node->length;
        ++node->length;
        return;
    }
    if (node->left) LinkedAddBit(node->left.get(), bit);
    if (node->right) LinkedAddBit(node->right.get(), bit);
}

void LinkedCollect(const LinkedNode* node, std::vector<int>& codes, std::vector<int>& lengths) {
    if (!node->left && !node->right) {
        codes[size_t(node->symbol)] = node->code;
        lengths[size_t(node->symbol)] = node->length;
        return;
    }
    if (node->left) LinkedCollect(node->left.get(), codes, lengths);
    if (node->right) LinkedCollect(node->right.get(), codes, lengths);
}

Built LinkedBuild(const std::vector<int>& counts) {
    Built b;
    b.codes.assign(counts.size(), -1);
    b.lengths.assign(counts.size(), -1);
    std::vector<std::unique_ptr<LinkedNode>> list;
    for (size_t i = 0; i < counts.size(); ++i) {
        auto leaf = std::make_unique<LinkedNode>();
        leaf->weight = counts[i];
        leaf->symbol = int(i);
        list.push_back(std::move(leaf));
    }
    while (list.size() > 1) {
        // This exchange sort is not stable, and the codes depend on the order it gives to ties:
        // weights a=2, b=2, c=1 end up as c, b, a. Another sort here could yield different codes.
        for (size_t k = 0; k + 1 < list.size(); ++k)
            for (size_t j = k + 1; j < list.size(); ++j)
                if (list[j]->weight < list[k]->weight) std::swap(list[j], list[k]);
        auto inner = std::make_unique<LinkedNode>();
        inner->weight = list[0]->weight + list[1]->weight;
        // The bits must go in before the moves below, which leave both list entries null.
        LinkedAddBit(list[0].get(), 0);
        LinkedAddBit(list[1].get(), 1);
        inner->left = std::move(list[0]);
        inner->right = std::move(list[1]);
        list.erase(list.begin() + 1);
        list[0] = std::move(inner);
    }
    // A lone symbol never takes part in a merge, so it has no bits and gets length 0.
    if (!list[0]->left && !list[0]->right) {
        b.codes[size_t(list[0]->symbol)] = 0;
        b.lengths[size_t(list[0]->symbol)] = 0;
    } else {
        LinkedCollect(list[0].get(), b.codes, b.lengths);
    }
    return b;
}

}  // namespace

TEST(HuffmanCodeBuilder, SameCodesAsLinkedNodesForRandomCounts) {
    std::mt19937 rng(5);
    HuffmanCodeBuilder builder;  // reused, as a key frame does for its three codes
    for (int round = 0; round < 3000; ++round) {
        // 32 symbols can chain at most 31 deep, so the highest bit set is 1 << 30, which still
        // fits a 32-bit int.
        const int n = 1 + round % 32;
        std::vector<int> counts(static_cast<size_t>(n));
        const int range = round % 3 == 0 ? 3 : (round % 3 == 1 ? 50 : 2000);  // many ties, some, few
        for (int& c : counts) c = rng() % 4 == 0 ? 0 : int(rng() % uint32_t(range));
        const Built want = LinkedBuild(counts);
        Built got;
        got.codes.assign(size_t(n), -1);
        got.lengths.assign(size_t(n), -1);
        builder.BuildHuffmanCodes(n, got.codes.data(), got.lengths.data(), counts.data());
        ASSERT_EQ(got.codes, want.codes) << "round " << round;
        ASSERT_EQ(got.lengths, want.lengths) << "round " << round;
    }
    builder.Release();
}

TEST(HuffmanCodeBuilder, WorkedCases) {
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

TEST(HuffmanCodeBuilder, AllZeroCountsMakeAChain) {
    const Built b = Build(std::vector<int>(15, 0));
    // With equal weights the merged node stays in front, so each later merge adds the next symbol
    // with bit 1. Symbol 14 joins last and has one bit; symbols 0 and 1 go through all 14 merges.
    EXPECT_EQ(Word(b.codes[14], b.lengths[14]), "1");
    EXPECT_EQ(Word(b.codes[13], b.lengths[13]), "01");
    EXPECT_EQ(b.lengths[0], 14);
    EXPECT_EQ(b.lengths[1], 14);
    EXPECT_EQ(Word(b.codes[0], 14), "00000000000000");
    EXPECT_EQ(Word(b.codes[1], 14), "00000000000001");
    EXPECT_TRUE(PrefixFree(b.codes, b.lengths));
}

TEST(HuffmanCodeBuilder, SingleUsedSymbolOfAGreyPicture) {
    // The flat table of a uniform picture: only symbol 0 (index 7) is used and gets code 1.
    std::vector<int> counts(16, 0);
    counts[7] = 1584;
    Built b = Build(counts);
    EXPECT_EQ(Word(b.codes[7], b.lengths[7]), "1");
    // False means that no code had to be shortened, yet the lengths of the 15 unused symbols are
    // still cleared.
    EXPECT_FALSE(HuffmanCodeBuilder::LimitCodeLengths(16, b.codes.data(), b.lengths.data(), counts.data(), 15));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(b.lengths[i], i == 7 ? 1 : 0) << i;
}

TEST(HuffmanCodeBuilder, RebuildFreesTheOldCode) {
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

TEST(HuffmanCodeBuilder, LengthsAboveTheFieldAreLimited) {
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
    for (int len : built.lengths) longest = std::max(longest, len);
    ASSERT_GT(longest, 15);
    EXPECT_TRUE(HuffmanCodeBuilder::LimitCodeLengths(31, built.codes.data(), built.lengths.data(), counts.data(), 15));
    double kraft = 0;
    // A Kraft sum of at most 1 means that a prefix code with these lengths can exist; PrefixFree
    // then checks the codes themselves.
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

TEST(HuffmanCodeBuilder, CodesThatFitAreLeftAlone) {
    std::vector<int> counts = {4, 0, 9, 1, 1, 0, 30, 2, 0, 0, 5, 0, 0, 7, 3};
    Built b = Build(counts);
    // The copy is needed because LimitCodeLengths writes in place. 15 symbols chain at most 14
    // deep, so the limit of 15 cannot be exceeded here.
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
