// Closing the main window: the confirmation, then the controller deleted while the GUI serves
// events, and nothing left running.
#include "app/tests/WindowTestSupport.h"

#include "app/gui/window/COrvanteApp.h"
#include "engine/control/CGraph.h"
#include "engine/core/MainPrintf.h"
#include "testsupport/FakeClock.h"

#include <QLabel>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

using namespace wintest;

namespace {
// The last command prints "up"; the tests wait for "  up" in the window's list, so the close
// starts only after the whole script has run.
const char* const kClosingStartScript = "begingraph\naddselectedsource\nlink 0 1\nprintf up\n";

enum class Request { CloseBox, Escape };

// Returns only once the confirmation has been answered, so AnswerNextModal has to be armed before
// the call.
void AskToClose(OpenWindow& window, Request how) {
    if (how == Request::CloseBox)
        window.dialog->close();
    else
        QTest::keyClick(window.dialog.get(), Qt::Key_Escape);
}
}  // namespace

TEST(Closing, CancelInTheConfirmationKeepsEverythingRunning) {
    WindowHome home(kClosingStartScript);
    OpenWindow window(home);
    ASSERT_TRUE(PumpUntil([&] { return window.InfoHas(QStringLiteral("  up")); }));
    // Both rounds use the same window, so the second also shows that a cancelled request leaves
    // the dialog able to ask again.
    for (Request how : {Request::CloseBox, Request::Escape}) {
        bool asked = false;
        AnswerNextModal([&](QWidget* confirm) {
            asked = true;
            bool text = false;
            for (QLabel* label : confirm->findChildren<QLabel*>())
                text = text || label->text() == QStringLiteral("Are you sure you want to exit?");
            EXPECT_TRUE(text);
            // Button 2 refuses the close; ApplicationReturnsZeroOnceTheWindowIsClosed clicks
            // button 1 to accept it.
            ClickButton(confirm, 2);
        });
        AskToClose(window, how);
        EXPECT_TRUE(asked);
        EXPECT_TRUE(window.dialog->isVisible());
        EXPECT_FALSE(window.dialog->IsClosing());
        ASSERT_NE(window.dialog->Controller(), nullptr);
        EXPECT_NE(window.dialog->Controller()->GetGraph(), nullptr);
    }
    // MainPrintf returns -1 once the controller has gone, so a result of 0 or more shows that
    // printing still has a taker.
    EXPECT_GE(MainPrintf("still here\n"), 0);
    EXPECT_TRUE(PumpUntil([&] { return window.InfoHas(QStringLiteral("  still here")); }));
}

TEST(Closing, OkEndsTheControllerAndEveryThread) {
    // Taken before the window opens and compared after the inner scope, when the destructors of
    // window and home have run as well.
    int threadsBefore = RegisteredThreadCount();
    {
        WindowHome home(kClosingStartScript);
        OpenWindow window(home);
        ASSERT_TRUE(PumpUntil([&] { return window.InfoHas(QStringLiteral("  up")); }));
        // Without this check the equal counts at the end would also hold if the window had
        // registered no thread at all.
        EXPECT_GT(RegisteredThreadCount(), threadsBefore);
        // Enter in the confirmation is OK.
        AnswerNextModal([](QWidget* confirm) { QTest::keyClick(confirm, Qt::Key_Return); });
        QTest::keyClick(window.dialog.get(), Qt::Key_Escape);
        EXPECT_TRUE(window.dialog->IsClosing());
        EXPECT_FALSE(window.dialog->isVisible());
        EXPECT_EQ(window.dialog->Controller(), nullptr);
        EXPECT_EQ(COrvanteMain::GetSingleton(), nullptr);
        EXPECT_EQ(MainPrintf("after the end\n"), -1);
        // Late messages are ignored.
        EXPECT_EQ(window.dialog->OnMessage(Printed("late")), -1);
        // Gives a line that was wrongly queued the time to reach the list before its absence is
        // checked.
        PumpFor(50);
        EXPECT_FALSE(window.InfoHas(QStringLiteral("late")));
        // Without a controller Submit disables the command line.
        ClickButton(window.dialog.get(), 1005);
        EXPECT_FALSE(window.Control(1093)->isEnabled());
    }
    EXPECT_EQ(RegisteredThreadCount(), threadsBefore);
}

