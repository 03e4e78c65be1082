// The TIC run: every TIC of the TIC inbound (then the hatch directory) is
// checked, its file imported into the host, a new TIC written for each downlink
// with an entry in the file-attach queue, and its announcements queued.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "common/cfgio.h"
#include "common/crclib.h"
#include "common/datelib.h"
#include "common/dosextra.h"
#include "common/dupelib.h"
#include "common/execlib.h"
#include "common/isam/filer.h"
#include "common/qofileio.h"
#include "databases/aliaslib.h"
#include "databases/dblib.h"
#include "databases/echotag.h"
#include "databases/elinkdb.h"
#include "databases/fechodb.h"
#include "databases/nbdb.h"
#include "databases/seclib.h"
#include "engine/tic/ticlib.h"
#include "engine/tic/ticnames.h"
#include "ftn/pktlib.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/lasterror.h"

namespace {

constexpr const char* kDupeFile = "TICCRC.DUP";
constexpr const char* kRunLockFile = "KZTIC.LCK";
constexpr const char* kFilesList = "KZFILES.LST";
constexpr const char* kTsList = "KZTS.LST";
// Names found made by someone else between the book's answer and our create:
// past this many something keeps making them, and the TIC is not written.
constexpr int kMaxTicNameTries = 100;

std::string Fmt(const char* fmt, auto... args) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// Passwords are shown as the packet header shows them: a mask, never the text.
std::string PwdMask(std::string_view pwd) { return pwd.empty() ? std::string() : std::string(kPwdMask); }

// A regular file that is no symbolic link (a received name must never lead elsewhere).
bool IsPlainFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// True when PATH, resolved (links and ".." followed), lies inside DIR, or
// when it cannot be resolved. Folders are compared by device and inode, so
// any spelling of DIR, a case variant on a case-blind file system too, is
// caught.
bool InsideFolder(const std::string& path, const std::string& dir) {
  struct stat d {};
  if (::stat(dir.c_str(), &d) != 0 || !S_ISDIR(d.st_mode)) return false;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return true;
  std::string p = real;
  ::free(real);
  for (size_t slash = p.rfind('/'); slash != std::string::npos; slash = p.rfind('/')) {
    p.resize(slash == 0 ? 1 : slash);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && st.st_dev == d.st_dev && st.st_ino == d.st_ino) return true;
    if (p == "/") break;
  }
  return false;
}

// The regular files of Dir matching Mask (no case), in name order.
std::vector<std::string> FilesMatching(const std::string& dir, std::string_view mask) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || !plat::WildcardMatch(mask, name)) continue;
    if (IsPlainFile(dir + name)) out.push_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string WithExt(const std::string& name, std::string_view ext) {
  const size_t dot = name.rfind('.');
  return (dot == std::string::npos ? name : name.substr(0, dot)) + "." + std::string(ext);
}

// The first word of each entry of a PATH or SEENBY list as an address.
std::vector<TFtnAddr> FirstWordAddrs(const TStrList* list) {
  std::vector<TFtnAddr> out;
  if (!list) return out;
  for (const TStrNode* n = list->Head; n; n = n->Next) {
    TFtnAddr a{};
    StrToAddr(StrFirstWord(n->KeyStr()), a);
    out.push_back(a);
  }
  return out;
}

bool FullyEqual(const TFtnAddr& a, const TFtnAddr& b) {
  return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point;
}

}  // namespace

// ---------------------------------------------------------------------------
// The run

