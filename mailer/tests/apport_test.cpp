/*
 * Runs the port routines against line pairs held in memory, so no serial hardware is needed. The
 * fixture installs the memory driver and creates a pair named after the running test; the test
 * then opens the port end, plays the modem with FromModem, and collects what was sent with
 * ToModem. Opening returns an error code, while the read, write and flow calls leave theirs in the
 * Status field of the port record. The driver table, the open-port table, CharReadySleep and the
 * fake clock are shared by the whole process, so ports are closed and the clock is restored after
 * use.
 */
#include "mailer/apport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/apmisc.h"
#include "mailer/apabspcl.h"
#include "mailer/apcom.h"
#include "mailer/apmem.h"
#include "platform/clock.h"

namespace {

// mkdtemp writes the chosen name over the X's, so the template has to be a writable array and not
// a string literal.
std::string TempDir() {
  char dir[] = "/tmp/kzportXXXXXX";
  EXPECT_NE(::mkdtemp(dir), nullptr);
  return dir;
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class PortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallMemoryPortDriver();
    CharReadySleep = 30;
    // The pair has to exist before a port is opened on it: opening a name without a pair fails
    // with 2.
    pair_ = TMemPortPair::Create(Name());
    ASSERT_TRUE(pair_);
  }
  void TearDown() override {
    // DrvClose sets the caller's pointer to null, so a test that closed its port itself is not
    // closed twice.
    if (port_ != nullptr) PortDriverTable.DrvClose(port_);
    // Returns to the real clock even when the trace test stopped early at a failed assertion.
    plat::SetFakeTime(std::nullopt);
  }
  static std::string Name() {
    return std::string("MEM-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // Returns void because the ASSERT macros need it; they leave this helper only, not the test that
  // called it. inSize is the size of the input ring.
  void Open(uint16_t inSize = 256, uint16_t options = ptDefaultOptions + ptBufferedInput) {
    ASSERT_EQ(PortDriverTable.DrvOpen(port_, Name(), 19200, 0, 8, 1, inSize, 256, options), 0);
    ASSERT_NE(port_, nullptr);
  }
  void FromModem(const std::string& s) { ASSERT_EQ(pair_->DceWrite(s.data(), s.size()), s.size()); }
  // Removes what it returns, at most 4096 bytes a call, so a second call shows only what was sent
  // since. Until it is called, sent bytes count as still in the line.
  std::string ToModem() {
    std::string out(4096, '\0');
    out.resize(pair_->DceRead(out.data(), out.size()));
    return out;
  }
  std::shared_ptr<TMemPortPair> pair_;
  TPortRec* port_ = nullptr;
};

TEST(PortTable, EverySlotAnswers8905BeforeADriverIsInstalled) {
  UninstallPortDriver();
  // A non-null start value proves that a failed open writes null to the pointer. It is compared
  // but never dereferenced.
  TPortRec* p = reinterpret_cast<TPortRec*>(1);
  EXPECT_EQ(PortDriverTable.DrvOpen(p, "X", 19200, 0, 8, 1, 10, 10, 0), ecNoDriver);
  EXPECT_EQ(p, nullptr);
  TPortRec rec;
  PortDriverTable.DrvSendByte(&rec, 'A');
  EXPECT_EQ(rec.Status, ecNoDriver);
  // Cleared so that the next code must come from DrvByteWaiting and is not left over from the
  // send.
  rec.Status = 0;
  EXPECT_FALSE(PortDriverTable.DrvByteWaiting(&rec));
  EXPECT_EQ(rec.Status, ecNoDriver);
  EXPECT_EQ(ApStatusText(rec.Status), "No device layer installed");
}

TEST_F(PortTest, OpenFillsTheRecordAndCloseFreesTheSlot) {
  Open();
  EXPECT_GE(port_->PortNumber, kFirstDriverPort);
  EXPECT_EQ(OpenPortEntry(port_->PortNumber), port_);
  EXPECT_EQ(port_->DtrOn, 1);
  EXPECT_EQ(port_->RtsOn, 1);
  EXPECT_EQ(port_->FileShareMode, 0x40);
  EXPECT_EQ(port_->Baud, 19200u);
  EXPECT_EQ(port_->StopBits, 1);
  EXPECT_TRUE(pair_->DteOpen());
  // Opened without sharing.
  TPortRec* second = nullptr;
  // The first open still holds the name, so this one is refused and hands back no record.
  EXPECT_EQ(PortDriverTable.DrvOpen(second, Name(), 19200, 0, 8, 1, 64, 64, 0), 5);
  EXPECT_EQ(second, nullptr);
  // Saved before the close, which sets port_ to null.
  const int number = port_->PortNumber;
  PortDriverTable.DrvClose(port_);
  EXPECT_EQ(port_, nullptr);
  EXPECT_EQ(OpenPortEntry(number), nullptr);
  EXPECT_FALSE(pair_->DteOpen());
  TPortRec* none = nullptr;
  EXPECT_EQ(PortDriverTable.DrvOpen(none, "MEM-no-such-pair", 19200, 0, 8, 1, 64, 64, 0), 2);
}

// Two stop bits are asked for but the record holds 1; rate, parity and data bits pass through
// unchanged.
TEST_F(PortTest, TwoStopBitsAreWrittenAsOne) {
  ASSERT_EQ(PortDriverTable.DrvOpen(port_, Name(), 2400, 2, 7, 2, 64, 64, 0), 0);
  EXPECT_EQ(port_->StopBits, 1);
  EXPECT_EQ(port_->Parity, 2);
  EXPECT_EQ(port_->DataBits, 7);
  EXPECT_EQ(port_->Baud, 2400u);
}

TEST(PortTable, The25thPortFailsWith2900AndTheTableIsSharedByThreads) {
  InstallMemoryPortDriver();
  std::vector<std::shared_ptr<TMemPortPair>> pairs;
  // One pair more than the table has slots. The 25th open therefore fails for want of a slot, not
  // for want of a pair, and must leave its pair closed.
  for (int i = 0; i < 25; ++i) pairs.push_back(TMemPortPair::Create("MEM-many-" + std::to_string(i)));
  std::vector<TPortRec*> ports(24, nullptr);
  for (int i = 0; i < 24; ++i)
    ASSERT_EQ(PortDriverTable.DrvOpen(ports[i], "MEM-many-" + std::to_string(i), 19200, 0, 8, 1, 64, 64, 0), 0);
  EXPECT_EQ(OpenPortCount(), 24);
  TPortRec* extra = nullptr;
  EXPECT_EQ(PortDriverTable.DrvOpen(extra, "MEM-many-24", 19200, 0, 8, 1, 64, 64, 0), ecNoMorePorts);
  EXPECT_EQ(extra, nullptr);
  EXPECT_FALSE(pairs[24]->DteOpen());
  // Taken by reference, since DrvClose sets each pointer to null.
  for (auto*& p : ports) PortDriverTable.DrvClose(p);
  EXPECT_EQ(OpenPortCount(), 0);

  // Line threads open and close their ports at once: no slot is handed out twice.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Thread t uses names t*3 to t*3+2, so thread 7 has 21, 22 and 23. No name is shared and at most
  // eight ports are open at a time; neither sharing nor a full table can explain a failure.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < 200; ++round) {
        TPortRec* p = nullptr;
        for (int k = 0; k < 3; ++k) {
          const std::string name = "MEM-many-" + std::to_string(t * 3 + k);
          if (PortDriverTable.DrvOpen(p, name, 19200, 0, 8, 1, 64, 64, 0) != 0) {
            ++failures;
            continue;
          }
          // Had two threads been given the same slot, one of them could find the other's record
          // here.
          if (OpenPortEntry(p->PortNumber) != p) ++failures;
          PortDriverTable.DrvClose(p);
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(OpenPortCount(), 0);
}

TEST_F(PortTest, AFullRingIsToldFromAnEmptyOneAndNoByteIsLost) {
  // Forty bytes through a ring of 16 need at least three fills, so the indexes have to wrap.
  Open(16);
  std::string all;
  for (int i = 0; i < 40; ++i) all.push_back(static_cast<char>('A' + i));
  FromModem(all);
  // The first refill fills the ring completely: head meets tail with 16 held.
  EXPECT_TRUE(PortDriverTable.DrvByteWaiting(port_));
  EXPECT_EQ(port_->InCount, 16);
  // Equal indexes fit an empty ring just as well; only InCount tells the two apart.
  EXPECT_EQ(port_->RingHead, port_->RingTail);
  std::string got;
  for (int i = 0; i < 40; ++i) {
    uint8_t c = 0;
    PortReadChar(port_, c, 18);
    ASSERT_EQ(port_->Status, 0) << i;
    got.push_back(static_cast<char>(c));
    if (i == 5) FromModem("");  // a refill is not due while the ring holds bytes
  }
  EXPECT_EQ(got, all);
  uint8_t c = 0;
  // DrvTakeByte does not wait as PortReadChar does: an empty ring is reported at once with its own
  // status.
  PortDriverTable.DrvTakeByte(port_, c);
  EXPECT_EQ(port_->Status, kClassPort + ecBufferIsEmpty);
}

// A line hands over up to 4 KB a read: each piece lands in one stretch of
// the ring, also where it comes round to its front, and a byte or two taken
// just before can still be put back.
TEST_F(PortTest, PiecesOfALineLandWholeInTheRingAndTheLastBytesTakenCanBePutBack) {
  // Four pieces of 4095 bytes make 16380, which leaves 34 of the 16414. The fifth piece cannot fit
  // there, yet it must still come out as one span.
  Open(16414);
  // Each byte depends on piece and position, so a shifted or stale stretch shows up. As 13 is odd,
  // all 256 values occur before the pattern repeats.
  auto piece = [](int i) {
    std::string s(4095, '\0');
    for (size_t k = 0; k < s.size(); ++k) s[k] = static_cast<char>(i * 7 + k * 13);
    return s;
  };
  for (int i = 0; i < 12; ++i) {
    const std::string want = piece(i);
    FromModem(want);
    ASSERT_TRUE(PortFillInput(port_)) << i;
    const uint8_t* data = nullptr;
    // The span points into the ring itself, so it is compared before PortTakeSpan gives the bytes
    // up.
    const size_t n = PortInputSpan(port_, data);
    ASSERT_EQ(n, want.size()) << "piece " << i;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), n), want) << "piece " << i;
    PortTakeSpan(port_, n);
  }
  // The last byte before the ring comes round, and the first one after it,
  // taken and put back.
  for (int i = 0; i < 4; ++i) {
    FromModem(piece(i));
    ASSERT_TRUE(PortFillInput(port_));
    const uint8_t* data = nullptr;
    // The fourth round takes 4094 of 4095 bytes, leaving the last one to be read singly.
    PortTakeSpan(port_, PortInputSpan(port_, data) - (i == 3 ? 1 : 0));
  }
  uint8_t c = 0, d = 0;
  PortDriverTable.DrvTakeByte(port_, c);
  EXPECT_EQ(c, static_cast<uint8_t>(piece(3).back()));
  // The ring is empty by now, so the next take has to refill it. Putting back c must then reach
  // across that refill.
  FromModem("de");
  PortDriverTable.DrvTakeByte(port_, d);
  ASSERT_EQ(port_->Status, 0);
  EXPECT_EQ(d, 'd');
  TProtocolRec proto;
  proto.Port = port_;
  // Put back in reverse order of reading, d before c, so that c comes out first again.
  EXPECT_TRUE(ProtoUnreadByte(proto, d));
  EXPECT_TRUE(ProtoUnreadByte(proto, c));
  std::string rest;
  for (int i = 0; i < 3; ++i) {
    uint8_t b = 0;
    PortDriverTable.DrvTakeByte(port_, b);
    rest.push_back(static_cast<char>(b));
  }
  EXPECT_EQ(rest, std::string(1, piece(3).back()) + "de");
  proto.Port = nullptr;
}

