// The kznlist program: /AUTO, --compile and --diff in an installation root,
// one running copy, and the compiled list against Debian's crashmail
// nodelist tools on the same raw list.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "common/strlib.h"
#include "databases/nlwrite.h"
#include "nodelist/nlrun.h"
#include "nodelist/tests/nl_fixture.h"

namespace {

using namespace nltest;

// Each program test has a runtime directory of its own, so that copies of
// kznlist in other tests never count as a running copy.
class Kznlist : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = getenv("XDG_RUNTIME_DIR")) oldRuntime = old;
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    ::chmod(runtime.path().c_str(), 0700);
  }
  void TearDown() override {
    if (oldRuntime) setenv("XDG_RUNTIME_DIR", oldRuntime->c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
  }
  TRunResult Kz(std::vector<std::string> args) {
    // The console flows: no window whatever display the tests have.
    args.insert(args.begin(), Bin("kznlist"));
    args.push_back("--headless");
    return RunIn(r.Root(), args);
  }
  std::string Log() const { return kztest::ReadFile(r.root + "KZNLIST.LOG"); }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  void ListAndDiff() { MakeListAndDiff(r, gen); }
  TRunResult Find(const std::string& what) {
    return RunIn(r.Root(), {Bin("kzdbtool"), "nodelist", "find", what, "--nldir", r.nl, "--exact"});
  }

  std::optional<std::string> oldRuntime;
  kztest::TempDir runtime{"kznlrt"};
  kztest::TempDir gen{"kznlgen"};
  TNlRoot r;
};

TEST_F(Kznlist, AutoAppliesTheDiffCompilesAndThenHasNothingToDo) {
  ListAndDiff();
  TRunResult a = Kz({"/AUTO", "--delay", "0"});
  ASSERT_EQ(a.exitCode, 0) << a.out << a.err;
  EXPECT_EQ(kztest::ReadFile(r.raw + "NODELIST.107"), kztest::ReadFile(gen / "NODELIST.107"));
  const TRunResult f = Find("7:700/77");
  EXPECT_EQ(f.exitCode, 0) << f.err;
  EXPECT_NE(f.out.find("New Comer"), std::string::npos) << f.out;
  const std::string log = Log();
  EXPECT_NE(log.find("Auto Start: YES\r\n"), std::string::npos);
  EXPECT_NE(log.find(" + Successful NodeDiff Update or New Nodelist Found\r\n"), std::string::npos);
  EXPECT_EQ(Count(log, " # Starting KZ Nodelist Compiler"), 1u);
  EXPECT_NE(log.find(" + Done\r\n"), std::string::npos);

  a = Kz({"/auto", "--delay", "0"});  // switches in any case
  ASSERT_EQ(a.exitCode, 0) << a.out << a.err;
  EXPECT_NE(Log().find(" ! No NodeDiff Update was done"), std::string::npos);
  EXPECT_EQ(Count(Log(), " # Starting KZ Nodelist Compiler"), 1u);  // no compile
}

TEST_F(Kznlist, CompileAndDiffCommands) {
  ListAndDiff();
  TRunResult d = Kz({"--diff", "/AH", "107"});
  ASSERT_EQ(d.exitCode, 0) << d.out << d.err;
  EXPECT_NE(d.out.find(" + Adjusted High       : 107"), std::string::npos) << d.out;
  EXPECT_TRUE(fs::exists(r.raw + "NODELIST.107"));
  EXPECT_EQ(Count(Log(), " # Starting KZ Nodelist Compiler"), 0u);
  TRunResult c = Kz({"--compile"});
  ASSERT_EQ(c.exitCode, 0) << c.out << c.err;
  EXPECT_EQ(Find("7:700/77").exitCode, 0);
  EXPECT_EQ(Kz({"--help"}).exitCode, 0);
  EXPECT_EQ(Kz({}).exitCode, 0);  // the usage
  EXPECT_EQ(Kz({"--bogus"}).exitCode, 2);
}

