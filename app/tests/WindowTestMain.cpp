// The window tests share one QApplication, made before any test runs.
#include "app/RegisterAllNodes.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#if defined(__SANITIZE_THREAD__)
// Qt 6 comes from Debian without ThreadSanitizer instrumentation, so the order its own mutexes,
// atomics and event queues impose is invisible: reports with a Qt or GLib frame are not ours to
// judge. Reports in our code alone still halt the tests.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libQt6Core.so\n"
           "race:libQt6Gui.so\n"
           "race:libQt6Widgets.so\n"
           "race:libglib-2.0.so\n"
           "called_from_lib:libQt6Core.so\n"
           "called_from_lib:libQt6Gui.so\n"
           "called_from_lib:libQt6Widgets.so\n"
           "called_from_lib:libglib-2.0.so\n"
           "deadlock:libQt6Core.so\n";
}
#endif

int main(int argc, char** argv) {
    // Listing the tests happens outside CTest's environment: offscreen unless a platform is named.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    RegisterAllNodes();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
