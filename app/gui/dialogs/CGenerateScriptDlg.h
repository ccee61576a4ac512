#pragma once
#include <QDialog>

// The "generate" form: profile types on tabs and the feed's video and audio settings. It only
// presents them; nothing is stored or run.
class CGenerateScriptDlg : public QDialog {
public:
    explicit CGenerateScriptDlg(QWidget* parent = nullptr);
};
