/*
 * Gives the video tests their input and the means to look at output. One part makes reference
 * pictures with ffmpeg, measures PSNR and turns H.261 packets back into a single bit string, using
 * the header of each packet to trim shared bytes. The other part builds profiles and raw frames to
 * feed an encoder, and CapturingSink gathers on its own thread what the encoder sends on. Frames
 * from NewYuvFrame belong to the caller until released.
 */
#pragma once
// Helpers of the live video encoder tests: ffmpeg-made pictures, PSNR, and the bits of H.261
// packet lists.
#include "encoding/tests/EncoderTestTools.h"
#include "liveencoder/lib/rtp/H261Packet.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace videotest {

// Frames of ffmpeg's testsrc2 as raw 4:2:0 (each width x height x 3 / 2 bytes); `extra` is put
// into the filter chain (for instance ",noise=alls=20:allf=t").
inline std::vector<std::vector<uint8_t>> TestFrames(const std::string& folder, int width, int height, int count,
                                                    double rate = 30, const std::string& extra = "") {
    // The name depends on the size alone, so a second call for the same size overwrites the file.
    // The frames are already in memory by then, but parallel calls need separate folders.
    const std::string path = folder + "/testsrc2_" + std::to_string(width) + "x" + std::to_string(height) + ".yuv";
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
                            std::to_string(height) + ":rate=" + std::to_string(rate) + extra + " -frames:v " +
                            std::to_string(count) + " -pix_fmt yuv420p -f rawvideo " + path;
    enctest::CommandResult r = enctest::RunCommand(cmd);
    std::vector<std::vector<uint8_t>> frames;
    // An empty list means that ffmpeg failed, so callers should check for it before they use a
    // frame.
    if (r.status != 0) return frames;
    std::vector<uint8_t> all = enctest::ReadFileBytes(path);
    const size_t size = static_cast<size_t>(width) * height * 3 / 2;
    // A cut-off last frame is left out, so the list can be shorter than count.
    for (size_t at = 0; at + size <= all.size(); at += size)
        frames.emplace_back(all.begin() + at, all.begin() + at + size);
    return frames;
}

// Luma PSNR in dB of b against a (equal sizes).
inline double PsnrY(const uint8_t* a, const uint8_t* b, size_t lumaBytes) {
    double se = 0;
    for (size_t i = 0; i < lumaBytes; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        se += d * d;
    }
    // Equal pictures would divide by zero, so they get a fixed 99 dB. For comparison, an error of
    // 1 in each byte gives 10 * log10(65025), about 48.1 dB.
    if (se == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * lumaBytes / se);
}

struct H261Header {
    int sbit, ebit, i, v, gobn, mbap, quant, hmvd, vmvd;
};

// Splits the four header bytes, highest bit first, into fields of 3, 3, 1, 1, 4, 5, 5, 5 and 5
// bits. The motion vector fields stay unsigned, so a coded -1 reads as 31.
inline H261Header ParseH261Header(const uint8_t* h) {
    // The first byte is widened before the shift, because a value of 128 or more would not fit a
    // signed int after moving up 24 bits.
    const uint32_t w = (static_cast<uint32_t>(h[0]) << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
    return {static_cast<int>(w >> 29),        static_cast<int>((w >> 26) & 7),  static_cast<int>((w >> 25) & 1),
            static_cast<int>((w >> 24) & 1),  static_cast<int>((w >> 20) & 15), static_cast<int>((w >> 15) & 31),
            static_cast<int>((w >> 10) & 31), static_cast<int>((w >> 5) & 31),  static_cast<int>(w & 31)};
}

// A string of '0' and '1'.
class BitString {
public:
    // Adds the bits from sbit up to the last ebit ones, highest bit of a byte first. Two bytes
    // with sbit 3 and ebit 2 add bits 3 to 13, which is 11 bits. The subtraction is unsigned, so
    // ebit must not exceed length * 8.
    void Append(const uint8_t* bytes, size_t length, int sbit, int ebit) {
        const size_t end = length * 8 - static_cast<size_t>(ebit);
        for (size_t b = static_cast<size_t>(sbit); b < end; ++b)
            m_bits += ((bytes[b / 8] >> (7 - b % 8)) & 1) ? '1' : '0';
    }
    // Other characters are skipped, so a pattern may be written with spaces between its groups.
    void Append(const std::string& bits) {
        for (char c : bits)
            if (c == '0' || c == '1') m_bits += c;
    }
    const std::string& Bits() const { return m_bits; }
    // Bytes, the last one padded with zero bits.
    std::vector<uint8_t> Bytes() const {
        // Rounds up to whole bytes: "101" gives the single byte 0xA0.
        std::vector<uint8_t> out((m_bits.size() + 7) / 8, 0);
        for (size_t i = 0; i < m_bits.size(); ++i)
            if (m_bits[i] == '1') out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        return out;
    }

private:
    std::string m_bits;
};

// The bits of a packet list joined as the receiver does (SBIT and EBIT honoured).
inline std::string JoinH261(const H261Packet* list) {
    BitString s;
    for (const H261Packet* p = list; p; p = p->next) {
        H261Header h = ParseH261Header(p->header);
        // A byte divided between two packets is sent in both. With EBIT 3 the first packet gives
        // its upper 5 bits, and with SBIT 5 the next gives the lower 3, so no bit is lost or
        // doubled.
        s.Append(p->data, p->length, h.sbit, h.ebit);
    }
    return s.Bits();
}

// The low n bits, highest first: 5 in 4 bits is "0101". Higher bits of the value are dropped, and
// n can be at most 32.
inline std::string BinaryOf(uint32_t value, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; --i) s += ((value >> i) & 1) ? '1' : '0';
    return s;
}

}  // namespace videotest

