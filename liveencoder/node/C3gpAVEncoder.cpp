/*
 * Turns graph messages into calls on one encoder-transmitter bridge. An "init" text or a settings
 * message leads to StartEncoderTransmitter, which checks the settings, replaces the running bridge
 * and stores the picture size and PCM format that OnMessage then demands of each media packet. The
 * bridge's SDP text is kept under m_sdpMutex and sent by SendSdp; a timer thread only posts
 * MSG_SDP to this node, so the sending itself happens in OnMessage. StopEncoderTransmitter deletes
 * the bridge and joins the timer, and serves restarts and failed starts as well as the destructor.
 */
#include "liveencoder/node/C3gpAVEncoder.h"

#include "engine/base/Clock.h"
#include "engine/core/CMediaPacket.h"
#include "engine/core/MainPrintf.h"
#include "engine/core/MediaFormat.h"
#include "engine/core/MessageTypes.h"
#include "engine/core/TextCommand.h"
#include "liveencoder/config/CMediaStream.h"
#include "liveencoder/config/CMediaStreamList.h"
#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/flow/CAVMediaFlow.h"
#include "liveencoder/node/CEncoderTransmitter3gp.h"

#include <chrono>
#include <cstring>
#include <new>

C3gpAVEncoder::C3gpAVEncoder() { StopEncoderTransmitter(); }

C3gpAVEncoder::~C3gpAVEncoder() {
    // The worker ends before the bridge is deleted, because OnMessage uses m_bridge without a
    // lock.
    StopWorker();
    StopEncoderTransmitter();
}

int C3gpAVEncoder::OnMessage(CMessage msg) {
    switch (msg.type) {
    case MSG_TEXT:
        return ParseCommand(static_cast<const char*>(msg.data));
    case MSG_MEDIA: {
        auto* packet = static_cast<CMediaPacket*>(msg.data);
        // Media are refused until a start has succeeded, as the expected formats are not set
        // before that.
        if (!m_started || packet == nullptr) return -1;
        if ((packet->format & MEDIA_FORMAT_AUDIO_BIT) && m_audioOn) {
            int rate = 0, channels = 0;
            RateFromAudioFormat(packet->format, &rate, &channels);
            // Nothing here resamples or mixes, so rate and channels must equal the settings. A
            // mismatch is dropped and reported once per start, since a start clears the warning
            // flags.
            if (rate == m_pcmRate && channels == m_pcmChannels) {
                PassAudioFrame(packet->data, packet->size, packet->timestamp);
            } else if (!m_warnedAudio) {
                m_warnedAudio = true;
                MainPrintf("3gp: audio format 0x%x dropped (PCM %d Hz, %d channels expected)\n", packet->format,
                           m_pcmRate, m_pcmChannels);
            }
        }
        if ((packet->format & MEDIA_FORMAT_VIDEO_BIT) && m_videoOn) {
            // A 4:2:0 picture takes one and a half bytes per pixel: 640x480 needs 460800. The cast
            // comes before the product so that large sizes do not overflow int. A longer packet is
            // accepted.
            const long long need = static_cast<long long>(m_width) * m_height * 3 / 2;
            if (packet->format == MEDIA_FORMAT_YUV420P && packet->width == m_width && packet->height == m_height &&
                packet->size >= need) {
                PassVideoFrame(packet->data, packet->size, packet->timestamp);
            } else if (!m_warnedVideo) {
                m_warnedVideo = true;
                MainPrintf("3gp: video format 0x%x %dx%d dropped (YUV 4:2:0 %dx%d expected)\n", packet->format,
                           packet->width, packet->height, m_width, m_height);
            }
        }
        return 1;
    }
    case MSG_SDP:
        SendSdp(ROUTE_LOCAL, false);
        return 1;
    // Unlike MSG_SDP, this request is answered even without a text, with an empty string, so the
    // asker gets a reply.
    case MSG_SDP_UP:
        SendSdp(ROUTE_UPSTREAM, true);
        return 1;
    case MSG_SETUP_3GP:
        if (msg.data == nullptr) return -1;
        return StartEncoderTransmitter(*static_cast<const Encoder3gpSettings*>(msg.data));
    default:
        return 1;
    }
}

