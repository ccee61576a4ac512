/*
 * Produces raw AAC-LC frames through libfaac for the CAudioEncoder base. Init opens and configures
 * the codec, learns its frame size, sizes m_output and then hands over to InitAudio. The m_frames
 * queue decouples EncodeSamples from GetEncodedFrame, because a codec call may yield nothing while
 * the delay line fills and a drain may yield several frames. StopEncoder returns to the closed
 * state and can be repeated.
 */
#include "liveencoder/audio/CFaacAudioEncoder.h"

#include "liveencoder/config/CAudioProfile.h"
#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/base/LiveLog.h"
#include "liveencoder/audio/PcmChannels.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

CFaacAudioEncoder::CFaacAudioEncoder(CAudioProfile* profile, CMediaCodec* nextCodec, uint8_t sourceChannels,
                                     uint32_t sourceSampleRate, uint16_t payloadSize)
    : CAudioEncoder(profile, payloadSize, nextCodec, sourceChannels, sourceSampleRate) {}

CFaacAudioEncoder::~CFaacAudioEncoder() {
    // The thread may be using the codec, so it has to end before the handle is closed.
    StopNodeThread();
    StopEncoder();
}

bool CFaacAudioEncoder::Init() {
    const int32_t rate = ProfileInt(AudioVar::audioSampleRate);
    const int32_t channels = ProfileInt(AudioVar::audioChannels);
    unsigned long inputSamples = 0;
    StopEncoder();
    m_handle = rate > 0 && channels > 0 ? faacEncOpen(static_cast<unsigned long>(rate), static_cast<unsigned>(channels),
                                                      &inputSamples, &m_maxOutputBytes)
                                        : nullptr;
    if (!m_handle) {
        LogError("%s:AAC cannot encode %d Hz with %d channel(s)", ProfileName(), rate, channels);
        return false;
    }
    // faacEncOpen counts samples over all channels: 2048 for stereo is 1024 per channel. This
    // member is the class's own; the base keeps a private one of the same name, set in InitAudio.
    m_samplesPerFrame = static_cast<uint32_t>(inputSamples / static_cast<unsigned long>(channels));
    faacEncConfiguration* config = faacEncGetCurrentConfiguration(m_handle);
    LogDebug("version = %d", config->version);
    LogDebug("name = %s", config->name);
    LogDebug("allowMidside = %d", config->allowMidside);
    LogDebug("useLfe = %d", config->useLfe);
    LogDebug("useTns = %d", config->useTns);
    LogDebug("bitRate = %lu", config->bitRate);
    LogDebug("bandWidth = %d", config->bandWidth);
    LogDebug("quantqual = %lu", config->quantqual);
    LogDebug("outputFormat = %d", config->outputFormat);
    LogDebug("psymodelidx = %d", config->psymodelidx);
    LogDebug("inputFormat = %d", config->inputFormat);
    config->mpegVersion = FAAC_MPEG4;
    config->aacObjectType = FAAC_LOW;
    config->allowMidside = 0;
    config->useLfe = 0;
    config->useTns = 0;
    config->inputFormat = FAAC_INPUT_16BIT;
    config->outputFormat = FAAC_OUTPUT_RAW;
    config->quantqual = 0;
    // libfaac takes the rate per channel: 128000 bit/s for stereo becomes 64000. A negative
    // profile value counts as 0.
    config->bitRate = static_cast<unsigned long>(std::max(ProfileInt(AudioVar::audioBitRateBps), 0)) /
                      static_cast<unsigned long>(channels);
    if (!faacEncSetConfiguration(m_handle, config)) {
        LogError("%s:AAC encoder refused its configuration", ProfileName());
        StopEncoder();
        return false;
    }
    m_output.assign(m_maxOutputBytes, 0);
    // Comes last because success makes the base accept frames, and the codec and m_output must be
    // ready by then.
    return InitAudio();
}

void CFaacAudioEncoder::StopEncoder() {
    if (m_handle) faacEncClose(m_handle);
    m_handle = nullptr;
    m_output.clear();
    // Frames not yet fetched are lost here, so a drain has to be forwarded before this call.
    m_frames.clear();
}

bool CFaacAudioEncoder::EncodeSamples(const int16_t* samples, uint32_t samplesPerChannel, uint8_t channels) {
    if (!m_handle) return false;
    const uint32_t profileChannels = static_cast<uint32_t>(ProfileInt(AudioVar::audioChannels));
    const auto room = static_cast<unsigned int>(m_output.size());
    if (!samples) {
        // Drain: every frame still in the delay line.
        for (int n; (n = faacEncEncode(m_handle, nullptr, 0, m_output.data(), room)) > 0;)
            m_frames.emplace_back(m_output.begin(), m_output.begin() + n);
        return true;
    }
    if (channels != 1 && channels != 2) return false;
    const int16_t* input = samples;
    int16_t* converted = nullptr;
    // The base passes the channel count InitAudio took from the profile, so this applies when the
    // two differ. Mono input is given as both left and right.
    if (channels != profileChannels) {
        bool ok = channels == 1 ? InterleaveChannels(&converted, samplesPerChannel, samples, samples)
                                : TakeFirstChannel(samples, &converted, samplesPerChannel);
        if (!ok) return false;
        input = converted;
    }
    // The count again covers all channels: 1024 samples per channel in stereo are passed as 2048.
    int n = faacEncEncode(m_handle, input, samplesPerChannel * profileChannels, m_output.data(), room);
    std::free(converted);
    if (n < 0) return false;
    if (n > 0) m_frames.emplace_back(m_output.begin(), m_output.begin() + n);  // 0 while the delay fills
    return true;
}

bool CFaacAudioEncoder::GetEncodedFrame(uint8_t** data, uint32_t* length, uint32_t* samplesPerChannel) {
    *data = nullptr;
    *length = 0;
    *samplesPerChannel = m_samplesPerFrame;
    if (m_frames.empty()) return true;  // a null buffer ends the caller's loop
    const std::vector<uint8_t>& frame = m_frames.front();
    *data = static_cast<uint8_t*>(std::malloc(frame.size()));
    // Running out of memory ends the caller's loop like an empty queue; the frame stays in
    // m_frames for the next call.
    if (!*data) return true;
    std::memcpy(*data, frame.data(), frame.size());
    *length = static_cast<uint32_t>(frame.size());
    // Popped after the copy, because frame refers to the queue's front element.
    m_frames.pop_front();
    return true;
}
