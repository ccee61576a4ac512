/*
 * Answers routing questions for a made-up switch between the constructor's list of inputs and two
 * outputs. The input list does not change after construction, so it is read without a lock;
 * m_mutex guards the current routes alone. Route accepts only what CanRoute approves, and
 * GetRoutedTo reads the stored choice back, with -1 meaning no input.
 */
#include "sources/capture/CSimulatedCrossbar.h"

#include <string>

namespace {
bool IsVideo(int type) { return type < 0x1000; }

const char* TypeName(int type) {
    switch (type) {
    case PHYS_VIDEO_TUNER:
        return "Video Tuner In";
    case PHYS_VIDEO_COMPOSITE:
        return "Video Composite In";
    case PHYS_VIDEO_SVIDEO:
        return "Video SVideo In";
    case PHYS_AUDIO_TUNER:
        return "Audio Tuner In";
    case PHYS_AUDIO_LINE:
        return "Audio Line In";
    default:
        return "Input";
    }
}
}  // namespace

// The video output starts on the first video input: audio line, tuner, composite gives route 1.
// The audio output keeps its -1 until Route sets it.
CSimulatedCrossbar::CSimulatedCrossbar(std::vector<int> inputTypes) : m_inputs(std::move(inputTypes)) {
    m_routes[0] = -1;
    for (size_t i = 0; i < m_inputs.size(); ++i)
        if (IsVideo(m_inputs[i])) {
            m_routes[0] = static_cast<int>(i);
            break;
        }
}

bool CSimulatedCrossbar::HasTunerInput() const {
    for (int t : m_inputs)
        if (t == PHYS_VIDEO_TUNER || t == PHYS_AUDIO_TUNER) return true;
    return false;
}

// The index must already be in range, as GetPinInfo checks. The first input of the wanted type
// wins, and -1 means there is none. S-Video looks for audio line but audio line looks for
// composite, so the relation need not run both ways.
int CSimulatedCrossbar::Related(int input) const {
    int type = m_inputs[static_cast<size_t>(input)];
    int want = 0;
    if (type == PHYS_VIDEO_TUNER)
        want = PHYS_AUDIO_TUNER;
    else if (type == PHYS_AUDIO_TUNER)
        want = PHYS_VIDEO_TUNER;
    else if (IsVideo(type))
        want = PHYS_AUDIO_LINE;
    else
        want = PHYS_VIDEO_COMPOSITE;
    for (size_t i = 0; i < m_inputs.size(); ++i)
        if (m_inputs[i] == want) return static_cast<int>(i);
    return -1;
}

HRESULT CSimulatedCrossbar::GetPinCounts(int& outputs, int& inputs) {
    outputs = 2;
    inputs = static_cast<int>(m_inputs.size());
    return S_OK;
}

HRESULT CSimulatedCrossbar::GetPinInfo(bool isInput, int index, int& related, int& physicalType) {
    if (isInput) {
        if (index < 0 || index >= static_cast<int>(m_inputs.size())) return E_FAIL;
        physicalType = m_inputs[static_cast<size_t>(index)];
        related = Related(index);
        return S_OK;
    }
    if (index < 0 || index > 1) return E_FAIL;
    physicalType = index == 0 ? PHYS_VIDEO_DECODER : PHYS_AUDIO_DECODER;
    related = 1 - index;
    return S_OK;
}

std::string CSimulatedCrossbar::InputName(int index) {
    if (index < 0 || index >= static_cast<int>(m_inputs.size())) return std::string();
    return std::to_string(index) + ": " + TypeName(m_inputs[static_cast<size_t>(index)]);
}

HRESULT CSimulatedCrossbar::CanRoute(int output, int input) {
    if (output < 0 || output > 1 || input < 0 || input >= static_cast<int>(m_inputs.size())) return E_FAIL;
    bool video = IsVideo(m_inputs[static_cast<size_t>(input)]);
    // Pins that exist but differ in kind give S_FALSE, not an error: an audio input on output 0
    // compares true with false.
    return (output == 0) == video ? S_OK : S_FALSE;
}

HRESULT CSimulatedCrossbar::Route(int output, int input) {
    // S_FALSE is refused here too, and the old route stays.
    if (CanRoute(output, input) != S_OK) return E_FAIL;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_routes[output] = input;
    return S_OK;
}

HRESULT CSimulatedCrossbar::GetRoutedTo(int output, int& input) {
    if (output < 0 || output > 1) return E_FAIL;
    std::lock_guard<std::mutex> lock(m_mutex);
    input = m_routes[output];
    return S_OK;
}
