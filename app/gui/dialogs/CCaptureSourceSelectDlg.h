#pragma once
#include "app/gui/dialogs/logic/CCaptureSourceChoice.h"
#include "app/gui/dialogs/logic/CCaptureSourceSelectModel.h"

#include <QDialog>
#include <QString>

#include <functional>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

// "Select Input Source": the test source, a media file or playlist, or a capture device pair.
// It reads and writes no file itself; EditSourcesFile is the main window's use of it.
class CCaptureSourceSelectDlg : public QDialog {
public:
    // Shows an open-file dialog with the filter; the chosen path, or an empty text on Cancel.
    using FileChooser = std::function<QString(QWidget* parent, const QString& filter)>;

    explicit CCaptureSourceSelectDlg(const CCaptureSourceChoice& choice, QWidget* parent = nullptr);

    void SetFileChooser(FileChooser chooser) { m_chooseFile = std::move(chooser); }
    // The choice after OK.
    const CCaptureSourceChoice& Choice() const { return m_choice; }
    const CCaptureSourceSelectModel& Model() const { return m_model; }

    // Opens the dialog on the choice stored in sourcesFile and stores the new one after OK;
    // lines about what could not be stored go to print. Nothing happens when the file cannot
    // be read.
    static void EditSourcesFile(QWidget* parent, const std::string& sourcesFile,
                                const std::function<void(const std::string&)>& print);

    void accept() override;

private:
    void BuildControls();
    // Shows the model's state; the widgets' own signals are blocked meanwhile.
    void ShowModel();
    void OnBrowse();

    CCaptureSourceSelectModel m_model;
    CCaptureSourceChoice m_choice;
    FileChooser m_chooseFile;
    QRadioButton* m_test = nullptr;       // 1106
    QRadioButton* m_file = nullptr;       // 1005
    QRadioButton* m_capture = nullptr;    // 1006
    QLineEdit* m_path = nullptr;          // 1094
    QPushButton* m_browse = nullptr;      // 1103
    QCheckBox* m_video = nullptr;         // 1018
    QComboBox* m_videoDevices = nullptr;  // 1107
    QComboBox* m_videoInputs = nullptr;   // 1108
    QLabel* m_videoPinLabel = nullptr;    // 1112
    QCheckBox* m_audio = nullptr;         // 1017
    QComboBox* m_audioDevices = nullptr;  // 1109
    QComboBox* m_audioPins = nullptr;     // 1110
    QLabel* m_audioPinLabel = nullptr;    // 1111
};
