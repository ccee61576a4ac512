/*
 * Turns captured PCM into encoded frames on the node thread. ProcessAudioFrame converts channels,
 * then rate, and hands the codec one frame at a time through EncodeSamples;
 * ForwardEncodedAudioFrames pulls out what is ready, stamps it and passes it on. m_sourceElapsed
 * follows the capture timestamps and m_destElapsed the samples encoded, and their difference
 * decides between dropping, filling and skipping. A subclass opens its codec and then calls
 * InitAudio, which must succeed before frames are accepted; DoStopAudio drains the codec before
 * closing it.
 */
#include "liveencoder/audio/CAudioEncoder.h"

#include "liveencoder/audio/AudioEncoderRtpInfo.h"
#include "engine/base/Clock.h"
#include "liveencoder/config/CAudioProfile.h"
#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/base/LiveLog.h"
#include "liveencoder/lib/rtp/CAudioRtpTransmitter.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

CAudioEncoder::CAudioEncoder(CAudioProfile* profile, uint16_t payloadSize, CMediaCodec* nextCodec,
                             uint8_t sourceChannels, uint32_t sourceSampleRate)
    : CMediaCodec(profile, payloadSize, nextCodec, true), m_audioProfile(profile), m_sourceChannels(sourceChannels),
      m_sourceSampleRate(sourceSampleRate) {}

// The node thread calls overrides of the subclass, so a subclass must stop it in its own
// destructor too; by the time this one runs, those overrides are gone.
CAudioEncoder::~CAudioEncoder() { StopNodeThread(); }

int32_t CAudioEncoder::ProfileInt(uint32_t cell) const { return m_audioProfile->GetIntegerValue(cell); }

const char* CAudioEncoder::ProfileText(uint32_t cell) const { return LogText(m_audioProfile->GetStringValue(cell)); }

const char* CAudioEncoder::ProfileName() const { return LogText(m_audioProfile->GetName()); }

// Writes the forced format back to the profile, so it has to run before InitAudio, which reads
// rate and channels from there.
void CAudioEncoder::ForceFormat(const char* codecName, uint32_t sampleRate, uint8_t channels) {
    const int32_t rate = ProfileInt(AudioVar::audioSampleRate);
    const int32_t ch = ProfileInt(AudioVar::audioChannels);
    if (rate == static_cast<int32_t>(sampleRate) && ch == channels) return;
    LogError("%s:%s encodes %u Hz with %u channel(s), not %d Hz with %d", ProfileName(), codecName, sampleRate,
             channels, rate, ch);
    m_audioProfile->SetIntegerValue(AudioVar::audioSampleRate, static_cast<int32_t>(sampleRate));
    m_audioProfile->SetIntegerValue(AudioVar::audioChannels, channels);
}

bool CAudioEncoder::InitAudio() {
    // Stays false on every early return below, which makes ProcessAudioFrame ignore input and
    // DoStopAudio skip the drain.
    m_ready = false;
    m_sourceFrameCount = 0;
    m_encodedFrames = 0;
    m_encodedSamples = 0;
    m_sourceElapsed = 0;
    m_destElapsed = 0;
    m_frameType = GetFrameType();
    const int32_t rate = ProfileInt(AudioVar::audioSampleRate);
    const int32_t channels = ProfileInt(AudioVar::audioChannels);
    m_samplesPerFrame = static_cast<uint16_t>(GetSamplesPerFrame());
    m_delaySamples = GetEncoderDelay();
    m_resamplers.clear();
    if (channels < 1 || channels > 2 || m_sourceChannels < 1 || m_sourceChannels > 2) {
        LogError("%s:audio channels %d from %u are not supported", ProfileName(), channels, m_sourceChannels);
        return false;
    }
    if (rate <= 0 || m_sourceSampleRate == 0 || m_samplesPerFrame == 0) {
        LogError("%s:audio sample rate %d from %u is not supported", ProfileName(), rate, m_sourceSampleRate);
        return false;
    }
    m_destSampleRate = static_cast<uint32_t>(rate);
    m_destChannels = static_cast<uint8_t>(channels);
    if (m_destSampleRate != m_sourceSampleRate) {
        for (int i = 0; i < channels; ++i) {
            auto converter = ResamplerCreate(m_destSampleRate, m_sourceSampleRate);
            if (!converter) {
                LogError("%s:no sample rate converter from %u to %u Hz", ProfileName(), m_sourceSampleRate,
                         m_destSampleRate);
                m_resamplers.clear();
                return false;
            }
            m_resamplers.push_back(std::move(converter));
        }
    }
    m_buffer.assign(kBufferBytes / sizeof(int16_t), 0);
    m_fill = 0;
    m_ready = true;
    return true;
}

