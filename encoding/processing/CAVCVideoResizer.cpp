/*
 * Cuts percentage bands off planar 4:2:0 pictures and scales the rest to a fixed size. An "init"
 * line sets the output size and crops, and each picture brings its own input size;
 * ConfigureResizer turns both into a scaler plus the plane offsets and line sizes that ResizeFrame
 * reads. These belong together, so they are built and used under one hold of m_mutex. A picture
 * that cannot be resized is dropped with a reason, which is reported, like the finished picture is
 * sent, after the lock is released.
 */
#include "encoding/processing/CAVCVideoResizer.h"
#include "engine/core/TextCommand.h"
#include "engine/core/Refusal.h"

#include "engine/base/CLogger.h"
#include "engine/core/CMediaPacket.h"
#include "engine/core/MainPrintf.h"
#include "engine/core/MediaFormat.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <new>
#include <string>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {
constexpr int kMinOutput = 2;
constexpr int kMaxOutput = 4096;
constexpr long long kMaxInput = 16384;

// Reads up to max unsigned decimal numbers separated by blanks, as a "%u" scan does; a
// number too large for 32 bits is kept as it is, so the limits refuse it. Returns the count.
int ReadNumbers(const char* p, long long* out, int max) {
    int n = 0;
    while (n < max) {
        while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
        bool negative = false;
        if (*p == '+' || *p == '-') {
            negative = *p == '-';
            ++p;
        }
        if (!std::isdigit(static_cast<unsigned char>(*p))) break;
        long long v = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            // Growth stops at LLONG_MAX / 20, so the multiplication cannot overflow; further
            // digits are skipped, and the value stays far above every limit.
            if (v < LLONG_MAX / 20) v = v * 10 + (*p - '0');
            ++p;
        }
        // A negative "%u" wraps to a huge value; keep it out of every limit.
        out[n++] = negative && v != 0 ? LLONG_MAX / 20 : v;
    }
    return n;
}

// What no input size can make usable: an output the planes cannot describe, a band above 100 %.
bool OutputSettingsAllowed(long long outW, long long outH, long long top, long long bottom, long long left,
                           long long right) {
    if (outW < kMinOutput || outW > kMaxOutput || outH < kMinOutput || outH > kMaxOutput) return false;
    // The chroma planes have half the width and height, so an odd size would call for half a
    // sample.
    if (outW % 2 != 0 || outH % 2 != 0) return false;
    return top <= 100 && bottom <= 100 && left <= 100 && right <= 100;
}
}  // namespace

CAVCVideoResizer::CAVCVideoResizer() = default;

CAVCVideoResizer::~CAVCVideoResizer() {
    StopWorker();
    std::lock_guard<std::mutex> lock(m_mutex);
    CloseScaler();
}

int CAVCVideoResizer::OnMessage(CMessage msg) {
    if (msg.type == MSG_TEXT) return ParseCommand(static_cast<const char*>(msg.data));
    if (msg.type == MSG_MEDIA) {
        auto* packet = static_cast<const CMediaPacket*>(msg.data);
        if (packet && packet->format == MEDIA_FORMAT_YUV420P) ResizeAndSend(msg);
    }
    return 0;
}

int CAVCVideoResizer::ParseCommand(const char* text) {
    TextCommand cmd(text);
    if (!cmd.Is("init")) return ReportUnknownWord(text);
    long long v[6] = {};
    const int n = ReadNumbers(cmd.args, v, 6);
    // Crops count only as a full set of four: "init 176 144 10 10" scales to 176x144 and cuts
    // nothing.
    if (n < 6) v[2] = v[3] = v[4] = v[5] = 0;
    // A refused line keeps the settings in use.
    const Refusal refusal = CheckInit(n, v);
    if (!refusal.Empty()) return refusal.Print(ReceiverName(), text);
    std::lock_guard<std::mutex> lock(m_mutex);
    // No picture size is known yet, so 16x16 takes its place until a picture of another size
    // causes a rebuild. The result is not used: crops of 60 % at top and bottom pass CheckInit,
    // fail here (9 + 9 of 16 rows) and are reported with the first picture.
    ConfigureResizer(16, 16, v[0], v[1], v[2], v[3], v[4], v[5]);
    return 0;
}

