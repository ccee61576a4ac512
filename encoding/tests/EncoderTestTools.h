/*
 * Makes synthetic sound and pictures for encoder tests, carries them to a node and takes apart
 * what comes back. SinePcm writes interleaved samples, Channel turns one channel of such bytes
 * back into numbers, and Goertzel measures how much of one frequency is left in them. Link joins a
 * node to a CaptureNode; PostText and PostMedia then feed the node, and the test reads the copies
 * through OfType or Count. Encoded bytes can also go through a temporary file to an outside
 * program with RunCommand, or be split into packets by OggPackets.
 */
#pragma once
// Shared helpers of the encoder tests: PCM and picture fixtures, a Goertzel detector, running
// ffmpeg/ffprobe on our output, and a node that captures what it is sent.
#include "engine/core/CGraphNode.h"
#include "engine/core/CMediaPacket.h"
#include "testsupport/CaptureNode.h"
#include "testsupport/WaitFor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace enctest {

// Amplitudes are in sample units and must stay within the 16-bit range. The right-hand values
// serve channels after the first, which are silent by default. Passing the number of frames
// already made as startFrame keeps the phase running, so a block of 480 frames followed by one
// with startFrame 480 joins without a step.
inline std::vector<uint8_t> SinePcm(int rate, int channels, int frames, double freqLeft, double ampLeft,
                                    double freqRight = 0.0, double ampRight = 0.0, int startFrame = 0) {
    std::vector<uint8_t> out(static_cast<size_t>(frames) * channels * 2);
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            double f = (c == 0) ? freqLeft : freqRight;
            double a = (c == 0) ? ampLeft : ampRight;
            double t = static_cast<double>(i + startFrame) / rate;
            auto v = static_cast<int16_t>(std::lround(a * std::sin(2.0 * M_PI * f * t)));
            size_t at = (static_cast<size_t>(i) * channels + c) * 2;
            out[at] = static_cast<uint8_t>(v & 0xFF);
            // The unsigned cast keeps the shift free of sign bits: -2 becomes 0xFFFE and is stored
            // as FE FF.
            out[at + 1] = static_cast<uint8_t>((static_cast<uint16_t>(v) >> 8) & 0xFF);
        }
    }
    return out;
}

// One channel of interleaved little-endian 16-bit PCM.
inline std::vector<double> Channel(const uint8_t* pcm, size_t bytes, int channels, int channel) {
    std::vector<double> out;
    // Integer division drops an incomplete frame at the end, so the loop stays inside the buffer.
    size_t frames = bytes / (2 * static_cast<size_t>(channels));
    out.reserve(frames);
    for (size_t i = 0; i < frames; ++i) {
        size_t at = (i * channels + channel) * 2;
        // The two bytes join to 0..65535 and the cast restores the sign: FE FF gives 65534, then
        // -2.
        out.push_back(static_cast<int16_t>(pcm[at] | (pcm[at + 1] << 8)));
    }
    return out;
}

