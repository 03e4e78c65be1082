// The node manager without a display: the list by sort mode and filter, marks,
// adding, changing and deleting nodes with their echo links, the links lists,
// the global change; and a node change killed at random points.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "config/core/nodemgr.h"
#include "config/core/secflags.h"
#include "config/tests/killrecover.h"
#include "config/tests/nodebookfixture.h"
#include "databases/dbrebuild.h"
#include "databases/echochange.h"
#include "hostserver/tests/hosttest.h"

namespace fs = std::filesystem;

namespace {

using cfgtest::Kind;
using cfgtest::kFile;
using cfgtest::kMail;
using Tags = std::set<std::string>;

constexpr uint32_t kA = 1u << 0, kB = 1u << 1, kC = 1u << 2;

// Levels Low 10, Regular 20, High 50; node 2:200/2 (areafix 20 with flag B,
// filefix 50) linked to every mail echo it may reach and to both file echoes.
class NodeBook : public cfgtest::SystemDirTest {
 protected:
  void SetUp() override {
    SystemDirTest::SetUp();
    Seed();
  }
  void Seed() {
    WriteValues({{"Low", 10}, {"Regular", 20}, {"High", 50}});
    AddEcho(kMail, "OPEN.ECHO", 0);
    AddEcho(kMail, "TEN.ECHO", 10);
    AddEcho(kMail, "TWENTY.ECHO", 20);
    AddEcho(kMail, "FIFTY.ECHO", 50);
    AddEcho(kMail, "FLAGGED.ECHO", 10, kB);
    AddEcho(kFile, "TEN.FILES", 10);
    AddEcho(kFile, "FIFTY.FILES", 50);
    AddNode("2:200/2", 20, kB, 50, 0, "John Smith");
    AddNode("2:200/1", 10, 0, 10, 0, "Adam Zorn");
    AddNode("2:200/3", 50, kA | kB, 0, 0, "Bob Brown");
    for (const char* t : {"OPEN.ECHO", "TEN.ECHO", "TWENTY.ECHO", "FLAGGED.ECHO"}) Link(kMail, "2:200/2", t);
    for (const char* t : {"TEN.FILES", "FIFTY.FILES"}) Link(kFile, "2:200/2", t);
    Link(kMail, "2:200/1", "TEN.ECHO");
  }
  // The records and indexes of both link databases (not the dialog files:
  // they note every station that opens a database, even to read).
  std::map<std::string, std::string> LinkFiles() const {
    std::map<std::string, std::string> out;
    for (const auto& [name, bytes] : Files())
      if ((name.rfind("KZMLINK", 0) == 0 || name.rfind("KZFLINK", 0) == 0) && !name.ends_with(".DIA"))
        out[name] = bytes;
    return out;
  }
  std::vector<std::string> Addresses(const NodeManagerModel& m) {
    std::vector<std::string> out;
    for (const TNodeRow& r : m.Rows()) out.push_back(r.Address);
    return out;
  }
};

TEST_F(NodeBook, NodeChangesMoveTheirLinks) {
  const Tags allMail{"OPEN.ECHO", "TEN.ECHO", "TWENTY.ECHO", "FLAGGED.ECHO"}, allFiles{"TEN.FILES", "FIFTY.FILES"};
  struct Case {
    const char* what;
    std::function<void(TNodeBookRec&)> change;
    std::string at;  // where the links must be afterwards
    Tags mail, files;
  } cases[] = {
      {"the sysop name only", [](TNodeBookRec& r) { r.Sysop = "Johnny Smith"; }, "2:200/2", allMail, allFiles},
      {"a new address and a lower areafix level",
       [](TNodeBookRec& r) {
         r.Addr = StrToAddr("2:200/5");
         TSecurityRec s = r.AreafixSec;
         s.Level = 10;
         r.AreafixSec = s;
       },
       "2:200/5", {"OPEN.ECHO", "TEN.ECHO", "FLAGGED.ECHO"}, allFiles},
      {"an areafix level below one echo's",
       [](TNodeBookRec& r) {
         TSecurityRec s = r.AreafixSec;
         s.Level = 10;
         r.AreafixSec = s;
       },
       "2:200/2", {"OPEN.ECHO", "TEN.ECHO", "FLAGGED.ECHO"}, allFiles},
      {"a flag taken away",
       [](TNodeBookRec& r) {
         TSecurityRec s = r.AreafixSec;
         s.Flags = 0;
         r.AreafixSec = s;
       },
       "2:200/2", {"OPEN.ECHO", "TEN.ECHO", "TWENTY.ECHO"}, allFiles},
      {"a filefix level below one file echo's",
       [](TNodeBookRec& r) {
         TSecurityRec s = r.FilefixSec;
         s.Level = 10;
         r.FilefixSec = s;
       },
       "2:200/2", allMail, {"TEN.FILES"}},
      {"a higher level keeps every link", [](TNodeBookRec& r) {
         TSecurityRec s = r.AreafixSec;
         s.Level = 60;
         r.AreafixSec = s;
       },
       "2:200/2", allMail, allFiles},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case on the fixture as it was.
    fs::remove_all(sys);
    fs::create_directories(sys);
    Seed();
    const auto links = LinkFiles();
    NodeManagerModel m(sys);
    ASSERT_TRUE(m.Open());
    TNodeBookRec rec{};
    const int32_t ref = m.FindNode("2:200/2", rec);
    ASSERT_GT(ref, 0);
    const TNodeBookRec old = rec;
    c.change(rec);
    const NodeManagerModel::TResult r = m.ChangeNode(ref, old, rec);
    ASSERT_TRUE(r.Ok) << r.Message;
    EXPECT_TRUE(r.Errors.empty());
    // Before the checks below open the link databases themselves.
    if (c.mail == allMail && c.files == allFiles && c.at == "2:200/2") {
      EXPECT_EQ(LinkFiles(), links);
    }
    EXPECT_EQ(LinksOf(kMail, c.at), c.mail);
    EXPECT_EQ(LinksOf(kFile, c.at), c.files);
    if (c.at != "2:200/2") {
      EXPECT_TRUE(LinksOf(kMail, "2:200/2").empty());
      EXPECT_TRUE(LinksOf(kFile, "2:200/2").empty());
    }
    EXPECT_EQ(LinksOf(kMail, "2:200/1"), Tags{"TEN.ECHO"});
  }
}

TEST_F(NodeBook, ChangesTheBookRefuses) {
  NodeManagerModel m(sys);
  ASSERT_TRUE(m.Open());
  const auto before = StoredFiles();
  TNodeBookRec rec{};
  const int32_t ref = m.FindNode("2:200/2", rec);
  const TNodeBookRec old = rec;
  rec.Addr = StrToAddr("2:200/1");  // another node's address
  NodeManagerModel::TResult r = m.ChangeNode(ref, old, rec);
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(r.Message, "Node Already Exist");
  r = m.ChangeNode(9999, old, rec);
  EXPECT_EQ(r.Message, "Old Record Not Found");
  EXPECT_EQ(StoredFiles(), before);
}

TEST_F(NodeBook, AddAndDelete) {
  const TNodeBookRec fresh = NodeManagerModel::NewNodeRecord();
  EXPECT_EQ(fresh.MailFlags, 37);
  EXPECT_EQ(fresh.TicFlags, 5);
  EXPECT_EQ(fresh.AreafixNotifyFlags, 21);
  EXPECT_EQ(fresh.FilefixNotifyFlags, 21);
  EXPECT_EQ(fresh.SessionMethods, 31);
  NodeManagerModel m(sys);
  ASSERT_TRUE(m.Open());
  TNodeBookRec rec = fresh;
  rec.Addr = StrToAddr("2:200/9");
  EXPECT_TRUE(m.AddNode(rec).Ok);
  rec.Addr = StrToAddr("2:200/1");
  EXPECT_EQ(m.AddNode(rec).Message, "Node Already Exist");

  TNodeBookRec two{};
  ASSERT_GT(m.FindNode("2:200/2", two), 0);
  const NodeManagerModel::TResult r = m.DeleteNode(two);
  EXPECT_TRUE(r.Ok);
  EXPECT_LT(m.FindNode("2:200/2", two), 0);
  EXPECT_TRUE(LinksOf(kMail, "2:200/2").empty());
  EXPECT_TRUE(LinksOf(kFile, "2:200/2").empty());
  EXPECT_EQ(LinksOf(kMail, "2:200/1"), Tags{"TEN.ECHO"});
  EXPECT_EQ(m.DeleteNode(two).Message, "Error Deleting Node Record");
}

TEST_F(NodeBook, ListsBySortModeAndFilter) {
  AddNode("2:200/4", 33, 0, 0, 0, "Carl Nobody");  // a level no value names
  NodeManagerModel m(sys);
  ASSERT_TRUE(m.Open());
  struct Case {
    const char* what;
    int mode, filterKind;
    TSecurityRec filter;
    std::vector<std::string> want;
  } cases[] = {
      {"by node", 1, 0, {}, {"2:200/1", "2:200/2", "2:200/3", "2:200/4"}},
      {"by sysop, last names first", 2, 0, {}, {"2:200/3", "2:200/4", "2:200/2", "2:200/1"}},
      {"by mail security, in KZDSECV.DAT order", 3, 0, {}, {"2:200/1", "2:200/2", "2:200/3"}},
      {"by file security", 4, 0, {}, {"2:200/1", "2:200/2"}},
      {"mail security 20 with flag B", 1, 1, {{}, 20, kB}, {"2:200/2", "2:200/3"}},
      {"file security 20", 1, 2, {{}, 20, 0}, {"2:200/2"}},
      {"flags A and B", 2, 1, {{}, 0, kA | kB}, {"2:200/3"}},
      {"a level nobody has", 1, 1, {{}, 60, 0}, {}},
  };
  for (const Case& c : cases) {
    m.SortMode = c.mode;
    m.FilterKind = c.filterKind;
    m.Filter = c.filter;
    m.Refresh();
    EXPECT_EQ(Addresses(m), c.want) << c.what;
    EXPECT_EQ(m.LabelsChanged(), c.mode <= 2) << c.what;
  }
  // "Clear": every node again.
  m.SortMode = 1;
  m.FilterKind = 0;
  m.Refresh();
  ASSERT_EQ(m.Rows().size(), 4u);
  EXPECT_EQ(m.TotalText(), "Total: 4");
  const TNodeRow& two = m.Rows()[1];
  EXPECT_EQ(two.Sysop, "John Smith");
  EXPECT_EQ(two.MailSec, "Regular");
  EXPECT_EQ(two.FileSec, "High");
  EXPECT_EQ(m.Rows()[3].MailSec, "");  // level 33 has no label

  // Without security values the security sort lists nobody.
  fs::remove(sys + kSecValueFile);
  m.SortMode = 3;
  m.Refresh();
  EXPECT_TRUE(m.Rows().empty());
}

TEST_F(NodeBook, PasswordsAreNeverListed) {
  TNodeBookRec r = NodeRec("2:200/7", 0);
  r.SessionPwd = "SECRET";
  AddNode(r);
  NodeManagerModel m(sys);
  ASSERT_TRUE(m.Open());
  m.Refresh();
  for (const TNodeRow& row : m.Rows()) {
    EXPECT_EQ(row.Password, row.Address == "2:200/7" ? "********" : "") << row.Address;
    EXPECT_EQ(row.Sysop.find("SECRET"), std::string::npos);
  }
}

TEST_F(NodeBook, MarksAndGlobal) {
  NodeManagerModel m(sys);
  ASSERT_TRUE(m.Open());
  m.Refresh();
  EXPECT_FALSE(m.GlobalEnabled());
  m.ToggleMark(1);
  EXPECT_EQ(m.Marks(), 1);
  EXPECT_TRUE(m.GlobalEnabled());
  EXPECT_EQ(m.SelectedText(), "Selected: 1");
  m.ToggleMark(1);
  EXPECT_FALSE(m.GlobalEnabled());
  m.MarkAll(true);
  EXPECT_EQ(m.Marks(), 3);
  m.Refresh();  // the marks go; "Global" stays as it was
  EXPECT_EQ(m.Marks(), 0);
  EXPECT_TRUE(m.GlobalEnabled());
  m.MarkAll(false);
  EXPECT_FALSE(m.GlobalEnabled());
  m.ToggleMark(99);  // no such row
  EXPECT_EQ(m.Marks(), 0);
}

TEST_F(NodeBook, LinksLists) {
  NodeManagerModel m(sys);
  ASSERT_TRUE(m.Open());
  auto texts = [](const DualListModel& l, DualListModel::TSide side) {
    std::vector<std::string> out;
    for (const TDualItem& i : l.List(side)) out.push_back(i.Text);
    return out;
  };
  TNodeBookRec one{}, two{};
  ASSERT_GT(m.FindNode("2:200/1", one), 0);
  ASSERT_GT(m.FindNode("2:200/2", two), 0);
  EXPECT_EQ(NodeManagerModel::LinksCaption(NodeManagerModel::kMailLinks, two), "Mail Echos Accessible by 2:200/2");
  EXPECT_EQ(NodeManagerModel::LinksCaption(NodeManagerModel::kFileLinks, two), "Files Echos Accessible by 2:200/2");
  DualListModel l;
  std::string error;
  ASSERT_TRUE(m.FillLinks(NodeManagerModel::kMailLinks, one, l, error)) << error;
  // FIFTY, TWENTY and FLAGGED are beyond 2:200/1: in neither list.
  EXPECT_EQ(texts(l, DualListModel::TSide::Src), (std::vector<std::string>{"OPEN.ECHO"}));
  EXPECT_EQ(texts(l, DualListModel::TSide::Dst), (std::vector<std::string>{"TEN.ECHO"}));
  l.Include({0});
  EXPECT_TRUE(m.ApplyLinks(NodeManagerModel::kMailLinks, l).empty());
  EXPECT_EQ(LinksOf(kMail, "2:200/1"), (Tags{"OPEN.ECHO", "TEN.ECHO"}));

  ASSERT_TRUE(m.FillLinks(NodeManagerModel::kMailLinks, two, l, error));
  EXPECT_EQ(texts(l, DualListModel::TSide::Dst),
            (std::vector<std::string>{"FLAGGED.ECHO", "OPEN.ECHO", "TEN.ECHO", "TWENTY.ECHO"}));
  EXPECT_TRUE(l.List(DualListModel::TSide::Src).empty());
  const auto files = Bytes("KZFLINK.DAT");
  l.ExcludeAll();
  EXPECT_TRUE(m.ApplyLinks(NodeManagerModel::kMailLinks, l).empty());
  EXPECT_TRUE(LinksOf(kMail, "2:200/2").empty());
  EXPECT_EQ(Bytes("KZFLINK.DAT"), files);
  EXPECT_EQ(LinksOf(kMail, "2:200/1"), (Tags{"OPEN.ECHO", "TEN.ECHO"}));

  ASSERT_TRUE(m.FillLinks(NodeManagerModel::kFileLinks, two, l, error));
  EXPECT_EQ(texts(l, DualListModel::TSide::Dst), (std::vector<std::string>{"FIFTY.FILES", "TEN.FILES"}));
  // An echo database that cannot be opened: nothing is shown, and it is said why.
  fs::remove_all(sys + "KZFECHO.DAT");
  fs::create_directory(sys + "KZFECHO.DAT");
  EXPECT_FALSE(m.FillLinks(NodeManagerModel::kFileLinks, two, l, error));
  EXPECT_NE(error.find("file echo database"), std::string::npos) << error;
}

TEST_F(NodeBook, GlobalChangeOfTheMarkedNodes) {
  TNodeBookRec seed = NodeRec("2:200/8", 10, kA | kC, 10, kA);
  seed.AreafixOptions = 8 | 4 | 0x100;
  seed.MailFlags = 0x1234;
  seed.Inactive = 1;
  AddNode(seed);
  NodeManagerModel m(sys);
  ASSERT_TRUE(m.Open());
  m.Refresh();
  const auto before = [&] {
    std::map<std::string, TNodeBookRec> out;
    for (const char* a : {"2:200/1", "2:200/2", "2:200/3", "2:200/8"}) FindNode(a, out[a]);
    return out;
  }();
  for (size_t i = 0; i < m.Rows().size(); ++i)
    if (m.Rows()[i].Address == "2:200/8" || m.Rows()[i].Address == "2:200/3") m.ToggleMark(int(i));
  NodeGlobalEditModel g;
  g.ActiveNode = TTriState::Checked;      // set in every marked node
  g.ActiveML = TTriState::Unchecked;
  g.AllZones = TTriState::Unchecked;      // "Allow All Networks" off: bit 4 set
  g.ChangeAfixFlags = true;
  g.AfixFlags = kA | kB;
  g.AfixFlagsMode = kFlagsSubtract;
  const std::vector<std::string> errors = m.RunGlobal(g);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(m.Output, (std::vector<std::string>{"2:200/3", "2:200/8"}));
  for (const auto& [addr, old] : before) {
    TNodeBookRec now{};
    ASSERT_TRUE(FindNode(addr, now));
    const bool marked = addr == "2:200/3" || addr == "2:200/8";
    if (!marked) {
      EXPECT_EQ(std::memcmp(&now, &old, sizeof now), 0) << addr;
      continue;
    }
    EXPECT_EQ(now.Inactive, 0) << addr;
    EXPECT_EQ(now.MailInactive, 1) << addr;
    EXPECT_EQ(now.FileInactive, old.FileInactive) << addr;  // grayed
    EXPECT_EQ(uint32_t(now.AreafixSec.Flags), uint32_t(old.AreafixSec.Flags) & ~(kA | kB)) << addr;
    EXPECT_EQ(uint32_t(now.FilefixSec.Flags), uint32_t(old.FilefixSec.Flags)) << addr;  // switch off
    EXPECT_EQ(now.AreafixOptions, old.AreafixOptions | 4u) << addr;
    EXPECT_EQ(now.MailFlags, old.MailFlags) << addr;
    EXPECT_EQ(uint16_t(now.AreafixSec.Level), uint16_t(old.AreafixSec.Level)) << addr;
  }
}

TEST_F(NodeBook, AWindowWithoutItsNodeBook) {
  fs::remove(sys + "KZNODE.DAT");
  fs::create_directory(sys + "KZNODE.DAT");  // in the data file's place
  NodeManagerModel m(sys);
  EXPECT_FALSE(m.Open());
  EXPECT_EQ(m.OpenError().rfind("IsamError ", 0), 0u) << m.OpenError();
  EXPECT_NE(m.OpenError().find(" : "), std::string::npos);
  EXPECT_NE(m.OpenError().find("\nOpening Node Book Database"), std::string::npos);
  m.Refresh();
  EXPECT_TRUE(m.Rows().empty());
  TNodeBookRec r = NodeManagerModel::NewNodeRecord();
  EXPECT_FALSE(m.AddNode(r).Ok);
}

// ---- kill safety ---------------------------------------------------------------------

// 2:200/2 moves to 2:200/5 with areafix level 10 in a helper killed at each
// step of the change in turn (the book step, each link step, the last step
// before its marker goes) and at random moments. Right after a kill every
// kept echo is linked to the old or the new address; after the next start
// (the finish of the change) or kzrepair /ALL the node book and both link
// databases are exactly those of a run that was never killed: the node and
// all its links under the new address, none lost.
class NodeChangeKilled : public NodeBook {
 protected:
  // The change keeps these (2:200/2 moves to 2:200/5 with areafix level 10).
  const Tags keptMail{"OPEN.ECHO", "TEN.ECHO", "FLAGGED.ECHO"}, keptFiles{"TEN.FILES", "FIFTY.FILES"};

