/*
 * Runs one of three video codecs behind a common base pointer; the kind given at construction
 * selects the settings message, the packet format and the picture layout. Settings arrive as text
 * or as a struct and meet in Initialize, which checks them, opens a new codec without the lock,
 * swaps it in under m_mutex and then sends the header. Pictures are encoded under the same mutex,
 * and their packets leave after it is released. A bit rate change can make Theora start a new
 * stream, in which case the header is sent again.
 */
#include "encoding/nodes/CVideoEncoderNode.h"
#include "encoding/nodes/ChromaRepetition.h"
#include "engine/core/TextCommand.h"
#include "engine/core/NumberWords.h"

#include "encoding/kelbo/KBOR_Q30_29.h"
#include "encoding/kelbo/KBOR_Q40_11.h"
#include "encoding/adapters/TheoraEncoder.h"
#include "engine/core/CMediaPacket.h"
#include "engine/core/MediaFormat.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {
int SettingsMessageOf(CVideoEncoderNode::Codec kind) {
    switch (kind) {
    case CVideoEncoderNode::Codec::KelboQ30:
        return MSG_SETUP_ENC12;
    case CVideoEncoderNode::Codec::KelboQ40:
        return MSG_SETUP_ENC13;
    default:
        return MSG_SETUP_ENC15;
    }
}

int FormatOf(CVideoEncoderNode::Codec kind) {
    switch (kind) {
    case CVideoEncoderNode::Codec::KelboQ30:
        return MEDIA_FORMAT_KBOR_Q30;
    case CVideoEncoderNode::Codec::KelboQ40:
        return MEDIA_FORMAT_KBOR_Q40;
    default:
        return MEDIA_FORMAT_THEORA;
    }
}

// The product is formed before the division by 8, so it is what must fit: 2000000 x 1000 =
// 2000000000, below the int limit of 2147483647.
constexpr int kMaxKbps = 2000000;  // kbit/s x 1000 stays within an int
constexpr double kMaxFrameRate = 1000.0;
}  // namespace

CVideoEncoderNode::CVideoEncoderNode(Codec codec)
    : m_kind(codec), m_settingsMessage(SettingsMessageOf(codec)), m_format(FormatOf(codec)), m_output(kOutputRoom) {
    Uninitialize();
}

// The derived destructors have already stopped the worker while their overrides still existed; the
// codec is freed after that.
CVideoEncoderNode::~CVideoEncoderNode() {
    StopWorker();
    Uninitialize();
}

bool CVideoEncoderNode::IsInitialized() {
    CMutexLock lock(m_mutex);
    return m_initialised;
}

// Width and height keep their last values after Uninitialize, whereas the frame rate returns to 0.
int CVideoEncoderNode::Width() {
    CMutexLock lock(m_mutex);
    return m_width;
}

int CVideoEncoderNode::Height() {
    CMutexLock lock(m_mutex);
    return m_height;
}

double CVideoEncoderNode::FrameRate() {
    CMutexLock lock(m_mutex);
    return m_frameRate;
}

int CVideoEncoderNode::OnMessage(CMessage msg) {
    // A refused "init" or "bitrate" comes back, so that the refusal is printed.
    if (msg.type == MSG_TEXT) return ParseCommand(static_cast<const char*>(msg.data));
    if (msg.type == MSG_MEDIA) {
        const auto* frame = static_cast<const CMediaPacket*>(msg.data);
        if (frame && frame->format == MEDIA_FORMAT_YUV420P)
            EncodeFrame(*frame);
        else if (frame && (frame->format & MEDIA_FORMAT_VIDEO_BIT))
            DropFrame(*frame);  // a source's sound is no input of this node: not reported
    } else if (msg.type == m_settingsMessage) {
        // A null payload selects the default settings.
        Initialize(static_cast<const VideoEncoderSettings*>(msg.data));
    } else if (msg.type == MSG_REQUEST_HEADERS) {
        SendHeader();
    }
    return 0;
}

