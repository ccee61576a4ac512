#pragma once
// In: MSG_TEXT "init CHANNELS RATE KBPS", MSG_SETUP_ENC21, MSG_MEDIA with 16-bit PCM, MSG_REQUEST_HEADERS.
//     MSG_FLUSH (orderly shutdown).
// Out: MSG_AUDIO_HEADER at init and on request, MSG_AUDIO_PACKET per Ogg page (Vorbis).
#include "encoding/adapters/AudioEncoderSettings.h"
#include "encoding/adapters/CCodecOgg.h"
#include "engine/core/CGraphNode.h"
#include "engine/base/CMutexLock.h"

#include <memory>
#include <vector>

class CMediaPacket;

// "enc21": 16-bit PCM of one rate and channel count in, Ogg Vorbis packets out. Input is cut
// into the codec's fixed blocks; each packet's time accounts for the audio still held back in
// the node and in the codec.
class CAudio0x21Encoder : public CGraphNode {
public:
    static constexpr double kNoTime = -999223111.1081305;

    CAudio0x21Encoder();
    ~CAudio0x21Encoder() override;

    int OnMessage(CMessage msg) override;
    const char* GetName() override { return "Audio 0x21 encoder"; }

    // "init [CHANNELS [RATE [KBPS]]]": 0, or -1 when the codec does not take the settings.
    int ParseCommand(const char* text);
    // 0; kPairRefused for a rate and channel pair the codec has no bit rate for, -1 for settings
    // it refuses otherwise. A refusal leaves the node as it was.
    int Initialize(const AudioEncoderSettings* settings);
    static constexpr int kPairRefused = -2;
    int Uninitialize();
    // -1 when not initialised, else 0.
    int EncodeAudio(const unsigned char* data, int size);

    bool IsInitialized();
    int BlockSize();
    int Fill();
    int HeldBackBytes();
    double BaseTime();

private:
    void AcceptAudio(const CMediaPacket& packet);
    void SendHeader();
    // At an orderly shutdown (MSG_FLUSH): the block buffer and what the codec holds go out as a
    // last packet and the stream ends; later audio makes nothing until the next "init".
    void FinishStream();

    std::unique_ptr<CCodecOgg> m_codec;
    int m_channels = 0;
    int m_sampleRate = 0;
    int m_kbps = 0;
    int m_bytesPerSample = 2;
    std::vector<unsigned char> m_output;
    size_t m_capacity = 0;
    std::vector<unsigned char> m_block;
    int m_blockSize = 0;
    int m_fill = 0;
    int m_heldBack = 0;
    int m_fillAtStart = 0;
    int m_heldAtStart = 0;
    double m_baseTime = kNoTime;
    double m_sentEnd = kNoTime;  // where the audio of the packets sent so far ends
    bool m_initialised = false;
    DropNotice m_dropNotice;  // audio of another rate or channel count
    // Keeps the codec and the buffers alive while an encoding call runs.
    OrvMutex m_mutex;
};
