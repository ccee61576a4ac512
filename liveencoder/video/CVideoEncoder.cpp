/*
 * Turns a stream of YUV 4:2:0 pictures into encoded frames of the profile's size and frame rate,
 * on the node's own thread. ThreadMain opens the encoder through StartEncoding and then serves
 * messages; each picture passes through ProcessVideoFrame, which checks it, skips it or gives it a
 * slot on the output clock, scales and deinterlaces it where needed, and calls the subclass's
 * EncodeImage. ForwardEncodedImage sends on what came out. m_encoderOpen guards the whole path,
 * and the first picture fixes the source geometry for all later ones. DoStopVideo drains and
 * closes the encoder.
 */
#include "liveencoder/video/CVideoEncoder.h"

#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/config/CVideoProfile.h"
#include "liveencoder/config/ConfigTables.h"
#include "engine/base/Clock.h"
#include "liveencoder/base/LiveLog.h"
#include "liveencoder/video/YuvFrameDescriptor.h"
#include "liveencoder/video/YuvPlanes.h"
#include "liveencoder/lib/rtp/CVideoRtpTransmitter.h"

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

CVideoEncoder::CVideoEncoder(CVideoProfile* profile, uint16_t payloadSize, CMediaCodec* nextCodec, bool realTime)
    : CMediaCodec(profile, payloadSize, nextCodec, realTime), m_videoProfile(profile) {}

// By this point a subclass's overrides are gone, so a subclass has to stop the thread in its own
// destructor as well, as CH261FrameEncoder does.
CVideoEncoder::~CVideoEncoder() { StopNodeThread(); }

CRtpTransmitter* CVideoEncoder::CreateRtpTransmitter(bool disableTimestampOffset) {
    // The transmitter takes the profile by reference, so without one there is none to build.
    if (!m_videoProfile) return nullptr;
    return new CVideoRtpTransmitter(GetPayloadSize(), *m_videoProfile, disableTimestampOffset);
}

bool CVideoEncoder::IsUsableGeometry(int64_t width, int64_t height) {
    // Sizes have to be even because the 4:2:0 chroma planes are half as wide and half as high. The
    // upper limit also lets the checked values fit the 16-bit size members.
    auto ok = [](int64_t v) { return v >= 16 && v <= 4096 && v % 2 == 0; };
    return ok(width) && ok(height);
}

bool CVideoEncoder::IsUsableFrameRate(double rate) {
    // Below, the libraries' whole-number time base is 0; above, a frame would last under 1 µs.
    return std::isfinite(rate) && rate >= kMinFrameRate && rate <= kMaxFrameRate;
}

// Never returns null, so the result can go straight into a %s.
const char* CVideoEncoder::ProfileName() const {
    const char* name = m_videoProfile ? m_videoProfile->GetName() : nullptr;
    return name ? name : "";
}

bool CVideoEncoder::StartEncoding() {
    // A source count of 0 makes ProcessVideoFrame treat the next picture as the first: it takes
    // the start time and sets up the scaler anew.
    m_sourceFrameCount = 0;
    m_destinationFrameCount = 0;
    m_encoderOpen = false;
    m_scalerFailed = false;
    if (!m_videoProfile) return false;
    m_frameRate = m_videoProfile->GetFloatValue(VideoVar::videoFrameRate);
    const uint32_t width = m_videoProfile->GetWidth(), height = m_videoProfile->GetHeight();
    if (!IsUsableFrameRate(m_frameRate) || !IsUsableGeometry(width, height)) {
        LogError("Video profile %s: size %ux%u or frame rate %g cannot be encoded", ProfileName(), width, height,
                 static_cast<double>(m_frameRate));
        m_frameType = static_cast<int16_t>(GetFrameType());
        return false;
    }
    // Rounded to whole microseconds: 29.97 frames/s give 33367.
    m_frameDuration = static_cast<uint64_t>(std::trunc(1000000.0 / m_frameRate + 0.5));
    m_destinationWidth = static_cast<uint16_t>(width);
    m_destinationHeight = static_cast<uint16_t>(height);
    m_destinationYSize = width * height;
    m_destinationUvSize = m_destinationYSize / 4;
    m_destinationPictureSize = m_destinationYSize * 3 / 2;
    // Init comes after the destination sizes, so an override can already use them. Its result
    // decides whether pictures are accepted.
    m_encoderOpen = Init();
    m_frameType = static_cast<int16_t>(GetFrameType());
    return m_encoderOpen;
}