bool TTicProcessor::ProcessTicFiles() {
  ProgressStart(0, 100);
  if (Options.CheckAllTics) {
    for (const std::string& name : FilesMatching(TicInPath, "ALLTICS.*")) {
      const std::string archive = TicInPath + name;
      WriteLog("# Decompressing " + archive);
      // Unpacked apart, so that no member can land anywhere but in the TIC
      // inbound, and only as a plain file under a bare name.
      std::string tmpl = WorkPath + "alltics.XXXXXX";
      if (WorkPath.empty() || !::mkdtemp(tmpl.data())) {
        WriteLog(Fmt("! ERROR (%d) Creating Directory for %s in %s", errno, name.c_str(), WorkPath.c_str()));
        continue;
      }
      const std::string dir = AddBackSlash(tmpl);
      bool allTaken = false;
      if (DecompressFile(archive, "", dir) == 0) {
        allTaken = true;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
          const std::string member = entry.path().filename().string();
          if (!IsBareName(member) || !IsPlainFile(dir + member)) {
            WriteLog("! ALLTICS member dropped (no plain file): " + member);
            allTaken = false;
            continue;
          }
          // A TIC holds its sender's password: its owner's alone, whatever
          // mode the archive gave it.
          if (::chmod((dir + member).c_str(), 0600) != 0)
            WriteLog(Fmt("! ERROR (%d) Restricting the mode of %s", errno, (dir + member).c_str()));
          const uint32_t rc = plat::RenameNoReplace(dir + member, TicInPath + member);
          if (rc != 0) {
            WriteLog(Fmt("! I/O ERROR %d Taking %s from %s", int(rc), member.c_str(), name.c_str()));
            allTaken = false;
          }
        }
      }
      std::error_code ec;
      std::filesystem::remove_all(tmpl, ec);
      if (ec) WriteLog("! ERROR (" + std::to_string(ec.value()) + ") Deleting " + tmpl);
      if (allTaken) {
        if (!DelFile(archive)) WriteLog(Fmt("! ERROR (%d) Deleting %s", int(plat::GetLastError()), archive.c_str()));
        continue;
      }
      // Set aside once, as a damaged packet is: unpacked again, it would fail
      // (and be logged) on every run, and what was taken of it come again.
      const std::string target = MoveToBadTics(archive, name);
      if (target.empty())
        WriteLog("! " + archive + " kept");
      else
        WriteLog("! " + archive + " set aside as " + target);
    }
  }

  bool accepted = false;
  auto run = [&](TTicSource source) {
    const std::string dir = source == TTicSource::Hatch ? TicInPath + kTicHatchDir : TicInPath;
    for (const std::string& name : FilesMatching(dir, "*.TIC")) {
      if (!CanContinue()) break;
      WriteLog("# TIC: " + dir + name);
      const int32_t rc = ReadTicFile(name, source);
      if (rc == kTicTooLarge) {
        // Nothing of it was read: it is set aside as it came, never killed.
        TicName = name;
        TicSource = source;
        senderVerified_ = fileOwned_ = fileForeign_ = false;
        Tic = TicRecord{};
        WriteLog(Fmt("! TIC larger than %u bytes: not read", unsigned(kTicMaxSize)));
        BadTic("BAD", false);
        continue;
      }
      if (rc != 0) continue;
      if (ProcessTic(name, source)) accepted = true;
      FreeTicLists();
    }
  };
  // One run at a time per installation: two runs would take the same TICs.
  plat::File runLock;
  const std::string lockPath = SystemDir() + kRunLockFile;
  uint32_t lockRc = runLock.Open(lockPath, plat::kAccessReadWrite, plat::kShareReadWrite, plat::FileCreate::OpenAlways);
  if (lockRc == 0) {
    const uint32_t waitTicks = uint32_t(std::max(RunLockWaitSecs, 0)) * 1000;
    const uint32_t start = plat::GetTickCount();
    bool said = false;
    while ((lockRc = runLock.Lock(0, 1)) == 33 && plat::GetTickCount() - start < waitTicks && CanContinue()) {
      if (!said) WriteLog("# Another TIC run is active in this installation: waiting for it");
      said = true;
      plat::SleepMs(100);
    }
  }
  if (lockRc != 0) {
    if (lockRc == 33)
      WriteLog("! Another TIC run is active in this installation: the TICs are left for the next run");
    else
      WriteLog(Fmt("! ERROR (%d) Locking %s: the TICs are left for the next run", int(lockRc), lockPath.c_str()));
    ProgressDone(100);
    return false;
  }
  // A TIC taken while no name can be handed out would be stored but never
  // forwarded: with the book unreadable every TIC waits for a later run.
  if (std::string why; !tic::TTicNameBook(SystemDir() + tic::kTicNameBook).Readable(why)) {
    WriteLog("! " + why);
    WriteLog("! The TICs are left for the next run");
    NameBookRefused = true;
    runLock.Close();
    ProgressDone(100);
    return false;
  }
  JournalSweep();
  run(TTicSource::Inbound);
  if (!TicInPath.empty() && HatchDirUsable()) run(TTicSource::Hatch);

  if (holdPosting_)
    WriteLog("! The file announcements wait for the next run: a TIC kept for it could not note its own");
  else if (accepted)
    PostFileAnnouncements(true);
  runLock.Close();
  ProgressDone(100);
  return accepted;
}

bool TTicProcessor::HatchDirUsable() {
  // A hatch TIC sends any file of this user's: only TICs this user wrote are
  // taken, from a folder no other user can write into or have put in place.
  const std::string dir = DelBackSlash(TicInPath + kTicHatchDir);
  const int err = cfgio::CheckPrivateDir(dir);
  if (err == 0) return true;
  if (err == ENOENT) return false;  // no hatch folder: nothing to hatch
  if (err == cfgio::kNotOurDir)
    WriteLog("! " + dir + " is not a folder of this user (a link, a file or another user's): refused (set it "
             "aside and make this user's own folder there)");
  else
    WriteLog("! " + cfgio::PrivateDirProblem(dir, err));
  WriteLog("- The hatch TICs there are left unread");
  HatchDirRefused = HatchDirRefused || err < 0;
  return false;
}

bool TTicProcessor::CheckFileCrc(const std::string& file) {
  if (SizeUnreadable) WriteLog("! SIZE IN TIC IS NO NUMBER: ignored");
  if (TicSize >= 0) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      WriteLog(Fmt("! ERROR (%d) Reading %s", errno, file.c_str()));
      return false;
    }
    if (int64_t(st.st_size) != TicSize) {
      WriteLog("! SIZE MISMATCH IN " + file + ": TIC SIZE " + std::to_string(TicSize) + ", FILE SIZE " +
               std::to_string(int64_t(st.st_size)));
      return false;
    }
  }
  uint32_t crc = 0;
  if (!Crc32OfFile(file, crc)) {
    WriteLog(Fmt("! ERROR (%d) Reading %s", int(plat::GetLastError()), file.c_str()));
    return false;
  }
  // A TIC without CRC (a hatch, or a sender that left it out) gets the file's,
  // which the dupe value and the forwarded TICs carry. A received one is
  // taken (peers send such TICs), but nothing vouches for its contents.
  if (Tic.Crc == 0) {
    if (!Tic.Hatch)
      WriteLog("! NO CRC IN TIC: " + file + (TicSize >= 0 ? " CHECKED BY ITS SIZE ONLY" : " NOT CHECKED"));
    Tic.Crc = crc;
    return true;
  }
  if (Tic.Crc == crc) return true;
  WriteLog("! CRC MISMATCH IN " + file + ": TIC CRC " + LongToHex(Tic.Crc) + ", FILE CRC " + LongToHex(crc));
  return false;
}

