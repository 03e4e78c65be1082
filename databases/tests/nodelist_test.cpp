// The compiled nodelist: the writer's files, the reader and the lookup.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/qscanlib.h"
#include "databases/nlfind.h"
#include "databases/nlwrite.h"
#include "db_fixture.h"

namespace {

TNlWriterNode NlNode(const std::string& addr, const std::string& sysop, uint16_t flags = kNlDefaultFlags) {
  TNlWriterNode n;
  n.Addr = StrToAddr(addr);
  n.NodeFlags = flags;
  n.Sysop = sysop;
  n.Phone = "49-30-" + std::to_string(n.Addr.node);
  n.SystemName = "The_System";
  n.Location = "Berlin_Germany";
  return n;
}

class NodelistTest : public DbTest {
 protected:
  void TearDown() override {
    CloseNodelistLookup();
    DbTest::TearDown();
  }
  bool Write(const std::vector<TNlWriterNode>& nodes) {
    TNodelistWriter w(dir_);
    if (!w.Begin()) return false;
    for (const auto& n : nodes)
      if (!w.Add(n)) return false;
    const bool ok = w.Install();
    duplicates_ = w.DuplicateAddresses();
    EXPECT_TRUE(ok) << w.Error();
    return ok;
  }
  bool Find(const std::string& search, TNodelistRec& e, bool exact = false) {
    return FindNodelistEntry(dir_, TFtnAddr{2, 250, 0, 0}, search, e, exact);
  }
  uint32_t duplicates_ = 0;
};

TEST_F(NodelistTest, FileFormatAsWritten) {
  TNlWriterNode n = NlNode("2:250/1", "John_Smith", kNlDefaultFlags | kNlCM);
  n.ModemFlags = kNlV32B;
  ASSERT_TRUE(Write({n}));
  const std::string dat = ReadWhole(dir_ + "KZNLDAT.DAT");
  ASSERT_EQ(dat.size(), 20u + 20u + 10u + 7u + 10u + 14u);
  EXPECT_EQ(dat.substr(0, 20), std::string(20, '\0'));
  const std::string head = dat.substr(20, 20);
  const unsigned char want[20] = {0, 0, 0, 0, 2, 0, 250, 0, 1, 0, 0, 0, 0x10, 0xE8, 0x40, 0, 10, 7, 10, 14};
  EXPECT_EQ(head, std::string(reinterpret_cast<const char*>(want), 20));
  EXPECT_EQ(dat.substr(40), "John_Smith49-30-1The_SystemBerlin_Germany");
  // The index header record at reference 1.
  const std::string idx = ReadWhole(dir_ + "KZNLIDX.DAT");
  ASSERT_EQ(idx.size(), 112u);
  const unsigned char hdr[14] = {0, 0, 0, 0, 0, 1, 0x34, 0x12, 20, 0, 0, 0, 4, 0};
  EXPECT_EQ(idx.substr(56, 14), std::string(reinterpret_cast<const char*>(hdr), 14));
  EXPECT_EQ(idx.substr(70), std::string(42, '\0'));
  // A text of 255 characters in each field makes a 1,040-byte entry.
  TNlWriterNode big = NlNode("2:250/2", std::string(255, 'S'));
  big.Phone = std::string(255, '1');
  big.SystemName = std::string(255, 'Y');
  big.Location = std::string(255, 'L');
  ASSERT_TRUE(Write({big}));
  EXPECT_EQ(ReadWhole(dir_ + "KZNLDAT.DAT").size(), 20u + 1040u);
  TNlWriterNode tooLong = big;
  tooLong.Location += "L";
  TNodelistWriter w(dir_);
  ASSERT_TRUE(w.Begin());
  EXPECT_FALSE(w.Add(tooLong));
}

TEST_F(NodelistTest, FoundByAddressAndBySysopName) {
  std::vector<TNlWriterNode> nodes = {
      NlNode("2:250/0", "Host_Sysop", kNlDefaultFlags | kNlHost),
      NlNode("2:250/123", "John_Smith"),
      NlNode("2:250/123.4", "Point_Man", kNlDefaultFlags | kNlPoint),
      NlNode("2:250/124", "Mary_Jones"),
      NlNode("2:250/124", "Second_Line"),  // same address: found by name only
  };
  ASSERT_TRUE(Write(nodes));
  EXPECT_EQ(duplicates_, 1u);
  TNodelistRec e{};
  ASSERT_TRUE(Find("2:250/123", e));
  EXPECT_EQ(e.Node, 123);
  EXPECT_EQ(e.Sysop.view(), "John Smith");
  EXPECT_EQ(e.SystemName.view(), "The System");
  EXPECT_EQ(e.Location.view(), "Berlin Germany");
  EXPECT_EQ(e.Phone.view(), "49-30-123");
  EXPECT_EQ(e.NodeFlags, kNlDefaultFlags);
  ASSERT_TRUE(Find("2:250/123@fidonet", e));
  EXPECT_EQ(e.Node, 123);
  ASSERT_TRUE(Find("123", e));  // a bare node number in the default net
  EXPECT_EQ(e.Node, 123);
  // Points: the listed one, then an unlisted one and its boss.
  ASSERT_TRUE(Find("2:250/123.4", e));
  EXPECT_EQ(e.Point, 4);
  ASSERT_TRUE(Find("2:250/123.5", e));
  EXPECT_EQ(e.Point, 0);
  EXPECT_EQ(e.Node, 123);
  EXPECT_FALSE(Find("2:250/123.5", e, true));
  EXPECT_FALSE(Find("2:250/999", e));
  // Sysop names, either way round.
  TNodelistRec a{}, b{};
  ASSERT_TRUE(Find("Smith, John", a));
  ASSERT_TRUE(Find("John Smith", b));
  EXPECT_EQ(a.Node, 123);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  ASSERT_TRUE(Find("second line", e));
  EXPECT_EQ(e.Node, 124);
  ASSERT_TRUE(Find("2:250/124", e));
  EXPECT_EQ(e.Sysop.view(), "Mary Jones");
  EXPECT_FALSE(Find("Nobody Here", e));
}

TEST_F(NodelistTest, InstalledLookupServesQueueScannerAndRouter) {
  TNlWriterNode cm = NlNode("2:250/7", "Carl_Mayer", kNlDefaultFlags | 0x0010);
  cm.ModemFlags = 4;
  ASSERT_TRUE(Write({cm, NlNode("2:250/8", "Plain_Node")}));
  SetNodelistLookup(nullptr);
  InstallNodelistLookup();
  TNodelistLookup lookup = GetNodelistLookup();
  ASSERT_TRUE(lookup);
  TNodelistInfo info;
  ASSERT_TRUE(lookup(dir_, TFtnAddr{2, 250, 0, 0}, "2:250/7", info));
  EXPECT_EQ(info.Flags & kNodeFlagCM, kNodeFlagCM);
  EXPECT_EQ(info.Caps, 4);
  ASSERT_TRUE(lookup(dir_, TFtnAddr{2, 250, 0, 0}, "2:250/8", info));
  EXPECT_EQ(info.Flags & kNodeFlagCM, 0);
  EXPECT_FALSE(lookup(dir_, TFtnAddr{2, 250, 0, 0}, "2:250/9", info));
  SetNodelistLookup(nullptr);
}

TEST_F(NodelistTest, MissingNodelistIsNotFound) {
  TNodelistRec e{};
  EXPECT_FALSE(Find("2:250/1", e));
  ASSERT_TRUE(Write({NlNode("2:250/1", "A_B")}));
  std::remove((dir_ + "KZNLDAT.DAT").c_str());
  CloseNodelistLookup();
  EXPECT_FALSE(Find("2:250/1", e));
  EXPECT_EQ(IsamError, 10410);
}

// A data file cut inside an entry (a disk that failed, a copy cut short):
// that node is an error to the caller, by address and by name, never the half
// of it that could be read; the entries before the cut are still found.
TEST_F(NodelistTest, AnEntryThatCannotBeReadWholeIsAnError) {
  ASSERT_TRUE(Write({NlNode("2:250/1", "First_Node"), NlNode("2:250/2", "Cut_Short")}));
  const std::string dat = dir_ + "KZNLDAT.DAT";
  const auto size = std::filesystem::file_size(dat);
  for (uintmax_t cut : {size - 3, size - 55}) {  // in its texts, in its header
    SCOPED_TRACE("cut at " + std::to_string(cut));
    std::filesystem::resize_file(dat, cut);
    for (const char* search : {"2:250/2", "Cut Short"}) {
      TNodelistRec e{};
      e.Node = 77;
      EXPECT_FALSE(Find(search, e)) << search;
      EXPECT_EQ(IsamError, 10140) << search;
      EXPECT_EQ(e.Node, 0) << search;
      EXPECT_TRUE(e.Phone.view().empty()) << search;
      EXPECT_TRUE(e.Sysop.view().empty()) << search;
    }
    TNodelistRec first{};
    ASSERT_TRUE(Find("2:250/1", first)) << IsamError;
    EXPECT_EQ(first.Sysop.view(), "First Node");
  }
}

TEST_F(NodelistTest, ReplacedFilesAreSeenByTheNextLookup) {
  ASSERT_TRUE(Write({NlNode("2:250/1", "Old_Sysop"), NlNode("2:250/2", "Gone_Soon")}));
  TNodelistRec e{};
  ASSERT_TRUE(Find("2:250/1", e));  // this thread now holds the files open
  EXPECT_EQ(e.Sysop.view(), "Old Sysop");
  // Another thread holds its own instance open across the replacement too.
  TNodelistRec other{};
  bool otherOld = false, otherNew = false;
  std::promise<void> otherOpened;
  std::thread t([&] {
    otherOld = FindNodelistEntry(dir_, TFtnAddr{}, "2:250/2", other, false);
    otherOpened.set_value();
    while (!otherNew) {
      TNodelistRec x{};
      if (FindNodelistEntry(dir_, TFtnAddr{}, "2:250/3", x, false)) otherNew = x.Sysop.view() == "Newcomer";
      else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    CloseNodelistLookup();
  });
  // The other thread must hold the old list before it is replaced.
  otherOpened.get_future().wait();
  // New list: 2:250/1 has a new sysop at another offset, 2:250/2 is gone.
  ASSERT_TRUE(Write({NlNode("2:250/3", "Newcomer"), NlNode("2:250/1", "New_Sysop_With_A_Long_Name")}));
  t.join();
  EXPECT_TRUE(otherOld);
  EXPECT_TRUE(otherNew);
  ASSERT_TRUE(Find("2:250/1", e));
  EXPECT_EQ(e.Sysop.view(), "New Sysop With A Long Name");
  EXPECT_FALSE(Find("2:250/2", e));
  ASSERT_TRUE(Find("Newcomer", e));
  EXPECT_EQ(e.Node, 3);
  // No work files are left beside the installed set.
  for (const auto& f : std::filesystem::directory_iterator(dir_))
    EXPECT_EQ(f.path().filename().string().rfind("KZNW", 0), std::string::npos) << f.path();
}

}  // namespace

namespace {

// The nodelist directory as a kill at an install step would leave it: copied
// aside at that step while the install itself goes on.
std::string g_snapBase;
void SnapshotAtStep(int step) {
  const std::string to = g_snapBase + std::to_string(step) + "/";
  std::filesystem::remove_all(to);
  std::filesystem::copy(g_snapBase + "live/", to);
}

TEST_F(NodelistTest, AnInstallCutAtAnyStepIsFinishedByTheNextLookup) {
  g_snapBase = dir_ + "snap";
  const std::string live = g_snapBase + "live/";
  std::filesystem::create_directories(live);
  auto write = [&](const std::vector<TNlWriterNode>& nodes) {
    TNodelistWriter w(live);
    ASSERT_TRUE(w.Begin()) << w.Error();
    for (const auto& n : nodes) ASSERT_TRUE(w.Add(n)) << w.Error();
    ASSERT_TRUE(w.Install()) << w.Error();
  };
  write({NlNode("2:250/1", "Old_Sysop")});
  TNodelistWriter::InstallStepHook = SnapshotAtStep;
  write({NlNode("2:250/1", "New_Sysop"), NlNode("2:250/2", "Second_Sysop")});
  TNodelistWriter::InstallStepHook = nullptr;
  for (int step = 1; step <= 4; ++step) {
    SCOPED_TRACE("cut at step " + std::to_string(step));
    const std::string snap = g_snapBase + std::to_string(step) + "/";
    ASSERT_TRUE(std::filesystem::exists(snap + "KZNLINST.MRK"));
    if (step == 2) {
      // While its installer lives (holds the marker) nobody else moves a file.
      plat::File held;
      ASSERT_EQ(held.Open(snap + "KZNLINST.MRK", plat::kAccessReadWrite, plat::kShareReadWrite), 0u);
      ASSERT_EQ(held.Lock(0, 1), 0u);
      EXPECT_TRUE(RecoverNodelistInstall(snap));
      EXPECT_TRUE(std::filesystem::exists(snap + "KZNLINST.MRK"));
    }
    TNodelistRec e{};
    ASSERT_TRUE(FindNodelistEntry(snap, TFtnAddr{2, 250, 0, 0}, "2:250/2", e, true)) << IsamError;
    ASSERT_TRUE(FindNodelistEntry(snap, TFtnAddr{2, 250, 0, 0}, "2:250/1", e, true)) << IsamError;
    EXPECT_EQ(e.Sysop.str(), "New Sysop");
    CloseNodelistLookup();
    for (const auto& f : std::filesystem::directory_iterator(snap)) {
      const std::string n = f.path().filename().string();
      EXPECT_TRUE(n.rfind("KZNW", 0) != 0 && n != "KZNLINST.MRK") << n;
    }
  }
  // A marker that names no work set of ours moves nothing and goes.
  const std::string odd = g_snapBase + "odd/";
  std::filesystem::copy(live, odd);
  std::ofstream(odd + "KZNLINST.MRK", std::ios::trunc) << "KZNLINST ../../x\n";
  EXPECT_TRUE(RecoverNodelistInstall(odd));
  EXPECT_FALSE(std::filesystem::exists(odd + "KZNLINST.MRK"));
  TNodelistRec e{};
  EXPECT_TRUE(FindNodelistEntry(odd, TFtnAddr{2, 250, 0, 0}, "2:250/2", e, true));
  CloseNodelistLookup();
}

}  // namespace
