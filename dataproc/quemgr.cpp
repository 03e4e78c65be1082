/*
 * Turns the four queue files into rows of text for the queue manager's grid and carries out
 * commands on single entries. FillQuePage gives a row its cells plus the file position and
 * identity of its entry. A later command opens the file anew, and LockAndRead checks that the same
 * entry still lies at that position; the command then changes the raw bytes, and WriteBack stores
 * them and refreshes the row. The file stays locked from check to write, so no lock is held
 * between commands and a page may be out of date, which is answered with Changed.
 */
#include "dataproc/quemgr.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "common/datelib.h"
#include "common/fiolib.h"
#include "common/fnamelib.h"
#include "common/ftnaddr.h"
#include "common/kzfuncs.h"
#include "common/qscanlib.h"
#include "engine/netlib.h"
#include "ftn/kzquelib.h"
#include "platform/files.h"
#include "platform/lasterror.h"

namespace {

constexpr uint32_t kOutSent = 2048;  // "Sent" of the outbound flag word

// The queue file of KIND in SysDir, opened and locked; closed with the object.
class QueLock {
 public:
  // Closing here releases the lock on every return path of a command, early failures included.
  // IsOpen is asked because Open may have failed.
  ~QueLock() {
    if (f_.IsOpen()) CloseLockedFile(f_, true);
  }
  uint16_t Open(const std::string& path) { return OpenLockedFile(f_, path, true, false); }
  plat::File& file() { return f_; }

 private:
  plat::File f_;
};

std::string QuePath(int kind, const std::string& sysDir) { return JoinPath(sysDir, QueFileNameOf(kind)); }

// 5 and 33 are the system's codes for access denied and a lock violation, which here mean that
// another program has the file. 2 is file not found and gives no text: to FillQuePage a queue
// without a file is simply empty, while LockAndRead puts its own message in place.
std::string OpenErrorText(int kind, const std::string& path, uint16_t rc) {
  if (rc == 5 || rc == 33) return std::string(QueTitle(kind)) + " is busy. Please try again later";
  if (rc == 2) return "";
  return std::string(QueTitle(kind)) + "\rFILE I/O ERROR : " + std::to_string(rc) + "\rReading: " + path;
}

std::string ChangedText(int kind) {
  return std::string(QueTitle(kind)) + " changed by another program. The list was refreshed.";
}

std::string AddrCell(const TFtnAddr& a) {
  std::string s = AddrToStr(a);
  return s.empty() ? "BAD ADDRESS" : s;
}

// The result is a byte image, good only for comparing with another image of the same type; it is
// not meant to be shown.
template <class T>
std::string Bytes(const T& v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof(v));
}

// The status is the first four bytes in the records of all four kinds, and SetStatus writes to the
// same place. memcpy is used because an entry inside a read block need not be aligned.
int32_t StatusOf(const void* raw) {
  int32_t v;
  std::memcpy(&v, raw, 4);
  return v;
}

// The offset of the flag word depends on the kind: 4 for polls, 8 for netmail, 29 for bundles and
// 12 for tics. These numbers must follow the record structs; a field added ahead of the flags
// moves them. Offset 29 is not a multiple of four, so the word cannot be read through an int
// pointer.
int32_t FlagsOf(int kind, const void* raw) {
  int32_t v = 0;
  size_t at = 4;
  if (kind == kQueNet) at = 8;
  if (kind == kQueEcho) at = 29;
  if (kind == kQueTic) at = 12;
  std::memcpy(&v, static_cast<const char*>(raw) + at, 4);
  return v;
}

void SetStatus(void* raw, int32_t status) { std::memcpy(raw, &status, 4); }

