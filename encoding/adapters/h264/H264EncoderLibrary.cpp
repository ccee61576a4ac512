/*
 * Runs x264 behind a small handle interface: text lines fill a configuration, a null text checks
 * it and opens the core, and from then on H264EncodeFrame copies a picture into a queue and codes
 * the one that is due. Its result is the NAL list, reconstruction and bit counts on the handle,
 * which the next call replaces. The configuration being edited and the one in use are separate
 * copies. Pictures have consecutive ids, and the due one is the last coded id plus one. A
 * process-wide flag allows one live handle.
 */
#include "encoding/adapters/h264/H264EncoderLibrary.h"

#include "encoding/adapters/h264/H264EncoderPrivate.h"

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <new>
#include <string>

extern "C" {
#include <x264.h>
}

namespace {
std::atomic<bool> g_instanceExists{false};
// Sequence numbers of the RTP-file framing count across the process.
std::atomic<uint16_t> g_rtpSequence{0};

constexpr int kMaxKeyLength = 60;

// x264 levels grow with verbosity, so a larger level than warning is skipped. Lines beyond 1023
// characters are cut.
void X264Log(void*, int level, const char* format, va_list args) {
    if (level > X264_LOG_WARNING) return;
    char line[1024];
    std::vsnprintf(line, sizeof(line), format, args);
    if (level == X264_LOG_WARNING)
        std::fprintf(stderr, "warning: %s", line);
    else
        std::fputs(line, stderr);
}

void PutBE16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void PutBE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
void PutLE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
}  // namespace

H264EncoderPrivate::~H264EncoderPrivate() {
    if (core) x264_encoder_close(core);
}

H264EncoderHandle::H264EncoderHandle() = default;
H264EncoderHandle::~H264EncoderHandle() = default;

namespace {
// The unit's NAL header and payload: x264 starts it with 00 00 01 or 00 00 00 01.
bool StripStartCode(const x264_nal_t& nal, const uint8_t** body, int* size) {
    // body points into x264's own buffer, so it has to be copied before the next core call. 00 00
    // 00 01 67 42 gives the two bytes 67 42; a bare start code gives false.
    const uint8_t* p = nal.p_payload;
    int n = nal.i_payload;
    if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) {
        *body = p + 4;
        *size = n - 4;
    } else if (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) {
        *body = p + 3;
        *size = n - 3;
    } else {
        return false;
    }
    return *size > 0;
}

// Builds the NAL list of one call in order.
class NalListBuilder {
public:
    // One builder serves a whole call: with m_last null, the first unit replaces nalList, so a
    // second builder would drop what the first one linked.
    explicit NalListBuilder(H264EncoderHandle* h) : m_handle(h) {}

    // Appends one unit (NAL header and payload) framed by OutFileMode; its size or -1.
    int Append(const uint8_t* body, int size) {
        H264EncoderPrivate& s = *m_handle->priv;
        std::unique_ptr<H264NalUnit> unit(new (std::nothrow) H264NalUnit);
        if (!unit || size <= 0) return -1;
        // A 100-byte unit takes 104 bytes with a start code, or 120 with the 8-byte prefix and RTP
        // header.
        const int total = s.running.OutFileMode == 0 ? size + 4 : 8 + 12 + size;
        unit->data.reset(new (std::nothrow) uint8_t[total]);
        if (!unit->data) return -1;
        unit->size = total;
        uint8_t* d = unit->data.get();
        if (s.running.OutFileMode == 0) {
            d[0] = 0;
            d[1] = 0;
            d[2] = 0;
            d[3] = 1;
            std::memcpy(d + 4, body, static_cast<size_t>(size));
        } else {
            // Length, 0xFFFFFFFF, a 12-byte RTP header, then the unit. Every unit has the long
            // start code, so the marker bit is always set.
            PutLE32(d, static_cast<uint32_t>(12 + size));
            PutLE32(d + 4, 0xFFFFFFFFu);
            // RTP version 2 without padding, extension or contributing sources; then the marker
            // bit and payload type 105. The sequence number wraps from 65535 to 0.
            d[8] = 0x80;
            d[9] = 0x80 | 105;
            PutBE16(d + 10, g_rtpSequence.fetch_add(1));
            PutBE32(d + 12, s.rtpTimestamp);
            PutBE32(d + 16, 0x12345678u);
            std::memcpy(d + 20, body, static_cast<size_t>(size));
        }
        H264NalUnit* raw = unit.get();
        if (m_last)
            m_last->next = std::move(unit);
        else
            m_handle->nalList = std::move(unit);
        m_last = raw;
        return total;
    }

private:
    H264EncoderHandle* m_handle;
    H264NalUnit* m_last = nullptr;
};

