// The Qt side of the window positions of common/formpos: a widget's geometry and
// state as a TFormPlace, and back, over the screen the widget is on.
#pragma once
#include <string>

#include "common/formpos.h"

class QWidget;

TFormPlace FormPlaceOf(const QWidget* Form);
void ApplyFormPlace(QWidget* Form, const TFormPlace& Place);
// Reads "WindowPosition" of SubKey and places the form (fitted to its screen unless a
// minimised or maximised state was stored); true when a value was stored.
// SystemPlaced: the form has no place of its own (it goes to 0, 0 without a value).
bool RestoreFormPosition(QWidget* Form, const std::string& SubKey, bool SystemPlaced = false);
bool SaveFormPosition(QWidget* Form, const std::string& SubKey);
