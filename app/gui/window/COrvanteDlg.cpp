/*
 * Builds the main window, owns the controller while the window is open and carries the
 * controller's messages over to the GUI thread. OnInitDialog installs the dialog hooks and then
 * creates the controller; user actions reach it afterwards as text commands through PostText. In
 * the other direction OnMessage runs on the receiver's worker, takes what it needs out of the
 * message and posts queued calls that change the widgets. Closing has a fixed order: refuse
 * dialogs, destroy the controller on a helper thread while events are served, withdraw the form
 * hooks, let queued calls drain, finish the dialog. Both threads test m_closing, so late messages
 * and late queued calls do nothing.
 */
#include "app/gui/window/COrvanteDlg.h"

#include "app/gui/dialogs/AppIcon.h"
#include "app/gui/dialogs/CAboutDlg.h"
#include "app/gui/dialogs/CCaptureSourceSelectDlg.h"
#include "app/gui/dialogs/CConfirmExitDlg.h"
#include "app/gui/dialogs/CDSCaptureDeviceSelectDlg.h"
#include "app/gui/dialogs/CGenerateScriptDlg.h"
#include "app/gui/window/CImageFrame.h"
#include "app/gui/dialogs/CStreamInputOutputCreationDlg.h"
#include "app/gui/dialogs/CTunerDialogHost.h"
#include "app/gui/window/CVideoWindow.h"
#include "app/gui/dialogs/ChooseExistingFile.h"
#include "app/gui/dialogs/GuiControls.h"
#include "engine/base/Clock.h"
#include "engine/base/EscapeText.h"
#include "engine/base/ThreadUtils.h"
#include "engine/control/COrvanteMain.h"
#include "engine/core/MainPrintf.h"
#include "engine/core/CMediaPacket.h"
#include "engine/core/MediaFormat.h"
#include "engine/core/MessagePayloads.h"
#include "sources/capture/DeviceSelectDialogRunner.h"
#include "sources/capture/ITunerDialogHost.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QEventLoop>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QThread>
#include <QVBoxLayout>

#include <cstdint>
#include <cstdio>
#include <sstream>