// Runs at the start of each coding call and on its failures, so the handle never shows units of an
// earlier or half-built picture.
void ReleaseOutputs(H264EncoderHandle* h) {
    // Unlink iteratively so a long list never recurses deeply.
    std::unique_ptr<H264NalUnit> unit = std::move(h->nalList);
    while (unit) unit = std::move(unit->next);
    h->reconstructed = H264Picture{};
}

// The checks against the effective profile: the core codes every stream as Constrained
// Baseline, whatever ProfileIDC names. Prints the reason and returns false on a refusal.
bool CheckConfiguration(H264Config& c) {
    if (c.FrameRate == 0.0) c.FrameRate = 30.0;
    if (c.ProfileIDC != 66) std::fprintf(stderr, "warning: ProfileIDC %d is coded as Baseline (66)\n", c.ProfileIDC);
    if (c.NumberBFrames > 0) {
        std::fputs("B pictures are illegal in baseline profile\n", stderr);
        return false;
    }
    if (c.SymbolMode == 1) {
        std::fputs("CABAC is illegal in baseline and extended profiles\n", stderr);
        return false;
    }
    if (c.PartitionMode == 1) {
        std::fputs("Data partitioning is illegal in baseline profile\n", stderr);
        return false;
    }
    if (c.UseHadamard == 2 && (c.UseFME == 1 || c.UseFME == 2)) {
        std::fputs("UseHadamard=2 is not allowed when UseFME is set to 1 or 2\n", stderr);
        return false;
    }
    // Each chroma plane is half as wide and half as high, which the / 2 sizes below rely on.
    if (c.SourceWidth % 2 != 0 || c.SourceHeight % 2 != 0) {
        std::fputs("SourceWidth and SourceHeight must be even for 4:2:0 pictures\n", stderr);
        return false;
    }
    if (c.GenerateMultiplePPS == 1)
        std::fputs("warning: one picture parameter set is written (GenerateMultiplePPS=1 ignored)\n", stderr);
    if (c.RateControlEnable == 1)
        std::fputs("warning: rate control is not available, the constant QPs are used\n", stderr);
    if (c.YUVFormat == 0) std::fputs("warning: YUVFormat=0 is coded as 4:2:0 with grey chroma\n", stderr);
    return true;
}

bool FillCoreParameters(const H264Config& c, x264_param_t& p) {
    x264_param_default(&p);
    p.pf_log = X264Log;
    p.i_log_level = X264_LOG_WARNING;
    // One thread, no lookahead and no B pictures leave the core without delay, so each picture
    // comes out of the call it went into. EncodeDue depends on this and treats an empty result as
    // a failure.
    p.i_threads = 1;
    p.i_lookahead_threads = 1;
    p.b_sliced_threads = 0;
    p.i_sync_lookahead = 0;
    p.b_deterministic = 1;
    p.i_width = c.SourceWidth;
    p.i_height = c.SourceHeight;
    p.i_csp = X264_CSP_I420;
    p.i_level_idc = c.LevelIDC;
    p.i_fps_num = static_cast<uint32_t>(std::lround(c.FrameRate * 1000.0));
    p.i_fps_den = 1000;
    p.b_vfr_input = 0;
    p.i_frame_reference = c.NumberReferenceFrames;
    p.i_bframe = 0;
    // With scene cuts off, IntraPeriod alone places the key frames: 30 gives pictures 0, 30, 60.
    // Zero or less leaves just the first.
    p.i_scenecut_threshold = 0;
    p.b_intra_refresh = 0;
    p.i_keyint_max = c.IntraPeriod > 0 ? c.IntraPeriod : X264_KEYINT_MAX_INFINITE;
    // Parameter sets stay out of the coded pictures; WriteParameterSets fetches them separately.
    p.b_repeat_headers = 0;
    // StripStartCode needs start codes; without this x264 would write length prefixes.
    p.b_annexb = 1;
    p.b_aud = 0;
    p.b_full_recon = 1;
    p.b_cabac = 0;
    p.analyse.i_me_method = c.UseFME == 0 ? X264_ME_ESA : X264_ME_HEX;
    p.analyse.i_me_range = c.SearchRange;
    // x264 brings rate-distortion decisions in from level 6, so 5 stays below them and 7 and 8 are
    // above.
    p.analyse.i_subpel_refine = c.RDOptimization == 0 ? 5 : (c.RDOptimization == 1 ? 7 : 8);
    p.analyse.b_psnr = 0;
    p.analyse.b_ssim = 0;
    p.rc.i_rc_method = X264_RC_CQP;
    p.rc.i_qp_constant = c.QPPSlice;
    p.rc.i_qp_min = 0;
    // The I/P factor that turns the P quantiser into QPISlice (1.0 when both are equal).
    p.rc.f_ip_factor = static_cast<float>(std::pow(2.0, (c.QPPSlice - c.QPISlice) / 6.0));
    p.rc.i_lookahead = 0;
    p.rc.b_mb_tree = 0;
    // Comes last because it adjusts the values set above to what the profile permits.
    return x264_param_apply_profile(&p, "baseline") == 0;
}

