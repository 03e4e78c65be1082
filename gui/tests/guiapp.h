// The QApplication of the GUI tests, made on first use on the offscreen platform,
// with a guard against message boxes that nobody answers.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>

#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QPointer>

#include "gui/testseams.h"

namespace guitest {

// How many scopes answer real message boxes themselves (TRealBoxesAnswered).
inline int& RealBoxAnswerers() {
  static int n = 0;
  return n;
}

// A modal message box that no seam answers waits for a person, who never comes
// in a test: the test fails, naming the box, and the box is closed so that the
// test goes on instead of hanging.
class TUnansweredBoxGuard : public QObject {
 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    if (Event->type() != QEvent::Show) return false;
    auto* box = qobject_cast<QMessageBox*>(Watched);
    if (!box || !box->isModal() || TestAnswersActive() || RealBoxAnswerers() > 0) return false;
    ADD_FAILURE() << "a message box that no test seam answers (see kztest::GuiSeams): \""
                  << box->windowTitle().toStdString() << " | " << box->text().toStdString() << "\"";
    QPointer<QMessageBox> p(box);
    QMetaObject::invokeMethod(
        box, [p] { if (p) p->reject(); }, Qt::QueuedConnection);
    return false;
  }
};

}  // namespace guitest

// For a test that answers real message boxes itself, as a person would: while one
// lives, the guard lets such boxes wait.
class TRealBoxesAnswered {
 public:
  TRealBoxesAnswered() { ++guitest::RealBoxAnswerers(); }
  ~TRealBoxesAnswered() { --guitest::RealBoxAnswerers(); }
  TRealBoxesAnswered(const TRealBoxesAnswered&) = delete;
  TRealBoxesAnswered& operator=(const TRealBoxesAnswered&) = delete;
};

inline QApplication* TestApp() {
  static QApplication* app = [] {
    // One screen of 1024 x 768 whatever the offscreen plugin's default.
    setenv("QT_QPA_PLATFORM", "offscreen:configfile=" KZ_REPO_DIR "/gui/tests/offscreen.json", 1);
    static int argc = 1;
    static char name[] = "gui_tests";
    static char* argv[] = {name, nullptr};
    auto* a = new QApplication(argc, argv);
    QApplication::setApplicationName("gui_tests");
    auto* guard = new guitest::TUnansweredBoxGuard;
    guard->setParent(a);
    a->installEventFilter(guard);
    return a;
  }();
  return app;
}
