#pragma once
#include "liveencoder/audio/CAudioEncoder.h"
#include "liveencoder/config/CAudioProfile.h"
#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/media/CMediaSink.h"
#include "liveencoder/config/ConfigTables.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// An audio profile at its defaults with the given format and encoding.
inline std::unique_ptr<CAudioProfile> NewAudioProfile(int rate, int channels, const char* encoder = "faac",
                                                      const char* encoding = "AAC", int bitRate = 128000) {
    auto profile = std::make_unique<CAudioProfile>("audio", nullptr);
    profile->LoadVariables();
    profile->ReadConfig(false);
    profile->SetName("test");
    profile->SetIntegerValue(AudioVar::audioSampleRate, rate);
    profile->SetIntegerValue(AudioVar::audioChannels, channels);
    profile->SetStringValue(AudioVar::audioEncoder, encoder);
    profile->SetStringValue(AudioVar::audioEncoding, encoding);
    profile->SetIntegerValue(AudioVar::audioBitRateBps, bitRate);
    return profile;
}

// A sink without a thread: the frames forwarded to it wait in its queue until Take.
class CollectingSink : public CMediaSink {
public:
    struct Frame {
        uint16_t type;
        std::vector<uint8_t> data;
        uint64_t timestamp, duration;
        uint32_t scale;
    };
    ~CollectingSink() override { StopNodeThread(); }
    std::vector<Frame> Take() {
        std::vector<Frame> frames;
        while (QueuedCount() > 0) {
            MediaNodeMessage message;
            if (!WaitForMessage(message)) break;
            if (message.type == MEDIA_MSG_FRAME) {
                auto* f = static_cast<CMediaFrame*>(message.data);
                const auto* p = static_cast<const uint8_t*>(f->GetData());
                frames.push_back({f->GetType(), std::vector<uint8_t>(p, p + f->GetDataLength()), f->GetTimestamp(),
                                  f->GetDuration(), f->GetDurationScale()});
            }
            ReleaseMessage(message);
        }
        return frames;
    }

protected:
    void ThreadMain() override {
        RunNodeLoop([](MediaNodeMessage&) {});
    }
};

// A PCM16 frame holding a copy of samples.
inline CMediaFrame* NewPcmFrame(const int16_t* samples, size_t count, uint64_t timestamp) {
    void* data = std::malloc(count * 2 + 1);
    std::memcpy(data, samples, count * 2);
    return new CMediaFrame(FRAME_TYPE_PCM16, data, static_cast<uint32_t>(count * 2), timestamp);
}

// Feeds samples to the encoder in blocks of the given sizes (cycled), stamped from the samples
// before each block, as a capture at rate would.
inline void FeedBlocks(CAudioEncoder& encoder, const std::vector<int16_t>& pcm, int channels, uint32_t rate,
                       const std::vector<size_t>& blocks) {
    size_t pos = 0, i = 0;
    while (pos < pcm.size()) {
        size_t n = std::min(blocks[i++ % blocks.size()] * channels, pcm.size() - pos);
        CMediaFrame* frame = NewPcmFrame(pcm.data() + pos, n, pos / channels * 1000000ull / rate);
        encoder.ProcessAudioFrame(*frame);
        ReleaseMediaFrame(frame);
        pos += n;
    }
}
