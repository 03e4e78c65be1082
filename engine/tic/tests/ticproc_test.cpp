// The TIC run against a host server in this process: acceptance and forwarding
// with attach entries and the dupe list, every rejection with its kill option,
// hatches, automatic echoes and the cases where a TIC names what it must not.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "common/base36.h"
#include "common/crclib.h"
#include "common/datelib.h"
#include "common/dupelib.h"
#include "common/fiolib.h"
#include "common/qofileio.h"
#include "databases/aliaslib.h"
#include "databases/elinkdb.h"
#include "databases/fechodb.h"
#include "databases/nbdb.h"
#include "engine/tic/tests/tichost.h"
#include "platform/clock.h"

using namespace tictest;
namespace fs = std::filesystem;

namespace {

const std::string kGolden = std::string(KZ_TEST_SOURCE_DIR) + "/golden/";

void CheckGolden(const std::string& name, const std::string& got) {
  const std::string path = kGolden + name;
  if (const char* u = std::getenv("KZ_UPDATE_GOLDEN"); u && *u == '1') kztest::WriteFile(path, got);
  EXPECT_EQ(got, kztest::ReadFile(path)) << name;
}

std::vector<std::string> Names(const std::string& dir, const std::string& ext = "") {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string n = e.path().filename().string();
    if (ext.empty() || (n.size() > ext.size() && n.substr(n.size() - ext.size()) == ext)) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<TFatQueRec> FatEntries(const std::string& sys) {
  std::vector<TFatQueRec> out;
  const std::string data = kztest::ReadFile(sys + "KZOBFAT.DAT");
  EXPECT_EQ(data.size() % sizeof(TFatQueRec), 0u);
  for (size_t i = 0; i + sizeof(TFatQueRec) <= data.size(); i += sizeof(TFatQueRec)) {
    TFatQueRec r{};
    std::memcpy(&r, data.data() + i, sizeof r);
    out.push_back(r);
  }
  return out;
}

class TicProc : public TicHost {
 protected:
  void SetUp() override {
    TicHost::SetUp();
    cfg.TicCheckDupes = 1;
    cfg.TicMaxDupes = 200;
    cfg.TicLine = 3;
    cfg.TicDefaultLevel = 5;
    cfg.AutoAddPath = root + "PASS";
  }
  void TearDown() override {
    plat::SetFakeTime(std::nullopt);
    tz_.reset();
    InitTimeZone();
    TicHost::TearDown();
  }
  void FixedClock() {
    plat::SetFakeTime(plat::ParseIsoTime("2026-03-01T12:00:00Z"));
    tz_ = std::make_unique<kztest::TzGuard>("UTC0");
    InitTimeZone();
  }
  std::unique_ptr<kztest::TzGuard> tz_;

  void Node(const std::string& addr, const std::string& ticPwd = "", uint16_t flags = 0, bool inactive = false,
            const std::string& exportPath = "", uint16_t filefixLevel = 0) {
    TNBBase db(Sys());
    ASSERT_TRUE(db.IsOpen);
    TNodeBookRec r{};
    r.Addr = StrToAddr(addr);
    r.Sysop = "Sysop " + addr;
    r.TicPwd = ticPwd;
    r.TicFlags = flags;
    r.FileInactive = inactive ? 1 : 0;
    r.ExportPath = exportPath;
    r.FilefixSec.Level = filefixLevel;
    int32_t ref = 0;
    ASSERT_GT(db.AddNode(ref, r), 0);
  }
  void Echo(const std::string& tag, uint16_t area, uint16_t level = 0, bool passthru = false) {
    TFileEchoBase db(Sys());
    ASSERT_TRUE(db.IsOpen);
    TFileEchoRec r{};
    r.Tag = tag;
    r.NetName = "FIDONET";
    r.Conference = area;
    r.Security.Level = level;
    r.PassThru = passthru ? 1 : 0;
    if (passthru) r.PassThruDir = root + "PASS";
    int32_t ref = 0;
    ASSERT_GT(db.AddEcho(ref, r), 0);
  }
  void Link(const std::string& addr, const std::string& tag) {
    TEchoLinkBase db(Sys() + "KZFLINK.DAT");
    ASSERT_TRUE(db.IsOpen);
    TEchoLinkRec r{};
    r.Node = StrToAddr(addr);
    r.Tag = tag;
    r.NetName = "FIDONET";
    ASSERT_GT(db.AddLink(r), 0);
  }
  // The sender 2:250/77 (TIC password "UPPW"), the echo NODEDIFF in host area 0.
  void StandardSetup() {
    Node("2:250/77", "UPPW", 0, false, "", 10);
    Echo("NODEDIFF", kArea);
  }
  std::string Tic(const std::string& file, const std::string& extra = "", const std::string& pw = "uppw") {
    return "Area NODEDIFF\r\nOrigin 2:250/77\r\nFrom 2:250/77\r\nFile " + file +
           "\r\nDesc Weekly nodediff\r\nCrc " + LongToHex(~CrcOfStr(32, "diff body")) + "\r\nCreated by TestTic\r\n" +
           extra + "Pw " + pw + "\r\n";
  }
  void Put(const std::string& name, const std::string& content) { kztest::WriteFile(TicIn() + name, content); }
  // A clean run of the TICs in place, counting each kind of write it makes
  // (the write-fault seam's kinds).
  std::map<std::string, int> CountedRun() {
    std::map<std::string, int> writes;
    TLogTic p(1, cfg);
    p.WriteFault = [&](const char* w) {
      ++writes[w];
      return 0;
    };
    EXPECT_TRUE(p.ProcessTicFiles()) << p.All();
    EXPECT_FALSE(p.WorkLeft) << p.All();
    p.Destroy();
    return writes;
  }
  // One announcement rule for every echo, group A, into conference Conf.
  void AnnounceRule(int32_t conf, bool autoPost) {
    TTicAnnounceRec rule{};
    rule.EchoTag = "*";
    rule.Network = "*";
    rule.Group = "A";
    rule.Conference = conf;
    rule.AutoPost = autoPost ? 1 : 0;
    kztest::WriteFile(Sys() + "KZTICANN.DAT", std::string(reinterpret_cast<const char*>(&rule), sizeof rule));
  }
  std::string Bad() const { return root + "BADTIC/"; }
  std::string Out() const { return root + "TICOUT/"; }
};

TEST_F(TicProc, AcceptedTicIsImportedForwardedQueuedAndRecordedOnce) {
  FixedClock();
  StandardSetup();
  Node("2:250/5", "FIVEPW", 0x0002);       // listed in SEENBY: no copy
  Node("2:250/6", "SIXPW", 0, true);       // file link inactive: no copy
  Node("2:250/8", "", 0x0010);             // no TIC password: a copy with an empty Pw line
  Node("2:250/9", "NINEPW", 0x0004 | 0x0400);
  for (const char* n : {"2:250/5", "2:250/6", "2:250/8", "2:250/9"}) Link(n, "NODEDIFF");
  Put("NODEDIFF.A12", "diff body");
  Put("IN1.TIC", Tic("nodediff.a12", "Seenby 2:250/5\r\nPath 2:250/77 1772366400 Sun Mar 01 12:00:00 2026 UTC\r\n"));

  auto p = Processor();
  EXPECT_TRUE(p->ProcessTicFiles()) << p->All();
  TFullFileRecord full{};
  ASSERT_TRUE(ReadRecord("NODEDIFF.A12", full));
  EXPECT_STREQ(full.File.Description, "Weekly nodediff");
  EXPECT_FALSE(fs::exists(TicIn() + "IN1.TIC"));
  EXPECT_TRUE(p->Logged("- Total Down Links: 2")) << p->All();
  EXPECT_TRUE(p->Logged(" ! Warning: No TIC password defined: 2:250/8, Sysop 2:250/8"));
  EXPECT_TRUE(p->Logged("- PWD    ********"));
  EXPECT_TRUE(p->Logged("- SYSOP  Sysop 2:250/77 PWD: ********"));

  const auto tics = Names(Out(), ".TIC");
  ASSERT_EQ(tics.size(), 2u);
  // "KZ" + four digits of the time + a base-36 counter.
  EXPECT_EQ(tics[0], "KZ366401.TIC");
  EXPECT_EQ(tics[1], "KZ366402.TIC");
  CheckGolden("forward_nopw.tic", kztest::ReadFile(Out() + tics[0]));
  CheckGolden("forward_pw.tic", kztest::ReadFile(Out() + tics[1]));
  struct stat st{};
  ASSERT_EQ(::stat((Out() + tics[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto fat = FatEntries(Sys());
  ASSERT_EQ(fat.size(), 2u);
  EXPECT_EQ(AddrToStr(fat[0].Dest), "2:250/8");
  EXPECT_EQ(+fat[0].Flags, 0x0010u);
  EXPECT_EQ(AddrToStr(fat[1].Dest), "2:250/9");
  EXPECT_EQ(+fat[1].Flags, 0x0404u);
  for (const auto& f : fat) {
    EXPECT_EQ(f.AppTag.str(), "TIC");
    EXPECT_EQ(+f.Line, 3);
    EXPECT_EQ(+f.Status, 0);
    EXPECT_EQ(+f.SentDate, 0u);
    EXPECT_NE(+f.EntryDate, 0u);
    EXPECT_GT(+f.Group, 0);
    EXPECT_EQ(+f.Group, +fat[0].Group);
  }
  EXPECT_EQ(fat[0].Files.str(), Out() + tics[0] + " " + HostFileAreaPath(kArea) + "NODEDIFF.A12");

  // The dupe value: file CRC + tag CRC + name CRC.
  SetDupeListSize(200);
  ASSERT_EQ(LoadDupeList(Sys() + "TICCRC.DUP"), 0);
  const uint32_t want = ~CrcOfStr(32, "diff body") + CrcOfStrUpper32("NODEDIFF") + CrcOfStrUpper32("NODEDIFF.A12");
  EXPECT_EQ(DupeListEntries(), std::vector<uint32_t>{want});
  FreeDupeList();
  p->Destroy();

  // The same file under the same tag again, with another description: a dupe.
  Put("NODEDIFF.A12", "diff body");
  Put("IN2.TIC", Tic("NODEDIFF.A12", "Desc Another text\r\n"));
  auto q = Processor();
  EXPECT_FALSE(q->ProcessTicFiles());
  EXPECT_TRUE(q->Logged("! DUPE CRC IN " + TicIn() + "NODEDIFF.A12")) << q->All();
  EXPECT_TRUE(fs::exists(Bad() + "IN2.BDF"));
  EXPECT_TRUE(fs::exists(TicIn() + "NODEDIFF.A12"));
  EXPECT_EQ(FatEntries(Sys()).size(), 2u);
  for (const auto* proc : {p.get(), q.get()})
    for (const char* secret : {"UPPW", "uppw", "NINEPW", "FIVEPW"}) EXPECT_FALSE(proc->Logged(secret)) << secret;
  q->Destroy();
}

// One fixture per reason, with its kill option off and on.
TEST_F(TicProc, RejectionsMoveOrDeleteAndLeaveTheDupeListAlone) {
  struct Case {
    const char* ext;
    std::string tic;
    std::function<void(TTicSettings&, bool)> kill;
    bool withFile;
  };
  const std::string file = "NODEDIFF.A12";
  auto k = [](uint8_t TTicSettings::*f) { return [f](TTicSettings& o, bool on) { o.*f = on; }; };
  const std::vector<Case> cases = {
      {"BAD", "File NODEDIFF.A12\r\nPw uppw\r\nFrom 2:250/77\r\n", [](TTicSettings&, bool) {}, true},
      {"BNF", Tic("GONE.A12"), k(&TTicSettings::KillBadTics), false},
      {"BDP", Tic(file, "Path 2:250/1 1 x\r\n"), k(&TTicSettings::KillDupeFiles), true},
      {"BPM", Tic(file, "", "wrong"), k(&TTicSettings::KillBadPasswords), true},
      {"BSE", "Area SECURED\r\nFrom 2:250/77\r\nFile NODEDIFF.A12\r\nPw uppw\r\n", k(&TTicSettings::KillBadTics), true},
      {"BTE", "Area NOAREA\r\nFrom 2:250/77\r\nFile NODEDIFF.A12\r\nPw uppw\r\n", k(&TTicSettings::KillBadTics), true},
      {"BOF", "Area UNKNOWN.ECHO\r\nFrom 2:250/77\r\nFile NODEDIFF.A12\r\nPw uppw\r\n", k(&TTicSettings::KillOrphans), true},
  };
  StandardSetup();
  Echo("SECURED", kArea, 50);
  Echo("NOAREA", 77);  // no such host file area: the import fails
  kztest::WriteFile(Sys() + "TICCRC.DUP", std::string(8, '\x01'));
  const std::string dupBefore = kztest::ReadFile(Sys() + "TICCRC.DUP");
  for (const Case& c : cases) {
    for (bool kill : {false, true}) {
      SCOPED_TRACE(std::string(c.ext) + (kill ? " kill" : " keep"));
      if (c.withFile) Put(file, "diff body");
      Put("R.TIC", c.tic);
      auto p = Processor();
      c.kill(p->Options, kill);
      EXPECT_FALSE(p->ProcessTicFiles());
      EXPECT_FALSE(fs::exists(TicIn() + "R.TIC"));
      // A TIC whose password failed has no proven sender: it is never killed.
      const bool deleted = kill && std::string(c.ext) != "BAD" && std::string(c.ext) != "BPM";
      EXPECT_EQ(fs::exists(Bad() + std::string("R.") + c.ext), !deleted) << p->All();
      EXPECT_EQ(p->Logged("! TIC AND FILE DELETED"), deleted) << p->All();
      if (c.withFile) {
        EXPECT_EQ(fs::exists(TicIn() + file), !deleted);
      }
      p->Destroy();
      fs::remove(Bad() + std::string("R.") + c.ext);
      fs::remove(TicIn() + file);
    }
  }
  EXPECT_EQ(kztest::ReadFile(Sys() + "TICCRC.DUP"), dupBefore);
  EXPECT_TRUE(FatEntries(Sys()).empty());
}

TEST_F(TicProc, BadTicsNeverReplaceEachOtherAndSenderWithoutPasswordTakesAnyPw) {
  Node("2:250/77", "", 0, false, "", 10);
  Echo("NODEDIFF", kArea);
  for (int i = 0; i < 2; ++i) {
    Put("R.TIC", "File X\r\n");
    auto p = Processor();
    EXPECT_FALSE(p->ProcessTicFiles());
    EXPECT_TRUE(p->Logged("! NO AREA TAG"));
    p->Destroy();
  }
  EXPECT_EQ(Names(Bad()), (std::vector<std::string>{"R.BAD", "R_1.BAD"}));
  Put("NODEDIFF.A12", "diff body");
  Put("OK.TIC", Tic("NODEDIFF.A12", "", "anything"));
  auto p = Processor();
  EXPECT_TRUE(p->ProcessTicFiles()) << p->All();
  EXPECT_TRUE(p->Logged("- No Down Links"));
  p->Destroy();
}

TEST_F(TicProc, ReceivedFileIsTakenFromTheTicInboundFirstWithoutRegardToCase) {
  StandardSetup();
  kztest::WriteFile(root + "INBOUND/nodediff.a12", "inbound copy");
  Put("NodeDiff.A12", "diff body");
  Put("IN.TIC", Tic("NODEDIFF.A12"));
  auto p = Processor();
  EXPECT_TRUE(p->ProcessTicFiles()) << p->All();
  EXPECT_TRUE(p->Logged("- FILE   " + TicIn() + "NodeDiff.A12"));
  EXPECT_EQ(kztest::ReadFile(root + "INBOUND/nodediff.a12"), "inbound copy");
  p->Destroy();
}

TEST_F(TicProc, BusyStorageKeepsTheTicForTheNextRun) {
  class Busy : public TLogTic {
   public:
    using TLogTic::TLogTic;
    int32_t ImportTicFile(const std::string&) override { return kTicImportBusy; }
  };
  StandardSetup();
  Node("2:250/9", "NINEPW");
  Link("2:250/9", "NODEDIFF");
  Put("NODEDIFF.A12", "diff body");
  Put("IN.TIC", Tic("NODEDIFF.A12"));
  Busy p(1, cfg);
  EXPECT_FALSE(p.ProcessTicFiles());
  EXPECT_TRUE(fs::exists(TicIn() + "IN.TIC"));
  EXPECT_TRUE(fs::exists(TicIn() + "NODEDIFF.A12"));
  EXPECT_TRUE(Names(Bad()).empty());
  EXPECT_TRUE(Names(Out()).empty());
  SetDupeListSize(200);
  if (LoadDupeList(Sys() + "TICCRC.DUP") == 0) {
    EXPECT_TRUE(DupeListEntries().empty());
  }
  FreeDupeList();
  p.Destroy();
}

TEST_F(TicProc, HatchComputesTheCrcAndOriginIsTheOwnAddressTowardEachDownlink) {
  TAliasRec aka{};
  aka.Addr.address = TFtnAddr{3, 633, 1, 0};
  aka.AkaNumber = 1;
  kztest::WriteFile(Sys() + "KZALIAS.DAT", std::string(reinterpret_cast<const char*>(&aka), sizeof aka));
  Echo("NODEDIFF", kArea);
  Node("2:250/9", "NINEPW");
  Node("3:633/5", "FIVEPW");
  Link("2:250/9", "NODEDIFF");
  Link("3:633/5", "NODEDIFF");
  const std::string src = tmp.path() + "/hatchsrc/weekly.a12";
  fs::create_directories(tmp.path() + "/hatchsrc");
  kztest::WriteFile(src, "hatched body");
  fs::create_directories(TicIn() + "HATCH");
  kztest::WriteFile(TicIn() + "HATCH/H.TIC", "Hatch\r\nArea NODEDIFF\r\nFile " + src + "\r\nDesc Hatched\r\n");
  auto p = Processor();
  EXPECT_TRUE(p->ProcessTicFiles()) << p->All();
  EXPECT_FALSE(p->Logged("- ORIGIN"));
  EXPECT_EQ(kztest::ReadFile(AreaDir() + "weekly.a12"), "hatched body");
  EXPECT_FALSE(fs::exists(TicIn() + "HATCH/H.TIC"));
  const auto tics = Names(Out(), ".TIC");
  ASSERT_EQ(tics.size(), 2u);
  const std::string crc = "Crc " + LongToHex(CrcOfFile32(AreaDir() + "weekly.a12"));
  std::vector<std::string> origins;
  for (const auto& t : tics) {
    const std::string text = kztest::ReadFile(Out() + t);
    EXPECT_NE(text.find(crc), std::string::npos) << text;
    origins.push_back(text.substr(text.find("Origin ")).substr(0, text.substr(text.find("Origin ")).find('\r')));
  }
  std::sort(origins.begin(), origins.end());
  EXPECT_EQ(origins, (std::vector<std::string>{"Origin 2:250/1", "Origin 3:633/1"}));
  p->Destroy();
}

TEST_F(TicProc, AlternativeExportDirectoryGetsTheTicAndACopyNamedInTheAttach) {
  StandardSetup();
  const std::string alt = root + "ALT/";
  fs::create_directories(alt);
  Node("2:250/9", "NINEPW", 0, false, alt);
  Node("2:250/10", "TENPW");
  Link("2:250/9", "NODEDIFF");
  Link("2:250/10", "NODEDIFF");
  // A name the counter would give first is taken already.
  FixedClock();
  kztest::WriteFile(Out() + "KZ366401.TIC", "earlier");
  Put("NODEDIFF.A12", "diff body");
  Put("IN.TIC", Tic("NODEDIFF.A12"));
  auto p = Processor();
  EXPECT_TRUE(p->ProcessTicFiles()) << p->All();
  EXPECT_EQ(kztest::ReadFile(Out() + "KZ366401.TIC"), "earlier");
  const auto altTics = Names(alt, ".TIC");
  ASSERT_EQ(altTics.size(), 1u);
  EXPECT_EQ(altTics[0], "KZ366401.TIC");
  EXPECT_EQ(kztest::ReadFile(alt + "NODEDIFF.A12"), "diff body");
  EXPECT_EQ(Names(Out(), ".TIC"), (std::vector<std::string>{"KZ366401.TIC", "KZ366402.TIC"}));
  const auto fat = FatEntries(Sys());
  ASSERT_EQ(fat.size(), 2u);
  EXPECT_EQ(fat[0].Files.str(), alt + "KZ366401.TIC " + alt + "NODEDIFF.A12");
  EXPECT_EQ(fat[1].Files.str(), Out() + "KZ366402.TIC " + HostFileAreaPath(kArea) + "NODEDIFF.A12");
  p->Destroy();
}

TEST_F(TicProc, OrphanBecomesAPassThroughEchoWhenAutoAddIsOn) {
  Node("2:250/77", "UPPW");
  cfg.TicAutoAdd = 1;
  Put("NEWFILE.ZIP", "zip body");
  Put("O.TIC", "Area VERYLONGTAGNAME\r\nFrom 2:250/77\r\nFile newfile.zip\r\nDesc New thing\r\nPw uppw\r\n");
  auto p = Processor();
  EXPECT_TRUE(p->ProcessTicFiles()) << p->All();
  EXPECT_TRUE(p->Logged("! WARNING: No File Network for Echo VERYLONGTAGNAME"));
  EXPECT_TRUE(p->Logged("# New File Echo \"VERYLONGTAGNAME\" Created "));
  const std::string dir = root + "PASS/VERYLONG.TAG/";
  EXPECT_EQ(kztest::ReadFile(dir + "NEWFILE.ZIP"), "zip body");
  EXPECT_FALSE(fs::exists(TicIn() + "O.TIC"));
  EXPECT_EQ(kztest::ReadFile(root + "PASS/KZFILES.LST"), "VERYLONGTAGNAME " + dir + "NEWFILE.ZIP New thing\r\n");
  TFileEchoRec e{};
  EXPECT_TRUE(p->FindFileEcho("verylongtagname", e));
  EXPECT_EQ(+e.Conference, 0xFFFF);
  EXPECT_EQ(e.PassThru, 1);
  EXPECT_EQ(e.NetName.str(), "UNKNOWN");
  EXPECT_EQ(+e.Security.Level, 5);
  p->Destroy();
}

// A tag the echo database refuses (a byte outside the FTN tag set) makes no
// echo, no directory and no journal, and says why.
TEST_F(TicProc, AnOrphanWhoseTagCannotBeStoredMakesNoEcho) {
  Node("2:250/77", "UPPW");
  cfg.TicAutoAdd = 1;
  Put("NEWFILE.ZIP", "zip body");
  Put("O.TIC", "Area CAF\xC9\r\nFrom 2:250/77\r\nFile newfile.zip\r\nDesc New thing\r\nPw uppw\r\n");
  auto p = Processor();
  p->ProcessTicFiles();
  EXPECT_TRUE(p->Logged("! ERROR. File Echo not created: echo tag")) << p->All();
  EXPECT_FALSE(p->Logged("ISAM ERROR")) << p->All();
  TFileEchoRec e{};
  EXPECT_FALSE(p->FindFileEcho("CAF\xC9", e));
  EXPECT_FALSE(fs::exists(root + "PASS/CAF\xC9"));
  EXPECT_EQ(kztest::ReadFile(TicIn() + "NEWFILE.ZIP"), "zip body");
  p->Destroy();
}

// An orphan TIC whose echo is made for it, its run killed at every step of
// the auto-add and then run again: whatever the step, the end is that of one
// whole run: the echo made once, the file stored once with one list line, the
// received file and the TIC gone, the dupe value saved, nothing forwarded or
// set aside, no journal left.
TEST_F(TicProc, AnAutoAddKilledAtEveryStepIsFinishedOnceByTheNextRun) {
  Node("2:250/77", "UPPW");
  Link("2:250/77", "NEWECHO");  // a link made before the echo: the auto-add forwards nothing
  cfg.TicAutoAdd = 1;
  ASSERT_TRUE(WriteConfigFile(Sys() + "KZCFG.STD", cfg));
  Put("NEWFILE.ZIP", "zip body");
  Put("O.TIC", "Area NEWECHO\r\nFrom 2:250/77\r\nFile newfile.zip\r\nDesc New thing\r\nPw uppw\r\n");
  kztest::TempDir pristine("ticaakp");
  fs::copy(root, pristine.path(), fs::copy_options::recursive);
  const auto restore = [&] {
    for (const auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
    fs::copy(pristine.path(), root, fs::copy_options::recursive);
  };
  const auto run = [&](int killAt) {
    return hosttest::RunProgram({std::string(KZ_BIN_DIR) + "/tic_helper_autoaddkill", root, std::to_string(killAt)},
                                {}, 60000);
  };
  // What a run leaves: every file below root but the databases' and the
  // journals' own, by contents; the echoes of the tag; the log's creations.
  const auto state = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string rel = e.path().string().substr(root.size());
      if (e.is_directory() || rel.rfind("SYSTEM/", 0) == 0) continue;
      files[rel] = kztest::ReadFile(e.path());
    }
    files["TICCRC.DUP"] = kztest::ReadFile(Sys() + "TICCRC.DUP");
    TFileEchoBase db(Sys());
    EXPECT_TRUE(db.IsOpen) << IsamError;
    int echoes = 0;
    EXPECT_TRUE(db.ForEach([&](int32_t, const TFileEchoRec& r) {
      echoes += r.Tag.view() == "NEWECHO";
      return true;
    }));
    files["echoes"] = std::to_string(echoes);
    return files;
  };
  const hosttest::RunResult whole = run(0);
  ASSERT_EQ(whole.exitCode, 0) << whole.output;
  const size_t at = whole.output.find("steps ");
  ASSERT_NE(at, std::string::npos) << whole.output;
  const int steps = std::stoi(whole.output.substr(at + 6));
  ASSERT_GE(steps, 8) << whole.output;
  EXPECT_NE(whole.output.find(" accepted"), std::string::npos) << whole.output;
  const auto want = state();
  EXPECT_EQ(want.at("echoes"), "1");
  EXPECT_EQ(want.at("PASS/NEWECHO/NEWFILE.ZIP"), "zip body");
  EXPECT_EQ(want.at("PASS/KZFILES.LST"), "NEWECHO " + root + "PASS/NEWECHO/NEWFILE.ZIP New thing\r\n");
  EXPECT_FALSE(want.at("TICCRC.DUP").empty());
  for (const auto& [name, bytes] : want)
    EXPECT_TRUE(name.rfind("TICIN/", 0) != 0 && name.rfind("BADTIC/", 0) != 0 && name.rfind("TICOUT/", 0) != 0 &&
                name.rfind("WORK/TICJRNL/", 0) != 0)
        << name;
  for (int k = 1; k <= steps; ++k) {
    SCOPED_TRACE("killed at step " + std::to_string(k));
    restore();
    const hosttest::RunResult killed = run(k);
    ASSERT_EQ(killed.exitCode, -1) << killed.output;
    const hosttest::RunResult again = run(0);
    EXPECT_EQ(again.exitCode, 0) << killed.output << again.output;
    EXPECT_EQ(state(), want) << killed.output << again.output;
  }
}

TEST_F(TicProc, NamesFromOutsideReachNothingElse) {
  Node("2:250/77", "UPPW");
  Echo("NODEDIFF", kArea);
  cfg.TicAutoAdd = 1;
  // A received TIC that claims to be a hatch of a file outside the installation.
  const std::string outside = tmp.path() + "/outside/secret.txt";
  fs::create_directories(tmp.path() + "/outside");
  kztest::WriteFile(outside, "do not take");
  Put("H.TIC", "Hatch\r\nArea NODEDIFF\r\nFrom 2:250/77\r\nFile " + outside + "\r\nPw uppw\r\n");
  {
    auto p = Processor();
    EXPECT_FALSE(p->ProcessTicFiles());
    EXPECT_TRUE(p->Logged("! HATCH keyword ignored in received TIC")) << p->All();
    EXPECT_TRUE(p->Logged("! MISSING ATTACHED FILE " + root + "INBOUND/secret.txt")) << p->All();
    EXPECT_TRUE(fs::exists(Bad() + "H.BNF"));
    p->Destroy();
  }
  EXPECT_EQ(kztest::ReadFile(outside), "do not take");

  // A symbolic link named as FILE is missing; "../x" is the bare name x.
  ASSERT_EQ(::symlink(outside.c_str(), (TicIn() + "LINK.TXT").c_str()), 0);
  Put("L.TIC", Tic("LINK.TXT"));
  Put("D.TIC", Tic("../outside/secret.txt"));
  Put("A.TIC", "Area ../../x\r\nFrom 2:250/77\r\nFile NODEDIFF.A12\r\nPw uppw\r\n");
  Put("NODEDIFF.A12", "diff body");
  auto p = Processor();
  p->Options.KillBadTics = 1;
  EXPECT_FALSE(p->ProcessTicFiles());
  EXPECT_TRUE(p->Logged("! MISSING ATTACHED FILE " + TicIn() + "LINK.TXT")) << p->All();
  EXPECT_TRUE(p->Logged("! ERROR. Area tag is no safe directory name")) << p->All();
  EXPECT_TRUE(fs::exists(Bad() + "A.BOF"));
  EXPECT_EQ(kztest::ReadFile(outside), "do not take");
  EXPECT_FALSE(fs::exists(root + "x"));
  EXPECT_FALSE(fs::exists(tmp.path() + "/x"));
  EXPECT_TRUE(fs::exists(TicIn() + "NODEDIFF.A12"));
  p->Destroy();
}

// An archive that cannot be taken whole (members that are no plain files, or
// one the archiver cannot unpack) is set aside once in the bad TIC directory,
// owner-readable only, and not tried again; an earlier one there stays.
TEST_F(TicProc, AllticsMembersAreTakenOnlyAsPlainFilesAndABadArchiveIsSetAsideOnce) {
  // The archiver's part is played here: what it leaves in the private directory.
  class Unpack : public TLogTic {
   public:
    using TLogTic::TLogTic;
    int32_t DecompressFile(const std::string& file, const std::string&, const std::string& out) override {
      Dirs.push_back(out);
      if (file.find("ALLTICS.ARJ") != std::string::npos) return 2;  // damaged
      kztest::WriteFile(out + "ONE.TIC", "File X\r\n");
      if (file.find("ALLTICS.BAD") != std::string::npos) {
        fs::create_directories(out + "sub");
        kztest::WriteFile(out + "sub/TWO.TIC", "x");
        (void)::symlink("/etc/passwd", (out + "LINK.TIC").c_str());
      }
      return 0;
    }
    std::vector<std::string> Dirs;
  };
  cfg.TicCheckAllTics = 1;
  Put("ALLTICS.ZIP", "archive");
  {
    Unpack p(1, cfg);
    p.ProcessTicFiles();
    EXPECT_FALSE(fs::exists(TicIn() + "ALLTICS.ZIP"));
    EXPECT_TRUE(fs::exists(Bad() + "ONE.BAD")) << p.All();
    ASSERT_EQ(p.Dirs.size(), 1u);
    EXPECT_FALSE(fs::exists(p.Dirs[0]));
    p.Destroy();
  }
  kztest::WriteFile(Bad() + "ALLTICS.ARJ", "set aside before");
  Put("ALLTICS.BAD", "archive");
  Put("ALLTICS.ARJ", "damaged archive");
  {
    Unpack p(1, cfg);
    p.ProcessTicFiles();
    EXPECT_TRUE(p.Logged("! ALLTICS member dropped (no plain file): LINK.TIC")) << p.All();
    EXPECT_TRUE(p.Logged("! ALLTICS member dropped (no plain file): sub"));
    EXPECT_FALSE(fs::exists(TicIn() + "LINK.TIC"));
    EXPECT_FALSE(fs::exists(TicIn() + "TWO.TIC"));
    for (const auto& [name, aside] : std::vector<std::pair<std::string, std::string>>{
             {"ALLTICS.BAD", "ALLTICS.BAD"}, {"ALLTICS.ARJ", "ALLTICS_1.ARJ"}}) {
      EXPECT_FALSE(fs::exists(TicIn() + name)) << name;
      EXPECT_TRUE(p.Logged("! " + TicIn() + name + " set aside as " + Bad() + aside)) << p.All();
      struct stat st {};
      ASSERT_EQ(::stat((Bad() + aside).c_str(), &st), 0) << aside;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << aside;
    }
    EXPECT_EQ(kztest::ReadFile(Bad() + "ALLTICS.ARJ"), "set aside before");
    p.Destroy();
  }
  // The next run finds nothing to unpack, and says nothing of it.
  Unpack again(1, cfg);
  again.ProcessTicFiles();
  EXPECT_TRUE(again.Dirs.empty());
  EXPECT_FALSE(again.Logged("ALLTICS")) << again.All();
  again.Destroy();
}

}  // namespace

namespace {

TEST_F(TicProc, ABurstThatUsedEveryCounterTakesTheNextDigits) {
  StandardSetup();
  Node("2:250/9", "NINEPW");
  Link("2:250/9", "NODEDIFF");
  FixedClock();
  for (int c = 1; c < 36 * 36; ++c) kztest::WriteFile(Out() + "KZ3664" + Base36Str2(uint16_t(c)) + ".TIC", "");
  for (const char* n : {"A", "B"}) {
    Put(std::string(n) + ".A12", "diff body");
    Put(std::string(n) + ".TIC", Tic(std::string(n) + ".A12"));
  }
  auto p = Processor();
  EXPECT_TRUE(p->ProcessTicFiles()) << p->All();
  EXPECT_EQ(kztest::ReadFile(Out() + "KZ3664ZZ.TIC"), "");
  EXPECT_NE(kztest::ReadFile(Out() + "KZ366501.TIC").find("File A.A12"), std::string::npos);
  EXPECT_NE(kztest::ReadFile(Out() + "KZ366502.TIC").find("File B.A12"), std::string::npos);
  p->Destroy();
}

}  // namespace

namespace {

TEST_F(TicProc, AReceivedTicWithoutCrcIsForwardedWithTheFilesCrcAndOneSenderLine) {
  StandardSetup();
  Node("2:250/9", "NINEPW");
  Link("2:250/9", "NODEDIFF");
  Put("NOCRC.A12", "no crc given");
  const uint32_t crc = CrcOfFile32(TicIn() + "NOCRC.A12");
  Put("N.TIC", "Area NODEDIFF\r\nOrigin 2:250/77\r\nFrom 2:250/77\r\nFile NOCRC.A12\r\nPw uppw\r\n");
  auto p = Processor();
  EXPECT_TRUE(p->ProcessTicFiles()) << p->All();
  const auto tics = Names(Out(), ".TIC");
  ASSERT_EQ(tics.size(), 1u);
  const std::string text = kztest::ReadFile(Out() + tics[0]);
  EXPECT_NE(text.find("\r\nCrc " + LongToHex(crc) + "\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nPath 2:250/77\r\nPath 2:250/1 "), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nSeenBy 2:250/77\r\nSeenBy 2:250/9\r\n"), std::string::npos) << text;
  p->Destroy();
}

}  // namespace

namespace {

// A SIZE line is checked when a TIC has one; a received TIC without CRC is
// still taken (peers send them), and the log says its file was not checked.
TEST_F(TicProc, SizeIsCheckedWhenGivenAndAFileWithoutCrcIsNamedUnchecked) {
  StandardSetup();
  const std::string body = "file body";
  const std::string crc = LongToHex(~CrcOfStr(32, body)), size = std::to_string(body.size());
  struct Case {
    std::string name, lines;  // the TIC's SIZE and CRC lines
    bool accepted;
    std::string log;  // a line the run must log about it ("" none)
  };
  const std::vector<Case> cases = {
      {"A1", "Size " + size + "\r\nCrc " + crc + "\r\n", true, ""},
      {"A2", "Size 5\r\nCrc " + crc + "\r\n", false, "! SIZE MISMATCH IN " + TicIn() + "A2.ZIP: TIC SIZE 5, FILE SIZE 9"},
      {"A3", "Size " + size + "\r\n", true, "! NO CRC IN TIC: " + TicIn() + "A3.ZIP CHECKED BY ITS SIZE ONLY"},
      {"A4", "Size 10\r\n", false, "! SIZE MISMATCH IN " + TicIn() + "A4.ZIP: TIC SIZE 10, FILE SIZE 9"},
      {"A5", "", true, "! NO CRC IN TIC: " + TicIn() + "A5.ZIP NOT CHECKED"},
      {"A6", "Size nine\r\nCrc " + crc + "\r\n", true, "! SIZE IN TIC IS NO NUMBER: ignored"},
  };
  for (const Case& c : cases) {
    Put(c.name + ".ZIP", body);
    Put(c.name + ".TIC", "Area NODEDIFF\r\nOrigin 2:250/77\r\nFrom 2:250/77\r\nFile " + c.name + ".ZIP\r\n" +
                             c.lines + "Desc " + c.name + "\r\nPw uppw\r\n");
  }
  auto p = Processor();
  p->Options.CheckDupes = 0;
  EXPECT_TRUE(p->ProcessTicFiles()) << p->All();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(AreaDir() + c.name + ".ZIP"), c.accepted) << p->All();
    EXPECT_EQ(fs::exists(Bad() + c.name + ".BNF"), !c.accepted);
    if (!c.log.empty()) {
      EXPECT_TRUE(p->Logged(c.log)) << p->All();
    }
  }
  EXPECT_FALSE(p->Logged("! NO CRC IN TIC: " + TicIn() + "A1.ZIP"));
  p->Destroy();
}

TEST_F(TicProc, AHatchIsMovedNeverDeletedEvenWithEveryKillOption) {
  fs::create_directories(TicIn() + "HATCH");
  kztest::WriteFile(TicIn() + "HATCH/GONE.TIC", "Hatch\r\nArea NODEDIFF\r\nFile " + tmp.path() + "/nothere.a12\r\n");
  kztest::WriteFile(TicIn() + "HATCH/ORPHAN.TIC", "Hatch\r\nArea NOSUCH\r\nFile " + TicIn() + "HATCH/ORPHAN.TIC\r\n");
  auto p = Processor();
  p->Options.KillBadTics = p->Options.KillOrphans = p->Options.KillDupeFiles = 1;
  p->Options.AutoAdd = 1;
  EXPECT_FALSE(p->ProcessTicFiles());
  EXPECT_FALSE(p->Logged("! TIC AND FILE DELETED")) << p->All();
  EXPECT_TRUE(p->Logged(" ! NO ECHO DEFINED FOR HATCH FILE ")) << p->All();
  EXPECT_FALSE(p->Logged(" ! AUTO ADD ENABLED"));
  EXPECT_TRUE(fs::exists(Bad() + "GONE.BNF"));
  EXPECT_TRUE(fs::exists(Bad() + "ORPHAN.BOF"));
  p->Destroy();
}

}  // namespace

namespace {

// Hostile TICs, all in one run with every kill option off or on: what is
// refused lands under its extension with its log line (or, killed, takes only
// its own file with it), no file outside a TIC's own is deleted or imported,
// and the good ones are imported and forwarded once.
class TicHostile : public TicProc {
 protected:
  struct Case {
    std::string tic, text, ext, log;
    bool killable;  // with the kill options on, the TIC is deleted
  };
  std::string Hostile(const std::string& area, const std::string& file, const std::string& extra = "",
                      const std::string& from = "2:250/77", const std::string& pw = "uppw",
                      const std::string& crc = "") {
    return "Area " + area + "\r\nOrigin 2:250/77\r\nFrom " + from + "\r\nFile " + file + "\r\nDesc hostile\r\n" +
           (crc.empty() ? std::string() : "Crc " + crc + "\r\n") + extra + "Pw " + pw + "\r\n";
  }
  std::string CrcOf(const std::string& body) { return LongToHex(~CrcOfStr(32, body)); }

  void Run(bool kill) {
    StandardSetup();
    Node("2:250/9", "NINEPW");
    Echo("PTECHO123", 0xFFFF, 0, true);
    Echo("PTECHO1234", 0xFFFF, 0, true);
    for (const char* tag : {"NODEDIFF", "PTECHO123", "PTECHO1234"}) Link("2:250/9", tag);
    cfg.TicAutoAdd = 1;
    // What belongs to others: a waiting packet, another node's TIC with its
    // file, an ALLTICS archive.
    kztest::WriteFile(root + "INBOUND/00000001.PKT", "packet of 2:250/5");
    Put("ALLTICS.ZIP", "tics of 2:250/6");
    Put("VICTIM.ZIP", "victim body");
    Put("Z_VICTIM.TIC", Hostile("NODEDIFF", "VICTIM.ZIP", "", "2:250/77", "uppw", CrcOf("victim body")));
    for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
             {"GOOD1.ZIP", "good one"}, {"LOOP.ZIP", "loop body"}, {"CRCFILE.ZIP", "not what the tic says"},
             {"PT9.ZIP", "pt9 body"}, {"PT10.ZIP", "pt10 body"}, {"GOOD2.ZIP", "good two"}, {"AUTO.ZIP", "auto"}})
      Put(name, body);
    const std::vector<Case> bad = {
        {"U_UNKNOWN.TIC", Hostile("NODEDIFF", "00000001.PKT", "Path 2:250/1 1 x\r\n", "2:250/99"), "BSE",
         "! UNKNOWN SENDER 2:250/99: no node book record", false},
        {"P_WRONGPW.TIC", Hostile("NODEDIFF", "GOOD1.ZIP", "", "2:250/77", "wrong", CrcOf("good one")), "BPM",
         "! PASSWORD MISMATCH", false},
        {"L_LOOP.TIC", Hostile("NODEDIFF", "LOOP.ZIP", "Path 2:250/1 1 x\r\n"), "BDP", "! DUPE PATH 2:250/1", true},
        {"K_PACKET.TIC", Hostile("NODEDIFF", "00000001.PKT"), "BNF",
         "! FILE names a TIC, an ALLTICS archive or mail: 00000001.PKT", true},
        {"T_OTHERTIC.TIC", Hostile("NODEDIFF", "z_victim.tic"), "BNF",
         "! FILE names a TIC, an ALLTICS archive or mail: z_victim.tic", true},
        {"A_ALLTICS.TIC", Hostile("NODEDIFF", "ALLTICS.ZIP"), "BNF",
         "! FILE names a TIC, an ALLTICS archive or mail: ALLTICS.ZIP", true},
        {"D_PATH.TIC", Hostile("NODEDIFF", "../INBOUND/00000001.PKT"), "BNF",
         "! FILE names a TIC, an ALLTICS archive or mail: 00000001.PKT", true},
        {"C_BADCRC.TIC", Hostile("NODEDIFF", "CRCFILE.ZIP", "", "2:250/77", "uppw", "12345678"), "BNF",
         "! CRC MISMATCH IN " + TicIn() + "CRCFILE.ZIP: TIC CRC 12345678, FILE CRC " + CrcOf("not what the tic says"),
         true},
    };
    for (const Case& c : bad) Put(c.tic, c.text);
    Put("N9_PT9.TIC", Hostile("PTECHO123", "PT9.ZIP", "", "2:250/77", "uppw", CrcOf("pt9 body")));
    Put("N10_PT10.TIC", Hostile("PTECHO1234", "PT10.ZIP"));
    Put("G_GOOD.TIC", Hostile("NODEDIFF", "GOOD2.ZIP", "", "2:250/77", "uppw", CrcOf("good two")));
    Put("O_AUTO.TIC", Hostile("NEWECHO12", "AUTO.ZIP"));

    auto p = Processor();
    p->Options.KillBadTics = p->Options.KillBadPasswords = p->Options.KillOrphans = p->Options.KillDupeFiles = kill;
    EXPECT_TRUE(p->ProcessTicFiles()) << p->All();
    for (const Case& c : bad) {
      SCOPED_TRACE(c.tic);
      const std::string moved = Bad() + c.tic.substr(0, c.tic.size() - 3) + c.ext;
      EXPECT_FALSE(fs::exists(TicIn() + c.tic));
      EXPECT_EQ(fs::exists(moved), !(kill && c.killable)) << p->All();
      EXPECT_TRUE(p->Logged(c.log)) << p->All();
    }
    // Nothing of others was taken.
    EXPECT_EQ(kztest::ReadFile(root + "INBOUND/00000001.PKT"), "packet of 2:250/5");
    EXPECT_EQ(kztest::ReadFile(TicIn() + "ALLTICS.ZIP"), "tics of 2:250/6");
    EXPECT_EQ(kztest::ReadFile(TicIn() + "GOOD1.ZIP"), "good one");
    EXPECT_EQ(kztest::ReadFile(TicIn() + "CRCFILE.ZIP"), "not what the tic says");
    // A killed loop takes its own file with it; kept, the file stays for it.
    EXPECT_EQ(fs::exists(TicIn() + "LOOP.ZIP"), !kill);
    TFullFileRecord full{};
    for (const char* name : {"00000001.PKT", "Z_VICTIM.TIC", "ALLTICS.ZIP", "CRCFILE.ZIP", "GOOD1.ZIP"})
      EXPECT_FALSE(ReadRecord(name, full)) << name;
    // The good ones, the victim TIC among them, imported and forwarded once.
    EXPECT_FALSE(fs::exists(TicIn() + "Z_VICTIM.TIC"));
    EXPECT_EQ(kztest::ReadFile(AreaDir() + "VICTIM.ZIP"), "victim body");
    EXPECT_EQ(kztest::ReadFile(AreaDir() + "GOOD2.ZIP"), "good two");
    EXPECT_TRUE(ReadRecord("VICTIM.ZIP", full));
    EXPECT_EQ(kztest::ReadFile(root + "PASS/PTECHO12.3/PT9.ZIP"), "pt9 body");
    EXPECT_EQ(kztest::ReadFile(root + "PASS/PTECHO12.34/PT10.ZIP"), "pt10 body");
    EXPECT_EQ(kztest::ReadFile(root + "PASS/NEWECHO1.2/AUTO.ZIP"), "auto");
    std::vector<std::string> forwarded;
    for (const TFatQueRec& f : FatEntries(Sys())) {
      EXPECT_EQ(AddrToStr(f.Dest), "2:250/9");
      forwarded.push_back(FileNameOf(f.Files.str().substr(f.Files.str().find(' ') + 1)));
    }
    std::sort(forwarded.begin(), forwarded.end());
    EXPECT_EQ(forwarded, (std::vector<std::string>{"GOOD2.ZIP", "PT10.ZIP", "PT9.ZIP", "VICTIM.ZIP"}));
    EXPECT_EQ(Names(Out(), ".TIC").size(), 4u);
    EXPECT_TRUE(Names(root + "WORK/TICJRNL").empty());
    p->Destroy();
  }
};

TEST_F(TicHostile, TicsWithEveryKillOptionOff) { Run(false); }
TEST_F(TicHostile, TicsWithEveryKillOptionOn) { Run(true); }

// A second run while one holds the installation's TIC lock says so and leaves
// every TIC where it is.
TEST_F(TicProc, ASecondRunWaitsForTheFirstThenSaysSo) {
  StandardSetup();
  Put("NODEDIFF.A12", "diff body");
  Put("IN.TIC", Tic("NODEDIFF.A12"));
  plat::File held;
  ASSERT_EQ(held.Open(Sys() + "KZTIC.LCK", plat::kAccessReadWrite, plat::kShareReadWrite,
                      plat::FileCreate::OpenAlways), 0u);
  ASSERT_EQ(held.Lock(0, 1), 0u);
  auto p = Processor();
  p->RunLockWaitSecs = 0;
  EXPECT_FALSE(p->ProcessTicFiles());
  EXPECT_TRUE(p->Logged("! Another TIC run is active in this installation: the TICs are left for the next run"))
      << p->All();
  EXPECT_TRUE(fs::exists(TicIn() + "IN.TIC"));
  p->Destroy();
  held.Close();
  auto q = Processor();
  EXPECT_TRUE(q->ProcessTicFiles()) << q->All();
  EXPECT_FALSE(fs::exists(TicIn() + "IN.TIC"));
  q->Destroy();
}

// A TIC over the size bound is set aside unread, never killed.
TEST_F(TicProc, AHugeTicIsSetAsideUnread) {
  StandardSetup();
  std::string huge = Tic("NODEDIFF.A12");
  while (huge.size() <= kTicMaxSize) huge += "Seenby 2:250/1234\r\n";
  Put("NODEDIFF.A12", "diff body");
  Put("HUGE.TIC", huge);
  auto p = Processor();
  p->Options.KillBadTics = 1;
  EXPECT_FALSE(p->ProcessTicFiles());
  EXPECT_TRUE(p->Logged("! TIC larger than 1048576 bytes: not read")) << p->All();
  EXPECT_TRUE(fs::exists(Bad() + "HUGE.BAD"));
  EXPECT_EQ(kztest::ReadFile(TicIn() + "NODEDIFF.A12"), "diff body");
  p->Destroy();
}

}  // namespace

namespace {

// A run that dies at a point of its work (the processor throws out of its log
// line there, leaving the files as a kill would) is finished by the next run:
// the file imported once, one TIC and one attach entry per downlink, one
// announcement block, the TIC and its journal gone.
TEST_F(TicProc, ARunThatDiesAfterTheImportIsFinishedOnceByTheNext) {
  struct Died {};
  class Dying : public TLogTic {
   public:
    Dying(const TKZConfig& cfg, std::string at, int nth) : TLogTic(1, cfg), at_(std::move(at)), nth_(nth) {}
    void WriteLog(const std::string& text) override {
      TLogTic::WriteLog(text);
      if (text.rfind(at_, 0) == 0 && --nth_ == 0) throw Died{};
    }

   private:
    std::string at_;
    int nth_;
  };
  const struct {
    const char* at;
    int nth;
  } points[] = {{"- NODEDIFF.A12 moved to", 1}, {"- Total Down Links", 1}, {" > KZ", 1}, {" > KZ", 2}};
  FixedClock();
  StandardSetup();
  for (const char* n : {"2:250/8", "2:250/9"}) {
    Node(n, "PW");
    Link(n, "NODEDIFF");
  }
  AnnounceRule(0, false);
  for (const auto& point : points) {
    SCOPED_TRACE(std::string(point.at) + " #" + std::to_string(point.nth));
    for (const std::string& dir : {Out(), Sys() + "KZOBFAT.DAT", Sys() + "TICCRC.DUP", root + "WORK/TIC0_A.DFA"})
      fs::remove_all(dir);
    fs::create_directories(Out());
    Put("NODEDIFF.A12", "diff body");
    Put("IN.TIC", Tic("NODEDIFF.A12"));
    {
      Dying p(cfg, point.at, point.nth);
      EXPECT_THROW(p.ProcessTicFiles(), Died) << p.All();
      p.Destroy();
    }
    EXPECT_EQ(Names(root + "WORK/TICJRNL"), std::vector<std::string>{"I.IN.TIC"});
    auto q = Processor();
    EXPECT_TRUE(q->ProcessTicFiles()) << q->All();
    EXPECT_TRUE(q->Logged("its file was stored by an earlier run; finishing it")) << q->All();
    EXPECT_FALSE(fs::exists(TicIn() + "IN.TIC"));
    EXPECT_FALSE(fs::exists(TicIn() + "NODEDIFF.A12"));
    EXPECT_TRUE(Names(root + "WORK/TICJRNL").empty());
    EXPECT_EQ(kztest::ReadFile(AreaDir() + "NODEDIFF.A12"), "diff body");
    const auto fat = FatEntries(Sys());
    ASSERT_EQ(fat.size(), 2u) << q->All();
    EXPECT_NE(AddrToStr(fat[0].Dest), AddrToStr(fat[1].Dest));
    const auto tics = Names(Out(), ".TIC");
    ASSERT_EQ(tics.size(), 2u);
    for (const TFatQueRec& f : fat) {
      const std::string ticPath = f.Files.str().substr(0, f.Files.str().find(' '));
      EXPECT_NE(kztest::ReadFile(ticPath).find("\r\nPw PW\r\n"), std::string::npos) << ticPath;
    }
    const std::string work = kztest::ReadFile(root + "WORK/TIC0_A.DFA");
    size_t blocks = 0;
    for (size_t at = work.find("STARTTIC"); at != std::string::npos; at = work.find("STARTTIC", at + 1)) ++blocks;
    EXPECT_EQ(blocks, 1u) << work;
    SetDupeListSize(200);
    ASSERT_EQ(LoadDupeList(Sys() + "TICCRC.DUP"), 0);
    EXPECT_EQ(DupeListEntries().size(), 1u);
    FreeDupeList();
    q->Destroy();
  }
}

// A run that dies once it queued the first downlink's attach, before its
// journal says so; the mailer then sends that downlink the file and its
// entry lists the TIC alone. The next run counts the entry as queued: no
// second entry (which would send the file again).
TEST_F(TicProc, AnAttachLeftListingItsTicAloneIsNotQueuedAgain) {
  struct Died {};
  class Dying : public TLogTic {
   public:
    explicit Dying(const TKZConfig& cfg) : TLogTic(1, cfg) {}
    void WriteLog(const std::string& text) override {
      TLogTic::WriteLog(text);
      if (text.rfind(" > KZ", 0) == 0 && ++seen_ == 2) throw Died{};
    }

   private:
    int seen_ = 0;
  };
  StandardSetup();
  for (const char* n : {"2:250/8", "2:250/9"}) {
    Node(n, "PW");
    Link(n, "NODEDIFF");
  }
  Put("NODEDIFF.A12", "diff body");
  Put("IN.TIC", Tic("NODEDIFF.A12"));
  {
    Dying p(cfg);
    EXPECT_THROW(p.ProcessTicFiles(), Died) << p.All();
    p.Destroy();
  }
  auto fat = FatEntries(Sys());
  ASSERT_EQ(fat.size(), 1u);
  const std::string first = AddrToStr(fat[0].Dest);
  const std::string files = fat[0].Files.str();
  const std::string ticPath = files.substr(0, files.find(' '));
  ASSERT_NE(ticPath, files) << "the entry lists the TIC and its file";
  // The journal as a kill right after the queueing leaves it.
  const std::string journal = root + "WORK/TICJRNL/I.IN.TIC";
  std::string text = kztest::ReadFile(journal);
  const size_t queued = text.find("QUEUED " + first + "\n");
  ASSERT_NE(queued, std::string::npos) << text;
  text.erase(queued, std::string("QUEUED " + first + "\n").size());
  kztest::WriteFile(journal, text);
  // The mailer sent the file; the TIC is still to go.
  fat[0].Files.assign(ticPath);
  kztest::WriteFile(Sys() + "KZOBFAT.DAT", std::string(reinterpret_cast<const char*>(fat.data()), sizeof fat[0]));

  auto q = Processor();
  EXPECT_TRUE(q->ProcessTicFiles()) << q->All();
  fat = FatEntries(Sys());
  ASSERT_EQ(fat.size(), 2u) << q->All();
  EXPECT_EQ(fat[0].Files.str(), ticPath);
  EXPECT_NE(AddrToStr(fat[1].Dest), first);
}

// A run killed while it wrote the stored copy: the host still holds that copy
// open when the next run comes (it has not yet noticed the dead connection).
// The next run waits for the copy to be released and finishes the TIC once;
// without a killed run behind it, a busy copy still leaves the TIC.
TEST_F(TicProc, ACopyStillHeldByAKilledRunIsWaitedForAndTheTicFinishedOnce) {
  struct Died {};
  // Holds the stored copy open from its first write on and dies while doing so.
  class DiesInTheCopy : public TLogTic {
   public:
    DiesInTheCopy(const TKZConfig& cfg, THostFile& held) : TLogTic(1, cfg), held_(held) {}
    void WriteLog(const std::string& text) override {
      TLogTic::WriteLog(text);
      if (text == "- New File Record Added" || text == "- Previous Record Replaced/Updated.") {
        ASSERT_TRUE(HostFileOpen(Tic.StorePath.str() + "NODEDIFF.A12", kGenericRead | kGenericWrite, 0, held_,
                                 kCreateAlways));
      }
      if (text.find("already in storage") != std::string::npos) throw Died{};
    }

   private:
    THostFile& held_;
  };
  // The host releases the dead run's copy once the next run waits for it.
  class Waits : public TLogTic {
   public:
    Waits(const TKZConfig& cfg, THostFile& held) : TLogTic(1, cfg), held_(held) {}
    void WriteLog(const std::string& text) override {
      TLogTic::WriteLog(text);
      if (text.find("is held by an interrupted run") != std::string::npos) {
        EXPECT_TRUE(HostFileClose(held_));
      }
    }

   private:
    THostFile& held_;
  };
  StandardSetup();
  for (const char* n : {"2:250/8", "2:250/9"}) {
    Node(n, "PW");
    Link(n, "NODEDIFF");
  }
  Put("NODEDIFF.A12", "diff body");
  Put("IN.TIC", Tic("NODEDIFF.A12"));
  THostFile held{};
  held.Handle = -1;
  {
    DiesInTheCopy p(cfg, held);
    EXPECT_THROW(p.ProcessTicFiles(), Died) << p.All();
    p.Destroy();
  }
  ASSERT_NE(+held.Handle, -1);
  EXPECT_EQ(Names(root + "WORK/TICJRNL"), std::vector<std::string>{"I.IN.TIC"});

  // Not released in time: the TIC and its file stay for a later run.
  {
    TLogTic p(1, cfg);
    p.StoreReleaseWaitSecs = 0;
    EXPECT_FALSE(p.ProcessTicFiles());
    EXPECT_TRUE(p.Logged("is held by an interrupted run")) << p.All();
    EXPECT_TRUE(p.Logged("! Storage busy, file kept for the next run")) << p.All();
    p.Destroy();
  }
  EXPECT_TRUE(fs::exists(TicIn() + "IN.TIC"));
  EXPECT_TRUE(fs::exists(TicIn() + "NODEDIFF.A12"));
  EXPECT_TRUE(FatEntries(Sys()).empty());

  // That run ended cleanly: its journal names no killed copy, so a busy copy
  // is left at once again. Die in the copy once more, and let the host let go.
  {
    TLogTic p(1, cfg);
    EXPECT_FALSE(p.ProcessTicFiles());
    EXPECT_FALSE(p.Logged("is held by an interrupted run")) << p.All();
    p.Destroy();
  }
  EXPECT_TRUE(HostFileClose(held));
  {
    DiesInTheCopy p(cfg, held);
    EXPECT_THROW(p.ProcessTicFiles(), Died) << p.All();
    p.Destroy();
  }
  Waits q(cfg, held);
  EXPECT_TRUE(q.ProcessTicFiles()) << q.All();
  EXPECT_TRUE(q.Logged("is held by an interrupted run")) << q.All();
  EXPECT_EQ(+held.Handle, -1);
  EXPECT_FALSE(fs::exists(TicIn() + "IN.TIC"));
  EXPECT_FALSE(fs::exists(TicIn() + "NODEDIFF.A12"));
  EXPECT_TRUE(Names(root + "WORK/TICJRNL").empty());
  EXPECT_EQ(kztest::ReadFile(AreaDir() + "NODEDIFF.A12"), "diff body");
  const auto fat = FatEntries(Sys());
  ASSERT_EQ(fat.size(), 2u) << q.All();
  EXPECT_NE(AddrToStr(fat[0].Dest), AddrToStr(fat[1].Dest));
  EXPECT_EQ(Names(Out(), ".TIC").size(), 2u);
  q.Destroy();
}

}  // namespace

namespace {

// A write that forwarding needs fails (a full disk, a name book that cannot be
// written): the run says which and with what error, keeps the TIC with what
// is left in its journal, and the next run makes only what is missing. For
// every write of a clean run failing alone, and for the disk staying full
// from some write on: in the end each downlink has one TIC per file (a
// received one and a hatch), queued once, under a name no other TIC had; each
// file is stored, announced once and its dupe value saved; nothing is left in
// the TIC inbound or the journal folder.
TEST_F(TicProc, AWriteThatFailsKeepsTheTicAndTheNextRunMakesOnlyWhatIsMissing) {
  FixedClock();
  StandardSetup();
  const std::vector<std::string> downlinks = {"2:250/8", "2:250/9", "2:250/10"};
  for (const std::string& n : downlinks) {
    Node(n, "PW");
    Link(n, "NODEDIFF");
  }
  // Announced at once: a block posted by a run that kept its TIC must not
  // be written (and posted) again by the next.
  AnnounceRule(kAnnounceConf, true);
  kztest::WriteFile(Sys() + "TANN.TPL", "New files\r\n%result\r\n");
  kztest::WriteFile(Sys() + "ANN.TPL", "%fname\r\n");
  kztest::WriteFile(Sys() + "FANN.TPL", "--- end\r\n");
  fs::create_directories(TicIn() + "HATCH");
  fs::create_directories(tmp.path() + "/hatchsrc");

  struct Case {
    std::string write;  // the kind of write that fails ("*": any)
    int from;           // its first failing call (1-based)
    int count;          // how many fail; 0: every one from there on (the disk stays full)
  };
  int round = 0;
  // Puts a received TIC and a hatch of round's own files in place; their names.
  const auto place = [&]() -> std::vector<std::string> {
    ++round;
    const std::string received = "R" + std::to_string(round) + ".A12";
    const std::string hatched = "H" + std::to_string(round) + ".A12";
    const std::string body = "received body " + std::to_string(round);
    Put(received, body);
    Put("IN.TIC", "Area NODEDIFF\r\nOrigin 2:250/77\r\nFrom 2:250/77\r\nFile " + received + "\r\nDesc Received\r\nCrc " +
                      LongToHex(~CrcOfStr(32, body)) + "\r\nPw uppw\r\n");
    const std::string src = tmp.path() + "/hatchsrc/" + hatched;
    kztest::WriteFile(src, "hatched body " + std::to_string(round));
    kztest::WriteFile(TicIn() + "HATCH/H.TIC", "Hatch\r\nArea NODEDIFF\r\nFile " + src + "\r\nDesc Hatched\r\n");
    for (const std::string& f : {Sys() + "KZOBFAT.DAT", Sys() + "TICCRC.DUP"}) fs::remove(f);
    for (const std::string& t : Names(Out(), ".TIC")) fs::remove(Out() + t);
    return {received, hatched};
  };

  place();
  std::map<std::string, int> writes = CountedRun();
  for (const char* kind : {"names", "tic", "queue", "journal", "announce", "dupe"})
    ASSERT_GT(writes[kind], 0) << kind;
  // Each write failing alone; the disk full from a write of a kind on; and
  // the disk full from any write on, for every write of the run.
  std::vector<Case> cases;
  int all = 0;
  for (const auto& [kind, n] : writes) {
    for (int i = 1; i <= n; ++i) cases.push_back({kind, i, 1});
    cases.push_back({kind, n / 2 + 1, 0});
    all += n;
  }
  for (int i = 1; i <= all; ++i) cases.push_back({"*", i, 0});

  int keptRuns = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write + " from call " + std::to_string(c.from) + (c.count == 0 ? " on" : " alone"));
    const std::vector<std::string> files = place();
    const size_t postedBefore = Messages(kAnnounceConf).size();
    std::vector<std::string> log;
    bool left = false;
    {
      TLogTic p(1, cfg);
      int calls = 0;
      p.WriteFault = [&](const char* w) {
        if (c.write != "*" && c.write != w) return 0;
        ++calls;
        return calls >= c.from && (c.count == 0 || calls < c.from + c.count) ? ENOSPC : 0;
      };
      p.ProcessTicFiles();
      left = p.WorkLeft;
      // What failed is named with its error, never as error 0.
      if (left) {
        EXPECT_TRUE(p.Logged("No space left on device") || p.Logged("There is not enough space on the disk."))
            << p.All();
      }
      EXPECT_FALSE(p.Logged("ERROR (0)") || p.Logged("ERROR 0 ")) << p.All();
      // A TIC that could not be named, written or queued is never given up.
      if (c.write == "names" || c.write == "tic" || c.write == "queue" || c.write == "announce" || c.write == "dupe") {
        EXPECT_TRUE(left) << p.All();
      }
      log = p.Log;
      p.Destroy();
    }
    if (left) ++keptRuns;
    {
      TLogTic q(1, cfg);
      // A TIC kept is finished (accepted) now.
      EXPECT_EQ(q.ProcessTicFiles(), left) << q.All();
      EXPECT_FALSE(q.WorkLeft) << q.All();
      // A run that left nothing has nothing for the next one.
      if (!left) {
        EXPECT_FALSE(q.Logged(" > KZ")) << q.All();
      }
      log.insert(log.end(), q.Log.begin(), q.Log.end());
      q.Destroy();
    }

