// kbor-encode: codes raw YUV 4:2:0 frames with a Kelbo codec, the way the encoder nodes do.
//
//   kbor-encode --codec q30|q40 --size WxH --fps F --kbps K [--recon FILE] IN.yuv OUT
//
// OUT receives every packet as a 4-byte little-endian length followed by the packet; --recon
// FILE receives the codec's reference picture after every frame as three full-size planes
// (Y, U, V at 4:4:4, which the codec works in), not as 4:2:0 like the input.
#include "encoding/kelbo/KBOR_Q30_29.h"
#include "encoding/kelbo/KBOR_Q40_11.h"
#include "engine/base/ByteOrder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: kbor-encode --codec q30|q40 --size WxH --fps F --kbps K [--recon FILE] IN.yuv OUT\n"
    "  IN.yuv      raw YUV 4:2:0 frames (Y, U, V planes) of the given size\n"
    "  OUT         every packet behind a 4-byte little-endian length\n"
    "  --recon     the codec's reference picture after every frame, as YUV 4:4:4:\n"
    "              three full-size planes (Y, U, V), not 4:2:0 like the input\n";

// Returns the exit code 2, so main can report and leave in one statement. Failures after the
// arguments are accepted return 1 instead.
int Usage(const char* message) {
    if (message) std::fprintf(stderr, "kbor-encode: %s\n", message);
    std::fprintf(stderr, "%s", kUsage);
    return 2;
}

// Accepts the text only when all of it is a decimal number that fits: "12x" fails because end
// stops at the x, an empty text because end stays at its start. Negative numbers pass, so callers
// check the range they need. On failure value is untouched.
bool ParseInt(const char* text, int& value) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < -2147483647L || v > 2147483647L) return false;
    value = int(v);
    return true;
}

