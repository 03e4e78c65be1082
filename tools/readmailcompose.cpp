/*
 * Writes mail for the reader: new messages, replies, forwards, and edits of stored or held
 * messages. Each command fills an editor form through PrepareEditor, and Run shows it and gathers
 * its fields into rec_ and export_. PostMessages then stores rec_ in target_ and in the
 * conferences of the multi-post file kept in the work directory, and NetSemaphore follows a
 * successful store. target_ and replyName_ must be set before PrepareEditor, and TakeSource must
 * come after Run, which starts rec_ afresh. lastHeld_ carries the last held message from one
 * command to the next.
 */
#include "tools/readmailcompose.h"
#include "tools/readmailfields.h"
#include "tools/readmailfiles.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextCursor>

#include <cstring>
#include <filesystem>

#include "common/datelib.h"
#include "common/progstart.h"
#include "common/qoapi.h"
#include "common/qofileio.h"
#include "common/semalib.h"
#include "common/strlib.h"
#include "databases/aliaslib.h"
#include "databases/mechodb.h"
#include "databases/nlfind.h"
#include "gui/cp1252.h"
#include "gui/setup/setuplists.h"
#include "gui/testseams.h"
#include "hostclient/qosrvdata.h"
#include "libs/holdsvc/holdsvc.h"
#include "platform/lasterror.h"
#include "tools/classes2.h"
#include "tools/createmailform.h"
#include "tools/editglob.h"
#include "tools/editmail.h"
#include "tools/holdview.h"
#include "tools/quotelib.h"
#include "tools/tagtrans.h"
#include "tools/userini.h"

namespace {

QString Q(const std::string& s) { return Cp1252ToQString(s); }

using readmail::Field;

// Each part is cut to 16 bits, so a host value of 65541 would come out as 5. Only values from 0 to
// 65535 survive unchanged.
TFtnAddr FromHost(const THostFtnAddr& a) {
  return TFtnAddr{static_cast<uint16_t>(a.Zone), static_cast<uint16_t>(a.Net), static_cast<uint16_t>(a.Node),
                  static_cast<uint16_t>(a.Point)};
}

std::string HostAddrText(const THostFtnAddr& a) { return AddrToStr(FromHost(a)); }

// A text holding CR LF (or LF) line breaks as lines.
std::vector<std::string> SplitBreaks(const std::string& text) {
  TStringList l;
  l.SetText(text);
  std::vector<std::string> out = l.Lines();
  // A trailing break ends the last line; it adds none.
  return out;
}

// With addToList false only the edit field changes and the drop-down list stays as it was. With
// true the text is added unless an equal entry exists, so repeated calls add no duplicates.
void SetCombo(QComboBox* box, const std::string& text, bool addToList) {
  if (addToList && box->findText(Q(text)) < 0) box->addItem(Q(text));
  box->setEditText(Q(text));
}

// Types 4 to 7 are one family for the editor, which gets 4 for each of them. The commands still
// tell them apart: 5 and 6 start addressed to "All", while 4 and 7 take reply addresses from the
// message shown.
bool InternetType(int32_t type) { return type >= 4 && type <= 7; }

}  // namespace

// The prefix test ignores case, so "Re: x" comes back unchanged, whatever its length. Otherwise
// four characters are added and the result is cut to 84: a subject of 82 characters grows to 86
// and loses its last two. An empty subject gives "RE: ".
std::string ReplySubject(const std::string& subject) {
  if (StrUpCase(subject.substr(0, 3)) == "RE:") return subject;
  std::string s = "RE: " + subject;
  if (s.size() > 84) s.resize(84);
  return s;
}

std::vector<std::string> ForwardText(std::vector<std::string> text, const TForwardInfo& info) {
  // Read before anything is inserted, because afterwards front() would be the banner. It decides
  // whether a blank line must part the header from the text. A text of just "Hello" without an
  // echo tag ends up as nine lines: six of header, one blank, the text and the closing line.
  const bool firstFilled = !text.empty() && !text.front().empty();
  const std::vector<std::string> first = {std::string(21, ' ') + "-------- Forwarded Message ---------",
                                          "Original: DATE..... " + info.Date, "Original: FROM..... " + info.From,
                                          "Original: TO....... " + info.To};
  text.insert(text.begin(), first.begin(), first.end());
  std::vector<std::string> second = {"Original: SUBJECT.. " + info.Subject, "Original: FORUM.... " + info.Forum};
  if (!info.EchoTag.empty()) second.push_back("Original: NETWORK.. " + info.Network + "  ECHO: " + info.EchoTag);
  if (firstFilled) second.push_back("");
  // The 4 is the number of lines in first, so the second block lands right behind it and before
  // the original text. It has to change together with that list.
  text.insert(text.begin() + 4, second.begin(), second.end());
  if (!info.EchoTag.empty()) {
    // The forward is not the echo: its tear and origin lines would end it early
    // for a tosser reading the new message.
    for (std::string& line : text) {
      // One character is replaced in place, so the line keeps its length and stays readable: "---
      // Tool" becomes "-!- Tool", and " * Origin: Home" becomes " # Origin: Home".
      if (line.rfind("--- ", 0) == 0) line[1] = '!';
      if (line.rfind(" * Origin:", 0) == 0) line[1] = '#';
    }
  }
  text.push_back(std::string(21, ' ') + "----- End of Forwarded Message -----");
  return text;
}

