/*
 * Lets the user pick an input source, with CCaptureSourceSelectModel holding the state and the
 * widgets showing it. A user action goes to a model method, and where it can alter other controls
 * ShowModel then redraws them from the model. Those redraws run with signals blocked so that they
 * do not come back as user actions. On OK, accept copies the model's result into m_choice, which
 * EditSourcesFile reads after exec and passes to the store; Cancel leaves m_choice as it was
 * given.
 */
#include "app/gui/dialogs/CCaptureSourceSelectDlg.h"

#include "app/gui/dialogs/logic/CCaptureSourceStore.h"
#include "app/gui/dialogs/GuiControls.h"
#include "app/gui/dialogs/ChooseExistingFile.h"
#include "app/gui/dialogs/DialogButtons.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace {
const char* const kMediaFilter = "Video Files (*.avi *.mpg *.mpeg *.wmv *.vob *.ogm);;Playlists (*.m3u);;All Files (*)";

QString MediaFileChooser(QWidget* parent, const QString& filter) {
    return ChooseExistingFile(parent, filter, QStringLiteral("mediaChooser"));
}

void ShowList(QComboBox* box, const CCaptureSourceSelectModel::DropDown& list, bool enabled) {
    // currentIndexChanged also fires for changes made in code; unblocked, clear, addItems and
    // setCurrentIndex would call back into the model in the middle of a redraw.
    QSignalBlocker block(box);
    QStringList items;
    for (const std::string& item : list.items) items.push_back(QString::fromStdString(item));
    QStringList shown;
    for (int i = 0; i < box->count(); ++i) shown.push_back(box->itemText(i));
    // An unchanged list is left alone, so a redraw does not rebuild the box the user is just
    // working with.
    if (shown != items) {
        box->clear();
        box->addItems(items);
    }
    // Comes after the refill, since clear and addItems move the current index themselves; an index
    // of -1 shows no entry.
    box->setCurrentIndex(list.selected);
    box->setEnabled(enabled);
}
}  // namespace

CCaptureSourceSelectDlg::CCaptureSourceSelectDlg(const CCaptureSourceChoice& choice, QWidget* parent)
    : QDialog(parent), m_model(choice), m_choice(choice), m_chooseFile(&MediaFileChooser) {
    SetControlId(this, 139);
    setWindowTitle(QStringLiteral("Select Input Source"));
    // The order matters: ShowModel writes to the widgets BuildControls creates and shows the state
    // OnInitDialog has set up.
    BuildControls();
    m_model.OnInitDialog();
    ShowModel();
}

