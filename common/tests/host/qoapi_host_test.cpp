// The host helpers and host file I/O against a host server in this process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/qoapi.h"
#include "common/qofileio.h"
#include "common/qoserror.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostclient/qosrvsite.h"
#include "hostserver/tests/hosttest.h"
#include "platform/files.h"
#include "platform/lasterror.h"

using namespace hosttest;
namespace fs = std::filesystem;

namespace {

const std::string kWork = [] {
  std::string d = MakeHostTestDir();
  unsetenv("BrakkenServer");
  unsetenv("BrakkenServerIP");
  return d;
}();

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class HostHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRegistryText("UpdWaitSecs", "1");
    SetRegistryText("SystemPassword", "tarn-secret");
    local = MakeTempDir();
  }
  void TearDown() override {
    if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
    QosrvDisconnect();
    SetBrakkenThreadContext(nullptr);
    unsetenv("BrakkenServer");
    unsetenv("BrakkenServerIP");
    unsetenv("KZ_DISCOVERY_PORT");
    fs::remove_all(local);
  }
  void Aim(LocalServer& s) {
    setenv("BrakkenServer", s.opt.name.c_str(), 1);
    setenv("BrakkenServerIP", "127.0.0.1", 1);
    setenv("KZ_DISCOVERY_PORT", std::to_string(s.server->DiscoveryPort()).c_str(), 1);
  }
  std::string local;
};

TEST_F(HostHelpers, LoginWithoutServerFailsAndLeavesNoContext) {
  setenv("BrakkenServer", "nobody-here", 1);
  setenv("BrakkenServerIP", "127.0.0.1", 1);
  setenv("KZ_DISCOVERY_PORT", "9", 1);
  EXPECT_FALSE(HostLogin("+ Test started"));
  EXPECT_NE(plat::GetLastError(), 0u);
  EXPECT_EQ(GetBrakkenThreadContext(), nullptr);
}

TEST_F(HostHelpers, LoginLogLineNamesAndLogout) {
  LocalServer s;
  ASSERT_EQ(s.Start(), "");
  Aim(s);
  ASSERT_TRUE(HostLogin("+ Test started")) << HostErrorText(plat::GetLastError());
  EXPECT_FALSE(HostLogLine(""));
  EXPECT_TRUE(HostLogLine("+ Mailer started"));
  EXPECT_EQ(GetHostSysopName(), "Sys Op");
  EXPECT_TRUE(HostUserExists("sys op"));
  EXPECT_FALSE(HostUserExists("Nobody At All"));
  ASSERT_TRUE(HostLogout("+ Test ended"));
  EXPECT_EQ(GetBrakkenThreadContext(), nullptr);

  const std::string log = ReadText(s.opt.dataDir + "/logs/BRAKKEN.LOG");
  for (const char* text : {" + Test started", " + Mailer started", " + Test ended"}) {
    const size_t at = log.find(text);
    ASSERT_NE(at, std::string::npos) << log;
    const size_t bol = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    // "MM/DD/YY   hh:mm:ss + text"
    EXPECT_EQ(at - bol, 19u) << log.substr(bol, at - bol);
    EXPECT_EQ(log.substr(bol + 8, 3), "   ");
  }
}

// A node with a status is busy for clients up to build 440; later builds
// take every node as idle without asking.
TEST_F(HostHelpers, HostNodeIdleFromTheNodesState) {
  LocalServer s;  // nodes 1 and 2
  ASSERT_EQ(s.Start(), "");
  Aim(s);
  ASSERT_TRUE(HostLogin("+ Test started")) << HostErrorText(plat::GetLastError());
  ASSERT_EQ(AllocateNode(1, 0, "test"), 1) << std::hex << plat::GetLastError();
  ASSERT_EQ(SetNodeStatus(3), 1);
  EXPECT_FALSE(HostNodeIdle(1, 440));
  EXPECT_TRUE(HostNodeIdle(2, 440));
  EXPECT_FALSE(HostNodeIdle(9, 440));  // no such node: GetNodeInfo fails
  ASSERT_EQ(SetNodeStatus(0), 1);
  EXPECT_TRUE(HostNodeIdle(1, 440));
  ASSERT_EQ(SetNodeStatus(3), 1);
  EXPECT_TRUE(HostNodeIdle(1, 441));
  EXPECT_EQ(HostNodeIdle(1), GetBrakkenBuild() > 440);
  ASSERT_TRUE(HostLogout("+ Test ended"));
}