std::vector<std::string> StripHeldControlLines(const std::vector<std::string>& lines, std::string& msgId,
                                               std::string& reply) {
  msgId.clear();
  reply.clear();
  std::vector<std::string> out;
  // From the last line to the first, so the last one remembered is the topmost.
  for (size_t i = lines.size(); i-- > 0;) {
    const std::string& l = lines[i];
    if (!l.empty() && l[0] == '\x01') {
      // The leading control character and the tag stay in the result and take 7 of the 80
      // characters, which leaves at most 73 for the value.
      if (l.rfind("\x01MSGID:", 0) == 0) msgId = l.substr(0, 80);
      if (l.rfind("\x01REPLY:", 0) == 0) reply = l.substr(0, 80);
      continue;
    }
    // Inserting at the front undoes the backward walk, so the remaining lines keep their original
    // order.
    out.insert(out.begin(), l);
  }
  return out;
}

// ---- TReaderCompose ----------------------------------------------------------------------

TReaderCompose::TReaderCompose(TReadMailModel& model, TReaderUi& ui, const TKZConfig* cfg, QWidget* parent)
    : model_(model),
      ui_(ui),
      cfg_(cfg),
      parent_(parent),
      ownHost_(std::make_unique<TQoMsgStoreHost>(AddBackSlash(SystemDir()))),
      ownHold_(std::make_unique<THoldSvcList>()),
      host_(ownHost_.get()),
      hold_(ownHold_.get()) {
  RunEditor = [](TEditMailForm& f) {
    // Under the test seams the editor is answered like every other modal window.
    if (TestAnswersActive())
      return ExecModal(f, QStringToCp1252(f.windowTitle()), [&f] { return QStringToCp1252(f.MemoEdit->toPlainText()); },
                       {{"Save", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
    return f.exec();
  };
  RunCompose = [](TCreateMailForm& f) {
    return ExecModal(f, "Create Message", "", {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
  };
}

TReaderCompose::~TReaderCompose() = default;

// Null brings back the object's own store or hold list, each independently of the other. Objects
// passed in are not owned and must outlive their use, since PostMessages dereferences both
// pointers.
void TReaderCompose::SetStore(IMsgStoreHost* host, IHeldMailList* hold) {
  host_ = host ? host : ownHost_.get();
  hold_ = hold ? hold : ownHold_.get();
}

// The closing backslash lets callers append a plain file name such as MAIL.TXT. The multi-post
// objects are built on this directory too, so its value must not change while a message is being
// composed.
std::string TReaderCompose::WorkDir() {
  const std::string& dir = ProgramTempDir();
  return AddBackSlash(dir.empty() ? TempBaseDir() : dir);
}

TFtnAddr TReaderCompose::MainAddr() const { return cfg_ ? cfg_->MainAddr.address : TFtnAddr{}; }

// desc is cleared first, so a failed lookup doesn't leave an earlier conference's data in it.
// EditHeldMessage passes target_ itself, which is therefore lost when the lookup fails.
bool TReaderCompose::Describe(int32_t conference, TConfDesc& desc) {
  desc = TConfDesc{};
  return GetConfDesc(conference, &desc) == 1;
}

// HostApiError takes no status, so the code travels as the last error and must be set immediately
// before the call.
void TReaderCompose::HostError(const std::string& context, uint32_t status) {
  plat::SetLastError(status);
  ui_.HostApiError(context);
}

TStoreContext TReaderCompose::Context(const TConfDesc& conf) const {
  const TEditorOptions& o = model_.Options();
  TStoreContext c;
  // Unused4 serves as the conference number throughout this file: here, for the copy lines, in the
  // echo lookup and when posting.
  c.Conference = conf.Unused4;
  c.ConfName = Field(conf.Name);
  c.ConfType = conf.MailType;
  c.UserId = o.UserName.UserId;
  c.UserName = o.UserNameText;
  c.UserTitle = Field(o.UserName.Title);
  c.MainAddr = MainAddr();
  c.ForceIntl = cfg_ && cfg_->ForceIntl != 0;
  TUserConfInfo info;
  // When no conference settings can be read, the conference signature and tag line keep their
  // defaults. The user's general ones are filled in below in either case.
  if (ReadUserConfInfo(UserIniPath(), c.Conference, info) == 0) {
    c.ConfSignature = info.Signature;
    c.ConfTagLine = info.TagLine;
  }
  c.Signature = o.Signature;
  c.TagLine = o.TagLine;
  c.AutoSaveConf = o.AutoSaveConf;
  return c;
}

void TReaderCompose::PrepareEditor(TEditMailForm& f) {
  const TEditorOptions& o = model_.Options();
  const int32_t type = target_.MailType;
  f.Config = cfg_;
  f.AutoSpell = o.AutoSpell;
  f.eFrom->clear();
  // A reply name for the conference is preselected, with the user's normal name offered as second
  // choice. Without one, only the normal name is listed.
  if (!replyName_.empty()) {
    f.eFrom->addItem(Q(replyName_));
    f.eFrom->addItem(Q(o.UserNameText));
    f.eFrom->setEditText(Q(replyName_));
  } else {
    SetCombo(f.eFrom, o.UserNameText, true);
  }
  TEditTarget t;
  t.MailType = InternetType(type) ? 4 : type;
  // The host keeps no receipt switch per conference: every one takes receipts.
  t.Receipts = true;
  t.Attachments = target_.AttachmentsAllowed != 0;
  t.FidoFlags = static_cast<uint16_t>(o.FidoFlags);
  // Only type 3 gets a list of own addresses. A main address with zone 0 counts as none and is
  // passed on as an empty text.
  if (type == 3) {
    TSetupList akas;
    FillAkaList(SystemDir(), MainAddr().zone ? AddrToStr(MainAddr()) : std::string(), akas);
    for (const TListEntry& e : akas) t.Akas.push_back(e.Text);
  }
  f.PrepareForConference(t);
  f.lQOAttach->clear();
  if (type != 3 && target_.Unused324[5] != 0) {
    f.eToWhom->setMinimumWidth(f.eSubject->width());
    f.eFrom->setMinimumWidth(f.eSubject->width());
  }
  // This has to follow the filling of eFrom above, because it replaces the chosen name with the
  // news address. The names stay in the list, so the user can go back to one.
  if ((type == 5 || type == 6) && !o.NewsAddress.empty()) SetCombo(f.eFrom, o.NewsAddress, false);
}

// Selecting the list entry keeps the index in step with the text. The text is set in either case,
// so an address that isn't in the list still appears.
void TReaderCompose::SetOwnAddress(TEditMailForm& f, const TFtnAddr& own) {
  const std::string text = AddrToStr(own);
  const int at = f.eFromNet->findText(Q(text));
  if (at >= 0) f.eFromNet->setCurrentIndex(at);
  f.eFromNet->setEditText(Q(text));
}

// False means the editor was not accepted, and rec_ then still holds the previous message, so
// callers must return without posting. export_ is reset before the editor opens, so an earlier
// message's choice can't linger. AfterCollect runs once the fields are in rec_ but before anything
// is stored.
bool TReaderCompose::Run(TEditMailForm& f) {
  export_ = false;
  const int rc = RunEditor(f);
  if (rc != QDialog::Accepted) return false;
  CollectEditorFields(f);
  if (AfterCollect) AfterCollect();
  return true;
}

// Call this after Run, because CollectEditorFields replaces rec_ and would wipe these values. It
// links the new message to the one it answers, forwards or replaces. The texts are cut to 80
// characters.
void TReaderCompose::TakeSource(const TMsgHeader& h, const std::string& msgId, const std::string& reply) {
  rec_.SourceConf = h.Conference;
  rec_.SourceId = h.MessageId;
  rec_.SourceReplyTo = h.Reference;
  rec_.SourceMsgId = msgId.substr(0, 80);
  rec_.SourceReply = reply.substr(0, 80);
  rec_.SourceTo = Field(h.To.Name).substr(0, 80);
  rec_.SourceFrom = Field(h.From.Name).substr(0, 80);
}

// Nothing is written unless the message was stored, the editor asked for export and a
// configuration supplies the path. A failed write is only reported, as the message is already
// stored by then.
void TReaderCompose::NetSemaphore(bool stored) {
  if (!stored || !export_ || !cfg_) return;
  if (!WriteSemaphore(cfg_->SemaphorePath.str(), 0, "NET"))
    ui_.Message("Error (" + std::to_string(plat::GetLastError()) + ") Writing NET Semaphore");
}

bool TReaderCompose::WriteWorkText(const std::string& path, bool withKludges) {
  // The quoted or forwarded original goes into a message of the user's own, not
  // out of the host, so it needs no export right.
  TStringList out;
  for (const std::string& line : model_.Text().Lines) {
    // A control line is either dropped or has its first character replaced by "@", so it reads as
    // ordinary text in the new message. Trailing blanks are trimmed from the other lines only.
    if (!line.empty() && line[0] == '\x01') {
      if (withKludges) out.Add("@" + line.substr(1));
    } else {
      out.Add(StrTrimTrail(line));
    }
  }
  if (!out.SaveToFile(path)) {
    ui_.Message("I/O Error (" + std::to_string(plat::GetLastError()) + ") Saving " + path);
    return false;
  }
  return true;
}

// ok tells an unreadable file from an empty one, which the returned lines alone can't show. Reply
// and edit leave the editor's text alone when it is false.
std::vector<std::string> TReaderCompose::LoadWorkText(const std::string& path, bool& ok) {
  TStringList in;
  ok = in.LoadFromFile(path);
  return in.Lines();
}

// ---- the commands -------------------------------------------------------------------------

void TReaderCompose::ComposeMessage(bool isNew, bool reply, bool forward) {
  // The right to post is checked for the conference on display. A refusal returns before the
  // activity text is changed, so there is nothing to restore.
  const int32_t current = model_.ConferenceNumber();
  if (!model_.CanPostInConference(current)) return;
  target_ = model_.Conference();
  model_.SetActivityText("Creating Mail. Conf# " + std::to_string(current) + " ");
  TUserConfInfo info;
  replyName_.clear();
  // The reply name belongs to the conference on display, even if the dialog picks another target
  // below. It was cleared first so that a name from an earlier command can't be used when the
  // settings can't be read.
  if (ReadUserConfInfo(UserIniPath(), current, info) == 0) replyName_ = info.ReplyName;

  TMultiPostFile file(WorkDir());
  {
    TCreateMailForm dlg(parent_);
    dlg.Prepare(isNew, reply, forward, current);
    dlg.LoadConferences();
    if (RunCompose(dlg) == QDialog::Accepted) {
      if (parent_) parent_->update();
      const int mode = dlg.ReplyMode();
      const bool kludges = dlg.IncludeKludges();
      const auto kind = dlg.ChosenKind();
      // target_ already holds the current conference and is replaced only when the dialog delivers
      // another. This must happen before the switch, because each command prepares its editor from
      // target_.
      TConfDesc chosen{};
      if (dlg.WriteMultiPostFile(file, chosen, [this](const std::string& c, uint32_t e) { HostError(c, e); }))
        target_ = chosen;
      switch (kind) {
        case TCreateMailForm::kNew:
          NewMessage();
          break;
        case TCreateMailForm::kReplyAuthor:
          ReplyMessage(mode, kludges, false);
          break;
        case TCreateMailForm::kReplyRecipient:
          ReplyMessage(mode, kludges, true);
          break;
        case TCreateMailForm::kForward:
          ForwardMessage(kludges);
          break;
      }
    }
  }
  // Removed after a cancelled dialog as well as after posting, so that one message's list of
  // conferences isn't left for the next.
  file.Remove();
  model_.RestoreActivityText();
}

bool TReaderCompose::NewMessage() {
  TEditMailForm f(parent_);
  PrepareEditor(f);
  f.setWindowTitle(Q("Create new message in " + Field(target_.Name)));
  f.eToWhom->setEditText("");
  f.eSubject->clear();
  f.eToNet->clear();
  f.eFromNet->setEditText("");
  f.lQOAttach->clear();
  f.eToWhom->setFocus();
  const int32_t type = target_.MailType;
  if (type == 5 || type == 6) {
    f.eToWhom->setEditText("All");
    f.eSubject->setFocus();
  }
  // Has to follow the clearing of eFromNet above, or the own address would be wiped again.
  if (type == 3) SetOwnAddress(f, MainAddr());
  if (!Run(f)) return false;
  const bool stored = PostMessages(kStoreNew);
  NetSemaphore(stored);
  return stored;
}

// quoteMode 1 quotes the original with the author's prefix, 2 places it unprefixed between two
// marker lines, and another value leaves the editor without it. toAddressee writes to the person
// the original was sent to instead of its author. The result is true only if the reply was stored.
bool TReaderCompose::ReplyMessage(int quoteMode, bool withKludges, bool toAddressee) {
  const TMsgHeader cur = model_.Current();
  if (cur.MessageId == 0) {  // nothing on display to answer
    ui_.Beep();
    return false;
  }
  const TReaderText& shown = model_.Text();
  TEditMailForm f(parent_);
  PrepareEditor(f);
  f.setWindowTitle("Reply Message");
  SetCombo(f.eToWhom, Field(toAddressee ? cur.To.Name : cur.From.Name), true);
  f.eSubject->setText(Q(ReplySubject(Field(cur.Subject))));
  const int32_t type = target_.MailType;
  if (type == 3) {
    f.setWindowTitle("FidoNet Netmail Reply");
    const TFtnAddr dest = FromHost(toAddressee ? cur.FtnDest : cur.FtnOrig);
    f.eToNet->setText(Q(AddrToStr(dest)));
    TFtnAddr own = MainAddr();
    TAliasRec aka{};
    // Answered from the zone it came from, when the system has an address there.
    if (dest.zone != 0 && own.zone != dest.zone && FindAkaForZone(dest.zone, "", aka)) own = aka.Addr.address;
    SetOwnAddress(f, own);
  }
  if ((type == 4 || type == 7) && !toAddressee) {
    const std::string from = StrUpCase(Field(cur.From.Name));
    // The reply-to address is applied last, so it wins over the from address when both are usable.
    // An address equal to the author's name, ignoring case, is passed over. Each one used is also
    // added to the list, so the user can still pick another.
    if (!shown.InetFrom.empty() && StrUpCase(shown.InetFrom) != from) SetCombo(f.eToWhom, shown.InetFrom, true);
    if (!shown.InetReplyTo.empty() && StrUpCase(shown.InetReplyTo) != from) SetCombo(f.eToWhom, shown.InetReplyTo, true);
  }
  TQuoteMacroRec macros{};
  macros.Date = cur.MessageTime;
  macros.UserName = model_.Options().UserNameText;
  macros.FromName = macros.AuthorName = Field(cur.From.Name);
  macros.ToName = macros.RecipientName = Field(cur.To.Name);
  macros.Subject = Field(cur.Subject);
  const std::string work = WorkDir() + "MAIL.TXT";
  if (quoteMode == 1 && WriteWorkText(work, withKludges)) {
    const std::string prefix = QuotePrefixFor(Field(cur.From.Name));
    // Source and target are the same file, so the load below reads the quoted form. If quoting
    // fails, the editor opens without the original.
    if (QuoteText(work, work, 77, 77, prefix, false, false, false)) {
      bool ok = false;
      std::vector<std::string> lines = LoadWorkText(work, ok);
      if (ok) {
        // The header goes in after the quoting, so its lines carry no quote prefix.
        const std::string& header = model_.Options().ReplyHeader;
        if (!header.empty()) {
          const std::vector<std::string> top = SplitBreaks(ExpandQuoteMacros(header, macros));
          lines.insert(lines.begin(), top.begin(), top.end());
        }
        f.SetLines(lines);
      }
    }
  } else if (quoteMode == 2 && WriteWorkText(work, withKludges)) {
    bool ok = false;
    std::vector<std::string> lines = LoadWorkText(work, ok);
    if (ok) {
      lines.push_back(std::string(22, ' ') + "--- End of Original Message ---");
      const std::vector<std::string> top =
          SplitBreaks(ExpandQuoteMacros("\\n" + std::string(25, ' ') + "--- Original Message ---\\nDate: #D#  #T#\\n"
                                        "From: #FN#\\nTo:   #TN#\\nSubj: #MS#\\n",
                                        macros));
      lines.insert(lines.begin(), top.begin(), top.end());
      f.SetLines(lines);
    }
  }
  f.MemoEdit->moveCursor(QTextCursor::Start);
  f.MemoEdit->setFocus();
  if (!Run(f)) return false;
  TakeSource(cur, shown.MsgId, shown.Reply);
  const bool stored = PostMessages(kStoreReply);
  if (stored) {
    // The call needs a header it may change, and cur is const, so it gets a copy. A failure here
    // is reported but the reply still counts as stored.
    TMsgHeader h = cur;
    if (IncrementReplyCount(&h) != 1) ui_.HostApiError("IncrementReplyCount");
  }
  NetSemaphore(stored);
  return stored;
}

bool TReaderCompose::ForwardMessage(bool withKludges) {
  const TMsgHeader cur = model_.Current();
  if (cur.MessageId == 0) {
    ui_.Beep();
    return false;
  }
  // The forward's header lines describe where the message came from, so they use this conference.
  // The editor is prepared for target_, which may be a different one.
  const TConfDesc current = model_.Conference();
  const bool netmail = current.MailType == 3;
  TEditMailForm f(parent_);
  PrepareEditor(f);
  f.setWindowTitle(Q("Forward Message, Forum: " + Field(target_.Name)));
  f.eToWhom->setEditText("");
  f.eSubject->setText(Q(Field(cur.Subject)));
  if (target_.MailType == 3) {
    SetOwnAddress(f, MainAddr());
    f.eToNet->clear();
  }
  std::vector<std::string> lines;
  const std::string work = WorkDir() + "MAIL.TXT";
  if (WriteWorkText(work, withKludges)) {
    bool ok = false;
    lines = LoadWorkText(work, ok);
  }
  TForwardInfo info;
  info.Date = FormatFileTime(kDefaultDateFormat, cur.MessageTime);
  info.From = Field(cur.From.Name) + (netmail ? " (" + HostAddrText(cur.FtnOrig) + ")" : "");
  info.To = Field(cur.To.Name) + (netmail ? " (" + HostAddrText(cur.FtnDest) + ")" : "");
  info.Subject = Field(cur.Subject);
  info.Forum = Field(current.Name);
  if (!netmail) {
    TMailEchoBase echoes(AddBackSlash(SystemDir()));
    TMailEchoRec echo{};
    // The lookup takes a 16-bit number. Without the range check, conference 65541 would be cut to
    // 5 and could bring in another echo's tag.
    if (echoes.IsOpen && current.Unused4 >= 0 && current.Unused4 < 0xFFFF &&
        echoes.FindByNumber(static_cast<uint16_t>(current.Unused4), echo) >= 0) {
      info.Network = echo.NetName.str();
      info.EchoTag = echo.Tag.str();
    }
  }
  f.SetLines(ForwardText(std::move(lines), info));
  f.MemoEdit->moveCursor(QTextCursor::Start);
  f.eToWhom->setFocus();
  f.cbAttach->setVisible(false);
  f.IgnoreNextAttachClick = true;
  if (!Run(f)) return false;
  TakeSource(cur, model_.Text().MsgId, model_.Text().Reply);
  const bool stored = PostMessages(kStoreForward);
  NetSemaphore(stored);
  return stored;
}

// An edit stores the changed text as a new message and then deletes the original. The original is
// marked before the editor opens and unmarked at the end if it still exists, so every path after
// the marking must reach the cleanup at the bottom.
bool TReaderCompose::EditCurrentMessage() {
  TMsgHeader cur = model_.Current();
  if (cur.MessageId == 0) {
    ui_.Beep();
    return false;
  }
  target_ = model_.Conference();
  replyName_.clear();
  TEditMailForm f(parent_);
  PrepareEditor(f);
  f.setWindowTitle(Q("Edit Message: " + Field(target_.Name)));
  SetCombo(f.eToWhom, Field(cur.To.Name), true);
  // The original sender replaces the user's name that PrepareEditor put in, so this must come
  // after it.
  SetCombo(f.eFrom, Field(cur.From.Name), true);
  f.eSubject->setText(Q(Field(cur.Subject)));
  if (target_.MailType == 3) {
    f.SetNetFlags(static_cast<uint16_t>(cur.FidoFlags));
    f.eFromNet->setEditText(Q(HostAddrText(cur.FtnOrig)));
    f.eToNet->setText(Q(HostAddrText(cur.FtnDest)));
  }
  const std::string work = WorkDir() + "MAIL.TXT";
  if (model_.WriteMessageText(work, false, false)) {
    bool ok = false;
    const std::vector<std::string> lines = LoadWorkText(work, ok);
    if (ok) f.SetLines(lines);
  }
  std::string localCopy;
  const bool named = cur.Attachment[0] != '\0';
  if (named) {
    const std::string name = LocalAttachmentName(Field(cur.Attachment));
    bool copied = false;
    if (!name.empty()) {
      localCopy = WorkDir() + name;
      copied = HostFileCopy(HostAttachPath(uint32_t(cur.Conference), uint32_t(cur.MessageId)), localCopy);
    } else {
      // No copy was attempted, so the error is set by hand. Otherwise the message below would show
      // whatever number an earlier call had left.
      plat::SetLastError(2);
    }
    if (copied) {
      f.lQOAttach->setText(Q(localCopy));
    } else {
      ui_.Message("ERROR " + std::to_string(plat::GetLastError()) + ": KYCopyFile File Attachment");
      std::memset(cur.Attachment, 0, sizeof cur.Attachment);
      localCopy.clear();
    }
  }
  f.ExistingAttachment = true;
  f.IgnoreNextAttachClick = true;
  {
    // Ticking the box from code would otherwise emit its signals as if the user had done it. The
    // inner block ends the blocking before the editor opens.
    const QSignalBlocker quiet(f.cbAttach);
    f.cbAttach->setChecked(named);
  }
  f.MemoEdit->setFocus();

  // Locked while it is edited, so that no one else changes it meanwhile.
  TMsgHeader locked = model_.Current();
  // The mark goes on a header taken fresh from the model, because cur may have lost its attachment
  // name above.
  locked.FidoFlags |= 64;
  if (UpdateMessageFidoInfo(&locked) != 1) ui_.HostApiError("UpdateMessageFidoInfo");

  bool stored = false;
  bool originalGone = false;
  if (Run(f)) {
    TakeSource(cur, model_.Text().MsgId, model_.Text().Reply);
    // Stored first: a refused store must not lose the original.
    stored = PostMessages(kStoreEdit);
    if (stored) {
      // If the deletion fails, both messages exist. originalGone then stays false, so the code
      // below still takes the mark off the original.
      originalGone = model_.DeleteCurrentMessage();
      if (!originalGone) ui_.HostApiError("&EditCurrentMessage: DeleteMessage(msg)");
      NetSemaphore(true);
      model_.DisplayMessage();
    }
  }
  // The copy can go only now, since the stored message takes its attachment from it. With the
  // error code, remove doesn't throw when the file can't be deleted.
  if (!localCopy.empty()) {
    std::error_code ec;
    std::filesystem::remove(localCopy, ec);
  }
  if (!originalGone) {
    TMsgHeader h{};
    // Reached after a cancel, a refused store or a failed deletion. The header is read again
    // instead of reusing locked, so that changes made to it during the editing aren't written over
    // with old values.
    if (GetMessageById(locked.Conference, locked.MessageId, &h) == 1) {
      h.FidoFlags &= ~64;
      if (UpdateMessageFidoInfo(&h) != 1) ui_.HostApiError("UpdateMessageFidoInfo");
    }
  }
  return stored;
}

bool TReaderCompose::EditMessageCommand() {
  if ((model_.Current().FidoFlags & 2048) != 0) {
    ui_.Beep();
    if (!ui_.AskYesNo("This message was already sent (exported). Do you wish to continue with Editing Message? "
                      "If you answer YES, the changed message will be resent."))
      return false;
  }
  return EditCurrentMessage();
}

void TReaderCompose::EditHeldMail() {
  HoldMailRecord copy = lastHeld_;
  // The last held message is offered to the viewer only if it belongs to the conference on
  // display. Otherwise the viewer starts from a blank record that carries just the conference
  // number.
  if (copy.Conference != model_.ConferenceNumber()) {
    copy = HoldMailRecord{};
    copy.Conference = model_.ConferenceNumber();
  }
  if (!ShowHoldViewer("Select Held Mail to Edit", copy)) return;
  lastHeld_ = copy;
  if (EditHeldMessage(copy)) {
    // The old entry is removed only after the edited message was stored, so a cancel keeps it. If
    // the message was held again, PostMessages has moved lastHeld_ to the new entry, but copy
    // still names the old one. The list is saved only if the deletion succeeded.
    const int32_t rc = HoldDeleteMail(copy.MailId);
    if (rc != kHoldOk || HoldSaveList() != kHoldOk)
      ui_.Message("Error Deleting Hold Message " + std::to_string(rc != kHoldOk ? rc : HoldGetError()));
  }
}

bool TReaderCompose::EditHeldMessage(const HoldMailRecord& held) {
  if (!Describe(held.Conference, target_)) return false;
  replyName_.clear();
  const TMsgHeader& h = held.Header;
  TEditMailForm f(parent_);
  PrepareEditor(f);
  f.setWindowTitle(Q("Edit Held Message: " + Field(target_.Name)));
  SetCombo(f.eToWhom, Field(h.To.Name), true);
  SetCombo(f.eFrom, Field(h.From.Name), true);
  f.eSubject->setText(Q(Field(h.Subject)));
  if (target_.MailType == 3) {
    f.SetNetFlags(static_cast<uint16_t>(h.FidoFlags));
    f.eFromNet->setEditText(Q(HostAddrText(h.FtnOrig)));
    f.eToNet->setText(Q(HostAddrText(h.FtnDest)));
  }
  std::string msgId, reply;
  ShortStr<255> name;
  if (HoldMailFileName(&name, held.MailId) == kHoldOk && !name.str().empty()) {
    TStringList text;
    // The control lines are kept out of the editor, but the two identifiers they hold are saved
    // for TakeSource, which passes them on to the edited message.
    if (text.LoadFromFile(name.str())) f.SetLines(StripHeldControlLines(text.Lines(), msgId, reply));
  }
  f.ExistingAttachment = true;
  f.IgnoreNextAttachClick = true;
  f.lQOAttach->setText(Q(held.Attachment.str()));
  {
    const QSignalBlocker quiet(f.cbAttach);
    f.cbAttach->setChecked(!held.Attachment.str().empty());
  }
  f.MemoEdit->setFocus();
  if (!Run(f)) return false;
  TakeSource(h, msgId, reply);
  const bool stored = PostMessages(kStoreEdit);
  // A message that was put on hold again isn't ready to go out, so it writes no semaphore.
  NetSemaphore(stored && !rec_.Hold);
  return stored;
}

void TReaderCompose::CollectEditorFields(TEditMailForm& f) {
  const TEditMailResult r = f.Result();
  // Starts from an empty record so that nothing of the previous message, its source fields
  // included, slips into this one.
  rec_ = TNewMsgRec{};
  rec_.ToName = r.To;
  rec_.FromName = r.From;
  rec_.Subject = r.Subject;
  rec_.Attachment = r.Attachment;
  rec_.Orig = r.Orig;
  rec_.Dest = r.Dest;
  rec_.Attribute = r.Attr;
  rec_.Private = r.Private;
  rec_.Receipt = r.Receipt;
  rec_.Text = r.Lines;
  rec_.Hold = r.Hold;
  export_ = r.Export;
  if (rec_.Hold) return;  // a held message keeps its copy lines for later
  TCopyLineMessage msg;
  msg.Conference = target_.Unused4;
  msg.Netmail = target_.MailType == 3;
  msg.ToName = rec_.ToName;
  msg.Dest = rec_.Dest;
  msg.Attribute = rec_.Attribute;
  TMultiPostFile file(WorkDir());
  const TKZConfig* cfg = cfg_;
  // addr is written only when the name was found, and false covers both a missing configuration
  // and an unlisted name. The lambda copies the configuration pointer, so it doesn't depend on
  // this object.
  TSysopLookup lookup = [cfg](const std::string& sysop, TFtnAddr& addr) {
    if (!cfg) return false;
    TNodelistRec e{};
    if (!FindNodelistEntry(cfg->NodeListPath.str(), cfg->MainAddr.address, sysop, e, false)) return false;
    addr = TFtnAddr{e.Zone, e.Net, e.Node, e.Point};
    return true;
  };
  ProcessCopyLines(rec_.Text, msg, file, lookup, [this](const std::string& s) { ui_.Message(s); });
}

bool TReaderCompose::PostMessages(int mode) {
  TMultiPostFile file(WorkDir());
  // Further conferences are described into the caller's record, so target_ keeps the main
  // conference for the whole run.
  auto describe = [this](int32_t conference, TConfDesc& desc) { return Describe(conference, desc); };
  TStoreOne store = [this, mode](int32_t, const TConfDesc& conf, TNewMsgRec& rec, const std::string& note1,
                                 const std::string& note2) {
    // A new TAddNewMessage is made for each conference, so lastHeld_ is handed in before the call
    // and taken back only if this copy was held. The context is rebuilt each time too, because
    // signature and tag line depend on the conference.
    TAddNewMessage add(
        *host_, *hold_, [this](const std::string& s) { ui_.Message(s); },
        [this](const std::string& c, uint32_t e) { HostError(c, e); }, *Serials);
    add.LastHeld = lastHeld_;
    const bool ok = add.AddNewMessage(rec, Context(conf), mode, note1, note2);
    if (rec.Hold) lastHeld_ = add.LastHeld;
    // The window repaints between posts, but takes no command while they go on.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    return ok;
  };
  return PostMultiPost(file, rec_, target_.Unused4, target_, describe, store,
                       [this](const std::string& s) { ui_.Message(s); });
}
