// The program as a person uses it: COrvanteApp::InitInstance runs the window under its own event
// loop on an X server with a window manager, and a driver thread acts only through the window
// system (xdotool for keys and clicks, wmctrl for the manager's close request, xprop and xwininfo
// to read what the manager shows). Skipped unless Qt runs on xcb with a display; when no window
// manager is running, openbox is started for the tests and stopped after them.
#include "app/tests/WindowTestSupport.h"
#include "app/tests/WindowManagerSupport.h"

#include "app/gui/dialogs/CTunerDialogHost.h"
#include "app/gui/dialogs/CTunerDlg.h"
#include "app/gui/window/COrvanteApp.h"
#include "app/tests/TunerTestSupport.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTabBar>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace wintest;
using namespace wmtest;

namespace {

using tunertest::kTvDevices;

// What the driver reads about the program's windows, asked on the GUI thread. Ids are the X
// client windows the manager sees.
struct Ids {
    static unsigned long Of(QWidget* w) {
        return w != nullptr && w->isVisible() ? static_cast<unsigned long>(w->winId()) : 0;
    }
    static unsigned long Main() {
        return OnGui([] { return Of(MainWindow()); });
    }
    static unsigned long Form() {
        return OnGui([] {
            COrvanteDlg* window = MainWindow();
            if (window == nullptr) return 0ul;
            auto forms = window->FormRunner().OpenForms();
            return forms.empty() ? 0ul : Of(forms.front());
        });
    }
    // The exit confirmation (dialog 138).
    static unsigned long Confirm() {
        return OnGui([] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (top->objectName() == ControlName(138) && top->isVisible()) return Of(top);
            return 0ul;
        });
    }
    // The about box (dialog 100).
    static unsigned long About() {
        return OnGui([] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (top->objectName() == ControlName(100) && top->isVisible()) return Of(top);
            return 0ul;
        });
    }
    static unsigned long Video() {
        return OnGui([] {
            COrvanteDlg* window = MainWindow();
            return window != nullptr ? Of(window->VideoWindow()) : 0ul;
        });
    }
    static unsigned long Tuner() {
        return OnGui([] {
            COrvanteDlg* window = MainWindow();
            return window != nullptr ? Of(window->TunerHost().OpenDialog()) : 0ul;
        });
    }
    static unsigned long TunerBox() {
        return OnGui([] {
            COrvanteDlg* window = MainWindow();
            CTunerDlg* tuner = window != nullptr ? window->TunerHost().OpenDialog() : nullptr;
            return tuner != nullptr ? Of(tuner->OpenBox()) : 0ul;
        });
    }
};

bool Above(unsigned long upper, unsigned long lower) {
    std::vector<unsigned long> ids = Stacking();
    auto u = std::find(ids.begin(), ids.end(), upper);
    auto l = std::find(ids.begin(), ids.end(), lower);
    return u != ids.end() && l != ids.end() && u > l;
}

bool Minimised(unsigned long id) { return Prop(id, "_NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") != std::string::npos; }
// The frame the manager draws: left, right, top, bottom.
std::string FrameExtents(unsigned long id) {
    std::string out = Prop(id, "_NET_FRAME_EXTENTS");
    size_t eq = out.find('=');
    return eq == std::string::npos ? std::string() : out.substr(eq + 2);
}

void Shot(const std::string& name) { Sh("import -window root " + ShotFolder() + "/wm-" + name + ".png"); }

bool InfoHas(const QString& tail) {
    return OnGui([&] {
        COrvanteDlg* window = MainWindow();
        if (window == nullptr) return false;
        for (const QString& line : Items(FindControl<QListWidget>(window, 1009)))
            if (line.endsWith(tail)) return true;
        return false;
    });
}

// Clicks the command line, types the command and presses Enter.
void Command(const std::string& text) {
    ClickAt(CentreOf(&MainWindow, 1093));
    TypeText(text);
    Key("Return");
}

