// The line's test request: run on a copy, the live line record stays as it was.
#include "mailer/freqform.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/cfglib.h"
#include "common/kzfuncs.h"
#include "mailer/freqlib.h"
#include "mailer/linerec.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

// Builds one secured directory entry over PUB and runs the tester three times on the same live
// record, changing only the options: not secured, secured, then an unreadable speed. The closing
// checks compare the live record with the values set here, so a run that wrote through to it would
// show.
TEST(FreqTest, RunsOnACopyAndReturnsTheResponse) {
  kztest::TempDir root("kzfreqform");
  for (const char* d : {"SYSTEM", "WORK", "PUB"}) fs::create_directories(root / d);
  SetSystemDir(root / "SYSTEM/");
  kztest::WriteFile(root / "SYSTEM/FREQRESP.TPL", "To %rsysop at %raddr\r\n%result\r\n");
  kztest::WriteFile(root / "PUB/NODELIST.123", "nodelist");
  TFreqDirRec r{};
  r.FileSpec.assign(root / "PUB/*.*");
  r.FileArea = kFreqUseFileSpec;
  r.SecuredOnly = 1;
  kztest::WriteFile(root / ("SYSTEM/" + std::string(kFreqDirFile)), std::string(reinterpret_cast<const char*>(&r), sizeof r));

  ClearLineArray();
  // A reference into the line array, so the checks at the end read the very record that was handed
  // to Run.
  TNodeRec& live = LineRec(1);
  live.HostNode = 4;
  live.Cfg.WorkPath.assign(root / "WORK/");
  live.Cfg.AllowFileRequests = 1;
  live.Cfg.AllowWildcardRequests = 1;
  live.Cfg.FreqMinSpeed = 20000;
  live.RemoteAddrText = "1:2/3";
  // The live rate lies below the 20000 minimum and the default option speed of 24000 above it, so
  // a file can be found only if the run goes by the option.
  live.ConnectRate = 2400;
  live.VerboseLog = false;

  TFreqTestOptions opt = TFileRequestTest::Defaults();
  EXPECT_EQ(opt.Address, "99:1/1");
  EXPECT_EQ(opt.Speed, "24000");
  // Not secured: the entry is closed.
  TFreqTestResult res = TFileRequestTest::Run(live, opt, "NODELIST.*");
  EXPECT_FALSE(res.Found);
  EXPECT_EQ(res.Response, (std::vector<std::string>{"To Test Sysop Name at 99:1/1", "NODELIST.*             File Requested Not Found"}));
  opt.Secured = true;
  res = TFileRequestTest::Run(live, opt, "NODELIST.*");
  EXPECT_TRUE(res.Found);
  EXPECT_EQ(res.Files, std::vector<std::string>{root / "PUB/NODELIST.123"});
  ASSERT_EQ(res.Response.size(), 2u);
  // The request name fills 23 columns, then come the file's name and its size, 8 bytes for
  // "nodelist".
  EXPECT_EQ(res.Response[1], "NODELIST.*             NODELIST.123 8");
  EXPECT_FALSE(res.Log.empty());  // verbose for the run
  // A speed that is no number counts as 19200: below the minimum.
  opt.Speed = "fast";
  res = TFileRequestTest::Run(live, opt, "NODELIST.*");
  EXPECT_FALSE(res.Found);
  EXPECT_EQ(res.Response.back(), "Minimum Connect Rate of 20000 Required for File Requesting");

  EXPECT_EQ(live.RemoteAddrText, "1:2/3");
  EXPECT_EQ(live.ConnectRate, 2400);
  EXPECT_FALSE(live.VerboseLog);
  EXPECT_FALSE(live.RemoteListed);
  EXPECT_TRUE(fs::is_empty(root / "WORK")) << "the run left work files";
  ClearLineArray();
}

}  // namespace
