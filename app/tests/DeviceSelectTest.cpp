// The capture-device selection dialog and its small item dialog, on two simulated cameras and
// two microphones: the list's positions, what each makes of the chosen sources, and the pin
// picking through the item dialog.
#include "app/tests/SelectionTestDevices.h"
#include "app/tests/WindowTestSupport.h"

#include "app/gui/dialogs/logic/CCaptureDeviceSelectTable.h"
#include "app/gui/dialogs/CDSCaptureDeviceSelectDlg.h"
#include "app/gui/dialogs/CSelectItemDialog.h"
#include "sources/CDSCaptureClassWrapper.h"
#include "sources/capture/DeviceSelectDialogRunner.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QTest>

#include <atomic>
#include <thread>

using namespace wintest;
using namespace selecttest;

namespace {
using Names = std::vector<std::string>;

// A picker that records what it was shown and answers with a fixed index.
struct Picker {
    // The index handed back on every call. The default 0 takes the first item, -1 plays Cancel,
    // and an index past the end can be given as well, since nothing here checks it against the
    // list.
    int answer = 0;
    std::vector<Names> shown;
    // The returned function holds a pointer to this Picker, so the Picker has to stay in place and
    // outlive each OnSelect call it is passed to. One Picker can serve several calls: shown grows
    // by one list per call, while answer is read anew each time.
    CCaptureDeviceSelectTable::PickItem Fn() {
        return [this](const Names& items) {
            shown.push_back(items);
            return answer;
        };
    }
};

// An empty path plays Cancel: the function returns false and leaves out untouched. The path is
// captured by value, so the function does not depend on the caller's string.
CCaptureDeviceSelectTable::ChooseFile Chooser(const std::string& path) {
    return [path](std::string& out) {
        if (path.empty()) return false;
        out = path;
        return true;
    };
}

// The braced lists in this file fill these by position: video source, video pin, audio source,
// audio pin. A reordered field would silently shift every expectation.
struct Sources {
    std::string video, videoPin, audio, audioPin;
};

Sources Of(const CCaptureDeviceSelectTable& t) { return {t.videoSource, t.videoPin, t.audioSource, t.audioPin}; }

// Uses EXPECT for each field, so one wrong source still lets the other three be reported; where
// names the case or step in the output.
void ExpectSources(const CCaptureDeviceSelectTable& t, const Sources& want, const std::string& where) {
    Sources got = Of(t);
    EXPECT_EQ(got.video, want.video) << where;
    EXPECT_EQ(got.videoPin, want.videoPin) << where;
    EXPECT_EQ(got.audio, want.audio) << where;
    EXPECT_EQ(got.audioPin, want.audioPin) << where;
}

QListWidget* SourceList(QWidget* dialog) { return FindControl<QListWidget>(dialog, 1031); }

QString Edit(QWidget* dialog, int id) { return FindControl<QLineEdit>(dialog, id)->text(); }
}  // namespace

TEST(DeviceSelectTable, ListsHeadingsSpecialsAndEveryDevice) {
    ScopedDevicesFile devices;
    CCaptureDeviceSelectTable t;
    t.OnInitDialog();
    // These rows fix the positions the other tests use: 0 is the special heading, 1 to 3 the
    // special sources, 4 the video heading, 5 and 6 the cameras, 7 the audio heading, 8 and 9 the
    // microphones.
    EXPECT_EQ(t.Items(), (Names{"   --- Special ---", "test (bounce)", "relay zel", "file...", "   --- Video ---",
                                "Studio Camera", "TV Card Capture", "   --- Audio ---", "Line Mic", "USB Audio"}));
    ScopedDevicesFile none("");
    CCaptureDeviceSelectTable empty;
    empty.OnInitDialog();
    EXPECT_EQ(empty.Items(), (Names{"   --- Special ---", "test (bounce)", "relay zel", "file...", "   --- Video ---",
                                    "   --- Audio ---"}));
    // Without devices position 5 is the audio heading.
    empty.videoSource = "kept";
    // Both callbacks are passed empty, because a heading needs neither an item nor a file. With
    // two cameras position 5 would be the first of them, so a table working with fixed positions
    // would overwrite "kept" here.
    empty.OnSelect(5, {}, {});
    EXPECT_EQ(empty.videoSource, "kept");
}

