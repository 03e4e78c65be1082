// outshow: the echomail bundle queue KZOBMAIL.DAT from the command line: lists
// it, packs away deleted entries, repairs it against the bundles that exist,
// kills entries with their bundles, marks entries sent, drops old entries, and
// deletes outbound files that no entry names. Run in the installation root.
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "common/cmdlib.h"
#include "common/dirlib.h"
#include "common/fiolib.h"
#include "common/kzfuncs.h"
#include "common/strlib.h"
#include "common/tpdate.h"
#include "ftn/kzquelib.h"
#include "utils/queview.h"

namespace {

void Usage() {
  Say("Usage: OutShow [commands]");
  Say();
  Say("Commands");
  Say();
  Say("[spec]                  -  Show only those specs");
  Say("/PACK                   -  Delete entries showing files sent");
  Say("/FIX                    -  Fix entries showing files sent and bundle exist.");
  Say("/KILL [spec]            -  Kill entries and bundles for spec.");
  Say("/KILLOLD <days>         -  Kill outbound mail older than Days given");
  Say("/SENT [spec]            -  Set Entries as ALREADY sent. Kill Bundle if Exist");
  Say("/RESET [spec]           -  Clears Entries for Delayed Sending.");
  Say("/EXIST [spec]           -  Compare/delete outbound files w/ no links.");
  Say("/OB <outbound location> -  Skip reading StdCfg");
}

// A status other than the two known ones marks the record as damaged, and the commands then leave
// its other fields out of their decisions wherever they test this first.
bool Damaged(const TMailQueRec& r) { return r.Status != kQueLive && r.Status != kQueDeleted; }

// Holds the paths and carries out one command per run. List, Sent, Fix and the first half of Exist
// go through Walk, which edits entries in place; Pack, Kill and KillOld hand a rule to
// PackMailQue. Each command returns the exit code for main.
struct TOutShow {
  std::string QueuePath;
  std::string OutDir;  // ends in a separator
  // Shared by all rows of a run, so /FIX, which prints from a walk and then from the pack, shows
  // the header once.
  bool HeaderDone = false;

  // Index counts from 0; the row shows it from 1.
  void Row(uint64_t index, const TMailQueRec& r) {
    if (!HeaderDone) {
      Say("   # St PacketName   Flags  Entry Date       Date Sent        Address ");
      Say(std::string(71, '-'));
      HeaderDone = true;
    }
    const std::string num = NumIn(static_cast<int64_t>(index + 1), 4);
    // A damaged record shows its number and the advice alone, since its other fields may hold
    // anything. Index 2 is reported as entry 3.
    if (Damaged(r)) {
      Say(num + " ! CORRUPTED RECORD. RUN /FIX OPTION");
      return;
    }
    std::string s = num + " " + NumIn(r.Status, 2) + " " + LeftIn(r.BundleName.str(), 12) + " ";
    // The mask keeps the low byte of the flags, so higher bits do not show in this column.
    s += HexText(r.Flags & 0xFF, 4) + "   " + LongStampText(r.EntryDate) + " ";
    s += r.SentDate == 0 ? std::string(16, '-') : LongStampText(r.SentDate);
    s += " " + AddrToStr(r.Dest);
    Say(s);
  }