namespace {
constexpr int kMaxInfoLines = 250;
// Counts QString characters, so the UTF-8 text that is posted can be longer in bytes.
constexpr int kMaxCommandLength = 256;
// How long the closing sequence goes on serving events after the controller is gone.
constexpr int64_t kClosingWaitMicros = 500000;

// The window whose form runner serves the controller's "generate" and "inout".
std::atomic<COrvanteDlg*> g_formWindow{nullptr};

// Hook given to COrvanteMain. The word is copied into the factory, which therefore does not depend
// on how long the caller's pointer stays valid; a word other than the two known ones yields a null
// dialog.
void RunControllerForm(COrvanteMain*, const char* word) {
    COrvanteDlg* window = g_formWindow.load();
    if (window == nullptr || word == nullptr) return;
    std::string kind = word;
    window->FormRunner().Run([kind]() -> QDialog* {
        if (kind == "generate") return new CGenerateScriptDlg;
        if (kind == "inout") return new CStreamInputOutputCreationDlg;
        return nullptr;
    });
}

// Pieces between CR and LF characters, empty ones dropped, each tab a blank. Text is UTF-8;
// bytes that are not become replacement characters, control characters \xHH.
QStringList SplitLines(const std::string& text) {
    QStringList lines;
    size_t start = 0;
    // With <= the last piece is handled in the loop as well. "a\r\nb" gives "a" (0 to 1), an empty
    // piece at 2 that is dropped, then "b" (3 to 4); start becomes 5 and the loop ends. Empty text
    // gives an empty list.
    while (start <= text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        if (end > start) {
            std::string piece = text.substr(start, end - start);
            // Tabs go first: they are control characters too and would otherwise come out escaped
            // instead of as a blank.
            for (char& c : piece)
                if (c == '\t') c = ' ';
            // Outside text shows its control characters escaped, never raw.
            piece = EscapeControls(piece, false, true);
            lines.push_back(QString::fromUtf8(piece.data(), static_cast<qsizetype>(piece.size())));
        }
        start = end + 1;
    }
    return lines;
}

// ShowDeviceSelectDialog of a capture node: the selection dialog, owned by the window. A worker
// waits for it through the form runner; the GUI thread runs it in place.
int RunDeviceSelectDialogHere() {
    COrvanteDlg* window = g_formWindow.load();
    if (window == nullptr) return QDialog::Rejected;
    if (QThread::currentThread() == window->thread()) {
        // This path does not pass through the form runner, so the runner's closing state cannot
        // refuse the dialog; the window's own flag has to.
        if (window->IsClosing()) return QDialog::Rejected;
        CDSCaptureDeviceSelectDlg dialog(window);
        // Must be set before exec(), which makes a dialog without a modality application-modal.
        dialog.setWindowModality(Qt::WindowModal);
        return dialog.exec();
    }
    return window->FormRunner().Run([]() -> QDialog* { return new CDSCaptureDeviceSelectDlg; });
}

// Lives on the stack of RunClosingSequence, which joins the helper thread before the struct and
// the loop go out of scope.
struct ControllerDeletion {
    std::unique_ptr<COrvanteMain> controller;
    QEventLoop* loop;
};

// Thread entry: the controller's destructor runs here, and only when it has returned is the
// waiting loop told to end.
void DeleteControllerEntry(void* raw) {
    auto* job = static_cast<ControllerDeletion*>(raw);
    job->controller.reset();
    // The queued call is delivered by the loop's own thread once it serves events. A very quick
    // deletion can get here before loop.exec() has begun; a direct quit() would then be lost and
    // the loop would never end.
    QMetaObject::invokeMethod(job->loop, &QEventLoop::quit, Qt::QueuedConnection);
}
}  // namespace

// Makes widgets and images only. The controller and the hooks come with OnInitDialog, so a window
// that was merely constructed has no controller and closes without a question.
COrvanteDlg::COrvanteDlg(std::string homeFolder, QWidget* parent)
    : QDialog(parent), m_homeFolder(std::move(homeFolder)), m_forms(this),
      m_tunerHost(std::make_unique<CTunerDialogHost>(this)) {
    SetControlId(this, 102);
    setWindowTitle(QStringLiteral("Orvante"));
    setWindowIcon(AppIcon());
    setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint);
    // Read once here on the GUI thread, because the worker paints switched-off charts in this
    // colour and must not ask a widget for its palette.
    m_buttonFace = palette().color(QPalette::Button).rgb();
    BuildControls();
    m_videoWindow = std::make_unique<CVideoWindow>(this);
    m_videoWindow->setWindowIcon(QApplication::windowIcon());
    // Sizes are copied for the same reason: PreviewFrame scales to them on the worker without
    // touching the widget.
    m_smallWidth = m_smallPreview->width();
    m_smallHeight = m_smallPreview->height();
    m_waveformImage = QImage(m_waveformFrame->size(), QImage::Format_RGB32);
    m_statusImage = QImage(m_statusFrame->size(), QImage::Format_RGB32);
    m_waveformImage.fill(m_buttonFace);
    m_statusImage.fill(m_buttonFace);
}

// Repeats the closing steps for a window destroyed without the closing sequence. After that
// sequence m_controller is already null and the reset does nothing; otherwise the controller is
// destroyed right here, with no events served meanwhile.
COrvanteDlg::~COrvanteDlg() {
    m_closing = true;
    m_forms.BeginClosing();
    EndTunerHost();
    m_controller.reset();
    EndFormWindow();
    // The worker ends before anything it draws with goes.
    StopWorker();
    // The two swscale contexts are plain pointers, and this call is what frees them.
    ResetCharts();
}

