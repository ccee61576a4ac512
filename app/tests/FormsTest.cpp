// The "generate" and "inout" forms, shown by the window on the controller's request while the
// controller waits, and the about box.
#include "app/tests/WindowTestSupport.h"

#include "app/gui/dialogs/CStreamInputOutputCreationDlg.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QSpinBox>
#include <QTabBar>
#include <QTest>

#include <atomic>
#include <map>
#include <thread>

using namespace wintest;

namespace {
// Every file below the folder with its contents, as one comparable value.
std::map<std::string, std::string> TreeContents(const std::string& folder) {
    // A map sorts by path, so two snapshots compare equal whatever order the directory iterator
    // gives. Folders get a marker in place of contents, which lets a new empty folder show up as a
    // difference as well.
    std::map<std::string, std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        tree[entry.path().string()] = entry.is_regular_file() ? ReadFile(entry.path().string()) : "<folder>";
    return tree;
}

// Pumps events until a form is open, since the form is created on this thread at the controller's
// request. Returns null after a timeout, so callers must check the result; ASSERT cannot be used
// here because the function returns a value.
QDialog* WaitForForm(OpenWindow& window) {
    QDialog* form = nullptr;
    EXPECT_TRUE(PumpUntil([&] {
        auto forms = window.dialog->FormRunner().OpenForms();
        form = forms.empty() ? nullptr : forms.front();
        return form != nullptr;
    }));
    return form;
}

// Asks isHidden, not isVisible: it reports the control's own state and does not depend on whether
// the form around it is on screen. An id that the form lacks counts as not shown.
bool Shown(QWidget* form, int id) {
    QWidget* w = FindControl(form, id);
    return w != nullptr && !w->isHidden();
}
}  // namespace

TEST(Forms, GenerateFormLeavesTheWindowUsableAndTheControllerWaiting) {
    WindowHome home("");
    OpenWindow window(home);
    Type(window, QStringLiteral("generate"));
    QDialog* form = WaitForForm(window);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Create New Profile"));
    EXPECT_FALSE(form->isModal());
    // Control ids are unique only within one form: 1114 is the tab bar here but a save button in
    // the "inout" form, so each lookup has to start from the right parent.
    auto* tabs = FindControl<QTabBar>(form, 1114);
    ASSERT_NE(tabs, nullptr);
    QStringList names;
    for (int i = 0; i < tabs->count(); ++i) names << tabs->tabText(i);
    EXPECT_EQ(names, (QStringList{"KEL single", "KEL triple", "3GP single", "3GP dual"}));
    SaveShot(form, "form-generate");
    // The up-down controls are wide enough to show their largest value beside the arrows.
    for (int id : {1119, 1122}) {
        auto* upDown = FindControl<QSpinBox>(form, id);
        ASSERT_NE(upDown, nullptr) << id;
        upDown->setValue(upDown->maximum());
        EXPECT_GE(upDown->width(), upDown->sizeHint().width()) << id;
        EXPECT_GT(upDown->width(), 24) << id;
    }

    // The window goes on: its lists fill and its buttons work; the controller runs the next
    // command once the form is closed.
    Type(window, QStringLiteral("printf after the form"));
    // Goes straight to the window instead of through the waiting controller, so its arrival shows
    // that the window itself still handles messages. The text does not contain "after the form",
    // which keeps the two searches apart.
    window.Post(Printed("while the form is open"));
    ASSERT_TRUE(PumpUntil([&] { return window.InfoHas(QStringLiteral("while the form is open")); }));
    ClickButton(window.dialog.get(), 1095);
    EXPECT_TRUE(PumpUntil([&] { return window.dialog->VideoWindow()->IsShown(); }));
    // Gives a controller that did not wait the time to print its line; without this pause the
    // check below could pass merely by being early.
    PumpFor(100);
    EXPECT_FALSE(window.InfoHas(QStringLiteral("after the form")));

    ClickButton(form, 1);  // OK
    ASSERT_TRUE(PumpUntil([&] { return window.InfoHas(QStringLiteral("after the form")); }));
    EXPECT_TRUE(window.dialog->FormRunner().OpenForms().empty());
}