    EXPECT_FALSE(fs::exists(TicIn() + "IN.TIC"));
    EXPECT_FALSE(fs::exists(TicIn() + "HATCH/H.TIC"));
    EXPECT_FALSE(fs::exists(TicIn() + files[0]));
    EXPECT_TRUE(Names(root + "WORK/TICJRNL").empty());
    // Each downlink: one entry per file, its TIC there; no TIC without its entry.
    std::map<std::string, int> sent;
    std::set<std::string> queuedTics;
    for (const TFatQueRec& f : FatEntries(Sys())) {
      const std::string both = f.Files.str();
      const std::string ticPath = both.substr(0, both.find(' '));
      const std::string file = FileNameOf(both.substr(both.find(' ') + 1));
      ++sent[AddrToStr(f.Dest) + " " + file];
      EXPECT_TRUE(queuedTics.insert(ticPath).second) << ticPath;
      const std::string text = kztest::ReadFile(ticPath);
      EXPECT_NE(text.find("\r\nFile " + file + "\r\n"), std::string::npos) << ticPath;
      EXPECT_NE(text.find(", " + AddrToStr(f.Dest) + "\r\n"), std::string::npos) << ticPath;
    }
    std::map<std::string, int> want;
    for (const std::string& d : downlinks)
      for (const std::string& f : files) want[d + " " + f] = 1;
    EXPECT_EQ(sent, want);
    EXPECT_EQ(Names(Out(), ".TIC").size(), queuedTics.size());
    // A name is made once: a TIC written again has a name of its own.
    std::set<std::string> made;
    for (const std::string& l : log)
      if (l.rfind(" > KZ", 0) == 0 && l.find("(written by an earlier run)") == std::string::npos) {
        EXPECT_TRUE(made.insert(l.substr(3, 12)).second) << l;
      }
    // Stored, announced once, recorded once.
    for (const std::string& f : files) {
      TFullFileRecord full{};
      EXPECT_TRUE(ReadRecord(f, full)) << f;
    }
    std::string posted;
    const auto msgs = Messages(kAnnounceConf);
    for (size_t m = postedBefore; m < msgs.size(); ++m) posted += msgs[m].text;
    for (const std::string& f : files) {
      size_t times = 0;
      for (size_t at = posted.find(f); at != std::string::npos; at = posted.find(f, at + 1)) ++times;
      EXPECT_EQ(times, 1u) << f << "\n" << posted;
    }
    SetDupeListSize(200);
    ASSERT_EQ(LoadDupeList(Sys() + "TICCRC.DUP"), 0);
    EXPECT_EQ(DupeListEntries().size(), 2u);
    FreeDupeList();
  }
  EXPECT_GT(keptRuns, int(cases.size()) / 2);
}

}  // namespace

