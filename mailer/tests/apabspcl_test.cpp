// The protocol frame's pieces: names from outside, free names, octal numbers,
// the file buffer, and the ZModem rule table and file information.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <atomic>
#include <thread>

#include "common/tpzcrc.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "mailer/apabspcl.h"
#include "mailer/apzmodem.h"
#include "mailer/tests/peerline.h"
#include "mailer/tests/zscript.h"

using namespace kztest;

namespace {

TEST(ProtocolNames, OutsideNamesBecomeBareNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"../../etc/x", "x"},     {"/tmp/x", "x"},       {"a\\b", "b"},           {"dir/sub/a.pkt", "a.pkt"},
      {"-rf", "rf"},            {"a\x01\x1f" "b", "ab"}, {"C:\\IN\\F.ZIP", "F.ZIP"}, {"  x  ", "x"},
  };
  for (const auto& c : cases) {
    auto got = SafeBareName(c.first);
    ASSERT_TRUE(got.has_value()) << c.first;
    EXPECT_EQ(*got, c.second) << c.first;
  }
  for (const char* bad : {"", "..", ".", "a/..", "dir/", "\x01\x02", "--"}) EXPECT_FALSE(SafeBareName(bad)) << bad;
}

TEST(ProtocolNames, ATakenNameGetsAFreeNameWithTheSameExtension) {
  const std::string dir = MakeTempDir("kzfree");
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(FreeFileName(dir, "00001234.PKT"), dir + "/00001234.PKT");
  WriteFileBytes(dir + "/00001234.PKT", "1");
  EXPECT_EQ(FreeFileName(dir, "00001234.PKT"), dir + "/$0001234.PKT");
  WriteFileBytes(dir + "/$0001234.PKT", "2");
  EXPECT_EQ(FreeFileName(dir, "00001234.PKT"), dir + "/00001234_1.PKT");
  WriteFileBytes(dir + "/A.PKT", "1");
  EXPECT_EQ(FreeFileName(dir, "A.PKT"), dir + "/$.PKT");
  WriteFileBytes(dir + "/NODOT", "1");
  EXPECT_EQ(FreeFileName(dir + "/", "NODOT"), dir + "/$ODOT");
  RemoveTree(dir);
}

// Names as long as a directory takes: each clash still finds a free name that
// fits, the stem giving way to the number (an "extension" as long as a name
// gives way when the stem cannot).
TEST(ProtocolNames, FreeNamesOfTheLongestNamesFit) {
  const std::string dir = MakeTempDir("kzfreelong");
  ASSERT_FALSE(dir.empty());
  const std::string names[] = {std::string(251, 'L') + ".PKT", std::string(255, 'N'), "A." + std::string(253, 'E'),
                               "." + std::string(254, 'D')};
  for (const std::string& name : names) {
    SCOPED_TRACE(name.substr(0, 4));
    std::vector<std::string> taken;
    for (int i = 0; i < 12; ++i) {
      const std::string path = FreeFileName(dir, name);
      const std::string got = NamePart(path);
      EXPECT_LE(got.size(), 255u);
      EXPECT_EQ(std::find(taken.begin(), taken.end(), got), taken.end()) << got;
      if (name.find('.') != std::string::npos && name.size() - name.rfind('.') < 10) {
        EXPECT_EQ(got.substr(got.rfind('.')), name.substr(name.rfind('.')));
      }
      // Whatever the name, the file system takes it.
      ASSERT_NO_FATAL_FAILURE(WriteFileBytes(path, std::to_string(i)));
      ASSERT_EQ(ReadFileBytes(path), std::to_string(i)) << got;
      taken.push_back(got);
    }
  }
  RemoveTree(dir);
}

TEST(ProtocolNumbers, Octal) {
  EXPECT_EQ(OctalToInt("000000000000"), 0u);  // trimmed to nothing
  EXPECT_EQ(OctalToInt("  17 \r"), 15u);
  EXPECT_EQ(OctalToInt("14524770461"), 1700000049u);
  EXPECT_EQ(OctalToInt("8"), 0u);
  EXPECT_EQ(OctalToInt("12x"), 0u);
  EXPECT_EQ(OctalToInt("77777777777"), 0u);  // beyond 32 bits
  EXPECT_EQ(OctalToInt("37777777777"), 0xFFFFFFFFu);
  EXPECT_EQ(IntToOctal(8), "000000000010");
  EXPECT_EQ(IntToOctal(0xFFFFFFFFu), "037777777777");
  EXPECT_EQ(OctalToInt(IntToOctal(1700000001)), 1700000001u);
}

// Throughput counts the bytes that crossed since the file's clock started (a
// resume's earlier part not among them) over the time taken, to below a tick.
TEST(ProtocolNumbers, Throughput) {
  struct Case {
    uint64_t done, offset;
    double seconds;
    uint32_t cps;
    const char* what;
  } cases[] = {
      {1000, 0, 0.25, 4000, "a send under a second"},
      {1000, 0, 0.040, 25000, "a send under one tick"},
      {100000, 90000, 2.0, 5000, "a resume counts what crossed this time"},
      {90000, 90000, 0.1, 0, "a resume whose rest moved no byte"},
      {80000, 90000, 0.1, 0, "below the start offset"},
      {1000, 0, 0.0, 0, "no time taken"},
      {1, 0, 10.0, 0, "less than a byte a second"},
      {5000000000000ull, 0, 1.0, 2147483647u, "held to what the send list's tag holds"},
  };
  for (const Case& c : cases) {
    TProtocolRec p;
    p.BytesDoneCount = c.done;
    p.StartOffset = c.offset;
    p.FileSeconds = c.seconds;
    EXPECT_EQ(FileThroughput(p), c.cps) << c.what;
  }
}

// Makes O the receiving transfer's current offer (the reverse of CurrentOffer).
void TakeOffer(TProtocolRec& p, const TReceiveOffer& o) {
  p.FilePath = o.target;
  p.AnnouncedSize = o.size;
  p.FileDate = o.date;
  p.RemoteAddress = o.remote;
}

class ProtocolFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("kzframe");
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(InitProtocolRec(p_, nullptr, 0), 0);
  }
  void TearDown() override { RemoveTree(dir_); }
  std::string dir_;
  TProtocolRec p_;
};

TEST_F(ProtocolFiles, ReadBlockAtTheEdges) {
  // A zero-byte file: the first block is the last, of length 0.
  WriteFileBytes(dir_ + "/empty", "");
  p_.FilePath = dir_ + "/empty";
  OpenForSend(p_);
  ASSERT_TRUE(p_.FileIsOpen);
  const uint8_t* b = nullptr;
  uint32_t len = 1024;
  EXPECT_TRUE(ReadBlock(p_, b, len));
  EXPECT_EQ(len, 0u);
  CloseSend(p_);

  // Exactly 8,192 bytes in 1,024-byte blocks: the eighth block is the last.
  const std::string data = TestBytes(8192, 3);
  WriteFileBytes(dir_ + "/full", data);
  p_.FilePath = dir_ + "/full";
  OpenForSend(p_);
  std::string got;
  bool last = false;
  int blocks = 0;
  while (!last) {
    p_.BlockPos = got.size();
    len = 1024;
    last = ReadBlock(p_, b, len);
    got.append(reinterpret_cast<const char*>(b), len);
    ++blocks;
  }
  EXPECT_EQ(blocks, 8);
  EXPECT_EQ(got, data);
  // Reading past the end gives the 0x1A padding in the buffer.
  const std::string small = "abc";
  WriteFileBytes(dir_ + "/small", small);
  p_.FilePath = dir_ + "/small";
  OpenForSend(p_);
  p_.BlockPos = 0;
  len = 128;
  EXPECT_TRUE(ReadBlock(p_, b, len));
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(b[3], 0x1A);
  EXPECT_EQ(b[127], 0x1A);
  CloseSend(p_);
}

// A source may hand over less than asked (a host's file service answers in
// pieces): only a read of nothing ends the file, so every byte is sent and the
// last block is the one at the end.
TEST_F(ProtocolFiles, ASourceThatReadsInPiecesIsReadToItsEnd) {
  const std::string data = TestBytes(200000, 5);
  WriteFileBytes(dir_ + "/pieces", data);
  p_.SendSourceFactory = [](const std::string&) {
    struct Pieces : TSendSource {
      std::unique_ptr<TSendSource> inner = NewLocalSendSource();
      uint16_t Open(const std::string& path, uint64_t& size, int64_t& mtime) override {
        return inner->Open(path, size, mtime);
      }
      long ReadAt(uint64_t o, void* b, size_t l, uint16_t& s) override {
        return inner->ReadAt(o, b, std::min<size_t>(l, 1000), s);
      }
      void Close() override { inner->Close(); }
    };
    return std::unique_ptr<TSendSource>(std::make_unique<Pieces>());
  };
  p_.FilePath = dir_ + "/pieces";
  OpenForSend(p_);
  ASSERT_TRUE(p_.FileIsOpen);
  std::string got;
  bool last = false;
  while (!last && got.size() <= data.size()) {
    p_.BlockPos = got.size();
    const uint8_t* b = nullptr;
    uint32_t len = 8192;
    last = ReadBlock(p_, b, len);
    ASSERT_EQ(ProtoStatus(p_), 0);
    got.append(reinterpret_cast<const char*>(b), len);
  }
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  CloseSend(p_);
}

TEST_F(ProtocolFiles, ReceivedFileIsCutToTheAnnouncedSizeAndDated) {
  p_.FilePath = dir_ + "/IN.PKT";
  OpenForReceive(p_);
  ASSERT_TRUE(p_.FileIsOpen);
  const std::string data = TestBytes(1280, 9);
  // Written in 128-byte blocks across the 8 KB buffer, then repositioned.
  for (size_t i = 0; i < data.size(); i += 128) {
    p_.BlockPos = i;
    ASSERT_FALSE(WriteBlock(p_, reinterpret_cast<const uint8_t*>(data.data() + i), 128));
  }
  p_.AnnouncedSize = 1234;
  p_.SizeKnown = true;
  p_.FileDate = 1500000001;
  CloseReceive(p_, true);
  EXPECT_TRUE(p_.FileComplete);
  EXPECT_EQ(ReadFileBytes(dir_ + "/IN.PKT"), data.substr(0, 1234));
  EXPECT_EQ(FileMtime(dir_ + "/IN.PKT"), 1500000001);
  EXPECT_EQ(p_.FileSize, 1234u);
  // What arrives may hold passwords (a packet, a TIC): the owner's alone.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/IN.PKT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A large file written through the buffer several times over.
  const std::string big = TestBytes(100000, 10);
  p_.FilePath = dir_ + "/BIG";
  p_.SizeKnown = false;
  p_.FileDate = 0;
  OpenForReceive(p_);
  for (size_t i = 0; i < big.size(); i += 1000) {
    p_.BlockPos = i;
    ASSERT_FALSE(WriteBlock(p_, reinterpret_cast<const uint8_t*>(big.data() + i),
                            static_cast<uint32_t>(std::min<size_t>(1000, big.size() - i))));
  }
  CloseReceive(p_, true);
  EXPECT_EQ(ReadFileBytes(dir_ + "/BIG"), big);
}

