// What the echo managers' windows build their controls with: a named page of
// a tab control with its help context, named check boxes (three-state ones
// start grayed), radio buttons and push buttons, and the event pass of a long
// walk.
#pragma once
#include <functional>
#include <string>

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>

#include "gui/cp1252.h"
#include "gui/setup/setupforms.h"

namespace echoforms {

inline QString Q(const std::string& s) { return Cp1252ToQString(s); }

inline QWidget* Page(QTabWidget* tabs, QWidget*& w, const char* name, const char* caption, int help) {
  w = new QWidget;
  w->setObjectName(name);
  SetHelpContext(w, help);
  tabs->addTab(w, caption);
  return w;
}

inline QCheckBox* CheckBox(QWidget* parent, const char* name, const char* caption, bool tristate = false) {
  auto* c = new QCheckBox(caption, parent);
  c->setObjectName(name);
  if (tristate) {
    c->setTristate(true);
    c->setCheckState(Qt::PartiallyChecked);
  }
  return c;
}

inline QRadioButton* Radio(QWidget* parent, const char* name, const char* caption) {
  auto* r = new QRadioButton(caption, parent);
  r->setObjectName(name);
  return r;
}

inline QPushButton* Button(QWidget* parent, const char* name, const char* caption) {
  auto* b = new QPushButton(caption, parent);
  b->setObjectName(name);
  return b;
}

inline std::function<void()> EventPump() {
  return [] { QApplication::processEvents(QEventLoop::ExcludeUserInputEvents); };
}

}  // namespace echoforms
