// Records synthetic pictures and sound through the encoder-transmitter bridge, as the 3GP node
// drives it, with recording on and sending off:
//   live-record --video h263|h264|mpeg4 --audio amr|aac --seconds N [--no-latm] [--raw] [--hint-tracks]
//               [--optimize] [--status 0|1|2] [--marker] [--debug] OUT
//   live-record --hint FILE [--no-latm] [--optimize]      adds RTP hint tracks to a recording
// OUT is written relative to its own folder (the recorder takes relative names only). --raw records
// the raw frames (the raw recorder) instead of the encoded ones. --optimize implies hint tracks.
// --marker records a dark picture that flashes white at every whole second and a 1 kHz burst of
// 0.1 s at every whole second, to see sound against picture in a player.
// Prints the file written; exits 1 when the recording or the hinting failed (the line before says why).
// --hint changes the file only when every media track gets its hint track.
#include "liveencoder/flow/CAVMediaFlow.h"
#include "liveencoder/audio/CAudioEncoder.h"
#include "liveencoder/config/CAudioProfile.h"
#include "liveencoder/node/CEncoderTransmitter3gp.h"
#include "liveencoder/config/CMainConfig.h"
#include "liveencoder/config/CMediaStream.h"
#include "liveencoder/config/CMediaStreamList.h"
#include "liveencoder/record/CMp4Recorder.h"
#include "liveencoder/video/CVideoEncoder.h"
#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/video/GenerateEsConfig.h"
#include "liveencoder/base/LiveLog.h"
#include "liveencoder/lib/avhint/HintTrackWriters.h"
#include "liveencoder/lib/mp4/Mp4.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    std::string video = "h263", audio = "amr";
    double seconds = 2;
    bool latm = true, raw = false, hintTracks = false, optimize = false, marker = false;
    int status = 1;
    std::string out, hint;
};

const char kUsage[] =
    "usage: live-record --video h263|h264|mpeg4 --audio amr|aac --seconds N [--no-latm] [--raw]\n"
    "                   [--hint-tracks] [--optimize] [--status 0|1|2] [--marker] [--debug] OUT\n"
    "       live-record --hint FILE [--no-latm] [--optimize]\n";

int Usage(const std::string& problem) {
    std::fprintf(stderr, "live-record: %s\n%s", problem.c_str(), kUsage);
    return 2;
}

// Empty when the options are good, else what is wrong with them.
std::string Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const bool takesValue =
            a == "--video" || a == "--audio" || a == "--seconds" || a == "--status" || a == "--hint";
        if (takesValue && i + 1 >= argc) return "option " + a + " needs a value";
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--video" && (v = value()))
            o.video = v;
        else if (a == "--audio" && (v = value()))
            o.audio = v;
        else if (a == "--seconds" && (v = value())) {
            char* end = nullptr;
            o.seconds = std::strtod(v, &end);
            if (end == v || *end || !(o.seconds > 0 && o.seconds <= 3600))
                return std::string("--seconds ") + v + ": give a number of seconds above 0, at most 3600";
        } else if (a == "--status" && (v = value())) {
            if (std::strcmp(v, "0") && std::strcmp(v, "1") && std::strcmp(v, "2"))
                return std::string("--status ") + v + ": give 0, 1 or 2";
            o.status = std::atoi(v);
        } else if (a == "--hint" && (v = value()))
            o.hint = v;
        else if (a == "--no-latm")
            o.latm = false;
        else if (a == "--raw")
            o.raw = true;
        else if (a == "--hint-tracks")
            o.hintTracks = true;
        else if (a == "--optimize")
            o.optimize = true;
        else if (a == "--marker")
            o.marker = true;
        else if (a == "--debug")
            SetLogDebug(true);
        else if (!a.empty() && a[0] != '-' && o.out.empty())
            o.out = a;
        else if (!a.empty() && a[0] != '-')
            return "one file only: " + a;
        else
            return "unknown option " + a;
    }
    if (!o.hint.empty()) return o.out.empty() ? "" : "--hint takes no other file: " + o.out;
    if (o.out.empty()) return "no file to record to";
    if (o.video != "h263" && o.video != "h264" && o.video != "mpeg4")
        return "--video " + o.video + ": give h263, h264 or mpeg4";
    if (o.audio != "amr" && o.audio != "aac") return "--audio " + o.audio + ": give amr or aac";
    return "";
}

