/*
 * Drives libx264 for one video profile: raw I420 planes go in, and malloc'd frames with a table of
 * their NAL units come out. Init must succeed first; each EncodeImage then replaces the pending
 * output, and GetEncodedImage hands that buffer over, so a picture not taken before the next
 * encode is dropped. At the end, EncodeDelayedImage fills the same pending output from pictures
 * x264 still holds. Source times pass through the timestamp ring beside the pictures. GetEsConfig
 * is a separate use of an opened encoder: it reads the SPS and PPS, then closes it.
 */
#include "liveencoder/video/CX264VideoEncoder.h"

#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/config/CVideoProfile.h"
#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/video/H264EncodedFrames.h"
#include "liveencoder/base/LiveLog.h"
#include "liveencoder/video/YuvPlanes.h"

extern "C" {
#include <libavutil/base64.h>
}

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The NAL unit without x264's start code (3 or 4 bytes).
void StripStartCode(const x264_nal_t& nal, const uint8_t*& p, uint32_t& n) {
    // p points into x264's memory, with nothing copied, so it must be used before the next call
    // that encodes or closes. 00 00 01 67 gives p at 67 and n less 3; a unit without a start code
    // passes unchanged.
    p = nal.p_payload;
    n = static_cast<uint32_t>(nal.i_payload);
    if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) {
        p += 4;
        n -= 4;
    } else if (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) {
        p += 3;
        n -= 3;
    }
}

std::string Base64(const uint8_t* p, uint32_t n) {
    // AV_BASE64_SIZE counts the terminating NUL, which the resize below drops: 4 bytes need 9
    // places and leave 8 characters.
    std::string out(AV_BASE64_SIZE(n), '\0');
    av_base64_encode(out.data(), static_cast<int>(out.size()), p, static_cast<int>(n));
    out.resize(std::strlen(out.c_str()));
    return out;
}

}  // namespace

CX264VideoEncoder::CX264VideoEncoder(CVideoProfile* profile, uint16_t payloadSize, CMediaCodec* nextCodec,
                                     bool realTime)
    : CVideoEncoder(profile, payloadSize, nextCodec, realTime) {}

CX264VideoEncoder::~CX264VideoEncoder() {
    // The thread must end before the encoder closes, and while this class's overrides still exist:
    // the base declares Init and EncodeImage pure.
    StopNodeThread();
    StopEncoder();
}

uint16_t CX264VideoEncoder::GetFrameType() { return FRAME_TYPE_H264; }

CVideoEncoder::FrameFreeFunction CX264VideoEncoder::GetFrameFreeFunction() { return &FreeH264EncodedFrame; }

void CX264VideoEncoder::ReleaseFrame() {
    std::free(m_frameBuffer);
    m_frameBuffer = nullptr;
    m_frameCapacity = 0;
    m_frameUsed = 0;
    m_nals.clear();
}

// May be called repeatedly or before any Init, as each step accepts an empty state. It also drops
// a picture that was encoded but not yet taken.
void CX264VideoEncoder::StopEncoder() {
    if (m_encoder) x264_encoder_close(m_encoder);
    m_encoder = nullptr;
    ReleaseFrame();
    m_ring.reset();
}

bool CX264VideoEncoder::Init() {
    StopEncoder();
    CVideoProfile* p = GetVideoProfile();
    if (!p) return false;
    const double rate = p->GetFloatValue(VideoVar::videoFrameRate);
    if (!IsUsableFrameRate(rate) || !IsUsableGeometry(p->GetWidth(), p->GetHeight())) {
        LogError("Couldn't init x264 encoder");
        return false;
    }
    // Truncated to whole microseconds: 29.97 frames/s gives 33366. GetEncodedImage passes it to
    // the ring's search.
    m_frameDuration = static_cast<uint64_t>(std::trunc(1000000.0 / rate));

    x264_param_default(&m_parameters);
    m_parameters.i_log_level = X264_LOG_ERROR;
    // One picture out for each picture in, paced by the frame rate rather than the µs stamps.
    m_parameters.i_threads = 1;
    m_parameters.i_lookahead_threads = 1;
    m_parameters.i_sync_lookahead = 0;
    m_parameters.rc.i_lookahead = 0;
    m_parameters.b_vfr_input = 0;
    m_parameters.b_cabac = p->GetBoolValue(VideoVar::x264UseCabac) ? 1 : 0;
    m_parameters.i_bframe =
        p->GetBoolValue(VideoVar::videoUseBFrames) ? std::max(0, p->GetIntegerValue(VideoVar::videoBFrameNum)) : 0;
    m_parameters.i_frame_reference = p->GetIntegerValue(VideoVar::x264MaxReference);
    m_parameters.i_width = static_cast<int>(p->GetWidth());
    m_parameters.i_height = static_cast<int>(p->GetHeight());
    m_parameters.i_csp = X264_CSP_I420;
    // The rate as a fraction over 1000, rounded to the nearest: 29.97 becomes 29970/1000.
    m_parameters.i_fps_num = static_cast<uint32_t>(std::trunc(rate * 1000 + 0.5));
    m_parameters.i_fps_den = 1000;
    const int keyInterval = static_cast<int>(std::trunc(p->GetFloatValue(VideoVar::videoKeyFrameInterval) * rate));
    // Seconds times rate, cut to whole pictures: 2 s at 29.97 gives 59. A result of zero or less
    // leaves x264's default in place.
    if (keyInterval > 0) m_parameters.i_keyint_max = keyInterval;
    m_parameters.rc.i_bitrate = p->GetIntegerValue(VideoVar::videoBitRate);
    // The bit rate set above matters only for ABR; constant-quantizer mode does not aim at a rate.
    m_parameters.rc.i_rc_method = p->GetBoolValue(VideoVar::x264UseCbr) ? X264_RC_ABR : X264_RC_CQP;

    m_encoder = x264_encoder_open(&m_parameters);
    if (!m_encoder) {
        LogError("Couldn't init x264 encoder");
        return false;
    }
    // Room for every picture x264 may hold back, and the one coming in.
    m_ring = std::make_unique<TimestampRing>(
        static_cast<uint32_t>(std::max(0, x264_encoder_maximum_delayed_frames(m_encoder))) + 1);
    x264_picture_init(&m_pictureIn);
    m_pictureIn.i_type = X264_TYPE_AUTO;
    m_pictureIn.i_qpplus1 = 0;
    m_pictureIn.img.i_csp = X264_CSP_I420;
    m_pictureIn.img.i_plane = 3;
    return true;
}

