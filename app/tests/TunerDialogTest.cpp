// The tuner dialog and its fine-tune and rename dialogs as widgets over the simulated TV card:
// controls and texts, the states of a scan, the refused close, saving, and a screenshot of each.
#include "app/tests/TunerTestSupport.h"
#include "app/tests/WindowTestSupport.h"

#include "app/gui/dialogs/CFineTuneDlg.h"
#include "app/gui/dialogs/CRenameDlg.h"
#include "app/gui/dialogs/CTunerDlg.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTest>

#include <thread>

using namespace tunertest;
using namespace wintest;

namespace {

// A control that isn't found counts as disabled, so a missing id shows up as a wrong entry in the
// compared states instead of a null dereference.
bool Enabled(QWidget* dialog, int id) {
    QWidget* w = FindControl(dialog, id);
    return w != nullptr && w->isEnabled();
}

// Enabled state of the controls a scan disables, and of "Stop scan".
std::vector<bool> ScanControls(QWidget* dialog) {
    std::vector<bool> states;
    // The order of the ids is the order of kIdle and kScanning: ten controls that a scan disables,
    // then 1085, "Stop scan", which goes the other way. An id added here needs an entry at the
    // same position in both vectors.
    for (int id : {1065, 1, 2, 1071, 1072, 1080, 1081, 1082, 1079, 1069, 1085}) states.push_back(Enabled(dialog, id));
    return states;
}
const std::vector<bool> kIdle = {true, true, true, true, true, true, true, true, true, true, false};
const std::vector<bool> kScanning = {false, false, false, false, false, false, false, false, false, false, true};

QListWidget* Channels(QWidget* dialog) { return FindControl<QListWidget>(dialog, 1069); }

// Waits for the logic and for the widget's timer, because a test that goes on with either still
// active could see the controls in between two states.
bool WaitIdle(CTunerDlg& dialog) {
    return PumpUntil([&] { return !dialog.Logic().Scanning() && !dialog.ScanTimer().isActive(); });
}
}  // namespace

TEST(TunerDialog, ControlsCarryTheirNumbersAndTexts) {
    // The settings set up the checks below: country code 44 selects the United Kingdom, input type
    // 1 checks the second radio button, and autotune sets the check box even though that box is
    // hidden.
    TunerBench bench({true, true, "countrycode=44\ninputtype=1\nautotune=true\n5 0 0 \"Channel 5\"\n"});
    CTunerDlg dialog(bench.node);
    dialog.show();
    // The stored names reach the list through the event queue, so they have to be pumped in before
    // anything is compared.
    ASSERT_TRUE(PumpUntil([&] { return Channels(&dialog)->count() == 1; }));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Tuner Settings"));
    EXPECT_FALSE(dialog.isModal());
    struct Row {
        int id;
        const char* text;
    };
    const Row rows[] = {{1, "Save"},          {2, "Cancel"},       {1071, "Rename"},       {1072, "Remove"},
                        {1065, "Start scan"}, {1085, "Stop scan"}, {1080, "Use AutoTune"}, {1081, "Radio1"},
                        {1082, "Radio2"},     {1083, "Cable"},     {1084, "Antenna"},      {1070, ""}};
    for (const Row& r : rows) EXPECT_EQ(ControlText(&dialog, r.id), QString::fromUtf8(r.text)) << r.id;
    EXPECT_TRUE(FindControl(&dialog, 1080)->isHidden());
    EXPECT_TRUE(FindControl<QCheckBox>(&dialog, 1080)->isChecked());
    EXPECT_FALSE(FindControl<QRadioButton>(&dialog, 1081)->isChecked());
    EXPECT_TRUE(FindControl<QRadioButton>(&dialog, 1082)->isChecked());
    EXPECT_EQ(ScanControls(&dialog), kIdle);
    auto* countries = FindControl<QListWidget>(&dialog, 1079);
    ASSERT_NE(countries->currentItem(), nullptr);
    EXPECT_EQ(countries->currentItem()->text(), QStringLiteral("United Kingdom"));
    // Sorted as Windows sorts, whatever the case.
    QStringList names = Items(countries);
    // Compares neighbours only, which is enough to prove the whole order; names that differ only
    // in case count as equal and pass.
    for (int i = 1; i < names.size(); ++i)
        EXPECT_LE(QString::compare(names[i - 1], names[i], Qt::CaseInsensitive), 0) << names[i].toStdString();
    EXPECT_TRUE(FindControl<QPushButton>(&dialog, 1)->isDefault());
    tunertest::Shot(&dialog, "tuner-opened");

    CFineTuneDlg* fine = dialog.FineTuneDialog();
    ASSERT_NE(fine, nullptr);
    // The fine-tune dialog exists as soon as the tuner dialog does and stays hidden until a
    // channel is double clicked.
    EXPECT_FALSE(fine->isVisible());
    EXPECT_EQ(fine->windowTitle(), QStringLiteral("Fine Tune"));
    EXPECT_EQ(ControlText(fine, 1089), QStringLiteral("0"));
    EXPECT_EQ(ControlText(fine, 1090), QStringLiteral("Reset"));
    // An arrow key moves one tick of 1000 Hz; marks are drawn every 100 ticks, so that the 3 MHz
    // range shows 30 of them rather than a bar.
    auto* slider = FindControl<QSlider>(fine, 1087);
    EXPECT_EQ(slider->singleStep(), 1000);
    EXPECT_EQ(slider->tickInterval(), 100000);
}