bool TTicProcessor::ProcessTic(const std::string& ticName, TTicSource source) {
  TicName = ticName;
  TicSource = source;
  AttachGroup = TAttachGroup{};
  DupeValue = -1;
  senderVerified_ = fileOwned_ = fileForeign_ = false;
  journalOpen_ = journalStored_ = resuming_ = autoAddResume_ = kept_ = false;
  resume_ = TTicJournalState{};
  interruptedStores_.clear();
  const std::string ticPath = (source == TTicSource::Hatch ? TicInPath + kTicHatchDir : TicInPath) + ticName;

  // A killed run imported this TIC's file already: only the rest is done.
  if (JournalRead(ticPath, resume_) && resume_.Stored) return ResumeTic(ticPath);
  interruptedStores_ = std::move(resume_.Storing);
  // A copy the kill cut short left its work file beside the target.
  for (const std::string& target : interruptedStores_)
    if (RemoveCopyLeftover(target)) WriteLog("# Removed " + CopyWorkFile(target) + " of an interrupted run");
  // The echo a killed run made for this TIC is its own: the auto-add goes on.
  autoAddResume_ = resume_.AutoAdd;
  resume_ = TTicJournalState{};

  if (HatchIgnored) WriteLog("! HATCH keyword ignored in received TIC");
  if (UnsafeNames) WriteLog("! FILE or REPLACES is no bare file name: ignored");

  bool reserved = false, unreachable = false;
  if (!Tic.Hatch) {
    // A received file: a bare name, looked up without regard to case in the TIC
    // inbound, then in the inbound; a TIC of the hatch directory without HATCH
    // is a received one too. A name that belongs to other TICs or to the mail
    // is never looked up.
    std::string name = FileNameOf(Tic.File.view());
    if (!IsBareName(name)) name.clear();
    reserved = !name.empty() && IsTicReservedName(name);
    Tic.File.clear();
    if (reserved) {
      Tic.File = name;
    } else if (!name.empty()) {
      std::string found;
      for (const std::string& dir : {TicInPath, InboundPath}) {
        if (dir.empty()) continue;
        if (auto n = plat::FindNameNoCase(dir, name)) {
          found = dir + *n;
          break;
        }
      }
      if (found.empty()) found = (InboundPath.empty() ? TicInPath : InboundPath) + name;
      if (!Tic.File.try_assign(found)) {
        WriteLog("! File path longer than 79 characters: " + found);
        Tic.File = name;
        unreachable = true;  // a bare name alone must never reach a file
      }
    }
    auto addOrigins = [&](TStrList*& list) {
      if (list && list->Count > 0) return;
      for (const TFtnAddr& a : {Tic.From, Tic.Origin})
        if (a.zone != 0 && !StrListFind(list, AddrToStr(a)))
          StrListAdd(StrNewCopy(AddrToStr(a)), list, nullptr, nullptr, 0);
    };
    addOrigins(Tic.SeenByList);
    addOrigins(Tic.PathList);
  }

  WriteLog("- " + Tic.Created.str());

  if (Tic.Area.empty()) {
    WriteLog("! NO AREA TAG");
    BadTic("BAD", false);
    return false;
  }
  if (Tic.File.empty()) {
    WriteLog("! NO ATTACHED FILE");
    BadTic("BNF", Options.KillBadTics != 0);
    return false;
  }
  if (!Tic.Hatch)
    WriteLog(Fmt("- ORIGIN %s FROM %s -> %s, %s", AddrToStr(Tic.Origin).c_str(), AddrToStr(Tic.From).c_str(),
                 Tic.ToName.str().c_str(), AddrToStr(Tic.ToAddr).c_str()));
  WriteLog("- AREA   " + Tic.Area.str());
  WriteLog("- FILE   " + Tic.File.str());
  WriteLog("- DESC   " + StrEllipsis(Tic.Desc.view(), 50));
  if (!Tic.Hatch) WriteLog("- PWD    " + PwdMask(Tic.Pw.view()));

  // The sender first: nothing the TIC says is acted on, and no kill option
  // applies, before its sender is a node of the node book with its password.
  TNodeBookRec sender{};
  if (!Tic.Hatch) {
    if (!LookupNodeBook(SystemDir(), AddrToStr(Tic.From), sender)) {
      WriteLog("! UNKNOWN SENDER " + AddrToStr(Tic.From) + ": no node book record");
      BadTic("BSE", Options.KillBadTics != 0);
      return false;
    }
    const std::string nodePwd = sender.TicPwd.str();
    WriteLog("- SYSOP  " + sender.Sysop.str() + " PWD: " + PwdMask(nodePwd));
    if (!nodePwd.empty() && StrUpCase(nodePwd) != StrUpCase(Tic.Pw.view())) {
      WriteLog("! PASSWORD MISMATCH. TIC =\"" + PwdMask(Tic.Pw.view()) + "\" NODEBOOK=\"" + PwdMask(nodePwd) + "\"");
      BadTic("BPM", Options.KillBadPasswords != 0);
      return false;
    }
    senderVerified_ = true;
  }

  const std::string file = Tic.File.str();
  if (reserved) {
    fileForeign_ = true;
    WriteLog("! FILE names a TIC, an ALLTICS archive or mail: " + file);
    BadTic("BNF", Options.KillBadTics != 0);
    return false;
  }
  if (unreachable || (Tic.Hatch ? !IsRegularFile(file) : !IsPlainFile(file))) {
    WriteLog("! MISSING ATTACHED FILE " + file);
    BadTic("BNF", Options.KillBadTics != 0);
    return false;
  }
  // A hatch moves its file into the file base: never one of the
  // installation's own (the node book with its passwords, the configuration).
  if (Tic.Hatch && InsideFolder(file, SystemDir())) {
    WriteLog("! HATCH OF A FILE IN THE SYSTEM FOLDER REFUSED: " + file + " (hatch a copy kept elsewhere)");
    BadTic("BSE", false);
    return false;
  }
  if (!CheckFileCrc(file)) {
    fileForeign_ = true;
    BadTic("BNF", Options.KillBadTics != 0);
    return false;
  }
  // Found, and the file the TIC describes: a kill may take it with the TIC.
  fileOwned_ = true;

  // A TIC that passed us already comes back looping.
  if (!Tic.Hatch) {
    const std::string own = FullAddrToStr(MainAddr) + " " + AkaAddressList();
    for (const TStrNode* n = Tic.PathList ? Tic.PathList->Head : nullptr; n; n = n->Next) {
      TFtnAddr a{};
      StrToAddr(StrFirstWord(n->KeyStr()), a);
      if (a.zone == 0 && a.net == 0 && a.node == 0) continue;
      if (AddrInList(a, own, false)) {
        WriteLog("! DUPE PATH " + n->KeyStr());
        BadTic("BDP", Options.KillDupeFiles != 0);
        return false;
      }
    }
  }

  const bool dupeCheck = Options.CheckDupes && Options.MaxDupes > 0;
  if (dupeCheck) {
    DupeValue = TicDupeValue();
    SetDupeListSize(uint32_t(Options.MaxDupes));
    if (LoadDupeList(SystemDir() + kDupeFile) == 0) {
      const bool dupe = DupeCheck(uint32_t(DupeValue), false);
      FreeDupeList();
      if (dupe) {
        WriteLog("! DUPE CRC IN " + file);
        BadTic("BDF", Options.KillDupeFiles != 0);
        return false;
      }
    } else {
      WriteLog("! " + DupeListError());
    }
  }

  if (!autoAddResume_ && FindFileEcho(Tic.Area.view(), FileEchoRec)) {
    Tic.Network = FileEchoRec.NetName.view();
    Tic.EchoDesc.clear();
    Tic.NetworkDesc.clear();
    LoadNetworkInfo();

    if (!Tic.Hatch && !SecurityAllows(sender.FilefixSec, FileEchoRec.Security)) {
      WriteLog("! Access not allowed to File Echo");
      BadTic("BSE", Options.KillBadTics != 0);
      return false;
    }

    TAliasRec aka{};
    if (FileEchoRec.Aka != 0 && FileEchoRec.Aka != kAkaNone && ReadAliasRec(FileEchoRec.Aka, aka)) {
      WriteLog("- Using File Echo Address " + AddrToStr(aka.Addr.address));
      if (Tic.Hatch) Tic.Origin = aka.Addr.address;
    } else if (Tic.Hatch && Tic.Origin.zone == 0) {
      // The uploader of a hatch without an echo AKA is this system.
      Tic.Origin = MainAddr.address;
    }

    // From here on the work is journaled: a run killed now is finished by the next.
    if (!JournalBegin(ticPath)) {
      WriteLog("- " + ticName + " kept for the next run");
      WorkLeft = true;
      return false;
    }
    int32_t result = 0;
    if (!Tic.Hatch && FileEchoRec.Keep179[0] == 0) result = ScanReceivedFile(ticPath);
    if (result == 0) result = ImportTicFile(ticPath);
    // An import that did not say so itself: the file is stored now.
    if (result == 0 && !journalStored_ && !JournalStored(false)) result = kTicImportKept;
    if (result == kTicImportBusy || result == kTicImportKept) {
      JournalEnd();
      WriteLog(Fmt("! TIC Import Error (%d)", int(result)));
      WriteLog("- " + ticName + " kept for the next run");
      WorkLeft = true;
      return false;
    }
    if (result != 0) {
      JournalEnd();
      WriteLog(Fmt("! TIC Import Error (%d)", int(result)));
      BadTic("BTE", Options.KillBadTics != 0);
      return false;
    }
    return FinishTic(ticPath);
  }

  const std::string message = Tic.Hatch ? " ! NO ECHO DEFINED FOR HATCH FILE " : " ! ORPHAN/UNSOLICITED TIC";
  WriteLog(message);
  bool added = false;
  if (!Tic.Hatch && (Options.AutoAdd || autoAddResume_)) {
    WriteLog(" ! AUTO ADD ENABLED");
    WriteLog(message);
    added = AutoAddFileEcho(ticPath);
  }
  if (kept_) {
    WriteLog("- " + ticName + " kept for the next run");
    WorkLeft = true;
    return false;
  }
  if (!added) {
    BadTic("BOF", Options.KillOrphans != 0);
    return false;
  }
  return true;
}

