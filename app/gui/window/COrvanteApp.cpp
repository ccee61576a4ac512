#include "app/gui/window/COrvanteApp.h"

#include "app/gui/dialogs/AppIcon.h"
#include "app/gui/window/COrvanteDlg.h"

#include <QApplication>

#include <clocale>
#include <memory>
#include <cstdlib>

namespace {
bool Set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}
}  // namespace

bool COrvanteApp::DisplayAvailable() { return Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("QT_QPA_PLATFORM"); }

int COrvanteApp::InitInstance(int& argc, char** argv, const std::string& homeFolder) {
    // One QApplication per process: an existing one (a test's) is used as it is.
    std::unique_ptr<QApplication> app;
    if (QCoreApplication::instance() == nullptr) app = std::make_unique<QApplication>(argc, argv);
    // The engine reads and writes numbers with a point.
    std::setlocale(LC_NUMERIC, "C");
    QApplication::setApplicationName(QStringLiteral("Orvante"));
    QApplication::setWindowIcon(AppIcon());
    // The main window ends the program through its closing sequence, not when the last window
    // happens to be hidden.
    const bool quitOnLast = QApplication::quitOnLastWindowClosed();
    QApplication::setQuitOnLastWindowClosed(false);
    {
        COrvanteDlg dialog(homeFolder);
        dialog.OnInitDialog();
        // A normal top-level window under the application's own loop: exec() on the dialog would
        // make it application-modal and block every other window (forms, Video Window, boxes).
        // exit(), not quit(): quit() would first ask every window to close, and the main window
        // answers a close request with the confirmation.
        QObject::connect(
            &dialog, &QDialog::finished, &dialog, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        dialog.show();
        dialog.raise();
        dialog.activateWindow();
        QApplication::exec();
    }
    QApplication::setQuitOnLastWindowClosed(quitOnLast);
    return 0;
}
