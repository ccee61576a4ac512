#include "app/gui/dialogs/CConfirmExitDlg.h"

#include "app/gui/dialogs/GuiControls.h"
#include "app/gui/dialogs/DialogButtons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

// A framed dialog with an empty caption: Qt::CustomizeWindowHint without a title hint asks the
// window manager for no decoration at all, and the box then melts into the window behind it.
CConfirmExitDlg::CConfirmExitDlg(QWidget* parent) : QDialog(parent, Qt::Dialog) {
    SetControlId(this, 138);
    setWindowTitle(QString());
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Are you sure you want to exit?"), this));
    auto [ok, cancel] = AddOkCancelRow(this, layout);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    ok->setFocus();
}

void CConfirmExitDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    raise();
    activateWindow();
}
