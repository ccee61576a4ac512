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
}  // namespace

CVideoCapture::CVideoCapture(CCaptureCallbackBase* receiver) : CCaptureBase(CaptureKind::Video), m_receiver(receiver) {}

CVideoCapture::~CVideoCapture() {
    ReleaseGraph();
    FreeConverter();
}

void CVideoCapture::FreeConverter() {
    if (m_sws != nullptr) sws_freeContext(m_sws);
    m_sws = nullptr;
}

HRESULT CVideoCapture::Init(int option, int deviceIndex) {
    if (option != 0) m_initOption = option;
    // A new graph only after the old one's streaming thread has ended.
    ReleaseGraph();
    FreeConverter();
    m_subtype = CaptureSubtype::None;
    m_frameSize = 0;
    m_sourceSize = 0;
    m_shortLogged = false;
    HRESULT b = BuildCaptureGraph(deviceIndex, nullptr);
    HRESULT c = HasMediaControl() ? ChooseFormat() : E_FAIL;
    if (!m_videoGrabber) return b | c;
    if (c < 0 || m_subtype == CaptureSubtype::None) return b | c;
    SetCallback(true);
    m_frameSize = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width, height, 1);
    m_sourceSize = CaptureSampleSize(m_subtype, width, height, m_lineBytes);
    m_sourceFormat = SourceFormat(m_subtype);
    m_sws = sws_getContext(width, height, static_cast<AVPixelFormat>(m_sourceFormat), width, height, AV_PIX_FMT_YUV420P,
                           SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (m_sws == nullptr) {
        SetCallback(false);
        return b | E_FAIL;
    }
    return b | c;
}

HRESULT CVideoCapture::ChooseFormat() {
    StopGraph();
    std::shared_ptr<ICaptureDevice> device = GetDevice();
    if (!device) return E_FAIL;
    CaptureVideoFormat current;
    HRESULT hr = GetCurrentFormat(current);
    if (hr < 0) return hr;
    const std::string name = GetDeviceName();
    const bool noYv12 = Contains(name, "Hauppauge") && Contains(name, "WinTV");
    // Without a picture description no size can be set, and frames would be empty.
    if (!current.hasVideoInfo) return E_FAIL;

    std::vector<CaptureVideoCapability> caps;
    hr = device->GetVideoCapabilities(caps);
    if (hr != S_OK) return -1;
    for (const auto& c : caps)
        if (c.recordSize != 128) return E_FAIL;

    auto find = [&](CaptureSubtype a, CaptureSubtype b) -> int {
        for (size_t i = 0; i < caps.size(); ++i)
            if (caps[i].subtype == a || caps[i].subtype == b) return static_cast<int>(i);
        return -1;
    };
    struct Choice {
        CaptureSubtype a, b;
        bool swapped;
    };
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
    if (chosen < 0) return -1;
    const CaptureVideoCapability& cap = caps[static_cast<size_t>(chosen)];
    if (!cap.hasVideoInfo || cap.maxWidth <= 0 || cap.maxHeight <= 0) return E_FAIL;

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
        if (device->GetVideoFormat(now) >= 0 && now.subtype == wanted.subtype && now.width > 0 && now.height > 0) {
            wanted = now;
        }
    }
    m_subtype = wanted.subtype;
    m_chromaSwapped = swapped;
    m_bottomUp = wanted.subtype == CaptureSubtype::RGB24 && wanted.bottomUp;
    m_lineBytes = wanted.lineBytes;
    width = wanted.width;
    height = wanted.height;
    return S_OK;
}

