#pragma once
// Real bit streams for the MP4 tests, made at test time by ffmpeg (video, AAC) and by the AMR-NB
// encoder library, cut into frames here.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <opencore-amrnb/interf_enc.h>

namespace mp4test {

inline std::string Run(const std::string& cmd) {
    std::string out;
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

inline std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The recorder tool, and what the peers and our box lister say of a file.
inline const std::string kLiveRecord = std::string(ORV_BINARY_DIR) + "/bin/live-record";
inline std::string Boxes(const std::string& file) {
    return Run("python3 " + std::string(ORV_SOURCE_DIR) + "/liveencoder/tests/mp4_boxes.py '" + file + "' 2>&1");
}
inline std::string Probe(const std::string& file, const std::string& what) {
    return Run("ffprobe -v error -count_frames -show_entries " + what + " -of csv=p=0 '" + file + "' 2>&1");
}
inline std::string DecodeErrors(const std::string& file) { return Run("ffmpeg -v error -i '" + file + "' -f null - 2>&1"); }
// The md5 of every video and audio stream's packets.
inline std::string StreamsMd5(const std::string& file) {
    return Run("ffmpeg -v error -i '" + file + "' -map 0:v -map 0:a -c copy -f md5 - 2>&1");
}

using Frame = std::vector<uint8_t>;

// Encoded video of `frames` pictures, 176x144 at 25 fps, as one elementary stream.
inline std::vector<uint8_t> EncodeVideo(const std::string& codecArgs, const std::string& format, int frames) {
    return Bytes(Run("ffmpeg -v error -f lavfi -i testsrc=size=176x144:rate=25 -frames:v " + std::to_string(frames) +
                     " " + codecArgs + " -f " + format + " - 2>/dev/null"));
}

// H.264 access units (split at access unit delimiters) as lists of NAL units without start codes.
inline std::vector<std::vector<Frame>> H264AccessUnits(int frames) {
    std::vector<uint8_t> s =
        EncodeVideo("-c:v libx264 -bf 0 -g 10 -x264-params aud=1 -pix_fmt yuv420p", "h264", frames);
    std::vector<Frame> nals;
    size_t i = 0, start = std::string::npos;
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && s[end - 1] == 0) --end;
                nals.emplace_back(s.begin() + static_cast<long>(start), s.begin() + static_cast<long>(end));
            }
            start = i + 3;
            i += 3;
        } else {
            ++i;
        }
    }
    if (start != std::string::npos) nals.emplace_back(s.begin() + static_cast<long>(start), s.end());
    std::vector<std::vector<Frame>> aus;
    for (Frame& n : nals) {
        if (n.empty()) continue;
        if ((n[0] & 0x1F) == 9) {
            aus.emplace_back();
            continue;
        }
        if (!aus.empty()) aus.back().push_back(n);
    }
    return aus;
}

// Frames of a stream split before each occurrence of a start pattern.
template <typename IsStart>
std::vector<Frame> Split(const std::vector<uint8_t>& s, IsStart isStart) {
    std::vector<Frame> out;
    size_t last = std::string::npos;
    for (size_t i = 0; i + 4 <= s.size(); ++i)
        if (isStart(&s[i])) {
            if (last != std::string::npos)
                out.emplace_back(s.begin() + static_cast<long>(last), s.begin() + static_cast<long>(i));
            last = i;
        }
    if (last != std::string::npos) out.emplace_back(s.begin() + static_cast<long>(last), s.end());
    return out;
}

inline std::vector<Frame> H263Frames(int frames) {
    return Split(EncodeVideo("-c:v h263 -g 10", "h263", frames),
                 [](const uint8_t* p) { return p[0] == 0 && p[1] == 0 && (p[2] & 0xFC) == 0x80; });
}

// MPEG-4 Visual: the configuration (VOS and VOL up to the first VOP) and the VOPs.
inline std::vector<Frame> Mpeg4Frames(int frames, Frame& config) {
    std::vector<uint8_t> s = EncodeVideo("-c:v mpeg4 -bf 0 -g 10", "m4v", frames);
    std::vector<Frame> vops =
        Split(s, [](const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xB6; });
    size_t first = 0;
    for (size_t i = 0; i + 4 <= s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 0xB6) {
            first = i;
            break;
        }
    config.assign(s.begin(), s.begin() + static_cast<long>(first));
    return vops;
}

// AAC-LC raw frames and their AudioSpecificConfig, from ADTS made by ffmpeg.
inline std::vector<Frame> AacFrames(double seconds, int rate, int channels, Frame& asc) {
    std::vector<uint8_t> s = Bytes(
        Run("ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) + " -t " +
            std::to_string(seconds) + " -ac " + std::to_string(channels) + " -c:a aac -b:a 64k -f adts - 2>/dev/null"));
    std::vector<Frame> out;
    size_t i = 0;
    while (i + 7 <= s.size() && s[i] == 0xFF && (s[i + 1] & 0xF0) == 0xF0) {
        size_t len = ((s[i + 3] & 3u) << 11) | (s[i + 4] << 3) | (s[i + 5] >> 5);
        size_t head = (s[i + 1] & 1) ? 7 : 9;
        if (len < head || i + len > s.size()) break;
        if (asc.empty()) {
            unsigned ot = (s[i + 2] >> 6) + 1, sri = (s[i + 2] >> 2) & 15, ch = ((s[i + 2] & 1) << 2) | (s[i + 3] >> 6);
            unsigned v = (ot << 11) | (sri << 7) | (ch << 3);
            asc = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        }
        out.emplace_back(s.begin() + static_cast<long>(i + head), s.begin() + static_cast<long>(i + len));
        i += len;
    }
    return out;
}

// AMR-NB frames (storage format: the frame header byte then speech bytes) in the given modes, in turn.
inline std::vector<Frame> AmrFrames(int count, const std::vector<Mode>& modes) {
    void* enc = Encoder_Interface_init(0);
    std::vector<Frame> out;
    short pcm[160];
    for (int f = 0; f < count; ++f) {
        for (int i = 0; i < 160; ++i)
            pcm[i] = static_cast<short>(8000 * std::sin((f * 160 + i) * 2 * M_PI * 440 / 8000));
        uint8_t buf[64];
        int n = Encoder_Interface_Encode(enc, modes[static_cast<size_t>(f) % modes.size()], pcm, buf, 0);
        out.emplace_back(buf, buf + (n > 0 ? n : 0));
    }
    Encoder_Interface_exit(enc);
    return out;
}

}  // namespace mp4test
