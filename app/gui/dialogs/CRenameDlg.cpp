/*
 * Keeps m_name in step with a line edit, cut to one line and kMaxNameLength characters at each
 * change. It follows the typing even if the dialog is then cancelled, so a caller has to check the
 * result code before using Name().
 */
#include "app/gui/dialogs/CRenameDlg.h"

#include "app/gui/dialogs/GuiControls.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

CRenameDlg::CRenameDlg(const std::string& name, QWidget* parent) : QDialog(parent), m_name(name) {
    SetControlId(this, 1078);
    setWindowTitle(QStringLiteral("Rename Channel"));
    auto* layout = new QGridLayout(this);
    layout->addWidget(SetControlId(new QLabel(QStringLiteral("Channel Name:"), this), 1074), 0, 0);
    m_edit = SetControlId(new QLineEdit(this), 1073);
    // Filled before textChanged is connected, so the given name stays uncut until the user edits
    // it.
    m_edit->setText(QString::fromStdString(m_name));
    m_edit->setMinimumWidth(200);
    layout->addWidget(m_edit, 0, 1);
    auto* ok = SetControlId(new QPushButton(QStringLiteral("OK"), this), 1);
    ok->setDefault(true);
    layout->addWidget(ok, 0, 2);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_edit, &QLineEdit::textChanged, this, [this](const QString& text) { OnChangeName(text); });
    m_edit->setFocus();
}

void CRenameDlg::OnChangeName(const QString& text) {
    // The first line only, as the edit of one line keeps it.
    QString line = text.section(QLatin1Char('\n'), 0, 0).section(QLatin1Char('\r'), 0, 0);
    // The limit counts UTF-16 units, not bytes: 49 letters "é" become 98 bytes in UTF-8.
    m_name = line.left(kMaxNameLength).toStdString();
}