// A damaged diff under /AUTO, with the CRC check on and off: the raw list and
// the compiled set stay as they were, the exit code says failure and the log
// says why.
TEST_F(Kznlist, ADamagedDiffChangesNeitherTheListNorTheCompiledSet) {
  ListAndDiff();
  ASSERT_EQ(Kz({"--compile"}).exitCode, 0);
  const std::string good = kztest::ReadFile(r.raw + "NODEDIFF.107");
  const auto cases = DamagedDiffs(good);
  const std::vector<std::string> installed = {"KZNLDAT.DAT", "KZNLIDX.DAT", "KZNLIDX.IX"};
  std::map<std::string, std::string> before;
  for (const std::string& f : installed) before[f] = kztest::ReadFile(r.nl + f);
  const std::string oldList = kztest::ReadFile(r.raw + "NODELIST.100");
  for (const auto& c : cases) {
    for (bool check : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (check ? ", check on" : ", check off"));
      r.cfg.NodeDiffCrcCheck = check;
      r.SaveConfig();
      for (const auto& e : fs::directory_iterator(r.raw))
        if (e.path().extension() == ".BAD") fs::remove(e.path());
      kztest::WriteFile(r.raw + "NODEDIFF.107", c.diff);
      const size_t logAt = Log().size();
      const TRunResult a = Kz({"/AUTO", "--delay", "0"});
      EXPECT_EQ(a.exitCode, 5) << a.out << a.err;
      const std::string log = Log().substr(logAt);
      if (c.log)
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
      else
        EXPECT_TRUE(log.find(" ! WARNING. CRC MISMATCH!") != std::string::npos ||
                    log.find(" ! DAMAGED DIFF: ") != std::string::npos)
            << log;
      EXPECT_NE(log.find(" ! NodeDiff CRC Error"), std::string::npos) << log;
      EXPECT_EQ(Count(log, " # Starting KZ Nodelist Compiler"), 0u);
      EXPECT_EQ(kztest::ReadFile(r.raw + "NODELIST.100"), oldList);
      EXPECT_FALSE(fs::exists(r.raw + "NODELIST.107"));
      EXPECT_TRUE(fs::exists(r.raw + "NODEDIFF_107.BAD"));
      for (const std::string& f : installed) EXPECT_EQ(kztest::ReadFile(r.nl + f), before[f]) << f;
      EXPECT_NE(Find("7:700/77").exitCode, 0);
      // --diff says the same.
      kztest::WriteFile(r.raw + "NODEDIFF.107", c.diff);
      fs::remove(r.raw + "NODEDIFF_107.BAD");
      EXPECT_EQ(Kz({"--diff"}).exitCode, 5);
      EXPECT_FALSE(fs::exists(r.raw + "NODELIST.107"));
    }
  }
  // A good diff afterwards is applied and compiled.
  kztest::WriteFile(r.raw + "NODEDIFF.107", good);
  ASSERT_EQ(Kz({"/AUTO", "--delay", "0"}).exitCode, 0);
  EXPECT_EQ(Find("7:700/77").exitCode, 0);
}