// Turns the stored configuration into a running core. Everything that can be refused is tried on
// local copies first, so after a refused check or a failed open the caller can correct a parameter
// and start again.
int Finish(H264EncoderHandle* h) {
    H264EncoderPrivate& s = *h->priv;
    if (s.state == 1) return -3;  // already running; a second start is not offered
    H264Config c = s.config;
    if (!CheckConfiguration(c)) return -3;
    x264_param_t p;
    if (!FillCoreParameters(c, p)) return -3;
    x264_t* core = x264_encoder_open(&p);
    if (!core) return -3;
    s.config = c;  // derived values are kept
    // The coding path reads running alone, so later parameter lines cannot change sizes under an
    // open core.
    s.running = c;
    s.core = core;
    s.parameterSetsWritten = false;
    s.nextInputId = 0;
    s.lastCodedInput = -1;
    s.queue.clear();
    s.firstPps.clear();
    s.rtpTimestamp = 0;
    s.lastPictureNumber = 0;
    s.state = 1;
    return 0;
}

// picture must hold the planes back to back. A 320x240 input is 76800 luma bytes plus 2 * 19200
// chroma bytes, 115200 in all; with YUVFormat 0 only the luma is read.
int QueuePicture(H264EncoderPrivate& s, const uint8_t* picture) {
    const H264Config& c = s.running;
    const size_t luma = static_cast<size_t>(c.SourceWidth) * static_cast<size_t>(c.SourceHeight);
    const size_t chroma = static_cast<size_t>(c.SourceWidth / 2) * static_cast<size_t>(c.SourceHeight / 2);
    const size_t copied = luma + (c.YUVFormat == 1 ? 2 * chroma : 0);
    H264QueuedPicture q;
    q.id = s.nextInputId;
    // The buffer of the last coded picture is used again: no allocation or clearing per picture.
    q.planes = std::move(s.sparePlanes);
    q.planes.resize(luma + 2 * chroma);
    std::memcpy(q.planes.data(), picture, copied);
    if (c.YUVFormat == 0) std::memset(q.planes.data() + luma, 128, 2 * chroma);
    s.queue.push_back(std::move(q));
    ++s.nextInputId;  // only once queued: a picture lost to memory exhaustion does not block later ones
    return 0;
}

// Appends SPS and PPS from the core; the core's version SEI is dropped.
int WriteParameterSets(H264EncoderHandle* h, NalListBuilder& list) {
    // Returns the framed byte count. The first PPS is kept without framing, because a later resend
    // passes through Append, which frames it again; without a PPS the call fails.
    H264EncoderPrivate& s = *h->priv;
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(s.core, &nals, &count) < 0) return -1;
    int bytes = 0;
    for (int i = 0; i < count; ++i) {
        if (nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) continue;
        const uint8_t* body = nullptr;
        int size = 0;
        if (!StripStartCode(nals[i], &body, &size)) return -1;
        int n = list.Append(body, size);
        if (n < 0) return -1;
        bytes += n;
        if (nals[i].i_type == NAL_PPS && s.firstPps.empty()) s.firstPps.assign(body, body + size);
    }
    return s.firstPps.empty() ? -1 : bytes;
}