TEST_F(ProtocolFiles, ExistingFileRules) {
  WriteFileBytes(dir_ + "/A.PKT", "old");
  p_.FilePath = dir_ + "/A.PKT";
  p_.ExistingFileRule = efRefuse;
  OpenForReceive(p_);  // no port: the status is not kept, but nothing is opened
  EXPECT_FALSE(p_.FileIsOpen);
  p_.ExistingFileRule = efRename;
  OpenForReceive(p_);
  ASSERT_TRUE(p_.FileIsOpen);
  const std::string part = p_.PartPath;
  EXPECT_EQ(DirPart(part), dir_ + "/" + kWorkDirName + "/");
  // The name is taken when the file is whole: a free one with the extension.
  CloseReceive(p_, true);
  EXPECT_EQ(p_.FilePath, dir_ + "/$.PKT");
  EXPECT_EQ(p_.RenamedFrom, dir_ + "/A.PKT");
  EXPECT_EQ(ReadFileBytes(dir_ + "/A.PKT"), "old");
  EXPECT_EQ(FileSizeOf(part), -1);
  EXPECT_EQ(FindWorkFile({dir_ + "/A.PKT", 0, 0, ""}), "");
  EXPECT_FALSE(std::filesystem::exists(WorkDirOf(dir_ + "/A.PKT")));  // gone with its last work file

  // The longest name a directory takes gets its name.
  const std::string longName(255, 'L');
  p_.FilePath = dir_ + "/" + longName;
  OpenForReceive(p_);
  ASSERT_TRUE(p_.FileIsOpen);
  CloseReceive(p_, true);
  EXPECT_EQ(p_.FilePath, dir_ + "/" + longName);
  EXPECT_EQ(FileSizeOf(dir_ + "/" + longName), 0);

  // An unfinished file is dropped with its work file; the old one stays.
  p_.FilePath = dir_ + "/A.PKT";
  OpenForReceive(p_);
  ASSERT_TRUE(p_.FileIsOpen);
  const std::string dropped = p_.PartPath;
  DropReceive(p_);
  EXPECT_EQ(FileSizeOf(dropped), -1);
  EXPECT_EQ(ReadFileBytes(dir_ + "/A.PKT"), "old");
}

// A work file is taken up only by the offer it was made for: the same name,
// size, time and remote. Any other offer gets one of its own and leaves the
// first as it was; so does the same offer while a live transfer holds it.
TEST_F(ProtocolFiles, AWorkFileServesOnlyItsOwnOffer) {
  const TReceiveOffer first{dir_ + "/NODEDIFF.A12", 5000, 1700000001, "2:5020/1"};
  auto start = [&](TProtocolRec& p, const TReceiveOffer& o, uint64_t& have) {
    TakeOffer(p, o);
    return OpenWorkFile(p, o.size, have);
  };
  uint64_t have = 0;
  ASSERT_TRUE(start(p_, first, have));
  EXPECT_EQ(have, 0u);
  const std::string data = TestBytes(3000, 12);
  p_.BlockPos = 0;
  ASSERT_FALSE(WriteBlock(p_, reinterpret_cast<const uint8_t*>(data.data()), 3000));
  const std::string part = p_.PartPath;
  CloseReceive(p_, false);  // kept for a resume
  EXPECT_EQ(FindWorkFile(first), part);
  EXPECT_EQ(ReadFileBytes(part), data);

  struct Case {
    const char* what;
    TReceiveOffer offer;
  };
  const Case others[] = {
      {"another remote", {first.target, first.size, first.date, "2:5020/2"}},
      {"no remote", {first.target, first.size, first.date, ""}},
      {"another size", {first.target, 6000, first.date, first.remote}},
      {"another time", {first.target, first.size, first.date + 2, first.remote}},
      {"another name", {dir_ + "/NODEDIFF.A13", first.size, first.date, first.remote}},
      {"a name like the work file's", {dir_ + "/" + NamePart(part), first.size, first.date, first.remote}},
  };
  for (const auto& c : others) {
    SCOPED_TRACE(c.what);
    TProtocolRec q;
    ASSERT_EQ(InitProtocolRec(q, nullptr, 0), 0);
    ASSERT_TRUE(start(q, c.offer, have));
    EXPECT_EQ(have, 0u);
    EXPECT_NE(q.PartPath, part);
    DropReceive(q);
    EXPECT_EQ(ReadFileBytes(part), data);
  }

  // The same offer while another transfer holds its work file: a new one.
  TProtocolRec holder;
  ASSERT_EQ(InitProtocolRec(holder, nullptr, 0), 0);
  ASSERT_TRUE(start(holder, first, have));
  EXPECT_EQ(holder.PartPath, part);
  EXPECT_EQ(have, 3000u);
  TProtocolRec second;
  ASSERT_EQ(InitProtocolRec(second, nullptr, 0), 0);
  ASSERT_TRUE(start(second, first, have));
  EXPECT_NE(second.PartPath, part);
  EXPECT_EQ(have, 0u);
  DropReceive(second);
  // The holder finishes: the file takes its name and the work file is gone.
  holder.BlockPos = 3000;
  const std::string rest = TestBytes(2000, 13);
  ASSERT_FALSE(WriteBlock(holder, reinterpret_cast<const uint8_t*>(rest.data()), 2000));
  CloseReceive(holder, true);
  EXPECT_EQ(ReadFileBytes(first.target), data + rest);
  EXPECT_EQ(FindWorkFile(first), "");
  EXPECT_EQ(FileSizeOf(part), -1);
}

// A work file kept for a resume waits for its offer a fortnight: one older
// is given up when the next receive opens the directory, unless a live
// transfer holds it; a younger one stays.
TEST_F(ProtocolFiles, AWorkFileWaitingTooLongIsGivenUp) {
  auto keep = [&](const TReceiveOffer& o, TProtocolRec& p) {
    TakeOffer(p, o);
    uint64_t have = 0;
    EXPECT_TRUE(OpenWorkFile(p, o.size, have));
    p.BlockPos = 0;
    const std::string data = TestBytes(1000, 3);
    EXPECT_FALSE(WriteBlock(p, reinterpret_cast<const uint8_t*>(data.data()), 1000));
    return p.PartPath;
  };
  auto age = [](const std::string& path, int64_t secs) {
    const time_t t = static_cast<time_t>(plat::UnixNow() - secs);
    const struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimes(path.c_str(), tv), 0);
  };
  const TReceiveOffer stale{dir_ + "/OLD.ZIP", 5000, 1700000001, "2:5020/1"};
  const TReceiveOffer young{dir_ + "/YOUNG.ZIP", 5000, 1700000001, "2:5020/1"};
  const TReceiveOffer held{dir_ + "/HELD.ZIP", 5000, 1700000001, "2:5020/1"};
  TProtocolRec a, b, c;
  for (TProtocolRec* r : {&a, &b, &c}) ASSERT_EQ(InitProtocolRec(*r, nullptr, 0), 0);
  const std::string stalePart = keep(stale, a);
  CloseReceive(a, false);
  const std::string youngPart = keep(young, b);
  CloseReceive(b, false);
  const std::string heldPart = keep(held, c);  // open: a live transfer
  ASSERT_NO_FATAL_FAILURE(age(stalePart, kWorkFileKeepSeconds + 3600));
  ASSERT_NO_FATAL_FAILURE(age(youngPart, kWorkFileKeepSeconds - 3600));
  ASSERT_NO_FATAL_FAILURE(age(heldPart, kWorkFileKeepSeconds + 3600));

  TProtocolRec next;
  ASSERT_EQ(InitProtocolRec(next, nullptr, 0), 0);
  TakeOffer(next, {dir_ + "/NEW.ZIP", 10, 1700000001, "2:5020/1"});
  uint64_t have = 0;
  ASSERT_TRUE(OpenWorkFile(next, 10, have));
  EXPECT_EQ(FileSizeOf(stalePart), -1);
  EXPECT_EQ(FindWorkFile(stale), "");
  EXPECT_EQ(FindWorkFile(young), youngPart);
  EXPECT_GE(FileSizeOf(heldPart), 0) << "a live transfer's work file was taken";
  DropReceive(next);
  DropReceive(c);
}

