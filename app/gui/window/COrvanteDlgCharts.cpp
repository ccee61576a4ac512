// The main window's charts and video preview, drawn on its receiver part's worker into images
// it owns; copies go to the GUI thread.
#include "app/gui/window/COrvanteDlg.h"

#include "app/gui/window/CImageFrame.h"
#include "app/gui/window/CVideoWindow.h"
#include "engine/base/ByteOrder.h"
#include "engine/base/TimeUtils.h"
#include "engine/core/CMediaPacket.h"
#include "engine/core/MainPrintf.h"
#include "engine/core/MessagePayloads.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <ctime>

namespace {
// The control ids BuildControls gives these frames; they select the image to draw on and the frame
// that shows it.
constexpr int kWaveformFrame = 1099;
constexpr int kStatusFrame = 1046;
constexpr int kSmallPreviewFrame = 1021;
// Keeps the size arithmetic small: 8192 x 8192 in 4:2:0 is 100663296 bytes, which still fits an
// int such as packet.size.
constexpr int kMaxPreviewSide = 8192;
constexpr double kMaxInterval = 0.599;  // s; longer intervals draw at the top

// CPU time of the calling thread in microseconds: what a frame costs the worker, whatever else
// the machine runs.
int64_t ThreadCpuMicros() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    // 2 s and 500000 ns give 2000500.
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

const QRgb kWaveformBackground = qRgb(51, 68, 87);
const QRgb kWaveformSamples = qRgb(250, 230, 0);
const QRgb kCaptureTimesBackground = qRgb(255, 255, 200);
const QRgb kAudioIntervals = qRgb(100, 0, 0);
const QRgb kVideoIntervals = qRgb(0, 100, 0);
const QRgb kNetworkBackground = qRgb(51, 68, 87);
const QRgb kSeriesColours[] = {qRgb(0, 255, 255), qRgb(255, 0, 255), qRgb(255, 255, 0), qRgb(0, 0, 255),
                               qRgb(0, 255, 0),   qRgb(0, 255, 255), qRgb(255, 0, 0),   qRgb(255, 255, 255)};
constexpr size_t kSeriesColourCount = sizeof kSeriesColours / sizeof kSeriesColours[0];
}  // namespace

// Wraps around after eight colours, so the ninth series (index 8) has the colour of the first.
QRgb COrvanteDlg::SeriesColour(size_t index) { return kSeriesColours[index % kSeriesColourCount]; }

// Maps 0 to 0.6 s onto the 16-bit range: 0.1 s becomes 10922.5 - 32768, cut to -21845. A timestamp
// that runs backwards gives the lowest value, and anything above kMaxInterval the highest, so the
// cast cannot overflow.
int16_t COrvanteDlg::IntervalSample(double interval) {
    if (interval < 0.0) return -32768;
    if (interval > kMaxInterval) return 32767;
    return static_cast<int16_t>(static_cast<int>(interval * 65535.0 / 0.6 - 32768.0));
}

void COrvanteDlg::PushChartSamples(int n, const int16_t* samples, CChartRing& ring) {
    ring.PushChartSamples(n, samples);
}

// Stores the distance to the previous packet and moves last on. last starts at 0, so the first
// interval is the whole timestamp and usually lands at the top of the chart.
void COrvanteDlg::AddIntervalSample(double timestamp, double& last, CChartRing& ring) {
    int16_t sample = IntervalSample(timestamp - last);
    last = timestamp;
    PushChartSamples(1, &sample, ring);
}

// Called with m_chartMutex held. The arrival interval is recorded even when the packet carries no
// samples.
void COrvanteDlg::OnAudioMonitor(const CMediaPacket& packet) {
    AddIntervalSample(packet.timestamp, m_lastAudioTime, m_audioIntervals);
    if (packet.data != nullptr && packet.size >= 2) {
        // Two bytes a sample; an odd last byte is dropped, so 5 bytes give 2 samples.
        int n = packet.size / 2;
        // Only the newest samples can stay in the ring.
        int first = std::max(0, n - CChartRing::kCapacity);
        int16_t samples[CChartRing::kCapacity];
        for (int i = first; i < n; ++i)
            samples[i - first] = static_cast<int16_t>(GetLE16(packet.data + static_cast<size_t>(i) * 2));
        // first cuts the count down to the ring's capacity, which is also the size of the local
        // array.
        PushChartSamples(n - first, samples, m_waveform);
    }
    DrawStatusChart();
    DrawWaveform();
}

