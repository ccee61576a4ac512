// Sends an elementary stream as RTP to one destination, paced in real time, after writing the
// SDP a receiver needs. A test driver for the RTP library:
//   orv-rtp-send --to ADDR:PORT [--rtcp PORT] --sdp FILE [--seconds N] [--start-delay S]
//                [--payload-size N] [--fast] --es FILE --format h264|h263|mpeg4|mpeg2|pcmu|pcma [--fps F]
//   or, through a live video encoder: --yuv FILE --in-size WxH --video h264|mpeg4|h263|h261|mpeg2
//                --size WxH --fps F --kbps K [--es-out FILE] [--no-rtp]
// Every input becomes an RtpInput (frames with their times and the SDP media that describes
// them); further inputs (live encoders) only need to build one.
#include "engine/base/Clock.h"
#include "liveencoder/LiveVideoFileInput.h"
#include "liveencoder/lib/rtp/CRtpPayloadSender.h"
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
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One frame ready for its packetiser: the bytes (for H.264 an H264EncodedFrame record) and its
// time in µs from the start of the stream.
struct RtpInputFrame {
    std::vector<uint8_t> bytes;
    std::vector<H264NalUnit> nals;  // H.264 only; offsets into bytes
    H264EncodedFrame h264{};
    std::vector<EncodedVideoPacket> h261Bytes;  // H.261 only: the packets and their list
    std::vector<H261Packet> h261;
    uint64_t timeUs = 0;
};

// What the sender needs of an input: its frames in order, how to send one, and its SDP media.
struct RtpInput {
    std::vector<RtpInputFrame> frames;
    uint64_t durationUs = 0;    // of one pass, for looping
    uint32_t clockRate = 90000;
    uint8_t payloadType = 96;
    bool audio = false;
    VideoPacketiser video = nullptr;  // null: one audio frame per packet
    SdpMedia media;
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
    LiveVideoSettings live;  // --yuv: the file and the encoder's settings
    std::string yuvFile, esOut;
    bool noRtp = false;
};

int Usage(const char* why) {
    fprintf(stderr, "orv-rtp-send: %s\n", why);
    fprintf(stderr,
            "usage: orv-rtp-send --to ADDR:PORT [--rtcp PORT] --sdp FILE [--seconds N] [--start-delay S]\n"
            "       [--payload-size N] [--fast] --es FILE --format h264|h263|mpeg4|mpeg2|pcmu|pcma [--fps F]\n"
            "   or: ... --yuv FILE --in-size WxH --video h264|mpeg4|h263|h261|mpeg2 --size WxH --fps F --kbps K\n"
            "       [--es-out FILE] [--no-rtp]\n");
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
        if (a == "--fast") {
            o.fast = true;
        } else if (a == "--no-rtp") {
            o.noRtp = true;
        } else if (!value(v)) {
            return Usage(("missing value or unknown option " + a).c_str());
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
        } else if (a == "--yuv" || a == "--es-out" || a == "--video") {
            (a == "--yuv" ? o.yuvFile : a == "--es-out" ? o.esOut : o.live.video) = v;
        } else if (a == "--in-size" || a == "--size") {
            int& w = a == "--size" ? o.live.width : o.live.inWidth;
            int& h = a == "--size" ? o.live.height : o.live.inHeight;
            if (sscanf(v.c_str(), "%dx%d", &w, &h) != 2) return Usage((a + " wants WxH").c_str());
        } else if (a == "--kbps") {
            double k = 0;
            if (!ParseNumber(v, k)) return Usage("--kbps wants a number");
            o.live.kbps = static_cast<int>(k);
        } else {
            return Usage(("unknown option " + a).c_str());
        }
    }
    if (!o.noRtp && o.address.empty()) return Usage("--to is required");
    if (!o.noRtp && o.sdpFile.empty()) return Usage("--sdp is required");
    if (o.yuvFile.empty() && (o.esFile.empty() || o.format.empty())) return Usage("--es and --format are required");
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
            f.nals.push_back(H264NalUnit{static_cast<uint32_t>(n.offset - base), static_cast<uint32_t>(n.length), n.type, 0});
        f.timeUs = static_cast<uint64_t>(static_cast<double>(in.frames.size()) * 1e6 / fps);
        in.frames.push_back(std::move(f));
    }
    in.durationUs = static_cast<uint64_t>(static_cast<double>(in.frames.size()) * 1e6 / fps);
    in.media = VideoMedia(96, "H264",
                          "packetization-mode=1;profile-level-id=" + profile + ";sprop-parameter-sets=" + sps + "," + pps);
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
    in.payloadType = 32;
    return true;
}

