// Requests answered from a host file area, against a host server in this
// process: the file found in the area, a copy made first, an off-line file and
// a file password.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/kzfuncs.h"
#include "common/qoapi.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostclient/qosrvsite.h"
#include "hostserver/tests/hosttest.h"
#include "mailer/freqlib.h"
#include "platform/lasterror.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kArea = 3;

struct Sink : ILineSink {
  void Status(const std::string& text, int32_t) override { Lines.push_back(text); }
  void Error(const std::string& text) override { Lines.push_back(text); }
  std::string All() const {
    std::string s;
    for (const auto& l : Lines) s += l + "\n";
    return s;
  }
  std::vector<std::string> Lines;
};

class FreqHost : public ::testing::Test {
 protected:
  void SetUp() override {
    hosttest::SetRegistryText("SystemPassword", "tarn-secret");
    std::string seed = hosttest::StandardSeed(srv.dir, qopw::HashPassword14(std::string("oldpass")));
    seed.insert(seed.rfind('}'), R"(,
  "file_groups": [{"number": 0, "name": "Files"}],
  "file_areas": [{"number": 3, "name": "Public", "dir": "areas/pub", "group": 0}]
)");
    hosttest::WriteFile(srv.dir + "/seed.json", seed);
    ASSERT_EQ(srv.Start(), "");
    fs::create_directories(AreaDir());
    setenv("BrakkenServer", srv.opt.name.c_str(), 1);
    setenv("BrakkenServerIP", "127.0.0.1", 1);
    setenv("KZ_DISCOVERY_PORT", std::to_string(srv.server->DiscoveryPort()).c_str(), 1);
    ASSERT_TRUE(HostLogin("")) << std::hex << plat::GetLastError();

    for (const char* d : {"SYSTEM", "WORK"}) fs::create_directories(tmp / d);
    oldSys_ = SystemDir();
    SetSystemDir(tmp / "SYSTEM/");
    TFreqDirRec r{};
    r.FileArea = kArea;
    kztest::WriteFile(tmp / ("SYSTEM/" + std::string(kFreqDirFile)), std::string(reinterpret_cast<const char*>(&r), sizeof r));
    kztest::WriteFile(tmp / ("SYSTEM/" + std::string(kFreqTemplateFile)), "%result\r\n");
    line.Cfg.WorkPath.assign(tmp / "WORK/");
    line.Cfg.AllowFileRequests = 1;
    line.Sink = &sink;
    line.RemoteAddrText = "2:240/5";
    line.RemoteAddr = StrToAddr("2:240/5");
    line.ConnectRate = 33600;
    line.HostNode = 1;

    AddFile("OPEN.ZIP", "open file", [](TFileRecord&) {});
    AddFile("COPY.ZIP", "copied file", [](TFileRecord& f) { f.CopyBeforeSend = 1; });
    AddFile("OFF.ZIP", "offline file", [](TFileRecord& f) { f.Offline = 1; });
    AddFile("PASS.ZIP", "secret file", [](TFileRecord& f) { std::strcpy(f.Password, "FilePass"); });
  }
  void TearDown() override {
    SetSystemDir(oldSys_);
    if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
    QosrvDisconnect();
    SetBrakkenThreadContext(nullptr);
  }

