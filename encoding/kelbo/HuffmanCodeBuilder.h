#pragma once

#include <vector>

// Builds the per-frame Huffman codes of the Kelbo key frames. The merge order (a swapping
// selection sort before every merge, the new node taking the front) fixes the codes exactly,
// so two encoders give the same bits for the same picture.
class HuffmanCodeBuilder {
public:
    // One code word and one length per symbol; code words hold the first branch in their most
    // significant used bit. Symbols with count 0 get codes too. n = 1 gives code 0, length 0.
    void BuildHuffmanCodes(int n, int* codes, int* lengths, const int* counts);

    // Drops the symbols with count 0 (length 0) and, only when a used length exceeds maxLength,
    // shortens the lengths to fit and assigns new prefix-free codes. Returns true when it changed
    // a code.
    static bool LimitCodeLengths(int n, int* codes, int* lengths, const int* counts, int maxLength);

    // Frees the nodes of the last code built.
    void Release() {
        m_nodes.clear();
        m_list.clear();
        m_weights.clear();
    }

private:
    // Children are node indices (-1 for none).
    struct Node {
        int weight = 0;
        int symbol = 0;
        int left = -1;
        int right = -1;
    };

    void Collect(int node, unsigned code, int length, int* codes, int* lengths) const;

    std::vector<Node> m_nodes;   // the leaves in symbol order, then the inner nodes as merged
    std::vector<int> m_list;     // the nodes still to merge, lightest first
    std::vector<int> m_weights;  // their weights while the leaves are sorted
};
