/*
 * Asks whether to exit and reports the answer as the dialog's result: OK accepts, Cancel rejects,
 * and nothing here closes the program itself.
 */
#include "app/gui/CConfirmExitDlg.h"

#include "app/gui/GuiControls.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

CConfirmExitDlg::CConfirmExitDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint) {
    SetControlId(this, 138);
    setWindowTitle(QString());
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Are you sure you want to exit?"), this));
    auto* buttons = new QHBoxLayout;
    auto* ok = SetControlId(new QPushButton(QStringLiteral("OK"), this), 1);
    auto* cancel = SetControlId(new QPushButton(QStringLiteral("Cancel"), this), 2);
    // Enter presses OK unless another push button has the focus; setFocus below gives OK the
    // keyboard from the start.
    ok->setDefault(true);
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    ok->setFocus();
}