TEST(TunerDialog, ScanStatesStopRefusedCloseAndFineTune) {
    TunerBench bench;
    CTunerDlg dialog(bench.node);
    dialog.show();
    EXPECT_EQ(dialog.ScanTimer().interval(), 200);
    // The gate has to be set before the scan starts: the clock's sleeps take no time, so the
    // thread could be past channel 12 before a later call.
    bench.gate.HoldAt(12);
    ClickButton(&dialog, 1065);
    EXPECT_EQ(ScanControls(&dialog), kScanning);
    EXPECT_TRUE(dialog.ScanTimer().isActive());
    ASSERT_TRUE(WaitFor([&] { return bench.gate.Held(); }));
    // The status text and the first find arrive by queued calls while the thread is held.
    ASSERT_TRUE(PumpUntil([&] { return ControlText(&dialog, 1070).startsWith(QStringLiteral("Scanning 12/69")); }));
    // Channel 12 has a signal too, but the thread is held in its sleep on that channel and hasn't
    // reported it yet.
    ASSERT_TRUE(PumpUntil([&] { return Items(Channels(&dialog)) == QStringList{"Channel 5"}; }));
    tunertest::Shot(&dialog, "tuner-scanning");

    // Closing is refused with its box, the dialog stays.
    dialog.close();
    ASSERT_NE(dialog.OpenBox(), nullptr);
    EXPECT_EQ(dialog.OpenBox()->text(), QStringLiteral("Please stop the current scan before closing this dialog"));
    EXPECT_TRUE(dialog.isVisible());
    // 0 is also the value of QDialog::Rejected, so this alone doesn't prove the refusal; the
    // visible dialog and the open box do.
    EXPECT_EQ(dialog.result(), 0);
    tunertest::Shot(dialog.OpenBox(), "tuner-stop-first-box");
    dialog.OpenBox()->accept();

    // Stop is pressed while the thread is still held, so that after the release it finishes
    // channel 12 and goes no further. The other way round, the scan could run on through the
    // remaining channels first.
    ClickButton(&dialog, 1085);
    bench.gate.Release();
    ASSERT_TRUE(WaitIdle(dialog));
    EXPECT_EQ(ScanControls(&dialog), kIdle);
    // The list is ordered as text, not by channel number or by time of discovery: "Channel 12"
    // comes before "Channel 5" because '1' sorts before '5'.
    EXPECT_EQ(Items(Channels(&dialog)), (QStringList{"Channel 12", "Channel 5"}));
    EXPECT_EQ(Channels(&dialog)->currentRow(), 0);
    // The end of the scan selects row 0 and tunes it, which is why the tuner sits on 12.
    EXPECT_EQ(bench.TunerChannel(), 12);
    tunertest::Shot(&dialog, "tuner-after-scan");

    // A double click shows the fine-tune dialog on the clicked channel.
    CFineTuneDlg* fine = dialog.FineTuneDialog();
    QListWidget* list = Channels(&dialog);
    // Emitting the signal doesn't move the current row, which is still 0. The frequencies below
    // therefore show that the handler goes by the item it is given, row 1, "Channel 5".
    emit list->itemDoubleClicked(list->item(1));
    ASSERT_TRUE(fine->isVisible());
    auto* slider = FindControl<QSlider>(fine, 1087);
    // Channel 2 lies at 55250000 Hz and the channels up to 12 are taken as 6 MHz apart here;
    // channel 5 is three steps on, at 73250000. The slider then runs from 71750000 to 74750000.
    const int f5 = 55250000 + 3 * 6000000;
    EXPECT_EQ(slider->minimum(), f5 - 1500000);
    EXPECT_EQ(slider->maximum(), f5 + 1500000);
    EXPECT_EQ(slider->value(), f5);
    EXPECT_EQ(ControlText(fine, 1089), QString::number(f5));
    slider->setValue(f5 + 250000);
    EXPECT_EQ(ControlText(fine, 1089), QString::number(f5 + 250000));
    EXPECT_EQ(bench.TunerFrequency(), f5 + 250000);
    tunertest::Shot(fine, "finetune-moved");
    ClickButton(fine, 1090);
    EXPECT_EQ(bench.TunerFrequency(), f5);
    EXPECT_EQ(slider->value(), f5);
    // The reset must also reach the stored channel entry, since that is what a save would write.
    EXPECT_EQ(dialog.Logic().Channels().at("Channel 5").tunedFrequency, f5);

    // Keys step by a useful amount: an arrow one tick (1000 Hz), a page a hundredth of the range.
    slider->setFocus();
    QTest::keyClick(slider, Qt::Key_Right);
    EXPECT_EQ(bench.TunerFrequency(), f5 + 1000);
    // From 73251000 the page key leads to 73281000; page down and left then undo both steps and
    // end on 73250000 again.
    QTest::keyClick(slider, Qt::Key_PageUp);
    EXPECT_EQ(bench.TunerFrequency(), f5 + 1000 + 30000);
    QTest::keyClick(slider, Qt::Key_PageDown);
    QTest::keyClick(slider, Qt::Key_Left);
    EXPECT_EQ(bench.TunerFrequency(), f5);
    EXPECT_EQ(ControlText(fine, 1089), QString::number(f5));

    // A new scan hides the fine-tune dialog.
    ClickButton(&dialog, 1065);
    EXPECT_FALSE(fine->isVisible());
    // The gate stays open after its release, so this second scan passes channel 12 without being
    // held.
    ASSERT_TRUE(WaitIdle(dialog));
}

