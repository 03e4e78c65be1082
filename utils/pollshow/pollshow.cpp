// pollshow: the poll queue KZQUEUE.DAT from the command line: lists the polls,
// adds one, resets exhausted polls so they are dialled again, and packs the
// queue. Run in the installation root.
#include <string>
#include <vector>

#include "common/cmdlib.h"
#include "common/fiolib.h"
#include "common/ftnaddr.h"
#include "common/qscanlib.h"
#include "common/strlib.h"
#include "ftn/kzquelib.h"
#include "utils/queview.h"

namespace {

void Usage() {
  Say("Usage: PollShow [NodeSpec] [options] [/T node]");
  Say();
  Say("Options");
  Say();
  Say("/RESET [nodespec] -  Clear exhausted dials. Poll Again.");
  Say("/KILL  [nodespec] -  Delete all records, or just those in spec");
  Say("/PACK  [nodespec] -  Remove dials already sent (status=-1)");
  Say("/ADD   <nodespec> -  Add a poll to the queue");
  Say();
  Say("Default node is 0 (all nodes)");
}

std::string StampOrDashes(TMsgStamp stamp) { return stamp == 0 ? std::string(10, '-') : ShortStampText(stamp); }

std::string Row(const TPollQueRec& r) {
  std::string s = NumIn(r.Status, 2) + NumIn(r.Line, 4) + RightIn(PollFlagMask(r.Flags), 6);
  for (uint16_t n : {r.DialAttempts, r.Busy, r.NoConnect, r.TimeOut, r.FailuresBH}) s += NumIn(n, 4);
  s += NumIn(r.Cost, 5) + " " + StampOrDashes(r.SentAt) + " " + StampOrDashes(r.LastPollAt);
  s += "  " + AddrToStr(r.Addr);
  return s;
}

int List(const std::string& spec, const std::string& path) {
  plat::File f;
  if (int rc = kViewDone; !OpenViewerQueue(f, path, rc)) return rc;
  Say("                                        Sent     Last Poll");
  Say("St Tsk  Flag  DA  BS  NC  TO  BH Cost Date/Time  Date/Time   Address  ");
  Say(std::string(67, '-'));
  uint32_t readError = 0;
  ForEachQueEntry<TPollQueRec>(
      f,
      [&](uint64_t, TPollQueRec& r) {
        if (SpecMatches(spec, r.Addr)) Say(Row(r));
        return true;
      },
      [&](uint64_t, uint32_t code) {
        readError = code;
        return false;
      });
  CloseLockedFile(f, true);
  if (readError != 0) {
    Say("i/o error : " + std::to_string(readError));
    return kViewFailed;
  }
  return kViewDone;
}

int Add(const std::string& spec, const std::string& path) {
  TFtnAddr addr{};
  std::string why;
  if (!ParseFtnAddr(spec, addr, &why)) {
    Say("! " + why + "; nothing added");
    Say();
    Usage();
    return kViewUsage;
  }
  uint8_t at = 0;
  int16_t line = 0;
  if (FindParam("/T", 0, at)) line = static_cast<int16_t>(StrToInteger(CmdParamStr(at + 1)));
  plat::File f;
  if (OpenQueueFile(f, path, true, why) != TQueOpen::Opened) {
    Say(why);
    return kViewNoFile;
  }
  TPollQueRec rec{};
  rec.Status = kQueLive;
  rec.Line = line;
  rec.QueuedLine = line;  // a reset brings the poll back to the line it was added for
  rec.Addr = addr;
  rec.QueuedAt = NowDosStamp();
  rec.EntryId = NewPollEntryId(f);
  const bool ok = WriteQueEntry(f, QueEntryCount<TPollQueRec>(f), rec);
  CloseLockedFile(f, true);
  if (!ok) {
    Say("! Cannot write " + path);
    return kViewFailed;
  }
  Say("Poll Added for " + AddrToStr(addr));
  return kViewDone;
}

int Reset(const std::string& spec, const std::string& path) {
  plat::File f;
  if (int rc = kViewDone; !OpenViewerQueue(f, path, rc)) return rc;
  int rc = kViewDone;
  ForEachQueEntry<TPollQueRec>(
      f,
      [&](uint64_t i, TPollQueRec& r) {
        if (r.Status != kQueLive || !SpecMatches(spec, r.Addr)) return true;
        r.Flags &= ~(kPollLocked | kPollMaxDials);
        ResetPollQueRec(r, false);
        if (WriteQueEntry(f, i, r)) return true;
        Say("! Cannot write " + path);
        rc = kViewFailed;
        return false;
      },
      [&](uint64_t, uint32_t code) {
        Say("i/o error : " + std::to_string(code));
        rc = kViewFailed;
        return false;
      });
  CloseLockedFile(f, true);
  return rc;
}

// /PACK drops the deleted entries and those the node masks do not match;
// /KILL deletes the entries the masks match (every entry without masks), as
// its usage line says, and keeps every other.
int Pack(const std::string& spec, bool kill, const std::string& path) {
  // No queue: nothing to pack; one that cannot be opened is said as such.
  plat::File probe;
  if (int rc = kViewDone; !OpenViewerQueue(probe, path, rc)) return rc;
  CloseLockedFile(probe, true);
  const int32_t code = kill ? KillPollQue(spec) : PackPollQue(spec, false);
  if (code == kPackOk) return kViewDone;
  Say("PackPollQueue(\"" + spec + (kill ? "\",TRUE) ERROR " : "\",FALSE) ERROR ") + std::to_string(code));
  return kViewFailed;
}

}  // namespace

int main(int argc, char** argv) {
  TKZConfig cfg;
  const int rc = StartQueueViewer(argc, argv, "PollShow/Win", Usage,
                                  {"Run in the installation root (the queue is ROOT/SYSTEM/KZQUEUE.DAT)."},
                                  {{"/ADD"}, {"/RESET"}, {"/KILL"}, {"/PACK"}, {"/T", 1}}, cfg);
  if (rc != kViewGoOn) return rc;
  const std::string path = SystemDir() + kPollQueueFile;
  const std::string command = StrUpCase(CmdParamStr(1));
  if (command == "/ADD") {
    // One poll for one address: a second word would be dropped unsaid.
    const std::vector<std::string> words = WordParams(2, {{"/T", 1}});
    if (words.size() > 1) {
      Say("! /ADD takes one address, not " + std::to_string(words.size()) + " words; nothing added");
      Say();
      Usage();
      return kViewUsage;
    }
    return Add(words.empty() ? std::string() : words[0], path);
  }
  const bool listing = command != "/RESET" && command != "/KILL" && command != "/PACK";
  std::string spec;
  if (!SpecOfParams(listing ? 1 : 2, {{"/T", 1}}, spec)) return kViewUsage;
  if (command == "/RESET") return Reset(spec, path);
  if (command == "/KILL") return Pack(spec, true, path);
  if (command == "/PACK") return Pack(spec, false, path);
  return List(spec, path);
}