Refusal CAVCVideoResizer::CheckInit(int n, const long long* v) {
    static const std::string kForm = "init WIDTH HEIGHT [TOP BOTTOM LEFT RIGHT], even sizes from " +
                                     std::to_string(kMinOutput) + " to " + std::to_string(kMaxOutput) +
                                     " and crops of 0 to 100 %, as in: init 176 144";
    if (n < 2) return Refusal(n == 0 ? "no numbers" : "one number where two are needed", kForm);
    // A negative number reads as too large, as a "%u" scan wraps it.
    auto wrong = [](const char* what, long long x, const char* why) {
        // ReadNumbers gives negative and overlong numbers as LLONG_MAX / 20 or more, so their real
        // value is lost and the text names both causes.
        return std::string(what) + (x >= LLONG_MAX / 20 ? " is negative or too large" : " " + std::to_string(x) + why);
    };
    for (int i = 0; i < 2; ++i) {
        const char* what = i == 0 ? "width" : "height";
        if (v[i] < kMinOutput || v[i] > kMaxOutput) return Refusal(wrong(what, v[i], " is out of range"), kForm);
        if (v[i] % 2 != 0) return Refusal(wrong(what, v[i], " is odd"), kForm);
    }
    for (int i = 2; i < 6; ++i)
        if (v[i] > 100) return Refusal(wrong("a crop", v[i], " % is over 100 %"), kForm);
    return Refusal();
}

void CAVCVideoResizer::CloseScaler() {
    if (m_scaler) sws_freeContext(m_scaler);
    m_scaler = nullptr;
}

bool CAVCVideoResizer::ConfigureResizer(long long inW, long long inH, long long outW, long long outH, long long top,
                                        long long bottom, long long left, long long right) {
    // Without m_configured, a 0x0 picture before the first "init" would match the zero defaults
    // and fail with an empty m_refusal, which SayDropped takes for a picture that passed.
    if (m_configured && inW == m_inWidth && inH == m_inHeight && outW == m_outWidth && outH == m_outHeight &&
        top == m_cropTop && bottom == m_cropBottom && left == m_cropLeft && right == m_cropRight)
        return m_scaler != nullptr;  // a failed build stays failed until a setting changes
    // Both callers hold m_mutex, which is not recursive, so this method must not lock it. The
    // settings are stored before any check, so that a failure is remembered along with its reason.
    m_configured = true;
    m_inWidth = inW;
    m_inHeight = inH;
    m_outWidth = outW;
    m_outHeight = outH;
    m_cropTop = top;
    m_cropBottom = bottom;
    m_cropLeft = left;
    m_cropRight = right;
    CloseScaler();

    // Settings that leave no picture, or sizes the planes cannot describe, give no scaler.
    m_refusal.clear();
    if (outW == 0 && outH == 0) {
        m_refusal = "no output size yet (\"init\" first)";
        return false;
    }
    if (!OutputSettingsAllowed(outW, outH, top, bottom, left, right)) {
        m_refusal = "output " + std::to_string(outW) + "x" + std::to_string(outH) +
                    " or its crops cannot be used (even sizes of 2 to 4096, crops up to 100 %)";
        return false;
    }
    if (inW < 2 || inH < 2 || inW > kMaxInput || inH > kMaxInput || inW % 2 != 0 || inH % 2 != 0) {
        m_refusal = "input " + std::to_string(inW) + "x" + std::to_string(inH) +
                    " is not resized (even sizes of 2 to 16384 only)";
        return false;
    }
    // Each band is rounded down to whole pixels: 10 % of 144 rows is 14, so 10 % at top and bottom
    // leaves 116 rows. Two crops of 50 % leave none and are refused below.
    const long long bandTop = inH * top / 100;
    const long long bandBottom = inH * bottom / 100;
    const long long bandLeft = inW * left / 100;
    const long long bandRight = inW * right / 100;
    const long long srcW = inW - bandLeft - bandRight;
    const long long srcH = inH - bandTop - bandBottom;
    if (srcW <= 0 || srcH <= 0) {
        m_refusal = "the crops leave nothing of the " + std::to_string(inW) + "x" + std::to_string(inH) + " input";
        return false;
    }

    m_scaler =
        sws_getContext(static_cast<int>(srcW), static_cast<int>(srcH), AV_PIX_FMT_YUV420P, static_cast<int>(outW),
                       static_cast<int>(outH), AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!m_scaler) {
        m_refusal = "no scaler from " + std::to_string(srcW) + "x" + std::to_string(srcH) + " to " +
                    std::to_string(outW) + "x" + std::to_string(outH);
        return false;
    }
    m_bandTop = static_cast<int>(bandTop);
    m_bandLeft = static_cast<int>(bandLeft);
    // Rows have no padding, and the line size is that of the whole input, not of the cropped part,
    // so that each step to the next row passes over the side bands.
    m_inLineSize[0] = static_cast<int>(inW);
    m_inLineSize[1] = m_inLineSize[2] = static_cast<int>(inW / 2);
    m_inLineSize[3] = 0;
    m_outLineSize[0] = static_cast<int>(outW);
    m_outLineSize[1] = m_outLineSize[2] = static_cast<int>(outW / 2);
    m_outLineSize[3] = 0;
    // The size limits keep these products within an int: the largest input, 16384 x 16384, has
    // 268435456 luma samples.
    m_inYSize = static_cast<int>(inW * inH);
    m_inUSize = static_cast<int>((inW / 2) * (inH / 2));
    m_outYSize = static_cast<int>(outW * outH);
    m_outUSize = static_cast<int>((outW / 2) * (outH / 2));
    // Alignment 1 means unpadded rows, which matches the plane offsets in ResizeFrame: 176x144
    // takes 25344 + 2 x 6336 = 38016 bytes.
    m_outputSize = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, static_cast<int>(outW), static_cast<int>(outH), 1);
    if (m_outputSize <= 0) {
        // The scaler has to go, or the next call with the same settings would take the early
        // return and report success.
        CloseScaler();
        m_refusal = "no picture of " + std::to_string(outW) + "x" + std::to_string(outH);
        return false;
    }
    return true;
}

