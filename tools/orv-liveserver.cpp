// A stand-in live server: grants stream ids, stores every received chunk as a file in the
// folder and logs every frame on standard output. Runs until SIGINT or SIGTERM.
//
//   orv-liveserver --port P --dir D [--bind ADDRESS] [--tls-cert FILE --tls-key FILE]
#include "testsupport/CLiveServerStandIn.h"

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {
// The signal handler and the wait loop in main share only this flag. The handler does nothing but
// set it, because little else may be done inside a signal handler; the shutdown itself runs on the
// main thread.
std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

constexpr const char* kUsage =
    "usage: orv-liveserver --port P --dir D [--bind ADDRESS] [--tls-cert FILE --tls-key FILE]\n";

// Returns 2 so that main can return the result directly; failures after the options are parsed
// return 1.
int Usage(const std::string& why = "") {
    if (!why.empty()) std::fprintf(stderr, "orv-liveserver: %s\n", why.c_str());
    std::fprintf(stderr, "%s", kUsage);
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    // -1 means not given, since 0 is an accepted port.
    int port = -1;
    std::string dir, bind = "127.0.0.1", cert, key;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::printf("%s", kUsage);
            return 0;
        }
        if (a != "--port" && a != "--dir" && a != "--bind" && a != "--tls-cert" && a != "--tls-key")
            return Usage("unknown option " + a);
        if (i + 1 >= argc) return Usage("option " + a + " wants a value");
        // The next argument is taken whatever it looks like, so "--dir --bind" names a folder
        // "--bind". A repeated option keeps its last value.
        std::string v = argv[++i];
        if (a == "--port") {
            char* end = nullptr;
            long p = std::strtol(v.c_str(), &end, 10);
            // "80x" stops at the x and is refused. Empty text needs its own test, because there
            // the end pointer is already at the terminator.
            if (v.empty() || *end != '\0' || p < 0 || p > 65535) return Usage("--port wants 0 to 65535");
            port = static_cast<int>(p);
        } else if (a == "--dir") {
            dir = v;
        } else if (a == "--bind") {
            bind = v;
        } else if (a == "--tls-cert") {
            cert = v;
        } else if (a == "--tls-key") {
            key = v;
        }
    }
    if (port < 0) return Usage("--port is required");
    if (dir.empty()) return Usage("--dir is required");
    // Both or neither: later code tests only cert and relies on key being set too.
    if (cert.empty() != key.empty()) return Usage("--tls-cert and --tls-key go together");
    std::error_code ec;
    // The result is judged by the check below, as a folder that already exists also makes this
    // call return false.
    std::filesystem::create_directories(dir, ec);
    if (!std::filesystem::is_directory(dir)) {
        std::fprintf(stderr, "orv-liveserver: cannot use folder %s\n", dir.c_str());
        return 1;
    }
    // Writing to a connection the peer has closed would otherwise end the process; now the write
    // fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    // Installed before the server starts, so a signal during startup still leads to Stop.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    CLiveServerStandIn server;
    server.SetFolder(dir);
    server.SetLogger([](const std::string& line) {
        std::printf("%s\n", line.c_str());
        // Output to a pipe or file is block buffered, so without the flush a reader would see
        // lines late.
        std::fflush(stdout);
    });
    if (!cert.empty()) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        // The order matters: the context is tested before use, and the last check compares the key
        // with the certificate loaded before it.
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx) != 1) {
            std::fprintf(stderr, "orv-liveserver: cannot load the certificate or key\n");
            // Accepts null, so this also covers a context that could not be created.
            SSL_CTX_free(ctx);
            return 1;
        }
        server.SetTlsContext(ctx);
        SSL_CTX_free(ctx);  // the server holds its own reference
    }
    if (!server.Start(bind, port)) {
        std::fprintf(stderr, "orv-liveserver: cannot listen on %s:%d: %s\n", bind.c_str(), port, std::strerror(errno));
        return 1;
    }
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Reached within about 50 ms of the signal, the loop's polling interval.
    server.Stop();
    return 0;
}