// Locks the file, reads the entry at Obj.Pos and checks that it is still Obj's;
// on a match RAW holds it and Result stays None.
TQueCmdResult LockAndRead(int kind, const std::string& sysDir, const TGridObjectRec& obj, QueLock& lock,
                          std::vector<char>& raw) {
  // The caller owns the lock and keeps it after the return, so nobody can move the entry between
  // this check and the write. With a result other than None the caller must stop and pass it on,
  // since raw then holds nothing it may write back.
  TQueCmdResult r;
  std::string path = QuePath(kind, sysDir);
  uint16_t rc = lock.Open(path);
  if (rc != 0) {
    r.Result = TQueCmd::Failed;
    r.Message = OpenErrorText(kind, path, rc);
    if (r.Message.empty()) r.Message = std::string(QueTitle(kind)) + ": " + path + " no longer exists";
    return r;
  }
  raw.assign(QueRecSize(kind), 0);
  size_t got = 0;
  // A negative position is caught first, as the cast would turn it into a huge offset. A short
  // read means the file now ends before or within the entry, and a different identity means that
  // another entry has taken the place.
  if (obj.Pos < 0 || lock.file().ReadAt(static_cast<uint64_t>(obj.Pos), raw.data(), raw.size(), &got) != 0 ||
      got != raw.size() || QueIdentity(kind, raw.data()) != obj.Identity) {
    // The entry moved or went away (a pack) since the page was filled.
    r.Result = TQueCmd::Changed;
    r.Message = ChangedText(kind);
  }
  return r;
}

// Expects the lock and the position that LockAndRead has just confirmed, and writes the whole
// entry. The row object is changed only after the write succeeded, so after an error it still
// describes what was shown before.
TQueCmdResult WriteBack(int kind, const std::string& sysDir, QueLock& lock, TGridObjectRec& obj,
                        const std::vector<char>& raw) {
  TQueCmdResult r;
  uint32_t rc = lock.file().WriteAt(static_cast<uint64_t>(obj.Pos), raw.data(), raw.size());
  if (rc != 0) {
    r.Result = TQueCmd::Failed;
    r.Message = std::string(QueTitle(kind)) + "\rFILE I/O ERROR : " + std::to_string(rc) +
                "\rWriting: " + QuePath(kind, sysDir);
    return r;
  }
  obj.Status = StatusOf(raw.data());
  obj.Flags = FlagsOf(kind, raw.data());
  // An edit may change what identifies the entry: the row follows it.
  obj.Identity = QueIdentity(kind, raw.data());
  r.Result = TQueCmd::Written;
  r.Cells = QueRowTexts(kind, raw.data());
  r.Pending = QueRowPending(kind, raw.data());
  return r;
}

}  // namespace

// A kind outside the four throws, here and in the other lookups by kind, so a new queue has to be
// added to each of these switches.
const char* QueTitle(int kind) {
  switch (kind) {
    case kQuePoll: return "Poll Queue";
    case kQueNet: return "Netmail Queue";
    case kQueEcho: return "Echo Bundle Queue";
    case kQueTic: return "Tic Queue";
  }
  throw std::invalid_argument("no queue of kind " + std::to_string(kind));
}

const char* QueFileNameOf(int kind) {
  switch (kind) {
    case kQuePoll: return kPollQueueFile;
    case kQueNet: return kNetQueueFile;
    case kQueEcho: return kMailQueueFile;
    case kQueTic: return kFatQueueFile;
  }
  throw std::invalid_argument("no queue of kind " + std::to_string(kind));
}

// The structs are the file format: entry n, counted from zero, starts at n times this size.
// Changing the size of a struct would make existing queue files unreadable.
size_t QueRecSize(int kind) {
  switch (kind) {
    case kQuePoll: return sizeof(TPollQueRec);
    case kQueNet: return sizeof(TNetQueRec);
    case kQueEcho: return sizeof(TMailQueRec);
    case kQueTic: return sizeof(TFatQueRec);
  }
  throw std::invalid_argument("no queue of kind " + std::to_string(kind));
}

