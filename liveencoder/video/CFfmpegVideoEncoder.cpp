/*
 * Turns planar 4:2:0 pictures into MPEG-4, H.263 or MPEG-2 video through libavcodec. Init picks
 * the codec from the profile and opens it; then each EncodeImage sends one picture and takes at
 * most one packet, which GetEncodedImage passes on. With B pictures the codec holds input back, so
 * packets lag behind and EncodeDelayedImage drains the rest at the end. Two records carry the
 * times across that lag: a ring popped once per packet, and a queue from picture number to source
 * time.
 */
#include "liveencoder/video/CFfmpegVideoEncoder.h"

#include "engine/base/CMutexLock.h"
#include "engine/base/FfmpegLog.h"
#include "engine/control/CGraph.h"
#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/config/CVideoProfile.h"
#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/base/LiveLog.h"
#include "liveencoder/video/Mpeg4VisualHeaders.h"
#include "liveencoder/video/YuvPlanes.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

CFfmpegVideoEncoder::CFfmpegVideoEncoder(CVideoProfile* profile, uint16_t payloadSize, CMediaCodec* nextCodec,
                                         bool realTime)
    : CVideoEncoder(profile, payloadSize, nextCodec, realTime) {}

CFfmpegVideoEncoder::~CFfmpegVideoEncoder() {
    // The node thread is stopped before the context and buffers it could be using are freed.
    StopNodeThread();
    StopEncoder();
}

uint16_t CFfmpegVideoEncoder::GetFrameType() { return m_frameType; }

void CFfmpegVideoEncoder::StopEncoder() {
    if (m_context) {
        // The same lock is held while Init opens a codec, so opening and freeing contexts do not
        // overlap.
        CMutexLock lock(GetCodecLock());
        avcodec_free_context(&m_context);
    }
    m_opened = false;
    std::free(m_frameBuffer);
    m_frameBuffer = nullptr;
    m_frameSize = 0;
    av_frame_free(&m_picture);
    av_packet_free(&m_packet);
    m_ring.reset();
    m_sourceByPicture.clear();
    m_draining = false;
}

