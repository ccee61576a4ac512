// CPU of an idle program: the controller with a graph of 16 template nodes, beside the same
// controller and graph without nodes (the bare program, measured in the same run for as long).
// Both wait for commands; nothing is posted while they are measured.
//   bench_idle_nodes [--quick] [seconds]      (5 s each unless given; --quick: 0.3 s)
#include "engine/control/COrvanteMain.h"
#include "testsupport/TempDir.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

double ProcessCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Percent of one core that the process used over seconds, with nodes template nodes in its graph.
double IdlePercent(const TempDir& home, int nodes, double seconds) {
    auto main = std::make_unique<COrvanteMain>(home.Folder());
    main->PostText("begingraph");
    for (int i = 0; i < nodes; ++i) main->PostText("add template");
    main->PostText("showgraph");
    // Settled: the commands ran and the start-up is over.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = ProcessCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    main.reset();
    return 100.0 * cpu / wall;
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
    TempDir home;
    home.Write("scripts/autostart.orv", "\n");
    const double bare = IdlePercent(home, 0, seconds);
    const double sixteen = IdlePercent(home, 16, seconds);
    std::printf("idle program, %.1f s each\n", seconds);
    std::printf("controller + graph + 16 template nodes: %7.3f %% of a core\n", sixteen);
    std::printf("controller + graph alone (peer):        %7.3f %% of a core\n", bare);
    std::printf("ratio 16 nodes/bare: %.2f (goal: 16 nodes at most 0.5 %%)\n", bare > 0 ? sixteen / bare : 0.0);
    return 0;
}
