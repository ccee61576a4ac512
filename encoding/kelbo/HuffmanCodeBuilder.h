#pragma once

#include <memory>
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
    void Release() { m_list.clear(); }

private:
    struct Node {
        int weight = 0;
        int code = 0;
        int length = 0;
        int symbol = 0;
        std::unique_ptr<Node> left;
        std::unique_ptr<Node> right;
    };

    static void AddBit(Node* node, int bit);
    static void Collect(const Node* node, int* codes, int* lengths);

    std::vector<std::unique_ptr<Node>> m_list;
};
