// The window tests share one QApplication, made before any test runs.
#include "app/RegisterAllNodes.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

int main(int argc, char** argv) {
    // Listing the tests happens outside CTest's environment: offscreen unless a platform is named.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    RegisterAllNodes();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
