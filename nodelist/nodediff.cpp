#include "nodelist/nodediff.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "common/archlib.h"
#include "common/dosextra.h"
#include "common/execlib.h"
#include "common/strlib.h"
#include "nodelist/nlfiles.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/lasterror.h"

namespace {

// Small enough to stay in the cache between two writes, and to come from
// the heap rather than a mapping of its own.
constexpr size_t kWriteChunk = 64 * 1024;
// The new list goes to the device while the rest is still being made: the
// flush before the rename then waits for the last piece only.
constexpr uint64_t kWritebackStep = 1024 * 1024;

// Archiver runs log through the update's log.
class TDiffProcess : public TRunProcess {
 public:
  explicit TDiffProcess(TNodeDiffUpdate& u) : u_(u) {}
  void WriteLog(const std::string& text) override { u_.DiffLog(text); }
  void WriteTrace(const std::string& /*text*/) override {}

 private:
  TNodeDiffUpdate& u_;
};

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The n-th blank-separated word (1-based); empty when there are fewer.
std::string_view Word(std::string_view line, int n) {
  int seen = 0;
  for (size_t i = 0; i < line.size();) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start && ++seen == n) return line.substr(start, i - start);
  }
  return {};
}

std::string ExtOf(const std::string& name) {
  const std::string bare = FileNameOf(name);
  const size_t dot = bare.rfind('.');
  return dot == std::string::npos ? std::string() : bare.substr(dot + 1);
}

