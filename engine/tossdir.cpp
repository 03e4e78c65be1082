// Directories and bundles: every packet of a directory tossed and then
// deleted, or moved aside when it was refused; bundles of the echo inbound
// unpacked oldest first into a fresh directory that is committed whole (a
// killed unpack is discarded, a committed one finished by the next run), their
// packets taken into the inbound as *.PKS and tossed in the order of their
// header dates.
#include "engine/tosspkt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/cfgio.h"
#include "common/dirlib.h"
#include "common/dosextra.h"
#include "common/execlib.h"
#include "common/qoserror.h"
#include "common/strlib.h"
#include "engine/tossjournal.h"
#include "engine/tossparts.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace fs = std::filesystem;

using namespace tossparts;

int32_t TTossPacket::DecompressBundle(const std::string& fileName, const std::string&, const std::string& targetDir) {
  TTossRun run(*this);
  return DecompressArchive(run, fileName, "", false, targetDir);
}

int32_t TTossPacket::MovePktFile(const std::string& targetDir, const std::string& fileName,
                                 const std::string& newExt) {
  std::string name = FileNameOf(fileName);
  if (!newExt.empty()) name = ForceExtension(name, newExt);
  if (targetDir.empty()) {
    WriteLog("! ERROR 3 MOVING FILE TO " + name + " (no directory configured)");
    return 3;
  }
  // A packet set aside earlier under the same name stays: the new one gets a free name.
  const std::string target = FreeName(AddBackSlash(targetDir), name);
  const uint32_t rc = MoveFileTo(fileName, target, false);
  if (rc == 0) MovedTo = target;
  // A packet set aside keeps its password: readable by its owner only.
  if (rc == 0 && ::chmod(target.c_str(), 0600) != 0)
    WriteError("! Cannot make " + target + " readable by its owner only: " + std::strerror(errno));
  if (rc == 0)
    WriteLog("! PKT FILE MOVED TO " + target);
  else
    WriteLog("! ERROR " + std::to_string(rc) + " MOVING FILE TO " + target);
  return static_cast<int32_t>(rc);
}

bool TTossPacket::TossPktDir(const std::string& dir, const std::string& mask, bool deleteTossed) {
  if (dir.empty()) {
    // An unset directory would toss the current one.
    WriteError("! No packet directory given for " + mask);
    return false;
  }
  const std::string d = AddBackSlash(dir);
  RunScope run(*this);
  // Counted once settled: a packet left in flight may still stop.
  const uint64_t before = packetsTossed_;
  std::vector<std::string> packets;
  for (const std::string& name : ListFiles(d, mask)) packets.push_back(d + name);
  journalSpare_.Upcoming(packets);
  for (const std::string& pkt : packets) {
    TossPktFile(pkt, deleteTossed);
    if (Interrupted) break;  // the packet stays, with its journal
  }
  SettleAtListEnd();
  return packetsTossed_ != before;
}

