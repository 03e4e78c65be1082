// The global change of marked echoes over both kinds: which echoes change,
// the conference sequence in the order of the sort index, the three-state and
// gated choices, network and security moves with their links, and OK's check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "config/core/echoglobal.h"
#include "config/core/secflags.h"
#include "config/tests/killrecover.h"
#include "config/tests/nodebookfixture.h"
#include "databases/dbrebuild.h"
#include "databases/echochange.h"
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

// Mail echoes A and B (marked) and C, level 10 in FIDO, each linked to the 40
// nodes 2:200/1 to 2:200/40, whose areafix levels go 10, 30, 50 in turn. A
// helper changes them (A renamed to A.NEW; or A and B moved to OTHERNET at
// level 20, the question answered No) and is killed at each step of the
// change in turn (the last after its marker went) and at random steps. Right
// after a kill every link the change keeps is there under the echo's old or
// new tag; after the next start of the program (the finish of the change) or
// kzrepair /ALL, echoes and links are exactly those of a run that was never
// killed, each link under its echo's one tag: the change is whole, never half.
class EchoLinksKilled : public cfgtest::SystemDirTest {
 protected:
  static constexpr int kNodes = 40;
  static std::string Node(int i) { return "2:200/" + std::to_string(i); }
  static uint16_t LevelOf(int i) { return uint16_t(10 + 20 * ((i - 1) % 3)); }

  void SetUp() override {
    SystemDirTest::SetUp();
    for (int i = 1; i <= kNodes; ++i) AddNode(Node(i), LevelOf(i));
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
      for (int i = 1; i <= kNodes; ++i) Link(cfgtest::kMail, Node(i), tag, "FIDO");
    }
  }
  hosttest::RunResult Run(const std::string& dir, const std::string& mode, int killAt) {
    hosttest::Child child({std::string(KZ_BIN_DIR) + "/config_helper_echorelink", dir, mode, std::to_string(killAt)},
                          {});
    return child.Finish(60000);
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
  // Every echo ("tag net level") and every link ("tag node net") of dir.
  std::set<std::string> Contents(const std::string& dir, const std::string& what) {
    std::set<std::string> out;
    TMailEchoBase echoes(dir);
    TEchoLinkBase links(dir + "KZMLINK.DAT");
    EXPECT_TRUE(echoes.IsOpen && links.IsOpen) << what << ": IsamError " << IsamError;
    EXPECT_TRUE(echoes.ForEach([&](int32_t, const TMailEchoRec& r) {
      out.insert("echo " + r.Tag.str() + " " + r.NetName.str() + " " + std::to_string(r.Security.Level));
      return true;
    })) << what;
    EXPECT_TRUE(links.ForEach([&](int32_t, const TEchoLinkRec& r) {
      const TFtnAddr a = r.Node;
      out.insert("link " + r.Tag.str() + " " + AddrToStr(a) + " " + r.NetName.str());
      return true;
    })) << what;
    return out;
  }
  // The change whole, then killed at each of its steps and at random ones,
  // each time on a fresh copy of the fixture and then recovered.
  void KillEverywhere(const std::string& mode, const std::vector<std::pair<std::string, std::string>>& kept,
                      const std::string& renamedFrom = "", const std::string& renamedTo = "") {
    kztest::TempDir work("kzechokill");
    const std::string dir = work.path() + "/SYSTEM/";
    CopyFixture(dir);
    const hosttest::RunResult whole = Run(dir, mode, 0);
    ASSERT_EQ(whole.exitCode, 0) << whole.output;
    const size_t at = whole.output.find("steps ");
    ASSERT_NE(at, std::string::npos) << whole.output;
    const int steps = std::stoi(whole.output.substr(at + 6));
    ASSERT_GE(steps, 2 * kNodes) << whole.output;
    ExpectKept(dir, mode + " whole", kept, renamedFrom, renamedTo);
    const std::set<std::string> want = Contents(dir, mode + " whole");
    std::vector<int> points;
    for (int k = 1; k <= steps; ++k) points.push_back(k);
    unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    if (const char* s = std::getenv("KZ_KILL_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
    std::mt19937 rng(seed);
    for (int i = 0; i < 4; ++i) points.push_back(std::uniform_int_distribution<int>(1, steps)(rng));
    int n = 0;
    for (const int k : points) {
      const std::string what = mode + " killed at step " + std::to_string(k) + " (KZ_KILL_SEED=" +
                               std::to_string(seed) + ")";
      CopyFixture(dir);
      const hosttest::RunResult r = Run(dir, mode, k);
      ASSERT_EQ(r.exitCode, -1) << what << ": " << r.output;
      ExpectKept(dir, what, kept, renamedFrom, renamedTo);
      // Every third recovery by kzrepair, the others by the next start.
      cfgtest::RecoverKilledChange(dir, ++n % 3 == 0, what);
      EXPECT_EQ(Contents(dir, what), want) << what;
      if (HasFailure()) return;
    }
  }
  // The links of nodes at or above level (of tags), under tag.
  static std::vector<std::pair<std::string, std::string>> Linked(const std::vector<std::string>& tags, int level) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& t : tags)
      for (int i = 1; i <= kNodes; ++i)
        if (LevelOf(i) >= level) out.emplace_back(Node(i), t);
    return out;
  }
};

