#include "mailer/tossnet.h"

#include <atomic>
#include <exception>
#include <filesystem>

#include "common/semalib.h"
#include "databases/nbdb.h"
#include "mailer/linelog.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "platform/files.h"
#include "common/strlib.h"

namespace {
std::atomic<TTossNetPacketHook> g_packetHook{nullptr};

}  // namespace

void SetTossNetPacketHook(TTossNetPacketHook hook) { g_packetHook.store(hook); }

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
