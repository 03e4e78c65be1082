/*
 * Holds the state of the mail reader without its window: the conference, the message on display,
 * its prepared text, and the menu and panel states. Most moves follow one path: a message number
 * goes to RetrieveQoMessage, which loads cur_, and then DisplayMessage derives the rest from cur_
 * and updates the host's read pointer and received mark. Host calls go through TReaderHost, so
 * another host can be put in its place. Create has to succeed before the lists are used, and
 * SaveTagLists writes them back at the end. Searches step a copy of the header, so a search
 * without a hit leaves the display alone.
 */
#include "tools/readmailmodel.h"
#include "tools/readmailfields.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

#include "common/datelib.h"
#include "common/dosextra.h"
#include "common/ftnaddr.h"
#include "common/hostwalk.h"
#include "common/inilib.h"
#include "common/qoapi.h"
#include "common/strlib.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostclient/qosrvsite.h"
#include "libs/holdsvc/holdsvc.h"
#include "libs/kztaglib/kztaglib.h"
#include "platform/lasterror.h"
#include "tools/classes2.h"
#include "tools/msgtext/msgtext.h"
#include "tools/wavlib.h"

namespace {

// Output is cut at 511 characters. The arguments go through C varargs, so a std::string has to be
// passed as c_str().
std::string Printf(const char* fmt, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

using readmail::Field;
using readmail::Cut;
using readmail::FtnOf;

ShortStr<255> Short(const std::string& s) { return ShortStr<255>(s); }

// A header that names only a message, for stepping from it.
TMsgHeader Locator(int32_t conference, int32_t id) {
  TMsgHeader h{};
  h.Conference = conference;
  h.Key = h.MessageId = id;
  return h;
}

// The walk of a host without batches: a call a message.
class TStepWalk final : public TReaderWalk {
 public:
  // The walk's position is a header that carries just conference and id, so the first Next gives
  // the message after afterId, not that message itself.
  TStepWalk(TReaderHost& host, int32_t conference, int32_t afterId)
      : host_(host), h_(Locator(conference, afterId)) {}
  bool Next(TMsgHeader& h) override {
    // On failure the caller's h keeps the last message delivered, because h_ is copied out after a
    // successful step.
    if (!host_.GetNextMessage(h_)) return false;
    h = h_;
    return true;
  }
  // This walk carries no texts even when they were asked for, so a user of the walk has to be
  // ready for null.
  const char* Text(uint32_t&) override { return nullptr; }

 private:
  TReaderHost& host_;
  TMsgHeader h_;
};

// The host client's walk: many messages, with their texts, in one call.
class TBatchWalk final : public TReaderWalk {
 public:
  TBatchWalk(int32_t conference, int32_t afterId, bool withTexts) { walk_.Start(conference, afterId, withTexts); }
  bool Next(TMsgHeader& h) override { return walk_.Next(h); }
  const char* Text(uint32_t& len) override { return walk_.Text(len); }

 private:
  THostMsgWalk walk_;
};

// Passes the calls on to the host client's global functions and turns their integer results into
// bool. The leading "::" is needed: without it the name would be looked up in this class first and
// find the member of the same name.
class TQoReaderHost final : public TReaderHost {
 public:
  std::unique_ptr<TReaderWalk> WalkAfter(int32_t c, int32_t afterId, bool withTexts) override {
    return std::make_unique<TBatchWalk>(c, afterId, withTexts);
  }
  bool GetConfDesc(int32_t c, TConfDesc& d) override { return ::GetConfDesc(c, &d) != 0; }
  int32_t GetUserLastRead(int32_t u, int32_t c) override { return ::GetUserLastRead(u, c); }
  bool SetUserLastRead(int32_t u, int32_t c, int32_t id) override { return ::SetUserLastRead(u, c, id) != 0; }
  int32_t GetUserFirstUnread(int32_t u, int32_t c) override { return ::GetUserFirstUnread(u, c); }
  bool SearchMessageById(int32_t c, int32_t id, TMsgHeader& h) override { return ::SearchMessageById(c, id, &h) != 0; }
  bool GetNextMessage(TMsgHeader& h) override { return ::GetNextMessage(&h) != 0; }
  bool GetPrevMessage(TMsgHeader& h) override { return ::GetPrevMessage(&h) != 0; }
  int32_t GetHighMessageNumber(int32_t c) override { return ::GetHighMessageNumber(c); }
  int32_t GetLowMessageNumber(int32_t c) override { return ::GetLowMessageNumber(c); }
  int32_t GetMsgIdFromNumber(int32_t c, int32_t n) override { return ::GetMsgIdFromNumber(c, n); }
  int32_t GetMsgNumberFromId(int32_t c, int32_t id) override { return ::GetMsgNumberFromId(c, id); }
  bool GetMessageById(int32_t c, int32_t id, TMsgHeader& h) override { return ::GetMessageById(c, id, &h) != 0; }
  bool GetText(const std::string& path, uint32_t size, std::string& text) override {
    text.assign(size, '\0');
    uint32_t len = 0;
    if (::GetText(path.c_str(), text.data(), size, &len) == 0) return false;
    // The length reported by the host is limited to the buffer size, so resize cannot lengthen the
    // text with bytes that were not read.
    text.resize(std::min(len, size));
    return true;
  }
  bool MarkMessageRead(TMsgHeader& h) override { return ::MarkMessageRead(&h) != 0; }
  // Handed over as a C string, so a text with a zero byte inside ends there for the host.
  bool AddMessage(TMsgHeader& h, const std::string& text) override { return ::AddMessage(&h, text.c_str()) != 0; }
  bool DeleteMessage(TMsgHeader& h) override { return ::DeleteMessage(&h) != 0; }
  int32_t GetNode() override { return ::GetNode(); }
  int32_t GetObjectFlags(int32_t id) override { return ::GetObjectFlags(id); }
  bool SetNodeActivity(const std::string& t) override { return ::SetNodeActivity(t.c_str()) != 0; }
};

// One row of the flag table. For kind 0 the value is a byte offset into TMsgHeader, so a change to
// that record's layout has to be carried into the table; for kind 1 it is a mask for FidoFlags.
struct TFlagWord {
  int kind;  // 0 header field, 1 attribute bit
  int32_t value;  // field offset or bit
  const char* panel;
  const char* text;  // null: not exported
};

// In the order the words are written.
constexpr TFlagWord kFlagWords[] = {
    {0, 288, "PRIVATE ", "Pvt "}, {0, 292, "Rcvd ", "Rvd "}, {0, 300, "Del ", nullptr},
    {0, 296, "Rcq ", "Rcq "},     {0, 304, "Tag ", nullptr}, {1, 2048, "Sent ", "Snt "},
    {1, 1024, "Crash ", "Cra "},  {1, 2, "Imm ", "Imm "},    {1, 1, "Hold ", "Hld "},
    {1, 4, "Direct ", "Dir "},    {1, 8, "Imp ", "Imp "},    {1, 16, "K/S ", "K/S "},
    {1, 32, "K/F ", "K/F "},      {1, 64, "Loc ", "Loc "},   {1, 256, "Fat ", "Fat "},
    {1, 128, "Frq ", "Frq "},     {1, 4096, "Fwd ", "Fwd "}, {1, 8192, "Orp ", "Orp "},
    {1, 16384, "K/T ", "K/T "},
};

bool FlagSet(const TMsgHeader& h, const TFlagWord& w) {
  if (w.kind == 1) return (h.FidoFlags & w.value) != 0;
  int32_t v = 0;
  // Copied with memcpy because the offset is just a number: this avoids reading through a pointer
  // of the wrong type or alignment. Any nonzero value counts as set, such as the -1 that
  // SendReturnReceipt puts into Private.
  std::memcpy(&v, reinterpret_cast<const char*>(&h) + w.value, sizeof v);
  return v != 0;
}

// Whole decimal number, else -1.
int32_t WholeNumber(const std::string& s) {
  if (s.empty()) return -1;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would make a
  // good number look bad.
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  // Trailing characters refuse the whole text: "12" gives 12, "12a" gives -1. A typed "-1" cannot
  // be told from a failure.
  if (*end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) return -1;
  return int32_t(v);
}

}  // namespace

// Default for hosts that do not override it. The wish for texts is ignored, and the walk keeps a
// reference to this host, which has to outlive it.
std::unique_ptr<TReaderWalk> TReaderHost::WalkAfter(int32_t conference, int32_t afterId, bool) {
  return std::make_unique<TStepWalk>(*this, conference, afterId);
}

std::unique_ptr<TReaderHost> MakeQoReaderHost() { return std::make_unique<TQoReaderHost>(); }

// Matches capitals only, so callers pass the text through StrUpCase first. Trimming after each cut
// brings a repeated prefix to the front: "RE: RE: HELLO" becomes "HELLO".
std::string StripReplyPrefix(std::string text) {
  while (text.compare(0, 3, "RE:") == 0) text = StrTrimLead(std::string_view(text).substr(3));
  return text;
}

std::string MessageFlagWords(const TMsgHeader& h, bool forExport) {
  std::string r;
  for (const auto& w : kFlagWords) {
    const char* word = forExport ? w.text : w.panel;
    if (word != nullptr && FlagSet(h, w)) r += word;
  }
  // The words end in a space of their own. The panel form is trimmed, while the export form keeps
  // the last space and leaves trimming to WriteMessageText.
  return forExport ? r : StrTrimBoth(r);
}

std::string ReturnReceiptText(const TMsgHeader& h, TFileTime now) {
  return "Your message to " + Field(h.To.Name) + ", regarding \"" + Field(h.Subject) + "\"\nwas read on " +
         FormatFileTime("dddd, mmmm d, yyyy \"at\" hh:mm AM/PM", now) + "\n";
}

// A UserPath from the ini file is taken as it stands, apart from the closing slash. Otherwise the
// name is reduced to one directory, so "John Doe" gives "Users/JohnDoe/". An empty result means
// that no usable name was left, which Create treats as an error.
std::string ReaderUserDir(const std::string& userName, const std::string& adminIni) {
  std::string path;
  IniReadString(adminIni, "Acct:" + userName, "UserPath", path, "");
  if (!path.empty()) return AddBackSlash(path);
  // The host's user name becomes one directory below Users/: nothing in it may
  // climb out or name another place.
  std::string bare;
  for (char c : userName)
    if (c != ' ' && c != '/' && c != '\\' && static_cast<unsigned char>(c) >= 32 && c != 127) bare += c;
  // Tested after the characters are dropped, because dropping can produce a special name: ". ."
  // without its space is "..".
  if (bare.empty() || bare == "." || bare == ".." || bare[0] == '-') return "";
  return "Users/" + bare + "/";
}

TReadMailModel::TReadMailModel(TReaderHost& host, TReaderUi& ui, TEditorOptions& opts)
    : host_(host), ui_(ui), opts_(opts) {}

// Saves nothing; SaveTagLists has to be called before the model goes away.
TReadMailModel::~TReadMailModel() = default;

// Prepares the user's directories first, since the filters, hold list, tag lists and read marks
// that follow are read from them. A directory that cannot be made ends the set-up with false; a
// hold list or read-mark library that does not open is remembered in a flag and does not.
bool TReadMailModel::Create() {
  creationFailed_ = false;
  // Cleared first, so when the user path cannot be made SaveTagLists finds no directory and
  // returns at once.
  userDir_.clear();
  holdDir_.clear();
  std::string dir = ReaderUserDir(opts_.UserNameText, AdminIniPath());
  // An empty directory is not handed to ForceDirs; it gets the fixed code 123 and so fails through
  // the same message.
  uint32_t err = dir.empty() ? 123 : ForceDirs(dir);
  if (err != 0) {
    ui_.Message(Printf("Error (%u) Creating UserPath: \r%s", err, dir.c_str()));
    creationFailed_ = true;
    return false;
  }
  userDir_ = dir;
  UserPath = dir;
  std::string hold = dir + "Hold/";
  err = ForceDirs(hold);
  if (err != 0) {
    ui_.Message(Printf("Error (%u) Creating Hold Path: \r%s", err, hold.c_str()));
    creationFailed_ = true;
    return false;
  }
  holdDir_ = hold;
  HeaderFilters.clear();
  // The filters of the administrator's file are read when the user's own file does not deliver the
  // section; the two lists are not merged here.
  if (!IniReadSectionList(userDir_ + editglob::kUserFileName, editglob::kFilterSection, HeaderFilters))
    IniReadSectionList(AdminIniPath(), editglob::kFilterSection, HeaderFilters);
  ShortStr<255> holdShort = Short(holdDir_);
  holdOpen_ = HoldInitList(&holdShort) == kHoldOk;
  bookmarks_.Clear();
  bookmarks_.LoadFromFile(userDir_ + "BOOKMARK.TAG");
  bookmarks_.GetError();  // a user without bookmarks has no file yet
  // The last entry of the loaded list serves as the last bookmark until AddBookmark sets another.
  if (bookmarks_.Count() > 0) lastBookmark_ = bookmarks_.GetItem(bookmarks_.Count() - 1).Rec();
  mustReplies_.Clear();
  mustReplies_.LoadFromFile(userDir_ + "MUSTREP.TAG");
  mustReplies_.GetError();
  ShortStr<255> userShort = Short(userDir_);
  marksOpen_ = kyInitMailRcvd(&userShort) != 0;
  return true;
}

// A file that cannot be written is shown to the operator and does not stop the ones after it, so
// one failure does not cost the other lists.
void TReadMailModel::SaveTagLists() {
  if (userDir_.empty()) return;
  auto save = [&](TTagList& list, const std::string& name) {
    std::string file = userDir_ + name;
    if (list.SaveToFile(file) != 0) ui_.Message(Printf("I/O Error (%d) Saving %s", list.GetError(), file.c_str()));
  };
  save(bookmarks_, "BOOKMARK.TAG");
  if (holdOpen_) {
    int32_t r = HoldSaveList();
    // Having no hold list is a normal outcome here and is not reported.
    if (r != kHoldOk && r != kHoldNoList)
      ui_.Message(Printf("I/O Error (%d) Saving %s", r, (holdDir_ + "holdmail.idx").c_str()));
  }
  save(mustReplies_, "MUSTREP.TAG");
  // Closed only when Create opened it.
  if (marksOpen_) kyMarkMailRcvdClose();
}

// ---- opening and display ----

void TReadMailModel::OpenConference() {
  int32_t n = opts_.LastConference;
  // When the conference cannot be described, the reader falls back to conference 0 and stores that
  // in the options, so the next opening starts there too.
  if (!host_.GetConfDesc(n, conf_)) {
    ui_.HostApiError("Can Not Join Conference # " + std::to_string(n));
    opts_.LastConference = n = 0;
    conf_ = TConfDesc{};
    host_.GetConfDesc(0, conf_);
  }
  // The descriptor carries the number it was opened under; ShowConferenceMessage stores it in the
  // same field.
  conf_.Unused4 = n;
  caption_ = "Conference " + std::to_string(n) + " : " + Field(conf_.Name);

  int32_t target = 0;
  bool found = false;
  int32_t lastRead = host_.GetUserLastRead(UserId(), n);
  TMsgHeader h{};
  // SearchMessageById finds the message at or after the pointer. With the pointer at id 40: if 40
  // is gone and 42 answers, 42 is shown; if 40 still exists, the step to the next message decides;
  // if 40 is the last one, nothing is found and the fallback below applies.
  if (host_.SearchMessageById(n, lastRead, h) && h.MessageNumber != 0) {
    // The message at or after the pointer: when the pointer's own message was
    // deleted, the one after it is the first unread.
    if (h.MessageId != lastRead) {
      target = h.MessageNumber;
      found = true;
    } else if (host_.GetNextMessage(h)) {
      target = h.MessageNumber;
      found = true;
    }
  }
  if (!found) {
    // Without a message after the pointer, start at the highest number and step back until the
    // host finds one. The test for target > 0 ends the loop at once in an empty conference.
    target = host_.GetHighMessageNumber(n);
    int32_t id = host_.GetMsgIdFromNumber(n, target);
    TMsgHeader s{};
    while (target > 0 && !host_.SearchMessageById(n, id, s)) {
      TMsgHeader step = Locator(n, id);
      if (!host_.GetPrevMessage(step)) break;
      id = step.MessageId;
      target = step.MessageNumber;
    }
  }
  int32_t high = host_.GetHighMessageNumber(n);
  if (high < target) target = high;
  if (RetrieveQoMessage(target)) {
    // Restarts the highest-read mark from this message, so a mark from another conference is not
    // carried over.
    highest_ = cur_;
    DisplayMessage();
  } else {
    // Nothing to display: the first message of the conference can still be written.
    menus_.New = CanPostInConference(n);
  }
}

void TReadMailModel::EnableNavigation(bool on) { menus_.Next = menus_.Prev = menus_.Reply = menus_.List = on; }

// Loads a message into cur_ without drawing it; on true the caller follows with DisplayMessage.
// When the number has no id, cur_ is emptied and the display cleared. When the id exists but the
// header cannot be read, cur_ keeps the earlier message.
bool TReadMailModel::RetrieveQoMessage(int32_t number) {
  int32_t conf = ConferenceNumber();
  int32_t id = number >= 1 ? host_.GetMsgIdFromNumber(conf, number) : 0;
  EnableNavigation(id != 0);
  if (id == 0) {
    // Nothing is on display: no step or command may start from the message
    // shown before (another conference's, or one just deleted).
    cur_ = Locator(conf, 0);
    ClearMessageHeader();
    return false;
  }
  TMsgHeader h{};
  if (!host_.GetMessageById(conf, id, h)) {
    ui_.HostApiError("Error in RetrieveQoMessage\rConf# " + std::to_string(conf) + " id# " + std::to_string(id));
    return false;
  }
  cur_ = h;
  std::string subject = StripReplyPrefix(StrUpCase(Field(h.Subject)));
  // A search key lives as long as the loaded message still matches it, by the same rule as
  // SearchSameField: the subject has to contain it, a name has to equal it. With the key "HELLO",
  // a subject "Re: Hello again" keeps it and "Lunch" clears it.
  if (!keys_[kSameSubject].empty() && subject.find(keys_[kSameSubject]) == std::string::npos)
    keys_[kSameSubject].clear();
  if (!keys_[kSameFrom].empty() && StrUpCase(Field(h.From.Name)) != keys_[kSameFrom]) keys_[kSameFrom].clear();
  if (!keys_[kSameTo].empty() && StrUpCase(Field(h.To.Name)) != keys_[kSameTo]) keys_[kSameTo].clear();
  return true;
}

// Clears what is shown, not cur_, which the caller has to empty itself. The New command is left
// alone, because a first message can be written where there is none to read.
void TReadMailModel::ClearMessageHeader() {
  header_ = TReaderHeader{};
  menus_.SaveAttachment = menus_.Attach = menus_.UserInformation = menus_.EditMessage = menus_.KillMessage = false;
  attachVisible_ = false;
  directVisible_ = false;
  panels_.fill("");
  text_.Lines.clear();
}

std::string TReadMailModel::DisplayName(const std::string& name, const THostFtnAddr& a) const {
  // Depends on text_.Netmail, so DisplayMessage has to set that before it builds the names. For
  // netmail the result looks like "Name (1:2/3)".
  if (!text_.Netmail) return name;
  return name + " (" + Cut(AddrToStr(FtnOf(a)), 50) + ")";
}

// Works from cur_ and rebuilds menus, panels, header and text in that order. The read pointer and
// the received mark come last, so a message whose text could not be read leaves early and does not
// move them.
void TReadMailModel::DisplayMessage() {
  const int32_t conf = ConferenceNumber();
  const int32_t user = UserId();
  text_ = TReaderText{};
  SetActivityText("Reading Mail. Conf# " + std::to_string(conf));
  caption_ = "Conference #" + std::to_string(cur_.Conference) + " : " + Field(conf_.Name);
  text_.Netmail = conf_.MailType == 3;
  text_.Internet = conf_.MailType >= 4 && conf_.MailType <= 7;

  const bool hasId = cur_.MessageId != 0;
  const bool author = cur_.From.UserId == user;
  menus_.SaveAttachment = cur_.Attachment[0] != '\0';
  menus_.ViewInternetHeaders = !opts_.InetFilterOn;
  menus_.ViewFidoKludges = opts_.ShowKludges;
  menus_.UserInformation = opts_.Sysop && hasId;
  menus_.EditMessage = hasId && (opts_.EditAny || author);
  // Deleting is open to the addressee as well as the author, unlike editing; DeleteCurrentMessage
  // applies the same rule again before it acts.
  menus_.KillMessage = hasId && (opts_.EditAny || cur_.To.UserId == user || author);
  menus_.New = CanPostInConference(conf);
  menus_.Reply = menus_.New;

  const std::string toName = Cut(StrTrimBoth(Field(cur_.To.Name)), 80);
  const std::string fromName = Cut(StrTrimBoth(Field(cur_.From.Name)), 80);
  const std::string subject = Cut(StrTrimBoth(Field(cur_.Subject)), 80);

  panels_.fill("");
  if (opts_.SnoopMode) panels_[SP_SNOOP] = "SNOOP";

  TagRecord key{cur_.Conference, cur_.MessageId, 0};
  int index = -1;
  bool marked = bookmarks_.Find(key, index);
  menus_.RemoveBookmark = marked;
  menus_.AddBookmark = !marked;
  menus_.GotoLastBookmark = lastBookmark_.MessageId != 0;
  menus_.GotoBookmarks = bookmarks_.Count() > 0;
  menus_.ReadMustReply = mustReplies_.Count() > 0;
  menus_.EditHeld = holdOpen_ && HoldCountList() > 0;
  mustReply_ = mustReplies_.Find(key, index);
  if (marked) panels_[SP_BOOKMARK] = "BM";
  if (mustReply_) panels_[SP_MUSTREPLY] = "MR";
  // One call both records the message as read and answers whether "NM" is shown, so asking again
  // for the same message is not a harmless query.
  if (marksOpen_ && kyMarkMailRcvdAdd(cur_.Conference, cur_.MessageId)) panels_[SP_NEWMAIL] = "NM";

  header_ = TReaderHeader{};
  // The addressee is recognised by name here, without regard to case, while MarkReceived goes by
  // user id. This block follows the "NM" line because "DM" uses the same panel and has to win.
  if (StrUpCase(toName) == StrUpCase(opts_.UserNameText)) {
    header_.ToUser = true;
    if (cur_.Received == 0) {
      ui_.Beep();
      panels_[SP_NEWMAIL] = "DM";
    }
  }
  attachVisible_ = menus_.SaveAttachment;
  menus_.Attach = menus_.SaveAttachment;
  attachCaption_ = "&Attach";
  if (attachVisible_) panels_[SP_ATTACH] = Field(cur_.Attachment);

  header_.ToWhom = DisplayName(toName, cur_.FtnDest);
  header_.FromWhom = DisplayName(fromName, cur_.FtnOrig);
  header_.Subject = subject;
  // A date format that cannot be used is replaced in the options themselves, so later messages do
  // not fail on it again.
  if (!FormatFileTimeChecked(opts_.DateFormat, cur_.MessageTime, header_.Date)) {
    opts_.DateFormat = kDefaultDateFormat;
    header_.Date = FormatFileTime(opts_.DateFormat, cur_.MessageTime);
  }
  header_.MsgNum = std::to_string(cur_.MessageNumber) + " of " + std::to_string(host_.GetHighMessageNumber(conf));
  if (cur_.Reference >= 1) header_.RefNum = "Ref: " + std::to_string(host_.GetMsgNumberFromId(conf, cur_.Reference));
  TMsgHeader up{};
  // The way back up is kept only while the remembered message refers to this one. Following the
  // reference of message 50 to message 40 sets upRef_ to 50; on 40 the check succeeds and "Up:"
  // appears, and on an unrelated message upRef_ is cleared.
  if (upRef_ >= 1 && host_.GetMessageById(conf, upRef_, up) && up.Reference == cur_.MessageId)
    header_.UpRefNum = "Up: " + std::to_string(up.MessageNumber);
  else
    upRef_ = 0;
  panels_[SP_INFO] = MessageFlagWords(cur_, false);

  std::string body;
  try {
    // A negative size is raised to 0 first, since the conversion to unsigned would turn it into a
    // huge buffer request.
    if (!host_.GetText(HostMessagePath(uint32_t(conf), uint32_t(cur_.MessageId)), uint32_t(std::max(cur_.MsgSize, 0)),
                       body)) {
      ui_.HostApiError(Printf("Error in DisplayMessage:GetText\rReading Conf %d Msg# %d\rRecommend Running QORepair",
                              conf, cur_.MessageNumber));
      return;
    }
  } catch (const std::exception&) {
    ui_.Message(Printf("Exception Error: DisplayMessate:GetText\rReading Conf %d Msg# %d\rRecommend Running QORepair",
                       conf, cur_.MessageNumber));
    return;
  }
  TMsgTextOptions o;
  o.Internet = text_.Internet;
  o.ShowKludges = opts_.ShowKludges;
  o.InetFilterOn = opts_.InetFilterOn;
  o.MsgPanel = opts_.MsgPanel;
  o.HasAttachment = menus_.SaveAttachment;
  o.HeaderFilters = HeaderFilters;
  o.DateText = header_.Date;
  o.FromText = header_.FromWhom;
  o.ToText = header_.ToWhom;
  o.SubjectText = header_.Subject;
  // The header strings go in already formatted, so the prepared text can show the same names and
  // date as the header fields.
  TPreparedText t = PrepareMessageText(SplitMessageLines(body), o);
  text_.Lines = std::move(t.Lines);
  text_.MsgId = t.Kludges.MsgId;
  text_.Reply = t.Kludges.Reply;
  text_.Voice = t.Kludges.Voice;
  text_.InetTo = t.Inet.To;
  text_.InetFrom = t.Inet.From;
  text_.InetReplyTo = t.Inet.ReplyTo;
  text_.InetMessageId = t.Inet.MessageId;
  text_.HeaderEnd = t.HeaderEnd;
  text_.VoiceFound = t.Voice;
  if (t.Voice) {
    attachCaption_ = "&Voice";
    panels_[SP_ATTACH] = Field(cur_.Attachment);
  }
  UpdateReadPointers();
  MarkReceived();
  // Runs after MarkReceived, so a message that has just been marked as received no longer counts
  // as unread direct mail.
  directVisible_ = FindUnreadDirectMail(true) != 0;
}

// Keeps the highest message seen in this conference and reports a pointer to the host. After
// reading 10 and going back to 7, FollowLast stores 7 and the other setting stores 10.
void TReadMailModel::UpdateReadPointers() {
  if (highest_.MessageId == 0 || highest_.MessageNumber == 0 || highest_.Conference != cur_.Conference ||
      highest_.MessageNumber < cur_.MessageNumber)
    highest_ = cur_;
  bool ok = opts_.FollowLast ? host_.SetUserLastRead(UserId(), ConferenceNumber(), cur_.MessageId)
                             : host_.SetUserLastRead(UserId(), highest_.Conference, highest_.MessageId);
  if (!ok) ui_.HostApiError("SetUserLastRead");
}

// Acts for the addressee alone, once per message, and not in snoop mode. The return receipt hangs
// on the same step, so a failed mark sends none.
void TReadMailModel::MarkReceived() {
  if (cur_.To.UserId != UserId() || opts_.SnoopMode || cur_.Received != 0) return;
  TMsgHeader h = cur_;
  if (!host_.MarkMessageRead(h)) {
    ui_.HostApiError("MarkMessageRead");
    return;
  }
  // Kept nonzero even when the host leaves the field at 0; otherwise showing this header again
  // would mark it and send the receipt a second time.
  cur_.Received = h.Received != 0 ? h.Received : 1;
  if (cur_.ReceiptRequested != 0) SendReturnReceipt(cur_);
}

// A node number below 1 skips the rights check. Otherwise bit 4 in the flags of the object named
// by the descriptor decides, and a conference that cannot be described refuses posting.
bool TReadMailModel::CanPostInConference(int32_t conference) {
  if (host_.GetNode() < 1) return true;
  TConfDesc d{};
  if (!host_.GetConfDesc(conference, d)) return false;
  return (host_.GetObjectFlags(d.Unused0) & 4) != 0;
}

// Follows LinkedId from the user's first unread entry and returns a message id, or 0 for none. The
// check-only form looks at the first linked message and stops, which keeps it cheap enough for
// each display. The full form returns the last unread one: for 20 unread, 25 received, 31 unread,
// it gives 31.
int32_t TReadMailModel::FindUnreadDirectMail(bool checkOnly) {
  const int32_t conf = ConferenceNumber();
  TMsgHeader first{}, h{};
  int32_t id = host_.GetUserFirstUnread(UserId(), conf);
  if (!host_.GetMessageById(conf, id, first) || !host_.GetMessageById(conf, first.LinkedId, h)) return 0;
  if (checkOnly) return h.Received == 0 ? h.MessageId : 0;
  int32_t result = 0;
  for (;;) {
    if (h.Received == 0) result = h.MessageId;
    int32_t link = h.LinkedId;
    // The chain only grows; a link back (or the end, 0) stops the walk.
    if (link <= h.MessageId) break;
    TMsgHeader next{};
    if (!host_.GetMessageById(conf, link, next)) break;
    h = next;
  }
  return result;
}

void TReadMailModel::SendReturnReceipt(const TMsgHeader& read) {
  TMsgHeader r{};
  r.Conference = read.Conference;
  std::strncpy(r.From.Name, kReturnReceiptFrom, sizeof r.From.Name);
  // The author of the message read becomes the addressee. ReceiptRequested stays 0 from the
  // initialisation, so a receipt does not ask for a receipt in turn.
  r.To = read.From;
  std::strncpy(r.Subject, kReturnReceiptSubject, sizeof r.Subject);
  r.Private = -1;
  r.Reference = read.MessageId;
  if (!host_.AddMessage(r, ReturnReceiptText(read, NowFileTime()))) ui_.HostApiError("Return Receipt");
}

// Exports the lines as prepared for display, so the display options also shape the file. The right
// to do so is the same as for editing: EditAny or being the author.
bool TReadMailModel::WriteMessageText(const std::string& fileName, bool withHeader, bool withKludges) {
  if (!(opts_.EditAny || cur_.From.UserId == UserId())) {
    ui_.Beep();
    ui_.Message("No Access to Edit Mail");
    return false;
  }
  TStringList out;
  if (withHeader) {
    const int32_t conf = ConferenceNumber();
    // The left column is padded to 50 so that the message number and the date in the line below
    // start at the same place.
    std::string l1 = StrPad(Printf("FORUM:   (%d) %s  ", conf, Field(conf_.Name).c_str()), 50) + "MSG#: " +
                     std::to_string(cur_.MessageNumber);
    if (cur_.Reference >= 1) l1 += " REF#: " + std::to_string(host_.GetMsgNumberFromId(conf, cur_.Reference));
    out.Add(StrTrimLead(l1));
    out.Add(StrPad("FROM:    " + DisplayName(Field(cur_.From.Name), cur_.FtnOrig), 50) + "DATE: " +
            FormatFileTime(kDefaultDateFormat, cur_.MessageTime));
    out.Add(StrTrimTrail(StrPad("TO:      " + DisplayName(Field(cur_.To.Name), cur_.FtnDest), 50) +
                         MessageFlagWords(cur_, true)));
    out.Add("SUBJECT: " + Field(cur_.Subject));
    if (cur_.Attachment[0] != '\0') out.Add("ATTACH: " + Field(cur_.Attachment));
    out.Add("");
  }
  for (const auto& line : text_.Lines) {
    // A line starting with Ctrl-A is a control line. It is written with "@" in place of that
    // character, or dropped when control lines are not wanted; its trailing blanks are kept,
    // unlike those of normal lines.
    if (!line.empty() && line[0] == '\x01') {
      if (withKludges) out.Add("@" + line.substr(1));
    } else {
      out.Add(StrTrimTrail(line));
    }
  }
  if (!out.SaveToFile(fileName)) {
    ui_.Message("I/O Error (" + std::to_string(plat::GetLastError()) + ") Saving " + fileName);
    return false;
  }
  return true;
}

// ---- moves ----

bool TReadMailModel::ShowNumber(int32_t number) {
  if (!RetrieveQoMessage(number)) return false;
  DisplayMessage();
  return true;
}

bool TReadMailModel::StepCopy(TMsgHeader& h, bool forward) {
  return forward ? host_.GetNextMessage(h) : host_.GetPrevMessage(h);
}

// Steps cur_ itself and puts the saved header back when there is no further message. Clearing the
// keys ends a running same-field search, so the next one starts from the message then on display.
void TReadMailModel::StepMessage(bool forward) {
  TMsgHeader saved = cur_;
  keys_.fill("");
  if (StepCopy(cur_, forward)) {
    DisplayMessage();
    return;
  }
  cur_ = saved;
  if (!PlaySoundEvent("NoMoreMail")) ui_.Beep();
}

// When the end message is not found, the search moves inwards: backwards from the last, forwards
// from the first.
void TReadMailModel::LastOrFirst(bool last) {
  const int32_t conf = ConferenceNumber();
  int32_t id = host_.GetMsgIdFromNumber(conf, last ? host_.GetHighMessageNumber(conf) : host_.GetLowMessageNumber(conf));
  if (id == 0) return;
  if (id == cur_.MessageId) {
    ui_.Beep();
    return;
  }
  TMsgHeader h{};
  while (!host_.SearchMessageById(conf, id, h)) {
    TMsgHeader step = Locator(conf, id);
    if (!StepCopy(step, !last)) return;
    id = step.MessageId;
  }
  ShowNumber(host_.GetMsgNumberFromId(conf, id));
}

bool TReadMailModel::MessageExists(int32_t conference, int32_t number) {
  int32_t id = host_.GetMsgIdFromNumber(conference, number);
  TMsgHeader h{};
  // The id is tested before the lookup, since 0 is the host's answer for a number without a
  // message.
  return id != 0 && host_.GetMessageById(conference, id, h);
}

void TReadMailModel::GotoMessage() {
  std::string text;
  // Cancelling, an empty answer and text that is not a number end the command without a message.
  if (!ui_.AskInput("Goto Conference Message", "Message Number: ", text) || text.empty()) return;
  int32_t number = WholeNumber(text);
  if (number == -1) return;
  const int32_t conf = ConferenceNumber();
  TMsgHeader h{};
  // Checked before ShowNumber, because loading a number without an id would clear the message now
  // on display.
  if (!host_.GetMessageById(conf, host_.GetMsgIdFromNumber(conf, number), h)) {
    ui_.Message(Printf("Message #%d does not exist", number));
    return;
  }
  ShowNumber(number);
}

void TReadMailModel::GotoReference() {
  if (cur_.Reference < 1) {
    ui_.Beep();
    return;
  }
  const int32_t conf = ConferenceNumber();
  // Remembered before the jump: DisplayMessage compares it with the message reached and offers the
  // way back.
  upRef_ = cur_.MessageId;
  int32_t number = host_.GetMsgNumberFromId(conf, cur_.Reference);
  if (!MessageExists(conf, number)) {
    ui_.Message("Reference Message does not exist");
    return;
  }
  ShowNumber(number);
}

void TReadMailModel::GotoUpReference() {
  if (upRef_ < 1) {
    ui_.Beep();
    return;
  }
  const int32_t conf = ConferenceNumber();
  int32_t number = host_.GetMsgNumberFromId(conf, upRef_);
  if (!MessageExists(conf, number)) {
    ui_.Message("Up Reference Message does not exist");
    return;
  }
  ShowNumber(number);
}

// Opening the conference again lands on the message after the host's last-read pointer, or near
// the end when there is none after it.
void TReadMailModel::GotoHighestRead() { OpenConference(); }

void TReadMailModel::SearchSameField(int kind, bool forward, const std::string& text) {
  // The kind is also the index into keys_, so values outside the three fields are refused first.
  if (kind < kSameTo || kind > kSameSubject) return;
  std::string key = StrUpCase(text);
  if (kind == kSameSubject) key = StripReplyPrefix(key);
  // A key left from an earlier search wins over the new text. After searching "HELLO" and landing
  // on "HELLO AGAIN", the next search still looks for "HELLO" and does not narrow to the longer
  // subject.
  if (!keys_[size_t(kind)].empty()) key = keys_[size_t(kind)];
  keys_[size_t(kind)] = key;
  ui_.WaitCursor(true);
  TMsgHeader h = cur_;
  for (;;) {
    if (!StepCopy(h, forward)) {
      ui_.Beep();
      ui_.WaitCursor(false);
      return;
    }
    bool match = false;
    if (kind == kSameTo) match = StrUpCase(Field(h.To.Name)) == key;
    if (kind == kSameFrom) match = StrUpCase(Field(h.From.Name)) == key;
    if (kind == kSameSubject) match = StripReplyPrefix(StrUpCase(Field(h.Subject))).find(key) != std::string::npos;
    if (match) break;
  }
  ui_.WaitCursor(false);
  ShowNumber(h.MessageNumber);
}

void TReadMailModel::SameFieldClick(int kind, bool leftButton, bool rightButton) {
  // Exactly one button has to be down: the right one searches forward, the left one backward.
  if (leftButton == rightButton) return;
  std::string text = kind == kSameFrom ? Field(cur_.From.Name) : kind == kSameTo ? Field(cur_.To.Name) : Field(cur_.Subject);
  SearchSameField(kind, rightButton, StrTrimBoth(text));
}

// Reads message bodies one by one until the key appears, with case respected. A body that cannot
// be read is passed over. The empty key is refused because it would match the first body read.
bool TReadMailModel::FindThreadText(bool forward, const std::string& key) {
  if (key.empty()) return false;
  ui_.WaitCursor(true);
  TMsgHeader h = cur_;
  try {
    while (StepCopy(h, forward)) {
      std::string body;
      if (host_.GetText(HostMessagePath(uint32_t(h.Conference), uint32_t(h.MessageId)), uint32_t(std::max(h.MsgSize, 0)),
                        body) &&
          body.find(key) != std::string::npos) {
        ui_.WaitCursor(false);
        ShowNumber(h.MessageNumber);
        return true;
      }
    }
  } catch (const std::exception& e) {
    ui_.WaitCursor(false);
    ui_.Message(Printf("FindThreadText: Exception, conf %d Msg# %d: ", ConferenceNumber(), cur_.MessageNumber) +
                e.what());
    return false;
  }
  ui_.WaitCursor(false);
  return false;
}

void TReadMailModel::NextReplyThread() {
  // The first 7 characters are the Ctrl-A and "MSGID:", so "^AMSGID: 1:2/3 abcd" gives the key
  // "1:2/3 abcd". A reply repeats that id in its own text, which is why the search goes forward.
  std::string key = text_.Internet ? text_.InetMessageId
                                   : StrTrimBoth(text_.MsgId.size() > 7 ? text_.MsgId.substr(7) : std::string());
  if (!FindThreadText(true, key)) ui_.Beep();
}

void TReadMailModel::PrevReplyThread() {
  // An Internet message keeps no reference header, so it has no key.
  std::string key = text_.Internet ? std::string()
                                   : StrTrimBoth(text_.Reply.size() > 7 ? text_.Reply.substr(7) : std::string());
  // The original came earlier and carries the id in its own control line, so this search goes
  // backward.
  if (!FindThreadText(false, key)) ui_.Beep();
}

void TReadMailModel::DirectMail() {
  int32_t id = FindUnreadDirectMail(false);
  if (id != 0) ShowNumber(host_.GetMsgNumberFromId(ConferenceNumber(), id));
}

bool TReadMailModel::DeleteCurrentMessage() {
  const int32_t user = UserId();
  if (cur_.MessageId == 0) {
    ui_.Beep();
    return false;
  }
  if (!(opts_.EditAny || cur_.To.UserId == user || cur_.From.UserId == user)) {
    ui_.Beep();
    ui_.Message("No Access to Delete Mail");
    return false;
  }
  // The message to show next is settled while the current one still exists to step from. The
  // following one is preferred; at the end the previous one is used and the read pointer moves
  // back to it; with neither, number 0 makes RetrieveQoMessage clear the display.
  TMsgHeader neighbour = cur_;
  if (!host_.GetNextMessage(neighbour)) {
    neighbour = cur_;
    if (host_.GetPrevMessage(neighbour))
      host_.SetUserLastRead(user, ConferenceNumber(), neighbour.MessageId);
    else
      neighbour = TMsgHeader{};
  }
  TMsgHeader victim = cur_;
  if (!host_.DeleteMessage(victim)) {
    ui_.HostApiError("DeleteMessage");
    return false;
  }
  // The deleted message cannot stay the highest read: the pointer would name a
  // message that no longer exists.
  if (highest_.MessageId == cur_.MessageId && highest_.Conference == cur_.Conference) highest_ = TMsgHeader{};
  return RetrieveQoMessage(neighbour.MessageNumber);
}

void TReadMailModel::KillMessage(bool ask) {
  if (ask && !ui_.AskYesNo("Delete Current Message?")) return;
  // False also covers a deletion that left nothing to show, and then there is nothing to draw.
  if (DeleteCurrentMessage()) DisplayMessage();
}

// The conference is switched only after its descriptor and the message have both been found, so a
// missing target leaves the current conference and display untouched. An empty confError keeps a
// missing conference silent.
TReadMailModel::TShown TReadMailModel::ShowConferenceMessage(int32_t conference, int32_t id,
                                                             const std::string& confError) {
  TConfDesc d{};
  if (!host_.GetConfDesc(conference, d)) {
    if (!confError.empty()) ui_.HostApiError(confError);
    return TShown::NoConference;
  }
  // The host finds the message at or after the id: another one means it is gone.
  TMsgHeader h{};
  if (!host_.SearchMessageById(conference, id, h) || h.MessageId != id) return TShown::NoMessage;
  conf_ = d;
  conf_.Unused4 = conference;
  opts_.LastConference = conference;
  if (!RetrieveQoMessage(h.MessageNumber)) return TShown::NoMessage;
  DisplayMessage();
  return TShown::Shown;
}

// ---- activity ----

void TReadMailModel::SetActivityText(const std::string& text) {
  // Unchanged text is not sent to the host again. The copy in activity_ lets RestoreActivityText
  // send it once more when needed.
  if (text == activity_) return;
  activity_ = text;
  RestoreActivityText();
}

void TReadMailModel::RestoreActivityText() {
  if (host_.GetNode() >= 1) host_.SetNodeActivity(activity_);
}

// Returns true only when the sound was played, so StepMessage can beep instead in the other cases.
bool TReadMailModel::PlaySoundEvent(const std::string& name) {
  if (!opts_.UseSoundEvents) return false;
  std::lock_guard lock(SettingsLock);
  std::filesystem::path p(name);
  std::string dir = p.parent_path().string();
  // Defaults are filled in for a bare name: "NoMoreMail" becomes "MME/NoMoreMail.WAV", while a
  // directory or extension in the name is kept.
  dir = dir.empty() ? std::string("MME/") : AddBackSlash(dir);
  std::string file = p.filename().string();
  if (!p.has_extension()) file += ".WAV";
  std::string full = dir + file;
  std::error_code ec;
  // The error code form does not throw; a path that cannot be checked counts as missing.
  if (!std::filesystem::exists(full, ec)) return false;
  return PlayWaveFile(full) == 0;
}