int64_t TTicProcessor::TicDupeValue() const {
  // The file's CRC, the tag and the file name: the same file sent again under
  // the same tag is a dupe whatever its description.
  return int64_t(uint32_t(Tic.Crc + CrcOfStrUpper32(Tic.Area.view()) + CrcOfStrUpper32(FileNameOf(Tic.File.view()))));
}

bool TTicProcessor::RecordDupe() {
  // Accepted: only now does the file count as seen.
  if (!(Options.CheckDupes && Options.MaxDupes > 0) || DupeValue < 0) return true;
  SetDupeListSize(uint32_t(Options.MaxDupes));
  if (LoadDupeList(SystemDir() + kDupeFile) != 0) {
    WriteLog("! " + DupeListError());
    return true;  // a list that cannot be read is not checked either (as the check before the import)
  }
  // A resumed TIC may have saved its value before: no dupe of itself.
  if (DupeCheck(uint32_t(DupeValue), true) && !resuming_) WriteLog("! DUPE (2) CRC IN " + Tic.File.str());
  if (const int e = InjectedFault("dupe"); e != 0) {
    FreeDupeList();
    WriteLog("! " + cfgio::ErrnoWhy("Cannot write", SystemDir() + kDupeFile, e));
    return false;
  }
  if (SaveDupeList(SystemDir() + kDupeFile)) return true;
  WriteLog("! " + DupeListError());
  return false;
}

