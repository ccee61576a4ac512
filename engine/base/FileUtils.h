#pragma once
#include <string>

// Creates a directory and every missing parent. "\" counts as "/". An empty path or one
// without "/" gives false; a directory that exists already counts as success.
bool MakeDirectories(const std::string& path);

// The folder of the running executable, with a trailing "/"; "./" when it cannot be read.
std::string ExecutableFolder();

// How a bounded read of a configuration or script file ended.
enum class FileReadStatus {
    Read,     // the whole file is in text
    Cut,      // the file is longer than the bound; text holds its first maxBytes (when asked for)
    Missing,  // no such file
    Refused,  // not a regular file, longer than the bound, or not readable
};

// Reads a file the program takes as configuration or script without ever waiting on it: opened
// non-blocking, accepted only when the open descriptor is a regular file (so a FIFO, a device
// or a folder never hangs or floods the reader), and read up to what it holds, never beyond
// maxBytes. A longer file is refused, or with cutAtLimit read as its first maxBytes. Every
// status but Read sets error to the file's name and why, e.g. "/x/channels.txt: a FIFO, not a
// regular file".
FileReadStatus ReadRegularFile(const std::string& path, size_t maxBytes, std::string& text, std::string& error,
                               bool cutAtLimit = false);

// How a try at the exclusive lock on a file ended.
enum class FileLockStatus {
    Locked,         // held until the last descriptor of this open of the file is closed
    HeldElsewhere,  // another open of the file holds a lock on it, in this process or another
    Failed,         // the lock could not be asked for; errorCode says why
};

// Takes an exclusive write lock on the whole of the open file fd, however long it grows, without
// waiting. The lock belongs to the open (F_OFD_SETLK), not the process, so that a second open of
// the file in the same process is refused as one in another process is. errorCode, when given,
// receives errno for HeldElsewhere and Failed.
FileLockStatus LockWholeFile(int fd, int* errorCode = nullptr);
