// ZModem against Debian's lrzsz in both directions, in a zone other than UTC.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <pty.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "mailer/apzmodem.h"
#include "mailer/transfer.h"
#include "mailer/tests/peerline.h"

using namespace kztest;

namespace {

// A date with odd seconds, so a 2-second DOS rounding would show.
constexpr int64_t kDate = 1700000001;

void SetMtime(const std::string& path, int64_t t) {
  struct timeval tv[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

class ZmodemLrzsz : public ::testing::Test {
 protected:
  void SetUp() override {
    oldTz_ = std::getenv("TZ") ? std::getenv("TZ") : "";
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    dir_ = MakeTempDir("kzzmodem");
    ASSERT_FALSE(dir_.empty());
    peerDir_ = dir_ + "/peer";
    ourDir_ = dir_ + "/ours";
    ASSERT_EQ(::mkdir(peerDir_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(ourDir_.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (port_ != nullptr) ClosePort(port_);
    peer_.Close();
    RemoveTree(dir_);
    if (oldTz_.empty()) ::unsetenv("TZ");
    else ::setenv("TZ", oldTz_.c_str(), 1);
    ::tzset();
  }

  // Runs our receiver against the peer command; the receiver's status.
  uint16_t Receive(const std::string& command, bool bigBlocks, bool keepPartial = false,
                   const std::function<void(TZmodemRec&)>& configure = {}) {
    EXPECT_TRUE(peer_.Start(peerDir_, command));
    EXPECT_TRUE(peer_.Open(port_));
    if (port_ == nullptr) return 0xFFFF;
    return ReceiveOn(port_, bigBlocks, keepPartial, configure);
  }

  uint16_t ReceiveOn(TPortRec* port, bool bigBlocks, bool keepPartial = false,
                     const std::function<void(TZmodemRec&)>& configure = {}) {
    TZmodemRec z;
    EXPECT_EQ(CreateZmodem(z, port, bigBlocks ? apZmodem8K : 0), 0);
    UseBigBlocks(z, bigBlocks);
    SetReceiveDir(z, ourDir_);
    SetHandshakeLimits(z, 182, PeerTries(182));
    SetFinishWait(z, 36, 2);
    SetForceResume(z, keepPartial);
    z.FileLogHook = [this](TProtocolRec& p, int ev) {
      events_.push_back({ev, p.FilePath});
      startOffset_ = p.StartOffset;
    };
    if (configure) configure(z);
    ZmodemReceive(z);
    const uint16_t st = ProtoStatus(z);
    blockSizes_ = z.BlockSize;
    FreeZmodem(z);
    return st;
  }

  uint16_t Send(const std::string& command, const std::vector<std::string>& files, bool bigBlocks,
                bool resume = false, const std::function<void(TZmodemRec&)>& configure = {}) {
    EXPECT_TRUE(peer_.Start(peerDir_, command));
    EXPECT_TRUE(peer_.Open(port_));
    if (port_ == nullptr) return 0xFFFF;
    TZmodemRec z;
    EXPECT_EQ(CreateZmodem(z, port_, bigBlocks ? apZmodem8K : 0), 0);
    UseBigBlocks(z, bigBlocks);
    SetHandshakeLimits(z, 182, PeerTries(182));
    SetFinishWait(z, 182, 3);
    SetForceResume(z, resume);
    size_t next = 0;
    SetNextFileHook(z, [&](TProtocolRec&, std::string& name) {
      if (next >= files.size()) return false;
      name = files[next++];
      return true;
    });
    z.FileLogHook = [this](TProtocolRec& p, int ev) {
      events_.push_back({ev, p.FilePath});
      startOffset_ = p.StartOffset;
      bytesDone_ = p.BytesDoneCount;
    };
    if (configure) configure(z);
    ZmodemTransmit(z);
    const uint16_t st = ProtoStatus(z);
    FreeZmodem(z);
    return st;
  }

  // sz sends Name; the peer is killed the moment our receiver has committed
  // the file, before its ZRINIT goes out: the sender never hears of it.
  void KillSzAfterCommit(const std::string& name, const std::function<void(TZmodemRec&)>& configure = {}) {
    const std::string pidFile = peerDir_ + "/sz.pid";
    Receive("echo $$ >sz.pid && exec sz -q " + name, false, false, [&](TZmodemRec& z) {
      if (configure) configure(z);
      z.Port->AbortTest = TransferAbortTest;
      const TFileLogHook log = z.FileLogHook;
      z.FileLogHook = [this, log, pidFile](TProtocolRec& p, int ev) {
        log(p, ev);
        if (ev != lfReceiveOk) return;
        const pid_t pid = std::atoi(ReadFileBytes(pidFile).c_str());
        ASSERT_GT(pid, 0);
        ::kill(pid, SIGKILL);
        // Dead (a zombie, or reaped) before anything more is written.
        const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
        for (int i = 0; i < 500; ++i) {
          const std::string text = ReadFileBytes(stat);
          const size_t paren = text.rfind(')');
          if (text.empty() || (paren != std::string::npos && text.compare(paren, 4, ") Z ") == 0)) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        p.Port->AbortRequest = 1;
      };
    });
    ClosePort(port_);
    port_ = nullptr;
    peer_.Close();
  }

  // Our sender on one end of a pty pair, our receiver on the other: the
  // sender's events.
  std::vector<int> OurSenderToOurReceiver(const std::string& path) {
    TPtyPair pair;
    TPortRec *a = nullptr, *b = nullptr;
    EXPECT_TRUE(pair.Start(dir_));
    EXPECT_TRUE(pair.Open(a, b));
    std::vector<int> sent;
    if (a == nullptr || b == nullptr) return sent;
    std::thread tx([&] {
      TZmodemRec z;
      if (CreateZmodem(z, a, 0) != 0) return;
      SetHandshakeLimits(z, 182, 5);
      SetFinishWait(z, 36, 2);
      bool given = false;
      SetNextFileHook(z, [&](TProtocolRec&, std::string& name) {
        if (given) return false;
        given = true;
        name = path;
        return true;
      });
      z.FileLogHook = [&](TProtocolRec&, int ev) { sent.push_back(ev); };
      ZmodemTransmit(z);
      FreeZmodem(z);
    });
    EXPECT_EQ(ReceiveOn(b, false), 0);
    tx.join();
    ClosePort(a);
    ClosePort(b);
    return sent;
  }

  // The files in our directory, names sorted.
  std::vector<std::string> OurFiles() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(ourDir_))
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  bool HasEvent(int ev) const {
    for (const auto& e : events_)
      if (e.first == ev) return true;
    return false;
  }

  std::string oldTz_, dir_, peerDir_, ourDir_;
  TPeerLine peer_;
  TPortRec* port_ = nullptr;
  std::vector<std::pair<int, std::string>> events_;
  uint16_t blockSizes_ = 0;
  uint64_t startOffset_ = 0;
  uint64_t bytesDone_ = 0;
};

// sz with each of its modes into our receiver: 8 KB blocks, CRC-16, escape-all.
TEST_F(ZmodemLrzsz, SzIntoOurReceiver) {
  struct Case {
    const char* name;
    const char* flags;
    bool big;
  };
  const Case cases[] = {
      {"big.bin", "-8", true},
      {"crc16.bin", "-o", false},
      {"escall.bin", "-e", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    const std::string data = TestBytes(70000 + std::strlen(c.flags) * 13, 7);
    WriteFileBytes(peerDir_ + "/" + c.name, data);
    SetMtime(peerDir_ + "/" + c.name, kDate);
    const uint16_t st = Receive(std::string("sz -q ") + c.flags + " " + c.name, c.big);
    EXPECT_EQ(st, 0) << peer_.PeerErrors();
    EXPECT_EQ(peer_.PeerResult(30000), 0) << peer_.PeerErrors();
    const std::string got = ourDir_ + "/" + UpperStr(c.name);
    EXPECT_EQ(ReadFileBytes(got), data);
    EXPECT_EQ(FileMtime(got), kDate);
    EXPECT_TRUE(HasEvent(lfReceiveOk));
    ClosePort(port_);
    peer_.Close();
  }
}

// A sender that hangs up during the closing handshake, before its "OO"
// arrives (sz does that when its exit flushes the line): every file is in,
// so the session ends well. The sender here is a thread on the far end of a
// pty pair: our ZRINIT, its ZFIN, our ZFIN, and it hangs up.
TEST(ZmodemHangUp, SenderHangingUpAfterItsZfinFailsNothing) {
  struct termios t {};
  cfmakeraw(&t);
  int far = -1, term = -1;
  char name[128] = {};
  ASSERT_EQ(::openpty(&far, &term, name, &t, nullptr), 0);
  InstallTermiosPortDriver();
  TPortRec* port = nullptr;
  ASSERT_EQ(OpenComPort(port, name, 115200, 16414, 16414, 0), 0);
  ::close(term);
  // Reads from the far end until Marker has come (false: the line ended first).
  auto await = [far](const std::string& marker) {
    std::string got;
    char buf[256];
    while (got.find(marker) == std::string::npos) {
      const ssize_t n = ::read(far, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  bool sawRinit = false, sawFin = false;
  std::thread sender([&] {
    sawRinit = await("B01");
    const char zfin[] = "**\x18" "B0800000000022d\r\x8a";
    if (sawRinit && ::write(far, zfin, sizeof zfin - 1) == ssize_t(sizeof zfin - 1)) sawFin = await("B08");
    ::close(far);
  });
  TZmodemRec z;
  ASSERT_EQ(CreateZmodem(z, port, apZmodem8K), 0);
  const std::string dir = MakeTempDir("kzzhangup");
  SetReceiveDir(z, dir);
  SetHandshakeLimits(z, 182, 5);
  SetFinishWait(z, 36, 2);
  ZmodemReceive(z);
  const uint16_t st = ProtoStatus(z);
  sender.join();
  FreeZmodem(z);
  ClosePort(port);
  RemoveTree(dir);
  EXPECT_TRUE(sawRinit);
  EXPECT_TRUE(sawFin);
  EXPECT_EQ(st, 0);
}

TEST_F(ZmodemLrzsz, OurSenderIntoRz) {
  struct Case {
    const char* name;
    const char* flags;
    bool big;
  };
  const Case cases[] = {
      {"big.bin", "", true},
      {"small.bin", "", false},
      {"escall.bin", "-e", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    const std::string data = TestBytes(50000 + std::strlen(c.name), 11);
    const std::string src = ourDir_ + "/" + c.name;
    WriteFileBytes(src, data);
    SetMtime(src, kDate);
    const uint16_t st = Send(std::string("rz -q ") + c.flags, {src}, c.big);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(peer_.PeerResult(30000), 0) << peer_.PeerErrors();
    EXPECT_EQ(ReadFileBytes(peerDir_ + "/" + c.name), data);
    EXPECT_EQ(FileMtime(peerDir_ + "/" + c.name), kDate);
    EXPECT_TRUE(HasEvent(lfTransmitOk));
    ClosePort(port_);
    peer_.Close();
  }
}

// sz -r asks to resume: the work file this receiver left for the same name,
// size and time is taken up from its end and then takes the file's name.
TEST_F(ZmodemLrzsz, SzResumesIntoOurReceiver) {
  const std::string data = TestBytes(60000, 21);
  WriteFileBytes(peerDir_ + "/resume.bin", data);
  SetMtime(peerDir_ + "/resume.bin", kDate);
  const std::string part = LeaveWorkFile({ourDir_ + "/RESUME.BIN", data.size(), kDate, ""}, data.substr(0, 20000));
  ASSERT_FALSE(part.empty());
  EXPECT_EQ(Receive("sz -q -r resume.bin", false), 0);
  EXPECT_EQ(peer_.PeerResult(30000), 0) << peer_.PeerErrors();
  EXPECT_EQ(ReadFileBytes(ourDir_ + "/RESUME.BIN"), data);
  EXPECT_EQ(startOffset_, 20000u);
  EXPECT_EQ(FileMtime(ourDir_ + "/RESUME.BIN"), kDate);
  EXPECT_EQ(FileSizeOf(part), -1);
}

// A sender cannot plant the receiver's work files. Files named like work
// files (the old "NAME.size.time.PART", the work directory's own name) arrive
// as plain received files; a work file another remote left for the same
// name, size and time is not taken up. The real file arrives whole, and what
// the others sent or left is untouched.
TEST_F(ZmodemLrzsz, ReceivedNamesNeverReachTheWorkFiles) {
  const std::string data = TestBytes(5000, 61);
  WriteFileBytes(peerDir_ + "/nodediff.a12", data);
  SetMtime(peerDir_ + "/nodediff.a12", kDate);
  const std::string planted = TestBytes(3000, 62);
  const std::string workLike = "nodediff.a12.5000." + std::to_string(kDate) + ".part";
  WriteFileBytes(peerDir_ + "/" + workLike, planted);
  WriteFileBytes(peerDir_ + "/" + kWorkDirName, "a file named like the work directory");
  auto from = [](const char* remote) {
    return [remote](TZmodemRec& z) { z.RemoteAddress = remote; };
  };
  EXPECT_EQ(Receive("sz -q " + workLike + " " + kWorkDirName, false, true, from("1:1/1")), 0);
  EXPECT_EQ(peer_.PeerResult(10000), 0) << peer_.PeerErrors();
  ClosePort(port_);
  peer_.Close();
  EXPECT_EQ(ReadFileBytes(ourDir_ + "/" + UpperStr(workLike)), planted);
  EXPECT_EQ(ReadFileBytes(ourDir_ + "/" + UpperStr(kWorkDirName)), "a file named like the work directory");
  // What the other remote left when its own transfer of the name broke off.
  const TReceiveOffer theirs{ourDir_ + "/NODEDIFF.A12", data.size(), kDate, "1:1/1"};
  const std::string part = LeaveWorkFile(theirs, planted);
  ASSERT_FALSE(part.empty());

  events_.clear();
  EXPECT_EQ(Receive("sz -q -r nodediff.a12", false, true, from("1:1/2")), 0);
  EXPECT_EQ(peer_.PeerResult(10000), 0) << peer_.PeerErrors();
  EXPECT_EQ(startOffset_, 0u);
  EXPECT_EQ(ReadFileBytes(ourDir_ + "/NODEDIFF.A12"), data);
  EXPECT_EQ(ReadFileBytes(ourDir_ + "/" + UpperStr(workLike)), planted);
  EXPECT_EQ(FindWorkFile(theirs), part);
  EXPECT_EQ(ReadFileBytes(part), planted);
  EXPECT_EQ(FindWorkFile({theirs.target, theirs.size, theirs.date, "1:1/2"}), "");
}

// A name as long as a directory takes, sent three times: each arrives whole
// under a name of its own (the stem shortened where a number is added).
TEST_F(ZmodemLrzsz, TheLongestNameSentThreeTimesArrivesThreeTimes) {
  const std::string name = std::string(251, 'n') + ".pkt";
  const std::string data = TestBytes(2000, 63);
  WriteFileBytes(peerDir_ + "/" + name, data);
  SetMtime(peerDir_ + "/" + name, kDate);
  // The command in a script: three such names make a command line longer
  // than socat takes.
  WriteFileBytes(peerDir_ + "/send.sh", "exec sz -q " + name + " " + name + " " + name + "\n");
  EXPECT_EQ(Receive("sh send.sh", false), 0) << peer_.PeerErrors();
  EXPECT_EQ(peer_.PeerResult(10000), 0) << peer_.PeerErrors();
  std::vector<std::string> got;
  for (const auto& e : events_)
    if (e.first == lfReceiveOk) got.push_back(e.second);
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i]);
    EXPECT_EQ(DirPart(got[i]), ourDir_ + "/");
    EXPECT_LE(NamePart(got[i]).size(), 255u);
    EXPECT_EQ(got[i].substr(got[i].size() - 4), ".PKT");
    EXPECT_EQ(ReadFileBytes(got[i]), data);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(got[i], got[j]);
  }
  EXPECT_EQ(got[0], ourDir_ + "/" + UpperStr(name));
}

// A file of the offered name that exists is never truncated, appended to or
// skipped on the sender's say-so: it stays as it was and the offer is received
// whole into a free name with the same extension, which the log names.
TEST_F(ZmodemLrzsz, AnExistingFileIsNeverTouched) {
  struct Case {
    const char* what;
    const char* flags;
    std::string local;
    int64_t localDate;
    std::string remote;
  };
  const std::string remote = TestBytes(100, 41);
  const Case cases[] = {
      {"older and longer", "", TestBytes(300, 42), kDate - 3600, remote},
      {"newer", "", TestBytes(300, 43), kDate + 3600, remote},
      {"same size, other bytes", "", TestBytes(100, 44), kDate, remote},
      {"the same file", "", remote, kDate, remote},
      {"sz -r over a file we did not leave", "-r ", remote.substr(0, 20) + "local bytes", kDate, remote},
      {"sz -r over a shorter unrelated file", "-r ", TestBytes(20, 45), kDate, remote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events_.clear();
    RemoveTree(ourDir_);
    ASSERT_EQ(::mkdir(ourDir_.c_str(), 0755), 0);
    WriteFileBytes(peerDir_ + "/test.pkt", c.remote);
    SetMtime(peerDir_ + "/test.pkt", kDate);
    WriteFileBytes(ourDir_ + "/TEST.PKT", c.local);
    SetMtime(ourDir_ + "/TEST.PKT", c.localDate);
    EXPECT_EQ(Receive(std::string("sz -q ") + c.flags + "test.pkt", false), 0) << peer_.PeerErrors();
    EXPECT_EQ(peer_.PeerResult(30000), 0) << peer_.PeerErrors();
    EXPECT_EQ(ReadFileBytes(ourDir_ + "/TEST.PKT"), c.local);
    EXPECT_EQ(FileMtime(ourDir_ + "/TEST.PKT"), c.localDate);
    EXPECT_EQ(ReadFileBytes(ourDir_ + "/$EST.PKT"), c.remote);
    EXPECT_EQ(FileMtime(ourDir_ + "/$EST.PKT"), kDate);
    EXPECT_EQ(startOffset_, 0u);
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back().first, lfReceiveOk);
    EXPECT_EQ(events_.back().second, ourDir_ + "/$EST.PKT");
    EXPECT_EQ(FindWorkFile({ourDir_ + "/TEST.PKT", c.remote.size(), kDate, ""}), "");
    ClosePort(port_);
    peer_.Close();
  }
}

// The sender is killed in the middle of a file: the work file stays (resume
// kept) and nothing takes the file's name; the same offer again resumes it.
TEST_F(ZmodemLrzsz, PartialFileOfOursIsResumedAfterTheSenderWasKilled) {
  // Large enough that the first status call (a tick after the start) always
  // comes long before the end: on an idle machine 4 MiB crossed within a tick.
  const std::string data = TestBytes(32 << 20, 46);
  WriteFileBytes(peerDir_ + "/big.pkt", data);
  SetMtime(peerDir_ + "/big.pkt", kDate);
  WriteFileBytes(ourDir_ + "/BIG.PKT", "an older packet");
  const std::string pidFile = peerDir_ + "/sz.pid";
  Receive("echo $$ >sz.pid && exec sz -q big.pkt", false, true, [&](TZmodemRec& z) {
    z.Port->AbortTest = TransferAbortTest;
    z.StatusTicks = 1;
    z.StatusHook = [&](TProtocolRec& p, bool, bool) {
      if (p.BytesDoneCount <= 65536 || p.Port->AbortRequest) return;
      const pid_t pid = std::atoi(ReadFileBytes(pidFile).c_str());
      if (pid > 0) ::kill(pid, SIGKILL);
      p.Port->AbortRequest = 1;  // the line is gone: no need to wait out the time-outs
    };
  });
  EXPECT_TRUE(HasEvent(lfReceiveFail));
  const std::string part = FindWorkFile({ourDir_ + "/BIG.PKT", data.size(), kDate, ""});
  ASSERT_FALSE(part.empty());
  const int64_t have = FileSizeOf(part);
  ASSERT_GT(have, 65536);
  ASSERT_LT(have, static_cast<int64_t>(data.size()));
  EXPECT_EQ(ReadFileBytes(part), data.substr(0, static_cast<size_t>(have)));
  EXPECT_EQ(ReadFileBytes(ourDir_ + "/BIG.PKT"), "an older packet");
  ClosePort(port_);
  peer_.Close();

  events_.clear();
  EXPECT_EQ(Receive("sz -q -r big.pkt", false, true), 0);
  EXPECT_EQ(peer_.PeerResult(30000), 0) << peer_.PeerErrors();
  EXPECT_EQ(startOffset_, static_cast<uint64_t>(have));
  EXPECT_EQ(ReadFileBytes(ourDir_ + "/$IG.PKT"), data);
  EXPECT_EQ(ReadFileBytes(ourDir_ + "/BIG.PKT"), "an older packet");
  EXPECT_EQ(FileSizeOf(part), -1);
  EXPECT_EQ(events_.back().second, ourDir_ + "/$IG.PKT");
}

// The line dies after our receiver committed a file and before its ZRINIT
// reached the sender, which offers the file again in its next session. That
// offer is known as received: the sender is asked for it from its end,
// closes it at once and counts it sent, and no second copy is made, whoever
// sends it and though the first was tossed meanwhile. The sender heard of it
// this time: the receiver's record of it is gone.
TEST_F(ZmodemLrzsz, AFileTheKilledSenderNeverHeardOfArrivesOnce) {
  const std::string data = TestBytes(300000, 71);
  WriteFileBytes(peerDir_ + "/k108.pkt", data);
  SetMtime(peerDir_ + "/k108.pkt", kDate);
  const std::string target = ourDir_ + "/K108.PKT";
  struct Case {
    const char* again;
    bool tossed;
  };
  for (const Case c : {Case{"sz", false}, Case{"our sender", false}, Case{"sz", true}}) {
    SCOPED_TRACE(std::string(c.again) + (c.tossed ? ", tossed meanwhile" : ""));
    RemoveTree(ourDir_);
    ASSERT_EQ(::mkdir(ourDir_.c_str(), 0755), 0);
    events_.clear();
    KillSzAfterCommit("k108.pkt");
    ASSERT_EQ(ReadFileBytes(target), data);
    if (c.tossed) {
      ASSERT_EQ(::unlink(target.c_str()), 0);
    }

    events_.clear();
    if (std::string(c.again) == "sz") {
      EXPECT_EQ(Receive("sz -q k108.pkt", false), 0);
      EXPECT_EQ(peer_.PeerResult(30000), 0) << peer_.PeerErrors();
      ClosePort(port_);
      port_ = nullptr;
      peer_.Close();
    } else {
      EXPECT_EQ(OurSenderToOurReceiver(peerDir_ + "/k108.pkt"), (std::vector<int>{lfTransmitStart, lfTransmitOk}));
    }
    EXPECT_EQ(OurFiles(), c.tossed ? std::vector<std::string>{} : std::vector<std::string>{"K108.PKT"});
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back(), std::make_pair(lfReceiveOk, target));
    EXPECT_FALSE(FindReceivedOffer({target, data.size(), kDate, ""}));
    EXPECT_FALSE(std::filesystem::exists(WorkDirOf(target)));
  }
}

// What a killed session left answers that very offer only: the name with
// another size or date, or from another remote, arrives whole beside it
// under a free name and leaves the record be. Once the sender heard of the
// file, the same file sent again is a new file again.
TEST_F(ZmodemLrzsz, ARecordOfAKilledSessionAnswersOnlyItsOwnOffer) {
  const std::string data = TestBytes(20000, 72);
  auto offer = [&](const std::string& bytes, int64_t date, const std::string& remote) {
    WriteFileBytes(peerDir_ + "/k.pkt", bytes);
    SetMtime(peerDir_ + "/k.pkt", date);
    events_.clear();
    EXPECT_EQ(Receive("sz -q k.pkt", false, false, [&](TZmodemRec& z) { z.RemoteAddress = remote; }), 0);
    EXPECT_EQ(peer_.PeerResult(30000), 0) << peer_.PeerErrors();
    ClosePort(port_);
    port_ = nullptr;
    peer_.Close();
    return events_.empty() ? std::string() : events_.back().second;
  };
  WriteFileBytes(peerDir_ + "/k.pkt", data);
  SetMtime(peerDir_ + "/k.pkt", kDate);
  KillSzAfterCommit("k.pkt");
  ASSERT_EQ(ReadFileBytes(ourDir_ + "/K.PKT"), data);

  struct Case {
    const char* what;
    std::string bytes;
    int64_t date;
    const char* remote;
    const char* arrives;
  };
  const Case cases[] = {
      {"another size", TestBytes(20001, 73), kDate, "", "$.PKT"},
      {"another date", data, kDate + 60, "", "K_1.PKT"},
      {"another remote", data, kDate, "1:1/2", "K_2.PKT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(offer(c.bytes, c.date, c.remote), ourDir_ + "/" + c.arrives);
    EXPECT_EQ(ReadFileBytes(ourDir_ + "/" + c.arrives), c.bytes);
  }
  // The killed session's own offer, then the same once more.
  EXPECT_EQ(offer(data, kDate, ""), ourDir_ + "/K.PKT");
  EXPECT_EQ(OurFiles(), (std::vector<std::string>{"$.PKT", "K.PKT", "K_1.PKT", "K_2.PKT"}));
  EXPECT_EQ(offer(data, kDate, ""), ourDir_ + "/K_3.PKT");
  EXPECT_EQ(ReadFileBytes(ourDir_ + "/K_3.PKT"), data);
  EXPECT_EQ(ReadFileBytes(ourDir_ + "/K.PKT"), data);
}

// A record of a commit shorter than the offer (the sender's file was shorter
// then): the sender answers the request from that end with data, so it has
// more than arrived, and the file is received whole after all, beside the
// first.
TEST_F(ZmodemLrzsz, AnOfferLongerThanTheCommitItsRecordNamesIsReceivedAfterAll) {
  const std::string data = TestBytes(50000, 74);
  {
    TProtocolRec p;
    ASSERT_EQ(InitProtocolRec(p, nullptr, 0), 0);
    p.RememberCommits = true;
    p.FilePath = ourDir_ + "/LONG.PKT";
    p.AnnouncedSize = data.size();
    p.SizeKnown = true;
    p.FileDate = kDate;
    uint64_t have = 0;
    ASSERT_TRUE(OpenWorkFile(p, 0, have));
    p.BlockPos = 0;
    ASSERT_FALSE(WriteBlock(p, reinterpret_cast<const uint8_t*>(data.data()), 20000));
    CloseReceive(p, true);
    ASSERT_TRUE(p.FileComplete);
  }
  ASSERT_TRUE(FindReceivedOffer({ourDir_ + "/LONG.PKT", data.size(), kDate, ""}));
  WriteFileBytes(peerDir_ + "/long.pkt", data);
  SetMtime(peerDir_ + "/long.pkt", kDate);
  EXPECT_EQ(Receive("sz -q long.pkt", false), 0);
  EXPECT_EQ(peer_.PeerResult(30000), 0) << peer_.PeerErrors();
  EXPECT_TRUE(ReadFileBytes(ourDir_ + "/$ONG.PKT") == data) << FileSizeOf(ourDir_ + "/$ONG.PKT");
  EXPECT_TRUE(ReadFileBytes(ourDir_ + "/LONG.PKT") == data.substr(0, 20000)) << FileSizeOf(ourDir_ + "/LONG.PKT");
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back(), std::make_pair(lfReceiveOk, ourDir_ + "/$ONG.PKT"));
}

TEST_F(ZmodemLrzsz, OurSenderResumesIntoRz) {
  const std::string data = TestBytes(60000, 22);
  WriteFileBytes(ourDir_ + "/resume.bin", data);
  SetMtime(ourDir_ + "/resume.bin", kDate);
  WriteFileBytes(peerDir_ + "/resume.bin", data.substr(0, 25000));
  EXPECT_EQ(Send("rz -q", {ourDir_ + "/resume.bin"}, false, true), 0);
  EXPECT_EQ(peer_.PeerResult(30000), 0) << peer_.PeerErrors();
  EXPECT_EQ(ReadFileBytes(peerDir_ + "/resume.bin"), data);
  // rz takes up from a block boundary at or below what it holds.
  EXPECT_GT(startOffset_, 0u);
  EXPECT_LE(startOffset_, 25000u);
}

// rz -p protects a file that is present: our sender is told ZSKIP, goes on with
// the next file and ends well.
TEST_F(ZmodemLrzsz, RzProtectAnswersZskip) {
  WriteFileBytes(peerDir_ + "/keep.bin", "old");
  WriteFileBytes(ourDir_ + "/keep.bin", TestBytes(5000, 5));
  const std::string data = TestBytes(3000, 6);
  WriteFileBytes(ourDir_ + "/new.bin", data);
  EXPECT_EQ(Send("rz -q -p", {ourDir_ + "/keep.bin", ourDir_ + "/new.bin"}, false), 0);
  EXPECT_EQ(peer_.PeerResult(30000), 0) << peer_.PeerErrors();
  EXPECT_EQ(ReadFileBytes(peerDir_ + "/keep.bin"), "old");
  EXPECT_EQ(ReadFileBytes(peerDir_ + "/new.bin"), data);
  ASSERT_EQ(events_.size(), 4u);
  EXPECT_EQ(events_[1].first, lfTransmitSkip);
  EXPECT_EQ(events_[3].first, lfTransmitOk);
}

// A file the hook handed over that then cannot be opened (gone, or a
// directory) is passed over before rz hears of it: it is reported failed and
// the next file goes; the transfer ends well.
TEST_F(ZmodemLrzsz, AFileThatCannotBeOpenedIsPassedOver) {
  const std::string data = TestBytes(3000, 7);
  WriteFileBytes(ourDir_ + "/after.bin", data);
  ASSERT_EQ(::mkdir((ourDir_ + "/adir").c_str(), 0755), 0);
  EXPECT_EQ(Send("rz -q", {ourDir_ + "/gone.bin", ourDir_ + "/adir", ourDir_ + "/after.bin"}, false), 0);
  EXPECT_EQ(peer_.PeerResult(30000), 0) << peer_.PeerErrors();
  EXPECT_EQ(ReadFileBytes(peerDir_ + "/after.bin"), data);
  EXPECT_FALSE(std::filesystem::exists(peerDir_ + "/gone.bin"));
  EXPECT_FALSE(std::filesystem::exists(peerDir_ + "/adir"));
  const std::vector<std::pair<int, std::string>> want = {{lfTransmitFail, ourDir_ + "/gone.bin"},
                                                         {lfTransmitFail, ourDir_ + "/adir"},
                                                         {lfTransmitStart, ourDir_ + "/after.bin"},
                                                         {lfTransmitOk, ourDir_ + "/after.bin"}};
  EXPECT_EQ(events_, want);
}

// The window's abort in the middle of a file: 9902 without a cancel sequence;
// the work file is removed, or kept for a resume; nothing takes the name.
TEST_F(ZmodemLrzsz, AbortMidFileRemovesThePartialUnlessKept) {
  // Large enough that the first status call comes long before the end, however
  // fast the receiver runs.
  const std::string data = TestBytes(32 << 20, 31);
  WriteFileBytes(peerDir_ + "/abort.bin", data);
  SetMtime(peerDir_ + "/abort.bin", kDate);
  const TReceiveOffer offer{ourDir_ + "/ABORT.BIN", data.size(), kDate, ""};
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "removed");
    events_.clear();
    const uint16_t st = Receive("sz -q abort.bin", false, keep, [](TZmodemRec& z) {
      z.Port->AbortTest = TransferAbortTest;
      z.StatusTicks = 1;
      z.StatusHook = [](TProtocolRec& p, bool, bool) {
        if (p.BytesDoneCount > 65536) p.Port->AbortRequest = 1;
      };
    });
    EXPECT_EQ(st, psCancelRequested);
    EXPECT_TRUE(HasEvent(lfReceiveFail));
    EXPECT_EQ(FileSizeOf(ourDir_ + "/ABORT.BIN"), -1);
    const std::string part = FindWorkFile(offer);
    const int64_t size = part.empty() ? -1 : FileSizeOf(part);
    if (keep) {
      ASSERT_GT(size, 65536);
      EXPECT_LT(size, static_cast<int64_t>(data.size()));
      EXPECT_EQ(ReadFileBytes(part), data.substr(0, static_cast<size_t>(size)));
    } else {
      EXPECT_EQ(size, -1);
    }
    ClosePort(port_);
    peer_.Close();
  }
}

// The window's abort while our sender streams a file: the sender stops within
// a few subpackets (the line's abort test is not asked at every block, but it
// is asked), with 9902 and the file logged as failed.
TEST_F(ZmodemLrzsz, AbortStopsOurSenderMidFile) {
  const std::string data = TestBytes(32 << 20, 37);
  WriteFileBytes(ourDir_ + "/abort.bin", data);
  const uint16_t st = Send("rz -q", {ourDir_ + "/abort.bin"}, true, false, [](TZmodemRec& z) {
    z.Port->AbortTest = TransferAbortTest;
    z.StatusTicks = 1;
    z.StatusHook = [](TProtocolRec& p, bool, bool) {
      if (p.BytesDoneCount > 65536) p.Port->AbortRequest = 1;
    };
  });
  EXPECT_EQ(st, psCancelRequested);
  EXPECT_TRUE(HasEvent(lfTransmitFail));
  EXPECT_FALSE(HasEvent(lfTransmitOk));
  EXPECT_GT(bytesDone_, 65536u);
  EXPECT_LT(bytesDone_, data.size() / 4);
}

// The receiver killed while our sender streams: the lost line ends the send
// as failed (the abort test asked between blocks sees the carrier gone), not
// as a file sent, and without waiting out the time-outs.
TEST_F(ZmodemLrzsz, OurSenderFailsWhenRzIsKilledMidFile) {
  const std::string data = TestBytes(32 << 20, 41);
  WriteFileBytes(ourDir_ + "/big.bin", data);
  const std::string pidFile = peerDir_ + "/rz.pid";
  const auto t0 = std::chrono::steady_clock::now();
  const uint16_t st = Send("echo $$ >rz.pid && exec rz -q", {ourDir_ + "/big.bin"}, true, false, [&](TZmodemRec& z) {
    z.Port->AbortTest = TransferAbortTest;
    z.StatusTicks = 1;
    z.StatusHook = [&, killed = false](TProtocolRec& p, bool, bool) mutable {
      if (killed || p.BytesDoneCount <= 65536) return;
      const pid_t pid = std::atoi(ReadFileBytes(pidFile).c_str());
      if (pid > 0) killed = ::kill(pid, SIGKILL) == 0;
    };
  });
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_NE(st, 0);
  EXPECT_TRUE(HasEvent(lfTransmitFail));
  EXPECT_FALSE(HasEvent(lfTransmitOk));
  EXPECT_LT(bytesDone_, data.size());
  EXPECT_LT(secs, 10.0);
}

}  // namespace
