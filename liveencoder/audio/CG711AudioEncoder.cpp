/*
 * Encodes mono PCM to G.711 one byte per sample, without a codec library. Init chooses the law
 * from the profile and opens the encoder; until then, and after StopEncoder, samples are refused.
 * EncodeSamples leaves one batch in m_output, which GetEncodedFrame hands over whole.
 */
#include "liveencoder/audio/CG711AudioEncoder.h"

#include "liveencoder/config/CAudioProfile.h"
#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/audio/G711Codes.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

CG711AudioEncoder::CG711AudioEncoder(CAudioProfile* profile, CMediaCodec* nextCodec, uint8_t sourceChannels,
                                     uint32_t sourceSampleRate, uint16_t payloadSize)
    : CAudioEncoder(profile, payloadSize, nextCodec, sourceChannels, sourceSampleRate) {}

CG711AudioEncoder::~CG711AudioEncoder() { StopNodeThread(); }

bool CG711AudioEncoder::Init() {
    // Every encoding text other than "ULAW", in any case, selects A-law.
    m_ulaw = strcasecmp(ProfileText(AudioVar::audioEncoding), "ULAW") == 0;
    ForceFormat("G.711", 8000, 1);
    // Written back after ForceFormat so the profile shows the real rate, 1 * 8000 * 8 = 64000 for
    // 8000 Hz mono.
    m_audioProfile->SetIntegerValue(AudioVar::audioBitRateBps,
                                    ProfileInt(AudioVar::audioChannels) * ProfileInt(AudioVar::audioSampleRate) * 8);
    m_output.clear();
    m_open = true;
    return InitAudio();
}

void CG711AudioEncoder::StopEncoder() {
    m_open = false;
    m_output.clear();
}

bool CG711AudioEncoder::EncodeSamples(const int16_t* samples, uint32_t samplesPerChannel, uint8_t channels) {
    if (!m_open || !samples || channels != 1) return false;
    // Replaces the previous batch, so GetEncodedFrame has to be called between two calls.
    m_output.resize(samplesPerChannel);
    for (uint32_t i = 0; i < samplesPerChannel; ++i)
        m_output[i] = m_ulaw ? G711ULawCode(samples[i]) : G711ALawCode(samples[i]);
    return true;
}

bool CG711AudioEncoder::GetEncodedFrame(uint8_t** data, uint32_t* length, uint32_t* samplesPerChannel) {
    *data = nullptr;
    *length = 0;
    *samplesPerChannel = 0;
    if (m_output.empty()) return true;  // a null buffer ends the caller's loop
    *data = static_cast<uint8_t*>(std::malloc(m_output.size()));
    if (!*data) return true;
    std::memcpy(*data, m_output.data(), m_output.size());
    *length = *samplesPerChannel = static_cast<uint32_t>(m_output.size());
    // Emptying the batch makes the next call return the null buffer.
    m_output.clear();
    return true;
}
