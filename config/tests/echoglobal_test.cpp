// The global change of marked echoes over both kinds: which echoes change,
// the conference sequence in the order of the sort index, the three-state and
// gated choices, network and security moves with their links, and OK's check.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "config/core/echoglobal.h"
#include "config/core/secflags.h"
#include "config/tests/nodebookfixture.h"
#include "databases/dbrebuild.h"
#include "hostserver/tests/hosttest.h"

using namespace echomgr;

namespace {

constexpr int32_t kStamp = 4242;

template <typename Traits>
class EchoGlobal : public cfgtest::SystemDirTest {
 protected:
  using Rec = typename Traits::Rec;
  using Db = typename Traits::Db;
  static constexpr cfgtest::Kind kKind = Traits::kKind == 1 ? cfgtest::kMail : cfgtest::kFile;

  int32_t Put(const std::string& tag, uint16_t conf, bool marked, const std::function<void(Rec&)>& more = nullptr) {
    Db db(sys);
    Rec r{};
    r.Tag = tag;
    r.NetName = "FIDO";
    r.Conference = conf;
    r.SelectMark = marked ? kStamp : kStamp - 1;
    if (more) more(r);
    int32_t ref = 0;
    EXPECT_GT(db.AddEcho(ref, r), 0) << tag;
    return ref;
  }
  Rec Find(const std::string& tag) {
    Db db(sys);
    Rec r{};
    EXPECT_GT(db.FindEcho(tag, r), 0) << tag;
    return r;
  }
  TGlobalRunResult Run(const TGlobalChoices& c, int32_t index = 4, bool answer = false) {
    Db db(sys);
    EXPECT_TRUE(db.IsOpen);
    EchoLinkMaintenance<Traits> links(sys, [&](const std::string&) {
      ++asked;
      return answer;
    });
    EXPECT_EQ(CheckGlobalChoices(c), "");
    return RunGlobalChange<Traits>(db, index, kStamp, c, links);
  }
  std::map<std::string, std::string> LinksOfTag(const std::string& tag) {
    std::map<std::string, std::string> out;
    TEchoLinkBase db(LinkFile(kKind));
    EXPECT_TRUE(db.ForEach([&](int32_t, const TEchoLinkRec& r) {
      const TFtnAddr a = r.Node;
      if (r.Tag.view() == tag) out[AddrToStr(a)] = r.NetName.str();
      return true;
    }));
    return out;
  }
  int asked = 0;
};

using Kinds = ::testing::Types<MailEchoTraits, FileEchoTraits>;
TYPED_TEST_SUITE(EchoGlobal, Kinds);

TYPED_TEST(EchoGlobal, NothingMarkedChangesNoByte) {
  this->Put("A", 1, false);
  this->Put("B", 2, false);
  const auto before = this->StoredFiles();
  TGlobalChoices c;
  c.Active = TTri::Off;
  c.ConfSeq = true;
  c.ConfStart = "100";
  const TGlobalRunResult r = this->Run(c);
  EXPECT_EQ(r.Changed, 0);
  EXPECT_TRUE(r.Failures.empty());
  EXPECT_EQ(this->StoredFiles(), before);
}

TYPED_TEST(EchoGlobal, SequenceFollowsTheIndexShownAndNumbersEachEchoOnce) {
  // Tag order X, Y, Z is the reverse of conference order; W is not marked.
  struct Case {
    int32_t Index;
    std::map<std::string, uint16_t> Want;
  } cases[] = {
      {4, {{"X", 100}, {"Y", 101}, {"Z", 102}, {"W", 4}}},
      // Each new number moves the echo past the others in this index.
      {5, {{"Z", 100}, {"Y", 101}, {"X", 102}, {"W", 4}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Index);
    this->TearDown();
    std::filesystem::remove_all(this->sys);
    this->SetUp();
    this->Put("Z", 1, true);
    this->Put("Y", 2, true);
    this->Put("X", 3, true, [](auto& r) { r.PassThru = 1; });
    this->Put("W", 4, false);
    TGlobalChoices c;
    c.ConfSeq = true;
    c.ConfStart = "100";
    EXPECT_EQ(this->Run(c, k.Index).Changed, 3);
    for (const auto& [tag, conf] : k.Want) {
      EXPECT_EQ(this->Find(tag).Conference, conf) << tag;
      if (tag != "W") {
        EXPECT_EQ(this->Find(tag).PassThru, 0) << tag;
      }
    }
    // The conference index follows.
    typename TestFixture::Db db(this->sys);
    EXPECT_EQ(db.UsedKeys(5), 4);
  }
}

TYPED_TEST(EchoGlobal, ThreeStateBoxesAndForcedPassthru) {
  this->Put("ON", 1, true, [](auto& r) { r.FixFlags = 2; });
  this->Put("OFF", 2, true, [](auto& r) { r.Inactive = 1; r.FixFlags = 4; });
  this->Put("OUT", 3, false, [](auto& r) { r.FixFlags = 2; });
  TGlobalChoices c;  // Active grayed
  c.ForceFix = TTri::Off;
  c.AllZones = TTri::On;  // allowed: the "no mixed network" bit goes
  c.FixExclude = TTri::On;
  c.ForcePassthru = true;
  c.ConfSeq = true;  // no effect while passthru is forced
  c.ConfStart = "100";
  EXPECT_FALSE(c.Numbering());
  ASSERT_EQ(this->Run(c).Changed, 2);
  EXPECT_EQ(this->Find("ON").Inactive, 0);
  EXPECT_EQ(this->Find("OFF").Inactive, 1);
  for (const char* t : {"ON", "OFF"}) {
    EXPECT_EQ(this->Find(t).FixFlags, 1u) << t;
    EXPECT_EQ(this->Find(t).Conference, kNoConference) << t;
    EXPECT_EQ(this->Find(t).PassThru, 1) << t;
  }
  EXPECT_EQ(this->Find("OUT").FixFlags, 2u);
  TGlobalChoices off;
  off.Active = TTri::Off;
  off.AllZones = TTri::Off;
  ASSERT_EQ(this->Run(off).Changed, 2);
  EXPECT_EQ(this->Find("ON").Inactive, 1);
  EXPECT_EQ(this->Find("ON").FixFlags, 5u);
  EXPECT_EQ(this->Find("OUT").Inactive, 0);
}

TYPED_TEST(EchoGlobal, NetworkAndLevelMoveEchoesAndTheirLinks) {
  const bool mail = TypeParam::kKind == 1;
  this->AddNode("2:200/1", mail ? 50 : 0, 0, mail ? 0 : 50);
  for (const char* t : {"A", "B", "C"}) {
    this->Put(t, 0, true, [](auto& r) {
      r.Security.Level = 10;
      r.Security.Flags = 0x7;  // A, B, C
      r.Conference = kNoConference;
      r.PassThru = 1;
    });
    this->Link(TestFixture::kKind, "2:200/1", t, "FIDO");
  }
  TGlobalChoices c;
  c.ChangeNetwork = true;
  c.Network = "OTHERNET";
  c.ChangeSecurity = true;
  c.Level = 30;
  c.ChangeFlags = true;
  c.Flags = 0x3;
  c.FlagsMode = kFlagsSubtract;
  // The node has the level but not the flags left; the question is asked once.
  const TGlobalRunResult r = this->Run(c, 4, true);
  EXPECT_EQ(r.Changed, 3);
  EXPECT_TRUE(r.Failures.empty());
  EXPECT_EQ(this->asked, 1);
  for (const char* t : {"A", "B", "C"}) {
    const auto e = this->Find(t);
    EXPECT_EQ(e.NetName.str(), "OTHERNET") << t;
    EXPECT_EQ(e.Security.Level, 30) << t;
    EXPECT_EQ(e.Security.Flags, 0x4u) << t;
    EXPECT_EQ(this->LinksOfTag(t), (std::map<std::string, std::string>{{"2:200/1", "OTHERNET"}})) << t;
  }
  // -1 counts as Equal; an empty network choice changes nothing.
  TGlobalChoices eq;
  eq.ChangeNetwork = true;
  eq.ChangeFlags = true;
  eq.Flags = 0x10;
  eq.FlagsMode = -1;
  this->Run(eq);
  EXPECT_EQ(this->Find("A").Security.Flags, 0x10u);
  EXPECT_EQ(this->Find("A").NetName.str(), "OTHERNET");
}

TEST(EchoGlobalCheck, StartingNumber) {
  struct Case {
    bool Seq, Force;
    std::string Start, Message;
  } cases[] = {
      {true, false, "abc", "'abc' is not a valid integer value"},
      {true, false, "", "'' is not a valid integer value"},
      {true, false, "65535", "'65535' is not a valid integer value"},
      {true, false, "-1", "'-1' is not a valid integer value"},
      {true, false, "0", ""},
      {true, true, "abc", ""},  // the sequence does not apply
      {false, false, "abc", ""},
  };
  for (const Case& k : cases) {
    TGlobalChoices c;
    c.ConfSeq = k.Seq;
    c.ForcePassthru = k.Force;
    c.ConfStart = k.Start;
    EXPECT_EQ(CheckGlobalChoices(c), k.Message) << k.Start;
  }
}

TEST(EchoGlobalMail, DupeHeaderAndMailOptions) {
  struct Case {
    const char* Name;
    std::function<void(TGlobalChoices&)> Choose;
    std::function<void(TMailEchoRec&)> Stored;
    std::function<void(const TMailEchoRec&)> Check;
  } cases[] = {
      {"msgid off on 15", [](auto& c) { c.DupeMsgid = TTri::Off; }, [](auto& r) { r.DupeChecks = 15; },
       [](const auto& r) { EXPECT_EQ(r.DupeChecks, 10); }},
      {"path on", [](auto& c) { c.DupePath = TTri::On; }, [](auto& r) { r.DupeChecks = 2; },
       [](const auto& r) { EXPECT_EQ(r.DupeChecks, 10); }},
      {"dupes grayed", [](auto&) {}, [](auto& r) { r.DupeChecks = 1; },
       [](const auto& r) { EXPECT_EQ(r.DupeChecks, 1); }},
      {"header gate clear", [](auto& c) { c.HeaderCase = 1; }, [](auto& r) { r.ImportNames = 2; },
       [](const auto& r) { EXPECT_EQ(r.ImportNames, 2); }},
      {"header neither", [](auto& c) { c.ChangeHeader = true; c.HeaderCase = 0; }, [](auto& r) { r.ImportNames = 2; },
       [](const auto& r) { EXPECT_EQ(r.ImportNames, 0); }},
      {"deny", [](auto& c) { c.AllowImport = TTri::Off; c.AllowExport = TTri::On; }, [](auto& r) { r.Deny = 2; },
       [](const auto& r) { EXPECT_EQ(r.Deny, 1); }},
      {"rescan and options",
       [](auto& c) {
         c.AllowRescan = TTri::On;
         c.Path = TTri::On;
         c.SeenBy = TTri::Off;
         c.ConvertCodes = TTri::On;
         c.OutCap = TTri::Off;
       },
       [](auto& r) { r.KeepSeenBy = 1; r.CapitaliseExport = 1; },
       [](const auto& r) {
         EXPECT_EQ(r.FixFlags, 8u);
         EXPECT_EQ(r.KeepPath, 1);
         EXPECT_EQ(r.KeepSeenBy, 0);
         EXPECT_EQ(r.ConvertColours, 1);
         EXPECT_EQ(r.CapitaliseExport, 0);
       }},
      {"gates", [](auto& c) {
         c.ChangePrivate = true;
         c.Private = 2;
         c.Attach = 1;  // its gate is clear
         c.ChangeAka = true;
         c.Aka = 3;
         c.ChangeOrigin = true;
         c.Origin = std::string(70, 'o');
       },
       [](auto& r) { r.Attachments = 2; r.Origin = "old"; },
       [](const auto& r) {
         EXPECT_EQ(r.PrivateMail, 2);
         EXPECT_EQ(r.Attachments, 2);
         EXPECT_EQ(r.Aka, 3);
         EXPECT_EQ(r.Origin.str(), std::string(60, 'o'));
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    TGlobalChoices c;
    k.Choose(c);
    TMailEchoRec r{};
    k.Stored(r);
    uint16_t seq = 0;
    ApplyGlobalChange(c, r, seq);
    k.Check(r);
  }
}

TEST(EchoGlobalFile, PassthruPathGate) {
  TFileEchoRec r{};
  r.PassThruDir = "/old";
  uint16_t seq = 0;
  TGlobalChoices c;
  c.PassthruPath = "/new";
  ApplyGlobalChange(c, r, seq);
  EXPECT_EQ(r.PassThruDir.str(), "/old");
  c.ChangePassthruPath = true;
  c.PassthruPath = "";
  ApplyGlobalChange(c, r, seq);
  EXPECT_EQ(r.PassThruDir.str(), "");
}

// ---- kill safety ---------------------------------------------------------------------

// Mail echoes A and B (marked) and C, level 10 in FIDO, each linked to
// 2:200/1 (areafix 10), 2:200/2 (30) and 2:200/3 (50). A helper process
// changes them and is killed at every link step and at random moments; every
// link the whole change keeps must exist afterwards under the old or the new
// form of its echo.
class EchoLinksKilled : public cfgtest::SystemDirTest {
 protected:
  void SetUp() override {
    SystemDirTest::SetUp();
    for (auto [addr, level] : {std::pair{"2:200/1", 10}, {"2:200/2", 30}, {"2:200/3", 50}})
      AddNode(addr, uint16_t(level));
    TMailEchoBase db(sys);
    for (const char* tag : {"A", "B", "C"}) {
      TMailEchoRec r{};
      r.Tag = tag;
      r.NetName = "FIDO";
      r.Conference = kNoConference;
      r.PassThru = 1;
      r.Security.Level = 10;
      r.SelectMark = std::string(tag) == "C" ? 0 : kStamp;
      int32_t ref = 0;
      ASSERT_GT(db.AddEcho(ref, r), 0) << tag;
      for (const char* a : {"2:200/1", "2:200/2", "2:200/3"}) Link(cfgtest::kMail, a, tag, "FIDO");
    }
  }
  hosttest::RunResult Run(const std::string& dir, const std::string& mode, int killAt, int pauseMs,
                          int killAfterMs = -1) {
    hosttest::Child child({std::string(KZ_BIN_DIR) + "/config_helper_echorelink", dir, mode, std::to_string(killAt),
                           std::to_string(pauseMs)},
                          {});
    if (killAfterMs >= 0) {
      EXPECT_TRUE(child.WaitFor("linking", 30000));
      std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));
      child.Kill();
    }
    return child.Finish(30000);
  }
  void CopyFixture(const std::string& to) {
    std::filesystem::remove_all(to);
    std::filesystem::create_directories(to);
    for (const auto& e : std::filesystem::directory_iterator(sys))
      std::filesystem::copy_file(e.path(), to + "/" + e.path().filename().string());
  }
  // node -> the tags it is linked to. A link database the kill left marked in
  // use is first rebuilt from its records, as the operator does after a crash.
  std::map<std::string, std::set<std::string>> Links(const std::string& dir, const std::string& what) {
    std::map<std::string, std::set<std::string>> out;
    const std::string file = dir + "KZMLINK.DAT";
    if (!TEchoLinkBase(file).IsOpen) {
      EXPECT_EQ(IsamError, 10010) << what;
      TIsamRebuildResult rebuilt;
      EXPECT_TRUE(RebuildSuiteDatabase(TDbKind::MailLinks, dir, {}, rebuilt)) << what;
    }
    TEchoLinkBase db(file);
    EXPECT_TRUE(db.IsOpen) << what << ": IsamError " << IsamError;
    EXPECT_TRUE(db.ForEach([&](int32_t, const TEchoLinkRec& r) {
      const TFtnAddr a = r.Node;
      out[AddrToStr(a)].insert(r.Tag.str());
      return true;
    })) << what;
    return out;
  }
  // Each (node, tag) of kept is linked under the tag or its new name.
  void ExpectKept(const std::string& dir, const std::string& what,
                  const std::vector<std::pair<std::string, std::string>>& kept, const std::string& renamedFrom = "",
                  const std::string& renamedTo = "") {
    auto links = Links(dir, what);
    for (const auto& [node, tag] : kept) {
      const auto& tags = links[node];
      const bool linked = tags.count(tag) || (tag == renamedFrom && tags.count(renamedTo));
      EXPECT_TRUE(linked) << what << ": " << node << " lost its link of " << tag;
    }
  }
  // Runs the change whole, then killed by its own hand at every link step and
  // from outside at random moments, each time on a fresh copy of the fixture.
  void KillEverywhere(const std::string& mode, const std::vector<std::pair<std::string, std::string>>& kept,
                      const std::string& renamedFrom = "", const std::string& renamedTo = "") {
    kztest::TempDir work("kzechokill");
    const std::string dir = work.path() + "/SYSTEM/";
    CopyFixture(dir);
    hosttest::RunResult whole = Run(dir, mode, 0, 0);
    ASSERT_EQ(whole.exitCode, 0) << whole.output;
    const size_t at = whole.output.find("steps ");
    ASSERT_NE(at, std::string::npos) << whole.output;
    const int steps = std::stoi(whole.output.substr(at + 6));
    ASSERT_GE(steps, 3) << whole.output;
    ExpectKept(dir, mode + " whole", kept, renamedFrom, renamedTo);
    for (int k = 1; k <= steps; ++k) {
      CopyFixture(dir);
      hosttest::RunResult r = Run(dir, mode, k, 0);
      EXPECT_EQ(r.exitCode, -1) << mode << " step " << k << ": " << r.output;
      ExpectKept(dir, mode + " killed at step " + std::to_string(k), kept, renamedFrom, renamedTo);
    }
    std::mt19937 rng(std::random_device{}());
    for (int i = 0; i < 4; ++i) {
      CopyFixture(dir);
      const int after = std::uniform_int_distribution<int>(0, steps * 3)(rng);
      Run(dir, mode, 0, 3, after);
      ExpectKept(dir, mode + " killed after " + std::to_string(after) + " ms", kept, renamedFrom, renamedTo);
    }
  }
};

TEST_F(EchoLinksKilled, GlobalNetworkAndLevelChangeNeverLosesAKeptLink) {
  // The whole change: A and B move to OTHERNET at level 20, so 2:200/1 loses
  // them; C is not marked and keeps all three.
  KillEverywhere("global", {{"2:200/2", "A"}, {"2:200/3", "A"}, {"2:200/2", "B"}, {"2:200/3", "B"},
                            {"2:200/1", "C"}, {"2:200/2", "C"}, {"2:200/3", "C"}});
  // And the end state of a whole run.
  kztest::TempDir work("kzechokillend");
  const std::string dir = work.path() + "/SYSTEM/";
  CopyFixture(dir);
  ASSERT_EQ(Run(dir, "global", 0, 0).exitCode, 0);
  TEchoLinkBase db(dir + "KZMLINK.DAT");
  std::map<std::string, std::string> a;
  ASSERT_TRUE(db.ForEach([&](int32_t, const TEchoLinkRec& r) {
    const TFtnAddr n = r.Node;
    if (r.Tag.view() != "C") a[r.Tag.str() + " " + AddrToStr(n)] = r.NetName.str();
    return true;
  }));
  EXPECT_EQ(a, (std::map<std::string, std::string>{{"A 2:200/2", "OTHERNET"},
                                                   {"A 2:200/3", "OTHERNET"},
                                                   {"B 2:200/2", "OTHERNET"},
                                                   {"B 2:200/3", "OTHERNET"}}));
}

TEST_F(EchoLinksKilled, RenamedEchoNeverLosesALink) {
  KillEverywhere("rename", {{"2:200/1", "A"}, {"2:200/2", "A"}, {"2:200/3", "A"}}, "A", "A.NEW");
}

}  // namespace
