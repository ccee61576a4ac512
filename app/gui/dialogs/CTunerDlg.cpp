/*
 * Puts widgets over CTunerDlgLogic, which holds the channels, country, input type and scan state.
 * User actions go to the logic, and Refresh copies its state back into the widgets with their
 * signals blocked, so that a refresh isn't taken for a user action. During a scan two paths lead
 * back to the GUI thread: the logic's callback, queued to OnDrain, and m_timer, which polls until
 * the logic reports the end. Cancel and Escape pass through reject(), which refuses while the
 * logic can't close; CloseAsCancel goes round that check after shutting the logic down.
 */
#include "app/gui/dialogs/CTunerDlg.h"

#include "app/gui/dialogs/CFineTuneDlg.h"
#include "app/gui/dialogs/CRenameDlg.h"
#include "app/gui/dialogs/GuiControls.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QVBoxLayout>

namespace {
constexpr const char* kStopFirst = "Please stop the current scan before closing this dialog";

QStringList ToList(const std::vector<std::string>& names) {
    QStringList list;
    for (const std::string& name : names) list.push_back(QString::fromStdString(name));
    return list;
}

// Rewrites the rows only when the count or a text differs, since clear() would also lose the
// scroll position: a widget with A, B and names A, C differ at index 1 and are relisted. With the
// signals blocked, setting the row doesn't come back as itemSelectionChanged, which would select
// the channel in the logic again. A row below 0 means no selection.
void Mirror(QListWidget* widget, const std::vector<std::string>& names, int row) {
    QSignalBlocker block(widget);
    QStringList wanted = ToList(names);
    bool same = widget->count() == wanted.size();
    for (int i = 0; same && i < wanted.size(); ++i) same = widget->item(i)->text() == wanted[i];
    if (!same) {
        widget->clear();
        widget->addItems(wanted);
    }
    if (row < 0)
        widget->clearSelection();
    else
        widget->setCurrentRow(row);
}

// Goes by the selection, not currentRow(): a current row can remain after clearSelection() and
// must not count as chosen. Gives -1 for none.
int SelectedRow(const QListWidget* widget) {
    QList<QListWidgetItem*> selected = widget->selectedItems();
    return selected.isEmpty() ? -1 : widget->row(selected.front());
}
}  // namespace

CTunerDlg::CTunerDlg(DSTunerAnalogDevice& node, QWidget* parent) : QDialog(parent) {
    SetControlId(this, 134);
    setWindowTitle(QStringLiteral("Tuner Settings"));
    setModal(false);
    // Called on the scan thread: the findings are drained on this one.
    m_logic = std::make_unique<CTunerDlgLogic>(node, [this] {
        // Queued with this as context, so OnDrain runs on the dialog's thread and Qt drops calls
        // still pending when the dialog is destroyed.
        QMetaObject::invokeMethod(
            this, [this] { OnDrain(); }, Qt::QueuedConnection);
    });
    BuildControls();
    m_timer.setObjectName(QStringLiteral("timer37"));
    m_timer.setInterval(CTunerDlgLogic::kScanTimerMs);
    connect(&m_timer, &QTimer::timeout, this, [this] { OnTimer(); });

    // Built on a part of the logic, so the logic has to exist first. Both windows are refreshed
    // only after OnInitDialog(), as they show what the logic holds.
    m_fineTune = new CFineTuneDlg(m_logic->FineTune(), this);
    m_fineTune->hide();
    m_logic->OnInitDialog();
    m_fineTune->Refresh();
    Refresh();
}

CTunerDlg::~CTunerDlg() {
    // The scan thread posts to this object: it ends before anything here goes.
    m_timer.stop();
    m_logic->Shutdown();
}

