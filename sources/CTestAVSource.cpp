#include "sources/CTestAVSource.h"

#include "engine/core/CMediaPacket.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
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
}  // namespace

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
    auto rec = std::make_unique<GeneratorRecord>(GeneratorRecord{
        this, &m_running, clock, clock->MonotonicMicros(), m_videoFormat, m_audioFormat, m_width, m_height});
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
    case 0x2012: rate = 16000; break;
    case 0x2014: rate = 32000; break;
    case 0x2015: rate = 44100; break;
    case 0x201C: rate = 44100; channels = 2; break;
    case 0x201D: rate = 48000; channels = 2; break;
    default: audioFormat = MEDIA_FORMAT_PCM_MONO_8000; break;
    }
    const int w = rec.width;
    const int h = rec.height;
    const bool yuv = videoFormat == MEDIA_FORMAT_YUV420P;
    const bool rgb = videoFormat == MEDIA_FORMAT_RGB24 || videoFormat == MEDIA_FORMAT_RGB24_ALT;
    if ((!yuv && !rgb) || w <= 0 || h <= 0 || static_cast<int64_t>(w) * h > kMaxPixels) return;

    std::vector<uint8_t> audio(static_cast<size_t>(rate) * channels * 200 / 1000);
    std::vector<uint8_t> picture(yuv ? static_cast<size_t>(w) * h * 3 / 2 : static_cast<size_t>(w) * h * 3);
    const int packetVideoFormat = yuv ? MEDIA_FORMAT_YUV420P : MEDIA_FORMAT_RGB24;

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
            const int ys = static_cast<int>(std::trunc(-50.0 * s));
            const int us = static_cast<int>(std::trunc(50.0 * s));
            const int vs = static_cast<int>(std::trunc(-80.0 * s));
            const int cw = w / 2, ch = h / 2;
            uint8_t* Y = picture.data();
            uint8_t* U = Y + static_cast<size_t>(w) * h;
            uint8_t* V = U + static_cast<size_t>(cw) * ch;
            for (int r = 0; r < h; ++r) {
                for (int c = 0; c < w; ++c) {
                    int yv = c - ys;
                    int uv = r - us;
                    int vv = std::abs(r + c - w / 2 - h / 2) - vs;
                    if (yuv) {
                        Y[static_cast<size_t>(r) * w + c] = Byte(yv);
                        if ((r % 2) == 0 && (c % 2) == 0 && r / 2 < ch && c / 2 < cw) {
                            size_t ci = static_cast<size_t>(r / 2) * cw + c / 2;
                            U[ci] = Byte(uv);
                            V[ci] = Byte(vv);
                        }
                    } else {
                        uint8_t* px = picture.data() + (static_cast<size_t>(r) * w + c) * 3;
                        px[0] = Byte(yv);
                        px[1] = Byte(uv);
                        px[2] = Byte(vv);
                    }
                }
            }
            x += static_cast<int>(std::trunc(dx * 50 * 0.04));
            y += static_cast<int>(std::trunc(dy * 50 * 0.04));
            if (x < 0) { x = 0; dx = -dx; bounced = true; }
            if (x > maxX) { x = maxX; dx = -dx; bounced = true; }
            if (y < 0) { y = 0; dy = -dy; bounced = true; }
            if (y > maxY) { y = maxY; dy = -dy; bounced = true; }
            for (int r = y; r < std::min(h, y + kSquare); ++r) {
                for (int c = x; c < std::min(w, x + kSquare); ++c) {
                    if (yuv) {
                        picture[static_cast<size_t>(r) * w + c] = 255;
                    } else {
                        uint8_t* px = picture.data() + (static_cast<size_t>(r) * w + c) * 3;
                        px[0] = px[1] = px[2] = 255;
                    }
                }
            }
            auto* packet = new CMediaPacket(picture.data(), pictures * kPictureSeconds, packetVideoFormat, 0.0, 1, w,
                                            h, static_cast<int>(picture.size()));
            rec.node->PostMessage(CMessage(MSG_TEST_PACKET, packet, true, ROUTE_LOCAL));
            ++pictures;
        }

        while (*rec.running && t > chunks * kChunkSeconds) {
            const size_t samples = audio.size() / 2;
            for (size_t i = 0; i < samples; ++i) {
                int v;
                if (bounced)
                    v = (std::rand() & 0x7FFF) / 8;  // a click, inside 0..4095
                else
                    v = static_cast<int>(
                        (std::sin(2.0 * static_cast<double>(i) * s) * 65535.0 + std::rand() % 30000) * 0.03125);
                uint16_t u = static_cast<uint16_t>(static_cast<int16_t>(v));
                audio[2 * i] = static_cast<uint8_t>(u & 0xFF);
                audio[2 * i + 1] = static_cast<uint8_t>(u >> 8);
            }
            bounced = false;
            auto* packet = new CMediaPacket(audio.data(), chunks * kChunkSeconds, audioFormat, kChunkSeconds, 1, 0, 0,
                                            static_cast<int>(audio.size()));
            rec.node->PostMessage(CMessage(MSG_TEST_PACKET, packet, true, ROUTE_LOCAL));
            ++chunks;
        }

        clock.SleepMicros(kPassMicros);
    }
}