// The close box of the main window, then Enter in the confirmation: the program ends. Checks the
// confirmation on the way: above the main window, active, framed.
void CloseProgram(const std::string& shotName) {
    const unsigned long main = Ids::Main();
    ASSERT_NE(main, 0u);
    CloseRequest(main);
    unsigned long confirm = 0;
    ASSERT_TRUE(Patient([&] { return (confirm = Ids::Confirm()) != 0; }));
    // Now and then the manager leaves the box without the keyboard while another window of the
    // program (the video window) has it: the close request was no input event of the program's.
    // The user would click the box; the driver asks the manager to activate it.
    if (!Patient([&] { return ActiveWindow() == confirm; }, 5000)) Sh("wmctrl -i -a " + Hex(confirm));
    ASSERT_TRUE(Patient([&] { return ActiveWindow() == confirm; }));
    EXPECT_TRUE(Above(confirm, main));
    const std::string frame = FrameExtents(confirm);
    EXPECT_FALSE(frame.empty());
    EXPECT_NE(frame, "0, 0, 0, 0") << "the confirmation has no frame";
    if (!shotName.empty()) Shot(shotName);
    Key("Return");
    ASSERT_TRUE(Patient([] { return Ids::Main() == 0; }));
}

// Runs the program on home as main() does, while driver acts on it from a thread of its own.
// Should the driver stop half-way, the program is ended so that the test does not hang.
// mainActive: the main window is the one to get the keyboard at the start (not so when the start
// script opens a dialog).
void RunProgram(const WindowHome& home, const std::function<void()>& driver, bool mainActive = true) {
    std::atomic<bool> done{false};
    std::thread thread([&] {
        // Not before the manager has placed the window and given it the keyboard.
        unsigned long main = 0;
        bool up = Patient([&] { return (main = Ids::Main()) != 0 && Viewable(main); });
        const bool mapped = up;
        if (up && mainActive) up = Patient([&] { return ActiveWindow() == main; });
        if (up)
            driver();
        else
            ADD_FAILURE() << "the main window did not come up active: window " << Hex(Ids::Main())
                          << (mapped ? " mapped" : " not mapped") << ", active window "
                          << Hex(ActiveWindow()) << ", manager: " << Sh("wmctrl -m").out;
        if (Ids::Main() != 0) {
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
    // The driver may still ask the GUI thread something.
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    thread.join();
    EXPECT_EQ(COrvanteMain::GetSingleton(), nullptr);
}

class WindowManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (WindowManager::Get().Broken()) GTEST_FAIL() << WindowManager::Get().Why();
        if (!WindowManager::Get().Usable()) GTEST_SKIP() << WindowManager::Get().Why();
    }
};

// Opens form word, checks it above the main window, active and transient for it, types into
// edit id and checks the text landed there and not in the command line.
unsigned long OpenForm(const std::string& word, int editId, const std::string& shotName) {
    const unsigned long main = Ids::Main();
    Command(word);
    unsigned long form = 0;
    EXPECT_TRUE(Patient([&] { return (form = Ids::Form()) != 0; }));
    if (form == 0) return 0;
    EXPECT_TRUE(Patient([&] { return ActiveWindow() == form; })) << word;
    EXPECT_TRUE(Above(form, main)) << word;
    EXPECT_NE(Prop(form, "WM_TRANSIENT_FOR").find(Hex(main)), std::string::npos) << word;
    auto openForm = [] {
        COrvanteDlg* window = MainWindow();
        auto forms = window != nullptr ? window->FormRunner().OpenForms() : std::vector<QDialog*>{};
        return forms.empty() ? nullptr : static_cast<QWidget*>(forms.front());
    };
    ClickAt(CentreOf(openForm, editId));
    TypeText("typed in " + word);
    const QString wanted = QString::fromStdString("typed in " + word);
    EXPECT_TRUE(Patient([&] {
        return OnGui([&] {
            QWidget* f = openForm();
            auto* edit = f != nullptr ? FindControl<QLineEdit>(f, editId) : nullptr;
            return edit != nullptr && edit->text() == wanted;
        });
    })) << word;
    EXPECT_TRUE(OnGui([] { return FindControl<QLineEdit>(MainWindow(), 1093)->text().isEmpty(); }));
    if (!shotName.empty()) Shot(shotName);
    return form;
}
}  // namespace