// Amplitude of the frequency component in samples [begin, end).
inline double Goertzel(const std::vector<double>& x, size_t begin, size_t end, double freq, int rate) {
    // Runs a two-state resonator tuned to freq over the samples, then takes the power from its
    // last two states. The range must hold at least one sample, so begin has to lie below both end
    // and x.size(); the count n is the divisor.
    double w = 2.0 * M_PI * freq / rate;
    double coeff = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (size_t i = begin; i < end && i < x.size(); ++i) {
        double s = x[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    double n = static_cast<double>(std::min(end, x.size()) - begin);
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // Rounding can push a power near zero slightly negative, which sqrt would turn into NaN. Over
    // whole periods a sine of amplitude A leaves a root of A * n / 2, hence the scaling: 1000 over
    // 800 samples gives 400000, and 2 * 400000 / 800 is 1000 again.
    return 2.0 * std::sqrt(std::max(power, 0.0)) / n;
}

inline bool HaveTool(const char* name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

struct CommandResult {
    // Holds the raw value from pclose, not an exit code: zero is success, and -1 also stands when
    // the command could not be started.
    int status = -1;
    std::string output;  // stdout and stderr together
};

// The redirection is appended to the text, so in a list such as "a; b" it covers only the last
// command.
inline CommandResult RunCommand(const std::string& command) {
    CommandResult r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    r.status = pclose(p);
    return r;
}

inline std::string TempPath(const std::string& name) { return "/tmp/orv_enc_" + std::to_string(getpid()) + "_" + name; }

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    // A file that cannot be opened reads as an empty vector, the same as an empty file.
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The packets of an Ogg stream in order (lacing values joined across pages), with the page count.
inline std::vector<std::vector<uint8_t>> OggPackets(const std::vector<uint8_t>& bytes, int* pages = nullptr) {
    std::vector<std::vector<uint8_t>> packets;
    // Lives outside the page loop so that a packet cut by a page end goes on in the next page. One
    // still unfinished at the end of the input is not returned.
    std::vector<uint8_t> current;
    size_t at = 0;
    int count = 0;
    while (at + 27 <= bytes.size() && std::equal(bytes.begin() + at, bytes.begin() + at + 4, "OggS")) {
        // The fixed page header is 27 bytes, its last byte the number of lacing values that
        // follow; the body starts after them.
        int segments = bytes[at + 26];
        size_t body = at + 27 + segments;
        if (body > bytes.size()) break;
        size_t pos = body;
        for (int i = 0; i < segments; ++i) {
            int lace = bytes[at + 27 + i];
            // A body shorter than its lacing values ends the parse with the packets finished so
            // far, and leaves *pages unset.
            if (pos + lace > bytes.size()) return packets;
            current.insert(current.end(), bytes.begin() + pos, bytes.begin() + pos + lace);
            pos += lace;
            // A value below 255 closes the packet: 600 bytes are laced 255, 255, 90, and 510 bytes
            // need a closing zero, 255, 255, 0.
            if (lace < 255) {
                packets.push_back(current);
                current.clear();
            }
        }
        at = pos;
        ++count;
    }
    if (pages) *pages = count;
    return packets;
}

// The page sequence number of the Ogg page at offset 0.
inline uint32_t OggPageSequence(const std::vector<uint8_t>& page) {
    // All ones marks a page too short to hold the field, which is little-endian in bytes 18 to 21.
    if (page.size() < 22) return 0xFFFFFFFFu;
    return page[18] | (page[19] << 8) | (page[20] << 16) | (static_cast<uint32_t>(page[21]) << 24);
}

// A moving, textured 4:2:0 picture: a diagonal ramp that slides with the frame index and a
// square that travels across it.
inline std::vector<uint8_t> TestPicture420(int width, int height, int frame) {
    std::vector<uint8_t> pic(static_cast<size_t>(width) * height + 2 * static_cast<size_t>(width / 2) * (height / 2));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The ramp stays within 40..209, so the square at 235 stands out wherever it is. The
            // square moves 4 pixels a frame, starts again at the left after the full width and is
            // cut off at the right edge.
            int v = 40 + ((x + y + 2 * frame) * 3) % 170;
            int sx = (frame * 4) % width;
            if (x >= sx && x < sx + width / 6 && y >= height / 3 && y < height / 3 + height / 5) v = 235;
            pic[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(v);
        }
    size_t u = static_cast<size_t>(width) * height;
    size_t c = static_cast<size_t>(width / 2) * (height / 2);
    for (int y = 0; y < height / 2; ++y)
        for (int x = 0; x < width / 2; ++x) {
            pic[u + static_cast<size_t>(y) * (width / 2) + x] = static_cast<uint8_t>(90 + (x * 2 + frame) % 60);
            pic[u + c + static_cast<size_t>(y) * (width / 2) + x] = static_cast<uint8_t>(150 - (y * 2) % 50);
        }
    return pic;
}

using ::WaitFor;

// A copy of one message a node sent.
struct Captured {
    int type = 0;
    bool hasPacket = false;
    CMediaPacket packet{0};
    Captured() = default;
    Captured(const Captured& o) : type(o.type), hasPacket(o.hasPacket), packet(o.packet) {}
    std::vector<uint8_t> Bytes() const {
        return hasPacket && packet.data ? std::vector<uint8_t>(packet.data, packet.data + packet.size)
                                        : std::vector<uint8_t>();
    }
};

inline Captured CapturedOf(const CMessage& msg) {
    Captured c;
    c.type = msg.type;
    // Only these types are taken to carry a CMediaPacket. Data of any other type is left alone,
    // because the cast below would misread it.
    bool packetType = msg.type == MSG_MEDIA || msg.type == MSG_VIDEO_PACKET || msg.type == MSG_AUDIO_PACKET ||
                      msg.type == MSG_VIDEO_HEADER || msg.type == MSG_AUDIO_HEADER;
    if (packetType && msg.data) {
        c.hasPacket = true;
        // The placeholder packet is destroyed before the copy is built in its place, so nothing
        // may touch it between these two lines.
        c.packet.~CMediaPacket();
        new (&c.packet) CMediaPacket(*static_cast<CMediaPacket*>(msg.data));
    }
    return c;
}

// Keeps a copy of every packet it is sent.
class CaptureNode : public BasicCaptureNode<Captured> {
public:
    // Stopped here, the most derived class, before any part of it is torn down.
    ~CaptureNode() override { StopWorker(); }
    CaptureNode() : BasicCaptureNode<Captured>(&CapturedOf) {}
    std::vector<Captured> OfType(int type) {
        std::vector<Captured> out;
        for (const Captured& c : Items())
            if (c.type == type) out.push_back(c);
        return out;
    }
    size_t Count(int type) { return OfType(type).size(); }
};

// Links node -> capture both ways, as the graph does.
inline void Link(CGraphNode& from, CGraphNode& to) {
    from.AddOutput(&to);
    to.AddInput(&from);
}

inline void PostText(CGraphNode& node, const std::string& text) { node.PostText(text.c_str()); }

inline void PostMedia(CGraphNode& node, const std::vector<uint8_t>& data, int format, double timestamp, int width = 0,
                      int height = 0) {
    // The flag in the Post call hands this packet over to the message; nothing here deletes it.
    auto* p = new CMediaPacket(data.data(), timestamp, format, 0.0, 1, width, height, static_cast<int>(data.size()));
    node.Post(MSG_MEDIA, p, true, ROUTE_LOCAL);
}

}  // namespace enctest
