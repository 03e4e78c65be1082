// Master echo lists and echo links.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "databases/elinkdb.h"
#include "databases/masterdb.h"
#include "databases/strlistrm.h"
#include <sys/wait.h>
#include <unistd.h>
#include "db_fixture.h"

namespace {

// Runs the master echo and echo link databases against files in the fixture's dir_: adding,
// finding, re-keying, moving and deleting records, then two writing processes at once and records
// that cannot be read. Master and Link build the records. A test keeps the reference that an add
// returns and uses it to check which keys lead to that record afterwards. Where files are
// compared, reopened or checked by another program, the database object is closed first, by an
// inner block or by Destroy.
TMasterEchoRec Master(const std::string& tag, const std::string& net, const std::string& desc) {
  TMasterEchoRec r{};
  r.Tag = tag;
  r.NetName = net;
  r.Description = desc;
  return r;
}

TEchoLinkRec Link(const std::string& addr, const std::string& tag, const std::string& net) {
  TEchoLinkRec r{};
  r.Node = StrToAddr(addr);
  r.Tag = tag;
  r.NetName = net;
  return r;
}

class MasterLinkTest : public DbTest {};

TEST_F(MasterLinkTest, MasterAddOverwriteAndRekey) {
  TMasterEchoBase db(dir_ + "KZMNETDB.DAT");
  ASSERT_TRUE(db.IsOpen);
  TMasterEchoRec a = Master("FIDO_SYSOP", "FIDONET", "first");
  const int32_t ref = db.AddEcho(a);
  ASSERT_GT(ref, 0);
  ExpectAllKeys(db, &a, ref, 3);
  TMasterEchoRec b = Master("FIDO_SYSOP", "FIDONET", "second");
  // A tag already present is overwritten in place: -2 instead of a new reference, and the record
  // stays at ref. The lower-case search below also shows that the lookup ignores case.
  EXPECT_EQ(db.AddEcho(b), -2);
  TMasterEchoRec got{};
  ASSERT_EQ(db.FindEcho("fido_sysop", got), ref);
  EXPECT_EQ(got.Description.view(), "second");
  // Held by another network: the record moves to the new network's keys.
  TMasterEchoRec c = Master("FIDO_SYSOP", "OTHERNET", "third");
  EXPECT_EQ(db.AddEcho(c), -2);
  ExpectAllKeys(db, &c, ref, 3);
  ExpectNoKeys(db, &a, ref, 1);
  int32_t r = 0;
  // Keys 1 and 3 are checked for having lost the old network's value; key 2 is left out of that
  // check.
  EXPECT_EQ(db.ProbeKey(3, db.KeyOf(&a, 3), r), TKeyedBase::Probe::Absent);
  EXPECT_EQ(db.CountEchoes(), 1);
  // ChangeEcho: another network is refused (0, nothing changed); a description is kept.
  TMasterEchoRec moved = c;
  moved.NetName = "FIDONET";
  moved.Description = "x";
  // The refusal returns 0, just as the successful change below does, so only reading the record
  // back tells them apart: the description must still be "third", not "x".
  EXPECT_EQ(db.ChangeEcho(ref, moved), 0);
  ASSERT_EQ(db.FindEcho("FIDO_SYSOP", got), ref);
  EXPECT_EQ(got.Description.view(), "third");
  TMasterEchoRec desc = c;
  desc.Description = "fourth";
  EXPECT_EQ(db.ChangeEcho(ref, desc), 0);
  ExpectAllKeys(db, &desc, ref, 3);
  // A new tag that another echo holds: the engine's duplicate error, nothing changed.
  TMasterEchoRec other = Master("OTHER", "OTHERNET", "");
  const int32_t ref2 = db.AddEcho(other);
  ASSERT_GT(ref2, 0);
  TMasterEchoRec clash = desc;
  clash.Tag = "OTHER";
  EXPECT_EQ(db.ChangeEcho(ref, clash), 10230);
  ExpectAllKeys(db, &desc, ref, 3);
  // MoveEchoNet wants the network in upper case.
  EXPECT_FALSE(db.MoveEchoNet("FIDO_SYSOP", "othernet", "NEWNET"));
  EXPECT_TRUE(db.MoveEchoNet("FIDO_SYSOP", "OTHERNET", "NEWNET"));
  ASSERT_EQ(db.FindEcho("FIDO_SYSOP", got), ref);
  EXPECT_EQ(got.NetName.view(), "NEWNET");
  ExpectAllKeys(db, &got, ref, 3);
  // got was read after the move, so it carries NEWNET and describes the keys the record has now.
  EXPECT_EQ(db.DeleteEcho(ref, got), 0);
  ExpectNoKeys(db, &got, ref, 3);
  // Only the echo "OTHER" is still on OTHERNET, as the first one moved to NEWNET and was deleted.
  // The first call removes it and the second finds nothing, hence false.
  EXPECT_TRUE(db.DeleteNetEchos("OTHERNET"));
  EXPECT_FALSE(db.DeleteNetEchos("OTHERNET"));
  EXPECT_EQ(db.CountEchoes(), 0);
}

TEST_F(MasterLinkTest, FindNetworkInFiles) {
  std::vector<TNetworkRec> recs(3);
  recs[0].Name = "FIDONET";
  recs[0].Zone = 2;
  recs[1].Name = "ZERO";
  recs[1].Zone = 0;
  recs[1].Uplink = TFtnAddr{21, 1, 1, 0};
  recs[2].Name = "fidonet";
  recs[2].Zone = 21;
  {
    // The network file is a bare array of records with no header. The block closes the stream, so
    // all three records are written out before the lookups read them.
    std::ofstream f(dir_ + "KZMNET.DAT", std::ios::binary);
    f.write(reinterpret_cast<const char*>(recs.data()), static_cast<std::streamsize>(recs.size() * sizeof(TNetworkRec)));
  }
  TNetworkRec got{};
  // Two names differ only in case; this search must give the record with zone 21, not FIDONET with
  // zone 2.
  ASSERT_TRUE(FindNetworkInFile(dir_ + "KZMNET.DAT", "fidonet", got));
  EXPECT_EQ(got.Zone, 21);
  // ZERO has zone 0 but an uplink in zone 21, so it answers to 21, ahead of the later record whose
  // own zone is 21. It answers to 0 as well.
  ASSERT_TRUE(FindNetworkByNum(dir_ + "KZMNET.DAT", 21, got));
  EXPECT_EQ(got.Name.view(), "ZERO");
  ASSERT_TRUE(FindNetworkByNum(dir_ + "KZMNET.DAT", 0, got));
  EXPECT_EQ(got.Name.view(), "ZERO");
  EXPECT_FALSE(FindNetworkInFile(dir_ + "NONE.DAT", "FIDONET", got));
}

TEST_F(MasterLinkTest, LinksByEveryKey) {
  TEchoLinkBase db(dir_ + "KZMLINK.DAT");
  ASSERT_TRUE(db.IsOpen);
  std::vector<std::pair<int32_t, TEchoLinkRec>> links;
  // Three nodes times three tags make nine links. Both are added out of sorted order, and ZNET
  // alone is on ALPHANET, so tag order, network order and order of adding give different lists.
  for (const char* addr : {"2:250/1", "2:250/2", "2:250/1.7"})
    for (const char* tag : {"FIDO_SYSOP", "ZNET", "ANET"}) {
      TEchoLinkRec r = Link(addr, tag, std::string(tag) == "ZNET" ? "ALPHANET" : "FIDONET");
      const int32_t ref = db.AddLink(r);
      ASSERT_GT(ref, 0);
      links.emplace_back(ref, r);
    }
  for (auto& [ref, r] : links) {
    ExpectAllKeys(db, &r, ref, 4);
    // Node and tag are enough to find a link, in either case; FindLink fills in the rest of the
    // record, here the network left empty.
    TEchoLinkRec probe = Link(AddrToStr(r.Node), StrLoCase(r.Tag.view()), "");
    EXPECT_EQ(db.FindLink(probe), ref);
    EXPECT_EQ(probe.NetName, r.NetName);
  }
  TStrList* list = nullptr;
  // The first call creates the list; later calls replace its contents, so one DisposeStrList at
  // the end is enough. An unknown echo leaves an empty list, not a null one.
  db.GetEchoNodes("fido_sysop", list);
  std::vector<std::string> nodes;
  for (TStrNode* n = list->Head; n; n = n->Next) nodes.push_back(n->KeyStr());
  EXPECT_EQ(nodes, (std::vector<std::string>{"2:250/1", "2:250/1.7", "2:250/2"}));
  db.GetEchoNodes("NOSUCH", list);
  EXPECT_EQ(list->Head, nullptr);
  // By index 1 in tag order, by index 4 in network order: the same entries.
  auto echos = [&](bool key4) {
    db.GetNodeEchos(StrToAddr("2:250/1"), key4, list);
    std::vector<std::string> v;
    for (TStrNode* n = list->Head; n; n = n->Next) v.push_back(n->KeyStr() + "/" + n->DataStr());
    return v;
  };
  EXPECT_EQ(echos(false), (std::vector<std::string>{"ANET/FIDONET", "FIDO_SYSOP/FIDONET", "ZNET/ALPHANET"}));
  // Equal network keys come in the order they were added.
  EXPECT_EQ(echos(true), (std::vector<std::string>{"ZNET/ALPHANET", "FIDO_SYSOP/FIDONET", "ANET/FIDONET"}));
  TEchoLinkRec rec{};
  EXPECT_EQ(db.CountEchoLinks("ANET", rec), 3);
  // Moving an echo's links to another network re-keys them.
  EXPECT_TRUE(db.MoveEchoLinksNet("ANET", "FIDONET", "BETANET"));
  // Having no links to move is not a failure.
  EXPECT_TRUE(db.MoveEchoLinksNet("NOSUCH", "FIDONET", "BETANET"));
  for (auto& [ref, r] : links)
    if (r.Tag.view() == "ANET") {
      // links still holds the records as they were added, so the expected record is a copy with
      // the new network. The reference stays the same through the move.
      TEchoLinkRec moved = r;
      moved.NetName = "BETANET";
      ExpectAllKeys(db, &moved, ref, 4);
    }
  // LinkNodesToEcho passes over the node already linked.
  StrListRenew(list);
  // 2:250/1 already has ZNET and 2:250/9 does not, so the count goes from 3 to 4, not 5.
  for (const char* a : {"2:250/1", "2:250/9"}) StrListAdd(StrNewCopy(a), list, nullptr, nullptr, 0);
  db.LinkNodesToEcho(list, "ZNET", "ALPHANET");
  EXPECT_EQ(db.CountEchoLinks("ZNET", rec), 4);
  DisposeStrList(list);
  // Deletions.
  EXPECT_EQ(db.DeleteNodeLinks(StrToAddr("2:250/55")), -1);
  // Ten links exist here. This node takes 3 with it, FIDO_SYSOP 2 more and BETANET the 2 remaining
  // ANET links, which leaves ZNET on three nodes.
  EXPECT_EQ(db.DeleteNodeLinks(StrToAddr("2:250/1.7")), 0);
  EXPECT_EQ(db.DeleteEchoLinks("FIDO_SYSOP"), 0);
  EXPECT_EQ(db.DeleteNetLinks("BETANET"), 0);
  EXPECT_EQ(db.CountLinks(), 3);
  TEchoLinkRec gone = Link("2:250/9", "ZNET", "");
  EXPECT_GT(db.DeleteLink(gone), 0);
  EXPECT_EQ(db.DeleteLink(gone), -1);
  EXPECT_EQ(db.CountLinks(), 2);
  // Two long tags share their key: deleting one keeps the other's links.
  const std::string longA = std::string(30, 'L') + ".A", longB = std::string(30, 'L') + ".B";
  for (const std::string& t : {longA, longB}) {
    TEchoLinkRec l = Link("2:250/9", t, "FIDONET");
    ASSERT_GT(db.AddLink(l), 0) << t;
  }
  // The tags are 32 characters long and differ only in the last, so the deletion has to compare
  // the whole tag and not just the key. Two links from before plus longB make the final 3.
  EXPECT_EQ(db.DeleteEchoLinks(longA), 0);
  EXPECT_EQ(db.DeleteEchoLinks(longA), -1);
  EXPECT_EQ(db.CountEchoLinks(longB, rec), 1);
  EXPECT_EQ(db.CountLinks(), 3);
  // Close the files before the separate isamtool process checks them; it must exit with 0.
  db.Destroy();
  EXPECT_EQ(system(("'" KZ_BIN_DIR "/isamtool' check " + dir_ + "KZMLINK > /dev/null").c_str()), 0);
}

TEST_F(MasterLinkTest, ExistingLinkIsRefusedWithoutAWrite) {
  {
    TEchoLinkBase db(dir_ + "KZMLINK.DAT");
    TEchoLinkRec r = Link("2:250/1", "FIDO_SYSOP", "FIDONET");
    ASSERT_GT(db.AddLink(r), 0);
  }
  const auto before = Snapshot("KZMLINK");
  {
    TEchoLinkBase db(dir_ + "KZMLINK.DAT");
    // A link is the same link if node and tag match, whatever the tag's case or the network.
    // Unlike AddEcho, AddLink does not overwrite: it returns -1 and leaves the files as they were.
    TEchoLinkRec again = Link("2:250/1", "fido_sysop", "OTHERNET");
    EXPECT_EQ(db.AddLink(again), -1);
  }
  EXPECT_EQ(Snapshot("KZMLINK"), before);
}

// Two processes add 1,000 links each at the same time.
TEST_F(MasterLinkTest, TwoProcessesAddLinksAtOnce) {
  { TEchoLinkBase make(dir_ + "KZMLINK.DAT"); }
  const std::string helper = KZ_BIN_DIR "/databases_helper_addlinks";
  std::vector<pid_t> pids;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string n = std::to_string(p);
      // The helper gets the data file, its process number and the number of links to add.
      execl(helper.c_str(), helper.c_str(), (dir_ + "KZMLINK.DAT").c_str(), n.c_str(), "1000", nullptr);
      // Reached only if execl fails. _exit keeps the child from running on into the parent's test
      // code, and 127 fails the exit status check below.
      _exit(127);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  TEchoLinkBase db(dir_ + "KZMLINK.DAT");
  ASSERT_TRUE(db.IsOpen);
  EXPECT_EQ(db.CountLinks(), 2000);
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < 1000; ++i) {
      TEchoLinkRec r{};
      // These values must match what the helper writes: process p uses net 100 + p, with ten tags
      // to a node. For i = 57 that is node 5 and tag ECHO.7.
      r.Node = TFtnAddr{2, static_cast<uint16_t>(100 + p), static_cast<uint16_t>(i / 10), 0};
      r.Tag = "ECHO." + std::to_string(i % 10);
      r.NetName = p ? "NETB" : "NETA";
      // FindLink fills in the record it is given, so r is kept apart as the expected one, network
      // included.
      TEchoLinkRec found = r;
      const int32_t ref = db.FindLink(found);
      ASSERT_GT(ref, 0) << p << " " << i;
      ExpectAllKeys(db, &r, ref, 4);
    }
  db.Destroy();
  EXPECT_EQ(system(("'" KZ_BIN_DIR "/isamtool' check " + dir_ + "KZMLINK > /dev/null").c_str()), 0);
}