TEST(DeviceSelectTable, EachPositionSetsTheSourcesAsItsRowSays) {
    ScopedDevicesFile devices;
    const Sources start{"directshow:TV Card Capture", "1: Video Composite In", "test", ""};
    // A row gives the position, the picker's answer and the four strings expected afterwards. For
    // "tuner card input 2", position 6 offers four inputs, answer 2 takes "2: Video SVideo In" as
    // the video pin, and the audio source "test" is emptied because it does not go with a camera.
    struct Case {
        const char* name;
        int position;
        int answer;  // the item picked, -1 for Cancel
        // Answer 4 is one past the last of the four inputs (0 to 3) and ends like Cancel: the old
        // pin stays, yet the audio "test" is still emptied. A cancelled microphone changes nothing
        // at all. Position -1 writes the error text into both sources and empties both pins.
        Sources want;
        Names picked;  // what the item dialog showed; empty: not shown
    } cases[] = {
        {"special heading", 0, 0, start, {}},
        {"video heading", 4, 0, start, {}},
        {"audio heading at 7", 7, 0, start, {}},
        {"test", 1, 0, {"test", "", "test", ""}, {}},
        {"relay", 2, 0, {"stream:127.0.0.1:3301", "", "stream:127.0.0.1:3301", ""}, {}},
        {"camera without crossbar", 5, 0, {"directshow:Studio Camera", "unused", "", ""}, {}},
        {"tuner card input 2",
         6,
         2,
         {"directshow:TV Card Capture", "2: Video SVideo In", "", ""},
         {"0: Video Tuner In", "1: Video Composite In", "2: Video SVideo In", "3: Audio Tuner In"}},
        {"tuner card cancelled",
         6,
         -1,
         {"directshow:TV Card Capture", "1: Video Composite In", "", ""},
         {"0: Video Tuner In", "1: Video Composite In", "2: Video SVideo In", "3: Audio Tuner In"}},
        {"index beyond the list",
         6,
         4,
         {"directshow:TV Card Capture", "1: Video Composite In", "", ""},
         {"0: Video Tuner In", "1: Video Composite In", "2: Video SVideo In", "3: Audio Tuner In"}},
        {"first microphone at 8",
         8,
         1,
         {"directshow:TV Card Capture", "1: Video Composite In", "directshow:Line Mic", "Mic In"},
         {"Line In", "Mic In"}},
        {"second microphone cancelled",
         9,
         -1,
         {"directshow:TV Card Capture", "1: Video Composite In", "test", ""},
         {"Front Mic"}},
        {"no selection", -1, 0, {"unhandled special device error", "", "unhandled special device error", ""}, {}},
    };
    for (const Case& c : cases) {
        // A new table for each row keeps one row's result from becoming the next row's start.
        CCaptureDeviceSelectTable t;
        t.OnInitDialog();
        // The audio pin is not set: start holds "" for it, so the heading rows also rely on a new
        // table having an empty audio pin.
        t.videoSource = start.video;
        t.videoPin = start.videoPin;
        t.audioSource = start.audio;
        Picker picker;
        picker.answer = c.answer;
        // The chooser would succeed if asked, so the empty t.file checked below shows that none of
        // these positions took a file from it.
        t.OnSelect(c.position, picker.Fn(), Chooser("/never/asked.avi"));
        ExpectSources(t, c.want, c.name);
        EXPECT_EQ(t.file, "") << c.name;
        // A row with inputs expects exactly one call with exactly that list; a row without them
        // expects no call, which is how the camera without a crossbar gets "unused" unasked.
        if (c.picked.empty())
            EXPECT_TRUE(picker.shown.empty()) << c.name;
        else
            EXPECT_EQ(picker.shown, std::vector<Names>{c.picked}) << c.name;
    }
}

TEST(DeviceSelectTable, DevicesThenTestThenFile) {
    ScopedDevicesFile devices;
    // One table goes through all the steps, so each expectation includes what the steps before it
    // left behind; their order cannot be changed.
    CCaptureDeviceSelectTable t;
    t.OnInitDialog();
    Picker picker;
    // The picker's default answer 0 takes the first input of each device: "0: Video Tuner In" for
    // the card, then "Line In" for the microphone.
    t.OnSelect(6, picker.Fn(), {});
    t.OnSelect(8, picker.Fn(), {});
    ExpectSources(t, {"directshow:TV Card Capture", "0: Video Tuner In", "directshow:Line Mic", "Line In"}, "devices");
    // An audio source chosen after a video device keeps the device; a special source did not.
    t.OnSelect(1, picker.Fn(), {});
    ExpectSources(t, {"test", "", "test", ""}, "test after the devices");
    t.OnSelect(8, picker.Fn(), {});
    ExpectSources(t, {"", "", "directshow:Line Mic", "Line In"}, "microphone after test");
    t.OnSelect(3, picker.Fn(), Chooser(""));  // Cancel in the chooser
    ExpectSources(t, {"", "", "directshow:Line Mic", "Line In"}, "file cancelled");
    t.OnSelect(3, picker.Fn(), Chooser("/media/clip.avi"));
    // Both sources become the plain word "file", while the path itself is kept apart in t.file.
    // The pin of the microphone chosen earlier is emptied too.
    ExpectSources(t, {"file", "", "file", ""}, "file");
    EXPECT_EQ(t.file, "/media/clip.avi");
}