bool CX264VideoEncoder::AppendNals(const x264_nal_t* nals, int count) {
    for (int i = 0; i < count; ++i) {
        const uint8_t* body;
        uint32_t n;
        StripStartCode(nals[i], body, n);
        // Summed in 64 bits so that a large unit cannot wrap the comparison with the capacity.
        const uint64_t need = static_cast<uint64_t>(m_frameUsed) + 4 + n;
        if (need > m_frameCapacity) {
            // The capacity is zero after GetEncodedImage gave the last buffer away, so the
            // profile's size is the starting point. Doubling from 1000 for a need of 4500 gives
            // 8000.
            uint64_t capacity = m_frameCapacity ? m_frameCapacity : GetVideoProfile()->GetCodedFrameBufferSize();
            while (capacity < need) capacity *= 2;
            if (capacity > UINT32_MAX) return false;
            auto* grown = static_cast<uint8_t*>(std::realloc(m_frameBuffer, capacity));
            if (!grown) {
                LogError("Cannot malloc vop size");
                return false;
            }
            // Assigned only on success: a failed realloc leaves the old block valid, and
            // m_frameBuffer must still own it.
            m_frameBuffer = grown;
            m_frameCapacity = static_cast<uint32_t>(capacity);
        }
        static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
        std::memcpy(m_frameBuffer + m_frameUsed, kStartCode, 4);
        std::memcpy(m_frameBuffer + m_frameUsed + 4, body, n);
        // An offset rather than a pointer, since a later realloc may move the buffer. It skips the
        // start code: a first unit of 10 bytes sits at 4, the next at 18.
        m_nals.push_back(H264NalUnit{m_frameUsed + 4, n, static_cast<uint8_t>(nals[i].i_type), 0});
        m_frameUsed += 4 + n;
    }
    return true;
}

// The key frame wish and the paced time are ignored: x264 chooses picture types itself, within the
// key interval set in Init.
bool CX264VideoEncoder::EncodeImage(const uint8_t* y, const uint8_t* u, const uint8_t* v, int yStride, int uvStride,
                                    bool, uint64_t, uint64_t sourceTime) {
    if (!m_encoder) return false;
    m_ring->Push(sourceTime);
    m_pictureIn.img.plane[0] = const_cast<uint8_t*>(y);
    m_pictureIn.img.plane[1] = const_cast<uint8_t*>(u);
    m_pictureIn.img.plane[2] = const_cast<uint8_t*>(v);
    m_pictureIn.img.i_stride[0] = yStride;
    m_pictureIn.img.i_stride[1] = uvStride;
    m_pictureIn.img.i_stride[2] = uvStride;
    m_pictureIn.i_pts = static_cast<int64_t>(sourceTime);
    m_pictureIn.i_type = X264_TYPE_AUTO;
    // Only the pointers are kept, for GetReconstructedImage; the planes remain the caller's.
    m_lastPlanes[0] = y, m_lastPlanes[1] = u, m_lastPlanes[2] = v;
    m_lastStrides[0] = yStride, m_lastStrides[1] = uvStride;

    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_encode(m_encoder, &nals, &count, &m_pictureIn, &m_pictureOut) < 0) {
        LogError("x264_encoder_encode failed");
        return false;
    }
    m_nals.clear();
    m_frameUsed = 0;
    // With B-frames x264 may return no units while it holds the picture back. That still counts as
    // success; m_frameUsed stays 0 and GetEncodedImage reports nothing.
    return AppendNals(nals, count);
}

