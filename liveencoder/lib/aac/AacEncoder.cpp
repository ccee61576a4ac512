/*
 * Wraps FFmpeg's send and receive encoding in a call that takes one block of PCM and returns at
 * most one AAC frame. A handle starts with settings only; the FFmpeg context is opened by
 * faacEncSetConfiguration, or by the first faacEncEncode with the default configuration. Input is
 * converted to planar float and sent, and finished packets wait in a queue from which each call
 * takes the oldest. Once a call without samples has begun draining, the handle takes no more
 * input.
 */
#include "liveencoder/lib/aac/AacEncoder.h"

#include "engine/base/FfmpegLog.h"
#include "engine/control/CGraph.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace {

constexpr unsigned int kSamplesPerFrame = 1024;
constexpr unsigned long kMaxBytesPerChannel = 768;  // 6144 bits, the largest AAC frame per channel

constexpr unsigned long kAacRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};

}  // namespace

struct AacEncoderState {
    unsigned long sampleRate = 0;
    unsigned int channels = 0;
    faacEncConfiguration config;
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    bool failed = false;
    bool draining = false;
    std::deque<std::vector<uint8_t>> ready;  // frames received but not yet handed out

    // The free calls accept null, so a handle that was never opened, or only partly, can be
    // destroyed too. The context is released under the same codec lock that Open takes.
    ~AacEncoderState() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        if (context) {
            CMutexLock lock(GetCodecLock());
            avcodec_free_context(&context);
        }
    }

    bool Open() {
        if (context) return true;
        if (failed) return false;
        // Failure is assumed until the last step succeeds. After a return that leaves no context,
        // later calls give up at once until faacEncSetConfiguration clears the flag.
        failed = true;
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        if (!codec) return false;
        CMutexLock lock(GetCodecLock());
        context = avcodec_alloc_context3(codec);
        if (!context) return false;
        context->sample_rate = static_cast<int>(sampleRate);
        av_channel_layout_default(&context->ch_layout, static_cast<int>(channels));
        context->sample_fmt = AV_SAMPLE_FMT_FLTP;
        context->profile = FF_PROFILE_AAC_LOW;
        // The classic interface counts the bit rate per channel.
        context->bit_rate = static_cast<int64_t>(config.bitRate) * channels;
        if (config.bandWidth) context->cutoff = static_cast<int>(config.bandWidth);
        AVDictionary* options = nullptr;
        av_dict_set(&options, "aac_tns", config.useTns ? "1" : "0", 0);
        if (!config.allowMidside) av_dict_set(&options, "aac_ms", "0", 0);
        InstallFfmpegLog();  // FFmpeg's own lines go to the log, errors once a minute to the terminal
        int rc = avcodec_open2(context, codec, &options);
        // avcodec_open2 leaves the options it did not consume in the dictionary, which still has
        // to be freed here, whether or not opening succeeded.
        av_dict_free(&options);
        // The frame buffer, the padding and the sample count reported by faacEncOpen all rely on
        // 1024 samples, so an encoder with another frame size is refused.
        if (rc < 0 || context->frame_size != static_cast<int>(kSamplesPerFrame)) {
            avcodec_free_context(&context);
            return false;
        }
        frame = av_frame_alloc();
        packet = av_packet_alloc();
        if (!frame || !packet) return false;
        // Sample count, format and channel layout must be set before av_frame_get_buffer, which
        // sizes the planes from them.
        frame->nb_samples = static_cast<int>(kSamplesPerFrame);
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = context->sample_rate;
        if (av_channel_layout_copy(&frame->ch_layout, &context->ch_layout) < 0) return false;
        if (av_frame_get_buffer(frame, 0) < 0) return false;
        failed = false;
        return true;
    }

    // Moves every packet the encoder has ready into the queue; false on an encoder error.
    bool Receive() {
        for (;;) {
            int rc = avcodec_receive_packet(context, packet);
            // EAGAIN means the encoder wants more input and EOF that it is fully drained; neither
            // is an error.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) return false;
            ready.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
    }
};

