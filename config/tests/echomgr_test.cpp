// The echo managers' decisions over both kinds (mail and file echoes): rows,
// marks and their stamp, Add with defaults and the template echo, Delete with
// links, the node links lists, and the link maintenance after a change.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "common/isam/btferror.h"
#include "common/isam/filer.h"
#include "config/core/echomgr.h"
#include "config/core/nodemgr.h"
#include "config/tests/nodebookfixture.h"
#include "databases/masterdb.h"
#include "platform/clock.h"

using namespace echomgr;

namespace {

// Holds the platform clock at one moment for the life of the object. The destructor passes
// nullopt, so the fake time is lifted even when a failed ASSERT leaves the test early.
struct FixedClock {
  explicit FixedClock(const char* iso) { plat::SetFakeTime(plat::ParseIsoTime(iso)); }
  ~FixedClock() { plat::SetFakeTime(std::nullopt); }
};

// Maps a traits class to the fixture's own kind: kKind 1 is mail and any other value counts as
// file, so a third kind would silently be treated as file echoes.
template <typename Traits>
constexpr cfgtest::Kind KindOf() {
  return Traits::kKind == 1 ? cfgtest::kMail : cfgtest::kFile;
}

// Fixture shared by both kinds. Its base depends on the template parameter, so tests must reach
// members through this-> or TestFixture::. The helpers open their own database handles, which lets
// a test check what is really stored rather than what the model holds.
template <typename Traits>
class EchoManager : public cfgtest::SystemDirTest {
 protected:
  using Rec = typename Traits::Rec;
  using Db = typename Traits::Db;
  using Model = EchoManagerModel<Traits>;
  static constexpr cfgtest::Kind kKind = KindOf<Traits>();

