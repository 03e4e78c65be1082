// A node change marker that holds no change to finish (garbage, cut short,
// empty, a symbolic link, a FIFO) blocks every later node change: every
// finish says what the operator does, a new change is refused with the same,
// and kzrepair /ALL sets it aside with its line, after which changes begin
// again. Nothing is read or followed through a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/ftnaddr.h"
#include "databases/echochange.h"
#include "databases/nbdb.h"
#include "nodelist/kzrepair/tests/repair_fixture.h"
#include "tests/support/kztest.h"

namespace {

using namespace repairtest;

class ChangeMarker : public TRepairFixture {
 protected:
  // A whole node change's marker text (1:2/3 becoming 1:2/30), as a change writes it.
  std::string WholeMarkerText() {
    const std::string other = dir_.path() + "/other/";
    std::filesystem::create_directories(other);
    TNodeBookRec was{}, will{};
    was.Addr = StrToAddr("1:2/3");
    will = was;
    will.Addr = StrToAddr("1:2/30");
    std::string text;
    {
      TEchoChangeMarker m(other, kNodeChangeKind);
      std::string why;
      EXPECT_TRUE(m.Begin({EchoChangeItem(1, was, will)}, false, why)) << why;
      text = kztest::ReadFile(EchoChangeMarkerPath(other, kNodeChangeKind));
      m.Done();
    }
    return text;
  }
  bool Begins(std::string& why) {
    TNodeBookRec was{}, will{};
    was.Addr = StrToAddr("1:2/3");
    will = was;
    will.Addr = StrToAddr("1:2/31");
    TEchoChangeMarker m(Sys(), kNodeChangeKind);
    if (!m.Begin({EchoChangeItem(1, was, will)}, false, why)) return false;
    m.Done();
    return true;
  }
};

TEST_F(ChangeMarker, AnUnreadableNodeChangeMarkerSaysWhatToDoAndKzrepairAllSetsItAside) {
  MakeSys();
  AddNode("1:2/3", "Ann Sysop");
  const std::string marker = EchoChangeMarkerPath(Sys(), kNodeChangeKind);
  const std::string whole = WholeMarkerText();
  ASSERT_GT(whole.size(), 40u);
  // A marker elsewhere that a link points to: never read through the link.
  const std::string target = dir_.path() + "/elsewhere.TMP";
  kztest::WriteFile(target, whole);
  const std::string advice = "no other node change can begin while it is there: check the nodes and their links, "
                             "then rename " + marker + " aside, or run kzrepair /ALL, which rebuilds the links and "
                             "sets it aside";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string why;  // the start of the line, before ": it holds no"
  } cases[] = {
      {"garbage", [&] { kztest::WriteFile(marker, "not a marker at all\n"); }, marker + " is damaged"},
      {"cut short", [&] { kztest::WriteFile(marker, whole.substr(0, whole.size() / 2)); }, marker + " is damaged"},
      {"empty", [&] { kztest::WriteFile(marker, ""); }, marker + " is damaged"},
      {"a symbolic link", [&] { ASSERT_EQ(::symlink(target.c_str(), marker.c_str()), 0); },
       marker + " is a symbolic link, not a change marker"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0); }, marker + " is no file, not a change marker"},
  };
  int setAside = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(c.make());
    // Every finish (a program's start) says what to do, and leaves it.
    TEchoChangeFinish f = FinishEchoChanges(Sys());
    EXPECT_EQ(f.Markers, 1);
    EXPECT_EQ(f.Finished, 0);
    EXPECT_EQ(f.SetAside, 0);
    ASSERT_EQ(f.Lines.size(), 1u);
    EXPECT_EQ(f.Lines[0], "! " + c.why + ": it holds no node change to finish; " + advice);
    struct stat st {};
    EXPECT_EQ(::lstat(marker.c_str(), &st), 0);
    // A new node change is refused with the same advice.
    std::string why;
    EXPECT_FALSE(Begins(why));
    EXPECT_NE(why.find(advice), std::string::npos) << why;
    // kzrepair /ALL sets it aside with its line; the exit code says damage was mended.
    const ProgRun r = Program(dir_.path(), "/ALL");
    const std::string aside = marker + ".BAD" + (setAside == 0 ? std::string() : std::to_string(setAside));
    ++setAside;
    EXPECT_EQ(r.rc, 2) << r.out;
    EXPECT_NE(r.out.find(c.why + ": set aside as " + aside +
                         "; the links rebuilt here stand in for the node change it held"),
              std::string::npos)
        << r.out;
    EXPECT_NE(::lstat(marker.c_str(), &st), 0);
    EXPECT_EQ(::lstat(aside.c_str(), &st), 0);
    // Changes begin again.
    EXPECT_TRUE(Begins(why)) << why;
  }
  // What the link pointed to was neither read as a change nor moved.
  EXPECT_EQ(kztest::ReadFile(target), whole);
  TNBBase book(Sys());
  TNodeBookRec n{};
  EXPECT_GT(book.FindNode("1:2/3", n), 0);
}

// A repair of some databases only says what to do and sets nothing aside.
TEST_F(ChangeMarker, ARepairOfSomeDatabasesLeavesAnUnreadableMarkerWithWhatToDo) {
  MakeSys();
  AddNode("1:2/3", "Ann Sysop");
  const std::string marker = EchoChangeMarkerPath(Sys(), kNodeChangeKind);
  kztest::WriteFile(marker, "KZECHOCHANGE 1\nKIND 3\n");
  const ProgRun r = Program(dir_.path(), "/NODE");
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_NE(r.out.find(marker + " is damaged: it holds no node change to finish; no other node change can begin"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(kztest::ReadFile(marker), "KZECHOCHANGE 1\nKIND 3\n");
}

}  // namespace
