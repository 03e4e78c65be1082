// The kztic program against qoserver, in an installation made by kzinit with
// nodes, file echoes and links set up by kzdbtool.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "common/cfglib.h"
#include "common/crclib.h"
#include "common/dupelib.h"
#include "common/kzfuncs.h"
#include "common/querecs.h"
#include "tests/support/mailenv.h"
#include "common/qoapi.h"
#include "hostclient/qosrvdata.h"
#include "hostclient/qosrvsite.h"
#include "tests/support/kztest.h"
#include "tests/support/notours.h"

namespace fs = std::filesystem;
using hosttest::RunResult;

namespace {

const std::string& kWork = mailenv::WorkRoot();
const std::string kGolden = std::string(KZ_TEST_SOURCE_DIR) + "/golden/";

// Compares with a stored file. When KZ_UPDATE_GOLDEN begins with 1 the file is rewritten first, so
// the comparison then passes on whatever the program printed; look over the new files before
// keeping them.
void CheckGolden(const std::string& name, const std::string& got) {
  const std::string path = kGolden + name;
  if (const char* u = std::getenv("KZ_UPDATE_GOLDEN"); u && *u == '1') kztest::WriteFile(path, got);
  EXPECT_EQ(got, kztest::ReadFile(path)) << name;
}

// Directory order is not fixed, so the names are sorted, and callers index the result by name
// order. A folder that cannot be opened gives an empty list. The match takes upper-case .TIC only.
std::vector<std::string> TicNames(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string n = e.path().filename().string();
    if (n.size() > 4 && n.substr(n.size() - 4) == ".TIC") out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Reads a file as a plain row of records of type T, so T must have the very layout the program
// writes. A size that is no multiple of sizeof(T) fails the test, and the odd bytes at the end are
// left out.
template <typename T>
std::vector<T> Entries(const std::string& file) {
  std::vector<T> out;
  const std::string data = kztest::ReadFile(file);
  EXPECT_EQ(data.size() % sizeof(T), 0u);
  for (size_t i = 0; i + sizeof(T) <= data.size(); i += sizeof(T)) {
    T r{};
    // Copied rather than cast in place, because the bytes of a string need not be aligned for T.
    // The cast to void* keeps the compiler from warning about a memcpy into a class type.
    std::memcpy(static_cast<void*>(&r), data.data() + i, sizeof r);
    out.push_back(r);
  }
  return out;
}
std::vector<TFatQueRec> FatEntries(const std::string& file) { return Entries<TFatQueRec>(file); }

// Adds conference 12 to the usual ones, as the target for "NOTIFY /CN 12".
std::vector<mailenv::SeedConf> Confs() {
  auto c = mailenv::DefaultConfs();
  c.push_back({12, "File Reports", 3});
  return c;
}

// Each test gets an installation of its own. The program runs as a separate process, and tests
// judge it by its output, its exit code, the files in the installation and what the host returns.
class KzTic : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)kWork;
    // Set before Start, which needs it for the seed. The text opens with a comma because it
    // continues a JSON object.
    inst.SeedExtra = R"(,
  "file_groups": [{"number": 0, "name": "Files"}],
  "file_areas": [{"number": 0, "name": "Nodelists", "dir": "areas/nodelists", "group": 0}])";
    ASSERT_TRUE(inst.Start()) << inst.Why();
    fs::create_directories(inst.Root() + "/../data/files/areas/nodelists");
    Configure([](TKZConfig& c) {
      c.MainAddr.address = TFtnAddr{2, 250, 1, 0};
      c.TicCheckDupes = 1;
      c.TicMaxDupes = 500;
      c.TicKillDupeFiles = 0;
      c.TicLine = 2;
      c.NetmailConference = 1;
    });
  }

  // Changes the configuration on disk and loads it again into cfg, so test and program see the
  // same settings. A failed ASSERT leaves only this helper; the test that called it goes on.
  template <typename Fn>
  void Configure(Fn fn) {
    const std::string file = inst.Sys() + "/KZCFG.STD";
    TKZConfig c{};
    ASSERT_TRUE(ReadConfigRec(file, c));
    fn(c);
    ASSERT_TRUE(WriteConfigFile(file, c));
    ASSERT_TRUE(LoadConfig(file, cfg));
  }

  // Sets up data through kzdbtool and shows the arguments when it fails. Here too a failed ASSERT
  // ends the helper, not the test.
  void Db(std::vector<std::string> args) {
    RunResult r = inst.DbTool(args);
    ASSERT_EQ(r.exitCode, 0) << ::testing::PrintToString(args) << r.output;
  }

  RunResult Run(const std::vector<std::string>& args, const std::string& cwd = "") {
    // kztic takes its current directory as ROOT, so env -C starts it in the installation, or in
    // cwd when a test names another folder.
    std::vector<std::string> argv{"/usr/bin/env", "-C", cwd.empty() ? inst.Root() : cwd,
                                  std::string(KZ_BIN_DIR) + "/kztic"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = inst.Env();
    // A fixed clock and zone keep the golden files and the TIC names the same from run to run. The
    // moment is 1772366400 in Unix time, whose last six digits, 366400, show in names such as
    // KZ366401.TIC.
    env["KZ_FAKE_TIME"] = "2026-03-01T12:00:00Z";
    env["TZ"] = "UTC0";
    return hosttest::RunProgram(argv, env, 60000);
  }

  // Ends in a separator, so file names are appended directly.
  std::string TicIn() const { return AddBackSlash(cfg.TicsInPath.view()); }
  std::string Log() const { return kztest::ReadFile(inst.Path("KZTIC.LOG")); }

  mailenv::Installation inst{Confs()};
  TKZConfig cfg{};
};

