#include "sources/CTestAVSource.h"

#include "engine/core/CMediaPacket.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {
constexpr int kSquare = 16;
constexpr double kPictureSeconds = 0.04;
constexpr double kChunkSeconds = 0.1;
constexpr int64_t kPassMicros = 25000;
// Larger pictures than this are refused like an unknown format.
constexpr int64_t kMaxPixels = 8192LL * 8192LL;

uint8_t Byte(int value) { return static_cast<uint8_t>(value & 0xFF); }

// The tone's sine moves by rotation between exact values taken this many samples apart.
constexpr size_t kResyncSamples = 256;
// The rotated sine is within 1e-11 of std::sin, which moves a sample's unrounded value by less
// than 1e-7; a value this close to an integer is made again with std::sin so that its truncation
// never differs.
constexpr double kNearInteger = 1e-6;

void PutSample(uint8_t* at, int v) {
    const auto u = static_cast<uint16_t>(static_cast<int16_t>(v));
    at[0] = static_cast<uint8_t>(u & 0xFF);
    at[1] = static_cast<uint8_t>(u >> 8);
}

// The gradient of one picture: Y = c - trunc(-50 s); at even r and c the chroma sample gets
// U = r - trunc(50 s) and V = |r + c - w/2 - h/2| - trunc(-80 s); modulo 256. Y rows are all
// alike and U rows constant, so they are made once and copied. Odd sizes leave bytes beyond the
// chroma planes, which stay 0.
void FillGradient(uint8_t* picture, size_t bytes, int w, int h, bool yuv, double s) {
    const int ys = static_cast<int>(std::trunc(-50.0 * s));
    const int us = static_cast<int>(std::trunc(50.0 * s));
    const int vs = static_cast<int>(std::trunc(-80.0 * s));
    const int centre = w / 2 + h / 2;
    if (yuv) {
        const int cw = w / 2, ch = h / 2;
        uint8_t* Y = picture;
        uint8_t* U = Y + static_cast<size_t>(w) * h;
        uint8_t* V = U + static_cast<size_t>(cw) * ch;
        for (int c = 0; c < w; ++c) Y[c] = Byte(c - ys);
        for (int r = 1; r < h; ++r) std::memcpy(Y + static_cast<size_t>(r) * w, Y, static_cast<size_t>(w));
        for (int cr = 0; cr < ch; ++cr) {
            const int r = 2 * cr;
            std::memset(U + static_cast<size_t>(cr) * cw, Byte(r - us), static_cast<size_t>(cw));
            uint8_t* vrow = V + static_cast<size_t>(cr) * cw;
            for (int cc = 0; cc < cw; ++cc) vrow[cc] = Byte(std::abs(r + 2 * cc - centre) - vs);
        }
        uint8_t* end = V + static_cast<size_t>(cw) * ch;
        std::memset(end, 0, bytes - static_cast<size_t>(end - picture));
        return;
    }
    for (int r = 0; r < h; ++r) {
        uint8_t* px = picture + static_cast<size_t>(r) * w * 3;
        const uint8_t u = Byte(r - us);
        for (int c = 0; c < w; ++c, px += 3) {
            px[0] = Byte(c - ys);
            px[1] = u;
            px[2] = Byte(std::abs(r + c - centre) - vs);
        }
    }
}
}  // namespace

CTestAVSource::Noise::Noise(uint32_t seed) {
    // Seeded as srand seeds it: a Park-Miller sequence, then 310 draws thrown away.
    int32_t word = seed == 0 ? 1 : static_cast<int32_t>(seed);
    m_state[0] = static_cast<uint32_t>(word);
    for (int i = 1; i < kDegree; ++i) {
        const int32_t hi = word / 127773;
        const int32_t lo = word % 127773;
        word = 16807 * lo - 2836 * hi;
        if (word < 0) word += 2147483647;
        m_state[i] = static_cast<uint32_t>(word);
    }
    for (int i = 0; i < kDegree * 10; ++i) Next();
}

