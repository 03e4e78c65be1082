// The transfer driver's send list against a host server in this process: files
// of a host file area ("QO:\FILE\AREA(n)\NAME") go to rz like local ones,
// whole or taken up where rz holds part of them, with the host's file time;
// one the host has not, holds locked or cannot be asked for is passed over
// and the rest of the list still goes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/qoapi.h"
#include "common/qofileio.h"
#include "hostclient/qosrv.h"
#include "hostserver/tests/hosttest.h"
#include "mailer/tests/peerline.h"
#include "mailer/xferfunc.h"
#include "platform/lasterror.h"

using namespace kztest;

namespace {

constexpr int kArea = 3;

struct TRecordingSink : TTransferSink {
  std::vector<std::string> lines, errors;
  void LogLine(int32_t, uint32_t, const std::string& text) override { lines.push_back(text); }
  void ErrorLine(const std::string& text) override { errors.push_back(text); }
};

std::string AreaFile(const std::string& name) { return "QO:\\FILE\\AREA(" + std::to_string(kArea) + ")\\" + name; }

class TransferHost : public ::testing::Test {
 protected:
  void SetUp() override {
    hosttest::SetRegistryText("SystemPassword", "tarn-secret");
    std::string seed = hosttest::StandardSeed(srv_.dir, qopw::HashPassword14(std::string("oldpass")));
    seed.insert(seed.rfind('}'), R"(,
  "file_groups": [{"number": 0, "name": "Files"}],
  "file_areas": [{"number": 3, "name": "Public", "dir": "areas/pub", "group": 0}]
)");
    hosttest::WriteFile(srv_.dir + "/seed.json", seed);
    ASSERT_EQ(srv_.Start(), "");
    std::filesystem::create_directories(AreaDir());
    hosttest::AimAt(srv_);
    ASSERT_TRUE(HostLogin("")) << std::hex << plat::GetLastError();
    dir_ = MakeTempDir("kzxferhost");
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(SetUpTransferLine(line_, dir_, &sink_)) << std::strerror(errno);
    peerDir_ = dir_ + "/peer";
  }
  void TearDown() override {
    if (line_.Port != nullptr) ClosePort(line_.Port);
    peer_.Close();
    if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
    QosrvDisconnect();
    SetBrakkenThreadContext(nullptr);
    hosttest::Unaim();
    if (!dir_.empty()) RemoveTree(dir_);
  }
  std::string AreaDir() const { return srv_.dir + "/data/files/areas/pub/"; }
  void StartPeer(const std::string& command) {
    ASSERT_TRUE(peer_.Start(peerDir_, command));
    ASSERT_TRUE(peer_.Open(line_.Port));
  }
  // The statuses of the list's entries in order.
  static std::vector<uint16_t> Statuses(const TStrList* list) {
    std::vector<uint16_t> out;
    for (const TStrNode* n = list->Head; n != nullptr; n = n->Next) out.push_back(n->Word2);
    return out;
  }