void COrvanteDlg::BuildControls() {
    // The widgets are children of the window or of one of its group boxes, so Qt deletes them; the
    // member pointers do not own anything.
    auto* layout = new QGridLayout(this);

    auto* input = new QGroupBox(QStringLiteral("Input"), this);
    auto* ig = new QGridLayout(input);
    m_smallPreview = SetControlId(new CImageFrame(176, 144, input), 1021);
    ig->addWidget(m_smallPreview, 0, 0, 2, 1);
    m_waveformFrame = SetControlId(new CImageFrame(256, 96, input), 1099);
    m_waveformFrame->SetClickHandler([this] { OnClickWaveform(); });
    ig->addWidget(m_waveformFrame, 0, 1, 1, 3);
    auto* stages = new QButtonGroup(input);
    const char* stageNames[] = {"Input", "Preprocessed", "Output"};
    for (int i = 0; i < 3; ++i) {
        auto* radio = SetControlId(new QRadioButton(QString::fromUtf8(stageNames[i]), input), 1002 + i);
        stages->addButton(radio);
        radio->setEnabled(i == 0);
        radio->setChecked(i == 0);
        ig->addWidget(radio, 1, 1 + i);
    }
    auto* sources = SetControlId(new QPushButton(QStringLiteral("Capture Device Sources"), input), 1000);
    m_tuner = SetControlId(new QPushButton(QStringLiteral("TV Card Tuner"), input), 1113);
    // Stays disabled until a MSG_TUNER_PRESENT message with non-zero data arrives.
    m_tuner->setEnabled(false);
    auto* preview = SetControlId(new QPushButton(QStringLiteral("Native Video Preview"), input), 1095);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(sources);
    buttons->addWidget(m_tuner);
    buttons->addWidget(preview);
    ig->addLayout(buttons, 2, 0, 1, 4);
    layout->addWidget(input, 0, 0);

    auto* status = new QGroupBox(QStringLiteral("Status"), this);
    auto* sg = new QGridLayout(status);
    m_listing = SetControlId(new QListWidget(status), 1034);
    sg->addWidget(m_listing, 0, 0, 1, 3);
    m_statusFrame = SetControlId(new CImageFrame(256, 96, status), 1046);
    m_statusFrame->SetClickHandler([this] { OnClickStatusChart(); });
    sg->addWidget(m_statusFrame, 1, 0, 1, 3, Qt::AlignLeft);
    auto* kinds = new QButtonGroup(status);
    m_network = SetControlId(new QRadioButton(QStringLiteral("Network"), status), 1006);
    m_captureTimes = SetControlId(new QRadioButton(QStringLiteral("Capture times"), status), 1007);
    auto* performance = SetControlId(new QRadioButton(QStringLiteral("Performance"), status), 1008);
    performance->setEnabled(false);
    // Checked before the signals are connected, so no handler runs; m_statusKind already starts at
    // the matching 1007.
    m_captureTimes->setChecked(true);
    int column = 0;
    for (QRadioButton* radio : {m_network, m_captureTimes, performance}) {
        kinds->addButton(radio);
        sg->addWidget(radio, 2, column++);
    }
    // toggled comes from the radio that goes off as well as from the one that goes on, and only
    // the latter may set the kind. The worker reads m_statusKind in DrawStatusChart, hence the
    // atomic.
    connect(m_network, &QRadioButton::toggled, this, [this](bool on) {
        if (on) m_statusKind = 1006;
    });
    connect(m_captureTimes, &QRadioButton::toggled, this, [this](bool on) {
        if (on) m_statusKind = 1007;
    });
    connect(performance, &QRadioButton::toggled, this, [this](bool on) {
        if (on) m_statusKind = 1008;
    });
    layout->addWidget(status, 0, 1);

    layout->addWidget(new QLabel(QStringLiteral("Info:"), this), 1, 0, 1, 2);
    m_info = SetControlId(new QListWidget(this), 1009);
    m_info->setMinimumHeight(160);
    layout->addWidget(m_info, 2, 0, 1, 2);

    auto* command = new QGroupBox(QStringLiteral("Command"), this);
    auto* cg = new QHBoxLayout(command);
    cg->addWidget(new QLabel(QStringLiteral("Text commands:"), command));
    m_command = SetControlId(new QLineEdit(command), 1093);
    m_command->setMaxLength(kMaxCommandLength);
    cg->addWidget(m_command, 1);
    auto* submit = SetControlId(new QPushButton(QStringLiteral("Submit"), command), 1005);
    // Enter in the command line presses the default button, so it submits the text.
    submit->setDefault(true);
    cg->addWidget(submit);
    auto* script = SetControlId(new QPushButton(QStringLiteral("Run Streaming Script..."), command), 1064);
    cg->addWidget(script);
    layout->addWidget(command, 3, 0, 1, 2);
    layout->addWidget(new QLabel(QStringLiteral("Started."), this), 4, 0, 1, 2);

    // Brings the command line's context menu requests to eventFilter below.
    m_command->installEventFilter(this);
    // The Menu key reaches the control with the keyboard through the window system; Shift+F10,
    // the other key for a context menu, does not.
    auto* menuKey = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F10), this);
    menuKey->setContext(Qt::WindowShortcut);
    connect(menuKey, &QShortcut::activated, this, [this] { OpenContextMenuFromKeyboard(); });

    connect(submit, &QPushButton::clicked, this, [this] { OnSubmit(); });
    connect(script, &QPushButton::clicked, this, [this] { OnRunScript(); });
    connect(sources, &QPushButton::clicked, this, [this] { OnCaptureSources(); });
    connect(m_tuner, &QPushButton::clicked, this, [this] { OnTunerButton(); });
    connect(preview, &QPushButton::clicked, this, [this] { OnNativePreview(); });
    m_command->setFocus();
}

