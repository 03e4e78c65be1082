// XModem against lrzsz's sx and rx, TeLink and MODEM7 between our own ends, and
// the header pieces.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <future>
#include <thread>
#include <utility>

#include "mailer/apcom.h"
#include "mailer/apxmodem.h"
#include "mailer/tests/peerline.h"
#include "platform/clock.h"

using namespace kztest;

namespace {

class XmodemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldTz_ = std::getenv("TZ") ? std::getenv("TZ") : "";
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    dir_ = MakeTempDir("kzxmodem");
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

  // The received bytes are the data followed only by 0x1A up to a block.
  static void ExpectPadded(const std::string& got, const std::string& data) {
    ASSERT_GE(got.size(), data.size());
    EXPECT_EQ(got.substr(0, data.size()), data);
    EXPECT_EQ(got.size() % 128, 0u);
    EXPECT_LT(got.size() - data.size(), 1024u);
    EXPECT_EQ(got.find_first_not_of('\x1A', data.size()), std::string::npos);
    if (data.size() % 128 == 0) {
      EXPECT_EQ(got.size(), data.size());
    }
  }

  std::string oldTz_, dir_, peerDir_, ourDir_;
  TPeerLine peer_;
  TPortRec* port_ = nullptr;
};

TEST_F(XmodemTest, SxIntoOurReceiver) {
  struct Case {
    const char* flags;
    size_t size;
    bool oneK;
  };
  const Case cases[] = {{"", 5000, false}, {"", 4096, false}, {"-k", 9000, true}, {"-k", 3 * 1024, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.flags) + " " + std::to_string(c.size));
    const std::string name = "f" + std::to_string(++n) + ".bin";
    const std::string data = TestBytes(c.size, static_cast<uint32_t>(c.size));
    WriteFileBytes(peerDir_ + "/" + name, data);
    ASSERT_TRUE(peer_.Start(peerDir_, std::string("sx -q ") + c.flags + " " + name));
    ASSERT_TRUE(peer_.Open(port_));
    TXmodemRec x;
    ASSERT_EQ(CreateXmodem(x, port_, c.oneK, false), 0);
    SetReceiveDir(x, ourDir_);
    SetReceiveName(x, name);
    SetHandshakeLimits(x, 54, PeerTries(54));
    XmodemReceive(x);
    EXPECT_EQ(ProtoStatus(x), 0) << peer_.Verdict(ProtoStatus(x));
    EXPECT_EQ(peer_.PeerResult(30000), 0) << peer_.Verdict(ProtoStatus(x));
    ExpectPadded(ReadFileBytes(ourDir_ + "/" + name), data);
    ClosePort(port_);
    peer_.Close();
  }
}

TEST_F(XmodemTest, OurSenderIntoRx) {
  struct Case {
    const char* flags;
    size_t size;
    bool oneK;
  };
  // rx asks for the checksum, rx -c for CRC-16.
  const Case cases[] = {{"", 3000, false}, {"-c", 3000, false}, {"-c", 2048, false}, {"-c", 5000, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.flags) + " " + std::to_string(c.size));
    const std::string name = "g" + std::to_string(++n) + ".bin";
    const std::string data = TestBytes(c.size, static_cast<uint32_t>(c.size + 1));
    WriteFileBytes(ourDir_ + "/" + name, data);
    // rx ends once it has sent its last ACK; a stale answer read before that
    // one makes our side send its EOT again, which must find the line up.
    ASSERT_TRUE(peer_.Start(peerDir_, std::string("rx -q ") + c.flags + " " + name, true));
    ASSERT_TRUE(peer_.Open(port_));
    TXmodemRec x;
    ASSERT_EQ(CreateXmodem(x, port_, c.oneK, false), 0);
    SetSendMask(x, ourDir_ + "/" + name);
    // Room for an rx that a loaded machine holds back: more tries of the
    // same waits for its start and for each answer.
    SetHandshakeLimits(x, 182, PeerTries(182));
    SetBlockWait(x, SecsToTicks(PeerWaitSeconds()));
    std::vector<int> events;
    x.FileLogHook = [&](TProtocolRec&, int ev) { events.push_back(ev); };
    XmodemTransmit(x);
    EXPECT_EQ(ProtoStatus(x), 0) << peer_.Verdict(ProtoStatus(x));
    EXPECT_EQ(peer_.PeerResult(30000), 0) << peer_.Verdict(ProtoStatus(x));
    ExpectPadded(ReadFileBytes(peerDir_ + "/" + name), data);
    EXPECT_EQ(events, (std::vector<int>{lfTransmitStart, lfTransmitOk}));
    ClosePort(port_);
    peer_.Close();
  }
}

