#pragma once
#include "app/gui/dialogs/CRenameDlg.h"
#include "app/gui/dialogs/logic/CTunerDlgLogic.h"

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <memory>

class CFineTuneDlg;
class DSTunerAnalogDevice;
class QAbstractButton;
class QCheckBox;
class QLabel;
class QListWidget;
class QPushButton;
class QRadioButton;

// "Tuner Settings": country, input type, channel scan, renaming, removing and fine tuning of
// the channels of a tuner node, saved to channels.txt. The widgets over CTunerDlgLogic; the scan
// thread's findings reach them by queued calls. Non-modal toward the main window.
class CTunerDlg : public QDialog {
public:
    explicit CTunerDlg(DSTunerAnalogDevice& node, QWidget* parent = nullptr);
    ~CTunerDlg() override;

    // Closes the dialog as Cancel whatever it is doing: a scan stops, nothing is saved.
    void CloseAsCancel();

    CTunerDlgLogic& Logic() { return *m_logic; }
    CFineTuneDlg* FineTuneDialog() { return m_fineTune; }
    // The message box shown last, while it is open; the rename dialog while it is open.
    QMessageBox* OpenBox() const { return m_box.data(); }
    CRenameDlg* RenameDialog() const { return m_rename.data(); }
    QTimer& ScanTimer() { return m_timer; }

protected:
    void reject() override;

private:
    void BuildControls();
    void Refresh();
    void ShowBox(const std::string& text);
    void OnDrain();
    void OnSelectChannel(int row);
    void OnDoubleClick(int row);
    void OnRename();
    void OnRemove();
    void OnStartScan();
    void OnTimer();
    void OnSave();

    std::unique_ptr<CTunerDlgLogic> m_logic;
    CFineTuneDlg* m_fineTune = nullptr;
    QTimer m_timer;  // 37
    QPointer<QMessageBox> m_box;
    QPointer<CRenameDlg> m_rename;

    QListWidget* m_channels = nullptr;      // 1069
    QListWidget* m_countries = nullptr;     // 1079
    QLabel* m_status = nullptr;             // 1070
    QPushButton* m_save = nullptr;          // 1
    QPushButton* m_cancel = nullptr;        // 2
    QPushButton* m_renameButton = nullptr;  // 1071
    QPushButton* m_remove = nullptr;        // 1072
    QPushButton* m_start = nullptr;         // 1065
    QPushButton* m_stop = nullptr;          // 1085
    QCheckBox* m_autotune = nullptr;        // 1080
    QRadioButton* m_cable = nullptr;        // 1081
    QRadioButton* m_antenna = nullptr;      // 1082
};
