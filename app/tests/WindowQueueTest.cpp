// The program's queues as a person meets them through the window system: COrvanteApp runs the
// window under its own event loop on an X server with a window manager, and a driver thread types
// and closes through xdotool and wmctrl. Skipped unless Qt runs on xcb with a display; openbox is
// started when no manager runs.
#include "app/tests/WindowTestSupport.h"

#include "app/gui/window/COrvanteApp.h"
#include "engine/control/COrvanteMain.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QWidget>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace wintest;

namespace queuewin {

// The X server, the manager and the shell tools are slow on a loaded machine.
bool Slowly(const std::function<bool()>& condition, int timeoutMs = 30000) { return WaitFor(condition, timeoutMs); }

struct ShellRun {
    int status = -1;
    std::string out;
};

ShellRun Shell(const std::string& command) {
    ShellRun result;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return result;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) result.out.append(buf, n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    while (!result.out.empty() && (result.out.back() == '\n' || result.out.back() == ' ')) result.out.pop_back();
    return result;
}

bool Tool(const char* name) { return Shell(std::string("command -v ") + name).status == 0; }
bool ManagerUp() { return Shell("wmctrl -m").status == 0; }

std::string HexId(unsigned long id) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", id);
    return buf;
}

bool ClientListed(unsigned long id) {
    const std::string out = Shell("xprop -root _NET_CLIENT_LIST_STACKING").out;
    return out.find(HexId(id)) != std::string::npos;
}

// A manager that has only just taken the screen may leave a map request unread until another
// event wakes it; it is known to manage windows once it has managed one. A probe window is mapped,
// with root property changes to wake the manager, until it is listed, then withdrawn. GUI thread.
bool ProbeManaged(std::string& why) {
    unsigned long id = 0;
    {
        QWidget probe;
        probe.setWindowTitle(QStringLiteral("queue test probe"));
        probe.resize(64, 64);
        probe.show();
        id = static_cast<unsigned long>(probe.winId());
        int wakes = 0;
        const bool managed = Slowly([&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (Shell("xprop -id " + HexId(id) + " WM_STATE").out.find("window state: Normal") != std::string::npos &&
                ClientListed(id))
                return true;
            Shell("xprop -root -f _ORV_QUEUE_TEST_WAKE 32c -set _ORV_QUEUE_TEST_WAKE " + std::to_string(++wakes));
            return false;
        });
        if (!managed) {
            why = "the window manager did not manage a probe window";
            return false;
        }
    }
    if (!Slowly([&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            return !ClientListed(id);
        })) {
        why = "the window manager still lists the closed probe window";
        return false;
    }
    return true;
}

// The manager the tests act through: the one running, or openbox started here.
class Manager {
public:
    static Manager& Get() {
        static Manager manager;
        return manager;
    }
    bool Usable() const { return m_usable; }
    // A manager is there (or was started) but does not manage windows: a failure, not a skip.
    bool Broken() const { return m_broken; }
    const std::string& Why() const { return m_why; }
    ~Manager() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }

private:
    Manager() {
        if (QGuiApplication::platformName() != QStringLiteral("xcb") || std::getenv("DISPLAY") == nullptr) {
            m_why = "needs QT_QPA_PLATFORM=xcb and a DISPLAY";
            return;
        }
        for (const char* tool : {"xdotool", "wmctrl", "xprop", "xwininfo"})
            if (!Tool(tool)) {
                m_why = std::string("needs ") + tool;
                return;
            }
        if (!ManagerUp()) {
            if (!Tool("openbox")) {
                m_why = "no window manager running and no openbox to start";
                return;
            }
            m_pid = fork();
            if (m_pid == 0) {
                execlp("openbox", "openbox", static_cast<char*>(nullptr));
                _exit(127);
            }
            if (!Slowly(&ManagerUp)) {
                m_why = "openbox did not start";
                m_broken = true;
                return;
            }
        }
        if (!ProbeManaged(m_why)) {
            m_broken = true;
            return;
        }
        m_usable = true;
    }
    bool m_usable = false;
    bool m_broken = false;
    std::string m_why;
    pid_t m_pid = -1;
};

// Runs f on the GUI thread and waits for it (driver thread only, while the program runs).
template <class F>
auto Gui(F f) -> decltype(f()) {
    decltype(f()) result{};
    QMetaObject::invokeMethod(
        qApp, [&] { result = f(); }, Qt::BlockingQueuedConnection);
    return result;
}

