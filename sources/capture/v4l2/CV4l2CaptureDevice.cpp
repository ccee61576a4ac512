/*
 * Captures video from a V4L2 node through memory-mapped buffers. Run asks the driver for buffers,
 * maps and queues them, starts streaming and then a thread, which waits for a filled buffer,
 * passes it to the sink in place and queues it again. Stop undoes this in reverse: it ends the
 * thread, stops streaming and releases the buffers, and it must precede another Run, even after
 * the thread has ended on a fault. The other methods translate formats between the driver and the
 * capture types and create crossbar and tuner on demand, sharing the one handle.
 */
#include "sources/capture/v4l2/CV4l2CaptureDevice.h"

#include "engine/base/CLogger.h"
#include "sources/capture/v4l2/CV4l2Crossbar.h"
#include "sources/capture/v4l2/CV4l2Handle.h"
#include "sources/capture/v4l2/CV4l2Tuner.h"

#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

namespace {
constexpr unsigned kBufferCount = 4;
// The longest wait in poll, so that Stop is prompt.
constexpr int kPollMs = 100;

// Largest size of a format: the biggest discrete size, the maximum of a range, else what the
// driver makes of a very large request.
bool LargestSize(CV4l2Handle& h, uint32_t pixelFormat, int& width, int& height) {
    width = height = 0;
    for (uint32_t i = 0; i < 256; ++i) {
        v4l2_frmsizeenum fs;
        std::memset(&fs, 0, sizeof(fs));
        fs.index = i;
        fs.pixel_format = pixelFormat;
        if (h.Ioctl(VIDIOC_ENUM_FRAMESIZES, &fs) < 0) break;
        if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            int w = static_cast<int>(fs.discrete.width), ht = static_cast<int>(fs.discrete.height);
            // Compares areas in 64 bits, as large sizes could overflow an int: 640x480 (307200)
            // replaces 720x400 (288000) although it is narrower.
            if (w > 0 && ht > 0 && static_cast<int64_t>(w) * ht > static_cast<int64_t>(width) * height) {
                width = w;
                height = ht;
            }
        } else {
            // A range is described by a single entry, so there is nothing more to ask for.
            width = static_cast<int>(fs.stepwise.max_width);
            height = static_cast<int>(fs.stepwise.max_height);
            break;
        }
    }
    if (width > 0 && height > 0 && width <= 16384 && height <= 16384) return true;
    // Reached without a listed size or with one beyond 16384. TRY_FMT adjusts the request to what
    // the driver can do and leaves the current format unchanged.
    v4l2_format f;
    std::memset(&f, 0, sizeof(f));
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.pixelformat = pixelFormat;
    f.fmt.pix.width = 16384;
    f.fmt.pix.height = 16384;
    f.fmt.pix.field = V4L2_FIELD_ANY;
    if (h.Ioctl(VIDIOC_TRY_FMT, &f) < 0) return false;
    width = static_cast<int>(f.fmt.pix.width);
    height = static_cast<int>(f.fmt.pix.height);
    return width > 0 && height > 0 && width <= 16384 && height <= 16384;
}

std::string ErrorText(const char* what, int error) {
    return std::string("video capture: ") + what + ": " + std::strerror(error);
}
}  // namespace

CV4l2CaptureDevice::CV4l2CaptureDevice(std::shared_ptr<CV4l2Handle> handle, bool hasCrossbar)
    : m_handle(std::move(handle)), m_hasCrossbar(hasCrossbar) {}

CV4l2CaptureDevice::~CV4l2CaptureDevice() { Stop(); }

