/*
 * Connects raw pictures and PCM to the encoders of a media flow. Init builds the configuration and
 * the flow and writes the settings into its first stream; Start runs the flow and publishes its
 * encoders and raw recorder as targets. ForwardVideo and ForwardAudio then copy each input into a
 * counted frame, give it a time through Rebase and queue it on those targets. m_feederMutex guards
 * the targets, so StopFlow can withdraw them before it stops the flow. Init must succeed before
 * Start, and Reset returns the object to its state before Init.
 */
#include "liveencoder/node/CEncoderTransmitter3gp.h"

#include "liveencoder/flow/CAVMediaFlow.h"
#include "liveencoder/audio/CAudioEncoder.h"
#include "liveencoder/config/CAudioProfile.h"
#include "liveencoder/config/CConfigException.h"
#include "liveencoder/config/CMainConfig.h"
#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/config/CMediaStream.h"
#include "liveencoder/config/CMediaStreamList.h"
#include "liveencoder/record/CMp4Recorder.h"
#include "liveencoder/video/CVideoEncoder.h"
#include "liveencoder/config/CVideoProfile.h"
#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/base/LiveLog.h"
#include "liveencoder/video/YuvFrameDescriptor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Rounds to the nearest microsecond: 0.04 s gives 40000. The argument must not be negative, as the
// result is unsigned; media times pass UsableTime first.
uint64_t Micros(double seconds) { return static_cast<uint64_t>(std::llround(seconds * 1000000.0)); }

// The upper limit keeps the product in Micros below 1e18, which fits the 64-bit integer that
// llround returns.
bool UsableTime(double seconds) { return std::isfinite(seconds) && seconds >= 0 && seconds < 1e12; }

// add 0.5, then truncate, held inside int (a float cast past its range is undefined)
int RoundedRate(float value) {
    // NaN, infinity, zero and negative rates become 0. Otherwise 12200.5 gives 12201, 64000.4
    // gives 64000, and 3e9 is held at 2147483647.
    if (!std::isfinite(value) || value <= 0) return 0;
    const double r = std::trunc(static_cast<double>(value) + 0.5);
    return r >= 2147483647.0 ? 2147483647 : static_cast<int>(r);
}

}  // namespace

CEncoderTransmitter3gp::CEncoderTransmitter3gp() { Reset(); }

CEncoderTransmitter3gp::~CEncoderTransmitter3gp() {
    // The node thread ends while this object is still whole; Reset then stops the flow if it was
    // started.
    StopNodeThread();
    Reset();
}

int CEncoderTransmitter3gp::Init(bool videoOn, bool audioOn, int channels, int sampleRate, float audioBitRate,
                                 const char* videoAddress, int videoPort, const char* audioAddress, int audioPort,
                                 int width, int height, float videoBitRate, float frameRate, int videoCodec,
                                 int audioCodec, const char* externalAddress) {
    // A second Init stops a running flow and clears the media clocks, so the new times begin
    // without an old offset.
    if (m_initialised) Reset();
    m_error.clear();
    m_width = width;
    m_height = height;
    m_channels = channels;
    m_sampleRate = sampleRate;
    m_audioBitRate = RoundedRate(audioBitRate);
    m_videoBitRate = RoundedRate(videoBitRate);
    m_frameRate = frameRate;
    // A null address becomes an empty one, and text beyond 255 characters is cut.
    auto copy = [](const char* s) { return std::string(s ? s : "").substr(0, 255); };
    m_videoAddress = copy(videoAddress);
    m_audioAddress = copy(audioAddress);
    m_videoPort = videoPort;
    m_audioPort = audioPort;
    try {
        m_mainSet = CreateMainConfig();
        // The flow gets a bare pointer to the configuration, so wherever both are dropped the flow
        // goes first.
        m_flow = std::make_unique<CAVMediaFlow>(m_mainSet.get());
        ConfigureFlow(videoOn, audioOn, width, height, videoCodec, audioCodec, externalAddress);
    } catch (const CConfigException& e) {
        // m_initialised is still false here, so a Start after a failed Init returns -1.
        m_error = "configuration error " + std::to_string(e.GetCode());
        m_flow.reset();
        m_mainSet.reset();
        return -1;
    } catch (const std::bad_alloc&) {
        m_error = "out of memory";
        m_flow.reset();
        m_mainSet.reset();
        return -1;
    }
    m_initialised = true;
    return 0;
}