// Our sender and receiver on two joined ptys.
class XmodemOwnEnds : public XmodemTest {
 protected:
  void Run(uint8_t mode, bool receiverChecksum, const std::vector<std::string>& files, bool oneK = false,
           bool streaming = false) {
    TPtyPair pair;
    ASSERT_TRUE(pair.Start(dir_));
    TPortRec* a = nullptr;
    TPortRec* b = nullptr;
    ASSERT_TRUE(pair.Open(a, b));
    TXmodemRec tx, rx;
    ASSERT_EQ(CreateXmodem(tx, a, oneK, false), 0);
    ASSERT_EQ(CreateXmodem(rx, b, oneK, streaming), 0);
    SetXmodemMode(tx, mode, true, "KZ/Win v3.0pr");
    SetXmodemMode(rx, mode, true, "KZ/Win v3.0pr");
    if (receiverChecksum) rx.CheckKind = bcChecksum;
    SetExistingFileRule(rx, efRename);
    SetReceiveDir(rx, peerDir_);
    SetHandshakeLimits(tx, 91, 5);
    SetHandshakeLimits(rx, 18, 10);
    size_t next = 0;
    SetNextFileHook(tx, [&](TProtocolRec&, std::string& name) {
      if (next >= files.size()) return false;
      name = files[next++];
      return true;
    });
    rx.FileLogHook = [&](TProtocolRec& p, int ev) {
      if (ev == lfReceiveOk) received_.push_back(p.FilePath);
    };
    std::thread t([&] { XmodemReceive(rx); });
    XmodemTransmit(tx);
    t.join();
    txStatus_ = ProtoStatus(tx);
    rxStatus_ = ProtoStatus(rx);
    remoteProgram_ = rx.RemoteProgram;
    rxCheck_ = rx.CheckKind;
    ClosePort(a);
    ClosePort(b);
  }
  std::vector<std::string> received_;
  uint16_t txStatus_ = 0, rxStatus_ = 0;
  std::string remoteProgram_;
  uint8_t rxCheck_ = 0;
};

TEST_F(XmodemOwnEnds, TelinkBatchKeepsSizesDatesAndTheProgramName) {
  const std::string d1 = TestBytes(1234, 1), d2 = TestBytes(3000, 2);
  WriteFileBytes(ourDir_ + "/0000FFFE.PKT", d1);
  WriteFileBytes(ourDir_ + "/readme.txt", d2);
  struct timeval tv[2] = {{1600000001, 0}, {1600000001, 0}};
  ASSERT_EQ(::utimes((ourDir_ + "/0000FFFE.PKT").c_str(), tv), 0);
  // An existing file of the same name: the new one takes a free name.
  WriteFileBytes(peerDir_ + "/README.TXT", "old");
  Run(hmTelink, false, {ourDir_ + "/0000FFFE.PKT", ourDir_ + "/readme.txt"});
  EXPECT_EQ(txStatus_, 0);
  EXPECT_EQ(rxStatus_, 0);
  ASSERT_EQ(received_.size(), 2u);
  EXPECT_EQ(ReadFileBytes(peerDir_ + "/0000FFFE.PKT"), d1);
  EXPECT_EQ(FileMtime(peerDir_ + "/0000FFFE.PKT"), 1600000001);
  EXPECT_EQ(received_[1], peerDir_ + "/$EADME.TXT");
  EXPECT_EQ(ReadFileBytes(peerDir_ + "/$EADME.TXT"), d2);
  EXPECT_EQ(ReadFileBytes(peerDir_ + "/README.TXT"), "old");
  EXPECT_EQ(remoteProgram_, "KZ/Win v3.0pr");
}

