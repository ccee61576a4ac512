#include "encoding/kelbo/HuffmanCodeBuilder.h"

#include <algorithm>

// A leaf's code is the branches from the root down, the first in the most significant bit:
// the bits each merge would add below it, in the order they were added.
void HuffmanCodeBuilder::Collect(int node, unsigned code, int length, int* codes, int* lengths) const {
    const Node& n = m_nodes[size_t(node)];
    if (n.left < 0) {
        codes[n.symbol] = int(code);
        lengths[n.symbol] = length;
        return;
    }
    Collect(n.left, code << 1, length + 1, codes, lengths);
    Collect(n.right, (code << 1) | 1u, length + 1, codes, lengths);
}

void HuffmanCodeBuilder::BuildHuffmanCodes(int n, int* codes, int* lengths, const int* counts) {
    m_nodes.clear();
    m_list.clear();
    if (n <= 0) return;
    m_nodes.reserve(size_t(2 * n - 1));
    for (int i = 0; i < n; ++i) {
        m_nodes.push_back(Node{counts[i], i, -1, -1});
        m_list.push_back(i);
    }
    // The swapping selection sort runs before every merge. Once it has sorted the leaves, the
    // list before a merge is sorted but for the merged node at its front, and the sort carries
    // that node past exactly the nodes lighter than it: an insertion does the same.
    const size_t count = m_list.size();
    m_weights.assign(counts, counts + n);  // beside m_list, swapped with it
    for (size_t k = 0; k + 1 < count; ++k) {
        int least = m_weights[k];
        for (size_t j = k + 1; j < count; ++j)
            if (m_weights[j] < least) {
                std::swap(m_list[j], m_list[k]);
                std::swap(m_weights[j], least);
            }
        m_weights[k] = least;
    }
    for (size_t head = 0; head + 1 < count; ++head) {
        const int left = m_list[head], right = m_list[head + 1];
        const int weight = m_nodes[size_t(left)].weight + m_nodes[size_t(right)].weight;
        const int inner = int(m_nodes.size());
        m_nodes.push_back(Node{weight, 0, left, right});
        // The nodes still listed are m_list[head + 2 ...]; the merged one goes in front of the
        // first that is not lighter, the lighter ones moving up one place.
        size_t at = head + 1;
        while (at + 1 < count && m_nodes[size_t(m_list[at + 1])].weight < weight) {
            m_list[at] = m_list[at + 1];
            ++at;
        }
        m_list[at] = inner;
    }
    // The last merge made the root; a single leaf is its own root with the empty code.
    Collect(count == 1 ? m_list[0] : int(m_nodes.size()) - 1, 0, 0, codes, lengths);
}

bool HuffmanCodeBuilder::LimitCodeLengths(int n, int* codes, int* lengths, const int* counts, int maxLength) {
    bool tooLong = false;
    for (int i = 0; i < n; ++i) {
        if (counts[i] == 0) {
            codes[i] = 0;
            lengths[i] = 0;
        } else if (lengths[i] > maxLength) {
            tooLong = true;
        }
    }
    if (!tooLong || maxLength <= 0) return false;

    // Clip, then lengthen the longest codes that still have room until the Kraft sum fits.
    const long long full = 1LL << maxLength;
    long long kraft = 0;
    for (int i = 0; i < n; ++i) {
        if (lengths[i] > maxLength) lengths[i] = maxLength;
        if (lengths[i] > 0) kraft += full >> lengths[i];
    }
    while (kraft > full) {
        int pick = -1;
        for (int i = 0; i < n; ++i)
            if (lengths[i] > 0 && lengths[i] < maxLength &&
                (pick < 0 || lengths[i] > lengths[pick] || (lengths[i] == lengths[pick] && counts[i] <= counts[pick])))
                pick = i;
        if (pick < 0) break;  // cannot happen while the used symbols number at most 2^maxLength
        kraft -= full >> (lengths[pick] + 1);
        ++lengths[pick];
    }

    // Canonical codes: shorter lengths first, symbol order within a length.
    int code = 0;
    int prevLength = 0;
    for (int length = 1; length <= maxLength; ++length) {
        for (int i = 0; i < n; ++i) {
            if (lengths[i] != length) continue;
            code <<= (length - prevLength);
            prevLength = length;
            codes[i] = code;
            ++code;
        }
    }
    return true;
}