int CEncoderTransmitter3gp::ConfigureFlow(bool videoOn, bool audioOn, int width, int height, int videoCodec,
                                          int audioCodec, const char* externalAddress) {
    CMediaStream* stream = m_flow->GetStreamList() ? m_flow->GetStreamList()->GetFirstStream() : nullptr;
    if (stream != nullptr) {
        if (CVideoProfile* v = stream->GetVideoProfile()) {
            // Codes 1, 3 and 4 select H261, MPEG4 and H264; any other code keeps the H263 preset.
            // MPEG4 shares the ffmpeg encoder with H263, so only its encoding name changes.
            const char* encoder = "ffmpeg";
            const char* encoding = "H263";
            if (videoCodec == 1) encoder = "h261", encoding = "H261";
            if (videoCodec == 3) encoding = "MPEG4";
            if (videoCodec == 4) encoder = "x264", encoding = "H264";
            v->SetStringValue(VideoVar::videoEncoder, encoder);
            v->SetStringValue(VideoVar::videoEncoding, encoding);
            v->SetIntegerValue(VideoVar::videoWidth, width);
            v->SetIntegerValue(VideoVar::videoHeight, height);
            v->SetFloatValue(VideoVar::videoFrameRate, m_frameRate);
            v->SetIntegerValue(VideoVar::videoBitRate, m_videoBitRate);
            v->Update();
        }
        if (CAudioProfile* a = stream->GetAudioProfile()) {
            a->SetIntegerValue(AudioVar::audioChannels, m_channels);
            a->SetIntegerValue(AudioVar::audioSampleRate, m_sampleRate);
            a->SetIntegerValue(AudioVar::audioBitRateBps, m_audioBitRate);
            // Code 2 selects AAC; any other code gives AMR.
            a->SetStringValue(AudioVar::audioEncoder, audioCodec == 2 ? "faac" : "ffmpeg");
            a->SetStringValue(AudioVar::audioEncoding, audioCodec == 2 ? "AAC" : "AMR");
            a->SetBoolValue(AudioVar::rtpRFC3016, true);
            a->Update();
        }
        stream->SetBoolValue(StreamVar::videoEnabled, videoOn);
        stream->SetBoolValue(StreamVar::audioEnabled, audioOn);
        stream->SetStringValue(StreamVar::videoDestAddress, m_videoAddress.c_str());
        stream->SetIntegerValue(StreamVar::videoDestPort, m_videoPort);
        stream->SetStringValue(StreamVar::audioDestAddress, m_audioAddress.c_str());
        stream->SetIntegerValue(StreamVar::audioDestPort, m_audioPort);
        // The shortened temporary string lives until the end of this statement, so its c_str()
        // stays valid during the call.
        stream->SetStringValue(StreamVar::externalSourceAddress,
                               externalAddress != nullptr ? std::string(externalAddress).substr(0, 255).c_str() : "");
    }
    std::string text;
    // Made last, so that the text is built from the addresses, ports and profiles set above.
    m_flow->CreateSdpText(&text);
    // Kept whole: a cut description would describe media wrongly.
    m_sdpText = text;
    return 0;
}

int CEncoderTransmitter3gp::ApplyMainSettings(CMainConfig& main, bool videoOn, bool audioOn) {
    main.SetIntegerValue(MainVar::duration, 1);
    main.SetIntegerValue(MainVar::durationUnits, 60);
    main.SetBoolValue(MainVar::videoEnable, videoOn);
    main.SetIntegerValue(MainVar::videoRawWidth, m_width);
    main.SetIntegerValue(MainVar::videoRawHeight, m_height);
    main.SetBoolValue(MainVar::audioEnable, audioOn);
    main.SetIntegerValue(MainVar::audioChannels, m_channels);
    main.SetIntegerValue(MainVar::audioSampleRate, m_sampleRate);
    main.SetBoolValue(MainVar::rtpDisableTimestampOffset, true);
    main.UpdateRawSizes();
    return 0;
}

int CEncoderTransmitter3gp::Start() {
    if (!m_initialised || !m_flow) return -1;
    std::string why;
    if (!m_flow->Start(&why)) {
        m_error = why;
        return -1;
    }
    {
        // The targets are published only after the flow has started; until then the Forward
        // methods find null and drop their frames.
        std::lock_guard<std::mutex> lock(m_feederMutex);
        m_videoTarget = m_flow->GetVideoEncoders();
        m_audioTarget = m_flow->GetAudioEncoders();
        m_rawTarget = m_flow->GetRawRecorder();
    }
    m_started = true;
    // 1 means that the flow runs but has neither a video nor an audio encoder; a raw recorder does
    // not count. Callers that test for a negative value take this as success.
    return (m_videoTarget == nullptr && m_audioTarget == nullptr) ? 1 : 0;
}

int CEncoderTransmitter3gp::StopFlow() {
    if (!m_flow) return 1;
    {
        // Withdrawn before the flow stops: a Forward call on another thread either finishes
        // queuing first or finds null, so it never uses a target that is being stopped.
        std::lock_guard<std::mutex> lock(m_feederMutex);
        m_videoTarget = nullptr;
        m_audioTarget = nullptr;
        m_rawTarget = nullptr;
    }
    m_flow->Stop();
    m_started = false;
    return 0;
}

