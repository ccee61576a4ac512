#pragma once
#include "sources/capture/LCaptureBase.h"

#include <string>
#include <vector>

// A capture device that may have a TV tuner: its channel list, tuning, reloading the list.
class LTunerCaptureDevice : public LCaptureBase {
public:
    bool HasTuner() override = 0;
    virtual std::vector<std::string> GetChannelList() = 0;
    virtual int SetChannel(int index) = 0;
    virtual int ReloadChannels() = 0;
};
