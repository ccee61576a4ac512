// Unpaced decoding speed of the file player beside ffmpeg's own on the same file and the same
// number of decoder threads: a 1280x720 H.264 + AAC file made by ffmpeg at run time.
//   bench_player_decode [seconds of media, default 60] [thread counts, default 1,4]
#include "sources/player/CAVCFilePlayer.h"
#include "engine/core/CMediaPacket.h"
#include "testsupport/TempDir.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {
// Seconds on a clock that never steps back; only differences between two calls mean anything.
double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Pictures a second of the player reading the whole file, and the picture count.
double PlayerRate(const std::string& file, int threads, long* pictures) {
    // A file that does not open gives a rate of 0 and leaves the picture count as the caller set
    // it.
    CAVCFilePlayer player;
    player.SetDecoderThreads(threads);
    if (player.Open(file.c_str()) != 0 || !player.OpenNextFile(0)) return 0.0;
    // Sized only after opening, because the frame size comes from the player, with kPadding bytes
    // of room beyond the picture.
    std::vector<uint8_t> picture(static_cast<size_t>(player.FrameSize()) + CMediaPacket::kPadding);
    std::vector<uint8_t> audio;
    int bytes = 0;
    double t = 0;
    long n = 0;
    const double start = Now();
    // Only a result of 1 counts as a picture; other non-zero results keep the loop going, and 0
    // ends it.
    for (int r; (r = player.ReadAndDecode(picture.data(), audio, &bytes, &t)) != 0;)
        if (r == 1) ++n;
    const double elapsed = Now() - start;
    *pictures = n;
    return elapsed > 0 ? n / elapsed : 0.0;
}

// Uses the picture count found by the player, so both rates divide the same number. The time
// covers the whole ffmpeg command, its start-up included.
double FfmpegRate(const std::string& file, int threads, long pictures) {
    const std::string cmd = "ffmpeg -nostdin -v error -threads " + std::to_string(threads) + " -i '" + file +
                            "' -pix_fmt yuv420p -f null - </dev/null";
    const double start = Now();
    if (std::system(cmd.c_str()) != 0) return 0.0;
    const double elapsed = Now() - start;
    return elapsed > 0 ? pictures / elapsed : 0.0;
}
}  // namespace

int main(int argc, char** argv) {
    // Zero, a negative number or text that is no number becomes 1 second.
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    std::vector<int> threadCounts;
    std::stringstream list(argc > 2 ? argv[2] : "1,4");
    // Entries that are not positive numbers are skipped: "1,x,4" runs with 1 and 4 threads.
    for (std::string item; std::getline(list, item, ',');)
        if (std::atoi(item.c_str()) > 0) threadCounts.push_back(std::atoi(item.c_str()));

    TempDir dir;
    const std::string file = dir.File("bench.mp4");
    const std::string make =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1280x720:r=25:d=" + std::to_string(seconds) +
        " -f lavfi -i sine=r=48000:d=" + std::to_string(seconds) + " -ac 2 -c:v libx264 -preset veryfast -c:a aac " +
        file + " </dev/null";
    std::printf("making %d s of 1280x720 H.264 + AAC\n", seconds);
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the file\n");
        return 1;
    }
    std::printf("%-8s %14s %14s %7s\n", "threads", "player pic/s", "ffmpeg pic/s", "ratio");
    // The player has to run first, as its picture count is an input to the ffmpeg rate.
    for (int threads : threadCounts) {
        long pictures = 0;
        const double ours = PlayerRate(file, threads, &pictures);
        const double peer = FfmpegRate(file, threads, pictures);
        // The ratio is the player's speed over ffmpeg's: 300 against 400 pictures a second prints
        // 0.75, and above 1 the player is faster. A failed ffmpeg run prints 0.
        std::printf("%-8d %14.1f %14.1f %7.2f   (%ld pictures)\n", threads, ours, peer, peer > 0 ? ours / peer : 0.0,
                    pictures);
    }
    return 0;
}