bool TTicProcessor::FinishTic(const std::string& ticPath) {
  TStrList* downlinks = nullptr;
  // Freed also when forwarding throws (the caller reports it).
  struct ListOwner {
    TStrList*& list;
    ~ListOwner() { DisposeStrList(list); }
  } owner{downlinks};
  BuildDownlinkList(downlinks);
  if (Options.UseMsgAnnounce) AddAnnounceTags();
  bool done = true;
  if (!Tic.Export) {
    WriteLog("- No Exporting");
  } else if (!downlinks || downlinks->Count == 0) {
    WriteLog("- No Down Links");
  } else {
    WriteLog("- Total Down Links: " + std::to_string(downlinks->Count));
    done = ForwardTic(downlinks);
  }
  // Each step is said in the journal once done; one the journal could not
  // take is done again by a resumed TIC only where that finds it undone (the
  // attach entry in the queue, the announcement block in its work file, the
  // value in the dupe list).
  bool announced = resume_.Announced || !Tic.PostMsg;
  if (!announced) {
    if (!QueueAnnouncements())
      done = false;
    else
      announced = JournalAppend("ANNOUNCED");
  }
  if (!resume_.Recorded) {
    if (!RecordDupe())
      done = false;
    else
      JournalAppend("RECORDED");
  }
  if (!done) {
    // Blocks of this TIC posted now and not known to its journal would be
    // written again by the next run: they wait for it.
    if (!announced) holdPosting_ = true;
    WriteLog("- " + TicName + " kept for the next run, which finishes it");
    WorkLeft = true;
    return true;
  }
  // The TIC goes last, its journal after it: a kill in between leaves a
  // journal without TIC, which the next run removes.
  if (!DelFile(ticPath)) WriteLog(Fmt("! ERROR (%d) Deleting TIC File %s", int(plat::GetLastError()), ticPath.c_str()));
  JournalEnd();
  return true;
}

bool TTicProcessor::ResumeTic(const std::string& ticPath) {
  resuming_ = true;
  WriteLog("- " + TicName + ": its file was stored by an earlier run; finishing it");
  Tic.File = resume_.File;
  Tic.StorePath = resume_.StorePath;
  Tic.FileTime = resume_.FileTime;
  Tic.FileSize = resume_.FileSize;
  Tic.Crc = resume_.Crc;
  Tic.DescWrapped = resume_.DescWrapped;
  Tic.Origin = resume_.Origin;
  Tic.LDescCount = 0;
  for (const std::string& l : resume_.LDesc)
    if (Tic.LDescCount < kTicMaxLDesc) Tic.LDesc[Tic.LDescCount++] = l;
  journalOpen_ = journalStored_ = true;
  if (Options.CheckDupes && Options.MaxDupes > 0) DupeValue = TicDupeValue();
  // The received file, when the killed run did not get to delete it; a file
  // of that name with other contents came in since and stays.
  uint32_t crc = 0;
  if (resume_.DeleteSource && IsPlainFile(Tic.File.str()) && Crc32OfFile(Tic.File.str(), crc) && crc == Tic.Crc &&
      !DelFile(Tic.File.str()))
    WriteLog(Fmt("! ERROR (%d) Deleting Received File %s", int(plat::GetLastError()), Tic.File.str().c_str()));
  // An auto-added echo's TIC is done once its file is stored: nothing is
  // forwarded, as for the run that was killed.
  if (resume_.AutoAdd) return FinishAutoAdd(ticPath);
  if (FindFileEcho(Tic.Area.view(), FileEchoRec)) {
    Tic.Network = FileEchoRec.NetName.view();
    Tic.EchoDesc.clear();
    Tic.NetworkDesc.clear();
    LoadNetworkInfo();
  } else {
    WriteLog("! File echo " + Tic.Area.str() + " is gone: its file stays stored, nothing is forwarded");
    Tic.Export = false;
    Tic.PostMsg = false;
  }
  return FinishTic(ticPath);
}

void TTicProcessor::BadTic(std::string_view ext, bool kill) {
  const bool hatch = Tic.Hatch || TicSource == TTicSource::Hatch;
  const std::string ticPath = (TicSource == TTicSource::Hatch ? TicInPath + kTicHatchDir : TicInPath) + TicName;
  // Only a proven sender's TIC may be killed, and only its own file with it.
  if (kill && !hatch && senderVerified_) {
    if (!DelFile(ticPath))
      WriteLog(Fmt("! ERROR (%d) Deleting %s", int(plat::GetLastError()), ticPath.c_str()));
    if (fileOwned_ && !Tic.File.empty() && IsPlainFile(Tic.File.str()) && !DelFile(Tic.File.str()))
      WriteLog(Fmt("! ERROR (%d) Deleting %s", int(plat::GetLastError()), Tic.File.str().c_str()));
    if (fileForeign_)
      WriteLog("! TIC DELETED; " + Tic.File.str() + " is not the file it describes and stays");
    else
      WriteLog("! TIC AND FILE DELETED");
    return;
  }
  const std::string target = MoveToBadTics(ticPath, WithExt(TicName, ext.empty() ? "BAD" : ext));
  if (!target.empty()) WriteLog("- " + TicName + " moved to " + target);
}

std::string TTicProcessor::MoveToBadTics(const std::string& source, const std::string& base) {
  if (BadTicPath.empty()) {
    WriteLog("! No bad TIC directory configured: " + source + " stays");
    return {};
  }
  // An earlier file of the same name is never replaced: the next free name
  // with the same extension is taken.
  const size_t dot = base.rfind('.');
  for (int n = 0; n < 10000; ++n) {
    const std::string target = BadTicPath + (n == 0 || dot == std::string::npos
                                                 ? base + (n == 0 ? "" : "_" + std::to_string(n))
                                                 : base.substr(0, dot) + "_" + std::to_string(n) + base.substr(dot));
    if (std::filesystem::exists(std::filesystem::symlink_status(target))) continue;
    const uint32_t rc = plat::RenameNoReplace(source, target);
    if (rc == 183 || rc == 80) continue;  // taken by another process in between
    if (rc != 0) {
      WriteLog(Fmt("! I/O ERROR %d MOVING %s -> %s", int(rc), source.c_str(), target.c_str()));
      return {};
    }
    // What is set aside holds its sender's password (a TIC's Pw line, the
    // TICs of an archive): readable by the owner only, whatever it came with.
    if (::chmod(target.c_str(), 0600) != 0)
      WriteLog(Fmt("! ERROR (%d) Restricting the mode of %s", errno, target.c_str()));
    return target;
  }
  WriteLog("! No free name for " + base + " in " + BadTicPath);
  return {};
}

