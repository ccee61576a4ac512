// The file writer on a disk that fills up, and with names planted as links, FIFOs, folders and
// devices. Files are read back by keldump and by hand.
#include "kelstream/CFileWriter.h"

#include "engine/core/CStreamChunk.h"
#include "engine/core/MainPrintf.h"
#include "testsupport/PrintCapture.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include "kelstream/tests/KelFixtures.h"
#include "kelstream/tests/KelTestNodes.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace kelfix;
namespace fs = std::filesystem;

namespace {

// Chunk n: the first one opens with the file header; each holds a video and an audio record of
// sizes that do not divide a page, so that a full disk cuts one of them in the middle.
std::vector<uint8_t> MediaChunk(int n) {
    Bytes c;
    if (n == 0) c.raw(Header20(0x3000, 176, 144, 0x0A01, 1, 8000).b);
    c.raw(Record20(0x10, 0x50, 1, 1000 + 100 * n, std::vector<uint8_t>(3001, static_cast<uint8_t>(n))).b);
    c.raw(Record20(0x20, 0x10, 4, 1000 + 100 * n, std::vector<uint8_t>(1233, static_cast<uint8_t>(n))).b);
    return c.b;
}

std::string Dump(const std::string& path, int* code) {
    std::string out;
    *code = RunProgram(std::string(ORV_BINARY_DIR) + "/bin/keldump " + path, out);
    return out;
}

// Record start offsets keldump lists, the header record's 0 included.
std::set<uint32_t> RecordOffsets(const std::string& dump) {
    std::set<uint32_t> offsets{0};
    std::istringstream in(dump);
    std::string line;
    while (std::getline(in, line)) {
        unsigned index = 0, offset = 0;
        if (std::sscanf(line.c_str(), "record %u offset %u", &index, &offset) == 2) offsets.insert(offset);
    }
    return offsets;
}

// Exit codes of the child that fills the disk.
constexpr int kChildDone = 0;
constexpr int kChildNoMount = 77;

// Runs in a child of its own: mounts a small tmpfs (or, where mounting is refused, limits the
// file size), records into it until it is full, frees space, records again, and copies what it
// made out to `out` for the parent to check.
[[noreturn]] void FillTheDisk(const std::string& root, bool tmpfs) {
    const std::string mnt = root + "/mnt";
    if (tmpfs) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=96k") != 0)
            _exit(kChildNoMount);
    } else {
        struct rlimit limit {
            40000, 40000
        };
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(kChildNoMount);
    }
    if (chdir(mnt.c_str()) != 0) _exit(1);
    if (tmpfs) {
        std::ofstream filler("filler", std::ios::binary);
        filler << std::string(40000, 'f');
    }
    {
        PrintCapture print;
        CFileWriter writer;
        std::ofstream answers(root + "/answers.txt");
        answers << writer.OnMessage(TextMessage("kel 100 out.kel")) << "\n";
        for (int n = 0; n < 30; ++n) writer.OnMessage(ChunkMessage(MediaChunk(n)));
        const uintmax_t sizeAtFailure = fs::file_size("out.kel");
        // Space comes back: nothing may land after what the recording kept.
        if (tmpfs) fs::remove("filler");
        for (int n = 30; n < 34; ++n) writer.OnMessage(ChunkMessage(MediaChunk(n)));
        answers << (fs::file_size("out.kel") == sizeAtFailure ? "unchanged" : "grew") << "\n";
        // The node still answers, and a new recording works once there is room.
        answers << writer.OnMessage(TextMessage("kel 2 again.kel")) << "\n";
        writer.OnMessage(ChunkMessage(MediaChunk(0)));
        writer.OnMessage(ChunkMessage(MediaChunk(1)));
        MainPrintf("marker\n");
        print.WaitFor("marker");
        std::ofstream lines(root + "/lines.txt");
        for (const std::string& l : print.Lines()) lines << l;
    }
    for (const char* name : {"out.kel", "out.kel.index", "filewriter.log", "again.kel"}) {
        std::error_code ec;
        fs::copy_file(name, root + "/" + name, ec);
    }
    _exit(kChildDone);
}

