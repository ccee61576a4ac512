// The input-source dialog: its rules on simulated devices, the store into sources.cfg, the
// dialog's widgets, and the main window's "Capture Device Sources" button end to end.
#include "app/tests/SelectionTestDevices.h"
#include "app/tests/WindowTestSupport.h"

#include "app/gui/dialogs/CCaptureSourceSelectDlg.h"
#include "app/gui/dialogs/logic/CCaptureSourceSelectModel.h"
#include "app/gui/dialogs/logic/CCaptureSourceStore.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>

using namespace wintest;
using namespace selecttest;

namespace {
using Model = CCaptureSourceSelectModel;

// The number in front is the input's position in the crossbar list of "TV Card Capture", so the
// order here must follow tuner, composite, svideo, audiotuner in the devices file.
const std::vector<std::string> kTvInputs = {"0: Video Tuner In", "1: Video Composite In", "2: Video SVideo In",
                                            "3: Audio Tuner In"};

// Builds a choice as if it had been loaded: a box counts as checked exactly when its device name
// is not empty. The file path is not a parameter, so tests that need one set it afterwards.
CCaptureSourceChoice Stored(const std::string& kind, const std::string& video = "", const std::string& videoPin = "",
                            const std::string& audio = "", const std::string& audioPin = "") {
    CCaptureSourceChoice c;
    c.kind = kind;
    c.videoDevice = video;
    c.videoPin = videoPin;
    c.audioDevice = audio;
    c.audioPin = audioPin;
    c.video = !video.empty();
    c.audio = !audio.empty();
    return c;
}

// Brings a model to the state the dialog has when it appears. The simulated devices must already
// be in place, since opening with kind "cap" fills the lists.
Model Opened(const CCaptureSourceChoice& choice) {
    Model m(choice);
    m.OnInitDialog();
    return m;
}

QStringList ComboItems(QComboBox* box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i) items.push_back(box->itemText(i));
    return items;
}

QStringList Q(const std::vector<std::string>& items) {
    QStringList list;
    for (const auto& s : items) list.push_back(QString::fromStdString(s));
    return list;
}

// Finds a control by its number and reports a missing one with that number. It uses EXPECT because
// GoogleTest's ASSERT macros cannot be used in a function that returns a value.
template <class T = QWidget>
T* Ctl(QWidget* dialog, int id) {
    T* control = FindControl<T>(dialog, id);
    EXPECT_NE(control, nullptr) << id;
    return control;
}

// A deliberately uneven file: one line ends in CR LF and the rest in LF, with comments and a blank
// line between the keys. A store has to leave all of that as it is. The device names are
// shortened, so they must be matched as beginnings, such as "TV Card" for "TV Card Capture".
const std::string kLayout =
    "# chosen with the window\r\n"
    "selecteddevice=kelfile\n"
    "\n"
    "file=clip.avi\n"
    "videocapturedevice=TV Card\n"
    "videoinputpin=1: Video Comp\n"
    "# the microphone\n"
    "audiocapturedevice=line\n"
    "audioinputpin=mic\n";
}  // namespace