bool CFfmpegVideoEncoder::Init() {
    // Releases what an earlier or half-failed Init left behind. It takes the codec lock itself, so
    // it runs before Init takes it.
    StopEncoder();
    CVideoProfile* p = GetVideoProfile();
    if (!p) return false;
    const double rate = p->GetFloatValue(VideoVar::videoFrameRate);
    // Checked before the rate is used as a divisor below.
    if (!IsUsableFrameRate(rate) || !IsUsableGeometry(p->GetWidth(), p->GetHeight())) {
        LogError("Couldn't open codec");
        return false;
    }
    m_frameDuration = static_cast<uint64_t>(std::trunc(1000000.0 / rate));
    CMutexLock lock(GetCodecLock());

    const char* encoding = p->GetStringValue(VideoVar::videoEncoding);
    AVCodecID id;
    bool mpeg4 = false, mpeg2 = false;
    if (encoding && strcasecmp(encoding, "MPEG4") == 0) {
        id = AV_CODEC_ID_MPEG4;
        m_frameType = FRAME_TYPE_MPEG4_VIDEO;
        mpeg4 = true;
    } else if (encoding && strcasecmp(encoding, "H263") == 0) {
        id = AV_CODEC_ID_H263;
        m_frameType = FRAME_TYPE_H263;
    } else {
        // A missing or unknown encoding name ends up here too, as MPEG-2.
        id = AV_CODEC_ID_MPEG2VIDEO;
        m_frameType = FRAME_TYPE_MPEG2_VIDEO;
        mpeg2 = true;
    }
    m_codec = avcodec_find_encoder(id);
    if (!m_codec) {
        LogError("Couldn't find codec");
        return false;
    }
    m_picture = av_frame_alloc();
    m_packet = av_packet_alloc();
    m_context = avcodec_alloc_context3(m_codec);
    if (!m_picture || !m_packet || !m_context) {
        LogError("Couldn't open codec");
        return false;
    }
    // av_frame_alloc leaves pts at AV_NOPTS_VALUE; EncodeImage adds 1 to it, so the count has to
    // start from 0.
    m_picture->pts = 0;
    AVCodecContext* c = m_context;
    c->width = static_cast<int>(p->GetWidth());
    c->height = static_cast<int>(p->GetHeight());
    // The profile holds kbit/s; widening before the multiplication keeps large rates from
    // overflowing an int.
    c->bit_rate = static_cast<int64_t>(p->GetIntegerValue(VideoVar::videoBitRate)) * 1000;
    const int roundedRate = static_cast<int>(std::trunc(rate + 0.5));
    // One tick is one picture, which matches the picture numbers used as pts; 29.97 becomes 30
    // here.
    c->time_base = AVRational{1, roundedRate};
    c->framerate = AVRational{roundedRate, 1};
    c->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->thread_count = 1;
    if (mpeg4) {
        // Written into the VOS header as (profile << 4) | level: the profile's byte itself.
        const int v = p->GetMpeg4ProfileLevel();
        c->profile = (v >> 4) & 15;
        c->level = v & 15;
    }
    const int parWidth = p->GetIntegerValue(VideoVar::videoMpeg4ParWidth);
    const int parHeight = p->GetIntegerValue(VideoVar::videoMpeg4ParHeight);
    if (parWidth > 0 && parHeight > 0) c->sample_aspect_ratio = AVRational{parWidth, parHeight};

    m_bFrames = false;
    m_bFrameCount = 0;
    if (mpeg4 && p->GetBoolValue(VideoVar::videoUseBFrames)) {
        m_bFrameCount = std::max(0, p->GetIntegerValue(VideoVar::videoBFrameNum));
        c->max_b_frames = m_bFrameCount;
        m_bFrames = m_bFrameCount > 0;
    } else if (mpeg2) {
        // Strategy 0 turns off adaptive placement, so the codec uses the full number of B pictures
        // and its delay is predictable.
        av_opt_set_int(c->priv_data, "b_strategy", 0, 0);
        c->max_b_frames = 2;
        m_bFrames = true;
        m_bFrameCount = 2;
    } else {
        c->max_b_frames = 0;
    }
    // One source time per picture the codec may hold back, and the one coming in.
    m_ring = std::make_unique<TimestampRing>(static_cast<uint32_t>(m_bFrameCount) + 1);
    // An interval of 2 s at 25 pictures a second gives 2 * 25.5 = 51; a result of 0 keeps the
    // codec's default.
    const int gop = static_cast<int>(std::trunc(p->GetFloatValue(VideoVar::videoKeyFrameInterval) * (rate + 0.5)));
    if (gop > 0) c->gop_size = gop;
    // Puts the sequence headers into extradata, where GetEsConfig reads them.
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    // FFmpeg's own lines (H.263 clips coefficients many times a second) go to the log; errors reach
    // the terminal once a minute.
    InstallFfmpegLog();
    if (avcodec_open2(c, m_codec, nullptr) < 0) {
        LogError("Couldn't open codec");
        avcodec_free_context(&m_context);
        return false;
    }
    m_opened = true;
    return true;
}

bool CFfmpegVideoEncoder::ReceivePacket() {
    // Any negative result counts as no packet: the codec wants more input, is fully drained or has
    // failed.
    if (avcodec_receive_packet(m_context, m_packet) < 0) return false;
    // The bytes are copied because GetEncodedImage gives the buffer away, while the packet's
    // memory goes back at the unref. At least 1 byte is asked for, since malloc(0) may return
    // null.
    auto* bytes = static_cast<uint8_t*>(std::malloc(m_packet->size > 0 ? m_packet->size : 1));
    if (!bytes) {
        av_packet_unref(m_packet);
        return false;
    }
    std::memcpy(bytes, m_packet->data, m_packet->size);
    std::free(m_frameBuffer);
    m_frameBuffer = bytes;
    m_frameSize = m_packet->size;
    m_packetPts = m_packet->pts;
    av_packet_unref(m_packet);
    return true;
}