// Master and link databases whose record failRef reads as a short read would.
template <typename Base>
class Unreadable : public Base {
 public:
  using Base::Base;
  // Static, so a test can set it before the database is opened and read said after it is closed.
  // Each Base has its own pair, so master and link runs do not mix.
  static inline int32_t failRef = 0;
  static inline std::vector<std::string> said;
  void GetRec(int32_t ref, void* rec) override {
    if (ref == failRef) return Fail();
    Base::GetRec(ref, rec);
  }
  void GetRecRO(int32_t ref, void* rec) override {
    if (ref == failRef) return Fail();
    Base::GetRecRO(ref, rec);
  }
  void WriteConsole(const std::string& t) override { said.push_back(t); }

 private:
  // Reports the error the way callers see it, through the shared IsamOK and IsamError, and leaves
  // the caller's buffer untouched.
  static void Fail() {
    IsamOK = false;
    IsamError = 10070;
  }
};

// Deleting a network's echoes or links goes on past a record it cannot read,
// says it, and keeps that record.
TEST_F(MasterLinkTest, NetDeletionsSayARecordTheyCannotRead) {
  int32_t masterB = 0, linkB = 0;
  {
    TMasterEchoBase m(dir_ + "KZMNETDB.DAT");
    // BBB, the middle one of three, is the record made unreadable later, so a deletion that
    // stopped there would leave CCC behind.
    for (const char* tag : {"AAA", "BBB", "CCC"}) {
      TMasterEchoRec r = Master(tag, "FIDONET", "d");
      const int32_t ref = m.AddEcho(r);
      ASSERT_GT(ref, 0);
      if (std::string(tag) == "BBB") masterB = ref;
    }
    TEchoLinkBase l(dir_ + "KZMLINK.DAT");
    for (const char* tag : {"AAA", "BBB", "CCC"}) {
      TEchoLinkRec r = Link("2:5020/1", tag, "FIDONET");
      const int32_t ref = l.AddLink(r);
      ASSERT_GT(ref, 0);
      if (std::string(tag) == "BBB") linkB = ref;
    }
  }
  using UnreadableMaster = Unreadable<TMasterEchoBase>;
  using UnreadableLinks = Unreadable<TEchoLinkBase>;
  UnreadableMaster::failRef = masterB;
  {
    UnreadableMaster m(dir_ + "KZMNETDB.DAT");
    m.DeleteNetEchos("FIDONET");
  }
  // Exactly one line is expected: the failed record is reported once, and the readable ones say
  // nothing.
  EXPECT_EQ(UnreadableMaster::said,
            std::vector<std::string>{"ISAM ERROR 10070 (GETREC " + std::to_string(masterB) + ") File read error"});
  UnreadableLinks::failRef = linkB;
  {
    UnreadableLinks l(dir_ + "KZMLINK.DAT");
    // A record that was passed over does not change the result, which is still 0.
    EXPECT_EQ(l.DeleteNetLinks("FIDONET"), 0);
  }
  EXPECT_EQ(UnreadableLinks::said,
            std::vector<std::string>{"ISAM ERROR 10070 (GETREC " + std::to_string(linkB) + ") File read error"});
  // Reopened with the plain class, which can read every record: only the link for BBB is left.
  TEchoLinkBase l(dir_ + "KZMLINK.DAT");
  EXPECT_EQ(l.CountLinks(), 1);
}

}  // namespace