TEST(Forms, StreamCreationPagesShowTheirControls) {
    WindowHome home("");
    OpenWindow window(home);
    Type(window, QStringLiteral("inout"));
    QDialog* form = WaitForForm(window);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Stream Creation"));
    // The text the form opens with, before any tab change. It says "from" where page 0 below says
    // "to", so the two expectations are not interchangeable.
    EXPECT_EQ(ControlText(form, 1132), QStringLiteral("Add or remove feeds from this profile."));
    EXPECT_TRUE(FindControl<QAbstractButton>(form, 1129)->isChecked());
    EXPECT_TRUE(FindControl<QAbstractButton>(form, 1106)->isChecked());
    // 1149 belongs to the other output radio, 1130, and stays disabled as long as 1129 is checked.
    EXPECT_FALSE(FindControl(form, 1149)->isEnabled());
    EXPECT_FALSE(FindControl(form, 1094)->isEnabled());
    EXPECT_FALSE(Shown(form, 1144));
    EXPECT_FALSE(Shown(form, 1136));

    struct Page {
        const char* help;
        // Each flag stands for a group of controls that are shown or hidden together; the loops
        // below hold the ids of each group.
        bool feeds, addRemove, properties, list1142, upload;
        // An empty list leaves four null pointers, and null means that the label is not checked,
        // not that it must be hidden.
        const char* labels[4];  // 1135, 1137, 1141, 1143 when shown
    };
    // Pages 1 to 3 share the labelled controls under new texts: 1137 reads "3gp", then "Normal",
    // then "Mono". Visiting them in turn shows a text left over from the page before.
    const Page pages[] = {
        {"Add or remove feeds to this profile.", true, true, false, false, false, {}},
        {"Set the type of the selected feed.", true, false, false, false, false, {nullptr, "3gp", "Kel", "Type:"}},
        {"Select feed to the left and adjust its video properties below.",
         true,
         false,
         true,
         true,
         false,
         {"Framerate:", "Normal", "Wide", "Resolution:"}},
        {"Select feed to the left and adjust its audio properties below.",
         true,
         false,
         true,
         false,
         false,
         {"SampleRate:", "Mono", "Stereo", "Channels:"}},
        {"Enter the address of the Kelbo Quessal.", false, false, false, false, true, {}},
        {"Select feed to the left and adjust its advanced properties below.", true, false, false, false, false, {}},
    };
    auto* tabs = FindControl<QTabBar>(form, 1124);
    ASSERT_EQ(tabs->count(), 6);
    EXPECT_EQ(tabs->tabText(4), QStringLiteral("Upload"));
    // Visit 5 first, so that every page is reached by a change.
    tabs->setCurrentIndex(5);
    for (int p = 0; p < 6; ++p) {
        const Page& page = pages[p];
        tabs->setCurrentIndex(p);
        EXPECT_EQ(ControlText(form, 1132), QString::fromUtf8(page.help)) << p;
        for (int id : {1034, 1133}) EXPECT_EQ(Shown(form, id), page.feeds) << p << " " << id;
        for (int id : {1127, 1134, 1128, 1064, 1126}) EXPECT_EQ(Shown(form, id), page.addRemove) << p << " " << id;
        for (int id : {1136, 1138, 1139, 1140}) EXPECT_EQ(Shown(form, id), page.properties) << p << " " << id;
        EXPECT_EQ(Shown(form, 1142), page.list1142) << p;
        for (int id : {1147, 1146, 1144, 1145}) EXPECT_EQ(Shown(form, id), page.upload) << p << " " << id;
        const int labelled[] = {1135, 1137, 1141, 1143};
        for (int i = 0; i < 4; ++i) {
            if (page.labels[i] == nullptr) continue;
            EXPECT_TRUE(Shown(form, labelled[i])) << p << " " << labelled[i];
            EXPECT_EQ(ControlText(form, labelled[i]), QString::fromUtf8(page.labels[i])) << p;
        }
        // The loop above skips the null label of page 1, so the absence of 1135 needs a check of
        // its own.
        if (p == 1) {
            EXPECT_FALSE(Shown(form, 1135));
        }
        SaveShot(form, "form-inout-page" + std::to_string(p));
    }
    // Cancel closes the form, which releases the waiting controller before the window goes.
    ClickButton(form, 2);
}

