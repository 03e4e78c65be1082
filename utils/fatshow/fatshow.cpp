// fatshow: the file-attach queue KZOBFAT.DAT from the command line: lists it,
// kills entries, packs away sent ones (deleting their files when asked to),
// appends attaches, and turns stored file-attach messages (*.MSG) into queue
// entries. Run in the installation root.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/cmdlib.h"
#include "common/crclib.h"
#include "common/dirlib.h"
#include "common/fiolib.h"
#include "common/ftnaddr.h"
#include "common/kzfuncs.h"
#include "common/strlib.h"
#include "engine/fidomsg.h"
#include "ftn/bundlib.h"
#include "ftn/kzquelib.h"
#include "platform/errors.h"
#include "utils/queview.h"

namespace {

// The flag of a message that arrived from elsewhere (not local).
constexpr uint32_t kImportedFlag = 8;

void Usage() {
  Say("Usage: FatShow [Command or NodeSpec]");
  Say();
  Say("Commands:");
  Say();
  Say("/KILL [nodespec]                -  Delete All records, or just those in spec");
  Say("/PACK [Nodespec]                -  remove records already sent (status-1)");
  Say("/ARCMAIL <path> [/KILL]         -  Convert *.MSG ArcMail to KZ attaches");
  Say("                                -  Optionally Kill *.MSG if processed");
  Say("/ADD <address> <flags> <files>  -  add file attachment(s) to queue");
  Say();
  Say("To use /ADD, you must provide all parameters, the flags are: ");
  Say();
  Say("  H-HOLD, I-IMMED, C-CRASH, D-DIRECT, K-KILLFILE, T-TRUNCATE");
  Say();
  Say("  FatShow /ADD 2:5020/1 CK /var/kz/files/nodediff.a12");
}

std::string QueuePath() { return SystemDir() + kFatQueueFile; }

// lstat does not follow links, so a symbolic link is refused even when it points to an ordinary
// file.
bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool QueueThere() {
  struct stat st;
  return ::lstat(QueuePath().c_str(), &st) == 0;
}

// Turns the packer's result into an exit code. A queue that does not exist has nothing to pack and
// counts as done; when the packer reports no queue file although the name is there, the error is
// shown and kViewNoFile returned.
int PackResult(int32_t code) {
  if (code == kPackOk) return kViewDone;
  if (code == kPackNoQueueFile && !QueueThere()) return kViewDone;
  std::string text;
  QuePackErrorText(kFatQueueFile, code, code, text);
  Say(text);
  return code == kPackNoQueueFile ? kViewNoFile : kViewFailed;
}

// Prints the entries that match the spec. An entry that cannot be read is reported and the walk
// goes on, but the exit code then tells of the failure.
int List(const std::string& spec) {
  plat::File f;
  if (int rc = kViewDone; !OpenViewerQueue(f, QueuePath(), rc)) return rc;
  Say("             Created      Sent   ");
  Say("St Tsk Flag Date/Time   Date/Time   Address ");
  Say(std::string(67, '-'));
  bool failed = false;
  ForEachQueEntry<TFatQueRec>(
      f,
      [&](uint64_t, TFatQueRec& r) {
        if (!SpecMatches(spec, r.Dest)) return true;
        std::string s = NumIn(r.Status, 2) + NumIn(r.Line, 4) + RightIn(HexText(r.Flags, 4), 5) + " ";
        s += ShortStampText(r.EntryDate) + "  ";
        // A SentDate of 0 stands for not sent yet and prints as dashes.
        s += r.SentDate == 0 ? std::string(10, '-') : ShortStampText(r.SentDate);
        s += "  " + LeftIn(AddrToStr(r.Dest), 20) + "  " + FatFlagText(r.Flags) + "  ";
        s += HexText(static_cast<uint32_t>(r.Group), 8) + " ";
        Say(s);
        std::string list = r.Files.str();
        // The word cutter shortens its argument, so the loop works on a copy of the file list and
        // ends when no word is left.
        for (std::string w = StrCutWord(list, 255); !w.empty(); w = StrCutWord(list, 255)) Say("   - " + w);
        return true;
      },
      [&](uint64_t, uint32_t code) {
        Say("i/o error : " + std::to_string(code));
        failed = true;
        return true;
      });
  CloseLockedFile(f, true);
  return failed ? kViewFailed : kViewDone;
}

// Shares PackFatQue and PackResult with Pack; KillSpec is what makes this the killing run, while
// Pack sets DropIncomplete instead.
int Kill(const std::string& spec) {
  TFatPackOptions opt;
  opt.KillSpec = true;
  opt.AddrSpec = spec;
  opt.Deleted = [](const TFatQueRec& r, const std::string& path) {
    Say(AddrToStr(r.Dest) + " DELETED: " + path);
  };
  return PackResult(PackFatQue(opt));
}

int Pack(const std::string& spec) {
  TFatPackOptions opt;
  opt.AddrSpec = spec;
  opt.DropIncomplete = true;
  opt.Deleted = [](const TFatQueRec&, const std::string& path) { Say("DELETED: " + path); };
  return PackResult(PackFatQue(opt));
}

// Appends an entry; Id 0 gets one no entry of the queue has.
bool AppendEntry(TFatQueRec rec, int32_t id) {
  TAttachGroup group;
  group.Number = id;
  return AddFatQueEntry(rec, &group);
}

// Builds a live entry for both /ADD and /ARCMAIL, stamped with the present time. The file list has
// to fit the record, so its length is the caller's business: Add refuses more than 255 characters
// before coming here.
TFatQueRec NewEntry(const TFtnAddr& to, uint32_t flags, const std::string& files, const char* app) {
  TFatQueRec rec{};
  rec.Status = kQueLive;
  rec.Dest = to;
  rec.Flags = flags;
  rec.EntryDate = NowDosStamp();
  rec.Files = files;
  rec.Line = 0;
  rec.AppTag = app;
  return rec;
}

// Expects the address as parameter 2, the flag letters as 3 and files from 4 on. Everything is
// checked before the queue is touched, so a refused command adds nothing.
int Add() {
  if (CmdParamCount() < 4) {
    Usage();
    return kViewUsage;
  }
  // An entry without a destination would never be sent, nor shown as anyone's.
  TFtnAddr dest{};
  std::string why;
  if (!ParseFtnAddr(CmdParamStr(2), dest, &why)) {
    Say("! " + why + "; nothing added");
    Say();
    Usage();
    return kViewUsage;
  }
  std::string files;
  // Blanks separate the names in the stored list, the same form List cuts apart again: parameters
  // a.zip and b.zip become "a.zip b.zip".
  for (int i = 4; i <= CmdParamCount(); ++i) files += (i > 4 ? " " : "") + CmdParamStr(i);
  if (files.size() > 255) {
    Say("! The file list is longer than 255 characters: nothing added");
    return kViewUsage;
  }
  TFatQueRec rec = NewEntry(dest, FatFlagsOfLetters(StrUpCase(CmdParamStr(3))), files, "QZ");
  if (!AppendEntry(rec, 0)) {
    Say("! Cannot write " + QueuePath());
    return kViewFailed;
  }
  return kViewDone;
}

// The message-line flag texts.
std::string MsgFlagText(uint32_t flags) {
  // Each text but the first brings its own leading blank, so the result may start with one: hold
  // and file attach on a local message give " hld fat loc". ArcMailMessage splits it into words,
  // where that blank does no harm.
  static constexpr struct {
    uint32_t bit;
    const char* text;
  } kWords[] = {{kMailCrash, "cra"},     {kMailImmed, " imm"},      {kMailHold, " hld"},   {kMailDirect, " dir"},
                {kMailKillFile, " kfs"}, {kMailKillMsg, " kms"},    {kMailTrunc, " tfs"},  {kMailFileAttach, " fat"},
                {kMailFileReq, " frq"},  {kMailLocked, " lck"},     {kMailSent, " snt"}};
  std::string s;
  for (const auto& w : kWords)
    if (flags & w.bit) s += w.text;
  s += (flags & kImportedFlag) ? " imp" : " loc";
  return s;
}

uint32_t FlagsOfAttribute(uint16_t attr) {
  uint32_t f = 0;
  if (attr & kMsgHold) f |= kMailHold;
  if (attr & kMsgCrash) f |= kMailCrash;
  if (attr & kMsgKillSent) f |= kMailKillMsg;
  if (attr & kMsgFileRequest) f |= kMailFileReq;
  if (attr & kMsgFileAttach) f |= kMailFileAttach;
  if (attr & kMsgSent) f |= kMailSent;
  if (attr & kMsgInTransit) f |= kMailInTransit;
  if (attr & kMsgOrphan) f |= kMailOrphan;
  // The sense is reversed here: the message header marks local mail, while the flag marks mail
  // that is not local. A header without the local bit is therefore treated as imported, and
  // ArcMailMessage skips it.
  if (!(attr & kMsgLocal)) f |= kImportedFlag;
  return f;
}

// True when the message was queued.
bool ArcMailMessage(const std::string& path, const std::string& name) {
  // The sent bit is written back into the file: never through a link.
  if (!IsRegularFile(path)) {
    Say("Msg " + name + " is not a regular file. Skipped");
    return false;
  }
  TFidoMsg msg;
  if (const uint32_t rc = ReadFidoMsg(path, msg); rc != 0) {
    Say("Msg " + name + (rc == 100 ? std::string(" is shorter than a message header. Skipped")
                                   : " cannot be read: " + plat::WinErrorText(rc)));
    return false;
  }
  const TFidoMsgKludges& k = msg.Kludges;
  TFtnAddr orig{}, dest{};
  std::string flagsText;
  // The addresses are built from the weaker source to the stronger, so the order matters. MSGID
  // gives a first idea of the sender, INTL replaces both ends, and TOPT and FMPT set the points
  // last. With INTL naming 2:5020/9 as destination and a TOPT of 4, the result is 2:5020/9.4.
  if (!k.MsgId.empty()) {
    const std::string w = StrFirstWord(k.MsgId);
    if (IsValidAddr(w)) orig = StrToAddr(w);
  }
  if (k.HasIntl) {
    dest = k.IntlDest;
    orig = k.IntlOrig;
  }
  if (dest.zone == 0) dest.zone = orig.zone;
  if (k.HasTopt) dest.point = k.DestPoint;
  if (k.HasFmpt) orig.point = k.OrigPoint;
  // The text after the first blank is kept, so "FLAGS KFS IMM" gives "KFS IMM"; of several such
  // lines the last one wins. It is only printed below and does not affect the flags of the entry.
  for (const std::string& line : k.Lines) {
    if (line.size() < 4 || StrUpCase(line.substr(0, 4)) != "FLAG") continue;
    const size_t blank = line.find(' ');
    flagsText = blank == std::string::npos ? std::string() : StrTrimBoth(line.substr(blank));
  }

  uint32_t flags = FlagsOfAttribute(msg.Header.Attribute);
  if (k.Direct) flags |= kMailDirect;
  if (k.KillFile) flags |= kMailKillFile;
  if (k.Immediate) flags |= kMailImmed;

  // The tests from here on run before anything is written, and the first that fails ends the work
  // with its reason, so a skipped message stays as it was.
  if (flags & kImportedFlag) {
    Say("Msg " + name + " was imported. Skipped");
    return false;
  }
  if (flags & kMailSent) {
    Say("Msg " + name + " was sent. Skipped");
    return false;
  }
  if (flags & kMailOrphan) {
    Say("Msg " + name + " is Orphan. Skipped");
    return false;
  }
  if (!(flags & kMailFileAttach)) {
    Say("Msg " + name + " is not a file attach. Skipped");
    return false;
  }
  const std::string subject = FidoMsgField(msg.Header.Subject, sizeof msg.Header.Subject);
  // Ends up as the CRC of the last file that is not a .TIC, so two messages attaching the same
  // single file get the same id. If there are only .TIC files it stays 0 and AppendEntry has a
  // free id chosen.
  int32_t id = 0;
  std::string list = subject;
  bool any = false;
  for (std::string w = StrCutWord(list, 255); !w.empty(); w = StrCutWord(list, 255)) {
    // One missing file refuses the whole message; part of an attach is never queued.
    if (!IsRegularFile(w)) {
      Say("Msg " + name + ", missing file: " + w);
      return false;
    }
    any = true;
    // Ids above 0 mark entries that share their files: the CRC keeps 31 bits.
    if (StrUpCase(FileExtOf(w)) != "TIC") id = static_cast<int32_t>(CrcOfStr(32, w) & 0x7FFFFFFF);
  }
  // Reached with a subject that holds no word at all.
  if (!any) {
    Say("Msg " + name + ", missing file: ");
    return false;
  }

  const std::string attr = FidoMsgAttrText(msg.Header.Attribute);
  // Starts from the header's own words and adds those of the queue flags it lacks. The blanks put
  // around both sides make the search match whole words: "loc fat" joined with " kfs fat loc"
  // becomes "loc fat kfs".
  std::string msgAttr = attr;
  const std::string kzAttr = MsgFlagText(flags);
  std::string words = kzAttr;
  for (std::string w = StrCutWord(words, 255); !w.empty(); w = StrCutWord(words, 255))
    if ((" " + attr + " ").find(" " + w + " ") == std::string::npos) msgAttr += (msgAttr.empty() ? "" : " ") + w;
  const std::string date = FidoMsgField(msg.Header.DateTime, sizeof msg.Header.DateTime);
  Say("Processing " + name);
  Say("From     : " + FidoMsgField(msg.Header.FromName, 36) + " (" + AddrToStr(orig) + ")");
  Say("To       : " + FidoMsgField(msg.Header.ToName, 36) + " (" + AddrToStr(dest) + ")");
  Say("Subject  : " + subject);
  Say("Msg Date : " + date);
  Say("FTN date : " + date);
  Say("Msg Attr : " + msgAttr);
  Say("FTN Attr : (" + HexText(msg.Header.Attribute, 4) + ") " + attr);
  Say("KZ  Attr : " + kzAttr);
  Say("FD Attr  : " + flagsText + " ");

  // Keeps just the flags that concern sending and the files; those about the message itself, such
  // as kill message or file attach, are left out of the entry.
  const uint32_t queued = flags & (kMailCrash | kMailImmed | kMailHold | kMailDirect | kMailKillFile | kMailTrunc);
  if (!AppendEntry(NewEntry(dest, queued, subject, "TIC"), id)) {
    Say("! Cannot write " + QueuePath());
    return false;
  }
  // The entry is written first and the message marked afterwards. If marking fails, a later run
  // may queue the files again; the other order could mark a message as sent whose files never
  // reached the queue.
  TFidoMsgHeader h = msg.Header;
  h.Attribute |= kMsgSent;
  if (!WriteMsgHeader(path, h)) Say("! Cannot mark " + path + " sent");
  return true;
}

int ArcMail(const std::string& dirText, bool killQueued) {
  const std::string dir = AddBackSlash(dirText);
  Say("Checking " + dir + "*.msg");
  // The names are gathered before any message is handled, because handling rewrites messages and
  // may delete them while the directory would still be being read.
  std::vector<std::string> names;
  TKYFindData fd;
  for (uint32_t r = DirFindFirst(dir + "*.msg", kFaFilesOnly, fd); r == 0; r = DirFindNext(fd)) names.push_back(fd.Name);
  DirFindClose(fd);
  // Numbered messages in their numbers' order.
  auto number = [](const std::string& n) {
    // Cuts off the four characters of ".msg", which the search mask guarantees. Fewer than ten
    // digits keeps stol within range; other names get -1 and come first, sorted by name. So
    // 10.msg, 9.msg and a.msg are handled as a.msg, 9.msg, 10.msg.
    const std::string stem = n.substr(0, n.size() - 4);
    return stem.find_first_not_of("0123456789") == std::string::npos && !stem.empty() && stem.size() < 10
               ? std::stol(stem)
               : -1L;
  };
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    return std::make_pair(number(a), a) < std::make_pair(number(b), b);
  });
  int seen = 0, processed = 0;
  for (const std::string& name : names) {
    ++seen;
    const std::string path = dir + name;
    if (!ArcMailMessage(path, name)) continue;
    ++processed;
    // Skipped messages have left the loop body above, so /KILL deletes only those that were
    // queued.
    if (killQueued && !DeleteRegularFile(path)) Say("! Cannot delete " + path);
  }
  Say("Total Msgs: " + std::to_string(seen) + " Total Processed: " + std::to_string(processed) + " ");
  // Skipped messages show in the totals, not in the exit code.
  return kViewDone;
}

}  // namespace

