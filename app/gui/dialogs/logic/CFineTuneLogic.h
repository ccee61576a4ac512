#pragma once
#include "sources/capture/CaptureTypes.h"
#include "sources/capture/ChannelFiles.h"

#include <memory>
#include <string>

class ICaptureTuner;

// What the fine-tune dialog does, without its widgets: for the channel chosen in the tuner
// dialog it keeps a slider 3 MHz wide around the channel's frequency and sets the tuner's
// frequency, in Hz, as the slider moves. Every frequency it sets is written into the tuner
// dialog's channel map, so that saving stores it. Dialog thread only.
class CFineTuneLogic {
public:
    static constexpr int kHalfSpan = 1500000;   // Hz either side of the centre
    static constexpr int kTickInterval = 1000;  // Hz; one arrow key
    // Marks drawn every 100 ticks: 3000 marks in one slider would merge into a bar.
    static constexpr int kTickMarkInterval = 100 * kTickInterval;

    // channels: the tuner dialog's map, not owned.
    explicit CFineTuneLogic(ChannelMap* channels);

    // 0, or E_FAIL without a tuner or when it cannot tell its frequency range; frequency changes
    // then only move the slider.
    HRESULT Attach(std::shared_ptr<ICaptureTuner> tuner, int settleTime);
    // Tunes the entry's stored frequency (or takes the tuner's current one) with a new range.
    void SelectChannel(const std::string& name);
    // The window became visible: the slider centres on the tuner's current frequency.
    void OnShown();
    void OnSliderMoved(int position);
    void OnReset();

    // What the widgets show.
    int SliderMin() const { return m_min; }
    int SliderMax() const { return m_max; }
    int SliderPosition() const { return m_position; }
    // One page (a click beside the handle, Page Up/Down): a hundredth of the range.
    int PageStep() const { return m_max > m_min ? (m_max - m_min) / 100 : 1; }
    bool SliderEnabled() const { return m_tuner != nullptr; }
    const std::string& Text() const { return m_text; }
    const std::string& ChannelName() const { return m_channelName; }
    // The tuner dialog renamed an entry: the one being tuned keeps being tuned under its new name.
    void FollowRename(const std::string& from, const std::string& to);

private:
    void Apply(int hz, bool newRange);
    HRESULT SetFrequency(int hz);
    int CurrentFrequency();
    void SetRange(int centre, int position);

    ChannelMap* m_channels;
    std::string m_channelName;
    std::shared_ptr<ICaptureTuner> m_tuner;
    bool m_attached = false;
    int m_settleTime = 100;  // kept for the tuner's use; no wait follows a change here
    TunerModeCaps m_modeCaps;
    TunerFrequencyRequest m_frequencyRequest;
    int m_min = 0;
    int m_max = 100;
    int m_position = 0;
    std::string m_text = "0";
};