CaptureSubtype CV4l2CaptureDevice::SubtypeOf(uint32_t pixelFormat) {
    switch (pixelFormat) {
    case V4L2_PIX_FMT_YUV420:
        return CaptureSubtype::I420;
    case V4L2_PIX_FMT_YVU420:
        return CaptureSubtype::YV12;
    case V4L2_PIX_FMT_NV12:
        return CaptureSubtype::NV12;
    case V4L2_PIX_FMT_YUYV:
        return CaptureSubtype::YUY2;
    case V4L2_PIX_FMT_UYVY:
        return CaptureSubtype::UYVY;
    // V4L2 names the byte order in memory, blue first, which is the order of RGB24 here.
    case V4L2_PIX_FMT_BGR24:
        return CaptureSubtype::RGB24;
    default:
        return CaptureSubtype::None;
    }
}

uint32_t CV4l2CaptureDevice::PixelFormatOf(CaptureSubtype subtype) {
    // The reverse of SubtypeOf; in two cases two subtypes name the same layout, and 0 means no
    // counterpart.
    switch (subtype) {
    case CaptureSubtype::I420:
    case CaptureSubtype::IYUV:
        return V4L2_PIX_FMT_YUV420;
    case CaptureSubtype::YV12:
        return V4L2_PIX_FMT_YVU420;
    case CaptureSubtype::NV12:
        return V4L2_PIX_FMT_NV12;
    case CaptureSubtype::YUY2:
    case CaptureSubtype::YUYV:
        return V4L2_PIX_FMT_YUYV;
    case CaptureSubtype::UYVY:
        return V4L2_PIX_FMT_UYVY;
    case CaptureSubtype::RGB24:
        return V4L2_PIX_FMT_BGR24;
    default:
        return 0;
    }
}

HRESULT CV4l2CaptureDevice::GetPins(std::vector<CapturePinInfo>& pins) {
    pins.clear();
    pins.push_back({"Capture", PIN_OUTPUT, true, false});
    return S_OK;
}

HRESULT CV4l2CaptureDevice::GetVideoCapabilities(std::vector<CaptureVideoCapability>& caps) {
    caps.clear();
    if (m_handle->Fd() < 0) return E_FAIL;
    for (uint32_t i = 0; i < 256; ++i) {
        v4l2_fmtdesc d;
        std::memset(&d, 0, sizeof(d));
        d.index = i;
        d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (m_handle->Ioctl(VIDIOC_ENUM_FMT, &d) < 0) break;
        CaptureSubtype s = SubtypeOf(d.pixelformat);
        if (s == CaptureSubtype::None) continue;
        bool seen = false;
        for (const auto& c : caps) seen = seen || c.subtype == s;
        CaptureVideoCapability c;
        // Formats whose size cannot be found are left out, as is a layout listed twice.
        if (seen || !LargestSize(*m_handle, d.pixelformat, c.maxWidth, c.maxHeight)) continue;
        c.subtype = s;
        caps.push_back(c);
    }
    return S_OK;
}

HRESULT CV4l2CaptureDevice::GetVideoFormat(CaptureVideoFormat& format) {
    v4l2_format f;
    std::memset(&f, 0, sizeof(f));
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (m_handle->Ioctl(VIDIOC_G_FMT, &f) < 0) return E_FAIL;
    format = CaptureVideoFormat{};
    format.subtype = SubtypeOf(f.fmt.pix.pixelformat);
    // A format with no counterpart is still reported, as Other, with its size.
    if (format.subtype == CaptureSubtype::None) format.subtype = CaptureSubtype::Other;
    format.width = static_cast<int>(f.fmt.pix.width);
    format.height = static_cast<int>(f.fmt.pix.height);
    int line = static_cast<int>(f.fmt.pix.bytesperline);
    // An absurd stride is the driver's garbage; the capture then reads packed lines.
    format.lineBytes = line > 0 && f.fmt.pix.bytesperline < 65536 ? line : 0;
    format.bottomUp = false;
    format.hasVideoInfo = format.width > 0 && format.height > 0 && format.width <= 16384 && format.height <= 16384;
    return S_OK;
}

