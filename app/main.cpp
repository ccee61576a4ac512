// orvante [--headless] [--home DIR]: the window, or with --headless the controller without one.
// Headless, printed lines and graph listings go to standard output, lines of standard input are
// commands, SIGINT or SIGTERM shuts down.
#include "app/CStdoutListener.h"
#include "app/CStdinReader.h"
#include "engine/control/COrvanteMain.h"
#include "app/RegisterAllNodes.h"
#include "engine/core/ShutdownLoss.h"
#ifdef ORV_HAVE_GUI
#include "app/gui/window/COrvanteApp.h"
#endif

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <pthread.h>
#include <string>

namespace {
// SIGINT and SIGTERM are blocked before any library's initialiser runs: a stop asked for while the
// program still loads (well over 100 ms on a busy machine) waits in the kernel until the headless
// program takes it with sigwait, instead of ending the process by the default action. Every
// thread started later inherits the mask.
void BlockStopSignals(int, char**, char**) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
}
__attribute__((section(".preinit_array"), used)) void (*const g_blockStopSignals)(int, char**, char**) =
    &BlockStopSignals;

void Usage(FILE* to) {
    std::fprintf(to,
                 "usage: orvante [--headless] [--home DIR]\n"
                 "  --headless  no window: commands from standard input, printed lines to standard output\n"
                 "  --home DIR  the folder holding scripts/ and inputs/ (default: the program's folder)\n");
}
}  // namespace

int main(int argc, char** argv) {
    bool headless = false;
    std::string home;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0) {
            headless = true;
        } else if (std::strcmp(argv[i], "--home") == 0 && i + 1 < argc) {
            home = argv[++i];
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            Usage(stdout);
            return 0;
        } else {
            if (std::strcmp(argv[i], "--home") == 0)
                std::fprintf(stderr, "orvante: --home needs a folder\n");
            else
                std::fprintf(stderr, "orvante: unknown argument \"%s\"\n", argv[i]);
            Usage(stderr);
            return 2;
        }
    }
    if (!home.empty()) {
        // A mistyped folder would otherwise run nothing and leave a stray log/ behind.
        std::error_code ec;
        if (!std::filesystem::is_directory(home, ec)) {
            std::fprintf(stderr, "orvante: --home \"%s\": %s\n", home.c_str(),
                         std::filesystem::exists(home, ec) ? "is not a folder" : "there is no such folder");
            return 2;
        }
    }
    if (!home.empty()) {
        std::error_code ec;
        std::filesystem::path abs = std::filesystem::absolute(home, ec);
        if (!ec) home = abs.string();
    }
    if (!headless) {
#ifdef ORV_HAVE_GUI
        if (!COrvanteApp::DisplayAvailable()) {
            std::fprintf(stderr,
                         "orvante: no display (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are unset); "
                         "run it with --headless\n");
            return 2;
        }
        // The window takes no stop signals: they act as they did before the program ran.
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGINT);
        sigaddset(&stopSignals, SIGTERM);
        pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
        std::signal(SIGPIPE, SIG_IGN);
        RegisterAllNodes();
        COrvanteApp app;
        return app.InitInstance(argc, argv, home);
#else
        std::fprintf(stderr, "orvante: this build has no window; run it with --headless\n");
        Usage(stderr);
        return 2;
#endif
    }

    // Every thread started from here on inherits the mask; the signals are taken by sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    RegisterAllNodes();

    auto listener = std::make_unique<CStdoutListener>(stdout);
    // The listener comes with the constructor, before the start script is posted.
    auto controller = std::make_unique<COrvanteMain>(home, listener.get(), true);
    CStdinReader reader(controller.get());
    reader.Start();

    int signal = 0;
    sigwait(&stopSignals, &signal);

    reader.Stop();
    // The controller prints until its last node has gone; the listener writes what it was given.
    controller.reset();
    const int64_t lost = listener->Finish();
    listener.reset();
    std::fflush(stdout);
    if (lost > 0)
        std::fprintf(stderr, "orvante: %lld printed lines could not be written: standard output took nothing\n",
                     static_cast<long long>(lost));
    // Data the shutdown could not deliver (an upload's last chunks) makes the exit code say so.
    return ShutdownLossCount() > 0 ? kExitShutdownLostData : 0;
}