void COrvanteDlg::OnFrameTime(const CMediaPacket& packet) {
    AddIntervalSample(packet.timestamp, m_lastVideoTime, m_videoIntervals);
    DrawStatusChart();
}

// Keeps one ring for each node id. New nodes go to the end, so a series keeps its index, and with
// it its colour, until ResetCharts.
void COrvanteDlg::AddStatisticsSample(const StatisticsRecord& record) {
    auto series = std::find_if(m_statistics.begin(), m_statistics.end(),
                               [&](const CChartRing& r) { return r.key == record.nodeId; });
    if (series == m_statistics.end()) {
        m_statistics.emplace_back();
        m_statistics.back().key = record.nodeId;
        // Adding an element may move the vector's storage, so the iterator is taken anew.
        series = m_statistics.end() - 1;
    }
    // Summed wide: two busy 32-bit counts must not wrap into a dip.
    int64_t tenth = (static_cast<int64_t>(record.audioBytes) + record.videoBytes) / 10;
    // Clamped because a cast of a larger number would wrap. 30000 audio and 20000 video bytes give
    // 5000, the top of the network chart's scale.
    int16_t sample = static_cast<int16_t>(std::clamp<int64_t>(tenth, 0, 32767));
    PushChartSamples(1, &sample, *series);
    DrawStatusChart();
}

// Audio, frame time and statistics messages all spend the same budget, one for each call. Above 0
// the chart is drawn, at 0 one plain picture replaces it, and from -1 on the function returns at
// once until a click sets a new budget.
void COrvanteDlg::DrawStatusChart() {
    if (m_statusBudget.load() < 0) return;
    if (!m_closing) {
        int kind = m_statusKind.load();
        if (kind == 1006)
            DrawNetworkChart();
        else if (kind == 1007)
            DrawCaptureTimesChart();
    }
    --m_statusBudget;
}

void COrvanteDlg::DrawCaptureTimesChart() {
    if (m_statusBudget.load() <= 0) {
        FillChart(m_statusImage, m_buttonFace);
    } else {
        FillChart(m_statusImage, kCaptureTimesBackground);
        DrawChartSeries(kStatusFrame, m_audioIntervals, kAudioIntervals, -32768, 32767);
        // Drawn second, so video covers audio where both fall on the same pixel.
        DrawChartSeries(kStatusFrame, m_videoIntervals, kVideoIntervals, -32768, 32767);
    }
    PublishChart(kStatusFrame);
}

void COrvanteDlg::DrawNetworkChart() {
    if (m_statusBudget.load() < 1) {
        FillChart(m_statusImage, m_buttonFace);
    } else {
        FillChart(m_statusImage, kNetworkBackground);
        // The scale runs from 0 to 5000; larger samples stay on the top row.
        for (size_t i = 0; i < m_statistics.size(); ++i)
            DrawChartSeries(kStatusFrame, m_statistics[i], SeriesColour(i), 0, 5000);
    }
    PublishChart(kStatusFrame);
}

void COrvanteDlg::DrawWaveform() {
    int budget = m_waveformBudget.load();
    if (budget < 0) return;
    // The last picture before the chart stops is plain button colour, so the frame looks switched
    // off instead of frozen.
    if (budget == 0) {
        FillChart(m_waveformImage, m_buttonFace);
    } else {
        FillChart(m_waveformImage, kWaveformBackground);
        DrawChartSeries(kWaveformFrame, m_waveform, kWaveformSamples, -32768, 32767);
    }
    PublishChart(kWaveformFrame);
    --m_waveformBudget;
}

