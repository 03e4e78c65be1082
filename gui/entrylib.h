// EntryLib: key filters of edit fields that take digits, phone numbers or FTN
// addresses. Each takes the key by reference and answers whether it is accepted; a
// refused key becomes 0 and the default beep sounds. TKeyFilterEdit applies one to a
// QLineEdit, dropping refused keys.
#pragma once
#include <functional>
#include <string>

#include <QObject>

class QLineEdit;

using TKeyFilter = std::function<bool(char& Key)>;

bool DigitKeyFilter(char& Key);
bool DigitStarKeyFilter(char& Key);
// Stores the upper-cased key back.
bool PhoneKeyFilter(char& Key);
bool AddressKeyFilter(char& Key);
// Tested upper-cased; the key keeps its case.
bool FullAddressKeyFilter(char& Key);
bool CharSetKeyFilter(char& Key, const std::string& Allowed);

// The sound of a refused key (QApplication::beep, counted for the tests).
void KeyFilterBeep();
int KeyFilterBeeps();

// An event filter on one edit field: every typed character goes through the filter;
// a refused one is dropped, a changed one is typed as changed. Control keys other than
// backspace (arrows, Delete, shortcuts) pass unfiltered.
class TKeyFilterEdit : public QObject {
  Q_OBJECT
 public:
  TKeyFilterEdit(QLineEdit* Edit, TKeyFilter Filter);

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  TKeyFilter filter_;
};
