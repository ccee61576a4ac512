// The 3GP node in a graph: deleted while pictures and sound stream through it, the command comes
// back and the node leaves no thread and no frame behind.
#include "engine/base/ThreadUtils.h"
#include "engine/control/CGraph.h"
#include "engine/control/CNodeFactory.h"
#include "engine/core/CMediaPacket.h"
#include "engine/core/MediaFormat.h"
#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/node/RegisterLiveEncoderNodes.h"
#include "testsupport/FfmpegRtpReceiver.h"
#include "testsupport/PrintCapture.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Sends QCIF pictures every 40 ms and 100 ms of 8000 Hz mono from its own thread, from MSG_START
// until it is deleted.
class Feeder : public CGraphNode {
public:
    // The sending thread goes first: it uses this node's outputs, and destroying a std::thread
    // that is still joinable ends the program. The worker stops after it, while the members that
    // OnMessage uses still exist.
    ~Feeder() override {
        m_running = false;
        if (m_thread.joinable()) m_thread.join();
        StopWorker();
    }
    const char* GetName() override { return "feeder"; }
    int OnMessage(CMessage msg) override {
        // A second MSG_START is ignored, because assigning to a joinable std::thread would
        // terminate the program. The flag is set before the thread is made, or Run could read
        // false and leave at once.
        if (msg.type == MSG_START && !m_thread.joinable()) {
            m_running = true;
            m_thread = std::thread([this] { Run(); });
        }
        return 1;
    }

private:
    void Run() {
        // A YUV 4:2:0 picture takes 176 x 144 x 3 / 2 = 38016 bytes, with its chroma left at the
        // neutral 0x80. The 1600 sound bytes are 800 samples of 16 bits, 100 ms at 8000 Hz.
        std::vector<uint8_t> picture(176 * 144 * 3 / 2, 0x80), sound(1600, 0);
        for (int k = 0; m_running; ++k) {
            // The luma shifts by 3 from one picture to the next, so the encoder has a change to
            // code each time.
            for (size_t i = 0; i < 176 * 144; ++i) picture[i] = static_cast<uint8_t>(i + k * 3);
            SendToOutputs(CMessage(MSG_MEDIA,
                                   new CMediaPacket(picture.data(), k * 0.04, MEDIA_FORMAT_YUV420P, 0.04, 1, 176, 144,
                                                    static_cast<int>(picture.size())),
                                   true, ROUTE_LOCAL));
            if (k % 5 == 0) {
                // Writes the second byte of each sample, the high one in little-endian order; the
                // low one stays 0.
                for (size_t i = 0; i < sound.size(); i += 2) sound[i + 1] = static_cast<uint8_t>((i / 2 + k) * 7);
                SendToOutputs(CMessage(MSG_MEDIA,
                                       new CMediaPacket(sound.data(), k * 0.04, MEDIA_FORMAT_PCM_MONO_8000, 0.1, 1, 0,
                                                        0, static_cast<int>(sound.size())),
                                       true, ROUTE_LOCAL));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    }
    // Atomic because Run reads it on its own thread while the destructor clears it from another.
    std::atomic<bool> m_running{false};
    std::thread m_thread;
};

// A bound UDP port that counts what arrives.
class UdpCounter {
public:
    explicit UdpCounter(uint16_t port) {
        // Non-blocking, so that Count() can read until the socket is empty and return instead of
        // waiting for the next datagram.
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        // A port already taken leaves m_fd at -1; Bound() reports it and Count() then stays at 0.
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~UdpCounter() {
        if (m_fd >= 0) close(m_fd);
    }
    bool Bound() const { return m_fd >= 0; }
    // Each call drains what has arrived since the last one and returns the running total, not the
    // new arrivals.
    int Count() {
        char buf[2048];
        while (m_fd >= 0 && recv(m_fd, buf, sizeof buf, 0) > 0) ++m_count;
        return m_count;
    }

private:
    int m_fd = -1;
    int m_count = 0;
};

TEST(C3gpAVEncoderGraph, DeleteWhileStreamingComesBackAndLeavesNothing) {
    RegisterLiveEncoderNodes();
    CNodeFactory::Register("feeder3gp", &CreateNode<Feeder>);
    const uint16_t vport = FreeUdpPortPair();
    const uint16_t aport = FreeUdpPortPair();
    UdpCounter video(vport), audio(aport);
    ASSERT_TRUE(video.Bound() && audio.Bound());

    PrintCapture controller;
    TempDir dir;
    CGraph graph(&controller, dir.Folder());
    ASSERT_EQ(graph.ExecuteCommand("begingraph"), 0);
    ASSERT_EQ(graph.ExecuteCommand("add feeder3gp"), 0);
    // Both baselines are taken with the feeder in place and the 3GP node still to come, so the
    // feeder's worker is part of them. Its sending thread starts later and is a plain std::thread;
    // the comparison after the delete relies on it not being in the registered count.
    const int threads = RegisteredThreadCount();
    const int frames = CMediaFrame::LiveFrames();
    ASSERT_EQ(graph.ExecuteCommand("add 3gp"), 0);
    // The numbers follow the order of the add commands: 1 is the feeder and 2 the 3GP node.
    ASSERT_EQ(graph.ExecuteCommand("link 0 1"), 0);
    ASSERT_EQ(graph.ExecuteCommand("link 1 2"), 0);
    const std::string init = "msg 2 init 1 1 127.0.0.1 127.0.0.1 " + std::to_string(vport) + " " +
                             std::to_string(aport) + " 176 144 25 1 8000 64 12200 2 0";
    ASSERT_EQ(graph.ExecuteCommand(init.c_str()), 0);
    graph.PostMessage(CMessage(MSG_START, nullptr, false, ROUTE_LOCAL));
    // Waits for both streams, so that the delete meets encoders and senders that are really at
    // work.
    ASSERT_TRUE(WaitFor([&] { return video.Count() > 20 && audio.Count() > 10; })) << controller.All();

    std::atomic<bool> back{false};
    // Runs on a thread of its own so that the wait below can time the command. The feeder keeps
    // sending throughout.
    std::thread deleter([&] {
        graph.ExecuteCommand("delete 2");
        back = true;
    });
    const bool inTime = WaitFor([&] { return back.load(); });
    // Joined even when the wait ran out, because the thread holds references to the graph and the
    // flag.
    deleter.join();
    EXPECT_TRUE(inTime) << "delete did not come back";
    EXPECT_EQ(graph.GetNode(2), nullptr);
    EXPECT_EQ(RegisteredThreadCount(), threads);
    EXPECT_EQ(CMediaFrame::LiveFrames(), frames);
    // Nothing is sent any more: a datagram of the test's own, sent once the node's threads have
    // gone, is the next to arrive at each port.
    const int sent = video.Count() + audio.Count();
    for (uint16_t port : {vport, aport}) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        EXPECT_EQ(sendto(fd, "end", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 3);
        close(fd);
    }
    // Waiting for at least two more and then asking for exactly two separates the cases: a lost
    // datagram fails the wait, and a stray packet from the node makes the total too high.
    ASSERT_TRUE(WaitFor([&] { return video.Count() + audio.Count() >= sent + 2; }));
    EXPECT_EQ(video.Count() + audio.Count(), sent + 2);
}

}  // namespace
