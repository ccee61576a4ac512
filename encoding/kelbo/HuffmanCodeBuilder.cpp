#include "encoding/kelbo/HuffmanCodeBuilder.h"

#include <algorithm>

void HuffmanCodeBuilder::AddBit(Node* node, int bit)
{
    if (!node->left && !node->right) {
        if (bit)
            node->code |= 1 << node->length;
        ++node->length;
        return;
    }
    if (node->left)
        AddBit(node->left.get(), bit);
    if (node->right)
        AddBit(node->right.get(), bit);
}

void HuffmanCodeBuilder::Collect(const Node* node, int* codes, int* lengths)
{
    if (!node->left && !node->right) {
        codes[node->symbol] = node->code;
        lengths[node->symbol] = node->length;
        return;
    }
    if (node->left)
        Collect(node->left.get(), codes, lengths);
    if (node->right)
        Collect(node->right.get(), codes, lengths);
}

void HuffmanCodeBuilder::BuildHuffmanCodes(int n, int* codes, int* lengths, const int* counts)
{
    m_list.clear();
    if (n <= 0)
        return;
    for (int i = 0; i < n; ++i) {
        auto leaf = std::make_unique<Node>();
        leaf->weight = counts[i];
        leaf->symbol = i;
        m_list.push_back(std::move(leaf));
    }
    while (m_list.size() > 1) {
        const size_t count = m_list.size();
        for (size_t k = 0; k + 1 < count; ++k)
            for (size_t j = k + 1; j < count; ++j)
                if (m_list[j]->weight < m_list[k]->weight)
                    std::swap(m_list[j], m_list[k]);
        auto inner = std::make_unique<Node>();
        inner->weight = m_list[0]->weight + m_list[1]->weight;
        AddBit(m_list[0].get(), 0);
        AddBit(m_list[1].get(), 1);
        inner->left = std::move(m_list[0]);
        inner->right = std::move(m_list[1]);
        m_list.erase(m_list.begin() + 1);
        m_list[0] = std::move(inner);
    }
    const Node* root = m_list[0].get();
    if (!root->left && !root->right) {
        codes[root->symbol] = 0;
        lengths[root->symbol] = 0;
        return;
    }
    Collect(root, codes, lengths);
}

bool HuffmanCodeBuilder::LimitCodeLengths(int n, int* codes, int* lengths, const int* counts, int maxLength)
{
    bool tooLong = false;
    for (int i = 0; i < n; ++i) {
        if (counts[i] == 0) {
            codes[i] = 0;
            lengths[i] = 0;
        } else if (lengths[i] > maxLength) {
            tooLong = true;
        }
    }
    if (!tooLong || maxLength <= 0)
        return false;

    // Clip, then lengthen the longest codes that still have room until the Kraft sum fits.
    const long long full = 1LL << maxLength;
    long long kraft = 0;
    for (int i = 0; i < n; ++i) {
        if (lengths[i] > maxLength)
            lengths[i] = maxLength;
        if (lengths[i] > 0)
            kraft += full >> lengths[i];
    }
    while (kraft > full) {
        int pick = -1;
        for (int i = 0; i < n; ++i)
            if (lengths[i] > 0 && lengths[i] < maxLength &&
                (pick < 0 || lengths[i] > lengths[pick] ||
                 (lengths[i] == lengths[pick] && counts[i] <= counts[pick])))
                pick = i;
        if (pick < 0)
            break;  // cannot happen while the used symbols number at most 2^maxLength
        kraft -= full >> (lengths[pick] + 1);
        ++lengths[pick];
    }

    // Canonical codes: shorter lengths first, symbol order within a length.
    int code = 0;
    int prevLength = 0;
    for (int length = 1; length <= maxLength; ++length) {
        for (int i = 0; i < n; ++i) {
            if (lengths[i] != length)
                continue;
            code <<= (length - prevLength);
            prevLength = length;
            codes[i] = code;
            ++code;
        }
    }
    return true;
}
