#include "engine/base/FileUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir that takes an existing directory as success.
bool CreateOne(const std::string& path) {
    if (mkdir(path.c_str(), 0777) == 0) return true;
    return errno == EEXIST && IsDirectory(path);
}

const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a plain file";
}

// Closes the descriptor on every way out.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

bool MakeDirectories(const std::string& input) {
    std::string path = input;
    std::replace(path.begin(), path.end(), '\\', '/');
    size_t slash = path.rfind('/');
    if (path.empty() || slash == std::string::npos) return false;
    std::string parent = path.substr(0, slash);
    // An empty parent is the root of an absolute path, which always exists.
    if (!parent.empty() && mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) {
        if (!MakeDirectories(parent)) return false;
    }
    return CreateOne(path);
}

std::string ExecutableFolder() {
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return "./";
    std::string path(buf.data(), static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

FileReadStatus ReadRegularFile(const std::string& path, size_t maxBytes, std::string& text, std::string& error,
                               bool cutAtLimit) {
    text.clear();
    error.clear();
    Descriptor file;
    do {
        file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (file.fd < 0 && errno == EINTR);
    if (file.fd < 0) {
        const int e = errno;
        error = path + ": " + std::strerror(e);
        return e == ENOENT || e == ENOTDIR ? FileReadStatus::Missing : FileReadStatus::Refused;
    }
    // Checked on what was opened, not on the name, which may change in between.
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) {
        error = path + ": " + std::strerror(errno);
        return FileReadStatus::Refused;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + ": " + KindOf(st.st_mode) + ", not a regular file";
        return FileReadStatus::Refused;
    }
    const std::string tooLong = path + ": larger than " + std::to_string(maxBytes) + " bytes";
    const bool longer = st.st_size > 0 && static_cast<unsigned long long>(st.st_size) > maxBytes;
    if (longer && !cutAtLimit) {
        error = tooLong;
        return FileReadStatus::Refused;
    }
    // Room for what the file holds now; a file that grows meanwhile is read on to the bound.
    const size_t wanted = longer ? maxBytes : static_cast<size_t>(st.st_size);
    text.reserve(wanted + 1);
    std::vector<char> chunk(64 * 1024);
    // One byte beyond the bound tells a file that is longer from one that ends there.
    const size_t ceiling = maxBytes == SIZE_MAX ? maxBytes : maxBytes + 1;
    while (text.size() < ceiling) {
        const size_t ask = std::min(chunk.size(), ceiling - text.size());
        const ssize_t n = ::read(file.fd, chunk.data(), ask);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = path + ": " + std::strerror(errno);
            text.clear();
            return FileReadStatus::Refused;
        }
        if (n == 0) break;
        text.append(chunk.data(), static_cast<size_t>(n));
    }
    if (text.size() > maxBytes) {
        error = tooLong;
        if (!cutAtLimit) {
            text.clear();
            return FileReadStatus::Refused;
        }
        text.resize(maxBytes);
        return FileReadStatus::Cut;
    }
    return FileReadStatus::Read;
}

FileLockStatus LockWholeFile(int fd, int* errorCode) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // the whole file, however long it grows
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return FileLockStatus::Locked;
    const int code = errno;
    if (errorCode != nullptr) *errorCode = code;
    return code == EAGAIN || code == EACCES ? FileLockStatus::HeldElsewhere : FileLockStatus::Failed;
}