int CEncoderTransmitter3gp::Reset() {
    // A started flow must be stopped before it is destroyed below. m_error is left alone here, and
    // Init clears it for itself.
    if (m_started) StopFlow();
    m_initialised = false;
    m_flow.reset();
    m_mainSet.reset();
    m_sdpText.clear();
    m_width = m_height = m_channels = m_sampleRate = m_audioBitRate = 0;
    m_clocks[0] = m_clocks[1] = MediaClock{};
    m_epoch = 0;
    m_epochOffset = 0;
    m_latestEnd = 0;
    return 0;
}

// Maps a source time to the time line shared by both media and notes where the frame ends. Steps
// back of up to kBackJumpMicros keep the old offset; the test adds on the left because an unsigned
// subtraction could wrap. The clocks and the epoch have no lock, so ForwardVideo and ForwardAudio
// must not overlap.
uint64_t CEncoderTransmitter3gp::Rebase(int medium, uint64_t micros, uint64_t durationMicros, bool* rebased) {
    MediaClock& c = m_clocks[medium];
    if (rebased) *rebased = false;
    if (!c.seen) {
        // The first frame of a medium joins the current base: offset 0 after Reset, or the newer
        // offset if the other medium has already jumped.
        c.offset = m_epochOffset;
        c.epoch = m_epoch;
    } else if (micros + kBackJumpMicros < c.lastRaw) {
        // The source began anew (a stop and start of the test source restarts its times at 0):
        // the first medium to jump opens a new base one step after the end of the latest frame
        // of either medium; the other joins it when it jumps too. One offset for both keeps sound
        // and picture as they were to each other; the encoders pace on and the RTP times rise.
        if (c.epoch == m_epoch) {
            ++m_epoch;
            // With the latest end at 10000000 and a source time of 0, the offset is 10000000 plus
            // kRestartStepMicros. If the other medium then jumps to 20000, it comes out 20000
            // after that point.
            m_epochOffset = m_latestEnd + kRestartStepMicros - micros;
            LogDebug("%s times went back %.3f s: new time base", medium == 0 ? "video" : "audio",
                     static_cast<double>(c.lastRaw - micros) / 1e6);
        }
        c.offset = m_epochOffset;
        c.epoch = m_epoch;
        if (rebased) *rebased = true;
    }
    c.seen = true;
    c.lastRaw = micros;
    const uint64_t out = micros + c.offset;
    c.lastEnd = out + durationMicros;
    // The maximum is needed because the other medium may already reach further than this frame.
    m_latestEnd = std::max(m_latestEnd, c.lastEnd);
    return out;
}

// Queues one frame of silence for the stretch that a new time base leaves between the old sound
// and the new.
void CEncoderTransmitter3gp::FillAudioGap(uint64_t from, uint64_t to) {
    if (to <= from || to - from > kBackJumpMicros + kRestartStepMicros + 1000000 || m_sampleRate <= 0 ||
        m_channels <= 0)
        return;  // nothing to fill, or more than a restart leaves: the encoder paces that itself
    // Adding 500000 rounds to the nearest sample: 20000 microseconds at 8000 Hz give 160 samples
    // per channel, which are 320 bytes in mono.
    const uint64_t frames = ((to - from) * static_cast<uint64_t>(m_sampleRate) + 500000) / 1000000;
    const size_t bytes = static_cast<size_t>(frames) * static_cast<size_t>(m_channels) * 2;
    if (bytes == 0) return;
    // Zero bytes are silence in signed 16-bit PCM. The block passes to the frame, so it is not
    // freed here.
    void* zeros = std::calloc(bytes, 1);
    if (zeros == nullptr) return;
    auto* frame = new CMediaFrame(FRAME_TYPE_PCM16, zeros, static_cast<uint32_t>(bytes), from);
    {
        std::lock_guard<std::mutex> lock(m_feederMutex);
        if (m_audioTarget) m_audioTarget->EnqueueFrame(frame);
    }
    // Drops the reference the frame was created with. EnqueueFrame took one of its own, so without
    // a target the frame is deleted here.
    if (frame->RemoveReference()) frame->DeleteMediaFrame();
}