int CVideoEncoderNode::ParseCommand(const char* text) {
    if (text == nullptr) return -1;
    TextCommand cmd(text);
    if (cmd.Is("init")) {
        VideoEncoderSettings s;
        Refusal why = ReadInit(cmd.args, s);
        // Initialize runs only if the text could be read, and it fills the same refusal, so one
        // Print serves both kinds of failure.
        if (why.Empty() && Initialize(&s, &why) == 0) return 0;
        // The settings in use stay.
        return why.Print(ReceiverName(), text);
    }
    if (cmd.Is("bitrate")) {
        static const std::string kForm = "bitrate KBIT/S, " + Refusal::Whole(0, kMaxKbps) + ", as in: bitrate 64";
        int kbps = 0;
        NumberWords words(cmd.args);
        const NumberWords::Result r = words.Int(kbps);
        // None covers a missing word as well as one that is not a number; AtEnd tells them apart
        // for the message.
        if (r == NumberWords::Result::None)
            return Refusal(words.AtEnd() ? std::string("no bit rate") : "\"" + words.NextWord() + "\" is no number",
                           kForm)
                .Print(ReceiverName(), text);
        // A number too large to read has no usable value in kbps, so the word is quoted as typed;
        // one that was read but lies outside the range is printed from kbps.
        if (r == NumberWords::Result::TooLarge || kbps < 0 || kbps > kMaxKbps)
            return Refusal((r == NumberWords::Result::TooLarge ? words.NextWord() : std::to_string(kbps)) +
                               " kbit/s is out of range",
                           kForm)
                .Print(ReceiverName(), text);
        // The range has been checked above, so a failure here can only mean that no codec is open.
        if (SetBitrate(kbps) == 0) return 0;
        return Refusal("the encoder has had no \"init\" yet", "an \"init\" first, as in: init 176 144 64 25 50")
            .Print(ReceiverName(), text);
    }
    return ReportUnknownWord(text);
}

Refusal CVideoEncoderNode::ReadInit(const char* args, VideoEncoderSettings& s) {
    static const std::string kForm =
        "init WIDTH HEIGHT [KBIT/S [FRAMES/S [KEY INTERVAL]]], as in: init 176 144 64 25 50";
    NumberWords words(args);
    int* whole[] = {&s.width, &s.height, &s.kbps};
    NumberWords::Result r = NumberWords::Result::Read;
    // Reading stops at the first number that is not there, and the later fields keep their
    // defaults: "init 320 240 500" sets width, height and bit rate and leaves frame rate and key
    // interval alone.
    for (int* field : whole) {
        r = words.Int(*field);
        if (r != NumberWords::Result::Read) break;
    }
    if (r == NumberWords::Result::Read) r = words.Double(s.frameRate);
    if (r == NumberWords::Result::Read) r = words.Int(s.keyFrameInterval);
    // Tested before the count, so that an oversized width is named as too large and not reported
    // as missing.
    if (r == NumberWords::Result::TooLarge) return Refusal(words.NextWord() + " is too large", kForm);
    if (words.Count() < 2)
        return Refusal(words.Count() == 0 ? std::string("no numbers") : "one number where two are needed", kForm);
    return Refusal();
}

Refusal CVideoEncoderNode::SettingsRefusal(const VideoEncoderSettings& s) const {
    const std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
    if (s.kbps < 0 || s.kbps > kMaxKbps)
        return Refusal(std::to_string(s.kbps) + " kbit/s is out of range",
                       "a bit rate of " + Refusal::Whole(0, kMaxKbps));
    // NaN would pass both range comparisons, hence the isfinite test. The lower bound of 0.5 is
    // the smallest rate that Initialize still rounds to 1 and not to 0.
    if (!std::isfinite(s.frameRate) || s.frameRate < 0.5 || s.frameRate > kMaxFrameRate)
        return Refusal(Refusal::Shown(s.frameRate) + " is no frame rate", "frames per second from 0.5 to 1000");
    if (m_kind == Codec::Theora) {
        // Even sizes, and a worst picture that the output room was made for.
        const int64_t maxPixels = (static_cast<int64_t>(kOutputRoom) - 1024) * 5 + 4;
        const std::string sizes = "even widths and heights from 2 to 65520, at most " + std::to_string(maxPixels) +
                                  " pixels, as in: init 176 144";
        if (s.width < 2 || s.height < 2 || s.width > 65520 || s.height > 65520)
            return Refusal(size + " is out of range", sizes);
        if (s.width % 2 || s.height % 2) return Refusal(size + " is an odd size", sizes);
        // The same bound as maxPixels, seen from the other side: 2616324 / 5 + 1024 is exactly
        // 524288, the 4 being what integer division drops. 1920x1080 needs 415744 and fits;
        // 1920x1440 needs 553984 and is refused.
        if (static_cast<int64_t>(s.width) * s.height / 5 + 1024 > kOutputRoom)
            return Refusal(size + " has too many pixels", sizes);
        // Checked for Theora alone, since the Kelbo branch of Initialize does not use the
        // interval.
        if (s.keyFrameInterval < 1)
            return Refusal(std::to_string(s.keyFrameInterval) + " is no key-frame interval",
                           "frames between key frames, " + Refusal::Whole(1, INT_MAX));
        return Refusal();
    }
    // The Kelbo codecs' own limits.
    if (s.width >= 16 && s.height >= 16 && s.width <= 4088 && s.height <= 4088 && s.width % 8 == 0 && s.height % 8 == 0)
        return Refusal();
    // 180x144, for example, ends here because 180 leaves 4 when divided by 8.
    return Refusal(size + " is no size of this codec",
                   "widths and heights from 16 to 4088 in steps of 8, as in: init 176 144");
}

