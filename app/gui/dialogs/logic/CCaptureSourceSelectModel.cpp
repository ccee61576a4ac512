/*
 * Holds the state of the input-source dialog without any widgets: the kind of source, the two
 * check marks and four drop-downs. Choosing a device refills the list of its inputs or pins, so a
 * device has to be selected before its pin. m_fields keeps the choice the dialog was opened with
 * and is only read; OnOk builds the result from the current state.
 */
#include "app/gui/dialogs/logic/CCaptureSourceSelectModel.h"

#include "app/gui/dialogs/logic/CCaptureDeviceLists.h"
#include "sources/capture/CaptureTypes.h"

#include <QString>

#include <utility>

namespace {
// Selects the first item, or -1 for an empty list, so selected fits the new items.
void Fill(CCaptureSourceSelectModel::DropDown& list, std::vector<std::string> items) {
    list.items = std::move(items);
    list.selected = list.items.empty() ? -1 : 0;
}
}  // namespace

std::string CCaptureSourceSelectModel::DropDown::SelectedText() const {
    if (selected < 0 || selected >= static_cast<int>(items.size())) return {};
    return items[static_cast<size_t>(selected)];
}

// m_kind reads m_fields because choice has been moved from; this needs m_fields to be declared
// before m_kind.
CCaptureSourceSelectModel::CCaptureSourceSelectModel(CCaptureSourceChoice choice)
    : m_fields(std::move(choice)), m_kind(m_fields.kind) {}

// A kind other than "file" or "cap" becomes "test". The check marks are set last and list no
// devices: outside "cap" the drop-downs aren't filled here even when a mark is set.
void CCaptureSourceSelectModel::OnInitDialog() {
    if (m_kind == "file")
        OnFile();
    else if (m_kind == "cap")
        OnCaptureDevice();
    else
        OnTestSource();
    m_filePath = m_fields.file;
    m_videoChecked = m_fields.video;
    m_audioChecked = m_fields.audio;
}

void CCaptureSourceSelectModel::OnTestSource() {
    m_radio = RADIO_TEST;
    m_kind = "test";
    EnableDeviceChoice(false);
}

void CCaptureSourceSelectModel::OnFile() {
    m_radio = RADIO_FILE;
    m_kind = "file";
    EnableDeviceChoice(false);
}

// Goes back to the opening choice on each call. The check mark is set before listing, because
// ListVideoDevices and ListAudioDevices return at once without it.
void CCaptureSourceSelectModel::OnCaptureDevice() {
    m_radio = RADIO_CAPTURE;
    m_kind = "cap";
    EnableDeviceChoice(true);
    if (m_fields.video) {
        m_videoChecked = true;
        ListVideoDevices();
        SelectPrefix(m_videoDevices, m_fields.videoDevice);
        // SelectPrefix moves only the index, and the inputs still belong to the first device; they
        // are reloaded here before the pin is looked up among them.
        OnVideoDeviceSelected(m_videoDevices.selected);
        SelectPrefix(m_videoInputs, m_fields.videoPin);
    }
    if (m_fields.audio) {
        m_audioChecked = true;
        ListAudioDevices();
        SelectPrefix(m_audioDevices, m_fields.audioDevice);
        OnAudioDeviceSelected(m_audioDevices.selected);
        SelectPrefix(m_audioPins, m_fields.audioPin);
    }
}

void CCaptureSourceSelectModel::EnableDeviceChoice(bool enable) { m_deviceChoiceEnabled = enable; }

void CCaptureSourceSelectModel::OnVideoCheck(bool checked) {
    m_videoChecked = checked;
    ListVideoDevices();
}

void CCaptureSourceSelectModel::OnAudioCheck(bool checked) {
    m_audioChecked = checked;
    ListAudioDevices();
}

void CCaptureSourceSelectModel::ListVideoDevices() {
    // Unchecking leaves the old list and selection in place; OnOk leaves them out.
    if (!m_videoChecked) return;
    Fill(m_videoDevices, CCaptureDeviceLists::VideoDevices());
    if (m_videoDevices.selected >= 0) OnVideoDeviceSelected(m_videoDevices.selected);
}

void CCaptureSourceSelectModel::ListAudioDevices() {
    if (!m_audioChecked) return;
    Fill(m_audioDevices, CCaptureDeviceLists::AudioDevices());
    if (m_audioDevices.selected >= 0) OnAudioDeviceSelected(m_audioDevices.selected);
}

// An index outside the list becomes -1. The inputs are dropped first, so none of the former device
// remain when there is no device or its inputs can't be read. The row doubles as the device index,
// so the list must keep the order of the enumeration.
void CCaptureSourceSelectModel::OnVideoDeviceSelected(int index) {
    m_videoDevices.selected = index >= 0 && index < static_cast<int>(m_videoDevices.items.size()) ? index : -1;
    m_videoInputs = {};
    if (m_videoDevices.selected < 0) return;
    std::vector<std::string> names;
    CCaptureDeviceLists::VideoInputs(m_videoDevices.selected, names);
    Fill(m_videoInputs, std::move(names));
}

void CCaptureSourceSelectModel::OnAudioDeviceSelected(int index) {
    m_audioDevices.selected = index >= 0 && index < static_cast<int>(m_audioDevices.items.size()) ? index : -1;
    m_audioPins = {};
    if (m_audioDevices.selected < 0) return;
    std::vector<std::string> names;
    CCaptureDeviceLists::AudioPins(m_audioDevices.selected, PIN_ANY, names);
    Fill(m_audioPins, std::move(names));
}

void CCaptureSourceSelectModel::OnVideoInputSelected(int index) {
    m_videoInputs.selected = index >= 0 && index < static_cast<int>(m_videoInputs.items.size()) ? index : -1;
}

void CCaptureSourceSelectModel::OnAudioPinSelected(int index) {
    m_audioPins.selected = index >= 0 && index < static_cast<int>(m_audioPins.items.size()) ? index : -1;
}

// An unchecked medium gives an empty device and pin, whatever its lists still hold. The file path
// is handed back for every kind.
CCaptureSourceChoice CCaptureSourceSelectModel::OnOk() const {
    CCaptureSourceChoice choice;
    choice.kind = m_kind;
    choice.video = m_videoChecked;
    choice.audio = m_audioChecked;
    if (choice.video) {
        choice.videoDevice = m_videoDevices.SelectedText();
        choice.videoPin = m_videoInputs.SelectedText();
    }
    if (choice.audio) {
        choice.audioDevice = m_audioDevices.SelectedText();
        choice.audioPin = m_audioPins.SelectedText();
    }
    choice.file = m_filePath;
    return choice;
}

// Finds the first item that starts with text, ignoring case: "usb cam" gives 1 in "Tuner", "USB
// Camera". An empty text matches the first item.
int CCaptureSourceSelectModel::FindPrefix(const std::vector<std::string>& items, const std::string& text) {
    const QString prefix = QString::fromStdString(text);
    for (size_t i = 0; i < items.size(); ++i)
        if (QString::fromStdString(items[i]).startsWith(prefix, Qt::CaseInsensitive)) return static_cast<int>(i);
    return -1;
}

// Without a match the selection stays as it was, after a fresh fill the first item.
void CCaptureSourceSelectModel::SelectPrefix(DropDown& list, const std::string& text) {
    int found = FindPrefix(list.items, text);
    if (found >= 0) list.selected = found;
}
