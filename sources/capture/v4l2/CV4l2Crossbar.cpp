/*
 * Presents the inputs of one V4L2 node as crossbar pins. The constructor asks the driver once for
 * its video inputs and then its audio inputs, and keeps both in one vector whose positions are the
 * pin numbers. Positions below m_videoCount are video and the rest are audio, so a pin number and
 * the driver's own index can differ. Routing is not cached: Route writes the selection to the
 * driver and GetRoutedTo reads it back. CanRoute relies on that live answer for audio, since the
 * audio choices depend on the current video input.
 */
#include "sources/capture/v4l2/CV4l2Crossbar.h"

#include "sources/capture/v4l2/CV4l2Handle.h"
#include "sources/capture/v4l2/V4l2Names.h"

#include <linux/videodev2.h>

#include <cstring>

CV4l2Crossbar::CV4l2Crossbar(std::shared_ptr<CV4l2Handle> handle) : m_handle(std::move(handle)) {
    for (uint32_t i = 0; i < 64; ++i) {
        v4l2_input in;
        std::memset(&in, 0, sizeof(in));
        in.index = i;
        if (m_handle->Ioctl(VIDIOC_ENUMINPUT, &in) < 0) break;
        // An entry that comes back under another index is skipped, so positions in m_inputs may
        // stop matching driver indexes; x.index keeps the driver's number for later ioctls.
        if (in.index != i) continue;
        Input x;
        x.index = i;
        x.name = V4l2Text(in.name, sizeof(in.name));
        x.audioset = in.audioset;
        if (in.type == V4L2_INPUT_TYPE_TUNER)
            x.type = PHYS_VIDEO_TUNER;
        else if (x.name.find("S-Video") != std::string::npos)
            x.type = PHYS_VIDEO_SVIDEO;
        else
            x.type = PHYS_VIDEO_COMPOSITE;
        m_inputs.push_back(x);
    }
    // Must be taken before the audio loop appends to the same vector, because it marks the border
    // between the two kinds.
    m_videoCount = static_cast<int>(m_inputs.size());
    // Collects the audio bits of all tuner inputs. With a union of binary 01, audio input 0
    // becomes PHYS_AUDIO_TUNER and audio input 1 PHYS_AUDIO_LINE.
    uint32_t tunerAudio = 0;
    for (const Input& v : m_inputs)
        if (v.type == PHYS_VIDEO_TUNER) tunerAudio |= v.audioset;
    // Audio sets are 32-bit masks, so stopping at 32 keeps each shift by an audio index defined.
    for (uint32_t i = 0; i < 32; ++i) {
        v4l2_audio a;
        std::memset(&a, 0, sizeof(a));
        a.index = i;
        if (m_handle->Ioctl(VIDIOC_ENUMAUDIO, &a) < 0) break;
        if (a.index != i) continue;
        Input x;
        x.video = false;
        x.index = i;
        x.name = V4l2Text(a.name, sizeof(a.name));
        x.type = (tunerAudio >> i) & 1u ? PHYS_AUDIO_TUNER : PHYS_AUDIO_LINE;
        m_inputs.push_back(x);
    }
}

bool CV4l2Crossbar::HasTunerInput() const {
    for (const Input& x : m_inputs)
        if (x.type == PHYS_VIDEO_TUNER) return true;
    return false;
}

int CV4l2Crossbar::Outputs() const { return static_cast<int>(m_inputs.size()) > m_videoCount ? 2 : 1; }

HRESULT CV4l2Crossbar::GetPinCounts(int& outputs, int& inputs) {
    outputs = Outputs();
    inputs = static_cast<int>(m_inputs.size());
    return S_OK;
}

// Pairs a video input with an audio input through the audioset bits, in either direction; -1 means
// no partner. The caller must have checked the range, as the index is used directly.
int CV4l2Crossbar::Related(int input) const {
    const Input& x = m_inputs[static_cast<size_t>(input)];
    if (x.video) {
        // The first audio input of its set.
        for (size_t i = static_cast<size_t>(m_videoCount); i < m_inputs.size(); ++i)
            if (m_inputs[i].index < 32 && ((x.audioset >> m_inputs[i].index) & 1u)) return static_cast<int>(i);
        return -1;
    }
    for (int i = 0; i < m_videoCount; ++i)
        if ((m_inputs[static_cast<size_t>(i)].audioset >> x.index) & 1u) return i;
    return -1;
}

