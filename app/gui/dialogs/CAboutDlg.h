#pragma once
#include <QDialog>

// The about box: icon, version line, OK.
class CAboutDlg : public QDialog {
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};
