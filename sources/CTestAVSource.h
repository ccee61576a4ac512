#pragma once
// In: MSG_START, MSG_STOP, MSG_CLOSE; its generator's own MSG_TEST_PACKET.
// Out: MSG_MEDIA: a moving test picture every 40 ms and a 100 ms chunk of test sound.
#include "engine/core/CGraphNode.h"
#include "engine/base/CThreadGroup.h"
#include "engine/base/Clock.h"
#include "engine/core/MediaFormat.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// A source without a device: a slowly changing colour gradient with a white 16 x 16 square that
// bounces off the edges, 25 pictures a second, and 0.1 s chunks of a warbling tone with noise,
// replaced by a burst of noise after each bounce. Its generator thread posts every packet to the
// node, whose worker forwards it like any source.
class CTestAVSource : public CGraphNode {
public:
    // The longest backlog the generator catches up after a stall, in seconds.
    static constexpr double kMaxBacklogSeconds = 3.0;

    CTestAVSource() = default;
    ~CTestAVSource() override;

    int OnMessage(CMessage msg) override;
    const char* GetName() override { return "Generated video and audio"; }

    virtual int Configure(int width, int height, int videoFormat, int audioFormat);
    virtual int Close();
    virtual int Start();
    virtual int Stop();

    // The noise of the sound: the C library's additive rand() generator (0 .. 2^31 - 1), kept by
    // each generator so that its draws take no lock and leave the process's rand() alone.
    class Noise {
    public:
        explicit Noise(uint32_t seed = 1);
        int Next() {
            m_state[m_front] += m_state[m_rear];
            const int value = static_cast<int>(m_state[m_front] >> 1);
            if (++m_front == kDegree) m_front = 0;
            if (++m_rear == kDegree) m_rear = 0;
            return value;
        }

    private:
        static constexpr int kDegree = 31;
        uint32_t m_state[kDegree];
        int m_front = 3;
        int m_rear = 0;
    };

    // One chunk of the tone: sample i (channels interleaved) is
    // (sin(2 i s) x 65535 + noise mod 30000) x 0.03125, truncated, as 16-bit little-endian.
    static void FillTone(uint8_t* bytes, size_t samples, double s, Noise& noise);
    // One chunk of the click: noise only, inside 0 .. 4095.
    static void FillClick(uint8_t* bytes, size_t samples, Noise& noise);

    // The clock the next Start paces with; nullptr is the process clock.
    void SetClock(const CClock* clock) { m_clock = clock; }
    bool IsRunning() const { return m_running; }

private:
    struct GeneratorRecord;
    static void GeneratorEntry(void* record);
    static void Generate(GeneratorRecord& rec);

    CThreadGroup m_generatorThreads;
    OrvMutex m_stateMutex;
    bool m_configured = false;
    std::atomic<bool> m_running{false};
    int m_width = 0;
    int m_height = 0;
    int m_videoFormat = MEDIA_FORMAT_RGB24;
    int m_audioFormat = MEDIA_FORMAT_PCM_MONO_8000;
    std::atomic<const CClock*> m_clock{nullptr};
};
