#pragma once
#include "app/gui/dialogs/logic/CFineTuneLogic.h"
#include "sources/capture/ChannelFiles.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class DSTunerAnalogDevice;
class ICaptureTuner;

// What the tuner dialog does, without its widgets: the country and input type, the channel
// list, the channel scan on a thread of its own, renaming, removing and saving to channels.txt.
// Every operation runs on the dialog's thread, except the scan thread's own work. The scan
// thread touches only the tuner and a queue of what it found: names, status texts and message
// boxes enter the dialog's state when the dialog thread drains that queue (DrainPosted).
class CTunerDlgLogic {
public:
    static constexpr int kScanTimerMs = 200;

    enum class RenameResult { Renamed, Unchanged, Refused };

    // notify: called on any thread after something was queued for the dialog thread; it must
    // only arrange for DrainPosted to run there, never wait.
    CTunerDlgLogic(DSTunerAnalogDevice& node, std::function<void()> notify);
    ~CTunerDlgLogic();
    CTunerDlgLogic(const CTunerDlgLogic&) = delete;
    CTunerDlgLogic& operator=(const CTunerDlgLogic&) = delete;

    // The dialog's set-up: tuner, countries, channels.txt, the country, input type and autotune.
    void OnInitDialog();
    // Moves what was queued into the channel list, the map and the status text; message boxes
    // wait in TakeBoxes.
    void DrainPosted();
    std::vector<std::string> TakeBoxes();

    // Handlers.
    void OnSelectChannel(int row);
    // Whether a double click on the row shows the fine-tune dialog (then it is also a selection).
    bool CanFineTune(int row) const;
    RenameResult Rename(int row, const std::string& name);
    void Remove(int row);
    void OnInputType(int type);
    void SelectCountry(int row) { m_countryRow = row; }
    void SetAutotune(bool on) { m_autotune = on; }
    void StartScan();
    void StopScan() { m_stopRequested = true; }
    // The 200 ms timer; true when it ended a scan.
    bool OnTimer();
    // Writes channels.txt and has the node read it; false (nothing written) during a scan.
    bool Save();
    bool CanClose() const { return !m_scanning; }
    // Closing as Cancel from outside: the scan stops and its thread is joined, nothing is saved.
    void Shutdown();

    // The state the widgets show.
    const std::vector<std::string>& CountryList() const { return m_countryList; }
    int CountryRow() const { return m_countryRow; }
    const std::vector<std::string>& ChannelList() const { return m_list; }
    int ChannelRow() const { return m_listRow; }
    int InputType() const { return m_inputType; }
    bool Autotune() const { return m_autotune; }
    const std::string& StatusText() const { return m_status; }
    bool Scanning() const { return m_scanning; }
    bool HasTuner() const { return m_tuner != nullptr; }
    const ChannelMap& Channels() const { return m_channels; }
    int SelectedChannel() const { return m_selectedChannel; }
    int SelectedIndex() const { return m_selectedIndex; }
    const std::string& SelectedName() const { return m_selectedName; }
    CFineTuneLogic& FineTune() { return m_fineTune; }
    // Wait after tuning a channel during a scan, in ms.
    void SetSettleTime(int ms) { m_settleTime = ms; }

    // Windows' sorted list order: case-insensitive, ties broken by the exact text.
    static bool ListLess(const std::string& a, const std::string& b);

private:
    struct Posted {
        enum Kind { Name, Status, Box } kind = Name;
        std::string text;
        bool hasEntry = false;
        TunerChannel entry;
    };

    void Post(Posted posted);
    void Scan(std::shared_ptr<ICaptureTuner> tuner, int countryCode, bool autotune, int inputType, int settleMs);
    void AddToList(const std::string& name);
    int SelectedCountryCode() const;

    DSTunerAnalogDevice& m_node;
    std::function<void()> m_notify;
    std::shared_ptr<ICaptureTuner> m_tuner;
    int m_inputType = 0;
    int m_settleTime = 100;
    bool m_autotune = false;
    ChannelMap m_channels;
    bool m_channelFileRefused = false;  // channels.txt is there but was not read
    CountryMap m_countries;
    std::vector<std::string> m_countryList;  // list 1079
    int m_countryRow = -1;
    std::vector<std::string> m_list;  // list 1069
    int m_listRow = -1;
    std::string m_status;
    CFineTuneLogic m_fineTune{&m_channels};

    int m_selectedChannel = -1;
    int m_selectedIndex = -1;
    std::string m_selectedName;

    std::thread m_scanThread;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_scanFinished{false};
    bool m_scanning = false;

    std::mutex m_postMutex;
    std::vector<Posted> m_posted;
    std::vector<std::string> m_boxes;
};
