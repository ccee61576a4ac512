/*
 * Drives tuner 0 of the node and turns channel numbers into frequencies. PutChannel picks the plan
 * for the current input type, looks up the channel in the TV tables, and hands the result to
 * TuneHz, which checks the range and converts to driver units. Range and unit are read once at
 * construction, while signal and mode queries ask the driver again. The mutex guards channel,
 * country, input type and plan names, and is not held during ioctls.
 */
#include "sources/capture/v4l2/CV4l2Tuner.h"

#include "sources/capture/ChannelFiles.h"
#include "sources/capture/v4l2/CV4l2Handle.h"
#include "sources/capture/v4l2/TvChannelTables.h"

#include <linux/videodev2.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {
// Rounds to whole hertz and caps at INT_MAX, because the interface carries frequencies as int. For
// example, 884 units of 62500 Hz give 55250000 Hz.
int ToHz(uint32_t units, double unitHz) {
    double hz = std::llround(static_cast<double>(units) * unitHz);
    return hz > INT_MAX ? INT_MAX : static_cast<int>(hz);
}
}  // namespace

CV4l2Tuner::CV4l2Tuner(std::shared_ptr<CV4l2Handle> handle) : m_handle(std::move(handle)) {
    int low = 0, high = 0, signal = 0;
    double unit = 62500.0;
    // If the read fails, the range stays 0 to 0 and m_hasTuner is false, which makes TuneHz refuse
    // every request.
    m_hasTuner = ReadTuner(low, high, unit, signal);
    m_unitHz = unit;
    m_minHz = low;
    m_maxHz = high;
}

bool CV4l2Tuner::ReadTuner(int& low, int& high, double& unitHz, int& signal) {
    v4l2_tuner t;
    std::memset(&t, 0, sizeof(t));
    t.index = 0;
    if (m_handle->Ioctl(VIDIOC_G_TUNER, &t) < 0) return false;
    // The driver counts in steps of 1 Hz, 62.5 Hz or 62.5 kHz depending on its capability flags;
    // the 1 Hz flag is tested first and wins if both are set.
    unitHz = (t.capability & V4L2_TUNER_CAP_1HZ) ? 1.0 : (t.capability & V4L2_TUNER_CAP_LOW) ? 62.5 : 62500.0;
    low = ToHz(t.rangelow, unitHz);
    high = ToHz(t.rangehigh, unitHz);
    signal = t.signal;
    return true;
}

std::string CV4l2Tuner::Plan() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_inputType == 1 ? m_antennaPlan : m_cablePlan;
}

HRESULT CV4l2Tuner::TuneHz(int hz) {
    if (!m_hasTuner || hz < m_minHz || hz > m_maxHz) return E_FAIL;
    v4l2_frequency f;
    std::memset(&f, 0, sizeof(f));
    f.tuner = 0;
    f.type = V4L2_TUNER_ANALOG_TV;
    // The inverse of ToHz: 55250000 Hz at 62500 Hz per unit is sent as 884.
    f.frequency = static_cast<uint32_t>(std::llround(hz / m_unitHz));
    return m_handle->Ioctl(VIDIOC_S_FREQUENCY, &f) < 0 ? E_FAIL : S_OK;
}

HRESULT CV4l2Tuner::PutChannel(int channel, int, int) {
    int hz = 0;
    if (!TvChannelFrequency(Plan(), channel, hz)) return E_FAIL;
    HRESULT hr = TuneHz(hz);
    if (hr == S_OK) {
        // The mutex is not recursive and Plan() takes it too, so it is locked only here, after the
        // lookup and tuning. A failed tune leaves the previous channel recorded.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_channel = channel;
    }
    return hr;
}

HRESULT CV4l2Tuner::GetChannel(int& channel) {
    std::lock_guard<std::mutex> lock(m_mutex);
    channel = m_channel;
    return S_OK;
}

HRESULT CV4l2Tuner::ChannelMinMax(int& minChannel, int& maxChannel) {
    return TvChannelRange(Plan(), minChannel, maxChannel) ? S_OK : E_FAIL;
}