// Does nothing when a controller exists already.
bool COrvanteDlg::OnInitDialog() {
    if (m_controller) return true;
    m_closing = false;
    ResetCharts();
    {
        std::lock_guard<std::mutex> lock(m_chartMutex);
        // Far enough in the past that the first frame counts as due for the small preview.
        m_lastSmallPreview = -100.0;
    }
    m_waveformBudget = 200;
    m_statusBudget = 300;
    // The hooks are in place before the controller exists, since its start script may already ask
    // for a form or a device dialog.
    g_formWindow = this;
    COrvanteMain::SetDialogRunner(&RunControllerForm);
    SetTunerDialogHost(m_tunerHost.get());
    SetDeviceSelectDialogRunner(&RunDeviceSelectDialogHere);
    // Registered through the constructor, before the start script is posted.
    m_controller = std::make_unique<COrvanteMain>(m_homeFolder, this, true);
    // Set only once there is a controller to lose; before that OnCancel closes without asking.
    m_confirmOnClose = true;
    m_command->setFocus();
    return true;
}

// QDialog calls this for Esc, and its own version would finish the dialog at once, past the
// confirmation and the closing sequence.
void COrvanteDlg::reject() { OnCancel(); }

void COrvanteDlg::closeEvent(QCloseEvent* event) {
    // Refuses the close at this point; the window goes later through done() at the end of the
    // closing sequence, if the user confirms.
    event->ignore();
    OnCancel();
}

void COrvanteDlg::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    RunWindowMenu(menu, event->globalPos());
}

