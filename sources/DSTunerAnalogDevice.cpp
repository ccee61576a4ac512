/*
 * Adds a TV tuner to the capture node. InitDevices finds the tuner, loads the channel file and
 * works out whether the tuner can be set by frequency; SetChannel relies on that result, and
 * InitDevices ends by tuning the remembered channel through it. m_nodeLock guards the tuner and
 * channel state and is taken again by methods called under it, so it has to be recursive.
 * m_dialogLock guards just the dialog request and its thread id. The dialog runs on its own
 * thread, which takes both locks, so CloseTunerDialog must be called with neither held.
 */
#include "sources/DSTunerAnalogDevice.h"

#include "engine/base/Clock.h"
#include "engine/core/MainPrintf.h"
#include "sources/capture/CAudioCapture.h"
#include "sources/capture/CTunerDialogRequest.h"
#include "sources/capture/CVideoCapture.h"
#include "sources/capture/ICaptureTuner.h"
#include "sources/capture/ITunerDialogHost.h"

#include <climits>

DSTunerAnalogDevice::DSTunerAnalogDevice() = default;

DSTunerAnalogDevice::~DSTunerAnalogDevice() {
    // The worker goes first, so that no queued MSG_SHOW_TUNER opens a dialog after
    // CloseTunerDialog. The dialog's thread uses this object and must be joined before the
    // captures close.
    StopWorker();
    CloseTunerDialog();
    Close();
}

bool DSTunerAnalogDevice::HasTuner() {
    CMutexLock lock(m_nodeLock);
    return m_tuner != nullptr;
}

std::shared_ptr<ICaptureTuner> DSTunerAnalogDevice::GetTuner() {
    CMutexLock lock(m_nodeLock);
    // The caller shares ownership, so its tuner stays alive even if InitDevices replaces m_tuner
    // meanwhile.
    return m_tuner;
}

void DSTunerAnalogDevice::SetSettleTime(int ms) {
    CMutexLock lock(m_nodeLock);
    m_settleTime = ms < 1 ? 100 : ms;
}

std::vector<std::string> DSTunerAnalogDevice::GetChannelList() {
    CMutexLock lock(m_nodeLock);
    std::vector<std::string> list;
    for (const auto& [name, entry] : m_channels) list.push_back(std::to_string(entry.index) + ". " + name);
    return list;
}

void DSTunerAnalogDevice::ApplySettings(const ChannelSettings& settings) {
    std::shared_ptr<ICaptureTuner> tuner = GetTuner();
    if (!tuner) return;
    if (tuner->PutCountryCode(settings.countryCode) < 0)
        MainPrintf("tuner: could not set countrycode (%d)\r\n", settings.countryCode);
    if (tuner->PutInputType(0, settings.inputType) < 0) MainPrintf("tuner: could not set input type");
}

HRESULT DSTunerAnalogDevice::SetFrequency(int hz) {
    CMutexLock lock(m_nodeLock);
    if (!m_tuner) return E_FAIL;
    m_frequencyRequest.frequency = hz;
    // Both limits are themselves allowed; they come from the GetModeCaps call in InitDevices.
    if (hz < m_modeCaps.minFrequency || hz > m_modeCaps.maxFrequency) return E_FAIL;
    if (m_tuner->SetFrequency(m_frequencyRequest) < 0) return E_FAIL;
    // Milliseconds to microseconds: the default 100 waits 100000. The node lock stays held, so
    // other users of the tuner wait too.
    CClock::Get().SleepMicros(static_cast<int64_t>(m_settleTime) * 1000);
    int present = 0;
    m_tuner->SignalPresent(present);
    return S_OK;
}

// Takes the entry's index, the number GetChannelList prints before the name, not its channel
// number.
int DSTunerAnalogDevice::SetChannel(int index) {
    CMutexLock lock(m_nodeLock);
    const TunerChannel* found = nullptr;
    for (const auto& [name, entry] : m_channels)
        if (entry.index == index) {
            found = &entry;
            break;
        }
    if (found == nullptr || !m_tuner) return -1;
    // A stored frequency wins when the tuner takes frequencies. If SetFrequency refuses it the
    // result is -1, with no second try by channel number.
    if (m_frequencyTuning && found->tunedFrequency > 0) return SetFrequency(found->tunedFrequency) < 0 ? -1 : 0;
    return m_tuner->PutChannel(found->channel, -1, -1) < 0 ? -1 : 0;
}

int DSTunerAnalogDevice::ReloadChannels() {
    ChannelSettings settings;
    // Read into locals first, so that the node lock is not held during file access. The new
    // channel index does not retune anything here; InitDevices uses it the next time it runs.
    ChannelMap channels;
    bool read = ReadChannelFile(TunerFilesFolder() + kChannelFileName, channels, settings);
    {
        CMutexLock lock(m_nodeLock);
        m_channels = channels;
        if (read) m_channelIndex = settings.channelIndex;
    }
    if (!read) return -1;
    ApplySettings(settings);
    return 0;
}