// A raw list cut short or changed on the way (NODELIST.107 arriving whole over
// the compiled NODELIST.100) is not installed: --compile and /AUTO exit 5, the
// log and standard error name the list (with both CRCs where its first line
// carries one), and the installed nodelist answers lookups as before. The same
// list whole, with its CRC or hand-made without one, compiles.
TEST_F(Kznlist, ADamagedRawListKeepsTheInstalledNodelist) {
  ListAndDiff();
  fs::remove(r.raw + "NODEDIFF.107");
  ASSERT_EQ(Kz({"--compile"}).exitCode, 0);
  const std::vector<std::string> installed = {"KZNLDAT.DAT", "KZNLIDX.DAT", "KZNLIDX.IX"};
  std::map<std::string, std::string> before;
  for (const std::string& f : installed) before[f] = kztest::ReadFile(r.nl + f);
  ASSERT_EQ(Find("1:101/0").exitCode, 0);

  const std::string good = kztest::ReadFile(gen / "NODELIST.107");
  const size_t firstEnd = good.find("\r\n");
  const std::string expected = good.substr(firstEnd - 5, 5);  // the CRC its first line carries
  char expectedHex[16];
  std::snprintf(expectedHex, sizeof expectedHex, "%08X", static_cast<unsigned>(std::stoul(expected)));
  std::string changed = good;
  changed[good.size() / 2] = changed[good.size() / 2] == 'x' ? 'y' : 'x';
  const std::string handMade = ";A hand-made list" + good.substr(firstEnd);
  const std::string list = r.raw + "NODELIST.107";
  const struct {
    const char* what;
    std::string text;
    std::string log;
  } cases[] = {
      {"cut in half", good.substr(0, good.size() / 2), " ! CRC ERROR IN RAW LIST " + list},
      {"one byte changed", changed, " ! CRC ERROR IN RAW LIST " + list},
      {"cut before its last line end", good.substr(0, good.size() - 3), " ! RAW LIST CUT SHORT: " + list},
      {"hand-made, cut inside a line", handMade.substr(0, handMade.size() / 2), " ! RAW LIST CUT SHORT: " + list},
      {"empty", "", " ! RAW LIST EMPTY: " + list + " holds no line"},
  };
  int age = 0;
  for (const auto& c : cases) {
    for (const bool autoRun : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (autoRun ? ", /AUTO" : ", --compile"));
      kztest::WriteFile(list, c.text);
      SetAge(list, ++age * 10);
      const size_t logAt = Log().size();
      const TRunResult a = autoRun ? Kz({"/AUTO", "--delay", "0"}) : Kz({"--compile"});
      EXPECT_EQ(a.exitCode, 5) << a.out << a.err;
      const std::string log = Log().substr(logAt);
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
      if (c.log.find("CRC ERROR") != std::string::npos) {
        EXPECT_NE(log.find(" ! EXPECTED CRC : " + std::string(expectedHex) + "  CALCULATED CRC : "), std::string::npos)
            << log;
      }
      EXPECT_NE(log.find(" ! Nothing compiled: the installed nodelist is kept\r\n"), std::string::npos) << log;
      EXPECT_EQ(Count(log, " + Copying Newly Compiled"), 0u) << log;
      EXPECT_NE(a.err.find(list), std::string::npos) << a.err;
      for (const std::string& f : installed) EXPECT_EQ(kztest::ReadFile(r.nl + f), before[f]) << f;
      EXPECT_EQ(Find("1:101/0").exitCode, 0);
      EXPECT_NE(Find("7:700/77").exitCode, 0);
    }
  }
  for (const std::string* whole : {&handMade, &good}) {
    kztest::WriteFile(list, *whole);
    SetAge(list, ++age * 10);
    const TRunResult c = Kz({"--compile"});
    EXPECT_EQ(c.exitCode, 0) << c.out << c.err;
    EXPECT_EQ(Find("7:700/77").exitCode, 0);
  }
}

