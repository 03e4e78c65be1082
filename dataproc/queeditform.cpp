/*
 * Shows one queue record at a time in a modal dialog and hands these editors to the queue manager
 * form. An editor loads the record into a plain state struct, gives its fields a control, and on
 * OK copies the controls back into the state for a store function to convert; a false answer from
 * it keeps the dialog open. Bundle and tic records share one dialog routine, while the netmail
 * editor also carries the change through to the message in the host or in the netmail folder. A
 * script, when set, takes the place of both the modal loop and the error boxes.
 */
#include "dataproc/queeditform.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialog>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <functional>

#include "dataproc/quemgrform.h"
#include "gui/asklib.h"
#include "gui/helpservice.h"

namespace {

// The editors' help pages are the data processor's, named by topic.
constexpr const char* kQueHelpFile = "KZECHO.HLP";

// While this is set, Run calls it instead of exec, and errors land in g_lastError, since a box
// would wait for an operator who is not there.
void (*g_script)(QDialog&) = nullptr;
// A later OK that succeeds does not clear this; only SetQueEditScript does, so a test that runs
// several dialogs sets the script again before it relies on an empty text.
std::string g_lastError;

// Latin-1 maps the byte values 0 to 255 to the characters of the same number, so record text with
// bytes above 127 comes back from Q and then S as the same bytes. UTF-8 would turn such a byte
// into something else. A typed character outside Latin-1 has no byte and is lost in S.
QString Q(const std::string& s) { return QString::fromLatin1(s.data(), static_cast<int>(s.size())); }
std::string S(const QString& s) { return s.toLatin1().toStdString(); }

// A double click on a radio button of these groups takes it out, so that a
// group can be left with none checked.
class UncheckOnDoubleClick : public QObject {
 public:
  using QObject::QObject;
  // Either way the button ends unchecked. On an unchecked button the first click of the pair
  // checks it and the double click takes it out again; on a checked one the first click changes
  // nothing. Returning true keeps the button from handling the second press as a click of its own.
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::MouseButtonDblClick) {
      // The cast is unchecked, so the filter may be installed on radio buttons only; Radio is the
      // one place that does it.
      auto* b = static_cast<QRadioButton*>(o);
      QButtonGroup* g = b->group();
      // An exclusive group refuses to uncheck its checked button, so exclusivity is lifted for the
      // toggle and put back at once; left off, the group would accept several checked buttons.
      if (g) g->setExclusive(false);
      b->setChecked(!b->isChecked());
      if (g) g->setExclusive(true);
      return true;
    }
    return false;
  }
};