  hosttest::LocalServer srv_;
  std::string dir_, peerDir_;
  TPeerLine peer_;
  TTransferLine line_;
  TRecordingSink sink_;
};

// Host files between local ones: a whole one, one that is not there, one in
// an area the host does not have, one rz holds the first part of (taken up
// there, only the rest read from the host), then a local file. Each file that
// went has the host's time; the transfer ends well. (Names in lower case: rz
// turns upper-case ones into lower case.)
TEST_F(TransferHost, HostFilesGoLikeLocalOnesAndMissingOnesArePassedOver) {
  const std::string whole = TestBytes(300000, 5), resumed = TestBytes(200000, 6), local = TestBytes(7000, 7);
  hosttest::WriteFile(AreaDir() + "whole.zip", whole);
  hosttest::WriteFile(AreaDir() + "resume.bin", resumed);
  const struct timeval when[2] = {{1780000000, 0}, {1780000000, 0}};
  ASSERT_EQ(::utimes((AreaDir() + "whole.zip").c_str(), when), 0);
  WriteFileBytes(peerDir_ + "/resume.bin", resumed.substr(0, 120000));
  WriteFileBytes(dir_ + "/local.txt", local);
  line_.AskResume = true;
  TStrList* list = NewStrList();
  for (const std::string& key :
       {AreaFile("whole.zip"), AreaFile("gone.zip"), std::string("QO:\\FILE\\AREA(9)\\noarea.zip"),
        AreaFile("resume.bin"), dir_ + "/local.txt"})
    StrListAdd(StrNewCopy(key), list, nullptr, nullptr, 0);
  StartPeer("rz -q");
  EXPECT_TRUE(SendFiles(line_, list, ""));
  EXPECT_EQ(peer_.PeerResult(30000), 0) << peer_.PeerErrors();
  EXPECT_TRUE(sink_.errors.empty()) << sink_.errors[0];
  EXPECT_EQ(Statuses(list), (std::vector<uint16_t>{fsSent, fsMissing, fsMissing, fsSent, fsSent}));
  EXPECT_TRUE(ReadFileBytes(peerDir_ + "/whole.zip") == whole) << "whole.zip differs";
  EXPECT_TRUE(ReadFileBytes(peerDir_ + "/resume.bin") == resumed) << "resume.bin differs";
  EXPECT_TRUE(ReadFileBytes(peerDir_ + "/local.txt") == local) << "local.txt differs";
  EXPECT_FALSE(std::filesystem::exists(peerDir_ + "/gone.zip"));
  struct stat st {};
  ASSERT_EQ(::stat((peerDir_ + "/whole.zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1780000000) << "the host's file time, as UTC";
  bool tookUp = false;
  for (const std::string& l : sink_.lines) tookUp |= l.rfind("Resumed " + AreaFile("resume.bin") + " at ", 0) == 0;
  EXPECT_TRUE(tookUp) << "sent from its start";
  EXPECT_EQ(ItemSize(FindListNode(list, 1)), whole.size());

  WriteTransferLog(line_, 0, 3, 1, list, "2:280/464");
  bool missingLogged = false;
  for (const std::string& l : sink_.lines) missingLogged |= l == "File Sent: " + AreaFile("gone.zip") + " (0) cps: 0 Missing";
  EXPECT_TRUE(missingLogged);
  DisposeStrList(list);
}

// A host file another client holds without read sharing counts as locked; one
// this thread cannot ask the host for (no host context) failed, and the line
// says why. Either way the next file goes.
TEST_F(TransferHost, LockedAndUnaskableHostFilesArePassedOver) {
  hosttest::WriteFile(AreaDir() + "HELD.ZIP", "held by another");
  WriteFileBytes(dir_ + "/after.txt", "after");
  struct Case {
    const char* name;
    bool hold, noContext;
    uint16_t status;
  };
  for (const Case& c : {Case{"held", true, false, fsLocked}, Case{"no host context", false, true, fsFailed}}) {
    SCOPED_TRACE(c.name);
    sink_.errors.clear();
    std::promise<void> opened, release;
    std::thread other;
    if (c.hold) {
      other = std::thread([&] {
        const bool in = HostThreadLogin("");
        THostFile f{};
        const bool ok = in && HostFileOpen(AreaFile("HELD.ZIP"), kGenericRead, 0, f, kOpenExisting);
        opened.set_value();
        release.get_future().wait();
        if (ok) HostFileClose(f);
        if (in) HostThreadLogout("");
        EXPECT_TRUE(ok) << std::hex << plat::GetLastError();
      });
      opened.get_future().wait();
    }
    const THostContext ours = GetBrakkenThreadContext();
    if (c.noContext) SetBrakkenThreadContext(nullptr);
    std::filesystem::remove(peerDir_ + "/after.txt");
    TStrList* list = NewStrList();
    StrListAdd(StrNewCopy(AreaFile("HELD.ZIP")), list, nullptr, nullptr, 0);
    StrListAdd(StrNewCopy(dir_ + "/after.txt"), list, nullptr, nullptr, 0);
    StartPeer("rz -q");
    EXPECT_TRUE(SendFiles(line_, list, ""));
    EXPECT_EQ(peer_.PeerResult(30000), 0) << peer_.PeerErrors();
    SetBrakkenThreadContext(ours);
    if (other.joinable()) {
      release.set_value();
      other.join();
    }
    EXPECT_EQ(Statuses(list), (std::vector<uint16_t>{c.status, fsSent}));
    EXPECT_EQ(ReadFileBytes(peerDir_ + "/after.txt"), "after");
    EXPECT_FALSE(std::filesystem::exists(peerDir_ + "/HELD.ZIP"));
    if (c.status == fsFailed) {
      ASSERT_EQ(sink_.errors.size(), 1u);
      EXPECT_EQ(sink_.errors[0].rfind("! Cannot open " + AreaFile("HELD.ZIP") + ": ", 0), 0u) << sink_.errors[0];
    } else {
      EXPECT_TRUE(sink_.errors.empty()) << sink_.errors[0];
    }
    DisposeStrList(list);
    ClosePort(line_.Port);
    peer_.Close();
  }
}

}  // namespace
