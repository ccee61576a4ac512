/*
 * Lays out a form for a stream's input and output and switches its controls by tab and by radio
 * button. The output tabs have no page widgets: the controls of all pages lie in one grid, and
 * OnSelchangeTab() shows, hides and relabels them by id. EnableCustomSettings() separately greys
 * them out when an existing profile is to be used. Visibility and enabling are thus independent,
 * and a control can be used only when both allow it. The constructor must create the controls
 * before it sets their first state, since both helpers find them by id.
 */
#include "app/gui/dialogs/CStreamInputOutputCreationDlg.h"

#include "app/gui/dialogs/GuiControls.h"
#include "app/gui/dialogs/DialogButtons.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QVBoxLayout>

namespace {
// The controls that EnableCustomSettings() switches together, the tab bar 1124 and the save button
// 1117 among them. The two radio buttons 1129 and 1130 are left out, or the user could not switch
// back. The profile list 1149 is left out too, as it is switched the opposite way.
constexpr int kCustomSettings[] = {1132, 1124, 1034, 1134, 1133, 1127, 1128, 1064, 1126, 1147, 1146, 1144,
                                   1145, 1135, 1137, 1141, 1143, 1142, 1139, 1140, 1138, 1136, 1117};
}  // namespace

CStreamInputOutputCreationDlg::CStreamInputOutputCreationDlg(QWidget* parent) : QDialog(parent) {
    SetControlId(this, 142);
    setWindowTitle(QStringLiteral("Stream Creation"));
    auto* layout = new QVBoxLayout(this);

    auto* input = new QGroupBox(QStringLiteral("Input"), this);
    auto* ig = new QGridLayout(input);
    ig->addWidget(new QLabel(QStringLiteral("Load input config:"), input), 0, 0);
    ig->addWidget(SetControlId(new QComboBox(input), 1148), 0, 1, 1, 3);
    // The three source buttons share the group box as parent, which makes them exclude each other.
    auto* bounce = SetControlId(new QRadioButton(QStringLiteral("Bounce test source"), input), 1106);
    ig->addWidget(bounce, 1, 0);
    ig->addWidget(SetControlId(new QRadioButton(QStringLiteral("File"), input), 1005), 2, 0);
    auto* path = SetControlId(new QLineEdit(input), 1094);
    path->setEnabled(false);
    ig->addWidget(path, 2, 1, 1, 2);
    ig->addWidget(SetControlId(new QPushButton(QStringLiteral("Browse..."), input), 1103), 2, 3);
    ig->addWidget(SetControlId(new QRadioButton(QStringLiteral("Capture device"), input), 1006), 3, 0);
    ig->addWidget(SetControlId(new QCheckBox(QStringLiteral("Video"), input), 1018), 4, 0);
    ig->addWidget(SetControlId(new QComboBox(input), 1107), 4, 1);
    ig->addWidget(SetControlId(new QLabel(QStringLiteral("Pin"), input), 1112), 4, 2);
    ig->addWidget(SetControlId(new QComboBox(input), 1108), 4, 3);
    ig->addWidget(SetControlId(new QCheckBox(QStringLiteral("Audio"), input), 1017), 5, 0);
    ig->addWidget(SetControlId(new QComboBox(input), 1109), 5, 1);
    ig->addWidget(SetControlId(new QLabel(QStringLiteral("Pin"), input), 1111), 5, 2);
    ig->addWidget(SetControlId(new QComboBox(input), 1110), 5, 3);
    // The device and pin lists start disabled, in line with the bounce source that is checked at
    // the start.
    for (int id : {1107, 1108, 1109, 1110}) FindControl(this, id)->setEnabled(false);
    auto* saveInput = SetControlId(new QPushButton(QStringLiteral("Save Input Config..."), input), 1114);
    ig->addWidget(saveInput, 6, 3);
    layout->addWidget(input);

    auto* output = new QGroupBox(QStringLiteral("Output"), this);
    auto* og = new QGridLayout(output);
    auto* existing = SetControlId(new QRadioButton(QStringLiteral("Existing output profile:"), output), 1130);
    auto* custom = SetControlId(new QRadioButton(QStringLiteral("Custom settings:"), output), 1129);
    og->addWidget(existing, 0, 0);
    og->addWidget(SetControlId(new QComboBox(output), 1149), 0, 1, 1, 3);
    og->addWidget(custom, 1, 0);
    // The tab bar comes alone, without a stacked widget; a new page needs its controls in this
    // grid, a help text and its own rules in OnSelchangeTab().
    m_tabs = SetControlId(new QTabBar(output), 1124);
    for (const char* name : {"Add/Remove Feeds", "Type", "Video", "Audio", "Upload", "Advanced"})
        m_tabs->addTab(QString::fromUtf8(name));
    og->addWidget(m_tabs, 2, 0, 1, 4);
    og->addWidget(SetControlId(new QLabel(QStringLiteral("Add or remove feeds from this profile."), output), 1132), 3,
                  0, 1, 4);
    og->addWidget(SetControlId(new QLabel(QStringLiteral("Feeds:"), output), 1133), 4, 0);
    auto* feeds = SetControlId(new QListWidget(output), 1034);
    // Takes rows 5 to 10 of column 0, leaving the columns to its right for the controls of the
    // current page.
    og->addWidget(feeds, 5, 0, 6, 1);

    og->addWidget(SetControlId(new QLabel(QStringLiteral("Add feed:"), output), 1127), 5, 1);
    og->addWidget(SetControlId(new QLineEdit(output), 1128), 5, 2);
    auto* add = SetControlId(new QPushButton(QStringLiteral("Add"), output), 1064);
    og->addWidget(add, 5, 3);
    og->addWidget(SetControlId(new QLabel(QStringLiteral("Remove selected feed:"), output), 1134), 6, 1);
    auto* remove = SetControlId(new QPushButton(QStringLiteral("Remove"), output), 1126);
    og->addWidget(remove, 6, 3);

    og->addWidget(SetControlId(new QLabel(QStringLiteral("Framerate:"), output), 1135), 7, 1);
    og->addWidget(SetControlId(new QComboBox(output), 1136), 7, 2);
    og->addWidget(SetControlId(new QLabel(QStringLiteral("Bitrate:"), output), 1139), 8, 1);
    og->addWidget(SetControlId(new QComboBox(output), 1138), 8, 2);
    og->addWidget(SetControlId(new QLabel(QStringLiteral("kbps"), output), 1140), 8, 3);
    og->addWidget(SetControlId(new QRadioButton(QStringLiteral("Normal"), output), 1137), 9, 1);
    og->addWidget(SetControlId(new QRadioButton(QStringLiteral("Wide"), output), 1141), 9, 2);
    og->addWidget(SetControlId(new QLabel(QStringLiteral("Resolution:"), output), 1143), 10, 1);
    og->addWidget(SetControlId(new QComboBox(output), 1142), 10, 2);

    // These four share grid cells with the frame rate and bitrate controls of rows 7 and 8. That
    // works because page 4 shows this set and pages 2 and 3 the other, never both at once.
    og->addWidget(SetControlId(new QLabel(QStringLiteral("Quessal host:"), output), 1147), 7, 1);
    og->addWidget(SetControlId(new QLineEdit(output), 1144), 7, 2);
    og->addWidget(SetControlId(new QLabel(QStringLiteral("Port:"), output), 1146), 8, 1);
    og->addWidget(SetControlId(new QLineEdit(output), 1145), 8, 2);

    auto* saveOutput = SetControlId(new QPushButton(QStringLiteral("Save Output Profile..."), output), 1117);
    og->addWidget(saveOutput, 11, 3);
    layout->addWidget(output);

    auto [run, cancel] = AddOkCancelRow(this, layout, QStringLiteral("Run"));

    // The pages show and hide these controls; each keeps its place in the layout while hidden, so
    // that the form's rows, and with them the tab bar, stay where they are on every page.
    for (int id : {1034, 1133, 1127, 1134, 1128, 1064, 1126, 1135, 1136, 1137, 1138, 1139, 1140, 1141, 1142, 1143,
                   1147, 1146, 1144, 1145})
        if (QWidget* w = FindControl(this, id)) {
            // sizePolicy() returns a copy, so the changed policy has to be set back on the
            // control.
            QSizePolicy policy = w->sizePolicy();
            policy.setRetainSizeWhenHidden(true);
            w->setSizePolicy(policy);
        }
    // Page 0 is set up by hand: its tab became current while the tabs were added, before
    // currentChanged was connected, so OnSelchangeTab() does not run for it.
    SetShown({1135, 1136, 1137, 1138, 1139, 1140, 1141, 1142, 1143}, false);
    SetShown({1147, 1146, 1144, 1145}, false);
    custom->setChecked(true);
    // Called directly, because setChecked() emits toggled() but not clicked(), and it is clicked()
    // that leads to this method.
    EnableCustomSettings(true);
    FindControl(this, 1149)->setEnabled(false);
    bounce->setChecked(true);

    connect(m_tabs, &QTabBar::currentChanged, this, [this](int page) { OnSelchangeTab(page); });
    connect(add, &QPushButton::clicked, this, [this] { OnAddFeed(); });
    connect(remove, &QPushButton::clicked, this, [this] { OnRemoveFeed(); });
    connect(existing, &QRadioButton::clicked, this, [this] { EnableCustomSettings(false); });
    connect(custom, &QRadioButton::clicked, this, [this] { EnableCustomSettings(true); });
    // The two save buttons differ only in the suffix given to the file dialog.
    connect(saveInput, &QPushButton::clicked, this, [this] { AskSaveName("cfg"); });
    connect(saveOutput, &QPushButton::clicked, this, [this] { AskSaveName("orv"); });
    connect(run, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Runs before the members and bases are torn down, so the worker is stopped while the dialog and
// its child controls still exist.
CStreamInputOutputCreationDlg::~CStreamInputOutputCreationDlg() { StopWorker(); }

// Answers 0 to every message without looking at it.
int CStreamInputOutputCreationDlg::OnMessage(CMessage) { return 0; }

// Ids without a control are skipped, so a list may name one that does not exist.
void CStreamInputOutputCreationDlg::SetShown(std::initializer_list<int> ids, bool shown) {
    for (int id : ids)
        if (QWidget* w = FindControl(this, id)) w->setVisible(shown);
}

void CStreamInputOutputCreationDlg::SetText(int id, const char* text) {
    // Page texts sit on two kinds of control: 1135 and 1143 are labels, 1137 and 1141 radio
    // buttons. The label is tried first, and an id that is neither changes nothing.
    if (auto* label = FindControl<QLabel>(this, id))
        label->setText(QString::fromUtf8(text));
    else if (auto* button = FindControl<QAbstractButton>(this, id))
        button->setText(QString::fromUtf8(text));
}

// Works in two passes: the groups are first shown or hidden by page, then the branches below set
// the texts and correct single controls. Each page sets its own texts, because the same controls
// serve several pages. 1143, for example, reads "Type:" on page 1, "Resolution:" on page 2 and
// "Channels:" on page 3.
void CStreamInputOutputCreationDlg::OnSelchangeTab(int page) {
    static const char* const kHelp[] = {
        "Add or remove feeds to this profile.",
        "Set the type of the selected feed.",
        "Select feed to the left and adjust its video properties below.",
        "Select feed to the left and adjust its audio properties below.",
        "Enter the address of the Kelbo Quessal.",
        "Select feed to the left and adjust its advanced properties below.",
    };
    // QTabBar reports -1 when no tab is current, and kHelp has entries for 0 to 5 only.
    if (page < 0 || page > 5) return;
    SetText(1132, kHelp[page]);
    // The feed list and its label stay on every page but Upload, whose host and port do not depend
    // on a feed.
    SetShown({1034, 1133}, page != 4);
    SetShown({1127, 1134, 1128, 1064, 1126}, page == 0);
    // Video and audio share this set. For page 1 the call hides all nine, and the branch below
    // brings three back.
    SetShown({1135, 1136, 1137, 1138, 1139, 1140, 1141, 1143, 1142}, page == 2 || page == 3);
    SetShown({1147, 1146, 1144, 1145}, page == 4);
    if (page == 1) {
        SetText(1137, "3gp");
        SetText(1141, "Kel");
        SetText(1143, "Type:");
        // Has to come after the group call above, which would otherwise hide these three again and
        // leave the page empty.
        SetShown({1137, 1141, 1143}, true);
    } else if (page == 2) {
        SetText(1135, "Framerate:");
        SetText(1137, "Normal");
        SetText(1141, "Wide");
        SetText(1143, "Resolution:");
    } else if (page == 3) {
        SetText(1135, "SampleRate:");
        SetText(1137, "Mono");
        SetText(1141, "Stereo");
        SetText(1143, "Channels:");
        // The channel choice is made with the two radio buttons, so the resolution list, shown by
        // the group call above, is hidden again.
        SetShown({1142}, false);
    }
}

void CStreamInputOutputCreationDlg::OnAddFeed() {
    auto* edit = FindControl<QLineEdit>(this, 1128);
    // m_feedText holds the entry only for the length of this call. The text is added as typed, so
    // an empty or repeated one gets its own row as well.
    m_feedText = edit->text();
    FindControl<QListWidget>(this, 1034)->addItem(m_feedText);
    edit->clear();
    m_feedText.clear();
}

void CStreamInputOutputCreationDlg::OnRemoveFeed() {
    auto* feeds = FindControl<QListWidget>(this, 1034);
    int row = feeds->currentRow();
    // A current item may be unselected, as focus alone can move it, so being selected is required
    // too. takeItem() hands the item over to the caller, and deleting it here is what frees it.
    if (row >= 0 && feeds->currentItem() != nullptr && feeds->currentItem()->isSelected()) delete feeds->takeItem(row);
}

void CStreamInputOutputCreationDlg::EnableCustomSettings(bool enable) {
    // Controls of hidden pages are switched as well, so a page opened later already has the right
    // state.
    for (int id : kCustomSettings)
        if (QWidget* w = FindControl(this, id)) w->setEnabled(enable);
    // The counterpart of the loop: with true the custom controls work and the profile list is
    // grey, with false it is the other way round.
    FindControl(this, 1149)->setEnabled(!enable);
}

void CStreamInputOutputCreationDlg::AskSaveName(const char* suffix) {
    // The name is asked for and not used: the form writes nothing.
    // Modal to this form (open(), not a nested exec(), which would block every window); it goes
    // with the form when the program closes it.
    auto* chooser = new QFileDialog(this);
    chooser->setObjectName(QStringLiteral("saveChooser"));
    // Frees the chooser as soon as it closes; without this, each save would leave one more hidden
    // child until the form itself is destroyed.
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setAcceptMode(QFileDialog::AcceptSave);
    chooser->setOption(QFileDialog::DontUseNativeDialog);
    // Added when the typed name has no suffix: with "cfg", the name "studio" becomes "studio.cfg".
    chooser->setDefaultSuffix(QString::fromUtf8(suffix));
    chooser->setWindowModality(Qt::WindowModal);
    chooser->open();
}