bool TTossPacket::TossPktFile(const std::string& pkt, bool deleteTossed) {
  const std::string name = FileNameOf(pkt);
  bool tossed = false;
  {
    keepFinishedJournal_ = true;
    deleteTossed_ = deleteTossed;
    try {
      ProcessPacket(pkt);
    } catch (...) {
      keepFinishedJournal_ = false;
      throw;
    }
    keepFinishedJournal_ = false;
    if (packetGone_) return false;  // another toss took it
    // Finished behind the host's answer (FinishPacket), or stopped and counted there.
    if (flew_) return !Interrupted;
    if (Interrupted) {
      ++PacketsLeft;
      return false;
    }
    const TTossResult r = LastResult;
    bool handled = true;  // the packet left its place (or is kept on purpose)
    if (r.Kind == TTossResultKind::Tossed) {
      tossed = true;
      ++packetsTossed_;
      PacketSettled(pkt);
      if (deleteTossed && ::unlink(pkt.c_str()) != 0) {
        WriteError("! ERROR (" + std::to_string(errno) + ") deleting tossed packet " + pkt);
        handled = false;
      }
    } else if (lastJournalFailed_) {
      handled = false;  // no journal could be kept: the packet waits for a later run
    } else if (TossResultUnsecured(r)) {
      if (KillUnsecure) {
        ::unlink(pkt.c_str());
      } else {
        const std::string ext(TossResultExtension(r));
        MovedTo.clear();
        if (MovePktFile(UnSecurePath, pkt, ext) == 0)
          AppendLine(UnSecurePath + "$UNSECUR.LOG",
                     "--- " + (MovedTo.empty() ? UnSecurePath + ForceExtension(name, ext) : MovedTo));
        else
          handled = false;
      }
    } else {
      if (KillUnreadable)
        ::unlink(pkt.c_str());
      else if (MovePktFile(BadMailPath, pkt, "BAD") != 0)
        handled = false;
    }
    // A packet that stays where it was keeps its finished mark, so that a
    // later run does not toss it again; otherwise the journal goes with it.
    if (journal_) {
      if (handled || !deleteTossed)
        journal_->Remove();
      else if (!journal_->Finished && !journal_->Append(0, finishedCode_, kJrnFinished))
        WriteError("! Toss journal: cannot mark " + journal_->Path + " finished: " + std::strerror(errno));
      journal_.reset();
    }
    if (!handled) ++PacketsLeft;
  }
  return tossed;
}

// The packets a list left in flight are finished before the list's run
// ends; an exception leaves them as a kill would.
void TTossPacket::SettleAtListEnd() {
  try {
    SettleInFlight();
  } catch (...) {
    AbandonInFlight();
    WaitFinished();
    journalSpare_.Upcoming({});
    throw;
  }
  WaitFinished();
  // The journals named for packets the list did not reach go.
  journalSpare_.Upcoming({});
}