// A commit is remembered, for this very offer only, until it is forgotten;
// the record outlives the file (tossed meanwhile). A record whose work file
// is still there (a commit cut short before its rename) or that is older
// than a few days answers nothing. A receiver that never learns whether the
// sender heard keeps no record.
TEST_F(ProtocolFiles, ACommitIsRememberedForItsOwnOfferUntilForgotten) {
  const TReceiveOffer offer{dir_ + "/0000FFFE.PKT", 3000, 1700000001, "2:5020/1"};
  const std::string data = TestBytes(3000, 14);
  auto commit = [&](TProtocolRec& p, bool remember) {
    p.RememberCommits = remember;
    TakeOffer(p, offer);
    p.SizeKnown = true;
    uint64_t have = 0;
    if (!OpenWorkFile(p, 0, have)) return false;
    p.BlockPos = 0;
    if (WriteBlock(p, reinterpret_cast<const uint8_t*>(data.data()), 3000)) return false;
    CloseReceive(p, true);
    return p.FileComplete != 0;
  };
  {
    TProtocolRec x;
    ASSERT_EQ(InitProtocolRec(x, nullptr, 0), 0);
    ASSERT_TRUE(commit(x, false));
    EXPECT_FALSE(FindReceivedOffer(offer));
    EXPECT_TRUE(x.CommitRecord.empty());
    EXPECT_FALSE(std::filesystem::exists(WorkDirOf(offer.target)));
    ASSERT_EQ(::unlink(offer.target.c_str()), 0);
  }
  ASSERT_TRUE(commit(p_, true));
  EXPECT_EQ(ReadFileBytes(offer.target), data);
  auto found = FindReceivedOffer(offer);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->record, p_.CommitRecord);
  EXPECT_EQ(found->taken, offer.target);
  EXPECT_EQ(found->length, 3000u);
  EXPECT_EQ(DirPart(found->record), WorkDirOf(offer.target) + "/");
  struct stat st {};
  ASSERT_EQ(::lstat(found->record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const TReceiveOffer others[] = {
      {offer.target, offer.size, offer.date, "2:5020/2"},
      {offer.target, offer.size, offer.date, ""},
      {offer.target, offer.size + 1, offer.date, offer.remote},
      {offer.target, offer.size, offer.date + 2, offer.remote},
      {dir_ + "/0000FFFF.PKT", offer.size, offer.date, offer.remote},
  };
  for (const auto& o : others) EXPECT_FALSE(FindReceivedOffer(o)) << o.target << " " << o.size << " " << o.remote;

  // Tossed meanwhile: the record alone answers.
  ASSERT_EQ(::unlink(offer.target.c_str()), 0);
  EXPECT_TRUE(FindReceivedOffer(offer));
  // Its work file back in place: the rename never happened.
  const std::string part = found->record.substr(0, found->record.size() - 5) + ".part";
  WriteFileBytes(part, "");
  EXPECT_FALSE(FindReceivedOffer(offer));
  ASSERT_EQ(::unlink(part.c_str()), 0);
  EXPECT_TRUE(FindReceivedOffer(offer));
  // Older than a few days: dropped.
  const time_t old = static_cast<time_t>(plat::UnixNow() - kCommitRecordSeconds - 60);
  struct timeval tv[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(::utimes(found->record.c_str(), tv), 0);
  EXPECT_FALSE(FindReceivedOffer(offer));
  EXPECT_FALSE(std::filesystem::exists(found->record));

  // Forgotten: the record and the work directory are gone.
  TProtocolRec q;
  ASSERT_EQ(InitProtocolRec(q, nullptr, 0), 0);
  ASSERT_TRUE(commit(q, true));
  EXPECT_TRUE(FindReceivedOffer(offer));
  ForgetCommit(q);
  EXPECT_FALSE(FindReceivedOffer(offer));
  EXPECT_TRUE(q.CommitRecord.empty());
  EXPECT_FALSE(std::filesystem::exists(WorkDirOf(offer.target)));
}

// A commit that counted its bytes keeps their CRC in its record, so a
// repeated offer can be told from another one after the file was tossed; a
// record without it still answers. A CRC line that does not read as written
// makes the record answer nothing.
TEST_F(ProtocolFiles, ACommitRecordKeepsTheCrcOfItsBytes) {
  const TReceiveOffer offer{dir_ + "/0000FFFD.PKT", 10, 1700000002, "2:5020/1"};
  auto commit = [&](std::optional<uint32_t> crc) {
    TProtocolRec p;
    EXPECT_EQ(InitProtocolRec(p, nullptr, 0), 0);
    p.RememberCommits = true;
    p.CommitCrc = crc;
    TakeOffer(p, offer);
    p.SizeKnown = true;
    uint64_t have = 0;
    EXPECT_TRUE(OpenWorkFile(p, 0, have));
    p.BlockPos = 0;
    EXPECT_FALSE(WriteBlock(p, reinterpret_cast<const uint8_t*>("0123456789"), 10));
    CloseReceive(p, true);
    EXPECT_EQ(p.FileComplete, 1);
    ::unlink(offer.target.c_str());
    return p.CommitRecord;
  };
  const std::string withCrc = commit(0x0badf00du);
  auto found = FindReceivedOffer(offer);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->crc, std::optional<uint32_t>(0x0badf00du));
  EXPECT_EQ(found->length, 10u);
  ASSERT_EQ(::unlink(withCrc.c_str()), 0);

  const std::string without = commit(std::nullopt);
  found = FindReceivedOffer(offer);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->crc);
  const std::string text = ReadFileBytes(without);
  for (const char* tail : {"crc32=0badf00\n", "crc32=0badf00x\n", "crc32=0badf00d", "crc32=0badf00d\nmore=1\n"}) {
    SCOPED_TRACE(tail);
    WriteFileBytes(without, text + tail);
    EXPECT_FALSE(FindReceivedOffer(offer));
  }
}

