/*
 * Checks two helpers against real files in a temporary folder. ReadRegularFile is tried on
 * non-files, missing paths, sizes around its bound and a file without permissions, comparing
 * status, text and the exact error. LockWholeFile is tried on two opens of one file and on
 * descriptors that cannot carry a write lock. Both report an outcome by status, with the reason in
 * an output argument.
 */
#include "engine/base/FileUtils.h"
#include "engine/tests/NonFiles.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(ReadRegularFile, RefusesWhatIsNoSmallRegularFileWithoutWaiting) {
    TempDir dir;
    for (const NonFile& s : NonFiles(dir, 1024 * 1024)) {
        // The old text is there to show that a refusal empties the output rather than leaving what
        // the caller had.
        std::string text = "old", error;
        EXPECT_EQ(ReadRegularFile(s.path, 1024 * 1024, text, error), FileReadStatus::Refused) << s.what;
        EXPECT_EQ(error, s.path + ": " + s.because) << s.what;
        EXPECT_TRUE(text.empty()) << s.what;
    }
}

TEST(ReadRegularFile, MissingIsToldApart) {
    TempDir dir;
    std::string text, error;
    EXPECT_EQ(ReadRegularFile(dir.File("none"), 10, text, error), FileReadStatus::Missing);
    EXPECT_EQ(error, dir.File("none") + ": No such file or directory");
    // A missing parent folder and an empty path count as Missing too, not as Refused.
    EXPECT_EQ(ReadRegularFile(dir.File("none/below"), 10, text, error), FileReadStatus::Missing);
    EXPECT_EQ(ReadRegularFile("", 10, text, error), FileReadStatus::Missing);
}

TEST(ReadRegularFile, ReadsWholeUpToTheBoundAndNoFurther) {
    TempDir dir;
    const std::string name = dir.File("f");
    struct Case {
        size_t fileBytes;
        size_t bound;
        bool cut;
        FileReadStatus status;
        size_t kept;
    };
    // The bound is inclusive: 10 bytes with bound 10 are read, 11 are refused, or cut to the first
    // 10 when cutting is allowed. With SIZE_MAX, a bound plus one would wrap to 0, and the 5 bytes
    // must still be read.
    const Case cases[] = {
        {0, 0, false, FileReadStatus::Read, 0},         {0, 10, false, FileReadStatus::Read, 0},
        {1, 0, false, FileReadStatus::Refused, 0},      {1, 0, true, FileReadStatus::Cut, 0},
        {10, 10, false, FileReadStatus::Read, 10},      {11, 10, false, FileReadStatus::Refused, 0},
        {11, 10, true, FileReadStatus::Cut, 10},        {200000, 100000, true, FileReadStatus::Cut, 100000},
        {200000, 300000, false, FileReadStatus::Read, 200000},
        {5, SIZE_MAX, false, FileReadStatus::Read, 5},
    };
    for (const Case& c : cases) {
        std::string content(c.fileBytes, 'a');
        // A running alphabet instead of one letter, so that a block read twice or from the wrong
        // offset shows in the comparison.
        for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
        WriteFile(name, content);
        std::string text, error;
        const std::string where = std::to_string(c.fileBytes) + " bytes, bound " + std::to_string(c.bound);
        EXPECT_EQ(ReadRegularFile(name, c.bound, text, error, c.cut), c.status) << where;
        EXPECT_EQ(text, content.substr(0, c.kept)) << where;
        // A cut read sets the error as well, although it returns text: only Read leaves it empty.
        if (c.status == FileReadStatus::Read)
            EXPECT_EQ(error, "") << where;
        else
            EXPECT_EQ(error, name + ": larger than " + std::to_string(c.bound) + " bytes") << where;
    }
}

TEST(ReadRegularFile, UnreadableFileSaysWhy) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    TempDir dir;
    const std::string name = dir.File("locked");
    WriteFile(name, "x");
    // Mode 0 takes away the owner's read permission too, which root would bypass; hence the skip
    // above.
    chmod(name.c_str(), 0);
    std::string text, error;
    EXPECT_EQ(ReadRegularFile(name, 10, text, error), FileReadStatus::Refused);
    EXPECT_EQ(error, name + ": Permission denied");
}

// The lock belongs to the open, not the process: a second open in the same process is refused
// (a process-wide F_SETLK lock would grant it), and the file is free once the first open closes.
TEST(LockWholeFile, ASecondOpenIsRefusedUntilTheFirstIsClosed) {
    TempDir dir;
    const std::string name = dir.File("recording");
    WriteFile(name, "x");
    // Two separate opens, not a dup, which would share the first one's lock. Both are for writing,
    // since a write lock needs a writable descriptor.
    const int first = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
    const int second = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(LockWholeFile(first), FileLockStatus::Locked);
    int code = 0;
    EXPECT_EQ(LockWholeFile(second, &code), FileLockStatus::HeldElsewhere);
    // POSIX allows either code for a lock held elsewhere.
    EXPECT_TRUE(code == EAGAIN || code == EACCES) << code;
    // Again on the open that holds it: still its own.
    EXPECT_EQ(LockWholeFile(first), FileLockStatus::Locked);
    ::close(first);
    // The same descriptor that was refused gets the lock now, so a refusal leaves it usable for
    // another try.
    EXPECT_EQ(LockWholeFile(second), FileLockStatus::Locked);
    ::close(second);
}

TEST(LockWholeFile, ANonFileDescriptorFailsWithItsReason) {
    int code = 0;
    EXPECT_EQ(LockWholeFile(-1, &code), FileLockStatus::Failed);
    EXPECT_EQ(code, EBADF);
    // Opened for reading only: no write lock.
    TempDir dir;
    const std::string name = dir.File("readonly");
    WriteFile(name, "x");
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Cleared because the same EBADF is expected again: a value left from the first call would
    // pass unnoticed.
    code = 0;
    EXPECT_EQ(LockWholeFile(fd, &code), FileLockStatus::Failed);
    EXPECT_EQ(code, EBADF);
    ::close(fd);
}

}  // namespace