TEST(TunerDialog, RenameThenSaveWritesTheFileAndCloses) {
    TunerBench bench({true, true, "countrycode=1\n5 0 0 \"Channel 5\"\n12 0 0 \"Channel 12\"\n"});
    CTunerDlg dialog(bench.node);
    dialog.show();
    QListWidget* list = Channels(&dialog);
    ASSERT_TRUE(PumpUntil([&] { return list->count() == 2; }));
    list->setCurrentRow(1);  // "Channel 5", as a click selects it
    // Selecting the row tunes it at once. That also fills in the frequencies stored as 0 in the
    // file, which the saved text below depends on.
    EXPECT_EQ(bench.TunerChannel(), 5);
    ClickButton(&dialog, 1071);
    CRenameDlg* rename = dialog.RenameDialog();
    ASSERT_NE(rename, nullptr);
    EXPECT_EQ(rename->windowTitle(), QStringLiteral("Rename Channel"));
    EXPECT_EQ(ControlText(rename, 1074), QStringLiteral("Channel Name:"));
    auto* edit = FindControl<QLineEdit>(rename, 1073);
    EXPECT_EQ(edit->text(), QStringLiteral("Channel 5"));
    edit->setText(QStringLiteral("A name that is much longer than the forty-nine characters kept"));
    // The limit is checked on what Name() returns, the text that the rename uses.
    EXPECT_EQ(rename->Name().size(), 49u);
    edit->setText(QStringLiteral("Sport"));
    tunertest::Shot(rename, "tuner-rename");
    ClickButton(rename, 1);
    EXPECT_EQ(Items(list), (QStringList{"Channel 12", "Sport"}));
    EXPECT_EQ(list->currentRow(), 1);

    // Renaming to the other live name is refused.
    ClickButton(&dialog, 1071);
    ASSERT_NE(dialog.RenameDialog(), nullptr);
    FindControl<QLineEdit>(dialog.RenameDialog(), 1073)->setText(QStringLiteral("Channel 12"));
    ClickButton(dialog.RenameDialog(), 1);
    EXPECT_EQ(Items(list), (QStringList{"Channel 12", "Sport"}));

    ClickButton(&dialog, 1);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    const int f5 = 55250000 + 3 * 6000000;
    // "Channel 12" was never selected and keeps its zeros, while "Sport" carries 73250000 twice
    // from being tuned. The channelindex is the selected channel number, 5, not a row, and the
    // settings absent from the opening file are written with their defaults.
    EXPECT_EQ(bench.ChannelFile(),
              "countrycode=1\nautotune=false\ninputtype=0\nchannelindex=5\n12 0 0 \"Channel 12\"\n" +
                  std::to_string(5) + " " + std::to_string(f5) + " " + std::to_string(f5) + " \"Sport\"\n");
    // Saving also hands the new names to the node, numbered from 1 in list order.
    EXPECT_EQ(bench.node.GetChannelList(), (std::vector<std::string>{"1. Channel 12", "2. Sport"}));
}

