#pragma once
// In: MSG_TEXT "init CHANNELS RATE", MSG_MEDIA with 16-bit PCM, MSG_FLUSH (orderly shutdown).
// Out: MSG_MEDIA with the PCM at the set channels and rate.
#include "engine/core/CGraphNode.h"
#include "engine/core/Refusal.h"
#include "engine/base/CMutexLock.h"

class CMediaPacket;
struct SwrContext;

// Converts 16-bit PCM to the rate and channel count the next node expects ("init CHANNELS RATE").
// Mono to stereo duplicates the channel, stereo to mono averages the two.
class CAVCAudioResampler : public CGraphNode {
public:
    CAVCAudioResampler();
    ~CAVCAudioResampler() override;

    int OnMessage(CMessage msg) override;
    const char* GetName() override { return "AVCodec Audio Resampler"; }

    // Handles "init CHANNELS RATE"; 0 when the line was taken, else -1 with a line saying why (the
    // pair in use stays).
    int ParseCommand(const char* text);
    // True when a usable converter exists for the pair; rebuilds it only when a value changed.
    bool ConfigureResampler(int inChannels, int inRate, int outChannels, int outRate);

    // Converters built so far (a stream of one format reuses one).
    int ConvertersBuilt();

private:
    void CloseConverter();
    static Refusal CheckInit(const char* args, int& channels, int& rate);
    void ResampleAndSend(const CMediaPacket& packet);
    // At an orderly shutdown (MSG_FLUSH): the samples the converter still holds go out as a last
    // packet; the next audio builds a new converter.
    void SendHeldSamples();

    int m_inChannels = 0;
    int m_inRate = 0;
    int m_outFormat = 0;
    int m_outChannels = 0;
    int m_outRate = 0;
    SwrContext* m_converter = nullptr;
    int m_convertersBuilt = 0;
    bool m_sentAny = false;
    double m_sentEnd = 0.0;  // where the audio of the last packet sent ends
    DropNotice m_dropNotice;  // audio without a conversion to the output pair
    OrvMutex m_mutex;
};