// Two networks, FIDONET (zone 1, and 7:700/77 in its newest list) and
// OTHERNET (5:500/1, and 5:500/77 in its newest list), each list whole and
// compiled. Then one network's newest list is cut in half, with and without
// an older list beside it, the CRC check on and off: a compile either takes
// the older list (the network stays) or is refused with the installed set
// kept, again on the next run; no network ever disappears with exit 0.
TEST_F(Kznlist, ACutListNeverTakesItsNetworkOutOfTheInstalledSet) {
  const std::string raw2 = r.root + "RAW2/";
  fs::create_directories(raw2);
  auto defs = r.ReadDefs();
  TNlDefRec other = defs[0];
  other.NodelistName = "OTHERLST";
  other.DiffName = "OTHERDIF";
  other.NetName = "OTHERNET";
  other.Dir = raw2;
  defs.push_back(other);
  r.WriteDefs(defs);
  // The whole lists: day 100 and day 107 of each network.
  ASSERT_TRUE(Generate({"list", gen / "NODELIST.100", "--day", "100", "--nodes", "200"}));
  std::string fido = kztest::ReadFile(gen / "NODELIST.100");
  fido.pop_back();  // ^Z
  kztest::WriteFile(gen / "NODELIST.107", fido + "Zone,7,Zone_Seven,Far,Zs_Person,-Unpublished-,9600,\r\n"
                                                 "Host,700,Net_700,Far,Nh_Person,-Unpublished-,9600,\r\n"
                                                 ",77,Newcomer_BBS,Far,New_Comer,-Unpublished-,9600,CM\r\n\x1A");
  ASSERT_TRUE(Generate({"crc", gen / "NODELIST.107", "--day", "107"}));
  const std::string otherBody = ";A x\r\nZone,5,Zone_Five,Far,Zf_Person,-Unpublished-,9600,\r\n"
                                "Host,500,Net_500,Far,Nf_Person,-Unpublished-,9600,\r\n"
                                ",1,First_BBS,Far,First_Person,-Unpublished-,9600,CM\r\n";
  kztest::WriteFile(gen / "OTHERLST.100", otherBody + "\x1A");
  kztest::WriteFile(gen / "OTHERLST.107", otherBody + ",77,Late_BBS,Far,Late_Person,-Unpublished-,9600,CM\r\n\x1A");
  for (const char* day : {"100", "107"}) ASSERT_TRUE(Generate({"crc", gen / ("OTHERLST." + std::string(day)), "--day", day}));

  const std::vector<std::string> installed = {"KZNLDAT.DAT", "KZNLIDX.DAT", "KZNLIDX.IX"};
  const struct {
    bool check;
    const char* net;  // whose newest list is cut
    bool older;       // an older list of that network is there
    int exitCode;
  } cases[] = {
      {false, "FIDONET", false, 5}, {true, "FIDONET", false, 5}, {false, "FIDONET", true, 5},
      {true, "FIDONET", true, 0},   {false, "OTHERNET", false, 5}, {true, "OTHERNET", false, 5},
      {false, "OTHERNET", true, 5}, {true, "OTHERNET", true, 0},
  };
  for (const auto& c : cases) {
    for (const bool autoRun : {false, true}) {
      const bool fidoCut = std::string(c.net) == "FIDONET";
      SCOPED_TRACE(std::string(c.net) + " cut, " + (c.older ? "an older list there" : "no older list") +
                   ", check " + (c.check ? "on" : "off") + (autoRun ? ", /AUTO" : ", --compile"));
      // Both newest lists whole, compiled.
      for (const std::string& d : {r.raw, raw2})
        for (const auto& e : fs::directory_iterator(d)) fs::remove(e.path());
      fs::copy_file(gen / "NODELIST.107", r.raw + "NODELIST.107");
      fs::copy_file(gen / "OTHERLST.107", raw2 + "OTHERLST.107");
      r.cfg.NodeDiffCrcCheck = 0;
      r.SaveConfig();
      auto stamped = r.ReadDefs();
      for (TNlDefRec& d : stamped) d.CompiledStamp = 0;
      r.WriteDefs(stamped);
      ASSERT_EQ(Kz({"--compile"}).exitCode, 0);
      for (const char* node : {"1:101/0", "7:700/77", "5:500/1", "5:500/77"}) ASSERT_EQ(Find(node).exitCode, 0) << node;
      std::map<std::string, std::string> before;
      for (const std::string& f : installed) before[f] = kztest::ReadFile(r.nl + f);

      const std::string dir = fidoCut ? r.raw : raw2, base = fidoCut ? "NODELIST" : "OTHERLST";
      if (c.older) {
        fs::copy_file(gen / (base + ".100"), dir + base + ".100");
        SetAge(dir + base + ".100", -7 * 86400);
      }
      const std::string whole = kztest::ReadFile(gen / (base + ".107"));
      kztest::WriteFile(dir + base + ".107", whole.substr(0, whole.size() / 2));
      SetAge(dir + base + ".107", 10);
      r.cfg.NodeDiffCrcCheck = c.check ? 1 : 0;
      r.SaveConfig();
      // Twice: what the first run sets aside must not cost the network on the next.
      for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const TRunResult a = autoRun ? Kz({"/AUTO", "--delay", "0"}) : Kz({"--compile"});
        if (a.exitCode == 0) {
          EXPECT_EQ(Find("1:101/0").exitCode, 0) << "FIDONET is gone\n" << a.out << a.err;
          EXPECT_EQ(Find("5:500/1").exitCode, 0) << "OTHERNET is gone\n" << a.out << a.err;
          // The older list of the cut network was taken.
          EXPECT_NE(Find(fidoCut ? "7:700/77" : "5:500/77").exitCode, 0);
        } else {
          for (const std::string& f : installed) EXPECT_EQ(kztest::ReadFile(r.nl + f), before[f]) << f;
        }
        EXPECT_EQ(a.exitCode, c.exitCode) << a.out << a.err;
      }
      EXPECT_EQ(fs::exists(dir + base + ".107"), !(c.check && c.older));
    }
  }
}

