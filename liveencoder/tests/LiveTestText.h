#pragma once
// What several live-encoder tests share: where the built programs are, and a text cut into lines.
#include <sstream>
#include <string>
#include <vector>

inline const std::string kBin = std::string(ORV_BINARY_DIR) + "/bin/";

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}