  hosttest::RunResult Run(const std::string& dir, int killAt, int pauseMs, int killAfterMs = -1) {
    std::vector<std::string> argv{std::string(KZ_BIN_DIR) + "/config_helper_nodechange", dir, "2:200/2", "2:200/5",
                                  "10", std::to_string(killAt), std::to_string(pauseMs)};
    hosttest::Child child(argv, {});
    if (killAfterMs >= 0) {
      EXPECT_TRUE(child.WaitFor("linking", 30000));
      std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));
      child.Kill();
    }
    return child.Finish(30000);
  }
  // A database the kill left marked in use is rebuilt from its records, as
  // the operator does after a crash (kzrepair does it itself).
  static void Reopenable(const std::string& dir, const std::string& what) {
    for (const auto& [file, kind] : {std::pair{std::string("KZMLINK.DAT"), TDbKind::MailLinks},
                                     std::pair{std::string("KZFLINK.DAT"), TDbKind::FileLinks},
                                     std::pair{std::string("KZNODE.DAT"), TDbKind::NodeBook}}) {
      const bool open = file == "KZNODE.DAT" ? TNBBase(dir).IsOpen : TEchoLinkBase(dir + file).IsOpen;
      if (open) continue;
      ASSERT_EQ(IsamError, 10010) << what << ": " << file;
      TIsamRebuildResult rebuilt;
      ASSERT_TRUE(RebuildSuiteDatabase(kind, dir, {}, rebuilt)) << what << ": " << file;
    }
  }
  // Every kept echo is linked to the old or the new address.
  void ExpectKept(const std::string& dir, const std::string& what) {
    Reopenable(dir, what);
    for (Kind kind : {kMail, kFile}) {
      TEchoLinkBase db(dir + (kind == kMail ? "KZMLINK.DAT" : "KZFLINK.DAT"));
      ASSERT_TRUE(db.IsOpen) << what << ": IsamError " << IsamError;
      for (const std::string& tag : kind == kMail ? keptMail : keptFiles) {
        bool linked = false;
        for (const char* addr : {"2:200/2", "2:200/5"}) {
          TEchoLinkRec r{};
          r.Tag = tag;
          r.Node = StrToAddr(addr);
          linked = linked || db.FindLink(r) > 0;
        }
        EXPECT_TRUE(linked) << what << ": " << tag << " is linked to neither address";
      }
    }
  }
  // Every node ("node address level") and link ("mail|file tag address").
  static std::set<std::string> Contents(const std::string& dir, const std::string& what) {
    std::set<std::string> out;
    TNBBase book(dir);
    EXPECT_TRUE(book.IsOpen) << what << ": IsamError " << IsamError;
    EXPECT_TRUE(book.ForEach([&](int32_t, const TNodeBookRec& r) {
      const TSecurityRec af = r.AreafixSec;
      out.insert("node " + AddrToStr(r.Addr) + " " + std::to_string(af.Level));
      return true;
    })) << what;
    for (Kind kind : {kMail, kFile}) {
      TEchoLinkBase links(dir + (kind == kMail ? "KZMLINK.DAT" : "KZFLINK.DAT"));
      EXPECT_TRUE(links.IsOpen) << what << ": IsamError " << IsamError;
      EXPECT_TRUE(links.ForEach([&](int32_t, const TEchoLinkRec& r) {
        const TFtnAddr a = r.Node;
        out.insert(std::string(kind == kMail ? "mail " : "file ") + r.Tag.str() + " " + AddrToStr(a));
        return true;
      })) << what;
    }
    return out;
  }
  void CopyFixture(const std::string& to) { CopyDir(sys, to); }
  static void CopyDir(const std::string& from, const std::string& to) {
    fs::remove_all(to);
    fs::create_directories(to);
    for (const auto& e : fs::directory_iterator(from)) fs::copy_file(e.path(), to + "/" + e.path().filename().string());
  }
  // Right after the kill, then each recovery on its own copy of what it left.
  void ExpectRecovered(const std::string& dir, const std::string& repairDir, const std::set<std::string>& want,
                       const std::string& what) {
    CopyDir(dir, repairDir);
    ExpectKept(dir, what);
    cfgtest::RecoverKilledChange(dir, false, what + ", next start");
    EXPECT_EQ(Contents(dir, what), want) << what << ", next start";
    // kzrepair /ALL on the state the kill left, databases in use and all.
    cfgtest::RecoverKilledChange(repairDir, true, what + ", kzrepair /ALL");
    EXPECT_EQ(Contents(repairDir, what), want) << what << ", kzrepair /ALL";
  }
};

