#pragma once
#include "sources/capture/CaptureTypes.h"

// An analog TV tuner: tuning by channel number and, where the driver allows it, by frequency.
class ICaptureTuner {
public:
    virtual ~ICaptureTuner() = default;

    virtual HRESULT PutChannel(int channel, int videoSubChannel, int audioSubChannel) = 0;
    virtual HRESULT GetChannel(int& channel) = 0;
    virtual HRESULT ChannelMinMax(int& minChannel, int& maxChannel) = 0;
    virtual HRESULT PutCountryCode(int code) = 0;
    virtual HRESULT GetCountryCode(int& code) = 0;
    // type: 0 cable, 1 antenna.
    virtual HRESULT PutInputType(int index, int type) = 0;
    virtual HRESULT GetInputType(int index, int& type) = 0;
    // present: nonzero when a signal is there.
    virtual HRESULT SignalPresent(int& present) = 0;
    virtual HRESULT AutoTune(int channel, int& found) = 0;
    virtual HRESULT StoreAutoTune() = 0;
    virtual HRESULT GetVideoFrequency(int& hz) = 0;

    // Frequency tuning: whether the mode capabilities can be read, the capabilities, and the
    // request that sets a frequency.
    virtual bool SupportsModeCaps() = 0;
    virtual HRESULT GetModeCaps(TunerModeCaps& caps) = 0;
    virtual HRESULT SetFrequency(const TunerFrequencyRequest& request) = 0;
};