void CCaptureSourceSelectDlg::BuildControls() {
    auto* layout = new QVBoxLayout(this);

    auto* saveTo = new QGroupBox(QStringLiteral("Save to"), this);
    auto* sg = new QGridLayout(saveTo);
    auto* saveGroup = new QButtonGroup(saveTo);
    auto* standard = SetControlId(new QRadioButton(QStringLiteral("Default"), saveTo), 1002);
    auto* custom = SetControlId(new QRadioButton(QStringLiteral("Custom file"), saveTo), 1105);
    saveGroup->addButton(standard);
    saveGroup->addButton(custom);
    // This group is fixed: Default stays checked, the rest is disabled, and since no member keeps
    // these widgets, neither the model nor accept reads them.
    standard->setChecked(true);
    custom->setEnabled(false);
    auto* customPath = SetControlId(new QLineEdit(saveTo), 1093);
    customPath->setEnabled(false);
    // The custom file is not offered: its button does nothing.
    auto* customBrowse = SetControlId(new QPushButton(QStringLiteral("Browse..."), saveTo), 1102);
    customBrowse->setEnabled(false);
    sg->addWidget(standard, 0, 0);
    sg->addWidget(custom, 1, 0);
    sg->addWidget(customPath, 1, 1);
    sg->addWidget(customBrowse, 1, 2);
    layout->addWidget(saveTo);

    auto* source = new QGridLayout;
    auto* kinds = new QButtonGroup(this);
    m_test = SetControlId(new QRadioButton(QStringLiteral("Bounce test source"), this), 1106);
    m_file = SetControlId(new QRadioButton(QStringLiteral("File"), this), 1005);
    m_capture = SetControlId(new QRadioButton(QStringLiteral("Capture device"), this), 1006);
    for (QRadioButton* radio : {m_test, m_file, m_capture}) kinds->addButton(radio);
    m_path = SetControlId(new QLineEdit(this), 1094);
    m_browse = SetControlId(new QPushButton(QStringLiteral("Browse..."), this), 1103);
    source->addWidget(m_test, 0, 0, 1, 3);
    source->addWidget(m_file, 1, 0);
    // Covers columns 1 to 3, which leaves column 4 for the button and lines it up with the pin
    // lists below.
    source->addWidget(m_path, 1, 1, 1, 3);
    source->addWidget(m_browse, 1, 4);
    source->addWidget(m_capture, 2, 0, 1, 3);

    m_video = SetControlId(new QCheckBox(QStringLiteral("Video"), this), 1018);
    m_videoDevices = SetControlId(new QComboBox(this), 1107);
    m_videoPinLabel = SetControlId(new QLabel(QStringLiteral("Pin"), this), 1112);
    m_videoInputs = SetControlId(new QComboBox(this), 1108);
    m_audio = SetControlId(new QCheckBox(QStringLiteral("Audio"), this), 1017);
    m_audioDevices = SetControlId(new QComboBox(this), 1109);
    m_audioPinLabel = SetControlId(new QLabel(QStringLiteral("Pin"), this), 1111);
    m_audioPins = SetControlId(new QComboBox(this), 1110);
    for (QComboBox* box : {m_videoDevices, m_videoInputs, m_audioDevices, m_audioPins}) {
        box->setEditable(false);
        // The width follows 24 characters rather than the longest entry, so a long device name
        // cannot stretch the dialog.
        box->setMinimumContentsLength(24);
        box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    }
    source->addWidget(m_video, 3, 1);
    source->addWidget(m_videoDevices, 3, 2);
    source->addWidget(m_videoPinLabel, 3, 3);
    source->addWidget(m_videoInputs, 3, 4);
    source->addWidget(m_audio, 4, 1);
    source->addWidget(m_audioDevices, 4, 2);
    source->addWidget(m_audioPinLabel, 4, 3);
    source->addWidget(m_audioPins, 4, 4);
    layout->addLayout(source);

    auto [ok, cancel] = AddOkCancelRow(this, layout);

    // Wraps a model call without arguments so that the redraw follows it; step is copied into the
    // returned lambda because the connection outlives this method.
    auto act = [this](auto&& step) {
        return [this, step] {
            step();
            ShowModel();
        };
    };
    connect(m_test, &QRadioButton::clicked, this, act([this] { m_model.OnTestSource(); }));
    connect(m_file, &QRadioButton::clicked, this, act([this] { m_model.OnFile(); }));
    connect(m_capture, &QRadioButton::clicked, this, act([this] { m_model.OnCaptureDevice(); }));
    // clicked is not emitted by setChecked, so a redraw does not end up here, and it carries the
    // new state the model needs.
    connect(m_video, &QCheckBox::clicked, this, [this](bool on) {
        m_model.OnVideoCheck(on);
        ShowModel();
    });
    connect(m_audio, &QCheckBox::clicked, this, [this](bool on) {
        m_model.OnAudioCheck(on);
        ShowModel();
    });
    // A new device can bring other inputs with it, so the whole view is redrawn; a chosen input
    // below only informs the model.
    connect(m_videoDevices, &QComboBox::currentIndexChanged, this, [this](int i) {
        m_model.OnVideoDeviceSelected(i);
        ShowModel();
    });
    connect(m_videoInputs, &QComboBox::currentIndexChanged, this, [this](int i) { m_model.OnVideoInputSelected(i); });
    connect(m_audioDevices, &QComboBox::currentIndexChanged, this, [this](int i) {
        m_model.OnAudioDeviceSelected(i);
        ShowModel();
    });
    connect(m_audioPins, &QComboBox::currentIndexChanged, this, [this](int i) { m_model.OnAudioPinSelected(i); });
    // textEdited reports typing but not setText, so ShowModel writing the path does not return
    // here.
    connect(m_path, &QLineEdit::textEdited, this,
            [this](const QString& text) { m_model.SetFilePath(text.toStdString()); });
    connect(m_browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
    // accept is virtual, so this runs the override below, which stores the choice before the
    // dialog closes.
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void CCaptureSourceSelectDlg::ShowModel() {
    {
        QSignalBlocker b1(m_test), b2(m_file), b3(m_capture), b4(m_video), b5(m_audio), b6(m_path);
        switch (m_model.CheckedRadio()) {
        case CCaptureSourceSelectModel::RADIO_FILE:
            m_file->setChecked(true);
            break;
        case CCaptureSourceSelectModel::RADIO_CAPTURE:
            m_capture->setChecked(true);
            break;
        // Whatever is neither file nor capture shows as the test source, so one radio is always
        // checked.
        default:
            m_test->setChecked(true);
            break;
        }
        const QString path = QString::fromStdString(m_model.FilePath());
        // setText moves the cursor to the end, so an equal text is left alone.
        if (m_path->text() != path) m_path->setText(path);
        m_path->setEnabled(m_model.FileEnabled());
        m_browse->setEnabled(m_model.FileEnabled());
        m_video->setChecked(m_model.VideoChecked());
        m_audio->setChecked(m_model.AudioChecked());
        const bool devices = m_model.DeviceChoiceEnabled();
        m_video->setEnabled(devices);
        m_audio->setEnabled(devices);
        m_videoPinLabel->setEnabled(devices);
        m_audioPinLabel->setEnabled(devices);
    }
    ShowList(m_videoDevices, m_model.VideoDevices(), m_model.VideoListsEnabled());
    ShowList(m_videoInputs, m_model.VideoInputs(), m_model.VideoListsEnabled());
    ShowList(m_audioDevices, m_model.AudioDevices(), m_model.AudioListsEnabled());
    ShowList(m_audioPins, m_model.AudioPins(), m_model.AudioListsEnabled());
}

void CCaptureSourceSelectDlg::OnBrowse() {
    // SetFileChooser may have stored an empty function, and calling one throws.
    if (!m_chooseFile) return;
    QString path = m_chooseFile(this, QString::fromLatin1(kMediaFilter));
    if (path.isEmpty()) return;
    m_model.SetFilePath(path.toStdString());
    ShowModel();
}

void CCaptureSourceSelectDlg::accept() {
    // The edit's text is the path, however it got there.
    m_model.SetFilePath(m_path->text().toStdString());
    m_choice = m_model.OnOk();
    QDialog::accept();
}

void CCaptureSourceSelectDlg::EditSourcesFile(QWidget* parent, const std::string& sourcesFile,
                                              const std::function<void(const std::string&)>& print) {
    CCaptureSourceChoice stored;
    if (!CCaptureSourceStore::Load(sourcesFile, stored)) return;
    // The dialog lives on this stack frame, so Choice can still be read after exec has closed it.
    CCaptureSourceSelectDlg dialog(stored, parent);
    if (dialog.exec() != QDialog::Accepted) return;
    CCaptureSourceStore::Store(sourcesFile, dialog.Choice(), print);
}
