// A system directory of its own for the security, node manager and node editor
// tests: the node book, both echo databases and both link databases made
// through their classes, the network files and the label files written whole,
// and the engine started. SystemDir() names it while a test runs.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/archlib.h"
#include "common/cfglib.h"
#include "common/isam/btinit.h"
#include "common/isam/filer.h"
#include "common/kzfuncs.h"
#include "config/core/cfgfile.h"
#include "databases/elinkdb.h"
#include "databases/fechodb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"
#include "databases/seclib.h"
#include "tests/support/kztest.h"

namespace cfgtest {

// Chooses between the mail and the file databases in the helpers below. They test for kMail and
// treat the other value as file.
enum Kind { kMail = 1, kFile = 2 };

// Each helper opens its own database object for the length of the call and keeps none in the
// fixture, so a test can mix these calls with forms that open the same files. An ASSERT inside a
// void helper leaves only that helper: the test is marked failed but runs on unless it checks for
// that.
class SystemDirTest : public ::testing::Test {
 protected:
  // The directory and the root come first and the engine last, and the helpers need all three
  // before they open a database. sys ends in a slash, so file names are appended to it directly.
  void SetUp() override {
    sys = root.path() + "/SYSTEM/";
    std::filesystem::create_directories(sys);
    ASSERT_TRUE(SetRootDir(root.path()));
    ASSERT_TRUE(BtInitStart()) << BtInitError;
  }
  // The engine stopped again: the next test (another fixture) starts its own.
  void TearDown() override { BtInitStop(); }

  // ---- the databases ----------------------------------------------------------------
  static TNodeBookRec NodeRec(const std::string& addr, uint16_t afLevel, uint32_t afFlags = 0, uint16_t ffLevel = 0,
                              uint32_t ffFlags = 0, const std::string& sysop = "") {
    // The record starts zeroed, so whatever the arguments don't cover is 0 or empty.
    TNodeBookRec r{};
    r.Addr = StrToAddr(addr);
    // Without a name the sysop is made from the address, for example "Sysop of 2:200/5", which
    // keeps records of different nodes apart.
    r.Sysop = sysop.empty() ? "Sysop of " + addr : sysop;
    // The security blocks are changed as copies and put back whole. The copies start from the
    // record's own blocks, so their passwords stay as they were.
    TSecurityRec af = r.AreafixSec, ff = r.FilefixSec;
    af.Level = afLevel;
    af.Flags = afFlags;
    ff.Level = ffLevel;
    ff.Flags = ffFlags;
    r.AreafixSec = af;
    r.FilefixSec = ff;
    return r;
  }
  void AddNode(TNodeBookRec r) {
    TNBBase db(sys);
    ASSERT_TRUE(db.IsOpen);
    int32_t ref = 0;
    // A result above 0 means the record was added. The reference handed back is not needed.
    ASSERT_GT(db.AddNode(ref, r), 0);
  }
  void AddNode(const std::string& addr, uint16_t afLevel, uint32_t afFlags = 0, uint16_t ffLevel = 0,
               uint32_t ffFlags = 0, const std::string& sysop = "") {
    AddNode(NodeRec(addr, afLevel, afFlags, ffLevel, ffFlags, sysop));
  }
  // Returns false both when the database can't be opened and when the address is not in it, so a
  // false result alone does not prove that a node is gone.
  bool FindNode(const std::string& addr, TNodeBookRec& r) {
    TNBBase db(sys);
    return db.IsOpen && db.FindNode(addr, r) > 0;
  }
  void AddEcho(Kind kind, const std::string& tag, uint16_t level, uint32_t flags = 0,
               const std::string& net = "FIDONET") {
    // Both branches do the same steps on different record and database types. A change to one
    // normally belongs in the other as well.
    if (kind == kMail) {
      TMailEchoBase db(sys);
      ASSERT_TRUE(db.IsOpen);
      TMailEchoRec r{};
      r.Tag = tag;
      r.NetName = net;
      r.Conference = kNoConference;
      TSecurityRec s = r.Security;
      s.Level = level;
      s.Flags = flags;
      r.Security = s;
      int32_t ref = 0;
      ASSERT_GT(db.AddEcho(ref, r), 0) << tag;
    } else {
      TFileEchoBase db(sys);
      ASSERT_TRUE(db.IsOpen);
      TFileEchoRec r{};
      r.Tag = tag;
      r.NetName = net;
      r.Conference = kNoConference;
      TSecurityRec s = r.Security;
      s.Level = level;
      s.Flags = flags;
      r.Security = s;
      int32_t ref = 0;
      ASSERT_GT(db.AddEcho(ref, r), 0) << tag;
    }
  }
  // Returns 0xFFFF for an echo that is not found, which keeps it apart from an echo with level 0.
  // An echo stored with level 65535 would look the same as a missing one.
  uint16_t EchoLevel(Kind kind, const std::string& tag) {
    if (kind == kMail) {
      TMailEchoBase db(sys);
      TMailEchoRec r{};
      return db.FindEcho(tag, r) > 0 ? uint16_t(r.Security.Level) : 0xFFFF;
    }
    TFileEchoBase db(sys);
    TFileEchoRec r{};
    return db.FindEcho(tag, r) > 0 ? uint16_t(r.Security.Level) : 0xFFFF;
  }
  // Mail and file links share one class and one record type; only the file name tells them apart.
  std::string LinkFile(Kind kind) const { return sys + (kind == kMail ? "KZMLINK.DAT" : "KZFLINK.DAT"); }
  // The default network is the same as in AddEcho, so an echo and a link made with defaults carry
  // matching names.
  void Link(Kind kind, const std::string& addr, const std::string& tag, const std::string& net = "FIDONET") {
    TEchoLinkBase db(LinkFile(kind));
    ASSERT_TRUE(db.IsOpen);
    TEchoLinkRec r{};
    r.Tag = tag;
    r.NetName = net;
    r.Node = StrToAddr(addr);
    ASSERT_GT(db.AddLink(r), 0) << addr << " " << tag;
  }
  // The tags linked to a node, read through the tag + node index.
  std::set<std::string> LinksOf(Kind kind, const std::string& addr) {
    std::set<std::string> tags;
    TEchoLinkBase db(LinkFile(kind));
    EXPECT_TRUE(db.IsOpen);
    const TFtnAddr want = StrToAddr(addr);
    // The callback returns true for each record so that the walk goes on to the end. The address
    // is compared after reading because the walk covers the links of all nodes.
    EXPECT_TRUE(db.ForEach([&](int32_t, const TEchoLinkRec& r) {
      const TFtnAddr a = r.Node;
      if (SameAddr(a, want)) tags.insert(r.Tag.str());
      return true;
    }));
    return tags;
  }
  bool Linked(Kind kind, const std::string& addr, const std::string& tag) {
    TEchoLinkBase db(LinkFile(kind));
    TEchoLinkRec r{};
    // The lookup record gets only the tag and the node; its network name stays empty.
    r.Tag = tag;
    r.Node = StrToAddr(addr);
    return db.FindLink(r) > 0;
  }

