// KZECHO's processor subclasses: archivers, the file scanner hook, the abort
// item, the information panel.
#include "dataproc/dprocs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/archlib.h"
#include "common/execlib.h"
#include "databases/nbdb.h"
#include "dataproc/tests/dpfakes.h"

using namespace dptest;

namespace {

// Drives the processor's subclasses and helper functions directly, in the test's own process. Each
// test gets a temporary tree with its own SYSTEM and work directories, a processor with an open
// KZECHO.LOG, and a TRecView that records what would be displayed. Tests call one routine, then
// check its result against the log read back from disk or the fields of the view. The system and
// tool directories are set through free functions and outlive a test, so TearDown puts them back.
class ProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldSys_ = SystemDir();
    EnsureIsam();
    sys = dir.Sub("SYSTEM");
    SetSystemDir(sys);
    // Built after SetSystemDir, so nothing it asks of SystemDir() while being constructed can
    // reach the previous directory.
    dp = std::make_unique<TDataProcessor>(view, dir.Path());
    dp->WorkPath = dir.Sub("work");
    ASSERT_TRUE(dp->OpenLogFile());
  }
  void TearDown() override {
    dp.reset();
    SetSystemDir(oldSys_);
    SetToolDir("");
  }
  std::vector<std::string> Log() { return Lines(ReadFile(dir.Path() + "KZECHO.LOG")); }
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir.Path() + name;
    WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // Writes KZARCH.DAT as the raw bytes of one TArchiverRec, so the table has a single entry. Its
  // signature digits 504B0304 are the bytes the bundle in the exit code test starts with, which is
  // how that bundle finds this entry.
  void InstallArchiver(const std::string& decompress) {
    TArchiverRec r{};
    r.Description = "Test";
    r.Signature = "0,504B0304";
    r.DecompressCmd = decompress;
    r.CompressCmd = "zip -q -j %f %s";
    WriteFile(sys + "KZARCH.DAT", std::string(reinterpret_cast<const char*>(&r), sizeof r));
  }

  TempDir dir;
  std::string sys;
  TRecView view;
  std::unique_ptr<TDataProcessor> dp;

 private:
  std::string oldSys_;
};

TEST_F(ProcTest, UnknownBundleFormat) {
  const std::string bundle = dir.Path() + "0000FFFF.MO0";
  WriteFile(bundle, "not an archive at all");
  // No archiver table is installed, so no command can be chosen and the result is -1. The empty
  // spec argument appears in the log as *.*.
  EXPECT_EQ(DecompressArchive(*dp, bundle, "", false, dp->WorkPath), -1);
  const auto log = Log();
  EXPECT_TRUE(Contains(log, " ! Decompress Error (-1) Unknown Compression Format"));
  EXPECT_TRUE(Contains(log, " ! File    : " + bundle));
  EXPECT_TRUE(Contains(log, " ! Spec    : *.*"));
  EXPECT_TRUE(Contains(log, " ! Outpath : " + dp->WorkPath));
}

TEST_F(ProcTest, ArchiverExitCodeIsReportedAndTheBundleStays) {
  InstallArchiver(Script("fail3.sh", "echo broken archive\nexit 3\n") + " %f");
  const std::string bundle = dir.Path() + "0000FFFF.MO0";
  WriteFile(bundle, std::string("PK\x03\x04", 4) + "rest");
  // The script's exit code comes back unchanged, unlike -1 above, where no archiver was run.
  EXPECT_EQ(DecompressArchive(*dp, bundle, "", false, dp->WorkPath), 3);
  const auto log = Log();
  EXPECT_TRUE(Contains(log, " ! Decompress Error (3)"));
  EXPECT_TRUE(Exists(bundle));
  // Hidden: the command line is not logged; its output only because it failed.
  for (const auto& l : log) EXPECT_NE(l.rfind("+ ", 0), 0u) << l;

  // "View Archiver Window": the command line and the output line by line.
  dp->Menu.ViewArchiver = true;
  EXPECT_EQ(DecompressArchive(*dp, bundle, "", true, dp->WorkPath), 3);
  // The whole file is read again, lines of the first call included. The search for a "+ " line
  // still proves something, because the loop above showed that the first call wrote none.
  const auto shown = Log();
  bool commandLogged = false;
  for (const auto& l : shown) commandLogged |= l.rfind("+ ", 0) == 0 && l.find("fail3.sh") != std::string::npos;
  EXPECT_TRUE(commandLogged);
  EXPECT_TRUE(Contains(shown, "> broken archive"));
}

