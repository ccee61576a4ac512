/*
 * Simulates tuning by keeping one current frequency, which channel changes and direct frequency
 * requests both overwrite. Signal detection compares that frequency, not the channel number, so
 * either way of tuning can find a station. The configuration is copied at construction and only
 * read afterwards, while m_mutex guards the values that change.
 */
#include "sources/capture/CSimulatedTuner.h"

#include <cstdlib>

CSimulatedTuner::CSimulatedTuner(const SimulatedDeviceConfig& config) : m_config(config) {
    m_channel = config.minChannel;
    m_frequency = ChannelFrequency(m_channel);
}

// A mapped frequency wins; other channels lie 6 MHz apart, counted from channel 2 at 55.25 MHz, so
// channel 4 gives 67250000. It takes no lock because PutChannel and SignalPresent call it while
// holding m_mutex, which is not recursive.
int CSimulatedTuner::ChannelFrequency(int channel) const {
    auto it = m_config.channelFrequencies.find(channel);
    if (it != m_config.channelFrequencies.end()) return it->second;
    return 55250000 + (channel - 2) * 6000000;
}

// Both ends of the range are allowed. A refused channel changes neither the tuning nor the count,
// and the sub-channels are ignored.
HRESULT CSimulatedTuner::PutChannel(int channel, int, int) {
    if (channel < m_config.minChannel || channel > m_config.maxChannel) return E_FAIL;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_channel = channel;
    m_frequency = ChannelFrequency(channel);
    ++m_channelSets;
    return S_OK;
}

HRESULT CSimulatedTuner::GetChannel(int& channel) {
    std::lock_guard<std::mutex> lock(m_mutex);
    channel = m_channel;
    return S_OK;
}

HRESULT CSimulatedTuner::ChannelMinMax(int& minChannel, int& maxChannel) {
    minChannel = m_config.minChannel;
    maxChannel = m_config.maxChannel;
    return S_OK;
}

HRESULT CSimulatedTuner::PutCountryCode(int code) {
    if (m_config.faults.count("country") != 0 || code < 0) return E_FAIL;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_country = code;
    return S_OK;
}

HRESULT CSimulatedTuner::GetCountryCode(int& code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    code = m_country;
    return S_OK;
}

// The index is ignored: one type, 0 or 1, is kept for the whole tuner.
HRESULT CSimulatedTuner::PutInputType(int, int type) {
    if (m_config.faults.count("inputtype") != 0 || type < 0 || type > 1) return E_FAIL;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inputType = type;
    return S_OK;
}

HRESULT CSimulatedTuner::GetInputType(int, int& type) {
    std::lock_guard<std::mutex> lock(m_mutex);
    type = m_inputType;
    return S_OK;
}

HRESULT CSimulatedTuner::SignalPresent(int& present) {
    std::lock_guard<std::mutex> lock(m_mutex);
    present = 0;
    // For a signal channel at 55250000, a tuned 55500000 still counts as present and 55500001 does
    // not.
    for (int c : m_config.signalChannels)
        if (std::abs(ChannelFrequency(c) - m_frequency) <= 250000) present = 1;
    return S_OK;
}

HRESULT CSimulatedTuner::AutoTune(int channel, int& found) {
    // Both calls lock for themselves, so m_mutex must not be held here. If the channel is refused,
    // found is not written.
    HRESULT hr = PutChannel(channel, -1, -1);
    if (hr != S_OK) return hr;
    return SignalPresent(found);
}

HRESULT CSimulatedTuner::StoreAutoTune() { return S_OK; }

HRESULT CSimulatedTuner::GetVideoFrequency(int& hz) {
    std::lock_guard<std::mutex> lock(m_mutex);
    hz = m_frequency;
    return S_OK;
}

bool CSimulatedTuner::SupportsModeCaps() { return m_config.frequencyTuning; }

HRESULT CSimulatedTuner::GetModeCaps(TunerModeCaps& caps) {
    if (!m_config.frequencyTuning) return E_NOTIMPL;
    caps = TunerModeCaps{};
    caps.mode = 1;
    caps.minFrequency = m_config.minFrequency;
    caps.maxFrequency = m_config.maxFrequency;
    caps.tuningGranularity = 62500;
    caps.numberOfInputs = 1;
    caps.strategy = m_config.strategy;
    return S_OK;
}

HRESULT CSimulatedTuner::SetFrequency(const TunerFrequencyRequest& request) {
    if (!m_config.frequencyTuning) return E_NOTIMPL;
    if (request.frequency < m_config.minFrequency || request.frequency > m_config.maxFrequency) return E_FAIL;
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_channel stays as it was, so GetChannel still gives the last channel set.
    m_frequency = request.frequency;
    ++m_frequencySets;
    return S_OK;
}

int CSimulatedTuner::FrequencySets() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frequencySets;
}

int CSimulatedTuner::ChannelSets() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_channelSets;
}
