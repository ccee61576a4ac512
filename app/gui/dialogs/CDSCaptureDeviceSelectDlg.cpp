/*
 * Shows a list of capture sources above the fields of the chosen one, with m_table holding the
 * values. Selecting a row runs OnSelectionChanged, which gives m_table the row and two callbacks
 * for asking the user for an item or a file; ShowFields then copies the table into the widgets. On
 * OK, accept copies the editable fields back, so m_table holds the result once the dialog has
 * closed.
 */
#include "app/gui/dialogs/CDSCaptureDeviceSelectDlg.h"

#include "app/gui/dialogs/CSelectItemDialog.h"
#include "app/gui/dialogs/GuiControls.h"
#include "app/gui/dialogs/ChooseExistingFile.h"
#include "app/gui/dialogs/DialogButtons.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace {
const char* const kFileFilter = "Avi file (*.avi);;Mpeg file (*.mpg);;All Files (*)";

QString CaptureFileChooser(QWidget* parent, const QString& filter) {
    return ChooseExistingFile(parent, filter, QStringLiteral("captureFileChooser"));
}
}  // namespace

CDSCaptureDeviceSelectDlg::CDSCaptureDeviceSelectDlg(QWidget* parent)
    : QDialog(parent), m_chooseFile(&CaptureFileChooser), m_pickItem(&CSelectItemDialog::Pick) {
    SetControlId(this, 131);
    setWindowTitle(QStringLiteral("Select Capture Source"));
    auto* layout = new QVBoxLayout(this);
    m_sourceList = SetControlId(new QListWidget(this), 1031);
    m_sourceList->setMinimumWidth(280);
    layout->addWidget(m_sourceList);

    auto* fields = new QGridLayout;
    m_videoSource = SetControlId(new QLineEdit(this), 1027);
    m_audioSource = SetControlId(new QLineEdit(this), 1028);
    m_videoEnabled = SetControlId(new QCheckBox(this), 1029);
    m_audioEnabled = SetControlId(new QCheckBox(this), 1030);
    m_audioPin = SetControlId(new QLineEdit(this), 1033);
    // This field and the file below are for display: ShowFields fills them from m_table and the
    // user cannot type in them.
    m_audioPin->setEnabled(false);
    m_file = SetControlId(new QLineEdit(this), 1035);
    m_file->setEnabled(false);
    fields->addWidget(new QLabel(QStringLiteral("Video"), this), 0, 0);
    fields->addWidget(m_videoSource, 0, 1);
    fields->addWidget(m_videoEnabled, 0, 2);
    fields->addWidget(new QLabel(QStringLiteral("Audio"), this), 1, 0);
    fields->addWidget(m_audioSource, 1, 1);
    fields->addWidget(m_audioEnabled, 1, 2);
    fields->addWidget(new QLabel(QStringLiteral("Audio Pin"), this), 2, 0);
    fields->addWidget(m_audioPin, 2, 1);
    fields->addWidget(new QLabel(QStringLiteral("File"), this), 3, 0);
    fields->addWidget(m_file, 3, 1);
    layout->addLayout(fields);

    auto [ok, cancel] = AddOkCancelRow(this, layout);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    m_table.OnInitDialog();
    for (const std::string& item : m_table.Items()) m_sourceList->addItem(QString::fromStdString(item));
    ShowFields();
    // Connected last, after the list and fields are filled, so that OnSelectionChanged, which can
    // open a picker, answers only later selections.
    connect(m_sourceList, &QListWidget::itemSelectionChanged, this, [this] { OnSelectionChanged(); });
}

void CDSCaptureDeviceSelectDlg::OnSelectionChanged() {
    const QList<QListWidgetItem*> selected = m_sourceList->selectedItems();
    // No selection becomes -1; otherwise the row is the item's position in m_table.Items(),
    // because the constructor added them in that order.
    const int position = selected.isEmpty() ? -1 : m_sourceList->row(selected.first());
    m_table.OnSelect(
        position, [this](const std::vector<std::string>& items) { return m_pickItem ? m_pickItem(this, items) : -1; },
        [this](std::string& path) {
            // Without a chooser the text stays empty and counts as a cancel: false is returned and
            // path keeps its value.
            QString chosen = m_chooseFile ? m_chooseFile(this, QString::fromLatin1(kFileFilter)) : QString();
            if (chosen.isEmpty()) return false;
            path = chosen.toStdString();
            return true;
        });
    // Runs whether or not a picker was cancelled, so the fields match whatever m_table now holds.
    ShowFields();
}

void CDSCaptureDeviceSelectDlg::ShowFields() {
    m_videoSource->setText(QString::fromStdString(m_table.videoSource));
    m_audioSource->setText(QString::fromStdString(m_table.audioSource));
    m_videoEnabled->setChecked(m_table.videoEnabled);
    m_audioEnabled->setChecked(m_table.audioEnabled);
    m_audioPin->setText(QString::fromStdString(m_table.audioPin));
    m_file->setText(QString::fromStdString(m_table.file));
}

void CDSCaptureDeviceSelectDlg::accept() {
    // The audio pin and file are not copied: their edits are disabled, so m_table still has the
    // values shown.
    m_table.videoSource = m_videoSource->text().toStdString();
    m_table.audioSource = m_audioSource->text().toStdString();
    m_table.videoEnabled = m_videoEnabled->isChecked();
    m_table.audioEnabled = m_audioEnabled->isChecked();
    QDialog::accept();
}