TEST_F(PortTest, ReadsTimeOutAndAbortWithClassOneStatuses) {
  Open();
  uint8_t c = 0;
  auto start = std::chrono::steady_clock::now();
  PortReadChar(port_, c, 4);  // four ticks, about 220 ms
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(port_->Status, 12923);
  EXPECT_EQ(c, 255);
  // Three whole ticks are about 165 ms, so the lower bound still holds when the wait begins late
  // in a tick.
  EXPECT_GE(ms, 150);
  EXPECT_LT(ms, 30000);  // bounded by its ticks, however loaded the machine

  // No byte is waiting, so the read asks the abort test and ends long before its 100 ticks.
  PortSetAbortTest(port_, [](TPortRec*) { return true; });
  PortReadChar(port_, c, 100);
  EXPECT_EQ(port_->Status, 12926);
  port_->SplitStatus = 1;
  PortReadChar(port_, c, 100);
  EXPECT_EQ(port_->Status, ecUserAbort);  // split: the code only
  port_->SplitStatus = 0;
  PortSetAbortTest(port_, nullptr);

  // A byte that arrives during a wait ends it at once, not after the idle sleep.
  CharReadySleep = 1000;
  std::thread late([this] {
    plat::SleepMs(50);
    FromModem("x");
  });
  start = std::chrono::steady_clock::now();
  PortReadChar(port_, c, 182);
  ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // Joined before the checks, since the thread uses the fixture and a thread still joinable at its
  // destruction ends the program.
  late.join();
  EXPECT_EQ(port_->Status, 0);
  EXPECT_EQ(c, 'x');
  // The byte comes after about 50 ms. The limit lies well above that and well below the idle sleep
  // of 1000.
  EXPECT_LT(ms, 500);
}