// The order of the columns must match the cells of the row text function of the same kind, for
// instance six for polls and five for bundles. The lists are static, so the returned reference
// stays valid.
const std::vector<TQueColumn>& QueColumns(int kind) {
  // Dates are "dd mmm YY  HH:MMampm"; "May" holds the widest letters of the months.
  static const char* const kDate = "28 May 26  12:59pm";
  static const char* const kAddr = "2:2500/1234.12";
  static const std::vector<TQueColumn> poll = {{"Node", 35, {"16"}},
                                               {"Fido Address", 90, {kAddr, "BAD ADDRESS"}},
                                               {"Date Sent", 120, {kDate, "Pending", "Deleted"}},
                                               {"Tries", 35, {"999"}},
                                               {"Errs", 35, {"999"}},
                                               {"Status", 100, {"LOCKED, Sent, Priority"}}};
  static const std::vector<TQueColumn> net = {{"Msg#", 60, {"123456W"}},
                                              {"From", 85, {kAddr}},
                                              {"To", 85, {kAddr}},
                                              {"(Route)", 85, {kAddr}},
                                              {"Date Sent", 115, {kDate, "Message Deleted"}},
                                              {"Status", 100, {"Crash KillMsg Sent"}}};
  static const std::vector<TQueColumn> echo = {{"Fido Address", 90, {kAddr}},
                                               {"Bundle Name", 100, {"0000FFFF.SU0"}},
                                               {"Date Created", 115, {kDate, "Marked for Deletion"}},
                                               {"Date Sent", 115, {kDate}},
                                               {"Status", 100, {"Hold KillFile Sent"}}};
  static const std::vector<TQueColumn> tic = {{"APP", 30, {"KZE"}},
                                              {"Fido Address", 90, {kAddr}},
                                              {"Entry Date", 115, {kDate, "Marked for Deletion"}},
                                              {"Date Sent", 115, {kDate}},
                                              {"Status", 100, {"Hold KillFile Sent"}}};
  switch (kind) {
    case kQuePoll: return poll;
    case kQueNet: return net;
    case kQueEcho: return echo;
    case kQueTic: return tic;
  }
  throw std::invalid_argument("no queue of kind " + std::to_string(kind));
}

// The low 16 bits are the date and the high 16 the time. A stamp without a date counts as not set
// even if it carries a time: 0x60000000 gives an empty text.
std::string QueStampText(uint32_t stamp) {
  if ((stamp & 0xFFFF) == 0) return "";  // the date half
  return FormatStamp("dd mmm YY  HH:MMampm", stamp);
}

// Words are joined with their commas and only a last comma is dropped. Flags 35 (1 + 2 + 32) give
// "LOCKED, Sent, Priority"; flags 2 alone give " Sent" with its leading space.
std::string PollFlagText(int32_t flags) {
  std::string s;
  if (flags & 1) s += "LOCKED,";
  if (flags & 2) s += " Sent,";
  if (flags & 4) s += " BAD NODE,";
  if (flags & 8) s += " MAX TRIES,";
  if (flags & 16) s += " BAD PWD,";
  if (flags & 32) s += " Priority,";
  if (flags & 64) s += " (Ignore Cost)";
  if (!s.empty() && s.back() == ',') s.pop_back();
  return s;
}

// Once sent, a poll is no longer judged by its earlier errors. Otherwise one counter above its
// limit is enough: a single NoConnect, a second Failures or FailuresBH, a third TimeOut or the
// 21st Busy. One failure, two timeouts and 20 busy signals together still pass.
bool PollUnreliable(const TPollQueRec& rec) {
  if (rec.Flags & kPollSent) return false;
  return rec.FailuresBH > 1 || rec.TimeOut > 2 || rec.NoConnect > 0 || rec.Failures > 1 || rec.Busy > 20;
}

std::vector<std::string> PollRowTexts(const TPollQueRec& rec) {
  // The date of sending goes first, so a deleted poll that was sent shows its date and not
  // "Deleted".
  std::string sent = QueStampText(rec.SentAt);
  if (sent.empty()) sent = rec.Status == kQueDeleted ? "Deleted" : "Pending";
  // Busy is left out of the sum, although many busy signals can mark the poll unreliable.
  int errs = rec.NoConnect + rec.TimeOut + rec.Failures + rec.FailuresBH;
  return {std::to_string(rec.Line),
          AddrCell(rec.Addr),
          sent,
          std::to_string(rec.DialAttempts),
          std::to_string(errs),
          PollUnreliable(rec) ? "** UNRELIABLE POLL. UNABLE TO CONNECT **" : PollFlagText(rec.Flags)};
}

std::vector<std::string> NetRowTexts(const TNetQueRec& rec) {
  // The letter tells where the message lives: 123 in the host shows as "123W", as a file in the
  // netmail folder as "123F".
  std::string num = std::to_string(rec.MsgNum) + (rec.InHost ? "W" : "F");
  std::string sent = QueStampText(rec.SentDate);
  if (sent.empty() && rec.Status == kQueDeleted) sent = NetMsgKilled(rec) ? "Message Deleted" : "Removed";
  // The route goes through AddrToStr directly, so an entry without one gets an empty cell;
  // AddrCell would call it a bad address.
  return {num, AddrCell(rec.Orig), AddrCell(rec.Dest), AddrToStr(rec.RouteTo), sent, MailFlagsToStr(rec.Flags)};
}

