/*
 * Maps a codec choice to an opened encoder object, AMR to CAmrRawAudioEncoder and the rest to
 * CFfmpegRawAudioEncoder, and returns null with a reason if opening fails.
 */
#include "liveencoder/audio/CRawAudioEncoder.h"

#include "liveencoder/audio/CAmrRawAudioEncoder.h"
#include "liveencoder/audio/CFfmpegRawAudioEncoder.h"

std::unique_ptr<CRawAudioEncoder> CRawAudioEncoder::Create(Codec codec, uint32_t sampleRate, uint32_t channels,
                                                           uint32_t bitRate, std::string& error) {
    if (codec == Codec::AmrNb || codec == Codec::AmrWb) {
        const bool wideBand = codec == Codec::AmrWb;
        // AMR takes mono only, at exactly 8000 Hz or, for wide band, 16000 Hz; nothing is
        // converted here.
        if (channels != 1 || sampleRate != (wideBand ? 16000u : 8000u)) {
            error = "Couldn't open ffmpeg codec";
            return nullptr;
        }
        auto amr = std::make_unique<CAmrRawAudioEncoder>(wideBand, bitRate);
        if (!amr->IsOpen()) {
            error = "Couldn't open ffmpeg codec";
            return nullptr;
        }
        return amr;
    }
    const char* name = codec == Codec::Mp2 ? "mp2" : codec == Codec::ALaw ? "pcm_alaw" : "pcm_mulaw";
    auto ff = std::make_unique<CFfmpegRawAudioEncoder>();
    // Open has already set the error text.
    if (!ff->Open(name, sampleRate, channels, bitRate, error)) return nullptr;
    return ff;
}