TEST_F(PortTest, StringsAndBlocksEndAtDelimitersLengthsAndOverruns) {
  Open();
  FromModem("RING\r\nNMBR = 555\r");
  std::string s;
  PortReadString(port_, s, 255, 0, MakeCharSet("\r"), 18);
  EXPECT_EQ(port_->Status, 0);
  EXPECT_EQ(s, "RING\r");  // the delimiter stays (option 0x0002)
  // With a length and a delimiter set, whichever is met first ends the read: three bytes are in
  // before any CR.
  PortReadString(port_, s, 255, 3, MakeCharSet("\r"), 18);
  EXPECT_EQ(s, "\nNM");
  // Neither a length nor a delimiter would leave no end to the read, so it is refused. Nothing is
  // consumed, as the next read shows.
  PortReadString(port_, s, 255, 0, TCharSet(), 18);
  EXPECT_EQ(port_->Status, 18904);
  PortReadString(port_, s, 255, 0, MakeCharSet("\r"), 18);
  EXPECT_EQ(s, "BR = 555\r");
  FromModem("abc");
  PortReadString(port_, s, 255, 0, MakeCharSet("\r"), 3);
  EXPECT_EQ(port_->Status, 12923);
  EXPECT_EQ(s, "abc");  // a time-out keeps what was read
  FromModem(std::string(300, 'z'));
  // The limit of 255 is reached without a CR; the other 45 bytes stay for the purge to remove.
  PortReadString(port_, s, 255, 0, MakeCharSet("\r"), 18);
  EXPECT_EQ(port_->Status, 12925);
  EXPECT_EQ(s.size(), 255u);
  PortPurgeInput(port_);
  EXPECT_EQ(PortInWaiting(port_), 0);

  FromModem("12345\x03rest");
  uint8_t buf[32];
  uint16_t count = 0;
  PortReadBlock(port_, buf, 0, 18, MakeCharSet("\x03"), count);
  EXPECT_EQ(count, 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), count), "12345\x03");
  // The length of 2 ends this read, and "st" is left over.
  PortReadBlock(port_, buf, 2, 18, MakeCharSet("\x03"), count);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), count), "re");
  EXPECT_EQ(PortInWaiting(port_), 2);  // what the ring holds counts as waiting
  PortDiscardInput(port_);
  EXPECT_EQ(PortInWaiting(port_), 0);
}