  std::string AreaDir() const { return srv.dir + "/data/files/areas/pub/"; }
  template <typename F>
  void AddFile(const std::string& name, const std::string& content, F&& adjust) {
    kztest::WriteFile(AreaDir() + name, content);
    TFullFileRecord full{};
    full.File.Area = kArea;
    std::snprintf(full.File.FileName, sizeof full.File.FileName, "%s", name.c_str());
    full.File.Size = static_cast<int32_t>(content.size());
    adjust(full.File);
    ASSERT_EQ(AddFileRec(&full), 1) << std::hex << plat::GetLastError();
  }
  // One request line; the files found and the response line.
  std::vector<std::string> Request(const std::string& lineText, std::string& response) {
    const std::string req = tmp / "WORK/REQ.REQ";
    kztest::WriteFile(req, lineText + "\r\n");
    TStrList* list = nullptr;
    std::string resp;
    ProcessFileRequest(line, req, list, resp);
    std::vector<std::string> files;
    for (const TStrNode* n = list != nullptr ? list->Head : nullptr; n != nullptr; n = n->Next)
      files.push_back(n->KeyStr());
    DisposeStrList(list);
    response = kztest::ReadFile(resp);
    return files;
  }
  bool Logged(const std::string& text) const { return sink.All().find(text) != std::string::npos; }

  hosttest::LocalServer srv;
  kztest::TempDir tmp{"freqhost"};
  TSessionLine line;
  Sink sink;
  std::string oldSys_;
};

// A host area file past 2 GiB (sparse) is more than the request's sizes and
// limits count: refused with its line and its word in the response, whatever
// size its record gives; one at 2 GiB less a byte is found.
TEST_F(FreqHost, AreaFilesPast2GiBAreRefusedWithTheirLine) {
  AddFile("HUGE.ZIP", "PK", [](TFileRecord&) {});
  AddFile("EDGE.ZIP", "PK", [](TFileRecord&) {});
  fs::resize_file(AreaDir() + "HUGE.ZIP", uintmax_t(INT32_MAX) + 1);
  fs::resize_file(AreaDir() + "EDGE.ZIP", uintmax_t(INT32_MAX));
  std::string resp;
  EXPECT_TRUE(Request("HUGE.ZIP", resp).empty());
  EXPECT_EQ(resp, "HUGE.ZIP               Too Large to Request/File Requested Not Found\r\n");
  EXPECT_TRUE(Logged("File Too Large to Request: HUGE.ZIP (2147483648 bytes)")) << sink.All();
  EXPECT_EQ(Request("EDGE.ZIP", resp), std::vector<std::string>{"qo:\\file\\area(3)\\EDGE.ZIP"});
}

TEST_F(FreqHost, AreaFilesCopiesOfflineAndPasswords) {
  std::string resp;
  EXPECT_EQ(Request("open.zip", resp), std::vector<std::string>{"qo:\\file\\area(3)\\OPEN.ZIP"});
  EXPECT_EQ(resp, "OPEN.ZIP               OPEN.ZIP     9\r\n");

  // A copy goes to the line's OUT directory, beside the work directory.
  const auto copied = Request("COPY.ZIP", resp);
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0], "#" + (tmp / "OUT1/COPY.ZIP"));
  EXPECT_EQ(kztest::ReadFile(tmp / "OUT1/COPY.ZIP"), "copied file");
  EXPECT_TRUE(Logged("File COPY.ZIP copied to " + (tmp / "OUT1/"))) << sink.All();
  EXPECT_FALSE(fs::exists(tmp / "WORK/COPY.ZIP"));

  EXPECT_TRUE(Request("OFF.ZIP", resp).empty());
  EXPECT_EQ(resp, "OFF.ZIP                Stored Off-line/File Requested Not Found\r\n");
  EXPECT_TRUE(Logged("File Stored Offline: OFF.ZIP"));

  EXPECT_TRUE(Request("PASS.ZIP !Wrong1", resp).empty());
  EXPECT_NE(resp.find("Password Mismatch/"), std::string::npos) << resp;
  EXPECT_TRUE(Logged("PASSWORD MISMATCH! FILE: \"PASS.ZIP\"")) << sink.All();
  EXPECT_EQ(Request("PASS.ZIP !filepass", resp), std::vector<std::string>{"qo:\\file\\area(3)\\PASS.ZIP"});
  for (const char* secret : {"FILEPASS", "FilePass", "filepass", "WRONG1", "Wrong1"}) {
    EXPECT_EQ(sink.All().find(secret), std::string::npos) << secret;
    EXPECT_EQ(resp.find(secret), std::string::npos) << secret;
  }

  EXPECT_TRUE(Request("NOTHERE.ZIP", resp).empty());
  EXPECT_EQ(resp, "NOTHERE.ZIP            File Requested Not Found\r\n");
}