// G.711: frames of 160 bytes (20 ms at 8000 Hz).
bool ReadG711(const std::vector<uint8_t>& es, bool ulaw, RtpInput& in) {
    for (size_t at = 0; at < es.size(); at += 160) {
        RtpInputFrame f;
        f.bytes.assign(es.begin() + static_cast<long>(at), es.begin() + static_cast<long>(std::min(es.size(), at + 160)));
        f.timeUs = at * 1000000 / 8000;  // µs from the sample count, truncated
        in.frames.push_back(std::move(f));
    }
    in.durationUs = es.size() * 1000000 / 8000;
    in.audio = true;
    in.clockRate = 8000;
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
        in.video = &SendH264Frame;
    } else if (format == "h263") {
        ok = ReadH263(es, fps, in);
        in.video = &SendH263Frame;
    } else if (format == "mpeg4") {
        ok = ReadMpeg4(es, fps, in);
        in.video = &SendMpeg4VideoFrame;
    } else if (format == "mpeg2") {
        ok = ReadMpeg2(es, fps, in);
        in.video = &SendMpeg12VideoFrame;
    } else if (format == "pcmu" || format == "pcma") {
        ok = ReadG711(es, format == "pcmu", in);
    } else {
        fprintf(stderr, "orv-rtp-send: unknown format %s\n", format.c_str());
        return false;
    }
    if (!ok) fprintf(stderr, "orv-rtp-send: no frames found in %s as %s\n", file.c_str(), format.c_str());
    for (auto& frame : in.frames) {
        frame.h264.buffer = frame.bytes.data();
        frame.h264.bufferLength = static_cast<uint32_t>(frame.bytes.size());
        frame.h264.nalCount = static_cast<uint32_t>(frame.nals.size());
        frame.h264.nals = frame.nals.data();
    }
    return ok;
}