TEST(TunerDialog, WithoutACountryTheBoxShowsAndTheDialogCloses) {
    TunerBench bench({false, true, ""});
    CTunerDlg dialog(bench.node);
    dialog.show();
    ClickButton(&dialog, 1065);
    ASSERT_TRUE(WaitIdle(dialog));
    ASSERT_TRUE(PumpUntil([&] { return dialog.OpenBox() != nullptr; }));
    EXPECT_EQ(dialog.OpenBox()->text(), QStringLiteral("You must select a country first."));
    tunertest::Shot(dialog.OpenBox(), "tuner-no-country-box");
    // The controls must be usable again while the box is still open, since no scan is left to end.
    EXPECT_EQ(ScanControls(&dialog), kIdle);
    dialog.OpenBox()->accept();
    ClickButton(&dialog, 2);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(bench.ChannelFile(), "");  // Cancel saves nothing
}

TEST(TunerDialog, HundredScanStartStopCyclesThroughTheWidgets) {
    TunerBench bench;
    CTunerDlg dialog(bench.node);
    dialog.show();
    dialog.ScanTimer().setInterval(1);  // the timer is the test's: the cycles need not wait 200 ms
    for (int cycle = 0; cycle < 100; ++cycle) {
        ClickButton(&dialog, 1065);
        ASSERT_TRUE(dialog.Logic().Scanning()) << cycle;
        // Even cycles are stopped right after the start and odd ones run to their end, so both
        // ways of finishing alternate on the same dialog.
        if (cycle % 2 == 0) ClickButton(&dialog, 1085);
        ASSERT_TRUE(WaitIdle(dialog)) << cycle;
        ASSERT_EQ(ScanControls(&dialog), kIdle) << cycle;
    }
    // This scan is left running on purpose: close() would be refused now, whereas CloseAsCancel()
    // has to get through.
    ClickButton(&dialog, 1065);
    dialog.CloseAsCancel();  // stops the running scan and joins its thread
    EXPECT_FALSE(dialog.Logic().Scanning());
    EXPECT_FALSE(dialog.isVisible());
}