// Every way a copy of a host file can be dropped removes it, and no copy ever
// lands among the received packets of the work directory.
TEST_F(FreqHost, CopiesNeverStayBehind) {
  AddFile("MAIL.PKT", "not mail", [](TFileRecord& f) { f.CopyBeforeSend = 1; });
  auto packetsInWork = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp / "WORK"))
      if (e.path().extension() == ".PKT") ++n;
    return n;
  };
  std::string resp;
  // Sent: the copy is the session's to delete after the transfer.
  EXPECT_EQ(Request("MAIL.PKT", resp), std::vector<std::string>{"#" + (tmp / "OUT1/MAIL.PKT")});
  EXPECT_EQ(packetsInWork(), 0u);
  fs::remove(tmp / "OUT1/MAIL.PKT");

  // Above a limit nothing is sent, and the copy goes at once.
  line.Cfg.FreqSessionFiles = 1;
  EXPECT_TRUE(Request("MAIL.PKT\r\nCOPY.ZIP", resp).empty());
  EXPECT_NE(resp.find("FILES PER SESSION EXCEEDED."), std::string::npos) << resp;
  EXPECT_FALSE(fs::exists(tmp / "OUT1/MAIL.PKT"));
  EXPECT_FALSE(fs::exists(tmp / "OUT1/COPY.ZIP"));
  line.Cfg.FreqSessionFiles = 0;

  // Bark: a copy lives until the next request, or the end of the Bark part.
  {
    TFreqRequestLookup lookup(line);
    std::vector<std::string> files, response;
    ASSERT_TRUE(lookup.FindRequest("COPY.ZIP", files, response)) << sink.All();
    ASSERT_EQ(files, std::vector<std::string>{tmp / "OUT1/COPY.ZIP"});
    EXPECT_TRUE(fs::exists(files[0]));
    files.clear();
    ASSERT_TRUE(lookup.FindRequest("MAIL.PKT", files, response)) << sink.All();
    EXPECT_FALSE(fs::exists(tmp / "OUT1/COPY.ZIP"));
    EXPECT_TRUE(fs::exists(tmp / "OUT1/MAIL.PKT"));
    EXPECT_EQ(packetsInWork(), 0u);
  }
  EXPECT_FALSE(fs::exists(tmp / "OUT1/MAIL.PKT"));

  // Named twice, a host file goes once: a copied one as one copy, the second
  // copy removed at once.
  EXPECT_EQ(Request("OPEN.ZIP\r\nopen.zip", resp), std::vector<std::string>{"qo:\\file\\area(3)\\OPEN.ZIP"});
  EXPECT_EQ(Request("MAIL.PKT\r\nMAIL.PKT", resp), std::vector<std::string>{"#" + (tmp / "OUT1/MAIL.PKT")});
  size_t copies = 0;
  for (const auto& e : fs::directory_iterator(tmp / "OUT1")) copies += e.path().filename().string().find("MAIL") == 0;
  EXPECT_EQ(copies, 1u);
  fs::remove(tmp / "OUT1/MAIL.PKT");

  // A name already taken in OUT (the session's own packet) is never replaced.
  kztest::WriteFile(tmp / "OUT1/COPY.ZIP", "the session's own");
  const auto again = Request("COPY.ZIP", resp);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0], "#" + (tmp / "OUT1/COPY.ZIP"));
  EXPECT_EQ(kztest::ReadFile(again[0].substr(1)), "copied file");
  EXPECT_EQ(kztest::ReadFile(tmp / "OUT1/COPY.ZIP"), "the session's own");
}

}  // namespace
