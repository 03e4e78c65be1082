// The transfer driver's send list against a host server in this process: files
// of a host file area ("QO:\FILE\AREA(n)\NAME") go to rz like local ones,
// whole or taken up where rz holds part of them, with the host's file time;
// one the host has not, holds locked or cannot be asked for is passed over
// and the rest of the list still goes. Host files past 2 GiB go; one past
// what the protocols carry (4 GiB) is passed over with its line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/qoapi.h"
#include "common/qofileio.h"
#include "common/qoserror.h"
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
    srv_.opt.withoutProcedures = Without();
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
  // Procedures the host lacks (an older host).
  virtual std::vector<uint16_t> Without() const { return {}; }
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

// Bytes at places of a sparse file (the rest reads as zeros).
void WriteAt(const std::string& path, const std::vector<std::pair<int64_t, std::string>>& pieces, int64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  for (const auto& [at, bytes] : pieces)
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), ssize_t(bytes.size())) << std::strerror(errno);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ASSERT_EQ(::close(fd), 0);
}

std::string ReadAt(const std::string& path, int64_t at, size_t n) {
  std::string out(n, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(cannot open)";
  const ssize_t got = ::pread(fd, out.data(), n, at);
  ::close(fd);
  out.resize(got < 0 ? 0 : size_t(got));
  return out;
}

// A host file past 2 GiB, one past 4 GiB and a local file on one list, the
// big one's first 2 GiB and more already at rz (so the test moves only its
// end): the big one is sized and taken up past 2 GiB and arrives whole, the
// one past 4 GiB is passed over with its line (ZModem positions are 32-bit),
// and the local file goes; the transfer ends well.
TEST_F(TransferHost, HostFilesPast2GiBGoAndThosePast4GiBArePassedOver) {
  constexpr int64_t kGiB = int64_t(1) << 30;
  const int64_t bigSize = 2 * kGiB + 300000, held = 2 * kGiB + 100000;
  const std::string tail = TestBytes(300000, 8), across = TestBytes(2048, 9);
  // Marks at the start, up to the int32 boundary and from it to the end, the rest holes.
  const std::vector<std::pair<int64_t, std::string>> pieces = {
      {0, "head of the big file"}, {2 * kGiB - 2048, across}, {2 * kGiB, tail}};
  WriteAt(AreaDir() + "big.bin", pieces, bigSize);
  // rz's part: the same bytes, up to where it holds them.
  std::filesystem::create_directories(peerDir_);
  WriteAt(peerDir_ + "/big.bin", {pieces[0], pieces[1], {2 * kGiB, tail.substr(0, size_t(held - 2 * kGiB))}}, held);
  WriteAt(AreaDir() + "huge.bin", {{4 * kGiB, "beyond"}}, 4 * kGiB + 6);
  WriteFileBytes(dir_ + "/after.txt", "after the big ones");
  line_.AskResume = true;
  TStrList* list = NewStrList();
  for (const std::string& key : {AreaFile("big.bin"), AreaFile("huge.bin"), dir_ + "/after.txt"})
    StrListAdd(StrNewCopy(key), list, nullptr, nullptr, 0);
  StartPeer("rz -q");
  EXPECT_TRUE(SendFiles(line_, list, ""));
  EXPECT_EQ(peer_.PeerResult(60000), 0) << peer_.PeerErrors();
  EXPECT_EQ(Statuses(list), (std::vector<uint16_t>{fsSent, fsTooLarge, fsSent}));
  ASSERT_EQ(sink_.errors.size(), 1u);
  EXPECT_EQ(sink_.errors[0], "! Cannot send " + AreaFile("huge.bin") + ": " + std::to_string(4 * kGiB + 6) +
                                 " bytes, more than the transfer protocols carry (4 GiB)");
  EXPECT_EQ(ReadFileBytes(peerDir_ + "/after.txt"), "after the big ones");
  EXPECT_FALSE(std::filesystem::exists(peerDir_ + "/huge.bin"));
  const std::string got = peerDir_ + "/big.bin";
  ASSERT_EQ(int64_t(std::filesystem::file_size(got)), bigSize);
  for (const auto& [at, bytes] : pieces) EXPECT_TRUE(ReadAt(got, at, bytes.size()) == bytes) << "differs at " << at;
  bool tookUp = false;
  for (const std::string& l : sink_.lines)
    tookUp |= l == "Resumed " + AreaFile("big.bin") + " at " + std::to_string(held - held % 1024);  // rz's block
  std::string all;
  for (const std::string& l : sink_.lines) all += l + "\n";
  EXPECT_TRUE(tookUp) << "not taken up past 2 GiB:\n" << all;
  EXPECT_EQ(ItemSize(FindListNode(list, 1)), uint64_t(bigSize));
  DisposeStrList(list);
}

// A host without the 64-bit size and pointer calls cannot size a file past
// 2 GiB: it is passed over with its line (unreadable, so it stays to be sent),
// and the local file behind it goes; the transfer ends well.
class TransferOlderHost : public TransferHost {
  std::vector<uint16_t> Without() const override { return {205, 206}; }
};

TEST_F(TransferOlderHost, AFileItCannotSizeIsPassedOverWithItsLine) {
  constexpr int64_t kGiB = int64_t(1) << 30;
  WriteAt(AreaDir() + "big.bin", {{0, "head"}}, 2 * kGiB + 10);
  hosttest::WriteFile(AreaDir() + "small.bin", "small one");
  WriteFileBytes(dir_ + "/after.txt", "after the big one");
  TStrList* list = NewStrList();
  for (const std::string& key : {AreaFile("big.bin"), AreaFile("small.bin"), dir_ + "/after.txt"})
    StrListAdd(StrNewCopy(key), list, nullptr, nullptr, 0);
  StartPeer("rz -q");
  EXPECT_TRUE(SendFiles(line_, list, ""));
  EXPECT_EQ(peer_.PeerResult(30000), 0) << peer_.PeerErrors();
  EXPECT_EQ(Statuses(list), (std::vector<uint16_t>{fsUnreadable, fsSent, fsSent}));
  ASSERT_EQ(sink_.errors.size(), 1u);
  EXPECT_EQ(sink_.errors[0], "! Cannot look at " + AreaFile("big.bin") + ": " + HostErrorText(87));
  EXPECT_FALSE(std::filesystem::exists(peerDir_ + "/big.bin"));
  EXPECT_EQ(ReadFileBytes(peerDir_ + "/small.bin"), "small one");
  EXPECT_EQ(ReadFileBytes(peerDir_ + "/after.txt"), "after the big one");
  DisposeStrList(list);
}

// A host file another client holds without read sharing counts as locked; one
// this thread cannot ask the host for (no host context) unreadable, and the line
// says why. Either way the next file goes.
TEST_F(TransferHost, LockedAndUnaskableHostFilesArePassedOver) {
  hosttest::WriteFile(AreaDir() + "HELD.ZIP", "held by another");
  WriteFileBytes(dir_ + "/after.txt", "after");
  struct Case {
    const char* name;
    bool hold, noContext;
    uint16_t status;
  };
  for (const Case& c : {Case{"held", true, false, fsLocked}, Case{"no host context", false, true, fsUnreadable}}) {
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
    if (c.status == fsUnreadable) {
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