TEST_F(KzTic, TicsImportsForwardsQueuesAnnouncesAndRejectsTheSameFileAgain) {
  Db({"nodes", "add", "2:250/77", "sysop=Up Link", "tic-pwd=UPPW", "filefix-level=10"});
  Db({"nodes", "add", "2:250/5", "sysop=Five", "tic-pwd=FIVEPW"});
  // Four nodes are linked but only two TICs are expected: 2:250/5 already stands in the TIC's
  // Seenby and 2:250/6 is set inactive. That leaves 2:250/8, which has no password, and 2:250/9.
  Db({"nodes", "add", "2:250/6", "sysop=Six", "tic-pwd=SIXPW", "file-inactive=1"});
  Db({"nodes", "add", "2:250/8", "sysop=Eight", "tic-flags=1024"});
  Db({"nodes", "add", "2:250/9", "sysop=Nine", "tic-pwd=NINEPW", "tic-flags=1"});
  Db({"--file", "echoes", "add", "NODEDIFF", "area=0", "net=FIDONET"});
  for (const char* n : {"2:250/5", "2:250/6", "2:250/8", "2:250/9"}) Db({"--file", "links", "add", n, "NODEDIFF"});
  // An automatic announcement rule for every echo, posted in conference 4.
  TTicAnnounceRec rule{};
  rule.EchoTag = "*";
  rule.Network = "*";
  rule.Group = "A";
  rule.Conference = 4;
  // With AutoPost the announcement is in conference 4 after the TICS run itself, without a POST
  // run.
  rule.AutoPost = 1;
  // The rule file is written as one raw record, so it follows the layout of TTicAnnounceRec.
  kztest::WriteFile(inst.Sys() + "/KZTICANN.DAT", std::string(reinterpret_cast<const char*>(&rule), sizeof rule));

  // The TIC gives the file name and the password in lower case, while the file on disk and the
  // node's password are in upper case. The import must still match both. The Crc is the complement
  // of what CrcOfStr returns.
  const std::string tic =
      "Area NODEDIFF\r\nOrigin 2:250/77\r\nFrom 2:250/77\r\nFile nodediff.a12\r\nDesc Weekly nodediff\r\n"
      "Crc " + LongToHex(~CrcOfStr(32, "diff body")) + "\r\nSeenby 2:250/5\r\n"
      "Path 2:250/77 1772366400 Sun Mar 01 12:00:00 2026 UTC\r\nPw uppw\r\n";
  kztest::WriteFile(TicIn() + "NODEDIFF.A12", "diff body");
  kztest::WriteFile(TicIn() + "IN1.TIC", tic);
  RunResult r = Run({"TICS"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("# KZTC TIC/HATCH Processor"), std::string::npos) << r.output;

  inst.Connect();
  TFileRecord rec{};
  int32_t pos = 0;
  ASSERT_TRUE(GetFileRecByAreaName(0, "NODEDIFF.A12", &rec, &pos)) << r.output;
  EXPECT_STREQ(rec.Description, "Weekly nodediff");
  EXPECT_FALSE(fs::exists(TicIn() + "IN1.TIC"));

  const std::string out = AddBackSlash(cfg.TicsOutPath.view());
  const auto tics = TicNames(out);
  ASSERT_EQ(tics.size(), 2u) << r.output;
  // The names sort in the order the TICs were made, so the first belongs to 2:250/8, which has no
  // password, and the second to 2:250/9. The attach entries below come in the same order.
  CheckGolden("tics_nopw.tic", kztest::ReadFile(out + tics[0]));
  CheckGolden("tics_pw.tic", kztest::ReadFile(out + tics[1]));

  const auto fat = FatEntries(inst.Sys() + "/KZOBFAT.DAT");
  ASSERT_EQ(fat.size(), 2u);
  EXPECT_EQ(AddrToStr(fat[0].Dest), "2:250/8");
  // The flags of an entry are those given to the node through tic-flags: 1024 for 2:250/8 and 1
  // for 2:250/9.
  EXPECT_EQ(fat[0].Flags, 1024u);
  EXPECT_EQ(AddrToStr(fat[1].Dest), "2:250/9");
  EXPECT_EQ(fat[1].Flags, 1u);
  for (const auto& f : fat) {
    EXPECT_EQ(f.AppTag.str(), "TIC");
    EXPECT_EQ(f.Line, 2);
    // Both entries come from one file, so they must carry the same group, and it must not be zero.
    EXPECT_GT(f.Group, 0);
    EXPECT_EQ(f.Group, fat[0].Group);
  }
  // One field holds both paths, the TIC first and then the file, with a space between. Other tests
  // split it at that space.
  EXPECT_EQ(fat[0].Files.str(), out + tics[0] + " " + HostFileAreaPath(0) + "NODEDIFF.A12");
  EXPECT_EQ(fat[1].Files.str(), out + tics[1] + " " + HostFileAreaPath(0) + "NODEDIFF.A12");
  // The crash TIC gets its call, on the line for TIC polls; the held one waits
  // for its node's call.
  const auto polls = Entries<TPollQueRec>(inst.Sys() + "/" + kPollQueueFile);
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(AddrToStr(polls[0].Addr), "2:250/8");
  EXPECT_EQ(polls[0].Status, kQueLive);
  EXPECT_EQ(polls[0].Line, 2);

  const auto posted = inst.Messages(4);
  ASSERT_EQ(posted.size(), 1u) << Log();

  // The dupe list is held globally by its library, so it is sized before the load and freed after
  // the check.
  SetDupeListSize(500);
  ASSERT_EQ(LoadDupeList(inst.Sys() + "/TICCRC.DUP"), 0);
  // The stored value is a sum that wraps at 32 bits: the complemented CRC of the body plus the
  // CRCs of the upper-cased echo tag and file name. The complement applies to the first term
  // alone.
  const uint32_t want = ~CrcOfStr(32, "diff body") + CrcOfStrUpper32("NODEDIFF") + CrcOfStrUpper32("NODEDIFF.A12");
  EXPECT_EQ(DupeListEntries(), std::vector<uint32_t>{want});
  FreeDupeList();

  std::string log = Log();
  EXPECT_NE(log.find("! Warning: No TIC password defined: 2:250/8, Eight"), std::string::npos) << log;
  // kzinit installed the templates the rule's defaults name.
  EXPECT_EQ(log.find("Template Open Error"), std::string::npos) << log;

  // The same TIC and file again: a duplicate.
  kztest::WriteFile(TicIn() + "NODEDIFF.A12", "diff body");
  kztest::WriteFile(TicIn() + "IN1.TIC", tic);
  r = Run({"TICS", "/Q"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // A duplicate is rejected, not left for later: the run still ends with 0, and the TIC lies in
  // the bad folder with the extension BDF.
  EXPECT_TRUE(fs::exists(AddBackSlash(cfg.BadTicsPath.view()) + "IN1.BDF")) << Log();
  // Still the two entries of the first run, so the duplicate was not forwarded.
  EXPECT_EQ(FatEntries(inst.Sys() + "/KZOBFAT.DAT").size(), 2u);
  // Quiet: nothing but the banner reached the console, the log has the run.
  EXPECT_EQ(r.output, "Vantorim Ravelo/Win TIC Processor v3.0pr (C) Tarnhaven FTN suite\n\n");
  log = Log();
  EXPECT_NE(log.find("! DUPE CRC IN"), std::string::npos) << log;
  // Both spellings of the sender's password are looked for, since the TIC holds it in lower case
  // and the node in upper case.
  for (const char* secret : {"UPPW", "uppw", "FIVEPW", "NINEPW", "SIXPW"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// Runs the built program on whole command lines and compares the complete output. The other tests
// mostly search for single phrases.
TEST_F(KzTic, CommandLineTable) {
  std::string help;
  for (int i = 1; i <= 50; ++i) help += "help line " + std::to_string(i) + "\r\n";
  // A help file in ROOT is taken before the shipped one, so the expected text does not depend on
  // the real help.
  kztest::WriteFile(inst.Path("KZTIC.TXT"), help);
  std::string shown;
  for (int i = 1; i <= 50; ++i) shown += "help line " + std::to_string(i) + "\n";
  const std::string banner = "Vantorim Ravelo/Win TIC Processor v3.0pr (C) Tarnhaven FTN suite\n\n";

  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string output;  // the whole console output; through a pipe the pager never waits
  };
  // The refused rows return right after the help, so nothing but the banner, the error and the
  // help may appear. HATCH with /Q is the only row that gets past the command line, and it prints
  // just the banner.
  const std::vector<Case> cases = {
      {{}, 0, banner + shown},
      {{"--help"}, 0, banner + shown},
      {{"SCAN"}, 4, banner + "! INCORRECT COMMAND\n\n" + shown},
      {{"TICS", "/CN", "12"}, 4, banner + "! /CN option is only for NOTIFY, POST commands\n\n" + shown},
      {{"HATCH", "/Q"}, 0, banner},
      {{"/BOGUS"}, 4, banner + "! UNKNOWN SWITCH /BOGUS\n\n" + shown},
      {{"HATCH", "/Q", "/QQ"}, 4, banner + "! UNKNOWN SWITCH /QQ\n\n" + shown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, c.exit) << r.output;
    EXPECT_EQ(r.output, c.output);
  }
  // The title reached the log although /Q kept it off the console.
  EXPECT_NE(Log().find("# KZTIC Create Hatch Process"), std::string::npos);

  // No configuration: its own exit code.
  kztest::TempDir empty("kzticempty");
  // Started in an empty folder, which becomes ROOT, so the search for the configuration ends
  // there.
  RunResult r = Run({"TICS"}, empty.path());
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("No Configuration File Found in " + empty.path() + "/SYSTEM/"), std::string::npos)
      << r.output;

  // No host: its own exit code, and no command ran.
  RunResult nohost = hosttest::RunProgram(
      {"/usr/bin/env", "-C", inst.Root(), std::string(KZ_BIN_DIR) + "/kztic", "HATCH"},
      {{"BrakkenServer", "nobody-here"}, {"BrakkenServerIP", "127.0.0.1"}, {"KZ_DISCOVERY_PORT", "9"}}, 60000);
  // This run does not get the installation's environment. It is given a server name nobody answers
  // to, so the login fails although the configuration loads.
  EXPECT_EQ(nohost.exitCode, 2) << nohost.output;
  EXPECT_NE(nohost.output.find("! No host login"), std::string::npos) << nohost.output;
  // The login comes before a processor is built, so no title may have been written.
  EXPECT_EQ(nohost.output.find("# KZTIC Create Hatch Process"), std::string::npos) << nohost.output;
}

// The hatch folder as a link, another user's or open to every user's writing:
// TICS reads none of its TICs and moves nothing, says why and ends with 5, as
// its help says; mended, the hatch goes. A hatch naming the node book is
// refused and the node book stays.
TEST_F(KzTic, AHatchFolderNotOursAloneEndsWithFiveAndTheNodeBookIsNeverHatched) {
  Db({"nodes", "add", "2:250/9", "sysop=Nine"});
  Db({"--file", "echoes", "add", "NODEDIFF", "area=0", "net=FIDONET"});
  const std::string hatch = TicIn() + "HATCH";
  fs::create_directories(TicIn());
  int n = 0;
  for (const kztest::NotOurs& k : kztest::NotOursKinds()) {
    SCOPED_TRACE(k.name);
    // Some kinds cannot be made by every user or on every system; those rounds are left out.
    if (!k.Possible()) continue;
    // Counts the rounds that are run, and gives each its own file name, so a record imported in an
    // earlier round cannot pass for this one's.
    ++n;
    const std::string name = "PRIVATE.A1" + std::to_string(n);
    const std::string file = inst.Path(name);
    kztest::WriteFile(file, "the operator's own");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    const std::string tic = "Hatch\r\nArea NODEDIFF\r\nFile " + file + "\r\nDesc Hatched\r\n";
    // make returns the folder in which the TIC really has to be written, which for a link need not
    // be the hatch path itself.
    const std::string in = k.make(hatch, inst.Path("HATCHELSE" + std::to_string(n)));
    kztest::WriteFile(in + "/H.TIC", tic);
    // Taken before the run and compared after it, to show that nothing in the refused folder was
    // added, moved or removed.
    const std::vector<std::string> before = kztest::TreeOf(in);

    RunResult r = Run({"TICS"});
    EXPECT_EQ(r.exitCode, 5) << r.output;
    EXPECT_NE(r.output.find("! " + hatch + " " + k.line), std::string::npos) << r.output;
    EXPECT_NE(Log().find("! " + hatch + " " + k.line), std::string::npos);
    EXPECT_EQ(kztest::TreeOf(in), before);
    EXPECT_EQ(kztest::ReadFile(file), "the operator's own");
    inst.Connect();
    TFileRecord rec{};
    int32_t pos = 0;
    EXPECT_FALSE(GetFileRecByAreaName(0, name.c_str(), &rec, &pos));

    // Renamed rather than deleted. On a link the rename acts on the link itself, so a plain folder
    // can then take its place.
    fs::rename(hatch, inst.Path("HATCHASIDE" + std::to_string(n)));
    fs::create_directory(hatch);
    // Set outright, because the umask could otherwise leave the new folder with other rights.
    ASSERT_EQ(::chmod(hatch.c_str(), 0755), 0);
    kztest::WriteFile(hatch + "/H.TIC", tic);
    r = Run({"TICS"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(GetFileRecByAreaName(0, name.c_str(), &rec, &pos)) << r.output;
    // A hatch that went through takes its source file away, whereas the refused run above had to
    // leave it in place.
    EXPECT_FALSE(fs::exists(file));
  }

  const std::string nodeBook = inst.Sys() + "/KZNODE.DAT";
  const std::string books = kztest::ReadFile(nodeBook);
  ASSERT_FALSE(books.empty());
  fs::create_directories(hatch);
  // The path climbs out of the inbound with "..", so the refusal has to rest on where the path
  // leads and not on how it begins.
  kztest::WriteFile(hatch + "/NB.TIC", "Hatch\r\nArea NODEDIFF\r\nFile " + TicIn() + "../../SYSTEM/KZNODE.DAT\r\n");
  RunResult r = Run({"TICS"});
  // A refused TIC is finished work, since it goes to the bad folder as NB.BSE. The run therefore
  // ends with 0 and not with 5.
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("! HATCH OF A FILE IN THE SYSTEM FOLDER REFUSED: "), std::string::npos) << r.output;
  EXPECT_EQ(kztest::ReadFile(nodeBook), books);
  EXPECT_TRUE(fs::exists(AddBackSlash(cfg.BadTicsPath.view()) + "NB.BSE"));
  inst.Connect();
  TFileRecord rec{};
  int32_t pos = 0;
  EXPECT_FALSE(GetFileRecByAreaName(0, "KZNODE.DAT", &rec, &pos));

  // This test puts no help file of its own in place, so the installation's real help text is read
  // and must describe code 5 and the hatch folder.
  r = Run({"--help"});
  EXPECT_NE(r.output.find("5 the TICs were left for a later run"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("the hatch directory (HATCH) is"), std::string::npos) << r.output;
}

// Hatches by runs of their own at one moment (the clock fixed), each TIC sent
// away before the next run as a mailer takes it: every run names its TIC anew,
// so none can overwrite or hide one that still waits at the downlink.
TEST_F(KzTic, HatchesOfSeparateRunsInOneMomentGetTicsOfTheirOwnNames) {
  Db({"nodes", "add", "2:250/9", "sysop=Nine", "tic-pwd=NINEPW"});
  Db({"--file", "echoes", "add", "NODEDIFF", "area=0", "net=FIDONET"});
  Db({"--file", "links", "add", "2:250/9", "NODEDIFF"});
  const std::string hatch = TicIn() + "HATCH/";
  const std::string out = AddBackSlash(cfg.TicsOutPath.view());
  std::vector<std::string> names;
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    const std::string file = inst.Path("HATCH" + std::to_string(run) + ".A12");
    kztest::WriteFile(file, "hatched body " + std::to_string(run));
    kztest::WriteFile(hatch + "H.TIC", "Hatch\r\nArea NODEDIFF\r\nFile " + file + "\r\nDesc Hatched\r\n");
    RunResult r = Run({"TICS"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto tics = TicNames(out);
    // The TIC of the round before has been removed, so exactly one may be here.
    ASSERT_EQ(tics.size(), 1u) << r.output;
    EXPECT_NE(kztest::ReadFile(out + tics[0]).find("File HATCH" + std::to_string(run) + ".A12"), std::string::npos);
    names.push_back(tics[0]);
    fs::remove(out + tics[0]);  // sent: only our own outbound was ever looked at
  }
  // The clock stands still and the outbound is emptied between runs, so neither could tell the
  // names apart. The rise from 366401 to 366403 has to come from what the name book keeps from run
  // to run.
  EXPECT_EQ(names, (std::vector<std::string>{"KZ366401.TIC", "KZ366402.TIC", "KZ366403.TIC"}));

  // A damaged book: no TIC is taken (it could not be sent on), the run ends
  // with 5 and says why; the book set aside, the hatch goes.
  const std::string book = inst.Sys() + "/TICNAMES.DAT";
  // The last line has no line end, as after a write that was cut off.
  kztest::WriteFile(book, "KZ TIC NAMES 1\nLAST 12");
  const std::string file = inst.Path("HATCH4.A12");
  kztest::WriteFile(file, "hatched body 4");
  kztest::WriteFile(hatch + "H.TIC", "Hatch\r\nArea NODEDIFF\r\nFile " + file + "\r\nDesc Hatched\r\n");
  RunResult r = Run({"TICS"});
  EXPECT_EQ(r.exitCode, 5) << r.output;
  EXPECT_NE(Log().find("! " + book + " is damaged (it ends in the middle of a line)"), std::string::npos) << Log();
  EXPECT_NE(Log().find("! The TICs are left for the next run"), std::string::npos) << Log();
  EXPECT_TRUE(fs::exists(hatch + "H.TIC"));
  // The source must be untouched: a hatch that cannot be sent on may not use up its file.
  EXPECT_EQ(kztest::ReadFile(file), "hatched body 4");
  EXPECT_TRUE(TicNames(out).empty());
  fs::rename(book, book + ".OLD");
  r = Run({"TICS"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // With the book set aside the numbering begins again from the clock, so the first name comes
  // back. The outbound is empty at this point, so it cannot collide there.
  EXPECT_EQ(TicNames(out), std::vector<std::string>{"KZ366401.TIC"});
  EXPECT_FALSE(fs::exists(hatch + "H.TIC"));
}

TEST_F(KzTic, NotifyPostsIntoTheGivenConferenceOrTheConfiguredOne) {
  Db({"nodes", "add", "2:250/9", "sysop=Nine", "notify-filefix=1"});
  Db({"--file", "echoes", "add", "NODEDIFF", "area=0", "net=FIDONET"});
  Db({"--file", "links", "add", "2:250/9", "NODEDIFF"});
  RunResult r = Run({"NOTIFY", "/CN", "12"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(inst.Messages(12).size(), 1u) << r.output;
  EXPECT_EQ(inst.Messages(1).size(), 0u);
  // "x" is no number, so ConfNum stays -1 and the report goes to the configured conference 1.
  // Conference 12 must still hold just the one message of the first run.
  r = Run({"NOTIFY", "/CN", "x"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(inst.Messages(12).size(), 1u);
  EXPECT_EQ(inst.Messages(1).size(), 1u) << r.output;
  // POST accepts /CN as well. Only the exit code and the title are checked here.
  r = Run({"POST", "/CN", "12"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("# KZTIC Delayed File Announcement Process"), std::string::npos);
}

TEST_F(KzTic, ShowListsTheEchoesOfANetworkWithTheirLinks) {
  Db({"nodes", "add", "2:250/9", "sysop=Nine"});
  Db({"nodes", "add", "2:250/10", "sysop=Ten"});
  Db({"--file", "echoes", "add", "NODEDIFF", "area=0", "net=FIDONET"});
  // A pass-through echo shows P in the CONF column instead of a number.
  Db({"--file", "echoes", "add", "AGNODES", "passthru=1", "net=FIDONET"});
  Db({"--file", "echoes", "add", "OTHERS", "area=0", "net=OTHERNET"});
  Db({"--file", "links", "add", "2:250/9", "NODEDIFF"});
  Db({"--file", "links", "add", "2:250/10", "NODEDIFF"});
  Db({"--file", "links", "add", "2:250/10", "AGNODES"});
  // The network is given in lower case and still matches. /Q changes nothing here, as the rows of
  // SHOW do not pass through the log.
  RunResult r = Run({"SHOW", "fidonet", "/L", "/Q"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  CheckGolden("show_fidonet_links.txt", r.output);
  r = Run({"SHOW"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // Follows the row format: the network is padded to 15 characters and the conference to 5, each
  // followed by one space. OTHERNET therefore has eight spaces after it, and the 0 has five.
  EXPECT_NE(r.output.find(" OTHERNET        0     OTHERS"), std::string::npos) << r.output;
}

}  // namespace

namespace {

TEST_F(KzTic, OrphanIsAddedAsPassThroughEchoThatKzdbtoolFinds) {
  const std::string pass = inst.Path("PASS");
  Configure([&](TKZConfig& c) {
    // No echo is set up in this test. With TicAutoAdd on, the run has to create NEWFILESECHO
    // itself and put its files below AutoAddPath.
    c.TicAutoAdd = 1;
    c.AutoAddPath = pass;
  });
  Db({"nodes", "add", "2:250/77", "sysop=Up Link", "tic-pwd=UPPW"});
  kztest::WriteFile(TicIn() + "NEWTOOL.ZIP", "new tool");
  kztest::WriteFile(TicIn() + "O.TIC",
                    "Area NEWFILESECHO\r\nFrom 2:250/77\r\nFile newtool.zip\r\nDesc A new tool\r\nPw UPPW\r\n");
  RunResult r = Run({"TICS"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // find ends with 0 only if the echo is in the database, so this shows that another program sees
  // what the run added.
  RunResult found = inst.DbTool({"--file", "echoes", "find", "NEWFILESECHO"});
  EXPECT_EQ(found.exitCode, 0) << found.output << r.output;
  // The folder name is the tag cut to eight and three characters: NEWFILESECHO gives NEWFILES and
  // ECH, and the last letter is dropped.
  const std::string dir = pass + "/NEWFILES.ECH/";
  EXPECT_EQ(kztest::ReadFile(dir + "NEWTOOL.ZIP"), "new tool") << r.output;
  // Each entry of the list holds the tag, the full path and the description, and the comparison
  // covers the whole file.
  EXPECT_EQ(kztest::ReadFile(pass + "/KZFILES.LST"), "NEWFILESECHO " + dir + "NEWTOOL.ZIP A new tool\r\n");
  EXPECT_FALSE(fs::exists(TicIn() + "O.TIC"));
}

TEST_F(KzTic, AllticsArchiveWithALinkAndAnUpwardMemberWritesOnlyPlainFilesIntoTheTicInbound) {
  Configure([](TKZConfig& c) { c.TicCheckAllTics = 1; });
  kztest::TempDir src("kzticzip");
  fs::create_directories(src.path() + "/d");
  kztest::WriteFile(src.path() + "/UP.TIC", "File up\r\n");
  kztest::WriteFile(src.path() + "/d/IN.TIC", "File in\r\n");
  ASSERT_EQ(::symlink("/etc/passwd", (src.path() + "/d/LINK.TIC").c_str()), 0);
  // zip runs inside the folder d, so the member ../UP.TIC keeps its upward path. With -y the link
  // is stored as a link and not as the file it points to.
  RunResult z = hosttest::RunProgram(
      {"/usr/bin/env", "-C", src.path() + "/d", "zip", "-q", "-y", TicIn() + "ALLTICS.ZIP", "IN.TIC", "LINK.TIC",
       "../UP.TIC"},
      {}, 30000);
  ASSERT_EQ(z.exitCode, 0) << z.output;
  // Lists the folder above the TIC inbound. A member unpacked along its upward path would turn up
  // there as a new name.
  const auto before = fs::directory_iterator(inst.Path("INBOUND"));
  std::vector<std::string> parentBefore;
  for (const auto& e : before) parentBefore.push_back(e.path().filename().string());

  RunResult r = Run({"TICS"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("! ALLTICS member dropped (no plain file): LINK.TIC"), std::string::npos) << r.output;
  // Not every member was taken: the archive is set aside, not unpacked again.
  const std::string bad = AddBackSlash(cfg.BadTicsPath.view());
  EXPECT_FALSE(fs::exists(TicIn() + "ALLTICS.ZIP"));
  EXPECT_TRUE(fs::exists(bad + "ALLTICS.ZIP")) << r.output;
  // Both plain members hold just a File line, so they are rejected as TICs and end as BAD. UP.BAD
  // also shows that the upward member was read under its bare name.
  EXPECT_TRUE(fs::exists(bad + "IN.BAD")) << r.output;
  EXPECT_TRUE(fs::exists(bad + "UP.BAD")) << r.output;
  std::error_code ec;
  // Looks at the entries themselves without following them, so a link left anywhere under the root
  // is found.
  for (const auto& e : fs::recursive_directory_iterator(inst.Root(), ec))
    EXPECT_FALSE(fs::is_symlink(e.symlink_status())) << e.path();
  std::vector<std::string> parentAfter;
  for (const auto& e : fs::directory_iterator(inst.Path("INBOUND"))) parentAfter.push_back(e.path().filename().string());
  // The two listings may come in different orders, so both are sorted before they are compared.
  std::sort(parentBefore.begin(), parentBefore.end());
  std::sort(parentAfter.begin(), parentAfter.end());
  EXPECT_EQ(parentAfter, parentBefore);
  EXPECT_FALSE(fs::exists(inst.Root() + "/UP.TIC"));
}

}  // namespace

namespace {

// kztic TICS killed (SIGKILL) at random points of its work 20 times, each time
// run again to its end: every file is imported once and reaches each downlink
// once, and nothing is left in the TIC inbound.
TEST_F(KzTic, ARunKilledAtRandomPointsImportsAndForwardsEachFileOnce) {
  Db({"nodes", "add", "2:250/77", "sysop=Up Link", "tic-pwd=UPPW"});
  Db({"nodes", "add", "2:250/8", "sysop=Eight", "tic-pwd=EIGHT"});
  Db({"nodes", "add", "2:250/9", "sysop=Nine", "tic-pwd=NINE"});
  Db({"--file", "echoes", "add", "NODEDIFF", "area=0", "net=FIDONET"});
  for (const char* n : {"2:250/8", "2:250/9"}) Db({"--file", "links", "add", n, "NODEDIFF"});
  // The seed comes from the clock unless KZ_KILL_SEED gives one. It is shown with every failure,
  // so the same choice of marks and delays can be made again, though the timing of the processes
  // may still differ.
  unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  if (const char* s = std::getenv("KZ_KILL_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  std::mt19937 rng(seed);
  SCOPED_TRACE("KZ_KILL_SEED=" + std::to_string(seed));
  // Lines the program prints at different stages of its work. Waiting for one of them spreads the
  // kills over the whole path from reading a TIC to writing those for the downlinks.
  const std::vector<std::string> marks = {"# TIC:", "- New File Record Added", "moved to", "- Total Down Links",
                                          " > KZ"};
  std::vector<std::string> files;
  int killed = 0;
  for (int round = 0; round < 20; ++round) {
    for (int k = 0; k < 3; ++k) {
      // Names and bodies differ in every round, 20 times 3 = 60 files in all, so no file is
      // rejected as a duplicate of another.
      const std::string name = "R" + std::to_string(round) + "F" + std::to_string(k) + ".ZIP";
      const std::string body = "body of " + name;
      files.push_back(name);
      kztest::WriteFile(TicIn() + name, body);
      kztest::WriteFile(TicIn() + "R" + std::to_string(round) + "F" + std::to_string(k) + ".TIC",
                        "Area NODEDIFF\r\nOrigin 2:250/77\r\nFrom 2:250/77\r\nFile " + name + "\r\nDesc " + name +
                            "\r\nCrc " + LongToHex(~CrcOfStr(32, body)) + "\r\nPw uppw\r\n");
    }
    std::vector<std::string> argv{"/usr/bin/env", "-C", inst.Root(), std::string(KZ_BIN_DIR) + "/kztic", "TICS"};
    auto env = inst.Env();
    env["TZ"] = "UTC0";
    hosttest::Child c(argv, env);
    ASSERT_TRUE(c.Started());
    // The result is not looked at: a run that ends or never prints the mark is killed or finished
    // all the same. Up to 3 ms more pass before the kill, so it need not fall right behind the
    // mark.
    c.WaitFor(marks[rng() % marks.size()], 20000);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    c.Kill();
    // A run that was already over when the kill came ends with 0 and is not counted.
    if (c.Finish(30000).exitCode != 0) ++killed;
    // Run to its end in the same round, so the next kill starts from a finished state and one
    // round cannot cover up for another.
    RunResult r = Run({"TICS", "/Q"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  // Without this the test could pass although the program had nearly always finished before the
  // kill.
  EXPECT_GT(killed, 10);

  inst.Connect();
  std::map<std::string, std::map<std::string, int>> sent;  // file -> downlink -> entries
  const std::string out = AddBackSlash(cfg.TicsOutPath.view());
  for (const TFatQueRec& f : FatEntries(inst.Sys() + "/KZOBFAT.DAT")) {
    const std::string both = f.Files.str();
    const std::string tic = both.substr(0, both.find(' '));
    // The part before the first space is the TIC, the rest is the file.
    ++sent[FileNameOf(both.substr(both.find(' ') + 1))][AddrToStr(f.Dest)];
    EXPECT_TRUE(fs::exists(tic)) << tic;
  }
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    TFileRecord rec{};
    int32_t pos = 0;
    EXPECT_TRUE(GetFileRecByAreaName(0, name.c_str(), &rec, &pos));
    // The maps are compared whole, so a downlink left out, one served twice and an address that
    // does not belong all fail.
    EXPECT_EQ(sent[name], (std::map<std::string, int>{{"2:250/8", 1}, {"2:250/9", 1}}));
    EXPECT_FALSE(fs::exists(TicIn() + name));
  }
  // The loop above has asked for every name, so an equal size means that no entry names a file the
  // test did not send.
  EXPECT_EQ(sent.size(), files.size());
  // Two downlinks for 60 files make 120 TICs. A larger number would mean that a killed run left a
  // TIC nobody queued.
  EXPECT_EQ(TicNames(out).size(), 2 * files.size());  // no TIC without its attach entry
  EXPECT_TRUE(TicNames(TicIn()).empty());
  std::error_code ec;
  // The journal folder need not exist: then ec is set and that counts as empty.
  EXPECT_TRUE(fs::is_empty(AddBackSlash(cfg.WorkPath.view()) + "TICJRNL", ec) || ec);
  // Here an error does not count as empty, so the folder must exist. A file in it would mean that
  // an interrupted TIC was taken for a bad one when it was run again.
  EXPECT_TRUE(fs::is_empty(AddBackSlash(cfg.BadTicsPath.view()), ec)) << Log();
  std::cout << "kztic killed in " << killed << " of 20 runs (seed " << seed << ")\n";
}

}  // namespace

namespace {

// kztic TICS with the root on a small disk (a tmpfs in a private mount
// namespace) that is full but K pages, then, space back, once more; and the
// same with a name book that cannot be written (a read-only bind mount, which
// holds for root too). A received TIC and a hatch for three downlinks: a run
// that left a TIC undone ends with 5 and names the error; after the second
// run each downlink has exactly one TIC per file, queued, each under a name
// of its own, each file announced once, and nothing left in the TIC inbound.
TEST_F(KzTic, AFullDiskOrAnUnwritableNameBookLeavesTicsThatTheNextRunMakesOnce) {
  Db({"nodes", "add", "2:250/77", "sysop=Up Link", "tic-pwd=UPPW"});
  const std::vector<std::string> downlinks = {"2:250/8", "2:250/9", "2:250/10"};
  Db({"--file", "echoes", "add", "NODEDIFF", "area=0", "net=FIDONET"});
  for (const std::string& n : downlinks) {
    Db({"nodes", "add", n, "sysop=Node " + n, "tic-pwd=PW"});
    Db({"--file", "links", "add", n, "NODEDIFF"});
  }
  TTicAnnounceRec rule{};
  rule.EchoTag = "*";
  rule.Network = "*";
  rule.Group = "A";
  // AutoPost stays off, so the announcements remain in a work file, where the end of the test can
  // count them.
  rule.Conference = 4;
  kztest::WriteFile(inst.Sys() + "/KZTICANN.DAT", std::string(reinterpret_cast<const char*>(&rule), sizeof rule));
  const std::string hatchDir = TicIn() + "HATCH/";
  fs::create_directories(hatchDir);
  ASSERT_EQ(::chmod(hatchDir.c_str(), 0755), 0);
  // An installation in use: its databases, queue, name book and dupe list
  // are there before the disk fills (a database made on a full disk waits
  // for its engine's retries).
  kztest::WriteFile(TicIn() + "W.A12", "warm body");
  kztest::WriteFile(TicIn() + "W.TIC", "Area NODEDIFF\r\nOrigin 2:250/77\r\nFrom 2:250/77\r\nFile W.A12\r\nDesc Warm\r\n"
                                     "Crc " + LongToHex(~CrcOfStr(32, "warm body")) + "\r\nPw UPPW\r\n");
  RunResult warm = Run({"TICS", "/Q"});
  ASSERT_EQ(warm.exitCode, 0) << Log();
  // These three TICs stay in the outbound and travel with each copy of the root, which is why the
  // count at the end adds them.
  ASSERT_EQ(TicNames(AddBackSlash(cfg.TicsOutPath.view())).size(), downlinks.size()) << Log();
  // Entries sent and deleted, not yet packed away: the third entry a row
  // queues needs a new page of the queue file.
  {
    std::string fat = kztest::ReadFile(inst.Sys() + "/KZOBFAT.DAT");
    TFatQueRec gone{};
    gone.Status = -1;
    // Five raw records with status -1 go behind the live ones, so the file is longer than its live
    // entries need.
    for (int i = 0; i < 5; ++i) fat.append(reinterpret_cast<const char*>(&gone), sizeof gone);
    kztest::WriteFile(inst.Sys() + "/KZOBFAT.DAT", fat);
  }

  // Runs inside the namespace: the root's tree on a tmpfs mounted over it,
  // the two runs, and the tree after each copied out. 77: no such namespace.
  const std::string script = R"(PATH=/usr/sbin:/usr/bin:/sbin:/bin
root=$1 out=$2 kztic=$3 mode=$4 k=$5
cp -a "$root/." "$out/stage/" || exit 90
mount -t tmpfs -o size=$(( $(du -sk "$root" | cut -f1) + 2048 ))k,mode=755 kztictest "$root" || exit 77
cp -a "$out/stage/." "$root/" || exit 91
rm -f "$root/KZTIC.LOG"
ln -s "$out/KZTIC.LOG" "$root/KZTIC.LOG"
book="$root/SYSTEM/TICNAMES.DAT"
if [ "$mode" = fill ]; then
  dd if=/dev/zero of="$root/FILL" bs=4096 2>/dev/null
  truncate -s -$(( k * $(getconf PAGESIZE) )) "$root/FILL" || exit 92
else
  [ -e "$book" ] || : > "$book"
  mount --bind "$book" "$book" && mount -o remount,bind,ro "$book" || exit 77
fi
(cd "$root" && "$kztic" TICS) > "$out/run1.out" 2>&1; echo $? > "$out/run1.rc"
mkdir "$out/mid" && cp -a "$root/." "$out/mid/" || exit 93
if [ "$mode" = fill ]; then rm -f "$root/FILL"; else umount "$book" || exit 94; fi
(cd "$root" && "$kztic" TICS) > "$out/run2.out" 2>&1; echo $? > "$out/run2.rc"
mkdir "$out/after" && cp -a "$root/." "$out/after/" || exit 95
)";
  // In fill mode the script fills the small disk to the last byte and then gives back k pages;
  // with 4096-byte pages, k = 3 leaves 12288 bytes. KZTIC.LOG is linked to a file outside that
  // disk, so the log can still be written when the disk is full. The tree is copied out after each
  // run, because the mount is gone once the script ends.
  kztest::TempDir scripts("kzticfull");
  kztest::WriteFile(scripts.path() + "/run.sh", script);

  struct Row {
    std::string mode;  // "fill": K pages free; "book": the name book read-only
    int k;
    std::string error;  // what run 1's failures name
  };
  std::vector<Row> rows;
  // Nine rows from no free page to eight, so the space runs out at different steps of the work.
  // With the book row there are ten.
  for (int k = 0; k <= 8; ++k) rows.push_back({"fill", k, "space"});
  rows.push_back({"book", 0, "book"});
  // True when a single error line, one starting with "! ", also carries the cause. The same
  // failure may be worded in two ways, so either wording counts.
  const auto namesError = [](const std::string& out, const std::string& kind) {
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
      if (l.rfind("! ", 0) == 0 &&
          (kind == "space" ? l.find("No space left on device") != std::string::npos ||
                                 l.find("There is not enough space on the disk.") != std::string::npos
                           : l.find("TICNAMES.DAT") != std::string::npos &&
                                 (l.find("write protected") != std::string::npos ||
                                  l.find("Read-only file system") != std::string::npos)))
        return true;
    return false;
  };
  const std::string root = inst.Root();
  // A path of the root in a copy of it.
  const auto in = [&](const std::string& copy, const std::string& path) {
    EXPECT_EQ(path.rfind(root + "/", 0), 0u) << path;
    return copy + path.substr(root.size());
  };
  // Each downlink's queued TIC of FILES in a copy of the root.
  const auto queued = [&](const std::string& copy, const std::vector<std::string>& files,
                          std::map<std::string, std::string>& tics) {
    std::map<std::string, int> count;
    tics.clear();
    for (const TFatQueRec& f : FatEntries(copy + "/SYSTEM/KZOBFAT.DAT")) {
      const std::string both = f.Files.str();
      const std::string file = FileNameOf(both.substr(both.find(' ') + 1));
      // Drops the entries of the warm-up and the blank ones. A blank Files gives npos + 1 = 0, so
      // its name is empty and matches no file.
      if (std::find(files.begin(), files.end(), file) == files.end()) continue;
      const std::string ticPath = in(copy, both.substr(0, both.find(' ')));
      const std::string key = AddrToStr(f.Dest) + " " + file;
      ++count[key];
      if (fs::exists(ticPath)) tics[key] = ticPath;
    }
    return count;
  };

  // Counted over all rows, since which K hits which step depends on the sizes of the files.
  int notWritten = 0, notQueued = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.mode + " K=" + std::to_string(row.k));
    kztest::TempDir out("kzticrow");
    fs::create_directories(out.path() + "/stage");
    // The host's data lies beside the root and not on the small disk, so its file records last
    // from row to row. The row number in the names keeps an earlier row's record from passing for
    // this one's.
    const std::string received = "R" + std::to_string(i) + ".A12", hatched = "H" + std::to_string(i) + ".A12";
    const std::string body = "received body " + std::to_string(i);
    kztest::WriteFile(TicIn() + received, body);
    kztest::WriteFile(TicIn() + "IN.TIC", "Area NODEDIFF\r\nOrigin 2:250/77\r\nFrom 2:250/77\r\nFile " + received +
                                              "\r\nDesc Received\r\nCrc " + LongToHex(~CrcOfStr(32, body)) +
                                              "\r\nPw UPPW\r\n");
    // The source of the hatch lies outside the root, so it takes no room on the disk that is
    // filled.
    const std::string src = out.path() + "/" + hatched;
    kztest::WriteFile(src, "hatched body " + std::to_string(i));
    kztest::WriteFile(hatchDir + "H.TIC", "Hatch\r\nArea NODEDIFF\r\nFile " + src + "\r\nDesc Hatched\r\n");

    auto env = inst.Env();
    env["KZ_FAKE_TIME"] = "2026-03-01T12:00:00Z";
    env["TZ"] = "UTC0";
    std::vector<std::string> argv{"/usr/bin/unshare"};
    // Mounting needs root's rights. Any other user gets them inside a user namespace through -r.
    if (::geteuid() != 0) argv.push_back("-r");
    argv.insert(argv.end(), {"-m", "/bin/sh", scripts.path() + "/run.sh", root, out.path(),
                             std::string(KZ_BIN_DIR) + "/kztic", row.mode, std::to_string(row.k)});
    const RunResult r = hosttest::RunProgram(argv, env, 120000);
    // 77 is the script's own sign that a mount was not allowed. A failure before the first run
    // wrote its exit code is also put down to the system and not to kztic.
    if (r.exitCode == 77 || (r.exitCode != 0 && !fs::exists(out.path() + "/run1.rc")))
      GTEST_SKIP() << "no private mount namespace with a tmpfs or a read-only bind mount here (unshare "
                   << (::geteuid() != 0 ? "-r " : "") << "-m): " << r.output;
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The TICs were never taken from the disk under the tmpfs.
    fs::remove(TicIn() + received);
    fs::remove(TicIn() + "IN.TIC");
    fs::remove(hatchDir + "H.TIC");

    const std::string out1 = kztest::ReadFile(out.path() + "/run1.out");
    const std::string out2 = kztest::ReadFile(out.path() + "/run2.out");
    const int rc1 = std::stoi(kztest::ReadFile(out.path() + "/run1.rc"));
    const int rc2 = std::stoi(kztest::ReadFile(out.path() + "/run2.rc"));
    std::map<std::string, std::string> tics;
    std::map<std::string, int> want;
    // Three downlinks and two files make six keys, each expected exactly once.
    for (const std::string& d : downlinks)
      for (const std::string& f : {received, hatched}) want[d + " " + f] = 1;

    // Run 1: all done and 0, or something left undone, 5 and the error named.
    const std::map<std::string, int> mid = queued(out.path() + "/mid", {received, hatched}, tics);
    // An entry alone is not enough: its TIC must also be on the disk, so both the counts and the
    // files have to be there.
    const bool complete = mid == want && tics.size() == want.size();
    std::cout << row.mode << " K=" << row.k << ": run 1 ended " << rc1 << " with " << tics.size() << " of "
              << want.size() << " TICs queued\n";
    // Unfinished forwarding must end with 5 and name its cause. If all six TICs are queued the run
    // may still end with 5, for work left elsewhere, but with no other nonzero code.
    if (!complete) {
      EXPECT_EQ(rc1, 5) << out1;
      EXPECT_TRUE(namesError(out1, row.error)) << out1;
    } else if (rc1 != 0) {
      EXPECT_EQ(rc1, 5) << out1;
    }
    // An error line must carry a real error code; 0 would mean that the code was lost before it
    // was logged.
    EXPECT_EQ(out1.find("ERROR (0)"), std::string::npos) << out1;
    if (out1.find("! NO TIC WRITTEN FOR") != std::string::npos) ++notWritten;
    if (out1.find(" NOT QUEUED FOR ") != std::string::npos) ++notQueued;
    // With a book that cannot be written the first run must end with 5 in any case, whatever it
    // managed to queue.
    if (row.mode == "book") {
      EXPECT_EQ(rc1, 5) << out1;
    }

    // Run 2: every downlink one queued TIC per file, each its own name.
    EXPECT_EQ(rc2, 0) << out2;
    const std::string after = out.path() + "/after";
    // The same keys once more, now from the tree after the second run. A TIC made in both runs
    // would count as 2, and one that was lost would have no key.
    EXPECT_EQ(queued(after, {received, hatched}, tics), want) << out1 << out2;
    EXPECT_EQ(tics.size(), want.size());
    std::set<std::string> names;
    for (const auto& [key, path] : tics) {
      names.insert(FileNameOf(path));
      // The TIC must name the same file as its entry. The line ends on both sides make sure that
      // the whole line matches and not a part of it.
      EXPECT_NE(kztest::ReadFile(path).find("\r\nFile " + key.substr(key.find(' ') + 1) + "\r\n"), std::string::npos)
          << key;
    }
    EXPECT_EQ(names.size(), tics.size());
    // Every TIC in the outbound is queued (the warm-up's three among them).
    EXPECT_EQ(TicNames(in(after, DelBackSlash(cfg.TicsOutPath.view()))).size(), tics.size() + downlinks.size())
        << "a TIC lies in the outbound unqueued";
    std::set<std::string> made;  // every name a TIC was made under, in both runs
    for (const std::string& o : {out1, out2}) {
      std::istringstream in(o);
      for (std::string l; std::getline(in, l);)
        if (l.rfind(" > KZ", 0) == 0 && l.find("(written by an earlier run)") == std::string::npos) {
          // insert gives false for a name that is already there, so one name used for two TICs
          // fails, even when the second was made by the other run.
          EXPECT_TRUE(made.insert(l.substr(3, 12)).second) << l;
        }
    }
    EXPECT_TRUE(TicNames(in(after, DelBackSlash(TicIn()))).empty());
    EXPECT_TRUE(TicNames(in(after, DelBackSlash(hatchDir))).empty());
    const std::string work = in(after, DelBackSlash(cfg.WorkPath.view()));
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(work + "/TICJRNL", ec) || ec);
    // The work file where announcements wait for POST. Its name carries the conference 4 and the
    // group A of the rule above.
    const std::string dfa = kztest::ReadFile(work + "/TIC4_A.DFA");
    for (const std::string& f : {received, hatched}) {
      size_t blocks = 0;
      // Counts the blocks of one file by going on from just behind each hit. Exactly one is
      // wanted: none would be a lost announcement, and two would mean that the second run
      // announced the file again.
      for (size_t at = dfa.find("FILE," + f + "\r\n"); at != std::string::npos; at = dfa.find("FILE," + f + "\r\n", at + 1))
        ++blocks;
      EXPECT_EQ(blocks, 1u) << f << "\n" << dfa;
      inst.Connect();
      TFileRecord rec{};
      int32_t pos = 0;
      EXPECT_TRUE(GetFileRecByAreaName(0, f.c_str(), &rec, &pos)) << f;
    }
  }
  // The rows reached the forwarding itself, not only TICs that could not
  // begin: a name that could not be kept, an entry that could not be queued.
  EXPECT_GT(notWritten, 0);
  EXPECT_GT(notQueued, 0);
}

}  // namespace