int DSTunerAnalogDevice::OpenDevices(const char* videoDevice, const char* videoPin, const char* audioDevice,
                                     const char* audioPin, int reserved) {
    // The open dialog works on the captures about to be replaced; closed before the node
    // lock is taken, since the dialog's thread takes it too.
    CloseTunerDialog();
    return CDSCaptureClassWrapper::OpenDevices(videoDevice, videoPin, audioDevice, audioPin, reserved);
}

int DSTunerAnalogDevice::InitDevices() {
    CMutexLock lock(m_nodeLock);
    CDSCaptureClassWrapper::InitDevices();
    m_tuner.reset();
    // The audio capture is asked only when there is no video capture; a video capture without a
    // tuner leaves m_tuner null.
    if (m_videoCapture)
        m_tuner = m_videoCapture->GetTVTuner();
    else if (m_audioCapture)
        m_tuner = m_audioCapture->GetTVTuner();

    ChannelSettings settings;
    m_channels.clear();
    if (ReadChannelFile(TunerFilesFolder() + kChannelFileName, m_channels, settings)) {
        m_channelIndex = settings.channelIndex;
        ApplySettings(settings);
    }
    if (!m_tuner) {
        MainPrintf("no tuner on this capture device\r\n");
    } else {
        m_modeCaps = TunerModeCaps{};
        m_frequencyRequest = TunerFrequencyRequest{};
        m_modeCaps.mode = 1;
        if (m_tuner->SupportsModeCaps() && m_tuner->GetModeCaps(m_modeCaps) >= 0) {
            m_frequencyTuning = true;
            m_frequencyRequest.tuningFlags =
                m_modeCaps.strategy == TUNER_STRATEGY_DRIVER_TUNES ? TUNER_TUNING_FINE : TUNER_TUNING_EXACT;
        } else {
            m_frequencyTuning = false;
        }
        if (m_settleTime < 1) m_settleTime = 100;
    }
    if (!m_channels.empty() && m_tuner) {
        // "channelindex" holds a channel number: the first entry in file order with it.
        int index = INT_MAX;
        // The map need not iterate in file order, so the lowest index is searched for: with 5
        // remembered and channel 5 at indexes 7 and 2, index 2 is tuned. INT_MAX left over means
        // no match, and nothing is tuned.
        for (const auto& [name, entry] : m_channels)
            if (entry.channel == m_channelIndex && entry.index < index) index = entry.index;
        if (index != INT_MAX) SetChannel(index);
    }
    return 0;
}

bool DSTunerAnalogDevice::TunerDialogOpen() {
    CMutexLock lock(m_dialogLock);
    return m_tunerDialog != nullptr;
}

int DSTunerAnalogDevice::OnMessage(CMessage msg) {
    if (msg.type == MSG_HIDE_TUNER) return 0;
    if (msg.type != MSG_SHOW_TUNER) return CDSCaptureClassWrapper::OnMessage(msg);
    CMutexLock lock(m_dialogLock);
    // Once m_tunerDialog is null the earlier thread has finished with m_dialogLock, so joining it
    // while holding the lock cannot deadlock.
    if (m_tunerDialog) return 0;
    // The thread of an earlier dialog has ended (it cleared the dialog); collect it.
    if (m_dialogThreadId != 0) JoinThread(&m_dialogThreadId);
    // Set before the thread starts, because RunDialog picks its request up from here; it waits for
    // the lock until this method returns.
    m_tunerDialog = std::make_shared<CTunerDialogRequest>(*this);
    if (StartThread(&m_dialogThreadId, &DSTunerAnalogDevice::DialogEntry, this) != S_OK) m_tunerDialog.reset();
    return 0;
}

void DSTunerAnalogDevice::DialogEntry(void* self) { static_cast<DSTunerAnalogDevice*>(self)->RunDialog(); }

void DSTunerAnalogDevice::RunDialog() {
    std::shared_ptr<CTunerDialogRequest> request;
    {
        CMutexLock lock(m_dialogLock);
        request = m_tunerDialog;
    }
    ITunerDialogHost* host = GetTunerDialogHost();
    if (request && host != nullptr && !request->CloseRequested() && HasTuner()) host->RunTunerDialog(*request);
    // Cleared in every case, so that a later request (after a new "init" found a tuner) works.
    CMutexLock lock(m_dialogLock);
    // Clears only its own request, never one that has replaced it.
    if (m_tunerDialog == request) m_tunerDialog.reset();
}

void DSTunerAnalogDevice::CloseTunerDialog() {
    std::shared_ptr<CTunerDialogRequest> request;
    ThreadId id = 0;
    {
        CMutexLock lock(m_dialogLock);
        request = m_tunerDialog;
        id = m_dialogThreadId;
        // Taking the id and zeroing it under the lock lets only one caller join the thread. The
        // join itself runs unlocked, since RunDialog needs the lock to finish.
        m_dialogThreadId = 0;
    }
    if (request) request->RequestClose();
    if (id != 0) JoinThread(&id);
    CMutexLock lock(m_dialogLock);
    if (m_tunerDialog == request) m_tunerDialog.reset();
}
