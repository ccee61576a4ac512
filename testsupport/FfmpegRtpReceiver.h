#pragma once
// What the tests that hand our RTP to real peers share: child processes with their output in
// files, free UDP port pairs on 127.0.0.1, the receive queues of /proc/net/udp, ffmpeg reading
// our SDP, and the texts ffmpeg and tshark print.
#include "testsupport/FreePorts.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// A child process with its output in files and its standard input from /dev/null, or from a pipe
// the test writes; run in folder when one is given; killed at the end if still running.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
                 bool pipeInput = false, const std::string& folder = std::string());
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    void Signal(int sig);
    // Writes the text to the input pipe; false without one or when the child has gone.
    bool WriteInput(const std::string& text);
    void CloseInput();
    // The exit status (128 + signal when killed), or -1 when it did not end in time.
    int Wait(int timeoutMs = 30000);

private:
    pid_t m_pid = -1;
    int m_status = -1;
    int m_input = -1;
};

// Runs the program to its end; its exit status, or -1.
int RunChildProcess(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
                    int timeoutMs = 30000);

// The receive queue in bytes of the UDP port bound on this machine, or -1 when nothing is bound there.
long UdpReceiveQueue(uint16_t port);

// The hashes of the frames of a framemd5 text, without ffmpeg's notes.
std::vector<std::string> FrameHashes(const std::string& framemd5);

// The bytes of a text of hex digits (tshark's payload fields, with or without colons); empty
// for any other text.
std::vector<uint8_t> HexBytes(const std::string& hex);

bool HaveProgram(const std::string& name);

// ffmpeg receiving RTP from an SDP file:
//   ffmpeg -v error -nostdin -threads 1 INPUT-OPTIONS -protocol_whitelist file,udp,rtp -i SDP OUTPUT-ARGS
// with its standard output and error in the files errFile + ".out" and errFile.
class FfmpegRtpReceiver {
public:
    FfmpegRtpReceiver(const std::string& sdp, const std::vector<std::string>& inputOptions,
                      const std::vector<std::string>& outputArgs, const std::string& errFile);

    bool Started() const { return m_child.Started(); }
    // True once every port is bound.
    bool WaitBound(const std::vector<uint16_t>& ports, int timeoutMs = 30000);
    // Waits until ffmpeg has read every datagram queued on the ports, then interrupts it, so that
    // it decodes what it holds. Its exit status: 255 when the signal stopped it.
    int Finish(const std::vector<uint16_t>& ports, int timeoutMs = 10000);
    void Signal(int sig) { m_child.Signal(sig); }
    int Wait(int timeoutMs = 30000) { return m_child.Wait(timeoutMs); }
    // Everything ffmpeg wrote to its standard error.
    std::string Errors() const;

private:
    static std::vector<std::string> Command(const std::string& sdp, const std::vector<std::string>& inputOptions,
                                            const std::vector<std::string>& outputArgs);
    std::string m_errFile;
    ChildProcess m_child;
};