std::string JoinArgv(const std::vector<std::string>& argv) {
  std::string s;
  for (const std::string& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

std::string YesNo(uint8_t b) { return b ? "YES" : "NO "; }

}  // namespace

int32_t FirstFridayOfYear(int year) {
  using namespace std::chrono;
  const weekday wd{sys_days{std::chrono::year{year} / January / 1}};
  return 1 + static_cast<int32_t>((Friday - wd).count());
}

TNodeDiffUpdate::TNodeDiffUpdate(const TKZConfig& cfg, const std::string& sysDir, const std::string& logFile,
                                 TCompileSink& sink, const std::atomic<bool>& cancel)
    : cfg_(cfg), sysDir_(AddBackSlash(sysDir)),
      logFile_(logFile.empty() ? AddBackSlash(RootDir()) + "KZNDIFF.LOG" : logFile), sink_(sink), cancel_(cancel),
      checkCrc_(cfg.NodeDiffCrcCheck != 0) {}

void TNodeDiffUpdate::DiffLog(const std::string& text) {
  AppendLine(logFile_, text);
  sink_.DiffLine(text);
  sink_.Idle();
}

uint8_t TNodeDiffUpdate::NodeDiffCheckAll() {
  DiffLog("");
  DiffLog(" # Starting Node Diff Check/Update");
  DiffLog(" + Date: " + LogDateTime());
  const std::string defsPath = sysDir_ + kNlDefFileName;
  plat::File defs;
  if (defs.Open(defsPath, plat::kAccessReadWrite, plat::kShareReadWrite) != 0) {
    DiffLog(defsPath + " NOT FOUND. CHECK NODELIST DEFINITION");
    return state_;
  }
  for (uint64_t at = 0; !cancel_.load(); at += sizeof(TNlDefRec)) {
    TNlDefRec def{};
    size_t got = 0;
    const uint32_t err = defs.ReadAt(at, &def, sizeof def, &got);
    if (err != 0) {
      DiffLog(" ! ERROR " + std::to_string(err) + " : reading " + defsPath);
      break;
    }
    if (got != sizeof def) break;
    if (def.NotInUse != 0) continue;
    if (def.NodelistName.empty()) {
      DiffLog(" ! NO RAW NODELIST FILE DEFINED FOR " + def.NetName.str());
    } else {
      ApplyNodeDiffs(def);
      if (const uint32_t w = defs.WriteAt(at, &def, sizeof def))
        DiffLog(" ! ERROR " + std::to_string(w) + " : writing " + defsPath);
    }
  }
  defs.Close();
  // A list brought up to date counts even when a later diff of it, or another
  // network's diff, was damaged: that one is reported as well.
  if (updated_) state_ = kDiffUpdated;
  else if (damaged_ > 0) state_ = kDiffCrcError;
  if (updated_) DiffLog(" + Successful NodeDiff Update or New Nodelist Found");
  if (damaged_ > 0) DiffLog(" ! NodeDiff CRC Error");
  if (!updated_ && damaged_ == 0) DiffLog(" ! No NodeDiff Update was done");
  return state_;
}

void TNodeDiffUpdate::StampTest(TNlDefRec& def, const std::string& current) {
  if (RawListStamp(current) != def.CompiledStamp) {
    DiffLog(" ! However, a newer raw node list was found.");
    state_ = kDiffUpdated;
    updated_ = true;
  }
}

void TNodeDiffUpdate::ApplyNodeDiffs(TNlDefRec& def) {
  const std::string rawDir = AddBackSlash(def.Dir.str());
  const std::string base = def.NodelistName.str();
  const std::string diffBase = def.DiffName.str();
  const std::string net = def.NetName.str();
  DiffLog(" % PROCESSING NETWORK: " + net);
  DiffLog(" + Raw List File     : " + base);
  DiffLog(" + Raw Diff File     : " + diffBase);
  DiffLog(" + Raw File Location : " + rawDir);
  DiffLog(" + Delete Old List   : " + YesNo(def.DeleteOldList));
  DiffLog(" + Delete New Diff   : " + YesNo(def.DeleteNewDiff));

  const std::string mask = rawDir + base + ".*";
  // With the check on, a raw list received whole that fails its CRC is set
  // aside and the one before it taken.
  const auto log = [this](const std::string& t) { DiffLog(t); };
  int32_t day = NewestCheckedNodelistDay(rawDir, base, checkCrc_, log);
  std::string current, archive;
  TArchiverRec arc{};
  const auto newestArchive = [&] {
    std::vector<std::string> unknown;
    NewestArchive(mask, archive, &unknown);
    for (const std::string& u : unknown)
      DiffLog(" ! " + rawDir + u + ": no archiver of " + kArchiverFileName + " unpacks it; passed over");
  };
  if (day >= 0) {
    current = DayFileName(rawDir, base, day);
    DiffLog(" + Highest uncompressed raw list found : " + current);
    DiffLog(" + Checking for newer compressed raw list, if any");
    newestArchive();
    if (!archive.empty()) {
      DiffLog(" + Compressed raw list found: " + rawDir + archive);
      DiffLog(" + Checking to see if newer than uncompressed raw list");
      if (IsNewerFile(current, rawDir + archive)) {
        DecompressFile(rawDir + archive, "", arc, rawDir);
        day = NewestCheckedNodelistDay(rawDir, base, checkCrc_, log);
        if (day < 0) {
          DiffLog(" ! No uncompressed raw list For \"" + net + "\" found");
          return;
        }
        current = DayFileName(rawDir, base, day);
      } else {
        DiffLog(" + Old uncompressed raw list newer than compressed file found");
      }
      DiffLog(" + Using raw list found : " + current);
    }
  } else {
    DiffLog(" + No uncompressed raw nodelist found. Checking for compressed");
    newestArchive();
    if (archive.empty()) {
      DiffLog(" ! No raw list For \"" + net + "\" Found");
      return;
    }
    DiffLog(" + Compressed raw list found: " + rawDir + archive);
    DecompressFile(rawDir + archive, "", arc, rawDir);
    day = NewestCheckedNodelistDay(rawDir, base, checkCrc_, log);
    if (day < 0) {
      DiffLog(" ! No uncompressed raw list For \"" + net + "\" found");
      return;
    }
    current = DayFileName(rawDir, base, day);
    DiffLog(" + Highest uncompressed raw list found : " + current);
  }

  if (AdjustedHigh >= 0) {
    DiffLog(" + Adjusted High       : " + std::to_string(AdjustedHigh));
    day = AdjustedHigh - 7;
  }

  bool updated = false;
  for (;;) {
    day += 7;
    if (day > 365) {
      const int year = plat::LocalNow().tm_year + 1900;
      day = FirstFridayOfYear(year);
      DiffLog(" + First Friday of Year " + std::to_string(year) + " is " + std::to_string(day));
    }
    if (diffBase.empty()) {
      DiffLog(" ! No raw diff base file defined.");
      StampTest(def, current);
      break;
    }
    std::string diff = DayFileName(rawDir, diffBase, day);
    DiffLog(" + Checking for next generation diff file, Day " + IntToStrZero(day, 3));
    sink_.DiffProgress(0);
    std::string compressedDiff;
    if (!Exists(diff)) {
      const std::string plain = rawDir + diffBase + "." + IntToStrZero(day, 3);
      std::string amask = plain;
      amask[plain.size() - 3] = '?';
      DiffLog(" + Looking for compressed raw diff (" + FileNameOf(amask) + ")");
      std::string found;
      if (FindFirstPath(amask, found)) {
        DiffLog(" + Compressed raw diff found. Extracting " + FileNameOf(found));
        TArchiverRec darc{};
        DecompressFile(found, "", darc, rawDir);
        compressedDiff = found;
      }
      diff = DayFileName(rawDir, diffBase, day);
    }
    if (!Exists(diff)) {
      DiffLog(" ! No Next Generation Diff File Found (" + diff + ")");
      StampTest(def, current);
      break;
    }
    std::string newList;
    const Apply result = ApplyOneDiff(diff, rawDir, current, def, newList);
    if (result == Apply::Failed) break;
    if (result == Apply::CrcError) {
      // The diff is damaged: kept aside, with its archive, so that no later
      // run applies it again; the old list stays the current one.
      for (const std::string* p : {&diff, &compressedDiff}) {
        if (p->empty() || !Exists(*p)) continue;
        uint32_t err = 0;
        const std::string aside = SetAside(*p, err);
        if (aside.empty())
          DiffLog(" ! ERROR " + std::to_string(err) + " : setting aside " + *p);
        else
          DiffLog(" ! Damaged diff set aside as " + aside);
      }
      return;
    }
    if (result == Apply::Cancelled) return;
    if (!compressedDiff.empty() && def.DeleteNewDiff && def.MoveInbound && !Exists(diff)) {
      if (DelFile(compressedDiff)) DiffLog(" + New Compressed diff file deleted: " + FileNameOf(compressedDiff));
    }
    updated = true;
    current = newList;
    if (cancel_.load()) break;
  }
  if (updated && def.CompressNewList) {
    const std::string tag = def.ArchiverTag.empty() ? std::string("ZIP") : def.ArchiverTag.str();
    CompressNodelist(rawDir + FileNameOf(current), current, tag);
  }
}

TNodeDiffUpdate::Apply TNodeDiffUpdate::ApplyOneDiff(const std::string& diff, const std::string& rawDir,
                                                     const std::string& current, TNlDefRec& def,
                                                     std::string& newList) {
  std::string diffText;
  if (const uint32_t err = ReadWholeFile(diff, diffText)) {
    DiffLog(" ! ERROR " + std::to_string(err) + " : opening " + diff);
    return Apply::Failed;
  }
  DiffLog(" + New Diff File: " + diff);
  TTextLines dl(diffText);
  std::string_view first;
  const bool empty = !dl.Next(first);  // no line at all (nothing, or a Ctrl-Z first)
  // The diff's first line is the old list's first line, whose 12th word is its
  // day number: the old list's extension.
  const std::string oldExt(Word(first, 12).substr(0, 10));
  const std::string base = def.NodelistName.str();
  newList = rawDir + base + "." + ExtOf(diff);
  if (oldExt.empty() || !IsBareName(oldExt)) {
    // A diff that names no list (empty, cut before its first line ended, or
    // not a diff) can never be applied: damaged, like one that fails its check.
    DiffLog(" ! DAMAGED DIFF: " + (empty ? std::string("the diff is empty") : "no day number in its first line"));
    DiffLog(" ! " + newList + " not written; " + current + " stays the current list");
    state_ = kDiffCrcError;
    ++damaged_;
    return Apply::CrcError;
  }
  const std::string oldList = ResolveNoCase(rawDir + base + "." + oldExt);
  DiffLog(" + Old Node list: " + oldList);
  TFileLines ol;
  if (const uint32_t err = ol.Open(oldList)) {
    DiffLog(" ! ERROR " + std::to_string(err) + " : opening " + oldList);
    return Apply::Failed;
  }
  TListCrc crc;
  DiffLog(" + New Node list: " + newList);
  if (FileNameOf(ResolveNoCase(newList)) == FileNameOf(oldList)) {
    DiffLog(" ! ERROR : the diff " + diff + " would replace the list it applies to");
    return Apply::Failed;
  }
  // Written under a work name and renamed only once it passed its check, so
  // that a failure, a damaged diff or a cancel leaves no list behind.
  const std::string work = rawDir + ".kzndiff" + std::to_string(::getpid()) + ".tmp";
  RemoveStaleWork(rawDir, ".kzndiff");
  plat::File out;
  if (const uint32_t err = out.Open(work, plat::kAccessWrite, plat::kShareNone, plat::FileCreate::CreateAlways)) {
    DiffLog(" ! ERROR " + std::to_string(err) + " : creating " + newList);
    return Apply::Failed;
  }
  DiffLog(" + Updating..... ");
  std::string buf;
  buf.reserve(kWriteChunk + 4096);
  uint32_t writeErr = 0;
  uint64_t written = 0, handedOver = 0;
  // The calculated CRC is taken over the buffer as written, a chunk at a
  // time, not line by line: buf's bytes before crcFrom are in it already.
  size_t crcFrom = 0;
  auto takeCrc = [&] {
    crc.EndedLines(std::string_view(buf).substr(crcFrom));
    crcFrom = buf.size();
  };
  auto flush = [&] {
    if (writeErr == 0 && !buf.empty()) writeErr = out.Write(buf.data(), buf.size());
    written += buf.size();
    buf.clear();
    crcFrom = 0;
    // Only a start of the device writes; the one flush below is what makes
    // the list durable, so a refusal here changes nothing.
    if (writeErr == 0 && written - handedOver >= kWritebackStep) {
      (void)::sync_file_range(out.Fd(), static_cast<off_t>(handedOver), static_cast<off_t>(written - handedOver),
                              SYNC_FILE_RANGE_WRITE);
      handedOver = written;
    }
  };
  // CopyDiffLines: whole lines, each ended with CR LF; the first line of the
  // new list carries the expected CRC, the rest make the calculated one.
  // False when the source ended before n lines.
  auto copyLines = [&](auto& src, int64_t n) {
    std::string_view line;
    for (int64_t i = 0; i < n; ++i) {
      if (!src.Next(line)) return false;
      buf.append(line);
      buf.append("\r\n", 2);
      if (crc.Lines == 0) {
        crc.Line(line);
        crcFrom = buf.size();
      }
      if (buf.size() >= kWriteChunk) {
        takeCrc();
        flush();
      }
    }
    return true;
  };
  bool cancelled = false;
  std::string damage;
  std::string_view cmd;
  while (damage.empty() && dl.Next(cmd)) {
    if (!cmd.empty()) {
      const int64_t n = StrToLongInt(StrTrimBoth(cmd.substr(1)));
      const std::string what = "\"" + std::string(cmd.substr(0, 20)) + "\"";
      switch (cmd[0]) {
        case 'A':
          if (!copyLines(dl, n)) damage = "the diff ends inside its command " + what;
          break;
        case 'C':
          if (!copyLines(ol, n)) damage = "the old list ends inside the command " + what;
          break;
        case 'D': {
          std::string_view skipped;
          for (int64_t i = 0; i < n && damage.empty(); ++i)
            if (!ol.Next(skipped)) damage = "the old list ends inside the command " + what;
          break;
        }
        default: break;
      }
    }
    sink_.DiffProgress(dl.Size() ? static_cast<int>(dl.Pos() * 100 / dl.Size()) : 100);
    sink_.Idle();
    if (cancel_.load()) {
      cancelled = true;
      break;
    }
  }
  takeCrc();
  buf.push_back('\x1A');
  flush();
  // A list that could not be read to the end is a failure, not a damaged diff.
  const uint32_t readErr = ol.Error();
  if (writeErr == 0 && readErr == 0 && damage.empty() && !cancelled) writeErr = out.Flush();
  out.Close();
  // The list a diff makes is always checked against the CRC of its first
  // line: a diff cut short or changed on the way must never replace a list.
  const bool crcBad = damage.empty() && !cancelled && writeErr == 0 && readErr == 0 && !crc.Ok();
  if (cancelled || writeErr != 0 || readErr != 0 || !damage.empty() || crcBad) {
    std::remove(work.c_str());
    if (cancelled) {
      DiffLog(" ! Cancelled: " + newList + " not written");
      return Apply::Cancelled;
    }
    if (readErr != 0) {
      DiffLog(" ! ERROR " + std::to_string(readErr) + " : reading " + oldList);
      return Apply::Failed;
    }
    if (writeErr != 0) {
      DiffLog(" ! ERROR " + std::to_string(writeErr) + " : writing " + newList);
      return Apply::Failed;
    }
    if (crcBad) {
      DiffLog(" ! WARNING. CRC MISMATCH!");
      DiffLog(" ! " + CrcPairText(crc));
    } else {
      DiffLog(" ! DAMAGED DIFF: " + damage);
    }
    DiffLog(" ! " + newList + " not written; " + oldList + " stays the current list");
    state_ = kDiffCrcError;
    ++damaged_;
    return Apply::CrcError;
  }
  const std::string existing = ResolveNoCase(newList);
  if (existing != newList) std::remove(existing.c_str());
  if (std::rename(work.c_str(), newList.c_str()) != 0) {
    const int e = errno;
    std::remove(work.c_str());
    DiffLog(" ! ERROR " + std::to_string(plat::WinErrorFromErrno(e)) + " : creating " + newList);
    return Apply::Failed;
  }
  // The compiled-list stamp is the compiler's to write, once the list is
  // installed: a newer raw list than the stamp is what makes /AUTO compile.
  if (def.DeleteOldList) {
    if (DelFile(oldList)) DiffLog(" + Old raw list deleted: " + oldList);
    else DiffLog(" ! ERROR " + std::to_string(DosExtraLastIOError()) + " : deleting " + oldList);
  }
  if (def.DeleteNewDiff) {
    if (DelFile(diff)) DiffLog(" + New uncomressed diff file deleted: " + diff);
    else DiffLog(" ! ERROR " + std::to_string(DosExtraLastIOError()) + " : deleting " + diff);
  }
  state_ = kDiffUpdated;
  updated_ = true;
  return Apply::Done;
}

int32_t TNodeDiffUpdate::DecompressFile(const std::string& archive, const std::string& spec,
                                        TArchiverRec& archiver, const std::string& outDir) {
  int32_t rc = DetectArchiver(archive, archiver) == 0 ? 0 : -1;
  if (rc == 0 && archiver.InternalLib) rc = UnpackBuiltIn(archive, outDir);
  if (rc == 0) {
    TDiffProcess proc(*this);
    std::vector<TCmdValue> values{{"f", std::filesystem::absolute(archive).lexically_normal().string(), false}};
    if (!spec.empty()) values.push_back({"", spec, true});
    std::vector<std::string> argv;
    rc = proc.BuildCommand(archiver.DecompressCmd.str(), values, argv);
    if (rc == 0) {
      DiffLog(" + " + JoinArgv(argv));
      // A private directory for the archiver; only plain files come out of it.
      const std::string dir = DelBackSlash(outDir.empty() ? std::string(".") : outDir);
      RemoveStaleWork(dir, ".kzunp");
      std::string priv = dir + "/.kzunp" + std::to_string(::getpid()) + ".XXXXXX";
      if (::mkdtemp(priv.data()) == nullptr) {
        rc = static_cast<int32_t>(plat::WinErrorFromErrno(errno));
      } else {
        proc.WorkDir = priv;
        rc = ExecArgs(proc, argv, true, archiver.UseShell != 0, ShowWindow);
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(priv, ec)) {
          const std::string name = e.path().filename().string();
          if (rc != 0) break;
          if (!e.is_regular_file(ec) || e.is_symlink(ec) || !IsBareName(name)) {
            DiffLog(" ! Unpacked entry dropped: " + name);
            continue;
          }
          const std::string dest = AddBackSlash(outDir) + name;
          const std::string existing = ResolveNoCase(dest);
          if (existing != dest) std::remove(existing.c_str());
          if (std::rename(e.path().c_str(), dest.c_str()) != 0) {
            rc = static_cast<int32_t>(plat::WinErrorFromErrno(errno));
            DiffLog(" ! ERROR " + std::to_string(rc) + " : moving " + name + " to " + outDir);
          }
        }
        std::filesystem::remove_all(priv, ec);
      }
    }
  }
  if (rc != 0) {
    if (rc == -1)
      DiffLog(" ! Decompression Error (-1) Unknown Compression Format");
    else
      DiffLog(" ! Decompression Error (" + std::to_string(rc) + ")");
    DiffLog(" ! File                : " + archive);
    if (!spec.empty()) DiffLog(" ! Spec                : " + spec);
    DiffLog(" ! Outpath             : " + outDir);
  }
  return rc;
}

