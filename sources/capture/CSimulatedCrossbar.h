#pragma once
#include "sources/capture/ICaptureCrossbar.h"

#include <mutex>
#include <vector>

// A crossbar with two outputs, the video decoder (0) and the audio decoder (1), in front of
// the given inputs. Video inputs pair with the audio input of the same source.
class CSimulatedCrossbar : public ICaptureCrossbar {
public:
    explicit CSimulatedCrossbar(std::vector<int> inputTypes);

    HRESULT GetPinCounts(int& outputs, int& inputs) override;
    HRESULT GetPinInfo(bool isInput, int index, int& related, int& physicalType) override;
    std::string InputName(int index) override;
    HRESULT CanRoute(int output, int input) override;
    HRESULT Route(int output, int input) override;
    HRESULT GetRoutedTo(int output, int& input) override;

    bool HasTunerInput() const;

private:
    int Related(int input) const;

    std::vector<int> m_inputs;
    std::mutex m_mutex;
    int m_routes[2] = {0, -1};
};
