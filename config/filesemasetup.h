// "File Semaphore Setup" (KZEFSEMA.DAT) and its editor; the decisions are
// config/core/filesema.h.
#pragma once
#include <QDialog>
#include <QRadioButton>

#include "config/core/filesema.h"
#include "config/flatgridform.h"

class KZConfigDoc;
class QCheckBox;
class QLineEdit;

// One of the two switches drawn as radio buttons that do not exclude each other:
// a click (or Space) sets it, a double click toggles it.
class TSwitchRadio : public QRadioButton {
 public:
  TSwitchRadio(const QString& text, QWidget* parent);

 protected:
  void nextCheckState() override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;

 private:
  bool toggled_ = false;  // the double click's own release does not set it again
};

class TFileSemaEditForm : public QDialog {
 public:
  explicit TFileSemaEditForm(QWidget* parent = nullptr);
  void Load(const TEventSemaRec& rec);
  void Store(TEventSemaRec& rec) const;
  QCheckBox* cbInactive;
  QLineEdit *eTask, *eSemaFile, *eProcess, *eComment;
  TSwitchRadio *rbFreePort, *rbModemBusy;
  QCheckBox *cbMiniWin, *cbWait, *cbDeleteSema, *cbAfterFido;
  QPushButton *OKBtn, *CancelBtn, *HelpBtn;
};

class TFileSemaForm : public TFlatGridForm<TEventSemaRec> {
 public:
  static constexpr int kHelpContext = 35200;
  explicit TFileSemaForm(KZConfigDoc& doc, QWidget* parent = nullptr);
  // Closing without OK: after New or Edit the beep and "Save Semaphore Setup?";
  // answers the result the window closes with, or -1 to keep it open.
  int FormCloseQuery();
  void reject() override;

 protected:
  std::vector<std::string> RowTexts(int row) const override;
  bool EditRecord(TEventSemaRec& rec, bool isNew) override;
  std::string DeleteQuestion(int row) const override;
  void bImportClick() override {}
};
