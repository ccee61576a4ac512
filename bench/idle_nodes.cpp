// CPU of an idle program: the controller with a graph of 16 template nodes, beside the same
// controller and graph without nodes (the bare program, measured in the same run for as long).
// The node types are registered as the program registers them. Each side is measured once its
// commands have run, the graph holds its nodes and every thread of the process sleeps; the
// process's thread count is printed beside each figure, so that a graph that made no nodes or
// threads shows. Nothing is posted while they are measured.
//   bench_idle_nodes [--quick] [seconds]      (5 s each unless given; --quick: 0.3 s)
#include "app/RegisterAllNodes.h"
#include "engine/control/CGraph.h"
#include "engine/control/COrvanteMain.h"
#include "testsupport/TempDir.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kNodes = 16;
// How long the program may take to settle before the run fails.
constexpr auto kSettleLimit = std::chrono::seconds(30);

double ProcessCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// The state letter of every thread of the process but the caller (R running, S sleeping...).
std::vector<char> OtherThreadStates() {
    std::vector<char> states;
    const long self = syscall(SYS_gettid);
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return states;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.' || std::atol(e->d_name) == self) continue;
        std::ifstream stat(std::string("/proc/self/task/") + e->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        // "tid (name) S ...": the name may hold blanks and brackets, the state follows the last ')'.
        const size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size()) states.push_back(line[close + 2]);
    }
    closedir(dir);
    return states;
}

// Threads of the process, the caller included.
int ThreadCount() { return static_cast<int>(OtherThreadStates().size()) + 1; }

// Waits until the graph holds its nodes and every other thread sleeps, seen twice 10 ms apart.
bool Settle(COrvanteMain& main, int nodes) {
    const auto limit = std::chrono::steady_clock::now() + kSettleLimit;
    int calm = 0;
    while (std::chrono::steady_clock::now() < limit) {
        main.WaitQueueEmpty(1000000);
        CGraph* graph = main.GetGraph();
        // Slot 0 is the graph's own place.
        const bool built = graph != nullptr && graph->SlotCount() == nodes + 1 && graph->QueuedCount() == 0 &&
                           main.QueuedCount() == 0;
        bool asleep = built;
        for (const char s : OtherThreadStates()) asleep = asleep && (s == 'S' || s == 'D');
        calm = asleep ? calm + 1 : 0;
        if (calm >= 2) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct Idle {
    double percent = -1;  // of one core; -1 when the program did not settle
    int threads = 0;
};

// The process's share of one core over seconds, with nodes template nodes in its graph.
Idle IdleOf(const TempDir& home, int nodes, double seconds) {
    auto main = std::make_unique<COrvanteMain>(home.Folder());
    main->PostText("begingraph");
    for (int i = 0; i < nodes; ++i) main->PostText("add template");
    Idle idle;
    if (!Settle(*main, nodes)) return idle;
    idle.threads = ThreadCount();
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = ProcessCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Threads that came or went while measuring would make the figure another program's.
    if (ThreadCount() != idle.threads) idle.threads = -1;
    main.reset();
    idle.percent = 100.0 * cpu / wall;
    return idle;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 5.0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            seconds = 0.3;
        else if ((seconds = std::atof(argv[i])) <= 0) {
            std::fprintf(stderr, "usage: %s [--quick] [seconds]\n", argv[0]);
            return 2;
        }
    }
    RegisterAllNodes();
    TempDir home;
    home.Write("scripts/autostart.orv", "\n");
    const Idle bare = IdleOf(home, 0, seconds);
    const Idle nodes = IdleOf(home, kNodes, seconds);
    std::printf("idle program, %.1f s each, measured once every thread sleeps\n", seconds);
    if (bare.percent < 0 || nodes.percent < 0) {
        std::printf("the program did not settle within %lld s: nothing measured\n",
                    static_cast<long long>(kSettleLimit.count()));
        return 1;
    }
    if (bare.threads < 0 || nodes.threads < 0) {
        std::printf("threads came or went while measuring: the figures measure something else\n");
        return 1;
    }
    std::printf("controller + graph + %d template nodes: %7.3f %% of a core, %d threads\n", kNodes, nodes.percent,
                nodes.threads);
    std::printf("controller + graph alone (peer):        %7.3f %% of a core, %d threads\n", bare.percent,
                bare.threads);
    if (nodes.threads - bare.threads < kNodes) {
        std::printf("the %d nodes added %d threads: not the graph meant\n", kNodes, nodes.threads - bare.threads);
        return 1;
    }
    std::printf("ratio %d nodes/bare: %.2f\n", kNodes, bare.percent > 0 ? nodes.percent / bare.percent : 0.0);
    return 0;
}