HRESULT CV4l2Tuner::PutCountryCode(int code) {
    std::ifstream in(TunerFilesFolder() + kCountryFileName, std::ios::binary);
    if (!in) return E_FAIL;
    std::string text;
    text.resize(kCountryFileLimit);
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    // Trims the buffer to the bytes really read, as the file may be shorter than the limit.
    text.resize(static_cast<size_t>(in.gcount()));
    CountryMap countries;
    ParseCountryText(text, countries);
    for (const auto& entry : countries) {
        const CountryInfo& c = entry.second;
        if (c.code != code) continue;
        int lo = 0, hi = 0;
        uint64_t standard = TvStandardId(c.words[0]);
        // The standard and both plans must be known before the driver is touched; lo and hi are
        // just scratch here. The first entry with the code decides, so a bad one fails without
        // looking further.
        if (standard == 0 || !TvChannelRange(c.words[1], lo, hi) || !TvChannelRange(c.words[2], lo, hi)) return E_FAIL;
        v4l2_std_id id = standard;
        if (m_handle->Ioctl(VIDIOC_S_STD, &id) < 0) return E_FAIL;
        // Stored after the driver has accepted the standard, so a failure keeps the old country
        // and plans together. The current frequency is not retuned.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_country = code;
        m_cablePlan = c.words[1];
        m_antennaPlan = c.words[2];
        return S_OK;
    }
    return E_FAIL;
}

HRESULT CV4l2Tuner::GetCountryCode(int& code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    code = m_country;
    return S_OK;
}

// Type 1 selects the antenna plan and 0 the cable plan, whatever the index. It takes effect at the
// next channel call, without retuning.
HRESULT CV4l2Tuner::PutInputType(int, int type) {
    if (type < 0 || type > 1) return E_FAIL;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inputType = type;
    return S_OK;
}

HRESULT CV4l2Tuner::GetInputType(int, int& type) {
    std::lock_guard<std::mutex> lock(m_mutex);
    type = m_inputType;
    return S_OK;
}

HRESULT CV4l2Tuner::SignalPresent(int& present) {
    int low = 0, high = 0, signal = 0;
    double unit = 0;
    present = 0;
    if (!ReadTuner(low, high, unit, signal)) return E_FAIL;
    present = signal > 0 ? 1 : 0;
    return S_OK;
}

HRESULT CV4l2Tuner::AutoTune(int channel, int& found) {
    found = 0;
    HRESULT hr = PutChannel(channel, -1, -1);
    if (hr != S_OK) return hr;
    // The wait, 100 * 1000 = 100000 microseconds, lets the tuner settle; reading the signal at
    // once could still reflect the previous frequency.
    const CClock* clock = m_clock.load();
    (clock != nullptr ? clock : &CClock::Get())->SleepMicros(kSettleMs * 1000LL);
    return SignalPresent(found);
}

HRESULT CV4l2Tuner::StoreAutoTune() { return S_OK; }

HRESULT CV4l2Tuner::GetVideoFrequency(int& hz) {
    v4l2_frequency f;
    std::memset(&f, 0, sizeof(f));
    f.tuner = 0;
    if (m_handle->Ioctl(VIDIOC_G_FREQUENCY, &f) < 0) return E_FAIL;
    hz = ToHz(f.frequency, m_unitHz);
    return S_OK;
}

bool CV4l2Tuner::SupportsModeCaps() { return m_hasTuner; }

HRESULT CV4l2Tuner::GetModeCaps(TunerModeCaps& caps) {
    int low = 0, high = 0, signal = 0;
    double unit = 0;
    if (!ReadTuner(low, high, unit, signal)) return E_FAIL;
    caps = TunerModeCaps{};
    caps.mode = 1;
    caps.minFrequency = low;
    caps.maxFrequency = high;
    // The field holds whole hertz, so a step of 62.5 Hz is reported as 63.
    caps.tuningGranularity = static_cast<int>(std::llround(unit));
    caps.numberOfInputs = 1;
    caps.settlingTime = kSettleMs;
    caps.strategy = TUNER_STRATEGY_PLL;
    return S_OK;
}

// Bypasses the channel plan, so GetChannel keeps returning the last channel set by number.
HRESULT CV4l2Tuner::SetFrequency(const TunerFrequencyRequest& request) { return TuneHz(request.frequency); }