// Three good diffs in one /AUTO run with "Delete Old List" off: the newest
// list is compiled, and the next /AUTO has nothing to do.
TEST_F(Kznlist, ThreeDiffsInOneRunCompileTheNewestList) {
  auto defs = r.ReadDefs();
  defs[0].DeleteOldList = 0;
  r.WriteDefs(defs);
  ASSERT_TRUE(Generate({"list", r.raw + "NODELIST.100", "--day", "100", "--nodes", "300"}));
  ASSERT_TRUE(Generate({"next", r.raw + "NODELIST.100", gen / "NODELIST.107", "--day", "107"}));
  ASSERT_TRUE(Generate({"next", gen / "NODELIST.107", gen / "NODELIST.114", "--day", "114", "--seed", "3"}));
  std::string list = kztest::ReadFile(gen / "NODELIST.114");
  list.pop_back();
  list += "Zone,7,Zone_Seven,Far,Zs_Person,-Unpublished-,9600,\r\nHost,700,Net_700,Far,Nh_Person,-Unpublished-,9600,"
          "\r\n,121,Late_BBS,Far,Late_Comer,-Unpublished-,9600,CM\r\n\x1A";
  kztest::WriteFile(gen / "NODELIST.121", list);
  ASSERT_TRUE(Generate({"crc", gen / "NODELIST.121", "--day", "121"}));
  ASSERT_TRUE(Generate({"diff", r.raw + "NODELIST.100", gen / "NODELIST.107", r.raw + "NODEDIFF.107"}));
  ASSERT_TRUE(Generate({"diff", gen / "NODELIST.107", gen / "NODELIST.114", r.raw + "NODEDIFF.114"}));
  ASSERT_TRUE(Generate({"diff", gen / "NODELIST.114", gen / "NODELIST.121", r.raw + "NODEDIFF.121"}));
  SetAge(r.raw + "NODELIST.100", -7 * 86400);
  TRunResult a = Kz({"/AUTO", "--delay", "0"});
  ASSERT_EQ(a.exitCode, 0) << a.out << a.err;
  EXPECT_NE(Log().find("Raw List: " + r.raw + "NODELIST.121"), std::string::npos) << Log();
  EXPECT_EQ(Find("7:700/121").exitCode, 0);
  a = Kz({"/AUTO", "--delay", "0"});
  ASSERT_EQ(a.exitCode, 0) << a.out << a.err;
  EXPECT_EQ(Count(Log(), " # Starting KZ Nodelist Compiler"), 1u);
}

TEST_F(Kznlist, WithoutConfigurationAutoFails) {
  fs::remove(r.sys + "KZCFG.STD");
  const TRunResult a = Kz({"/AUTO", "--delay", "0"});
  EXPECT_EQ(a.exitCode, 1);
  EXPECT_NE(a.err.find("Missing KZ configuration File. Start KZCONFIG"), std::string::npos) << a.err;
  EXPECT_NE(Log().find("Missing KZ configuration File. Start KZCONFIG"), std::string::npos);
}

