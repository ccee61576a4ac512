#pragma once
#include "liveencoder/lib/rtp/AudioRtpPayloadInfo.h"
#include "liveencoder/lib/sdp/SdpKit.h"

#include <cstdint>
#include <string>
#include <vector>

class CMediaFrame;
struct RtpStreamParams;

// A raw PCM file encoded by one of the live encoder's audio encoders, ready to be sent as RTP:
// the encoded frames stamped from the samples, the SDP medium and the RTP parameters. The driver
// behind orv-rtp-send's "--pcm" input.
class CPcmAudioInput {
public:
    struct Options {
        std::string pcmFile;  // interleaved signed 16-bit little-endian samples
        std::string esOut;    // when set, the encoded frames are written there one after another
        std::string mode;     // aac-latm, aac, amr, mp2, mp2-pt14, alaw, ulaw, g711-alaw, g711-ulaw
        uint32_t inRate = 0, inChannels = 0;
        uint32_t rate = 0, channels = 0;  // 0: as the input
        uint32_t bitRate = 128000;
        uint32_t framesPerPacket = 0;  // 0: the encoding's; else at most this many
    };

    // Consumes one option with its value: true when it is one of ours (error set for a bad value).
    static bool ParseOption(const std::string& name, const std::string& value, Options& o, std::string& error);
    // One line for the usage text.
    static const char* Usage();

    CPcmAudioInput() = default;
    ~CPcmAudioInput();
    CPcmAudioInput(const CPcmAudioInput&) = delete;
    CPcmAudioInput& operator=(const CPcmAudioInput&) = delete;

    // Reads and encodes the whole file; false with the reason in error.
    bool Encode(const Options& options, std::string& error);

    // Sends the frames through an audio RTP transmitter to the destination, paced by their
    // timestamps unless fast, for at most seconds (< 0: all). 0.
    int Send(const RtpStreamParams& destination, long payloadSize, bool fast, double seconds);

    const SdpMedia& GetMedia() const { return m_media; }
    const AudioRtpPayloadInfo& GetRtpPayloadInfo() const { return m_rtp; }
    const std::vector<CMediaFrame*>& GetFrames() const { return m_frames; }

private:
    SdpMedia m_media;
    AudioRtpPayloadInfo m_rtp;
    int m_maxFramesPerPacket = 0;        // the profile's rtpMaxFramesPerPacket
    std::vector<CMediaFrame*> m_frames;  // one reference each
};