// Works on local objects until the codec is open, then takes the lock for the swap. Both codecs
// exist at once for that time, and pictures can still be encoded with the old one.
int CVideoEncoderNode::Initialize(const VideoEncoderSettings* settings, Refusal* why) {
    const VideoEncoderSettings s = settings ? *settings : VideoEncoderSettings{};
    Refusal refusal = SettingsRefusal(s);
    if (!refusal.Empty()) {
        if (why) *why = refusal;
        return -1;
    }
    // The new codec opens beside the one in use, so one that does not open leaves the node as it was.
    const int frameRate = static_cast<int>(s.frameRate + 0.5);
    // The codecs take whole frames and bytes per second: 29.97 becomes 30, and 64 kbit/s becomes
    // 8000.
    const int bytesPerSecond = s.kbps * 1000 / 8;
    std::unique_ptr<KBOR_Base> codec;
    std::vector<unsigned char> planes;
    size_t outputRoom = kOutputRoom;
    if (m_kind == Codec::Theora) {
        auto theora = std::make_unique<TheoraEncoder>();
        theora->SetPictureSize(s.width, s.height);
        // Set before rate control opens the encoder, so the interval is in force from the start.
        theora->SetKeyFrameIntervals(s.keyFrameInterval, s.keyFrameInterval);
        theora->SetDropFrames(1);
        theora->SetRateControl(frameRate, bytesPerSecond);
        // None of the setters' results are looked at, so this is the one test of whether Theora
        // accepted the settings.
        if (!theora->IsOpen()) {
            if (why) *why = Refusal("the Theora encoder does not open with these settings", "other settings");
            return -1;
        }
        codec = std::move(theora);
    } else {
        // Three full-size planes, 76032 bytes for 176x144; EncodeFrame writes into them without
        // checking the room again.
        planes.assign(static_cast<size_t>(s.width) * s.height * 3, 0);
        std::unique_ptr<KBOR_Base> kelbo;
        if (m_kind == Codec::KelboQ30)
            kelbo = std::make_unique<KBOR_Q30_29>();
        else
            kelbo = std::make_unique<KBOR_Q40_11>();
        if (kelbo->InitEncoder(s.width, s.height, 0, 0) != 0) {
            if (why) *why = Refusal("the encoder does not open with these settings", "other settings");
            return -1;
        }
        // Unlike Theora, which rate control opens, these codecs are opened by InitEncoder and get
        // their rate afterwards.
        kelbo->SetRateControl(frameRate, bytesPerSecond);
        // The room a picture may need, however large the size.
        outputRoom = std::max<size_t>(kOutputRoom, static_cast<size_t>(std::max(0, kelbo->GetMaxOutputSize())));
        codec = std::move(kelbo);
    }

    CMutexLock lock(m_mutex);
    // Uninitialize takes m_mutex again while it is held here, so the mutex has to allow re-entry
    // by the same thread.
    if (m_initialised) Uninitialize();
    m_width = s.width;
    m_height = s.height;
    m_planes444 = std::move(planes);
    m_output.resize(outputRoom);
    m_codec = std::move(codec);
    m_frameRate = s.frameRate;
    m_initialised = true;
    // SendHeader locks for itself, and its message should go out with the lock fully released.
    lock.Release();
    // Sent now rather than through the queue, where pictures that arrived while the codec opened
    // would go out ahead of it.
    SendHeader();
    return 0;
}

// Also runs with nothing open, as from the constructor. m_output keeps its room; the next
// Initialize resizes it.
int CVideoEncoderNode::Uninitialize() {
    CMutexLock lock(m_mutex);
    m_initialised = false;
    m_codec.reset();
    m_planes444.clear();
    m_planes444.shrink_to_fit();
    m_frameRate = 0.0;
    return 0;
}