// ---------------------------------------------------------------------------
// Downlinks and forwarding

void TTicProcessor::BuildDownlinkList(TStrList*& list) {
  DisposeStrList(list);
  list = NewStrList();
  TNBBase nodes(SystemDir());
  if (!nodes.IsOpen) return;
  TEchoLinkBase links(SystemDir() + "KZFLINK.DAT");
  if (!links.IsOpen) return;

  const std::string tag = StrUpCase(Tic.Area.view());
  const std::string want = TagKeyText(tag);
  std::vector<TFtnAddr> linked;
  links.ClearKey(2);
  int32_t ref = 0;
  std::string key = want;
  links.SearchKey(2, ref, key);
  while (IsamOK && key.compare(0, want.size(), want) == 0) {
    TEchoLinkRec l{};
    links.GetRecRO(ref, &l);
    if (!IsamOK) break;
    // The key holds only a prefix of a long tag.
    if (StrUpCase(l.Tag.view()) == tag) linked.push_back(l.Node);
    links.NextKey(2, ref, key);
  }

  const bool filter = Tic.SeenByList && Tic.SeenByList->Count > 0;
  std::vector<TFtnAddr> seen;
  if (filter) {
    seen = FirstWordAddrs(Tic.PathList);
    const std::vector<TFtnAddr> sb = FirstWordAddrs(Tic.SeenByList);
    seen.insert(seen.end(), sb.begin(), sb.end());
  }
  for (const TFtnAddr& addr : linked) {
    if (filter && std::any_of(seen.begin(), seen.end(), [&](const TFtnAddr& a) { return FullyEqual(a, addr); }))
      continue;
    const std::string addrText = AddrToStr(addr);
    TNodeBookRec node{};
    if (nodes.FindNode(addrText, node) <= 0) {
      WriteLog("! NodeBook Record Not Found for Link " + addrText);
      continue;
    }
    if (node.Inactive || node.FileInactive) continue;
    StrListAdd(StrNewCopy(addrText + " " + AliasAddrText(node.TicAka)), list, StrNewCopy(node.Sysop.view()),
               nullptr, node.TicFlags);
  }
}

bool TTicProcessor::ForwardTic(const TStrList* downlinks) {
  std::vector<TFtnAddr> all;
  for (const TStrNode* n = downlinks->Head; n; n = n->Next) all.push_back(StrToAddr(StrFirstWord(n->KeyStr())));

  const std::string fileName = FileNameOf(Tic.File.view());
  auto has = [](const std::vector<std::string>& v, const std::string& a) {
    return std::find(v.begin(), v.end(), a) != v.end();
  };
  int left = 0;
  for (const TStrNode* n = downlinks->Head; n; n = n->Next) {
    const std::string entry = n->KeyStr();
    const std::string addrText = StrFirstWord(entry);
    const std::string sysop = n->DataStr();
    // This downlink waits for the next run, which finds in the journal what
    // was done for it (the error itself is logged where it happened).
    const auto keep = [&](const std::string& what) {
      WriteLog("! " + what + " FOR " + addrText + ", " + sysop + ": kept for the next run");
      ++left;
    };

    // A resumed TIC: what an earlier run did for this downlink counts once.
    std::string earlier;
    for (const auto& [a, p] : resume_.TicPaths)
      if (a == addrText) earlier = p;
    bool rewrite = true;
    if (has(resume_.Queued, addrText)) continue;
    if (!earlier.empty()) {
      if (has(resume_.Written, addrText)) {
        // Written whole: queued already when the queue names it, or when the
        // mailer sent it and took it away since; otherwise only queued now.
        if (AttachQueued(earlier) || !IsPlainFile(earlier)) {
          JournalAppend("QUEUED " + addrText);
          continue;
        }
        rewrite = false;
      } else if (IsPlainFile(earlier) && !DelFile(earlier)) {
        // Begun but perhaps not whole: written again under a new name.
        WriteLog(Fmt("! ERROR (%d) Deleting %s", int(plat::GetLastError()), earlier.c_str()));
      }
    }

    TNodeBookRec node{};
    if (!LookupNodeBook(SystemDir(), addrText, node)) {
      WriteLog("! NODE RECORD NOT FOUND: " + addrText);
      node = TNodeBookRec{};
    }
    TTicDownlink d;
    d.Addr = StrToAddr(addrText);
    d.SysopName = sysop;
    d.Password = node.TicPwd.str();
    if (d.Password.empty()) WriteLog(" ! Warning: No TIC password defined: " + addrText + ", " + sysop);

    const std::string exportDir = node.ExportPath.str();
    const std::string dir = exportDir.empty() ? TicOutPath : AddBackSlash(exportDir);

    // Own address toward the downlink: its TIC AKA, else ours of its zone.
    std::string second = entry.size() > addrText.size() ? StrTrimLead(entry.substr(addrText.size())) : "";
    TFtnAddr own{};
    if (!second.empty()) StrToAddr(second, own);
    if (own.zone == 0) own = OwnAddrFor(0, node.Addr.zone != 0 ? node.Addr.zone : d.Addr.zone);
    d.OwnAddr = own;
    if (Tic.Hatch) Tic.Origin = own;

    // Names come from the book every run and process shares, so a name is not
    // used again while a TIC of that name may still wait at a downlink; a file
    // of the name already there (made by hand, or by some other program) is
    // passed over, and so is one made between the book's answer and ours.
    std::string path = rewrite ? std::string() : earlier;
    bool written = !rewrite;
    bool journaled = true;
    uint32_t error = 0;
    std::string refused;
    const std::string bookPath = SystemDir() + tic::kTicNameBook;
    tic::TTicNameBook book(bookPath);
    for (int tries = 0; tries < kMaxTicNameTries && !written; ++tries) {
      std::string name;
      if (const int e = InjectedFault("names"); e != 0) {
        refused = "Cannot keep the TIC name book: " + cfgio::ErrnoWhy("cannot write", bookPath, e);
        break;
      }
      if (!book.Next(UnixTimeUtc(), [&](const std::string& n) {
            return std::filesystem::exists(std::filesystem::symlink_status(dir + n));
          }, name, refused))
        break;
      path = dir + name;
      // Named in the journal before it exists: a run killed while writing it
      // knows the half-written file for its own. Not named there, it is not
      // made, as the next run could not know it.
      if (!(journaled = JournalAppend("TIC " + addrText + " " + path))) break;
      written = WriteTicFile(path, d, all);
      error = LastWriteError;
      if (!written && error != plat::ERROR_FILE_EXISTS) break;
    }
    if (!refused.empty()) {
      WriteLog("! " + refused);
      keep("NO TIC WRITTEN");
      continue;
    }
    if (!journaled) {
      keep("NO TIC WRITTEN");
      continue;
    }
    WriteLog(" > " + FileNameOf(path) + " " + addrText + ", " + sysop + ", " + MailFlagsToStr(uint32_t(n->Tag)) +
             (rewrite ? "" : " (written by an earlier run)"));
    if (!written) {
      if (error == 0) error = plat::ERROR_FILE_EXISTS;  // every name tried was found taken
      WriteLog(Fmt("! ERROR %d CREATING TIC FILE %s: %s", int(error), path.c_str(), plat::WinErrorText(error).c_str()));
      keep("NO TIC WRITTEN");
      continue;
    }
    if (rewrite && !JournalAppend("WRITTEN " + addrText)) {
      // Not known whole to the journal: the next run removes it and makes it
      // again, as for a run killed while writing it.
      keep("NO TIC WRITTEN");
      continue;
    }

    std::string stored = Tic.StorePath.str() + fileName;
    if (!exportDir.empty()) {
      const std::string copy = dir + fileName;
      if (HostFileCopy(stored, copy)) {
        WriteLog(Fmt("- %s moved to %s", stored.c_str(), copy.c_str()));
        stored = copy;
      } else {
        WriteLog(Fmt("! ERROR (%d) Copying %s to %s", int(HostFileLastError()), stored.c_str(), copy.c_str()));
      }
    }

    TFatQueRec rec{};
    rec.Status = 0;
    rec.Dest = d.Addr;
    rec.Flags = uint32_t(n->Tag);
    const TMsgStamp now = NowDosStamp();
    std::memcpy(&rec.EntryDate, &now, sizeof rec.EntryDate);
    rec.SentDate = 0;
    if (!rec.Files.try_assign(path + " " + stored)) {
      WriteLog("! ERROR Attach paths longer than 255 characters: " + path + " " + stored);
      continue;
    }
    rec.Line = Options.TicLine;
    rec.AppTag = "TIC";
    // Not queued, the TIC stays written: the next run queues it as it is.
    if (!QueueTicAttach(rec)) {
      keep("TIC " + FileNameOf(path) + " NOT QUEUED");
      continue;
    }
    // Not said in the journal: the next run finds the entry in the queue.
    JournalAppend("QUEUED " + addrText);
  }
  return left == 0;
}