// Checks how the stored kind steers the model. "kelfile" and an empty kind both fall back to the
// test source, and OnOk then hands back "test", so the old word is not written again.
TEST(SourceSelectModel, KindChoosesTheRadioAndWhatIsEnabled) {
    ScopedDevicesFile devices;
    struct Case {
        const char* stored;
        Model::Radio radio;
        const char* kind;
        bool file, deviceChoice;
    } cases[] = {
        {"test", Model::RADIO_TEST, "test", false, false}, {"kelfile", Model::RADIO_TEST, "test", false, false},
        {"", Model::RADIO_TEST, "test", false, false},     {"file", Model::RADIO_FILE, "file", true, false},
        {"cap", Model::RADIO_CAPTURE, "cap", false, true},
    };
    for (const Case& c : cases) {
        // Both devices are stored in every case, so a box that came up unchecked would be the
        // kind's doing and not that of a missing name.
        Model m = Opened(Stored(c.stored, "Studio Camera", "", "Line Mic", "Line In"));
        EXPECT_EQ(m.CheckedRadio(), c.radio) << c.stored;
        EXPECT_EQ(m.Kind(), c.kind) << c.stored;
        EXPECT_EQ(m.FileEnabled(), c.file) << c.stored;
        EXPECT_EQ(m.DeviceChoiceEnabled(), c.deviceChoice) << c.stored;
        // The stored devices check their boxes; the lists work only for "Capture device".
        EXPECT_TRUE(m.VideoChecked() && m.AudioChecked()) << c.stored;
        EXPECT_EQ(m.VideoListsEnabled(), c.deviceChoice) << c.stored;
        EXPECT_EQ(m.AudioListsEnabled(), c.deviceChoice) << c.stored;
        EXPECT_EQ(m.OnOk().kind, c.kind) << c.stored;
    }
    // Choosing "Capture device" later lists what the stored names select.
    Model m = Opened(Stored("test", "TV", "1:", "USB", ""));
    // While the kind is "test" the device list is left empty; it is filled by OnCaptureDevice,
    // which still knows the stored names although they were not used on opening.
    EXPECT_TRUE(m.VideoDevices().items.empty());
    m.OnCaptureDevice();
    EXPECT_EQ(m.VideoDevices().SelectedText(), "TV Card Capture");
    EXPECT_EQ(m.VideoInputs().SelectedText(), "1: Video Composite In");
    EXPECT_EQ(m.AudioDevices().SelectedText(), "USB Audio");
    m.OnFile();
    EXPECT_FALSE(m.VideoListsEnabled());
    EXPECT_EQ(m.OnOk().kind, "file");
}

TEST(SourceSelectModel, StoredNamesSelectTheFirstEntryTheyBeginInAnyCase) {
    ScopedDevicesFile devices;
    struct Case {
        // The first four are what sources.cfg held, the next four the full names expected back
        // from OnOk.
        const char *video, *videoPin, *audio, *audioPin;
        const char *wantVideo, *wantVideoPin, *wantAudio, *wantAudioPin;
    } cases[] = {
        {"TV Card", "1: Video Comp", "line", "mic", "TV Card Capture", "1: Video Composite In", "Line Mic", "Mic In"},
        {"tv card capture", "2: VIDEO SVIDEO IN", "USB Audio", "Capture", "TV Card Capture", "2: Video SVideo In",
         "USB Audio", "Capture"},
        // A name that begins nothing keeps the first entry, whose own inputs are listed.
        {"Gone Camera", "x", "Gone Mic", "y", "Studio Camera", "", "Line Mic", "Line In"},
        {"TV", "Nope", "U", "Front", "TV Card Capture", "0: Video Tuner In", "USB Audio", "Front Mic"},
    };
    for (const Case& c : cases) {
        Model m = Opened(Stored("cap", c.video, c.videoPin, c.audio, c.audioPin));
        // Reading the result through OnOk checks the names that would be stored: a shortened name
        // comes back in full, in the device's own spelling. With "TV" and "Nope" the device
        // matches but the input does not, so the first input, "0: Video Tuner In", is taken.
        CCaptureSourceChoice ok = m.OnOk();
        EXPECT_EQ(ok.videoDevice, c.wantVideo) << c.video;
        EXPECT_EQ(ok.videoPin, c.wantVideoPin) << c.video;
        EXPECT_EQ(ok.audioDevice, c.wantAudio) << c.audio;
        EXPECT_EQ(ok.audioPin, c.wantAudioPin) << c.audio;
    }
    // The stored text must be the beginning of the entry, not the other way round. "cam p" skips
    // "Cam" and finds index 1, "Cam" fits both and takes the first, and "Camera" is longer than
    // the only entry, which gives -1.
    EXPECT_EQ(Model::FindPrefix({"Cam", "Cam Pro"}, "cam p"), 1);
    EXPECT_EQ(Model::FindPrefix({"Cam", "Cam Pro"}, "Cam"), 0);
    EXPECT_EQ(Model::FindPrefix({"Cam"}, "Camera"), -1);
}