void CTunerDlg::BuildControls() {
    auto* layout = new QGridLayout(this);

    auto* channelsBox = new QVBoxLayout;
    channelsBox->addWidget(new QLabel(QStringLiteral("Channels"), this));
    m_channels = SetControlId(new QListWidget(this), 1069);
    m_channels->setMinimumSize(160, 180);
    channelsBox->addWidget(m_channels);
    auto* channelButtons = new QHBoxLayout;
    m_renameButton = SetControlId(new QPushButton(QStringLiteral("Rename"), this), 1071);
    m_remove = SetControlId(new QPushButton(QStringLiteral("Remove"), this), 1072);
    channelButtons->addWidget(m_renameButton);
    channelButtons->addWidget(m_remove);
    channelsBox->addLayout(channelButtons);
    layout->addLayout(channelsBox, 0, 0);

    auto* countryBox = new QVBoxLayout;
    countryBox->addWidget(new QLabel(QStringLiteral("Country"), this));
    m_countries = SetControlId(new QListWidget(this), 1079);
    m_countries->setMinimumSize(160, 180);
    countryBox->addWidget(m_countries);
    m_autotune = SetControlId(new QCheckBox(QStringLiteral("Use AutoTune"), this), 1080);
    m_autotune->hide();
    countryBox->addWidget(m_autotune);
    layout->addLayout(countryBox, 0, 1);

    auto* side = new QVBoxLayout;
    m_start = SetControlId(new QPushButton(QStringLiteral("Start scan"), this), 1065);
    m_stop = SetControlId(new QPushButton(QStringLiteral("Stop scan"), this), 1085);
    m_stop->setEnabled(false);
    side->addWidget(m_start);
    side->addWidget(m_stop);
    m_status = SetControlId(new QLabel(this), 1070);
    m_status->setMinimumWidth(150);
    side->addWidget(m_status);
    side->addSpacing(12);
    side->addWidget(new QLabel(QStringLiteral("Input type"), this));
    auto* inputs = new QButtonGroup(this);
    // The radio buttons carry their resource texts; the labels beside them are what one reads.
    const int indicator = style()->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth) + 4;
    m_cable = SetControlId(new QRadioButton(QStringLiteral("Radio1"), this), 1081);
    m_antenna = SetControlId(new QRadioButton(QStringLiteral("Radio2"), this), 1082);
    struct Choice {
        QRadioButton* radio;
        const char* label;
        int labelId;
    };
    for (const Choice& c : {Choice{m_cable, "Cable", 1083}, Choice{m_antenna, "Antenna", 1084}}) {
        // The indicator's width plus 4 pixels, so the radio's own text is cut off: an indicator of
        // 16 gives 20.
        c.radio->setFixedWidth(indicator);
        inputs->addButton(c.radio);
        auto* row = new QHBoxLayout;
        row->addWidget(c.radio);
        auto* label = SetControlId(new QLabel(QString::fromUtf8(c.label), this), c.labelId);
        label->setBuddy(c.radio);
        row->addWidget(label);
        row->addStretch();
        side->addLayout(row);
    }
    side->addStretch();
    m_save = SetControlId(new QPushButton(QStringLiteral("Save"), this), 1);
    m_save->setDefault(true);
    m_cancel = SetControlId(new QPushButton(QStringLiteral("Cancel"), this), 2);
    side->addWidget(m_save);
    side->addWidget(m_cancel);
    layout->addLayout(side, 0, 2);

    // Selections only: Qt makes the first row current when the list gets the focus, which
    // selects nothing and must tune nothing.
    connect(m_channels, &QListWidget::itemSelectionChanged, this, [this] { OnSelectChannel(SelectedRow(m_channels)); });
    connect(m_channels, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem* item) { OnDoubleClick(m_channels->row(item)); });
    connect(m_countries, &QListWidget::itemSelectionChanged, this,
            [this] { m_logic->SelectCountry(SelectedRow(m_countries)); });
    connect(m_autotune, &QCheckBox::toggled, this, [this](bool on) { m_logic->SetAutotune(on); });
    // Unlike toggled, clicked isn't emitted by setChecked(), so Refresh setting a radio doesn't
    // reach OnInputType(). Type 0 is cable and 1 antenna; Refresh reads any value but 0 as
    // antenna.
    connect(m_cable, &QRadioButton::clicked, this, [this] {
        m_logic->OnInputType(0);
        Refresh();
    });
    connect(m_antenna, &QRadioButton::clicked, this, [this] {
        m_logic->OnInputType(1);
        Refresh();
    });
    connect(m_renameButton, &QPushButton::clicked, this, [this] { OnRename(); });
    connect(m_remove, &QPushButton::clicked, this, [this] { OnRemove(); });
    connect(m_start, &QPushButton::clicked, this, [this] { OnStartScan(); });
    connect(m_stop, &QPushButton::clicked, this, [this] { m_logic->StopScan(); });
    connect(m_save, &QPushButton::clicked, this, [this] { OnSave(); });
    // Calls the virtual reject(), the same way out as Escape and the window's close button, so
    // that one check covers all three.
    connect(m_cancel, &QPushButton::clicked, this, [this] { reject(); });
}

