#include "encoding/kelbo/HuffmanCodeBuilder.h"

#include <algorithm>

void HuffmanCodeBuilder::AddBit(int node, int bit)
{
    Node& n = m_nodes[size_t(node)];
    if (n.left < 0 && n.right < 0) {
        if (bit)
            n.code |= 1 << n.length;
        ++n.length;
        return;
    }
    if (n.left >= 0)
        AddBit(n.left, bit);
    if (n.right >= 0)
        AddBit(n.right, bit);
}

void HuffmanCodeBuilder::Collect(int node, int* codes, int* lengths) const
{
    const Node& n = m_nodes[size_t(node)];
    if (n.left < 0 && n.right < 0) {
        codes[n.symbol] = n.code;
        lengths[n.symbol] = n.length;
        return;
    }
    if (n.left >= 0)
        Collect(n.left, codes, lengths);
    if (n.right >= 0)
        Collect(n.right, codes, lengths);
}

void HuffmanCodeBuilder::BuildHuffmanCodes(int n, int* codes, int* lengths, const int* counts)
{
    m_nodes.clear();
    m_list.clear();
    if (n <= 0)
        return;
    // The nodes stay in place (no reallocation moves them while they are being merged).
    m_nodes.reserve(size_t(2 * n - 1));
    for (int i = 0; i < n; ++i) {
        Node leaf;
        leaf.weight = counts[i];
        leaf.symbol = i;
        m_nodes.push_back(leaf);
        m_list.push_back(i);
    }
    while (m_list.size() > 1) {
        const size_t count = m_list.size();
        for (size_t k = 0; k + 1 < count; ++k)
            for (size_t j = k + 1; j < count; ++j)
                if (m_nodes[size_t(m_list[j])].weight < m_nodes[size_t(m_list[k])].weight)
                    std::swap(m_list[j], m_list[k]);
        Node inner;
        inner.weight = m_nodes[size_t(m_list[0])].weight + m_nodes[size_t(m_list[1])].weight;
        AddBit(m_list[0], 0);
        AddBit(m_list[1], 1);
        inner.left = m_list[0];
        inner.right = m_list[1];
        m_nodes.push_back(inner);
        m_list.erase(m_list.begin() + 1);
        m_list[0] = int(m_nodes.size()) - 1;
    }
    const Node& root = m_nodes[size_t(m_list[0])];
    if (root.left < 0 && root.right < 0) {
        codes[root.symbol] = 0;
        lengths[root.symbol] = 0;
        return;
    }
    Collect(m_list[0], codes, lengths);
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