TEST(SourceSelectModel, PinListsFollowTheChosenDevice) {
    ScopedDevicesFile devices;
    Model m = Opened(Stored("cap", "Studio Camera", "", "Line Mic", "Line In"));
    EXPECT_EQ(m.VideoDevices().items, (std::vector<std::string>{"Studio Camera", "TV Card Capture"}));
    EXPECT_TRUE(m.VideoInputs().items.empty());  // no crossbar
    // Selecting a device by index replaces its input list and goes back to the first input.
    m.OnVideoDeviceSelected(1);
    EXPECT_EQ(m.VideoInputs().items, kTvInputs);
    EXPECT_EQ(m.VideoInputs().selected, 0);
    m.OnVideoInputSelected(3);
    EXPECT_EQ(m.OnOk().videoPin, "3: Audio Tuner In");
    // Going back to the camera without a crossbar empties the input list, so input 3 chosen a
    // moment ago must not survive into the result.
    m.OnVideoDeviceSelected(0);
    EXPECT_EQ(m.OnOk().videoPin, "");

    // Every pin of an audio device, inputs and outputs.
    EXPECT_EQ(m.AudioDevices().items, (std::vector<std::string>{"Line Mic", "USB Audio"}));
    // "Capture" is not among the pins in the devices file; it is listed after them as the device's
    // output.
    EXPECT_EQ(m.AudioPins().items, (std::vector<std::string>{"Line In", "Mic In", "Capture"}));
    m.OnAudioDeviceSelected(1);
    EXPECT_EQ(m.AudioPins().items, (std::vector<std::string>{"Front Mic", "Capture"}));
    EXPECT_EQ(m.OnOk().audioPin, "Front Mic");
}

TEST(SourceSelectModel, UncheckedBoxesGiveEmptyNamesAndCheckingListsAfresh) {
    ScopedDevicesFile devices;
    Model m = Opened(Stored("cap", "TV Card Capture", "1: Video Composite In", "USB Audio", "Front Mic"));
    // Just the audio box is cleared, so the video names in the result below must stay untouched.
    m.OnAudioCheck(false);
    EXPECT_FALSE(m.AudioListsEnabled());
    CCaptureSourceChoice ok = m.OnOk();
    EXPECT_FALSE(ok.audio);
    EXPECT_EQ(ok.audioDevice, "");
    EXPECT_EQ(ok.audioPin, "");
    EXPECT_EQ(ok.videoDevice, "TV Card Capture");
    // Checked again, the list is read afresh and its first device chosen.
    m.OnAudioCheck(true);
    // The stored "USB Audio" is not applied a second time: after unchecking and checking, the
    // choice starts from the first device and its first pin.
    EXPECT_EQ(m.OnOk().audioDevice, "Line Mic");
    EXPECT_EQ(m.OnOk().audioPin, "Line In");

    // Nothing stored: "Capture device" checks nothing and lists nothing until a box is checked.
    Model empty = Opened(Stored("cap"));
    // The boxes come from the stored names, so with none stored "cap" alone leaves them clear and
    // no list is read.
    EXPECT_FALSE(empty.VideoChecked());
    EXPECT_TRUE(empty.VideoDevices().items.empty());
    empty.OnVideoCheck(true);
    EXPECT_TRUE(empty.VideoListsEnabled());
    EXPECT_EQ(empty.VideoDevices().SelectedText(), "Studio Camera");
}

