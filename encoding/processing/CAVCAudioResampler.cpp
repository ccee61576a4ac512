/*
 * Turns 16-bit PCM packets into PCM of another rate or channel count. An "init" line stores the
 * output pair, each audio packet brings the input pair, and ConfigureResampler keeps one converter
 * for as long as all four values stay the same. The converter carries filter history from packet
 * to packet, so packets must arrive in stream order, and a flush drains what it still holds. That
 * state is guarded by m_mutex, which is released before a packet goes to the next nodes.
 */
#include "encoding/processing/CAVCAudioResampler.h"
#include "engine/core/NumberWords.h"
#include "engine/core/TextCommand.h"

#include "engine/core/CMediaPacket.h"
#include "engine/core/MediaFormat.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

CAVCAudioResampler::CAVCAudioResampler() = default;

CAVCAudioResampler::~CAVCAudioResampler() {
    StopWorker();
    CMutexLock lock(m_mutex);
    CloseConverter();
}

// Each caller holds m_mutex, so no conversion can be running on the converter that is freed here.
void CAVCAudioResampler::CloseConverter() {
    if (m_converter) swr_free(&m_converter);
    m_converter = nullptr;
}

int CAVCAudioResampler::ConvertersBuilt() {
    CMutexLock lock(m_mutex);
    return m_convertersBuilt;
}

int CAVCAudioResampler::OnMessage(CMessage msg) {
    if (msg.type == MSG_TEXT) {
        const char* text = static_cast<const char*>(msg.data);
        // Only "init" is a command here.
        if (!TextCommand(text).Is("init")) return ReportUnknownWord(text);
        return ParseCommand(text);
    } else if (msg.type == MSG_MEDIA && msg.data) {
        const auto* packet = static_cast<const CMediaPacket*>(msg.data);
        if (packet->format & MEDIA_FORMAT_AUDIO_BIT) ResampleAndSend(*packet);
    } else if (msg.type == MSG_FLUSH) {
        SendHeldSamples();
    }
    return 0;
}

Refusal CAVCAudioResampler::CheckInit(const char* args, int& channels, int& rate) {
    static const std::string kForm =
        std::string("init CHANNELS RATE, 1 or 2 channels at ") + PcmRatesText() + " Hz, as in: init 1 16000";
    NumberWords words(args);
    int value[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        // The index tells which number is missing: "init" alone stops at 0 with "no numbers",
        // "init 1" stops at 1 with "one number where two are needed".
        const NumberWords::Result r = words.Int(value[i]);
        if (r == NumberWords::Result::TooLarge) return Refusal(words.NextWord() + " is too large", kForm);
        if (r == NumberWords::Result::None)
            return Refusal(i == 0 ? std::string("no numbers") : "one number where two are needed", kForm);
    }
    channels = value[0];
    rate = value[1];
    // An output pair no PCM format names would drop every packet.
    if (channels != 1 && channels != 2) return Refusal(std::to_string(channels) + " is no channel count", kForm);
    if (AudioFormatFromRate(rate, channels) == 0) return Refusal(std::to_string(rate) + " Hz is no PCM rate", kForm);
    return Refusal();
}

int CAVCAudioResampler::ParseCommand(const char* text) {
    TextCommand cmd(text);
    if (!cmd.Is("init")) return -1;
    int channels = 0, rate = 0;
    // A refused line keeps the pair in use.
    const Refusal refusal = CheckInit(cmd.args, channels, rate);
    if (!refusal.Empty()) return refusal.Print(ReceiverName(), text);
    CMutexLock lock(m_mutex);
    // The line does not name the input, so mono at 16000 Hz is assumed; a packet in another format
    // makes ResampleAndSend rebuild. The result is not used: a failed build shows up later as
    // dropped audio.
    ConfigureResampler(1, 16000, channels, rate);
    return 0;
}

bool CAVCAudioResampler::ConfigureResampler(int inChannels, int inRate, int outChannels, int outRate) {
    // ParseCommand and ResampleAndSend already hold this mutex when they call, so it has to allow
    // the same thread to lock it again.
    CMutexLock lock(m_mutex);
    // The four values are stored before the build is tried, so a pair that failed is not tried
    // again for every packet; it stays failed until a value changes.
    if (inChannels == m_inChannels && inRate == m_inRate && outChannels == m_outChannels && outRate == m_outRate)
        return m_converter != nullptr;
    m_inChannels = inChannels;
    m_inRate = inRate;
    m_outChannels = outChannels;
    m_outRate = outRate;
    CloseConverter();

    // Only pairs of the PCM table can be labelled on the way out.
    int outFormat = AudioFormatFromRate(outRate, outChannels);
    if (outFormat == 0 || AudioFormatFromRate(inRate, inChannels) == 0) return false;

    AVChannelLayout inLayout, outLayout;
    av_channel_layout_default(&inLayout, inChannels);
    av_channel_layout_default(&outLayout, outChannels);
    SwrContext* converter = nullptr;
    // Both sides use the interleaved S16 layout, so one data pointer is enough and a buffer takes
    // samples x channels x 2 bytes.
    if (swr_alloc_set_opts2(&converter, &outLayout, AV_SAMPLE_FMT_S16, outRate, &inLayout, AV_SAMPLE_FMT_S16, inRate, 0,
                            nullptr) < 0 ||
        converter == nullptr) {
        swr_free(&converter);
        return false;
    }
    // The library's own down- and up-mix would scale by 1/sqrt(2); the stream wants a plain copy
    // of the mono channel, and the mean of the two for mono.
    if (inChannels == 1 && outChannels == 2) {
        // One weight per output channel, with a stride of one input channel: both outputs get the
        // input at full level.
        const double matrix[2] = {1.0, 1.0};
        swr_set_matrix(converter, matrix, 1);
    } else if (inChannels == 2 && outChannels == 1) {
        // One output row with two input weights: samples of 1000 and 3000 give 2000, and two
        // full-scale channels cannot overflow.
        const double matrix[2] = {0.5, 0.5};
        swr_set_matrix(converter, matrix, 2);
    }
    if (swr_init(converter) < 0) {
        swr_free(&converter);
        return false;
    }
    // Stored only after swr_init has succeeded, so a non-null m_converter is one that can be used.
    m_converter = converter;
    ++m_convertersBuilt;
    m_outFormat = outFormat;
    return true;
}