TEST_F(NodeChangeKilled, TheChangeIsFinishedWholeWhereverTheKillLands) {
  kztest::TempDir work("kzcfgkill");
  const std::string dir = work.path() + "/SYSTEM/", repairDir = work.path() + "/repair/SYSTEM/";
  // A whole run first: how many steps there are, and the end state.
  CopyFixture(dir);
  hosttest::RunResult whole = Run(dir, 0, 0);
  ASSERT_EQ(whole.exitCode, 0) << whole.output;
  const size_t at = whole.output.find("steps ");
  ASSERT_NE(at, std::string::npos) << whole.output;
  const int steps = std::stoi(whole.output.substr(at + 6));
  ASSERT_GE(steps, 7) << whole.output;
  ExpectKept(dir, "whole run");
  EXPECT_FALSE(fs::exists(EchoChangeMarkerPath(dir, kNodeChangeKind)));
  const std::set<std::string> want = Contents(dir, "whole run");
  EXPECT_EQ(want.count("node 2:200/5 10"), 1u);
  EXPECT_EQ(want.count("node 2:200/2 20"), 0u);
  for (const std::string& t : keptMail) EXPECT_EQ(want.count("mail " + t + " 2:200/5"), 1u) << t;
  for (const std::string& t : keptFiles) EXPECT_EQ(want.count("file " + t + " 2:200/5"), 1u) << t;

  unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  if (const char* s = std::getenv("KZ_KILL_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  std::mt19937 rng(seed);
  // Killed by its own hand at every step ...
  for (int k = 1; k <= steps; ++k) {
    const std::string what = "killed at step " + std::to_string(k);
    CopyFixture(dir);
    hosttest::RunResult r = Run(dir, k, 0);
    ASSERT_EQ(r.exitCode, -1) << what << ": " << r.output;
    ExpectRecovered(dir, repairDir, want, what);
    if (HasFailure()) return;
  }
  // ... and from outside at random moments while the link steps run slowly.
  for (int i = 0; i < 6; ++i) {
    CopyFixture(dir);
    const int after = std::uniform_int_distribution<int>(0, steps * 3)(rng);
    Run(dir, 0, 3, after);
    ExpectRecovered(dir, repairDir, want,
                    "killed after " + std::to_string(after) + " ms (KZ_KILL_SEED=" + std::to_string(seed) + ")");
  }
}

// A root without file echoes (or without any echoes): changing and deleting
// nodes makes no link database, and kzrepair /ALL has nothing to refuse.
TEST_F(NodeBook, NodeChangesMakeNoLinkDatabaseOfAKindWithoutEchoes) {
  for (const bool noMail : {false, true}) {
    SCOPED_TRACE(noMail ? "no echoes at all" : "no file echoes");
    fs::remove_all(sys);
    fs::create_directories(sys);
    Seed();
    for (const auto& e : fs::directory_iterator(sys)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("KZF", 0) == 0 || (noMail && name.rfind("KZM", 0) == 0)) fs::remove(e.path());
    }
    {  // the node book closed again before kzrepair runs
      NodeManagerModel m(sys);
      ASSERT_TRUE(m.Open());
      TNodeBookRec rec{};
      const int32_t ref = m.FindNode("2:200/2", rec);
      ASSERT_GT(ref, 0);
      const TNodeBookRec old = rec;
      rec.Addr = StrToAddr("2:200/45");
      TSecurityRec ff = rec.FilefixSec;
      ff.Level = 10;
      rec.FilefixSec = ff;
      const NodeManagerModel::TResult changed = m.ChangeNode(ref, old, rec);
      EXPECT_TRUE(changed.Ok) << changed.Message;
      EXPECT_TRUE(changed.Errors.empty()) << ::testing::PrintToString(changed.Errors);
      TNodeBookRec gone{};
      ASSERT_GT(m.FindNode("2:200/1", gone), 0);
      const NodeManagerModel::TResult deleted = m.DeleteNode(gone);
      EXPECT_TRUE(deleted.Ok) << deleted.Message;
      EXPECT_TRUE(deleted.Errors.empty()) << ::testing::PrintToString(deleted.Errors);
    }
    for (const auto& e : fs::directory_iterator(sys)) {
      const std::string name = e.path().filename().string();
      EXPECT_NE(name.rfind("KZFLINK", 0), 0u) << name;
      if (noMail) {
        EXPECT_NE(name.rfind("KZMLINK", 0), 0u) << name;
      }
    }
    EXPECT_FALSE(fs::exists(EchoChangeMarkerPath(sys, kNodeChangeKind)));
    if (!noMail) {
      TEchoLinkBase links(sys + "KZMLINK.DAT");
      TEchoLinkRec l{};
      l.Tag = "TEN.ECHO";
      l.Node = StrToAddr("2:200/45");
      EXPECT_GT(links.FindLink(l), 0);
    }
    const std::string rootDir = sys.substr(0, sys.size() - std::string("SYSTEM/").size());
    const hosttest::RunResult r =
        hosttest::RunProgram({"/usr/bin/env", "-C", rootDir, std::string(KZ_BIN_DIR) + "/kzrepair", "/ALL"},
                             {{"QT_QPA_PLATFORM", ""}}, 60000);
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }
}

}  // namespace