TEST(SourceSelectModel, NoDevicesGiveEmptyListsAndEmptyNames) {
    // An empty devices file stands for a machine with no capture hardware at all.
    ScopedDevicesFile devices("");
    Model m = Opened(Stored("cap", "Studio Camera", "0: Video Tuner In", "Line Mic", "Line In"));
    EXPECT_TRUE(m.VideoDevices().items.empty());
    EXPECT_TRUE(m.AudioPins().items.empty());
    CCaptureSourceChoice ok = m.OnOk();
    // The boxes stay checked although no device can be named. An empty name in the result
    // therefore does not mean that the box was cleared.
    EXPECT_TRUE(ok.video && ok.audio);
    // Joining the four names lets one comparison show that each of them is empty.
    EXPECT_EQ(ok.videoDevice + ok.videoPin + ok.audioDevice + ok.audioPin, "");
}

TEST(SourceStore, LoadReadsTheSixKeysAndTheBoxes) {
    TempDir dir;
    // Three of the six keys are present. The absent ones must load as empty strings, and the
    // missing audio device must leave its box clear.
    dir.Write("sources.cfg", "selecteddevice=cap\nvideocapturedevice=Cam\nvideoinputpin=0: In\n");
    CCaptureSourceChoice c;
    ASSERT_TRUE(CCaptureSourceStore::Load(dir.File("sources.cfg"), c));
    EXPECT_EQ(c.kind, "cap");
    EXPECT_EQ(c.videoDevice, "Cam");
    EXPECT_EQ(c.videoPin, "0: In");
    EXPECT_EQ(c.audioDevice + c.audioPin + c.file, "");
    EXPECT_TRUE(c.video);
    EXPECT_FALSE(c.audio);
    EXPECT_FALSE(CCaptureSourceStore::Load(dir.File("missing.cfg"), c));
    // Storing needs an existing file to edit: without one it returns false, and the next line
    // checks that none was created.
    EXPECT_FALSE(CCaptureSourceStore::Store(dir.File("missing.cfg"), c, {}));
    EXPECT_FALSE(std::filesystem::exists(dir.File("missing.cfg")));
}

// Runs one store per case and compares the whole file, so a change to a comment, a line ending or
// a key of another kind shows up. Keys that could not be stored are expected in the printed lines,
// in order.
TEST(SourceStore, StoresOnlyTheKindsKeysInPlaceAndNamesWhatItCannotStore) {
    CCaptureSourceChoice cap = Stored("cap", "TV Card Capture", "1: Video Composite In", "", "");
    // Filled in on purpose: a "cap" store must leave the file= line alone, just as the "ignored"
    // device names below must not reach the file for the kinds "file" and "test".
    cap.file = "ignored.avi";
    CCaptureSourceChoice file = Stored("file", "ignored", "ignored", "ignored", "ignored");
    file.file = "/media/show.m3u";
    CCaptureSourceChoice test = Stored("test", "ignored");
    CCaptureSourceChoice badPath = Stored("file");
    // A line break inside a value would split it over two lines of the file, so this path is
    // refused and file=old.avi stays. The kind is still stored, since each key is handled by
    // itself.
    badPath.file = "two\nlines.avi";
    // There is no videoinputpin line here. The store must name that key and still write the
    // others; it does not add the line.
    const std::string noPin =
        "selecteddevice=test\nfile=\nvideocapturedevice=\naudiocapturedevice=x\naudioinputpin=y\n";
    struct Case {
        const char* name;
        std::string before;
        CCaptureSourceChoice choice;
        std::string after;
        // Keys expected to be reported, one printed line for each; empty when everything could be
        // stored.
        std::vector<std::string> keysNamed;
    } cases[] = {
        {"cap",
         kLayout,
         cap,
         "# chosen with the window\r\nselecteddevice=cap\n\nfile=clip.avi\nvideocapturedevice=TV Card Capture\n"
         "videoinputpin=1: Video Composite In\n# the microphone\naudiocapturedevice=\naudioinputpin=\n",
         {}},
        {"file",
         kLayout,
         file,
         "# chosen with the window\r\nselecteddevice=file\n\nfile=/media/show.m3u\nvideocapturedevice=TV Card\n"
         "videoinputpin=1: Video Comp\n# the microphone\naudiocapturedevice=line\naudioinputpin=mic\n",
         {}},
        {"test",
         kLayout,
         test,
         "# chosen with the window\r\nselecteddevice=test\n\nfile=clip.avi\nvideocapturedevice=TV Card\n"
         "videoinputpin=1: Video Comp\n# the microphone\naudiocapturedevice=line\naudioinputpin=mic\n",
         {}},
        {"missing key",
         noPin,
         cap,
         "selecteddevice=cap\nfile=\nvideocapturedevice=TV Card Capture\naudiocapturedevice=\naudioinputpin=\n",
         {"videoinputpin"}},
        {"refused value",
         "selecteddevice=test\nfile=old.avi\n",
         badPath,
         "selecteddevice=file\nfile=old.avi\n",
         {"file"}},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case, so no case can see the file another one wrote.
        TempDir dir;
        dir.Write("sources.cfg", c.before);
        std::vector<std::string> printed;
        ASSERT_TRUE(CCaptureSourceStore::Store(dir.File("sources.cfg"), c.choice, [&](const std::string& line) {
            printed.push_back(line);
        })) << c.name;
        EXPECT_EQ(ReadFile(dir.File("sources.cfg")), c.after) << c.name;
        // Must be an ASSERT, since the loop below indexes keysNamed by the number of printed
        // lines.
        ASSERT_EQ(printed.size(), c.keysNamed.size()) << c.name;
        for (size_t i = 0; i < printed.size(); ++i) {
            // The key is looked for with its quotes, so that a plain word "file" elsewhere in the
            // message does not count as naming it.
            EXPECT_NE(printed[i].find("\"" + c.keysNamed[i] + "\""), std::string::npos) << printed[i];
            // The report must remain one line even when the refused value itself contains a line
            // break.
            EXPECT_EQ(printed[i].find('\n'), std::string::npos) << printed[i];
        }
    }
}