void CTestAVSource::FillTone(uint8_t* bytes, size_t samples, double s, Noise& noise) {
    // sin(2 (k + j) s) from sin and cos of 2 k s by turning j times through the exact step 2 s.
    const double step = 2.0 * s;
    const double stepSin = std::sin(step);
    const double stepCos = std::cos(step);
    double sn = 0.0, cs = 1.0;
    for (size_t i = 0; i < samples; ++i) {
        if (i % kResyncSamples == 0) {
            const double a = 2.0 * static_cast<double>(i) * s;
            sn = std::sin(a);
            cs = std::cos(a);
        }
        const int noiseValue = noise.Next() % 30000;
        double x = (sn * 65535.0 + noiseValue) * 0.03125;
        const double fraction = std::fabs(x - static_cast<double>(static_cast<int>(x)));
        if (fraction < kNearInteger || fraction > 1.0 - kNearInteger)
            x = (std::sin(2.0 * static_cast<double>(i) * s) * 65535.0 + noiseValue) * 0.03125;
        PutSample(bytes + 2 * i, static_cast<int>(x));
        const double next = sn * stepCos + cs * stepSin;
        cs = cs * stepCos - sn * stepSin;
        sn = next;
    }
}

void CTestAVSource::FillClick(uint8_t* bytes, size_t samples, Noise& noise) {
    for (size_t i = 0; i < samples; ++i) PutSample(bytes + 2 * i, (noise.Next() & 0x7FFF) / 8);
}

struct CTestAVSource::GeneratorRecord {
    CTestAVSource* node;
    std::atomic<bool>* running;
    const CClock* clock;
    int64_t start;  // taken by Start, so that time counts from the call
    int videoFormat;
    int audioFormat;
    int width;
    int height;
};

CTestAVSource::~CTestAVSource() {
    StopWorker();
    Stop();
}

int CTestAVSource::Configure(int width, int height, int videoFormat, int audioFormat) {
    CMutexLock lock(m_stateMutex);
    m_width = width;
    m_height = height;
    m_videoFormat = videoFormat;
    m_audioFormat = audioFormat;
    m_configured = true;
    return 0;
}

int CTestAVSource::Close() { return Stop(); }

int CTestAVSource::Start() {
    CMutexLock lock(m_stateMutex);
    if (m_running) return -1;
    if (!m_configured) return 0;
    const CClock* clock = m_clock.load();
    if (clock == nullptr) clock = &CClock::Get();
    auto rec = std::make_unique<GeneratorRecord>(GeneratorRecord{this, &m_running, clock, clock->MonotonicMicros(),
                                                                 m_videoFormat, m_audioFormat, m_width, m_height});
    m_running = true;
    if (m_generatorThreads.Start(&CTestAVSource::GeneratorEntry, rec.get()) != S_OK) {
        m_running = false;
        return -1;
    }
    rec.release();
    return 0;
}

int CTestAVSource::Stop() {
    m_running = false;
    m_generatorThreads.JoinAll();
    return 0;
}

int CTestAVSource::OnMessage(CMessage msg) {
    switch (msg.type) {
    case MSG_START:
        Start();
        break;
    case MSG_STOP:
        Stop();
        break;
    case MSG_CLOSE:
        Close();
        break;
    case MSG_TEXT:
        // It takes no text commands: every word is one it does not know.
        if (msg.data) ReportUnknownWord(static_cast<const char*>(msg.data));
        break;
    case MSG_TEST_PACKET: {
        // One packet, shared by both copies.
        CMessage media = msg;
        media.type = MSG_MEDIA;
        media.route = ROUTE_LOCAL;
        SendToOutputs(media);
        CMessage monitor = msg;
        monitor.type = MSG_MONITOR;
        monitor.route = ROUTE_UPSTREAM;
        SendToInputs(monitor);
        break;
    }
    default:
        break;
    }
    return 0;
}

void CTestAVSource::GeneratorEntry(void* raw) {
    std::unique_ptr<GeneratorRecord> rec(static_cast<GeneratorRecord*>(raw));
    Generate(*rec);
}