TEST_F(PortTest, PutStringChecksRoomOnlyWithoutOption4) {
  Open(256, ptBufferedInput);  // no 0x0004
  // The dial string has 12 bytes and the block 10, so neither fits in 8. Both are refused whole:
  // not even the first part reaches the modem.
  port_->OutSize = 8;
  PortPutString(port_, "ATDT5551234\r");
  EXPECT_EQ(port_->Status, 12921);
  EXPECT_EQ(ToModem(), "");
  uint16_t written = 0;
  PortSendBlock(port_, "0123456789", 10, written);
  EXPECT_EQ(port_->Status, 12921);
  port_->Options |= ptNoRoomCheck;
  PortPutString(port_, "ATDT5551234\r");
  EXPECT_EQ(port_->Status, 0);
  EXPECT_EQ(ToModem(), "ATDT5551234\r");
  // Left unread on purpose: these 10 bytes keep the output above OutSize for the timed write
  // below.
  PortSendBlock(port_, "0123456789", 10, written);
  EXPECT_EQ(written, 10);
  PortSendBlock(port_, "", 0, written);
  EXPECT_EQ(port_->Status, 18904);
  // The character writes wait for room: the modem has not taken the block yet.
  PortWriteString(port_, "AT\r", 4);
  EXPECT_EQ(port_->Status, 12923);
  EXPECT_EQ(ToModem(), "0123456789");
  PortWriteString(port_, "AT\r", 18);
  EXPECT_EQ(port_->Status, 0);
  EXPECT_EQ(ToModem(), "AT\r");
}

