#pragma once
// What the tests under a window manager share: the shell tools they act and read through (xdotool,
// wmctrl, xprop, xwininfo), the manager itself (the one running, or openbox started for the
// tests) and calls onto the GUI thread from the driver thread.
#include "app/gui/window/COrvanteDlg.h"
#include "app/gui/dialogs/GuiControls.h"
#include "testsupport/WaitFor.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QWidget>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace wmtest {

// Every step goes through the X server, the manager and shell tools, which a loaded machine slows
// down by seconds: the waits here are longer than the tests' usual five seconds.
inline bool Patient(const std::function<bool()>& condition, int timeoutMs = 30000) { return WaitFor(condition, timeoutMs); }

struct Shell {
    int status = -1;
    std::string out;
};

// Runs a command through /bin/sh; its standard output (stderr goes to /dev/null) and exit status.
inline Shell Sh(const std::string& command) {
    Shell result;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return result;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) result.out.append(buf, n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    while (!result.out.empty() && (result.out.back() == '\n' || result.out.back() == ' ')) result.out.pop_back();
    return result;
}

inline bool Have(const char* tool) { return Sh(std::string("command -v ") + tool).status == 0; }

inline bool ManagerRunning() { return Sh("wmctrl -m").status == 0; }

inline std::string Hex(unsigned long id) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", id);
    return buf;
}

inline std::string Prop(unsigned long id, const char* name) { return Sh("xprop -id " + Hex(id) + " " + name).out; }

// Client windows bottom to top.
inline std::vector<unsigned long> Stacking() {
    std::vector<unsigned long> ids;
    std::string out = Sh("xprop -root _NET_CLIENT_LIST_STACKING").out;
    size_t eq = out.find('#');
    if (eq == std::string::npos) return ids;
    std::stringstream list(out.substr(eq + 1));
    std::string item;
    while (std::getline(list, item, ',')) ids.push_back(std::strtoul(item.c_str(), nullptr, 16));
    return ids;
}

inline bool Listed(unsigned long id) {
    std::vector<unsigned long> ids = Stacking();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// openbox owns WM_S0, redirects the root's children and sets _NET_SUPPORTING_WM_CHECK before it
// has finished starting. A map request that reaches it meanwhile is read into its queue with a
// reply and stays there until another event wakes it: the window is never mapped, however long one
// waits. So the manager is known to manage windows only once it has managed one: a probe window,
// mapped while root property changes wake the manager, until it is listed; then withdrawn again.
// GUI thread, before any program runs.
inline bool ManagesWindows(std::string& why) {
    unsigned long id = 0;
    {
        QWidget probe;
        probe.setWindowTitle(QStringLiteral("window manager probe"));
        probe.resize(64, 64);
        probe.show();
        id = static_cast<unsigned long>(probe.winId());
        int wakes = 0;
        auto lastWake = std::chrono::steady_clock::now();
        const bool managed = Patient([&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (Prop(id, "WM_STATE").find("window state: Normal") != std::string::npos && Listed(id)) return true;
            if (std::chrono::steady_clock::now() - lastWake > std::chrono::milliseconds(100)) {
                Sh("xprop -root -f _ORV_TEST_WAKE 32c -set _ORV_TEST_WAKE " + std::to_string(++wakes));
                lastWake = std::chrono::steady_clock::now();
            }
            return false;
        });
        if (!managed) {
            why = "the window manager did not manage a probe window " + Hex(id) + ": " + Prop(id, "WM_STATE");
            return false;
        }
    }
    if (!Patient([&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            return !Listed(id);
        })) {
        why = "the window manager still lists the closed probe window " + Hex(id);
        return false;
    }
    return true;
}

// The window manager the tests act through: the one running, or openbox started here.
class WindowManager {
public:
    static WindowManager& Get() {
        static WindowManager manager;
        return manager;
    }
    bool Usable() const { return m_usable; }
    // A manager is there (or was started) but does not manage windows: a failure, not a skip.
    bool Broken() const { return m_broken; }
    const std::string& Why() const { return m_why; }
    ~WindowManager() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }

private:
    WindowManager() {
        if (QGuiApplication::platformName() != QStringLiteral("xcb") || std::getenv("DISPLAY") == nullptr) {
            m_why = "needs QT_QPA_PLATFORM=xcb and a DISPLAY";
            return;
        }
        for (const char* tool : {"xdotool", "wmctrl", "xprop", "xwininfo"})
            if (!Have(tool)) {
                m_why = std::string("needs ") + tool;
                return;
            }
        if (!ManagerRunning()) {
            if (!Have("openbox")) {
                m_why = "no window manager running and no openbox to start";
                return;
            }
            m_pid = fork();
            if (m_pid == 0) {
                execlp("openbox", "openbox", static_cast<char*>(nullptr));
                _exit(127);
            }
            if (!Patient(&ManagerRunning)) {
                m_why = "openbox did not start";
                m_broken = true;
                return;
            }
        }
        if (!ManagesWindows(m_why)) {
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
auto OnGui(F f) -> decltype(f()) {
    decltype(f()) result{};
    QMetaObject::invokeMethod(
        qApp, [&] { result = f(); }, Qt::BlockingQueuedConnection);
    return result;
}

inline COrvanteDlg* MainWindow() {
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* window = dynamic_cast<COrvanteDlg*>(top); window != nullptr && window->isVisible()) return window;
    return nullptr;
}

// The centre of control id of the window found by find, in screen coordinates.
template <class Find>
std::pair<int, int> CentreOf(Find find, int id) {
    return OnGui([&] {
        QWidget* top = find();
        QWidget* control = top != nullptr ? FindControl(top, id) : nullptr;
        if (control == nullptr) return std::pair<int, int>{-1, -1};
        QPoint p = control->mapToGlobal(control->rect().center());
        return std::pair<int, int>{p.x(), p.y()};
    });
}

inline void ClickAt(std::pair<int, int> at) {
    ASSERT_GE(at.first, 0);
    const std::string x = std::to_string(at.first), y = std::to_string(at.second);
    // --sync waits for the pointer to move, which it never does when it is there already: xdotool
    // then waits out its own 15 s.
    if (Sh("xdotool getmouselocation --shell").out.find("X=" + x + "\nY=" + y + "\n") != 0)
        Sh("xdotool mousemove --sync " + x + " " + y);
    Sh("xdotool click 1");
}

inline void TypeText(const std::string& text) { Sh("xdotool type --delay 15 '" + text + "'"); }
inline void Key(const std::string& key) { Sh("xdotool key " + key); }

inline unsigned long ActiveWindow() { return std::strtoul(Sh("xdotool getactivewindow").out.c_str(), nullptr, 10); }

inline bool Viewable(unsigned long id) {
    return Sh("xwininfo -id " + Hex(id)).out.find("Map State: IsViewable") != std::string::npos;
}

inline void CloseRequest(unsigned long id) { Sh("wmctrl -i -c " + Hex(id)); }

}  // namespace wmtest
