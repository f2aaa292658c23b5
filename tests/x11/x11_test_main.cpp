// Runs the X11 tests on an Xvfb of their own, with a QGuiApplication on it.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include <QGuiApplication>
#include <gtest/gtest.h>

#include "x11_test_support.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (test discovery at build time) needs no display.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

    // A child that quits early must not kill the test through its input pipe.
    signal(SIGPIPE, SIG_IGN);
    velko::testing::x11::XvfbServer xvfb;
    if (!xvfb.running()) {
        std::fprintf(stderr, "cannot start the test display: %s\n", xvfb.error().c_str());
        return 1;
    }
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("WAYLAND_DISPLAY");

    int result = 1;
    {
        int qt_argc = 1;
        char* qt_argv[] = {argv[0], nullptr};
        QGuiApplication application(qt_argc, qt_argv);
        result = RUN_ALL_TESTS();
    }
    xvfb.stop();
    return result;
}
