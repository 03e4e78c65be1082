// TAutoPollForm, "Automatic Poll Setup": the poll definitions of KZPOLL.DAT in
// a grid; TPollEditForm edits one. What they decide is AutoPollModel and
// PollEditModel (config/core/pollsetup.h).
#pragma once
#include <QDialog>

#include "config/core/pollsetup.h"

class KZConfigDoc;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QTableWidget;

class TPollEditForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 36100;

  // Shows rec with the active events of the system directory (SystemDir()).
  explicit TPollEditForm(const TPollDefRec& rec, QWidget* parent = nullptr);
  // The OK: false (message shown, address focused) for an invalid address.
  bool FormCloseQuery();
  const TPollDefRec& Record() const { return rec_; }
  PollEditModel& Model() { return model_; }

  QLineEdit *eAddress, *eTask;
  QComboBox* eEvent;
  QCheckBox *cbSendHold, *cbPriority, *cbImmediate, *cbInactive;
  QPushButton *OKBtn, *CancelBtn, *HelpBtn;

 public slots:
  void FormCreate();
  void eEventChange();
  void eAddressExit();
  void eAddressDblClick();
  void OKBtnClick();
  void HelpBtnClick();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ReadControls();
  PollEditModel model_;
  TPollDefRec rec_;
  bool checkingExit_ = false;
};

class TAutoPollForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 36000;

  explicit TAutoPollForm(KZConfigDoc& doc, QWidget* parent = nullptr);
  // The OK: KZPOLL.DAT written; false (message shown, the window kept) when it
  // could not be.
  bool FormCloseQuery();
  AutoPollModel& Model() { return model_; }
  void ShowRows(int select);

  QTableWidget* StringGrid1;
  QPushButton *NewButton, *EditButton, *DeleteButton, *OKBtn, *CancelBtn, *HelpBtn;

 public slots:
  void FormShow();
  void NewButtonClick();
  void EditButtonClick();
  void StringGrid1DblClick();
  void DeleteButtonClick();
  void OKBtnClick();
  void HelpBtnClick();

 private:
  AutoPollModel model_;
};
