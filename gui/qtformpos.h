// The Qt side of the window positions of common/formpos: a widget's geometry and
// state as a TFormPlace, and back, over the screen the widget is on.
#pragma once
#include <string>

#include <QObject>

#include "common/formpos.h"

class QWidget;

TFormPlace FormPlaceOf(const QWidget* Form);
void ApplyFormPlace(QWidget* Form, const TFormPlace& Place);
// Reads "WindowPosition" of SubKey and places the form (fitted to its screen unless a
// minimised or maximised state was stored); true when a value was stored.
// SystemPlaced: the form has no place of its own (it goes to 0, 0 without a value).
bool RestoreFormPosition(QWidget* Form, const std::string& SubKey, bool SystemPlaced = false);
bool SaveFormPosition(QWidget* Form, const std::string& SubKey);

// Keeps a window's place under SubKey: restored when the window is first shown and
// saved whenever the program hides it (closing, a dialog's OK or Cancel). A child
// of the window, so it goes with it.
class TFormPlaceKeeper : public QObject {
 public:
  TFormPlaceKeeper(QWidget* Form, std::string SubKey);
  const std::string& SubKey() const { return subKey_; }
  // Another program's windows keep their places under their own key.
  void SetSubKey(std::string SubKey) { subKey_ = std::move(SubKey); }

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  QWidget* form_;
  std::string subKey_;
  bool restored_ = false;
};