TEST_F(WindowManagerTest, FormsOpenAboveTakeTypingAndCloseOnCancelAndOnTheCloseRequest) {
    WindowHome home("printf up\n");
    RunProgram(home, [&] {
        ASSERT_TRUE(Patient([] { return InfoHas(QStringLiteral("  up")); }));
        Shot("main");
        struct Case {
            const char* word;
            int edit;
            bool cancelButton;
        };
        // "generate": Feedname; "inout": the "Add feed:" edit. Each closed once by its Cancel
        // button and once by the manager's close request.
        for (const Case& c : {Case{"generate", 1093, true}, Case{"generate", 1093, false}, Case{"inout", 1128, true},
                              Case{"inout", 1128, false}}) {
            const std::string name = std::string(c.word) + (c.cancelButton ? "-cancel" : "-closebox");
            unsigned long form = OpenForm(c.word, c.edit, "form-" + name);
            ASSERT_NE(form, 0u) << name;
            if (c.cancelButton) {
                auto openForm = [] {
                    auto forms = MainWindow()->FormRunner().OpenForms();
                    return forms.empty() ? nullptr : static_cast<QWidget*>(forms.front());
                };
                ClickAt(CentreOf(openForm, 2));
            } else {
                CloseRequest(form);
            }
            ASSERT_TRUE(Patient([] { return Ids::Form() == 0; })) << name;
            // The controller waited for the form; the next command runs.
            Command("printf after " + name);
            ASSERT_TRUE(Patient([&] { return InfoHas(QString::fromStdString("  after " + name)); })) << name;
        }
        CloseProgram("confirm");
    });
}

TEST_F(WindowManagerTest, TheProgramClosesWhileAFormIsOpen) {
    WindowHome home("printf up\n");
    RunProgram(home, [&] {
        ASSERT_TRUE(Patient([] { return InfoHas(QStringLiteral("  up")); }));
        ASSERT_NE(OpenForm("generate", 1094, ""), 0u);
        // The main window still takes commands (they wait behind the form).
        ClickAt(CentreOf(&MainWindow, 1093));
        TypeText("printf queued");
        EXPECT_TRUE(OnGui([] { return FindControl<QLineEdit>(MainWindow(), 1093)->text() == "printf queued"; }));
        Key("Return");
        CloseProgram("confirm-over-form");
    });
}

TEST_F(WindowManagerTest, VideoWindowClosesIsRestoredAfterMinimisingAndFollowsTheFrameSize) {
    WindowHome home("printf up\n");
    RunProgram(home, [&] {
        ASSERT_TRUE(Patient([] { return InfoHas(QStringLiteral("  up")); }));
        const unsigned long main = Ids::Main();
        auto preview = [] { return CentreOf(&MainWindow, 1095); };
        ClickAt(preview());
        unsigned long video = 0;
        ASSERT_TRUE(Patient([&] { return (video = Ids::Video()) != 0 && Viewable(video); }));
        EXPECT_TRUE(Patient([&] { return ActiveWindow() == video; }));
        EXPECT_TRUE(Above(video, main));
        EXPECT_TRUE(OnGui([] { return MainWindow()->VideoWindow()->parentWidget() == MainWindow(); }));

        // Frames of another size resize its client area, twice.
        for (auto [w, h] : {std::pair{320, 240}, std::pair{176, 144}}) {
            std::vector<uint8_t> yuv(static_cast<size_t>(w) * h * 3 / 2, 128);
            OnGui([&] { return MainWindow()->PostMessage(VideoMonitor(yuv, w, h)); });
            const std::string size = std::to_string(w) + "x" + std::to_string(h);
            EXPECT_TRUE(Patient([&] {
                std::string info = Sh("xwininfo -id " + Hex(video)).out;
                return info.find("Width: " + std::to_string(w) + "\n") != std::string::npos &&
                       info.find("Height: " + std::to_string(h) + "\n") != std::string::npos;
            })) << size;
        }
        Shot("video-window");

        // Minimised, "Native Video Preview" brings it back restored and active.
        Sh("xdotool windowminimize --sync " + Hex(video));
        ASSERT_TRUE(Patient([&] { return Minimised(video) || !Viewable(video); }));
        EXPECT_TRUE(Patient([] { return !OnGui([] { return MainWindow()->VideoWindow()->IsShown(); }); }));
        Shot("video-minimised");
        ClickAt(preview());
        EXPECT_TRUE(Patient([&] { return Viewable(video) && !Minimised(video); }));
        EXPECT_TRUE(Patient([&] { return ActiveWindow() == video; }));
        EXPECT_TRUE(OnGui([] { return MainWindow()->VideoWindow()->IsShown(); }));
        Shot("video-restored");

        // The close request hides it and stops its conversions.
        CloseRequest(video);
        EXPECT_TRUE(Patient([&] { return !Viewable(video); }));
        EXPECT_FALSE(OnGui([] { return MainWindow()->VideoWindow()->IsShown(); }));

        // Open again, the program closes with it open.
        ClickAt(preview());
        EXPECT_TRUE(Patient([&] { return Viewable(video) && ActiveWindow() == video; }));
        CloseProgram("confirm-over-video");
    });
}