std::vector<std::string> EchoRowTexts(const TMailQueRec& rec) {
  // Here the deletion mark replaces the creation date and the date sent stays visible, unlike in
  // the poll and netmail rows. Tic rows do the same.
  std::string created = rec.Status == kQueDeleted ? "Marked for Deletion" : QueStampText(rec.EntryDate);
  return {AddrCell(rec.Dest), rec.BundleName.str(), created, QueStampText(rec.SentDate), MailFlagsToStr(rec.Flags)};
}

std::vector<std::string> TicRowTexts(const TFatQueRec& rec) {
  std::string created = rec.Status == kQueDeleted ? "Marked for Deletion" : QueStampText(rec.EntryDate);
  return {rec.AppTag.str(), AddrCell(rec.Dest), created, QueStampText(rec.SentDate), MailFlagsToStr(rec.Flags)};
}

std::vector<std::string> QueRowTexts(int kind, const void* raw) {
  switch (kind) {
    case kQuePoll: {
      TPollQueRec r;
      std::memcpy(&r, raw, sizeof r);
      return PollRowTexts(r);
    }
    case kQueNet: {
      TNetQueRec r;
      std::memcpy(&r, raw, sizeof r);
      return NetRowTexts(r);
    }
    case kQueEcho: {
      TMailQueRec r;
      std::memcpy(&r, raw, sizeof r);
      return EchoRowTexts(r);
    }
    case kQueTic: {
      TFatQueRec r;
      std::memcpy(&r, raw, sizeof r);
      return TicRowTexts(r);
    }
  }
  throw std::invalid_argument("no queue of kind " + std::to_string(kind));
}

// Deleted entries do not count as pending, sent or not. Polls keep their sent bit in a flag set of
// their own, so the bit to test depends on the kind.
bool QueRowPending(int kind, const void* raw) {
  if (StatusOf(raw) == kQueDeleted) return false;
  uint32_t sent = kind == kQuePoll ? static_cast<uint32_t>(kPollSent) : kOutSent;
  return (static_cast<uint32_t>(FlagsOf(kind, raw)) & sent) == 0;
}

// Status and flags are left out on purpose: they change when the entry is toggled or sent, and the
// row must still recognise it then. The fields used here may change only through WriteBack, which
// gives the row its new identity.
std::string QueIdentity(int kind, const void* raw) {
  switch (kind) {
    case kQuePoll: {
      TPollQueRec r;
      std::memcpy(&r, raw, sizeof r);
      return Bytes(r.EntryId);
    }
    case kQueNet: {
      TNetQueRec r;
      std::memcpy(&r, raw, sizeof r);
      return Bytes(r.MsgNum) + Bytes(r.Dest) + Bytes(r.Orig);
    }
    case kQueEcho: {
      TMailQueRec r;
      std::memcpy(&r, raw, sizeof r);
      return Bytes(r.Dest) + Bytes(r.BundleName) + Bytes(r.EntryDate);
    }
    case kQueTic: {
      // The group alone is shared by every downlink's entry of one TIC.
      TFatQueRec r;
      std::memcpy(&r, raw, sizeof r);
      return Bytes(r.Group) + Bytes(r.Dest) + Bytes(r.EntryDate) + Bytes(r.Files) + Bytes(r.AppTag);
    }
  }
  throw std::invalid_argument("no queue of kind " + std::to_string(kind));
}