bool TTicProcessor::QueueTicAttach(TFatQueRec& rec) {
  uint32_t error = 0;
  if (const int e = InjectedFault("queue"); e != 0) {
    error = plat::WinErrorFromErrno(e);
  } else {
    plat::SetLastError(0);
    if (AddFatQueEntry(rec, &AttachGroup)) return true;
    error = plat::GetLastError();
  }
  WriteLog(Fmt("! ERROR (%d) Writing %s: %s", int(error), (AddBackSlash(SystemDir()) + kFatQueueFile).c_str(),
               plat::WinErrorText(error).c_str()));
  return false;
}

// ---------------------------------------------------------------------------
// Lookups

bool TTicProcessor::FindFileEcho(std::string_view tag, TFileEchoRec& rec) {
  TFileEchoBase db(SystemDir());
  if (!db.IsOpen) return false;
  const std::string upper = StrUpCase(tag);
  TFileEchoRec r{};
  if (db.FindEcho(upper, r) < 0 || r.Inactive || r.Tag.view() != upper) return false;
  rec = r;
  return true;
}

bool TTicProcessor::FindFileMasterEcho(std::string_view tag, TMasterEchoRec& rec) {
  TMasterEchoBase db(SystemDir() + "KZFNETDB.DAT");
  if (!db.IsOpen) return false;
  return db.FindEcho(StrUpCase(tag), rec) >= 0;
}

void TTicProcessor::LoadNetworkInfo() {
  if (FindNetworkRec(2, Tic.Network.view(), NetworkRec)) Tic.NetworkDesc = NetworkRec.Description.view();
  TMasterEchoRec master{};
  if (FindFileMasterEcho(Tic.Area.view(), master)) Tic.EchoDesc = master.Description.view();
}

int32_t TTicProcessor::MoveTicFile(const std::string& source, const std::string& target) {
  const uint32_t rc = MoveFileTo(source, target, true);
  if (rc == 0)
    WriteLog("- " + FileNameOf(source) + " moved to " + target);
  else
    WriteLog(Fmt("! I/O ERROR %d MOVING %s -> %s", int(rc), source.c_str(), target.c_str()));
  return int32_t(rc);
}

// ---------------------------------------------------------------------------
// Unknown echoes