bool CVideoCapture::Convert(const uint8_t* data, size_t size, uint8_t* dst) {
    if (m_sws == nullptr || data == nullptr || size < m_sourceSize) return false;
    const int w = width, h = height;
    const uint8_t* src[4] = {nullptr, nullptr, nullptr, nullptr};
    int stride[4] = {0, 0, 0, 0};
    switch (m_subtype) {
    case CaptureSubtype::I420:
    case CaptureSubtype::IYUV:
    case CaptureSubtype::YV12: {
        int line = m_lineBytes > 0 ? m_lineBytes : w;
        int cl = line / 2;
        const uint8_t* first = data + static_cast<size_t>(line) * h;
        const uint8_t* second = first + static_cast<size_t>(cl) * (h / 2);
        src[0] = data;
        src[1] = m_chromaSwapped ? second : first;
        src[2] = m_chromaSwapped ? first : second;
        stride[0] = line;
        stride[1] = stride[2] = cl;
        break;
    }
    case CaptureSubtype::NV12: {
        int line = m_lineBytes > 0 ? m_lineBytes : w;
        src[0] = data;
        src[1] = data + static_cast<size_t>(line) * h;
        stride[0] = stride[1] = line;
        break;
    }
    case CaptureSubtype::YUY2:
    case CaptureSubtype::YUYV:
    case CaptureSubtype::UYVY:
        src[0] = data;
        stride[0] = m_lineBytes > 0 ? m_lineBytes : 2 * w;
        break;
    case CaptureSubtype::RGB24: {
        int line = m_lineBytes > 0 ? m_lineBytes : 3 * w;
        // A bottom-up picture is read from its last line upwards.
        src[0] = m_bottomUp ? data + static_cast<size_t>(line) * (h - 1) : data;
        stride[0] = m_bottomUp ? -line : line;
        break;
    }
    default:
        return false;
    }
    uint8_t* dstPlanes[4] = {nullptr, nullptr, nullptr, nullptr};
    int dstStride[4] = {0, 0, 0, 0};
    av_image_fill_arrays(dstPlanes, dstStride, dst, AV_PIX_FMT_YUV420P, w, h, 1);
    if (m_subtype == CaptureSubtype::NV12) {
        // libswscale's interleaved-chroma path stores to aligned rows only, and our chroma
        // lines are half a picture line: split the pairs here.
        for (int y = 0; y < h; ++y)
            std::memcpy(dstPlanes[0] + static_cast<size_t>(y) * dstStride[0],
                        src[0] + static_cast<size_t>(y) * stride[0], static_cast<size_t>(w));
        for (int y = 0; y < (h + 1) / 2; ++y) {
            const uint8_t* uv = src[1] + static_cast<size_t>(y) * stride[1];
            uint8_t* u = dstPlanes[1] + static_cast<size_t>(y) * dstStride[1];
            uint8_t* v = dstPlanes[2] + static_cast<size_t>(y) * dstStride[2];
            for (int x = 0; x < (w + 1) / 2; ++x) {
                u[x] = uv[2 * x];
                v[x] = uv[2 * x + 1];
            }
        }
        return true;
    }
    sws_scale(m_sws, src, stride, 0, h, dstPlanes, dstStride);
    return true;
}

void CVideoCapture::SampleCB(double sampleTime, const uint8_t* data, size_t size) {
    if (data == nullptr || size == 0 || m_receiver == nullptr) return;
    if (size < m_sourceSize) {
        if (!m_shortLogged.exchange(true)) Log("video capture: short samples dropped", LOGLEVEL_NOTICE);
        return;
    }
    auto packet = std::make_unique<CMediaPacket>(m_frameSize);
    if (!Convert(data, size, packet->data)) return;
    packet->format = MEDIA_FORMAT_YUV420P;
    packet->count = 1;
    packet->width = width;
    packet->height = height;
    packet->timestamp = sampleTime;
    packet->duration = 0;
    packet->size = m_frameSize;
    m_receiver->CaptureBufferCB(packet.release(), false);

    auto stamp = std::make_unique<CMediaPacket>(0);
    stamp->format = MEDIA_FORMAT_YUV420P;
    stamp->count = 1;
    stamp->width = width;
    stamp->height = height;
    stamp->timestamp = sampleTime;
    m_receiver->CaptureBufferCB(stamp.release(), true);
}