TEST_F(HostHelpers, FileCopyBothWaysKeepsTheTimeLocally) {
  LocalServer s;
  ASSERT_EQ(s.Start(), "");
  Aim(s);
  ASSERT_TRUE(HostLogin(""));

  // Local to host and back: bytes kept; the host file's time reaches the local copy.
  std::string payload;
  for (int i = 0; i < 70000; ++i) payload += char('A' + i % 26);
  { std::ofstream(local + "/src.bin", std::ios::binary) << payload; }
  EXPECT_FALSE(HostFileCopy(local + "/src.bin", "QO:\\KZTEST\\COPY.BIN"));  // no such host directory yet
  EXPECT_EQ(HostFileLastError(), 3u);
  ASSERT_TRUE(QoCreateDirectory("QO:\\KZTEST"));
  ASSERT_TRUE(HostFileCopy(local + "/src.bin", "QO:\\KZTEST\\COPY.BIN")) << HostErrorText(HostFileLastError());
  ASSERT_TRUE(HostFileCopy("qo:\\kztest\\copy.bin", local + "/back.bin")) << HostErrorText(HostFileLastError());
  EXPECT_EQ(ReadText(local + "/back.bin"), payload);
  // A host file (an attachment) stays its owner's in a local copy.
  struct stat st {};
  ASSERT_EQ(::stat((local + "/back.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  THostFile f;
  ASSERT_TRUE(HostFileOpen("QO:\\KZTEST\\COPY.BIN", kGenericRead, kFileShareRead, f, kOpenExisting));
  EXPECT_TRUE(f.IsHost);
  EXPECT_EQ(HostFileSize(f), 70000);
  TFileTime hostTime = 0;
  ASSERT_TRUE(QoGetFileTime(f.Handle, &hostTime));
  EXPECT_TRUE(HostFileClose(f));
  plat::FileTimes times;
  ASSERT_EQ(plat::GetFileTimesByPath(local + "/back.bin", &times), 0u);
  EXPECT_EQ(times.lastWrite / 10000000, hostTime / 10000000);

  // An empty source gives an empty destination.
  std::ofstream(local + "/empty", std::ios::binary).close();
  ASSERT_TRUE(HostFileCopy(local + "/empty", local + "/empty.copy"));
  EXPECT_EQ(fs::file_size(local + "/empty.copy"), 0u);

  // A missing source creates nothing; an earlier destination stays whole.
  { std::ofstream(local + "/keep", std::ios::binary) << "earlier"; }
  EXPECT_FALSE(HostFileCopy("QO:\\KZTEST\\MISSING.BIN", local + "/keep"));
  EXPECT_EQ(ReadText(local + "/keep"), "earlier");
  EXPECT_FALSE(HostFileCopy(local + "/missing", local + "/never"));
  EXPECT_FALSE(fs::exists(local + "/never"));
  // A source that fails while reading (a directory) leaves no work file and keeps Dst.
  fs::create_directories(local + "/dir");
  EXPECT_FALSE(HostFileCopy(local + "/dir", local + "/keep"));
  EXPECT_EQ(ReadText(local + "/keep"), "earlier");
  // A host destination of a failed copy is deleted.
  EXPECT_FALSE(HostFileCopy(local + "/dir", "QO:\\KZTEST\\FAILED.BIN"));
  EXPECT_FALSE(QoExistFile("QO:\\KZTEST\\FAILED.BIN"));
  EXPECT_TRUE(QoExistFile("QO:\\KZTEST\\COPY.BIN"));
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(local)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 5u);  // src.bin back.bin empty empty.copy keep
  HostLogout("");
}

// A host file past 4 GiB (sparse): its size, seeks from the start, the
// position and the end to places past 2 and 4 GiB, and reads there; a move
// before the start fails with 131.
TEST_F(HostHelpers, HostFilesPast4GiBAreSizedSeekedAndRead) {
  LocalServer s;
  ASSERT_EQ(s.Start(), "");
  Aim(s);
  ASSERT_TRUE(HostLogin(""));
  constexpr int64_t kGiB = int64_t(1) << 30;
  const std::pair<int64_t, std::string> marks[] = {{2 * kGiB + 5, "past2"}, {4 * kGiB + 7, "past4"}, {5 * kGiB, "tail"}};
  const int64_t size = 5 * kGiB + 4;
  {
    plat::File big;
    ASSERT_EQ(big.Open(s.dir + "/data/files/big.bin", plat::kAccessReadWrite, plat::kShareNone,
                       plat::FileCreate::CreateAlways),
              0u);
    for (const auto& [at, text] : marks) {
      ASSERT_EQ(big.Seek(at, plat::SeekFrom::Begin), 0u);
      ASSERT_EQ(big.Write(text.data(), text.size()), 0u);
    }
  }
  THostFile f{};
  ASSERT_TRUE(HostFileOpen("QO:\\BIG.BIN", kGenericRead, kFileShareRead, f, kOpenExisting)) << HostFileLastError();
  EXPECT_EQ(HostFileSize(f), size);
  for (const auto& [at, text] : marks) {
    SCOPED_TRACE(text);
    for (const auto& [offset, origin] : {std::pair<int64_t, int>{at, 0}, {at - size, 2}}) {
      ASSERT_EQ(HostFileSeek(f, offset, origin), at) << HostFileLastError();
      char buf[8] = {};
      ASSERT_EQ(HostFileRead(f, buf, int32_t(text.size())), int32_t(text.size()));
      EXPECT_EQ(std::string(buf), text);
    }
    EXPECT_EQ(HostFileSeek(f, -int64_t(text.size()), 1), at);
  }
  EXPECT_EQ(HostFileSeek(f, -size - 1, 2), -1);
  EXPECT_EQ(HostFileLastError(), 131u);
  EXPECT_TRUE(HostFileClose(f));
  HostLogout("");
}

// Local copies: a source taken as a plain file only is never read through a
// link nor waited on as a FIFO; the work file beside Dst is made anew (a
// link there is not written through), one a killed copy left is taken over
// and one a running copy holds fails the copy with 32. A local file's copy
// is 0644 whatever the umask.
TEST(HostFileIo, LocalCopiesTakeOnlyWhatTheyMayAndLeaveNothingBehind) {
  const std::string dir = MakeTempDir();
  struct Cleanup {
    std::string dir;
    mode_t mask;
    ~Cleanup() {
      umask(mask);
      fs::remove_all(dir);
    }
  } cleanup{dir, umask(027)};
  const std::string src = dir + "/src.txt", outside = dir + "/outside.txt";
  { std::ofstream(src, std::ios::binary) << "the source"; }
  { std::ofstream(outside, std::ios::binary) << "outside"; }
  ASSERT_EQ(::symlink(outside.c_str(), (dir + "/link.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);

  struct Case {
    const char* what;
    std::string from;
    THostCopySource kind;
    bool copied;
  };
  const std::vector<Case> cases = {
      {"a plain file", src, THostCopySource::PlainFile, true},
      {"a link, taken as named", dir + "/link.txt", THostCopySource::AsNamed, true},
      {"a link, plain files only", dir + "/link.txt", THostCopySource::PlainFile, false},
      {"a FIFO, plain files only", dir + "/fifo", THostCopySource::PlainFile, false},
      {"a directory, plain files only", dir, THostCopySource::PlainFile, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dst = dir + "/copy.txt";
    fs::remove(dst);
    EXPECT_EQ(HostFileCopy(c.from, dst, c.kind), c.copied) << HostFileLastError();
    EXPECT_EQ(fs::exists(dst), c.copied);
    EXPECT_FALSE(fs::exists(fs::symlink_status(CopyWorkFile(dst))));
    if (!c.copied) continue;
    EXPECT_EQ(ReadText(dst), c.from == src ? "the source" : "outside");
    struct stat st {};
    ASSERT_EQ(::stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  EXPECT_EQ(ReadText(outside), "outside");

  const std::string dst = dir + "/target.zip", work = CopyWorkFile(dst);
  // Left by a killed copy: taken over, and gone after the copy.
  { std::ofstream(work, std::ios::binary) << "half a copy"; }
  ASSERT_TRUE(HostFileCopy(src, dst)) << HostFileLastError();
  EXPECT_EQ(ReadText(dst), "the source");
  EXPECT_FALSE(fs::exists(work));
  // A link in the work file's place is removed, not written through.
  ASSERT_EQ(::symlink(outside.c_str(), work.c_str()), 0);
  ASSERT_TRUE(HostFileCopy(src, dst)) << HostFileLastError();
  EXPECT_EQ(ReadText(outside), "outside");
  EXPECT_FALSE(fs::exists(fs::symlink_status(work)));
  // Held by a copy that runs: this one fails, and nothing of the other's goes.
  { std::ofstream(work, std::ios::binary) << "being written"; }
  {
    plat::File running;
    ASSERT_EQ(running.Open(work, plat::kAccessReadWrite, plat::kShareNone), 0u);
    EXPECT_FALSE(HostFileCopy(src, dst));
    EXPECT_EQ(HostFileLastError(), 32u);
    EXPECT_FALSE(RemoveCopyLeftover(dst));
    EXPECT_EQ(ReadText(work), "being written");
  }
  // Once nobody holds it, it is a leftover: the next run removes it.
  EXPECT_TRUE(RemoveCopyLeftover(dst));
  EXPECT_FALSE(fs::exists(work));
  EXPECT_FALSE(RemoveCopyLeftover(dst));
}

// The hook of the copy below: at its last step, the copy waits there until
// a look that began after it arrived has ended.
std::mutex g_lookMu;
std::condition_variable g_lookCv;
uint64_t g_looksEnded = 0;
bool g_workThereAtHook = false;
void WaitForALook(const std::string& workFile) {
  std::unique_lock<std::mutex> lock(g_lookMu);
  const uint64_t arrived = g_looksEnded;
  // The look under way may have begun before: the next one after it.
  g_lookCv.wait(lock, [&] { return g_looksEnded >= arrived + 2; });
  g_workThereAtHook = fs::exists(workFile);
}

// Looking whether a copy in progress holds its work file (a leftover's
// removal, and a copy's take-over) only asks: another thread looking in a
// loop all through copy after copy never makes one fail nor removes its work
// file, not while the copy is made, not at its last step, and not between
// the file's close and its rename; a leftover nobody holds is still taken
// over.
TEST(HostFileIo, LooksNeverDisturbACopyInProgress) {
  const std::string dir = MakeTempDir();
  const std::string src = dir + "/src.bin", dst = dir + "/target.zip", work = CopyWorkFile(dst);
  std::string body;
  for (int i = 0; body.size() < 70000; ++i) body += "line " + std::to_string(i) + "\n";
  { std::ofstream(src, std::ios::binary) << body; }
  {
    // Stopped and joined however the rounds end.
    struct TLooker {
      std::atomic<bool> stop{false};
      std::thread thread;
      ~TLooker() {
        SetHostCopyHook(nullptr);
        stop = true;
        thread.join();
      }
    } looker;
    looker.thread = std::thread([&looker, &dst] {
      while (!looker.stop) {
        RemoveCopyLeftover(dst);
        std::lock_guard<std::mutex> lock(g_lookMu);
        ++g_looksEnded;
        g_lookCv.notify_all();
      }
    });
    SetHostCopyHook(WaitForALook);
    for (int round = 0; round < 400; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      fs::remove(dst);
      g_workThereAtHook = false;
      ASSERT_TRUE(HostFileCopy(src, dst)) << HostFileLastError();
      EXPECT_TRUE(g_workThereAtHook) << "the work file went while its copy was held";
      EXPECT_EQ(ReadText(dst), body);
      EXPECT_FALSE(fs::exists(work));
    }
  }

  // A killed copy's leftover (nobody holds it) is taken over by the next
  // copy, and removed as a leftover.
  { std::ofstream(work, std::ios::binary) << "half a copy"; }
  ASSERT_TRUE(HostFileCopy(src, dst)) << HostFileLastError();
  EXPECT_EQ(ReadText(dst), body);
  EXPECT_FALSE(fs::exists(work));
  { std::ofstream(work, std::ios::binary) << "half a copy"; }
  EXPECT_TRUE(RemoveCopyLeftover(dst));
  EXPECT_FALSE(fs::exists(work));
  fs::remove_all(dir);
}

TEST(HostFileIo, NamesAndClosedHandles) {
  EXPECT_TRUE(IsHostPath("qo:\\kzdata\\kz.ini"));
  EXPECT_TRUE(IsHostPath("QO:\\KZ.INI"));
  EXPECT_FALSE(IsHostPath("QO:KZ.INI"));
  EXPECT_FALSE(IsHostPath("/tmp/qo:\\x"));
  THostFile f;
  std::memset(static_cast<void*>(&f), 0, sizeof f);
  f.Handle = -1;
  char buf[4];
  EXPECT_EQ(HostFileRead(f, buf, 4), -1);
  EXPECT_EQ(HostFileSize(f), -1);
  EXPECT_EQ(HostFileSeek(f, 0, 0), -1);
  EXPECT_TRUE(HostFileClose(f));
  uint64_t ft = 77;
  EXPECT_FALSE(HostFileGetTime(f, ft));
  EXPECT_EQ(ft, 77u);
}

TEST(HostFileIo, LocalTimeRoundTrip) {
  const std::string dir = MakeTempDir();
  { std::ofstream(dir + "/a", std::ios::binary) << "x"; }
  THostFile f;
  ASSERT_TRUE(HostFileOpen(dir + "/a", kGenericRead | kGenericWrite, 0, f, kOpenExisting));
  EXPECT_FALSE(f.IsHost);
  uint64_t ft = 0;
  ASSERT_TRUE(HostFileGetTime(f, ft));
  const uint64_t earlier = ft - uint64_t(86400) * 10000000;
  ASSERT_TRUE(HostFileSetTime(f, earlier));
  uint64_t back = 0;
  ASSERT_TRUE(HostFileGetTime(f, back));
  EXPECT_EQ(back, earlier);
  EXPECT_TRUE(HostFileClose(f));
  fs::remove_all(dir);
}

}  // namespace
