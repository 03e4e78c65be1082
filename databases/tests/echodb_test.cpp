// Mail and file echo databases: fill, find by every key, change, delete, and
// the failures that must leave the files as they were.
#include <gtest/gtest.h>

#include "common/isam/filer.h"
#include "databases/echotag.h"
#include "databases/fechodb.h"
#include "databases/masterdb.h"
#include "databases/mechodb.h"
#include "databases/strlistrm.h"
#include "db_fixture.h"

namespace {

TMailEchoRec MailEcho(const std::string& tag, uint16_t conf, const std::string& net, uint16_t level = 0) {
  TMailEchoRec r{};
  r.Tag = tag;
  r.Conference = conf;
  r.NetName = net;
  r.Security.Level = level;
  r.Keep203[0] = 0x5A;  // bytes nobody interprets travel unchanged
  return r;
}

// A mail echo database whose next engine write can be made to fail.
class FaultyMailEchoBase : public TMailEchoBase {
 public:
  using TMailEchoBase::TMailEchoBase;
  std::vector<std::string> lines;
  void WriteConsole(const std::string& t) override { lines.push_back(t); }
  // Another record takes this key of index keyNr just before the next PutRec.
  int32_t stealOnPut = 0;
  std::string stealKey;
  bool failDelete = false;
  // GetRecRO of this record fails as a short read would.
  int32_t failReadRef = 0;
  void GetRecRO(int32_t ref, void* rec) override {
    if (ref == failReadRef) {
      IsamOK = false;
      IsamError = 10070;
      return;
    }
    TMailEchoBase::GetRecRO(ref, rec);
  }
  void PutRec(int32_t ref, const void* rec) override {
    if (stealOnPut) {
      IsamAddKey(FileBlock, stealOnPut, 999, stealKey);
      stealOnPut = 0;
    }
    TMailEchoBase::PutRec(ref, rec);
  }
  void DeleteRec(int32_t ref) override {
    if (failDelete) {
      IsamOK = false;
      IsamError = 10075;
      return;
    }
    TMailEchoBase::DeleteRec(ref);
  }
};

class EchoDbTest : public DbTest {};

TEST_F(EchoDbTest, FillFindChangeDelete) {
  TMailEchoBase db(dir_);
  ASSERT_TRUE(db.IsOpen);
  std::vector<std::pair<int32_t, TMailEchoRec>> added;
  for (int i = 0; i < 40; ++i) {
    TMailEchoRec r = MailEcho("ECHO." + std::to_string(i), static_cast<uint16_t>(100 + i), i % 2 ? "FIDONET" : "OTHERNET");
    int32_t ref = 0;
    ASSERT_GT(db.AddEcho(ref, r), 0) << i;
    added.emplace_back(ref, r);
  }
  EXPECT_EQ(db.CountEchoes(), 40);
  for (auto& [ref, r] : added) {
    ExpectAllKeys(db, &r, ref, 5);
    TMailEchoRec got{};
    EXPECT_EQ(db.FindEcho(StrLoCase(r.Tag.view()), got), ref);
    EXPECT_EQ(std::memcmp(&got, &r, sizeof r), 0);
    EXPECT_EQ(db.FindByNumber(r.Conference, got), ref);
  }
  // Change the network and number of one echo: every key moves.
  auto [ref, old] = added[3];
  TMailEchoRec changed = old;
  changed.NetName = "THIRDNET";
  changed.Conference = 999;
  EXPECT_EQ(db.ChangeEcho(ref, changed), ref);
  ExpectAllKeys(db, &changed, ref, 5);
  ExpectNoKeys(db, &old, ref, 5);
  EXPECT_TRUE(db.SetEchoNet("echo.3", "FOURTHNET"));
  TMailEchoRec got{};
  ASSERT_EQ(db.FindEcho("ECHO.3", got), ref);
  EXPECT_EQ(got.NetName.view(), "FOURTHNET");
  // Delete it and all of its keys.
  EXPECT_EQ(db.DeleteEcho(got), ref);
  ExpectNoKeys(db, &got, ref, 5);
  EXPECT_EQ(db.FindEcho("ECHO.3", got), -1);
  EXPECT_EQ(db.DeleteEcho(got), -1);
  // A whole network goes; the others stay.
  db.DeleteNetEchos("OTHERNET");
  EXPECT_EQ(db.CountEchoes(), 19);
  EXPECT_EQ(db.FindEcho("ECHO.0", got), -1);
  EXPECT_GT(db.FindEcho("ECHO.1", got), 0);
  db.Destroy();
  EXPECT_EQ(system(("'" KZ_BIN_DIR "/isamtool' check " + dir_ + "KZMECHO > /dev/null").c_str()), 0);
}

TEST_F(EchoDbTest, RefusedAddsLeaveTheFilesByteIdentical) {
  {
    TMailEchoBase db(dir_);
    int32_t ref = 0;
    TMailEchoRec a = MailEcho("FIDO_SYSOP", 5, "FIDONET");
    ASSERT_GT(db.AddEcho(ref, a), 0);
    TMailEchoRec b = MailEcho("OTHER", 6, "FIDONET");
    ASSERT_GT(db.AddEcho(ref, b), 0);
  }
  const auto before = Snapshot("KZMECHO");
  struct Case {
    TMailEchoRec rec;
    int32_t result;
  } cases[] = {
      {MailEcho("FIDO_SYSOP", 7, "ELSENET"), -2},  // the same tag exactly
      {MailEcho("fido_sysop", 5, "FIDONET"), -4},  // same tag key and number: index 1
      {MailEcho("Other", 6, "ELSENET"), -4},       // likewise, in another network
      {MailEcho("fido_sysop", 9, "FIDONET"), -6},  // network and tag key: index 4
  };
  for (auto& c : cases) {
    TMailEchoBase db(dir_);
    int32_t ref = 0;
    EXPECT_EQ(db.AddEcho(ref, c.rec), c.result) << c.rec.Tag.str();
  }
  EXPECT_EQ(Snapshot("KZMECHO"), before);
}

// Stores a record as an earlier version did, whatever its tag.
class OldVersionMailEchoBase : public FaultyMailEchoBase {
 public:
  using FaultyMailEchoBase::FaultyMailEchoBase;
  int32_t AddAsBefore(TMailEchoRec& r) {
    int32_t ref = 0, failed = 0;
    return AddWithKeys(ref, &r, {1, 2, 3, 4, 5}, failed) ? ref : -1;
  }
};

TEST(EchoTag, WhatMayBeStored) {
  for (const char* good : {"FIDO.SYSOP", "%FIDO:DEFAULT", "R50.SYSOP", "ADV-ED!$_~", "A..B"})
    EXPECT_EQ(EchoTagProblem(good), "") << good;
  const std::string rule = " (a tag is printable characters without blanks, '/' or '\\')";
  const struct {
    std::string tag;
    std::string why;
  } bad[] = {
      {"", "the echo tag is empty"},
      {"../../ETC/PASSWD", "echo tag '../../ETC/PASSWD' holds '/'" + rule},
      {"..\\..\\WIN", "echo tag '..\\..\\WIN' holds '\\'" + rule},
      {"MY ECHO", "echo tag 'MY ECHO' holds ' '" + rule},
      {std::string("NUL\0X", 5), "echo tag 'NUL\\x00X' holds '\\x00'" + rule},
      {"CAF\xC9", "echo tag 'CAF\\xC9' holds '\\xC9'" + rule},
      {"..", "echo tag '..' names a directory"},
      {std::string(81, 'A'), "echo tag '" + std::string(60, 'A') + "...' is 81 characters; the field holds 80"},
  };
  for (const auto& b : bad) EXPECT_EQ(EchoTagProblem(b.tag), b.why);
  EXPECT_EQ(EchoPathProblem("/srv/pass/FIDO", 50), "");
  EXPECT_EQ(EchoPathProblem("pass..through/x", 50), "");
  EXPECT_EQ(EchoPathProblem("../../../etc", 50), "passthru directory '../../../etc' leads out of its directory with '..'");
  EXPECT_EQ(EchoPathProblem("/srv/..\\x", 50), "passthru directory '/srv/..\\x' leads out of its directory with '..'");
  EXPECT_EQ(EchoPathProblem("/srv/a\nb", 50), "passthru directory '/srv/a\\x0Ab' holds the control byte '\\x0A'");
  EXPECT_EQ(EchoPathProblem(std::string(51, 'd'), 50),
            "passthru directory '" + std::string(51, 'd') + "' is 51 characters; the field holds 50");
}

// Tags are checked where echoes are stored: every add, and every change that
// writes a new tag, refuses one that is a path or holds a control byte, and
// leaves the files as they were. An echo an earlier version stored with such a
// tag is still found, listed and changed, as long as the change keeps it.
TEST_F(EchoDbTest, TagsAreCheckedOnEveryWrite) {
  OldVersionMailEchoBase db(dir_);
  ASSERT_TRUE(db.IsOpen);
  int32_t ref = 0;
  TMailEchoRec good = MailEcho("GOOD.ECHO", 1, "FIDONET");
  ASSERT_GT(db.AddEcho(ref, good), 0);
  TMailEchoRec old = MailEcho("OLD/TAG", 2, "FIDONET");
  const int32_t oldRef = db.AddAsBefore(old);
  ASSERT_GT(oldRef, 0);
  db.Destroy();

  const auto before = Snapshot("KZMECHO");
  {
    FaultyMailEchoBase again(dir_);
    for (const std::string& tag : {std::string("../../ETC"), std::string("A B"), std::string("X\x01"),
                                   std::string("..")}) {
      TMailEchoRec r = MailEcho(tag, 9, "FIDONET");
      EXPECT_EQ(again.AddEcho(ref, r), TMailEchoBase::kEchoRefused) << tag;
      ASSERT_FALSE(again.lines.empty());
      EXPECT_EQ(again.lines.back(), "ECHO REFUSED: " + EchoTagProblem(tag));
    }
    // A change to such a tag is refused too.
    TMailEchoRec r{};
    ASSERT_GT(again.FindEcho("GOOD.ECHO", r), 0);
    r.Tag = "GOOD/ECHO";
    EXPECT_EQ(again.ChangeEcho(ref, r), -1);
    EXPECT_EQ(again.lines.back(), "ECHO REFUSED: " + EchoTagProblem("GOOD/ECHO"));
  }
  EXPECT_EQ(Snapshot("KZMECHO"), before);

  FaultyMailEchoBase again(dir_);
  // The old echo is found and listed as it is ...
  TMailEchoRec r{};
  ASSERT_EQ(again.FindEcho("old/tag", r), oldRef);
  std::vector<std::string> listed;
  ASSERT_TRUE(again.ForEach([&](int32_t, const TMailEchoRec& e) {
    listed.push_back(e.Tag.str());
    return true;
  }));
  EXPECT_EQ(listed, (std::vector<std::string>{"GOOD.ECHO", "OLD/TAG"}));
  // ... changed while it keeps its tag, and renamed to a good one.
  r.Conference = 7;
  EXPECT_EQ(again.ChangeEcho(oldRef, r), oldRef);
  r.Tag = "OLD.TAG";
  EXPECT_EQ(again.ChangeEcho(oldRef, r), oldRef);
  EXPECT_GT(again.FindEcho("OLD.TAG", r), 0);

  // A file echo's passthru directory likewise.
  TFileEchoBase files(dir_);
  TFileEchoRec f{};
  f.Tag = "FILES";
  f.NetName = "FIDONET";
  f.PassThru = 1;
  f.PassThruDir = "../../../etc";
  EXPECT_EQ(files.AddEcho(ref, f), TFileEchoBase::kEchoRefused);
  f.PassThruDir = "/srv/pass/FILES";
  const int32_t fileRef = files.AddEcho(ref, f);
  ASSERT_GT(fileRef, 0);
  f.PassThruDir = "/srv/../../etc";
  EXPECT_EQ(files.ChangeEcho(fileRef, f), -1);

  // The master echo list takes no such tag either.
  TMasterEchoBase master(dir_ + "KZMNETDB.DAT");
  TMasterEchoRec m{};
  m.NetName = "FIDONET";
  m.Tag = "../MASTER";
  EXPECT_EQ(master.AddEcho(m), 0);
  m.Tag = "MASTER";
  const int32_t masterRef = master.AddEcho(m);
  ASSERT_GT(masterRef, 0);
  m.Tag = "MAS\tTER";
  EXPECT_EQ(master.ChangeEcho(masterRef, m), TMasterEchoBase::kTagRefused);
  EXPECT_GT(master.FindEcho("MASTER", m), 0);
}

// The key of index 4 is taken by another record between the check and the write.
class StealingMailEchoBase : public FaultyMailEchoBase {
 public:
  using FaultyMailEchoBase::FaultyMailEchoBase;
  std::string key;
  void AddRec(int32_t& r, const void* rec) override {
    if (!key.empty()) IsamAddKey(FileBlock, 4, 999, key);
    FaultyMailEchoBase::AddRec(r, rec);
  }
};

TEST_F(EchoDbTest, AddThatFailsAtAKeyTakesEverythingBack) {
  StealingMailEchoBase db(dir_);
  int32_t ref = 0;
  TMailEchoRec a = MailEcho("FIRST", 1, "FIDONET");
  ASSERT_GT(db.AddEcho(ref, a), 0);
  const int32_t before = db.CountEchoes();
  TMailEchoRec b = MailEcho("SECOND", 2, "FIDONET");
  db.key = db.KeyOf(&b, 4);
  int32_t newRef = 0;
  EXPECT_EQ(db.AddEcho(newRef, b), -6);
  ASSERT_FALSE(db.lines.empty());
  EXPECT_EQ(db.lines.back(), "ISAM ERROR (ADDKEY 4) FIDONET");
  EXPECT_EQ(db.CountEchoes(), before);
  ExpectNoKeys(db, &b, newRef, 3);
}

TEST_F(EchoDbTest, ChangeThatFailsPartWayPutsEverythingBack) {
  FaultyMailEchoBase db(dir_);
  int32_t ref = 0;
  TMailEchoRec a = MailEcho("ALPHA", 1, "FIDONET");
  ASSERT_GT(db.AddEcho(ref, a), 0);
  TMailEchoRec changed = MailEcho("BETA", 2, "ELSENET");
  db.stealOnPut = 1;
  db.stealKey = db.KeyOf(&changed, 1);
  EXPECT_EQ(db.ChangeEcho(ref, changed), -1);
  TMailEchoRec got{};
  db.GetRecRO(ref, &got);
  EXPECT_EQ(std::memcmp(&got, &a, sizeof a), 0);
  ExpectAllKeys(db, &a, ref, 5);
  ExpectNoKeys(db, &changed, ref, 5);
  // A change onto another echo's keys is refused before anything moves.
  int32_t ref2 = 0;
  TMailEchoRec other = MailEcho("GAMMA", 3, "FIDONET");
  ASSERT_GT(db.AddEcho(ref2, other), 0);
  TMailEchoRec clash = a;
  clash.Tag = "GAMMA";
  clash.Conference = 3;
  db.lines.clear();
  EXPECT_EQ(db.ChangeEcho(ref, clash), -1);
  EXPECT_EQ(db.lines, std::vector<std::string>{"ISAM ERROR (ADDKEY 1)"});
  ExpectAllKeys(db, &a, ref, 5);
  ExpectAllKeys(db, &other, ref2, 5);
  db.lines.clear();
  EXPECT_EQ(db.ChangeEcho(12345, clash), -1);
  EXPECT_EQ(db.lines, std::vector<std::string>{"ISAM ERROR (GETREC 1)"});
}

TEST_F(EchoDbTest, DeleteThatFailsAnswersMinus3AndKeepsTheEcho) {
  FaultyMailEchoBase db(dir_);
  int32_t ref = 0;
  TMailEchoRec a = MailEcho("ALPHA", 1, "FIDONET");
  ASSERT_GT(db.AddEcho(ref, a), 0);
  db.failDelete = true;
  EXPECT_EQ(db.DeleteEcho(a), -3);
  ExpectAllKeys(db, &a, ref, 5);
  db.failDelete = false;
  EXPECT_EQ(db.DeleteEcho(a), ref);
}

TEST_F(EchoDbTest, FileEchoDeleteAsksConfirmDeleteFirst) {
  class Asking : public TFileEchoBase {
   public:
    using TFileEchoBase::TFileEchoBase;
    bool answer = false;
    std::string asked;
    bool ConfirmDelete() override {
      asked = Current.Tag.str();
      return answer;
    }
  };
  Asking db(dir_);
  TFileEchoRec r{};
  r.Tag = "NODEDIFF";
  r.Conference = 4;
  r.NetName = "FIDONET";
  int32_t ref = 0;
  ASSERT_GT(db.AddEcho(ref, r), 0);
  EXPECT_EQ(db.DeleteEcho(r), -3);
  EXPECT_EQ(db.asked, "NODEDIFF");
  ExpectAllKeys(db, &r, ref, 5);
  db.answer = true;
  EXPECT_EQ(db.DeleteEcho(r), ref);
  ExpectNoKeys(db, &r, ref, 5);
}

TEST_F(EchoDbTest, RemoveDeniedEchosAndReplaceLevel) {
  {
    TMailEchoBase db(dir_);
    int32_t ref = 0;
    TMailEchoRec low = MailEcho("LOW", 1, "FIDONET", 10), high = MailEcho("HIGH", 2, "FIDONET", 100),
                 last = MailEcho("ZZZ", 3, "FIDONET", 10);
    ASSERT_GT(db.AddEcho(ref, low), 0);
    ASSERT_GT(db.AddEcho(ref, high), 0);
    ASSERT_GT(db.AddEcho(ref, last), 0);
    TStrList* list = nullptr;
    // MISSING sorts before ZZZ (kept); ZZZZ sorts after every key (removed).
    for (const char* t : {"LOW", "HIGH", "MISSING", "ZZZZ"}) StrListAdd(StrNewCopy(t), list, nullptr, nullptr, 0);
    TSecurityRec have{};
    have.Level = 50;
    db.RemoveDeniedEchos(list, have);
    std::vector<std::string> kept;
    for (TStrNode* n = list->Head; n; n = n->Next) kept.push_back(n->KeyStr());
    EXPECT_EQ(kept, (std::vector<std::string>{"LOW", "MISSING"}));
    DisposeStrList(list);
  }
  EXPECT_TRUE(ReplaceMailEchoLevel(dir_, 10, 20));
  EXPECT_FALSE(ReplaceMailEchoLevel(dir_, 10, 20));
  TMailEchoBase db(dir_);
  TMailEchoRec got{};
  ASSERT_GT(db.FindEcho("ZZZ", got), 0);
  EXPECT_EQ(got.Security.Level, 20);
}

TEST_F(EchoDbTest, AWalkStopsAtARecordItCannotReadAndSaysSo) {
  FaultyMailEchoBase db(dir_);
  ASSERT_TRUE(db.IsOpen);
  // Added out of tag order: the unreadable BBB is in the middle of the walk.
  int32_t refA = 0, refB = 0, refC = 0;
  TMailEchoRec a = MailEcho("AAA", 1, "FIDONET"), c = MailEcho("CCC", 3, "FIDONET"), b = MailEcho("BBB", 2, "FIDONET");
  ASSERT_GT(db.AddEcho(refA, a), 0);
  ASSERT_GT(db.AddEcho(refC, c), 0);
  ASSERT_GT(db.AddEcho(refB, b), 0);

  struct Case {
    int32_t failRef;
    bool stopAtFirst;
    bool result;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {0, false, true, {"AAA", "BBB", "CCC"}},
      {0, true, true, {"AAA"}},                      // fn stops: not a failure
      {refB, false, false, {"AAA"}},                 // CCC is never handed out
      {refA, false, false, {}},
  };
  for (const Case& tc : cases) {
    db.failReadRef = tc.failRef;
    db.lines.clear();
    std::vector<std::string> seen;
    const bool walked = db.ForEach([&](int32_t, const TMailEchoRec& r) {
      seen.push_back(r.Tag.str());
      return !tc.stopAtFirst;
    });
    EXPECT_EQ(walked, tc.result) << tc.failRef;
    EXPECT_EQ(seen, tc.seen) << tc.failRef;
    if (tc.result) {
      EXPECT_TRUE(db.lines.empty()) << tc.failRef;
    } else {
      EXPECT_FALSE(IsamOK);
      EXPECT_EQ(IsamError, 10070);
      ASSERT_EQ(db.lines.size(), 1u);
      EXPECT_EQ(db.lines[0], "ISAM ERROR 10070 (GETREC " + std::to_string(tc.failRef) + ") File read error");
    }
  }
}

// A mail echo database whose record failRef reads as a short read would.
class UnreadableMailEchoBase : public TMailEchoBase {
 public:
  using TMailEchoBase::TMailEchoBase;
  static inline int32_t failRef = 0;
  static inline std::vector<std::string> said;
  void GetRec(int32_t ref, void* rec) override {
    if (ref == failRef) return Fail();
    TMailEchoBase::GetRec(ref, rec);
  }
  void GetRecRO(int32_t ref, void* rec) override {
    if (ref == failRef) return Fail();
    TMailEchoBase::GetRecRO(ref, rec);
  }
  void WriteConsole(const std::string& t) override { said.push_back(t); }
  void ReportError(const std::string& t) override { said.push_back(t); }

