// The choice of a host server in "Select Brakken Server": the plain class that decides
// (lines, preselection of the preferred server, the countdown, what a selection change,
// OK and Cancel do, remembering the choice), the dialog that shows it, and the hooks
// through which the host client library shows its messages and this dialog.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QDialog>

#include "hostclient/qorecords.h"

class QCheckBox;
class QLabel;
class QListWidget;
class QTimer;

struct TServerEntry {
  std::string Name;
  std::string Description;
};

class TServerChoice {
 public:
  static constexpr int kCountdownStart = 10;
  static constexpr uint32_t kCancelled = 0x20000002;

  TServerChoice(std::vector<TServerEntry> Servers, std::string Preferred);

  // The list's lines, "name<TAB>description", sorted as the list box sorts them.
  const std::vector<std::string>& Lines() const { return lines_; }
  int Selected() const { return selected_; }
  bool SaveChecked() const { return save_; }
  void SetSaveChecked(bool b) { save_ = b; }
  // Seconds left, or -1 when the countdown is off.
  int Countdown() const { return countdown_; }
  std::string CountdownText() const { return countdown_ >= 0 ? std::to_string(countdown_) : ""; }
  std::string AutoStartLabel() const { return countdown_ >= 0 ? "Auto start:" : ""; }

  // One second passed; true when the countdown reached 0 and the choice was accepted.
  bool Tick();
  void SelectionChanged(int Line);
  // OK or a double click: false with no selection (nothing happens); else the chosen
  // server is looked up by name from the last entry to the first.
  bool Accept();
  void Cancel() { done_ = 2; }
  // 0 open, 1 accepted, 2 cancelled.
  int Done() const { return done_; }
  // The index of the chosen server in the list given; -1 before a choice.
  int ChosenIndex() const { return chosen_; }

  // After an accepted choice with the box ticked: PreferredServer of the current
  // user's key. When the key cannot be created Warn gets "Could not create registry
  // key for preferred server" with the caption "Warning" (when ShowWarnings); the
  // choice stands either way. True when written.
  bool Remember(bool ShowWarnings, const std::function<void(const std::string&, const std::string&)>& Warn);

 private:
  std::vector<TServerEntry> servers_;
  std::string preferred_;
  std::vector<std::string> lines_;
  int preferredLine_ = -1;
  int selected_ = -1;
  bool save_ = false;
  int countdown_ = -1;
  int done_ = 0;
  int chosen_ = -1;
};

class TServerSelectForm : public QDialog {
  Q_OBJECT
 public:
  TServerSelectForm(TServerChoice& Choice, QWidget* Parent = nullptr);
  QListWidget* List;
  QCheckBox* SaveBox;
  QLabel* AutoLabel;
  QLabel* Seconds;

 private:
  void Sync();
  TServerChoice& choice_;
  QTimer* timer_;
};

// Shows the dialog (through the test seams) and remembers the choice; the index of the
// chosen server or -1.
int ChooseServer(const std::vector<TServerEntry>& Servers, const std::string& Preferred, bool ShowWarnings);

// Registers the display hook of the host library's messages and the server chooser;
// called by every GUI program at start, after its QApplication exists.
void RegisterHostDisplayHooks();
