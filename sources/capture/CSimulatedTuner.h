#pragma once
#include "sources/capture/ICaptureTuner.h"
#include "sources/capture/SimulatedDeviceConfig.h"

#include <mutex>

// A TV tuner over a channel range with a channel-to-frequency map; a signal is present where
// the tuned frequency lies within 250 kHz of a channel that has one.
class CSimulatedTuner : public ICaptureTuner {
public:
    explicit CSimulatedTuner(const SimulatedDeviceConfig& config);

    HRESULT PutChannel(int channel, int videoSubChannel, int audioSubChannel) override;
    HRESULT GetChannel(int& channel) override;
    HRESULT ChannelMinMax(int& minChannel, int& maxChannel) override;
    HRESULT PutCountryCode(int code) override;
    HRESULT GetCountryCode(int& code) override;
    HRESULT PutInputType(int index, int type) override;
    HRESULT GetInputType(int index, int& type) override;
    HRESULT SignalPresent(int& present) override;
    HRESULT AutoTune(int channel, int& found) override;
    HRESULT StoreAutoTune() override;
    HRESULT GetVideoFrequency(int& hz) override;
    bool SupportsModeCaps() override;
    HRESULT GetModeCaps(TunerModeCaps& caps) override;
    HRESULT SetFrequency(const TunerFrequencyRequest& request) override;

    int ChannelFrequency(int channel) const;
    // Counts of tuning calls, for tests.
    int FrequencySets();
    int ChannelSets();

private:
    SimulatedDeviceConfig m_config;
    std::mutex m_mutex;
    int m_channel = 0;
    int m_frequency = 0;
    int m_country = 1;
    int m_inputType = 0;
    int m_frequencySets = 0;
    int m_channelSets = 0;
};