TEST_F(ProcTest, TossShowsUnsecuredNodes) {
  ASSERT_TRUE(dp->OpenRunDatabases());
  // OpenRunDatabases is called directly here, so the test sets the open state itself.
  dp->DatabasesOpen = true;
  {
    TNodeBookRec r{};
    r.Addr = TFtnAddr{1, 2, 3, 0};
    int32_t ref = 0;
    ASSERT_GT(dp->NodeBook()->AddNode(ref, r), 0);
  }
  TmyTossPacket t(*dp);
  TNodeBookRec rec{};
  // The book holds only node 3. A failed lookup still sends the address to the view, with the
  // suffix added.
  EXPECT_FALSE(t.FindNode("1:2/4", rec));
  EXPECT_EQ(view.address, "1:2/4 (UnSecured)");
  EXPECT_TRUE(t.FindNode("1:2/3", rec));
  EXPECT_EQ(view.address, "1:2/3");
  t.ShowBundle(dir.Path() + "0000FFFF.MO0");
  t.ShowPacket(dir.Path() + "ABCD.PKT");
  EXPECT_EQ(view.bundle, "0000FFFF.MO0");
  EXPECT_EQ(view.packet, "ABCD.PKT");
  t.Destroy();
  dp->CloseRunDatabases();
}

TEST_F(ProcTest, SkipDupesForOneRunOnly) {
  dp->Cfg.MaxDupes = 5000;
  dp->Cfg.DupeSwitches = 6;
  {
    TmyTossPacket t(*dp);
    const int32_t normal = t.MaxDupes;
    dp->Menu.SkipDupes = true;
    dp->ApplyTossSettings(t);
    EXPECT_EQ(t.MaxDupes, 0);
    EXPECT_EQ(t.DupeChecks, 0);
    t.Destroy();
    // The zeros must live in t alone: had the switch changed Cfg, the second tosser would get them
    // too instead of the normal limit.
    dp->Menu.SkipDupes = false;
    TmyTossPacket u(*dp);
    dp->ApplyTossSettings(u);
    EXPECT_EQ(u.MaxDupes, normal);
    u.Destroy();
  }
}

TEST_F(ProcTest, AbortDuringAnEchoScan) {
  TmyEchoScanner s(*dp, dp->Cfg);
  EXPECT_TRUE(s.CanContinue());
  dp->Menu.Abort = true;
  EXPECT_FALSE(s.CanContinue());
  const auto log = Log();
  EXPECT_TRUE(Contains(log, "*** CURRENT PROCESS CANCELLED ****"));
  EXPECT_TRUE(Contains(log, "! Echo Scanner Abort"));
  s.Destroy();
}

TEST_F(ProcTest, FileScannerCases) {
  const std::string tools = dir.Sub("tools");
  SetToolDir(DelBackSlash(tools));
  const std::string inbound = dir.Sub("ticin");
  const std::string received = inbound + "NODELIST.ZIP";
  const std::string marker = dir.Path() + "scanned.txt";
  // Puts back the received file and removes the marker. A case may delete the one and write the
  // other, and a leftover marker would look like a scan.
  auto reset = [&] {
    WriteFile(received, "data");
    ::unlink(marker.c_str());
  };
  const std::string tic = inbound + "ABCD0001.TIC";
  TmyTicProcessor p(*dp, dp->Cfg);
  p.Tic.Area = "NODELIST";
  p.Tic.File = received;

  // No scanner: accepted, nothing logged.
  reset();
  EXPECT_EQ(p.ScanReceivedFile(tic), 0);
  EXPECT_FALSE(Contains(Log(), "- File Scan: KZFSCAN.BAT"));

  // A scanner that deletes the file: the scan failed.
  WriteFile(tools + "KZFSCAN.BAT", "printf '%s\\n' \"$@\" > " + marker + "\nrm -f \"$3\"\n");
  reset();
  EXPECT_NE(p.ScanReceivedFile(tic), 0);
  // One argument per line: 0, the area tag, the full path and the bare name. The path is third,
  // which is why the script removes "$3".
  EXPECT_EQ(ReadFile(marker), "0\nNODELIST\n" + received + "\nNODELIST.ZIP\n");
  EXPECT_TRUE(Contains(Log(), "- File Scan: KZFSCAN.BAT"));
  EXPECT_TRUE(Contains(Log(), "! FAILED FILE SCAN"));

  // A hatch is not scanned.
  reset();
  p.Tic.Hatch = true;
  EXPECT_EQ(p.ScanReceivedFile(tic), 0);
  // The script writes the marker before anything else, so its absence proves that the script was
  // not started.
  EXPECT_FALSE(Exists(marker));
  p.Tic.Hatch = false;

  // An area tag from outside that is no bare name runs nothing.
  reset();
  p.Tic.Area = "../../etc";
  EXPECT_NE(p.ScanReceivedFile(tic), 0);
  EXPECT_FALSE(Exists(marker));
  EXPECT_TRUE(Exists(received));
  p.Tic.Area = "NODELIST";

  // A scanner that cannot run: the file is accepted.
  ::unlink((tools + "KZFSCAN.BAT").c_str());
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape. The file has the ELF magic and the execute bit but no valid header, so it is found and
  // then fails to run.
  WriteFile(tools + "KZFSCAN.EXE",
            "\x7f"
            "ELF not really");
  ::chmod((tools + "KZFSCAN.EXE").c_str(), 0755);
  reset();
  EXPECT_EQ(p.ScanReceivedFile(tic), 0);
  EXPECT_TRUE(Contains(Log(), "! Error calling File Scanner"));
  EXPECT_TRUE(Exists(received));
  p.Destroy();
}

}  // namespace