// The frame shared by the editors. Labelled fields go into the form at the top, check boxes and
// groups below it in the order of the calls, and Run appends the buttons, so it comes last and
// once per dialog. The widgets are children of the dialog and go away with it. Their object names
// are what a script finds them by.
class Editor : public QDialog {
 public:
  // Topic: the help page of the editor.
  Editor(const char* name, const char* caption, const char* topic, QWidget* parent) : QDialog(parent) {
    setObjectName(name);
    setWindowTitle(caption);
    setProperty("HelpTopic", QString::fromLatin1(topic));
    InstallHelpKey(this, kQueHelpFile);
    top = new QVBoxLayout(this);
    form = new QFormLayout;
    top->addLayout(form);
  }
  QLineEdit* Edit(const char* name, const char* label, const std::string& text, int maxTyped = 0) {
    auto* e = new QLineEdit(this);
    e->setObjectName(name);
    // A loaded text longer than the typing limit stays whole: the limit is
    // applied only once the operator changes the field.
    e->setText(Q(text));
    // setMaxLength cuts text that is already longer, so it is called only when the loaded text
    // fits. With maxTyped 12, a 12 character name gets the limit, while one of 14 stays whole and
    // has no limit in this dialog. Zero means unlimited.
    if (maxTyped > 0 && static_cast<int>(text.size()) <= maxTyped) e->setMaxLength(maxTyped);
    form->addRow(label, e);
    return e;
  }
  QCheckBox* Check(QLayout* into, const char* name, const char* caption, bool on) {
    auto* c = new QCheckBox(caption, this);
    c->setObjectName(name);
    c->setChecked(on);
    into->addWidget(c);
    return c;
  }
  QRadioButton* Radio(QLayout* into, QButtonGroup* g, const char* name, const char* caption, bool on,
                      bool dblToggle) {
    auto* r = new QRadioButton(caption, this);
    r->setObjectName(name);
    // The button joins the group before it is checked, so the group's rule already holds for the
    // loaded state: if two flags of one group are set in the record, the button made later wins
    // and the earlier one is unchecked.
    g->addButton(r);
    r->setChecked(on);
    // Without the filter a group that has a checked button cannot be brought back to none by
    // clicking.
    if (dblToggle) r->installEventFilter(&filter);
    into->addWidget(r);
    return r;
  }
  QVBoxLayout* Group(const char* caption) {
    auto* box = new QGroupBox(caption, this);
    auto* l = new QVBoxLayout(box);
    top->addWidget(box);
    return l;
  }
  // Runs the dialog until OK stores cleanly or it is cancelled.
  bool Run(const std::function<bool(std::string&)>& store) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* ok = new QPushButton("OK", this);
    auto* cancel = new QPushButton("Cancel", this);
    auto* help = new QPushButton("&Help", this);
    row->addWidget(ok);
    row->addWidget(cancel);
    row->addWidget(help);
    top->addLayout(row);
    // The lambda holds its own copy of store, but what store refers to is not copied: the editors
    // capture their locals by reference, which works because Run returns before those go out of
    // scope. Only a true answer closes the dialog, so OK can be pressed repeatedly, and store must
    // cope with being called again after a refusal.
    connect(ok, &QPushButton::clicked, this, [this, store] {
      std::string error;
      if (store(error)) {
        accept();
      } else if (g_script) {
        g_lastError = error;  // the dialog stays open
      } else {
        ShowErrorBox(error);
      }
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(help, &QPushButton::clicked, this, [this] { ShowHelpTopic(kQueHelpFile, HelpTopicOf(this)); });
    // The script gets the finished dialog with its buttons connected, so clicking OK there runs
    // the same store code. A dialog starts with the result Rejected; a script that neither accepts
    // nor rejects, or whose OK was refused, therefore counts as a cancel.
    if (g_script) {
      g_script(*this);
      return result() == QDialog::Accepted;
    }
    return exec() == QDialog::Accepted;
  }
  QVBoxLayout* top;
  QFormLayout* form;
  UncheckOnDoubleClick filter;
};

}  // namespace

// Passing null gives the dialogs back to the operator.
void SetQueEditScript(void (*script)(QDialog&)) {
  g_script = script;
  g_lastError.clear();
}
std::string QueEditLastError() { return g_lastError; }

// The dialog works on s; the record is passed on only to StorePollEdit, so Cancel leaves it as it
// came. addMode changes nothing but the caption.
bool EditPollQueRec(TPollQueRec& rec, bool addMode, QWidget* parent) {
  TPollEditState s = LoadPollEdit(rec);
  Editor d("EditPollQueForm", addMode ? "Add Poll Record" : "Edit Poll Record", "Edit_Poll_Record", parent);
  auto* del = d.Check(d.top, "cbDeleted", "Marked for Deletion", s.cbDeleted);
  auto* node = d.Edit("eNode", "Task/Node", s.eNode);
  auto* addr = d.Edit("eAddress", "Poll Fido Address", s.eAddress);
  auto* att = d.Edit("eAttempts", "Dial Attempts", s.eAttempts);
  auto* cost = d.Edit("eCost", "Cost of call", s.eCost);
  QVBoxLayout* g = d.Group("Poll Flags");
  auto* locked = d.Check(g, "cbLocked", "Locked (in used)", s.cbLocked);
  auto* sent = d.Check(g, "cbSent", "Sent", s.cbSent);
  auto* bad = d.Check(g, "cbBadNode", "Bad Address/Unreliable Poll", s.cbBadNode);
  auto* max = d.Check(g, "cbMaxDials", "Attempts Exceeded", s.cbMaxDials);
  auto* pwd = d.Check(g, "cbBadPwd", "Bad Password", s.cbBadPwd);
  auto* prio = d.Check(g, "cbPriority", "Priority Poll", s.cbPriority);
  auto* imm = d.Check(g, "cbImmed", "Ignore Cost", s.cbImmed);
  auto* hold = d.Check(g, "cbSendmail", "Send Mail on Hold", s.cbSendmail);
  auto* isdn = d.Check(g, "cbISDNOnly", "ISDN Only", s.cbISDNOnly);
  auto* cm = d.Check(g, "cbCMSystem", "CM System", s.cbCMSystem);
  addr->setFocus();
  // Each OK copies the whole set of controls again, so a field corrected after a refusal replaces
  // the text that was refused.
  return d.Run([&](std::string& error) {
    s.cbDeleted = del->isChecked();
    s.eNode = S(node->text());
    s.eAddress = S(addr->text());
    s.eAttempts = S(att->text());
    s.eCost = S(cost->text());
    s.cbLocked = locked->isChecked();
    s.cbSent = sent->isChecked();
    s.cbBadNode = bad->isChecked();
    s.cbMaxDials = max->isChecked();
    s.cbBadPwd = pwd->isChecked();
    s.cbPriority = prio->isChecked();
    s.cbImmed = imm->isChecked();
    s.cbSendmail = hold->isChecked();
    s.cbISDNOnly = isdn->isChecked();
    s.cbCMSystem = cm->isChecked();
    return StorePollEdit(s, rec, error);
  });
}

