// Sends an elementary stream as RTP to one destination, paced in real time, after writing the
// SDP a receiver needs. A test driver for the RTP library:
//   orv-rtp-send --to ADDR:PORT [--rtcp PORT] --sdp FILE [--seconds N] [--start-delay S]
//                [--payload-size N] [--fast] --es FILE --format h264|h263|mpeg4|mpeg2|pcmu|pcma [--fps F]
//   or, through a live video encoder: --yuv FILE --in-size WxH --video h264|mpeg4|h263|h261|mpeg2
//                --size WxH --fps F --kbps K [--es-out FILE] [--no-rtp]
// The stream goes through the live encoder's RTP transmitter, as from an encoder. An input is
// one function that fills an RtpInput (the SDP media and the transmitter's encoding) and then
// hands frames to the transmitter: ReadElementaryStream + FeedElementaryStream here; a live
// encoder input would instead add the transmitter as its encoder's sink and feed raw frames.
#include "engine/base/Clock.h"
#include "liveencoder/video/H261Packets.h"
#include "liveencoder/video/LiveVideoFileInput.h"
#include "liveencoder/audio/CPcmAudioInput.h"
#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/lib/rtp/CAudioRtpTransmitter.h"
#include "liveencoder/lib/rtp/CVideoRtpTransmitter.h"
#include "liveencoder/lib/rtp/RtpSession.h"
#include "liveencoder/lib/rtp/RtpVideoPacketisers.h"
#include "liveencoder/lib/sdp/SdpKit.h"

extern "C" {
#include <libavutil/base64.h>
#include <libavutil/log.h>
}

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One encoded frame of an elementary stream: its bytes, for H.264 its NAL table, and its time
// in µs from the start of the stream.
struct RtpInputFrame {
    std::vector<uint8_t> bytes;
    std::vector<H264NalUnit> nals;         // H.264 only; offsets into bytes
    std::vector<EncodedVideoPacket> h261;  // H.261 only: the packets
    uint64_t timeUs = 0;
};

// What the sender needs of an input: the transmitter's encoding and the SDP media; an
// elementary stream also keeps its frames here.
struct RtpInput {
    bool audio = false;
    std::string videoEncoding;                // "H264", "H263", "MPEG4", "MPEG2"
    std::string audioEncoder, audioEncoding;  // "g711", "ULAW" / "ALAW"
    uint32_t audioSampleRate = 8000;
    uint8_t payloadType = 96;
    SdpMedia media;
    std::vector<RtpInputFrame> frames;
    uint16_t frameType = 0;
    uint64_t durationUs = 0;  // of one pass, for looping
};

struct Options {
    std::string address;
    uint16_t port = 0;
    uint16_t rtcpPort = 0;
    std::string sdpFile;
    double seconds = -1;  // < 0: the input once
    double startDelay = 0;
    long payloadSize = 1460;
    bool fast = false;
    std::string esFile;
    std::string format;
    double fps = 25;
    LiveVideoSettings live;  // --yuv: the file and the encoder's settings (--es-out is the pcm one's)
    std::string yuvFile;
    bool noRtp = false;
    CPcmAudioInput::Options pcm;  // --pcm: encoded by the live encoder
};

// The usage text on the stream given: standard output for --help, standard error after a fault.
void PrintUsage(FILE* out) {
    fprintf(out,
            "usage: orv-rtp-send --to ADDR:PORT [--rtcp PORT] --sdp FILE [--seconds N] [--start-delay S]\n"
            "       [--payload-size N] [--fast] --es FILE --format h264|h263|mpeg4|mpeg2|pcmu|pcma [--fps F]\n"
            "   or: ... --yuv FILE --in-size WxH --video h264|mpeg4|h263|h261|mpeg2 --size WxH --fps F --kbps K\n"
            "       [--es-out FILE] [--no-rtp]\n"
            "   or the same with, in place of --es and --format:\n       %s\n",
            CPcmAudioInput::Usage());
}

int Usage(const char* why) {
    fprintf(stderr, "orv-rtp-send: %s\n", why);
    PrintUsage(stderr);
    return 2;
}

bool ParsePort(const std::string& text, uint16_t& port) {
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || v <= 0 || v > 65535) return false;
    port = static_cast<uint16_t>(v);
    return true;
}

bool ParseNumber(const std::string& text, double& value) {
    char* end = nullptr;
    value = strtod(text.c_str(), &end);
    return !text.empty() && !*end && std::isfinite(value) && value >= 0;
}

int ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            PrintUsage(stdout);
            return -1;  // done, with success
        } else if (a == "--fast") {
            o.fast = true;
        } else if (a == "--no-rtp") {
            o.noRtp = true;
        } else if (!value(v)) {
            return Usage(("option " + a + " is unknown or wants a value").c_str());
        } else if (a == "--to") {
            size_t colon = v.rfind(':');
            if (colon == std::string::npos || !ParsePort(v.substr(colon + 1), o.port))
                return Usage("--to wants ADDR:PORT");
            o.address = v.substr(0, colon);
        } else if (a == "--rtcp") {
            if (!ParsePort(v, o.rtcpPort)) return Usage("--rtcp wants a port");
        } else if (a == "--sdp") {
            o.sdpFile = v;
        } else if (a == "--seconds") {
            if (!ParseNumber(v, o.seconds)) return Usage("--seconds wants a number");
        } else if (a == "--start-delay") {
            if (!ParseNumber(v, o.startDelay)) return Usage("--start-delay wants a number");
        } else if (a == "--payload-size") {
            double n = 0;
            if (!ParseNumber(v, n)) return Usage("--payload-size wants a number");
            o.payloadSize = static_cast<long>(n);
        } else if (a == "--es") {
            o.esFile = v;
        } else if (a == "--format") {
            o.format = v;
        } else if (a == "--fps") {
            if (!ParseNumber(v, o.fps) || o.fps <= 0) return Usage("--fps wants a positive number");
        } else if (a == "--yuv" || a == "--video") {
            (a == "--yuv" ? o.yuvFile : o.live.video) = v;
        } else if (a == "--in-size" || a == "--size") {
            int& w = a == "--size" ? o.live.width : o.live.inWidth;
            int& h = a == "--size" ? o.live.height : o.live.inHeight;
            if (sscanf(v.c_str(), "%dx%d", &w, &h) != 2) return Usage((a + " wants WxH").c_str());
        } else if (a == "--kbps") {
            double k = 0;
            // In kbit/s; the encoders take bit/s in an int.
            if (!ParseNumber(v, k) || !(k >= 0 && k <= 2147483)) return Usage("--kbps wants 0 to 2147483");
            o.live.kbps = static_cast<int>(k);
        } else if (std::string error; CPcmAudioInput::ParseOption(a, v, o.pcm, error)) {
            if (!error.empty()) return Usage(error.c_str());
        } else {
            return Usage(("unknown option " + a).c_str());
        }
    }
    if (!o.noRtp && o.address.empty()) return Usage("--to is required");
    if (!o.noRtp && o.sdpFile.empty()) return Usage("--sdp is required");
    if (o.yuvFile.empty() && o.pcm.pcmFile.empty() && (o.esFile.empty() || o.format.empty()))
        return Usage("--es and --format are required");
    return 0;
}

std::string Hex(const uint8_t* p, size_t n) {
    std::string s;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", p[i]);
        s += two;
    }
    return s;
}

std::string Base64(const uint8_t* p, size_t n) {
    std::string out(AV_BASE64_SIZE(n), '\0');
    av_base64_encode(out.data(), static_cast<int>(out.size()), p, static_cast<int>(n));
    out.resize(strlen(out.c_str()));
    return out;
}

// Offsets of every 00 00 01 start code (the position of the first zero).
std::vector<size_t> StartCodes(const std::vector<uint8_t>& b) {
    std::vector<size_t> at;
    for (size_t i = 0; i + 3 <= b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) at.push_back(i);
    return at;
}

SdpMedia VideoMedia(uint8_t payloadType, const char* encoding, const std::string& fmtp) {
    SdpMedia m;
    m.mediaName = "video";
    m.protocol = "RTP/AVP";
    SdpFormat f;
    f.format = std::to_string(payloadType);
    f.encodingName = encoding;
    f.clockRate = 90000;
    if (!fmtp.empty()) f.fmtp = fmtp;
    m.formats.push_back(f);
    return m;
}

// Frames cut at the given offsets, stamped at the frame rate.
void CutFrames(const std::vector<uint8_t>& es, std::vector<size_t> cuts, double fps, RtpInput& in) {
    cuts.push_back(es.size());
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        if (cuts[i + 1] <= cuts[i]) continue;
        RtpInputFrame f;
        f.bytes.assign(es.begin() + static_cast<long>(cuts[i]), es.begin() + static_cast<long>(cuts[i + 1]));
        f.timeUs = static_cast<uint64_t>(static_cast<double>(in.frames.size()) * 1e6 / fps);
        in.frames.push_back(std::move(f));
    }
    in.durationUs = static_cast<uint64_t>(static_cast<double>(in.frames.size()) * 1e6 / fps);
}