// What a track holds, by its sample entry and the object type of its decoder configuration.
std::string CodecName(const std::string& format, uint8_t object) {
    if (format == "avc1") return "H.264";
    if (format == "s263") return "H.263";
    if (format == "samr") return "AMR";
    if (format == "sawb") return "AMR-WB";
    if (format != "mp4a" && format != "mp4v") return "a codec of its own";
    switch (object) {
    case MP4_MPEG4_VIDEO_TYPE:
        return "MPEG-4 video";
    case MP4_MPEG4_AUDIO_TYPE:
        return "MPEG-4 audio (AAC)";
    case 0x66:
    case 0x67:
    case 0x68:
        return "MPEG-2 AAC";
    case MP4_MPEG1_AUDIO_TYPE:
        return "MPEG-1 audio";
    case MP4_MPEG2_AUDIO_TYPE:
        return "MPEG-2 audio";
    case MP4_MPEG1_VIDEO_TYPE:
        return "MPEG-1 video";
    case 0x60:
    case 0x61:
    case 0x62:
    case 0x63:
    case 0x64:
    case 0x65:
        return "MPEG-2 video";
    case 0x6C:
        return "JPEG";
    case MP4_PCM16_BIG_ENDIAN_AUDIO_TYPE:
        return "16-bit PCM";
    default: {
        char text[40];
        std::snprintf(text, sizeof text, "object type 0x%02x", object);
        return text;
    }
    }
}

// Hints every media track of a finished recording, choosing the writer by the track's format. The
// file is written only when every media track without hint track gets one.
int HintFile(const Options& o) {
    MP4FileHandle f = MP4Modify(o.hint);
    if (!f) return 1;  // the layer has said why
    std::vector<MP4TrackId> media, hinted;
    for (uint32_t i = 0; i < MP4GetNumberOfTracks(f); ++i) {
        MP4TrackId id = MP4FindTrackId(f, i);
        if (MP4GetTrackType(f, id) != "hint")
            media.push_back(id);
        else if (MP4TrackId ref = MP4GetHintTrackReference(f, id))
            hinted.push_back(ref);
    }
    int made = 0, failed = 0, already = 0;
    for (MP4TrackId id : media) {
        if (std::find(hinted.begin(), hinted.end(), id) != hinted.end()) {
            std::fprintf(stderr, "live-record: track %u of %s already has a hint track; none added\n", id,
                         o.hint.c_str());
            ++already;
            continue;
        }
        const std::string format = MP4GetTrackMediaDataName(f, id);
        const uint8_t object = MP4GetTrackEsdsObjectTypeId(f, id);
        bool ok = false;
        if (format == "s263")
            ok = H263Hinter(f, id, 1460);
        else if (format == "avc1")
            ok = H264Hinter(f, id, 1460);
        else if (format == "samr" || format == "sawb")
            ok = AmrHinter(f, id, 1460);
        else if (format == "mp4v" && object == MP4_MPEG4_VIDEO_TYPE)
            ok = Mpeg4VideoHinter(f, id, 1460);
        else if (format == "mp4a" && object == MP4_MPEG4_AUDIO_TYPE)
            ok = o.latm ? LatmHinter(f, id, 1460) : IsmaHinter(f, id, 1460);
        else if (format == "mp4a" && object == MP4_PCM16_BIG_ENDIAN_AUDIO_TYPE)
            ok = L16Hinter(f, id, 1460);
        else if (format == "mp4a" && (object == MP4_MPEG1_AUDIO_TYPE || object == MP4_MPEG2_AUDIO_TYPE))
            ok = MpegAudioHinter(f, id, 1460);
        else if (format == "mp4v" && (object == MP4_MPEG1_VIDEO_TYPE || (object >= 0x60 && object <= 0x65)))
            ok = Mpeg12VideoHinter(f, id, 1460);
        if (ok) {
            ++made;
        } else {
            std::fprintf(stderr, "live-record: no hint track for track %u (%s, %s)\n", id, format.c_str(),
                         CodecName(format, object).c_str());
            ++failed;
        }
    }
    if (failed || !made) {
        MP4Discard(f);
        if (failed) {
            std::fprintf(stderr, "live-record: %s is left as it was\n", o.hint.c_str());
            return 1;
        }
        std::printf("%s: 0 hint tracks\n", o.hint.c_str());
        return already ? 0 : 1;
    }
    if (!MP4Close(f)) return 1;  // the layer has said why; the file is as it was
    if (o.optimize && !MP4Optimize(o.hint)) return 1;
    std::printf("%s: %d hint tracks\n", o.hint.c_str(), made);
    return 0;
}