namespace {

// The state comes by value and serves as the working copy, while store knows the real record.
// Controls that only one of the two kinds has are null for the other, and the copy on OK skips
// them, so such a member reaches store with the value it was loaded with.
bool EditOut(TOutEditState s, bool tic, const std::function<bool(const TOutEditState&, std::string&)>& store,
             QWidget* parent) {
  Editor d(tic ? "EditTicQueForm" : "EditEchoQueForm", tic ? "Edit Tic Queue Record" : "Edit Bundle Queue Record",
           tic ? "Edit_Tic_Queue_Record" : "Edit_Echo_Queue_Record", parent);
  auto* del = d.Check(d.top, "cbDeleted", "Marked for Deletion", s.cbDeleted);
  auto* node = d.Edit("eNode", "Node", s.eNode, 5);
  auto* addr = d.Edit("eAddress", "Fido Address", s.eAddress, 40);
  QLineEdit* bundle = tic ? nullptr : d.Edit("eBundle", "Echo Bundle ", s.eBundle, 12);
  QLineEdit* files = tic ? d.Edit("eFiles", "Files(s)", s.eFiles, 12) : nullptr;
  QLineEdit* tag = tic ? d.Edit("eTag", "Application", s.eTag) : nullptr;
  QVBoxLayout* g = d.Group(tic ? "Outbound Flags" : "Fido Flags");
  auto* sent = d.Check(g, "cbSent", "Sent", s.cbSent);
  auto* locked = d.Check(g, "cbLocked", "Locked (in use)", s.cbLocked);
  // Crash, Immediate and Hold exclude each other, and no double click clears them. Direct is a
  // check box of its own and combines with any of the three.
  auto* fido = new QButtonGroup(&d);
  auto* crash = d.Radio(g, fido, "rbCrash", "Crash", s.rbCrash, false);
  auto* imm = d.Radio(g, fido, "rbImmed", "Immediate", s.rbImmed, false);
  auto* hold = d.Radio(g, fido, "rbHold", "Hold", s.rbHold, false);
  QCheckBox* direct = tic ? nullptr : d.Check(g, "cbDirect", "Direct", s.cbDirect);
  // These two take the double click, because neither truncating nor killing is a valid choice as
  // well.
  auto* sentGroup = new QButtonGroup(&d);
  QVBoxLayout* g2 = d.Group("");
  auto* trunc = d.Radio(g2, sentGroup, "rbTruncate", "Truncate when sent", s.rbTruncate, true);
  auto* kill = d.Radio(g2, sentGroup, "rbKill", "Kill when sent", s.rbKill, true);
  return d.Run([&](std::string& error) {
    s.cbDeleted = del->isChecked();
    s.eNode = S(node->text());
    s.eAddress = S(addr->text());
    if (bundle) s.eBundle = S(bundle->text());
    if (files) s.eFiles = S(files->text());
    if (tag) s.eTag = S(tag->text());
    s.cbSent = sent->isChecked();
    s.cbLocked = locked->isChecked();
    s.rbCrash = crash->isChecked();
    s.rbImmed = imm->isChecked();
    s.rbHold = hold->isChecked();
    if (direct) s.cbDirect = direct->isChecked();
    s.rbTruncate = trunc->isChecked();
    s.rbKill = kill->isChecked();
    return store(s, error);
  });
}

}  // namespace

