#pragma once
// What every benchmark needs to compare like with like: CPU clocks, a peer program's CPU with
// its start-up taken out, runs that take turns with the peer, and min/median/max of the runs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench_fair {

inline double Clock(clockid_t id) {
    timespec t;
    clock_gettime(id, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}
inline double ThreadCpu() { return Clock(CLOCK_THREAD_CPUTIME_ID); }
inline double ProcessCpu() { return Clock(CLOCK_PROCESS_CPUTIME_ID); }
// The calling thread's CPU in user mode only.
inline double ThreadUserCpu() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) * 1e-6;
}
inline double Wall() { return Clock(CLOCK_MONOTONIC); }

struct Spread {
    double min = 0, median = 0, max = 0;
};

inline Spread SpreadOf(std::vector<double> v) {
    Spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.min = v.front();
    s.max = v.back();
    const size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return s;
}

// "min / median / max" with the given printf format for each.
inline std::string Text(const Spread& s, const char* format = "%.3f") {
    char a[64], b[64], c[64];
    std::snprintf(a, sizeof a, format, s.min);
    std::snprintf(b, sizeof b, format, s.median);
    std::snprintf(c, sizeof c, format, s.max);
    return std::string(a) + " / " + b + " / " + c;
}

// The ratios of runs that took turns, ours[i] / peer[i].
inline Spread RatioOf(const std::vector<double>& ours, const std::vector<double>& peer) {
    std::vector<double> r;
    for (size_t i = 0; i < ours.size() && i < peer.size(); ++i)
        if (peer[i] > 0) r.push_back(ours[i] / peer[i]);
    return SpreadOf(r);
}

// Two coders compare at the same bits only while their rates differ by at most this.
constexpr double kSameBitsTolerance = 0.05;

inline bool SameBits(double oursKbps, double peerKbps) {
    return oursKbps > 0 && peerKbps > 0 && std::abs(peerKbps / oursKbps - 1) <= kSameBitsTolerance;
}

// The ratio figures of a comparison at the same bits, or "not comparable" with both rates when
// they differ by more than kSameBitsTolerance: a ratio of coders that wrote different bits
// measures the rates as much as the coders.
inline std::string SameBitsRatio(const Spread& ratio, double oursKbps, double peerKbps, const char* format = "%.2f") {
    if (SameBits(oursKbps, peerKbps)) return Text(ratio, format);
    char line[160];
    std::snprintf(line, sizeof line, "not comparable (%.1f against %.1f kbit/s, %+.1f %%; at most %.0f %% apart)",
                  oursKbps, peerKbps, oursKbps > 0 ? (peerKbps / oursKbps - 1) * 100 : 0.0, kSameBitsTolerance * 100);
    return line;
}

// Runs ours (), then peer (), turns times; each returns its figure of that run.
template <class Ours, class Peer>
void TakeTurns(int turns, Ours&& ours, Peer&& peer, std::vector<double>& oursFigures,
               std::vector<double>& peerFigures) {
    for (int k = 0; k < turns; ++k) {
        oursFigures.push_back(ours());
        peerFigures.push_back(peer());
    }
}

// Runs a program (no shell, output to /dev/null unless kept) and returns its user + system
// CPU seconds, or -1 when it failed; its user CPU alone to *user.
inline double ChildCpu(const std::vector<std::string>& args, double* wall = nullptr, double* user = nullptr) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const double start = Wall();
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    if (wall) *wall = Wall() - start;
    if (user) *user = double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) * 1e-6;
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// A peer program's CPU seconds per unit of work after its start-up: the program run for
// longUnits and for shortUnits (args made by make (units)), the difference of the two CPU
// times divided by the difference of the units. -1 when either run failed.
template <class Make>
double ChildCpuPerUnit(Make&& make, int longUnits, int shortUnits) {
    const double a = ChildCpu(make(longUnits));
    const double b = ChildCpu(make(shortUnits));
    if (a < 0 || b < 0 || longUnits <= shortUnits) return -1;
    return std::max(0.0, a - b) / double(longUnits - shortUnits);
}

// Turns asked for on the command line as "--turns N" (3 at least unless quick).
inline int Turns(int& argc, char** argv, int fallback = 3) {
    int turns = fallback;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--turns") {
            turns = std::max(1, std::atoi(argv[i + 1]));
            for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
            argc -= 2;
            break;
        }
    return turns;
}

}  // namespace bench_fair
