/*
 * Turns samples from a capture device into YUV 4:2:0 packets for a receiver. Init rebuilds the
 * graph, lets ChooseFormat settle layout and size, then works out the buffer sizes and, where
 * needed, a libswscale converter. After that each sample enters at SampleCB, is rewritten by
 * Convert and goes out as a picture packet followed by an empty one with the same time. Convert
 * relies on the sizes and the converter matching the chosen format, so they are replaced together,
 * after the old graph is released.
 */
#include "sources/capture/CVideoCapture.h"

#include "engine/base/CLogger.h"
#include "engine/core/CMediaPacket.h"
#include "engine/core/MainPrintf.h"
#include "engine/core/MediaFormat.h"
#include "sources/capture/CCaptureCallbackBase.h"
#include "sources/capture/ICaptureDevice.h"
#include "sources/capture/SimulatedPicture.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <memory>

namespace {
// YV12 shares the planar format because only the order of its chroma planes differs, which Convert
// handles. RGB24 becomes BGR24 because Windows stores the blue byte first.
AVPixelFormat SourceFormat(CaptureSubtype s) {
    switch (s) {
    case CaptureSubtype::I420:
    case CaptureSubtype::IYUV:
    case CaptureSubtype::YV12:
        return AV_PIX_FMT_YUV420P;
    case CaptureSubtype::NV12:
        return AV_PIX_FMT_NV12;
    case CaptureSubtype::YUY2:
    case CaptureSubtype::YUYV:
        return AV_PIX_FMT_YUYV422;
    case CaptureSubtype::UYVY:
        return AV_PIX_FMT_UYVY422;
    case CaptureSubtype::RGB24:
        return AV_PIX_FMT_BGR24;
    default:
        return AV_PIX_FMT_NONE;
    }
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

bool NeedsScaler(CaptureSubtype s) { return SourceFormat(s) != AV_PIX_FMT_YUV420P && s != CaptureSubtype::NV12; }

// Copies rows bytes wide; the planes never overlap.
void CopyPlane(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int bytes, int rows) {
    // A one-pixel-wide picture has chroma lines of 0 bytes, and a negative count would become a
    // huge size_t.
    if (bytes <= 0) return;
    for (int y = 0; y < rows; ++y)
        std::memcpy(dst + static_cast<ptrdiff_t>(y) * dstStride, src + static_cast<ptrdiff_t>(y) * srcStride,
                    static_cast<size_t>(bytes));
}
}  // namespace

CVideoCapture::CVideoCapture(CCaptureCallbackBase* receiver) : CCaptureBase(CaptureKind::Video), m_receiver(receiver) {}

CVideoCapture::~CVideoCapture() {
    // The graph goes first, since its streaming thread may still be using the converter.
    ReleaseGraph();
    FreeConverter();
}

void CVideoCapture::FreeConverter() {
    if (m_sws != nullptr) sws_freeContext(m_sws);
    // Cleared so that a second call does not free it again and Convert can tell there is no
    // converter.
    m_sws = nullptr;
}

HRESULT CVideoCapture::Init(int option, int deviceIndex) {
    // Option 0 keeps the option of an earlier call.
    if (option != 0) m_initOption = option;
    // A new graph only after the old one's streaming thread has ended.
    ReleaseGraph();
    FreeConverter();
    m_subtype = CaptureSubtype::None;
    m_frameSize = 0;
    m_sourceSize = 0;
    m_shortLogged = false;
    HRESULT b = BuildCaptureGraph(deviceIndex, nullptr);
    // The two results are joined with OR below: a failed HRESULT has its top bit set, so a failure
    // in either one keeps the joined value negative.
    HRESULT c = HasMediaControl() ? ChooseFormat() : E_FAIL;
    if (!m_videoGrabber) return b | c;
    if (c < 0 || m_subtype == CaptureSubtype::None) return b | c;
    SetCallback(true);
    m_frameSize = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width, height, 1);
    m_sourceSize = CaptureSampleSize(m_subtype, width, height, m_lineBytes);
    m_sourceFormat = SourceFormat(m_subtype);
    // libavutil reports a bad size as a negative number. Both sizes must be usable before any
    // sample is converted.
    if (m_frameSize <= 0 || m_sourceSize == 0) {
        SetCallback(false);
        RecordError("no picture of this size and layout", E_FAIL);
        return b | E_FAIL;
    }
    // The planar layouts are copied; the others go through libswscale.
    if (NeedsScaler(m_subtype)) {
        // Input and output have the same size, so only the layout changes. The converter is bound
        // to this size and layout, and a new format needs a new one.
        m_sws = sws_getContext(width, height, static_cast<AVPixelFormat>(m_sourceFormat), width, height,
                               AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (m_sws == nullptr) {
            SetCallback(false);
            RecordError("no converter for this size and layout", E_FAIL);
            return b | E_FAIL;
        }
    }
    return b | c;
}

// Picks the most preferred layout the device offers, asks for it if there is a receiver, and
// stores the result in the members only at the very end. Any earlier return therefore leaves
// m_subtype at the None that Init set, and Init stops there.
HRESULT CVideoCapture::ChooseFormat() {
    StopGraph();
    std::shared_ptr<ICaptureDevice> device = GetDevice();
    if (!device) return E_FAIL;
    CaptureVideoFormat current;
    HRESULT hr = GetCurrentFormat(current);
    if (hr < 0) return hr;
    const std::string name = GetDeviceName();
    // Both words must occur in the name. YV12 is then passed over and the search goes on with
    // NV12.
    const bool noYv12 = Contains(name, "Hauppauge") && Contains(name, "WinTV");
    // Without a picture description no size can be set, and frames would be empty.
    if (!current.hasVideoInfo) {
        RecordError("the device's current format is no picture description", E_FAIL);
        return E_FAIL;
    }

    std::vector<CaptureVideoCapability> caps;
    hr = device->GetVideoCapabilities(caps);
    // Stricter than the other checks here: even a success code other than S_OK counts as a
    // failure.
    if (hr != S_OK) {
        RecordError("the device's capabilities cannot be read", hr);
        return -1;
    }
    // One odd record refuses the whole list, whatever its layout. An empty list passes and fails
    // later, when no layout is found.
    for (const auto& c : caps)
        if (c.recordSize != 128) {
            RecordError("the device's capability records are of an unknown size", E_FAIL);
            return E_FAIL;
        }

    // Returns the first match in the device's own order, so among several entries of one layout
    // the first is taken, not the largest.
    auto find = [&](CaptureSubtype a, CaptureSubtype b) -> int {
        for (size_t i = 0; i < caps.size(); ++i)
            if (caps[i].subtype == a || caps[i].subtype == b) return static_cast<int>(i);
        return -1;
    };
    struct Choice {
        CaptureSubtype a, b;
        bool swapped;
    };
    // Order of preference: the layouts that are copied come before those that need libswscale. A
    // device listing YUY2 and then NV12 gets NV12. Only YV12 has its chroma planes swapped.
    const Choice order[] = {
        {CaptureSubtype::I420, CaptureSubtype::IYUV, false}, {CaptureSubtype::YV12, CaptureSubtype::YV12, true},
        {CaptureSubtype::NV12, CaptureSubtype::NV12, false}, {CaptureSubtype::YUY2, CaptureSubtype::YUYV, false},
        {CaptureSubtype::UYVY, CaptureSubtype::UYVY, false}, {CaptureSubtype::RGB24, CaptureSubtype::RGB24, false},
    };
    int chosen = -1;
    bool swapped = false;
    for (const Choice& ch : order) {
        if (ch.a == CaptureSubtype::YV12 && noYv12) continue;
        chosen = find(ch.a, ch.b);
        if (chosen >= 0) {
            swapped = ch.swapped;
            break;
        }
    }
    if (chosen < 0) {
        RecordError("the device offers none of I420, IYUV, YV12, NV12, YUY2, YUYV, UYVY and RGB24", -1);
        return -1;
    }
    const CaptureVideoCapability& cap = caps[static_cast<size_t>(chosen)];
    if (!cap.hasVideoInfo || cap.maxWidth <= 0 || cap.maxHeight <= 0) {
        RecordError("the device's chosen format has no picture size", E_FAIL);
        return E_FAIL;
    }

    CaptureVideoFormat wanted;
    wanted.subtype = cap.subtype;
    wanted.width = cap.maxWidth;
    wanted.height = cap.maxHeight;
    wanted.bottomUp = cap.subtype == CaptureSubtype::RGB24;
    if (m_receiver != nullptr) {
        // Listing pins must not change what the device delivers to someone else.
        hr = device->SetVideoFormat(wanted);
        if (hr < 0) {
            Log("SetFormat Failed", LOGLEVEL_NOTICE);
            MainPrintf("SetFormat Failed");
            return hr;
        }
        CaptureVideoFormat now;
        // The device may adjust the request. If it reports 640x480 after being asked for 720x576
        // in the same layout, 640x480 is used; an unusable answer keeps the requested values.
        if (device->GetVideoFormat(now) >= 0 && now.subtype == wanted.subtype && now.width > 0 && now.height > 0) {
            wanted = now;
        }
    }
    // Lines shorter than the picture's would make every frame read past its sample.
    if (wanted.lineBytes < 0 ||
        (wanted.lineBytes > 0 && wanted.lineBytes < CaptureTightLineBytes(wanted.subtype, wanted.width))) {
        const std::string text = "lines of " + std::to_string(wanted.lineBytes) + " bytes are shorter than a " +
                                 std::to_string(wanted.width) + "-pixel " + CaptureSubtypeName(wanted.subtype) +
                                 " line";
        RecordError(text.c_str(), E_FAIL);
        return E_FAIL;
    }
    // All checks have passed, so the members change together. A line length of 0 is kept as it is,
    // and Convert then works out the tight length.
    m_subtype = wanted.subtype;
    m_chromaSwapped = swapped;
    m_bottomUp = wanted.subtype == CaptureSubtype::RGB24 && wanted.bottomUp;
    m_lineBytes = wanted.lineBytes;
    width = wanted.width;
    height = wanted.height;
    return S_OK;
}

// Writes one frame into dst, which must hold m_frameSize bytes. It returns false if the sample is
// too short or Init has not settled a size. m_padded and m_scratch are reused from call to call,
// so two calls must not overlap in time.
bool CVideoCapture::Convert(const uint8_t* data, size_t size, uint8_t* dst) {
    if (data == nullptr || dst == nullptr || m_sourceSize == 0 || size < m_sourceSize) return false;
    const int w = width, h = height;
    // The frame's layout: Y, then U and V of (w / 2) x (h / 2) each, the layout of every 4:2:0
    // picture in the system; at odd sizes the last column and row have no chroma of their own.
    const int cw = w / 2, ch = h / 2;
    const size_t ySize = static_cast<size_t>(w) * h;
    const size_t cSize = static_cast<size_t>(cw) * ch;
    // At 640x480, U starts at byte 307200 and V at 384000.
    uint8_t* planes[3] = {dst, dst + ySize, dst + ySize + cSize};
    const int strides[3] = {w, cw, cw};
    // The frame size counts whole chroma pairs; the bytes past the planes are not left stale.
    const size_t used = ySize + 2 * cSize;
    // A 5x3 frame is sized as 15 + 2 * 6 = 27 bytes, but the planes use 15 + 2 * 2 = 19, so the
    // last 8 are zeroed.
    if (static_cast<size_t>(m_frameSize) > used) std::memset(dst + used, 0, static_cast<size_t>(m_frameSize) - used);

    switch (m_subtype) {
    case CaptureSubtype::I420:
    case CaptureSubtype::IYUV:
    case CaptureSubtype::YV12: {
        // The same layout as the frame's: the planes are copied.
        const int line = m_lineBytes > 0 ? m_lineBytes : w;
        const int cl = line / 2;
        // The chroma planes follow all h luma lines, padding included. YV12 stores V first, so the
        // swap flag decides which of the two becomes U.
        const uint8_t* first = data + static_cast<size_t>(line) * h;
        const uint8_t* second = first + static_cast<size_t>(cl) * ch;
        CopyPlane(planes[0], w, data, line, w, h);
        CopyPlane(planes[1], cw, m_chromaSwapped ? second : first, cl, cw, ch);
        CopyPlane(planes[2], cw, m_chromaSwapped ? first : second, cl, cw, ch);
        return true;
    }
    case CaptureSubtype::NV12: {
        const int line = m_lineBytes > 0 ? m_lineBytes : w;
        // The chroma lines are as long as the luma lines and alternate U and V bytes: U0 V0 U1 V1
        // gives U0 U1 and V0 V1.
        const uint8_t* pairs = data + static_cast<size_t>(line) * h;
        CopyPlane(planes[0], w, data, line, w, h);
        for (int y = 0; y < ch; ++y) {
            const uint8_t* uv = pairs + static_cast<size_t>(y) * line;
            uint8_t* u = planes[1] + static_cast<size_t>(y) * cw;
            uint8_t* v = planes[2] + static_cast<size_t>(y) * cw;
            for (int x = 0; x < cw; ++x) {
                u[x] = uv[2 * x];
                v[x] = uv[2 * x + 1];
            }
        }
        return true;
    }
    case CaptureSubtype::YUY2:
    case CaptureSubtype::YUYV:
    case CaptureSubtype::UYVY:
    case CaptureSubtype::RGB24:
        // The packed layouts leave the switch and go through libswscale below.
        break;
    default:
        return false;
    }
    if (m_sws == nullptr) return false;

    const int line = m_lineBytes > 0 ? m_lineBytes : CaptureTightLineBytes(m_subtype, w);
    if (w % 2 != 0) {
        // At an odd width libswscale reads the chroma of a whole last pair, past the end of
        // each line: it reads from a copy with room behind the last one.
        m_padded.resize(m_sourceSize + kOddWidthPadding);
        std::memcpy(m_padded.data(), data, m_sourceSize);
        std::memset(m_padded.data() + m_sourceSize, 0, kOddWidthPadding);
        // Redirected before the source pointers are set, so the bottom-up start below also points
        // into the copy.
        data = m_padded.data();
    }
    const uint8_t* src[4] = {data, nullptr, nullptr, nullptr};
    int srcStride[4] = {line, 0, 0, 0};
    if (m_bottomUp) {
        // A bottom-up picture is read from its last line upwards.
        src[0] = data + static_cast<size_t>(line) * (h - 1);
        // With 4 lines of 12 bytes, reading starts at byte 36 and goes on at 24, 12 and 0.
        srcStride[0] = -line;
    }
    // With both sizes even, libswscale's chroma planes are exactly w / 2 by h / 2, so it can write
    // straight into the frame.
    if (w % 2 == 0 && h % 2 == 0) {
        uint8_t* out[4] = {planes[0], planes[1], planes[2], nullptr};
        int outStride[4] = {strides[0], strides[1], strides[2], 0};
        sws_scale(m_sws, src, srcStride, 0, h, out, outStride);
        return true;
    }
    // libswscale writes (w + 1) / 2 x (h + 1) / 2 chroma: into a picture of its own layout, of
    // which the frame keeps its planes' part. Its lines are aligned and it has room behind, as
    // libswscale's vector stores want at small sizes.
    uint8_t* out[4] = {nullptr, nullptr, nullptr, nullptr};
    int outStride[4] = {0, 0, 0, 0};
    constexpr int kAlign = 64;
    m_scratch.resize(static_cast<size_t>(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, w, h, kAlign)) + kAlign);
    av_image_fill_arrays(out, outStride, m_scratch.data(), AV_PIX_FMT_YUV420P, w, h, kAlign);
    sws_scale(m_sws, src, srcStride, 0, h, out, outStride);
    // For 5x3, libswscale makes 3x2 chroma, of which the first 2x1 is kept. The copy also drops
    // the padding of the aligned lines.
    CopyPlane(planes[0], w, out[0], outStride[0], w, h);
    CopyPlane(planes[1], cw, out[1], outStride[1], cw, ch);
    CopyPlane(planes[2], cw, out[2], outStride[2], cw, ch);
    return true;
}