// Widens one 4:2:0 frame to three full-size planes: the luma plane unchanged, each chroma
// sample repeated over a 2x2 square.
void To444(const uint8_t* in, uint8_t* out, int w, int h) {
    // For 176x144 a plane has 25344 samples and a chroma plane of the input 88x72 = 6336. U is
    // then read at 25344 and V at 31680, and they are written at 25344 and 50688. The halves are
    // exact only for an even width and height.
    const size_t ps = size_t(w) * h;
    std::memcpy(out, in, ps);
    const uint8_t* chroma = in + ps;
    for (int plane = 0; plane < 2; ++plane) {
        const uint8_t* src = chroma + size_t(plane) * (w / 2) * (h / 2);
        uint8_t* dst = out + ps * (1 + plane);
        for (int r = 0; r < h / 2; ++r) {
            uint8_t* row = dst + size_t(2 * r) * w;
            const uint8_t* s = src + size_t(r) * (w / 2);
            // Fills the upper row of each pair; the memcpy then duplicates it into the row below.
            for (int c = 0; c < w / 2; ++c) row[2 * c] = row[2 * c + 1] = s[c];
            std::memcpy(row + w, row, size_t(w));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string codecName, recon;
    // Zero and -1 stand for "not given": the accepted ranges of --fps and --kbps exclude them, so
    // the check after the loop can tell. A missing --size leaves 0x0 for InitEncoder to judge.
    int width = 0, height = 0, kbps = -1;
    double fps = 0.0;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that comes last without its value fails its own branch and falls through to
        // the "--" test, which reports it as incomplete.
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::printf("%s", kUsage);
            return 0;
        }
        if (arg == "--codec" && hasValue) {
            codecName = argv[++i];
        } else if (arg == "--size" && hasValue) {
            const std::string size = argv[++i];
            const size_t x = size.find('x');
            if (x == std::string::npos || !ParseInt(size.substr(0, x).c_str(), width) ||
                !ParseInt(size.substr(x + 1).c_str(), height))
                return Usage("--size wants WxH, for instance 176x144");
        } else if (arg == "--fps" && hasValue) {
            char* end = nullptr;
            fps = std::strtod(argv[++i], &end);
            // The range is written as a negated "inside" test so that NaN, which strtod accepts,
            // is refused too.
            if (end == argv[i] || *end != '\0' || !(fps >= 1.0 && fps <= 1000.0))
                return Usage("--fps wants a frame rate from 1 to 1000");
        } else if (arg == "--kbps" && hasValue) {
            // The upper limit also keeps the later kbps * 1000 within an int: 2000000 gives
            // 2000000000.
            if (!ParseInt(argv[++i], kbps) || kbps <= 0 || kbps > 2000000)
                return Usage("--kbps wants a positive bit rate in kbit/s");
        } else if (arg == "--recon" && hasValue) {
            recon = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
            return Usage(("unknown or incomplete option " + arg).c_str());
        } else {
            files.push_back(arg);
        }
    }
    if (files.size() != 2) return Usage("wants one input and one output file");
    if (codecName != "q30" && codecName != "q40") return Usage("--codec wants q30 or q40");
    if (fps == 0.0 || kbps < 0) return Usage("--fps and --kbps are required");

    std::unique_ptr<KBOR_Codec> codec;
    if (codecName == "q30")
        codec = std::make_unique<KBOR_Q30_29>();
    else
        codec = std::make_unique<KBOR_Q40_11>();
    // Runs before the output files are opened, so a refused size truncates nothing.
    const int init = codec->InitEncoder(width, height, 0, 0);
    if (init != 0) {
        std::fprintf(stderr,
                     "kbor-encode: the codec refuses %dx%d (%d); width and height are multiples of 8 "
                     "from 16 to 4088\n",
                     width, height, init);
        return 1;
    }
    // Rates are rounded to whole frames, so 29.97 becomes 30, and kbit/s become bytes per second:
    // 256 gives 32000.
    codec->SetRateControl(int(fps + 0.5), kbps * 1000 / 8);

    // The input is opened before the output, so a mistyped input name doesn't empty an existing
    // OUT.
    std::ifstream in(files[0], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "kbor-encode: cannot open %s\n", files[0].c_str());
        return 1;
    }
    std::ofstream out(files[1], std::ios::binary | std::ios::trunc);
    if (!out) {
        std::fprintf(stderr, "kbor-encode: cannot create %s\n", files[1].c_str());
        return 1;
    }
    std::ofstream reconOut;
    if (!recon.empty()) {
        reconOut.open(recon, std::ios::binary | std::ios::trunc);
        if (!reconOut) {
            std::fprintf(stderr, "kbor-encode: cannot create %s\n", recon.c_str());
            return 1;
        }
    }

    const size_t ps = size_t(width) * height;
    std::vector<uint8_t> frame(ps * 3 / 2), planes(ps * 3);
    // EncodePicture is given no capacity, so the buffer must have the codec's stated maximum from
    // the start. It is reused for every frame.
    std::vector<char> packet(size_t(codec->GetMaxOutputSize()));
    KBOR_Picture picture;
    picture.width = uint16_t(width);
    picture.height = uint16_t(height);
    picture.format = 0;
    // The picture keeps this pointer for the whole run and To444 refills the same memory, so
    // planes must not be resized inside the loop.
    picture.planes = planes.data();
    long frames = 0;
    long long bytes = 0;
    for (;;) {
        in.read(reinterpret_cast<char*>(frame.data()), std::streamsize(frame.size()));
        // A short read sets the same stream flags as a clean end, so the byte count decides. At
        // 176x144 a frame is 38016 bytes: 0 means the input ended between frames, anything less
        // than 38016 is a cut frame, which is reported but doesn't change the exit code.
        const std::streamsize got = in.gcount();
        if (got == 0) break;
        if (size_t(got) < frame.size()) {
            std::fprintf(stderr, "kbor-encode: %s ends with a partial frame of %lld bytes, not coded\n",
                         files[0].c_str(), (long long)got);
            break;
        }
        To444(frame.data(), planes.data(), width, height);
        // A negative result is an error and ends the run. Zero is not: it would be written as a
        // bare length of 0, so OUT keeps one entry per coded frame.
        const int n = codec->EncodePicture(packet.data(), &picture, nullptr);
        if (n < 0) {
            std::fprintf(stderr, "kbor-encode: frame %ld could not be coded (%d)\n", frames, n);
            return 1;
        }
        uint8_t length[4];
        PutLE32(length, uint32_t(n));
        out.write(reinterpret_cast<const char*>(length), 4);
        out.write(packet.data(), n);
        if (reconOut.is_open()) {
            // Asked for again after each frame, before the next EncodePicture call, so that the
            // picture written belongs to the packet just coded.
            const KBOR_Picture* ref = codec->GetReferencePicture();
            reconOut.write(reinterpret_cast<const char*>(ref->planes), std::streamsize(ps * 3));
        }
        ++frames;
        bytes += n;
    }
    // Writes in the loop aren't checked one by one. A stream's error state persists, and the flush
    // brings out failures of data still buffered, so one test here covers them all.
    out.flush();
    if (!out || (reconOut.is_open() && !reconOut.flush())) {
        std::fprintf(stderr, "kbor-encode: writing the output failed\n");
        return 1;
    }
    const KBOR_Codec::Counters& c = codec->GetCounters();
    std::fprintf(stderr, "kbor-encode: %ld frames (%d key, %d delta, %d skipped), %lld bytes\n", frames, c.keyFrames,
                 c.deltaFrames, c.skippedFrames, bytes);
    return 0;
}