void C3gpAVEncoder::SendSdp(int route, bool evenEmpty) {
    std::string text;
    {
        // The text is set by whoever starts the encoder, which need not be the worker.
        std::lock_guard<std::mutex> lock(m_sdpMutex);
        text = m_sdpText;
    }
    if (text.empty() && !evenEmpty) return;
    // The message gets a buffer of its own, with the closing zero, so a later start may replace
    // m_sdpText while the message is under way.
    char* copy = new (std::nothrow) char[text.size() + 1];
    if (copy == nullptr) return;
    std::memcpy(copy, text.c_str(), text.size() + 1);
    SendToOutputs(CMessage(MSG_SDP_TEXT, copy, true, route));
}

int C3gpAVEncoder::ParseCommand(const char* text) {
    TextCommand cmd(text);
    // Other command words are not an error here: 0 tells the caller that nothing was done.
    if (cmd.word != "init") return 0;
    Encoder3gpSettings s;
    std::string badWord;
    const int n = ScanEncoder3gpSettings(cmd.args, s, &badWord);
    if (n < 0) {
        MainPrintf("3gp init: an address is longer than 255 characters\n");
        return -1;
    }
    // Tested before the field count, so that a wrong value is reported by name and not as too few
    // fields.
    if (!badWord.empty()) {
        MainPrintf("3gp init refused: %s is not a value of that field\n", badWord.c_str());
        return -1;
    }
    if (n < 6) {
        MainPrintf("3gp init: %d fields read, at least 6 needed\n", n);
        return -1;
    }
    return StartEncoderTransmitter(s);
}

int C3gpAVEncoder::StartEncoderTransmitter(const Encoder3gpSettings& given) {
    // Checked before anything stops, so that a refused start leaves the running one alone.
    std::string why;
    Encoder3gpSettings settings = given;
    // Names are looked up once, here; the check then sees dotted addresses.
    if (!ResolveEncoder3gpAddresses(settings, why) || !CheckEncoder3gpSettings(settings, why)) {
        MainPrintf("3gp init refused: %s\n", why.c_str());
        return -1;
    }
    // From here on the old bridge is gone, so a failure further down leaves the node stopped and
    // not running with its former settings.
    if (m_started) StopEncoderTransmitter();
    CEncoderTransmitter3gp* bridge = CreateEncoderTransmitter3gp();
    if (bridge == nullptr) return -1;
    m_channels = settings.channels;
    m_sampleRate = settings.sampleRate;
    m_videoOn = settings.videoOn != 0;
    m_audioOn = settings.audioOn != 0;
    // Until m_bridge takes it over, the new bridge belongs to this method, so both failure paths
    // below delete it. The StopEncoderTransmitter that follows clears the channel count and sample
    // rate set above.
    if (InitEncoderTransmitter3gp(bridge, m_videoOn, m_audioOn, settings.channels, settings.sampleRate,
                                  static_cast<float>(settings.audioBitRate), settings.videoAddress, settings.videoPort,
                                  settings.audioAddress, settings.audioPort, settings.width, settings.height,
                                  static_cast<float>(settings.videoBitRate), static_cast<float>(settings.frameRate),
                                  settings.videoCodec, settings.audioCodec, settings.externalAddress) != 0) {
        MainPrintf("3gp init failed: %s\n", bridge->GetError().c_str());
        DeleteEncoderTransmitter3gp(bridge);
        StopEncoderTransmitter();
        return E_FAIL;
    }
    ReportReplacedPorts(*bridge, settings);
    const std::string text = bridge->GetSdpText();
    if (bridge->Start() < 0) {
        MainPrintf("3gp start failed: %s\n", bridge->GetError().c_str());
        DeleteEncoderTransmitter3gp(bridge);
        StopEncoderTransmitter();
        return E_FAIL;
    }
    m_bridge = bridge;
    {
        std::lock_guard<std::mutex> lock(m_sdpMutex);
        m_sdpText = text;
    }
    // These are the values OnMessage compares each packet with; they change only once the new
    // bridge runs.
    m_width = settings.width;
    m_height = settings.height;
    m_pcmRate = settings.sampleRate;
    m_pcmChannels = settings.channels;
    m_warnedVideo = m_warnedAudio = false;
    DiscardQueuedMedia();
    // Set before the thread exists, because its loop tests the flag first and would end at once.
    // If the thread cannot be started, the encoder still runs and the SDP text goes out on request
    // only.
    m_timerRunning = true;
    if (StartThread(&m_timerThread, SdpTimerThread, this) != 0) m_timerRunning = false;
    m_started = true;
    return 0;
}

