#pragma once
#include "sources/capture/CaptureTypes.h"

#include <string>

// The switch in front of a capture device that chooses which physical input (tuner, composite,
// S-Video, their audio) reaches the decoder outputs. Indexes are per direction.
class ICaptureCrossbar {
public:
    virtual ~ICaptureCrossbar() = default;

    virtual HRESULT GetPinCounts(int& outputs, int& inputs) = 0;
    // related: the index of the paired pin of the other medium, or -1.
    virtual HRESULT GetPinInfo(bool isInput, int index, int& related, int& physicalType) = 0;
    virtual std::string InputName(int index) = 0;
    // S_OK when the input can reach the output, S_FALSE when it cannot.
    virtual HRESULT CanRoute(int output, int input) = 0;
    virtual HRESULT Route(int output, int input) = 0;
    // The input routed to the output, -1 when none.
    virtual HRESULT GetRoutedTo(int output, int& input) = 0;
};