TEST_F(PortTest, ModemLinesControlsAndDrain) {
  Open();
  pair_->SetDceLines(msCTS | msDSR);
  EXPECT_FALSE(PortCarrier(port_));
  EXPECT_TRUE(PortCTS(port_));
  EXPECT_TRUE(PortDSR(port_));
  pair_->SetDceLines(msCTS | msDCD);
  // The call returns all the lines that are up, while ModemStatus keeps only those in the mask.
  EXPECT_EQ(PortModemBits(port_, msDCD), msCTS | msDCD);
  EXPECT_EQ(port_->ModemStatus, msDCD);
  EXPECT_TRUE(PortCarrier(port_));
  EXPECT_TRUE(pair_->DteDtr());
  PortRTS(port_, false);
  EXPECT_FALSE(pair_->DteRts());
  EXPECT_TRUE(pair_->DteDtr());
  // With RTS dropped, DTR is the one control bit left.
  EXPECT_EQ(port_->ModemControl, 1);
  // The transmitter counts as empty once the other end has taken every byte.
  PortPutString(port_, "data");
  EXPECT_FALSE(PortLineBit(port_));
  ToModem();
  EXPECT_TRUE(PortLineBit(port_));
  EXPECT_EQ(PortWaitOutput(port_, 18), 0);
}

TEST_F(PortTest, HardFlowRefusesBadLevelsAndOptions) {
  Open(100);
  PortFlowOn(port_, 90, 10, 0x0A);
  EXPECT_EQ(port_->Status, 0);
  EXPECT_TRUE(PortDriverTable.DrvHardFlowOn(port_));
  struct Case {
    uint16_t full, resume, options;
  } bad[] = {{90, 10, 0x10}, {50, 50, 0x02}, {100, 10, 0x02}, {120, 10, 0x02}};
  for (const auto& b : bad) {
    PortFlowOn(port_, b.full, b.resume, b.options);
    EXPECT_EQ(port_->Status, 18904) << b.full << " " << b.resume << " " << b.options;
  }
  PortDriverTable.DrvHardFlow(port_, false, 0, 0, 0);
  EXPECT_FALSE(PortDriverTable.DrvHardFlowOn(port_));
}