// Needs a ConfigureResizer that returned true, the same hold of the lock, and an input with all
// its planes. For 176x144 with 10 % off the top and 25 % off the left, the bands are 14 rows and
// 44 columns: luma starts at 14 x 176 + 44 = 2508 and U at 25344 + 7 x 88 + 22 = 25982.
void CAVCVideoResizer::ResizeFrame(const uint8_t* input, uint8_t* output) {
    // The source rectangle starts at the top and left bands; chroma bands are half as large.
    const uint8_t* src[4] = {
        input + static_cast<ptrdiff_t>(m_bandTop) * m_inLineSize[0] + m_bandLeft,
        input + m_inYSize + static_cast<ptrdiff_t>(m_bandTop / 2) * m_inLineSize[1] + m_bandLeft / 2,
        input + m_inYSize + m_inUSize + static_cast<ptrdiff_t>(m_bandTop / 2) * m_inLineSize[2] + m_bandLeft / 2,
        nullptr};
    uint8_t* dst[4] = {output, output + m_outYSize, output + m_outYSize + m_outUSize, nullptr};
    // Has to equal the height the scaler was built for, so each crop is rounded down by itself, as
    // in ConfigureResizer: 15 % twice of 144 rows leaves 144 - 21 - 21 = 102, while 30 % at once
    // would leave 101.
    const int srcH = static_cast<int>(m_inHeight - m_inHeight * m_cropTop / 100 - m_inHeight * m_cropBottom / 100);
    sws_scale(m_scaler, src, m_inLineSize, 0, srcH, dst, m_outLineSize);
}

void CAVCVideoResizer::SayDropped(const CMediaPacket& picture, const std::string& reason) {
    // Said when the reason changes or after a picture passed, then once a minute with a count.
    if (reason.empty()) {
        DropsEnded(m_dropNotice);
        return;
    }
    // Worked out before the notice is passed on, since the comparison needs the reason of the
    // previous drop.
    const bool first = !m_dropNotice.shown || m_dropNotice.expected != reason;
    ReportDroppedBecause(m_dropNotice,
                         Printed("video format 0x%x %dx%d", picture.format, picture.width, picture.height), reason);
    if (first) Log("resizer: pictures dropped: " + reason, LOGLEVEL_WARNING);
}

void CAVCVideoResizer::ResizeAndSend(const CMessage& msg) {
    auto* in = static_cast<const CMediaPacket*>(msg.data);
    CMediaPacket* out = nullptr;
    std::string dropped;  // said once the lock is released
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only the size comes from the picture; the output size and crops are the stored ones, so
        // a steady stream takes the early return.
        if (!ConfigureResizer(in->width, in->height, m_outWidth, m_outHeight, m_cropTop, m_cropBottom, m_cropLeft,
                              m_cropRight)) {
            dropped = m_refusal;
        } else if (const long long need = static_cast<long long>(m_inYSize) + 2LL * m_inUSize;
                   !in->data || in->size < need) {
            // A frame shorter than its own size says is dropped, never read past its end.
            dropped = "a " + std::to_string(in->width) + "x" + std::to_string(in->height) + " picture holds " +
                      std::to_string(in->data ? in->size : 0) + " of its " + std::to_string(need) + " bytes";
        } else if (out = new (std::nothrow) CMediaPacket(m_outputSize); !out || !out->data) {
            // Reached with no packet or with a packet that has no buffer; delete accepts both, and
            // the null keeps the send below from running.
            delete out;
            out = nullptr;
            dropped = "out of memory";
        } else {
            out->timestamp = in->timestamp;
            out->duration = in->duration;
            out->count = in->count;
            out->format = MEDIA_FORMAT_YUV420P;
            out->width = static_cast<int>(m_outWidth);
            out->height = static_cast<int>(m_outHeight);
            ResizeFrame(in->data, out->data);
        }
    }
    SayDropped(*in, dropped);
    if (out) SendToOutputs(CMessage(MSG_MEDIA, out, true, ROUTE_LOCAL));
}
