// Walks every help request a window can make through the help service: its Help
// buttons, the items of its Help menu (the about box excepted: it has its own
// test), and F1 on the window and on each control that names help of its own. Each
// command must make one request, and the request must find its own page.
#pragma once
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QStackedWidget>
#include <QTest>
#include <QWidget>

#include "gui/helpservice.h"
#include "gui/helpwindow.h"

namespace helpwalk {

struct TAsked {
  std::string What;      // the command, as the operator would name it
  bool Asked = false;    // it made a request
  THelpRequest Request;  // the request it made
};

inline std::string Plain(const QString& caption) { return QString(caption).remove('&').toStdString(); }

// Runs Command and answers what it asked.
template <class F>
TAsked Ask(const std::string& what, F&& command) {
  TAsked a;
  a.What = what;
  const int before = HelpRequestCount();
  command();
  QApplication::processEvents();
  a.Asked = HelpRequestCount() == before + 1;
  if (a.Asked) a.Request = LastHelpRequest();
  return a;
}

// Makes Widget reachable: the pages of tab and stacked widgets holding it are shown.
inline void Reveal(QWidget* widget) {
  for (QWidget* w = widget; w != nullptr && !w->isWindow(); w = w->parentWidget())
    if (auto* stack = qobject_cast<QStackedWidget*>(w->parentWidget())) stack->setCurrentWidget(w);
}

inline std::vector<TAsked> Walk(QWidget* window) {
  std::vector<TAsked> asked;
  const std::string title = window->windowTitle().toStdString();
  window->show();
  QApplication::setActiveWindow(window);
  QApplication::processEvents();
  for (QAbstractButton* b : window->findChildren<QAbstractButton*>()) {
    if (b->window() != window || Plain(b->text()) != "Help") continue;
    Reveal(b);
    asked.push_back(Ask(title + ": button " + Plain(b->text()), [b] { b->click(); }));
  }
  if (auto* main = qobject_cast<QMainWindow*>(window)) {
    for (QAction* top : main->menuBar()->actions()) {
      if (Plain(top->text()) != "Help") continue;
      if (top->menu() == nullptr) {
        asked.push_back(Ask(title + ": menu Help", [top] { top->trigger(); }));
        continue;
      }
      for (QAction* item : top->menu()->actions()) {
        if (item->isSeparator() || item->menu() != nullptr || Plain(item->text()).rfind("About", 0) == 0) continue;
        asked.push_back(Ask(title + ": menu Help > " + Plain(item->text()), [item] { item->trigger(); }));
      }
    }
  }
  std::vector<QWidget*> named{window};
  // Windows the window owns (a main window's line windows) are walked on their own.
  for (QWidget* w : window->findChildren<QWidget*>())
    if (w->window() == window && (w->property("HelpContext").isValid() || w->property("HelpTopic").isValid()))
      named.push_back(w);
  for (QWidget* w : named) {
    Reveal(w);
    // The help window shown last takes the activation; the window gets it back.
    QApplication::processEvents();
    QApplication::setActiveWindow(window);
    w->setFocus(Qt::OtherFocusReason);
    TAsked a = Ask(title + ": F1 on " + w->objectName().toStdString(), [w] { QTest::keyClick(w, Qt::Key_F1); });
    // F1 asks for the control's own help.
    const std::string own = HelpTopicOf(w);
    if (a.Asked && !own.empty() && a.Request.Topic != own && a.Request.Topic != "index") a.Asked = false;
    asked.push_back(a);
  }
  if (THelpWindow* help = HelpWindow()) help->hide();
  return asked;
}

// The commands that asked nothing or found no page of their own, one a line.
inline std::string Faults(const std::vector<TAsked>& asked) {
  std::string faults;
  for (const TAsked& a : asked) {
    if (!a.Asked)
      faults += a.What + ": no help request\n";
    else if (!a.Request.Exact)
      faults += a.What + ": no page for " + a.Request.HelpFile + " " + a.Request.Topic + "\n";
  }
  return faults;
}

}  // namespace helpwalk