TEST_F(Kznlist, SecondCopyEndsAtOnceWhileTheFirstWaits) {
  ListAndDiff();
  const std::string bin = Bin("kznlist");
  std::vector<char*> args{const_cast<char*>(bin.c_str()), const_cast<char*>("--headless"),
                          const_cast<char*>("/AUTO"), const_cast<char*>("--delay"), const_cast<char*>("30"), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, r.Root().c_str());
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t first = 0;
  ASSERT_EQ(posix_spawn(&first, bin.c_str(), &fa, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The first copy holds the single-instance lock once it wrote its log header.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Log().find("Auto Start: YES") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(Log().find("Auto Start: YES"), std::string::npos);
  const auto t0 = std::chrono::steady_clock::now();
  const TRunResult second = Kz({"/AUTO", "--delay", "0"});
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(Count(Log(), "Auto Start: YES"), 1u);  // the second wrote nothing
  EXPECT_FALSE(fs::exists(r.raw + "NODELIST.107"));
  // Ctrl-C ends the first copy's wait: nothing is done, and the exit code and
  // the log say it was cancelled (never the code of a finished update).
  kill(first, SIGINT);
  int status = 0;
  waitpid(first, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 6);
  EXPECT_FALSE(fs::exists(r.raw + "NODELIST.107"));
  EXPECT_EQ(Count(Log(), " ! Auto Start Cancelled: no nodediff applied, nothing compiled"), 1u) << Log();
}

// ---- against crashmail's crashlist and crashgetnode -------------------------------

struct TPeerNode {
  bool found = false;
  std::string kind, system, location, sysop, phone;
};

TPeerNode ParseCrash(const std::string& out) {
  TPeerNode n;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    auto value = [&](const char* key) -> std::optional<std::string> {
      const std::string k = std::string(key) + ": ";
      if (l.rfind(k, 0) != 0) return std::nullopt;
      std::string v = l.substr(k.size());
      for (char& c : v)
        if (c == '_') c = ' ';
      return v;
    };
    if (l.rfind("Node is listed as a ", 0) == 0) {
      n.found = true;
      n.kind = l.substr(20);
    } else if (auto v = value("Name")) n.system = *v;
    else if (auto v = value("Location")) n.location = *v;
    else if (auto v = value("Sysop")) n.sysop = *v;
    else if (l.rfind("Phone: ", 0) == 0) n.phone = l.substr(7);
  }
  return n;
}

TPeerNode ParseOurs(const TRunResult& r) {
  TPeerNode n;
  if (r.exitCode != 0) return n;
  n.found = true;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    auto value = [&](const char* key) -> std::optional<std::string> {
      // kzdbtool quotes a value with blanks or quotes, escaping " and \\.
      const std::string k = std::string("  ") + key + ": ";
      if (l.rfind(k, 0) != 0) return std::nullopt;
      std::string v = l.substr(k.size());
      if (v.size() < 2 || v.front() != '"' || v.back() != '"') return v;
      std::string out;
      for (size_t i = 1; i + 1 < v.size(); ++i) {
        if (v[i] == '\\' && i + 2 < v.size()) ++i;
        out += v[i];
      }
      return out;
    };
    if (auto v = value("sysop")) n.sysop = *v;
    else if (auto v = value("system")) n.system = *v;
    else if (auto v = value("location")) n.location = *v;
    else if (auto v = value("phone")) n.phone = *v;
    else if (l.rfind("  node-flags: $", 0) == 0) {
      const uint16_t f = static_cast<uint16_t>(std::stoul(l.substr(15), nullptr, 16));
      n.kind = f & 0x0008 ? "Zone" : f & 0x0004 ? "Region" : f & 0x0002 ? "Host" : f & 0x0001 ? "Hub"
             : f & 0x0020 ? "Pvt" : f & 0x0040 ? "Hold" : "Node";
    }
  }
  return n;
}

