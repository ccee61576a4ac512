// The program's queues as a person meets them through the window system: COrvanteApp runs the
// window under its own event loop on an X server with a window manager, and a driver thread types
// and closes through xdotool and wmctrl. Skipped unless Qt runs on xcb with a display; openbox is
// started when no manager runs.
#include "app/tests/WindowTestSupport.h"
#include "app/tests/WindowManagerSupport.h"

#include "app/gui/window/COrvanteApp.h"
#include "engine/control/COrvanteMain.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QWidget>

#include <atomic>
#include <cstdlib>
#include <thread>

using namespace wintest;
using namespace wmtest;

namespace queuewin {

unsigned long IdOf(QWidget* w) { return w != nullptr && w->isVisible() ? static_cast<unsigned long>(w->winId()) : 0; }
unsigned long MainId() {
    return OnGui([] { return IdOf(MainWindow()); });
}
unsigned long FormId() {
    return OnGui([] {
        COrvanteDlg* window = MainWindow();
        if (window == nullptr) return 0ul;
        auto forms = window->FormRunner().OpenForms();
        return forms.empty() ? 0ul : IdOf(forms.front());
    });
}
unsigned long ConfirmId() {
    return OnGui([] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->objectName() == ControlName(138) && top->isVisible()) return IdOf(top);
        return 0ul;
    });
}

// Queue figures of the controller and the window, read on the GUI thread.
int ControllerQueued() {
    return OnGui([] {
        COrvanteDlg* window = MainWindow();
        return window != nullptr && window->Controller() != nullptr ? window->Controller()->QueuedCount() : -1;
    });
}
// The monitoring the controller replaced while the queue was full (it waits beside the queue).
int64_t ControllerUntoldMonitoring() {
    return OnGui([] {
        COrvanteDlg* window = MainWindow();
        return window != nullptr && window->Controller() != nullptr ? window->Controller()->UntoldMonitoring()
                                                                    : int64_t{-1};
    });
}

QStringList InfoLines() {
    return OnGui([] {
        COrvanteDlg* window = MainWindow();
        return window != nullptr ? Items(FindControl<QListWidget>(window, 1009)) : QStringList{};
    });
}
bool InfoEndsWith(const QString& tail) {
    for (const QString& line : InfoLines())
        if (line.endsWith(tail)) return true;
    return false;
}
int InfoCount(const QString& part) {
    int n = 0;
    for (const QString& line : InfoLines()) n += line.contains(part);
    return n;
}

// Whether an open form lies over the centre of the main window's command line.
bool CommandLineCovered() {
    return OnGui([] {
        COrvanteDlg* window = MainWindow();
        if (window == nullptr) return true;
        QWidget* edit = FindControl(window, 1093);
        const QPoint centre = edit->mapToGlobal(edit->rect().center());
        for (QDialog* form : window->FormRunner().OpenForms())
            if (form->isVisible() && form->frameGeometry().contains(centre)) return true;
        return false;
    });
}

// Clicks the main window's command line, types the command and presses Enter.
void TypeCommand(const std::string& text) {
    ClickAt(CentreOf(&MainWindow, 1093));
    TypeText(text);
    Key("Return");
}

void Screenshot(const std::string& name) { Sh("import -window root " + ShotFolder() + "/queue-" + name + ".png"); }

// The close box of the main window and OK in the confirmation: the program ends.
void EndProgram() {
    const unsigned long main = MainId();
    ASSERT_NE(main, 0u);
    CloseRequest(main);
    unsigned long confirm = 0;
    ASSERT_TRUE(Patient([&] { return (confirm = ConfirmId()) != 0; }));
    if (!Patient([&] { return ActiveWindow() == confirm; }, 5000)) Sh("wmctrl -i -a " + Hex(confirm));
    ASSERT_TRUE(Patient([&] { return ActiveWindow() == confirm; }));
    Key("Return");
    ASSERT_TRUE(Patient([] { return MainId() == 0; }));
}