// The work directory is the receiver's: one that is a link, or not a
// directory, is refused and nothing is written through it.
TEST_F(ProtocolFiles, AWorkDirectoryThatIsNotOursIsRefused) {
  const std::string elsewhere = dir_ + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link" : "a file");
    ::unlink(WorkDirOf(dir_ + "/X").c_str());
    if (link)
      ASSERT_EQ(::symlink(elsewhere.c_str(), WorkDirOf(dir_ + "/X").c_str()), 0);
    else
      WriteFileBytes(WorkDirOf(dir_ + "/X"), "");
    p_.FilePath = dir_ + "/X";
    uint64_t have = 0;
    EXPECT_FALSE(OpenWorkFile(p_, 0, have));
    EXPECT_FALSE(p_.FileIsOpen);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  }
}

// With no random bytes to be had, no work file name is guessed at: the
// receive fails at once, and nothing is made.
ssize_t NoRandomBytes(void*, size_t, unsigned int) {
  errno = EIO;
  return -1;
}

TEST_F(ProtocolFiles, NoRandomBytesFailTheReceiveRatherThanWaitForThem) {
  plat::SetRandomSourceForTest(&NoRandomBytes);
  p_.FilePath = dir_ + "/Y";
  uint64_t have = 0;
  const bool opened = OpenWorkFile(p_, 0, have);
  plat::SetRandomSourceForTest(nullptr);
  EXPECT_FALSE(opened);
  EXPECT_FALSE(p_.FileIsOpen);
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_, ec))
    EXPECT_FALSE(e.is_regular_file()) << e.path();
  EXPECT_TRUE(OpenWorkFile(p_, 0, have)) << "the source back";
  CloseReceive(p_, false);
}

TEST(ZmodemPieces, ManagementRules) {
  struct Case {
    uint8_t rule;
    bool exists;
    uint64_t localSize;
    int64_t localDate;
    uint64_t remoteSize;
    int64_t remoteDate;
    bool takes;
  };
  const Case cases[] = {
      {5, false, 0, 0, 10, 100, true},   {5, true, 10, 100, 10, 100, false}, {5, true, 10, 100, 10, 101, true},
      {5, true, 10, 100, 20, 0, false},  {1, true, 10, 100, 20, 100, true},  {1, true, 20, 100, 20, 100, false},
      {6, true, 10, 100, 10, 100, false}, {6, true, 10, 100, 11, 100, true}, {6, true, 10, 100, 10, 99, true},
      {7, true, 1, 1, 2, 2, false},      {7, false, 0, 0, 2, 2, true},       {0, true, 9, 9, 1, 1, true},
      {4, true, 9, 9, 1, 1, true},       {3, true, 9, 9, 1, 1, true},        {2, true, 9, 100, 9, 50, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ZRuleAccepts(c.rule, c.exists, c.localSize, c.localDate, c.remoteSize, c.remoteDate), c.takes)
        << int(c.rule) << " " << c.localSize << " " << c.localDate;
}

TEST(ZmodemPieces, FileInformation) {
  struct Case {
    std::string info;
    std::string name;
    uint64_t size;
    int64_t date;
  };
  const Case cases[] = {
      {std::string("dir/sub/a.pkt\0" "1234 14524770461 100644 0 3 5000\0", 50), "dir/sub/a.pkt", 1234, 1700000049},
      {std::string("x\0" "99\0", 5), "x", 99, -1},
      {std::string("x\0" "99 000000000000\0", 18), "x", 99, 0},
      {std::string("x\0" "abc 17\0", 9), "x", 0, 15},
      {std::string("y\0", 2), "y", 0, -1},
  };
  for (const auto& c : cases) {
    std::string name;
    uint64_t size = 7;
    int64_t date = 7;
    EXPECT_TRUE(ZParseFileInfo(reinterpret_cast<const uint8_t*>(c.info.data()), c.info.size(), name, size, date));
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(size, c.size) << c.name;
    EXPECT_EQ(date, c.date) << c.name;
  }
}

TEST(ZmodemPieces, HeadersAndEscaping) {
  const uint8_t d[4] = {0, 0, 0, 0x27};
  std::vector<uint8_t> v;
  ZBuildHexHeader(v, ZRINIT, d);
  ASSERT_EQ(v.size(), 21u);
  EXPECT_EQ(std::string(v.end() - 3, v.end()), "\x0d\x8a\x11");
  EXPECT_EQ(std::string(v.begin(), v.begin() + 14), std::string("**\x18" "B0100000027"));
  // ZACK and ZFIN go without the XON.
  v.clear();
  ZBuildHexHeader(v, ZFIN, d);
  EXPECT_EQ(v.back(), 0x8A);
  // Data escaping: ZDLE, XON, XOFF, 0x10, their high twins, and CR after '@'.
  const uint8_t raw[] = {0x18, 0x11, 0x13, 0x10, 0x91, '@', '\r', 'a', '\r', 0x01};
  v.clear();
  ZBuildData(v, raw, sizeof raw, ZCRCE, false, false);
  const uint8_t want[] = {0x18, 0x58, 0x18, 0x51, 0x18, 0x53, 0x18, 0x50, 0x18, 0xD1, '@', 0x18, 0x4D, 'a', '\r', 0x01,
                          0x18, ZCRCE};
  ASSERT_GE(v.size(), sizeof want);
  EXPECT_EQ(std::memcmp(v.data(), want, sizeof want), 0);
  // Escape-all takes every control character.
  v.clear();
  ZBuildData(v, raw + 9, 1, ZCRCE, true, true);
  EXPECT_EQ(v[0], 0x18);
  EXPECT_EQ(v[1], 0x41);
}

// A subpacket as the framing describes it, one byte at a time: ZDLE, and
// DLE, XON, XOFF with their high twins always escaped, CR after '@' (either
// parity), every control character with escape-all; the CRC bytes follow on
// from the data.
std::vector<uint8_t> PlainSubpacket(const std::vector<uint8_t>& data, uint8_t frameEnd, bool crc32, bool escapeAll) {
  std::vector<uint8_t> out;
  uint8_t last = 0;
  auto put = [&](uint8_t c) {
    const uint8_t low = c & 0x7F;
    const bool esc = c == 0x18 || low == 0x10 || low == 0x11 || low == 0x13 ||
                     (low == '\r' && (last & 0x7F) == '@') || (escapeAll && (c & 0x60) == 0);
    if (esc) {
      out.push_back(0x18);
      out.push_back(static_cast<uint8_t>(c ^ 0x40));
    } else {
      out.push_back(c);
    }
    last = c;
  };
  for (uint8_t c : data) put(c);
  out.push_back(0x18);
  out.push_back(frameEnd);
  if (crc32) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t c : data) crc = Crc32Update(crc, c);
    crc = ~Crc32Update(crc, frameEnd);
    for (int i = 0; i < 4; ++i) put(static_cast<uint8_t>(crc >> (8 * i)));
  } else {
    uint16_t crc = 0;
    for (uint8_t c : data) crc = Crc16Update(crc, c);
    crc = Crc16Update(crc, frameEnd);
    put(static_cast<uint8_t>(crc >> 8));
    put(static_cast<uint8_t>(crc));
  }
  if (frameEnd == ZCRCW) out.push_back(0x11);
  return out;
}