  void SetUp() override {
    cfgtest::SystemDirTest::SetUp();
    // The remembered network is static, one value per kind, and outlives the models. Left
    // uncleared, the choice of an earlier test in the same process would decide where the next one
    // starts.
    Model::Remembered().clear();
    // The number is the security level a new echo takes from its network. FIDO is also the
    // beginning of FIDONET, so a search that matched only the start of the name would mix the two.
    WriteNetworks(Traits::kNetFile, {{"FIDO", 10}, {"FIDONET", 20}, {"OTHERNET", 0}});
  }
  // Gives a model ready for use. The networks must be set before one is chosen. A failed open is
  // only an EXPECT, so the test runs on with the returned model and the failure shows its context.
  std::unique_ptr<Model> Open(const std::string& net = "FIDO") {
    auto m = std::make_unique<Model>(sys);
    TIsamFailure f;
    EXPECT_TRUE(m->Open(f)) << f.Context;
    // Conference 7 gets a name of 40 letters, longer than the 30 wide column, so that rows can
    // show the shortening. Other numbers give a short name that contains the number.
    m->HostLookup = [](int32_t n) { return n == 7 ? std::string(40, 'L') : "Conference " + std::to_string(n); };
    m->SetNetworks({"FIDO", "FIDONET", "OTHERNET"});
    m->ChooseNetwork(net);
    return m;
  }
  // A stored echo; its reference.
  int32_t Put(const std::string& tag, const std::string& net, uint16_t conf, uint16_t level = 0,
              bool passthru = false) {
    // The handle is local, so it is gone again before a test opens its model on the same file.
    Db db(sys);
    EXPECT_TRUE(db.IsOpen);
    Rec r{};
    r.Tag = tag;
    r.NetName = net;
    // A passthru echo has no conference: the conf argument is ignored and kNoConference stored
    // instead.
    r.Conference = passthru ? kNoConference : conf;
    r.PassThru = passthru ? 1 : 0;
    r.Security.Level = level;
    int32_t ref = 0;
    EXPECT_GT(db.AddEcho(ref, r), 0) << tag;
    return ref;
  }
  // Reads through a fresh handle. A missing tag fails the test, but the blank record is still
  // returned, so the checks that follow may fail as well.
  Rec Find(const std::string& tag) {
    Db db(sys);
    Rec r{};
    EXPECT_GT(db.FindEcho(tag, r), 0) << tag;
    return r;
  }
  bool Exists(const std::string& tag) {
    Db db(sys);
    Rec r{};
    return db.FindEcho(tag, r) > 0;
  }
  // The link records of a tag (network of each).
  std::map<std::string, std::string> LinksOfTag(const std::string& tag) {
    // Keyed by node address, so two link records of one node for the same tag would collapse into
    // one entry: the size counts nodes, not records.
    std::map<std::string, std::string> out;
    TEchoLinkBase db(LinkFile(kKind));
    EXPECT_TRUE(db.ForEach([&](int32_t, const TEchoLinkRec& r) {
      const TFtnAddr a = r.Node;
      // The comparison is exact in case. The test that changes only the case of a tag depends on
      // it to tell "A.NEW" from "a.new".
      if (r.Tag.view() == tag) out[AddrToStr(a)] = r.NetName.str();
      return true;
    }));
    return out;
  }
};

using Kinds = ::testing::Types<MailEchoTraits, FileEchoTraits>;
// Every TYPED_TEST below runs once with the mail traits and once with the file traits.
TYPED_TEST_SUITE(EchoManager, Kinds);

// A row is two characters for the mark, five digits of conference number, a space, thirty
// characters of name, a space and the tag, padded to 128. Passthru echoes show dashes for the
// number and a blank name.
TYPED_TEST(EchoManager, RowsShowMarkConferencePassthruAndLongNames) {
  const int32_t a = this->Put("AAA.ECHO", "FIDO", 3);
  const int32_t b = this->Put("BBB.ECHO", "FIDO", 7);
  const int32_t c = this->Put("CCC.ECHO", "FIDO", 0, 0, true);
  auto m = this->Open();
  // "Brakken Conference" has 18 characters, and the 12 spaces fill it up to the 30 of the name
  // column, so "Echo Tag" stands above the tags.
  EXPECT_EQ(m->Header(), StrPad("  Conf# Brakken Conference" + std::string(12, ' ') + " Echo Tag", 128));
  EXPECT_EQ(m->Row(a), StrPad("  00003 " + StrPad("Conference 3", 30) + " AAA.ECHO", 128));
  // A name of 30 or more: its first 27 and "...".
  EXPECT_EQ(m->Row(b), StrPad("  00007 " + std::string(27, 'L') + "... BBB.ECHO", 128));
  EXPECT_EQ(m->Row(c), StrPad("  ----- " + std::string(30, ' ') + " CCC.ECHO", 128));
  ASSERT_FALSE(m->Toggle(a).Failed);
  EXPECT_EQ(m->Row(a).substr(0, 2), "X ");
  EXPECT_EQ(m->Row(a).size(), 128u);
  // Every repaint asks for each row again; the host is asked once per number.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(m->Row(a).empty());
    EXPECT_FALSE(m->Row(b).empty());
  }
  // Two lookups: one for conference 3 and one for 7, however often the rows were drawn. The
  // passthru row has no number to ask about.
  EXPECT_EQ(m->HostLookups(), 2);
  // A record that cannot be read shows the engine's text.
  const std::string bad = m->Row(9999);
  EXPECT_EQ(bad, StrPad(IsamErrorText(IsamError), 117));
  // The failed read leaves the engine's global status false, so code that tests IsamOK after
  // drawing a row sees the result of that read.
  EXPECT_FALSE(IsamOK);
}

// A directory under the database's name makes the open fail. The model must then stay usable: rows
// give a fixed text, Toggle does nothing without reporting a failure, and the global change stays
// disabled.
TYPED_TEST(EchoManager, DatabaseThatDoesNotOpenLeavesTheWindowInert) {
  std::filesystem::create_directory(this->sys + TypeParam::kDbFile);  // no file can be made there
  typename TestFixture::Model m(this->sys);
  TIsamFailure f;
  EXPECT_FALSE(m.Open(f));
  EXPECT_TRUE(f.Failed);
  EXPECT_EQ(f.Context, "Database: " + this->sys + TypeParam::kDbFile);
  EXPECT_FALSE(m.IsOpen());
  EXPECT_EQ(m.Row(1), "** DATABASE NOT OPEN **");
  EXPECT_FALSE(m.Toggle(1).Failed);
  EXPECT_FALSE(m.GlobalEnabled());
}