  // True for a regular file alone: lstat does not follow links, so a symbolic link in the bundle's
  // place counts as no bundle, and so does an entry for which no path can be formed.
  bool BundleExists(const TMailQueRec& r) const {
    const std::string path = MailBundlePath(OutDir, r);
    struct stat st;
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  // Opens the queue for a command; Missing and Failed end the command.
  bool Open(plat::File& f, int& rc) { return OpenViewerQueue(f, QueuePath, rc); }

  // Reads every entry in place; Fn returns false when its rewrite failed.
  // StopOnError: a read error ends the command ("! I/O ERROR"), else it is
  // reported as "i/o error" and the next entry is read.
  int Walk(const std::function<bool(plat::File&, uint64_t, TMailQueRec&)>& fn, bool stopOnError) {
    plat::File f;
    int rc = kViewDone;
    if (!Open(f, rc)) return rc;
    ForEachQueEntry<TMailQueRec>(
        f, [&](uint64_t i, TMailQueRec& r) {
          // A failed rewrite ends the walk at once, whatever stopOnError says, and fails the
          // command.
          if (fn(f, i, r)) return true;
          Say("! Cannot write " + QueuePath);
          rc = kViewFailed;
          return false;
        },
        [&](uint64_t, uint32_t code) {
          // Set before the choice below, so a walk that passes over a bad entry and reads the rest
          // still ends with kViewFailed.
          rc = kViewFailed;
          if (stopOnError) {
            Say("! I/O ERROR " + std::to_string(code) + " Reading " + QueuePath);
            return false;
          }
          Say("i/o error : " + std::to_string(code));
          return true;
        });
    CloseLockedFile(f, true);
    return rc;
  }

  // Turns the pack's result into an exit code. A queue that does not exist has nothing to pack and
  // counts as done; if the pack reports no queue file although something stands at that path, the
  // error is printed and kViewNoFile returned.
  int PackResult(int32_t code) {
    if (code == kPackOk) return kViewDone;
    if (code == kPackNoQueueFile && !FileThere(QueuePath)) return kViewDone;
    std::string text;
    QuePackErrorText(kMailQueueFile, code, code, text);
    Say(text);
    return code == kPackNoQueueFile ? kViewNoFile : kViewFailed;
  }

  static bool FileThere(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  int List(const std::string& spec) {
    return Walk(
        [&](plat::File&, uint64_t i, TMailQueRec& r) {
          // Damaged entries are listed under any spec, because their address cannot be relied on
          // to match or to miss one.
          if (Damaged(r) || SpecMatches(spec, r.Dest)) Row(i, r);
          return true;
        },
        true);
  }

  int Pack() {
    Say(std::string("Packing ") + kMailQueueFile + " .....");
    TMailPackOptions opt;
    opt.OutDir = OutDir;
    // Of the three commands that pack, this one alone asks for damaged entries to be dropped; /FIX
    // reaches it through its last step.
    opt.DropDamaged = true;
    opt.Report = [&](uint64_t i, const TMailQueRec& r) { Row(i, r); };
    return PackResult(PackMailQue(opt));
  }

  int Kill(const std::string& spec) {
    // An empty spec is refused before the queue is touched, so /KILL without an address removes
    // nothing.
    if (spec.empty()) {
      Say("No address specification provided.");
      return kViewUsage;
    }
    Say(std::string("Killing bundles ") + kMailQueueFile + " .....");
    TMailPackOptions opt;
    opt.Rule = TMailPackRule::KillSpec;
    opt.OutDir = OutDir;
    opt.AddrSpec = spec;
    opt.Report = [&](uint64_t i, const TMailQueRec& r) { Row(i, r); };
    return PackResult(PackMailQue(opt));
  }

  // The caller passes 1 to 65535 days; DaysOf turns other input into 0, which main refuses before
  // coming here.
  int KillOld(uint16_t days) {
    Say("Killing bundles olders than " + std::to_string(days) + " days in " + kMailQueueFile + " .....");
    TMailPackOptions opt;
    opt.Rule = TMailPackRule::KillOld;
    opt.OutDir = OutDir;
    opt.MaxDays = days;
    opt.Report = [&](uint64_t i, const TMailQueRec& r) { Row(i, r); };
    return PackResult(PackMailQue(opt));
  }

  int Sent(const std::string& spec) {
    // Without a spec nothing is marked, and the command ends as done without opening the queue.
    if (spec.empty()) return kViewDone;
    return Walk(
        [&](plat::File& f, uint64_t i, TMailQueRec& r) {
          if (Damaged(r)) {
            Row(i, r);
            return true;
          }
          if (!SpecMatches(spec, r.Dest)) return true;
          r.Status = kQueDeleted;
          r.SentDate = NowDosStamp();
          // This flag keeps a later /FIX from bringing the entry back to life while its bundle is
          // still on disk.
          r.Flags |= kMailSent;
          // The entry is written before the bundle is deleted. If the write fails the bundle
          // stays, whereas the other order could leave a live entry pointing at a file that is
          // gone.
          if (!WriteQueEntry(f, i, r)) return false;
          Row(i, r);
          const std::string path = MailBundlePath(OutDir, r);
          if (!path.empty()) DeleteRegularFile(path);
          return true;
        },
        false);
  }

  // Entries whose bundle is gone are marked deleted; deleted entries not sent
  // whose bundle is there again come back to life; then the deleted ones are
  // packed away.
  int Fix() {
    Say(std::string("Delete Missing in ") + kMailQueueFile + " .....");
    int rc = Walk(
        [&](plat::File& f, uint64_t i, TMailQueRec& r) {
          // Entries already deleted are left as they are, so this pass rewrites just the live ones
          // whose bundle is missing.
          if (Damaged(r) || BundleExists(r) || r.Status == kQueDeleted) return true;
          r.Status = kQueDeleted;
          return WriteQueEntry(f, i, r);
        },
        true);
    // A failed pass stops here, before Pack could remove entries for good on the strength of
    // half-finished marks.
    if (rc != kViewDone) return rc;
    Say(std::string("Fix ") + kMailQueueFile + " .....");
    rc = Walk(
        [&](plat::File& f, uint64_t i, TMailQueRec& r) {
          // An entry flagged as sent stays deleted even when its bundle still exists; reviving it
          // would send the same mail twice.
          if (r.Status != kQueDeleted || (r.Flags & kMailSent) || !BundleExists(r)) return true;
          r.SentDate = 0;
          r.Status = kQueLive;
          if (!WriteQueEntry(f, i, r)) return false;
          Row(i, r);
          return true;
        },
        true);
    if (rc != kViewDone) return rc;
    return Pack();
  }

  // Deletes the files of the outbound directory that match the mask and that neither queue names.
  // Both queues are read to the end first, and a read error in either ends the command before a
  // file is touched.
  int Exist(const std::string& mask) {
    const std::string spec = mask.empty() ? "*.*" : mask;
    Say("Searching " + OutDir + spec);
    // The mask is appended to OutDir as it stands, so it has to be a plain file name for the
    // search to stay in that directory.
    if (!IsBareFileName(spec)) {
      Say("! Not a file mask of the outbound directory: " + spec);
      return kViewUsage;
    }
    // Every name a bundle entry gives, and every file a live attach waits to send.
    std::set<std::string> named;
    int rc = Walk(
        [&](plat::File&, uint64_t i, TMailQueRec& r) {
          if (Damaged(r)) Row(i, r);
          // Deleted and damaged entries protect their names as well. Upper case here and in the
          // search below makes the comparison ignore case.
          named.insert(StrUpCase(r.BundleName.str()));
          return true;
        },
        true);
    if (rc != kViewDone) return rc;
    std::set<std::string> attached;
    plat::File fat;
    std::string why;
    // A missing attach queue means no attaches to protect, and the command goes on; one that
    // exists but does not open ends it.
    switch (OpenQueueFile(fat, SystemDir() + kFatQueueFile, false, why)) {
      case TQueOpen::Missing: break;
      case TQueOpen::Failed: Say(why); return kViewNoFile;
      case TQueOpen::Opened: {
        bool ok = ForEachQueEntry<TFatQueRec>(
            fat,
            [&](uint64_t, TFatQueRec& r) {
              if (r.Status != kQueLive) return true;
              std::string list = r.Files.str();
              for (std::string w = StrCutWord(list, 255); !w.empty(); w = StrCutWord(list, 255))
                attached.insert(StrUpCase(FileNameOf(w)));
              return true;
            },
            [&](uint64_t, uint32_t code) {
              Say("! I/O ERROR " + std::to_string(code) + " Reading " + SystemDir() + kFatQueueFile);
              return false;
            });
        CloseLockedFile(fat, true);
        // Without the whole attach list no file can be known to be unneeded.
        if (!ok) return kViewFailed;
      }
    }
    TKYFindData fd;
    // Names are gathered first and deleted after the search is closed, so that removals do not
    // disturb the directory while it is being read.
    std::vector<std::string> doomed;
    for (uint32_t r = DirFindFirst(OutDir + spec, kFaFilesOnly, fd); r == 0; r = DirFindNext(fd)) {
      const std::string up = StrUpCase(fd.Name);
      // TIC files are kept even when no queue names them.
      if (StrUpCase(FileExtOf(fd.Name)) == "TIC" || named.count(up) || attached.count(up)) continue;
      doomed.push_back(fd.Name);
    }
    DirFindClose(fd);
    for (const std::string& name : doomed) {
      const std::string path = OutDir + name;
      if (DeleteRegularFile(path)) Say(" Deleting " + path);
    }
    return kViewDone;
  }
};

// A number of days from 1 to 65535; 0 when the text is anything else.
uint16_t DaysOf(const std::string& text) {
  // Five digits at most keep std::stol within range. "00030" gives 30, "70000" passes this test
  // but exceeds 65535 and gives 0, and "0" itself also reads as refused.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  const long v = std::stol(text);
  return v > 65535 ? 0 : static_cast<uint16_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
  TKZConfig cfg;
  const int rc = StartQueueViewer(argc, argv, "OutShow/Win", Usage,
                                  {"Run in the installation root (the queue is ROOT/SYSTEM/KZOBMAIL.DAT, bundles",
                                   "in their entry's directory or the configured echomail outbound). /OB and /RESET",
                                   "are accepted and do nothing."},
                                  {{"/PACK"}, {"/FIX"}, {"/KILL"}, {"/KILLOLD"}, {"/SENT"}, {"/RESET"}, {"/EXIST"},
                                   {"/OB", 1}},
                                  cfg);
  if (rc != kViewGoOn) return rc;
  TOutShow show;
  show.QueuePath = SystemDir() + kMailQueueFile;
  show.OutDir = AddBackSlash(cfg.EchoOutPath.str());

  uint8_t at = 0;
  // The word after the switch, or an empty string when the switch is absent.
  auto value = [&](const char* sw) { return FindParam(sw, 0, at) ? CmdParamStr(at + 1) : std::string(); };
  // The order of these tests decides when several commands are given: /PACK together with /SENT
  // packs and marks nothing.
  if (FindParam("/PACK", 0, at)) return show.Pack();
  // Every word that is no switch's value is the address spec, wherever it stands.
  std::string spec;
  // The words after the listed switches are their values and not specs, so the 30 in "/KILLOLD 30"
  // is not taken for an address. False makes the command end with kViewUsage.
  const auto specTaken = [&] { return SpecOfParams(1, {{"/OB", 1}, {"/KILLOLD", 1}, {"/EXIST", 1}}, spec); };
  if (FindParam("/KILL", 0, at)) return specTaken() ? show.Kill(spec) : kViewUsage;
  if (FindParam("/SENT", 0, at)) return specTaken() ? show.Sent(spec) : kViewUsage;
  if (FindParam("/KILLOLD", 0, at)) {
    const uint16_t days = DaysOf(value("/KILLOLD"));
    if (days == 0) {
      Usage();
      return kViewUsage;
    }
    return show.KillOld(days);
  }
  if (FindParam("/FIX", 0, at)) return show.Fix();
  if (FindParam("/EXIST", 0, at)) return show.Exist(value("/EXIST"));
  if (FindParam("/RESET", 0, at)) return kViewDone;
  return specTaken() ? show.List(spec) : kViewUsage;
}
