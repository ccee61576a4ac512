/*
 * Builds the whole form in the constructor and wires only OK, Cancel and the two bitrate spin
 * boxes. The controls are children of the dialog or of its group boxes, so Qt frees them with it.
 * Nothing reads them back here: OK and Cancel merely end the dialog with their result code.
 */
#include "app/gui/dialogs/CGenerateScriptDlg.h"

#include "app/gui/dialogs/GuiControls.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabBar>
#include <QVBoxLayout>

namespace {
// An edit with its up-down control, which counts in the edit like a buddy.
QHBoxLayout* EditWithUpDown(QWidget* parent, int editId, int upDownId) {
    // Made without a parent; the addLayout() call of the caller hands it to the group's grid,
    // which then owns it.
    auto* row = new QHBoxLayout;
    auto* edit = SetControlId(new QLineEdit(parent), editId);
    auto* upDown = SetControlId(new QSpinBox(parent), upDownId);
    // QSpinBox stops at 99 by default, too low for the numbers entered here.
    upDown->setRange(0, 100000);
    // Wide enough for its largest value beside the arrows.
    upDown->setMinimumWidth(upDown->sizeHint().width());
    // The copy runs from the spin box to the edit, and only on a change. The edit is therefore
    // empty at first, and stepping from 0 to 1 writes "1" into it. The edit is the context object,
    // so the connection ends with it.
    QObject::connect(upDown, &QSpinBox::valueChanged, edit, [edit](int v) { edit->setText(QString::number(v)); });
    row->addWidget(edit);
    row->addWidget(upDown);
    return row;
}
}  // namespace

CGenerateScriptDlg::CGenerateScriptDlg(QWidget* parent) : QDialog(parent) {
    SetControlId(this, 141);
    setWindowTitle(QStringLiteral("Create New Profile"));
    auto* layout = new QVBoxLayout(this);

    layout->addWidget(new QLabel(QStringLiteral("Available profile types:"), this));
    auto* tabs = SetControlId(new QTabBar(this), 1114);
    for (const char* name : {"KEL single", "KEL triple", "3GP single", "3GP dual"})
        tabs->addTab(QString::fromUtf8(name));
    // A bare tab bar without pages: the fields below are the same whichever profile type is
    // selected.
    layout->addWidget(tabs);

    auto* feed = new QGridLayout;
    feed->addWidget(new QLabel(QStringLiteral("Feedname:"), this), 0, 0);
    feed->addWidget(SetControlId(new QLineEdit(this), 1093), 0, 1);
    feed->addWidget(new QLabel(QStringLiteral("Upload host:"), this), 1, 0);
    feed->addWidget(SetControlId(new QLineEdit(this), 1094), 1, 1);
    feed->addWidget(new QLabel(QStringLiteral("Port:"), this), 2, 0);
    feed->addWidget(SetControlId(new QLineEdit(this), 1095), 2, 1);
    layout->addLayout(feed);

    auto* video = new QGroupBox(QStringLiteral("Video"), this);
    auto* vg = new QGridLayout(video);
    vg->addWidget(new QLabel(QStringLiteral("Size:"), video), 0, 0);
    // Radio buttons exclude each other among those with the same parent. With the group box as
    // parent, normal and wide make one choice, independent of mono and stereo in the audio group.
    auto* normal = SetControlId(new QRadioButton(QStringLiteral("normal"), video), 1002);
    vg->addWidget(normal, 0, 1);
    vg->addWidget(SetControlId(new QRadioButton(QStringLiteral("wide"), video), 1003), 0, 2);
    vg->addWidget(SetControlId(new QComboBox(video), 1117), 0, 3);
    vg->addWidget(new QLabel(QStringLiteral("Framerate:"), video), 1, 0);
    vg->addWidget(SetControlId(new QComboBox(video), 1068), 1, 1, 1, 3);
    vg->addWidget(new QLabel(QStringLiteral("Bitrate:"), video), 2, 0);
    // Spans columns 1 to 3, so the row lines up with the size row, which uses all four columns.
    vg->addLayout(EditWithUpDown(video, 1118, 1119), 2, 1, 1, 3);
    layout->addWidget(video);

    auto* audio = new QGroupBox(QStringLiteral("Audio"), this);
    auto* ag = new QGridLayout(audio);
    ag->addWidget(new QLabel(QStringLiteral("Samplerate:"), audio), 0, 0);
    ag->addWidget(SetControlId(new QComboBox(audio), 1120), 0, 1, 1, 2);
    ag->addWidget(SetControlId(new QRadioButton(QStringLiteral("mono"), audio), 1004), 1, 1);
    ag->addWidget(SetControlId(new QRadioButton(QStringLiteral("stereo"), audio), 1005), 1, 2);
    ag->addWidget(new QLabel(QStringLiteral("Bitrate:"), audio), 2, 0);
    ag->addLayout(EditWithUpDown(audio, 1121, 1122), 2, 1, 1, 2);
    layout->addWidget(audio);

    auto* buttons = new QHBoxLayout;
    auto* ok = SetControlId(new QPushButton(QStringLiteral("OK"), this), 1);
    auto* cancel = SetControlId(new QPushButton(QStringLiteral("Cancel"), this), 2);
    // Enter pressed in one of the edits then answers with OK.
    ok->setDefault(true);
    // "Save As..." and "Run!" have no action of their own.
    buttons->addWidget(SetControlId(new QPushButton(QStringLiteral("Save As..."), this), 1113));
    buttons->addWidget(SetControlId(new QPushButton(QStringLiteral("Run!"), this), 1115));
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}
