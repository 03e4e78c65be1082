/*
 * Shows held mail as a tree, grouped by conference, with the header of the selected message below
 * it. ShowHoldViewer hands the caller's record to the form, BuildTree reads the hold store and
 * picks the starting node, and TreeView1Change then keeps header, buttons and Rec in step with the
 * selection. Message nodes carry ids rather than records; SelectedRecord looks the record up when
 * it is needed. Goto closes the form with that record, while Delete works on the store and the
 * tree together.
 */
#include "tools/holdview.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/datelib.h"
#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "gui/testseams.h"
#include "hostclient/qosrvdata.h"
#include "libs/holdsvc/holdsvc.h"

namespace {

// Data kept on the tree nodes: the mail id on messages, a true flag on groups, the conference on
// both. A group has no id, so IdOf gives 0 for it.
constexpr int kIdRole = Qt::UserRole;
constexpr int kGroupRole = Qt::UserRole + 1;
constexpr int kConfRole = Qt::UserRole + 2;

// The header fields are fixed-size arrays; strnlen stops at the end of the array when there is no
// NUL in it.
std::string Field(const char* s, size_t n) { return std::string(s, strnlen(s, n)); }

std::string ConferenceCaption(int32_t conf) {
  TConfDesc d{};
  if (!GetConfDesc(conf, &d)) return "** Unknown Conference **";
  std::string n = Field(d.Name, sizeof d.Name);
  // toupper needs a value in the unsigned char range; a negative char would be undefined
  // behaviour.
  for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return n;
}

}  // namespace

std::string HeldNumberText(const TMsgHeader& h) {
  // Tested first, so a reply is labelled as one even if it has a message number.
  if (h.Reference != 0) return "<Reply Message>";
  if (h.MessageNumber == 0) return "<New Message>";
  return std::to_string(h.MessageNumber);
}

std::string HeldDateText(double SaveTime) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  SYSTEMTIME st{};
  if (!FileTimeToSystemTime(DateTimeToFileTime(SaveTime), st) || st.wMonth < 1 || st.wMonth > 12) return "";
  // 12-hour clock: hour 0 gives 12 AM, 12 gives 12 PM and 13 gives 1 PM.
  const int h12 = st.wHour % 12 == 0 ? 12 : st.wHour % 12;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s %02u %04u, %02d:%02u %s", kMonths[st.wMonth - 1], unsigned(st.wDay),
                unsigned(st.wYear), h12, unsigned(st.wMinute), st.wHour < 12 ? "AM" : "PM");
  return buf;
}

std::string HeldAgeText(double SaveTime, double Now) {
  // Counts changes of date, not spans of 24 hours: saved at 100.9 and viewed at 101.1 is 101 - 100
  // = 1 day. The negated test below gives an empty text for the same day, for a save time in the
  // future and for a NaN.
  const double days = std::floor(Now) - std::floor(SaveTime);
  if (!(days > 0)) return "";
  char buf[40];
  std::snprintf(buf, sizeof buf, "(%d days old)", static_cast<int>(days));
  return buf;
}

THoldViewerForm::THoldViewerForm(QWidget* Parent) : QDialog(Parent) {
  setObjectName("HoldViewerForm");
  auto* menus = new QMenuBar(this);
  QMenu* mail = menus->addMenu("&Mail");
  miGoto = mail->addAction("&Goto", this, &THoldViewerForm::pmiGotoClick);
  miDelete = mail->addAction("&Delete", this, &THoldViewerForm::pmiDeleteClick);
  mail->addSeparator();
  miExit = mail->addAction("E&xit", this, &THoldViewerForm::miExitClick);
  QMenu* view = menus->addMenu("&View");
  miExpand = view->addAction("&Expand All", this, &THoldViewerForm::pmiExpandClick);
  miCollapse = view->addAction("&Collapse All", this, &THoldViewerForm::pmiCollapseClick);

  PopupMenu1 = new QMenu(this);
  PopupMenu1->addAction(miGoto);
  PopupMenu1->addAction(miDelete);
  PopupMenu1->addSeparator();
  PopupMenu1->addAction(miExpand);
  PopupMenu1->addAction(miCollapse);
  connect(PopupMenu1, &QMenu::aboutToShow, this, &THoldViewerForm::PopupMenu1Popup);

  TreeView1 = new QTreeWidget(this);
  TreeView1->setObjectName("TreeView1");
  TreeView1->setHeaderHidden(true);
  TreeView1->setContextMenuPolicy(Qt::CustomContextMenu);
  TreeView1->installEventFilter(this);
  connect(TreeView1, &QTreeWidget::currentItemChanged, this, [this] { TreeView1Change(); });
  connect(TreeView1, &QTreeWidget::itemDoubleClicked, this, [this] { pmiGotoClick(); });
  connect(TreeView1, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* n) { SetIcon(n); });
  connect(TreeView1, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem* n) { SetIcon(n); });
  connect(TreeView1, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& p) { PopupMenu1->popup(TreeView1->viewport()->mapToGlobal(p)); });

  auto* grid = new QGridLayout;
  auto value = [&](int row, const char* caption, const char* name) {
    auto* cap = new QLabel(caption, this);
    auto* v = new QLabel(this);
    v->setObjectName(name);
    v->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(cap, row, 0);
    grid->addWidget(v, row, 1);
    return v;
  };
  lNum = value(0, "Number:", "lNum");
  lDate = value(1, "Date:", "lDate");
  lAge = new QLabel(this);
  lAge->setObjectName("lAge");
  grid->addWidget(lAge, 1, 2);
  lFrom = value(2, "From:", "lFrom");
  lTo = value(3, "To:", "lTo");
  lSubject = value(4, "Subject:", "lSubject");
  grid->setColumnStretch(1, 1);

  bGoto = new QPushButton("&Goto", this);
  bDelete = new QPushButton("&Delete", this);
  bExit = new QPushButton("E&xit", this);
  connect(bGoto, &QPushButton::clicked, this, &THoldViewerForm::pmiGotoClick);
  connect(bDelete, &QPushButton::clicked, this, &THoldViewerForm::pmiDeleteClick);
  connect(bExit, &QPushButton::clicked, this, &THoldViewerForm::miExitClick);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(bGoto);
  buttons->addWidget(bDelete);
  buttons->addWidget(bExit);

  auto* box = new QVBoxLayout(this);
  box->setMenuBar(menus);
  box->addWidget(TreeView1, 1);
  box->addLayout(grid);
  box->addLayout(buttons);
  resize(520, 440);
  // Has to come last, as it uses the labels, actions and buttons created above. With the tree
  // still empty it clears the header and disables Goto and Delete.
  TreeView1Change();
}

