// TSelectMailForm ("Select Message"): the messages of one conference in a grid whose
// columns the operator can drag and size; the caller reads the chosen message's
// number after OK. The reader sets the conference, the current message and the
// caption ("Conference " + number + " : " + name) before showing it.
#pragma once
#include <QDialog>
#include <cstdint>

#include "tools/selmailmodel.h"

class QPushButton;
class QWidget;
class TToolGrid;
class TToolGridModel;

class TSelectMailForm : public QDialog {
  Q_OBJECT
 public:
  // Closing: the window's close handling (FormClose), then the dialog's own.
  void done(int r) override;
  static constexpr int kHelpContext = 25400;
  // UserId: the logged-in user (messages to that user are listed in red).
  explicit TSelectMailForm(int32_t userId, QWidget* parent = nullptr);

  void SetConference(int32_t conference) { conference_ = conference; }
  void SetCurrentNumber(int32_t number) { current_ = number; }
  // The number of the message on the selected row; 0 when none.
  int32_t SelectedNumber() const;
  TSelectMailModel& Model() { return model_; }

  TToolGrid* Grid;
  QWidget* Panel1;
  QPushButton *OKBtn, *CancelBtn, *HelpBtn;

  void FormShow();
  void FormResize();
  void FormClose();
  void GridColumnMoved();
  void GridDblClick();
  void bHelpClick();

 protected:
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void ApplyColumns();
  void TakeWidths();
  QVariant Cell(int row, int column, int role);

  int32_t userId_;
  int32_t conference_ = 0;
  int32_t current_ = 0;
  bool shown_ = false;
  bool moving_ = false;
  TSelectMailModel model_;
  TToolGridModel* gridModel_;
};
