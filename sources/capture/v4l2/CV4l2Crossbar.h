#pragma once
#include "sources/capture/ICaptureCrossbar.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CV4l2Handle;

// The node's inputs as a crossbar: the video inputs, then the audio inputs, in front of a video
// decoder output (0) and, with audio inputs, an audio decoder output (1). Routing selects the
// node's input and audio input.
class CV4l2Crossbar : public ICaptureCrossbar {
public:
    explicit CV4l2Crossbar(std::shared_ptr<CV4l2Handle> handle);

    HRESULT GetPinCounts(int& outputs, int& inputs) override;
    HRESULT GetPinInfo(bool isInput, int index, int& related, int& physicalType) override;
    std::string InputName(int index) override;
    HRESULT CanRoute(int output, int input) override;
    HRESULT Route(int output, int input) override;
    HRESULT GetRoutedTo(int output, int& input) override;

    bool HasTunerInput() const;

private:
    struct Input {
        bool video = true;
        uint32_t index = 0;  // the driver's input or audio index
        std::string name;
        int type = 0;
        uint32_t audioset = 0;
    };
    int Outputs() const;
    int Related(int input) const;

    std::shared_ptr<CV4l2Handle> m_handle;
    std::vector<Input> m_inputs;
    int m_videoCount = 0;
};