// Makes room behind m_fill by doubling: with 131072 entries, 130000 of them filled, a request for
// 2000 finds 1072 free and grows to 262144. The resize may move the data, so pointers into
// m_buffer do not survive this call.
void CAudioEncoder::GrowBuffer(size_t samples) {
    size_t capacity = std::max<size_t>(m_buffer.size(), 1);
    while (capacity - m_fill < samples) capacity *= 2;
    if (capacity != m_buffer.size()) m_buffer.resize(capacity);
}

void CAudioEncoder::AppendToBuffer(const int16_t* block, uint32_t frames) {
    const size_t samples = static_cast<size_t>(frames) * m_destChannels;
    GrowBuffer(samples);
    std::memcpy(m_buffer.data() + m_fill, block, samples * sizeof(int16_t));
    m_fill += samples;
}

// Converts the block into m_buffer in as many passes as the converters need. Samples stay
// interleaved: each channel's converter starts at its own offset and steps by m_destChannels.
void CAudioEncoder::ResampleAudio(const int16_t* block, uint32_t frames) {
    const double factor = static_cast<double>(m_destSampleRate) / m_sourceSampleRate;
    uint32_t remaining = frames;
    const int16_t* in = block;
    while (remaining > 0) {
        // Room for all the remaining input yields, and for the converter running ahead by one
        // input sample: a converter starved of room upsampling would make no progress.
        const size_t wanted = static_cast<size_t>(std::ceil(remaining * factor)) + static_cast<size_t>(factor) + 2;
        if ((m_buffer.size() - m_fill) / m_destChannels < wanted) GrowBuffer(wanted * m_destChannels);
        const int freeRoom = static_cast<int>(std::min<size_t>((m_buffer.size() - m_fill) / m_destChannels, INT32_MAX));
        int consumed = 0, produced = 0;
        bool failed = false;
        for (uint8_t c = 0; c < m_destChannels; ++c) {
            // Both counts go in as the sizes offered and come out as the sizes used. Every channel
            // is offered the same sizes, and the last channel's results advance all of them.
            consumed = static_cast<int>(remaining);
            produced = freeRoom;
            if (Resample(*m_resamplers[c], in + c, m_buffer.data() + m_fill + c, consumed, produced, m_destChannels) <
                0) {
                LogError("%s:resample failed", ProfileName());
                failed = true;
            }
        }
        // A pass that consumes nothing would repeat forever, so the rest of the block is given up
        // instead.
        if (failed || consumed <= 0) break;
        if (produced > freeRoom) {
            LogError("%s:Written past end of buffer", ProfileName());
            produced = freeRoom;
        }
        m_fill += static_cast<size_t>(produced) * m_destChannels;
        remaining -= static_cast<uint32_t>(consumed);
        in += static_cast<size_t>(consumed) * m_destChannels;
    }
}