// Whatever the file of the offered name holds, it stays as it was; the offer
// is received whole into a free name, which the log names.
TEST_F(XmodemOwnEnds, TelinkNeverTouchesAnExistingFile) {
  struct Case {
    const char* what;
    std::string local;
    int64_t localDate;
  };
  const std::string remote = TestBytes(1000, 51);
  const Case cases[] = {
      {"older and longer", TestBytes(3000, 52), 1600000001 - 3600},
      {"newer", TestBytes(300, 53), 1600000001 + 3600},
      {"same size, other bytes", TestBytes(1000, 54), 1600000001},
      {"the same file", remote, 1600000001},
  };
  WriteFileBytes(ourDir_ + "/TEST.PKT", remote);
  struct timeval tv[2] = {{1600000001, 0}, {1600000001, 0}};
  ASSERT_EQ(::utimes((ourDir_ + "/TEST.PKT").c_str(), tv), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    received_.clear();
    RemoveTree(peerDir_);
    ASSERT_EQ(::mkdir(peerDir_.c_str(), 0755), 0);
    WriteFileBytes(peerDir_ + "/TEST.PKT", c.local);
    struct timeval lt[2] = {{c.localDate, 0}, {c.localDate, 0}};
    ASSERT_EQ(::utimes((peerDir_ + "/TEST.PKT").c_str(), lt), 0);
    Run(hmTelink, false, {ourDir_ + "/TEST.PKT"});
    EXPECT_EQ(rxStatus_, 0);
    EXPECT_EQ(ReadFileBytes(peerDir_ + "/TEST.PKT"), c.local);
    EXPECT_EQ(FileMtime(peerDir_ + "/TEST.PKT"), c.localDate);
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(received_[0], peerDir_ + "/$EST.PKT");
    EXPECT_EQ(ReadFileBytes(peerDir_ + "/$EST.PKT"), remote);
    EXPECT_EQ(FileMtime(peerDir_ + "/$EST.PKT"), 1600000001);
    EXPECT_FALSE(std::filesystem::exists(WorkDirOf(peerDir_ + "/TEST.PKT")));  // gone with its last work file
  }
}

// A file received earlier under the name the receiver once gave its work
// files stays as it was: the work file of the next TEST.PKT is elsewhere.
TEST_F(XmodemOwnEnds, TelinkNeverWritesIntoAReceivedFileNamedLikeAWorkFile) {
  const std::string remote = TestBytes(1000, 55), planted = TestBytes(700, 56);
  WriteFileBytes(ourDir_ + "/TEST.PKT", remote);
  WriteFileBytes(peerDir_ + "/TEST.PKT.PART", planted);
  Run(hmTelink, false, {ourDir_ + "/TEST.PKT"});
  EXPECT_EQ(rxStatus_, 0);
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0], peerDir_ + "/TEST.PKT");
  EXPECT_EQ(ReadFileBytes(peerDir_ + "/TEST.PKT"), remote);
  EXPECT_EQ(ReadFileBytes(peerDir_ + "/TEST.PKT.PART"), planted);
}

TEST_F(XmodemOwnEnds, Modem7NameThenChecksumBlocks) {
  const std::string d1 = TestBytes(700, 3), d2 = TestBytes(256, 4);
  WriteFileBytes(ourDir_ + "/NODOT", d1);
  WriteFileBytes(ourDir_ + "/a.b", d2);
  Run(hmTelinkOrModem7, true, {ourDir_ + "/NODOT", ourDir_ + "/a.b"});
  EXPECT_EQ(txStatus_, 0);
  EXPECT_EQ(rxStatus_, 0);
  EXPECT_EQ(rxCheck_, bcChecksum);
  ASSERT_EQ(received_.size(), 2u);
  // MODEM7 carries no size: the data come with the padding of the last block.
  ExpectPadded(ReadFileBytes(peerDir_ + "/NODOT"), d1);
  EXPECT_EQ(ReadFileBytes(peerDir_ + "/A.B"), d2);
}