// The live video encoder's input: the file's pictures encoded, as frames for the packetisers.
bool ReadLiveVideo(Options& o, RtpInput& in) {
    EncodedVideoStream stream;
    std::string error;
    o.live.fps = o.fps;
    o.live.payloadSize = CheckedRtpPayloadSize(o.payloadSize);
    if (!EncodeYuvFile(o.yuvFile, o.live, stream, error)) {
        fprintf(stderr, "orv-rtp-send: %s\n", error.c_str());
        return false;
    }
    if (!o.esOut.empty()) {
        std::vector<uint8_t> es = stream.ElementaryStream();
        std::ofstream(o.esOut, std::ios::binary).write(reinterpret_cast<const char*>(es.data()), es.size());
    }
    for (EncodedVideoPicture& p : stream.pictures) {
        RtpInputFrame f;
        f.bytes = std::move(p.bytes);
        f.nals = std::move(p.nals);
        f.h261Bytes = std::move(p.packets);
        for (const EncodedVideoPacket& k : f.h261Bytes) {
            H261Packet packet;
            memcpy(packet.header, k.header, 4);
            packet.data = k.bytes.data();
            packet.length = static_cast<uint32_t>(k.bytes.size());
            f.h261.push_back(packet);
        }
        for (size_t i = 0; i + 1 < f.h261.size(); ++i) f.h261[i].next = &f.h261[i + 1];
        f.timeUs = p.presentation;
        in.frames.push_back(std::move(f));
    }
    in.durationUs = static_cast<uint64_t>(static_cast<double>(in.frames.size()) * 1e6 / o.fps);
    in.media = stream.media;
    in.payloadType = stream.payloadType;
    const std::string& v = o.live.video;
    in.video = v == "h264" ? &SendH264Frame : v == "h261" ? &SendH261Frame : v == "mpeg4" ? &SendMpeg4VideoFrame
             : v == "h263" ? &SendH263Frame : &SendMpeg12VideoFrame;
    for (auto& frame : in.frames) {
        frame.h264 = H264EncodedFrame{frame.bytes.data(), static_cast<uint32_t>(frame.bytes.size()),
                                      static_cast<uint32_t>(frame.nals.size()), frame.nals.data()};
    }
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

// The one destination of this program.
class CSessionSender : public CRtpPayloadSender {
public:
    CSessionSender(RtpSession* session, uint8_t payloadType) : m_session(session), m_payloadType(payloadType) {}
    int DestinationCount() const override { return 1; }
    int SendTo(int, uint32_t ts, bool marker, const RtpIovec* entries, int count) override {
        return m_session ? RtpSendGathered(m_session, ts, m_payloadType, marker, entries, count) : -1;
    }

private:
    RtpSession* m_session;
    uint8_t m_payloadType;
};

uint32_t RtpTimestampOf(uint64_t t, uint64_t first, uint32_t offset, uint32_t rate) {
    __int128 d = static_cast<__int128>(static_cast<int64_t>(t - first)) * rate;
    __int128 q = d >= 0 ? (d + 500000) / 1000000 : -((-d + 500000) / 1000000);
    return offset + static_cast<uint32_t>(static_cast<uint64_t>(q));
}

void NtpOf(uint64_t t, uint32_t& seconds, uint32_t& fraction) {
    seconds = static_cast<uint32_t>(t / 1000000 + 2208988800ULL);
    uint64_t r = t % 1000000;
    fraction = static_cast<uint32_t>(r * 4352 - ((r * 3650) >> 6));
}

int Send(const Options& o, RtpInput& in) {
    RtpStreamParams params;
    params.destinationAddress = o.address.c_str();
    params.destinationPort = o.port;
    params.rtcpDestinationPort = o.rtcpPort;
    params.ttl = 15;
    params.initialRtcp = 1;
    params.rtcpBandwidth = 100.0;
    std::unique_ptr<RtpSession, void (*)(RtpSession*)> session(RtpSessionCreate(&params), &RtpSessionClose);
    if (!session) {
        fprintf(stderr, "orv-rtp-send: cannot open the RTP session to %s:%u\n", o.address.c_str(), o.port);
        return 1;
    }
    uint16_t payloadSize = CheckedRtpPayloadSize(o.payloadSize);
    CSessionSender sender(session.get(), in.payloadType);
    uint32_t offset = (RtpRandom31() << 1) ^ RtpRandom31();
    uint64_t limit = o.seconds < 0 ? in.durationUs : static_cast<uint64_t>(o.seconds * 1e6);
    bool loop = o.seconds >= 0 && in.durationUs > 0;

    CClock& clock = CClock::Get();
    int64_t start = clock.MonotonicMicros();
    for (uint64_t pass = 0;; ++pass) {
        for (RtpInputFrame& f : in.frames) {
            uint64_t t = f.timeUs + pass * in.durationUs;
            if (t >= limit) return 0;
            if (!o.fast) {
                int64_t wait = start + static_cast<int64_t>(t) - clock.MonotonicMicros();
                if (wait > 0) clock.SleepMicros(wait);
            }
            uint32_t ts = RtpTimestampOf(t, 0, offset, in.clockRate);
            uint32_t ntpSeconds, ntpFraction;
            NtpOf(t, ntpSeconds, ntpFraction);
            RtpControlStep(session.get(), ts, ntpSeconds, ntpFraction);
            RtpUpdate(session.get());
            if (in.video) {
                in.video(!f.h261.empty() ? reinterpret_cast<const uint8_t*>(f.h261.data())
                         : f.nals.empty() ? f.bytes.data() : reinterpret_cast<const uint8_t*>(&f.h264),
                         static_cast<uint32_t>(f.bytes.size()), sender, ts, payloadSize);
            } else {
                RtpIovec entry{f.bytes.data(), f.bytes.size()};
                sender.SendTo(0, ts, true, &entry, 1);
            }
        }
        if (!loop) return 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (int rc = ParseOptions(argc, argv, o)) return rc;
    av_log_set_level(AV_LOG_ERROR);  // the encoders' notes are not the tool's output
    RtpInput in;
    if (!o.yuvFile.empty() ? !ReadLiveVideo(o, in) : !ReadElementaryStream(o.esFile, o.format, o.fps, in)) return 1;
    if (o.noRtp) return 0;
    if (!WriteSdp(o, in)) return 1;
    if (o.seconds == 0) return 0;
    if (o.startDelay > 0) CClock::Get().SleepMicros(static_cast<int64_t>(o.startDelay * 1e6));
    return Send(o, in);
}
