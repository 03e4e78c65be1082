// Shared set-up of the areafix tests: a temporary system directory with a
// started database engine, and builders for echoes, networks, master list
// entries and node accounts.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/archlib.h"
#include "common/cfglib.h"
#include "common/isam/filer.h"
#include "common/kzfuncs.h"
#include "databases/elinkdb.h"
#include "databases/masterdb.h"
#include "databases/mechodb.h"
#include "databases/fechodb.h"
#include "databases/nbdb.h"
#include "engine/fixmgr.h"
#include "tests/support/kztest.h"

namespace fixtest {

// The reply text split at CR LF (a last unterminated piece is kept).
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  // Empty lines are kept, but a closing CR LF adds no empty piece: "a\r\n\r\nb\r\n" gives "a", ""
  // and "b".
  while (pos < text.size()) {
    const size_t eol = text.find("\r\n", pos);
    if (eol == std::string::npos) {
      out.push_back(text.substr(pos));
      break;
    }
    out.push_back(text.substr(pos, eol - pos));
    pos = eol + 2;
  }
  return out;
}

// A manager whose log lines are kept.
class TLogFixManager : public TFixManager {
 public:
  // Stores the text in place of the base class's output, so that a test can compare the log lines
  // exactly and in order.
  void WriteLog(const std::string& text) override { Log.push_back(text); }
  std::vector<std::string> Log;
};

// The system directory and the database engine belong to the process, not to a test. SetUp points
// the directory at a temporary one, and TearDown puts the old one back before sys_ is destroyed.
// The builders below use a database object of their own for the length of a call. Their ASSERT
// leaves just the builder: the failure is recorded, but the calling test goes on.
class FixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = SystemDir();
    ASSERT_TRUE(SetSystemDir(sys_.path() + "/"));
    // The engine is started by the first test that needs it and is not stopped in TearDown, so
    // later tests find it running.
    if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);
    ASSERT_TRUE(IsamEngineStarted());
  }
  void TearDown() override { SetSystemDir(old_); }

  // Ends in a slash, because file names are simply appended to it.
  std::string Sys() const { return sys_.path() + "/"; }

  // Bits of fixFlags as the tests use them: 1 hides the echo, 2 forces it on, 4 restricts it to
  // nodes of its own network. level is the least level a node needs.
  void AddMailEcho(const std::string& tag, const std::string& net, uint32_t fixFlags = 0, uint16_t level = 0,
                   uint16_t conference = 1, bool passThru = false) {
    TMailEchoBase db(Sys());
    ASSERT_TRUE(db.IsOpen);
    TMailEchoRec r{};
    r.Tag = tag;
    r.NetName = net;
    r.FixFlags = fixFlags;
    r.Security.Level = level;
    r.Conference = conference;
    r.PassThru = passThru ? 1 : 0;
    int32_t ref = 0;
    ASSERT_GT(db.AddEcho(ref, r), 0) << tag;
  }
  void AddFileEcho(const std::string& tag, const std::string& net, uint16_t area = 1) {
    TFileEchoBase db(Sys());
    ASSERT_TRUE(db.IsOpen);
    TFileEchoRec r{};
    r.Tag = tag;
    r.NetName = net;
    r.Conference = area;
    int32_t ref = 0;
    ASSERT_GT(db.AddEcho(ref, r), 0) << tag;
  }
  void AddMaster(const std::string& file, const std::string& tag, const std::string& net,
                 const std::string& desc = "") {
    TMasterEchoBase db(Sys() + file);
    ASSERT_TRUE(db.IsOpen);
    TMasterEchoRec r{};
    r.Tag = tag;
    r.NetName = net;
    r.Description = desc;
    ASSERT_GT(db.AddEcho(r), 0) << tag;
  }
  // Level and password go to both the areafix and the filefix side. inactive is the account's
  // global switch, apart from MailInactive and FileInactive, which the manager's commands change.
  void AddNode(const std::string& addr, const std::string& sysop, uint16_t level = 0,
               const std::string& pwd = "", uint8_t inactive = 0) {
    TNBBase db(Sys());
    ASSERT_TRUE(db.IsOpen);
    TNodeBookRec r{};
    r.Addr = StrToAddr(addr);
    r.Sysop = sysop;
    r.AreafixSec.Level = level;
    r.AreafixSec.Password = pwd;
    r.FilefixSec.Level = level;
    r.FilefixSec.Password = pwd;
    r.Inactive = inactive;
    int32_t ref = 0;
    ASSERT_GT(db.AddNode(ref, r), 0) << addr;
  }
  // Changes the stored account of addr in place.
  template <typename Fn>
  void EditNode(const std::string& addr, Fn change) {
    TNBBase db(Sys());
    TNodeBookRec r{};
    const int32_t ref = db.FindNode(addr, r);
    ASSERT_GE(ref, 0) << addr;
    change(r);
    // The lock is held until the function returns, so the write and the check of IsamOK both
    // happen under it. The record itself was read before.
    TKeyedBase::TLockScope lock(db);
    db.PutRec(ref, &r);
    ASSERT_TRUE(IsamOK) << addr;
  }
  bool FindNode(const std::string& addr, TNodeBookRec& rec) {
    TNBBase db(Sys());
    return db.FindNode(addr, rec) >= 0;
  }
  void AddLink(const std::string& file, const std::string& addr, const std::string& tag, const std::string& net) {
    TEchoLinkBase db(Sys() + file);
    ASSERT_TRUE(db.IsOpen);
    TEchoLinkRec r{};
    r.Node = StrToAddr(addr);
    r.Tag = tag;
    r.NetName = net;
    ASSERT_GT(db.AddLink(r), 0) << addr << " " << tag;
  }
  // Looks up by node and tag; the network name stays empty. file selects the mail or the file
  // links.
  bool Linked(const std::string& file, const std::string& addr, const std::string& tag) {
    TEchoLinkBase db(Sys() + file);
    TEchoLinkRec r{};
    r.Node = StrToAddr(addr);
    r.Tag = tag;
    return db.FindLink(r) >= 0;
  }
  // Writes the records end to end as they lie in memory and replaces an earlier file, so one call
  // must name all networks a test needs.
  void WriteNetworks(const std::string& file, const std::vector<TNetworkRec>& nets) {
    std::ofstream f(Sys() + file, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(nets.data()), static_cast<std::streamsize>(nets.size() * sizeof(TNetworkRec)));
  }
  static TNetworkRec Network(const std::string& name, uint16_t zone, const std::string& uplink = "") {
    TNetworkRec n{};
    n.Name = name;
    n.Zone = zone;
    // Without an uplink address the request switch, program and password stay empty, so the
    // network cannot be asked for new echoes.
    if (!uplink.empty()) {
      n.Uplink = StrToAddr(uplink);
      n.UplinkRequests = 1;
      n.UplinkProgram = "AREAFIX";
      n.UplinkPassword = "UPSECRET";
    }
    return n;
  }
  void WriteArchivers(const std::vector<std::string>& tags) {
    std::vector<TArchiverRec> recs(tags.size());
    for (size_t i = 0; i < tags.size(); ++i) {
      recs[i].Tag = tags[i];
      recs[i].Description = tags[i] + " archiver";
    }
    std::ofstream f(Sys() + kArchiverFileName, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(recs.data()), static_cast<std::streamsize>(recs.size() * sizeof(TArchiverRec)));
  }

  // The test framework makes a new fixture object for each test, so no test sees the databases of
  // another.
  kztest::TempDir sys_;
  std::string old_;
};

}  // namespace fixtest
