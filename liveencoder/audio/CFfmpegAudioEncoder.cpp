/*
 * Turns PCM into MPEG layer II, AMR or G.711 frames by way of a CRawAudioEncoder. Init reads the
 * wanted encoding from the profile, fixes the frame type and frame size, and opens the codec; it
 * has to succeed before samples are taken. EncodeSamples appends whatever the codec returns to
 * m_bytes, where frame boundaries are not marked. GetEncodedFrame then cuts one frame per call
 * from the front of m_bytes and returns false when no whole frame is there.
 */
#include "liveencoder/audio/CFfmpegAudioEncoder.h"

#include "liveencoder/audio/AudioFrameParsers.h"
#include "liveencoder/audio/CAmrRawAudioEncoder.h"
#include "liveencoder/config/CAudioProfile.h"
#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/base/LiveLog.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

CFfmpegAudioEncoder::CFfmpegAudioEncoder(CAudioProfile* profile, CMediaCodec* nextCodec, uint8_t sourceChannels,
                                         uint32_t sourceSampleRate, uint16_t payloadSize)
    : CAudioEncoder(profile, payloadSize, nextCodec, sourceChannels, sourceSampleRate) {}

CFfmpegAudioEncoder::~CFfmpegAudioEncoder() {
    // The thread ends first, while the codec, the buffer and this class's overrides still exist
    // for it to use.
    StopNodeThread();
    StopEncoder();
}

bool CFfmpegAudioEncoder::Init() {
    StopEncoder();
    const char* encoding = ProfileText(AudioVar::audioEncoding);
    CRawAudioEncoder::Codec codec;
    if (strcasecmp(encoding, "MP3") == 0) {
        codec = CRawAudioEncoder::Codec::Mp2;
        m_frameType = FRAME_TYPE_MP3;
        m_samplesPerFrame = 1152;  // layer II, in every MPEG version
        const int32_t rate = ProfileInt(AudioVar::audioSampleRate);
        if (rate < 16000 || rate > 48000) {
            LogError("%s:MPEG audio cannot encode %d Hz", ProfileName(), rate);
            return false;
        }
    } else if (strcasecmp(encoding, "ALAW") == 0 || strcasecmp(encoding, "ULAW") == 0) {
        const bool ulaw = strcasecmp(encoding, "ULAW") == 0;
        codec = ulaw ? CRawAudioEncoder::Codec::ULaw : CRawAudioEncoder::Codec::ALaw;
        m_frameType = ulaw ? FRAME_TYPE_ULAW : FRAME_TYPE_ALAW;
        m_samplesPerFrame = 160;
        ForceFormat("G.711", 8000, 1);
    } else if (strcasecmp(encoding, "AMR") == 0) {
        // Any rate but 8000 selects wide band, so a 44100 Hz profile becomes AMR-WB at 16000 Hz.
        // Both variants have 20 ms frames: 320 / 16000 = 160 / 8000.
        const bool wideBand = ProfileInt(AudioVar::audioSampleRate) != 8000;
        codec = wideBand ? CRawAudioEncoder::Codec::AmrWb : CRawAudioEncoder::Codec::AmrNb;
        m_frameType = wideBand ? FRAME_TYPE_AMR_WB : FRAME_TYPE_AMR_NB;
        m_samplesPerFrame = wideBand ? 320 : 160;
        ForceFormat(wideBand ? "AMR-WB" : "AMR", wideBand ? 16000 : 8000, 1);
    } else {
        LogError("Couldn't find audio codec");
        m_frameType = 0;
        return false;
    }
    // Sizes the buffer and sets GetEncodedFrame's discard limit. For layer II it is 7200 + 1152 *
    // 5 / 4 = 8640 bytes; G.711 has one byte per sample.
    m_maxEncodedFrame = m_frameType == FRAME_TYPE_MP3 ? 7200 + m_samplesPerFrame * 5 / 4
                        : (m_frameType == FRAME_TYPE_AMR_NB || m_frameType == FRAME_TYPE_AMR_WB) ? 64
                                                                                                 : m_samplesPerFrame;
    const int32_t bitRate = ProfileInt(AudioVar::audioBitRateBps);
    std::string error;
    // Rate and channels are read from the profile only now, after ForceFormat. A negative bit rate
    // becomes 0 rather than a huge unsigned value.
    m_encoder = CRawAudioEncoder::Create(codec, static_cast<uint32_t>(ProfileInt(AudioVar::audioSampleRate)),
                                         static_cast<uint32_t>(ProfileInt(AudioVar::audioChannels)),
                                         static_cast<uint32_t>(std::max(bitRate, 0)), error);
    if (!m_encoder) {
        LogError("%s", error.c_str());
        return false;
    }
    m_bytes.clear();
    m_bytes.reserve(2 * m_maxEncodedFrame);
    return InitAudio();
}