// Waits (bounded) until the node's queue is empty, so that a start frame is taken before others come.
void WaitIdle(CMediaNode* node) {
    for (int i = 0; node && i < 2000 && node->QueuedCount() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int Record(const Options& o) {
    const bool aac = o.audio == "aac";
    const int width = 176, height = 144, fps = 25;
    const int rate = aac ? 44100 : 8000, channels = 1;
    const int videoCodec = o.video == "h263" ? 2 : o.video == "mpeg4" ? 3 : 4;
    RegisterVideoProfileEncoderSteps();
    CEncoderTransmitter3gp* bridge = CreateEncoderTransmitter3gp();
    if (InitEncoderTransmitter3gp(bridge, true, true, channels, rate, aac ? 64000.0f : 12200.0f, "127.0.0.1", 40000,
                                  "127.0.0.1", 40002, width, height, 256.0f, static_cast<float>(fps), videoCodec,
                                  aac ? 2 : 1, nullptr) < 0) {
        std::fprintf(stderr, "live-record: %s\n", bridge->GetError().c_str());
        DeleteEncoderTransmitter3gp(bridge);
        return 1;
    }
    CMainConfig* main = bridge->GetMainSet();
    CMediaStream* stream = bridge->GetFlow()->GetStreamList()->GetFirstStream();
    if (!o.latm && stream->GetAudioProfile()) stream->GetAudioProfile()->SetBoolValue(AudioVar::rtpRFC3016, false);
    stream->SetBoolValue(StreamVar::transmitEnabled, false);
    stream->SetBoolValue(StreamVar::recordEnabled, !o.raw);
    stream->SetStringValue(StreamVar::recordFile, o.out.c_str());
    main->SetBoolValue(MainVar::recordRawInMp4, o.raw);
    main->SetStringValue(MainVar::recordRawMp4File, o.out.c_str());
    main->SetBoolValue(MainVar::recordMp4HintTracks, o.hintTracks || o.optimize);
    main->SetBoolValue(MainVar::recordMp4Optimize, o.optimize);
    main->SetIntegerValue(MainVar::recordMp4FileStatus, o.status);
    if (bridge->Start() < 0) {
        std::fprintf(stderr, "live-record: %s\n", bridge->GetError().c_str());
        DeleteEncoderTransmitter3gp(bridge);
        return 1;
    }
    CAVMediaFlow* flow = bridge->GetFlow();
    CMediaNode* recorder = o.raw ? static_cast<CMediaNode*>(flow->GetRawRecorder()) : stream->m_recorder;
    CMediaNode* audioEncoder = flow->GetAudioEncoders();
    CMediaNode* videoEncoder = flow->GetVideoEncoders();

    std::vector<uint8_t> picture(static_cast<size_t>(width * height * 3 / 2));
    const int chunk = rate / 50;  // 20 ms of sound per buffer
    std::vector<int16_t> pcm(static_cast<size_t>(chunk * channels));
    const long pictures = std::lround(o.seconds * fps);
    const long chunks = std::lround(o.seconds * 50);
    long sample = 0;
    auto feedAudio = [&](long index) {
        for (int i = 0; i < chunk; ++i, ++sample) {
            const bool quiet = o.marker && sample % rate >= rate / 10;
            const double tone = o.marker ? 1000.0 : 440.0;
            pcm[static_cast<size_t>(i)] =
                quiet ? 0 : static_cast<int16_t>(8000 * std::sin(2 * M_PI * tone * static_cast<double>(sample) / rate));
        }
        bridge->ForwardAudio(pcm.data(), static_cast<int>(pcm.size() * 2), static_cast<double>(index) / 50);
    };
    // Sound leads by 0.2 s so that the recorder has started the audio before the first (key) picture.
    long nextChunk = 0;
    for (; nextChunk < 10 && nextChunk < chunks; ++nextChunk) feedAudio(nextChunk);
    WaitIdle(audioEncoder);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    WaitIdle(recorder);
    for (long p = 0; p < pictures; ++p) {
        const int shift = static_cast<int>(p * 3);
        if (o.marker) {
            std::fill(picture.begin(), picture.begin() + width * height, p % fps == 0 ? 235 : 32);
            std::fill(picture.begin() + width * height, picture.end(), 128);
        } else {
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    picture[static_cast<size_t>(y * width + x)] = static_cast<uint8_t>((x + y + shift) & 0xFF);
            for (int i = 0; i < width * height / 2; ++i)
                picture[static_cast<size_t>(width * height + i)] =
                    static_cast<uint8_t>(128 + ((i / width + shift) & 31));
        }
        bridge->ForwardVideo(picture.data(), static_cast<int>(picture.size()), static_cast<double>(p) / fps);
        const long until = (p + 1) * 50 / fps + 10;
        for (; nextChunk < until && nextChunk < chunks; ++nextChunk) feedAudio(nextChunk);
        // keep the queues short
        for (int i = 0; i < 5000 && videoEncoder && videoEncoder->QueuedCount() > 8; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (; nextChunk < chunks; ++nextChunk) feedAudio(nextChunk);
    // An encoder drops what is still queued at its stop: let the queues run empty first, as in real time.
    WaitIdle(videoEncoder);
    WaitIdle(audioEncoder);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    WaitIdle(videoEncoder);
    WaitIdle(audioEncoder);
    CMp4Recorder* rec = o.raw ? flow->GetRawRecorder() : stream->m_recorder;
    const std::string file = rec->GetFileName();
    bridge->StopFlow();  // the recorders complete their files and are gone
    const std::string failure = flow->GetRecordFailure();
    DeleteEncoderTransmitter3gp(bridge);
    if (!failure.empty()) return 1;  // the recorder has said why
    if (file.empty() || access(file.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "live-record: nothing recorded\n");
        return 1;
    }
    std::printf("%s\n", file.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    // the file written goes to standard output; the lines that say what went wrong to standard error
    SetLogOutput(stderr);
    Options o;
    const std::string problem = Parse(argc, argv, o);
    if (!problem.empty()) return Usage(problem);
    if (!o.hint.empty()) return HintFile(o);
    // The recorder takes relative names: record beside OUT, from its folder.
    const size_t slash = o.out.rfind('/');
    if (slash != std::string::npos) {
        const std::string folder = slash == 0 ? "/" : o.out.substr(0, slash);
        if (chdir(folder.c_str()) != 0) {
            std::fprintf(stderr, "live-record: can't enter %s\n", folder.c_str());
            return 1;
        }
        o.out = o.out.substr(slash + 1);
    }
    return Record(o);
}
