#pragma once
#include <QDialog>

// The question asked before the main window closes; only OK lets it close. Enter is OK.
class CConfirmExitDlg : public QDialog {
public:
    explicit CConfirmExitDlg(QWidget* parent = nullptr);
};