// An echo counts as marked when its stored SelectMark equals the model's current stamp. Moving to
// another network takes a new stamp, which voids the old marks without rewriting the records.
TYPED_TEST(EchoManager, MarksFollowTheStampAndTheNetwork) {
  FixedClock clock("2026-05-01T10:00:00");
  const int32_t a = this->Put("A", "FIDO", 1);
  const int32_t b = this->Put("B", "FIDO", 2);
  const int32_t n = this->Put("N", "FIDONET", 3);  // a network whose name starts like FIDO's
  auto m = this->Open();
  EXPECT_EQ(m->ToggleCaption(a), "Select &Item");
  ASSERT_FALSE(m->SelectAll(true).Failed);
  // Two of the three echoes: N belongs to FIDONET and must not be caught by a selection in FIDO.
  EXPECT_EQ(m->Selected(), 2);
  EXPECT_TRUE(m->GlobalEnabled());
  EXPECT_EQ(m->ToggleCaption(a), "UnSelect &Item");
  EXPECT_NE(this->Find("N").SelectMark, m->Stamp());
  // B was marked by SelectAll, so this toggle takes its mark away and the count falls from 2 to 1.
  ASSERT_FALSE(m->Toggle(b).Failed);
  EXPECT_EQ(m->Selected(), 1);
  // Another network and back: nothing counts, earlier marks are not shown.
  m->ChooseNetwork("FIDONET");
  m->ChooseNetwork("FIDO");
  EXPECT_EQ(m->Selected(), 0);
  EXPECT_FALSE(m->GlobalEnabled());
  EXPECT_EQ(m->Row(a)[0], ' ');
  // Choosing the network shown keeps the stamp.
  ASSERT_FALSE(m->Toggle(a).Failed);
  m->ChooseNetwork("FIDO");
  EXPECT_EQ(m->Selected(), 1);
  EXPECT_EQ(m->Row(a)[0], 'X');
  // A second opening on the same (fixed) second gets its own stamp.
  const int32_t first = m->Stamp();
  m.reset();
  auto again = this->Open();
  EXPECT_NE(again->Stamp(), first);
  EXPECT_EQ(again->Row(a)[0], ' ');
  // Deselecting writes 0 over the mark in the record, here one that was left by the earlier
  // opening and carried a different stamp.
  ASSERT_FALSE(again->SelectAll(false).Failed);
  EXPECT_EQ(this->Find("A").SelectMark, 0);
  EXPECT_EQ(again->Row(n)[0], ' ');
}

// Toggle has to read the record again before writing it. If it wrote back the copy read for the
// row, level 77 and the inactive flag stored by the other handle would be lost.
TYPED_TEST(EchoManager, ToggleKeepsWhatAnotherProgramWroteSinceTheRowWasRead) {
  const int32_t a = this->Put("A", "FIDO", 1);
  auto m = this->Open();
  typename TestFixture::Rec shown{};
  ASSERT_TRUE(m->Get(a, shown));
  {
    // A second handle plays the other program. The block closes it before the model writes.
    typename TypeParam::Db other(this->sys);
    typename TestFixture::Rec r = shown;
    r.Security.Level = 77;
    r.Inactive = 1;
    ASSERT_GT(other.ChangeEcho(a, r), 0);
  }
  ASSERT_FALSE(m->Toggle(a).Failed);
  const auto now = this->Find("A");
  EXPECT_EQ(now.Security.Level, 77);
  EXPECT_EQ(now.Inactive, 1);
  EXPECT_EQ(now.SelectMark, m->Stamp());
}

