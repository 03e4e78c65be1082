// Mail received whole is taken once: a packet or bundle a remote sends again
// (after a kill on either side, or a sender that starts its list anew) with
// the same name, size, time and bytes is known and not kept again, by ZModem
// and by TeLink; a new one that only reuses a name is kept. And what broken
// receives keep for a resume is bounded per remote and in all.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "mailer/apxmodem.h"
#include "mailer/rcvdmail.h"
#include "mailer/tests/peerline.h"
#include "mailer/xferfunc.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "tests/support/kztest.h"

using namespace kztest;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kDate = 1750000001;

void SetMtime(const std::string& path, int64_t t) {
  struct timeval tv[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

struct TRecordingSink : TTransferSink {
  std::vector<std::string> lines;
  void LogLine(int32_t, uint32_t, const std::string& text) override { lines.push_back(text); }
  void ErrorLine(const std::string& text) override { lines.push_back(text); }
  bool Has(const std::string& text) const {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string All() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

// The files below Dir (work directories left out) holding these bytes.
size_t Copies(const std::string& dir, const std::string& bytes) {
  size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && it->path().filename() == kWorkDirName) {
      it.disable_recursion_pending();
      continue;
    }
    n += it->is_regular_file() && ReadFileBytes(it->path().string()) == bytes;
  }
  return n;
}

// Leaves a work file as a broken receive of the offer keeps it: Bytes bytes,
// last written at Mtime. Its path.
std::string LeaveWorkFile(const TReceiveOffer& offer, size_t bytes, int64_t mtime) {
  const std::string part = kztest::LeaveWorkFile(offer, std::string(bytes, 'k'));
  if (part.empty()) return part;
  struct timeval tv[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
  ::utimes(part.c_str(), tv);
  return part;
}

// ---- the record itself ------------------------------------------------------

// With no random bytes to be had the entry is not written, and says why,
// rather than waiting for them for ever.
ssize_t NoRandomBytes(void*, size_t, unsigned int) {
  errno = EAGAIN;
  return -1;
}

TEST(ReceivedMailRecord, NoRandomBytesFailTheEntryWithTheReason) {
  const std::string dir = MakeTempDir("kzrcvd");
  ASSERT_FALSE(dir.empty());
  const std::string rec = dir + "/KZRCVD";
  const TReceivedMailKey key{"2:280/464", "0000FFFE.PKT", 1234, kDate, 0xDEADBEEF};
  std::string why;
  plat::SetRandomSourceForTest(&NoRandomBytes);
  const bool remembered = RememberReceivedMail(rec, key, "0000FFFE.PKT", why);
  plat::SetRandomSourceForTest(nullptr);
  EXPECT_FALSE(remembered);
  EXPECT_NE(why.find("getrandom failed"), std::string::npos) << why;
  EXPECT_FALSE(FindReceivedMail(rec, key));
  EXPECT_TRUE(std::filesystem::is_empty(rec)) << "a work file was left";
  EXPECT_TRUE(RememberReceivedMail(rec, key, "0000FFFE.PKT", why)) << why;
  EXPECT_TRUE(FindReceivedMail(rec, key));
  RemoveTree(dir);
}

TEST(ReceivedMailRecord, KnownOnlyWhenRemoteNameSizeTimeAndBytesMatch) {
  const std::string dir = MakeTempDir("kzrcvd");
  ASSERT_FALSE(dir.empty());
  const std::string rec = dir + "/KZRCVD";
  const TReceivedMailKey key{"2:280/464", "0000FFFE.PKT", 1234, kDate, 0xDEADBEEF};
  std::string why;
  EXPECT_FALSE(FindReceivedMail(rec, key)) << "nothing recorded yet";
  ASSERT_TRUE(RememberReceivedMail(rec, key, "0000FFFE.PKT", why)) << why;
  const auto e = FindReceivedMail(rec, key);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->taken, "0000FFFE.PKT");
  EXPECT_LE(std::abs(e->when - plat::UnixNow()), 5);
  struct Other {
    const char* what;
    TReceivedMailKey key;
  };
  const Other others[] = {
      {"another remote", {"2:280/465", key.name, key.size, key.date, key.crc}},
      {"another name", {key.remote, "0000FFFF.PKT", key.size, key.date, key.crc}},
      {"another size", {key.remote, key.name, 1235, key.date, key.crc}},
      {"another time", {key.remote, key.name, key.size, kDate + 2, key.crc}},
      {"other bytes", {key.remote, key.name, key.size, key.date, 0xDEADBEEE}},
  };
  for (const Other& o : others) EXPECT_FALSE(FindReceivedMail(rec, o.key)) << o.what;
  // The owner's alone: entries name mail.
  struct stat st {};
  ASSERT_EQ(::stat(rec.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& f : fs::directory_iterator(rec)) {
    ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f.path();
  }
  RemoveTree(dir);
}

// An entry past the keep time is no longer known, and the sweep removes it;
// a younger one stays.
TEST(ReceivedMailRecord, EntriesAgeOut) {
  const std::string dir = MakeTempDir("kzrcvd");
  ASSERT_FALSE(dir.empty());
  const std::string rec = dir + "/KZRCVD";
  const TReceivedMailKey oldKey{"2:280/464", "0000FFFE.PKT", 1234, kDate, 1}, newKey{"2:280/464", "0000FFFE.PKT", 1234, kDate, 2};
  std::string why;
  {
    struct Clock {  // the wall clock set back, and put right whatever happens
      ~Clock() { plat::SetFakeTime(std::nullopt); }
    } clock;
    plat::SetFakeTime(plat::Now() - std::chrono::seconds(kReceivedMailKeepSeconds + 60));
    ASSERT_TRUE(RememberReceivedMail(rec, oldKey, "0000FFFE.PKT", why)) << why;
    for (const auto& f : fs::directory_iterator(rec)) SetMtime(f.path().string(), plat::UnixNow());
  }
  ASSERT_TRUE(RememberReceivedMail(rec, newKey, "$000FFFE.PKT", why)) << why;
  EXPECT_FALSE(FindReceivedMail(rec, oldKey));
  EXPECT_TRUE(FindReceivedMail(rec, newKey));
  EXPECT_EQ(SweepReceivedMail(rec, true), 1u);
  size_t left = 0;
  for (const auto& f : fs::directory_iterator(rec)) left += f.is_regular_file();
  EXPECT_EQ(left, 1u);
  EXPECT_TRUE(FindReceivedMail(rec, newKey));
  RemoveTree(dir);
}

// ---- through the transfer driver ---------------------------------------------

class ReceivedMail : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("kzrcvdx");
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(SetUpTransferLine(line_, dir_, &sink_, {"sys", "special"})) << std::strerror(errno);
    peerDir_ = dir_ + "/peer";
    line_.ReceivedMailDir = dir_ + "/sys/KZRCVD";
  }
  void TearDown() override {
    if (line_.Port != nullptr) ClosePort(line_.Port);
    line_.Port = nullptr;
    peer_.Close();
    RemoveTree(dir_);
  }
  // A file of the peer's, with a fixed time.
  void PeerFile(const std::string& name, const std::string& bytes) {
    WriteFileBytes(peerDir_ + "/" + name, bytes);
    SetMtime(peerDir_ + "/" + name, kDate);
  }
  // One receive of what sz sends; the sink's lines of it.
  void FromSz(const std::string& names) {
    sink_.lines.clear();
    if (line_.Port != nullptr) ClosePort(line_.Port);
    line_.Port = nullptr;
    peer_.Close();
    ASSERT_TRUE(peer_.Start(peerDir_, "sz -q " + names));
    ASSERT_TRUE(peer_.Open(line_.Port));
    line_.ReceivedPkt = line_.ReceivedBundle = line_.ReceivedOther = false;
    ReceiveFiles(line_);
    EXPECT_EQ(peer_.PeerResult(30000), 0) << peer_.PeerErrors() << sink_.All();
  }
  // sz sends Names and is killed once a work file below our directories
  // holds more than Bytes bytes: the receive breaks off.
  void FromSzKilled(const std::string& names, uint64_t bytes) {
    sink_.lines.clear();
    if (line_.Port != nullptr) ClosePort(line_.Port);
    line_.Port = nullptr;
    peer_.Close();
    ::unlink((peerDir_ + "/sz.pid").c_str());
    ASSERT_TRUE(peer_.Start(peerDir_, "echo $$ >sz.pid && exec sz -q " + names));
    ASSERT_TRUE(peer_.Open(line_.Port));
    // The work files kept before: not the one being written.
    auto parts = [&] {
      std::vector<fs::path> out;
      for (const char* d : {"/in/", "/work/", "/echo/"}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir_ + d + kWorkDirName, ec))
          if (e.path().extension() == ".part") out.push_back(e.path());
      }
      return out;
    };
    const std::vector<fs::path> before = parts();
    std::atomic<bool> done{false}, killed{false};
    std::thread watch([&] {
      while (!done && !killed) {
        for (const fs::path& p : parts()) {
          if (std::find(before.begin(), before.end(), p) != before.end() || kztest::SizeOrZero(p) <= bytes) continue;
          const pid_t pid = std::atoi(ReadFileBytes(peerDir_ + "/sz.pid").c_str());
          if (pid > 1) {
            ::kill(pid, SIGKILL);
            killed = true;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    ReceiveFiles(line_);
    done = true;
    watch.join();
    EXPECT_TRUE(killed) << sink_.All();
    peer_.Close();
  }

  std::string dir_, peerDir_;
  TPeerLine peer_;
  TTransferLine line_;
  TRecordingSink sink_;
};

// sz sends a packet, a bundle and a text file, then the same three again:
// the packet and the bundle are known (confirmed to sz, reported as skipped,
// not kept, nothing to toss), the text file is kept twice as any file is.
// A new packet that reuses the name, size and time with other bytes is kept.
TEST_F(ReceivedMail, MailSentAgainByZmodemIsKeptOnce) {
  const std::string pkt = TestBytes(3000, 1), bundle = TestBytes(9000, 2), text = TestBytes(500, 3);
  PeerFile("0000fffe.pkt", pkt);
  PeerFile("12345678.tu3", bundle);
  PeerFile("readme.txt", text);
  FromSz("0000fffe.pkt 12345678.tu3 readme.txt");
  EXPECT_TRUE(line_.ReceivedPkt && line_.ReceivedBundle);
  EXPECT_EQ(ReadFileBytes(dir_ + "/work/0000FFFE.PKT"), pkt);

  FromSz("0000fffe.pkt 12345678.tu3 readme.txt");
  EXPECT_FALSE(line_.ReceivedPkt) << "nothing new to toss";
  EXPECT_FALSE(line_.ReceivedBundle);
  EXPECT_TRUE(sink_.Has("! Received before from 2:280/464, not kept again: 0000FFFE.PKT (3000 bytes, first on "))
      << sink_.All();
  EXPECT_TRUE(sink_.Has(" as " + dir_ + "/work/0000FFFE.PKT)")) << sink_.All();
  EXPECT_TRUE(sink_.Has("not kept again: 12345678.TU3")) << sink_.All();
  EXPECT_TRUE(sink_.Has("File Rcvd: " + dir_ + "/work/0000FFFE.PKT (3000) cps: 0 Skipped")) << sink_.All();
  EXPECT_EQ(Copies(dir_ + "/work", pkt), 1u);
  EXPECT_EQ(Copies(dir_ + "/echo", bundle), 1u);
  EXPECT_EQ(Copies(dir_ + "/in", text), 2u) << "only mail is taken once";
  EXPECT_FALSE(fs::exists(dir_ + "/work/" + kWorkDirName)) << "no work file left";

  // The first copy tossed meanwhile: still known.
  ASSERT_EQ(::unlink((dir_ + "/work/0000FFFE.PKT").c_str()), 0);
  FromSz("0000fffe.pkt");
  EXPECT_EQ(Copies(dir_ + "/work", pkt), 0u) << sink_.All();

  // Another packet under the same name, size and time.
  const std::string other = TestBytes(3000, 4);
  PeerFile("0000fffe.pkt", other);
  FromSz("0000fffe.pkt");
  EXPECT_TRUE(line_.ReceivedPkt);
  EXPECT_EQ(Copies(dir_ + "/work", other), 1u) << sink_.All();
  EXPECT_FALSE(sink_.Has("Received before")) << sink_.All();
}

// FTS-0001's way: a TeLink batch of our own sender, twice. The packet that
// came in the first batch is known in the second (its ACK still goes: the
// sender must count it sent).
TEST_F(ReceivedMail, MailSentAgainByTelinkIsKeptOnce) {
  const std::string pkt = TestBytes(1234, 41);
  WriteFileBytes(dir_ + "/0000FFFE.PKT", pkt);
  SetMtime(dir_ + "/0000FFFE.PKT", kDate);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    sink_.lines.clear();
    TPtyPair pair;
    ASSERT_TRUE(pair.Start(dir_));
    TTransferLine sender;
    TRecordingSink senderSink;
    sender.Sink = &senderSink;
    if (line_.Port != nullptr) ClosePort(line_.Port);
    line_.Port = nullptr;
    ASSERT_TRUE(pair.Open(sender.Port, line_.Port));
    TStrList* list = NewStrList();
    StrListAdd(StrNewCopy(dir_ + "/0000FFFE.PKT"), list, nullptr, nullptr, 0);
    bool sent = false;
    std::thread tx([&] { sent = SendXmodem(sender, list, "", hmTelink); });
    std::string first;
    line_.ReceivedPkt = false;
    ReceiveXmodem(line_, "", first, hmTelink, true);
    tx.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(FindListNode(list, 1)->Word2, fsSent) << "confirmed to the sender";
    EXPECT_EQ(line_.ReceivedPkt, round == 0);
    EXPECT_EQ(sink_.Has("not kept again: 0000FFFE.PKT"), round == 1) << sink_.All();
    ClosePort(sender.Port);
    DisposeStrList(list);
  }
  EXPECT_EQ(Copies(dir_ + "/work", pkt), 1u) << sink_.All();
}

// A caller whose password failed proves no address: what it sends is kept
// apart and recorded for nobody, so a genuine session of the node it claimed
// that brings the same packet has it kept (and tossed).
TEST_F(ReceivedMail, ALimitedSessionRecordsNothing) {
  const std::string pkt = TestBytes(2000, 5);
  PeerFile("0000fffe.pkt", pkt);
  line_.LimitedReceive = true;
  line_.SpecialInbound = dir_ + "/special";
  FromSz("0000fffe.pkt");
  FromSz("0000fffe.pkt");
  EXPECT_EQ(Copies(dir_ + "/special", pkt), 2u) << sink_.All();
  EXPECT_FALSE(fs::exists(line_.ReceivedMailDir));
  line_.LimitedReceive = false;
  line_.SpecialInbound.clear();
  FromSz("0000fffe.pkt");
  EXPECT_TRUE(line_.ReceivedPkt) << sink_.All();
  EXPECT_EQ(Copies(dir_ + "/work", pkt), 1u);
}

// sz is killed in the middle of its second file, after our commit of the
// first was confirmed to it; started again it sends its whole list anew. The
// packet is not kept twice; the broken file is taken up where it stopped.
TEST_F(ReceivedMail, SzStartingItsListAnewAfterAKillBringsThePacketOnce) {
  const std::string pkt = TestBytes(4000, 6), big = TestBytes(8u << 20, 7);
  PeerFile("0000fffe.pkt", pkt);
  PeerFile("nodelist.z12", big);
  FromSzKilled("0000fffe.pkt nodelist.z12", 256 * 1024);
  EXPECT_EQ(Copies(dir_ + "/work", pkt), 1u) << sink_.All();
  FromSz("0000fffe.pkt nodelist.z12");
  EXPECT_TRUE(sink_.Has("not kept again: 0000FFFE.PKT")) << sink_.All();
  EXPECT_TRUE(sink_.Has("Resumed " + dir_ + "/in/NODELIST.Z12 at ")) << sink_.All();
  EXPECT_EQ(Copies(dir_ + "/work", pkt), 1u);
  EXPECT_EQ(Copies(dir_ + "/in", big), 1u);
}

// ---- what broken receives keep ------------------------------------------------

// Kept work files beyond their bounds are given up, oldest first: those that
// waited too long, those of a remote beyond its share, those of all beyond
// the whole. A work file a live transfer holds stays and counts.
TEST(KeptPartials, GivenUpByAgeThenPerRemoteThenInAll) {
  const std::string dir = MakeTempDir("kzkept");
  ASSERT_FALSE(dir.empty());
  for (const char* d : {"in", "work"}) ASSERT_EQ(::mkdir((dir + "/" + d).c_str(), 0755), 0);
  const int64_t now = plat::UnixNow();
  const uint64_t kb = 1024;
  struct Kept {
    const char* target;
    const char* remote;
    size_t bytes;
    int64_t age;  // seconds since its last write
    bool givenUp;
    const char* reason;
  };
  // Per remote 300 KB, in all 500 KB; oldest first.
  const Kept kept[] = {
      {"in/STALE.ZIP", "1:2/3", 10 * kb, kWorkFileKeepSeconds + 100, true, "kept 14 days without the rest"},
      {"in/C1.ZIP", "1:2/5", 150 * kb, 600, false, nullptr},  // held by a live transfer
      {"in/A1.ZIP", "1:2/3", 200 * kb, 500, true, "over the 307200 bytes kept for one remote"},
      {"in/A2.ZIP", "1:2/3", 200 * kb, 400, true, "over the 512000 bytes kept for all remotes"},
      {"work/B1.PKT", "1:2/4", 100 * kb, 300, false, nullptr},
      {"in/B2.ZIP", "1:2/4", 100 * kb, 100, false, nullptr},
  };
  // Made youngest first: making one gives up what waited too long already.
  std::vector<std::string> parts(std::size(kept));
  for (size_t i = std::size(kept); i-- > 0;) {
    parts[i] = LeaveWorkFile({dir + "/" + kept[i].target, 1u << 20, kDate, kept[i].remote}, kept[i].bytes,
                             now - kept[i].age);
    ASSERT_FALSE(parts[i].empty()) << kept[i].target;
  }
  const int held = ::open(parts[1].c_str(), O_RDWR);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const auto given = BoundKeptPartials({dir + "/in", dir + "/work", dir + "/in/"}, 300 * kb, 500 * kb);
  ::close(held);
  std::vector<std::string> expected;
  for (size_t i = 0; i < std::size(kept); ++i) {
    EXPECT_EQ(!fs::exists(parts[i]), kept[i].givenUp) << kept[i].target;
    if (!kept[i].givenUp) continue;
    EXPECT_FALSE(fs::exists(parts[i].substr(0, parts[i].size() - 5) + ".rec")) << kept[i].target;
    expected.push_back(std::string(kept[i].target) + " " + kept[i].remote + " " + kept[i].reason);
  }
  std::vector<std::string> got;
  for (const auto& g : given)
    got.push_back(g.target.substr(dir.size() + 1) + " " + g.remote + " " + g.reason);
  EXPECT_EQ(got, expected);
  RemoveTree(dir);
}

// A remote that offers large file after large file and breaks off each one
// keeps no more than its share: the transfer driver gives up the oldest and
// says so; the newest stays for a resume.
TEST_F(ReceivedMail, ARemoteBreakingOffFileAfterFileKeepsItsShareOnly) {
  // Each break leaves three megabytes and a little more: two are over the
  // share, one is within it however late the kill lands.
  line_.KeptPartialsPerRemote = 5u << 20;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string name = "big" + std::to_string(i) + ".zip";
    PeerFile(name, TestBytes(12u << 20, 10 + i));
    FromSzKilled(name, 3u << 20);
    uint64_t kept = 0;
    size_t files = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ + "/in/" + kWorkDirName, ec))
      if (e.path().extension() == ".part") {
        kept += e.file_size();
        ++files;
      }
    EXPECT_LE(kept, line_.KeptPartialsPerRemote) << sink_.All();
    EXPECT_EQ(files, 1u) << sink_.All();
    if (i > 0) {
      EXPECT_TRUE(sink_.Has("! Partial file given up: " + dir_ + "/in/BIG" + std::to_string(i - 1) + ".ZIP ("))
          << sink_.All();
    }
    EXPECT_EQ(sink_.Has("from 2:280/464): over the 5 MB kept for one remote"), i > 0) << sink_.All();
  }
}

}  // namespace