  // ---- the flat files ----------------------------------------------------------------
  void WriteValues(const std::vector<std::pair<std::string, uint16_t>>& values) {
    std::vector<TSecValueRec> recs;
    for (const auto& [label, level] : values) {
      TSecValueRec r{};
      r.Label = label;
      r.Level = level;
      recs.push_back(r);
    }
    ASSERT_TRUE(SaveRecordFile(sys + kSecValueFile, recs).Ok);
  }
  // The position is the flag: label 0 belongs to bit 0, which the windows call A, label 1 to B,
  // and so on.
  void WriteFlagLabels(const std::vector<std::string>& labels) {
    std::vector<TSecFlagLabelRec> recs(labels.size());
    for (size_t i = 0; i < labels.size(); ++i) recs[i].Label = labels[i];
    ASSERT_TRUE(SaveRecordFile(sys + kSecFlagFile, recs).Ok);
  }
  // Networks by name and level, in file order.
  void WriteNetworks(const std::string& file, const std::vector<std::pair<std::string, uint16_t>>& nets) {
    std::vector<TNetworkRec> recs;
    for (const auto& [name, level] : nets) {
      TNetworkRec r{};
      // The mark and the size are set in each record along with the values under test, because the
      // zeroed record would otherwise carry 0 in both.
      r.VersionMark = kNetworkRecMark;
      r.RecordSize = kNetworkRecSize;
      r.Name = name;
      r.NeedLevel = level;
      recs.push_back(r);
    }
    ASSERT_TRUE(SaveRecordFile(sys + file, recs).Ok);
  }
  std::vector<uint16_t> NetworkLevels(const std::string& file) {
    std::vector<uint16_t> out;
    for (const TNetworkRec& r : LoadRecordFile<TNetworkRec>(sys + file).Records) out.push_back(r.NeedLevel);
    return out;
  }
  // The order of the tags matters. Records can refer to an archiver by its number in this file,
  // counted from 1.
  void WriteArchivers(const std::vector<std::string>& tags) {
    std::vector<TArchiverRec> recs;
    for (const std::string& t : tags) {
      TArchiverRec r{};
      r.Tag = t;
      r.Description = t + " archiver";
      recs.push_back(r);
    }
    ASSERT_TRUE(SaveRecordFile(sys + kArchiverFileName, recs).Ok);
  }

  // Every file of the system directory with its bytes.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> out;
    // Only the directory itself is walked, not its subdirectories, and the key is the bare file
    // name. Two such maps can be compared to show that an operation changed nothing.
    for (const auto& e : std::filesystem::directory_iterator(sys))
      if (e.is_regular_file()) out[e.path().filename().string()] = kztest::ReadFile(e.path().string());
    return out;
  }
  // The same without the databases' dialog files, which note every station
  // that opens a database, even to read it.
  std::map<std::string, std::string> StoredFiles() const {
    std::map<std::string, std::string> out = Files();
    std::erase_if(out, [](const auto& f) { return f.first.ends_with(".DIA"); });
    return out;
  }
  std::string Bytes(const std::string& name) const { return kztest::ReadFile(sys + name); }

  // Each test gets a fresh root, so no records carry over from one test to the next.
  kztest::TempDir root{"kzcfgsec"};
  std::string sys;
};

}  // namespace cfgtest
