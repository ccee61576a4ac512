/*
 * Opens a video and an audio capture device by name, controls their graphs and passes their
 * packets into the node graph. OpenDevices stores the names and InitDevices turns them into
 * capture objects; Start and Stop then act on whichever objects exist. Text and start or stop
 * messages reach the same methods through OnMessage, while packets come in through
 * CaptureBufferCB. m_nodeLock guards the captures and is taken again by nested calls, so it must
 * allow re-entry by the thread that holds it.
 */
#include "sources/CDSCaptureClassWrapper.h"

#include "engine/base/CLogger.h"
#include "engine/core/CMediaPacket.h"
#include "engine/core/MainPrintf.h"
#include "engine/core/Refusal.h"
#include "engine/core/TextCommand.h"
#include "sources/capture/CAudioCapture.h"
#include "sources/capture/CVideoCapture.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {
void Fatal(const char* text) {
    MainPrintf("%s", text);
    Log(text, LOGLEVEL_FATAL);
}

// The failure with the reason the capture object kept ("text : result"), when it kept one.
void InitFailed(const char* text, std::string reason) {
    // Drops a trailing numeric result: "No signal : -5" becomes "No signal". A tail holding
    // anything but digits and minus signs is kept, since it may be part of the reason.
    const size_t at = reason.rfind(" : ");
    if (at != std::string::npos && reason.find_first_not_of("-0123456789", at + 3) == std::string::npos)
        reason.erase(at);
    // The joined string is a temporary that lives until the end of this statement, long enough for
    // Fatal to use its characters.
    Fatal(reason.empty() ? text : (std::string(text) + ": " + reason).c_str());
}

// The names a lookup could have matched, quoted, for the line that follows a "not found" text.
std::string Choices(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "\"" : ", \"") + n + "\"";
    return text;
}

void TellNotFound(const char* key, const std::string& name, const char* what, const std::vector<std::string>& names) {
    if (names.empty())
        MainPrintf("%s \"%s\" was looked for, but there are no %s\n", key, name.c_str(), what);
    else
        MainPrintf("%s \"%s\" is none of the %s (names must match exactly): %s\n", key, name.c_str(), what,
                   Choices(names).c_str());
}

// Exact, case-sensitive match. With duplicate names the first wins, and the index is what Init and
// the pin selection take, so the list must keep its enumeration order.
int Find(const std::vector<std::string>& names, const std::string& name) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<int>(i);
    return -1;
}
}  // namespace

CDSCaptureClassWrapper::CDSCaptureClassWrapper() = default;

CDSCaptureClassWrapper::~CDSCaptureClassWrapper() {
    // The worker stops before the captures are released. Close is called by its qualified name
    // because a destructor does not dispatch to a derived override.
    StopWorker();
    CDSCaptureClassWrapper::Close();
}

int CDSCaptureClassWrapper::Close() {
    CMutexLock lock(m_nodeLock);
    // Both graphs are stopped before their objects are destroyed. The stored device names survive,
    // so InitDevices can build the captures again.
    CDSCaptureClassWrapper::Stop();
    m_videoCapture.reset();
    m_audioCapture.reset();
    m_devicesOpen = false;
    return 0;
}

int CDSCaptureClassWrapper::Start() {
    CMutexLock lock(m_nodeLock);
    // A capture without media control, or one already running, is skipped, so a repeated Start
    // does not run a graph twice.
    if (m_videoCapture && m_videoCapture->HasMediaControl() && !m_videoCapture->IsRunning()) m_videoCapture->RunGraph();
    if (m_audioCapture && m_audioCapture->HasMediaControl() && !m_audioCapture->IsRunning()) m_audioCapture->RunGraph();
    return 0;
}

int CDSCaptureClassWrapper::Stop() {
    CMutexLock lock(m_nodeLock);
    if (m_videoCapture) m_videoCapture->StopGraph();
    if (m_audioCapture) m_audioCapture->StopGraph();
    return 0;
}

int CDSCaptureClassWrapper::GetStatus(intptr_t, intptr_t, intptr_t, intptr_t, char* name, bool* running) {
    CMutexLock lock(m_nodeLock);
    // The caller's buffer needs at least 10 bytes: nine characters and the terminator.
    if (name != nullptr) std::strcpy(name, "DS device");
    if (running != nullptr)
        *running = (m_videoCapture && m_videoCapture->IsRunning()) || (m_audioCapture && m_audioCapture->IsRunning());
    return 0;
}

int CDSCaptureClassWrapper::SetChannel(int) {
    std::fputs("warning: SetChannel not overridden\n", stderr);
    return -1;
}

CVideoCapture* CDSCaptureClassWrapper::GetVideoCapture() {
    CMutexLock lock(m_nodeLock);
    // Ownership stays here; the pointer is valid only until Close or InitDevices resets the
    // capture.
    return m_videoCapture.get();
}

CAudioCapture* CDSCaptureClassWrapper::GetAudioCapture() {
    CMutexLock lock(m_nodeLock);
    return m_audioCapture.get();
}