int RunChild(const std::string& root, bool tmpfs) {
    fs::create_directory(root + "/mnt");
    pid_t pid = fork();
    if (pid == 0) FillTheDisk(root, tmpfs);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(FileWriterDisk, FullDiskEndsTheRecordingWithWholeRecordsOnly) {
    TempDir dir;
    bool tmpfs = true;
    int code = RunChild(dir.Path(), true);
    if (code == kChildNoMount) {
        tmpfs = false;
        code = RunChild(dir.Path(), false);
    }
    ASSERT_NE(code, kChildNoMount) << "neither a tmpfs nor a file-size limit could be set";
    ASSERT_EQ(code, kChildDone);

    std::ifstream answers(dir.File("answers.txt"));
    std::string armed, grew, rearmed;
    answers >> armed >> grew >> rearmed;
    EXPECT_EQ(armed, "0");
    EXPECT_EQ(grew, "unchanged") << "records landed after the failed write";
    EXPECT_EQ(rearmed, "0");

    // One line for the failure, naming the file and the reason.
    std::string lines = ReadFile(dir.File("lines.txt"));
    const std::string reason = tmpfs ? "No space left on device" : "File too large";
    size_t first = lines.find("ERROR: writing out.kel");
    ASSERT_NE(first, std::string::npos) << lines;
    EXPECT_NE(lines.find(reason, first), std::string::npos) << lines;
    EXPECT_EQ(lines.find("ERROR: writing out.kel", first + 1), std::string::npos) << lines;

    // keldump reads the file to its end: no torn record.
    int dumpCode = -1;
    std::string dump = Dump(dir.File("out.kel"), &dumpCode);
    ASSERT_EQ(dumpCode, 0) << dump;
    const std::set<uint32_t> offsets = RecordOffsets(dump);
    const size_t records = offsets.size() - 1;
    ASSERT_GE(records, 4u);
    EXPECT_EQ(records % 2, 0u) << "chunks are kept whole";
    EXPECT_LT(records, 60u) << "the disk never filled";

    // One index entry per chunk kept, each at a record start keldump listed.
    std::vector<uint8_t> index = ReadFileBytes(dir.File("out.kel.index"));
    ASSERT_EQ(index.size(), records / 2 * 8);
    for (size_t e = 0; e < index.size() / 8; ++e) {
        uint32_t offset = index[e * 8 + 4] | index[e * 8 + 5] << 8 | index[e * 8 + 6] << 16 |
                          static_cast<uint32_t>(index[e * 8 + 7]) << 24;
        EXPECT_TRUE(offsets.count(offset)) << "entry " << e << " offset " << offset;
        uint32_t time = index[e * 8] | index[e * 8 + 1] << 8;
        EXPECT_EQ(time, 1000 + 100 * e);
    }

    // The log lists no record that is not in the file (a line of its own may not fit either).
    std::string log = ReadFile(dir.File("filewriter.log"));
    size_t logged = 0;
    for (size_t at = log.find("kel: "); at != std::string::npos; at = log.find("kel: ", at + 1)) ++logged;
    // Both file headers and again.kel's four records are logged too.
    EXPECT_LE(logged, records + 6);
    if (lines.find("filewriter.log") == std::string::npos) {
        EXPECT_EQ(logged, records + 6) << log;
    }

    // The recording after the failure holds its two chunks whole.
    std::vector<uint8_t> again = ReadFileBytes(dir.File("again.kel"));
    std::vector<uint8_t> want = MediaChunk(0), second = MediaChunk(1);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(again, want);
}

namespace {

// Runs the test in a folder of its own, which is the writer's current folder.
class InFolder {
public:
    InFolder() : m_old(fs::current_path()) { fs::current_path(dir.Path()); }
    ~InFolder() { fs::current_path(m_old); }
    TempDir dir;

private:
    fs::path m_old;
};

enum class Plant { Symlink, Fifo, Folder, Device };

// Puts a name in place that is not a regular file; false when this machine does not allow it.
bool PlantName(Plant plant, const std::string& name, const std::string& target) {
    switch (plant) {
    case Plant::Symlink:
        return symlink(target.c_str(), name.c_str()) == 0;
    case Plant::Fifo:
        return mkfifo(name.c_str(), 0644) == 0;
    case Plant::Folder:
        return mkdir(name.c_str(), 0755) == 0;
    case Plant::Device:
        return mknod(name.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;  // a null device
    }
    return false;
}

}  // namespace

// Planted names are refused with a line naming the file, once per recording start, and the
// thing they point at is left as it was.
TEST(FileWriterDisk, NamesThatAreNotRegularFilesAreRefused) {
    struct Case {
        Plant plant;
        const char* planted;  // the name planted; the recording is always out.kel
        const char* reason;
    } cases[] = {
        {Plant::Symlink, "out.kel", "ERROR: opening out.kel failed: it is a symbolic link"},
        {Plant::Symlink, "out.kel.index", "ERROR: opening out.kel.index failed: it is a symbolic link"},
        {Plant::Symlink, "filewriter.log", "ERROR: opening filewriter.log failed: it is a symbolic link"},
        {Plant::Fifo, "out.kel", "ERROR: opening out.kel failed: it is not a regular file"},
        {Plant::Folder, "out.kel", "ERROR: opening out.kel failed: Is a directory"},
        {Plant::Device, "out.kel", "ERROR: opening out.kel failed: it is not a regular file"},
    };
    for (const Case& c : cases) {
        InFolder folder;
        TempDir outside;
        const std::string target = outside.File("precious");
        { std::ofstream(target) << "keep me"; }
        if (!PlantName(c.plant, c.planted, target)) {
            ASSERT_EQ(c.plant, Plant::Device) << c.planted;
            continue;  // no device nodes here
        }
        PrintCapture print;
        CFileWriter writer;
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(writer.OnMessage(TextMessage("kel 3")), 0);
            for (int n = 0; n < 3; ++n) writer.OnMessage(ChunkMessage(MediaChunk(n)));
        }
        MainPrintf("marker\n");
        ASSERT_TRUE(print.WaitFor("marker"));
        EXPECT_EQ(print.Count(c.reason), 2) << c.reason << ": once for each of the two starts: " << print.All();
        EXPECT_EQ(ReadFile(target), "keep me");
        EXPECT_EQ(fs::directory_entry(target).file_size(), 7u);
        if (std::strcmp(c.planted, "filewriter.log") == 0) {
            // Only the log is refused: the recording itself goes on.
            EXPECT_EQ(fs::file_size("out.kel.index"), 3u * 8);  // the second start truncated it
        } else {
            EXPECT_FALSE(fs::exists("filewriter.log") && !ReadFile("filewriter.log").empty());
        }
    }
}