void CAudioEncoder::ProcessAudioFrame(const CMediaFrame& frame) {
    if (!m_ready) return;  // no open codec: the caller releases the frame
    const auto* pcm = static_cast<const int16_t*>(frame.GetData());
    const uint32_t n = frame.GetDataLength() / (2u * m_sourceChannels);
    if (!pcm || n == 0) return;

    std::vector<int16_t> converted;
    const int16_t* block = pcm;
    if (m_sourceChannels != m_destChannels) {
        converted.resize(static_cast<size_t>(n) * m_destChannels);
        for (uint32_t i = 0; i < n; ++i) {
            if (m_sourceChannels == 1) {
                converted[2 * i] = converted[2 * i + 1] = pcm[i];
            } else {
                converted[i] = static_cast<int16_t>((pcm[2 * i] + pcm[2 * i + 1]) / 2);  // toward zero
            }
        }
        block = converted.data();
    }

    // Playing time of what m_buffer already holds: 480 frames at 48000 Hz are 10000 µs. It must be
    // taken before the new block is added, because it moves the block's timestamp back to the
    // oldest buffered sample.
    const auto bufferedDelay = [this] {
        return static_cast<int64_t>(BufferedFrames()) * 1000000 / static_cast<int64_t>(m_destSampleRate);
    };
    int64_t delay = 0;
    bool buffered = true;
    if (!m_resamplers.empty()) {
        delay = bufferedDelay();
        ResampleAudio(block, n);
    } else if (n == m_samplesPerFrame && m_fill == 0) {
        buffered = false;  // encoded straight from the block
    } else {
        delay = bufferedDelay();
        AppendToBuffer(block, n);
    }

    int64_t ts = static_cast<int64_t>(frame.GetTimestamp()) - delay;
    // Length of one codec frame: 1024 samples at 48000 Hz give 21333 µs.
    const int64_t fd = static_cast<int64_t>(m_samplesPerFrame) * 1000000 / m_destSampleRate;
    if (m_encodedFrames == 0) LogDebug("%s:frametime %" PRId64, ProfileName(), fd);
    const size_t frameSamples = static_cast<size_t>(m_samplesPerFrame) * m_destChannels;

    // Each pass handles one codec frame whose first sample was captured at ts; the loop ends when
    // less than a frame is buffered, or after one pass on the direct path.
    for (;;) {
        if (m_sourceFrameCount == 0) {
            m_startTimestamp = ts;
            m_lateness.Reset();
        }
        // Until the first encoded frame comes out, this start moves along with the input, so the
        // calls a codec swallows while its delay line fills do not count as a gap.
        // m_startTimestamp stays at the first input, as the base of the output stamps.
        if (m_encodedFrames == 0) m_encodingStartTimestamp = ts;
        m_sourceElapsed = ts - m_encodingStartTimestamp;
        ++m_sourceFrameCount;
        const int16_t* samples = block;
        if (buffered) {
            if (BufferedFrames() < m_samplesPerFrame) return;
            samples = m_buffer.data();
        }
        // The output is already more than a frame past this input. With 20000 µs frames and 100000
        // µs encoded, input before 80000 µs is dropped.
        if (m_sourceElapsed + fd < m_destElapsed) {
            LogDebug("%s:audio: dropping frame, SrcElapsedDuration=%" PRId64 " DstElapsedDuration=%" PRId64 " %" PRId64,
                     ProfileName(), m_sourceElapsed, m_destElapsed, fd);
        } else {
            const int64_t gap = m_sourceElapsed - m_destElapsed;
            const int64_t now = CClock::Get().MonotonicMicros();
            const int64_t late = m_lateness.Late(now, m_sourceElapsed, QueuedCount());
            if ((gap > kBehindMicros || late > kBehindMicros) && m_behindNotice.Due(now)) {
                if (gap >= late)
                    LogError("audio encoder %s is %.1f s behind its source; the gap is filled or skipped",
                             ProfileName(), static_cast<double>(gap) / 1e6);
                else
                    LogError(
                        "audio encoder %s is %.1f s behind its source; it codes slower than real time (%zu "
                        "queued)",
                        ProfileName(), static_cast<double>(late) / 1e6, QueuedCount());
            }
            if (gap > kLongestSilence) {
                // A stalled source: jump over the gap in whole frames rather than release a
                // burst of silence.
                const uint64_t frames = static_cast<uint64_t>(gap) * m_destSampleRate / 1000000 / m_samplesPerFrame;
                LogDebug("%s: Skipping %" PRIu64 " frames", ProfileName(), frames);
                // Only the counters move: the codec gets no input, and later stamps jump ahead
                // with m_encodedSamples. A 2000000 µs gap at 48000 Hz with 1024-sample frames
                // skips 93 frames, or 1984000 µs, leaving less than a frame open.
                m_encodedSamples += frames * m_samplesPerFrame;
                m_destElapsed = static_cast<int64_t>(m_encodedSamples * 1000000 / m_destSampleRate);
            } else if (gap > 3 * fd) {
                // Gaps of up to three frames are left alone. With 160-sample frames at 8000 Hz, a
                // gap of 100000 µs gives 100000 + 40000 µs, which is 1120 samples or 7 frames.
                const int count = static_cast<int>((gap + 2 * fd) * m_destSampleRate / 1000000 / m_samplesPerFrame);
                LogDebug("%s: Adding %d silence frames", ProfileName(), count);
                for (int i = 0; i < count; ++i) AddSilenceFrame();
            }
            if (!EncodeSamples(samples, m_samplesPerFrame, m_destChannels)) LogDebug("failed to encode audio");
            ForwardEncodedAudioFrames();
        }
        if (!buffered) return;
        // The remainder moves to the front so that index 0 is again the oldest sample, which ts
        // and bufferedDelay rely on; the ranges can overlap, hence memmove.
        m_fill -= frameSamples;
        std::memmove(m_buffer.data(), m_buffer.data() + frameSamples, m_fill * sizeof(int16_t));
        ts += fd;
    }
}