TEST(SourceSelectDialog, TestSourceDisablesThePathAndTheDevices) {
    ScopedDevicesFile devices;
    CCaptureSourceSelectDlg dialog(Stored("kelfile", "Studio Camera"));
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Select Input Source"));
    // This radio button and 1002 are checked at the same time, so the two must belong to different
    // groups.
    EXPECT_TRUE(Ctl<QRadioButton>(&dialog, 1106)->isChecked());
    EXPECT_TRUE(Ctl<QRadioButton>(&dialog, 1002)->isChecked());
    for (int id : {1105, 1093, 1102, 1094, 1103, 1018, 1017, 1107, 1108, 1109, 1110, 1111, 1112})
        EXPECT_FALSE(Ctl(&dialog, id)->isEnabled()) << id;
    // The box is disabled but still checked, because a video device is stored; being disabled does
    // not clear the choice.
    EXPECT_TRUE(Ctl<QCheckBox>(&dialog, 1018)->isChecked());
    EXPECT_EQ(Ctl<QAbstractButton>(&dialog, 1106)->text(), QStringLiteral("Bounce test source"));
    SaveShot(&dialog, "source-select-test");
    ClickButton(&dialog, 1);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.Choice().kind, "test");
}

TEST(SourceSelectDialog, FilePathTypedOrBrowsedIsTheOneReturned) {
    ScopedDevicesFile devices;
    CCaptureSourceChoice stored = Stored("file");
    stored.file = "/media/old.avi";
    {
        CCaptureSourceSelectDlg dialog(stored);
        dialog.show();
        auto* edit = Ctl<QLineEdit>(&dialog, 1094);
        EXPECT_TRUE(Ctl<QRadioButton>(&dialog, 1005)->isChecked());
        EXPECT_TRUE(edit->isEnabled());
        EXPECT_TRUE(Ctl(&dialog, 1103)->isEnabled());
        EXPECT_FALSE(Ctl(&dialog, 1018)->isEnabled());
        EXPECT_EQ(edit->text(), QStringLiteral("/media/old.avi"));
        // Selecting the old text first makes the typed keys replace it instead of adding to it.
        edit->selectAll();
        QTest::keyClicks(edit, QStringLiteral("/media/typed show.mpg"));
        SaveShot(&dialog, "source-select-file");
        // Choosing "File" again keeps what the edit holds.
        ClickButton(&dialog, 1106);
        // Leaving "File" and returning must not reload the stored path: the edit still has to hold
        // the typed one.
        ClickButton(&dialog, 1005);
        EXPECT_EQ(edit->text(), QStringLiteral("/media/typed show.mpg"));
        ClickButton(&dialog, 1);
        EXPECT_EQ(dialog.Choice().kind, "file");
        EXPECT_EQ(dialog.Choice().file, "/media/typed show.mpg");
    }
    {
        CCaptureSourceSelectDlg dialog(stored);
        QString filter;
        int asked = 0;
        // The chooser captures this by reference, so changing it later changes what the next click
        // on the browse button receives.
        QString answer = QStringLiteral("/media/chosen.m3u");
        // Replaces the real file chooser, which would otherwise wait for a user, and records the
        // filter it was offered.
        dialog.SetFileChooser([&](QWidget*, const QString& f) {
            ++asked;
            filter = f;
            return answer;
        });
        dialog.show();
        ClickButton(&dialog, 1103);
        EXPECT_EQ(Ctl<QLineEdit>(&dialog, 1094)->text(), answer);
        EXPECT_TRUE(filter.contains(QStringLiteral("*.m3u")));
        EXPECT_TRUE(filter.contains(QStringLiteral("*.ogm")));
        answer.clear();  // Cancel in the chooser
        ClickButton(&dialog, 1103);
        // The second click did ask, so the path below was kept because the empty answer was
        // ignored, not because nothing happened.
        EXPECT_EQ(asked, 2);
        ClickButton(&dialog, 1);
        EXPECT_EQ(dialog.Choice().file, "/media/chosen.m3u");
    }
}

