#pragma once
#include "app/gui/dialogs/logic/CCaptureSourceChoice.h"

#include <string>
#include <vector>

// The state and rules of the input-source dialog, apart from its widgets: which kind radio is
// checked, what is enabled, the device and pin lists with their selections, and the choice that
// OK hands back. The dialog forwards every user action here and shows the result.
class CCaptureSourceSelectModel {
public:
    enum Radio { RADIO_TEST = 1106, RADIO_FILE = 1005, RADIO_CAPTURE = 1006 };

    // A drop-down list: its entries and the selected one (-1: none).
    struct DropDown {
        std::vector<std::string> items;
        int selected = -1;
        std::string SelectedText() const;
    };

    explicit CCaptureSourceSelectModel(CCaptureSourceChoice choice);

    // The dialog's opening: the kind picks the radio and runs its handler, then the fields fill
    // the controls.
    void OnInitDialog();

    void OnTestSource();
    void OnFile();
    void OnCaptureDevice();
    void OnVideoCheck(bool checked);
    void OnAudioCheck(bool checked);
    void OnVideoDeviceSelected(int index);
    void OnVideoInputSelected(int index);
    void OnAudioDeviceSelected(int index);
    void OnAudioPinSelected(int index);
    void SetFilePath(const std::string& path) { m_filePath = path; }

    // OK: the choice as the controls show it.
    CCaptureSourceChoice OnOk() const;

    Radio CheckedRadio() const { return m_radio; }
    const std::string& Kind() const { return m_kind; }
    const std::string& FilePath() const { return m_filePath; }
    bool FileEnabled() const { return m_radio == RADIO_FILE; }
    // The "Video" and "Audio" check boxes and both "Pin" labels.
    bool DeviceChoiceEnabled() const { return m_deviceChoiceEnabled; }
    bool VideoListsEnabled() const { return m_videoChecked && m_radio == RADIO_CAPTURE; }
    bool AudioListsEnabled() const { return m_audioChecked && m_radio == RADIO_CAPTURE; }
    bool VideoChecked() const { return m_videoChecked; }
    bool AudioChecked() const { return m_audioChecked; }
    const DropDown& VideoDevices() const { return m_videoDevices; }
    const DropDown& VideoInputs() const { return m_videoInputs; }
    const DropDown& AudioDevices() const { return m_audioDevices; }
    const DropDown& AudioPins() const { return m_audioPins; }

    // The drop-down list's search: the first entry that begins with text, in any case; -1 when
    // none does.
    static int FindPrefix(const std::vector<std::string>& items, const std::string& text);

private:
    void EnableDeviceChoice(bool enable);
    void ListVideoDevices();
    void ListAudioDevices();
    // Selects the entry found for text; a text that matches nothing keeps the selection.
    static void SelectPrefix(DropDown& list, const std::string& text);

    CCaptureSourceChoice m_fields;
    Radio m_radio = RADIO_TEST;
    std::string m_kind;
    std::string m_filePath;
    bool m_deviceChoiceEnabled = false;
    bool m_videoChecked = false;
    bool m_audioChecked = false;
    DropDown m_videoDevices;
    DropDown m_videoInputs;
    DropDown m_audioDevices;
    DropDown m_audioPins;
};