#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/media/CMediaSink.h"
#include "liveencoder/config/CVideoProfile.h"
#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/video/YuvFrameDescriptor.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

namespace videotest {

// A video profile at its defaults with the given encoder, encoding, size and rate.
inline std::unique_ptr<CVideoProfile> NewVideoProfile(const char* encoder, const char* encoding, int width, int height,
                                                      float rate, int kbps = 256) {
    auto profile = std::make_unique<CVideoProfile>("video", nullptr);
    profile->LoadVariables();
    profile->ReadConfig(false);
    profile->SetName("test");
    // Set after the defaults and the configuration are read, so that those steps cannot overwrite
    // the values asked for.
    profile->SetStringValue(VideoVar::videoEncoder, encoder);
    profile->SetStringValue(VideoVar::videoEncoding, encoding);
    profile->SetIntegerValue(VideoVar::videoWidth, width);
    profile->SetIntegerValue(VideoVar::videoHeight, height);
    profile->SetFloatValue(VideoVar::videoFrameRate, rate);
    profile->SetIntegerValue(VideoVar::videoBitRate, kbps);
    // The sizes and the profile level are derived from the values above, so these two calls have
    // to come last.
    profile->UpdateSizes();
    profile->UpdateProfileLevel();
    return profile;
}

// A FRAME_TYPE_YUV420P frame: the descriptor, then Y, U and V with the given strides (padding
// bytes 0xEE). `fill` gives each Y pixel; U and V are 128 + x - y.
inline CMediaFrame* NewYuvFrame(int width, int height, uint64_t timestamp, int yStride = 0, int uvStride = 0,
                                const std::function<uint8_t(int x, int y)>& fill = nullptr, uint8_t keyRequest = 0) {
    // A stride of 0 means no padding: a width of 176 gives strides of 176 and 88.
    if (!yStride) yStride = width;
    if (!uvStride) uvStride = yStride / 2;
    const size_t ySize = static_cast<size_t>(yStride) * height, uvSize = static_cast<size_t>(uvStride) * height / 2;
    const size_t total = sizeof(YuvFrameDescriptor) + ySize + 2 * uvSize;
    auto* block = static_cast<uint8_t*>(std::malloc(total));
    // Fills the padding with a value that stands out if an encoder reads past the picture width.
    std::memset(block, 0xEE, total);
    YuvFrameDescriptor d;
    // The plane pointers are absolute addresses inside this block, so a copy of the descriptor in
    // another block still points here.
    d.yPlane = block + sizeof d;
    d.uPlane = d.yPlane + ySize;
    d.vPlane = d.uPlane + uvSize;
    d.width = static_cast<uint32_t>(width);
    d.height = static_cast<uint32_t>(height);
    d.yStride = static_cast<uint16_t>(yStride);
    d.uvStride = static_cast<uint16_t>(uvStride);
    d.keyFrameRequest = keyRequest;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            d.yPlane[static_cast<size_t>(y) * yStride + x] = fill ? fill(x, y) : static_cast<uint8_t>(x + 3 * y);
    for (int y = 0; y < height / 2; ++y)
        for (int x = 0; x < width / 2; ++x) {
            d.uPlane[static_cast<size_t>(y) * uvStride + x] = static_cast<uint8_t>(128 + x - y);
            // V runs against U, as 128 - x + y, so exchanged chroma planes are noticed: at x = 3,
            // y = 1 U is 130 and V is 126.
            d.vPlane[static_cast<size_t>(y) * uvStride + x] = static_cast<uint8_t>(128 - x + y);
        }
    std::memcpy(block, &d, sizeof d);
    // The frame takes over the malloc'd block. The caller gives up its hold with
    // ReleaseMediaFrame.
    return new CMediaFrame(FRAME_TYPE_YUV420P, block, static_cast<uint32_t>(total), timestamp);
}

// What a sink was sent, copied out of each frame by a hook on the sink's thread.
struct SentFrame {
    uint16_t type;
    uint32_t length;
    uint64_t timestamp, duration, presentation;
    uint32_t durationScale;
    std::vector<uint8_t> bytes;  // filled by the hook
};

class CapturingSink : public CMediaSink {
public:
    using Hook = std::function<void(const CMediaFrame&, SentFrame&)>;
    explicit CapturingSink(Hook hook = nullptr) : m_hook(std::move(hook)) {}
    // The thread uses the hook, the mutex and the list, so it must end before they are destroyed.
    ~CapturingSink() override { StopNodeThread(); }
    // Returns a copy made under the lock, so it can be polled while the sink's thread is still
    // adding frames.
    std::vector<SentFrame> Frames() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames;
    }

protected:
    void ThreadMain() override {
        RunNodeLoop([this](MediaNodeMessage& message) {
            if (message.type != MEDIA_MSG_FRAME) return;
            const auto& f = *static_cast<CMediaFrame*>(message.data);
            SentFrame s{f.GetType(),
                        f.GetDataLength(),
                        f.GetTimestamp(),
                        f.GetDuration(),
                        f.GetPresentationTime(),
                        f.GetDurationScale(),
                        {}};
            // Runs before the lock is taken, so a slow hook does not hold up Frames(). It is the
            // place to copy the payload, since the list keeps no reference to the frame.
            if (m_hook) m_hook(f, s);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_frames.push_back(std::move(s));
        });
    }

private:
    Hook m_hook;
    std::mutex m_mutex;
    std::vector<SentFrame> m_frames;
};

}  // namespace videotest
