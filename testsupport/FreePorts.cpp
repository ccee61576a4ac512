#include "testsupport/FreePorts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

const char kLockFolder[] = "/tmp/orvtest-ports";

// Even ports outside the kernel's ephemeral range, which nothing bound to port 0 is ever given.
void CandidateRange(int& first, int& last) {
    int low = 32768, high = 60999;
    std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
    f >> low >> high;
    if (!f) low = 32768, high = 60999;
    if (low - 2 >= 12000) {
        first = 10000;
        last = low - 2;
    } else {
        first = high + 1;
        last = 65534;
    }
    first += first & 1;
}

bool Bindable(int type, uint16_t port) {
    int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// A lock on the port's file, held by this process until it ends: another test process skips the
// port, and a crashed one leaves nothing behind that holds it.
int Reserve(uint16_t port) {
    static std::once_flag folder;
    std::call_once(folder, [] {
        mkdir(kLockFolder, 01777);
        chmod(kLockFolder, 01777);
    });
    const std::string path = std::string(kLockFolder) + "/" + std::to_string(port);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t FreePort(int type, bool pair) {
    static std::mutex lock;
    static std::vector<int> held;  // open until the process ends
    std::lock_guard<std::mutex> guard(lock);
    int first = 0, last = 0;
    CandidateRange(first, last);
    const int count = (last - first) / 2 + 1;
    if (count <= 0) return 0;  // an ephemeral range that leaves no room on either side
    std::random_device seed;
    const int start = static_cast<int>(std::mt19937(seed())() % static_cast<unsigned>(count));
    for (int i = 0; i < count && i < 2000; ++i) {
        const auto p = static_cast<uint16_t>(first + 2 * ((start + i) % count));
        // Each lock covers P and P + 1, whatever the protocol.
        int fd = Reserve(p);
        if (fd < 0) continue;
        if (Bindable(type, p) && (!pair || Bindable(type, static_cast<uint16_t>(p + 1)))) {
            held.push_back(fd);
            return p;
        }
        close(fd);
    }
    return 0;
}

}  // namespace

uint16_t FreeUdpPortPair() { return FreePort(SOCK_DGRAM, true); }

uint16_t FreeTcpPort() { return FreePort(SOCK_STREAM, false); }