bool THoldViewerForm::IsGroup(const QTreeWidgetItem* n) { return n && n->data(0, kGroupRole).toBool(); }
int32_t THoldViewerForm::IdOf(const QTreeWidgetItem* n) { return n ? n->data(0, kIdRole).toInt() : 0; }

void THoldViewerForm::SetIcon(QTreeWidgetItem* n) {
  QStyle* s = style();
  if (IsGroup(n)) {
    n->setIcon(0, s->standardIcon(n->isExpanded() ? QStyle::SP_DirOpenIcon : QStyle::SP_DirClosedIcon));
  } else if (IdOf(n) == 0) {
    // A message that was never stored cannot be opened or deleted: marked.
    n->setIcon(0, s->standardIcon(QStyle::SP_MessageBoxWarning));
  } else {
    n->setIcon(0, s->standardIcon(QStyle::SP_FileIcon));
  }
}

void THoldViewerForm::BuildTree() {
  TreeView1->clear();
  // A copy, since TreeView1Change overwrites Rec when a message becomes current.
  const HoldMailRecord pre = Rec;
  QTreeWidgetItem* group = nullptr;
  QTreeWidgetItem* select = nullptr;
  HoldMailRecord r{};
  for (int32_t rc = HoldFindFirst(&r); rc == kHoldOk; rc = HoldFindNext(&r)) {
    // Compares with the latest group alone, so records of one conference must arrive next to each
    // other; otherwise that conference gets a second group.
    if (!group || group->data(0, kConfRole).toInt() != r.Conference) {
      group = new QTreeWidgetItem(TreeView1, {Cp1252ToQString(ConferenceCaption(r.Conference))});
      group->setData(0, kGroupRole, true);
      group->setData(0, kConfRole, r.Conference);
      const bool preConf = r.Conference == pre.Conference;
      // With a mail id to return to, just its conference is expanded; without one, the first group
      // and the wanted conference. For groups 2, 5 and 9 and pre.Conference 5, that is 5 alone
      // when pre.MailId is 7, but 2 and 5 when it is 0.
      const bool expand = pre.MailId > 0 ? preConf : (TreeView1->topLevelItemCount() == 1 || preConf);
      group->setExpanded(expand);
      // The first group is the fallback. Without a mail id the wanted conference's group takes its
      // place; with one, the matching message below does. If that message is gone, the first group
      // stays selected.
      if (!select || (pre.MailId <= 0 && preConf && IsGroup(select))) select = group;
      SetIcon(group);
    }
    auto* n = new QTreeWidgetItem(group, {Cp1252ToQString(Field(r.Header.Subject, sizeof r.Header.Subject))});
    n->setData(0, kIdRole, r.MailId);
    n->setData(0, kConfRole, r.Conference);
    SetIcon(n);
    if (pre.MailId > 0 && r.MailId == pre.MailId && r.Conference == pre.Conference) select = n;
  }
  HoldFindClose();
  if (select) TreeView1->setCurrentItem(select);
  // Called directly as well, because an empty tree has no selection change to trigger it.
  TreeView1Change();
}

