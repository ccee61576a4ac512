#include "kelstream/CheckedFile.h"

#include "engine/base/FileUtils.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Past a file-size limit the kernel would end the process; a failed write is the answer wanted.
void IgnoreFileSizeSignal() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGXFSZ, SIG_IGN); });
}
}  // namespace

bool CheckedFile::Open(const std::string& name, bool append, std::string* error) {
    Close();
    m_heldByAnother = false;
    IgnoreFileSizeSignal();
    // Not truncated before it is known to be a regular file; O_NONBLOCK keeps a FIFO from
    // waiting for a reader.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK | (append ? O_APPEND : 0);
    int fd = ::open(name.c_str(), flags, 0644);
    if (fd < 0) {
        int code = errno;
        struct stat st {};
        bool exists = ::lstat(name.c_str(), &st) == 0;
        if (exists && S_ISLNK(st.st_mode))
            *error = "it is a symbolic link";
        else if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            *error = "it is not a regular file";  // a FIFO without a reader, say
        else
            *error = std::strerror(code);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "it is not a regular file";
        ::close(fd);
        return false;
    }
    if (!append) {
        // Two recordings into one file would interleave their bytes: the second is refused
        // before it cuts what the first has written.
        int code = 0;
        const FileLockStatus lock = LockWholeFile(fd, &code);
        if (lock != FileLockStatus::Locked) {
            m_heldByAnother = lock == FileLockStatus::HeldElsewhere;
            *error = m_heldByAnother ? "another recording is writing it" : std::strerror(code);
            ::close(fd);
            return false;
        }
    }
    ::fcntl(fd, F_SETFL, (append ? O_APPEND : 0));
    if (!append && st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
        *error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_size = append ? static_cast<uint64_t>(st.st_size) : 0;
    return true;
}

bool CheckedFile::Write(const void* data, size_t n, std::string* error) {
    if (m_fd < 0) {
        *error = "the file is not open";
        return false;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(m_fd, p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            *error = w < 0 ? std::strerror(errno) : "nothing could be written";
            if (done > 0) TruncateTo(m_size);
            return false;
        }
        done += static_cast<size_t>(w);
    }
    m_size += n;
    return true;
}

bool CheckedFile::TruncateTo(uint64_t size) {
    if (m_fd < 0) return false;
    if (::ftruncate(m_fd, static_cast<off_t>(size)) != 0) return false;
    m_size = size;
    // Without O_APPEND the next write goes where the file now ends.
    return ::lseek(m_fd, static_cast<off_t>(size), SEEK_SET) >= 0;
}

void CheckedFile::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_size = 0;
}
