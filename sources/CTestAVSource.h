#pragma once
// In: MSG_START, MSG_STOP, MSG_CLOSE; its generator's own MSG_TEST_PACKET.
// Out: MSG_MEDIA: a moving test picture every 40 ms and a 100 ms chunk of test sound.
#include "engine/core/CGraphNode.h"
#include "engine/base/CThreadGroup.h"
#include "engine/base/Clock.h"
#include "engine/core/MediaFormat.h"

#include <atomic>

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