// nodeSpec narrows the bundle queue only; the other kinds ignore it. When the page comes back
// early, its Message holds the reason, or is empty if the queue file does not exist.
TQuePage FillQuePage(int kind, const std::string& sysDir, const std::string& nodeSpec) {
  TQuePage page;
  // A filter that is no address mask would show an empty queue as if it were one.
  if (kind == kQueEcho && !StrTrimBoth(nodeSpec).empty()) {
    if (std::string why = FtnAddrProblem(nodeSpec, TAddrForm::Mask); !why.empty()) {
      page.Message = std::move(why);
      return page;
    }
  }
  std::string path = QuePath(kind, sysDir);
  QueLock lock;
  uint16_t rc = lock.Open(path);
  if (rc != 0) {
    page.Message = OpenErrorText(kind, path, rc);
    return page;
  }
  const size_t size = QueRecSize(kind);
  uint64_t bytes = 0;
  if (lock.file().Size(&bytes) != 0) {
    page.Message = std::string(QueTitle(kind)) + "\rFILE I/O ERROR : " + std::to_string(plat::GetLastError()) +
                   "\rReading: " + path;
    return page;
  }
  // The division drops an incomplete entry at the end of the file. With entries of 100 bytes, a
  // file of 250 holds two.
  const uint64_t count = bytes / size;
  // The grid keeps at least one row, even for an empty queue.
  page.GridRows = count > 0 ? static_cast<int>(count) : 1;
  bool all = nodeSpec.empty() || nodeSpec == "*" || plat::NameEqualsNoCase(nodeSpec, "ALL") ||
             plat::NameEqualsNoCase(nodeSpec, "WORLD");
  // Read in blocks of whole entries; the lock holds every writer off meanwhile.
  const uint64_t perBlock = std::max<uint64_t>(1, 65536 / size);
  std::vector<char> data(static_cast<size_t>(perBlock * size));
  page.Rows.reserve(static_cast<size_t>(count));
  for (uint64_t first = 0; first < count; first += perBlock) {
    const uint64_t n = std::min(perBlock, count - first);
    size_t got = 0;
    if (lock.file().ReadAt(first * size, data.data(), static_cast<size_t>(n * size), &got) != 0) break;
    // The second condition keeps out an entry that the read delivered only in part.
    for (uint64_t k = 0; k < n && (k + 1) * size <= got; ++k) {
      const uint64_t i = first + k;
      const char* raw = data.data() + k * size;
      if (kind == kQueEcho && !all) {
        TMailQueRec r;
        std::memcpy(&r, raw, sizeof r);
        if (!AddrMaskMatch(AddrToStr(r.Dest), nodeSpec)) continue;
      }
      TQueRow row;
      // Row counts the rows shown, from 1, while Pos comes from the index in the file. If a filter
      // passes only the third entry, it becomes row 1 with a Pos of twice the entry size, and
      // commands still reach the right entry.
      row.Obj.Row = static_cast<int32_t>(page.Rows.size()) + 1;
      row.Obj.Pos = static_cast<int32_t>(i * size);
      row.Obj.Status = StatusOf(raw);
      row.Obj.Flags = FlagsOf(kind, raw);
      row.Obj.Identity = QueIdentity(kind, raw);
      row.Cells = QueRowTexts(kind, raw);
      row.Pending = QueRowPending(kind, raw);
      page.Rows.push_back(std::move(row));
    }
  }
  // For these two kinds the grid follows the rows collected; for bundles the filter may have left
  // fewer than the file holds.
  if (kind == kQueNet || kind == kQueEcho) page.GridRows = page.Rows.empty() ? 1 : static_cast<int>(page.Rows.size());
  return page;
}

// The new status is derived from the entry just read and not from the row, so if another program
// changed it in the meantime, its present state is what gets reversed.
TQueCmdResult ToggleQueEntry(int kind, const std::string& sysDir, TGridObjectRec& obj) {
  QueLock lock;
  std::vector<char> raw;
  TQueCmdResult r = LockAndRead(kind, sysDir, obj, lock, raw);
  if (r.Result != TQueCmd::None) return r;
  SetStatus(raw.data(), StatusOf(raw.data()) == kQueDeleted ? kQueLive : kQueDeleted);
  return WriteBack(kind, sysDir, lock, obj, raw);
}

TQueCmdResult ResetPollEntry(const std::string& sysDir, TGridObjectRec& obj) {
  QueLock lock;
  std::vector<char> raw;
  TQueCmdResult r = LockAndRead(kQuePoll, sysDir, obj, lock, raw);
  if (r.Result != TQueCmd::None) return r;
  TPollQueRec rec;
  std::memcpy(&rec, raw.data(), sizeof rec);
  rec.Status = kQueLive;
  // Takes away the bits that keep a poll from being tried or mark it as done; the other bits, such
  // as priority and ignored cost, stay as they were set.
  rec.Flags &= ~(kPollLocked | kPollSent | kPollBadNode | kPollMaxDials | kPollBadPwd);
  ResetPollQueRec(rec, false);
  std::memcpy(raw.data(), &rec, sizeof rec);
  return WriteBack(kQuePoll, sysDir, lock, obj, raw);
}