bool CFfmpegVideoEncoder::EncodeImage(const uint8_t* y, const uint8_t* u, const uint8_t* v, int yStride, int uvStride,
                                      bool wantKeyFrame, uint64_t, uint64_t sourceTime) {
    // Once draining has begun the codec takes no more pictures until Init opens it again.
    if (!m_opened || m_draining) return false;
    m_ring->Push(sourceTime);
    AVFrame* f = m_picture;
    f->format = AV_PIX_FMT_YUV420P;
    f->width = m_context->width;
    f->height = m_context->height;
    f->data[0] = const_cast<uint8_t*>(y);
    f->data[1] = const_cast<uint8_t*>(u);
    f->data[2] = const_cast<uint8_t*>(v);
    f->linesize[0] = yStride;
    f->linesize[1] = uvStride;
    f->linesize[2] = uvStride;
    f->pict_type = wantKeyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    f->pts += 1;  // pictures are numbered 1, 2, 3 ...
    // The queue keeps the newest m_bFrameCount + 8 pictures, 10 for MPEG-2, so it stays bounded
    // while still covering the ones held back.
    m_sourceByPicture.emplace_back(f->pts, sourceTime);
    while (m_sourceByPicture.size() > static_cast<size_t>(m_bFrameCount) + 8) m_sourceByPicture.pop_front();
    // Only the pointers are kept, so GetReconstructedImage needs the caller's planes to be still
    // alive.
    m_lastPlanes[0] = y, m_lastPlanes[1] = u, m_lastPlanes[2] = v;
    m_lastStrides[0] = yStride, m_lastStrides[1] = uvStride;

    // The frame's planes are not reference counted: the codec copies what it keeps.
    if (avcodec_send_frame(m_context, f) < 0) {
        LogError("avcodec_send_frame failed");
        return false;
    }
    // Cleared so that a picture without a packet does not hand out older bytes. True is returned
    // even then: the codec may just be holding the picture back, and GetEncodedImage reports that
    // as false.
    m_frameSize = 0;
    ReceivePacket();
    return true;
}

bool CFfmpegVideoEncoder::EncodeDelayedImage() {
    if (!m_opened) return false;
    if (!m_draining) {
        // The null frame starts the drain and is sent once; every later call just fetches one more
        // packet, until false says there are none left.
        m_draining = true;
        if (avcodec_send_frame(m_context, nullptr) < 0) return false;
    }
    m_frameSize = 0;
    return ReceivePacket();
}

bool CFfmpegVideoEncoder::GetEncodedImage(void*& data, uint32_t& length, uint64_t& timestamp,
                                          uint64_t& presentationTime) {
    if (m_frameSize <= 0 || !m_frameBuffer) {
        data = nullptr;
        length = 0;
        timestamp = presentationTime = 0;
        return false;
    }
    data = m_frameBuffer;
    length = static_cast<uint32_t>(m_frameSize);
    // The caller now owns the malloc'd bytes; dropping the pointer keeps ReceivePacket and
    // StopEncoder from freeing them.
    m_frameBuffer = nullptr;
    m_frameSize = 0;
    timestamp = presentationTime = m_ring->Pop();
    // With two B pictures, input 1 2 3 4 is coded as 1 4 2 3: the second packet has pts 4 and gets
    // picture 4's source time. If no number matches, the ring's stamp stays.
    if (m_bFrames) {
        // The coded picture's number is its place in input order: its source time.
        for (const auto& [number, source] : m_sourceByPicture)
            if (number == m_packetPts) {
                presentationTime = source;
                break;
            }
        // A B-picture is shown before the pictures coded ahead of it: its own time stands even when
        // it lies before the decode-order stamp.
    }
    return true;
}

bool CFfmpegVideoEncoder::GetReconstructedImage(uint8_t* y, uint8_t* u, uint8_t* v) {
    // The result is the last input picture, not a decoded one, with chroma written at half the
    // luma stride.
    if (!m_lastPlanes[0] || !m_context) return false;
    const int w = m_context->width, h = m_context->height;
    CopyYuvPlanes(m_lastPlanes[0], m_lastPlanes[1], m_lastPlanes[2], m_lastStrides[0], m_lastStrides[1], y, u, v, w,
                  w / 2, w, h);
    return true;
}

bool CFfmpegVideoEncoder::GetEsConfig(std::vector<uint8_t>& header) {
    // The extradata is filled when Init opens the codec, so this needs a successful Init first.
    if (!m_context || m_context->extradata_size <= 0 || !m_context->extradata) return false;
    auto length = static_cast<uint32_t>(m_context->extradata_size);
    auto* copy = static_cast<uint8_t*>(std::malloc(length));
    if (!copy) return false;
    // Stripping works on a copy, which leaves the codec's own extradata untouched.
    std::memcpy(copy, m_context->extradata, length);
    if (m_frameType == FRAME_TYPE_MPEG4_VIDEO) StripUserData(copy, length);
    header.assign(copy, copy + length);
    std::free(copy);
    // This frees the extradata, so it comes after the copy; encoding again needs a new Init.
    StopEncoder();
    return true;
}
