#pragma once
#include <string>

// The application: one QApplication, the main window for as long as it is open, then the end of
// the process.
class COrvanteApp {
public:
    // True when Qt can reach a display: DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM is set.
    // Without one Qt would abort, so the caller reports it and exits first.
    static bool DisplayAvailable();

    // Runs the main window on homeFolder ("" is the executable's folder) until it closes; the
    // process exit code.
    int InitInstance(int& argc, char** argv, const std::string& homeFolder);
};