TEST(SourceSelectDialog, CaptureDeviceShowsTheListsAndTheirPins) {
    ScopedDevicesFile devices;
    // Shortened names, as sources.cfg may hold them; the boxes must show the full entries they
    // begin.
    CCaptureSourceSelectDlg dialog(Stored("cap", "TV Card", "1: Video Comp", "line", "mic"));
    dialog.show();
    auto* video = Ctl<QComboBox>(&dialog, 1107);
    auto* inputs = Ctl<QComboBox>(&dialog, 1108);
    auto* audio = Ctl<QComboBox>(&dialog, 1109);
    auto* pins = Ctl<QComboBox>(&dialog, 1110);
    // The names must come from the lists, so free typing is not allowed.
    EXPECT_FALSE(video->isEditable());
    EXPECT_EQ(ComboItems(video), (QStringList{"Studio Camera", "TV Card Capture"}));
    EXPECT_EQ(video->currentText(), QStringLiteral("TV Card Capture"));
    EXPECT_EQ(ComboItems(inputs), Q(kTvInputs));
    EXPECT_EQ(inputs->currentText(), QStringLiteral("1: Video Composite In"));
    EXPECT_EQ(audio->currentText(), QStringLiteral("Line Mic"));
    EXPECT_EQ(ComboItems(pins), (QStringList{"Line In", "Mic In", "Capture"}));
    EXPECT_EQ(pins->currentText(), QStringLiteral("Mic In"));
    for (int id : {1018, 1017, 1107, 1108, 1109, 1110, 1111, 1112}) EXPECT_TRUE(Ctl(&dialog, id)->isEnabled()) << id;
    EXPECT_FALSE(Ctl(&dialog, 1094)->isEnabled());
    SaveShot(&dialog, "source-select-capture");

    // Another device lists its own inputs; one without a crossbar lists none.
    video->setCurrentIndex(0);
    // No event pumping is needed: setCurrentIndex emits its signal directly, and the input list is
    // rebuilt before the call returns.
    EXPECT_EQ(inputs->count(), 0);
    audio->setCurrentIndex(1);
    EXPECT_EQ(ComboItems(pins), (QStringList{"Front Mic", "Capture"}));
    pins->setCurrentIndex(1);
    // "Audio" unchecked: its lists are disabled and OK hands back no audio names.
    ClickButton(&dialog, 1017);
    // A pin was picked just before, so the empty audio names at the end also show that an earlier
    // choice does not leak through a cleared box.
    EXPECT_FALSE(audio->isEnabled());
    EXPECT_FALSE(pins->isEnabled());
    SaveShot(&dialog, "source-select-capture-no-audio");
    ClickButton(&dialog, 1);
    const CCaptureSourceChoice& c = dialog.Choice();
    EXPECT_EQ(c.kind, "cap");
    EXPECT_EQ(c.videoDevice, "Studio Camera");
    EXPECT_EQ(c.videoPin, "");
    EXPECT_FALSE(c.audio);
    EXPECT_EQ(c.audioDevice + c.audioPin, "");
}