TEST(Forms, FeedsAreAddedAndRemovedAndNothingIsWritten) {
    WindowHome home("");
    OpenWindow window(home);
    ASSERT_TRUE(PumpUntil([&] { return window.dialog->Controller()->QueuedCount() == 0; }));
    // A queue count of 0 means that the start script has been taken, not that it has finished. The
    // pause lets its effects settle before the snapshot; the same pair of waits precedes the
    // comparison at the end.
    PumpFor(100);
    const auto before = TreeContents(home.Path());

    Type(window, QStringLiteral("inout"));
    QDialog* form = WaitForForm(window);
    ASSERT_NE(form, nullptr);
    auto* edit = FindControl<QLineEdit>(form, 1128);
    auto* feeds = FindControl<QListWidget>(form, 1034);
    edit->setText(QStringLiteral("feed one"));
    ClickButton(form, 1064);
    EXPECT_TRUE(edit->text().isEmpty());
    // Add does not refuse empty text: the list gets an empty row, seen as the middle entry below.
    ClickButton(form, 1064);  // an empty entry
    edit->setText(QStringLiteral("feed three"));
    ClickButton(form, 1064);
    EXPECT_EQ(Items(feeds), (QStringList{"feed one", "", "feed three"}));
    // With no row selected Remove has nothing to act on, so all three feeds stay.
    ClickButton(form, 1126);  // nothing selected
    EXPECT_EQ(feeds->count(), 3);
    feeds->setCurrentRow(0);
    ClickButton(form, 1126);
    EXPECT_EQ(Items(feeds), (QStringList{"", "feed three"}));

    // The custom settings follow the two output radios.
    ClickButton(form, 1130);
    EXPECT_FALSE(FindControl(form, 1124)->isEnabled());
    EXPECT_FALSE(FindControl(form, 1117)->isEnabled());
    EXPECT_TRUE(FindControl(form, 1149)->isEnabled());
    // Also needed for what follows: 1117 is disabled under the other radio, and a disabled button
    // would ignore the click in the loop below.
    ClickButton(form, 1129);
    EXPECT_TRUE(FindControl(form, 1124)->isEnabled());
    EXPECT_FALSE(FindControl(form, 1149)->isEnabled());

    // Both save buttons ask for a name and write nothing.
    for (int button : {1114, 1117}) {
        bool answered = false;
        // Set up before the click so that the chooser is answered as soon as it appears. The
        // ASSERT inside leaves only this function, and answered then stays false, which the wait
        // below reports.
        AnswerNextModal([&](QWidget* chooser) {
            auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(name, nullptr);
            // Modal to the form alone, not run in a loop of its own.
            EXPECT_EQ(chooser->windowModality(), Qt::WindowModal);
            EXPECT_EQ(chooser->parentWidget(), form);
            // The name lies inside the home folder, so a file saved under it would appear in the
            // final tree comparison.
            name->setText(QString::fromStdString(home.Folder() + "chosen"));
            QTest::keyClick(name, Qt::Key_Return);
            answered = true;
        });
        ClickButton(form, button);
        // The click returns while the chooser may still be open, so both the answer and its
        // closing are awaited. Otherwise the next button could be clicked with the old chooser
        // still in the way.
        ASSERT_TRUE(PumpUntil([&] { return answered && QApplication::activeModalWidget() == nullptr; })) << button;
    }
    ClickButton(form, 1);  // Run
    EXPECT_TRUE(PumpUntil([&] { return window.dialog->FormRunner().OpenForms().empty(); }));
    ASSERT_TRUE(PumpUntil([&] { return window.dialog->Controller()->QueuedCount() == 0; }));
    PumpFor(100);
    EXPECT_EQ(TreeContents(home.Path()), before);
    EXPECT_EQ(window.dialog->Controller()->GetGraph() != nullptr, true);
}

TEST(Forms, ClosingTheWindowWithAFormOpenEndsCleanly) {
    // Taken before the window exists and compared only after the inner block has destroyed it, so
    // a thread that the window started and did not end shows as a difference.
    int threadsBefore = RegisteredThreadCount();
    {
        WindowHome home("");
        OpenWindow window(home);
        Type(window, QStringLiteral("inout"));
        // A QPointer becomes null when its dialog is deleted, so the wait below can detect the
        // deletion without touching a dead object.
        QPointer<QDialog> form = WaitForForm(window);
        ASSERT_FALSE(form.isNull());
        window.CloseConfirmed();
        EXPECT_TRUE(window.dialog->IsClosing());
        // Checked without waiting: closing has to end the controller even though it was blocked on
        // the open form.
        EXPECT_EQ(window.dialog->Controller(), nullptr);
        EXPECT_TRUE(PumpUntil([&] { return form.isNull(); }));
        // A worker asking now is answered at once.
        std::atomic<int> answer{-1};
        std::thread asker([&] { answer = window.dialog->FormRunner().Run([] { return new QDialog; }); });
        EXPECT_TRUE(PumpUntil([&] { return answer.load() != -1; }));
        asker.join();
        EXPECT_EQ(answer.load(), QDialog::Rejected);
        EXPECT_TRUE(window.dialog->FormRunner().OpenForms().empty());
    }
    EXPECT_EQ(RegisteredThreadCount(), threadsBefore);
}

TEST(Forms, AboutBoxFromTheContextMenu) {
    WindowHome home("");
    OpenWindow window(home);
    bool sawAbout = false;
    auto* timer = new QTimer;
    timer->setInterval(5);
    // The context menu runs its own event loop inside sendEvent below, so the test can act on it
    // only from a timer. Ticks before the menu is up return early and try again 5 ms later.
    QObject::connect(timer, &QTimer::timeout, timer, [&, timer] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr) return;
        // Stopped before the menu is used, as the about box pumps events and would let this
        // function run again. deleteLater is used because the timer is still delivering its own
        // signal.
        timer->stop();
        timer->deleteLater();
        for (QAction* action : menu->actions())
            if (action->text() == QStringLiteral("&About Orvante...")) {
                // The about box is modal and opens from the key press below, so its answer has to
                // be ready first.
                AnswerNextModal([&](QWidget* about) {
                    sawAbout = true;
                    EXPECT_EQ(about->windowTitle(), QStringLiteral("About ZEL_windows"));
                    bool version = false;
                    for (QLabel* label : about->findChildren<QLabel*>())
                        version = version || label->text() == QStringLiteral("ZEL_windows Version 1.0");
                    EXPECT_TRUE(version);
                    ClickButton(about, 1);
                });
                menu->setActiveAction(action);
                QTest::keyClick(menu, Qt::Key_Return);
            }
    });
    timer->start();
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), window.dialog->mapToGlobal(QPoint(5, 5)));
    // Returns only after the menu has closed, so sawAbout can be checked without pumping.
    QApplication::sendEvent(window.dialog.get(), &event);
    EXPECT_TRUE(sawAbout);
}