TEST_F(WindowManagerTest, ATunerBoxBlocksOnlyTheTunerDialogAndTheProgramStillCloses) {
    WindowHome home("begingraph\naddselectedsource\nlink 0 1\nprintf up\nshowtuner\n");
    home.Write("inputs/sources.cfg",
               "selecteddevice=cap\nfile=\nvideocapturedevice=tv\nvideoinputpin=0: Video Tuner In\n"
               "audiocapturedevice=\naudioinputpin=\n");
    home.Write("countrycodes.data", tunertest::ShippedCountries());
    home.Write("devices.txt", kTvDevices);
    setenv("ORVANTE_CAPTURE_DEVICES", (home.Folder() + "devices.txt").c_str(), 1);
    RunProgram(
        home,
        [&] {
            unsigned long tuner = 0;
            ASSERT_TRUE(Patient([&] { return (tuner = Ids::Tuner()) != 0; }));
            EXPECT_TRUE(Patient([&] { return ActiveWindow() == tuner; }));
            auto tunerDialog = [] { return static_cast<QWidget*>(MainWindow()->TunerHost().OpenDialog()); };
            // The manager keeps it above the main window, even once the main window has been
            // clicked and has the keyboard.
            const unsigned long main = Ids::Main();
            EXPECT_NE(Prop(tuner, "WM_TRANSIENT_FOR").find(Hex(main)), std::string::npos)
                << Prop(tuner, "WM_TRANSIENT_FOR");
            ClickAt(CentreOf(&MainWindow, 1093));
            EXPECT_TRUE(Patient([&] { return ActiveWindow() == main; }));
            EXPECT_TRUE(Above(tuner, main));
            Shot("tuner-over-clicked-main");
            // A scan runs; the close request on the dialog asks to stop it first.
            ClickAt(CentreOf(tunerDialog, 1065));
            ASSERT_TRUE(Patient(
                [] { return OnGui([] { return MainWindow()->TunerHost().OpenDialog()->Logic().Scanning(); }); }));
            CloseRequest(tuner);
            unsigned long box = 0;
            ASSERT_TRUE(Patient([&] { return (box = Ids::TunerBox()) != 0; }));
            EXPECT_TRUE(Above(box, tuner));
            Shot("tuner-box");
            // The main window is not blocked by the box: a typed command runs.
            Command("printf beside the box");
            EXPECT_TRUE(Patient([] { return InfoHas(QStringLiteral("  beside the box")); }));
            EXPECT_NE(Ids::TunerBox(), 0u);
            CloseProgram("confirm-over-tuner-box");
        },
        false);
    unsetenv("ORVANTE_CAPTURE_DEVICES");
}

