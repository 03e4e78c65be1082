/*
 * Decides which host server to use, with the rules kept apart from the widgets. TServerChoice
 * holds the state; TServerSelectForm passes clicks, row changes and timer ticks to it and copies
 * the state back in Sync. ChooseServer runs the dialog, has an accepted choice remembered and
 * returns an index in the caller's order. The host library gets here through the hooks set in
 * RegisterHostDisplayHooks, which turn its C arguments into strings and a list.
 */
#include "gui/serverchoice.h"

#include <strings.h>

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "gui/testseams.h"
#include "hostclient/qosrv.h"
#include "platform/registry.h"

namespace {

// The tab after the name makes the match a whole one: "ALPHA" fits the line of "alpha" but not
// that of "Alpha2". The size test comes first, so the index always lies inside the line.
bool StartsWithNameTab(const std::string& line, const std::string& name) {
  return line.size() > name.size() && line[name.size()] == '\t' &&
         strncasecmp(line.c_str(), name.c_str(), name.size()) == 0;
}

}  // namespace

TServerChoice::TServerChoice(std::vector<TServerEntry> Servers, std::string Preferred)
    : servers_(std::move(Servers)), preferred_(std::move(Preferred)) {
  for (const TServerEntry& s : servers_) lines_.push_back(s.Name + "\t" + s.Description);
  // A sorted list box orders without regard to case.
  std::stable_sort(lines_.begin(), lines_.end(),
                   [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
  // A preferred server found in the list starts selected, with the save box ticked and the
  // countdown running. If it is not there, nothing is selected and the dialog waits for the
  // operator.
  if (!preferred_.empty()) {
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (StartsWithNameTab(lines_[i], preferred_)) {
        preferredLine_ = int(i);
        selected_ = int(i);
        save_ = true;
        countdown_ = kCountdownStart;
        break;
      }
    }
  }
}

// The countdown starts at 10: ten ticks bring it to 0 and the eleventh accepts, so the 0 is on
// show for a second too.
bool TServerChoice::Tick() {
  if (done_ || countdown_ < 0) return false;
  if (countdown_ > 0) {
    --countdown_;
    return false;
  }
  return Accept();
}

// A row change ends the countdown for good, even one that leads back to the preferred line.
// Selecting another line also clears the save tick, and going back does not set it again.
void TServerChoice::SelectionChanged(int Line) {
  selected_ = Line >= 0 && size_t(Line) < lines_.size() ? Line : -1;
  if (selected_ != preferredLine_ || preferredLine_ < 0) save_ = false;
  countdown_ = -1;
}

bool TServerChoice::Accept() {
  if (done_ || selected_ < 0) return false;
  const std::string& line = lines_[size_t(selected_)];
  const std::string name = line.substr(0, line.find('\t'));
  // Only the name is compared, so of equal names the later entry wins: with "Main" at 0 and "MAIN"
  // at 2 the answer is 2, whichever line was picked.
  for (size_t i = servers_.size(); i-- > 0;) {
    if (strcasecmp(servers_[i].Name.c_str(), name.c_str()) == 0) {
      chosen_ = int(i);
      break;
    }
  }
  if (chosen_ < 0) return false;
  countdown_ = -1;
  done_ = 1;
  return true;
}

bool TServerChoice::Remember(bool ShowWarnings,
                             const std::function<void(const std::string&, const std::string&)>& Warn) {
  if (done_ != 1 || !save_ || chosen_ < 0) return false;
  plat::HKEY key;
  if (plat::RegCreateKey(plat::HKEY_CURRENT_USER, "Software\\QDL\\Brakken", &key) != 0) {
    if (ShowWarnings && Warn) Warn("Warning", "Could not create registry key for preferred server");
    return false;
  }
  uint32_t rc = plat::RegSetString(key, "PreferredServer", servers_[size_t(chosen_)].Name);
  plat::RegCloseKey(key);
  if (rc != 0 && ShowWarnings && Warn) Warn("Warning", "Could not create registry key for preferred server");
  return rc == 0;
}

// ---- the dialog ---------------------------------------------------------------

TServerSelectForm::TServerSelectForm(TServerChoice& Choice, QWidget* Parent) : QDialog(Parent), choice_(Choice) {
  setWindowTitle("Select Brakken Server");
  List = new QListWidget(this);
  QFontMetrics fm(List->font());
  for (const std::string& l : choice_.Lines()) {
    // The tab stop: names in a column of their own.
    const size_t tab = l.find('\t');
    QString name = Cp1252ToQString(l.substr(0, tab)), desc = Cp1252ToQString(l.substr(tab + 1));
    // Padding to 16 characters forms a column only in the fixed-width font set below. A longer
    // name is not cut; it pushes its description to the right.
    auto* item = new QListWidgetItem(name.leftJustified(16, ' ') + "  " + desc, List);
    item->setData(Qt::UserRole, QString::fromStdString(l));
  }
  QFont mono = List->font();
  mono.setStyleHint(QFont::TypeWriter);
  mono.setFamily("Monospace");
  List->setFont(mono);
  List->setMinimumSize(300, 170);
  SaveBox = new QCheckBox("&Save as preferred server", this);
  auto* ok = new QPushButton("OK", this);
  ok->setDefault(true);
  auto* cancel = new QPushButton("Cancel", this);
  AutoLabel = new QLabel(this);
  Seconds = new QLabel(this);
  Seconds->setMinimumWidth(24);
  auto* g = new QGridLayout(this);
  g->addWidget(List, 0, 0, 3, 1);
  g->addWidget(ok, 0, 1, 1, 2);
  g->addWidget(cancel, 1, 1, 1, 2);
  g->addWidget(SaveBox, 3, 0);
  g->addWidget(AutoLabel, 3, 1);
  g->addWidget(Seconds, 3, 2);
  timer_ = new QTimer(this);
  timer_->setInterval(1000);
  Sync();
  connect(List, &QListWidget::currentRowChanged, this, [this](int row) {
    choice_.SelectionChanged(row);
    Sync();
  });
  connect(SaveBox, &QCheckBox::toggled, this, [this](bool on) { choice_.SetSaveChecked(on); });
  auto accept = [this] {
    if (choice_.Accept()) done(1);
  };
  connect(ok, &QPushButton::clicked, this, accept);
  connect(List, &QListWidget::itemDoubleClicked, this, accept);
  // The button ends with 2, while Escape gives QDialog's own 0 and leaves the choice open.
  // ChooseServer answers -1 for both.
  connect(cancel, &QPushButton::clicked, this, [this] {
    choice_.Cancel();
    done(2);
  });
  connect(timer_, &QTimer::timeout, this, [this] {
    if (choice_.Tick()) {
      done(1);
      return;
    }
    Sync();
  });
  connect(this, &QDialog::finished, timer_, &QTimer::stop);
  // The focus starts on OK: a list that takes the focus would select its first line,
  // and without a preselection no line is chosen until the operator picks one.
  ok->setFocus();
  timer_->start();
}

void TServerSelectForm::Sync() {
  // Showing the state must not look like the operator's own action: a row change signalled from
  // here would reach SelectionChanged and stop the countdown.
  const QSignalBlocker b1(List), b2(SaveBox);
  List->setCurrentRow(choice_.Selected());
  SaveBox->setChecked(choice_.SaveChecked());
  AutoLabel->setText(QString::fromStdString(choice_.AutoStartLabel()));
  Seconds->setText(QString::fromStdString(choice_.CountdownText()));
}

int ChooseServer(const std::vector<TServerEntry>& Servers, const std::string& Preferred, bool ShowWarnings) {
  TServerChoice choice(Servers, Preferred);
  TServerSelectForm form(choice);
  std::string text;
  for (const std::string& l : choice.Lines()) text += (text.empty() ? "" : "\n") + l;
  if (choice.Countdown() >= 0) text += "\nAuto start: " + choice.CountdownText();
  int r = ExecModal(form, "Select Brakken Server", text, {{"OK", 1}, {"Cancel", 2}}, 0);
  if (TestAnswersActive()) {
    // The seams answered for the buttons: carry the answer into the choice.
    if (r == 1 && !choice.Accept()) r = 0;
    if (r == 2) choice.Cancel();
  }
  // Past this line ChosenIndex is a valid index into Servers, in the order the caller gave and not
  // in that of the sorted lines.
  if (r != 1 || choice.Done() != 1) return -1;
  choice.Remember(ShowWarnings, [](const std::string& caption, const std::string& t) {
    AskMessageBox(caption, t, MB_OK | MB_ICONWARNING);
  });
  return choice.ChosenIndex();
}

namespace {

void ShowHostMessage(void*, const char* caption, const char* text) {
  std::string c = caption ? caption : "", t = text ? text : "";
  AskMessageBox(c, t, MB_OK | (c == "Warning" ? MB_ICONWARNING : MB_ICONERROR));
}

// The result is an index into the servers array: the list is filled in the same order and only the
// lines are sorted later. A nonzero errorMode lets a failed save of the preference show its
// warning.
int32_t ChooseHostServer(void*, const ServerAdvert* servers, int32_t count, const char* preferred,
                         int32_t errorMode) {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
    // No window can be shown any more: the preferred server when it answered.
    for (int32_t i = count; i-- > 0;)
      if (preferred && strcasecmp(servers[i].Name, preferred) == 0) return i;
    return -1;
  }
  std::vector<TServerEntry> list;
  for (int32_t i = 0; i < count; ++i) {
    const ServerAdvert& a = servers[i];
    // strnlen stops at the end of the field, so a name that fills its array without a closing zero
    // is still read correctly.
    list.push_back({std::string(a.Name, strnlen(a.Name, sizeof a.Name)),
                    std::string(a.Description, strnlen(a.Description, sizeof a.Description))});
  }
  return ChooseServer(list, preferred ? preferred : "", errorMode != 0);
}

}  // namespace

void RegisterHostDisplayHooks() {
  QosrvSetMessageHook(&ShowHostMessage);
  QosrvSetChooserHook(&ChooseHostServer);
}
