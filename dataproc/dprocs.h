// dprocs: KZECHO's subclasses of the engine's processors. Their log lines go to
// the window's log (and let the window's events run, so that the operator's
// "Abort Processor" reaches a long run); their CanContinue answers the abort
// item; the tosser shows its bundle, packet, origin and progress in the
// information panel and looks nodes and echoes up in the run's databases; the
// archivers and the file scanner run through common/execlib.
#pragma once
#include <cstdint>
#include <string>

#include "common/execlib.h"
#include "common/qscanlib.h"
#include "engine/echoscan.h"
#include "engine/netdbupd.h"
#include "engine/netlib.h"
#include "engine/tic/qoticlib.h"
#include "engine/tossfix.h"
#include "ftn/routelib.h"

class TDataProcessor;

namespace dataproc {

// Window mode of an external program: captured into the log while "View
// &Archiver Window" is checked, hidden otherwise (its output is logged only
// when it fails).
int32_t ShowMode(const TDataProcessor& dp);

}  // namespace dataproc

class TmyExecProc : public TRunProcess {
 public:
  explicit TmyExecProc(TDataProcessor& dp) : dp_(dp) {}
  void WriteLog(const std::string& text) override;
  void WriteTrace(const std::string&) override {}
  // Captured output, logged line by line.
  void OutputChar(char ch) override;
  bool WaitPoll() override;
  // Logs a last unfinished output line.
  void FlushOutput();

 private:
  TDataProcessor& dp_;
  std::string line_;
};

// ExecCommand of the data processor: the command through a TmyExecProc.
int32_t ExecCommand(TDataProcessor& dp, const std::string& cmdLine, bool wait, bool useShell);
// DecompressArchive of the data processor; logs "- Decompressing"-style lines
// through the window's log and " ! Decompress Error" lines on failure.
int32_t DecompressArchive(TDataProcessor& dp, const std::string& fileName, const std::string& fileSpec, bool show,
                          const std::string& outPath);

class TmyTossPacket : public TTossFix {
 public:
  TmyTossPacket(TDataProcessor& dp);
  bool CanContinue() override;
  void WriteLog(const std::string& text) override;
  void ProgressStart(int32_t min, int32_t max) override;
  void ProgressStep(int32_t position) override;
  // The bar ends where the packet's reading ended: 100 once it was read to
  // its end (the last step comes before the packet's closing bytes).
  void ProgressDone(int32_t position) override;
  bool FindNode(const std::string& addrText, TNodeBookRec& rec) override;
  bool FindEcho(const std::string& tag, TMailEchoRec& rec) override;
  void ShowBundle(const std::string& fileName) override;
  void ShowPacket(const std::string& fileName) override;
  int32_t DecompressBundle(const std::string& fileName, const std::string& param,
                           const std::string& targetDir) override;
  // The tosser's quiet mode: packets are not logged one by one.
  bool Quiet = false;

 private:
  TDataProcessor& dp_;
};

class TmyEchoScanner : public TEchoScanner {
 public:
  TmyEchoScanner(TDataProcessor& dp, const TKZConfig& cfg) : TEchoScanner(0, cfg), dp_(dp) {}
  bool CanContinue() override;
  void WriteLog(const std::string& text) override;
  bool AskContinue(const std::string& text) override;
  bool RunPackCommand(const std::string& cmdLine) override;

 private:
  TDataProcessor& dp_;
};

class TmyNetScanner : public TNetScanner {
 public:
  TmyNetScanner(TDataProcessor& dp, const TKZConfig& cfg) : TNetScanner(0, cfg), dp_(dp) {}
  bool CanContinue() override;
  void WriteLog(const std::string& text) override;

 private:
  TDataProcessor& dp_;
};

class TmyTicProcessor : public TQOTicProcessor {
 public:
  TmyTicProcessor(TDataProcessor& dp, const TKZConfig& cfg) : TQOTicProcessor(0, cfg, TTicBuild::KzEcho), dp_(dp) {}
  bool CanContinue() override;
  void WriteLog(const std::string& text) override;
  // The file scanner hook on the TIC TicPath, whose received file Tic.File
  // names: nonzero when the scan failed (the file is refused).
  int32_t ScanReceivedFile(const std::string& ticPath) override;
  int32_t DecompressFile(const std::string& fileName, const std::string& fileSpec, const std::string& outPath) override;

 private:
  TDataProcessor& dp_;
};

namespace dataproc {

class TGuiNetworkUpdate : public TNetworkUpdate {
 public:
  TGuiNetworkUpdate(TDataProcessor& dp, const TKZConfig& cfg, const std::string& sysDir)
      : TNetworkUpdate(cfg, sysDir), dp_(dp) {}
  bool CanContinue() override;
  void WriteLog(const std::string& text) override;

 private:
  TDataProcessor& dp_;
};

}  // namespace dataproc

class TmyNetRouter : public TNetRouter {
 public:
  explicit TmyNetRouter(TDataProcessor& dp) : dp_(dp) {}
  void WriteLog(const std::string& text) override;

 private:
  TDataProcessor& dp_;
};

class TmyQueScanner : public TQueScanner {
 public:
  TmyQueScanner(TDataProcessor& dp, const std::string& sysDir, const TKZConfig& cfg)
      : TQueScanner(sysDir, cfg), dp_(dp) {}
  void WriteLog(const std::string& text) override;

 private:
  TDataProcessor& dp_;
};
