#pragma once
#include "app/gui/dialogs/logic/CCaptureDeviceSelectTable.h"

#include <QDialog>
#include <QString>

#include <functional>

class QCheckBox;
class QLineEdit;
class QListWidget;

// "Select Capture Source": the special sources and every capture device in one list; a
// device's input is picked in the small item dialog. Its choice is kept only in its fields.
class CDSCaptureDeviceSelectDlg : public QDialog {
public:
    // Shows an open-file dialog with the filter; the chosen path, or an empty text on Cancel.
    using FileChooser = std::function<QString(QWidget* parent, const QString& filter)>;
    using ItemPicker = std::function<int(QWidget* parent, const std::vector<std::string>& items)>;

    explicit CDSCaptureDeviceSelectDlg(QWidget* parent = nullptr);

    void SetFileChooser(FileChooser chooser) { m_chooseFile = std::move(chooser); }
    void SetItemPicker(ItemPicker picker) { m_pickItem = std::move(picker); }
    const CCaptureDeviceSelectTable& Table() const { return m_table; }

    void accept() override;

private:
    void OnSelectionChanged();
    // The fields into the controls.
    void ShowFields();

    CCaptureDeviceSelectTable m_table;
    FileChooser m_chooseFile;
    ItemPicker m_pickItem;
    QLineEdit* m_videoSource = nullptr;   // 1027
    QLineEdit* m_audioSource = nullptr;   // 1028
    QCheckBox* m_videoEnabled = nullptr;  // 1029
    QCheckBox* m_audioEnabled = nullptr;  // 1030
    QListWidget* m_sourceList = nullptr;  // 1031
    QLineEdit* m_audioPin = nullptr;      // 1033
    QLineEdit* m_file = nullptr;          // 1035
};