// Takes one sample from the device and sends the receiver two packets, or none if the sample
// cannot be used.
void CVideoCapture::SampleCB(double sampleTime, const uint8_t* data, size_t size) {
    if (data == nullptr || size == 0 || m_receiver == nullptr) return;
    if (size < m_sourceSize) {
        // The exchange lets only the first short sample write to the log until Init clears the
        // flag.
        if (!m_shortLogged.exchange(true)) Log("video capture: short samples dropped", LOGLEVEL_NOTICE);
        return;
    }
    auto packet = std::make_unique<CMediaPacket>(m_frameSize);
    // On failure the unique_ptr frees the packet and the receiver hears nothing.
    if (!Convert(data, size, packet->data)) return;
    packet->format = MEDIA_FORMAT_YUV420P;
    packet->count = 1;
    packet->width = width;
    packet->height = height;
    packet->timestamp = sampleTime;
    packet->duration = 0;
    packet->size = m_frameSize;
    // release() gives the packet up, so it must not be touched here afterwards.
    m_receiver->CaptureBufferCB(packet.release(), false);

    // The second packet has no picture bytes; it repeats the format, size and time, and the true
    // flag tells it from the first.
    auto stamp = std::make_unique<CMediaPacket>(0);
    stamp->format = MEDIA_FORMAT_YUV420P;
    stamp->count = 1;
    stamp->width = width;
    stamp->height = height;
    stamp->timestamp = sampleTime;
    m_receiver->CaptureBufferCB(stamp.release(), true);
}