HRESULT CV4l2CaptureDevice::SetVideoFormat(const CaptureVideoFormat& format) {
    uint32_t pixelFormat = PixelFormatOf(format.subtype);
    if (pixelFormat == 0 || format.width <= 0 || format.height <= 0) return E_FAIL;
    // The format is fixed while buffers are in use, so the capture has to be stopped first.
    if (m_running || m_thread.joinable()) return E_FAIL;
    v4l2_format f;
    std::memset(&f, 0, sizeof(f));
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.pixelformat = pixelFormat;
    f.fmt.pix.width = static_cast<uint32_t>(format.width);
    f.fmt.pix.height = static_cast<uint32_t>(format.height);
    f.fmt.pix.field = V4L2_FIELD_ANY;
    if (m_handle->Ioctl(VIDIOC_S_FMT, &f) < 0) return E_FAIL;
    // The driver may change the size; the capture reads it back. Another layout is a refusal.
    return f.fmt.pix.pixelformat == pixelFormat && f.fmt.pix.width > 0 && f.fmt.pix.height > 0 ? S_OK : E_FAIL;
}

std::shared_ptr<ICaptureCrossbar> CV4l2CaptureDevice::Crossbar() {
    if (!m_hasCrossbar) return nullptr;
    if (!m_crossbar) m_crossbar = std::make_shared<CV4l2Crossbar>(m_handle);
    return m_crossbar;
}

std::shared_ptr<ICaptureTuner> CV4l2CaptureDevice::Tuner() {
    if (!m_hasCrossbar) return nullptr;
    if (!m_tuner) {
        // Called for its side effect: it creates m_crossbar, which the next line uses.
        Crossbar();
        if (!m_crossbar->HasTunerInput()) return nullptr;
        m_tuner = std::make_shared<CV4l2Tuner>(m_handle);
    }
    return m_tuner;
}

std::string CV4l2CaptureDevice::StreamError() {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    return m_error;
}

HRESULT CV4l2CaptureDevice::Run(CaptureSampleSink sink) {
    // A thread that ended by itself is still joinable and m_running still set, so only Stop makes
    // a new Run possible.
    if (m_running || m_thread.joinable() || m_streaming) return E_FAIL;
    if (m_handle->Fd() < 0) return E_FAIL;
    {
        std::lock_guard<std::mutex> lock(m_errorMutex);
        m_error.clear();
    }
    v4l2_requestbuffers req;
    std::memset(&req, 0, sizeof(req));
    req.count = kBufferCount;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (m_handle->Ioctl(VIDIOC_REQBUFS, &req) < 0) {
        Log(ErrorText("buffers", errno), LOGLEVEL_WARNING);
        return E_FAIL;
    }
    // The driver may grant another number than the four asked for; the count it writes back is the
    // one that holds.
    if (req.count < 1 || req.count > 32) {
        ReleaseBuffers();
        return E_FAIL;
    }
    CV4l2System& sys = m_handle->System();
    // All entries exist before the first is mapped, so that a failure halfway lets ReleaseBuffers
    // unmap those already filled in and skip the rest.
    m_buffers.assign(req.count, Buffer{});
    for (uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer b;
        std::memset(&b, 0, sizeof(b));
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (m_handle->Ioctl(VIDIOC_QUERYBUF, &b) < 0 || b.length == 0) {
            ReleaseBuffers();
            return E_FAIL;
        }
        void* a =
            sys.Mmap(b.length, PROT_READ | PROT_WRITE, MAP_SHARED, m_handle->Fd(), static_cast<off_t>(b.m.offset));
        if (a == MAP_FAILED) {
            ReleaseBuffers();
            return E_FAIL;
        }
        m_buffers[i] = {a, b.length};
        // The driver fills only queued buffers, so all are handed over before streaming starts.
        if (m_handle->Ioctl(VIDIOC_QBUF, &b) < 0) {
            ReleaseBuffers();
            return E_FAIL;
        }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (m_handle->Ioctl(VIDIOC_STREAMON, &type) < 0) {
        Log(ErrorText("start", errno), LOGLEVEL_WARNING);
        ReleaseBuffers();
        return E_FAIL;
    }
    // Kept apart from m_running, which Stop clears first: it tells Stop that the driver's stream
    // still has to be switched off.
    m_streaming = true;
    const CClock* clock = m_clock.load();
    if (clock == nullptr) clock = &CClock::Get();
    m_running = true;
    m_thread = std::thread(&CV4l2CaptureDevice::Stream, this, std::move(sink), clock->MonotonicMicros());
    return S_OK;
}

HRESULT CV4l2CaptureDevice::Stop() {
    m_running = false;
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
    // For a caller on another thread the join is done, so the stream loop no longer reads the
    // buffers released below.
    if (m_streaming) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        m_handle->Ioctl(VIDIOC_STREAMOFF, &type);
        m_streaming = false;
    }
    ReleaseBuffers();
    return S_OK;
}