// The queue file stays locked from the check to the write, thus also while the hooks ask the
// operator or talk to the host. The message is killed first and the entry written afterwards; if
// the message could not be killed, the function returns before WriteBack and the file is
// unchanged.
TQueCmdResult DeleteNetmailEntry(const std::string& sysDir, TGridObjectRec& obj, const TNetDeleteHooks& hooks) {
  QueLock lock;
  std::vector<char> raw;
  TQueCmdResult r = LockAndRead(kQueNet, sysDir, obj, lock, raw);
  if (r.Result != TQueCmd::None) return r;
  TNetQueRec rec;
  std::memcpy(&rec, raw.data(), sizeof rec);
  std::string note;  // what the operator and the log are told after the write
  if (NetMsgKilled(rec)) {
    rec.Status = kQueDeleted;  // its message is gone: the entry cannot be revived
  } else {
    // A toggle, like ToggleQueEntry. The operator is asked about the message only on the way to
    // deleted; without the hook, or after a no, the entry alone is marked and can be revived
    // later.
    rec.Status = rec.Status == kQueDeleted ? kQueLive : kQueDeleted;
    if (rec.Status == kQueDeleted && hooks.AskKill && hooks.AskKill()) {
      if (rec.InHost) {
        // An entry that names no conference belongs to the configured netmail conference.
        const int32_t conference = rec.HasConference ? rec.Conference : hooks.NetmailConference;
        // The answer is preset to no context, so a missing hook ends in the last branch below, as
        // a refusal, and the entry stays.
        THostAnswer a{THostAnswer::kNoContext};
        if (hooks.KillHostMessage) a = hooks.KillHostMessage(conference, rec.MsgNum);
        const std::string msg = "Message " + std::to_string(rec.MsgNum) + " of conference " + std::to_string(conference);
        if (a.Done()) {
          SetNetMsgKilled(rec);
        } else if (a.NotFound()) {
          // Nothing left to send: the entry goes, and can be revived should the message be found.
          note = msg + " is not in the host: " + a.Text() + "\rThe entry was removed; no message was killed.";
        } else {
          // The message stays, so the entry must too: removed, the mail would never leave.
          r.Result = TQueCmd::Failed;
          r.Message = msg + " was not killed: the host answered " + a.Text() + "\rThe queue entry was left as it was.";
          r.LogLine = "! Queue Manager: " + msg + " was not killed: " + a.Text() + "; its queue entry was left";
          return r;
        }
      } else {
        // A folder that is not this user's own (planted, or another user's) is
        // not written: its file is not ours to delete, so the entry stays.
        if (const std::string why = NetmailDirWriteProblem(hooks.NetmailPath); !why.empty()) {
          const std::string msg = "Message " + std::to_string(rec.MsgNum) + ".MSG";
          r.Result = TQueCmd::Failed;
          r.Message = msg + " was not killed: " + why + "\rThe queue entry was left as it was.";
          r.LogLine = "! Queue Manager: " + msg + " was not killed: " + why + "; its queue entry was left";
          return r;
        }
        SetNetMsgKilled(rec);
        // The name is looked up without regard to case, so message 12 is found as 12.msg or
        // 12.MSG. A file that is no longer there is no error, as the aim is reached already.
        std::optional<std::string> name = plat::FindNameNoCase(hooks.NetmailPath, std::to_string(rec.MsgNum) + ".msg");
        if (name) DeleteRegularFile(JoinPath(hooks.NetmailPath, *name));
      }
    }
  }
  std::memcpy(raw.data(), &rec, sizeof rec);
  r = WriteBack(kQueNet, sysDir, lock, obj, raw);
  // The note says that the entry was removed, which is true only after a good write; if that
  // failed, r keeps the write error.
  if (r.Result == TQueCmd::Written && !note.empty()) {
    r.Message = note;
    r.LogLine = "! Queue Manager: " + note.substr(0, note.find('\r')) + "; its queue entry was removed";
  }
  return r;
}

