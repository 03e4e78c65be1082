// What the tosser tests and the kill helper share: a system laid out in a
// temporary root, packets written by our writer, a tosser with fixed node
// book and echo answers.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/archlib.h"
#include "common/cfglib.h"
#include "engine/tosspkt.h"
#include "ftn/pktlib.h"

namespace tosstest {

// Host conferences of the test host: 0 netmail, 1 and 2 echoes.
constexpr int32_t kNetConf = 0;
constexpr int32_t kEchoOneConf = 1;
constexpr int32_t kEchoTwoConf = 2;

inline std::string SeedConferences() {
  return R"(,
  "conference_groups": [{"number": 0, "name": "Main"}],
  "conferences": [{"number": 0, "name": "Netmail", "mail_type": 3, "attachments": true, "group": 0},
                  {"number": 1, "name": "Echo One", "mail_type": 1, "attachments": true, "group": 0},
                  {"number": 2, "name": "Echo Two", "mail_type": 1, "attachments": false, "group": 0}]
)";
}

// The directories of a system under ROOT and a configuration that names them.
struct System {
  std::string root;
  TKZConfig cfg{};

  explicit System(const std::string& r) : root(r) {
    for (const char* d : {"SYSTEM", "INBOUND", "ECHOIN", "BAD", "UNSECURE", "WORK", "NETMAIL", "PASSTHRU"})
      std::filesystem::create_directories(root + "/" + d);
    SetConfigPath(cfg.InboundPath, root + "/INBOUND/", "inbound");
    SetConfigPath(cfg.EchoInPath, root + "/ECHOIN/", "echo inbound");
    SetConfigPath(cfg.BadMailPath, root + "/BAD/", "bad mail");
    SetConfigPath(cfg.UnSecurePath, root + "/UNSECURE/", "unsecure");
    SetConfigPath(cfg.WorkPath, root + "/WORK/", "work");
    SetConfigPath(cfg.NetmailPath, root + "/NETMAIL/", "netmail");
    SetConfigPath(cfg.PassThruPath, root + "/PASSTHRU/", "pass-through");
    cfg.MainAddr = StrToFullAddr("2:5020/1");
    cfg.NetmailConference = kNetConf;
    cfg.MaxDupes = 1000;
    cfg.DupeSwitches = 2;  // CRC dupe check
  }
  std::string Sys() const { return root + "/SYSTEM/"; }
  std::string EchoIn() const { return root + "/ECHOIN/"; }
  std::string Bad() const { return root + "/BAD/"; }
  std::string Unsecure() const { return root + "/UNSECURE/"; }

  // One archiver: the decompress command given, signature of a ZIP file.
  void InstallArchiver(const std::string& decompress) const {
    TArchiverRec r{};
    r.Description = "PKZip";
    r.Signature = "0,504B0304";
    r.DecompressCmd = decompress;
    r.CompressCmd = "zip -q -j %f %s";
    std::ofstream f(Sys() + kArchiverFileName, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(&r), sizeof r);
  }
};

// One message of a test packet.
struct Msg {
  std::string area;  // empty: netmail
  std::string from = "Joe Sender";
  std::string to = "All";
  std::string subject = "Test subject";
  std::string text = "Hello there\r";
  std::string date = "01 Mar 26  10:00:00";
  TFtnAddr orig{2, 5020, 9, 0};
  TFtnAddr dest{2, 5020, 1, 0};
  uint16_t attr = 0;  // the packed message's attribute word
};