void CV4l2CaptureDevice::ReleaseBuffers() {
    // Makes a second Stop, or the destructor after it, do nothing here.
    if (m_buffers.empty()) return;
    for (Buffer& b : m_buffers)
        if (b.address != nullptr) m_handle->System().Munmap(b.address, b.length);
    m_buffers.clear();
    v4l2_requestbuffers req;
    std::memset(&req, 0, sizeof(req));
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    // The count left at 0 frees the driver's buffers; it comes after the unmapping because a
    // driver may refuse while they are mapped.
    m_handle->Ioctl(VIDIOC_REQBUFS, &req);
}

void CV4l2CaptureDevice::Stream(CaptureSampleSink sink, int64_t runMicros) {
    CV4l2System& sys = m_handle->System();
    const int fd = m_handle->Fd();
    auto fail = [this](const std::string& text) {
        Log(text, LOGLEVEL_WARNING);
        std::lock_guard<std::mutex> lock(m_errorMutex);
        m_error = text;
    };
    while (m_running) {
        pollfd p{fd, POLLIN, 0};
        int r = sys.XPoll(&p, 1, kPollMs);
        if (r < 0) {
            fail(ErrorText("poll", errno));
            return;
        }
        // Nothing within 100 ms: back to the check of m_running.
        if (r == 0) continue;
        v4l2_buffer b;
        std::memset(&b, 0, sizeof(b));
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (sys.XIoctl(fd, VIDIOC_DQBUF, &b) < 0) {
            int e = errno;
            if (e == EAGAIN) continue;
            // These errors will not pass, so the thread ends and leaves the text for StreamError;
            // after other errors it polls again.
            if (e == ENODEV || e == EIO || e == EBADF) {
                fail(ErrorText("device lost", e));
                return;
            }
            continue;
        }
        if (b.index >= m_buffers.size()) {
            ++m_dropped;
            continue;
        }
        const Buffer& buf = m_buffers[b.index];
        // Empty, oversized or damaged pictures are counted and not passed on, but their buffer is
        // still queued again below.
        if (b.bytesused == 0 || b.bytesused > buf.length || (b.flags & V4L2_BUF_FLAG_ERROR) != 0) {
            ++m_dropped;
        } else {
            // A stamp of 12 s and 500000 us is 12500000; with the start at 12000000 the sink gets
            // 0.5. This needs driver stamps on the same clock as runMicros.
            int64_t stamp = static_cast<int64_t>(b.timestamp.tv_sec) * 1000000 + b.timestamp.tv_usec;
            sink(static_cast<const uint8_t*>(buf.address), b.bytesused, static_cast<double>(stamp - runMicros) / 1e6);
        }
        // From here the driver may overwrite the picture, so the sink's pointer holds only during
        // its call. Without queuing again, the driver would run out of buffers and the flow would
        // stop.
        if (sys.XIoctl(fd, VIDIOC_QBUF, &b) < 0 && (errno == ENODEV || errno == EIO)) {
            fail(ErrorText("device lost", errno));
            return;
        }
    }
}