int CEncoderTransmitter3gp::ForwardVideo(const void* yuv, int bytes, double seconds) {
    if (!m_flow || m_width <= 0 || m_height <= 0 || yuv == nullptr || !UsableTime(seconds)) return 0;
    const size_t w = static_cast<size_t>(m_width), h = static_cast<size_t>(m_height);
    const size_t picture = w * h * 3 / 2;
    if (bytes < 0 || static_cast<size_t>(bytes) < picture) return 0;  // no encoder reads past the copy
    // The descriptor and the planes share one block, so the plane pointers stay valid for as long
    // as the frame's data exist.
    auto* block = static_cast<uint8_t*>(std::malloc(sizeof(YuvFrameDescriptor) + picture));
    if (block == nullptr) return 0;
    auto* d = new (block) YuvFrameDescriptor{};
    uint8_t* planes = block + sizeof(YuvFrameDescriptor);
    std::memcpy(planes, yuv, picture);
    d->yPlane = planes;
    // For 176x144 the U plane starts at byte 25344 and the V plane at 31680 of the 38016 picture
    // bytes.
    d->uPlane = planes + w * h;
    d->vPlane = d->uPlane + w * h / 4;
    d->width = static_cast<uint32_t>(w);
    d->height = static_cast<uint32_t>(h);
    d->yStride = static_cast<uint16_t>(w);
    d->uvStride = static_cast<uint16_t>(w / 2);
    // At 25 frames per second a picture lasts 40000 microseconds. A rate outside 1 to 1000 counts
    // as no duration, so the picture ends where it starts.
    auto* frame = new CMediaFrame(
        FRAME_TYPE_YUV420P, block, static_cast<uint32_t>(sizeof(YuvFrameDescriptor) + picture),
        Rebase(0, Micros(seconds), m_frameRate >= 1 && m_frameRate <= 1000 ? Micros(1.0 / m_frameRate) : 0));
    {
        std::lock_guard<std::mutex> lock(m_feederMutex);
        // Encoder and recorder share this frame and its pixels, each with a reference of its own;
        // no second copy is made.
        if (m_videoTarget) m_videoTarget->EnqueueFrame(frame);
        if (m_rawTarget) m_rawTarget->EnqueueFrame(frame);
    }
    if (frame->RemoveReference()) frame->DeleteMediaFrame();
    return 0;
}

int CEncoderTransmitter3gp::ForwardAudio(const void* pcm, int bytes, double seconds) {
    if (!m_flow || pcm == nullptr || bytes <= 0 || !UsableTime(seconds)) return 0;
    void* copy = std::malloc(static_cast<size_t>(bytes));
    if (copy == nullptr) return 0;
    std::memcpy(copy, pcm, static_cast<size_t>(bytes));
    // A sample takes 2 bytes per channel: 1920 stereo bytes are 480 samples, which last 10000
    // microseconds at 48000 Hz.
    const uint64_t samples =
        m_channels > 0 ? static_cast<uint64_t>(bytes) / (2u * static_cast<uint64_t>(m_channels)) : 0;
    const uint64_t duration = m_sampleRate > 0 ? samples * 1000000 / static_cast<uint64_t>(m_sampleRate) : 0;
    // Read before Rebase overwrites it, because the silence has to begin where the previous sound
    // ended.
    const uint64_t endBefore = m_clocks[1].lastEnd;
    bool rebased = false;
    const uint64_t at = Rebase(1, Micros(seconds), duration, &rebased);
    // The silence is queued ahead of this frame, so the encoder receives the times in rising
    // order.
    if (rebased) FillAudioGap(endBefore, at);
    auto* frame = new CMediaFrame(FRAME_TYPE_PCM16, copy, static_cast<uint32_t>(bytes), at);
    {
        std::lock_guard<std::mutex> lock(m_feederMutex);
        if (m_audioTarget) m_audioTarget->EnqueueFrame(frame);
        if (m_rawTarget) m_rawTarget->EnqueueFrame(frame);
    }
    if (frame->RemoveReference()) frame->DeleteMediaFrame();
    return 0;
}

// Returns null when memory for the object runs out, which the caller must test.
CEncoderTransmitter3gp* CreateEncoderTransmitter3gp() { return new (std::nothrow) CEncoderTransmitter3gp(); }

int InitEncoderTransmitter3gp(CEncoderTransmitter3gp* bridge, bool videoOn, bool audioOn, int channels, int sampleRate,
                              float audioBitRate, const char* videoAddress, int videoPort, const char* audioAddress,
                              int audioPort, int width, int height, float videoBitRate, float frameRate, int videoCodec,
                              int audioCodec, const char* externalAddress) {
    if (bridge == nullptr) return -1;
    return bridge->Init(videoOn, audioOn, channels, sampleRate, audioBitRate, videoAddress, videoPort, audioAddress,
                        audioPort, width, height, videoBitRate, frameRate, videoCodec, audioCodec, externalAddress) < 0
               ? -1
               : 0;
}

int DeleteEncoderTransmitter3gp(CEncoderTransmitter3gp* bridge) {
    if (bridge == nullptr) return -1;
    // The destructor stops a running flow, so the caller need not do so first; the pointer is
    // invalid afterwards.
    delete bridge;
    return 0;
}