TYPED_TEST(EchoManager, EachKindRemembersItsOwnNetwork) {
  // The returned model is destroyed at once. Only the static remembered network survives, and the
  // next model picks it up.
  this->Open("OTHERNET");
  auto m = std::make_unique<typename TestFixture::Model>(this->sys);
  // The result is the index of the remembered network in the given list: OTHERNET is entry 2,
  // counted from 0.
  EXPECT_EQ(m->SetNetworks({"FIDO", "FIDONET", "OTHERNET"}), 2);
  EXPECT_EQ(m->Network(), "OTHERNET");
  // The other kind's manager starts on its first network.
  using Other = std::conditional_t<TypeParam::kKind == 1, FileEchoTraits, MailEchoTraits>;
  // The typed tests of both kinds run in one process, so the other kind may still remember a
  // network from its own run.
  EchoManagerModel<Other>::Remembered().clear();
  EchoManagerModel<Other> o(this->sys);
  EXPECT_EQ(o.SetNetworks({"FIDO", "OTHERNET"}), 0);
  EXPECT_EQ(TestFixture::Model::Remembered(), "OTHERNET");
  // With nothing remembered, SetNetworks falls back to entry 0 and remembers that network itself,
  // without a call to ChooseNetwork.
  EXPECT_EQ(EchoManagerModel<Other>::Remembered(), "FIDO");
}

TYPED_TEST(EchoManager, AddTakesTheNetworkSecurityOrTheTemplateEcho) {
  auto m = this->Open("FIDONET");
  auto r = m->BeginAdd(TKZConfig{});
  // FIDONET has no template echo here, so the level 20 comes from the network file written in
  // SetUp.
  EXPECT_EQ(r.Security.Level, 20);
  EXPECT_EQ(r.NetName.str(), "FIDONET");
  EXPECT_EQ(r.Conference, kNoConference);
  EXPECT_TRUE(r.Tag.str().empty());
  // With "%FIDO:DEFAULT" its settings and an empty tag.
  {
    typename TypeParam::Db db(this->sys);
    typename TestFixture::Rec t{};
    // The template is an ordinary echo whose tag is "%", the network name and ":DEFAULT". BeginAdd
    // finds it although it was stored after the model was opened.
    t.Tag = "%FIDO:DEFAULT";
    t.NetName = "FIDO";
    t.Conference = 9;
    t.Security.Level = 55;
    t.FixFlags = 8;
    // A mark belongs to the template record itself. Copied along, it would give the new echo a
    // selection nobody made, so BeginAdd must return 0 here.
    t.SelectMark = 1234;
    int32_t ref = 0;
    ASSERT_GT(db.AddEcho(ref, t), 0);
  }
  m->ChooseNetwork("FIDO");
  r = m->BeginAdd(TKZConfig{});
  EXPECT_TRUE(r.Tag.str().empty());
  EXPECT_EQ(r.Conference, 9);
  EXPECT_EQ(r.Security.Level, 55);
  EXPECT_EQ(r.FixFlags, 8u);
  EXPECT_EQ(r.SelectMark, 0);
  r.Tag = "NEW.ECHO";
  // Add reports in two ways: Message holds a refusal for the user, Failure an error of the
  // database. Both are empty on success.
  auto added = m->Add(r);
  EXPECT_TRUE(added.Message.empty());
  EXPECT_FALSE(added.Failure.Failed);
  EXPECT_TRUE(this->Exists("NEW.ECHO"));
  // An existing tag adds nothing.
  auto again = m->BeginAdd(TKZConfig{});
  again.Tag = "NEW.ECHO";
  again.Conference = 44;
  added = m->Add(again);
  EXPECT_EQ(added.Message, "Echo already exist. Edit echo if you wish to change it.");
  // Still the 9 of the first Add. The 44 of the refused record must not reach the stored one.
  EXPECT_EQ(this->Find("NEW.ECHO").Conference, 9);
}

TEST(EchoManagerMail, NewRecordTakesTheConfigurationDefaults) {
  TKZConfig cfg{};
  cfg.DupeSwitches = 6;
  cfg.CapitalizeNewEchoes = 1;
  cfg.HeaderCaseOnImport = 2;
  const TMailEchoRec r = MailEchoTraits::NewRecord(cfg, "AVERYLONGNETWORKNAME");
  EXPECT_EQ(r.DupeChecks, 6);
  EXPECT_EQ(r.CapitaliseExport, 1);
  EXPECT_EQ(r.ImportNames, 2);
  // The network field holds 15 characters, so the 20 letters given are cut after
  // "AVERYLONGNETWOR".
  EXPECT_EQ(r.NetName.str(), "AVERYLONGNETWOR");
  EXPECT_EQ(r.Conference, kNoConference);
}

