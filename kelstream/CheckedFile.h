#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// A file opened for writing that is only ever a regular file of its own name (never followed
// through a symbolic link, never a FIFO, folder or device), whose every write is checked, and
// that never keeps half a write: a failed write is cut back to where it began.
class CheckedFile {
public:
    CheckedFile() = default;
    ~CheckedFile() { Close(); }
    CheckedFile(const CheckedFile&) = delete;
    CheckedFile& operator=(const CheckedFile&) = delete;

    // Truncates, or appends after what is there. False with the reason in *error. A file opened
    // to be truncated is a recording: it is held with an exclusive lock (an OFD lock over the
    // whole file) until Close, and one that another writer holds is refused before it is cut.
    bool Open(const std::string& name, bool append, std::string* error);
    // The last Open was refused because another writer holds the file.
    bool HeldByAnother() const { return m_heldByAnother; }
    // Writes all n bytes, or none of them (false, reason in *error).
    bool Write(const void* data, size_t n, std::string* error);
    // Cuts the file back to size bytes (bytes written through this object, from the start).
    bool TruncateTo(uint64_t size);
    void Close();

    bool IsOpen() const { return m_fd >= 0; }
    uint64_t Size() const { return m_size; }

private:
    int m_fd = -1;
    uint64_t m_size = 0;
    bool m_heldByAnother = false;
};
