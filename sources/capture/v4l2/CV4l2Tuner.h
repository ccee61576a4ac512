#pragma once
#include "engine/base/Clock.h"
#include "sources/capture/ICaptureTuner.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class CV4l2Handle;

// The node's tuner. The driver tunes frequencies only: channel numbers go through the channel
// plan of the country (countrycodes.data in the tuner files' folder) and input type.
class CV4l2Tuner : public ICaptureTuner {
public:
    explicit CV4l2Tuner(std::shared_ptr<CV4l2Handle> handle);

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

    // The clock that times the wait after tuning (the process clock unless set).
    void SetClock(const CClock* clock) { m_clock = clock; }
    static constexpr int kSettleMs = 100;

private:
    bool ReadTuner(int& low, int& high, double& unitHz, int& signal);
    std::string Plan();
    HRESULT TuneHz(int hz);

    std::shared_ptr<CV4l2Handle> m_handle;
    std::mutex m_mutex;
    bool m_hasTuner = false;
    double m_unitHz = 62500.0;
    int m_minHz = 0;
    int m_maxHz = 0;
    int m_channel = 0;
    int m_country = 1;
    int m_inputType = 0;
    std::string m_cablePlan = "us-cable";
    std::string m_antennaPlan = "us-bcast";
    std::atomic<const CClock*> m_clock{nullptr};
};