namespace {

// An orphan whose echo is made for it while a write fails (each journal write
// alone, the dupe list): the TIC is kept, never set aside or killed as an
// orphan (every kill option on), and the next run makes the echo once, stores
// the file once with one list line, and leaves nothing behind.
TEST_F(TicProc, AnAutoAddWhoseWriteFailsIsKeptAndFinishedOnceByTheNextRun) {
  Node("2:250/77", "UPPW");
  cfg.TicAutoAdd = 1;
  cfg.TicKillOrphans = 1;
  cfg.TicKillBadTics = 1;
  int round = 0;
  std::string tag;
  const auto place = [&] {
    tag = "NEWECHO" + std::to_string(++round);
    Put("NEWFILE.ZIP", "zip body " + tag);
    Put("O.TIC", "Area " + tag + "\r\nFrom 2:250/77\r\nFile newfile.zip\r\nDesc New thing\r\nPw uppw\r\n");
  };
  place();
  std::map<std::string, int> writes = CountedRun();
  ASSERT_GE(writes["journal"], 5);
  ASSERT_EQ(writes["dupe"], 1);
  std::vector<std::pair<std::string, int>> cases;
  for (const auto& [kind, n] : writes)
    for (int i = 1; i <= n; ++i) cases.emplace_back(kind, i);
  const auto dupes = [&] {
    SetDupeListSize(200);
    EXPECT_EQ(LoadDupeList(Sys() + "TICCRC.DUP"), 0);
    const size_t n = DupeListEntries().size();
    FreeDupeList();
    return n;
  };
  for (const auto& [kind, nth] : cases) {
    SCOPED_TRACE(kind + " call " + std::to_string(nth));
    place();
    const size_t dupesBefore = dupes();
    {
      TLogTic p(1, cfg);
      int calls = 0;
      p.WriteFault = [&, kind = kind, nth = nth](const char* w) { return kind == w && ++calls == nth ? ENOSPC : 0; };
      p.ProcessTicFiles();
      EXPECT_FALSE(p.Logged("BOF") || p.Logged("DELETED")) << p.All();
      if (p.WorkLeft) {
        EXPECT_TRUE(p.Logged("No space left on device")) << p.All();
        EXPECT_TRUE(fs::exists(TicIn() + "O.TIC"));
      }
      p.Destroy();
    }
    {
      TLogTic q(1, cfg);
      q.ProcessTicFiles();
      EXPECT_FALSE(q.WorkLeft) << q.All();
      q.Destroy();
    }
    const std::string dir = root + "PASS/" + TagDirName(tag, false) + "/";
    EXPECT_EQ(kztest::ReadFile(dir + "NEWFILE.ZIP"), "zip body " + tag);
    EXPECT_FALSE(fs::exists(TicIn() + "O.TIC"));
    EXPECT_FALSE(fs::exists(TicIn() + "NEWFILE.ZIP"));
    EXPECT_TRUE(Names(Bad()).empty());
    EXPECT_TRUE(Names(root + "WORK/TICJRNL").empty());
    const std::string list = kztest::ReadFile(root + "PASS/KZFILES.LST");
    size_t lines = 0;
    for (size_t at = list.find(tag + " "); at != std::string::npos; at = list.find(tag + " ", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << list;
    TFileEchoBase db(Sys());
    int echoes = 0;
    EXPECT_TRUE(db.ForEach([&](int32_t, const TFileEchoRec& r) {
      echoes += r.Tag.view() == tag;
      return true;
    }));
    EXPECT_EQ(echoes, 1);
    EXPECT_EQ(dupes(), dupesBefore + 1);
  }
}

}  // namespace
