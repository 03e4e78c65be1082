// TMagicEditForm: one magic name of the file request setup, the name a remote
// system requests and the files it stands for (decisions in
// config/core/magicnames.h).
#pragma once
#include <QDialog>

#include "config/core/magicnames.h"

class QCheckBox;
class QLineEdit;

class TMagicEditForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 34300;

  explicit TMagicEditForm(QWidget* parent = nullptr);
  void Show(const MagicEditModel& m);
  MagicEditModel Fields() const;
  // The OK's checks; a refusal is shown and its field focused.
  bool FormCloseQuery();

  QLineEdit *eMagicName, *eFileSpec, *eGroupAddress, *ePassword;
  QCheckBox *cbNewest, *cbSecured, *cbMember;
};
