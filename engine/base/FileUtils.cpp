#include "engine/base/FileUtils.h"

#include <algorithm>
#include <cerrno>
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