// H.264 Annex B: access units with their NAL tables; SPS and PPS go to the SDP.
bool ReadH264(const std::vector<uint8_t>& es, double fps, RtpInput& in) {
    struct Nal {
        size_t start, offset, length;
        uint8_t type;
    };
    std::vector<size_t> codes = StartCodes(es);
    std::vector<Nal> nals;
    for (size_t i = 0; i < codes.size(); ++i) {
        size_t offset = codes[i] + 3;
        size_t end = i + 1 < codes.size() ? codes[i + 1] : es.size();
        while (end > offset && es[end - 1] == 0) --end;  // trailing zeros of a 4-byte start code
        size_t start = codes[i] > 0 && es[codes[i] - 1] == 0 ? codes[i] - 1 : codes[i];
        if (end > offset) nals.push_back({start, offset, end - offset, static_cast<uint8_t>(es[offset] & 0x1F)});
    }
    std::string sps, pps, profile;
    std::vector<std::vector<Nal>> units(1);
    bool vclSeen = false;
    for (const Nal& n : nals) {
        bool vcl = n.type >= 1 && n.type <= 5;
        bool firstSlice = vcl && n.length > 1 && (es[n.offset + 1] & 0x80);  // first_mb_in_slice == 0
        if (vclSeen && ((vcl && firstSlice) || (!vcl && (n.type == 6 || n.type == 7 || n.type == 8 || n.type == 9)))) {
            units.emplace_back();
            vclSeen = false;
        }
        if (vcl) vclSeen = true;
        if (n.type == 7 && sps.empty()) {
            sps = Base64(&es[n.offset], n.length);
            if (n.length >= 4) profile = Hex(&es[n.offset + 1], 3);
        }
        if (n.type == 8 && pps.empty()) pps = Base64(&es[n.offset], n.length);
        units.back().push_back(n);
    }
    if (sps.empty() || pps.empty()) {
        fprintf(stderr, "orv-rtp-send: no sequence and picture parameter sets in the H.264 stream\n");
        return false;
    }
    for (const auto& unit : units) {
        if (unit.empty()) continue;
        RtpInputFrame f;
        size_t base = unit.front().start;
        size_t end = unit.back().offset + unit.back().length;
        f.bytes.assign(es.begin() + static_cast<long>(base), es.begin() + static_cast<long>(end));
        for (const Nal& n : unit)
            f.nals.push_back(
                H264NalUnit{static_cast<uint32_t>(n.offset - base), static_cast<uint32_t>(n.length), n.type, 0});
        f.timeUs = static_cast<uint64_t>(static_cast<double>(in.frames.size()) * 1e6 / fps);
        in.frames.push_back(std::move(f));
    }
    in.durationUs = static_cast<uint64_t>(static_cast<double>(in.frames.size()) * 1e6 / fps);
    in.media = VideoMedia(
        96, "H264", "packetization-mode=1;profile-level-id=" + profile + ";sprop-parameter-sets=" + sps + "," + pps);
    return true;
}

// H.263: a picture per picture start code (00 00 80..83).
bool ReadH263(const std::vector<uint8_t>& es, double fps, RtpInput& in) {
    std::vector<size_t> cuts;
    for (size_t i = 0; i + 3 <= es.size(); ++i)
        if (es[i] == 0 && es[i + 1] == 0 && (es[i + 2] & 0xFC) == 0x80) cuts.push_back(i);
    if (cuts.empty()) return false;
    cuts.front() = 0;
    CutFrames(es, cuts, fps, in);
    in.media = VideoMedia(96, "H263-2000", "profile=0;level=10");
    return true;
}

// MPEG-4 Visual and MPEG-1/2: a picture begins with the run of headers before its picture start
// code (VOP 0xB6, picture 0x00); headers that belong to the picture itself follow it.
std::vector<size_t> PictureCuts(const std::vector<uint8_t>& es, int pictureCode, bool (*isHeader)(int)) {
    std::vector<size_t> cuts;
    long headerStart = -1;
    for (size_t at : StartCodes(es)) {
        if (at + 3 >= es.size()) break;
        int code = es[at + 3];
        if (code == pictureCode) {
            cuts.push_back(headerStart >= 0 ? static_cast<size_t>(headerStart) : at);
            headerStart = -1;
        } else if (isHeader(code) && headerStart < 0) {
            headerStart = static_cast<long>(at);
        }
    }
    if (!cuts.empty()) cuts.front() = 0;
    return cuts;
}