int CVideoEncoderNode::SetBitrate(int kbps) {
    CMutexLock lock(m_mutex);
    // The range is checked here too, because this method is public and can be called without
    // ParseCommand.
    if (!m_initialised || !m_codec || kbps < 0 || kbps > kMaxKbps) return -1;
    auto* theora = m_kind == Codec::Theora ? static_cast<TheoraEncoder*>(m_codec.get()) : nullptr;
    // The count is taken before the rate changes, as comparing it afterwards is how a re-open is
    // noticed.
    const int opens = theora ? theora->OpenCount() : 0;
    m_codec->SetRateControl(static_cast<int>(m_frameRate + 0.5), kbps * 1000 / 8);
    // Theora re-opened: its new stream's headers go out before its first packet.
    if (theora && theora->OpenCount() != opens) {
        lock.Release();
        SendHeader();
    }
    return 0;
}

void CVideoEncoderNode::DropFrame(const CMediaPacket& frame) {
    int w = 0, h = 0;
    {
        // The size is copied under the lock so that the report below can be made without it.
        CMutexLock lock(m_mutex);
        if (!m_initialised) return;  // nothing is expected yet
        w = m_width;
        h = m_height;
    }
    ReportDropped(m_dropNotice, Printed("video format 0x%x %dx%d", frame.format, frame.width, frame.height),
                  Printed("YUV 4:2:0 %dx%d", w, h));
}

void CVideoEncoderNode::EncodeFrame(const CMediaPacket& frame) {
    CMutexLock lock(m_mutex);
    if (!m_initialised || !m_codec) return;
    // For 176x144 the payload must hold 25344 luma bytes and two chroma planes of 6336, 38016 in
    // all. A negative size is ruled out before the cast to size_t, which would turn it into a huge
    // value that passes.
    const int w = m_width, h = m_height;
    const size_t luma = static_cast<size_t>(w) * h;
    const size_t chroma = static_cast<size_t>(w / 2) * (h / 2);
    // A frame of another size is skipped; its payload is never read past its end.
    if (frame.width != w || frame.height != h || frame.data == nullptr || frame.size < 0 ||
        static_cast<size_t>(frame.size) < luma + 2 * chroma) {
        lock.Release();  // printed without the node's lock
        DropFrame(frame);
        return;
    }

    KBOR_Picture picture;
    picture.width = static_cast<uint16_t>(w);
    picture.height = static_cast<uint16_t>(h);
    picture.format = 0;
    int n = -1;
    const char* coded = nullptr;
    if (m_kind == Codec::Theora) {
        picture.planes = frame.data;
        // Emptied first so that the pages of the previous frame are not sent again.
        m_pages.clear();
        n = static_cast<TheoraEncoder*>(m_codec.get())->EncodePicture(m_pages, &picture);
        // Taken after the call, because the vector may move its storage as it grows.
        coded = reinterpret_cast<const char*>(m_pages.data());
    } else {
        // Planar 4:4:4: luma as it is, each chroma sample doubled across and down.
        unsigned char* out = m_planes444.data();
        Planar420To444(frame.data, w, h, out);
        picture.planes = out;
        // m_output was sized in Initialize from the codec's own maximum, so a change to that
        // sizing affects this call.
        n = m_codec->EncodePicture(m_output.data(), &picture, nullptr);
        coded = m_output.data();
    }
    // A result of 0 is not an error here: it still sends a packet, with size 0.
    if (n < 0) return;
    // Built before the lock is released, since coded points into a buffer that the next frame or a
    // new "init" may overwrite or move.
    auto* packet = new CMediaPacket(coded, frame.timestamp, m_format, 0.0, 1, w, h, n);
    lock.Release();
    SendToOutputs(CMessage(MSG_VIDEO_PACKET, packet, true, ROUTE_LOCAL));
}

// The header bytes are read from the codec, so the packet is made under the lock and sent after
// it. Without a codec, or with one that has no header, the message still goes out with null data.
void CVideoEncoderNode::SendHeader() {
    CMutexLock lock(m_mutex);
    CMediaPacket* header = nullptr;
    if (m_codec && m_codec->GetHeaderSize() > 0)
        header = new CMediaPacket(m_codec->GetHeaderData(), 0.0, m_format, 0.0, 0, 0, 0, m_codec->GetHeaderSize());
    lock.Release();
    SendToOutputs(CMessage(MSG_VIDEO_HEADER, header, true, ROUTE_LOCAL));
}