// The editor works on a copy in memory with no lock held, and the file is opened a second time for
// the write. obj keeps the identity from before the edit, which is what the second check has to
// look for.
TQueCmdResult EditQueEntry(int kind, const std::string& sysDir, TGridObjectRec& obj,
                           const std::function<bool(void* rec)>& edit) {
  std::vector<char> raw;
  {
    // Read and let go: the mailer keeps taking polls while the editor is open.
    QueLock lock;
    TQueCmdResult r = LockAndRead(kind, sysDir, obj, lock, raw);
    if (r.Result != TQueCmd::None) return r;
  }
  std::vector<char> edited = raw;
  // On a cancel the result is the default None and nothing is written.
  if (!edit(edited.data())) return {};
  // A pack may have run while the dialog was open. Then another entry lies at the position, or
  // none, and the answer is Changed instead of overwriting it; the edit is dropped.
  QueLock lock;
  std::vector<char> now;
  TQueCmdResult r = LockAndRead(kind, sysDir, obj, lock, now);
  if (r.Result != TQueCmd::None) return r;
  return WriteBack(kind, sysDir, lock, obj, edited);
}

TQueCmdResult AddPollEntry(const std::string& sysDir, const std::function<bool(TPollQueRec& rec)>& edit,
                           TQueRow& row) {
  // Fields not set below start as zero. Priority and ignored cost are only a preset, which the
  // editor can take out again.
  TPollQueRec rec{};
  rec.Line = 0;
  rec.Flags = kPollPriority | kPollImmed;
  rec.QueuedAt = NowDosStamp();
  if (!edit(rec)) return {};
  TQueCmdResult r;
  std::string path = QuePath(kQuePoll, sysDir);
  plat::File f;
  uint16_t rc = OpenLockedFile(f, path, true, true);
  if (rc != 0) {
    r.Result = TQueCmd::Failed;
    r.Message = OpenErrorText(kQuePoll, path, rc);
    return r;
  }
  // The id is drawn from the open, locked file and the entry appended under the same lock, so no
  // other program can add an entry in between. The dialog is finished by then and holds nobody up.
  rec.EntryId = NewPollEntryId(f);
  uint64_t size = 0;
  uint32_t wrc = f.Size(&size);
  // A short tail left by a cut-off write is overwritten, so the entry lands whole.
  uint64_t at = size / sizeof(TPollQueRec) * sizeof(TPollQueRec);
  if (wrc == 0) wrc = f.WriteAt(at, &rec, sizeof rec);
  // Closed before the error is looked at, so a failed write does not leave the queue locked.
  CloseLockedFile(f, true);
  if (wrc != 0) {
    r.Result = TQueCmd::Failed;
    r.Message = std::string(QueTitle(kQuePoll)) + "\rFILE I/O ERROR : " + std::to_string(wrc) + "\rWriting: " + path;
    return r;
  }
  row.Obj.Pos = static_cast<int32_t>(at);
  // The row number follows from the place in the file. That agrees with the page, because the poll
  // queue is shown without a filter.
  row.Obj.Row = static_cast<int32_t>(at / sizeof(TPollQueRec)) + 1;
  row.Obj.Status = rec.Status;
  row.Obj.Flags = rec.Flags;
  row.Obj.Identity = QueIdentity(kQuePoll, &rec);
  row.Cells = PollRowTexts(rec);
  row.Pending = QueRowPending(kQuePoll, &rec);
  r.Result = TQueCmd::Written;
  r.Cells = row.Cells;
  r.Pending = row.Pending;
  return r;
}

// An empty text means that the pack succeeded. Netmail has no case here and throws like an unknown
// kind. Packing moves entries, so the positions in an older page no longer hold and the page has
// to be filled again.
std::string PackQueue(int kind, const std::string& echoOutPath) {
  int32_t n = 0;
  const char* word = "";
  switch (kind) {
    case kQuePoll:
      word = "POLL";
      n = PackPollQue("", false);
      break;
    case kQueEcho:
      word = "ECHO";
      n = PackMailQue(echoOutPath, "", true);
      break;
    case kQueTic:
      word = "TIC";
      n = PackFatQue("", true);
      break;
    default: throw std::invalid_argument("the queue of kind " + std::to_string(kind) + " is not packed");
  }
  std::string text;
  if (n != 0) {
    text = "Pack " + std::string(word) + " Que Error (" + std::to_string(n) + ")";
    QuePackErrorText(word, n, static_cast<int32_t>(plat::GetLastError()), text);
  }
  return text;
}