bool ReadMpeg4(const std::vector<uint8_t>& es, double fps, RtpInput& in) {
    std::vector<size_t> cuts =
        PictureCuts(es, 0xB6, [](int c) { return c <= 0x2F || c == 0xB0 || c == 0xB3 || c == 0xB5; });
    if (cuts.empty()) return false;
    size_t firstVop = 0;
    for (size_t at : StartCodes(es))
        if (at + 3 < es.size() && es[at + 3] == 0xB6) {
            firstVop = at;
            break;
        }
    CutFrames(es, cuts, fps, in);
    in.media = VideoMedia(96, "MP4V-ES", "profile-level-id=1;config=" + Hex(es.data(), firstVop));
    return true;
}

bool ReadMpeg2(const std::vector<uint8_t>& es, double fps, RtpInput& in) {
    std::vector<size_t> cuts = PictureCuts(es, 0x00, [](int c) { return c == 0xB3 || c == 0xB8; });
    if (cuts.empty()) return false;
    CutFrames(es, cuts, fps, in);
    in.media = VideoMedia(32, "MPV", "");
    return true;
}

// G.711: frames of 160 bytes (20 ms at 8000 Hz).
bool ReadG711(const std::vector<uint8_t>& es, bool ulaw, RtpInput& in) {
    for (size_t at = 0; at < es.size(); at += 160) {
        RtpInputFrame f;
        f.bytes.assign(es.begin() + static_cast<long>(at),
                       es.begin() + static_cast<long>(std::min(es.size(), at + 160)));
        f.timeUs = at * 1000000 / 8000;  // µs from the sample count, truncated
        in.frames.push_back(std::move(f));
    }
    in.durationUs = es.size() * 1000000 / 8000;
    in.audio = true;
    in.audioEncoder = "g711";
    in.audioEncoding = ulaw ? "ULAW" : "ALAW";
    in.frameType = ulaw ? FRAME_TYPE_ULAW : FRAME_TYPE_ALAW;
    in.payloadType = ulaw ? 0 : 8;
    in.media.mediaName = "audio";
    in.media.protocol = "RTP/AVP";
    SdpFormat f;
    f.format = std::to_string(in.payloadType);
    in.media.formats.push_back(f);
    return !in.frames.empty();
}