TEST_F(Kznlist, AgreesWithCrashmailOnTheSameList) {
  if (access("/usr/bin/crashlist", X_OK) != 0 || access("/usr/bin/crashgetnode", X_OK) != 0)
    GTEST_SKIP() << "crashmail is not installed";
  ASSERT_TRUE(Generate({"list", r.raw + "NODELIST.100", "--day", "100", "--nodes", "2000", "--seed", "7"}));
  // The addresses of the list as FTS-5000 gives them, and those of its Down lines.
  std::vector<std::string> listed, down;
  {
    std::istringstream in(kztest::ReadFile(r.raw + "NODELIST.100"));
    int zone = 0, net = 0;
    for (std::string l; std::getline(in, l);) {
      if (l.empty() || l[0] == ';' || l[0] == '\x1A') continue;
      const std::string kw = l.substr(0, l.find(','));
      const int num = std::stoi(l.substr(kw.size() + 1, l.find(',', kw.size() + 1) - kw.size() - 1));
      int node = num;
      if (kw == "Zone") zone = net = num, node = 0;
      if (kw == "Region" || kw == "Host") net = num, node = 0;
      const std::string addr = std::to_string(zone) + ":" + std::to_string(net) + "/" + std::to_string(node);
      (kw == "Down" ? down : listed).push_back(addr);
    }
  }
  ASSERT_GT(listed.size(), 1800u);
  ASSERT_GE(down.size(), 5u);
  // 200 addresses: 185 listed, 5 Down, 10 unlisted.
  std::vector<std::string> probe;
  for (size_t i = 0; probe.size() < 185; i += listed.size() / 185) probe.push_back(listed[i]);
  probe.insert(probe.end(), down.begin(), down.begin() + 5);
  for (const char* unlisted : {"1:101/9999", "1:9999/1", "9:100/1", "1:100/77", "1:101/999", "2:100/1", "1:103/500",
                               "1:110/60", "1:120/1", "1:101/150"})
    probe.push_back(unlisted);
  ASSERT_EQ(probe.size(), 200u);

  const TRunResult c = Kz({"--compile"});
  ASSERT_EQ(c.exitCode, 0) << c.out << c.err;
  kztest::TempDir cm("kzcm");
  fs::copy_file(r.raw + "NODELIST.100", cm / "NODELIST.100");
  kztest::WriteFile(cm / "cmnodelist.prefs", "NODELIST\n");
  ASSERT_EQ(RunIn(cm.path(), {"/usr/bin/crashlist", cm.path()}).exitCode, 0);

  size_t found = 0, notFound = 0;
  for (const std::string& addr : probe) {
    const TPeerNode theirs = ParseCrash(RunIn(cm.path(), {"/usr/bin/crashgetnode", addr, cm.path()}).out);
    const TPeerNode ours = ParseOurs(Find(addr));
    ASSERT_EQ(ours.found, theirs.found) << addr;
    (ours.found ? found : notFound) += 1;
    if (!ours.found) continue;
    EXPECT_EQ(ours.system, theirs.system) << addr;
    EXPECT_EQ(ours.location, theirs.location) << addr;
    EXPECT_EQ(ours.sysop, theirs.sysop) << addr;
    EXPECT_EQ(ours.phone, theirs.phone) << addr;
    EXPECT_EQ(ours.kind, theirs.kind) << addr;
  }
  EXPECT_EQ(found, 185u);
  EXPECT_EQ(notFound, 15u);

  // A sysop name in both forms.
  const TPeerNode one = ParseCrash(RunIn(cm.path(), {"/usr/bin/crashgetnode", probe[40], cm.path()}).out);
  ASSERT_TRUE(one.found);
  const std::string first = one.sysop.substr(0, one.sysop.find(' '));
  const std::string last = one.sysop.substr(one.sysop.find(' ') + 1);
  for (const std::string& form : {first + " " + last, last + ", " + first}) {
    const TPeerNode byName = ParseOurs(Find(form));
    ASSERT_TRUE(byName.found) << form;
    EXPECT_EQ(byName.sysop, one.sysop) << form;
  }
}

}  // namespace