// Plots one pixel for each sample, without joining lines, on the image that belongs to frameId;
// only the status and waveform frames have one, and other ids give -1. The caller fills the
// background first, which lets several series share a picture.
int COrvanteDlg::DrawChartSeries(int frameId, const CChartRing& ring, QRgb colour, int min, int max) {
    QImage* image = frameId == kStatusFrame ? &m_statusImage : frameId == kWaveformFrame ? &m_waveformImage : nullptr;
    if (image == nullptr) {
        MainPrintf("ERROR: invalid IDC\n");
        return -1;
    }
    const int width = image->width();
    const int height = image->height();
    // With more samples than columns the older ones are passed over: 300 samples on 256 columns
    // skip 44. With fewer, the plot starts at the left and ends early.
    const int skip = std::max(0, ring.count - width);
    const double range = static_cast<double>(max) - min;
    for (int x = 1; x < width - 1 && x < ring.count; ++x) {
        int sample = ring.samples[(ring.start + x + skip) % CChartRing::kCapacity];
        float r = static_cast<float>((sample - static_cast<double>(min)) / range);
        // High values lie at the top. For a height of 96 and a scale of 0 to 5000, 2500 gives y =
        // 48, 5000 gives 0, moved to 1, and 0 gives 96, moved to 95. Without these limits values
        // at or beyond the ends of the scale would fall outside the image.
        int y = static_cast<int>(static_cast<float>(height) - static_cast<float>(height) * r);
        if (y < 1) y = 1;
        if (y >= height) y = height - 1;
        image->setPixel(x, y, colour);
    }
    return 0;
}

void COrvanteDlg::FillChart(QImage& image, QRgb colour) { image.fill(colour); }

void COrvanteDlg::PublishChart(int frameId) {
    // A shared copy: the worker's next drawing detaches from it.
    QImage picture = frameId == kStatusFrame ? m_statusImage : m_waveformImage;
    CImageFrame* frame = frameId == kStatusFrame ? m_statusFrame : m_waveformFrame;
    QMetaObject::invokeMethod(
        static_cast<QDialog*>(this),
        [this, frame, picture] {
            // The frame pointer is only passed along by the worker; it is used here, on the GUI
            // thread.
            if (!m_closing) frame->SetImage(picture);
        },
        Qt::QueuedConnection);
}

// Called with m_chartMutex held. Converts the frame for up to two viewers: the Video Window at
// full size while it is shown, and the small preview now and then.
void COrvanteDlg::PreviewFrame(const CMediaPacket& packet) {
    const int w = packet.width;
    const int h = packet.height;
    // Sizes come from the packet: only a picture that is really there is converted.
    if (w < 1 || h < 1 || w > kMaxPreviewSide || h > kMaxPreviewSide || packet.data == nullptr) return;
    const size_t luma = static_cast<size_t>(w) * h;
    const size_t chroma = static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
    // A 352 x 288 frame needs 101376 + 2 * 25344 = 152064 bytes; a shorter packet would make
    // swscale read past its end.
    if (packet.size < 0 || static_cast<size_t>(packet.size) < luma + 2 * chroma) return;

    const double now = static_cast<double>(GetSystemTime64()) / 1e7;
    // The resize is posted before the first picture of the new size, and queued calls run in the
    // order of posting, so the window has its new size when the picture arrives. ResetCharts
    // zeroes the stored size, so the next frame posts a resize again.
    if (w != m_previewWidth || h != m_previewHeight) {
        m_previewWidth = w;
        m_previewHeight = h;
        QMetaObject::invokeMethod(
            static_cast<QDialog*>(this),
            [this, w, h] {
                if (!m_closing) m_videoWindow->ResizeClient(w, h);
            },
            Qt::QueuedConnection);
    }
    const double sinceSmall = now - m_lastSmallPreview;
    // The negative limit is for a system clock that was set back; without it the small preview
    // would stand still until the clock had caught up.
    const bool smallDue = sinceSmall > 1.0 || sinceSmall < -0.1;
    const bool windowShown = m_videoWindow->IsShown();
    // With no viewer to serve the frame costs no conversion and is not counted.
    if (!smallDue && !windowShown) return;

    const int64_t started = ThreadCpuMicros();
    const int chromaStride = w / 2;
    const uint8_t* planes[3] = {packet.data, packet.data + luma,
                                packet.data + luma + static_cast<size_t>(chromaStride) * (h / 2)};
    const int strides[3] = {w, chromaStride, chromaStride};
    // Format_RGB32 is 0xffRRGGBB: bytes blue, green, red, 255 in memory.
    if (windowShown) {
        // Returns the same context while size and formats stay the same, otherwise frees it and
        // makes another, so the result must replace the old pointer. Source and target sizes are
        // equal: only the pixel format changes.
        m_sws = sws_getCachedContext(m_sws, w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                                     nullptr, nullptr);
        QImage* picture = m_sws != nullptr ? FreePicture(m_fullPictures, w, h) : nullptr;
        if (picture == nullptr) return;
        // bits() would copy a shared image first; FreePicture hands out one that only the pool
        // refers to, so the pixels are written in place.
        uint8_t* out[1] = {picture->bits()};
        const int outStrides[1] = {static_cast<int>(picture->bytesPerLine())};
        sws_scale(m_sws, planes, strides, 0, h, out, outStrides);
        QImage shown = *picture;  // shared with the window until its next frame
        QMetaObject::invokeMethod(
            static_cast<QDialog*>(this),
            [this, shown] {
                if (!m_closing) m_videoWindow->SetImage(shown);
            },
            Qt::QueuedConnection);
    }
    if (smallDue) {
        // Scaled by swscale straight from the frame, with area averaging like a smooth stretch.
        m_smallSws = sws_getCachedContext(m_smallSws, w, h, AV_PIX_FMT_YUV420P, m_smallWidth, m_smallHeight,
                                          AV_PIX_FMT_BGRA, SWS_AREA, nullptr, nullptr, nullptr);
        QImage* picture = m_smallSws != nullptr ? FreePicture(m_smallPictures, m_smallWidth, m_smallHeight) : nullptr;
        if (picture == nullptr) return;
        uint8_t* out[1] = {picture->bits()};
        const int outStrides[1] = {static_cast<int>(picture->bytesPerLine())};
        sws_scale(m_smallSws, planes, strides, 0, h, out, outStrides);
        QImage small = *picture;
        QMetaObject::invokeMethod(
            static_cast<QDialog*>(this),
            [this, small] {
                if (!m_closing) m_smallPreview->SetImage(small);
            },
            Qt::QueuedConnection);
        // Noted only after a successful conversion, so after a failure the next frame tries again.
        m_lastSmallPreview = now;
    }
    // A frame counts once, whether it was converted for one viewer or for both.
    ++m_converted;
    m_previewMicros += ThreadCpuMicros() - started;
    ++m_previewFrames;
}

