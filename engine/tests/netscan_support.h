// What the netmail scanner tests share: a system with a stored-message directory,
// a scanner that keeps its log lines, and the queue read back.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/querecs.h"
#include "databases/aliaslib.h"
#include "engine/fidomsg.h"
#include "engine/netlib.h"
#include "tests/support/kztest.h"

namespace netscantest {

class LoggedScanner : public TNetScanner {
 public:
  using TNetScanner::TNetScanner;
  void WriteLog(const std::string& text) override { lines.push_back(text); }
  bool Logged(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  bool LoggedStart(const std::string& head) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(head, 0) == 0; });
  }
  std::string All() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
  std::vector<std::string> lines;
};

// ROOT/SYSTEM is the system directory, ROOT/NETMAIL the stored messages; main
// address 99:1/1@testnet, netmail node 3.
struct NetSystem {
  kztest::TempDir root{"netscan"};
  std::string sys = root / "SYSTEM";
  std::string netmail = root / "NETMAIL";
  TKZConfig cfg{};

  NetSystem() {
    std::filesystem::create_directories(sys);
    std::filesystem::create_directories(netmail);
    SetSystemDir(sys + "/");
    cfg.MainAddr = StrToFullAddr("99:1/1@testnet");
    cfg.NetmailPath.assign(netmail + "/");
    cfg.NodeListPath.assign(root / "NODELIST/");
    cfg.NetmailLine = 3;
    cfg.NetmailConference = -1;
  }

  std::string QueuePath() const { return sys + "/" + kNetQueueFile; }

  std::vector<TNetQueRec> Queue() const {
    std::string data = kztest::ReadFile(QueuePath());
    EXPECT_EQ(0u, data.size() % sizeof(TNetQueRec)) << "torn queue file";
    std::vector<TNetQueRec> q(data.size() / sizeof(TNetQueRec));
    if (!q.empty()) std::memcpy(q.data(), data.data(), q.size() * sizeof(TNetQueRec));
    return q;
  }

  void WriteQueue(const std::vector<TNetQueRec>& q) const {
    kztest::WriteFile(QueuePath(), std::string(reinterpret_cast<const char*>(q.data()), q.size() * sizeof(TNetQueRec)));
  }

  // An own address besides the main one, in KZALIAS.DAT.
  void AddAlias(const std::string& addr) const {
    TAliasRec a{};
    a.Addr = StrToFullAddr(addr);
    a.AkaNumber = 1;
    std::string old = kztest::ReadFile(sys + "/KZALIAS.DAT");
    kztest::WriteFile(sys + "/KZALIAS.DAT", old + std::string(reinterpret_cast<const char*>(&a), sizeof a));
  }

  // A stored message in the netmail directory (WriteStoredMsg).
  void WriteMsg(const std::string& name, uint16_t attr, uint16_t destNet, uint16_t destNode,
                const std::vector<std::string>& kludges = {}, const std::string& subject = "Hello") const;
};

// A stored message in Dir: header, the kludge lines (each with ^A and CR), a
// body line and the closing zero.
inline void WriteStoredMsg(const std::string& dir, const std::string& name, uint16_t attr, uint16_t destNet,
                           uint16_t destNode, const std::vector<std::string>& kludges = {},
                           const std::string& subject = "Hello") {
  TFidoMsgHeader h{};
  SetFidoMsgField(h.FromName, sizeof h.FromName, "Sys Op");
  SetFidoMsgField(h.ToName, sizeof h.ToName, "Far Away");
  SetFidoMsgField(h.Subject, sizeof h.Subject, subject);
  SetFidoMsgField(h.DateTime, sizeof h.DateTime, "01 Mar 26  12:00:00");
  h.DestNet = destNet;
  h.DestNode = destNode;
  h.OrigNet = 1;
  h.OrigNode = 1;
  h.Attribute = attr;
  std::string data(reinterpret_cast<const char*>(&h), sizeof h);
  for (const auto& k : kludges) data += "\x01" + k + "\r";
  data += "Body text\r";
  data.push_back('\0');
  kztest::WriteFile(dir + "/" + name, data);
}

inline void NetSystem::WriteMsg(const std::string& name, uint16_t attr, uint16_t destNet, uint16_t destNode,
                                const std::vector<std::string>& kludges, const std::string& subject) const {
  WriteStoredMsg(netmail, name, attr, destNet, destNode, kludges, subject);
}

inline const TNetQueRec* FindEntry(const std::vector<TNetQueRec>& q, int32_t number) {
  for (const auto& r : q)
    if (r.MsgNum == number) return &r;
  return nullptr;
}

}  // namespace netscantest
