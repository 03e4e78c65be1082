#include "mailer/tossnet.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <sstream>
#include <vector>

#include "common/cfgio.h"
#include "common/ftnaddr.h"
#include "common/semalib.h"
#include "common/strlib.h"
#include "databases/nbdb.h"
#include "ftn/pktlib.h"
#include "mailer/linelog.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "mailer/sessout.h"
#include "platform/files.h"

namespace {
std::atomic<TTossNetPacketHook> g_packetHook{nullptr};

// What a note holds of its packet: the file itself, not merely its name. The
// time is that of the inode's last change, which no sender sets.
std::string FileIdentity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string();
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// The note of a packet: named as the packet, in the directory beside its own.
std::string NotePath(const std::string& packet) {
  const std::filesystem::path p(packet);
  return SessionProofDir(p.parent_path().string()) + p.filename().string();
}

// A note: the address the packet proved and the packet's identity, a line each.
struct TProofNote {
  std::string Address, Identity;
};

bool ReadProofNote(const std::string& path, TProofNote& note) {
  std::vector<unsigned char> bytes;
  std::string why;
  if (!cfgio::ReadWholeFile(path, bytes, why)) return false;
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  return std::getline(in, note.Address) && std::getline(in, note.Identity) && !note.Identity.empty();
}

// Removes the notes of Dir's packets that are gone or are other files by now.
// Only in a folder of this user's own: one that is a link would have every
// file of the folder it names taken for a stale note.
void DropStaleProofNotes(TTossRcvdPacket& tosser, const std::string& dir) {
  const std::string notes = SessionProofDir(dir);
  if (const int err = cfgio::CheckPrivateDir(notes); err != 0) {
    if (err != ENOENT) tosser.WriteLog("! " + cfgio::PrivateDirProblem(notes, err));
    return;
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(notes, ec)) {
    TProofNote note;
    if (ReadProofNote(e.path().string(), note) &&
        FileIdentity(AddBackSlash(dir) + e.path().filename().string()) == note.Identity)
      continue;
    std::error_code rm;
    std::filesystem::remove(e.path(), rm);
    if (rm) tosser.WriteLog("! Cannot remove the session note " + e.path().string() + ": " + rm.message());
  }
}

}  // namespace

void SetTossNetPacketHook(TTossNetPacketHook hook) { g_packetHook.store(hook); }

std::string SessionProofDir(const std::string& packetDir) {
  std::string dir = packetDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + ".AUTH/";
}

bool NoteSessionProvedPacket(TNodeRec& line, const std::string& packet, const std::string& address) {
  const std::string note = NotePath(packet);
  const std::string dir = std::filesystem::path(note).parent_path().string();
  const std::string identity = FileIdentity(packet);
  std::string why;
  if (identity.empty()) {
    why = cfgio::ErrnoWhy("cannot read", packet, errno);
  } else if (const int err = cfgio::MakePrivateDir(dir); err != 0) {
    why = cfgio::PrivateDirProblem(dir, err);
  } else {
    const std::string text = address + "\n" + identity + "\n";
    if (cfgio::ReplaceFile(note, text.data(), text.size(), why)) return true;
  }
  line.Error("! The session's proof of " + packet + " not noted: " + why);
  return false;
}

TTossRcvdPacket::TTossRcvdPacket(const std::string& sysDir, const TKZConfig& cfg, TNodeRec& line)
    : TTossFix(sysDir, cfg), Line(line) {}

TTossRcvdPacket::~TTossRcvdPacket() = default;

void TTossRcvdPacket::WriteLog(const std::string& text) {
  if (Line.LineSink != nullptr) {
    Line.LineSink->LogLine(kLogWindowAndFile, kColWhite, text);
  } else {
    WriteNodeLog(Line.LogFileName, text);
  }
}