// Runs the program on home as main() does, while driver acts on it from a thread of its own.
void RunWindowProgram(const WindowHome& home, const std::function<void()>& driver) {
    std::atomic<bool> done{false};
    std::thread thread([&] {
        unsigned long main = 0;
        bool up = Patient([&] { return (main = MainId()) != 0 && Viewable(main); }, 60000);
        if (up && !Patient([&] { return ActiveWindow() == main; }, 5000)) {
            Sh("wmctrl -i -a " + Hex(main));
            up = Patient([&] { return ActiveWindow() == main; }, 15000);
        }
        if (up)
            driver();
        else
            ADD_FAILURE() << "the main window did not come up active; manager: " << Sh("wmctrl -m").out;
        if (MainId() != 0) {
            ADD_FAILURE() << "the program was still running after the driver";
            QMetaObject::invokeMethod(
                qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        }
        done = true;
    });
    int argc = 1;
    char name[] = "orvante";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(COrvanteApp().InitInstance(argc, argv, home.Path()), 0);
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    thread.join();
    EXPECT_EQ(COrvanteMain::GetSingleton(), nullptr);
}

// A running source whose monitor packets reach the controller.
const char* const kRunningSource = "begingraph\naddselectedsource\nlink 0 1\nstart\nprintf up\n";

// While a form holds the controller's thread, the source's monitor packets fill its queue. Waits
// for that, rather than for the quarter of a minute a person would wait.
bool QueueFilledBehindTheForm() {
    return Patient([] { return ControllerQueued() >= CMessageReceiverBase::kQueueLimit; }, 60000);
}

class WindowQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (WindowManager::Get().Broken()) FAIL() << WindowManager::Get().Why();
        if (!WindowManager::Get().Usable()) GTEST_SKIP() << WindowManager::Get().Why();
    }
};


// A command typed in the main window while a form holds the controller, its queue full of the
// running source's monitor packets, runs once the form is closed.
TEST_F(WindowQueueTest, ACommandTypedWhileAFormIsOpenRunsAfterTheClose) {
    WindowHome home(kRunningSource);
    RunWindowProgram(home, [&] {
        ASSERT_TRUE(Patient([] { return InfoEndsWith(QStringLiteral("  up")); }));
        for (const std::string word : {"generate", "inout"}) {
            SCOPED_TRACE(word);
            TypeCommand(word);
            unsigned long form = 0;
            ASSERT_TRUE(Patient([&] { return (form = FormId()) != 0; }));
            ASSERT_TRUE(QueueFilledBehindTheForm()) << "queued: " << ControllerQueued();
            // The form opens centred over the main window; a person drags it aside to reach the
            // command line.
            Sh("wmctrl -i -r " + Hex(form) + " -e 0,900,700,-1,-1");
            ASSERT_TRUE(Patient([] { return !CommandLineCovered(); })) << "the form still covers the command line";
            const std::string line = "queued-during-" + word;
            ClickAt(CentreOf(&MainWindow, 1093));
            TypeText("printf " + line);
            ASSERT_TRUE(Patient([&] {
                return OnGui([&] {
                    return FindControl<QLineEdit>(MainWindow(), 1093)->text() == QString::fromStdString("printf " + line);
                });
            })) << "the typing did not reach the command line";
            Key("Return");
            ASSERT_TRUE(Patient([] {
                return OnGui([] { return FindControl<QLineEdit>(MainWindow(), 1093)->text().isEmpty(); });
            })) << "the command line was not sent";
            Screenshot("form-" + word);
            CloseRequest(form);
            ASSERT_TRUE(Patient([] { return FormId() == 0; }));
            EXPECT_TRUE(Patient([&] { return InfoEndsWith(QString::fromStdString("  " + line)); }))
                << InfoLines().join(QLatin1Char('\n')).toStdString();
        }
        Screenshot("after-forms");
        EndProgram();
    });
}