 private:
  static void Fail() {
    IsamOK = false;
    IsamError = 10070;
  }
};

// The other walks go on past a record they cannot read, but say it.
TEST_F(EchoDbTest, NetDeletionAndLevelChangeSayARecordTheyCannotRead) {
  int32_t refA = 0, refB = 0, refC = 0;
  {
    TMailEchoBase db(dir_);
    TMailEchoRec a = MailEcho("AAA", 1, "FIDONET", 10), b = MailEcho("BBB", 2, "FIDONET", 10),
                 c = MailEcho("CCC", 3, "FIDONET", 10);
    ASSERT_GT(db.AddEcho(refA, a), 0);
    ASSERT_GT(db.AddEcho(refB, b), 0);
    ASSERT_GT(db.AddEcho(refC, c), 0);
  }
  UnreadableMailEchoBase::failRef = refB;
  UnreadableMailEchoBase::said.clear();
  EXPECT_TRUE((ReplaceEchoLevel<UnreadableMailEchoBase, TMailEchoRec>(dir_, 10, 20)));
  EXPECT_EQ(UnreadableMailEchoBase::said,
            std::vector<std::string>{"Unable to read echo record " + std::to_string(refB) + " for its new level: 10070"});

  UnreadableMailEchoBase::said.clear();
  {
    UnreadableMailEchoBase db(dir_);
    db.DeleteNetEchos("FIDONET");
  }
  EXPECT_EQ(UnreadableMailEchoBase::said,
            std::vector<std::string>{"ISAM ERROR 10070 (GETREC " + std::to_string(refB) + ") File read error"});
  UnreadableMailEchoBase::failRef = 0;
  TMailEchoBase db(dir_);
  TMailEchoRec got{};
  EXPECT_LT(db.FindEcho("AAA", got), 0);
  EXPECT_LT(db.FindEcho("CCC", got), 0);
  ASSERT_EQ(db.FindEcho("BBB", got), refB);
  EXPECT_EQ(got.Security.Level, 10);
}

}  // namespace