faacEncHandle faacEncOpen(unsigned long sampleRate, unsigned int numChannels, unsigned long* inputSamples,
                          unsigned long* maxOutputBytes) {
    if (numChannels < 1 || numChannels > 2) return nullptr;
    if (std::find(std::begin(kAacRates), std::end(kAacRates), sampleRate) == std::end(kAacRates)) return nullptr;
    auto* state = new AacEncoderState;  // released by faacEncClose
    state->sampleRate = sampleRate;
    state->channels = numChannels;
    // Both sizes cover all channels: stereo gives 2048 samples and 1536 bytes.
    if (inputSamples) *inputSamples = kSamplesPerFrame * numChannels;
    if (maxOutputBytes) *maxOutputBytes = kMaxBytesPerChannel * numChannels;
    return state;
}

unsigned int faacEncGetDelay(faacEncHandle handle) {
    if (!handle || !handle->context || handle->context->initial_padding < 0) return 0;
    return static_cast<unsigned int>(handle->context->initial_padding);
}

faacEncConfiguration* faacEncGetCurrentConfiguration(faacEncHandle handle) {
    return handle ? &handle->config : nullptr;
}

int faacEncSetConfiguration(faacEncHandle handle, const faacEncConfiguration* config) {
    // Refused once a context exists, because the settings are read only while opening.
    if (!handle || !config || handle->context) return 0;
    if (config->aacObjectType != FAAC_LOW || config->outputFormat != FAAC_OUTPUT_RAW ||
        config->inputFormat != FAAC_INPUT_16BIT || config->useLfe || config->bitRate == 0)
        return 0;
    handle->config = *config;
    handle->failed = false;
    return handle->Open() ? 1 : 0;
}

int faacEncEncode(faacEncHandle handle, const int16_t* input, unsigned int samplesInput, uint8_t* output,
                  unsigned int bufferSize) {
    if (!handle || !handle->Open()) return -1;
    const unsigned int channels = handle->channels;
    if (samplesInput > 0) {
        if (!input || handle->draining || samplesInput > kSamplesPerFrame * channels) return -1;
        // The encoder may still hold a reference to the previous frame's buffer, so it must be
        // made writable before new samples go in.
        if (av_frame_make_writable(handle->frame) < 0) return -1;
        const unsigned int perChannel = samplesInput / channels;
        for (unsigned int c = 0; c < channels; ++c) {
            auto* plane = reinterpret_cast<float*>(handle->frame->extended_data[c]);
            // Splits interleaved samples into one plane per channel and scales them to -1.0 up to
            // just under 1.0: 16384 becomes 0.5. In stereo, sample 2 of channel 1 is input[5].
            for (unsigned int i = 0; i < perChannel; ++i) plane[i] = input[i * channels + c] / 32768.0f;
            // The frame is reused, so the rest of a short block must be cleared of old samples:
            // 1000 stereo samples fill 500 per channel and leave 524 zeros.
            std::fill(plane + perChannel, plane + kSamplesPerFrame, 0.0f);
        }
        if (avcodec_send_frame(handle->context, handle->frame) < 0) return -1;
    } else if (!handle->draining) {
        // The null frame that starts draining is sent once only, since FFmpeg answers a second one
        // with an error; later empty calls just collect what is left.
        handle->draining = true;
        if (avcodec_send_frame(handle->context, nullptr) < 0) return -1;
    }
    if (!handle->Receive()) return -1;
    if (handle->ready.empty()) return 0;
    std::vector<uint8_t> frame = std::move(handle->ready.front());
    // The frame leaves the queue before the size check, so one that does not fit in output is gone
    // after the -1.
    handle->ready.pop_front();
    if (frame.size() > bufferSize || !output) return -1;
    std::memcpy(output, frame.data(), frame.size());
    return static_cast<int>(frame.size());
}

// Frames still queued or held by the encoder are discarded; drain first to keep them.
int faacEncClose(faacEncHandle handle) {
    delete handle;
    return 0;
}
