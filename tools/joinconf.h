// TJoinConfForm ("Select Brakken! Conference"): the conferences of one group with
// their message counts, new messages and the user's first unread message. The
// reader creates it once and keeps it: it sets the current conference before
// every showing and, after OK, takes ChosenConference().
#pragma once
#include <QDialog>
#include <cstdint>

#include "tools/editglob.h"
#include "tools/joinconfmodel.h"

class QCheckBox;
class QComboBox;
class QPushButton;
class TToolGrid;
class TToolGridModel;

class TJoinConfForm : public QDialog {
  Q_OBJECT
 public:
  // Closing: the window's close handling (FormClose), then the dialog's own.
  void done(int r) override;
  static constexpr int kHelpContext = 25200;
  // Opts: the settings ("Read Only Selected Forums" and the logged-in user).
  explicit TJoinConfForm(const TEditorOptions& opts, QWidget* parent = nullptr);

  void SetCurrentConference(int32_t conference) { model_.SetCurrentConference(conference); }
  // The conference on the selected row; -1 when none.
  int32_t ChosenConference() const;
  TJoinConfModel& Model() { return model_; }

  QCheckBox* cbSelected;
  QComboBox* eGroup;
  TToolGrid* ForumGrid;
  QPushButton *bOK, *bClose, *bHelp, *bRefresh;

  void FormShow();
  void FormClose();
  void cbSelectedClick();
  void eGroupChange();
  void bRefreshClick();
  void bOKClick();
  void bHelpClick();
  void ForumGridDblClick();

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void BuildList();
  void AfterList();
  QVariant Cell(int row, int column, int role);

  const TEditorOptions& opts_;
  TJoinConfModel model_;
  TToolGridModel* gridModel_;
};