namespace {
// The window on a home whose sources.cfg is given, on the simulated devices.
struct SourcesWindow {
    explicit SourcesWindow(const std::string& sources) : home("") {
        // Written before the window is created, so the window finds it when it starts.
        home.Write("inputs/sources.cfg", sources);
        window = std::make_unique<OpenWindow>(home);
    }
    std::string File() const { return home.Folder() + "inputs/sources.cfg"; }
    // Clicks "Capture Device Sources" and lets answer work the dialog; false when none opened.
    bool Run(const std::function<void(CCaptureSourceSelectDlg*)>& answer) {
        bool opened = false;
        // The answer must be armed before the click, because a modal dialog runs its own event
        // loop and the click does not return until it is closed. That is also why opened can be a
        // local variable captured by reference.
        AnswerNextModal([&](QWidget* modal) {
            // If some other modal window appears, it is closed with button 2 so that the test
            // fails on the returned false instead of hanging.
            auto* dialog = dynamic_cast<CCaptureSourceSelectDlg*>(modal);
            opened = dialog != nullptr;
            if (dialog != nullptr)
                answer(dialog);
            else
                ClickButton(modal, 2);
        });
        ClickButton(window->dialog.get(), 1000);
        return opened;
    }
    // The order of these members matters. The devices are in place before the home and the window
    // exist, and destruction runs the other way, so the window is gone before the real capture
    // backends come back.
    ScopedDevicesFile devices;
    WindowHome home;
    std::unique_ptr<OpenWindow> window;
};
}  // namespace

TEST(SourceSelectWindow, KelfileOpensWithTheTestSourceAndOkStoresTest) {
    SourcesWindow w(kLayout);
    ASSERT_TRUE(w.Run([](CCaptureSourceSelectDlg* dialog) {
        EXPECT_TRUE(dialog->isModal());
        EXPECT_TRUE(FindControl<QRadioButton>(dialog, 1106)->isChecked());
        EXPECT_TRUE(FindControl<QCheckBox>(dialog, 1018)->isChecked());
        EXPECT_TRUE(FindControl<QCheckBox>(dialog, 1017)->isChecked());
        // The path is loaded and shown although the kind is not "file", so it is there if the user
        // switches.
        EXPECT_EQ(FindControl<QLineEdit>(dialog, 1094)->text(), QStringLiteral("clip.avi"));
        SaveShot(dialog, "source-select-window-kelfile");
        ClickButton(dialog, 1);
    }));
    std::string want = kLayout;
    // The 7 is the length of "kelfile". Comparing with the edited copy proves that this one word
    // is the sole change, CR LF and comments included.
    want.replace(want.find("kelfile"), 7, "test");
    EXPECT_EQ(ReadFile(w.File()), want);
}