struct PktOpts {
  TFtnAddr from{2, 5020, 9, 0};
  TFtnAddr to{2, 5020, 1, 0};
  std::string password;
  // Header date (year, month counted from 0, day, hour, minute, second); 0: now.
  uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Writes PATH with our packet writer; the messages get SEEN-BY, PATH, MSGID
// and origin lines (echomail) or INTL (netmail).
inline bool WritePacket(const std::string& path, const std::vector<Msg>& msgs, const PktOpts& o = {}) {
  ::unlink(path.c_str());
  TPktHeader hdr{};
  MakePktHeader(o.to, o.from, hdr);
  if (o.year) {
    hdr.Year = o.year;
    hdr.Month = o.month;
    hdr.Day = o.day;
    hdr.Hour = o.hour;
    hdr.Minute = o.minute;
    hdr.Second = o.second;
  }
  SetPktPassword(hdr, o.password);
  for (const Msg& m : msgs) {
    std::string text = m.text;
    TPktMsgRec r;
    ClearPktMsgRec(r);
    r.PktFile = path;
    r.PktHdr = hdr;
    r.OrigPktHdr = hdr;
    r.MsgOrigAddr = m.orig;
    r.MsgDestAddr = m.dest;
    r.PktOrig.address = o.from;
    r.PktDest.address = o.to;
    r.MsgHdr = TPackedMsgHeader{2, m.orig.node, m.dest.node, m.orig.net, m.dest.net, m.attr, 0};
    std::memset(r.DateTime, 0, sizeof r.DateTime);
    std::memcpy(r.DateTime, m.date.data(), std::min(m.date.size(), sizeof r.DateTime - 1));
    r.ToName = m.to;
    r.FromName = m.from;
    r.Subject = m.subject;
    r.TextBuf = text.data();
    r.TextLen = static_cast<int32_t>(text.size());
    r.EchoTag = m.area;
    r.EchoAddr.address = m.orig;
    if (m.area.empty()) {
      r.AddIntl = true;
    } else {
      r.Origin = "Test origin";
      r.AddSeenBy = r.AddPath = r.AddOrigin = r.AddTear = true;
    }
    r.AddMsgId = true;
    if (WritePktMsgFile("", r) != 0) return false;
  }
  return true;
}

inline TMailEchoRec EchoOf(const std::string& tag, uint16_t conf) {
  TMailEchoRec e{};
  e.Conference = conf;
  e.Tag = tag;
  e.DupeChecks = 2;
  return e;
}

// A tosser that keeps its log lines and answers from fixed tables.
class TestToss : public TTossPacket {
 public:
  using TTossPacket::TTossPacket;
  void WriteLog(const std::string& text) override { Lines.push_back(text); }
  bool FindNode(const std::string& addrText, TNodeBookRec& rec) override {
    std::memset(static_cast<void*>(&rec), 0, sizeof rec);
    auto it = Nodes.find(addrText);
    if (it == Nodes.end()) return false;
    rec = it->second;
    return true;
  }
  bool FindEcho(const std::string& tag, TMailEchoRec& rec) override {
    std::memset(static_cast<void*>(&rec), 0, sizeof rec);
    auto it = Echoes.find(tag);
    if (it == Echoes.end()) return false;
    rec = it->second;
    return true;
  }
  void AfterAddMessage() override { ++AfterAdds; }
  // NoBatchCall: the host answers the batch call as one it does not know.
  int32_t PostBatch(int32_t count, TMsgHeader* headers, const char* const* texts, const uint32_t* lengths,
                    uint32_t* statuses) override {
    ++BatchCalls;
    if (NoBatchCall) return -1;
    return TTossPacket::PostBatch(count, headers, texts, lengths, statuses);
  }
  // AfterOpen, when set, runs once a packet's reader is open, before its journal is held.
  std::unique_ptr<TPktFile> OpenReader(const std::string& name) override {
    auto r = TTossPacket::OpenReader(name);
    if (AfterOpen) AfterOpen(name);
    return r;
  }
  int32_t ProcessFixRequest() override {
    FixCalls.push_back(std::string(Pkt->ToName));
    return 0;
  }
  // Lines that start with PREFIX, in order.
  std::vector<std::string> With(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : Lines)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  bool Has(const std::string& part) const {
    for (const auto& l : Lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::string All() const {
    std::string s;
    for (const auto& l : Lines) s += l + "\n";
    return s;
  }
  std::vector<std::string> Lines;
  std::map<std::string, TNodeBookRec> Nodes;
  std::map<std::string, TMailEchoRec> Echoes{{"ECHO.ONE", EchoOf("ECHO.ONE", kEchoOneConf)},
                                             {"ECHO.TWO", EchoOf("ECHO.TWO", kEchoTwoConf)}};
  int AfterAdds = 0;
  std::function<void(const std::string&)> AfterOpen;
  bool NoBatchCall = false;
  int BatchCalls = 0;
  std::vector<std::string> FixCalls;
};

}  // namespace tosstest