// The subpacket writer (in place into a buffer, or appended; the data escaped
// without a branch a byte, the CRC taken over the block in one pass) gives
// the bytes the framing describes: data
// thick with bytes to escape, '@' and CR pairs of both parities, short and
// full blocks, both CRCs, with and without escape-all, every frame end.
TEST(ZmodemPieces, SubpacketsAreTheBytesTheFramingDescribes) {
  std::vector<std::vector<uint8_t>> inputs = {{}, {'@'}, {'\r'}, {'@', '\r'}, {0xC0, 0x8D}, {'@', 0x8D, 0x18, '@'}};
  for (size_t len : {1u, 2u, 7u, 1024u, 8192u}) {
    const std::string t = TestBytes(len, static_cast<uint32_t>(len));
    inputs.emplace_back(t.begin(), t.end());
  }
  std::vector<uint8_t> all(256);
  for (int c = 0; c < 256; ++c) all[c] = static_cast<uint8_t>(c);
  inputs.push_back(all);
  for (const auto& data : inputs)
    for (bool crc32 : {false, true})
      for (bool escapeAll : {false, true})
        for (uint8_t fe : {ZCRCE, ZCRCG, ZCRCQ, ZCRCW}) {
          SCOPED_TRACE(testing::Message() << "length " << data.size() << (crc32 ? " crc32" : " crc16")
                                          << (escapeAll ? " escape-all" : "") << " end " << fe);
          const std::vector<uint8_t> want = PlainSubpacket(data, fe, crc32, escapeAll);
          std::vector<uint8_t> got = {0x42};  // appended after what the buffer holds
          ZBuildData(got, data.data(), data.size(), fe, crc32, escapeAll);
          ASSERT_EQ(got[0], 0x42);
          EXPECT_EQ(std::vector<uint8_t>(got.begin() + 1, got.end()), want);
          std::vector<uint8_t> raw(ZDataRoom(data.size()), 0xEE);
          raw.resize(ZPutData(raw.data(), data.data(), data.size(), fe, crc32, escapeAll));
          EXPECT_EQ(raw, want);
        }
}

// The two ends of a pseudo-terminal pair in a scratch directory: the test
// speaks on one, our ZModem end runs on the other in a thread of its own.
class ZmodemLine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("kzzline");
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(pair_.Start(dir_));
    ASSERT_TRUE(pair_.Open(a_, b_));
  }
  void TearDown() override {
    // A test that stopped early still ends our side before the line goes.
    if (end_.joinable()) Cancel(a_, 5);
    ClosePort(a_);
    ClosePort(b_);
    RemoveTree(dir_);
  }

  // Our receiver on B: it announces itself at once, 182 ticks between tries.
  void StartReceiver() {
    ASSERT_EQ(CreateZmodem(z_, b_, 0), 0);
    SetReceiveDir(z_, dir_);
    SetHandshakeLimits(z_, 182, 5);
    end_ = std::thread([this] { ZmodemReceive(z_); });
  }
  // A sender's "rz\r" and ZRQINIT from A.
  void SendZrqinit() {
    const uint8_t zero[4] = {0, 0, 0, 0};
    std::vector<uint8_t> v = {'r', 'z', '\r'};
    ZBuildHexHeader(v, ZRQINIT, zero);
    uint16_t w = 0;
    PortSendBlock(a_, v.data(), static_cast<uint16_t>(v.size()), w);
  }
  static size_t ZrinitCount(const std::string& bytes) {
    size_t count = 0;
    for (size_t at = bytes.find(kZrinit); at != std::string::npos; at = bytes.find(kZrinit, at + 1)) ++count;
    return count;
  }
  // COUNT CANs from FROM; our end stops with the cancel status.
  void Cancel(TPortRec* from, int count) {
    const std::vector<uint8_t> cans(static_cast<size_t>(count), 0x18);
    uint16_t w = 0;
    PortSendBlock(from, cans.data(), static_cast<uint16_t>(cans.size()), w);
    end_.join();
    EXPECT_EQ(ProtoStatus(z_), psCancelRequested);
  }

  static constexpr const char* kZrinit = "**\x18" "B01";
  std::string dir_;
  TPtyPair pair_;
  TPortRec* a_ = nullptr;
  TPortRec* b_ = nullptr;
  TZmodemRec z_;
  std::thread end_;
};