void CFfmpegAudioEncoder::StopEncoder() {
    m_encoder.reset();
    m_bytes.clear();
}

bool CFfmpegAudioEncoder::EncodeSamples(const int16_t* samples, uint32_t samplesPerChannel, uint8_t channels) {
    if (!m_encoder) return false;
    if (!samples) {
        m_encoder->Flush(m_bytes);  // the end of the stream: what the codec still holds
        return true;
    }
    if (channels != 1 && channels != 2) return false;
    return m_encoder->Encode(samples, samplesPerChannel, m_bytes);
}

bool CFfmpegAudioEncoder::GetEncodedFrame(uint8_t** data, uint32_t* length, uint32_t* samplesPerChannel) {
    if (m_bytes.empty()) return false;
    size_t start = 0, size = 0;
    if (m_frameType == FRAME_TYPE_MP3) {
        MpegAudioFrame frame;
        // Without a header the bytes wait for a later call until they exceed 2 * 8640 = 17280.
        // Three bytes then survive, because a four-byte MPEG header may be split between two codec
        // outputs.
        if (!FindMpegAudioFrame(m_bytes.data(), m_bytes.size(), frame)) {
            // No header anywhere: keep only what could begin one.
            if (m_bytes.size() > 2 * static_cast<size_t>(m_maxEncodedFrame))
                m_bytes.erase(m_bytes.begin(), m_bytes.end() - 3);
            return false;
        }
        start = frame.offset;
        size = frame.length;
    } else if (m_frameType == FRAME_TYPE_AMR_NB || m_frameType == FRAME_TYPE_AMR_WB) {
        // The first byte of an AMR frame carries its type in bits 3 to 6 and so decides the
        // length: 0x3C gives type 7.
        int n = AmrFrameLength(m_bytes[0], m_frameType == FRAME_TYPE_AMR_WB);
        if (n <= 0) {
            LogError("%s:invalid AMR frame type %d", ProfileName(), (m_bytes[0] >> 3) & 15);
            m_bytes.clear();  // the stream cannot be resynchronised
            return false;
        }
        size = static_cast<size_t>(n);
    } else {
        size = m_bytes.size();  // G.711: all of it
    }
    // The frame's tail has not arrived yet, so its beginning stays in m_bytes until more output is
    // appended.
    if (start + size > m_bytes.size()) return false;
    *data = static_cast<uint8_t*>(std::malloc(size));
    // Nothing has been erased at this point, so a failed allocation leaves the frame queued. On
    // success the buffer belongs to the caller.
    if (!*data) {
        LogError("Cannot alloc memory");
        return false;
    }
    std::memcpy(*data, m_bytes.data() + start, size);
    // Also drops bytes ahead of the frame: offset 2 and length 384 remove 386 bytes.
    m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<long>(start + size));
    *length = static_cast<uint32_t>(size);
    *samplesPerChannel = m_frameType == FRAME_TYPE_ALAW || m_frameType == FRAME_TYPE_ULAW
                             ? static_cast<uint32_t>(size / static_cast<size_t>(GetDestinationChannels()))
                             : m_samplesPerFrame;
    return true;
}