// A trial opening: whatever StartEncoding reports, the encoder is closed again. StopEncoder
// therefore also has to cope with an Init that failed or never ran.
bool CVideoEncoder::CanOpen() {
    const bool ok = StartEncoding();
    StopEncoder();
    m_encoderOpen = false;
    return ok;
}

void CVideoEncoder::ThreadMain() {
    LogDebug("video encoder %s start", ProfileName());
    const char* filter = m_videoProfile ? m_videoProfile->GetStringValue(VideoVar::videoFilter) : nullptr;
    m_deinterlaceMode = 0;
    if (filter && strcasecmp(filter, "deinterlace - blend") == 0)
        m_deinterlaceMode = 1;
    else if (filter && strcasecmp(filter, "deinterlace - ffmpeg inplace") == 0)
        m_deinterlaceMode = 2;
    // A failed opening does not end the thread: the loop goes on taking messages, and
    // ProcessVideoFrame returns at once for each picture because m_encoderOpen is false.
    StartEncoding();
    m_wantKeyFrame = true;
    m_sourceElapsed = 0;
    m_destinationElapsed = 0;

    RunNodeLoop([this](MediaNodeMessage& message) {
        switch (message.type) {
        case MEDIA_MSG_STOP:
            // Nothing in this loop opens the encoder again, so pictures after this message are
            // ignored. A later MEDIA_MSG_STOP_THREAD runs DoStopVideo a second time, which
            // StopEncoder has to bear.
            DoStopVideo();
            break;
        case MEDIA_MSG_STOP_THREAD:
            LogDebug("video %s stop received", ProfileName());
            DoStopVideo();
            break;
        case MEDIA_MSG_FRAME:
            // Once a stop is requested the pictures still queued are passed over, so the stop does
            // not wait for them to be coded.
            if (!IsStopRequested()) ProcessVideoFrame(static_cast<CMediaFrame*>(message.data));
            break;
        default:
            break;
        }
    });
    LogDebug("video encoder %s exit", ProfileName());
}

bool CVideoEncoder::SetupScaler(int width, int height, int yStride, int uvStride) {
    m_sourceWidth = static_cast<uint16_t>(width);
    m_sourceHeight = static_cast<uint16_t>(height);
    m_sourceYStride = static_cast<uint16_t>(yStride);
    // A negative chroma stride means that it is half the luma stride.
    m_sourceUvStride = static_cast<uint16_t>(uvStride >= 0 ? uvStride : yStride / 2);
    m_sourceYSize = static_cast<uint32_t>(yStride) * height;
    m_sourceUvSize = m_sourceYSize / 4;
    m_sourcePictureSize = m_sourceYSize * 3 / 2;
    DestroyScalers();
    // With equal sizes no scaler is made, and a null m_lumaScaler tells ProcessVideoFrame to use
    // the source planes as they are.
    if (width == m_destinationWidth && height == m_destinationHeight) return true;
    // The pixel pointers stay null here; ProcessVideoFrame sets them for each picture before
    // ScalerApply.
    ImageDescription source{height, width, nullptr, yStride, 1};
    ImageDescription destination{m_destinationHeight, m_destinationWidth, nullptr, m_destinationWidth, 1};
    m_lumaScaler = ScalerCreate(destination, source, 1.5);
    ImageDescription chromaSource{height / 2, width / 2, nullptr, m_sourceUvStride, 1};
    ImageDescription chromaDestination{m_destinationHeight / 2, m_destinationWidth / 2, nullptr, m_destinationWidth / 2,
                                       1};
    m_chromaScaler = ScalerCreate(chromaDestination, chromaSource, 1.5);
    // Either both scalers exist or neither, so testing m_lumaScaler alone is enough later.
    if (!m_lumaScaler || !m_chromaScaler) {
        DestroyScalers();
        return false;
    }
    return true;
}

void CVideoEncoder::DestroyScalers() {
    m_lumaScaler.reset();
    m_chromaScaler.reset();
}

namespace {

// The planes of a YUV frame lie inside its payload and hold the picture the descriptor names.
bool PlanesInside(const CMediaFrame& frame, const YuvFrameDescriptor& d) {
    const auto* base = static_cast<const uint8_t*>(frame.GetData());
    const uint64_t length = frame.GetDataLength();
    if (d.yStride < d.width || d.uvStride < d.width / 2) return false;
    auto inside = [&](const uint8_t* plane, uint64_t bytes) {
        if (!plane || plane < base) return false;
        // The offset is tested against the length before length - offset is formed, so the
        // subtraction cannot wrap. A plane also may not overlap the descriptor at the start of the
        // payload.
        const uint64_t offset = static_cast<uint64_t>(plane - base);
        return offset >= sizeof(YuvFrameDescriptor) && offset <= length && bytes <= length - offset;
    };
    // The last row needs only its width and not a full stride: 640x480 with a stride of 704 takes
    // 704 * 479 + 640 = 337856 bytes. The height has to be checked beforehand, since 0 would wrap
    // in the - 1.
    const uint64_t ySize = static_cast<uint64_t>(d.yStride) * (d.height - 1) + d.width;
    const uint64_t uvSize = static_cast<uint64_t>(d.uvStride) * (d.height / 2 - 1) + d.width / 2;
    return inside(d.yPlane, ySize) && inside(d.uPlane, uvSize) && inside(d.vPlane, uvSize);
}

}  // namespace