int CDSCaptureClassWrapper::OpenDevices(const char* videoDevice, const char* videoPin, const char* audioDevice,
                                        const char* audioPin, int) {
    CMutexLock lock(m_nodeLock);
    if (m_devicesOpen) Close();
    m_videoDeviceName = videoDevice != nullptr ? videoDevice : "";
    m_videoPinName = videoPin != nullptr ? videoPin : "";
    m_audioDeviceName = audioDevice != nullptr ? audioDevice : "";
    m_audioPinName = audioPin != nullptr ? audioPin : "";
    InitDevices();
    // Set even when a device was not found or failed to initialise, so the next OpenDevices closes
    // what is left first.
    m_devicesOpen = true;
    return 0;
}

int CDSCaptureClassWrapper::InitDevices() {
    CMutexLock lock(m_nodeLock);
    m_videoCapture.reset();
    m_audioCapture.reset();
    // Video is skipped for an empty name or "none"; audio is skipped only for an empty name.
    if (!m_videoDeviceName.empty() && m_videoDeviceName != "none") {
        m_videoCapture = std::make_unique<CVideoCapture>(this);
        std::vector<std::string> names;
        m_videoCapture->EnumCaptureDevices(&names);
        int i = Find(names, m_videoDeviceName);
        // A failed lookup or Init leaves the capture object in place and does not stop the audio
        // part from being set up.
        if (i < 0) {
            Fatal("ERROR: Video device not found");
            TellNotFound("videocapturedevice", m_videoDeviceName, "video capture devices", names);
        } else if (m_videoCapture->Init(m_videoInitOption, i) < 0) {
            InitFailed("ERROR: Video capture init failed", m_videoCapture->GetLastError());
        } else {
            std::vector<std::string> inputs;
            m_videoCapture->EnumPinsOnCaptureFilter(inputs);
            int k = Find(inputs, m_videoPinName);
            // An input name that is not found leaves the crossbar as it was, without a message;
            // the audio pin below does report it.
            if (k >= 0) m_videoCapture->RouteCrossbarInput(k);
        }
    }
    if (!m_audioDeviceName.empty()) {
        m_audioCapture = std::make_unique<CAudioCapture>(this);
        std::vector<std::string> names;
        m_audioCapture->EnumCaptureDevices(&names);
        int i = Find(names, m_audioDeviceName);
        if (i < 0) {
            Fatal("ERROR: Audio device not found");
            TellNotFound("audiocapturedevice", m_audioDeviceName, "audio capture devices", names);
        } else if (m_audioCapture->Init(i) < 0) {
            InitFailed("ERROR: Audio capture init failed", m_audioCapture->GetLastError());
        } else {
            std::vector<std::string> pins;
            m_audioCapture->EnumCaptureDevicePins(pins, PIN_ANY);
            int k = Find(pins, m_audioPinName);
            if (k >= 0) {
                m_audioCapture->SelectAudioInputPin(k, static_cast<int>(pins.size()));
            } else {
                MainPrintf("Audio pin not found");
                TellNotFound("audioinputpin", m_audioPinName, ("pins of \"" + m_audioDeviceName + "\"").c_str(), pins);
            }
            // Runs whether or not the pin was found.
            m_audioCapture->MuteGraphAudio();
        }
    }
    return 0;
}

int CDSCaptureClassWrapper::SetVideoInitOption(int option) {
    CMutexLock lock(m_nodeLock);
    // Only stored here; it takes effect at the next InitDevices.
    m_videoInitOption = option;
    return 0;
}

// Returns 1 when the text is not this command, which OnMessage relies on to report it; otherwise
// the result of OpenDevices.
int CDSCaptureClassWrapper::ParseCommand(const char* text) {
    if (text == nullptr) return 1;
    TextCommand cmd(text);
    // Exactly the word: no blank before or after it.
    if (cmd.word != "init" || cmd.hasRest || text[0] != 'i') return 1;
    return OpenDevices("713x BDA Analog Capture", "0: Video Tuner In", "713x BDA Analog Audio Capture",
                       "Analog Audioinput", 0);
}

// Sends the same packet twice, upstream first and then downstream. A timestamp keeps its type both
// ways, while a full packet is MSG_MONITOR upstream and MSG_MEDIA downstream. The second message
// is a copy, so its other fields carry over.
int CDSCaptureClassWrapper::CaptureBufferCB(CMediaPacket* packet, bool timestampOnly) {
    CMessage msg(timestampOnly ? MSG_FRAME_TIME : MSG_MONITOR, packet, true, ROUTE_UPSTREAM);
    SendToInputs(msg);
    CMessage down = msg;
    down.type = timestampOnly ? MSG_FRAME_TIME : MSG_MEDIA;
    down.route = ROUTE_LOCAL;
    SendToOutputs(down);
    return 0;
}

int CDSCaptureClassWrapper::OnMessage(CMessage msg) {
    switch (msg.type) {
    case MSG_TEXT: {
        if (msg.data == nullptr) break;
        const char* text = static_cast<const char*>(msg.data);
        // "init" takes no words: with any it is refused, and the refusal is printed.
        if (ParseCommand(text) == 1) {
            // Separates "init" with extra words, whose refusal supplies the return value, from an
            // unknown word, which is reported and still returns 0.
            if (TextCommand(text).Is("init"))
                return Refusal("\"init\" takes no words", "init alone; the devices come from the sources file")
                    .Print(ReceiverName(), text);
            ReportUnknownWord(text);
        }
        break;
    }
    case MSG_START:
        Start();
        break;
    case MSG_STOP:
        Stop();
        break;
    default:
        break;
    }
    return 0;
}
