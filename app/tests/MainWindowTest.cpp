// The main window's start, its lists and its command line, with the real controller.
#include "app/tests/WindowTestSupport.h"

#include "app/gui/window/CImageFrame.h"
#include "engine/control/CGraph.h"

#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <sstream>

using namespace wintest;

namespace {
// The \t puts a real tab into the printed text. The window shows it as a single blank, which is
// why the tests look for "source linked".
const char* const kStartScript =
    "begingraph\n"
    "addselectedsource\n"
    "link 0 1\n"
    "printf autostart: one source\tlinked\n";

// The prefix is eight characters of time and two blanks, ten in all: "12:34:56  x" matches the
// pattern and mid(10) leaves "x". The rest must equal text exactly, so trailing characters fail
// too.
bool HasTimePrefix(const QString& line, const QString& text) {
    static const QRegularExpression prefix(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d  "));
    return prefix.match(line).hasMatch() && line.mid(10) == text;
}
}  // namespace

TEST(MainWindow, StartScriptOutputAndFirstListingArrive) {
    WindowHome home(kStartScript);
    OpenWindow window(home);
    EXPECT_EQ(window.dialog->windowTitle(), QStringLiteral("Orvante"));
    EXPECT_EQ(window.dialog->focusWidget(), window.Control(1093));
    ASSERT_TRUE(PumpUntil([&] { return window.InfoHas(QStringLiteral("autostart: one source linked")); }));
    // The listing reaches the window separately from the printed text, so it gets a wait of its
    // own.
    ASSERT_TRUE(PumpUntil([&] { return window.Listing()->count() >= 2; }));
    QStringList listing = Items(window.Listing());
    EXPECT_TRUE(listing[0].startsWith(QStringLiteral("[0] Graph Controller Head 1"))) << listing[0].toStdString();
    EXPECT_TRUE(listing[1].startsWith(QStringLiteral("[1] "))) << listing[1].toStdString();
    EXPECT_TRUE(HasTimePrefix(Items(window.Info()).first(), QStringLiteral("autostart: one source linked")));
    EXPECT_FALSE(window.Control(1113)->isEnabled());
    SaveShot(window.dialog.get(), "main-window-start");
}

TEST(MainWindow, PrintedTextBecomesInfoLines) {
    struct Case {
        const char* text;
        std::vector<QString> lines;
    };
    // CR, LF and CRLF all end a line, empty lines are dropped and a tab becomes one blank. A byte
    // that is not valid UTF-8 turns into U+FFFD. The bytes c2 9b are valid UTF-8 for the control
    // character U+009B, so they are spelled out as \xc2\x9b instead.
    const Case cases[] = {
        {"first\r\n\r\nsecond\twith tab", {"first", "second with tab"}},
        {"a\rb\nc\n", {"a", "b", "c"}},
        {"\r\n\n", {}},
        {"bad \xff byte", {QStringLiteral("bad \uFFFD byte")}},
        // Outside text cannot put control characters into the list.
        {"\x1b[2J\x1b]0;OWNED\x07wipe \xc2\x9b", {QStringLiteral("\\x1b[2J\\x1b]0;OWNED\\x07wipe \\xc2\\x9b")}},
    };
    WindowHome home("");
    OpenWindow window(home);
    for (const Case& c : cases) {
        window.Info()->clear();
        window.Post(Printed(c.text));
        // Settle adds a marker line behind the posted text and waits for it. Without it the case
        // that expects no lines would have nothing to wait for.
        window.Settle();
        QStringList items = Items(window.Info());
        items.removeLast();  // the settle marker
        // Has to be an ASSERT, because the loop below indexes items by the expected count.
        ASSERT_EQ(items.size(), static_cast<qsizetype>(c.lines.size())) << c.text;
        for (size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_TRUE(HasTimePrefix(items[static_cast<qsizetype>(i)], c.lines[i])) << items[i].toStdString();
    }
}

TEST(MainWindow, InfoKeepsTheNewest250Lines) {
    WindowHome home("");
    OpenWindow window(home);
    std::string text;
    for (int i = 0; i < 259; ++i) text += "line " + std::to_string(i) + "\r\n";
    window.Post(Printed(text));
    window.Settle();  // the 260th line
    QStringList items = Items(window.Info());
    ASSERT_EQ(items.size(), 250);
    EXPECT_TRUE(items.first().endsWith(QStringLiteral("  line 10")));
    EXPECT_TRUE(items[248].endsWith(QStringLiteral("  line 258")));
}

TEST(MainWindow, ListingIsReplacedAndAnEmptyOneEmptiesIt) {
    WindowHome home("");
    OpenWindow window(home);
    // The message carries the stream object itself, not its text, so each call allocates a new
    // one; the test does not delete it.
    auto listing = [](const std::string& text) {
        auto* stream = new std::ostringstream;
        *stream << text;
        return CMessage(MSG_GRAPH_TEXT, stream, true, ROUTE_LOCAL);
    };
    window.Post(listing("[0] Graph Controller Head 1\r\n[1] Generated\tvideo\r\n"));
    // The full listing has to be seen first; otherwise the wait for an empty list could succeed
    // before either message was handled.
    ASSERT_TRUE(PumpUntil([&] { return window.Listing()->count() == 2; }));
    EXPECT_EQ(Items(window.Listing())[1], QStringLiteral("[1] Generated video"));
    window.Post(listing(""));
    ASSERT_TRUE(PumpUntil([&] { return window.Listing()->count() == 0; }));
}

TEST(MainWindow, TunerButtonFollowsTheTunerReport) {
    WindowHome home("");
    OpenWindow window(home);
    QWidget* tuner = window.Control(1113);
    // Whatever the start reports comes before ours.
    ASSERT_TRUE(PumpUntil([&] { return window.dialog->Controller()->QueuedCount() == 0; }));
    window.Settle();
    // Any value but 0 enables the button, hence the 7. The values alternate between zero and
    // non-zero so that each wait needs a real change and cannot be met by the state before it.
    for (intptr_t present : {1, 0, 7, 0}) {
        // The pointer is only a carrier for the number; it points at nothing and must not be
        // followed.
        window.Post(CMessage(MSG_TUNER_PRESENT, reinterpret_cast<void*>(present), true, ROUTE_LOCAL));
        ASSERT_TRUE(PumpUntil([&] { return tuner->isEnabled() == (present != 0); })) << present;
    }
}

TEST(MainWindow, TypedCommandRunsAndEmptySubmitIsRefused) {
    WindowHome home("");
    OpenWindow window(home);
    auto* edit = window.Control<QLineEdit>(1093);
    // Once the start script has been taken, Submit on an empty line hands nothing to the controller.
    ASSERT_TRUE(PumpUntil([&] { return window.dialog->Controller()->QueuedCount() == 0; }));
    QTest::mouseClick(window.Control(1005), Qt::LeftButton);
    EXPECT_EQ(window.dialog->Controller()->QueuedCount(), 0);
    EXPECT_TRUE(edit->text().isEmpty());

    edit->setFocus();
    QTest::keyClicks(edit, QStringLiteral("printf x"));
    QTest::keyClick(edit, Qt::Key_Return);  // Enter is Submit
    EXPECT_TRUE(edit->text().isEmpty());
    // The two blanks are the end of the time prefix, so this matches a line whose text begins with
    // x.
    ASSERT_TRUE(PumpUntil([&] { return window.InfoHas(QStringLiteral("  x")); }));
    QStringList items = Items(window.Info());
    // Exactly one line also shows that the empty submit before it printed nothing.
    ASSERT_EQ(items.size(), 1);
    EXPECT_TRUE(HasTimePrefix(items[0], QStringLiteral("x")));

    // At most 256 characters reach the controller.
    QTest::keyClicks(edit, QStringLiteral("printf ") + QString(300, QLatin1Char('y')));
    EXPECT_EQ(edit->text().size(), 256);
}

TEST(MainWindow, RunStreamingScriptExecutesTheChosenFile) {
    WindowHome home("");
    home.Write("scripts/hello.orv", "printf hello from a chosen script\n");
    OpenWindow window(home);
    AnswerNextModal([&](QWidget* chooser) {
        EXPECT_EQ(chooser->objectName(), QStringLiteral("scriptChooser"));
        auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        // Only the bare name is typed; the chooser resolves it in the home's scripts folder, as
        // the full path checked at the end shows.
        name->setText(QStringLiteral("hello.orv"));
        QTest::keyClick(name, Qt::Key_Return);
    });
    ClickButton(window.dialog.get(), 1064);
    ASSERT_TRUE(PumpUntil([&] { return window.InfoHas(QStringLiteral("hello from a chosen script")); }));
    EXPECT_EQ(window.dialog->Controller()->GetLastScript(), home.Folder() + "scripts/hello.orv");
}

namespace {
// Counts the pixels of the frame that are (near) the colour.
int CountNear(const QImage& image, QRgb colour, int tolerance = 0) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            QRgb p = image.pixel(x, y);
            n += std::abs(qRed(p) - qRed(colour)) <= tolerance && std::abs(qGreen(p) - qGreen(colour)) <= tolerance &&
                 std::abs(qBlue(p) - qBlue(colour)) <= tolerance;
        }
    return n;
}

// Runs the test in a folder of its own, so that the demo's out.kel lands there.
class InFolder {
public:
    explicit InFolder(const std::string& folder) : m_previous(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~InFolder() { std::filesystem::current_path(m_previous); }

private:
    std::filesystem::path m_previous;
};
}  // namespace

TEST(MainWindow, ShippedHomeShowsTheDemoRunning) {
    // The whole demo graph encodes meanwhile, which is slow in the sanitizer trees.
    constexpr int kDemoWaitMs = 30000;
    TempDir root;
    // Works on a copy, so what the run changes in its home does not touch the source tree.
    std::filesystem::copy(ORV_SOURCE_DIR "/home", root.File("home"), std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(root.File("work"));
    // Declared after root and before window: the window is destroyed first, then the old folder is
    // restored, and root goes last, when its folder is no longer the current one.
    InFolder work(root.File("work"));
    auto window = std::make_unique<COrvanteDlg>(root.File("home"));
    window->OnInitDialog();
    window->show();
    auto* info = FindControl<QListWidget>(window.get(), 1009);
    auto* listing = FindControl<QListWidget>(window.get(), 1034);
    ASSERT_TRUE(PumpUntil(
        [&] {
            for (const QString& line : Items(info))
                if (HasTimePrefix(line, QStringLiteral("demo-kel.orv: recording 6 chunks to out.kel"))) return true;
            return false;
        },
        kDemoWaitMs));
    // Waits for the exact count, since an earlier listing may show only part of the graph.
    ASSERT_TRUE(PumpUntil([&] { return listing->count() == 8; }, kDemoWaitMs));
    EXPECT_EQ(Items(listing)[0], QStringLiteral("[0] Graph Controller Head 1"));
    EXPECT_FALSE(FindControl(window.get(), 1113)->isEnabled());

    // The small preview follows the moving square about once a second.
    auto* small = FindControl<CImageFrame>(window.get(), 1021);
    ASSERT_TRUE(PumpUntil([&] { return small->ShownCount() >= 1; }, kDemoWaitMs));
    PumpFor(20);
    QImage first = Grab(small);
    ASSERT_TRUE(PumpUntil([&] { return small->ShownCount() >= 2; }, kDemoWaitMs));
    PumpFor(20);
    // The count alone would also rise for a repeated picture; comparing the two grabs shows that
    // the content moved.
    EXPECT_NE(Grab(small), first);
    QImage wave = Grab(FindControl(window.get(), 1099));
    EXPECT_GT(CountNear(wave, qRgb(250, 230, 0)), 100);
    // The background has to fill more than half of the picture, while the check above asks only
    // for enough pixels to make up a drawn curve.
    EXPECT_GT(CountNear(wave, qRgb(51, 68, 87)), wave.width() * wave.height() / 2);
    QImage status = Grab(FindControl(window.get(), 1046));
    EXPECT_GT(CountNear(status, qRgb(100, 0, 0)), 5);
    EXPECT_GT(CountNear(status, qRgb(255, 255, 200)), status.width() * status.height() / 2);

    ClickButton(window.get(), 1095);
    CVideoWindow* video = window->VideoWindow();
    ASSERT_TRUE(PumpUntil([&] { return video->FrameCount() >= 2; }, kDemoWaitMs));
    EXPECT_EQ(video->size(), QSize(176, 144));
    SaveShot(window.get(), "main-window-shipped-home");
    SaveShot(video, "video-window-shipped-home");

    // Set up before close(), which asks for confirmation in a modal dialog and returns only once
    // that is answered.
    AnswerNextModal([](QWidget* confirm) { ClickButton(confirm, 1); });
    window->close();
    EXPECT_EQ(window->Controller(), nullptr);
}