TEST(DeviceSelectDialog, ShowsTheFieldsAfterEverySelection) {
    ScopedDevicesFile devices;
    CDSCaptureDeviceSelectDlg dialog;
    int picks = 0;
    // Replaces the small item dialog, so choosing a device does not block the test. The comma
    // expression counts the call and then always answers index 1.
    dialog.SetItemPicker([&](QWidget*, const Names&) { return ++picks, 1; });
    QString filter;
    // Replaces the file chooser and keeps the filter it was offered, which is checked further
    // down.
    dialog.SetFileChooser([&](QWidget*, const QString& f) {
        filter = f;
        return QStringLiteral("/media/chosen.avi");
    });
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Select Capture Source"));
    QListWidget* list = SourceList(&dialog);
    ASSERT_EQ(list->count(), 10);
    EXPECT_EQ(list->item(7)->text(), QStringLiteral("   --- Audio ---"));
    // 1033 shows the audio pin and 1035 the file path. Both are disabled for the user, but the
    // dialog still writes them and Edit can still read them.
    EXPECT_FALSE(FindControl(&dialog, 1033)->isEnabled());
    EXPECT_FALSE(FindControl(&dialog, 1035)->isEnabled());

    // Changing the row handles the selection within this call, so the fields can be checked
    // straight after it without pumping events.
    list->setCurrentRow(6);
    EXPECT_EQ(Edit(&dialog, 1027), QStringLiteral("directshow:TV Card Capture"));
    list->setCurrentRow(8);
    EXPECT_EQ(Edit(&dialog, 1028), QStringLiteral("directshow:Line Mic"));
    EXPECT_EQ(Edit(&dialog, 1033), QStringLiteral("Mic In"));
    // One call for the tuner card's inputs and one for the microphone's.
    EXPECT_EQ(picks, 2);
    SaveShot(&dialog, "device-select-devices");
    list->setCurrentRow(7);
    EXPECT_EQ(Edit(&dialog, 1028), QStringLiteral("directshow:Line Mic"));
    list->setCurrentRow(3);
    EXPECT_EQ(Edit(&dialog, 1027), QStringLiteral("file"));
    EXPECT_EQ(Edit(&dialog, 1035), QStringLiteral("/media/chosen.avi"));
    EXPECT_TRUE(filter.contains(QStringLiteral("*.avi")) && filter.contains(QStringLiteral("*.mpg")));
    SaveShot(&dialog, "device-select-file");
    // Leaves no row selected, which the dialog treats like position -1 in the table test above.
    list->clearSelection();
    EXPECT_EQ(Edit(&dialog, 1027), QStringLiteral("unhandled special device error"));

    // OK takes what the edits hold.
    FindControl<QLineEdit>(&dialog, 1027)->setText(QStringLiteral("typed"));
    FindControl<QCheckBox>(&dialog, 1029)->setChecked(true);
    // Button 1 is OK. The dialog is a local object, so its table can still be read after it has
    // closed.
    ClickButton(&dialog, 1);
    EXPECT_EQ(dialog.Table().videoSource, "typed");
    EXPECT_TRUE(dialog.Table().videoEnabled);
    EXPECT_FALSE(dialog.Table().audioEnabled);
}