// The receiver asks for 1K-G: the sender streams without acknowledgements and
// a single EOT ends each file.
TEST_F(XmodemOwnEnds, StreamingOneKG) {
  const std::string d1 = TestBytes(50000, 7), d2 = TestBytes(1024 * 3, 8);
  WriteFileBytes(ourDir_ + "/S1.BIN", d1);
  WriteFileBytes(ourDir_ + "/S2.BIN", d2);
  Run(hmTelink, false, {ourDir_ + "/S1.BIN", ourDir_ + "/S2.BIN"}, true, true);
  EXPECT_EQ(txStatus_, 0);
  EXPECT_EQ(rxStatus_, 0);
  ASSERT_EQ(received_.size(), 2u);
  EXPECT_EQ(ReadFileBytes(peerDir_ + "/S1.BIN"), d1);
  EXPECT_EQ(ReadFileBytes(peerDir_ + "/S2.BIN"), d2);
}

// One end of ours against a scripted other end on a pseudo-terminal pair.
class XmodemScripted : public XmodemTest {
 protected:
  void SetUp() override {
    XmodemTest::SetUp();
    ASSERT_TRUE(pair_.Start(dir_));
    ASSERT_TRUE(pair_.Open(a_, b_));
    ASSERT_EQ(CreateXmodem(script_, a_, false, false), 0);
  }
  void TearDown() override {
    if (a_ != nullptr) ClosePort(a_);
    if (b_ != nullptr) ClosePort(b_);
    XmodemTest::TearDown();
  }
  void Write(const std::string& bytes) { ASSERT_TRUE(ProtoWrite(script_, bytes.data(), bytes.size())); }
  // N bytes within 5 seconds each; fewer when the line stays quiet.
  std::string Read(size_t n, int32_t ticks = 546) {
    std::string got;
    while (got.size() < n) {
      const int c = ProtoReadByte(script_, ticks);
      if (c < 0) break;
      got.push_back(static_cast<char>(c));
    }
    return got;
  }
  static std::string Block(uint8_t lead, uint8_t number, std::string data) {
    data.resize(128, '\x1A');
    std::string b{static_cast<char>(lead), static_cast<char>(number), static_cast<char>(255 - number)};
    b += data;
    const uint16_t crc = BlockCrc16(reinterpret_cast<const uint8_t*>(data.data()), 128);
    b.push_back(static_cast<char>(crc >> 8));
    b.push_back(static_cast<char>(crc & 0xFF));
    return b;
  }
  static std::string Header(const std::string& name, uint32_t size, int64_t date = 0) {
    uint8_t h[128];
    BuildHeaderBlock(h, size, date, name, "scripted", false);
    return Block(xmSOH, 0, std::string(reinterpret_cast<const char*>(h), 128));
  }
  // A sender's one file after the receiver's "C": the header, the blocks one
  // by one, the EOT and, after its NAK, the EOT again, whose answer is left
  // on the line (without SecondEot it is left to the caller).
  void SendFile(const std::string& name, const std::string& data, int64_t date, bool secondEot = true) {
    EXPECT_EQ(Read(1), "C");
    Write(Header(name, static_cast<uint32_t>(data.size()), date));
    EXPECT_EQ(Read(1), "\x06");
    uint8_t n = 1;
    for (size_t i = 0; i < data.size(); i += 128, ++n) {
      Write(Block(xmSOH, n, data.substr(i, 128)));
      EXPECT_EQ(Read(1), "\x06");
    }
    Write("\x04");
    EXPECT_EQ(Read(1), "\x15");
    if (secondEot) Write("\x04");
  }
  // A receiver of the first file of a TeLink batch from a remote, as the
  // FTS-0001 session's mail packet is received.
  void MakeFirstFileReceiver(TXmodemRec& rx, std::vector<std::string>& received, std::vector<int>& events) {
    ASSERT_EQ(CreateXmodem(rx, b_, false, false), 0);
    SetXmodemMode(rx, hmTelink, true, "KZ/Win v3.0pr");
    rx.FirstFileOnly = 1;
    rx.RemoteAddress = "2:5020/1";
    SetExistingFileRule(rx, efRename);  // as the transfer driver sets it
    SetReceiveDir(rx, peerDir_);
    SetHandshakeLimits(rx, 18, 10);
    rx.FileLogHook = [&received, &events](TProtocolRec& p, int ev) {
      events.push_back(ev);
      if (ev == lfReceiveOk) received.push_back(p.FilePath);
    };
  }
  // The contents of the files in the receive directory, sorted.
  std::vector<std::string> Received() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(peerDir_))
      if (e.is_regular_file()) out.push_back(ReadFileBytes(e.path().string()));
    std::sort(out.begin(), out.end());
    return out;
  }

  TPtyPair pair_;
  TPortRec* a_ = nullptr;
  TPortRec* b_ = nullptr;
  TXmodemRec script_;
};

