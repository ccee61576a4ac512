// CPU of our MP4 layer writing and hinting a recording of H.264 + AAC (10 minutes unless given),
// beside ffmpeg remuxing the same file to MP4 (-c copy) in the same run. ffmpeg's writing is its
// remux of the whole file less its remux of the 10 s clip (its start-up and the clip taken out);
// its hinting is its remux with -movflags +rtphint less the same remux without. The runs take
// turns (3 unless given); min / median / max.
//   bench_mp4_write [--turns N] [seconds]
// The media are a 10 s clip encoded by ffmpeg (640x360 at 25 fps, AAC 44100 Hz), repeated.
#include "bench/BenchFair.h"
#include "liveencoder/lib/avhint/HintTrackWriters.h"
#include "liveencoder/lib/mp4/Mp4.h"
#include "testsupport/TempDir.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

uint64_t FileSize(const std::string& name) {
    struct stat st;
    return stat(name.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

struct Track {
    MP4TrackId id = 0;
    std::vector<std::vector<uint8_t>> samples;
    std::vector<MP4Duration> durations;
    std::vector<bool> sync;
};

bool ReadTrack(MP4FileHandle f, MP4TrackId id, Track& t) {
    t.id = id;
    for (MP4SampleId s = 1; s <= MP4GetTrackNumberOfSamples(f, id); ++s) {
        std::vector<uint8_t> b;
        MP4Duration d = 0;
        bool sync = false;
        if (!MP4ReadSample(f, id, s, b, nullptr, &d, nullptr, &sync)) return false;
        t.samples.push_back(std::move(b));
        t.durations.push_back(d);
        t.sync.push_back(sync);
    }
    return !t.samples.empty();
}

// Writes the clip repeats times into name, interleaved in half-second steps as a recorder would,
// then hints both tracks as the recorder does at its stop; the CPU seconds of each part. A copy
// of the file before hinting is left beside it (name + ".written").
bool WriteAndHint(const std::string& ours, Track& video, Track& audio, const std::vector<std::vector<uint8_t>>& sps,
                  const std::vector<std::vector<uint8_t>>& pps, const std::vector<uint8_t>& asc, uint32_t videoScale,
                  uint32_t audioScale, int repeats, double& writeSeconds, double& hintSeconds) {
    double start = bench_fair::ProcessCpu();
    MP4FileHandle f = MP4CreateEx(ours, 0, true, true, nullptr, 0, nullptr, 0);
    if (!f) return false;
    MP4SetTimeScale(f, 90000);
    MP4TrackId v =
        MP4AddH264VideoTrack(f, videoScale, MP4_INVALID_DURATION, 640, 360, sps[0][1], sps[0][2], sps[0][3], 3);
    for (auto& s : sps) MP4AddH264SequenceParameterSet(f, v, s.data(), static_cast<uint16_t>(s.size()));
    for (auto& p : pps) MP4AddH264PictureParameterSet(f, v, p.data(), static_cast<uint16_t>(p.size()));
    MP4TrackId a = MP4AddAudioTrack(f, audioScale, MP4_INVALID_DURATION, MP4_MPEG4_AUDIO_TYPE);
    MP4SetTrackESConfiguration(f, a, asc.data(), static_cast<uint32_t>(asc.size()));
    uint64_t videoTime = 0, audioTime = 0;
    for (int r = 0; r < repeats; ++r) {
        size_t vi = 0, ai = 0;
        while (vi < video.samples.size() || ai < audio.samples.size()) {
            const bool takeVideo = ai >= audio.samples.size() ||
                                   (vi < video.samples.size() && videoTime * audioScale <= audioTime * videoScale);
            Track& t = takeVideo ? video : audio;
            size_t& i = takeVideo ? vi : ai;
            if (!MP4WriteSample(f, takeVideo ? v : a, t.samples[i].data(), static_cast<uint32_t>(t.samples[i].size()),
                                t.durations[i], 0, t.sync[i]))
                return false;
            (takeVideo ? videoTime : audioTime) += t.durations[i];
            ++i;
        }
    }
    if (!MP4Close(f)) return false;
    writeSeconds = bench_fair::ProcessCpu() - start;
    if (std::system(("cp '" + ours + "' '" + ours + ".written'").c_str()) != 0) return false;

    // hinting both tracks, as the recorder does at its stop
    start = bench_fair::ProcessCpu();
    MP4FileHandle h = MP4Modify(ours);
    if (!h || !H264Hinter(h, v, 1460) || !LatmHinter(h, a, 1460) || !MP4Close(h)) {
        std::fprintf(stderr, "hinting failed\n");
        return false;
    }
    hintSeconds = bench_fair::ProcessCpu() - start;

    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int turns = bench_fair::Turns(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 600;
    if (seconds < 10) {
        std::fprintf(stderr, "usage: %s [seconds, at least 10]\n", argv[0]);
        return 2;
    }
    TempDir dir;
    const std::string clip = dir.File("clip.mp4"), ours = dir.File("ours.mp4"), peer = dir.File("peer.mp4");
    const std::string written = ours + ".written";
    const std::string make =
        "ffmpeg -v error -f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i "
        "sine=frequency=440:sample_rate=44100 -t 10 -c:v libx264 -bf 0 -g 50 -b:v 800k "
        "-pix_fmt yuv420p -c:a aac -ac 1 -b:a 64k '" +
        clip + "'";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the clip\n");
        return 1;
    }
    MP4FileHandle in = MP4Read(clip);
    if (!in) return 1;
    Track video, audio;
    std::vector<std::vector<uint8_t>> sps, pps;
    std::vector<uint8_t> asc;
    uint32_t videoScale = 0, audioScale = 0;
    for (uint32_t i = 0; i < MP4GetNumberOfTracks(in); ++i) {
        MP4TrackId id = MP4FindTrackId(in, i);
        const std::string format = MP4GetTrackMediaDataName(in, id);
        if (format == "avc1") {
            ReadTrack(in, id, video);
            MP4GetTrackH264SeqPictHeaders(in, id, sps, pps);
            videoScale = MP4GetTrackTimeScale(in, id);
        } else if (format == "mp4a") {
            ReadTrack(in, id, audio);
            MP4GetTrackESConfiguration(in, id, asc);
            audioScale = MP4GetTrackTimeScale(in, id);
        }
    }
    MP4Close(in);
    if (video.samples.empty() || audio.samples.empty() || sps.empty() || pps.empty() || sps[0].size() < 4) {
        std::fprintf(stderr, "the clip lacks H.264 or AAC\n");
        return 1;
    }
    const int repeats = static_cast<int>(seconds / 10);

    const auto remux = [&](const std::string& from, bool hint) {
        std::vector<std::string> args = {"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", from, "-map", "0", "-c", "copy"};
        if (hint) args.insert(args.end(), {"-movflags", "+rtphint"});
        args.insert(args.end(), {"-f", "mp4", peer});
        return bench_fair::ChildCpu(args);
    };
    std::vector<double> oursWrite, oursHint, peerWrite, peerHint, bytesWritten;
    for (int turn = 0; turn < turns; ++turn) {
        double writeSeconds = 0, hintSeconds = 0;
        if (!WriteAndHint(ours, video, audio, sps, pps, asc, videoScale, audioScale, repeats, writeSeconds,
                          hintSeconds))
            return 1;
        // ffmpeg reads our file before hinting, as it was written
        const double clipCpu = remux(clip, false), fullCpu = remux(written, false), hintCpu = remux(written, true);
        if (clipCpu < 0 || fullCpu < 0 || hintCpu < 0) {
            std::fprintf(stderr, "ffmpeg could not remux our file\n");
            return 1;
        }
        const double media = repeats * 10.0;
        oursWrite.push_back(writeSeconds * 1000 / media);
        oursHint.push_back(hintSeconds * 1000 / media);
        peerWrite.push_back(std::max(0.0, fullCpu - clipCpu) * 1000 / (media - 10));
        peerHint.push_back(std::max(0.0, hintCpu - fullCpu) * 1000 / media);
    }
    std::printf("%.0f s of H.264+AAC, %.1f MB, %d runs each taking turns\n", repeats * 10.0,
                static_cast<double>(FileSize(written)) / 1e6, turns);
    std::printf("CPU ms per second of media     min / median / max\n");
    std::printf("write: ours                    %s\n", bench_fair::Text(bench_fair::SpreadOf(oursWrite)).c_str());
    std::printf("       ffmpeg -c copy          %s\n", bench_fair::Text(bench_fair::SpreadOf(peerWrite)).c_str());
    std::printf("       ratio                   %s\n",
                bench_fair::Text(bench_fair::RatioOf(oursWrite, peerWrite), "%.2f").c_str());
    std::printf("hint:  ours                    %s\n", bench_fair::Text(bench_fair::SpreadOf(oursHint)).c_str());
    std::printf("       ffmpeg -movflags rtphint %s\n", bench_fair::Text(bench_fair::SpreadOf(peerHint)).c_str());
    std::printf("       ratio                   %s\n",
                bench_fair::Text(bench_fair::RatioOf(oursHint, peerHint), "%.2f").c_str());
    return 0;
}