// A 260-line script run from the command line leaves Info holding its newest 250 lines, 11 to 260,
// in order.
TEST_F(WindowQueueTest, A260LineScriptLeavesInfoHoldingLines11To260) {
    std::string script;
    for (int i = 1; i <= 260; ++i) script += "printf line " + std::to_string(i) + "\n";
    WindowHome home("printf up\n");
    home.Write("scripts/lines.orv", script);
    RunWindowProgram(home, [&] {
        ASSERT_TRUE(Patient([] { return InfoEndsWith(QStringLiteral("  up")); }));
        TypeCommand("exec lines.orv");
        ASSERT_TRUE(Patient([] { return InfoEndsWith(QStringLiteral("  line 260")); }))
            << InfoLines().join(QLatin1Char('\n')).toStdString();
        // A sentinel after the script proves that nothing more of it is on its way.
        TypeCommand("printf sentinel");
        ASSERT_TRUE(Patient([] { return InfoEndsWith(QStringLiteral("  sentinel")); }));
        Screenshot("260-lines");
        QStringList lines = InfoLines();
        ASSERT_EQ(lines.size(), 250);
        lines.removeLast();  // the sentinel, which pushed out line 10
        for (int i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(lines[i].endsWith(QStringLiteral("  line %1").arg(i + 12))) << lines[i].toStdString();
        EndProgram();
    });
}

// A 720x576 capture source runs while a form holds the controller long enough for its monitor
// packets to be dropped by the hundred; closing the form tells that in at most 3 lines, not in a
// flood that wipes Info.
TEST_F(WindowQueueTest, ClosingAFormBesideA720x576CaptureTellsTheDropsInAtMost3Lines) {
    WindowHome home(kRunningSource, "cap");
    home.Write("inputs/sources.cfg", "selecteddevice=cap\nfile=\nvideocapturedevice=studio\nvideoinputpin=\n"
                                     "audiocapturedevice=\naudioinputpin=\n");
    home.Write("devices.txt", "video name=studio layouts=I420 size=720x576 fps=25\n");
    const char* old = std::getenv("ORVANTE_CAPTURE_DEVICES");
    const std::string saved = old != nullptr ? old : "";
    setenv("ORVANTE_CAPTURE_DEVICES", (home.Folder() + "devices.txt").c_str(), 1);
    RunWindowProgram(home, [&] {
        ASSERT_TRUE(Patient([] { return InfoEndsWith(QStringLiteral("  up")); }));
        TypeCommand("generate");
        unsigned long form = 0;
        ASSERT_TRUE(Patient([&] { return (form = FormId()) != 0; }));
        ASSERT_TRUE(QueueFilledBehindTheForm());
        // About 15 s of a 25 pictures a second source beyond the full queue.
        ASSERT_TRUE(Patient([] { return ControllerUntoldMonitoring() >= 15 * 25; }, 120000))
            << ControllerUntoldMonitoring();
        CloseRequest(form);
        ASSERT_TRUE(Patient([] { return FormId() == 0; }));
        // The source stops; everything printed before the sentinel is shown with it.
        TypeCommand("stop");
        TypeCommand("printf stopped");
        ASSERT_TRUE(Patient([] { return InfoEndsWith(QStringLiteral("  stopped")); }));
        // Drops still untold go out within a second of the last line; then the window is quiet.
        ASSERT_TRUE(Patient([] {
            return OnGui([] {
                COrvanteDlg* w = MainWindow();
                COrvanteMain* c = w != nullptr ? w->Controller() : nullptr;
                return c != nullptr && c->UntoldDrops(MSG_MONITOR) == 0 && c->UntoldMonitoring() == 0 &&
                       w->UntoldDrops(MSG_MONITOR) == 0 &&
                       c->QueuedCount() == 0 && w->QueuedCount() == 0;
            });
        }));
        TypeCommand("printf quiet");
        ASSERT_TRUE(Patient([] { return InfoEndsWith(QStringLiteral("  quiet")); }));
        Screenshot("capture-form-closed");
        const int full = InfoCount(QStringLiteral("message queue full"));
        EXPECT_GE(full, 1) << "the drops were never told";
        EXPECT_LE(full, 3) << InfoLines().join(QLatin1Char('\n')).toStdString();
        EXPECT_GE(InfoCount(QStringLiteral("message queue full: COrvanteMain dropped ")), 1);
        EndProgram();
    });
    if (old != nullptr)
        setenv("ORVANTE_CAPTURE_DEVICES", saved.c_str(), 1);
    else
        unsetenv("ORVANTE_CAPTURE_DEVICES");
}

}  // namespace queuewin