// A sender that sends its blocks and the EOT without waiting, takes the NAK
// to its one EOT as the request for the next file and sends that file's block
// 0 at once: the first file is whole, and the block is the next file's start,
// left on the line for the receive that follows.
TEST_F(XmodemScripted, ASenderThatDoesNotRepeatItsEotGoesOnWithItsNextFile) {
  const std::string first = TestBytes(200, 61), second = TestBytes(100, 62);
  TXmodemRec rx;
  ASSERT_EQ(CreateXmodem(rx, b_, false, false), 0);
  SetXmodemMode(rx, hmTelink, true, "KZ/Win v3.0pr");
  rx.FirstFileOnly = 1;
  SetReceiveDir(rx, peerDir_);
  SetHandshakeLimits(rx, 18, 10);
  std::vector<std::string> received;
  rx.FileLogHook = [&](TProtocolRec& p, int ev) {
    if (ev == lfReceiveOk) received.push_back(p.FilePath);
  };
  int waiting = -1;
  uint16_t firstStatus = 0xFFFF;
  std::thread t([&] {
    XmodemReceive(rx);
    firstStatus = ProtoStatus(rx);
    waiting = ProtoLookByte(rx);
    rx.FirstFileOnly = 0;
    XmodemReceive(rx);
  });
  EXPECT_EQ(Read(1), "C");
  Write(Header("A.PKT", 200));
  EXPECT_EQ(Read(1), "\x06");
  Write(Block(xmSOH, 1, first.substr(0, 128)) + Block(xmSOH, 2, first.substr(128)) + "\x04");
  EXPECT_EQ(Read(3), "\x06\x06\x15");
  Write(Header("B.BIN", 100));
  EXPECT_EQ(Read(1), "\x06");
  Write(Block(xmSOH, 1, second));
  EXPECT_EQ(Read(1), "\x06");
  Write("\x04");
  EXPECT_EQ(Read(1), "\x15");
  Write("\x04");
  EXPECT_EQ(Read(1), "\x06");
  EXPECT_EQ(Read(1), "C");
  Write("\x04");
  EXPECT_EQ(Read(1), "\x06");
  t.join();
  EXPECT_EQ(firstStatus, 0);
  EXPECT_EQ(waiting, xmSOH);
  EXPECT_EQ(ProtoStatus(rx), 0);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(ReadFileBytes(peerDir_ + "/A.PKT"), first);
  EXPECT_EQ(ReadFileBytes(peerDir_ + "/B.BIN"), second);
  FreeXmodem(rx);
}