namespace {

// A compile killed at any point leaves a nodelist that answers lookups, and the
// next run leaves no work file.
TEST_F(Kznlist, CompileKilledAtRandomPoints) {
  ASSERT_TRUE(Generate({"list", r.raw + "NODELIST.100", "--day", "100", "--nodes", "20000", "--seed", "3"}));
  ASSERT_EQ(Kz({"--compile"}).exitCode, 0);
  const std::string bin = Bin("kznlist");
  std::mt19937 rnd(42);
  for (int round = 0; round < 12; ++round) {
    SetAge(r.raw + "NODELIST.100", -round);  // a changed list each round
    std::vector<char*> args{const_cast<char*>(bin.c_str()), const_cast<char*>("--compile"),
                            const_cast<char*>("--headless"), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, r.Root().c_str());
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    std::this_thread::sleep_for(std::chrono::milliseconds(rnd() % 400));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    const TRunResult f = Find("1:101/1");
    EXPECT_EQ(f.exitCode, 0) << "round " << round << ": " << f.err;
  }
  ASSERT_EQ(Kz({"--compile"}).exitCode, 0);
  for (const auto& e : fs::directory_iterator(r.nl))
    EXPECT_EQ(e.path().filename().string().rfind("KZNW", 0), std::string::npos) << e.path();
  EXPECT_EQ(Find("1:101/1").exitCode, 0);
}

}  // namespace

namespace {

int g_killAtStep = 0;
void KillAtStep(int step) {
  if (step == g_killAtStep) ::raise(SIGKILL);
}

// A compile killed at each point of its install (before each of the three
// renames, and after them while the marker still stands): lookups work right
// after (on the old set or the new), and the next /AUTO finishes the job.
TEST_F(Kznlist, AKillAtEachStepOfTheInstallLeavesAWorkingSetThatAutoFinishes) {
  ASSERT_TRUE(Generate({"list", r.raw + "NODELIST.100", "--day", "100", "--nodes", "400", "--seed", "5"}));
  std::string base = kztest::ReadFile(r.raw + "NODELIST.100");
  base.pop_back();  // ^Z
  ASSERT_EQ(Kz({"--compile"}).exitCode, 0);
  for (int step = 1; step <= 4; ++step) {
    SCOPED_TRACE("killed at install step " + std::to_string(step));
    // A list with a node of its own, newer than the one compiled last.
    const std::string node = "7:700/" + std::to_string(100 + step);
    kztest::WriteFile(r.raw + "NODELIST.100", base + "Zone,7,Z7,Far,Zs_Person,-Unpublished-,9600,\r\n"
                                                     "Host,700,N700,Far,Nh_Person,-Unpublished-,9600,\r\n," +
                                                  std::to_string(100 + step) +
                                                  ",Step_BBS,Far,Step_Sysop,-Unpublished-,9600,CM\r\n\x1A");
    ASSERT_TRUE(Generate({"crc", r.raw + "NODELIST.100", "--day", "100"}));  // a whole list's CRC
    SetAge(r.raw + "NODELIST.100", step * 10);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      g_killAtStep = step;
      TNodelistWriter::InstallStepHook = KillAtStep;
      TRecordSink sink;
      TCompileRun run(r.root, sink, false);
      run.Create();
      run.ResetCompileForm();
      run.CompileNodelists();
      _exit(0);  // not killed: the hook was never reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Lookups work at once: an old node is found, the new one found or cleanly not.
    const TRunResult old = Find("1:101/1");
    EXPECT_EQ(old.exitCode, 0) << old.err;
    const TRunResult fresh = Find(node);
    EXPECT_TRUE(fresh.exitCode == 0 || fresh.err.find("is not in the nodelist") != std::string::npos) << fresh.err;
    // The stamp was not written: the next /AUTO compiles and installs the list.
    const TRunResult a = Kz({"/AUTO", "--delay", "0"});
    ASSERT_EQ(a.exitCode, 0) << a.out << a.err;
    EXPECT_NE(Log().find(" ! However, a newer raw node list was found."), std::string::npos);
    const TRunResult done = Find(node);
    EXPECT_EQ(done.exitCode, 0) << done.err;
    EXPECT_NE(done.out.find("Step Sysop"), std::string::npos) << done.out;
    for (const auto& e : fs::directory_iterator(r.nl)) {
      const std::string n = e.path().filename().string();
      EXPECT_TRUE(n.rfind("KZNW", 0) != 0 && n != "KZNLINST.MRK") << n;
    }
  }
}

}  // namespace