TEST(SourceSelectWindow, CancelLeavesSourcesCfgByteIdentical) {
    SourcesWindow w(kLayout);
    const std::string copy = w.home.Folder() + "before.cfg";
    WriteFile(copy, ReadFile(w.File()));
    ASSERT_TRUE(w.Run([](CCaptureSourceSelectDlg* dialog) {
        // Changes the kind and the device first, so that Cancel has something to throw away.
        ClickButton(dialog, 1006);
        FindControl<QComboBox>(dialog, 1107)->setCurrentIndex(0);
        ClickButton(dialog, 2);
    }));
    // cmp -s prints nothing and exits with 0 when the files have the same bytes.
    EXPECT_EQ(std::system(("cmp -s '" + copy + "' '" + w.File() + "'").c_str()), 0);
}

TEST(SourceSelectWindow, OkStoresTheDevicePairKeepingCommentsAndBlankLines) {
    SourcesWindow w(kLayout);
    ASSERT_TRUE(w.Run([](CCaptureSourceSelectDlg* dialog) {
        ClickButton(dialog, 1006);
        EXPECT_EQ(FindControl<QComboBox>(dialog, 1107)->currentText(), QStringLiteral("TV Card Capture"));
        FindControl<QComboBox>(dialog, 1108)->setCurrentIndex(2);
        // Changing the microphone also resets its pin to the first one, which is why "Front Mic"
        // is stored below without being chosen here.
        FindControl<QComboBox>(dialog, 1109)->setCurrentIndex(1);
        SaveShot(dialog, "source-select-window-capture");
        ClickButton(dialog, 1);
    }));
    EXPECT_EQ(ReadFile(w.File()),
              "# chosen with the window\r\n"
              "selecteddevice=cap\n"
              "\n"
              "file=clip.avi\n"
              "videocapturedevice=TV Card Capture\n"
              "videoinputpin=2: Video SVideo In\n"
              "# the microphone\n"
              "audiocapturedevice=USB Audio\n"
              "audioinputpin=Front Mic\n");
}

TEST(SourceSelectWindow, AKeyMissingFromTheFileIsNamedInOnePrintedLine) {
    // The audioinputpin line is left out, and the empty audio device makes the Audio box start
    // unchecked, so one click on it checks it.
    SourcesWindow w(
        "selecteddevice=cap\nfile=\nvideocapturedevice=Studio Camera\nvideoinputpin=\naudiocapturedevice=\n");
    ASSERT_TRUE(w.Run([](CCaptureSourceSelectDlg* dialog) {
        ClickButton(dialog, 1017);  // Audio: "Line Mic", "Line In"
        ClickButton(dialog, 1);
    }));
    EXPECT_EQ(ReadFile(w.File()),
              "selecteddevice=cap\nfile=\nvideocapturedevice=Studio Camera\nvideoinputpin=\n"
              "audiocapturedevice=Line Mic\n");
    const QString line = QStringLiteral("has no \"audioinputpin\" line: the choice for it is not stored");
    ASSERT_TRUE(PumpUntil([&] { return w.window->InfoHas(line); }));
    // Lets a possible second report arrive before the lines are counted; without it a duplicate
    // could be missed.
    w.window->Settle();
    int named = 0;
    // contains gives true or false, which adds 1 or 0 for each line.
    for (const QString& item : Items(w.window->Info())) named += item.contains(QStringLiteral("audioinputpin"));
    EXPECT_EQ(named, 1);
}

TEST(SourceSelectWindow, WithoutSourcesCfgNoDialogOpens) {
    SourcesWindow w("selecteddevice=test\n");
    // Removed after the window has started, so the button is what meets the missing file.
    std::filesystem::remove(w.File());
    bool opened = false;
    // Keeps a failure from hanging: if a dialog does open, the click below is stuck in its event
    // loop, and this timer notes the dialog and rejects it from inside that loop.
    QTimer guard;
    guard.setInterval(5);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        if (auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            opened = true;
            modal->reject();
        }
    });
    guard.start();
    ClickButton(w.window->dialog.get(), 1000);
    PumpFor(100);
    guard.stop();
    EXPECT_FALSE(opened);
    // The refused click must not leave a new file behind either.
    EXPECT_FALSE(std::filesystem::exists(w.File()));
}
