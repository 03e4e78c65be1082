// TEventSetupForm, the "Event Manager": the mailer's schedule of KZEVTS.DAT in
// a grid; TEventEditForm, "Edit Event", edits one event on four pages. What
// they decide is EventSetupModel and EventEditModel (config/core/eventsetup.h).
#pragma once
#include <array>
#include <map>

#include <QDialog>

#include "config/core/eventsetup.h"

class KZConfigDoc;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTableWidget;

class TEventEditForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 28000;

  // Shows rec; the lists come from the system directory (SystemDir()).
  explicit TEventEditForm(const TEventRec& rec, QWidget* parent = nullptr);
  // "Error With date" when a stored date or time could not be shown.
  void FormShow();
  // The OK: the controls written into the record; false (message shown, the
  // page shown and the field focused) when one is refused.
  bool FormCloseQuery();
  const TEventRec& Record() const { return rec_; }
  EventEditModel& Model() { return model_; }
  // The model's view of the controls, and the controls from the model.
  void ReadControls();
  void ShowControls();

  QTabWidget* PageControl1;
  std::array<QWidget*, 4> Pages{};
  // "Type"
  QCheckBox* cbActive;
  QLineEdit *eDescrib, *eTask, *eBatchFile;
  QComboBox* eALias;
  QGroupBox *gbEventType, *gbProcess;
  QRadioButton *rbMailer, *rbExternal, *rbFreePort, *rbMakeBusy;
  QCheckBox *cbMinimize, *cbWait;
  // "Flags"
  std::array<QCheckBox*, 19> cbFlag{};
  QCheckBox* cbShutDown;
  QLineEdit* eTrimDays;
  QRadioButton *rbCmOnly, *rbNonCmOnly;
  // "When"
  QLineEdit *eStartTime, *eStopTime, *eStartDate, *eStopDate, *eHourInc, *eLastRunDate, *eLastRunTime;
  QRadioButton *rbDaily, *rbHourly, *rbMonthly;
  std::array<QCheckBox*, 7> cbDay{};
  QCheckBox *cbOnce, *cbSlide;
  QPushButton* bClearLastRun;
  // "Limits"
  QLineEdit *eMinCost, *eMaxCost, *eBusyRedials, *eTimeoutRedials, *eBadConnRedials, *eUnreliable;
  QComboBox* eMinBaud;
  QPushButton *OKBtn, *CancelBtn, *HelpBtn;

 public slots:
  void eDescribExit();
  void rbMailerClick();
  void rbExternalClick();
  void RepeatClick();
  void RadioClick();
  void bClearLastRunClick();
  void OKBtnClick();
  void HelpBtnClick();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* ControlWidget(EventEditModel::TControl control) const;
  void UpdateEnabled();
  EventEditModel model_;
  TEventRec rec_;
};

class TEventSetupForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 28000;
  static constexpr int kEditHelp = 28002;
  static constexpr int kDeleteHelp = 28003;
  static constexpr int kCloneHelp = 28004;

  explicit TEventSetupForm(KZConfigDoc& doc, QWidget* parent = nullptr);
  // The OK: KZEVTS.DAT written; false (message shown, the window kept) when it
  // could not be.
  bool FormCloseQuery();
  EventSetupModel& Model() { return model_; }
  // Redraws every row and selects row (from 0).
  void ShowRows(int select);

  QTableWidget* StringGrid1;
  QPushButton *EditButton, *DeleteButton, *bClone, *OKBtn, *CancelBtn, *HelpBtn;

 public slots:
  void FormCreate();
  void EditButtonClick();
  void StringGrid1DblClick();
  void DeleteButtonClick();
  void bCloneClick();
  void OKBtnClick();
  void HelpClick();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void StringGrid1KeyPress();
  EventSetupModel model_;
};
