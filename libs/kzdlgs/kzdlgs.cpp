// libkzdlgs.so: the splash window, the about box and the shutdown question that
// KZONLINE and KZECHO bind by name (common/kzdlglib). Texts are short strings passed
// by address. In a process without a QApplication no window can be made and none is
// created: every export then answers as if the library were missing.
#include <cstring>
#include <memory>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include "common/kzdlglib.h"
#include "gui/cp1252.h"
#include "gui/testseams.h"
#include "libs/kzdlgs/kzdlgforms.h"

namespace {

bool HaveGui() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

std::string Text(const ShortStr<255>* s) { return s ? s->str() : std::string(); }

// Paints the window before the caller goes on: what follows a splash (the host
// login) keeps the event loop waiting for as long as it takes. A window system that
// maps windows later gets up to two seconds to show it.
void PaintNow(QWidget* w) {
  QElapsedTimer waited;
  waited.start();
  while (w->windowHandle() != nullptr && !w->windowHandle()->isExposed() && waited.elapsed() < 2000) {
    QEventLoop loop;
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
  }
  w->repaint();
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  QGuiApplication::sync();
}

// The one splash of the library; QPointer forgets it when Qt deletes it.
QPointer<TSplashForm> g_splash;

void ShowAbout(const TAboutData* data) {
  TAboutForm form;
  if (data) std::memcpy(static_cast<void*>(&form.Data), data, sizeof(TAboutData));
  form.FillLines();
  std::string text = form.lProduct->text().toStdString() + "\n" + form.lVersion->text().toStdString() + "\n" +
                     form.lBuild->text().toStdString();
  ExecModal(form, "About ", text, {{"OK", QDialog::Accepted}}, 0);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t CreateKZOnlineSplash(void) {
  if (!HaveGui()) return 0;
  if (!g_splash) g_splash = new TSplashForm;
  return 0;
}

__attribute__((visibility("default"))) int32_t DisplayKZOnlineSplash(uint8_t modal, const ShortStr<255>* text) {
  if (!HaveGui()) return 0;
  if (!g_splash) g_splash = new TSplashForm;
  if (modal) {
    g_splash->OK->setVisible(true);
    g_splash->OK->setEnabled(true);
    g_splash->lAction->setText(Cp1252ToQString(Text(text)));
    ExecModal(*g_splash, "Splash", Text(text), {{"OK", QDialog::Accepted}}, 0);
    delete g_splash.data();  // a modal display releases the splash
    return 0;
  }
  g_splash->show();
  PaintNow(g_splash);
  SaveTestShot(g_splash, "Splash");
  return 0;
}

__attribute__((visibility("default"))) int32_t ActionKZOnlineSplash(const ShortStr<255>* text) {
  if (!HaveGui() || !g_splash) return 0;
  g_splash->lAction->setText(Cp1252ToQString(Text(text)));
  if (g_splash->isVisible()) PaintNow(g_splash);
  return 0;
}

__attribute__((visibility("default"))) int32_t RemoveKZOnlineSplash(void) {
  if (!HaveGui() || !g_splash) return 0;
  delete g_splash.data();
  return 0;
}

__attribute__((visibility("default"))) void ShowAboutMe(void) {
  if (!HaveGui()) return;
  ShowAbout(nullptr);
}

__attribute__((visibility("default"))) void ShowAboutMeData(TAboutData* data) {
  if (!HaveGui() || !data) return;
  ShowAbout(data);
}

__attribute__((visibility("default"))) void InitAboutMeData(TAboutData* data) {
  if (!HaveGui() || !data) return;
  FillOwnAboutData(*data);
}

// The name the binding looks up.
__attribute__((visibility("default"))) void InitABoutMeData(TAboutData* data) { InitAboutMeData(data); }

__attribute__((visibility("default"))) uint8_t ShutDownAppQuery(const ShortStr<255>* text,
                                                                const ShortStr<255>* caption, int32_t colour) {
  if (!HaveGui()) return 1;
  TShutDownWin win(Text(text), Text(caption), colour);
  std::string logText = win.lActive->text().toStdString() + "\n" + win.Label1->text().toStdString();
  int r = ExecModal(win, win.windowTitle().toStdString(), logText,
                    {{"OK", QDialog::Accepted}, {"Abort", QDialog::Rejected}}, 0);
  return r == QDialog::Accepted ? 1 : 0;
}

}  // extern "C"
