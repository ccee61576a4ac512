// Our MP4 layer writing and hinting a recording of H.264 + AAC (10 minutes unless given), beside
// ffmpeg remuxing the same file to MP4 (-c copy) in the same run:
//   bench_mp4_write [seconds]
// The media are a 10 s clip encoded by ffmpeg (640x360 at 25 fps, AAC 44100 Hz), repeated.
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

double Seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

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

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 600;
    if (seconds < 10) {
        std::fprintf(stderr, "usage: %s [seconds, at least 10]\n", argv[0]);
        return 2;
    }
    TempDir dir;
    const std::string clip = dir.File("clip.mp4"), ours = dir.File("ours.mp4"), peer = dir.File("peer.mp4");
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

    // writing, interleaved in half-second steps as a recorder would
    auto start = std::chrono::steady_clock::now();
    MP4FileHandle f = MP4CreateEx(ours, 0, true, true, nullptr, 0, nullptr, 0);
    if (!f) return 1;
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
                return 1;
            (takeVideo ? videoTime : audioTime) += t.durations[i];
            ++i;
        }
    }
    if (!MP4Close(f)) return 1;
    const double writeSeconds = Seconds(start);
    const double bytes = static_cast<double>(FileSize(ours));

    // the peer: ffmpeg copying the same streams into a new MP4 file
    start = std::chrono::steady_clock::now();
    const std::string remux = "ffmpeg -v error -y -i '" + ours + "' -map 0 -c copy -f mp4 '" + peer + "'";
    if (std::system(remux.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not remux our file\n");
        return 1;
    }
    const double peerSeconds = Seconds(start);
    const double peerBytes = static_cast<double>(FileSize(peer));

    // hinting both tracks, as the recorder does at its stop
    start = std::chrono::steady_clock::now();
    MP4FileHandle h = MP4Modify(ours);
    if (!h || !H264Hinter(h, v, 1460) || !LatmHinter(h, a, 1460) || !MP4Close(h)) {
        std::fprintf(stderr, "hinting failed\n");
        return 1;
    }
    const double hintSeconds = Seconds(start);

    const double oursRate = bytes / 1e6 / writeSeconds, peerRate = peerBytes / 1e6 / peerSeconds;
    std::printf("%.0f s of H.264+AAC, %.1f MB\n", repeats * 10.0, bytes / 1e6);
    std::printf("write:  ours %8.1f MB/s   ffmpeg -c copy %8.1f MB/s   ratio %.2f\n", oursRate, peerRate,
                oursRate / peerRate);
    std::printf("hint:   ours %8.2f s      ffmpeg -c copy %8.2f s      ratio %.2f\n", hintSeconds, peerSeconds,
                hintSeconds / peerSeconds);
    return 0;
}