HRESULT CV4l2Crossbar::GetPinInfo(bool isInput, int index, int& related, int& physicalType) {
    if (isInput) {
        if (index < 0 || index >= static_cast<int>(m_inputs.size())) return E_FAIL;
        related = Related(index);
        physicalType = m_inputs[static_cast<size_t>(index)].type;
        return S_OK;
    }
    if (index < 0 || index >= Outputs()) return E_FAIL;
    // The two outputs name each other: 1 - 0 gives 1 and 1 - 1 gives 0. Without audio inputs there
    // is no partner.
    related = Outputs() == 2 ? 1 - index : -1;
    physicalType = index == 0 ? PHYS_VIDEO_DECODER : PHYS_AUDIO_DECODER;
    return S_OK;
}

std::string CV4l2Crossbar::InputName(int index) {
    if (index < 0 || index >= static_cast<int>(m_inputs.size())) return std::string();
    return std::to_string(index) + ": " + m_inputs[static_cast<size_t>(index)].name;
}

// E_FAIL means a pin number out of range, S_FALSE a valid pair that cannot be connected.
HRESULT CV4l2Crossbar::CanRoute(int output, int input) {
    if (output < 0 || output >= Outputs() || input < 0 || input >= static_cast<int>(m_inputs.size())) return E_FAIL;
    const Input& x = m_inputs[static_cast<size_t>(input)];
    if (output == 0) return x.video ? S_OK : S_FALSE;
    if (x.video) return S_FALSE;
    // An audio input reaches the decoder when the current video input lists it.
    int current = -1;
    // The result is not checked because a failed query leaves current at -1, which the next line
    // turns into S_FALSE.
    GetRoutedTo(0, current);
    if (current < 0) return S_FALSE;
    uint32_t set = m_inputs[static_cast<size_t>(current)].audioset;
    return x.index < 32 && ((set >> x.index) & 1u) ? S_OK : S_FALSE;
}

HRESULT CV4l2Crossbar::Route(int output, int input) {
    if (output < 0 || output >= Outputs() || input < 0 || input >= static_cast<int>(m_inputs.size())) return E_FAIL;
    Input& x = m_inputs[static_cast<size_t>(input)];
    // Refuses a video input on the audio output and the reverse. Unlike CanRoute, the audioset is
    // not consulted; the driver's reply decides.
    if ((output == 0) != x.video) return E_FAIL;
    if (x.video) {
        int index = static_cast<int>(x.index);
        return m_handle->Ioctl(VIDIOC_S_INPUT, &index) < 0 ? E_FAIL : S_OK;
    }
    v4l2_audio a;
    std::memset(&a, 0, sizeof(a));
    a.index = x.index;
    return m_handle->Ioctl(VIDIOC_S_AUDIO, &a) < 0 ? E_FAIL : S_OK;
}

// Translates the driver's index back to a pin number. S_OK with input at -1 means the driver named
// an input that is not in the list.
HRESULT CV4l2Crossbar::GetRoutedTo(int output, int& input) {
    input = -1;
    if (output < 0 || output >= Outputs()) return E_FAIL;
    if (output == 0) {
        int index = -1;
        if (m_handle->Ioctl(VIDIOC_G_INPUT, &index) < 0) return E_FAIL;
        for (int i = 0; i < m_videoCount; ++i)
            if (static_cast<int>(m_inputs[static_cast<size_t>(i)].index) == index) input = i;
        return S_OK;
    }
    v4l2_audio a;
    std::memset(&a, 0, sizeof(a));
    if (m_handle->Ioctl(VIDIOC_G_AUDIO, &a) < 0) return E_FAIL;
    for (size_t i = static_cast<size_t>(m_videoCount); i < m_inputs.size(); ++i)
        if (m_inputs[i].index == a.index) input = static_cast<int>(i);
    return S_OK;
}
