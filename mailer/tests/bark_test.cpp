// Bark file requests: the packet and its CRC, request lines, and a request
// between two in-process lines answered with a file by XModem (TeLink).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "common/tpzcrc.h"
#include "mailer/apcom.h"
#include "mailer/apmem.h"
#include "mailer/barklib.h"
#include "mailer/comlib.h"
#include "mailer/transfer.h"
#include "sesslink.h"

namespace {

// The result ends in a slash, so names are appended to it directly. An empty string means failure,
// which SetUp checks.
std::string TempDir() {
  char dir[] = "/tmp/kzbarkXXXXXX";
  if (::mkdtemp(dir) == nullptr) return "";
  return std::string(dir) + "/";
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Finds requested names in one directory (the request processor's part).
class DirRequests : public IRequestLookup {
 public:
  explicit DirRequests(std::string dir) : dir_(std::move(dir)) {}
  // Looks up the first word only, so a password or time after the name plays no part. The line is
  // recorded before the lookup, so misses are kept too.
  bool FindRequest(const std::string& requestLine, std::vector<std::string>& files,
                   std::vector<std::string>& response) override {
    Lines.push_back(requestLine);
    const std::string name = StrExtractWord(1, requestLine, kBlankSet);
    if (!std::filesystem::exists(dir_ + name)) return false;
    files.push_back(dir_ + name);
    response.push_back("Sent " + name);
    return true;
  }
  // Filled on the receiver's thread; a test reads it only after that thread's future has been
  // collected.
  std::vector<std::string> Lines;

 private:
  std::string dir_;
};

}  // namespace

TEST(BarkPacket, NameWithoutTimeOrPassword) {
  // A missing time is sent as 0, while a missing password adds nothing, not even a space.
  const std::string p = BuildBarkRequest("FILES.ZIP", "", "");
  const uint16_t crc = BarkCrc("FILES.ZIP 0");
  // ACK, the text, ETX, then the CRC with its low byte first: 0x1234 would go out as 0x34 0x12.
  EXPECT_EQ(p, std::string("\x06") + "FILES.ZIP 0" + "\x03" + static_cast<char>(crc & 0xFF) +
                   static_cast<char>(crc >> 8));
  // The CRC is CRC-16/XMODEM of the text alone.
  uint16_t c = 0;
  for (char ch : std::string("FILES.ZIP 0")) c = Crc16Update(c, static_cast<uint8_t>(ch));
  EXPECT_EQ(crc, c);
  // The password is passed before the time but is sent after it. Position 1 skips the ACK, and the
  // 11 characters run up to and including the ETX.
  EXPECT_EQ(BuildBarkRequest("A", "pw", "12345").substr(1, 11), "A 12345 pw\x03");
}

// A time of 0 is left out, and the password moves ahead of the time. A name with no usable part
// gives an empty line.
TEST(BarkPacket, RequestLines) {
  struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"FILES.ZIP 0", "FILES.ZIP"},
      {"FILES.ZIP", "FILES.ZIP"},
      {"FILES.ZIP 0 secret", "FILES.ZIP !secret"},
      {"FILES.ZIP 712345 secret", "FILES.ZIP !secret +712345"},
      {"FILES.ZIP 712345", "FILES.ZIP +712345"},
      {"FILES.ZIP 0 !secret", "FILES.ZIP !secret"},  // an older sender's "!"
      {"../../etc/passwd 0", "passwd"},               // reduced to a bare name
      {"C:\\DOS\\*.ZIP 0", "*.ZIP"},
      {".. 0", ""},
      {"-rf 0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BarkToReqLine(c.text), c.line) << c.text;
}

// Joins two ports in one process: A requests and B serves. On each side the session line and the
// transfer line share the same port.
class BarkLines : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallMemoryPortDriver();
    CharReadySleep = 5;
    link_ = std::make_unique<MemLink>(std::string("BARK-") +
                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    const uint16_t opts = ptDefaultOptions + ptBufferedInput;
    ASSERT_EQ(PortDriverTable.DrvOpen(portA_, link_->NameA(), 38400, 0, 8, 1, 16384, 16384, opts), 0);
    ASSERT_EQ(PortDriverTable.DrvOpen(portB_, link_->NameB(), 38400, 0, 8, 1, 16384, 16384, opts), 0);
    dir_ = TempDir();
    ASSERT_FALSE(dir_.empty());
    for (const char* d : {"req/", "work/", "in/", "files/", "srvwork/"}) std::filesystem::create_directories(dir_ + d);
    requester_.Port = portA_;
    requester_.Sink = &requesterLog_;
    requester_.Cfg.WorkPath = dir_ + "req/";
    requester_.RemoteAddrText = "1:153/7715";
    server_.Port = portB_;
    server_.Sink = &serverLog_;
    server_.Cfg.WorkPath = dir_ + "srvwork/";
    server_.RemoteAddrText = "2:280/5555";
    // The rate that the minimum-speed test compares with FreqMinSpeed.
    server_.ConnectRate = 33600;
    server_.Requests = &lookup_;
    xferA_.Port = portA_;
    xferA_.InboundPath = dir_ + "in/";
    xferA_.WorkPath = dir_ + "work/";
    xferA_.LogDir = dir_;
    xferB_.Port = portB_;
    xferB_.InboundPath = dir_ + "srvwork/";
    xferB_.WorkPath = dir_ + "srvwork/";
    xferB_.LogDir = dir_;
  }
  void TearDown() override {
    link_->Drop();
    // Either pointer is still null when SetUp stopped early.
    if (portA_ != nullptr) PortDriverTable.DrvClose(portA_);
    if (portB_ != nullptr) PortDriverTable.DrvClose(portB_);
    link_.reset();
    // A failed run keeps its files for inspection. An empty dir_ cannot get here either, because
    // SetUp's check has then failed.
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // sender opens it.
  void WriteRequestFile(const std::string& text) {
    std::ofstream(BarkRequestFileName(requester_), std::ios::binary) << text;
  }

  std::unique_ptr<MemLink> link_;
  TPortRec* portA_ = nullptr;
  TPortRec* portB_ = nullptr;
  std::string dir_;
  TSessionLine requester_, server_;
  CollectSink requesterLog_, serverLog_;
  DirRequests lookup_{""};
  TTransferLine xferA_, xferB_;
};

TEST_F(BarkLines, RequestAnsweredWithAFileByXmodem) {
  // Assigned in place, so the pointer in server_.Requests stays valid. The path is known only
  // after SetUp, and this has to happen before the receiver starts.
  lookup_ = DirRequests(dir_ + "files/");
  // 3019 bytes are 23 blocks of 128 and 75 more. XModem sends whole blocks, so the comparison
  // below also proves that no padding is left in the file.
  const std::string content = std::string(3000, 'x') + "end of the nodelist";
  std::ofstream(dir_ + "files/NODELIST.Z99", std::ios::binary) << content;
  // Received earlier under the name the receiver once gave its work file:
  // it stays as it was.
  std::ofstream(dir_ + "in/NODELIST.Z99.PART", std::ios::binary) << "received earlier";
  WriteRequestFile("; a comment line\r\nNODELIST.Z99\r\n\r\nMISSING.ZIP !secret +0\r\n");
  // Net and node as four hex digits each: 153 is 0099 and 7715 is 1E23.
  EXPECT_EQ(BarkRequestFileName(requester_), dir_ + "req/00991E23.REQ");
  TXmodemBarkTransfer serverXfer(xferB_), requesterXfer(xferA_);
  // Each side waits for the other's answers, so the receiver needs a thread of its own.
  auto serve = std::async(std::launch::async, [&] { return BarkReceiver(server_, serverXfer); });
  EXPECT_TRUE(BarkSender(requester_, requesterXfer)) << requesterLog_.All();
  // Waits for the receiver to end, after which its log and the recorded lines can be read without
  // a race.
  EXPECT_EQ(serve.get(), 0) << serverLog_.All();

  // Compared inside EXPECT_TRUE so that a mismatch prints the logs and not 3000 x's.
  EXPECT_TRUE(ReadFile(dir_ + "in/NODELIST.Z99") == content) << requesterLog_.All() << serverLog_.All();
  EXPECT_EQ(ReadFile(dir_ + "in/NODELIST.Z99.PART"), "received earlier");
  // The comment and the blank line in the request file made no request.
  ASSERT_EQ(lookup_.Lines.size(), 2u) << serverLog_.All();
  EXPECT_EQ(lookup_.Lines[0], "NODELIST.Z99");
  EXPECT_EQ(lookup_.Lines[1], "MISSING.ZIP !secret");
  EXPECT_TRUE(serverLog_.Has("Bark Receiver: File Requested: NODELIST.Z99"));
  EXPECT_TRUE(serverLog_.Has("Bark Receiver: 1 Matching Files Sent"));
  EXPECT_TRUE(serverLog_.Has("File Requested Not Found: MISSING.ZIP !secret")) << serverLog_.All();
  EXPECT_TRUE(serverLog_.Has("Bark Receiver: End of Inbound File Requests"));
  EXPECT_TRUE(requesterLog_.Has("Making Bark File Request: NODELIST.Z99 ")) << requesterLog_.All();
  // The requester's log shows asterisks in place of the password.
  EXPECT_TRUE(requesterLog_.Has("Making Bark File Request: MISSING.ZIP ******** 0")) << requesterLog_.All();
  EXPECT_FALSE(std::filesystem::exists(BarkRequestFileName(requester_)));  // deleted after sending
  // Holds the answer to the last request alone; nothing of the earlier "Sent" line remains.
  EXPECT_EQ(ReadFile(dir_ + "srvwork/$resp.tmp"), "File Requested Not Found\r\n");
}

TEST_F(BarkLines, RefusedBelowTheMinimumRateForTheWholeSession) {
  // Above the 33600 that SetUp gives as the connect rate, so the receiver refuses before any
  // request is read.
  server_.Cfg.FreqMinSpeed = 57600;
  TXmodemBarkTransfer serverXfer(xferB_), requesterXfer(xferA_);
  WriteRequestFile("FILES\r\n");
  auto serve = std::async(std::launch::async, [&] { return BarkReceiver(server_, serverXfer); });
  EXPECT_EQ(serve.get(), 0);
  EXPECT_FALSE(server_.FreqAllowed);
  EXPECT_TRUE(serverLog_.Has("Bark Receiver: Minimum Connect Rate of 57600 Required for File Requesting"));
  EXPECT_TRUE(serverLog_.Has("Bark Receiver: Refusing inbound file requests"));
  // CAN reached the requester.
  EXPECT_EQ(SessReadByte(requester_, 91), 0x18);
}

TEST_F(BarkLines, NoRequestFileSendsEtb) {
  TXmodemBarkTransfer requesterXfer(xferA_);
  // Returns without an answer from the other side, so no receiver thread is needed; its two bytes
  // are read afterwards.
  EXPECT_FALSE(BarkSender(requester_, requesterXfer));
  EXPECT_TRUE(requesterLog_.Has("Bark Sender: No outgoing file requests for 1:153/7715"));
  EXPECT_EQ(SessReadByte(server_, 91), 0x11);  // XON
  EXPECT_EQ(SessReadByte(server_, 91), 0x17);  // ETB
}

TEST_F(BarkLines, BadCrcIsLoggedAndTheRequestIgnored) {
  std::string p = BuildBarkRequest("FILES", "", "");
  // Changes the high byte of the CRC; XOR with a non-zero value cannot leave it as it was.
  p.back() ^= 0x55;
  SessSend(requester_, p.substr(1));  // the server took the ACK already
  // The whole packet already waits in the link, so one thread is enough. An empty string stands
  // for no valid request.
  EXPECT_EQ(ReceiveBarkRequest(server_), "");
  EXPECT_TRUE(serverLog_.Has("!Bad crc - trying again"));
}