TEST_F(EchoLinksKilled, GlobalNetworkAndLevelChangeIsFinishedWithEveryKeptLink) {
  // The whole change: A and B move to OTHERNET at level 20, so the nodes of
  // level 10 lose them; C is not marked and keeps all its links.
  auto kept = Linked({"A", "B"}, 20);
  for (const auto& l : Linked({"C"}, 0)) kept.push_back(l);
  KillEverywhere("global", kept);
  // And the end state of a whole run.
  kztest::TempDir work("kzechokillend");
  const std::string dir = work.path() + "/SYSTEM/";
  CopyFixture(dir);
  ASSERT_EQ(Run(dir, "global", 0).exitCode, 0);
  size_t moved = 0, others = 0;
  for (const std::string& c : Contents(dir, "end")) {
    if (c.rfind("link A ", 0) == 0 || c.rfind("link B ", 0) == 0) {
      EXPECT_EQ(c.substr(c.size() - 9), " OTHERNET") << c;
      ++moved;
    } else if (c.rfind("link ", 0) == 0) {
      ++others;
    }
  }
  EXPECT_EQ(moved, 2 * Linked({"A"}, 20).size());
  EXPECT_EQ(others, size_t(kNodes));
  EXPECT_FALSE(std::filesystem::exists(EchoChangeMarkerPath(dir, 1)));
}

TEST_F(EchoLinksKilled, RenamedEchoIsFinishedWithEveryLink) {
  KillEverywhere("rename", Linked({"A"}, 0), "A", "A.NEW");
}

// A change killed after its echo became A.NEW, before a link moved: a finish
// leaves its marker alone while a program holds it, and kzrepair /ALL later
// finishes it: every link under A.NEW, none lost.
TEST_F(EchoLinksKilled, AHeldMarkerIsLeftAndKzrepairFinishesTheChange) {
  kztest::TempDir work("kzechopend");
  const std::string dir = work.path() + "/SYSTEM/";
  CopyFixture(dir);
  ASSERT_EQ(Run(dir, "rename", 2).exitCode, -1);
  EXPECT_EQ(PendingEchoChangeTags(dir, 1), (std::set<std::string>{"A", "A.NEW"}));
  {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
      // Held as a program holds the marker of its change.
      const int fd = ::open(EchoChangeMarkerPath(dir, 1).c_str(), O_RDWR | O_CLOEXEC);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_len = 1;
      if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &fl) != 0 || ::write(ready[1], "x", 1) != 1) std::_Exit(1);
      ::pause();
      std::_Exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    const TEchoChangeFinish f = FinishEchoChanges(dir);
    EXPECT_TRUE(f.Busy);
    EXPECT_EQ(f.Finished, 0);
    EXPECT_TRUE(std::filesystem::exists(EchoChangeMarkerPath(dir, 1)));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
  }
  cfgtest::RecoverKilledChange(dir, true, "repair");
  std::size_t renamed = 0;
  for (const std::string& c : Contents(dir, "repaired")) {
    EXPECT_NE(c.rfind("link A ", 0), 0u) << c;
    renamed += c.rfind("link A.NEW ", 0) == 0;
  }
  EXPECT_EQ(renamed, size_t(kNodes));
}

}  // namespace