COrvanteDlg* MainDlg() {
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* window = dynamic_cast<COrvanteDlg*>(top); window != nullptr && window->isVisible()) return window;
    return nullptr;
}

unsigned long IdOf(QWidget* w) { return w != nullptr && w->isVisible() ? static_cast<unsigned long>(w->winId()) : 0; }
unsigned long MainId() {
    return Gui([] { return IdOf(MainDlg()); });
}
unsigned long FormId() {
    return Gui([] {
        COrvanteDlg* window = MainDlg();
        if (window == nullptr) return 0ul;
        auto forms = window->FormRunner().OpenForms();
        return forms.empty() ? 0ul : IdOf(forms.front());
    });
}
unsigned long ConfirmId() {
    return Gui([] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->objectName() == ControlName(138) && top->isVisible()) return IdOf(top);
        return 0ul;
    });
}
unsigned long Active() { return std::strtoul(Shell("xdotool getactivewindow").out.c_str(), nullptr, 10); }
bool Mapped(unsigned long id) {
    return Shell("xwininfo -id " + HexId(id)).out.find("Map State: IsViewable") != std::string::npos;
}

// Queue figures of the controller and the window, read on the GUI thread.
int ControllerQueued() {
    return Gui([] {
        COrvanteDlg* window = MainDlg();
        return window != nullptr && window->Controller() != nullptr ? window->Controller()->QueuedCount() : -1;
    });
}
int64_t ControllerUntold(int type) {
    return Gui([type] {
        COrvanteDlg* window = MainDlg();
        return window != nullptr && window->Controller() != nullptr ? window->Controller()->UntoldDrops(type)
                                                                    : int64_t{-1};
    });
}