// Five CANs in a row end a receive with 9902; our receiver announces 0x27 and
// buffer size 0.
TEST_F(ZmodemLine, FiveCansCancelAndTheReceiverAnnouncesItsFlags) {
  ASSERT_NO_FATAL_FAILURE(StartReceiver());
  std::string seen;
  for (int i = 0; i < 200 && seen.find('\x8a') == std::string::npos; ++i) {
    uint8_t c;
    PortReadChar(a_, c, 9);
    if (a_->Status == 0) seen.push_back(static_cast<char>(c));
  }
  EXPECT_NE(seen.find("**\x18" "B0100000027"), std::string::npos) << seen;
  Cancel(a_, 5);
}

// Everything our end says until it has been quiet for a second of real
// time after its first ZRINIT (which a loaded machine may hold back for
// seconds; 30 s at most), read without tick waits (for tests that hold the
// tick clock still).
std::string ListenQuietRealTime(TPortRec* a) {
  std::string bytes;
  const auto start = std::chrono::steady_clock::now();
  auto quietFrom = start;
  auto heardOne = [&] { return bytes.find("**\x18" "B01") != std::string::npos; };
  while (std::chrono::steady_clock::now() - quietFrom < std::chrono::seconds(1) ||
         (!heardOne() && std::chrono::steady_clock::now() - start < std::chrono::seconds(30))) {
    if (PortInWaiting(a) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    uint8_t c;
    PortReadChar(a, c, 1);
    if (a->Status != 0) break;
    bytes.push_back(static_cast<char>(c));
    quietFrom = std::chrono::steady_clock::now();
  }
  return bytes;
}

// A sender whose ZRQINIT arrives while the receiver waits to send its first
// ZRINIT is listening already: it gets one ZRINIT, in answer, and not a
// second one when the wait would have ended. The tick clock stands still,
// so the start wait cannot end however slow the machine is.
TEST_F(ZmodemLine, ASenderHeardDuringTheStartWaitGetsOneZrinit) {
  plat::ManualTickClock clock;
  ASSERT_NO_FATAL_FAILURE(StartReceiver());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  SendZrqinit();
  const std::string heard = ListenQuietRealTime(a_);
  EXPECT_EQ(ZrinitCount(heard), 1u) << heard;
  Cancel(a_, 5);
}

// A ZRQINIT already on the line when the receiver starts comes from a sender
// that is listening: the ZRINIT goes at once, not after the start wait (9
// ticks), and only once. The tick clock stands still: a ZRINIT at all means
// one sent at once.
TEST_F(ZmodemLine, ASenderThatAskedBeforeTheReceiverStartedIsAnsweredAtOnce) {
  SendZrqinit();
  ASSERT_TRUE(PortIdleWaitInput(b_, 30000));
  plat::ManualTickClock clock;
  ASSERT_NO_FATAL_FAILURE(StartReceiver());
  const std::string heard = ListenQuietRealTime(a_);
  EXPECT_EQ(ZrinitCount(heard), 1u) << heard;
  Cancel(a_, 5);
}

}  // namespace