void CopyReconstruction(H264EncoderHandle* h, const x264_picture_t& out) {
    const H264Config& c = h->priv->running;
    const int w = c.SourceWidth;
    const int hgt = c.SourceHeight;
    const int csp = out.img.i_csp & X264_CSP_MASK;
    // The copy handles 8-bit samples only; otherwise the reconstruction stays empty, as
    // ReleaseOutputs left it.
    if ((out.img.i_csp & X264_CSP_HIGH_DEPTH) || !out.img.plane[0]) return;
    H264Picture& r = h->reconstructed;
    r.width = w;
    r.height = hgt;
    r.y.resize(static_cast<size_t>(w) * hgt);
    r.u.resize(static_cast<size_t>(w / 2) * (hgt / 2));
    r.v.resize(r.u.size());
    for (int row = 0; row < hgt; ++row)
        std::memcpy(&r.y[static_cast<size_t>(row) * w],
                    out.img.plane[0] + static_cast<ptrdiff_t>(row) * out.img.i_stride[0], static_cast<size_t>(w));
    const int cw = w / 2;
    for (int row = 0; row < hgt / 2; ++row) {
        // NV12 keeps chroma in one plane as U0 V0 U1 V1; the loop splits it in two.
        if (csp == X264_CSP_NV12) {
            // Plain pointers: stores through the vectors' own would make every byte reload them.
            const uint8_t* src = out.img.plane[1] + static_cast<ptrdiff_t>(row) * out.img.i_stride[1];
            uint8_t* __restrict u = r.u.data() + static_cast<size_t>(row) * cw;
            uint8_t* __restrict v = r.v.data() + static_cast<size_t>(row) * cw;
            for (int x = 0; x < cw; ++x) {
                u[x] = src[2 * x];
                v[x] = src[2 * x + 1];
            }
        } else if (csp == X264_CSP_I420) {
            std::memcpy(&r.u[static_cast<size_t>(row) * cw],
                        out.img.plane[1] + static_cast<ptrdiff_t>(row) * out.img.i_stride[1], static_cast<size_t>(cw));
            std::memcpy(&r.v[static_cast<size_t>(row) * cw],
                        out.img.plane[2] + static_cast<ptrdiff_t>(row) * out.img.i_stride[2], static_cast<size_t>(cw));
        }
    }
}