void CTestAVSource::Generate(GeneratorRecord& rec) {
    int videoFormat = rec.videoFormat == 1 ? MEDIA_FORMAT_RGB24 : rec.videoFormat;
    int audioFormat = rec.audioFormat;
    int rate = 8000;
    int channels = 1;
    switch (audioFormat) {
    case 0x2012:
        rate = 16000;
        break;
    case 0x2014:
        rate = 32000;
        break;
    case 0x2015:
        rate = 44100;
        break;
    case 0x201C:
        rate = 44100;
        channels = 2;
        break;
    case 0x201D:
        rate = 48000;
        channels = 2;
        break;
    default:
        audioFormat = MEDIA_FORMAT_PCM_MONO_8000;
        break;
    }
    const int w = rec.width;
    const int h = rec.height;
    const bool yuv = videoFormat == MEDIA_FORMAT_YUV420P;
    const bool rgb = videoFormat == MEDIA_FORMAT_RGB24 || videoFormat == MEDIA_FORMAT_RGB24_ALT;
    if ((!yuv && !rgb) || w <= 0 || h <= 0 || static_cast<int64_t>(w) * h > kMaxPixels) return;

    const size_t audioBytes = static_cast<size_t>(rate) * channels * 200 / 1000;
    const size_t pictureBytes = yuv ? static_cast<size_t>(w) * h * 3 / 2 : static_cast<size_t>(w) * h * 3;
    const int packetVideoFormat = yuv ? MEDIA_FORMAT_YUV420P : MEDIA_FORMAT_RGB24;
    Noise noise;
    std::vector<CMediaPacket*> made;  // this pass's packets, owned until posted

    // The square stays inside pictures narrower or lower than itself.
    const int maxX = std::max(0, w - kSquare);
    const int maxY = std::max(0, h - kSquare);
    int x = 0, y = 0, dx = 1, dy = 1;
    bool bounced = false;
    int64_t pictures = 0;  // times are index x period, so they never drift
    int64_t chunks = 0;

    const CClock& clock = *rec.clock;
    const int64_t start = rec.start;
    while (*rec.running) {
        double t = std::fabs(static_cast<double>(clock.MonotonicMicros() - start) / 1e6);
        double s = std::sin(t / 3.0);

        // After a stall only the last few seconds are made up.
        if (t - pictures * kPictureSeconds > kMaxBacklogSeconds)
            pictures = static_cast<int64_t>(std::ceil((t - kMaxBacklogSeconds) / kPictureSeconds));
        if (t - chunks * kChunkSeconds > kMaxBacklogSeconds)
            chunks = static_cast<int64_t>(std::ceil((t - kMaxBacklogSeconds) / kChunkSeconds));

        while (*rec.running && t > pictures * kPictureSeconds) {
            // Made in the packet's own buffer: no copy.
            auto* packet = new CMediaPacket(nullptr, pictures * kPictureSeconds, packetVideoFormat, 0.0, 1, w, h,
                                            static_cast<int>(pictureBytes));
            if (packet->data == nullptr) {
                delete packet;
                break;
            }
            uint8_t* picture = packet->data;
            FillGradient(picture, pictureBytes, w, h, yuv, s);
            x += static_cast<int>(std::trunc(dx * 50 * 0.04));
            y += static_cast<int>(std::trunc(dy * 50 * 0.04));
            if (x < 0) {
                x = 0;
                dx = -dx;
                bounced = true;
            }
            if (x > maxX) {
                x = maxX;
                dx = -dx;
                bounced = true;
            }
            if (y < 0) {
                y = 0;
                dy = -dy;
                bounced = true;
            }
            if (y > maxY) {
                y = maxY;
                dy = -dy;
                bounced = true;
            }
            const int squareW = std::min(w, x + kSquare) - x;
            for (int r = y; r < std::min(h, y + kSquare); ++r) {
                if (yuv)
                    std::memset(picture + static_cast<size_t>(r) * w + x, 255, static_cast<size_t>(squareW));
                else
                    std::memset(picture + (static_cast<size_t>(r) * w + x) * 3, 255, static_cast<size_t>(squareW) * 3);
            }
            made.push_back(packet);
            ++pictures;
        }

        while (*rec.running && t > chunks * kChunkSeconds) {
            auto* packet = new CMediaPacket(nullptr, chunks * kChunkSeconds, audioFormat, kChunkSeconds, 1, 0, 0,
                                            static_cast<int>(audioBytes));
            if (packet->data == nullptr) {
                delete packet;
                break;
            }
            if (bounced)
                FillClick(packet->data, audioBytes / 2, noise);
            else
                FillTone(packet->data, audioBytes / 2, s, noise);
            bounced = false;
            made.push_back(packet);
            ++chunks;
        }
        // Posted together, pictures first, so that the worker wakes once for the pass.
        for (CMediaPacket* packet : made) rec.node->PostMessage(CMessage(MSG_TEST_PACKET, packet, true, ROUTE_LOCAL));
        made.clear();

        clock.SleepMicros(kPassMicros);
    }
}