TYPED_TEST(EchoManager, DeleteTakesTheLinksOfTheEcho) {
  this->Put("A", "FIDO", 1);
  this->Put("B", "FIDO", 2);
  this->Link(TestFixture::kKind, "2:200/2", "A", "FIDO");
  this->Link(TestFixture::kKind, "2:200/2", "B", "FIDO");
  auto m = this->Open();
  auto a = this->Find("A");
  EXPECT_EQ(m->DeleteQuestion(a), "Delete this echo \"A\" (and links)?");
  EXPECT_TRUE(m->Delete(a));
  EXPECT_FALSE(this->Exists("A"));
  // Only the link for A goes. The same node's link to B shows that the links are removed by tag
  // and not by node.
  EXPECT_EQ(this->LinksOf(TestFixture::kKind, "2:200/2"), (std::set<std::string>{"B"}));
}

TYPED_TEST(EchoManager, NodeLinksListOnlyNodesWithTheEchosSecurity) {
  // Areafix and filefix differ, so each kind is judged by its own security.
  const bool mail = TypeParam::kKind == 1;
  this->AddNode("2:200/1", mail ? 50 : 0, 0, mail ? 0 : 50, 0, "Ann");
  // The level that counts for this kind is 10, below the echo's 20. The 99 stands in the security
  // of the other kind and must not let the node in.
  this->AddNode("2:200/2", mail ? 10 : 99, 0, mail ? 99 : 10);   // below for its kind
  this->AddNode("2:200/3", mail ? 50 : 0, 0, mail ? 0 : 50, 0, "Cy");
  this->AddNode("0:1/1", mail ? 50 : 0, 0, mail ? 0 : 50, 0, "Bad");  // zone 0
  this->Put("A", "FIDO", 1, 20);
  this->Link(TestFixture::kKind, "2:200/3", "A", "FIDO");
  auto m = this->Open();
  const auto a = this->Find("A");
  EXPECT_EQ(m->NodeLinksCaption(a), "Nodes with access to A");
  DualListModel lists;
  std::vector<std::string> notes;
  ASSERT_TRUE(m->FillNodeLinks(a, lists, notes));
  // A node with zone 0 is reported, yet it stays in the list as "0:1/1 (Bad)".
  EXPECT_EQ(notes, std::vector<std::string>{"NodeBook Has Bad Address"});
  auto texts = [&](DualListModel::TSide s) {
    std::vector<std::string> out;
    for (const auto& i : lists.List(s)) out.push_back(i.Text);
    return out;
  };
  EXPECT_EQ(texts(DualListModel::TSide::Src), (std::vector<std::string>{"0:1/1 (Bad)", "2:200/1 (Ann)"}));
  EXPECT_EQ(texts(DualListModel::TSide::Dst), std::vector<std::string>{"2:200/3 (Cy)"});
  // OK: 2:200/1 linked, 2:200/3 unlinked.
  lists.Exclude({0});
  lists.Include({1});
  EXPECT_TRUE(m->ApplyNodeLinks(lists).empty());
  EXPECT_EQ(this->LinksOfTag("A"), (std::map<std::string, std::string>{{"2:200/1", "FIDO"}}));
}

