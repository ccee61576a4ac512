#pragma once
// What may stand where the program expects a small configuration file: a FIFO nobody writes
// to, an endless device, a folder and a 100 MB file (sparse, so it costs no disk).
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

struct NonFile {
    const char* what;
    std::string path;
    // The reader's reason, after the path and ": ".
    std::string because;
};

// Made below dir; bound is the reader's limit, which the big file passes.
inline std::vector<NonFile> NonFiles(const TempDir& dir, size_t bound) {
    const std::string fifo = dir.File("fifo");
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.File("folder");
    std::filesystem::create_directory(folder);
    const std::string big = dir.File("big");
    WriteFile(big, "");
    EXPECT_EQ(truncate(big.c_str(), 100 * 1000 * 1000), 0);
    return {{"fifo", fifo, "a FIFO, not a regular file"},
            {"zero", "/dev/zero", "a character device, not a regular file"},
            {"folder", folder, "a folder, not a regular file"},
            {"big", big, "larger than " + std::to_string(bound) + " bytes"}};
}