void CTunerDlg::Refresh() {
    const CTunerDlgLogic& logic = *m_logic;
    Mirror(m_channels, logic.ChannelList(), logic.ChannelRow());
    Mirror(m_countries, logic.CountryList(), logic.CountryRow());
    m_status->setText(QString::fromStdString(logic.StatusText()));
    {
        // Without the block, setChecked() on the checkbox would emit toggled and write the value
        // straight back through SetAutotune().
        QSignalBlocker a(m_autotune), b(m_cable), c(m_antenna);
        m_autotune->setChecked(logic.Autotune());
        m_cable->setChecked(logic.InputType() == 0);
        m_antenna->setChecked(logic.InputType() != 0);
    }
    const bool idle = !logic.Scanning();
    // While a scan runs, Stop is the one button left usable; the lists are locked too, so no
    // selection can retune under the scan. The list type is spelled out because the pointers are
    // of different classes.
    for (QWidget* w : std::initializer_list<QWidget*>{m_start, m_save, m_cancel, m_renameButton, m_remove, m_autotune,
                                                      m_cable, m_antenna, m_countries, m_channels})
        w->setEnabled(idle);
    m_stop->setEnabled(!idle);
    // Comes last, so that the boxes open over widgets that already show the new state.
    for (const std::string& text : m_logic->TakeBoxes()) ShowBox(text);
}

// Doesn't wait for an answer: open() returns at once and the box deletes itself on closing,
// whereas exec() would hold Refresh on the stack in a nested event loop. m_box turns null when its
// box is gone, and follows only the newest one.
void CTunerDlg::ShowBox(const std::string& text) {
    auto* box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("Orvante"), QString::fromStdString(text),
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("tunerMessageBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    m_box = box;
    box->open();
}

void CTunerDlg::OnDrain() {
    m_logic->DrainPosted();
    Refresh();
}

// Row -1 arrives when the selection is cleared and must tune nothing. The fine tune window is
// refreshed after the logic has taken the new row.
void CTunerDlg::OnSelectChannel(int row) {
    if (row < 0) return;
    m_logic->OnSelectChannel(row);
    m_fineTune->Refresh();
}

// Selecting the row here as well brings the fine tune window up to date even when the double click
// changed no selection.
void CTunerDlg::OnDoubleClick(int row) {
    if (!m_logic->CanFineTune(row)) return;
    m_fineTune->show();
    m_fineTune->raise();
    OnSelectChannel(row);
}

// The new name arrives through accepted, after this method has returned. Until then window
// modality keeps the user from selecting, removing or scanning in this dialog, which the captured
// row relies on.
void CTunerDlg::OnRename() {
    const int row = SelectedRow(m_channels);
    if (row < 0 || row >= static_cast<int>(m_logic->ChannelList().size())) return;
    auto* rename = new CRenameDlg(m_logic->ChannelList()[static_cast<size_t>(row)], this);
    rename->setAttribute(Qt::WA_DeleteOnClose);
    rename->setWindowModality(Qt::WindowModal);
    connect(rename, &QDialog::accepted, this, [this, rename, row] {
        m_logic->Rename(row, rename->Name());
        Refresh();
    });
    m_rename = rename;
    rename->open();
}

void CTunerDlg::OnRemove() {
    m_logic->Remove(SelectedRow(m_channels));
    Refresh();
}

void CTunerDlg::OnStartScan() {
    if (m_logic->Scanning()) return;
    m_fineTune->hide();
    m_logic->StartScan();
    m_timer.start();
    // Has to follow StartScan(), because the buttons are set from Scanning().
    Refresh();
}

// A true result ends the polling and brings both windows up to date; until then a tick changes no
// widget, and findings show through OnDrain.
void CTunerDlg::OnTimer() {
    if (!m_logic->OnTimer()) return;
    m_timer.stop();
    m_fineTune->Refresh();
    Refresh();
}

// The dialog stays open when Save() returns false. accept() doesn't pass through reject(), so
// CanClose() isn't asked here.
void CTunerDlg::OnSave() {
    if (m_logic->Save()) accept();
}

void CTunerDlg::reject() {
    if (!m_logic->CanClose()) {
        ShowBox(kStopFirst);
        return;
    }
    QDialog::reject();
}

void CTunerDlg::CloseAsCancel() {
    m_timer.stop();
    m_logic->Shutdown();
    // Nothing of this dialog stays open to act on a node that may be going.
    if (m_rename) m_rename->close();
    if (m_box) m_box->close();
    m_fineTune->hide();
    Refresh();
    // Called directly because reject() may refuse. It emits finished, on which CTunerDialogHost
    // lets the node's waiting thread go on, so the logic has to be shut down before this point.
    QDialog::done(QDialog::Rejected);
}