namespace {

constexpr const char* kUnpackDir = ".kzunpack";

// What a committed unpack directory records of its bundle, so that a rerun
// deletes that bundle only (not a newer one of the same name).
std::string BundleMark(const std::string& bundle) {
  struct stat st;
  if (::stat(bundle.c_str(), &st) != 0) return {};
  return bundle + "\n" + std::to_string(st.st_size) + "\n" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + "\n";
}

std::string ReadSmall(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool WriteSmall(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

// Moves the members of a committed unpack directory into the echo inbound:
// packets (a readable header) as NAME.PKS, anything else under its own name,
// never replacing a file there. The directory is checked as the unpack
// folder is: what a link or a foreign folder holds is no bundle's.
void TTossPacket::CommitMembers(const std::string& okDir) {
  if (const int err = cfgio::CheckPrivateDir(okDir); err != 0) {
    WriteError("! " + cfgio::PrivateDirProblem(okDir, err));
    return;
  }
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(okDir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string src = okDir + "/" + name;
    std::string target;
    if (EndsWithNoCase(name, ".pkt")) {
      TPktHeader hdr{};
      int64_t size = 0;
      bool hasMsg = false;
      if (ReadPktHeader(src, hdr, size, hasMsg) == 0) {
        target = FreeName(EchoInPath, ForceExtension(name, "PKS"));
      } else {
        WriteLog("Error Reading Packet Header " + name);
        target = FreeName(EchoInPath, name);
      }
    } else {
      target = FreeName(EchoInPath, name);
    }
    const uint32_t rc = MoveFileTo(src, target, false);
    if (rc != 0) WriteError("! ERROR " + std::to_string(rc) + " MOVING FILE TO " + target);
  }
  fs::remove_all(okDir, ec);
}

// Finishes what a killed run left in the unpack directory: half-unpacked
// bundles are discarded (the bundle is still there); fully unpacked ones are
// committed and their bundle deleted. The unpack directory is the owner's
// alone (what an archiver leaves there is mail): one that is a link, another
// user's or open to every user's writing is neither walked nor cleaned, and
// the answer is false (said in the log), so that no bundle is unpacked.
bool TTossPacket::RecoverUnpacked(bool deleteBundles) {
  const std::string root = EchoInPath + kUnpackDir + "/";
  if (const int err = cfgio::CheckPrivateDir(root); err != 0) {
    if (err == ENOENT) return true;
    WriteError("! " + cfgio::PrivateDirProblem(DelBackSlash(root), err));
    UnpackFolderRefused = true;
    return false;
  }
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = root + name;
    if (EndsWithNoCase(name, ".part")) {
      fs::remove_all(path, ec);
    } else if (EndsWithNoCase(name, ".new")) {
      ::unlink(path.c_str());  // a mark whose write a kill cut short; the bundle is unpacked anew
    } else if (EndsWithNoCase(name, ".ok")) {
      const std::string markFile = path.substr(0, path.size() - 3) + ".bdl";
      const std::string mark = ReadSmall(markFile);
      const std::string bundle = mark.substr(0, mark.find('\n'));
      if (const int err = cfgio::CheckPrivateDir(path); err != 0) {
        // Not one this tosser made: left as it is, with its mark.
        WriteError("! " + cfgio::PrivateDirProblem(path, err));
        continue;
      }
      WriteLog("- Completing the unpacked bundle " + bundle);
      if (deleteBundles && !bundle.empty() && BundleMark(bundle) == mark) ::unlink(bundle.c_str());
      CommitMembers(path);
      ::unlink(markFile.c_str());
    }
  }
  for (const std::string& name : names)
    if (EndsWithNoCase(name, ".bdl") && !fs::exists(root + name.substr(0, name.size() - 4) + ".ok", ec))
      ::unlink((root + name).c_str());
  return true;
}

bool TTossPacket::TossBundles(bool deleteBundles, bool deletePackets) {
  if (EchoInPath.empty()) {
    WriteError("! Echo inbound directory is not configured");
    return false;
  }
  RunScope run(*this);
  const bool unpackDirOk = RecoverUnpacked(deleteBundles);

  struct Entry {
    std::string Key, Path;
    int64_t Size;
  };
  std::vector<Entry> bundles;
  // One listing for the seven days' extensions: an inbound holding many
  // packets is read once, not once a day.
  for (const std::string& name : DirNames(EchoInPath + "*", kFaFilesOnly)) {
    if (!IsBundleName(name)) continue;
    const std::string path = EchoInPath + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;  // gone meanwhile
    bundles.push_back({BundleSortKey(plat::DosTimeFromUnix(st.st_mtim.tv_sec).value_or(0), path),
                       path, static_cast<int64_t>(st.st_size)});
  }
  std::stable_sort(bundles.begin(), bundles.end(), [](const Entry& a, const Entry& b) { return a.Key < b.Key; });
  if (bundles.empty()) {
    WriteLog("- No Mail Bundles Available For Processing");
  } else {
    WriteLog("- Total New Mail Bundles Available: " + std::to_string(bundles.size()));
    for (const Entry& b : bundles) WriteLog("  " + b.Path);
  }

  const std::string root = EchoInPath + kUnpackDir + "/";
  // Made (or narrowed) once for the run's bundles; nothing is unpacked into
  // one that is not the owner's alone.
  std::string unpackProblem;
  if (!unpackDirOk) {
    unpackProblem = "the unpack folder is refused";
  } else if (!bundles.empty()) {
    if (const int err = cfgio::MakePrivateDir(root); err != 0) {
      unpackProblem = cfgio::PrivateDirProblem(DelBackSlash(root), err);
      UnpackFolderRefused = err < 0;
      WriteError("! " + unpackProblem);
    }
  }
  if (!unpackProblem.empty() && !bundles.empty()) {
    BundlesLeft += int32_t(bundles.size());
    WriteError("! " + std::to_string(bundles.size()) + " bundle(s) left in " + EchoInPath +
               " for a later run: " + unpackProblem);
    bundles.clear();
  }
  for (const Entry& b : bundles) {
    if (!CanContinue()) break;
    ShowBundle(b.Path);
    if (b.Size <= 0) {
      ::unlink(b.Path.c_str());
      WriteLog("! WARNING: ZERO SIZE BUNDLE DELETED");
      continue;
    }
    std::error_code ec;
    const std::string id = FileNameOf(b.Path) + "." + Hex8(plat::GetTickCount()) + Hex8(uint32_t(getpid()));
    const std::string part = root + id + ".part";
    fs::remove_all(part, ec);
    if (const int err = cfgio::MakePrivateDir(part); err != 0) {
      WriteError("! " + cfgio::PrivateDirProblem(part, err));
      ++BundlesLeft;
      continue;
    }
    const int32_t rc = DecompressBundle(b.Path, "", part);
    if (rc != 0) {
      if (rc == -1) {
        WriteLog("! Error detecting compression format of file.");
        WriteLog("! Check Archiver Setup in configuration.");
      } else if (rc == 5 || rc == 32 || rc == 33) {
        WriteLog(Fmt("! Error (%d) File locked by another process.", rc));
        WriteLog("! Cannot process at this time.");
      } else {
        WriteLog(Fmt("! Error (%d) \"%s\". Failure to Decompress File.", rc, Win32ErrorText(uint32_t(rc)).c_str()));
      }
      fs::remove_all(part, ec);
      continue;  // the bundle stays for a later run
    }
    // Members come from outside: only plain files with bare names are kept,
    // and they leave the private folder as their owner's alone (an archiver
    // may give them the modes stored in the bundle, whatever its umask).
    for (const auto& e : fs::directory_iterator(part, ec)) {
      const std::string name = e.path().filename().string();
      const bool plain = e.is_regular_file() && !e.is_symlink();
      if (!plain || !IsBareName(name)) {
        WriteLog("! Bundle member refused (unsafe name or not a plain file): \"" + name + "\"");
        fs::remove_all(e.path(), ec);
      } else if (::chmod(e.path().c_str(), 0600) != 0) {
        WriteError("! Cannot make the bundle member " + e.path().string() + " its owner's alone: " +
                   std::strerror(errno));
      }
    }
    const std::string markFile = root + id + ".bdl";
    const std::string ok = root + id + ".ok";
    if (!WriteSmall(markFile, BundleMark(b.Path)) || ::rename(part.c_str(), ok.c_str()) != 0) {
      WriteError("! Error (" + std::to_string(errno) + ") committing the unpacked bundle " + b.Path);
      fs::remove_all(part, ec);
      ::unlink(markFile.c_str());
      continue;
    }
    if (deleteBundles && ::unlink(b.Path.c_str()) != 0)
      WriteError("! ERROR (" + std::to_string(errno) + ") deleting bundle " + b.Path);
    CommitMembers(ok);
    ::unlink(markFile.c_str());
  }

  // Packets from bundles, and those an earlier run left, by header date.
  std::vector<Entry> pkts;
  for (const std::string& name : ListFiles(EchoInPath, "*.PKS")) {
    const std::string path = EchoInPath + name;
    TPktHeader hdr{};
    int64_t size = 0;
    bool hasMsg = false;
    if (ReadPktHeader(path, hdr, size, hasMsg) != 0) {
      WriteLog("Error Reading Packet Header " + name);
      pkts.push_back({std::string(14, '0') + path, path, size});  // tossed first, into bad mail
      continue;
    }
    pkts.push_back({PktDateSortKey(hdr, path), path, size});
  }
  std::stable_sort(pkts.begin(), pkts.end(), [](const Entry& a, const Entry& b) { return a.Key < b.Key; });
  const uint64_t before = packetsTossed_;
  {
    std::vector<std::string> packets;
    for (const Entry& p : pkts) packets.push_back(p.Path);
    journalSpare_.Upcoming(packets);
  }
  for (const Entry& p : pkts) {
    if (!CanContinue()) break;
    // One packet at a time by its path: a member name may hold wildcards.
    TossPktFile(p.Path, deletePackets);
  }
  SettleAtListEnd();
  return packetsTossed_ != before;
}
