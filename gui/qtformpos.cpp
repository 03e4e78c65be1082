/*
 * Stores a window's place under a registry key and brings it back. FormPlaceOf and ApplyFormPlace
 * convert between the widget and the stored record. TFormPlaceKeeper does both steps by itself,
 * restoring at the form's first show and saving at each later hide by the program.
 */
#include "gui/qtformpos.h"

#include <algorithm>
#include <cstdio>

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "platform/registry.h"

namespace {
QScreen* ScreenOf(const QWidget* w) { return w->screen() ? w->screen() : QGuiApplication::primaryScreen(); }
QSize ScreenSizeOf(const QWidget* w) {
  QScreen* s = ScreenOf(w);
  // A fixed size stands in when Qt reports no screen, so that fitting still has a limit.
  return s ? s->geometry().size() : QSize(1024, 768);
}
}  // namespace

TFormPlace FormPlaceOf(const QWidget* Form) {
  TFormPlace p;
  // A maximized or minimized window is stored with its normal geometry, so that it returns to that
  // size when the state is left.
  const QRect g = Form->isMaximized() || Form->isMinimized() ? Form->normalGeometry() : Form->geometry();
  QRect r = g.isValid() ? g : Form->geometry();
  p.Top = r.top();
  p.Left = r.left();
  p.Width = r.width();
  p.Height = r.height();
  // Minimized is tested first and wins when both states are set.
  p.WindowState = Form->isMinimized() ? 1 : Form->isMaximized() ? 2 : 0;
  return p;
}

void ApplyFormPlace(QWidget* Form, const TFormPlace& Place) {
  // The geometry is set before the state, so that it serves as the normal size behind a maximized
  // window.
  Form->setGeometry(Place.Left, Place.Top, Place.Width, Place.Height);
  Qt::WindowStates st = Form->windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized);
  if (Place.WindowState == 1) st |= Qt::WindowMinimized;
  if (Place.WindowState == 2) st |= Qt::WindowMaximized;
  Form->setWindowState(st);
}

bool RestoreFormPosition(QWidget* Form, const std::string& SubKey, TFirstPlace First) {
  if (!Form) return false;
  // Starts from the form's present place, which the lookup gets together with the screen size.
  TFormPlace p = FormPlaceOf(Form);
  const QSize screen = ScreenSizeOf(Form);
  if (::RestoreFormPosition(SubKey, p, screen.width(), screen.height(), false)) {
    ApplyFormPlace(Form, p);
    return true;
  }
  // A geometry set now would reach the window manager as a place the operator
  // chose; only the size is fitted.
  const QSize fitted = Form->size().boundedTo(screen);
  if (fitted != Form->size()) Form->resize(fitted);
  if (First == TFirstPlace::Centred) CentreOnScreen(Form);
  return false;
}

void CentreOnScreen(QWidget* Form) {
  QScreen* s = ScreenOf(Form);
  if (!s) return;
  // Centred at the size it will be shown in: a window never sized is given its
  // size hint when shown.
  if (!Form->testAttribute(Qt::WA_Resized)) Form->adjustSize();
  const QRect area = s->availableGeometry();
  QRect r(QPoint(0, 0), Form->size());
  r.moveCenter(area.center());
  // A form larger than the area keeps its top left corner visible: 1200 wide on 1000, centring
  // gives about -100, which is raised to the area's left edge.
  Form->move(std::max(area.left(), r.left()), std::max(area.top(), r.top()));
}

bool SaveFormPosition(QWidget* Form, const std::string& SubKey) {
  if (!Form) return false;
  return ::SaveFormPosition(SubKey, FormPlaceOf(Form));
}

// The form is the parent, so the keeper is deleted with it.
TFormPlaceKeeper::TFormPlaceKeeper(QWidget* Form, std::string SubKey, TFirstPlace First)
    : QObject(Form), form_(Form), subKey_(std::move(SubKey)), first_(First) {
  Form->installEventFilter(this);
}

bool TFormPlaceKeeper::eventFilter(QObject* Watched, QEvent* Event) {
  // Spontaneous shows and hides are the window system's (minimising, another
  // desktop); only the program's own count.
  if (Watched == form_ && !Event->spontaneous()) {
    if (Event->type() == QEvent::Show && !restored_) {
      // Set before restoring, so that a show event raised by placing the form cannot restore
      // again. Later shows leave the form where it is.
      restored_ = true;
      stored_ = RestoreFormPosition(form_, subKey_, first_);
    } else if (Event->type() == QEvent::Hide && restored_ && !SaveFormPosition(form_, subKey_)) {
      std::fprintf(stderr, "window position of %s not saved: %s\n", subKey_.c_str(),
                   plat::RegProblemText().c_str());
    }
  }
  return QObject::eventFilter(Watched, Event);
}
