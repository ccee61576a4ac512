/*
 * Appends a button row to the caller's layout; the leading stretch pushes both buttons right. The
 * dialog is their parent and deletes them, so the returned pointers don't outlive it.
 */
#include "app/gui/dialogs/DialogButtons.h"

#include "app/gui/dialogs/GuiControls.h"

#include <QBoxLayout>
#include <QHBoxLayout>
#include <QPushButton>

DialogButtons AddOkCancelRow(QWidget* dialog, QBoxLayout* layout, const QString& okText) {
    auto* buttons = new QHBoxLayout;
    auto* ok = SetControlId(new QPushButton(okText, dialog), 1);
    auto* cancel = SetControlId(new QPushButton(QStringLiteral("Cancel"), dialog), 2);
    ok->setDefault(true);
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    return {ok, cancel};
}