namespace {

TEST_F(ZmodemLine, RepositionHalvesTheBlockAndFiveGoodOnesRestoreIt) {
  WriteFileBytes(dir_ + "/a.bin", std::string(4u << 20, 'A'));
  TZmodemRec z;
  ASSERT_EQ(CreateZmodem(z, a_, apZmodem8K), 0);
  UseBigBlocks(z, true);
  SetHandshakeLimits(z, 182, 3);
  SetSendMask(z, dir_ + "/a.bin");
  std::thread t([&] { ZmodemTransmit(z); });
  ScriptedReceiver r(b_);
  std::vector<int> sizes;
  bool ok = r.WaitHex(ZRQINIT);
  if (ok) {
    r.Zrinit();
    r.Hex(ZRPOS, 0);
    ok = r.WaitData(0) && r.Subpacket() == 8192;
  }
  // One reposition: 4,096-byte subpackets, 8,192 again after five good ones.
  if (ok) {
    r.Hex(ZRPOS, 8192);
    ok = r.WaitData(8192);
    for (int i = 0; ok && i < 6; ++i) sizes.push_back(r.Subpacket());
  }
  // Two in a row: 4,096 for the first, 2,048 for the second (the sender takes
  // the second after one block of the first).
  if (ok) {
    r.Hex(ZRPOS, 65536);
    r.Hex(ZRPOS, 131072);
    ok = r.WaitData(131072);
    for (int i = 0; ok && i < 6; ++i) sizes.push_back(r.Subpacket());
  }
  EXPECT_TRUE(ok);
  EXPECT_EQ(sizes, (std::vector<int>{4096, 4096, 4096, 4096, 4096, 8192, 2048, 2048, 2048, 2048, 2048, 8192}));
  r.Cancel();
  {
    LineDrain drain(b_);
    t.join();
  }
  EXPECT_EQ(ProtoStatus(z), psCancelRequested);
}

// A sender with nothing to send (every file of its list passed over) meets a
// receiver that sent ZRINIT unasked and again for its ZRQINIT: the second
// one, still on the line, is no answer to the sender's ZFIN. The sender waits
// for the receiver's ZFIN and ends with "OO"; ended at the stray ZRINIT, it
// would leave that ZFIN on the line to open the next batch the other way,
// taken there for a sender that has nothing to send.
TEST_F(ZmodemLine, AnEmptyBatchEndsWithOoPastALateZrinit) {
  TZmodemRec z;
  ASSERT_EQ(CreateZmodem(z, a_, 0), 0);
  SetHandshakeLimits(z, 182, 3);
  SetNextFileHook(z, [](TProtocolRec&, std::string&) { return false; });
  std::thread t([&] { ZmodemTransmit(z); });
  ScriptedReceiver r(b_);
  bool ok = r.WaitHex(ZRQINIT);
  if (ok) {
    const uint8_t flags[4] = {0, 0, 0, CANFDX | CANOVIO | CANFC32};
    std::vector<uint8_t> v;
    ZBuildHexHeader(v, ZRINIT, flags);
    ZBuildHexHeader(v, ZRINIT, flags);
    uint16_t w = 0;
    PortSendBlock(b_, v.data(), static_cast<uint16_t>(v.size()), w);
    ok = r.WaitHex(ZFIN);
  }
  EXPECT_TRUE(ok) << "no ZFIN from the sender";
  std::string after;
  if (ok) {
    r.Hex(ZFIN, 0);
    // What the sender says next, until it ends or falls quiet.
    for (int c = r.Raw(); c >= 0 && after.size() < 64; c = r.Raw()) {
      after.push_back(static_cast<char>(c));
      if (after.find("OO") != std::string::npos) break;
    }
  }
  EXPECT_NE(after.find("OO"), std::string::npos) << after;
  t.join();
  EXPECT_EQ(ProtoStatus(z), 0);
}

// The stream a sender's data make, with what other senders and lines add:
// 0x7F and 0xFF sent as ZDLE pairs (ZRUB0, ZRUB1), and XON/XOFF of both
// parities between the bytes, which the receiver drops.
std::vector<uint8_t> StreamAsLinesGiveIt(const std::vector<uint8_t>& sub) {
  static const uint8_t kFlow[] = {0x11, 0x13, 0x91, 0x93};
  std::vector<uint8_t> out;
  size_t plain = 0;
  for (size_t i = 0; i < sub.size(); ++i) {
    const uint8_t c = sub[i];
    if (c == ZDLE) {
      const uint8_t d = sub[i + 1];
      if (d == ZCRCE || d == ZCRCG || d == ZCRCQ || d == ZCRCW) {
        out.insert(out.end(), sub.begin() + static_cast<long>(i), sub.end());
        break;
      }
      out.push_back(c);
      out.push_back(d);
      ++i;
    } else if (c == 0x7F || c == 0xFF) {
      out.push_back(ZDLE);
      out.push_back(c == 0x7F ? ZRUB0 : ZRUB1);
    } else {
      if (++plain % 7 == 0) out.push_back(kFlow[(plain / 7) % 4]);
      out.push_back(c);
    }
  }
  return out;
}

// Our receiver decodes the data whatever pieces the line hands it: pieces of
// 1 to 23 bytes, every fifth ending on a ZDLE whose partner comes in the
// next, with rubout pairs and flow control bytes among the data.
TEST_F(ZmodemLine, DataArriveWholeWhereverTheLineCutsThem) {
  ASSERT_NO_FATAL_FAILURE(StartReceiver());
  ScriptedReceiver r(a_);
  ASSERT_TRUE(r.WaitHex(ZRINIT));
  const std::string text = TestBytes(6000, 21);
  const std::vector<uint8_t> data(text.begin(), text.end());
  ASSERT_NE(std::count(data.begin(), data.end(), 0x7F), 0);
  ASSERT_NE(std::count(data.begin(), data.end(), 0xFF), 0);
  auto send = [&](const uint8_t* p, size_t n) {
    uint16_t w = 0;
    PortSendBlock(a_, p, static_cast<uint16_t>(n), w);
  };
  auto sendAll = [&](const std::vector<uint8_t>& v) { send(v.data(), v.size()); };
  const uint8_t zero[4] = {0, 0, 0, 0};
  std::vector<uint8_t> v;
  const uint8_t binary[4] = {0, 0, 0, ZCBIN};
  ZBuildBinHeader(v, ZFILE, binary, true, false);
  std::string info = std::string("cut.bin") + '\0' + std::to_string(data.size()) + " 0 0" + '\0';
  ZBuildData(v, reinterpret_cast<const uint8_t*>(info.data()), info.size(), ZCRCW, true, false);
  sendAll(v);
  ASSERT_TRUE(r.WaitHex(ZRPOS));
  v.clear();
  ZBuildBinHeader(v, ZDATA, zero, true, false);
  sendAll(v);
  std::vector<uint8_t> wire;
  for (size_t at = 0; at < data.size(); at += 1000) {
    const size_t n = std::min<size_t>(1000, data.size() - at);
    std::vector<uint8_t> sub;
    ZBuildData(sub, data.data() + at, n, at + n == data.size() ? ZCRCE : ZCRCG, true, false);
    const std::vector<uint8_t> s = StreamAsLinesGiveIt(sub);
    wire.insert(wire.end(), s.begin(), s.end());
  }
  size_t onZdle = 0;
  for (size_t cut = 0, k = 1; cut < wire.size(); ++k) {
    size_t n = 1 + (k * 7) % 23;
    if (k % 5 == 0) {
      const auto z = std::find(wire.begin() + static_cast<long>(cut), wire.end() - 1, ZDLE);
      if (z != wire.end() - 1) {
        n = static_cast<size_t>(z - wire.begin()) - cut + 1;
        ++onZdle;
      }
    }
    n = std::min(n, wire.size() - cut);
    send(wire.data() + cut, n);
    cut += n;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(onZdle, 50u);
  const uint32_t size = static_cast<uint32_t>(data.size());
  const uint8_t eof[4] = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), 0, 0};
  v.clear();
  ZBuildBinHeader(v, ZEOF, eof, true, false);
  sendAll(v);
  ASSERT_TRUE(r.WaitHex(ZRINIT));
  v.clear();
  ZBuildHexHeader(v, ZFIN, zero);
  sendAll(v);
  ASSERT_TRUE(r.WaitHex(ZFIN));
  send(reinterpret_cast<const uint8_t*>("OO"), 2);
  end_.join();
  EXPECT_EQ(ProtoStatus(z_), 0);
  EXPECT_EQ(ReadFileBytes(dir_ + "/CUT.BIN"), text);
}

}  // namespace