void CVideoEncoder::ProcessVideoFrame(CMediaFrame* frame) {
    if (!frame || !m_encoderOpen) return;
    if (frame->GetType() != FRAME_TYPE_YUV420P || frame->GetDataLength() < sizeof(YuvFrameDescriptor) ||
        !frame->GetData()) {
        LogError("video %s: frame dropped: not a YUV 4:2:0 picture", ProfileName());
        return;
    }
    YuvFrameDescriptor d;
    // The copy needs no alignment of the payload, and the checks and the coding below then use the
    // same values.
    std::memcpy(&d, frame->GetData(), sizeof d);
    // The order matters: PlanesInside relies on a height that IsUsableGeometry has accepted.
    if (!IsUsableGeometry(d.width, d.height) || !PlanesInside(*frame, d)) {
        LogError("video %s: frame dropped: %ux%u picture does not fit its %u bytes", ProfileName(), d.width, d.height,
                 frame->GetDataLength());
        return;
    }
    const uint64_t ts = frame->GetTimestamp();
    if (m_sourceFrameCount == 0) {
        m_sourceStartTimestamp = ts;
        m_lateness.Reset();
        m_scalerFailed = !SetupScaler(static_cast<int>(d.width), static_cast<int>(d.height), d.yStride, d.uvStride);
        if (m_scalerFailed) LogError("video %s: no scaler for %ux%u", ProfileName(), d.width, d.height);
    } else if (d.width != m_sourceWidth || d.height != m_sourceHeight || d.yStride != m_sourceYStride ||
               d.uvStride != m_sourceUvStride) {
        // The scalers are built for the first picture's size and strides, so a picture that
        // differs is dropped and not rescaled.
        LogError("video %s: frame dropped: %ux%u unlike the first %ux%u", ProfileName(), d.width, d.height,
                 m_sourceWidth, m_sourceHeight);
        return;
    }
    // Counted even when the scaler failed, so that the setup and its error message are not
    // repeated for every picture.
    ++m_sourceFrameCount;
    if (m_scalerFailed) return;

    // The signed cast lets a timestamp before the first one come out as a negative time.
    m_sourceElapsed = static_cast<int64_t>(ts - m_sourceStartTimestamp);
    const auto duration = static_cast<int64_t>(m_frameDuration);
    // A picture may be up to one frame duration ahead of its slot. At 15 frames/s with the next
    // slot at 200000 µs, a picture at 100000 reaches only 166667 and is skipped, while one at
    // 133333 reaches 200000 and is coded.
    if (m_sourceElapsed + duration < m_destinationElapsed) return;  // early: skipped
    const int64_t lag = m_sourceElapsed - m_destinationElapsed;
    const int64_t now = CClock::Get().MonotonicMicros();
    const int64_t late = m_lateness.Late(now, m_sourceElapsed, QueuedCount());
    // Due is asked last, so it is reached only when one of the two delays is over the limit.
    if ((lag > kBehindMicros || late > kBehindMicros) && m_behindNotice.Due(now)) {
        if (lag >= late)
            LogError("video encoder %s is %.1f s behind its source; pictures are skipped to catch up", ProfileName(),
                     static_cast<double>(lag) / 1e6);
        else
            LogError("video encoder %s is %.1f s behind its source; it codes slower than real time (%zu queued)",
                     ProfileName(), static_cast<double>(late) / 1e6, QueuedCount());
    }
    if (lag > 3 * duration) {
        LogDebug("lag %" PRId64 " src %" PRIu64 " dst %" PRIu64, lag, static_cast<uint64_t>(m_sourceElapsed),
                 static_cast<uint64_t>(m_destinationElapsed));
        // Over a gap in the source the output clock jumps until two frames of lag remain. At 25
        // frames/s and a lag of 200000 µs, n is (200000 - 80000) / 40000 = 3, which leaves 80000.
        // The gap is not filled with repeated pictures.
        const int64_t n = (lag - 2 * duration) / duration;
        m_destinationFrameCount += static_cast<int32_t>(n);
        m_destinationElapsed = static_cast<int64_t>(std::trunc(m_destinationFrameCount * 1000000.0 / m_frameRate));
        LogDebug("video: advancing dst by %d frames", static_cast<int>(n));
    }
    ++m_destinationFrameCount;
    // Computed from the count and not by adding m_frameDuration, whose rounding would add up: at
    // 29.97 frames/s about a third of a microsecond per frame.
    m_destinationElapsed = static_cast<int64_t>(std::trunc(m_destinationFrameCount * 1000000.0 / m_frameRate));

    const uint8_t* y = d.yPlane;
    const uint8_t* u = d.uPlane;
    const uint8_t* v = d.vPlane;
    int yStride = d.yStride, uvStride = d.uvStride;
    // Holds the scaled or copied picture. y, u and v may point into it, so EncodeImage must not
    // keep them beyond its return.
    std::vector<uint8_t> picture;
    const int dw = m_destinationWidth, dh = m_destinationHeight;
    if (m_lumaScaler) {
        picture.resize(m_destinationPictureSize);
        uint8_t* py = picture.data();
        uint8_t* pu = py + m_destinationYSize;
        uint8_t* pv = pu + m_destinationUvSize;
        m_lumaScaler->source.pixels = const_cast<uint8_t*>(y);
        m_lumaScaler->destination.pixels = py;
        ScalerApply(*m_lumaScaler);
        m_chromaScaler->source.pixels = const_cast<uint8_t*>(u);
        m_chromaScaler->destination.pixels = pu;
        ScalerApply(*m_chromaScaler);
        // One scaler serves both chroma planes, so U has to be finished before the pointers move
        // on to V.
        m_chromaScaler->source.pixels = const_cast<uint8_t*>(v);
        m_chromaScaler->destination.pixels = pv;
        ScalerApply(*m_chromaScaler);
        y = py, u = pu, v = pv;
        yStride = dw;
        uvStride = dw / 2;
    }
    if (m_deinterlaceMode != 0) {
        // Without scaling the planes still lie in the incoming frame. They are copied into packed
        // planes first, so the blend works on this buffer and not on the frame's payload.
        if (picture.empty()) {
            picture.resize(m_destinationPictureSize);
            uint8_t* py = picture.data();
            CopyYuvPlanes(y, u, v, yStride, uvStride, py, py + m_destinationYSize,
                          py + m_destinationYSize + m_destinationUvSize, dw, dw / 2, dw, dh);
            y = py, u = py + m_destinationYSize, v = py + m_destinationYSize + m_destinationUvSize;
            yStride = dw;
            uvStride = dw / 2;
        }
        if (m_deinterlaceMode == 1) BlendDeinterlace(picture.data() + m_destinationYSize, picture.data(), dw);
    }

    // The destination time is the end of the picture's slot, since the count was raised above: the
    // first picture at 25 frames/s gets 40000, not 0.
    if (!EncodeImage(y, u, v, yStride, uvStride, m_wantKeyFrame || d.keyFrameRequest != 0,
                     static_cast<uint64_t>(m_destinationElapsed), ts)) {
        LogDebug("Can't encode image!");
        return;
    }
    // Cleared only after a success, so if the first picture fails the next one asks for a key
    // frame again.
    m_wantKeyFrame = false;
    ForwardEncodedImage();
}

// An encoder may have taken a picture without having output for it yet; then GetEncodedImage
// returns false and nothing is sent.
void CVideoEncoder::ForwardEncodedImage() {
    void* data = nullptr;
    uint32_t length = 0;
    uint64_t timestamp = 0, presentation = 0;
    if (GetEncodedImage(data, length, timestamp, presentation)) {
        auto* out = new CMediaFrame(static_cast<uint16_t>(GetFrameType()), data, length, timestamp, m_frameDuration,
                                    1000000, presentation);
        // Only the encoder knows how its data is released (CH261FrameEncoder hands over a packet
        // list, not a buffer), so the callback has to be in place before ForwardFrame passes the
        // frame on.
        out->SetFreeCallback(GetFrameFreeFunction());
        ForwardFrame(out);
    }
}

void CVideoEncoder::DoStopVideo() {
    // Pictures the encoder still holds go out before it closes.
    while (m_encoderOpen && EncodeDelayedImage()) ForwardEncodedImage();
    DestroyScalers();
    StopEncoder();
    m_encoderOpen = false;
    LogDebug("Video encoding profile %s stats", ProfileName());
    LogDebug("Encoded frames: %u", static_cast<unsigned>(m_destinationFrameCount));
}