void CAVCAudioResampler::ResampleAndSend(const CMediaPacket& packet) {
    CMutexLock lock(m_mutex);
    int inRate = 0, inChannels = 0;
    RateFromAudioFormat(packet.format, &inRate, &inChannels);
    // The stored output pair is handed back unchanged, so only a new input format can cause a
    // rebuild here.
    if (!ConfigureResampler(inChannels, inRate, m_outChannels, m_outRate)) {
        const int outChannels = m_outChannels, outRate = m_outRate;
        lock.Release();  // printed without the node's lock
        // Before the first "init" nothing is expected yet.
        if (outChannels != 0 || outRate != 0)
            ReportDroppedBecause(
                m_dropNotice, Printed("audio format 0x%x (PCM %d Hz, %d channels)", packet.format, inRate, inChannels),
                Printed("no conversion to PCM %d Hz, %d channels", outRate, outChannels));
        return;
    }
    DropsEnded(m_dropNotice);

    // Samples are counted per channel: 640 bytes are 320 mono samples but 160 stereo ones.
    const int inSamples = packet.data ? packet.size / (inChannels * 2) : 0;
    if (inSamples < 1) return;
    const int outChannels = m_outChannels;
    // Sized from the library's own estimate, so that any ratio and packet length fits.
    const int room = swr_get_out_samples(m_converter, inSamples);
    if (room < 1) return;
    auto* out = new CMediaPacket(room * outChannels * 2);
    out->timestamp = packet.timestamp;
    out->duration = packet.duration;
    out->count = packet.count;
    out->format = m_outFormat;
    const uint8_t* in = packet.data;
    uint8_t* dst = out->data;
    int n = swr_convert(m_converter, &dst, room, &in, inSamples);
    if (n > 0) {
        m_sentAny = true;
        // Remembers where the sent audio ends, for the packet that a flush may add: 320 samples at
        // 16000 Hz from 5.0 s end at 5.02 s.
        m_sentEnd = packet.timestamp + static_cast<double>(n) / m_outRate;
    }
    lock.Release();
    if (n < 1) {
        delete out;
        return;
    }
    // The buffer was made for the upper bound in room; the size must say what was really written,
    // or receivers would read unset bytes as sound.
    out->size = n * outChannels * 2;
    SendToOutputs(CMessage(MSG_MEDIA, out, true, ROUTE_LOCAL));
}

void CAVCAudioResampler::SendHeldSamples() {
    CMutexLock lock(m_mutex);
    // With nothing sent since the last flush there is no end time to attach held samples to, so
    // the converter is left as it is.
    if (m_converter == nullptr || !m_sentAny) return;
    const int outChannels = m_outChannels;
    const int room = swr_get_out_samples(m_converter, 0);
    int n = 0;
    CMediaPacket* out = nullptr;
    if (room > 0) {
        out = new CMediaPacket(room * outChannels * 2);
        uint8_t* dst = out->data;
        // No input: the converter hands out the samples still inside its filter.
        n = swr_convert(m_converter, &dst, room, nullptr, 0);
    }
    // A drained converter starts a new stream: the next packet builds a fresh one.
    CloseConverter();
    // Clearing the input pair forces the rebuild: with the old values the next packet would match
    // in ConfigureResampler, find no converter and be dropped.
    m_inChannels = 0;
    m_inRate = 0;
    m_sentAny = false;
    // Covers an empty filter, a conversion error and the case without a buffer, where out is null
    // and delete does nothing.
    if (n < 1) {
        delete out;
        return;
    }
    out->timestamp = m_sentEnd;
    out->duration = static_cast<double>(n) / m_outRate;
    out->count = 1;
    out->format = m_outFormat;
    out->size = n * outChannels * 2;
    lock.Release();
    SendToOutputs(CMessage(MSG_MEDIA, out, true, ROUTE_LOCAL));
}