bool TTicProcessor::AutoAddFileEcho(const std::string& ticPath) {
  FileEchoRec = TFileEchoRec{};
  NetworkRec = TNetworkRec{};
  TFileEchoRec& e = FileEchoRec;
  e.Conference = 0xFFFF;
  e.PassThru = 1;
  e.Tag = Tic.Area.view();
  e.Security.Level = Options.DefaultLevel;
  e.Security.Flags = uint32_t(Options.DefaultFlags);
  e.NetName = "UNKNOWN";
  uint16_t zone = MainAddr.address.zone;

  TMasterEchoRec master{};
  if (FindFileMasterEcho(Tic.Area.view(), master)) {
    e.NetName = master.NetName.view().substr(0, 15);
    if (FindNetworkRec(2, e.NetName.view(), NetworkRec)) {
      if (NetworkRec.Zone != 0) zone = NetworkRec.Zone;
      e.Security.Level = NetworkRec.NeedLevel;
      e.Security.Flags = NetworkRec.NeedFlags;
    }
  } else {
    WriteLog("! WARNING: No File Network for Echo " + Tic.Area.str());
    WriteLog("! Using Network \"UNKNOWN\"");
  }
  e.Aka = AkaNumberForZone(zone, "");

  // The tag comes from outside: it names a directory only as a bare name.
  const std::string dirName = TagDirName(Tic.Area.view(), Options.LongDirNames != 0);
  if (!IsBareName(dirName)) {
    WriteLog("! ERROR. Area tag is no safe directory name: \"" + Tic.Area.str() + "\"");
    return false;
  }
  // A tag the echo database would refuse is refused before a directory or a
  // journal is made for it.
  if (const std::string why = EchoTagProblem(Tic.Area.view()); !why.empty()) {
    WriteLog("! ERROR. File Echo not created: " + why);
    return false;
  }
  std::string base = NetworkRec.PassThruPath.str();
  if (base.empty()) base = Options.PassthruBase.str();
  if (base.empty()) base = FilesPath;
  if (base.empty()) {
    WriteLog("! ERROR. No Default Passthru Base path defined. Check TIC setup");
    return false;
  }
  const std::string path = AddBackSlash(base) + dirName + "/";
  if (const uint32_t rc = ForceDirs(path); rc != 0) {
    WriteLog(Fmt("! I/O ERROR %d Creating Directory: %s", int(rc), path.c_str()));
    return false;
  }

  // From here on the work is journaled: a run killed now is finished by the
  // next one, which takes the echo made here as this TIC's own.
  // A journal that cannot be written keeps the TIC for a later run: it is no
  // reason to refuse it.
  if (!resuming_ && !autoAddResume_) {
    if (!JournalBegin(ticPath)) {
      kept_ = true;
      return false;
    }
    AutoAddStep("journal");
    if (!JournalAppend("AUTOADD")) {
      JournalEnd();
      kept_ = true;
      return false;
    }
  } else {
    journalOpen_ = true;
  }
  const auto fail = [&] {
    JournalEnd();
    return false;
  };
  AutoAddStep("echo");
  {
    TFileEchoBase db(SystemDir());
    if (!db.IsOpen) {
      WriteLog("! ERROR Opening File Echo Database. ISAM ERROR " + std::to_string(IsamError));
      return fail();
    }
    int32_t ref = 0;
    TFileEchoRec made{};
    if (autoAddResume_ && db.FindEcho(e.Tag.view(), made) > 0 && made.Tag.view() == e.Tag.view()) {
      WriteLog("# File Echo \"" + Tic.Area.str() + "\" was created by an interrupted run");
    } else if (db.AddEcho(ref, e) < 0) {
      WriteLog("! ERROR ADDING KZ ECHO. ISAM ERROR " + std::to_string(IsamError));
      return fail();
    } else {
      WriteLog("# New File Echo \"" + Tic.Area.str() + "\" Created ");
      WriteLog("# Network: " + e.NetName.str());
    }
  }

  // The file is copied, the copy noted in the journal, and only then the
  // received file goes: a kill in between leaves a TIC whose file is stored.
  const std::string fileName = FileNameOf(Tic.File.view());
  const std::string target = path + fileName;
  const std::string source = Tic.File.str();
  AutoAddStep("copy");
  JournalStoring(target);
  if (!HostFileCopy(source, target)) {
    const uint32_t rc = HostFileLastError();
    WriteLog(Fmt("! I/O ERROR %d MOVING %s -> %s", int(rc), source.c_str(), target.c_str()));
    return fail();  // the TIC stays for the bad TIC directory
  }
  Tic.StorePath = path;
  AutoAddStep("stored");
  // Not said in the journal, the received file stays: the next run takes the
  // echo made here as this TIC's own (AUTOADD) and stores the file again.
  if (!JournalStored(true)) {
    kept_ = true;
    return false;
  }
  AutoAddStep("source");
  if (!DelFile(source))
    WriteLog(Fmt("! ERROR (%d) Deleting Received File %s", int(plat::GetLastError()), source.c_str()));
  WriteLog("- " + fileName + " moved to " + target);
  return FinishAutoAdd(ticPath);
}

bool TTicProcessor::FinishAutoAdd(const std::string& ticPath) {
  const std::string target = Tic.StorePath.str() + FileNameOf(Tic.File.view());
  if (!resume_.Listed) {
    AutoAddStep("list");
    const std::string listDir =
        Options.PassthruBase.empty() ? std::string() : AddBackSlash(Options.PassthruBase.view());
    if (!AppendLine(listDir + kFilesList, Tic.Area.str() + " " + target + " " + Tic.Desc.str()))
      WriteLog("! ERROR Appending to " + listDir + kFilesList);
    if (Options.CreateKztsLst && !AppendLine(kTsList, target)) WriteLog(std::string("! ERROR Appending to ") + kTsList);
    JournalAppend("LISTED");
  }
  if (!resume_.Recorded) {
    AutoAddStep("dupe");
    if (!RecordDupe()) {
      // The file is stored: the next run saves the value from the journal.
      WriteLog("- " + TicName + " kept for the next run, which finishes it");
      WorkLeft = true;
      return true;
    }
    JournalAppend("RECORDED");
  }
  AutoAddStep("tic");
  if (!DelFile(ticPath)) WriteLog(Fmt("! ERROR (%d) Deleting TIC File %s", int(plat::GetLastError()), ticPath.c_str()));
  AutoAddStep("end");
  JournalEnd();
  return true;
}
