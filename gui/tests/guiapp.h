// The QApplication of the GUI tests, made on first use on the offscreen platform.
#pragma once
#include <cstdlib>

#include <QApplication>

inline QApplication* TestApp() {
  static QApplication* app = [] {
    // One screen of 1024 x 768 whatever the offscreen plugin's default.
    setenv("QT_QPA_PLATFORM", "offscreen:configfile=" KZ_REPO_DIR "/gui/tests/offscreen.json", 1);
    static int argc = 1;
    static char name[] = "gui_tests";
    static char* argv[] = {name, nullptr};
    auto* a = new QApplication(argc, argv);
    QApplication::setApplicationName("gui_tests");
    return a;
  }();
  return app;
}