// Codes the picture that is next in order: 0 for the first one coded, 1 for later ones, -16 when
// it is not queued, -4 when coding fails. Parameter sets go out ahead of the first picture, and
// that stays pending until a picture succeeds.
int EncodeDue(H264EncoderHandle* h) {
    H264EncoderPrivate& s = *h->priv;
    const H264Config& c = s.running;
    const int due = s.lastCodedInput + 1;  // no B pictures: arrival order is coding order
    auto it = s.queue.begin();
    while (it != s.queue.end() && it->id != due) ++it;
    // Reached when the call brought no picture or queuing it failed.
    if (it == s.queue.end()) return -16;
    H264QueuedPicture input = std::move(*it);
    s.queue.erase(it);

    const bool first = !s.parameterSetsWritten;
    const int pictureNumber = due & 0xFF;
    if (!first) {
        // The number wraps at 256: from 255 to 0 the difference is -255, plus 256 is 1, so the
        // timestamp still moves on by 1000.
        int diff = pictureNumber - s.lastPictureNumber;
        if (diff < -10) diff += 256;
        s.rtpTimestamp += static_cast<uint32_t>(1000 * diff);
    }
    s.lastPictureNumber = pictureNumber;

    NalListBuilder list(h);
    int headerBytes = 0;
    if (first) {
        headerBytes = WriteParameterSets(h, list);
        if (headerBytes < 0) {
            ReleaseOutputs(h);
            // The picture has left the queue, so its id counts as done even on failure; otherwise
            // each later call would wait for it and return -16.
            s.lastCodedInput = due;
            return -4;
        }
    } else if (c.ResendPPS == 1) {
        headerBytes = list.Append(s.firstPps.data(), static_cast<int>(s.firstPps.size()));
        if (headerBytes < 0) {
            ReleaseOutputs(h);
            s.lastCodedInput = due;
            return -4;
        }
    }

    const size_t luma = static_cast<size_t>(c.SourceWidth) * static_cast<size_t>(c.SourceHeight);
    const size_t chroma = static_cast<size_t>(c.SourceWidth / 2) * static_cast<size_t>(c.SourceHeight / 2);
    x264_picture_t pic;
    x264_picture_init(&pic);
    pic.img.i_csp = X264_CSP_I420;
    pic.img.i_plane = 3;
    // x264 takes the planes by pointer from the one packed buffer, so input must live through the
    // encode call.
    pic.img.plane[0] = input.planes.data();
    pic.img.plane[1] = input.planes.data() + luma;
    pic.img.plane[2] = input.planes.data() + luma + chroma;
    pic.img.i_stride[0] = c.SourceWidth;
    pic.img.i_stride[1] = c.SourceWidth / 2;
    pic.img.i_stride[2] = c.SourceWidth / 2;
    pic.i_pts = due;
    pic.i_type = X264_TYPE_AUTO;

    x264_picture_t out;
    x264_picture_init(&out);
    x264_nal_t* nals = nullptr;
    int count = 0;
    s.lastCodedInput = due;
    const int frameSize = x264_encoder_encode(s.core, &nals, &count, &pic, &out);
    // The core has copied the picture.
    s.sparePlanes = std::move(input.planes);
    if (frameSize <= 0) {
        ReleaseOutputs(h);
        return -4;
    }
    int sliceBytes = 0;
    for (int i = 0; i < count; ++i) {
        if (nals[i].i_type < NAL_SLICE || nals[i].i_type > NAL_SLICE_IDR) continue;  // SEI and the like
        const uint8_t* body = nullptr;
        int size = 0;
        int n = StripStartCode(nals[i], &body, &size) ? list.Append(body, size) : -1;
        if (n < 0) {
            ReleaseOutputs(h);
            return -4;
        }
        sliceBytes += n;
    }
    if (sliceBytes == 0) {
        ReleaseOutputs(h);
        return -4;
    }
    CopyReconstruction(h, out);

    s.parameterSetsWritten = true;
    h->framesAdvanced = first ? 0 : 1;
    // The counts include the framing: a 500-byte slice with its start code is 504 bytes, or 4032
    // bits.
    h->sliceBits = sliceBytes * 8;
    h->headerBits = headerBytes * 8;
    h->pictureBits = (sliceBytes + headerBytes) * 8;
    switch (out.i_type) {
    case X264_TYPE_IDR:
    case X264_TYPE_I:
        h->frameType = 0;
        break;
    case X264_TYPE_P:
        h->frameType = 1;
        break;
    default:
        h->frameType = 2;
        break;
    }
    return first ? 0 : 1;
}
}  // namespace

H264EncoderHandle* H264Create() {
    // exchange reads and sets in one step, so of two threads only one gets a handle.
    if (g_instanceExists.exchange(true)) return nullptr;
    H264EncoderHandle* h = new (std::nothrow) H264EncoderHandle;
    if (h) h->priv.reset(new (std::nothrow) H264EncoderPrivate);
    if (!h || !h->priv) {
        delete h;
        g_instanceExists.store(false);
        return nullptr;
    }
    H264LoadDefaults(h->priv->config);
    return h;
}

int H264SetParameter(H264EncoderHandle* handle, const char* text) {
    if (!handle || !handle->priv) return -3;
    try {
        if (!text) return Finish(handle);
        const char* eq = std::strchr(text, '=');
        if (!eq) return -2;
        // "SourceWidth=320" splits into the key SourceWidth and the value text 320.
        const size_t keyLength = static_cast<size_t>(eq - text);
        if (keyLength >= kMaxKeyLength) return -2;
        std::string key(text, keyLength);
        const H264ParameterRow* row = H264FindParameter(key.c_str());
        if (!row) return -2;
        return H264StoreParameter(handle->priv->config, *row, eq + 1);
    } catch (...) {
        return -3;
    }
}

int H264EncodeFrame(H264EncoderHandle* handle, const uint8_t* picture) {
    if (!handle || !handle->priv) return -1;
    // Comes before the state check, so a refused call clears the previous results too.
    ReleaseOutputs(handle);
    if (handle->priv->state != 1) return -1;
    if (picture) {
        try {
            QueuePicture(*handle->priv, picture);
        } catch (...) {
            // not queued; the due frame may be missing below
        }
    }
    try {
        return EncodeDue(handle);
    } catch (...) {
        ReleaseOutputs(handle);
        return -4;
    }
}

void H264Destroy(H264EncoderHandle* handle) {
    if (!handle) return;
    ReleaseOutputs(handle);
    delete handle;  // the private state closes the core
    // Cleared last, so a new handle cannot appear while the old core is still open.
    g_instanceExists.store(false);
}
