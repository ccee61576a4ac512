#pragma once
#include <QString>

class QBoxLayout;
class QPushButton;
class QWidget;

struct DialogButtons {
    QPushButton* ok;
    QPushButton* cancel;
};

// The row most dialogs end with: the default button (id 1) and "Cancel" (id 2), on the right.
// The caller connects them.
DialogButtons AddOkCancelRow(QWidget* dialog, QBoxLayout* layout, const QString& okText = QStringLiteral("OK"));