// Silence runs through the codec like real input, so m_encodedSamples and the stamps advance as
// its frames come out.
void CAudioEncoder::AddSilenceFrame() {
    std::vector<int16_t> zeros(static_cast<size_t>(m_samplesPerFrame) * m_destChannels, 0);
    if (EncodeSamples(zeros.data(), m_samplesPerFrame, m_destChannels))
        ForwardEncodedAudioFrames();
    else
        LogDebug("failed to encode audio");
}

void CAudioEncoder::ForwardEncodedAudioFrames() {
    uint8_t* data = nullptr;
    uint32_t length = 0, samples = 0;
    // Each call passes ownership of data to this loop: an empty buffer is freed here, any other by
    // its CMediaFrame.
    while (GetEncodedFrame(&data, &length, &samples) && data) {
        if (length == 0) {
            std::free(data);
            break;
        }
        // The codec's delay moves every frame back to the input it reproduces; the first frames
        // of a codec with priming fall before the start (times are two's complement µs then).
        const int64_t position = static_cast<int64_t>(m_encodedSamples) - static_cast<int64_t>(m_delaySamples);
        // Negative times are rounded down as well: position -1024 at 48000 Hz gives -21334, not
        // -21333. The stamp uses the count before this frame's samples are added.
        const int64_t scaled = position * 1000000;
        const int64_t rate = static_cast<int64_t>(m_destSampleRate);
        const int64_t frameTime = scaled >= 0 ? scaled / rate : -((-scaled + rate - 1) / rate);
        ++m_encodedFrames;
        m_encodedSamples += samples;
        m_destElapsed = static_cast<int64_t>(m_encodedSamples * 1000000 / m_destSampleRate);
        auto* frame =
            new CMediaFrame(m_frameType, data, length,  // the frame owns data from here
                            static_cast<uint64_t>(m_startTimestamp + frameTime), samples, m_destSampleRate, 0);
        ForwardFrame(frame);
        data = nullptr;
    }
}

// Drains and forwards before closing, since StopEncoder may discard what is still queued. A second
// stop message finds m_ready false and skips the drain but still reaches StopEncoder, which must
// therefore tolerate a closed codec.
void CAudioEncoder::DoStopAudio() {
    if (m_ready) {
        // The flush call: encoders with a delay line hand out what they still hold.
        EncodeSamples(nullptr, 0, m_sourceChannels);
        ForwardEncodedAudioFrames();
    }
    StopEncoder();
    m_ready = false;
    m_buffer.clear();
    m_buffer.shrink_to_fit();
    m_fill = 0;
    LogDebug("Audio profile %s stats", ProfileName());
    LogDebug(" encoded samples: %" PRIu64, m_encodedSamples);
    LogDebug(" encoded frames: %u", m_encodedFrames);
}

void CAudioEncoder::ThreadMain() {
    LogDebug("audio encoder thread %s %s %s start", ProfileName(), ProfileText(AudioVar::audioEncoder),
             ProfileText(AudioVar::audioEncoding));
    RunNodeLoop([this](MediaNodeMessage& message) {
        switch (message.type) {
        case MEDIA_MSG_STOP:
        case MEDIA_MSG_STOP_THREAD:
            DoStopAudio();
            break;
        case MEDIA_MSG_FRAME:
            // Frames still queued once a stop is requested are passed over rather than encoded.
            if (!IsStopRequested() && message.data) ProcessAudioFrame(*static_cast<CMediaFrame*>(message.data));
            break;
        default:
            break;
        }
    });
    m_resamplers.clear();
    m_buffer.clear();
    LogDebug("audio encoder thread %s exit", ProfileName());
}

CRtpTransmitter* CAudioEncoder::CreateRtpTransmitter(bool disableTimestampOffset) {
    AudioRtpPayloadInfo info;
    // A failed lookup does not prevent a transmitter from being created; it is told through known.
    const bool known = GetAudioRtpPayloadInfo(*m_audioProfile, info);
    return new CAudioRtpTransmitter(GetPayloadSize(), info, known,  // owned by the codec
                                    static_cast<int>(m_audioProfile->GetIntegerValue(AudioVar::rtpMaxFramesPerPacket)),
                                    disableTimestampOffset, m_audioProfile->GetStringValue(AudioVar::audioEncoding));
}