bool CX264VideoEncoder::EncodeDelayedImage() {
    if (!m_encoder || x264_encoder_delayed_frames(m_encoder) <= 0) return false;
    x264_nal_t* nals = nullptr;
    int count = 0;
    // A null picture asks x264 to flush one it holds, without new input.
    if (x264_encoder_encode(m_encoder, &nals, &count, nullptr, &m_pictureOut) < 0) return false;
    m_nals.clear();
    m_frameUsed = 0;
    return AppendNals(nals, count) && m_frameUsed > 0;
}

bool CX264VideoEncoder::GetEncodedImage(void*& data, uint32_t& length, uint64_t& timestamp,
                                        uint64_t& presentationTime) {
    data = nullptr;
    length = 0;
    if (m_frameUsed == 0) return false;
    // At least one entry is requested because malloc(0) may return null, which would look like a
    // failure here.
    auto* nals = static_cast<H264NalUnit*>(std::malloc(sizeof(H264NalUnit) * (m_nals.empty() ? 1 : m_nals.size())));
    if (nals && !m_nals.empty()) std::memcpy(nals, m_nals.data(), sizeof(H264NalUnit) * m_nals.size());
    H264EncodedFrame* frame =
        nals ? NewH264EncodedFrame(m_frameBuffer, m_frameUsed, nals, static_cast<uint32_t>(m_nals.size())) : nullptr;
    if (!nals) std::free(m_frameBuffer);
    m_frameBuffer = nullptr;  // the frame (or nobody) has it now
    m_frameCapacity = 0;
    const uint32_t used = m_frameUsed;
    m_frameUsed = 0;
    m_nals.clear();
    if (!frame || used == 0) return false;
    data = frame;

    // x264 returns the pts given with this same picture, which with B-frames need not be the
    // oldest one waiting.
    const auto candidate = static_cast<uint64_t>(m_pictureOut.i_pts);
    const uint64_t near = m_ring->FindNear(candidate, m_frameDuration);
    // Zero from FindNear counts as no match, so x264's own stamp is used.
    uint64_t presentation = near ? near : candidate;
    // One Pop for each picture returned balances the one Push in EncodeImage.
    timestamp = m_ring->Pop();
    // A presentation time earlier than, or under 6 µs after, the timestamp collapses onto it: with
    // timestamp 1000, 1005 becomes 1000 while 1006 stays.
    if (presentation < timestamp + 6) presentation = timestamp;
    presentationTime = presentation;
    return true;
}

// Copies out the last source picture, not x264's decoded result, so the planes given to
// EncodeImage must still be alive.
bool CX264VideoEncoder::GetReconstructedImage(uint8_t* y, uint8_t* u, uint8_t* v) {
    if (!m_lastPlanes[0] || !GetVideoProfile()) return false;
    const int w = static_cast<int>(GetVideoProfile()->GetWidth()), h = static_cast<int>(GetVideoProfile()->GetHeight());
    CopyYuvPlanes(m_lastPlanes[0], m_lastPlanes[1], m_lastPlanes[2], m_lastStrides[0], m_lastStrides[1], y, u, v, w,
                  w / 2, w, h);
    return true;
}

bool CX264VideoEncoder::GetEsConfig(std::vector<uint8_t>& header) {
    CVideoProfile* profile = GetVideoProfile();
    if (!profile) return false;
    // Emptied first, so that the failure returns below leave no stale header in the profile.
    profile->SetEsConfig({});
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (!m_encoder || x264_encoder_headers(m_encoder, &nals, &count) < 0) {
        LogError("x264 - can't create headers");
        StopEncoder();
        return false;
    }
    const x264_nal_t* sps = nullptr;
    const x264_nal_t* pps = nullptr;
    for (int i = 0; i < count; ++i) {
        if (nals[i].i_type == NAL_SPS) sps = &nals[i];
        if (nals[i].i_type == NAL_PPS) pps = &nals[i];
    }
    if (!sps || !pps) {
        LogError(!sps ? "Can't find seq pointer in x264 header" : "Can't find pic pointer in x264 header");
        StopEncoder();
        return false;
    }
    const uint8_t* s;
    uint32_t sn;
    StripStartCode(*sps, s, sn);
    const uint8_t* q;
    uint32_t qn;
    StripStartCode(*pps, q, qn);
    // Skips the NAL header byte: 67 42 C0 1E logs 42c01e.
    if (sn >= 4) LogDebug("profile id %x", (s[1] << 16) | (s[2] << 8) | s[3]);
    // The text must be built before StopEncoder, because s and q point into the encoder's memory.
    const std::string sprop = Base64(s, sn) + "," + Base64(q, qn);
    LogDebug("sprop %s", sprop.c_str());
    header.assign(sprop.begin(), sprop.end());
    header.push_back(0);
    profile->SetEsConfig(header);
    StopEncoder();
    return true;
}
