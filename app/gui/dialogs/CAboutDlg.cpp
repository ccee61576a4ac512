/*
 * Builds an about box from an icon, a version line and an OK button that closes it through accept.
 */
#include "app/gui/dialogs/CAboutDlg.h"

#include "app/gui/dialogs/AppIcon.h"
#include "app/gui/dialogs/GuiControls.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    SetControlId(this, 100);
    setWindowTitle(QStringLiteral("About ZEL_windows"));
    auto* layout = new QGridLayout(this);
    auto* icon = new QLabel(this);
    icon->setPixmap(AppIconPixmap());
    // Spans two rows and keeps to the top, so the icon is not centred in the height it gets.
    layout->addWidget(icon, 0, 0, 2, 1, Qt::AlignTop);
    layout->addWidget(new QLabel(QStringLiteral("ZEL_windows Version 1.0"), this), 0, 1);
    auto* ok = SetControlId(new QPushButton(QStringLiteral("OK"), this), 1);
    ok->setDefault(true);
    layout->addWidget(ok, 0, 2);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
