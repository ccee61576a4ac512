#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The tests' own base64 reader, written apart from the encoder's, up to the first character
// outside the alphabet (padding included).
inline std::vector<uint8_t> DecodeBase64(const std::string& s) {
    const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        const size_t v = abc.find(c);
        if (v == std::string::npos) break;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}
