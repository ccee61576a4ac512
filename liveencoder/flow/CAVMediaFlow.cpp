/*
 * Owns the profile and stream lists and runs the encoders, recorders and raw outputs that serve
 * them. Construction creates missing default entries, settles the destination ports and copies the
 * combined media needs of the streams into the main settings. Start then creates one encoder per
 * profile name, attaches the destinations and recorders of each stream, and sets the encoders
 * going last. Stop takes this apart in the opposite direction, encoders before recorders, so that
 * the last frames still reach the files. The streams hold plain pointers to encoders and
 * recorders, which are valid only between Start and Stop.
 */
#include "liveencoder/flow/CAVMediaFlow.h"

#include "liveencoder/flow/BuildStreamSdpText.h"
#include "liveencoder/audio/CAudioEncoder.h"
#include "liveencoder/config/CAudioProfile.h"
#include "liveencoder/config/CAudioProfileList.h"
#include "liveencoder/audio/CFaacAudioEncoder.h"
#include "liveencoder/audio/CFfmpegAudioEncoder.h"
#include "liveencoder/audio/CG711AudioEncoder.h"
#include "liveencoder/config/CMainConfig.h"
#include "liveencoder/config/CMediaStream.h"
#include "liveencoder/config/CMediaStreamList.h"
#include "liveencoder/record/CMp4Recorder.h"
#include "liveencoder/record/CRawFileSink.h"
#include "liveencoder/video/CVideoEncoder.h"
#include "liveencoder/config/CVideoProfile.h"
#include "liveencoder/config/CVideoProfileList.h"
#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/base/LiveLog.h"
#include "liveencoder/video/VideoEncoders.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

CMediaStream* Next(CMediaStream* s) { return static_cast<CMediaStream*>(s->GetNext()); }

// RTP conventionally uses an even port with RTCP on the next odd one, so the upper limit of 65534
// leaves room for 65535. Port 0 is invalid here, and CheckStreamAddress relies on that.
bool ValidPort(int32_t port) { return port % 2 == 0 && port >= 1024 && port <= 65534; }

// Holds row positions within a stream's set, not the port or address values themselves.
struct Dest {
    uint32_t port, profile, fixed, address;
};
// Read when used: the index cells are set once the first set of the kind exists.
struct Dests {
    // The order is video, audio, text. CheckStreamAddress and Enabled use the same numbers 0, 1
    // and 2, so the three must change together.
    Dest d[3];
};
Dests MediaDests() {
    return {{
        {StreamVar::videoDestPort, StreamVar::videoProfile, StreamVar::videoAddrFixed, StreamVar::videoDestAddress},
        {StreamVar::audioDestPort, StreamVar::audioProfile, StreamVar::audioAddrFixed, StreamVar::audioDestAddress},
        {StreamVar::textDestPort, StreamVar::textProfile, StreamVar::textAddrFixed, StreamVar::textDestAddress},
    }};
}
uint32_t Enabled(int medium) {
    return medium == 0 ? StreamVar::videoEnabled : medium == 1 ? StreamVar::audioEnabled : StreamVar::textEnabled;
}

}  // namespace