TEST_F(WindowManagerTest, StreamCreationTabsStayPutOnEveryPageSoEachClickHitsItsTab) {
    WindowHome home("printf up\n");
    RunProgram(home, [&] {
        ASSERT_TRUE(Patient([] { return InfoHas(QStringLiteral("  up")); }));
        ASSERT_NE(OpenForm("inout", 1128, ""), 0u);
        auto openForm = [] {
            auto forms = MainWindow()->FormRunner().OpenForms();
            return forms.empty() ? nullptr : static_cast<QWidget*>(forms.front());
        };
        auto current = [&] {
            return OnGui([&] {
                QWidget* form = openForm();
                auto* tabs = form != nullptr ? FindControl<QTabBar>(form, 1124) : nullptr;
                return tabs != nullptr ? tabs->currentIndex() : -1;
            });
        };
        // Where each tab is on the first page, in screen coordinates, and the bar's top.
        struct Place {
            std::vector<std::pair<int, int>> centres;
            int top = -1;
        };
        auto place = [&] {
            return OnGui([&] {
                Place p;
                QWidget* form = openForm();
                auto* tabs = form != nullptr ? FindControl<QTabBar>(form, 1124) : nullptr;
                if (tabs == nullptr) return p;
                for (int i = 0; i < tabs->count(); ++i) {
                    QPoint c = tabs->mapToGlobal(tabs->tabRect(i).center());
                    p.centres.emplace_back(c.x(), c.y());
                }
                p.top = tabs->mapToGlobal(QPoint(0, 0)).y();
                return p;
            });
        };
        const Place first = place();
        ASSERT_EQ(first.centres.size(), 6u);
        // The user clicks from page to page where the tabs were first shown: Upload (which hides
        // the feed list) and on from it, back to the first page.
        for (int page : {4, 2, 4, 1, 3, 4, 5, 0}) {
            ClickAt(first.centres[static_cast<size_t>(page)]);
            EXPECT_TRUE(Patient([&] { return current() == page; })) << "page " << page << " now " << current();
            EXPECT_EQ(place().top, first.top) << "page " << page;
            if (page == 4) Shot("inout-upload");
        }
        ClickAt(CentreOf(openForm, 2));
        ASSERT_TRUE(Patient([] { return Ids::Form() == 0; }));
        CloseProgram("");
    });
}

// The about box from the keyboard alone: Shift+F10 or the Menu key in the command line (whose
// menu keeps its editing items) and in the information list, then A for "&About Orvante...".
TEST_F(WindowManagerTest, TheKeyboardOpensTheWindowMenuAndTheAboutBoxFromTheCommandLineAndTheList) {
    WindowHome home("printf up\n");
    RunProgram(home, [&] {
        ASSERT_TRUE(Patient([] { return InfoHas(QStringLiteral("  up")); }));
        const unsigned long main = Ids::Main();
        struct Case {
            int control;
            const char* key;
            bool editItems;
        };
        for (const Case& c : {Case{1093, "shift+F10", true}, Case{1093, "Menu", true}, Case{1009, "shift+F10", false},
                              Case{1009, "Menu", false}}) {
            const std::string name = std::to_string(c.control) + " " + c.key;
            ClickAt(CentreOf(&MainWindow, c.control));
            ASSERT_TRUE(Patient([&] {
                return OnGui([&] { return QApplication::focusWidget() == FindControl(MainWindow(), c.control); });
            })) << name;
            Key(c.key);
            QStringList items;
            ASSERT_TRUE(Patient([&] {
                items = OnGui([] {
                    QStringList texts;
                    if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget()))
                        for (QAction* action : menu->actions()) texts << action->text();
                    return texts;
                });
                return items.contains(QStringLiteral("&About Orvante..."));
            })) << name;
            EXPECT_EQ(items.filter(QStringLiteral("&Paste")).isEmpty(), !c.editItems) << name << ": " << items.join('|').toStdString();
            if (c.control == 1093 && std::string(c.key) == "Menu") Shot("window-menu-command-line");
            Key("a");
            unsigned long about = 0;
            ASSERT_TRUE(Patient([&] { return (about = Ids::About()) != 0 && Viewable(about); })) << name;
            EXPECT_TRUE(Patient([&] { return ActiveWindow() == about; })) << name;
            EXPECT_TRUE(Above(about, main)) << name;
            EXPECT_NE(Prop(about, "WM_TRANSIENT_FOR").find(Hex(main)), std::string::npos) << name;
            if (c.control == 1009 && std::string(c.key) == "shift+F10") Shot("about-from-list");
            Key("Return");
            ASSERT_TRUE(Patient([] { return Ids::About() == 0; })) << name;
        }
        CloseProgram("");
    });
}