void TNodeDiffUpdate::CompressNodelist(const std::string& archiveBase, const std::string& rawFile,
                                       const std::string& tag) {
  TArchiverRec arc{};
  if (!FindArchiver(tag.substr(0, 3), arc)) {
    DiffLog(" ! Archiver Not found: Tag=\"" + tag + "\"");
    return;
  }
  std::string archive = archiveBase;
  const std::string ext = ExtOf(rawFile);
  if (!ext.empty() && !tag.empty()) {
    archive = archiveBase.substr(0, archiveBase.size() - ExtOf(archiveBase).size()) + tag[0] + ext.substr(1);
  }
  TDiffProcess proc(*this);
  std::vector<std::string> argv;
  const std::vector<TCmdValue> values{{"f", archive, false}, {"s", rawFile, false}};
  if (proc.BuildCommand(arc.CompressCmd.str(), values, argv) == 0) DiffLog(" + " + JoinArgv(argv));
  const int32_t rc = RunCompressCommand(proc, arc, archive, rawFile, false, ShowWindow);
  if (rc != 0) {
    const uint32_t sys = plat::GetLastError();
    DiffLog(" ! Compression Error (" + std::to_string(rc) + ")");
    DiffLog(" ! COMPRESSION ERROR (" + std::to_string(rc) + ") " + std::to_string(sys) + " \"" +
            plat::WinErrorText(sys) + "\"");
    DiffLog(" !  ARCHIVER     : " + arc.Description.str());
    DiffLog(" !  COMPRESS CMD : " + arc.CompressCmd.str());
    DiffLog(" !  ARC FILE     : " + archive);
    DiffLog(" !  RAW FILE     : " + rawFile);
  }
}