void THoldViewerForm::ShowHeader(const HoldMailRecord* r) {
  if (!r) {
    for (QLabel* l : {lNum, lDate, lFrom, lTo, lSubject, lAge}) l->clear();
    return;
  }
  lNum->setText(Cp1252ToQString(HeldNumberText(r->Header)));
  lDate->setText(Cp1252ToQString(HeldDateText(r->SaveTime)));
  lFrom->setText(Cp1252ToQString(Field(r->Header.From.Name, sizeof r->Header.From.Name)));
  lTo->setText(Cp1252ToQString(Field(r->Header.To.Name, sizeof r->Header.To.Name)));
  lSubject->setText(Cp1252ToQString(Field(r->Header.Subject, sizeof r->Header.Subject)));
  lAge->setText(Cp1252ToQString(HeldAgeText(r->SaveTime, NowDateTime())));
}

void THoldViewerForm::TreeView1Change() {
  QTreeWidgetItem* n = TreeView1->currentItem();
  const HoldMailRecord* r = SelectedRecord();
  // Selecting a group leaves Rec at the message it held before.
  if (r) Rec = *r;
  ShowHeader(r);
  const bool message = r != nullptr;
  miGoto->setEnabled(message);
  bGoto->setEnabled(message);
  const bool deletable = n && (IsGroup(n) || message);
  miDelete->setEnabled(deletable);
  bDelete->setEnabled(deletable);
}

void THoldViewerForm::PopupMenu1Popup() { TreeView1Change(); }

void THoldViewerForm::pmiGotoClick() {
  const HoldMailRecord* r = SelectedRecord();
  if (!r) return;
  Rec = *r;
  accept();
}

void THoldViewerForm::DeleteGroup(QTreeWidgetItem* group) {
  // Runs backwards, because deleting a child takes it out of the group and shifts the ones after
  // it.
  for (int i = group->childCount() - 1; i >= 0; --i) {
    QTreeWidgetItem* c = group->child(i);
    if (HoldDeleteMail(IdOf(c)) == kHoldOk) delete c;
  }
  // Messages whose delete failed come back the next time the viewer opens.
  delete group;
}

void THoldViewerForm::pmiDeleteClick() {
  QTreeWidgetItem* n = TreeView1->currentItem();
  if (!n) return;
  if (IsGroup(n)) {
    const std::string name = QStringToCp1252(n->text(0));
    if (AskYesNoCancel("Group: " + name + "\r\r" + "Delete Selected Group of Held Message(s)?") == IDYES)
      DeleteGroup(n);
  } else {
    QTreeWidgetItem* group = n->parent();
    // The last message goes through DeleteGroup, so no empty group stays in the tree. That path
    // drops the node even if the store does not delete the message; the single delete below keeps
    // the node in that case.
    const bool last = group && group->childCount() == 1;
    std::string text = "Group: " + (group ? QStringToCp1252(group->text(0)) : std::string()) + "\r" +
                       QStringToCp1252(n->text(0)) + "\r\r" + "Delete Selected Held Message?";
    if (last) text += "\rNote: 1 Item left. Group will be deleted";
    if (AskYesNoCancel(text) != IDYES) return;
    if (last)
      DeleteGroup(group);
    else if (HoldDeleteMail(IdOf(n)) == kHoldOk)
      delete n;
  }
  TreeView1Change();
}

void THoldViewerForm::pmiExpandClick() { TreeView1->expandAll(); }
void THoldViewerForm::pmiCollapseClick() { TreeView1->collapseAll(); }
void THoldViewerForm::miExitClick() { reject(); }

bool THoldViewerForm::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == TreeView1 && Event->type() == QEvent::KeyPress) {
    const int k = static_cast<QKeyEvent*>(Event)->key();
    if (k == Qt::Key_Return || k == Qt::Key_Enter) {
      pmiGotoClick();
      // The key is swallowed even on a group, where Goto does nothing, so that it does not go on
      // to the dialog and press its default button.
      return true;
    }
  }
  return QDialog::eventFilter(Watched, Event);
}

const HoldMailRecord* THoldViewerForm::SelectedRecord() const {
  QTreeWidgetItem* n = TreeView1->currentItem();
  // Null for no selection, for a group and for a message with id 0, which is not looked up.
  return n && !IsGroup(n) && IdOf(n) != 0 ? HoldGetItem(IdOf(n)) : nullptr;
}

bool ShowHoldViewer(const std::string& Caption, HoldMailRecord& Rec) {
  // The inner block destroys the form before processEvents runs, so events left by its closing are
  // handled before the caller goes on. The caller's Rec changes only when a message was chosen.
  bool chosen = false;
  {
    THoldViewerForm f(QApplication::activeWindow());
    f.setWindowTitle(Cp1252ToQString(Caption));
    f.Rec = Rec;
    // Rec has to be set before this call: BuildTree takes from it the node to select and the
    // groups to expand.
    f.BuildTree();
    // Goto closes with OK only on a message node; under the test seams the answer
    // "Goto" stands for that button, so the selection is checked here once more.
    if (ExecModal(f, Caption, "", {{"Goto", QDialog::Accepted}, {"Exit", QDialog::Rejected}}, 1) ==
        QDialog::Accepted) {
      if (const HoldMailRecord* r = f.SelectedRecord()) {
        Rec = *r;
        chosen = true;
      }
    }
  }
  QCoreApplication::processEvents();
  return chosen;
}
