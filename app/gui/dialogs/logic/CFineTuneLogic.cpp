/*
 * Keeps one channel's frequency, the slider that shows it and the tuner in step. Selecting a
 * channel, moving the slider and resetting go through Apply, which updates the text, hands the
 * frequency to SetFrequency and, except for slider moves, sets a new slider range. The channel map
 * is shared with its owner and searched by name on each use. Attach has to succeed before a
 * frequency reaches the tuner or the map.
 */
#include "app/gui/dialogs/logic/CFineTuneLogic.h"

#include "sources/capture/ICaptureTuner.h"

CFineTuneLogic::CFineTuneLogic(ChannelMap* channels) : m_channels(channels) {}

HRESULT CFineTuneLogic::Attach(std::shared_ptr<ICaptureTuner> tuner, int settleTime) {
    m_tuner = std::move(tuner);
    m_settleTime = settleTime;
    // Cleared first, so that a failed second Attach does not leave the earlier tuner's range in
    // force.
    m_attached = false;
    if (!m_tuner) return E_FAIL;
    m_modeCaps = TunerModeCaps{};
    m_frequencyRequest = TunerFrequencyRequest{};
    m_modeCaps.mode = 1;  // TV
    if (!m_tuner->SupportsModeCaps() || m_tuner->GetModeCaps(m_modeCaps) < 0) return E_FAIL;
    m_frequencyRequest.tuningFlags =
        m_modeCaps.strategy == TUNER_STRATEGY_DRIVER_TUNES ? TUNER_TUNING_FINE : TUNER_TUNING_EXACT;
    m_attached = true;
    return S_OK;
}

void CFineTuneLogic::SelectChannel(const std::string& name) {
    m_channelName = name;
    auto it = m_channels->find(name);
    if (it == m_channels->end()) return;
    Apply(it->second.tunedFrequency, true);
}

void CFineTuneLogic::OnShown() {
    if (!m_tuner) return;
    int hz = CurrentFrequency();
    SetRange(hz, hz);
    m_text = std::to_string(m_position);
}

void CFineTuneLogic::OnSliderMoved(int position) {
    if (!m_tuner) return;
    m_position = position;
    Apply(position, false);
}

void CFineTuneLogic::OnReset() {
    auto it = m_channels->find(m_channelName);
    if (it == m_channels->end() || !m_tuner) return;
    Apply(it->second.resetFrequency, true);
}

void CFineTuneLogic::FollowRename(const std::string& from, const std::string& to) {
    if (m_channelName == from) m_channelName = to;
}

int CFineTuneLogic::CurrentFrequency() {
    int hz = 0;
    if (m_tuner) m_tuner->GetVideoFrequency(hz);
    return hz;
}

void CFineTuneLogic::Apply(int hz, bool newRange) {
    // Only entries of the map are tuned: a name the map lacks would otherwise become an entry.
    auto it = m_channels->find(m_channelName);
    if (it == m_channels->end()) return;
    TunerChannel& entry = it->second;
    // Without a stored frequency the tuner's present one is taken, and it becomes the one OnReset
    // goes back to.
    if (hz <= 0) {
        hz = CurrentFrequency();
        if (m_attached) entry.resetFrequency = hz;
    }
    m_text = std::to_string(hz);
    SetFrequency(hz);
    // The range centres on the reset frequency, not on hz: with a reset at 100000000 and hz at
    // 100400000 the slider runs from 98500000 to 101500000 and stands at 100400000.
    if (newRange) SetRange(entry.resetFrequency > 0 ? entry.resetFrequency : hz, hz);
}

void CFineTuneLogic::SetRange(int centre, int position) {
    m_min = centre - kHalfSpan;
    m_max = centre + kHalfSpan;
    m_position = position;
}

HRESULT CFineTuneLogic::SetFrequency(int hz) {
    // Before a successful Attach there is no range to check against: nothing changes.
    if (!m_attached) return E_FAIL;
    auto it = m_channels->find(m_channelName);
    if (it != m_channels->end()) it->second.tunedFrequency = hz;  // also when the tuner refuses it
    m_frequencyRequest.frequency = hz;
    if (hz < m_modeCaps.minFrequency || hz > m_modeCaps.maxFrequency) return E_FAIL;
    if (m_tuner->SetFrequency(m_frequencyRequest) < 0) return E_FAIL;
    int present = 0;
    m_tuner->SignalPresent(present);
    // E_FAIL here means the frequency was set but no signal was found.
    return present != 0 ? S_OK : E_FAIL;
}