TEST_F(PortTest, TraceLimitsAndTheSavedLayout) {
  Open();
  EXPECT_FALSE(InitPortTrace(port_, 32761));
  EXPECT_EQ(port_->Status, 8904);
  EXPECT_TRUE(InitPortTrace(port_, 32760));
  FreePortTrace(port_);
  ASSERT_TRUE(InitPortTrace(port_, 100));
  std::string dir = TempDir();
  std::string file = dir + "/COMTRACE.1";

  SavePortTrace(port_, file);  // nothing traced: no file
  EXPECT_NE(::access(file.c_str(), F_OK), 0);
  EXPECT_FALSE(port_->TraceBuffer);

  ASSERT_TRUE(InitPortTrace(port_, 100));
  PortPutString(port_, "AT Z\r");
  FromModem("OK");
  uint8_t c;
  PortReadChar(port_, c, 18);
  PortReadChar(port_, c, 18);
  AddTraceEntry(port_, 'X', 0x7E);
  // Called again on a port with a buffer: only emptied.
  uint8_t* before = port_->TraceBuffer.get();
  // Traced and then emptied away, so this "!" must not show up in the saved file.
  PortPutString(port_, "!");
  EXPECT_TRUE(InitPortTrace(port_, 5));
  EXPECT_EQ(port_->TraceBuffer.get(), before);
  EXPECT_EQ(port_->TraceIndex, 0u);
  PortPutString(port_, "AT Z\r");
  FromModem("OK");
  PortReadChar(port_, c, 18);
  PortReadChar(port_, c, 18);
  AddTraceEntry(port_, 'X', 0x7E);

  // Fixes the time printed in the header, so the file can be compared byte by byte.
  plat::SetFakeTime(plat::ParseIsoTime("2026-03-01T12:34:56"));
  SavePortTrace(port_, file);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string header = std::string(50, '-') + "03/01/26  12:34:56\n\n";
  // Entries of one kind share a paragraph. Space and CR are written as hex codes in brackets,
  // other printable characters as they are.
  const std::string body = "Transmit: AT[20]Z[0D]\n\nReceive: OK\n\nSpecial-X: ~\n";
  EXPECT_EQ(ReadFile(file), header + body);

  // A second save appends a blank line and a new header.
  ASSERT_TRUE(InitPortTrace(port_, 100));
  PortPutString(port_, "A");
  SavePortTrace(port_, file);
  EXPECT_EQ(ReadFile(file), header + body + "\n" + header + "Transmit: A\n");

  // A wrapped ring starts at its oldest entry; long runs break before column 78.
  ASSERT_TRUE(InitPortTrace(port_, 30));
  std::string many;
  for (int i = 0; i < 40; ++i) many.push_back(i < 10 ? 'a' : '\x01');
  PortPutString(port_, many);
  ::unlink(file.c_str());
  SavePortTrace(port_, file);
  std::string expect = header + "Transmit: ";
  // Starts after the ten columns of "Transmit: ". Seventeen codes of four columns then reach 78,
  // and the other thirteen go on the next line.
  size_t col = 10;
  for (int i = 10; i < 40; ++i) {
    if (col + 4 > 78) {
      expect += "\n";
      col = 0;
    }
    expect += "[01]";
    col += 4;
  }
  expect += "\n";
  EXPECT_EQ(ReadFile(file), expect);

  ASSERT_TRUE(InitPortTrace(port_, 10));
  // One entry is needed, because an empty trace opens no file and so could not fail.
  PortPutString(port_, "x");
  // The path comes to 98 characters and the save fails; the buffer is released all the same.
  SavePortTrace(port_, dir + "/" + std::string(80, 'n'));
  EXPECT_EQ(port_->Status, ecTraceFileError);
  EXPECT_FALSE(port_->TraceBuffer);
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
