/*
 * Runs the channel list, the scan and saving behind the tuner dialog. The scan thread gets its
 * settings as copied arguments and hands names, status texts and boxes over through Post;
 * DrainPosted then puts them into the map, the sorted list and the status on the dialog thread.
 * m_scanning belongs to the dialog thread and stays true until the scan thread is joined, while
 * two atomic flags carry the stop request and the end of the scan between the threads. Removing or
 * renaming a channel leaves its old name in the map with channel -1.
 */
#include "app/gui/dialogs/logic/CTunerDlgLogic.h"

#include "engine/base/Clock.h"
#include "engine/core/MainPrintf.h"
#include "sources/DSTunerAnalogDevice.h"
#include "sources/capture/ICaptureTuner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {
constexpr const char* kNoCountry = "You must select a country first.";
}  // namespace

CTunerDlgLogic::CTunerDlgLogic(DSTunerAnalogDevice& node, std::function<void()> notify)
    : m_node(node), m_notify(std::move(notify)) {}

CTunerDlgLogic::~CTunerDlgLogic() { Shutdown(); }

bool CTunerDlgLogic::ListLess(const std::string& a, const std::string& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // The cast keeps tolower defined for bytes above 127, which are negative where char is
        // signed.
        int x = std::tolower(static_cast<unsigned char>(a[i]));
        int y = std::tolower(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y;
    }
    // A name that begins another comes first, as "Channel 1" before "Channel 10". For "ABC" and
    // "abc" the exact text decides, so two different names never count as equal.
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

void CTunerDlgLogic::OnInitDialog() {
    m_tuner = m_node.GetTuner();
    m_fineTune.Attach(m_tuner, m_settleTime);

    m_countries.clear();
    m_countryList.clear();
    ReadCountryFile(TunerFilesFolder() + kCountryFileName, m_countries);
    for (const auto& [name, country] : m_countries) m_countryList.push_back(name);
    std::sort(m_countryList.begin(), m_countryList.end(), ListLess);

    ChannelSettings settings;  // country code 1, autotune off, input type 0
    m_channels.clear();
    const std::string channelFile = TunerFilesFolder() + kChannelFileName;
    bool read = ReadChannelFile(channelFile, m_channels, settings);
    // A list that is there but was refused (too large, no regular file) must not be replaced by
    // the empty one the dialog starts with.
    struct stat st {};
    // lstat looks at the name itself, so a link with a missing target also counts as there. A file
    // that is simply absent leaves the flag false, and Save may then write one.
    m_channelFileRefused = !read && ::lstat(channelFile.c_str(), &st) == 0;
    m_selectedChannel = settings.channelIndex;
    if (read) {
        // The entries are in the map already, so only the names are queued; the list fills at the
        // next DrainPosted.
        for (const auto& [name, entry] : m_channels) Post({Posted::Name, name, false, {}});
        m_node.ApplySettings(settings);
    }

    // The first row stands when no channel file was read or no country has its code.
    m_countryRow = m_countryList.empty() ? -1 : 0;
    if (read)
        for (size_t row = 0; row < m_countryList.size(); ++row)
            if (m_countries[m_countryList[row]].code == settings.countryCode) {
                m_countryRow = static_cast<int>(row);
                break;
            }
    m_inputType = settings.inputType == 0 ? 0 : 1;
    m_autotune = settings.autotune;
}

void CTunerDlgLogic::Post(Posted posted) {
    {
        std::lock_guard<std::mutex> lock(m_postMutex);
        m_posted.push_back(std::move(posted));
    }
    // The lock is released by now, so a notify that comes back to the queue does not block on it.
    if (m_notify) m_notify();
}

void CTunerDlgLogic::DrainPosted() {
    std::vector<Posted> posted;
    {
        std::lock_guard<std::mutex> lock(m_postMutex);
        // The swap keeps the lock short: the scan thread can go on posting while these entries are
        // handled in their order.
        posted.swap(m_posted);
    }
    for (Posted& p : posted) {
        switch (p.kind) {
        case Posted::Name:
            if (p.hasEntry) m_channels[p.text] = p.entry;
            AddToList(p.text);
            break;
        case Posted::Status:
            m_status = std::move(p.text);
            break;
        case Posted::Box:
            m_boxes.push_back(std::move(p.text));
            break;
        }
    }
}

std::vector<std::string> CTunerDlgLogic::TakeBoxes() {
    std::vector<std::string> boxes;
    boxes.swap(m_boxes);
    return boxes;
}

void CTunerDlgLogic::AddToList(const std::string& name) {
    auto at = std::upper_bound(m_list.begin(), m_list.end(), name, ListLess);
    int row = static_cast<int>(at - m_list.begin());
    m_list.insert(at, name);
    // A name inserted at or above the selected row pushes that row down, so the index follows:
    // with row 2 selected, an insert at row 1 makes it 3. With no selection, -1 stays as it is.
    if (m_listRow >= row) ++m_listRow;
}

void CTunerDlgLogic::OnSelectChannel(int row) {
    if (!m_tuner || row < 0 || row >= static_cast<int>(m_list.size())) return;
    m_listRow = row;
    const std::string name = m_list[static_cast<size_t>(row)];
    TunerChannel& entry = m_channels[name];
    // An entry without a frequency is tuned by its channel number. This has to come before
    // SelectChannel, which then takes the tuner's current frequency for the entry.
    if (entry.tunedFrequency < 1) m_tuner->PutChannel(entry.channel, -1, -1);
    m_fineTune.SelectChannel(name);
    m_selectedChannel = entry.channel;
    m_selectedIndex = entry.index;
    m_selectedName = name;
}

bool CTunerDlgLogic::CanFineTune(int row) const {
    if (row < 0 || row >= static_cast<int>(m_list.size())) return false;
    auto it = m_channels.find(m_list[static_cast<size_t>(row)]);
    return it != m_channels.end() && it->second.channel >= 0;
}

CTunerDlgLogic::RenameResult CTunerDlgLogic::Rename(int row, const std::string& name) {
    if (row < 0 || row >= static_cast<int>(m_list.size())) return RenameResult::Unchanged;
    const std::string old = m_list[static_cast<size_t>(row)];
    if (name.empty() || name == old) return RenameResult::Unchanged;
    // A double quote would end the name early in channels.txt; the name of another live entry
    // would overwrite that channel.
    if (name.find('"') != std::string::npos) return RenameResult::Refused;
    // A name left behind by Remove or an earlier rename has channel -1 and may be taken again.
    auto existing = m_channels.find(name);
    if (existing != m_channels.end() && existing->second.channel >= 0) return RenameResult::Refused;

    m_list[static_cast<size_t>(row)] = name;
    TunerChannel copy = m_channels[old];
    m_channels[name] = copy;
    TunerChannel& gone = m_channels[old];
    gone.channel = -1;
    gone.index = -1;
    m_listRow = row;
    // The entry being tuned goes on under its new name, so fine tuning is not lost.
    if (m_selectedName == old) m_selectedName = name;
    m_fineTune.FollowRename(old, name);
    return RenameResult::Renamed;
}

void CTunerDlgLogic::Remove(int row) {
    if (row < 0 || row >= static_cast<int>(m_list.size())) return;
    TunerChannel& entry = m_channels[m_list[static_cast<size_t>(row)]];
    // The entry is marked rather than erased; CanFineTune and Rename test for this -1.
    entry.channel = -1;
    entry.index = -1;
    m_list.erase(m_list.begin() + row);
    m_listRow = -1;
}

void CTunerDlgLogic::OnInputType(int type) {
    if (!m_tuner) return;
    m_inputType = type == 0 ? 0 : 1;
    m_tuner->PutInputType(0, m_inputType);
}

// Gives -1 when no valid row is selected, which Scan answers with a message box instead of
// scanning.
int CTunerDlgLogic::SelectedCountryCode() const {
    if (m_countryRow < 0 || m_countryRow >= static_cast<int>(m_countryList.size())) return -1;
    auto it = m_countries.find(m_countryList[static_cast<size_t>(m_countryRow)]);
    return it == m_countries.end() ? -1 : it->second.code;
}

void CTunerDlgLogic::StartScan() {
    // Until OnTimer or Shutdown has joined the old thread, assigning a new one to m_scanThread
    // would terminate the program.
    if (m_scanning) return;
    m_list.clear();
    m_listRow = -1;
    m_channels.clear();
    m_selectedIndex = -1;
    m_selectedName.clear();
    // Both flags are reset before the thread starts: a stop request left over would end its loop
    // before the first channel.
    m_stopRequested = false;
    m_scanFinished = false;
    // What the thread needs is read here: the widgets belong to this thread.
    m_scanThread =
        std::thread(&CTunerDlgLogic::Scan, this, m_tuner, SelectedCountryCode(), m_autotune, m_inputType, m_settleTime);
    m_scanning = true;
}

void CTunerDlgLogic::Scan(std::shared_ptr<ICaptureTuner> tuner, int countryCode, bool autotune, int inputType,
                          int settleMs) {
    if (countryCode < 0) {
        // Ends like every scan, so that the timer restores the dialog and forgets this thread.
        Post({Posted::Box, kNoCountry, false, {}});
        m_scanFinished = true;
        if (m_notify) m_notify();
        return;
    }
    ChannelSettings settings;
    settings.countryCode = countryCode;
    settings.inputType = inputType;
    m_node.ApplySettings(settings);
    // This range is empty, so without a tuner the loop below never runs and never calls through
    // the null pointer.
    int minChannel = 0, maxChannel = -1;
    if (tuner) tuner->ChannelMinMax(minChannel, maxChannel);
    int found = 1;
    // The stop request is looked at once per channel, so a stop takes effect after the current
    // channel's tuning and wait.
    for (int c = minChannel; c <= maxChannel && !m_stopRequested; ++c) {
        char text[64];
        std::snprintf(text, sizeof text, "Scanning %ld/%ld (%d)", static_cast<long>(c), static_cast<long>(maxChannel),
                      countryCode);
        Post({Posted::Status, text, false, {}});
        int present = 0;
        if (!autotune) {
            tuner->PutChannel(c, -1, -1);
            CClock::Get().SleepMicros(static_cast<int64_t>(settleMs) * 1000);
            tuner->SignalPresent(present);
        } else {
            tuner->AutoTune(c, present);
        }
        if (present != 0) {
            char name[32];
            std::snprintf(name, sizeof name, "Channel %ld", static_cast<long>(c));
            TunerChannel entry;
            // The index counts the channels found, from 1: if only channels 3 and 7 have a signal,
            // they get 1 and 2.
            entry.index = found++;
            entry.channel = c;
            Post({Posted::Name, name, true, entry});
        }
    }
    m_scanFinished = true;
    if (m_notify) m_notify();
}

bool CTunerDlgLogic::OnTimer() {
    // A requested stop passes without m_scanFinished, as the join below waits for the thread
    // anyway.
    if (!m_scanning || (!m_stopRequested && !m_scanFinished)) return false;
    m_stopRequested = true;
    // The thread ends first: it may still tune, and every name it found must be in the list
    // before the first entry is chosen.
    if (m_scanThread.joinable()) m_scanThread.join();
    DrainPosted();
    if (m_tuner) m_tuner->StoreAutoTune();
    if (!m_list.empty()) OnSelectChannel(0);
    m_scanFinished = false;
    m_stopRequested = false;
    m_scanning = false;
    return true;
}

bool CTunerDlgLogic::Save() {
    if (m_scanning) return false;
    if (m_channelFileRefused) {
        MainPrintf("channels.txt not saved: the file there could not be read, and saving would replace it\n");
        return false;
    }
    ChannelSettings settings;
    settings.countryCode = SelectedCountryCode();
    settings.autotune = m_autotune;
    settings.inputType = m_inputType;
    settings.channelIndex = m_selectedChannel;
    WriteChannelFile(TunerFilesFolder() + kChannelFileName, m_channels, settings);
    // The node reads the file again, so this has to follow the write.
    m_node.ReloadChannels();
    return true;
}

void CTunerDlgLogic::Shutdown() {
    m_stopRequested = true;
    // The join comes before the queue is cleared, since a running scan could still post. It also
    // keeps the thread from outliving the members it uses when the destructor calls this; a second
    // call finds nothing to join.
    if (m_scanThread.joinable()) m_scanThread.join();
    {
        std::lock_guard<std::mutex> lock(m_postMutex);
        m_posted.clear();
    }
    m_scanning = false;
    m_scanFinished = false;
}
