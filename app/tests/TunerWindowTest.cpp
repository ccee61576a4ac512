// The tuner dialog in the real window: a "cap" source of simulated devices enables "TV Card
// Tuner", "showtuner" opens the dialog once, deleting the node or closing the application
// closes it as Cancel.
#include "app/tests/TunerTestSupport.h"
#include "app/tests/WindowTestSupport.h"

#include "app/gui/dialogs/CTunerDialogHost.h"
#include "app/gui/dialogs/CTunerDlg.h"
#include "engine/base/ThreadUtils.h"

#include <QLineEdit>

#include <cstdlib>
#include <filesystem>

using namespace wintest;

namespace {
using tunertest::kTvDevices;

// The simulated devices of the devices file for the scope of a test.
class DevicesFile {
public:
    explicit DevicesFile(const WindowHome& home) {
        const char* old = std::getenv("ORVANTE_CAPTURE_DEVICES");
        if (old != nullptr) m_saved = old, m_had = true;
        home.Write("devices.txt", kTvDevices);
        setenv("ORVANTE_CAPTURE_DEVICES", (home.Folder() + "devices.txt").c_str(), 1);
    }
    ~DevicesFile() {
        if (m_had)
            setenv("ORVANTE_CAPTURE_DEVICES", m_saved.c_str(), 1);
        else
            unsetenv("ORVANTE_CAPTURE_DEVICES");
    }

private:
    std::string m_saved;
    bool m_had = false;
};

void TunerHome(const WindowHome& home) {
    home.Write("inputs/sources.cfg",
               "selecteddevice=cap\nfile=\nvideocapturedevice=tv\nvideoinputpin=0: Video Tuner In\n"
               "audiocapturedevice=\naudioinputpin=\n");
    home.Write("countrycodes.data", tunertest::ShippedCountries());
}

CTunerDlg* WaitForTuner(OpenWindow& window) {
    CTunerDlg* dialog = nullptr;
    EXPECT_TRUE(PumpUntil([&] {
        dialog = window.dialog->TunerHost().OpenDialog();
        return dialog != nullptr && dialog->isVisible();
    }));
    return dialog;
}
}  // namespace

TEST(TunerWindow, ShowTunerOpensOnceAndDeletingTheNodeClosesIt) {
    const int threadsBefore = RegisteredThreadCount();
    WindowHome home("begingraph\naddselectedsource\nlink 0 1\nprintf up\n");
    TunerHome(home);
    DevicesFile devices(home);
    {
        OpenWindow window(home);
        ASSERT_TRUE(PumpUntil([&] { return window.InfoHas(QStringLiteral("  up")); }));
        ASSERT_TRUE(PumpUntil([&] { return window.Control(1113)->isEnabled(); }));
        ClickButton(window.dialog.get(), 1113);
        CTunerDlg* dialog = WaitForTuner(window);
        ASSERT_NE(dialog, nullptr);
        EXPECT_FALSE(dialog->isModal());
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Tuner Settings"));
        tunertest::Shot(dialog, "tuner-from-window");

        // A second request while it is open opens nothing; the window goes on meanwhile.
        Type(window, QStringLiteral("showtuner"));
        window.Settle();
        PumpFor(100);
        EXPECT_EQ(window.dialog->TunerHost().ShownCount(), 1);
        EXPECT_EQ(window.dialog->TunerHost().OpenDialog(), dialog);
        tunertest::Shot(window.dialog.get(), "main-window-with-tuner");

        // Deleting the node while a scan runs closes the dialog as Cancel.
        ClickButton(dialog, 1065);
        EXPECT_TRUE(dialog->Logic().Scanning());
        Type(window, QStringLiteral("delete 1"));
        ASSERT_TRUE(PumpUntil([&] { return window.dialog->TunerHost().OpenDialog() == nullptr; }));
        window.Settle();
        EXPECT_FALSE(std::filesystem::exists(home.Folder() + "channels.txt"));

        // A new source, a new dialog; closing the application with it open ends cleanly.
        Type(window, QStringLiteral("addselectedsource"));
        Type(window, QStringLiteral("link 0 2"));
        Type(window, QStringLiteral("showtuner"));
        ASSERT_NE(WaitForTuner(window), nullptr);
        EXPECT_EQ(window.dialog->TunerHost().ShownCount(), 2);
        window.CloseConfirmed();
        EXPECT_TRUE(window.dialog->IsClosing());
        EXPECT_EQ(window.dialog->Controller(), nullptr);
        EXPECT_EQ(window.dialog->TunerHost().OpenDialog(), nullptr);
        EXPECT_FALSE(std::filesystem::exists(home.Folder() + "channels.txt"));
    }
    EXPECT_EQ(RegisteredThreadCount(), threadsBefore);
}

TEST(TunerWindow, ClosingTheApplicationDuringAScanSavesNothing) {
    WindowHome home("begingraph\naddselectedsource\nlink 0 1\nshowtuner\n");
    TunerHome(home);
    home.Write("channels.txt", "countrycode=1\n5 0 0 \"Kept\"\n");
    const std::string before = ReadFile(home.Folder() + "channels.txt");
    DevicesFile devices(home);
    OpenWindow window(home);
    CTunerDlg* dialog = WaitForTuner(window);
    ASSERT_NE(dialog, nullptr);
    ClickButton(dialog, 1065);
    ASSERT_TRUE(dialog->Logic().Scanning());
    // The destructor's path: no closing sequence, the controller deleted on this thread.
    window.dialog.reset();
    EXPECT_EQ(ReadFile(home.Folder() + "channels.txt"), before);
}
