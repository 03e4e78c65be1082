/*
 * Decides key by key what may be typed into an edit field. A filter function accepts the key or
 * ends in Refuse, which zeroes it and sounds the counted beep. TKeyFilterEdit turns a key press
 * into one char, asks its filter, and then passes the event on, swallows it or types a
 * replacement.
 */
#include "gui/entrylib.h"

#include <atomic>
#include <cctype>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>

#include "gui/asklib.h"

namespace {

std::atomic<int> g_beeps{0};

char Upper(char c) { return char(std::toupper(static_cast<unsigned char>(c))); }

bool Refuse(char& Key) {
  Key = 0;
  KeyFilterBeep();
  return false;
}

}  // namespace

void KeyFilterBeep() {
  ++g_beeps;
  DefaultBeep();
}

int KeyFilterBeeps() { return g_beeps.load(); }

bool DigitKeyFilter(char& Key) {
  if (Key == 8 || (Key >= '0' && Key <= '9')) return true;
  return Refuse(Key);
}

bool DigitStarKeyFilter(char& Key) {
  if (Key == '*') return true;
  return DigitKeyFilter(Key);
}

bool PhoneKeyFilter(char& Key) {
  char u = Upper(Key);
  if (u == 8 || u == '(' || u == ')' || u == '-' || (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Y')) {
    Key = u;
    return true;
  }
  return Refuse(Key);
}

bool AddressKeyFilter(char& Key) {
  // 46 to 58 are '.', '/', the digits and ':', enough for an address such as 2:5020/100.1.
  if (Key == 8 || (Key >= 46 && Key <= 58)) return true;
  return Refuse(Key);
}

bool FullAddressKeyFilter(char& Key) {
  char u = Upper(Key);
  if (u == 8 || (u >= 46 && u <= 58) || (u >= 64 && u <= 90)) return true;
  return Refuse(Key);
}

bool CharSetKeyFilter(char& Key, const std::string& Allowed) {
  // Allowed must hold its letters in upper case: 'a' is looked up as 'A', so a lower-case letter
  // in Allowed never matches.
  if (Key == 8 || Allowed.find(Upper(Key)) != std::string::npos) return true;
  return Refuse(Key);
}

// The edit field must not be null; as the parent it also owns this filter.
TKeyFilterEdit::TKeyFilterEdit(QLineEdit* Edit, TKeyFilter Filter) : QObject(Edit), filter_(std::move(Filter)) {
  Edit->installEventFilter(this);
}

bool TKeyFilterEdit::eventFilter(QObject* Watched, QEvent* Event) {
  if (Event->type() != QEvent::KeyPress) return QObject::eventFilter(Watched, Event);
  auto* ke = static_cast<QKeyEvent*>(Event);
  QString t = ke->text();
  char key;
  if (ke->key() == Qt::Key_Backspace) {
    key = 8;
  } else if (t.size() == 1 && t[0].unicode() >= 32 && t[0].unicode() < 127 &&
             !(ke->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
    key = char(t[0].unicode());
  } else if (t.size() == 1 && t[0].unicode() >= 127) {
    key = '\x7f';  // outside every filter's set
  } else {
    return false;  // navigation and shortcuts
  }
  char original = key;
  if (!filter_(key)) return true;  // dropped
  if (key == original || key == 8) return false;
  // Type the changed character instead.
  if (auto* edit = qobject_cast<QLineEdit*>(Watched)) edit->insert(QString(QChar(key)));
  // The original press ends here, or both characters would appear: with PhoneKeyFilter, 'a' has
  // just been inserted as 'A'.
  return true;
}