TYPED_TEST(EchoManager, OriginOrActiveOnlyEditLeavesTheLinkFileAlone) {
  this->Put("A", "FIDO", 1, 10);
  this->AddNode("2:200/1", 10, 0, 10, 0);
  this->Link(TestFixture::kKind, "2:200/1", "A", "FIDO");
  const auto before = this->Bytes(TypeParam::kLinkFile);
  // Builds the name of the index file by replacing the three letters of the extension at offset 8.
  // It holds only for names of seven characters and a dot; the ASSERT below stops the test if the
  // file found is empty.
  const std::string ixName = std::string(TypeParam::kLinkFile).replace(8, 3, "IX");
  const auto ix = this->Bytes(ixName);
  ASSERT_FALSE(ix.empty());
  auto m = this->Open();
  auto old = this->Find("A");
  typename TestFixture::Db db(this->sys);
  const int32_t ref = db.FindEcho("A", old);
  auto now = old;
  now.Inactive = 1;
  int asked = 0;
  // The comma expression counts the question first and then answers Yes, so an unexpected question
  // is seen in the counter.
  EchoLinkMaintenance<TypeParam> links(this->sys, [&](const std::string&) { return ++asked, true; });
  TIsamFailure f;
  ASSERT_TRUE(m->Change(ref, old, now, links, f));
  EXPECT_FALSE(f.Failed);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(this->Bytes(TypeParam::kLinkFile), before);
  EXPECT_EQ(this->Bytes(ixName), ix);
}

// When an echo's security rises above that of linked nodes, the operator is asked: No drops their
// links, Yes raises the nodes. One answer serves every Run until ResetQuestion.
TYPED_TEST(EchoManager, RaisedSecurityAsksOnceAndDropsOrRaisesTheNodes) {
  const bool mail = TypeParam::kKind == 1;
  for (const char* a : {"2:200/1", "2:200/2"}) this->AddNode(a, mail ? 10 : 0, 0, mail ? 0 : 10, 0);
  this->AddNode("2:200/3", mail ? 50 : 0, 0, mail ? 0 : 50, 0);
  for (const char* tag : {"A", "B"}) {
    this->Put(tag, "FIDO", 1, 10);
    for (const char* a : {"2:200/1", "2:200/2", "2:200/3"}) this->Link(TestFixture::kKind, a, tag, "FIDO");
  }
  auto level = [&](const char* addr) {
    TNodeBookRec n{};
    EXPECT_TRUE(this->FindNode(addr, n));
    return mail ? uint16_t(n.AreafixSec.Level) : uint16_t(n.FilefixSec.Level);
  };
  int asked = 0;
  std::string question;
  bool answer = false;
  // Captures answer by reference, so the test can change the reply between runs without building a
  // new maintenance object.
  EchoLinkMaintenance<TypeParam> links(this->sys, [&](const std::string& q) {
    ++asked;
    question = q;
    return answer;
  });
  // No: the nodes below the new level lose the link of A, 2:200/3 keeps it.
  auto oldA = this->Find("A");
  auto newA = oldA;
  newA.Security.Level = 30;
  links.ResetQuestion();
  EXPECT_FALSE(links.Run(oldA, newA).Failed);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(question, kSecurityQuestion);
  EXPECT_EQ(this->LinksOfTag("A"), (std::map<std::string, std::string>{{"2:200/3", "FIDO"}}));
  EXPECT_EQ(level("2:200/1"), 10);
  // A global change over B and A again asks once: Yes raises the nodes.
  answer = true;
  links.ResetQuestion();
  auto oldB = this->Find("B");
  auto newB = oldB;
  newB.Security.Level = 40;
  EXPECT_FALSE(links.Run(oldB, newB).Failed);
  auto newA2 = newA;
  newA2.Security.Flags = 1;
  EXPECT_FALSE(links.Run(newA, newA2).Failed);
  // One question for the first change and one for the two runs after the second reset. The run
  // over A, where just the flags changed, used the answer already given for B.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(this->LinksOfTag("B").size(), 3u);
  EXPECT_EQ(level("2:200/1"), 40);
  // Raising never lowers: 2:200/3 had 50, enough for the new 40, and keeps it.
  EXPECT_EQ(level("2:200/3"), 50);
}