TEST(DeviceSelectDialog, ItemDialogPicksWithOneClickAndCancelKeepsTheVideoChoice) {
    ScopedDevicesFile devices;
    // No item picker is set here, so the real CSelectItemDialog opens.
    CDSCaptureDeviceSelectDlg dialog;
    dialog.show();
    QListWidget* list = SourceList(&dialog);

    // One click in the small dialog picks and closes it.
    QStringList shown;
    // Has to be set up before the row changes: the item dialog is modal, and setCurrentRow does
    // not return until it is closed. The function runs while it is open.
    AnswerNextModal([&](QWidget* modal) {
        ASSERT_NE(dynamic_cast<CSelectItemDialog*>(modal), nullptr);
        auto* items = FindControl<QListWidget>(modal, 1034);
        shown = Items(items);
        EXPECT_EQ(FindControl<QAbstractButton>(modal, 1061)->text(), QStringLiteral("Cancel"));
        SaveShot(modal, "device-select-item-dialog");
        items->setCurrentRow(1);
    });
    list->setCurrentRow(6);
    EXPECT_EQ(shown,
              (QStringList{"0: Video Tuner In", "1: Video Composite In", "2: Video SVideo In", "3: Audio Tuner In"}));
    EXPECT_EQ(dialog.Table().videoSource, "directshow:TV Card Capture");
    EXPECT_EQ(dialog.Table().videoPin, "1: Video Composite In");

    // Sets both sources to "test", so that the cancelled pick below has a value to keep and one to
    // empty. It also moves the list off row 6; selecting the current row again would signal no
    // change.
    list->setCurrentRow(1);
    EXPECT_EQ(Edit(&dialog, 1028), QStringLiteral("test"));
    // Cancel there: the video choice stays, the audio "test" goes.
    AnswerNextModal([](QWidget* modal) { ClickButton(modal, 1061); });
    list->setCurrentRow(6);
    // Had the camera been stored before the question, this would now read "directshow:TV Card
    // Capture". The table test cannot show this, as its start already holds that source.
    EXPECT_EQ(dialog.Table().videoSource, "test");
    EXPECT_EQ(dialog.Table().videoPin, "");
    EXPECT_EQ(Edit(&dialog, 1028), QString());

    // A camera without a crossbar shows no small dialog.
    bool modalShown = false;
    // If an item dialog did open, setCurrentRow would block in that dialog's event loop. The timer
    // fires inside that loop, notes the dialog and rejects it, so the test fails instead of
    // hanging.
    QTimer guard;
    guard.setInterval(5);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        if (auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            modalShown = true;
            modal->reject();
        }
    });
    guard.start();
    list->setCurrentRow(5);
    // Leaves time for several 5 ms ticks, so a dialog opened later from the event loop would be
    // noticed too.
    PumpFor(50);
    guard.stop();
    EXPECT_FALSE(modalShown);
    EXPECT_EQ(dialog.Table().videoSource, "directshow:Studio Camera");
    EXPECT_EQ(dialog.Table().videoPin, "unused");
    SaveShot(&dialog, "device-select-unused");
}

TEST(DeviceSelectDialog, ItemDialogResultIsTheSelection) {
    CSelectItemDialog small;
    EXPECT_EQ(small.result, 0);
    small.items = {"a", "b", "c"};
    small.show();
    auto* list = FindControl<QListWidget>(&small, 1034);
    EXPECT_EQ(Items(list), (QStringList{"a", "b", "c"}));
    // Focus alone picks nothing.
    list->setFocus();
    PumpFor(20);
    EXPECT_TRUE(small.isVisible());
    list->setCurrentRow(2);
    EXPECT_EQ(small.result, 2);
    // The member result, the picked index, hides QDialog's own result(), so the base class has to
    // be named to get the dialog code.
    EXPECT_EQ(small.QDialog::result(), QDialog::Accepted);
}

// ShowDeviceSelectDialog of a capture node runs "Select Capture Source" through the window: the
// node's thread waits while the dialog is open above the main window, and gets 0 once it closes;
// without a window (headless) it returns at once, as for a cancelled dialog.
TEST(DeviceSelectDialog, ShowDeviceSelectDialogRunsTheDialogThroughTheWindow) {
    CDSCaptureClassWrapper node;
    // A runner left over from another test would make the next call open a dialog and wait on this
    // very thread, which then could not serve it.
    ASSERT_EQ(GetDeviceSelectDialogRunner(), nullptr);
    EXPECT_EQ(node.ShowDeviceSelectDialog(), 0);

    WindowHome home("");
    OpenWindow window(home);
    ASSERT_NE(GetDeviceSelectDialogRunner(), nullptr);
    // The call answers 0, so -1 means that it has not returned yet. It is atomic because the asker
    // thread writes it while this thread polls it.
    std::atomic<int> result{-1};
    // Asked from a second thread because the call blocks until the dialog closes, while this
    // thread has to pump the events that show the dialog and deliver the key.
    std::thread asker([&] { result = node.ShowDeviceSelectDialog(); });
    QDialog* shown = nullptr;
    ASSERT_TRUE(PumpUntil([&] {
        auto forms = window.dialog->FormRunner().OpenForms();
        shown = forms.empty() ? nullptr : forms.front();
        return shown != nullptr;
    }));
    EXPECT_EQ(shown->windowTitle(), QStringLiteral("Select Capture Source"));
    EXPECT_EQ(shown->parentWidget(), window.dialog.get());
    PumpFor(50);
    EXPECT_EQ(result.load(), -1);  // still waiting
    QTest::keyClick(shown, Qt::Key_Escape);
    ASSERT_TRUE(PumpUntil([&] { return result.load() == 0; }));
    asker.join();

    // Asked again while the window closes: answered at once.
    window.CloseConfirmed();
    // Once closing has removed the runner, the node is back in the state it had before the window
    // existed, so the call below can be made on this thread without waiting.
    EXPECT_EQ(GetDeviceSelectDialogRunner(), nullptr);
    EXPECT_EQ(node.ShowDeviceSelectDialog(), 0);
}