TEST(Closing, FiftyOpenCloseCycles) {
    // The closing waits run on this clock: the cycles take no real time.
    FakeClock clock;
    int threadsBefore = RegisteredThreadCount();
    for (int cycle = 0; cycle < 50; ++cycle) {
        WindowHome home(kClosingStartScript);
        OpenWindow window(home);
        ASSERT_TRUE(PumpUntil([&] { return window.InfoHas(QStringLiteral("  up")); })) << cycle;
        // Nothing is pumped between this message and the close, so closing directly follows fresh
        // chart data.
        window.Post(AudioMonitor(cycle * 0.1, {1, 2, 3, 4}));
        window.CloseConfirmed();
        ASSERT_EQ(window.dialog->Controller(), nullptr) << cycle;
    }
    // The count is compared once after all cycles: a single thread left behind by each would show
    // here as 50 too many.
    EXPECT_EQ(RegisteredThreadCount(), threadsBefore);
}

// InitInstance returns only after the window has closed, so the closing has to come from a timer
// that fires while it runs.
TEST(Closing, ApplicationReturnsZeroOnceTheWindowIsClosed) {
    WindowHome home(kClosingStartScript);
    // Closes the window as soon as it is open and its start script has run.
    auto* closer = new QTimer;
    closer->setInterval(10);
    QObject::connect(closer, &QTimer::timeout, closer, [closer] {
        // The window is created inside InitInstance and the test holds no pointer to it, hence the
        // search through the top-level widgets on each tick.
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* window = dynamic_cast<COrvanteDlg*>(top);
            if (window == nullptr || !window->isVisible()) continue;
            auto* info = FindControl<QListWidget>(window, 1009);
            // An empty list means the script has printed nothing yet; the next tick looks again.
            if (info->count() == 0) return;
            // Stopped before close(), because the confirmation serves events while it is open:
            // another tick would find the window still visible and ask a second time.
            closer->stop();
            // The timer is still emitting timeout here, so it may only be deleted once control is
            // back in the event loop.
            closer->deleteLater();
            AnswerNextModal([](QWidget* confirm) { ClickButton(confirm, 1); });
            window->close();
            return;
        }
    });
    closer->start();
    int argc = 1;
    char name[] = "orvante";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(COrvanteApp().InitInstance(argc, argv, home.Path()), 0);
    EXPECT_EQ(COrvanteMain::GetSingleton(), nullptr);
}

TEST(Closing, WithoutADisplayTheProgramSaysSoAndExits2) {
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], 2);
        close(err[0]);
        close(err[1]);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("QT_QPA_PLATFORM");
        // The launcher replaces itself by exec and keeps its process id, so waitpid below gets the
        // exit code of the program proper.
        const char* binary = ORV_BINARY_DIR "/bin/orvante";
        execl(binary, binary, static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit keeps the forked copy from running the test program's
        // exit handlers, and 127 cannot pass for the expected 2.
        _exit(127);
    }
    // read reports the end only when every write end is closed, so the parent must give up its own
    // copy before the loop.
    close(err[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    // One newline means the message came without the usage text, which would add several lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("no display"), std::string::npos) << text;
}

// Headless the program makes no Qt object: Qt would write its own lines to stderr (about
// XDG_RUNTIME_DIR, for one) on every start.
TEST(Closing, HeadlessTouchesNoQt) {
    WindowHome home("printf up\n");
    int in[2], err[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(err[1], 2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        // The child must also drop in[1]: holding a write end of its own standard input, it would
        // never see the end of input.
        for (int fd : {in[0], in[1], err[0], err[1], null}) close(fd);
        // With this unset and a platform that needs no display, a Qt application object would
        // start and write its complaint to stderr, where the checks below look for it.
        unsetenv("XDG_RUNTIME_DIR");
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const char* binary = ORV_BINARY_DIR "/bin/orvante";
        execl(binary, binary, "--headless", "--home", home.Path().c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(err[1]);
    // A command, then the end of input, then the stop signal once the command has run: its
    // output proves the program was up.
    const char command[] = "printf done\n";
    ASSERT_EQ(write(in[1], command, sizeof command - 1), static_cast<ssize_t>(sizeof command - 1));
    // The end of input does not end the program: main stays in sigwait until the signal arrives.
    close(in[1]);
    EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(home.Folder() + "log"); }, 10000));
    // SIGINT is blocked from the launcher's first steps on, so it waits for sigwait however far
    // the start has come.
    kill(pid, SIGINT);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // 0 needs the orderly way out through sigwait with no shutdown loss counted; a signal acting
    // by default would already fail WIFEXITED.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(text.find("QStandardPaths"), std::string::npos) << text;
    EXPECT_EQ(text.find("qt."), std::string::npos) << text;
}