int main(int argc, char** argv) {
  TKZConfig cfg;
  const int rc = StartQueueViewer(argc, argv, "FatShow/Win", Usage,
                                  {"Run in the installation root (the queue is ROOT/SYSTEM/KZOBFAT.DAT)."},
                                  {{"/KILL"}, {"/PACK"}, {"/ARCMAIL", 1}, {"/ADD", -1}}, cfg);
  if (rc != kViewGoOn) return rc;
  const std::string command = StrUpCase(CmdParamStr(1));
  // Filled by SpecOfParams from the parameters after the command or, when there is no command,
  // from the first one on. If that fails, nothing is run.
  std::string spec;
  if (command == "/KILL") return SpecOfParams(2, {}, spec) ? Kill(spec) : kViewUsage;
  if (command == "/PACK") return SpecOfParams(2, {}, spec) ? Pack(spec) : kViewUsage;
  if (command == "/ADD") return Add();
  if (command == "/ARCMAIL") {
    if (CmdParamCount() < 2) {
      Usage();
      return kViewUsage;
    }
    bool kill = false;
    // Here /KILL is an option and may stand anywhere after the path.
    for (int i = 3; i <= CmdParamCount(); ++i) kill = kill || StrUpCase(CmdParamStr(i)) == "/KILL";
    return ArcMail(CmdParamStr(2), kill);
  }
  return SpecOfParams(1, {}, spec) ? List(spec) : kViewUsage;
}