// Looks for a free picture of the right size, then for an empty or wrongly sized slot, and last
// gives up a slot that is in use. Returns null only when a new image cannot be allocated.
QImage* COrvanteDlg::FreePicture(std::array<QImage, kPicturePool>& pool, int w, int h) {
    // A picture the GUI thread no longer holds (the only reference is the pool's) is written
    // again; one still shown or still queued is left alone.
    for (QImage& picture : pool)
        if (!picture.isNull() && picture.width() == w && picture.height() == h && picture.isDetached()) {
            // The GUI's last reads of it happen before its release of the reference.
            std::atomic_thread_fence(std::memory_order_acquire);
            return &picture;
        }
    for (QImage& picture : pool)
        if (picture.isNull() || picture.width() != w || picture.height() != h) {
            // The GUI may still show the old picture of another size; its own reference keeps that
            // one alive.
            picture = QImage(w, h, QImage::Format_RGB32);
            return picture.isNull() ? nullptr : &picture;
        }
    // All in use: the oldest is replaced; the GUI keeps its copy for as long as it needs it.
    std::rotate(pool.begin(), pool.begin() + 1, pool.end());
    pool.back() = QImage(w, h, QImage::Format_RGB32);
    return pool.back().isNull() ? nullptr : &pool.back();
}

// Takes m_chartMutex itself, so the caller must not hold it: std::mutex cannot be locked twice by
// one thread. Budgets and the last packet times are left as they are.
void COrvanteDlg::ResetCharts() {
    std::lock_guard<std::mutex> lock(m_chartMutex);
    m_waveform.Clear();
    m_audioIntervals.Clear();
    m_videoIntervals.Clear();
    m_statistics.clear();
    m_previewWidth = 0;
    m_previewHeight = 0;
    sws_freeContext(m_sws);
    // sws_freeContext accepts null but leaves the pointer unchanged; without this line the next
    // sws_getCachedContext or a second reset would use freed memory.
    m_sws = nullptr;
    sws_freeContext(m_smallSws);
    m_smallSws = nullptr;
    // Drops only the pool's references; pictures in queued calls or on screen live on through
    // their own.
    m_fullPictures = {};
    m_smallPictures = {};
}
