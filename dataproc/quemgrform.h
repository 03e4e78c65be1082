// TQueMgrForm: the queue manager window over the pages and commands of quemgr.
// Modal boxes go through virtual members so that tests answer them.
#pragma once
#include <QDialog>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "dataproc/quemgr.h"

class QLineEdit;
class QPushButton;
class TColumnWidthKeeper;
class TFormPlaceKeeper;
class QTabWidget;
class QTableWidget;

// The record editors the Edit and New buttons open (true = OK). Unset editors
// leave their buttons disabled.
// Where the window keeps its place and column widths (another program sets its own).
inline constexpr const char* kQueMgrPlace = "KZEcho\\QueMgr";

struct TQueEditors {
  std::function<bool(TPollQueRec& rec, bool addMode)> Poll;
  std::function<bool(TNetQueRec& rec)> Net;
  std::function<bool(TMailQueRec& rec)> Echo;
  std::function<bool(TFatQueRec& rec)> Tic;
};

class TQueMgrForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 26000;
  // SysDir: the system directory with the queue files; Cfg: the configuration read
  // at creation (netmail path and conference, echo outbound).
  TQueMgrForm(std::string sysDir, const TKZConfig& cfg, QWidget* parent = nullptr);
  ~TQueMgrForm() override;

  void ShowQueue(int kind);
  void SetEditors(TQueEditors editors);
  // The registry sub-key of the window's place and column widths.
  void SetPlaceKey(const std::string& key);
  void SetHostKiller(std::function<THostAnswer(int32_t conference, int32_t number)> kill) { hostKill_ = std::move(kill); }
  // The program's log: told what the host did not do that a command asked of it.
  void SetLog(std::function<void(const std::string& line)> log) { log_ = std::move(log); }
  int CurrentKind() const { return currentKind_; }
  QTableWidget* Grid(int kind) const { return grids_[kind]; }
  const std::vector<TGridObjectRec>& Rows(int kind) const { return rows_[kind]; }
  void SelectRow(int kind, int row);
  QLineEdit* NodeSpecEdit() const { return nodeSpec_; }

  // Handlers (also the buttons' slots).
  void FillPage(int kind);
  void DeleteClick();
  void bNetDeleteClick();
  void ResetClick();
  void PackClick();
  void EditClick();
  void bNewPollClick();
  void lNodeSpecExit();
  void bHelpClick();
  // F1: the help context of the focused control, else the window's.
  void HelpRequested();

 protected:
  virtual void ShowMessage(const std::string& text);
  virtual void ShowHelpContext(int context);
  virtual bool AskWarningYesNo(const std::string& text);
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  int ActiveKind() const;
  TGridObjectRec* Selected(int kind);
  void SetRow(int kind, int row, const std::vector<std::string>& cells, bool pending);
  void Finish(int kind, const TQueCmdResult& r);
  void WidenLastColumns();

  std::string sysDir_;
  TKZConfig cfg_;
  int currentKind_ = -1;
  QTabWidget* pages_ = nullptr;
  std::array<QTableWidget*, 4> grids_{};
  std::array<std::vector<TGridObjectRec>, 4> rows_;
  // The widths fitted to the headers and typical values, per page.
  std::array<std::vector<int>, 4> fitted_;
  TFormPlaceKeeper* place_ = nullptr;
  bool widened_ = false;
  TColumnWidthKeeper* columns_ = nullptr;
  QLineEdit* nodeSpec_ = nullptr;
  std::vector<QPushButton*> editButtons_;
  QPushButton* newPoll_ = nullptr;
  TQueEditors editors_;
  std::function<THostAnswer(int32_t, int32_t)> hostKill_;
  std::function<void(const std::string&)> log_;
};
