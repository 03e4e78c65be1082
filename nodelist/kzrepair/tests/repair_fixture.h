// What the repair's tests share: a system directory of their own with its
// databases made record by record (and a damaged one), the kzrepair program
// run in a directory, and a second process holding a database open.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/isam/filer.h"
#include "common/isam/isamcheck.h"
#include "common/logapi.h"
#include "databases/elinkdb.h"
#include "databases/fechodb.h"
#include "databases/masterdb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"
#include "nodelist/kzrepair/repair.h"
#include "tests/support/kztest.h"

namespace repairtest {

inline std::string ReadFile(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void AppendBytes(const std::string& name, const void* p, size_t n) {
  std::ofstream f(name, std::ios::binary | std::ios::app);
  f.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
}

struct ProgRun {
  int rc = -1;
  std::string out;
};

inline ProgRun Program(const std::string& dir, const std::string& args) {
  // The command-line program: no display, so no parameters never opens the window.
  const std::string cmd = "cd '" + dir + "' && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '" KZ_BIN_DIR
                          "/kzrepair' " + args + " </dev/null 2>&1";
  ProgRun r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 512> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int status = pclose(p);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A second process that holds the mail echo database open until stopped.
class Holder {
 public:
  explicit Holder(const std::string& sys) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl(KZ_BIN_DIR "/kzrepair_helper_holddb", "holddb", sys.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    char buf[8] = {};
    started_ = pid_ > 0 && read(out[0], buf, 5) == 5 && std::strcmp(buf, "open\n") == 0;
    close(out[0]);
  }
  ~Holder() { Stop(); }
  bool Started() const { return started_; }
  // Ends the holder (its input closes); true when it ended well.
  bool Stop() {
    if (pid_ <= 0) return false;
    close(in_);
    int status = 0;
    const bool ok = waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid_ = -1;
    return ok;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  bool started_ = false;
};

class TRepairFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);
    ASSERT_TRUE(IsamEngineStarted());
    SetLogFileName("");
    SetLogConsole(false);
  }
  std::string Sys() const { return dir_.path() + "/SYSTEM/"; }
  void MakeSys() { std::filesystem::create_directories(Sys()); }

  TRepair MakeRepair() {
    return TRepair(Sys(), [this](uint32_t, const std::string& line) { lines_.push_back(line); });
  }
  bool Said(const std::string& line) const {
    for (const auto& l : lines_)
      if (l == line) return true;
    return false;
  }
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : lines_)
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  std::string Lines() const {
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }
  // Every mail link as "TAG address", sorted.
  std::vector<std::string> MailLinks() {
    std::vector<std::string> links;
    TEchoLinkBase db(Sys() + "KZMLINK.DAT");
    EXPECT_TRUE(db.ForEach([&](int32_t, const TEchoLinkRec& r) {
      links.push_back(r.Tag.str() + " " + AddrToStr(r.Node));
      return true;
    }));
    std::sort(links.begin(), links.end());
    return links;
  }
  void ExpectClean(const std::string& dat) {
    TIsamCheckResult r;
    ASSERT_TRUE(IsamCheckDatabase(Sys() + dat, r)) << dat;
    std::string problems;
    for (const auto& p : r.problems) problems += p + "\n";
    EXPECT_TRUE(r.problems.empty()) << dat << ":\n" << problems;
  }

  void AddNode(const std::string& addr, const std::string& sysop, uint16_t level = 0) {
    TNBBase db(Sys());
    ASSERT_TRUE(db.IsOpen);
    TNodeBookRec r{};
    r.Addr = StrToAddr(addr);
    r.Sysop = sysop;
    r.AreafixSec.Level = level;
    int32_t ref = 0;
    ASSERT_GE(db.AddNode(ref, r), 0) << addr;
  }
  void AddEcho(const std::string& tag, const std::string& net, uint16_t conf, uint16_t level = 0, uint8_t inactive = 0) {
    TMailEchoBase db(Sys());
    ASSERT_TRUE(db.IsOpen);
    TMailEchoRec r{};
    r.Tag = tag;
    r.NetName = net;
    r.Conference = conf;
    r.Security.Level = level;
    r.Inactive = inactive;
    int32_t ref = 0;
    ASSERT_GE(db.AddEcho(ref, r), 0) << tag;
  }
  void AddLink(const std::string& addr, const std::string& tag) {
    TEchoLinkBase db(Sys() + "KZMLINK.DAT");
    ASSERT_TRUE(db.IsOpen);
    TEchoLinkRec r{};
    r.Node = StrToAddr(addr);
    r.Tag = tag;
    r.NetName = "FIDONET";
    ASSERT_GE(db.AddLink(r), 0) << addr << " " << tag;
  }
  void WriteNet(const std::string& name) {
    TNetworkRec n{};
    n.Name = name;
    n.Zone = 1;
    AppendBytes(Sys() + "KZMNET.DAT", &n, sizeof n);
  }

  // A system damaged byte by byte: a node freed by hand, a partial last block
  // of the node book, echoes without network, a duplicate tag + conference
  // pair, links to a missing, an inactive and a too secure echo and to a
  // missing node, and a lost link index.
  void MakeDamagedSystem() {
  MakeSys();
  WriteNet("FIDONET");
  AddNode("1:2/3", "Ann Sysop", 10);
  AddNode("1:2/4", "Bob Low", 0);
  AddNode("1:2/5", "Freed Byhand");
  AddEcho("GOOD", "FIDONET", 1);
  AddEcho("SECURE", "FIDONET", 2, 5);
  AddEcho("ASLEEP", "FIDONET", 3, 0, 1);
  AddEcho("NONET", "", 4);
  AddEcho("NONET2", "", 5);
  AddLink("1:2/3", "GOOD");
  AddLink("1:2/3", "SECURE");
  AddLink("1:2/4", "SECURE");   // below the echo's security
  AddLink("1:2/3", "ASLEEP");   // inactive echo
  AddLink("1:2/3", "MISSING");  // no such echo
  AddLink("1:9/9", "GOOD");     // no such node
  // A record freed by hand: the node 1:2/5 (block 4) gets a non-zero status word.
  {
    std::fstream f(Sys() + "KZNODE.DAT", std::ios::binary | std::ios::in | std::ios::out);
    const uint32_t freed = 0xFFFFFFFF;
    f.seekp(3 * static_cast<std::streamoff>(sizeof(TNodeBookRec)));
    f.write(reinterpret_cast<const char*>(&freed), sizeof freed);
  }
  // A partial last block.
  AppendBytes(Sys() + "KZNODE.DAT", "PARTIAL", 7);
  // A duplicate tag + conference pair: the GOOD record once more.
  {
    const std::string echoes = ReadFile(Sys() + "KZMECHO.DAT");
    AppendBytes(Sys() + "KZMECHO.DAT", echoes.data() + sizeof(TMailEchoRec), sizeof(TMailEchoRec));
  }
  // The link index is lost.
  ASSERT_EQ(std::remove((Sys() + "KZMLINK.IX").c_str()), 0);

  }

  kztest::TempDir dir_;
  std::vector<std::string> lines_;
};

}  // namespace repairtest