// The elementary-stream input: reads FILE and cuts it by FORMAT.
bool ReadElementaryStream(const std::string& file, const std::string& format, double fps, RtpInput& in) {
    std::ifstream f(file, std::ios::binary);
    if (!f) {
        fprintf(stderr, "orv-rtp-send: cannot open %s\n", file.c_str());
        return false;
    }
    std::vector<uint8_t> es((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    bool ok = false;
    if (format == "h264") {
        ok = ReadH264(es, fps, in);
        in.videoEncoding = "H264";
        in.frameType = FRAME_TYPE_H264;
    } else if (format == "h263") {
        ok = ReadH263(es, fps, in);
        in.videoEncoding = "H263";
        in.frameType = FRAME_TYPE_H263;
    } else if (format == "mpeg4") {
        ok = ReadMpeg4(es, fps, in);
        in.videoEncoding = "MPEG4";
        in.frameType = FRAME_TYPE_MPEG4_VIDEO;
    } else if (format == "mpeg2") {
        ok = ReadMpeg2(es, fps, in);
        in.videoEncoding = "MPEG2";
        in.frameType = FRAME_TYPE_MPEG2_VIDEO;
    } else if (format == "pcmu" || format == "pcma") {
        ok = ReadG711(es, format == "pcmu", in);
    } else {
        fprintf(stderr, "orv-rtp-send: unknown format %s\n", format.c_str());
        return false;
    }
    if (!ok) fprintf(stderr, "orv-rtp-send: no frames found in %s as %s\n", file.c_str(), format.c_str());
    return ok;
}

// The live video encoder's input: the file's pictures encoded, as frames for the transmitter.
bool ReadLiveVideo(Options& o, RtpInput& in) {
    EncodedVideoStream stream;
    std::string error;
    o.live.fps = o.fps;
    o.live.payloadSize = CheckedRtpPayloadSize(o.payloadSize);
    if (!EncodeYuvFile(o.yuvFile, o.live, stream, error)) {
        fprintf(stderr, "orv-rtp-send: %s\n", error.c_str());
        return false;
    }
    if (!o.pcm.esOut.empty()) {
        std::vector<uint8_t> es = stream.ElementaryStream();
        std::ofstream(o.pcm.esOut, std::ios::binary).write(reinterpret_cast<const char*>(es.data()), es.size());
    }
    for (EncodedVideoPicture& p : stream.pictures) {
        in.frames.push_back(RtpInputFrame{std::move(p.bytes), std::move(p.nals), std::move(p.packets), p.presentation});
        in.frameType = p.frameType;
    }
    in.durationUs = static_cast<uint64_t>(static_cast<double>(in.frames.size()) * 1e6 / o.fps);
    in.media = stream.media;
    in.payloadType = stream.payloadType;
    for (const char* e : {"H264", "MPEG4", "H263", "H261", "MPEG2"})
        if (strcasecmp(e, o.live.video.c_str()) == 0) in.videoEncoding = e;
    return true;
}

bool WriteSdp(const Options& o, RtpInput& in) {
    SdpSession s;
    s.sessionId = static_cast<int64_t>(CClock::Get().WallMicros() / 1000000);
    s.sessionVersion = 1;
    s.originAddressType = "IP4";
    s.originAddress = LocalHostAddress();
    s.sessionName = "orv-rtp-send";
    s.tool = "orv-rtp-send";
    s.connection.used = true;
    s.connection.addressType = "IP4";
    s.connection.address = o.address;
    s.times.push_back(SdpTime{});
    if (!in.audio) {
        in.media.frameRate = o.fps;
        in.media.frameRateUsed = true;
    }
    in.media.port = o.port;
    if (o.rtcpPort) in.media.rtcpPort = o.rtcpPort;
    s.media.push_back(in.media);
    std::string text;
    int count = 0;
    if (SdpEncodeToText({s}, text, count) != 0) {
        fprintf(stderr, "orv-rtp-send: cannot encode the SDP\n");
        return false;
    }
    std::string tmp = o.sdpFile + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << text;
        if (!f.flush()) {
            fprintf(stderr, "orv-rtp-send: cannot write %s\n", o.sdpFile.c_str());
            return false;
        }
    }
    return rename(tmp.c_str(), o.sdpFile.c_str()) == 0;
}

RtpStreamParams DestinationParams(const Options& o) {
    RtpStreamParams params;
    params.destinationAddress = o.address.c_str();
    params.destinationPort = o.port;
    params.rtcpDestinationPort = o.rtcpPort;
    params.ttl = 15;
    params.initialRtcp = 1;
    return params;
}

// The transmitter would retry a destination it cannot open until stopped: say so at once.
bool CanOpenSession(const Options& o) {
    RtpStreamParams params = DestinationParams(o);
    RtpSession* session = RtpSessionCreate(&params);
    RtpSessionClose(session);
    return session != nullptr;
}

// The transmitter of the input's encoding with its one destination.
std::unique_ptr<CRtpTransmitter> MakeTransmitter(const Options& o, const RtpInput& in) {
    std::unique_ptr<CRtpTransmitter> t;
    if (in.audio) {
        AudioRtpPayloadInfo info;
        bool known =
            GetAudioRtpPayloadInfo(in.audioEncoder.c_str(), in.audioEncoding.c_str(), in.audioSampleRate, info);
        t = std::make_unique<CAudioRtpTransmitter>(o.payloadSize, info, known, 0, false, in.audioEncoding.c_str());
    } else {
        t = std::make_unique<CVideoRtpTransmitter>(o.payloadSize, in.videoEncoding.c_str(), false);
    }
    t->AddRtpDestination(DestinationParams(o));
    return t;
}

// An H.261 frame: its packet list as the encoder hands it over.
CMediaFrame* MakeH261Frame(const RtpInput& in, const std::vector<EncodedVideoPacket>& packets, uint64_t t) {
    H261Packet* first = nullptr;
    H261Packet* last = nullptr;
    for (const EncodedVideoPacket& k : packets) {
        H261Packet* p = AllocateH261Packet(static_cast<uint32_t>(k.bytes.size()));
        if (!p) {
            FreeH261PacketList(first);
            return nullptr;
        }
        memcpy(p->header, k.header, 4);
        memcpy(H261PacketBytes(p), k.bytes.data(), k.bytes.size());
        p->length = static_cast<uint32_t>(k.bytes.size());
        if (last)
            last->next = p;
        else
            first = p;
        last = p;
    }
    auto* frame = new CMediaFrame(in.frameType, first, 0, t, 0, 1000000, t);
    frame->SetFreeCallback(&FreeH261PacketList);
    return frame;
}

// A media frame as an encoder makes it. H.264 frames carry their H264EncodedFrame record, the
// NAL table and the bytes in one allocation.
CMediaFrame* MakeFrame(const RtpInput& in, const RtpInputFrame& f, uint64_t t) {
    if (!f.h261.empty()) return MakeH261Frame(in, f.h261, t);
    size_t size = f.bytes.size();
    if (!f.nals.empty()) size += sizeof(H264EncodedFrame) + f.nals.size() * sizeof(H264NalUnit);
    auto* block = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (!block) return nullptr;
    if (f.nals.empty()) {
        memcpy(block, f.bytes.data(), f.bytes.size());
    } else {
        auto* record = reinterpret_cast<H264EncodedFrame*>(block);
        auto* table = reinterpret_cast<H264NalUnit*>(block + sizeof(H264EncodedFrame));
        uint8_t* bytes = block + sizeof(H264EncodedFrame) + f.nals.size() * sizeof(H264NalUnit);
        memcpy(table, f.nals.data(), f.nals.size() * sizeof(H264NalUnit));
        memcpy(bytes, f.bytes.data(), f.bytes.size());
        *record =
            H264EncodedFrame{bytes, static_cast<uint32_t>(f.bytes.size()), static_cast<uint32_t>(f.nals.size()), table};
    }
    return new CMediaFrame(in.frameType, block, static_cast<uint32_t>(size), t, 0, 1000000, in.audio ? 0 : t);
}

// The elementary-stream input: its frames in real time (or at once with --fast), looped until
// --seconds when given.
void FeedElementaryStream(const Options& o, const RtpInput& in, CRtpTransmitter& to) {
    uint64_t limit = o.seconds < 0 ? in.durationUs : static_cast<uint64_t>(o.seconds * 1e6);
    bool loop = o.seconds >= 0 && in.durationUs > 0;
    CClock& clock = CClock::Get();
    int64_t start = clock.MonotonicMicros();
    for (uint64_t pass = 0;; ++pass) {
        for (const RtpInputFrame& f : in.frames) {
            uint64_t t = f.timeUs + pass * in.durationUs;
            if (t >= limit) return;
            if (!o.fast) {
                int64_t wait = start + static_cast<int64_t>(t) - clock.MonotonicMicros();
                if (wait > 0) clock.SleepMicros(wait);
            }
            CMediaFrame* frame = MakeFrame(in, f, t);
            if (!frame) continue;
            to.EnqueueFrame(frame);
            ReleaseMediaFrame(frame);
        }
        if (!loop) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (int rc = ParseOptions(argc, argv, o)) return rc < 0 ? 0 : rc;
    av_log_set_level(AV_LOG_ERROR);  // the encoders' notes are not the tool's output
    RtpInput in;
    CPcmAudioInput pcm;  // --pcm: the live encoder's audio encoders make the frames
    std::string error;
    if (!o.pcm.pcmFile.empty() && !pcm.Encode(o.pcm, error))
        return fprintf(stderr, "orv-rtp-send: %s\n", error.c_str()), 1;
    in.audio = !o.pcm.pcmFile.empty();
    if (in.audio) in.media = pcm.GetMedia();
    if (!in.audio &&
        (!o.yuvFile.empty() ? !ReadLiveVideo(o, in) : !ReadElementaryStream(o.esFile, o.format, o.fps, in)))
        return 1;
    if (o.noRtp) return 0;
    if (!WriteSdp(o, in)) return 1;
    if (o.seconds == 0) return 0;
    if (o.startDelay > 0) CClock::Get().SleepMicros(static_cast<int64_t>(o.startDelay * 1e6));
    if (!CanOpenSession(o)) {
        fprintf(stderr, "orv-rtp-send: cannot open the RTP session to %s:%u\n", o.address.c_str(), o.port);
        return 1;
    }
    if (!o.pcm.pcmFile.empty()) return pcm.Send(DestinationParams(o), o.payloadSize, o.fast, o.seconds);
    std::unique_ptr<CRtpTransmitter> transmitter = MakeTransmitter(o, in);
    transmitter->StartNodeThread();
    transmitter->Start();
    FeedElementaryStream(o, in, *transmitter);
    transmitter->StopNodeThread();  // sends what is queued, then closes the session
    return 0;
}
