#pragma once
#include <QDialog>

// The question asked before the main window closes; only OK lets it close. Enter is OK.
class CConfirmExitDlg : public QDialog {
public:
    explicit CConfirmExitDlg(QWidget* parent = nullptr);

protected:
    // Comes up above every window of the program and takes the keyboard, whichever was active.
    void showEvent(QShowEvent* event) override;
};