void C3gpAVEncoder::ReportReplacedPorts(CEncoderTransmitter3gp& bridge, const Encoder3gpSettings& s) {
    // The flow repairs an odd or out-of-range port; the user learns which one is used.
    CAVMediaFlow* flow = bridge.GetFlow();
    CMediaStream* stream = flow && flow->GetStreamList() ? flow->GetStreamList()->GetFirstStream() : nullptr;
    if (stream == nullptr) return;
    const struct {
        bool on;
        int32_t given;
        uint32_t variable;
        const char* name;
    } media[] = {{s.videoOn != 0, s.videoPort, StreamVar::videoDestPort, "video"},
                 {s.audioOn != 0, s.audioPort, StreamVar::audioDestPort, "audio"}};
    for (const auto& m : media) {
        const int32_t used = stream->GetIntegerValue(m.variable);
        // Only a medium that is switched on is reported: with video off, a changed video port
        // prints nothing.
        if (m.on && used != m.given)
            MainPrintf("3gp init: %s port %d is not an even port of 1024 to 65534 (or is taken); %d is used\n", m.name,
                       static_cast<int>(m.given), static_cast<int>(used));
    }
}

void C3gpAVEncoder::DiscardQueuedMedia() {
    // Media that waited through the start were captured before it; an "init" or "sdp" queued
    // meanwhile is still carried out.
    DiscardQueued(MSG_MEDIA);
}

// Also called by the constructor and after a failed start, so each step copes with having nothing
// to stop.
int C3gpAVEncoder::StopEncoderTransmitter() {
    if (m_bridge != nullptr) {
        DeleteEncoderTransmitter3gp(m_bridge);
        m_bridge = nullptr;
    }
    {
        // Changed under the mutex so that the timer cannot test the flag, miss the notification
        // and then sleep on. The mutex is free again before the join, since the timer thread needs
        // it to wake up and leave its loop.
        std::lock_guard<std::mutex> lock(m_timerMutex);
        m_timerRunning = false;
    }
    m_timerWake.notify_all();
    if (m_timerThread != 0) JoinThread(&m_timerThread);
    m_timerThread = 0;
    m_channels = 0;
    m_sampleRate = 0;
    m_started = false;
    return 0;
}

void C3gpAVEncoder::SdpTimerThread(void* arg) {
    auto* node = static_cast<C3gpAVEncoder*>(arg);
    const CClock& clock = CClock::Get();
    // Makes the first post immediate whatever the clock reads; later ones come once 15000000
    // microseconds have passed, checked about every 100 ms.
    bool first = true;
    int64_t last = 0;
    std::unique_lock<std::mutex> lock(node->m_timerMutex);
    while (node->m_timerRunning) {
        const int64_t now = clock.MonotonicMicros();
        if (first || now - last >= kSdpRepeatMicros) {
            first = false;
            last = now;
            // The mutex is not held while posting, so a stop can set the flag meanwhile; the wait
            // below then returns at once and the loop ends.
            lock.unlock();
            node->Post(MSG_SDP, nullptr, false, ROUTE_LOCAL);
            lock.lock();
        }
        // Woken at once by a stop; the repeat itself follows the engine clock.
        node->m_timerWake.wait_for(lock, std::chrono::milliseconds(100), [node] { return !node->m_timerRunning; });
    }
}

int C3gpAVEncoder::PassVideoFrame(const void* payload, int size, double timestamp) {
    if (m_bridge == nullptr || size <= 0) return -1;
    // A result of 0 does not prove that an encoder got the picture, as ForwardVideo also returns 0
    // for input it drops.
    return m_bridge->ForwardVideo(payload, size, timestamp) < 0 ? -1 : 0;
}

int C3gpAVEncoder::PassAudioFrame(const void* payload, int size, double timestamp) {
    if (m_bridge == nullptr || size <= 0) return -1;
    return m_bridge->ForwardAudio(payload, size, timestamp) < 0 ? -1 : 0;
}