bool EditEchoQueRec(TMailQueRec& rec, QWidget* parent) {
  return EditOut(LoadEchoEdit(rec), false,
                 [&](const TOutEditState& s, std::string& error) { return StoreEchoEdit(s, rec, error); }, parent);
}

bool EditTicQueRec(TFatQueRec& rec, QWidget* parent) {
  return EditOut(LoadTicEdit(rec), true,
                 [&](const TOutEditState& s, std::string& error) { return StoreTicEdit(s, rec, error); }, parent);
}

bool EditNetQueRec(TNetQueRec& rec, const TNetMsgAccess& access, QWidget* parent) {
  TNetEditState s = LoadNetEdit(rec);
  // This has to follow LoadNetEdit, as it works on the state already loaded from the entry.
  LoadNetMessage(rec, access, s);
  Editor d("EditNetQueForm", "Edit Net Queue Record", "Edit_Net_Queue_Record", parent);
  auto* del = d.Check(d.top, "cbDeleted", "Marked for Deletion", s.cbDeleted);
  auto* from = d.Edit("eFromAddress", "From: Fido Address", s.eFromAddress, 40);
  auto* to = d.Edit("eToAddress", "To (Destination): Fido Address", s.eToAddress, 40);
  auto* route = d.Edit("eRouteAddress", "Route Address:", s.eRouteAddress);
  auto* fromWhom = d.Edit("eFromWhom", "From", s.eFromWhom);
  auto* toWhom = d.Edit("eToWhom", "To (Destination)", s.eToWhom);
  auto* subject = d.Edit("eSubject", "Subject", s.eSubject);
  // MsgEnabled rules both ends: without it the three message fields can be read but not typed in,
  // and after OK no message file is written.
  for (QLineEdit* e : {fromWhom, toWhom, subject}) e->setEnabled(s.MsgEnabled);
  auto* attach = new QLabel(Q(s.Attachment), &d);
  d.top->addWidget(attach);
  QVBoxLayout* g = d.Group("Fido Flags");
  auto* sent = d.Check(g, "cbSent", "Sent", s.cbSent);
  auto* locked = d.Check(g, "cbLocked", "Locked (in use)", s.cbLocked);
  auto* fido = new QButtonGroup(&d);
  auto* crash = d.Radio(g, fido, "rbCrash", "Crash", s.rbCrash, false);
  auto* imm = d.Radio(g, fido, "rbImmed", "Immediate", s.rbImmed, false);
  auto* hold = d.Radio(g, fido, "rbHold", "Hold", s.rbHold, false);
  auto* direct = d.Check(g, "cbDirect", "Direct", s.cbDirect);
  auto* killMsg = d.Check(g, "cbKillMsg", "Kill msg when sent", s.cbKillMsg);
  QVBoxLayout* g2 = d.Group("");
  auto* fileGroup = new QButtonGroup(&d);
  auto* truncFile = d.Radio(g2, fileGroup, "rbTruncFile", "Truncate file when sent", s.rbTruncFile, true);
  auto* killFile = d.Radio(g2, fileGroup, "rbKillFile", "Kill file when sent", s.rbKillFile, true);
  QVBoxLayout* g3 = d.Group("");
  auto* fatGroup = new QButtonGroup(&d);
  auto* fat = d.Radio(g3, fatGroup, "rbFileAttach", "Fido Style File Attached", s.rbFileAttach, true);
  auto* frq = d.Radio(g3, fatGroup, "rbFileRequest", "Fido Style File Request", s.rbFileRequest, true);
  // Taken before the dialog runs, because rec is replaced on OK while the message stores below
  // still need the entry as it was.
  const TNetQueRec old = rec;
  const bool ok = d.Run([&](std::string& error) {
    s.cbDeleted = del->isChecked();
    s.eFromAddress = S(from->text());
    s.eToAddress = S(to->text());
    s.eRouteAddress = S(route->text());
    s.eFromWhom = S(fromWhom->text());
    s.eToWhom = S(toWhom->text());
    s.eSubject = S(subject->text());
    s.cbSent = sent->isChecked();
    s.cbLocked = locked->isChecked();
    s.rbCrash = crash->isChecked();
    s.rbImmed = imm->isChecked();
    s.rbHold = hold->isChecked();
    s.cbDirect = direct->isChecked();
    s.cbKillMsg = killMsg->isChecked();
    s.rbTruncFile = truncFile->isChecked();
    s.rbKillFile = killFile->isChecked();
    s.rbFileAttach = fat->isChecked();
    s.rbFileRequest = frq->isChecked();
    // Starting from old on each OK keeps the values of a refused attempt out of the next one.
    TNetQueRec edited = old;
    if (!StoreNetEdit(s, edited, error)) return false;
    if (edited.InHost) {
      // The mailer sends what the host holds: an entry whose change the host did
      // not take would promise what will not happen. The dialog stays open.
      error = StoreHostNetMessage(old, edited, access);
      if (!error.empty()) {
        // Error texts separate their lines with a carriage return, and the log gets the first line
        // only. Without one, find gives npos and substr returns the whole text.
        if (access.Log) access.Log("! Queue Manager: " + error.substr(0, error.find('\r')));
        return false;
      }
    }
    // The last step, reached only after the fields converted and, for a host message, the host
    // took the change; until then the caller's record is untouched.
    rec = edited;
    return true;
  });
  // A stored message follows the entry; one that cannot be written leaves the
  // entry edited (it is the operator's repair tool). A refused folder is said.
  std::string refusal;
  // The order of the conditions matters: StoreNetMessage writes, so it must not be reached after a
  // cancel, for a host message, or with the message fields disabled. A failure with an empty
  // refusal passes silently, and the answer stays true in each case because the entry itself was
  // stored.
  if (ok && s.MsgEnabled && !rec.InHost && !StoreNetMessage(old, rec, s, access, &refusal) && !refusal.empty()) {
    if (g_script)
      g_lastError = refusal;
    else
      ShowErrorBox(refusal);
  }
  return ok;
}

