// build/bin/orvante: blocks SIGINT and SIGTERM, then runs the program beside it (orvante-program)
// with the same arguments. Linked statically, it runs its first line within a fraction of a
// millisecond of its start; the program itself loads some 160 libraries before any code of its own
// can run, over 100 ms and far longer on a busy machine, and a stop signal arriving meanwhile
// would end it by the default action. The mask is kept across exec, so such a signal waits until
// the program takes it in order.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int, char** argv) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

    static const char kProgram[] = "orvante-program";
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) {
        std::fprintf(stderr, "orvante: cannot find its own folder: %s\n", std::strerror(errno));
        return 127;
    }
    path[n] = '\0';
    char* slash = std::strrchr(path, '/');
    const size_t folder = slash != nullptr ? static_cast<size_t>(slash - path) + 1 : 0;
    if (folder + sizeof(kProgram) > sizeof(path)) {
        std::fprintf(stderr, "orvante: its folder's name is too long\n");
        return 127;
    }
    std::memcpy(path + folder, kProgram, sizeof(kProgram));
    execv(path, argv);
    std::fprintf(stderr, "orvante: cannot run %s: %s\n", path, std::strerror(errno));
    return 127;
}
