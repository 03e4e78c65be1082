// The Qt side of the window positions of common/formpos: a widget's geometry and
// state as a TFormPlace, and back, over the screen the widget is on.
#pragma once
#include <string>

#include <QObject>

#include "common/formpos.h"

class QWidget;

TFormPlace FormPlaceOf(const QWidget* Form);
void ApplyFormPlace(QWidget* Form, const TFormPlace& Place);

// Where a form goes while no place of it is stored.
enum class TFirstPlace {
  System,   // where the window manager puts it (a dialog: over its parent)
  Centred,  // the centre of its screen
};
// Reads "WindowPosition" of SubKey and places the form (fitted to its screen unless a
// minimised or maximised state was stored); true when a value was stored. With
// nothing stored (or an unreadable registry) the form is only made to fit its
// screen and goes to its first place: the program never pins it to a corner.
bool RestoreFormPosition(QWidget* Form, const std::string& SubKey, TFirstPlace First = TFirstPlace::System);
bool SaveFormPosition(QWidget* Form, const std::string& SubKey);
// Moves a form to the centre of its screen's free area.
void CentreOnScreen(QWidget* Form);

// Keeps a window's place under SubKey: restored when the window is first shown and
// saved whenever the program hides it (closing, a dialog's OK or Cancel). A child
// of the window, so it goes with it.
class TFormPlaceKeeper : public QObject {
 public:
  TFormPlaceKeeper(QWidget* Form, std::string SubKey, TFirstPlace First = TFirstPlace::System);
  const std::string& SubKey() const { return subKey_; }
  // Whether a stored place was applied when the window was first shown.
  bool Stored() const { return stored_; }
  // Another program's windows keep their places under their own key.
  void SetSubKey(std::string SubKey) { subKey_ = std::move(SubKey); }

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  QWidget* form_;
  std::string subKey_;
  TFirstPlace first_;
  bool restored_ = false;
  bool stored_ = false;
};