bool TTossRcvdPacket::FindNode(const std::string& addrText, TNodeBookRec& rec) {
  if (!nodeBookTried_) {
    nodeBookTried_ = true;
    nodeBook_ = std::make_unique<TNBBase>(SysDir);
    if (!nodeBook_->IsOpen) {
      WriteLog("! Error Opening Node Book DataBase: " + SysDir + "KZNODE.DAT");
      nodeBook_.reset();
    }
  }
  if (!nodeBook_) return TTossFix::FindNode(addrText, rec);
  return nodeBook_->FindNode(addrText, rec) > 0;
}

bool TTossRcvdPacket::PktPasswordProved(const std::string& fileName, const TPktHeader& hdr) {
  TProofNote note;
  const std::string notePath = NotePath(fileName);
  // A note proves something only in a folder no one else could have filled.
  if (cfgio::CheckPrivateDir(std::filesystem::path(notePath).parent_path().string()) != 0) return false;
  if (!ReadProofNote(notePath, note)) return false;
  const std::string identity = FileIdentity(fileName);
  if (identity.empty() || identity != note.Identity || !(StrToAddr(note.Address) == TFtnAddr(NodeRec.Addr)))
    return false;
  // The session held the header to the node's session password; so does this.
  const std::string sessionPwd = NodeRec.SessionPwd.str();
  if (sessionPwd.empty() ||
      StrUpCase(StrTrimBoth(PktPassword(hdr))) != StrUpCase(StrTrimBoth(sessionPwd.substr(0, 8))))
    return false;
  WriteLog("- Packet password: this packet proved its FTS-0001 session");
  return true;
}

void TTossRcvdPacket::ShowPacket(const std::string& fileName) {
  TTossFix::ShowPacket(fileName);
  if (TTossNetPacketHook hook = g_packetHook.load()) hook(fileName);
}

bool TossRcvdPackets(const std::string& InDir, TNodeRec& NodeRec) {
  TTossRcvdPacket tosser(SystemDir(), NodeRec.Cfg, NodeRec);
  tosser.PktBufSize = NodeRec.MaxPktSize;
  tosser.MsgBufSize = NodeRec.MaxMsgSize;
  tosser.SemaphorePath = AddBackSlash(NodeRec.Cfg.SemaphorePath.str());
  tosser.Task = NodeRec.LineNo;
  // The session's values for the areafix replies.
  tosser.RequestName = NodeRec.RemoteHexName.substr(0, 8);
  tosser.HostAddrText = NodeRec.OwnAddressText.substr(0, 60);
  tosser.InSession = true;
  tosser.HoldEchomail = true;
  tosser.EchomailHeld = false;
  const std::string dir = InDir.empty() ? NodeRec.Cfg.WorkPath.str() : InDir;
  bool result = false;
  try {
    tosser.TossPktDir(AddBackSlash(dir), "*.PKT", true);
    DropStaleProofNotes(tosser, dir);
    if (tosser.HoldEchomail && tosser.EchomailHeld &&
        !WriteSemaphore(tosser.SemaphorePath, 0, "TOSSEMP"))
      tosser.WriteLog("! Cannot write the semaphore " + SemaphoreFileName(tosser.SemaphorePath, 0, "TOSSEMP"));
    result = tosser.NetmailForwarded;
  } catch (const std::exception& e) {
    // The packet stays where it is; the next toss resumes it.
    tosser.WriteLog("! TossNet Exception Error");
    tosser.WriteLog("! Last Packet: " + tosser.CurrentPacket);
    tosser.WriteLog(std::string("! ") + e.what());
  }
  tosser.Destroy();
  return result;
}

bool ArcMailExists(const std::string& Dir) {
  static const char* const kMasks[] = {"*.SU?", "*.MO?", "*.TU?", "*.WE?", "*.TH?", "*.FR?", "*.SA?"};
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(Dir.empty() ? "." : Dir, ec)) {
    if (e.is_regular_file(ec)) names.push_back(e.path().filename().string());
  }
  for (const char* mask : kMasks)
    for (const auto& n : names)
      if (plat::WildcardMatch(mask, n)) return true;
  return false;
}
