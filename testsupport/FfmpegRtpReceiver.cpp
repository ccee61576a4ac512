/*
 * Runs other programs as children with their output in files, and builds on that a receiver in
 * which ffmpeg reads RTP described by an SDP file. The receiver's constructor starts ffmpeg; a
 * test then waits until the ports are bound, sends, and finishes by letting the socket queues
 * drain before the interrupt. Both port waits poll the kernel's UDP table, so ffmpeg itself
 * reports nothing. The remaining helpers turn framemd5 and hex text into values to compare.
 */
#include "testsupport/FfmpegRtpReceiver.h"

#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
                           bool pipeInput, const std::string& folder) {
    int pipeEnds[2] = {-1, -1};
    // Close-on-exec keeps both original ends out of the child, which gets only the copy on
    // descriptor 0. A write end left open there would keep the child from ever seeing the end of
    // its input.
    if (pipeInput && pipe2(pipeEnds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipeInput)
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // After the opens, so that relative output names stay the caller's.
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pipeInput) {
        // With the child as the only reader, a write after it has gone fails instead of filling
        // the pipe.
        close(pipeEnds[0]);
        m_input = pipeEnds[1];
    }
}

ChildProcess::~ChildProcess() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        // Reaps the killed child, so that no zombie stays behind.
        Wait();
    }
    CloseInput();
}

bool ChildProcess::WriteInput(const std::string& text) {
    std::signal(SIGPIPE, SIG_IGN);  // a child that has gone is a false result, not the end of the tests
    size_t at = 0;
    while (m_input >= 0 && at < text.size()) {
        ssize_t n = write(m_input, text.data() + at, text.size() - at);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return m_input >= 0;
}

void ChildProcess::CloseInput() {
    if (m_input >= 0) close(m_input);
    m_input = -1;
}

// Wait resets m_pid once the child is reaped, so a late signal cannot hit another process that was
// given the same id.
void ChildProcess::Signal(int sig) {
    if (m_pid > 0) kill(m_pid, sig);
}

// After a timeout m_pid stays set and Wait can be called again; after the end, further calls
// return the stored status. A child killed by SIGKILL (9) gives 128 + 9 = 137.
int ChildProcess::Wait(int timeoutMs) {
    if (m_pid <= 0) return m_status;
    bool ended = WaitFor(
        [&] {
            int st = 0;
            pid_t r = waitpid(m_pid, &st, WNOHANG);
            if (r == m_pid) m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return r == m_pid;
        },
        timeoutMs);
    if (ended) m_pid = -1;
    return ended ? m_status : -1;
}

int RunChildProcess(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
                    int timeoutMs) {
    ChildProcess c(argv, out, err);
    return c.Started() ? c.Wait(timeoutMs) : -1;
}

long UdpReceiveQueue(uint16_t port) {
    std::ifstream f("/proc/net/udp");
    std::string line;
    std::getline(f, line);
    char want[8];
    // The table prints ports as four uppercase hex digits: 8080 is looked up as ":1F90" at the end
    // of the local address.
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state, queues;
        in >> slot >> local >> remote >> state >> queues;
        if (local.size() >= 5 && local.compare(local.size() - 5, 5, want) == 0) {
            size_t colon = queues.find(':');
            // The field is send queue, colon, receive queue, both in hex: "00000000:00000300"
            // gives 768.
            return colon == std::string::npos ? 0 : std::strtol(queues.c_str() + colon + 1, nullptr, 16);
        }
    }
    return -1;
}

std::vector<std::string> FrameHashes(const std::string& framemd5) {
    std::vector<std::string> h;
    std::istringstream in(framemd5);
    for (std::string line; std::getline(in, line);) {
        // stream, dts, pts, duration, size, hash: decoder notes are no frames
        if (line.empty() || line[0] == '#' || std::count(line.begin(), line.end(), ',') != 5) continue;
        // Takes everything behind the last comma as it stands, including a leading space.
        h.push_back(line.substr(line.rfind(',') + 1));
    }
    return h;
}

std::vector<uint8_t> HexBytes(const std::string& hex) {
    std::string digits;
    for (char c : hex)
        if (c != ':') digits += c;
    std::vector<uint8_t> out;
    // An odd digit count or a foreign character rejects the whole text; "80:60" gives the two
    // bytes 0x80 and 0x60.
    if (digits.empty() || digits.size() % 2 != 0 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return out;
    for (size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

bool HaveProgram(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::vector<std::string> FfmpegRtpReceiver::Command(const std::string& sdp,
                                                    const std::vector<std::string>& inputOptions,
                                                    const std::vector<std::string>& outputArgs) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin", "-threads", "1"};
    argv.insert(argv.end(), inputOptions.begin(), inputOptions.end());
    // ffmpeg applies options to the file named next, so the input options and the whitelist must
    // come before -i.
    argv.insert(argv.end(), {"-protocol_whitelist", "file,udp,rtp", "-i", sdp});
    argv.insert(argv.end(), outputArgs.begin(), outputArgs.end());
    return argv;
}

FfmpegRtpReceiver::FfmpegRtpReceiver(const std::string& sdp, const std::vector<std::string>& inputOptions,
                                     const std::vector<std::string>& outputArgs, const std::string& errFile)
    : m_errFile(errFile), m_child(Command(sdp, inputOptions, outputArgs), errFile + ".out", errFile) {}

bool FfmpegRtpReceiver::WaitBound(const std::vector<uint16_t>& ports, int timeoutMs) {
    return WaitFor(
        [&] {
            for (uint16_t p : ports)
                if (UdpReceiveQueue(p) < 0) return false;
            return true;
        },
        timeoutMs);
}

// An unbound port reports -1 and counts as drained, so an ffmpeg that already ended does not use
// up the time limit. When the limit passes, the interrupt is sent anyway.
int FfmpegRtpReceiver::Finish(const std::vector<uint16_t>& ports, int timeoutMs) {
    WaitFor(
        [&] {
            for (uint16_t p : ports)
                if (UdpReceiveQueue(p) > 0) return false;
            return true;
        },
        timeoutMs);
    m_child.Signal(SIGINT);
    return m_child.Wait();
}

std::string FfmpegRtpReceiver::Errors() const { return ReadFile(m_errFile); }
