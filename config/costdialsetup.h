// "Cost Table" (KZCOST.DAT) and "Dial Translation Table" (KZTRANS.DAT) with
// their record editors; both import a section of a FrontDoor style node
// control file. The decisions are config/core/costdial.h.
#pragma once
#include <QDialog>

#include "config/core/costdial.h"
#include "config/flatgridform.h"

class KZConfigDoc;
class QCheckBox;
class QLineEdit;

class TCostEditForm : public QDialog {
 public:
  explicit TCostEditForm(QWidget* parent = nullptr);
  void Load(const TCostRec& rec);
  // The OK: false (message shown, field focused) for a number that is not one.
  bool Store(TCostRec& rec);
  QLineEdit *ePhone, *eCost, *eUserFee, *eComment;
  QPushButton *OKBtn, *CancelBtn, *HelpBtn;
};

class TCostSetupForm : public TFlatGridForm<TCostRec> {
 public:
  static constexpr int kHelpContext = 25000;
  explicit TCostSetupForm(KZConfigDoc& doc, QWidget* parent = nullptr);
  void bImportClick() override;

 protected:
  std::vector<std::string> RowTexts(int row) const override;
  bool EditRecord(TCostRec& rec, bool isNew) override;
  std::string DeleteQuestion(int row) const override;

 private:
  KZConfigDoc& doc_;
};

class TDialTranslateEditForm : public QDialog {
 public:
  explicit TDialTranslateEditForm(QWidget* parent = nullptr);
  void Load(const TDialTransRec& rec);
  void Store(TDialTransRec& rec) const;
  QLineEdit *eOldPhone, *eNewPhone, *eComment;
  QCheckBox* cbLongDist;
  QPushButton *OKBtn, *CancelBtn, *HelpBtn;
};

class TDialTranslateSetupForm : public TFlatGridForm<TDialTransRec> {
 public:
  static constexpr int kHelpContext = 35100;
  explicit TDialTranslateSetupForm(KZConfigDoc& doc, QWidget* parent = nullptr);
  void bImportClick() override;

 protected:
  std::vector<std::string> RowTexts(int row) const override;
  bool EditRecord(TDialTransRec& rec, bool isNew) override;
  std::string DeleteQuestion(int row) const override;
};