// A sender that takes the NAK to its one EOT as the request for its next
// header, answers it with the batch's end and goes on with the session at
// once (EOT and ENQ together, no wait for an ACK): the receive ends with the
// file whole, and the ENQ stays on the line for the session, whether the
// receive was a batch or a first file only.
TEST_F(XmodemScripted, ASenderThatEndsItsBatchAtOurNakLeavesItsEnqForTheSession) {
  for (const bool firstOnly : {false, true}) {
    SCOPED_TRACE(firstOnly ? "first file only" : "batch");
    std::filesystem::remove(peerDir_ + "/A.PKT");
    const std::string data = TestBytes(200, 64);
    TXmodemRec rx;
    ASSERT_EQ(CreateXmodem(rx, b_, false, false), 0);
    SetXmodemMode(rx, hmTelink, true, "KZ/Win v3.0pr");
    rx.FirstFileOnly = firstOnly ? 1 : 0;
    SetReceiveDir(rx, peerDir_);
    SetHandshakeLimits(rx, 18, 10);
    int waiting = -1;
    std::thread t([&] {
      XmodemReceive(rx);
      waiting = ProtoLookByte(rx);
    });
    EXPECT_EQ(Read(1), "C");
    Write(Header("A.PKT", 200));
    EXPECT_EQ(Read(1), "\x06");
    Write(Block(xmSOH, 1, data.substr(0, 128)) + Block(xmSOH, 2, data.substr(128)) + "\x04");
    EXPECT_EQ(Read(3), "\x06\x06\x15");
    Write("\x04\x05");
    EXPECT_EQ(Read(1), "\x06");
    t.join();
    EXPECT_EQ(ProtoStatus(rx), 0);
    EXPECT_EQ(waiting, xmENQ) << "the session's ENQ was taken by the transfer";
    EXPECT_EQ(ReadFileBytes(peerDir_ + "/A.PKT"), data);
    FreeXmodem(rx);
    ProtoPurgeInput(script_);
    PortDiscardInput(b_);
  }
}

// A receiver that follows each ACK with the block number and its complement,
// the echo arriving apart from the ACK: our sender passes the echo over (no
// block goes twice), and a send of a batch's first file leaves the start
// character that follows for the next send.
TEST_F(XmodemScripted, EchoedAckNumbersArePassedOver) {
  const std::string data = TestBytes(200, 63);
  WriteFileBytes(ourDir_ + "/ONE.BIN", data);
  TXmodemRec tx;
  ASSERT_EQ(CreateXmodem(tx, b_, false, false), 0);
  SetXmodemMode(tx, hmTelink, true, "KZ/Win v3.0pr");
  tx.FirstFileOnly = 1;
  SetHandshakeLimits(tx, 91, 5);
  bool sent = false;
  SetNextFileHook(tx, [&](TProtocolRec&, std::string& name) {
    if (std::exchange(sent, true)) return false;
    name = ourDir_ + "/ONE.BIN";
    return true;
  });
  int waiting = -1;
  std::thread t([&] {
    XmodemTransmit(tx);
    waiting = ProtoLookByte(tx);
  });
  Write("C");
  const std::string header = Read(132);
  ASSERT_EQ(header.size(), 132u);
  EXPECT_EQ(header[0], '\x16');
  Write("\x06");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  Write(std::string("\x00\xFF", 2));
  for (uint8_t n = 1; n <= 2; ++n) {
    const std::string b = Read(133);
    ASSERT_EQ(b.size(), 133u);
    EXPECT_EQ(static_cast<uint8_t>(b[1]), n);
    Write(std::string{'\x06'});
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Write(std::string{static_cast<char>(n), static_cast<char>(255 - n)});
  }
  EXPECT_EQ(Read(1), "\x04");
  Write("\x06");
  Write(std::string("\x03\xFC" "C", 3));
  t.join();
  EXPECT_EQ(ProtoStatus(tx), 0);
  EXPECT_EQ(Read(1, 9), "") << "a block went again, or the start character was answered";
  EXPECT_EQ(waiting, 'C');
  FreeXmodem(tx);
}