QStringList InfoLines() {
    return Gui([] {
        COrvanteDlg* window = MainDlg();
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

void ClickCentre(QWidget* (*find)(), int id) {
    const std::pair<int, int> at = Gui([&] {
        QWidget* top = find();
        QWidget* control = top != nullptr ? FindControl(top, id) : nullptr;
        if (control == nullptr) return std::pair<int, int>{-1, -1};
        QPoint p = control->mapToGlobal(control->rect().center());
        return std::pair<int, int>{p.x(), p.y()};
    });
    ASSERT_GE(at.first, 0);
    const std::string x = std::to_string(at.first), y = std::to_string(at.second);
    if (Shell("xdotool getmouselocation --shell").out.find("X=" + x + "\nY=" + y + "\n") != 0)
        Shell("xdotool mousemove --sync " + x + " " + y);
    Shell("xdotool click 1");
}

QWidget* MainWidget() { return MainDlg(); }

// Whether an open form lies over the centre of the main window's command line.
bool CommandLineCovered() {
    return Gui([] {
        COrvanteDlg* window = MainDlg();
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
    ClickCentre(&MainWidget, 1093);
    Shell("xdotool type --delay 15 '" + text + "'");
    Shell("xdotool key Return");
}

void Screenshot(const std::string& name) { Shell("import -window root " + ShotFolder() + "/queue-" + name + ".png"); }

// The close box of the main window and OK in the confirmation: the program ends.
void EndProgram() {
    const unsigned long main = MainId();
    ASSERT_NE(main, 0u);
    Shell("wmctrl -i -c " + HexId(main));
    unsigned long confirm = 0;
    ASSERT_TRUE(Slowly([&] { return (confirm = ConfirmId()) != 0; }));
    if (!Slowly([&] { return Active() == confirm; }, 5000)) Shell("wmctrl -i -a " + HexId(confirm));
    ASSERT_TRUE(Slowly([&] { return Active() == confirm; }));
    Shell("xdotool key Return");
    ASSERT_TRUE(Slowly([] { return MainId() == 0; }));
}

// Runs the program on home as main() does, while driver acts on it from a thread of its own.
void RunWindowProgram(const WindowHome& home, const std::function<void()>& driver) {
    std::atomic<bool> done{false};
    std::thread thread([&] {
        unsigned long main = 0;
        bool up = Slowly([&] { return (main = MainId()) != 0 && Mapped(main); }, 60000);
        if (up && !Slowly([&] { return Active() == main; }, 5000)) {
            Shell("wmctrl -i -a " + HexId(main));
            up = Slowly([&] { return Active() == main; }, 15000);
        }
        if (up)
            driver();
        else
            ADD_FAILURE() << "the main window did not come up active; manager: " << Shell("wmctrl -m").out;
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
    return Slowly([] { return ControllerQueued() >= CMessageReceiverBase::kQueueLimit; }, 60000);
}

class WindowQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Manager::Get().Broken()) FAIL() << Manager::Get().Why();
        if (!Manager::Get().Usable()) GTEST_SKIP() << Manager::Get().Why();
    }
};


// A command typed in the main window while a form holds the controller, its queue full of the
// running source's monitor packets, runs once the form is closed.
TEST_F(WindowQueueTest, ACommandTypedWhileAFormIsOpenRunsAfterTheClose) {
    WindowHome home(kRunningSource);
    RunWindowProgram(home, [&] {
        ASSERT_TRUE(Slowly([] { return InfoEndsWith(QStringLiteral("  up")); }));
        for (const std::string word : {"generate", "inout"}) {
            SCOPED_TRACE(word);
            TypeCommand(word);
            unsigned long form = 0;
            ASSERT_TRUE(Slowly([&] { return (form = FormId()) != 0; }));
            ASSERT_TRUE(QueueFilledBehindTheForm()) << "queued: " << ControllerQueued();
            // The form opens centred over the main window; a person drags it aside to reach the
            // command line.
            Shell("wmctrl -i -r " + HexId(form) + " -e 0,900,700,-1,-1");
            ASSERT_TRUE(Slowly([] { return !CommandLineCovered(); })) << "the form still covers the command line";
            const std::string line = "queued-during-" + word;
            ClickCentre(&MainWidget, 1093);
            Shell("xdotool type --delay 15 'printf " + line + "'");
            ASSERT_TRUE(Slowly([&] {
                return Gui([&] {
                    return FindControl<QLineEdit>(MainDlg(), 1093)->text() == QString::fromStdString("printf " + line);
                });
            })) << "the typing did not reach the command line";
            Shell("xdotool key Return");
            ASSERT_TRUE(Slowly([] {
                return Gui([] { return FindControl<QLineEdit>(MainDlg(), 1093)->text().isEmpty(); });
            })) << "the command line was not sent";
            Screenshot("form-" + word);
            Shell("wmctrl -i -c " + HexId(form));
            ASSERT_TRUE(Slowly([] { return FormId() == 0; }));
            EXPECT_TRUE(Slowly([&] { return InfoEndsWith(QString::fromStdString("  " + line)); }))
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
        ASSERT_TRUE(Slowly([] { return InfoEndsWith(QStringLiteral("  up")); }));
        TypeCommand("exec lines.orv");
        ASSERT_TRUE(Slowly([] { return InfoEndsWith(QStringLiteral("  line 260")); }))
            << InfoLines().join(QLatin1Char('\n')).toStdString();
        // A sentinel after the script proves that nothing more of it is on its way.
        TypeCommand("printf sentinel");
        ASSERT_TRUE(Slowly([] { return InfoEndsWith(QStringLiteral("  sentinel")); }));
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
        ASSERT_TRUE(Slowly([] { return InfoEndsWith(QStringLiteral("  up")); }));
        TypeCommand("generate");
        unsigned long form = 0;
        ASSERT_TRUE(Slowly([&] { return (form = FormId()) != 0; }));
        ASSERT_TRUE(QueueFilledBehindTheForm());
        // About 15 s of a 25 pictures a second source beyond the full queue.
        ASSERT_TRUE(Slowly([] { return ControllerUntold(MSG_MONITOR) >= 15 * 25; }, 120000))
            << ControllerUntold(MSG_MONITOR);
        Shell("wmctrl -i -c " + HexId(form));
        ASSERT_TRUE(Slowly([] { return FormId() == 0; }));
        // The source stops; everything printed before the sentinel is shown with it.
        TypeCommand("stop");
        TypeCommand("printf stopped");
        ASSERT_TRUE(Slowly([] { return InfoEndsWith(QStringLiteral("  stopped")); }));
        // Drops still untold go out within a second of the last line; then the window is quiet.
        ASSERT_TRUE(Slowly([] {
            return Gui([] {
                COrvanteDlg* w = MainDlg();
                COrvanteMain* c = w != nullptr ? w->Controller() : nullptr;
                return c != nullptr && c->UntoldDrops(MSG_MONITOR) == 0 && w->UntoldDrops(MSG_MONITOR) == 0 &&
                       c->QueuedCount() == 0 && w->QueuedCount() == 0;
            });
        }));
        TypeCommand("printf quiet");
        ASSERT_TRUE(Slowly([] { return InfoEndsWith(QStringLiteral("  quiet")); }));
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