// The closures keep their own copies of hostReady and ask it at each call, so a login lost or
// regained later is noticed. The form is held by reference and serves as the parent of the
// dialogs.
void InstallQueueEditors(TQueMgrForm& form, const TKZConfig& cfg, std::function<bool()> hostReady,
                         std::function<void(const std::string& line)> log) {
  TNetMsgAccess access;
  access.NetmailPath = cfg.NetmailPath.str();
  access.NetmailConference = cfg.NetmailConference;
  access.Log = log;
  // Without a host login nothing is asked: the answer says so.
  access.ReadHost = [hostReady](int32_t conference, int32_t number, THostMsg& msg) {
    return hostReady() ? ReadHostNetMsg(conference, number, msg) : THostAnswer{THostAnswer::kNoContext};
  };
  access.UpdateHost = [hostReady](int32_t conference, int32_t number, const THostMsg& msg) {
    return hostReady() ? UpdateHostNetMsg(conference, number, msg) : THostAnswer{THostAnswer::kNoContext};
  };
  form.SetHostKiller([hostReady](int32_t conference, int32_t number) {
    return hostReady() ? KillHostNetMsg(conference, number) : THostAnswer{THostAnswer::kNoContext};
  });
  // The move comes after access.Log has taken its copy; the other way round the netmail editor
  // would get an empty log function.
  form.SetLog(std::move(log));
  TQueEditors editors;
  editors.Poll = [&form](TPollQueRec& rec, bool add) { return EditPollQueRec(rec, add, &form); };
  editors.Echo = [&form](TMailQueRec& rec) { return EditEchoQueRec(rec, &form); };
  editors.Tic = [&form](TFatQueRec& rec) { return EditTicQueRec(rec, &form); };
  // access is captured by value because the local one is gone when this function returns, long
  // before an editor is opened.
  editors.Net = [&form, access](TNetQueRec& rec) { return EditNetQueRec(rec, access, &form); };
  form.SetEditors(editors);
}