// At the end of its batch our sender answers the request for the next header
// with EOT. A receiver that does not acknowledge it is waited on for two
// seconds, not a block's time (ten); one that answers with something else
// (the TSYNC of its pickup) ends the wait at once, and that byte stays on the
// line for the session. On the manual tick clock.
TEST_F(XmodemScripted, TheEotThatEndsTheBatchIsNotWaitedOnForABlocksTime) {
  const std::string data = TestBytes(100, 65);
  WriteFileBytes(ourDir_ + "/ONE.BIN", data);
  for (const bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "no answer" : "TSYNC");
    plat::ManualTickClock clock;
    TXmodemRec tx;
    ASSERT_EQ(CreateXmodem(tx, b_, false, false), 0);
    SetXmodemMode(tx, hmTelink, true, "KZ/Win v3.0pr");
    SetHandshakeLimits(tx, 182, 5);
    SetBlockWait(tx, 182);
    bool sent = false;
    SetNextFileHook(tx, [&](TProtocolRec&, std::string& name) {
      if (std::exchange(sent, true)) return false;
      name = ourDir_ + "/ONE.BIN";
      return true;
    });
    int waiting = -2;
    std::promise<void> ended;
    std::future<void> end = ended.get_future();
    std::thread t([&] {
      XmodemTransmit(tx);
      waiting = ProtoLookByte(tx);
      ended.set_value();
    });
    Write("C");
    EXPECT_EQ(Read(132).substr(0, 1), "\x16");
    Write("\x06");
    EXPECT_EQ(Read(133).substr(0, 2), "\x01\x01");
    Write("\x06");
    EXPECT_EQ(Read(1), "\x04");
    Write("\x06");
    Write("C");
    EXPECT_EQ(Read(1), "\x04");
    bool ended_ = false;
    if (silent) {
      // The sender may not have started its wait when the clock first moves
      // (a loaded machine holds it back after the EOT): the clock moves again,
      // three times at most - 7.5 s, still short of a block's 10 s.
      for (int i = 0; i < 3 && !ended_; ++i) {
        clock.Advance(2500);
        ended_ = end.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      }
    } else {
      Write("\xAE");
      ended_ = end.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    }
    EXPECT_TRUE(ended_) << "the sender still waits for the ACK of the batch's end";
    if (!ended_) clock.Advance(20000);
    t.join();
    EXPECT_EQ(ProtoStatus(tx), 0);
    EXPECT_EQ(waiting, silent ? -1 : 0xAE);
    FreeXmodem(tx);
    ProtoPurgeInput(script_);
  }
}

// A sender killed after our commit, before it read our ACK of its EOT,
// sends the file again in its next session. The same bytes are the same file:
// the copy is dropped and the file reported under the name it took, whether
// it is still there or was tossed meanwhile, and the record goes when the
// sender ends its batch. Other bytes under the same name, size and date are
// another file, kept beside the first.
TEST_F(XmodemScripted, AFileTheKilledSenderNeverHeardOfArrivesOnce) {
  const std::string data = TestBytes(300, 71);
  std::string other = data;
  other[200] ^= 0x55;
  const int64_t date = 1700000000;
  struct Case {
    const char* name;
    bool tossed, otherBytes;
  } cases[] = {
      {"still there", false, false},
      {"tossed meanwhile", true, false},
      {"other bytes", false, true},
      {"other bytes, the first tossed", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(peerDir_);
    ASSERT_TRUE(std::filesystem::create_directory(peerDir_));
    {
      TXmodemRec rx;
      std::vector<std::string> received;
      std::vector<int> events;
      MakeFirstFileReceiver(rx, received, events);
      std::thread t([&] { XmodemReceive(rx); });
      SendFile("A.PKT", data, date);
      EXPECT_EQ(Read(1), "\x06");
      // The file has its name by the time its EOT is answered.
      EXPECT_EQ(ReadFileBytes(peerDir_ + "/A.PKT"), data);
      // Killed: the request for the batch's end stays unanswered.
      t.join();
      ASSERT_EQ(received, std::vector<std::string>{peerDir_ + "/A.PKT"});
      FreeXmodem(rx);
      ProtoPurgeInput(script_);
    }
    if (c.tossed) {
      ASSERT_TRUE(std::filesystem::remove(peerDir_ + "/A.PKT"));
    }

    TXmodemRec rx;
    std::vector<std::string> received;
    std::vector<int> events;
    MakeFirstFileReceiver(rx, received, events);
    std::thread t([&] { XmodemReceive(rx); });
    SendFile("A.PKT", c.otherBytes ? other : data, date);
    EXPECT_EQ(Read(1), "\x06");
    EXPECT_EQ(Read(1), "C");
    Write("\x04");
    EXPECT_EQ(Read(1), "\x06");
    t.join();
    EXPECT_EQ(ProtoStatus(rx), 0);
    EXPECT_EQ(events, (std::vector<int>{lfReceiveStart, lfReceiveOk}));
    ASSERT_EQ(received.size(), 1u);
    std::vector<std::string> want;
    if (!c.tossed) want.push_back(data);
    if (c.otherBytes) want.push_back(other);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Received(), want);
    if (c.otherBytes) {
      EXPECT_EQ(ReadFileBytes(received[0]), other);
    } else {
      EXPECT_EQ(received[0], peerDir_ + "/A.PKT") << "reported under the name it took then";
      EXPECT_FALSE(std::filesystem::exists(WorkDirOf(peerDir_ + "/A.PKT"))) << "the record outlived the batch's end";
    }
    FreeXmodem(rx);
    ProtoPurgeInput(script_);
  }
}