std::mt19937& CAVMediaFlow::PortGenerator() {
    // One generator serves the whole process and is seeded from the clock on first use, so the
    // ports drawn differ from run to run.
    static std::mt19937 generator(static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    return generator;
}

// The defaults must exist first, because CreateSdpText walks the stream list. A null text asks
// only for the port checks and the update of the main settings. The main set is borrowed and must
// outlive this object.
CAVMediaFlow::CAVMediaFlow(CMainConfig* mainSet) : m_mainSet(mainSet) {
    CreateDefaults();
    CreateSdpText(nullptr);
}

// Stop comes first because running encoders and recorders use the profiles and streams. The stream
// list goes before the profile lists, since it was built with pointers to them.
CAVMediaFlow::~CAVMediaFlow() {
    Stop();
    m_streams.reset();
    m_videoProfiles.reset();
    m_audioProfiles.reset();
}

// Builds the profile lists before the stream list, which takes pointers to both. A failure with
// either default profile returns early and leaves m_streams null; CreateSdpText and Start check
// for that and do nothing. A profile list needs an entry named default, whereas for streams any
// entry will do.
void CAVMediaFlow::CreateDefaults() {
    m_videoProfiles = std::make_unique<CVideoProfileList>();
    if (m_videoProfiles->GetCount() == 0 || m_videoProfiles->FindEntry("default") == nullptr) {
        if (!m_videoProfiles->CreateDefaultEntry()) {
            LogError("Can't create video default profile");
            return;
        }
        LogDebug("Created default video profile");
    }
    m_audioProfiles = std::make_unique<CAudioProfileList>();
    if (m_audioProfiles->GetCount() == 0 || m_audioProfiles->FindEntry("default") == nullptr) {
        if (!m_audioProfiles->CreateDefaultEntry()) {
            LogError("Can't create audio default profile");
            return;
        }
        LogDebug("Created default audio profile");
    }
    m_streams = std::make_unique<CMediaStreamList>(m_videoProfiles.get(), m_audioProfiles.get());
    if (m_streams->GetCount() == 0) {
        if (m_streams->CreateDefaultEntry())
            LogDebug("Created default stream");
        else
            LogError("Can't create default stream");
    }
}

// Repeats until the stream's port for one medium is valid and free: it replaces an invalid port,
// copies the destination to later streams that share the profile, then looks for a clash. A clash
// sets the port to 0, which makes the next round draw another one. The fixed flag only keeps a
// stream out of the copying.
void CAVMediaFlow::CheckStreamAddress(CMediaStream* stream, uint32_t portVar, uint32_t profileVar, uint32_t fixedVar,
                                      uint32_t addressVar) {
    const int medium = portVar == StreamVar::videoDestPort ? 0 : portVar == StreamVar::audioDestPort ? 1 : 2;
    LogDebug("Checking %s %s %s %s:%u", stream->GetName(), stream->GetVariable(profileVar).name.c_str(),
             TextValue(*stream, profileVar), TextValue(*stream, addressVar),
             static_cast<unsigned>(stream->GetIntegerValue(portVar)));
    for (;;) {
        const int32_t port = stream->GetIntegerValue(portVar);
        if (!ValidPort(port)) {
            LogDebug("Stream %s %s address was invalid %u", stream->GetName(),
                     stream->GetVariable(portVar).name.c_str(), static_cast<unsigned>(port));
            std::uniform_int_distribution<int32_t> k(0, 8191);
            // Draws from 20000 to 20000 + 4 * 8191 = 52764. Steps of 4 keep the port even and
            // leave the odd port above it free for RTCP; a draw of 100 gives 20400.
            stream->SetIntegerValue(portVar, 20000 + 4 * k(PortGenerator()));
            LogDebug("Changed to %u", static_cast<unsigned>(stream->GetIntegerValue(portVar)));
        }
        if (!stream->GetBoolValue(fixedVar)) {
            for (CMediaStream* later = Next(stream); later != nullptr; later = Next(later)) {
                // Streams with the same profile share one encoder, so those without a fixed
                // address follow the first one's destination. This sits inside the loop so that a
                // newly drawn port is passed on as well.
                if (std::strcmp(TextValue(*later, profileVar), TextValue(*stream, profileVar)) == 0 &&
                    !later->GetBoolValue(fixedVar)) {
                    later->SetStringValue(addressVar, TextValue(*stream, addressVar));
                    later->SetIntegerValue(portVar, stream->GetIntegerValue(portVar));
                }
            }
        }
        bool conflict = false;
        // Fetched here rather than kept in a static table, because the cells are filled only once
        // a stream set exists.
        const Dests dests = MediaDests();
        for (CMediaStream* other = m_streams->GetFirstStream(); other != nullptr && !conflict; other = Next(other)) {
            for (int m = 0; m < 3 && !conflict; ++m) {
                if (other == stream && m == medium) continue;
                // The stream's own other media count only while they are sent.
                if (other == stream && !other->GetBoolValue(Enabled(m))) continue;
                // Only an equal port together with an equal address text can clash, so two media
                // may use one port number on different addresses.
                if (other->GetIntegerValue(dests.d[m].port) != stream->GetIntegerValue(portVar)) continue;
                if (std::strcmp(TextValue(*other, dests.d[m].address), TextValue(*stream, addressVar)) != 0) continue;
                const bool sameProfile = std::strcmp(TextValue(*other, dests.d[m].profile), TextValue(*stream, profileVar)) == 0;
                conflict = m != medium || !sameProfile;
            }
        }
        if (!conflict) return;
        // Falls below the 1024 limit of ValidPort, so the next round takes the drawing branch.
        stream->SetIntegerValue(portVar, 0);
    }
}

// Settles all ports in one pass, then collects the media needs of the streams and, if text is
// given, appends each stream's description to it. The main settings are updated at the end, so
// capture covers the largest request among the enabled streams.
void CAVMediaFlow::CreateSdpText(std::string* text) {
    if (!m_streams) return;
    // The loop binds to a member of the returned temporary, which keeps the whole table alive
    // until the loop ends.
    for (CMediaStream* s = m_streams->GetFirstStream(); s != nullptr; s = Next(s))
        for (const Dest& d : MediaDests().d) CheckStreamAddress(s, d.port, d.profile, d.fixed, d.address);
    bool video = false, audio = false, textOn = false;
    int32_t width = 0, height = 0, channels = 0, rate = 0;
    if (text) text->clear();
    for (CMediaStream* s = m_streams->GetFirstStream(); s != nullptr; s = Next(s)) {
        if (s->GetBoolValue(StreamVar::videoEnabled) && s->GetVideoProfile()) {
            video = true;
            // Width and height are maximised separately, so the result may match no single
            // profile: 640x480 and 352x576 together give 640x576.
            width = std::max(width, s->GetVideoProfile()->GetIntegerValue(VideoVar::videoWidth));
            height = std::max(height, s->GetVideoProfile()->GetIntegerValue(VideoVar::videoHeight));
        }
        if (s->GetBoolValue(StreamVar::audioEnabled) && s->GetAudioProfile()) {
            audio = true;
            channels = std::max(channels, s->GetAudioProfile()->GetIntegerValue(AudioVar::audioChannels));
            rate = std::max(rate, s->GetAudioProfile()->GetIntegerValue(AudioVar::audioSampleRate));
        }
        if (s->GetBoolValue(StreamVar::textEnabled)) textOn = true;
        if (text && m_mainSet) {
            std::string one;
            int count = 0;
            BuildStreamSdpText(one, count, *m_mainSet, *s);
            *text += one;
        }
    }
    if (!m_mainSet) return;
    m_mainSet->SetBoolValue(MainVar::audioEnable, audio);
    m_mainSet->SetBoolValue(MainVar::textEnable, textOn);
    m_mainSet->SetBoolValue(MainVar::videoEnable, video);
    // Zero means no enabled stream asked for audio, and the previous settings are then kept. The
    // width test below does the same for video.
    if (channels != 0) {
        m_mainSet->SetIntegerValue(MainVar::audioChannels, channels);
        m_mainSet->SetIntegerValue(MainVar::audioSampleRate, rate);
    }
    if (width != 0) {
        m_mainSet->SetIntegerValue(MainVar::videoRawWidth, width);
        m_mainSet->SetIntegerValue(MainVar::videoRawHeight, height);
    }
    // Has to follow the new width and height, which it works from.
    m_mainSet->UpdateRawSizes();
}

// Picks the encoder class from the profile's encoder name, ignoring case. The caller owns the
// result and links it into its list; nextCodec becomes the encoder behind it. An unsupported name
// is logged and gives null.
CAudioEncoder* CAVMediaFlow::CreateAudioEncoder(CAudioProfile* profile, CMediaCodec* nextCodec, uint8_t channels,
                                                uint32_t sampleRate, uint16_t payloadSize) {
    const char* name = TextValue(*profile, AudioVar::audioEncoder);
    if (strcasecmp(name, "faac") == 0)
        return new CFaacAudioEncoder(profile, nextCodec, channels, sampleRate, payloadSize);
    if (strcasecmp(name, "ffmpeg") == 0)
        return new CFfmpegAudioEncoder(profile, nextCodec, channels, sampleRate, payloadSize);
    if (strcasecmp(name, "g711") == 0)
        return new CG711AudioEncoder(profile, nextCodec, channels, sampleRate, payloadSize);
    if (strcasecmp(name, "lame") == 0)
        LogError("lame encoder not available in this build");
    else
        LogError("unknown audio encoder (%s) specified", name);
    return nullptr;
}

// Returns the running encoder of a profile with this name, or creates one, so streams with the
// same profile are encoded once. A new encoder is built with the current head as its successor and
// then becomes the head itself. On failure the list is unchanged.
CVideoEncoder* CAVMediaFlow::AddVideoEncoder(CVideoProfile* profile) {
    for (CVideoEncoder* e = m_videoEncoders; e != nullptr; e = static_cast<CVideoEncoder*>(e->GetNextCodec()))
        if (std::strcmp(static_cast<CConfigEntry*>(e->GetProfile())->GetName(), profile->GetName()) == 0) return e;
    CVideoEncoder* e = CreateVideoEncoder(
        true, profile, static_cast<uint16_t>(m_mainSet->GetIntegerValue(MainVar::rtpPayloadSize)), m_videoEncoders);
    if (e == nullptr) return nullptr;
    m_videoEncoders = e;
    e->StartNodeThread();
    LogDebug("Added video encoder %s", profile->GetName());
    return e;
}

// Shares encoders by profile name as AddVideoEncoder does. The encoder is returned and stays in
// the list even when its Init fails, so that Stop can delete it; the caller must also test
// m_lastAudioInitOk.
CAudioEncoder* CAVMediaFlow::AddAudioEncoder(CAudioProfile* profile) {
    for (CAudioEncoder* e = m_audioEncoders; e != nullptr; e = static_cast<CAudioEncoder*>(e->GetNextCodec()))
        if (std::strcmp(static_cast<CConfigEntry*>(e->GetProfile())->GetName(), profile->GetName()) == 0) return e;
    CAudioEncoder* e = CreateAudioEncoder(profile, m_audioEncoders,
                                          static_cast<uint8_t>(m_mainSet->GetIntegerValue(MainVar::audioChannels)),
                                          static_cast<uint32_t>(m_mainSet->GetIntegerValue(MainVar::audioSampleRate)),
                                          static_cast<uint16_t>(m_mainSet->GetIntegerValue(MainVar::rtpPayloadSize)));
    if (e == nullptr) return nullptr;
    m_audioEncoders = e;
    // Runs before the thread starts, and before the frame size is read. A later call that finds an
    // existing encoder leaves this result untouched.
    m_lastAudioInitOk = e->Init();
    m_samplesPerFrame = std::max(m_samplesPerFrame, e->GetSamplesPerFrame());
    e->StartNodeThread();
    return e;
}

bool CAVMediaFlow::VideoEncoderOpens(CVideoProfile& profile, std::string& why) {
    // Nothing is announced or sent for video its encoder cannot take: a trial encoder of the
    // profile opens once here, as the real one would on its thread.
    std::unique_ptr<CVideoEncoder> trial(CreateVideoEncoder(false, &profile, 1460, nullptr));
    // A trial that could not be created counts as a refusal too. The trial is not linked into the
    // list, gets no thread, and is deleted on return.
    if (trial && trial->CanOpen()) return true;
    char text[300];
    // A reason longer than 299 characters is cut off rather than overrunning the buffer.
    std::snprintf(text, sizeof text, "the %s video encoder cannot open %ux%u at %g frames/s and %d kbit/s",
                  TextValue(profile, VideoVar::videoEncoding), profile.GetWidth(), profile.GetHeight(),
                  static_cast<double>(profile.GetFloatValue(VideoVar::videoFrameRate)),
                  profile.GetIntegerValue(VideoVar::videoBitRate));
    why = text;
    return false;
}

// Builds everything for the enabled streams and returns false, with a reason in why if given, when
// an encoder cannot be set up. A call while already started, or without settings or streams, does
// nothing and returns true.
bool CAVMediaFlow::Start(std::string* why) {
    if (m_started || !m_mainSet || !m_streams) return true;
    auto fail = [&](std::string reason) {
        if (why) *why = std::move(reason);
        // Stop returns at once unless this flag is set, so it is raised here to have the
        // half-built encoders and recorders torn down.
        m_started = true;
        Stop();
        return false;
    };
    for (CMediaStream* s = m_streams->GetFirstStream(); s != nullptr; s = Next(s)) {
        if (s->GetBoolValue(StreamVar::videoEnabled) && s->GetVideoProfile()) {
            std::string reason;
            // Tried before AddVideoEncoder, so a refused profile does not leave an encoder behind
            // in the list.
            if (!VideoEncoderOpens(*s->GetVideoProfile(), reason)) return fail(reason);
            s->m_videoEncoder = AddVideoEncoder(s->GetVideoProfile());
            if (!s->m_videoEncoder)
                return fail(std::string("no video encoder for ") +
                            TextValue(*s->GetVideoProfile(), VideoVar::videoEncoding));
            m_mainSet->SetBoolValue(MainVar::videoEnable, true);
        }
        if (s->GetBoolValue(StreamVar::audioEnabled) && s->GetAudioProfile()) {
            s->m_audioEncoder = AddAudioEncoder(s->GetAudioProfile());
            if (!s->m_audioEncoder || !m_lastAudioInitOk)
                return fail(std::string("the audio encoder for ") +
                            TextValue(*s->GetAudioProfile(), AudioVar::audioEncoding) + " cannot start");
            m_mainSet->SetBoolValue(MainVar::audioEnable, true);
        }
        if (s->GetBoolValue(StreamVar::transmitEnabled)) {
            const bool noOffset = m_mainSet->GetBoolValue(MainVar::rtpDisableTimestampOffset);
            // A multicast TTL is 1..255: the socket takes it as it is.
            const int ttl = std::clamp(m_mainSet->GetIntegerValue(MainVar::rtpMulticastTtl), 1, 255);
            // A shared encoder collects the destinations of each stream that uses it; they are
            // added before the encoders are started below.
            if (s->m_videoEncoder) s->m_videoEncoder->AddRtpDestinations(*s, noOffset, ttl, 0);
            if (s->m_audioEncoder) s->m_audioEncoder->AddRtpDestinations(*s, noOffset, ttl, 0);
            BuildStreamSdp(*m_mainSet, *s);
        }
        if (s->GetBoolValue(StreamVar::recordEnabled)) {
            if (!s->m_recorder) {
                // m_recorders owns the recorder, while the stream keeps only a plain pointer that
                // Stop clears before the recorder is deleted.
                m_recorders.push_back(std::make_unique<CMp4Recorder>(s, m_mainSet));
                s->m_recorder = m_recorders.back().get();
                s->m_recorder->StartNodeThread();
            }
            // Both encoders feed the same recorder, so sound and picture of a stream end up in one
            // recording. An encoder that the stream lacks is skipped.
            if (s->m_videoEncoder) s->m_videoEncoder->AddSink(s->m_recorder);
            if (s->m_audioEncoder) s->m_audioEncoder->AddSink(s->m_recorder);
        }
    }
    if (m_mainSet->GetBoolValue(MainVar::rawEnable) && !m_rawFileSink) {
        m_rawFileSink = std::make_unique<CRawFileSink>(m_mainSet);
        m_rawFileSink->StartNodeThread();
        m_rawFileSink->Start();
    }
    // Needs the main switch and at least one of the two media switches. The recorder gets no
    // stream, which marks it as the one for raw input.
    if (m_mainSet->GetBoolValue(MainVar::recordRawInMp4) &&
        (m_mainSet->GetBoolValue(MainVar::recordRawMp4Video) || m_mainSet->GetBoolValue(MainVar::recordRawMp4Audio)) &&
        !m_rawRecorder) {
        m_rawRecorder = std::make_unique<CMp4Recorder>(nullptr, m_mainSet);
        m_rawRecorder->StartNodeThread();
        m_rawRecorder->Start();
    }
    // Encoders start only after the loop over all streams, so a shared encoder already has its
    // full set of destinations and recorders when it begins.
    for (CVideoEncoder* e = m_videoEncoders; e; e = static_cast<CVideoEncoder*>(e->GetNextCodec())) {
        e->Start();
        e->StartSinks();
    }
    for (CAudioEncoder* e = m_audioEncoders; e; e = static_cast<CAudioEncoder*>(e->GetNextCodec())) {
        e->Start();
        e->StartSinks();
    }
    m_started = true;
    return true;
}

// Stops the threads, deletes the encoders, clears the streams' pointers, then finishes the
// recorders and raw outputs. It also cleans up after a failed Start, so each part may be absent. A
// call when nothing is started returns at once and keeps the last recording failure.
void CAVMediaFlow::Stop() {
    if (!m_started) return;
    if (!m_recorders.empty()) {
        // Every encoder hands out its last frames before any recorder completes its file.
        for (CVideoEncoder* e = m_videoEncoders; e; e = static_cast<CVideoEncoder*>(e->GetNextCodec()))
            e->StopNodeThread();
        for (CAudioEncoder* e = m_audioEncoders; e; e = static_cast<CAudioEncoder*>(e->GetNextCodec()))
            e->StopNodeThread();
    }
    for (CVideoEncoder* e = m_videoEncoders; e;) {
        // The successor must be read before the delete, because the link is stored in the encoder
        // itself. With recorders present, the thread was already stopped above and StopNodeThread
        // is called a second time here.
        CVideoEncoder* next = static_cast<CVideoEncoder*>(e->GetNextCodec());
        e->StopNodeThread();
        e->StopSinks();
        delete e;
        e = next;
    }
    for (CAudioEncoder* e = m_audioEncoders; e;) {
        CAudioEncoder* next = static_cast<CAudioEncoder*>(e->GetNextCodec());
        e->StopNodeThread();
        e->StopSinks();
        delete e;
        e = next;
    }
    m_videoEncoders = nullptr;
    m_audioEncoders = nullptr;
    if (m_streams)
        for (CMediaStream* s = m_streams->GetFirstStream(); s != nullptr; s = Next(s)) {
            // The encoders are gone by now and the recorders follow shortly, so the streams must
            // not keep these addresses; Start also tests m_recorder for null before creating a new
            // one.
            s->m_videoEncoder = nullptr;
            s->m_audioEncoder = nullptr;
            s->m_recorder = nullptr;
        }
    // A recorder may fail while it completes its file; its reason outlives it for the caller.
    m_recordFailure.clear();
    for (auto& r : m_recorders) {
        // The thread has to end before the failure is read, since completing the file can still
        // fail. The first reason found is kept and later ones are ignored.
        r->StopNodeThread();
        if (m_recordFailure.empty()) m_recordFailure = r->GetFailure();
    }
    m_recorders.clear();
    if (m_rawFileSink) m_rawFileSink->StopNodeThread();
    m_rawFileSink.reset();
    if (m_rawRecorder) {
        m_rawRecorder->StopNodeThread();
        // The raw recorder's reason is used only if no stream recorder reported one.
        if (m_recordFailure.empty()) m_recordFailure = m_rawRecorder->GetFailure();
    }
    m_rawRecorder.reset();
    // Lowered last, once everything is released, so that a later Start begins from empty lists.
    m_started = false;
}

// Gives fixed answers: kind 0 yields "done" and kind 2 yields "0.0", whatever the flow is doing.
// Other kinds return false and leave value as it was.
bool CAVMediaFlow::GetStatus(int kind, std::string& value) {
    if (kind == 0) {
        value = "done";
        return true;
    }
    if (kind == 2) {
        value = "0.0";
        return true;
    }
    return false;
}