bool COrvanteDlg::eventFilter(QObject* watched, QEvent* event) {
    // The command line keeps its editing menu and carries the window's item below it: it has the
    // keyboard most of the time, and its own menu would otherwise hide the window's.
    if (watched == m_command && event->type() == QEvent::ContextMenu) {
        // The caller owns the menu that Qt creates here, so it is deleted when the block ends.
        std::unique_ptr<QMenu> menu(m_command->createStandardContextMenu());
        RunWindowMenu(*menu, static_cast<QContextMenuEvent*>(event)->globalPos());
        // The event ends here; passed on, it would make the line edit open its own menu as a
        // second one.
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void COrvanteDlg::RunWindowMenu(QMenu& menu, const QPoint& globalPos) {
    // QMenu hides a leading separator by default, so the window's otherwise empty menu shows just
    // the one item.
    menu.addSeparator();
    QAction* about = menu.addAction(QStringLiteral("&About Orvante..."));
    // exec() returns the chosen action, or null when the menu is dismissed. The editing actions of
    // the line edit do their work themselves and need no handling here.
    if (menu.exec(globalPos) == about) OnAbout();
}

void COrvanteDlg::OpenContextMenuFromKeyboard() {
    // Opens the menu at the text cursor if the control reports one inside its own area, otherwise
    // at the control's centre. Without a focused control the window itself is the target.
    QWidget* target = focusWidget() != nullptr ? focusWidget() : this;
    QPoint pos = target->inputMethodQuery(Qt::ImCursorRectangle).toRect().center();
    if (!target->rect().contains(pos)) pos = target->rect().center();
    // Ignored by the control, it goes up to the window, whose menu opens.
    QContextMenuEvent event(QContextMenuEvent::Keyboard, pos, target->mapToGlobal(pos));
    // Delivered synchronously, so an event on the stack will do. It also passes the event filter,
    // which gives the command line its combined menu.
    QCoreApplication::sendEvent(target, &event);
}

void COrvanteDlg::OnAbout() {
    CAboutDlg about(this);
    // Modal to this window only.
    about.setWindowModality(Qt::WindowModal);
    about.exec();
}

// Both kinds of close request end up here. The closing sequence serves events, so another request
// can arrive while it runs; the flag keeps it from being started twice.
void COrvanteDlg::OnCancel() {
    if (m_closingStarted) return;
    if (m_confirmOnClose) {
        CConfirmExitDlg confirm(this);
        confirm.setWindowModality(Qt::WindowModal);
        if (confirm.exec() != QDialog::Accepted) return;
        // exec() served events too, so the sequence may have begun while the question was open.
        if (m_closingStarted) return;
    }
    RunClosingSequence();
}

// Runs on the GUI thread and returns only after the controller is destroyed. Handlers can be
// called from within its waits and must cope with a null m_controller.
void COrvanteDlg::RunClosingSequence() {
    m_closingStarted = true;
    // From here OnMessage answers -1 and calls that are already queued leave the widgets alone.
    m_closing = true;
    // Forms and tuner dialogs end before the controller: its destructor waits for threads that may
    // themselves be waiting in such a dialog.
    m_forms.BeginClosing();
    EndTunerHost();

    // The controller's destructor waits for its worker and for dying nodes, which may need the
    // GUI: it runs on a thread of its own while this one serves events.
    if (m_controller) {
        QEventLoop loop;
        // The move empties m_controller at once, so a button handler served by the loop below
        // finds no controller instead of one that is being destroyed.
        ControllerDeletion job{std::move(m_controller), &loop};
        ThreadId thread = 0;
        if (StartThread(&thread, &DeleteControllerEntry, &job) == S_OK) {
            loop.exec();
            // The loop ends on the posted quit, which the helper sends just before it returns; the
            // join makes sure it no longer uses job or loop.
            JoinThread(&thread);
        } else {
            // Without a helper thread the deletion happens here, and no events are served until it
            // is done.
            job.controller.reset();
        }
    }
    EndFormWindow();
    m_waveformBudget = 0;
    m_statusBudget = 0;
    // Gives queued calls posted before m_closing was set time to run and find the flag.
    // ResetCharts then takes the chart mutex and so waits for a message the worker is still
    // drawing.
    WaitServingEvents(kClosingWaitMicros);
    ResetCharts();
    // Hides the window and emits finished, on which COrvanteApp leaves its event loop.
    done(QDialog::Rejected);
}

void COrvanteDlg::EndTunerHost() {
    m_tunerHost->BeginClosing();
    // Only ours is taken away: another window's host stays.
    if (GetTunerDialogHost() == m_tunerHost.get()) SetTunerDialogHost(nullptr);
}

void COrvanteDlg::EndFormWindow() {
    COrvanteDlg* self = this;
    // Clears the pointer only if it still names this window; on failure the exchange overwrites
    // self, hence the local variable. The device hook is removed only if it is still this one.
    // RunControllerForm stays registered and returns at once while the pointer is null.
    if (g_formWindow.compare_exchange_strong(self, nullptr) &&
        GetDeviceSelectDialogRunner() == &RunDeviceSelectDialogHere)
        SetDeviceSelectDialogRunner(nullptr);
}

void COrvanteDlg::WaitServingEvents(int64_t micros) {
    const CClock& clock = CClock::Get();
    // Measured on the monotonic clock, so setting the system time cannot stretch or cut the wait.
    const int64_t deadline = clock.MonotonicMicros() + micros;
    while (clock.MonotonicMicros() < deadline) {
        // Serves events for at most about 5 ms a round and returns early when there are none; the
        // sleep keeps the loop from spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        clock.SleepMicros(2000);
    }
}

void COrvanteDlg::OnSubmit() {
    if (!m_controller) {
        // Once closing has taken the controller away nothing can receive a command, so the line is
        // switched off.
        m_command->setEnabled(false);
        return;
    }
    QString text = m_command->text().left(kMaxCommandLength);
    m_command->clear();
    // An empty line is refused by PostText.
    m_controller->PostText(text.toUtf8().constData());
}

void COrvanteDlg::OnRunScript() {
    if (!m_controller) return;
    const QString path =
        ChooseExistingFile(this, QStringLiteral("Kelbo streaming scripts (*.orv);;All Files (*)"),
                           QStringLiteral("scriptChooser"), QString::fromStdString(m_controller->GetScriptsFolder()));
    // Closing can begin while the chooser is open, so the controller is tested again before it is
    // used.
    if (path.isEmpty() || !m_controller) return;
    m_controller->PostText((QStringLiteral("exec ") + path).toUtf8().constData());
}

void COrvanteDlg::OnTunerButton() {
    if (m_controller && !m_closing) m_controller->PostText("showtuner");
}

void COrvanteDlg::OnNativePreview() { m_videoWindow->Present(); }

void COrvanteDlg::OnCaptureSources() {
    if (!m_controller || m_closing) return;
    // The name is appended directly, so the inputs folder has to end with a separator. Report
    // lines go through "%s" so that a percent sign in them is not read as a format.
    CCaptureSourceSelectDlg::EditSourcesFile(this, m_controller->GetInputsFolder() + "sources.cfg",
                                             [](const std::string& line) { MainPrintf("%s\n", line.c_str()); });
}

// Switches the chart off or on. From 120 a click sets 0: the next redraw publishes a plain picture
// and leaves -1, after which redraws stop. Another click finds -1 and starts again at 300.
void COrvanteDlg::OnClickStatusChart() { m_statusBudget = m_statusBudget.load() <= 0 ? 300 : 0; }

void COrvanteDlg::OnClickWaveform() { m_waveformBudget = m_waveformBudget.load() <= 0 ? 200 : 0; }

// Runs on the receiver's worker; msg.type decides what msg.data points to. Returns -1 once closing
// has begun and 0 otherwise, also for types it does not handle.
int COrvanteDlg::OnMessage(CMessage msg) {
    if (m_closing) return -1;
    switch (msg.type) {
    case MSG_PRINTF:
        if (msg.data != nullptr) AddInfoText(static_cast<const char*>(msg.data));
        break;
    case MSG_GRAPH_TEXT:
        ShowListing(msg.data != nullptr ? static_cast<std::ostringstream*>(msg.data)->str() : std::string());
        break;
    case MSG_TUNER_PRESENT: {
        // Here the pointer value itself is the flag; it is not dereferenced.
        bool present = reinterpret_cast<intptr_t>(msg.data) != 0;
        QMetaObject::invokeMethod(
            static_cast<QDialog*>(this),
            [this, present] {
                // Tested again on the GUI thread, because closing may begin between the posting
                // and the running of the call.
                if (!m_closing) m_tuner->setEnabled(present);
            },
            Qt::QueuedConnection);
        break;
    }
    case MSG_MONITOR:
        if (const auto* packet = static_cast<const CMediaPacket*>(msg.data)) {
            // The rings, images and scaler contexts are also cleared by ResetCharts on the GUI
            // thread, so drawing holds this lock throughout.
            std::lock_guard<std::mutex> lock(m_chartMutex);
            // Audio is recognised by one bit of the format, video only by the exact YUV420P value;
            // monitor packets of other formats are ignored.
            if (packet->format & MEDIA_FORMAT_AUDIO_BIT)
                OnAudioMonitor(*packet);
            else if (packet->format == MEDIA_FORMAT_YUV420P)
                PreviewFrame(*packet);
        }
        break;
    case MSG_FRAME_TIME:
        if (const auto* packet = static_cast<const CMediaPacket*>(msg.data)) {
            std::lock_guard<std::mutex> lock(m_chartMutex);
            OnFrameTime(*packet);
        }
        break;
    case MSG_STATISTICS:
        if (const auto* record = static_cast<const StatisticsRecord*>(msg.data)) {
            std::lock_guard<std::mutex> lock(m_chartMutex);
            AddStatisticsSample(*record);
        }
        break;
    default:
        break;
    }
    return 0;
}

// Stamps each line of the text with the time at which the worker handles it, for example "09:05:07
// ". Text without a visible line posts nothing.
void COrvanteDlg::AddInfoText(const std::string& text) {
    const CClock& clock = CClock::Get();
    std::tm t = clock.LocalTime(clock.WallMicros());
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "%.2d:%.2d:%.2d  ", t.tm_hour, t.tm_min, t.tm_sec);
    QStringList lines = SplitLines(text);
    if (lines.isEmpty()) return;
    for (QString& line : lines) line.prepend(QString::fromLatin1(prefix));
    QMetaObject::invokeMethod(
        static_cast<QDialog*>(this), [this, lines] { AppendInfoLines(lines); }, Qt::QueuedConnection);
}

// Adds first and trims afterwards: 240 lines plus 300 new ones make 540, and the oldest 290 are
// removed. takeItem gives up the list's ownership, so each removed item is deleted by hand.
void COrvanteDlg::AppendInfoLines(const QStringList& lines) {
    for (const QString& line : lines) {
        if (m_closing) return;
        m_info->addItem(line);
    }
    while (m_info->count() > kMaxInfoLines && !m_closing) delete m_info->takeItem(0);
    if (m_info->count() > 0) {
        // Making the last row current also selects it; clearSelection removes the highlight and
        // keeps the position.
        m_info->setCurrentRow(m_info->count() - 1);
        m_info->scrollToBottom();
        m_info->clearSelection();
    }
}

// A listing replaces the previous one completely, and an empty text clears the list.
void COrvanteDlg::ShowListing(const std::string& text) {
    QStringList lines = SplitLines(text);
    QMetaObject::invokeMethod(
        static_cast<QDialog*>(this), [this, lines] { ReplaceListing(lines); }, Qt::QueuedConnection);
}

void COrvanteDlg::ReplaceListing(const QStringList& lines) {
    if (m_closing) return;
    m_listing->clear();
    for (const QString& line : lines) {
        if (m_closing) return;
        m_listing->addItem(line);
    }
}