// A file that cannot take its name (here: a write that fails at its close)
// is not acknowledged: its EOT is answered with a cancel, so the sender keeps
// it for another session, and nothing of it is left in the directory.
TEST_F(XmodemScripted, AFileThatCannotBeWrittenIsNotAcknowledged) {
  const std::string data = TestBytes(300, 72);
  TXmodemRec rx;
  std::vector<std::string> received;
  std::vector<int> events;
  MakeFirstFileReceiver(rx, received, events);
  std::thread t([&] { XmodemReceive(rx); });
  SendFile("A.PKT", data.substr(0, 256), 1700000000, false);
  // The data wait in the receiver's buffer until the file is closed: the
  // limit makes that write fail.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = old;
  tiny.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  Write("\x04");
  const std::string answer = Read(1);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  t.join();
  EXPECT_EQ(answer, "\x18") << "the EOT of a file that is not here was acknowledged";
  EXPECT_NE(ProtoStatus(rx), 0);
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(events.back(), lfReceiveFail);
  EXPECT_EQ(Received(), std::vector<std::string>{});
  FreeXmodem(rx);
}

TEST(XmodemPieces, TelinkBlockLayout) {
  uint8_t b[128];
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  BuildHeaderBlock(b, 1234, 1000, "0000FFFE.PKT", "KZ/Win v3.0pr", true);
  EXPECT_EQ(b[0], 0xD2);
  EXPECT_EQ(b[1], 0x04);
  EXPECT_EQ(b[2], 0);
  EXPECT_EQ(b[4], 0xE8);  // 1000 = 0x3E8
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 8)), "0000FFFE.PKT");
  EXPECT_EQ(b[24], 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 25)), "KZ/Win v3.0pr");
  EXPECT_EQ(b[40], 0);
  EXPECT_EQ(b[41], 1);
  EXPECT_EQ(b[42], 0);
  BuildHeaderBlock(b, 1, 0, "A.PKT", "X", false);
  EXPECT_EQ(b[40], 1);
  EXPECT_EQ(b[41], 0);
  EXPECT_EQ(b[42], 1);
  ::unsetenv("TZ");
  ::tzset();
}

TEST(XmodemPieces, Modem7Names) {
  EXPECT_EQ(Modem7Name("readme.txt"), "README  TXT");
  EXPECT_EQ(Modem7Name("NODOT"), "NODOT      ");  // the name padded, not eleven blanks
  EXPECT_EQ(Modem7Name("LONGFILENAME.ARCHIVE"), "LONGFILEARC");
  EXPECT_EQ(Modem7ToFileName("README  TXT"), "README.TXT");
  EXPECT_EQ(Modem7ToFileName("NODOT      "), "NODOT");
  EXPECT_EQ(Modem7Checksum("README  TXT"), static_cast<uint8_t>(26 + 'R' + 'E' + 'A' + 'D' + 'M' + 'E' + 2 * ' ' +
                                                                  'T' + 'X' + 'T'));
}

}  // namespace
