// TModemSetupForm, "Modem Setup": the modem commands, responses, dial strings
// and redial defaults of the configuration record, on four sheets. What it
// decides is ModemSetupModel (config/core/modemsetup.h).
#pragma once
#include <array>

#include <QDialog>

#include "config/core/modemsetup.h"

class KZConfigDoc;
class QCheckBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QTabWidget;

class TModemSetupForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 29000;
  static constexpr int kSheetHelp[4] = {29100, 29200, 29300, 29400};

  explicit TModemSetupForm(KZConfigDoc& doc, QWidget* parent = nullptr);
  // The OK: stores every field; false (message shown, the field's sheet shown
  // and the field focused) when a number is refused.
  bool FormCloseQuery();
  // The key filter of every numeric field: digits and backspace; others beep.
  static bool OnNumericPress(char& key);

  QTabWidget* PageControl1;
  std::array<QWidget*, 4> Sheets{};
  QCheckBox *cbUseProfile, *cbResetPort, *cbCID;
  QGroupBox* gbCommands;
  std::array<QLineEdit*, 14> eText{};
  std::array<QLineEdit*, 9> eNumber{};
  QPushButton *OKBtn, *CancelBtn, *bHelp;

 public slots:
  void FormCreate();
  void FormShow();
  void cbUseProfileClick();
  void OKBtnClick();
  void bHelpClick();

 private:
  KZConfigDoc& doc_;
};