// Each Run starts from the record the previous one ended with: first the network changes, then the
// tag, then only the tag's case. The links of each node must follow every time, while another tag
// of the same node stays.
TYPED_TEST(EchoManager, TagOrNetworkChangeMovesTheLinks) {
  this->Put("A", "FIDO", 1);
  for (const char* a : {"2:200/1", "2:200/2"}) this->Link(TestFixture::kKind, a, "A", "FIDO");
  this->Link(TestFixture::kKind, "2:200/1", "OTHER", "FIDO");
  int asked = 0;
  EchoLinkMaintenance<TypeParam> links(this->sys, [&](const std::string&) { return ++asked, false; });
  auto oldA = this->Find("A");
  auto moved = oldA;
  moved.NetName = "OTHERNET";
  EXPECT_FALSE(links.Run(oldA, moved).Failed);
  EXPECT_EQ(this->LinksOfTag("A"),
            (std::map<std::string, std::string>{{"2:200/1", "OTHERNET"}, {"2:200/2", "OTHERNET"}}));
  auto renamed = moved;
  renamed.Tag = "A.NEW";
  EXPECT_FALSE(links.Run(moved, renamed).Failed);
  EXPECT_TRUE(this->LinksOfTag("A").empty());
  EXPECT_EQ(this->LinksOfTag("A.NEW").size(), 2u);
  EXPECT_EQ(this->LinksOfTag("OTHER").size(), 1u);
  // Only the case changes: the links keep their keys and are rewritten, not
  // added beside themselves and then deleted.
  auto recased = renamed;
  recased.Tag = "a.new";
  EXPECT_FALSE(links.Run(renamed, recased).Failed);
  EXPECT_EQ(this->LinksOfTag("a.new"),
            (std::map<std::string, std::string>{{"2:200/1", "OTHERNET"}, {"2:200/2", "OTHERNET"}}));
  EXPECT_TRUE(this->LinksOfTag("A.NEW").empty());
  EXPECT_EQ(asked, 0);  // the security did not change
}

TYPED_TEST(EchoManager, LinkDatabaseThatDoesNotOpenIsReported) {
  std::filesystem::create_directory(this->sys + TypeParam::kLinkFile);
  // No question can arise because both records have the same security. The tags differ, though, so
  // there are links to move and the file has to be opened.
  EchoLinkMaintenance<TypeParam> links(this->sys, nullptr);
  typename TestFixture::Rec a{}, b{};
  a.Tag = "A";
  b.Tag = "B";
  const TIsamFailure f = links.Run(a, b);
  EXPECT_TRUE(f.Failed);
  EXPECT_EQ(f.Context, "Database: " + this->sys + TypeParam::kLinkFile);
}

TYPED_TEST(EchoManager, TagPickListsTheNetworksMasterEchoes) {
  {
    TMasterEchoBase master(this->sys + TypeParam::kMasterFile);
    ASSERT_TRUE(master.IsOpen);
    // The first element names std::pair, which gives the list its type, so the plain braces after
    // it are converted to the same pair.
    for (auto [net, tag] : {std::pair{"FIDO", "ZED"}, {"FIDO", "ALPHA"}, {"FIDONET", "NOT.MINE"}, {"AMIGA", "NO"}}) {
      TMasterEchoRec r{};
      r.NetName = net;
      r.Tag = tag;
      ASSERT_GT(master.AddEcho(r), 0);
    }
  }
  auto m = this->Open();
  std::vector<std::string> tags;
  std::string error;
  ASSERT_TRUE(m->MasterTags("FIDO", tags, error)) << error;
  // The tags come back sorted although ZED was stored first, and the entry of FIDONET is left out
  // in spite of its similar beginning.
  EXPECT_EQ(tags, (std::vector<std::string>{"ALPHA", "ZED"}));
  EXPECT_EQ(m->TagPickTitle("FIDO"), "Select Echo Tag from network FIDO");
}

TEST(EchoManagerStamp, NeverRepeatsOnAFixedClock) {
  FixedClock clock("2026-05-01T10:00:00");
  const int32_t a = NextSelectionStamp();
  const int32_t b = NextSelectionStamp();
  // With the clock standing still, the second stamp is the first plus one. Two equal stamps would
  // make the marks of one window appear in another.
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(FlagsTitle("Mail Echo", "X.Y"), "Mail Echo \"X.Y\" Security Flags");
}

}  // namespace
