// The transfer driver: routing of received files, the send list's statuses,
// names from outside, the transfer logs and the window lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "common/numlib.h"
#include "mailer/apxmodem.h"
#include "mailer/apzmodem.h"
#include "mailer/tests/peerline.h"
#include "mailer/tests/zscript.h"
#include "mailer/xferfunc.h"
#include "platform/clock.h"

using namespace kztest;

namespace {

struct TRecordingSink : TTransferSink {
  std::vector<std::string> lines, errors;
  std::vector<uint32_t> colours;
  void LogLine(int32_t, uint32_t colour, const std::string& text) override {
    lines.push_back(text);
    colours.push_back(colour);
  }
  void ErrorLine(const std::string& text) override { errors.push_back(text); }
};

int CountLines(const std::string& text, const std::string& start) {
  int n = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t e = text.find("\r\n", pos);
    if (e == std::string::npos) e = text.size();
    if (text.compare(pos, start.size(), start) == 0) ++n;
    pos = e + 2;
  }
  return n;
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("kzxfer");
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(SetUpTransferLine(line_, dir_, &sink_)) << std::strerror(errno);
    peerDir_ = dir_ + "/peer";
    line_.XferLogFlag = 1;
  }
  void TearDown() override {
    if (line_.Port != nullptr) ClosePort(line_.Port);
    peer_.Close();
    RemoveTree(dir_);
  }
  void StartPeer(const std::string& command) {
    ASSERT_TRUE(peer_.Start(peerDir_, command));
    ASSERT_TRUE(peer_.Open(line_.Port));
  }
  std::string dir_, peerDir_;
  TPeerLine peer_;
  TTransferLine line_;
  TRecordingSink sink_;
};

TEST_F(TransferTest, ReceivedFilesAreRoutedAndLogged) {
  const char* names[] = {"0000fffe.pkt", "0000FFFF.PKT", "12345678.TU3", "NEWS.TIC", "README.TXT"};
  std::string cmd = "sz -q";
  for (const char* n : names) {
    WriteFileBytes(peerDir_ + "/" + n, TestBytes(2000, static_cast<uint32_t>(std::strlen(n))));
    cmd += std::string(" ") + n;
  }
  StartPeer(cmd);
  EXPECT_TRUE(ReceiveFiles(line_));
  EXPECT_EQ(peer_.PeerResult(30000), 0) << peer_.PeerErrors();
  EXPECT_TRUE(sink_.errors.empty()) << sink_.errors[0];
  EXPECT_EQ(ReadFileBytes(dir_ + "/work/0000FFFE.PKT"), ReadFileBytes(peerDir_ + "/0000fffe.pkt"));
  EXPECT_EQ(FileSizeOf(dir_ + "/work/0000FFFF.PKT"), 2000);
  EXPECT_EQ(FileSizeOf(dir_ + "/echo/12345678.TU3"), 2000);
  EXPECT_EQ(FileSizeOf(dir_ + "/tic/NEWS.TIC"), 2000);
  EXPECT_EQ(FileSizeOf(dir_ + "/in/README.TXT"), 2000);
  EXPECT_TRUE(line_.ReceivedPkt && line_.ReceivedBundle && line_.ReceivedTic && line_.ReceivedOther);
  // One header per log, three mail lines and two file lines.
  const std::string mail = ReadFileBytes(dir_ + "/XFERMAIL.LOG");
  const std::string files = ReadFileBytes(dir_ + "/XFERFILE.LOG");
  EXPECT_EQ(CountLines(mail, std::string(75, '-')), 1);
  EXPECT_EQ(CountLines(mail, "   size: 2000     cps: "), 3) << mail;
  EXPECT_EQ(CountLines(files, std::string(75, '-')), 1);
  EXPECT_EQ(CountLines(files, "   size: 2000     cps: "), 2) << files;
  EXPECT_NE(mail.find(" Task: 3   File(s) received from 2:280/464\r\n"), std::string::npos) << mail;
  ASSERT_EQ(sink_.lines.size(), 5u);
  EXPECT_EQ(sink_.lines[0].rfind("File Rcvd: " + dir_ + "/work/0000FFFE.PKT (2000) cps: ", 0), 0u) << sink_.lines[0];
  EXPECT_EQ(sink_.colours[0], 0xFFFFFFu);
  EXPECT_FALSE(line_.XferStatus.Active);
  EXPECT_EQ(line_.XferStatus.Title, "Receiving File(s)");
}

// With "different only" a file of the same size and date is skipped: the call
// still answers true, the window says "Skipped" and no log gets a line.
TEST_F(TransferTest, SkippedFileIsReportedButNotLogged) {
  line_.Different = true;
  const std::string data = TestBytes(3000, 12);
  WriteFileBytes(peerDir_ + "/same.txt", data);
  WriteFileBytes(dir_ + "/in/SAME.TXT", data);
  struct timeval tv[2] = {{1650000000, 0}, {1650000000, 0}};
  ASSERT_EQ(::utimes((peerDir_ + "/same.txt").c_str(), tv), 0);
  ASSERT_EQ(::utimes((dir_ + "/in/SAME.TXT").c_str(), tv), 0);
  StartPeer("sz -q same.txt");
  EXPECT_TRUE(ReceiveFiles(line_));
  peer_.PeerResult(30000);
  ASSERT_EQ(sink_.lines.size(), 1u);
  EXPECT_EQ(sink_.lines[0], "File Rcvd: " + dir_ + "/in/SAME.TXT (3000) cps: 0 Skipped");
  EXPECT_EQ(FileSizeOf(dir_ + "/XFERFILE.LOG"), -1);
  EXPECT_EQ(FileMtime(dir_ + "/in/SAME.TXT"), 1650000000);
}

TEST_F(TransferTest, SpecialInboundTakesAllButPacketsAndRequests) {
  line_.SpecialInbound = dir_ + "/special/node";
  WriteFileBytes(peerDir_ + "/a.pkt", "p");
  WriteFileBytes(peerDir_ + "/b.req", "r");
  WriteFileBytes(peerDir_ + "/c.mo0", "m");
  WriteFileBytes(peerDir_ + "/d.zip", "z");
  StartPeer("sz -q a.pkt b.req c.mo0 d.zip");
  EXPECT_TRUE(ReceiveFiles(line_));
  EXPECT_EQ(peer_.PeerResult(30000), 0) << peer_.PeerErrors();
  EXPECT_EQ(ReadFileBytes(dir_ + "/work/A.PKT"), "p");
  EXPECT_EQ(ReadFileBytes(dir_ + "/work/B.REQ"), "r");
  EXPECT_EQ(ReadFileBytes(dir_ + "/special/node/C.MO0"), "m");
  EXPECT_EQ(ReadFileBytes(dir_ + "/special/node/D.ZIP"), "z");
}

// Names with paths from the remote land as bare names in the inbound directory.
TEST_F(TransferTest, NamesFromTheRemoteLandAsBareNames) {
  // sz -f sends the path as it is given: "../../etc/x" and "a\b".
  const std::string deep = peerDir_ + "/one/two";
  ASSERT_EQ(::mkdir((peerDir_ + "/one").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((peerDir_ + "/etc").c_str(), 0755), 0);
  WriteFileBytes(peerDir_ + "/etc/x", "dotdot");
  WriteFileBytes(deep + "/a\\b", "backslash");
  // A glob names the file, since socat takes backslashes as escapes.
  ASSERT_TRUE(peer_.Start(deep, "sz -q -f ../../etc/x a?b"));
  ASSERT_TRUE(peer_.Open(line_.Port));
  EXPECT_TRUE(ReceiveFiles(line_));
  EXPECT_EQ(peer_.PeerResult(30000), 0) << peer_.PeerErrors();
  EXPECT_EQ(ReadFileBytes(dir_ + "/in/X"), "dotdot");
  EXPECT_EQ(ReadFileBytes(dir_ + "/in/B"), "backslash");
  ClosePort(line_.Port);
  peer_.Close();

  // "/tmp/x" from our own sender, which sends whole paths when asked to.
  TPtyPair pair;
  ASSERT_TRUE(pair.Start(dir_));
  TPortRec* a = nullptr;
  ASSERT_TRUE(pair.Open(a, line_.Port));
  WriteFileBytes(dir_ + "/source", "absolute");
  ::unlink((dir_ + "/in/X").c_str());
  std::thread tx([&] {
    TZmodemRec z;
    CreateZmodem(z, a, apZmodemSendPath);
    SetHandshakeLimits(z, 182, 5);
    SetFinishWait(z, 54, 2);
    bool given = false;
    SetNextFileHook(z, [&](TProtocolRec&, std::string& name) {
      if (given) return false;
      given = true;
      name = "/tmp/x";
      return true;
    });
    const std::string source = dir_ + "/source";
    z.SendSourceFactory = [source](const std::string&) {
      // The announced path is "/tmp/x"; the bytes come from our own file.
      struct Mapped : TSendSource {
        std::unique_ptr<TSendSource> inner = NewLocalSendSource();
        std::string path;
        uint16_t Open(const std::string&, uint64_t& size, int64_t& mtime) override {
          return inner->Open(path, size, mtime);
        }
        long ReadAt(uint64_t o, void* b, size_t l, uint16_t& s) override { return inner->ReadAt(o, b, l, s); }
        void Close() override { inner->Close(); }
      };
      auto m = std::make_unique<Mapped>();
      m->path = source;
      return std::unique_ptr<TSendSource>(std::move(m));
    };
    ZmodemTransmit(z);
    EXPECT_EQ(ProtoStatus(z), 0);
  });
  EXPECT_TRUE(ReceiveFiles(line_));
  tx.join();
  ClosePort(a);
  EXPECT_EQ(ReadFileBytes(dir_ + "/in/X"), "absolute");
  EXPECT_NE(ReadFileBytes("/tmp/x"), "absolute");
}

TEST_F(TransferTest, SendListStatusesAndWindowLines) {
  const std::string good1 = dir_ + "/one.pkt", good2 = dir_ + "/two.zip";
  WriteFileBytes(good1, TestBytes(4000, 1));
  WriteFileBytes(good2, TestBytes(5000, 2));
  TStrList* list = NewStrList();
  StrListAdd(StrNewCopy(dir_ + "/missing.pkt"), list, nullptr, nullptr, 0);
  StrListAdd(StrNewCopy("#" + good1 + " OK2KILL"), list, nullptr, nullptr, 0);
  StrListAdd(StrNewCopy(good2), list, nullptr, nullptr, 0);
  StartPeer("rz -q");
  EXPECT_TRUE(SendFiles(line_, list, ""));
  EXPECT_EQ(peer_.PeerResult(30000), 0) << peer_.PeerErrors();
  EXPECT_EQ(ReadFileBytes(peerDir_ + "/one.pkt"), ReadFileBytes(good1));
  EXPECT_EQ(ReadFileBytes(peerDir_ + "/two.zip"), ReadFileBytes(good2));
  EXPECT_EQ(FindListNode(list, 1)->Word2, fsMissing);
  EXPECT_EQ(FindListNode(list, 2)->Word2, fsSent);
  EXPECT_EQ(FindListNode(list, 2)->Long1, 4000);
  EXPECT_EQ(FindListNode(list, 3)->Word2, fsSent);
  WriteTransferLog(line_, 1, 3, 1, list, "2:280/464");
  ASSERT_EQ(sink_.lines.size(), 3u);
  EXPECT_EQ(sink_.lines[0], "File Sent: " + dir_ + "/missing.pkt (0) cps: 0 Missing");
  EXPECT_EQ(sink_.colours[0], 0x808000u);
  const std::string mail = ReadFileBytes(dir_ + "/XFERMAIL.LOG");
  EXPECT_NE(mail.find(" File(s) sent to 2:280/464\r\n"), std::string::npos);
  EXPECT_EQ(CountLines(mail, "   size: 4000  "), 1) << mail;
  EXPECT_EQ(CountLines(ReadFileBytes(dir_ + "/XFERFILE.LOG"), "   size: 5000  "), 1);
  DisposeStrList(list);
}

// With "Use Zmodem Recovery" our sends ask the receiver to take up what it
// kept of a file: rz holding the first part gets only the rest, and the
// window says where the file was taken up.
TEST_F(TransferTest, RecoveryAsksTheReceiverToResume) {
  const std::string file = dir_ + "/resume.bin";
  const std::string data = TestBytes(200000, 9);
  WriteFileBytes(file, data);
  WriteFileBytes(peerDir_ + "/resume.bin", data.substr(0, 120000));
  line_.AskResume = true;
  TStrList* list = NewStrList();
  StrListAdd(StrNewCopy(file), list, nullptr, nullptr, 0);
  StartPeer("rz -q");
  EXPECT_TRUE(SendFiles(line_, list, ""));
  EXPECT_EQ(peer_.PeerResult(30000), 0) << peer_.PeerErrors();
  EXPECT_EQ(ReadFileBytes(peerDir_ + "/resume.bin"), data);
  EXPECT_EQ(FindListNode(list, 1)->Word2, fsSent);
  const std::string resumed = "Resumed " + file + " at ";
  std::string line;
  for (const auto& l : sink_.lines)
    if (l.rfind(resumed, 0) == 0) line = l;
  ASSERT_FALSE(line.empty()) << "sent from its start";
  const uint64_t at = std::stoull(line.substr(resumed.size()));
  EXPECT_GT(at, 0u);
  EXPECT_LE(at, 120000u);
  DisposeStrList(list);
}

// A host path while no host can be asked: passed over as unreadable, with the
// host's answer in the window, and the rest of the list goes; the transfer
// ends well.
TEST_F(TransferTest, HostPathWithoutTheHostIsPassedOver) {
  const std::string good = dir_ + "/one.txt", after = dir_ + "/two.txt";
  WriteFileBytes(good, "text");
  WriteFileBytes(after, "more");
  TStrList* list = NewStrList();
  StrListAdd(StrNewCopy(good), list, nullptr, nullptr, 0);
  StrListAdd(StrNewCopy("QO:\\FILE\\AREA(3)\\X.ZIP"), list, nullptr, nullptr, 0);
  StrListAdd(StrNewCopy(after), list, nullptr, nullptr, 0);
  StartPeer("rz -q");
  EXPECT_TRUE(SendFiles(line_, list, ""));
  EXPECT_EQ(peer_.PeerResult(30000), 0) << peer_.PeerErrors();
  EXPECT_EQ(FindListNode(list, 1)->Word2, fsSent);
  EXPECT_EQ(FindListNode(list, 2)->Word2, fsUnreadable);
  EXPECT_EQ(FindListNode(list, 3)->Word2, fsSent);
  EXPECT_EQ(ReadFileBytes(peerDir_ + "/two.txt"), "more");
  ASSERT_EQ(sink_.errors.size(), 1u);
  EXPECT_EQ(sink_.errors[0].rfind("! Cannot open QO:\\FILE\\AREA(3)\\X.ZIP: ", 0), 0u) << sink_.errors[0];
  DisposeStrList(list);
}

// A file that goes behind others (a TIC behind the file it announces) goes
// only when each of them went in this transfer: behind a missing file, or
// behind two of which one is missing, it is held back with a line that names
// the file that did not go; behind files that went, it follows them.
TEST_F(TransferTest, AFileBehindOthersGoesOnlyOnceTheyWent) {
  for (const char* n : {"a.zip", "b.zip", "c.zip"}) WriteFileBytes(dir_ + "/" + n, TestBytes(3000, n[0]));
  for (const char* n : {"held1.tic", "held2.tic", "goes.tic", "free.tic"}) WriteFileBytes(dir_ + "/" + n, n);
  struct Row {
    const char* name;
    uint16_t after;
    uint16_t status;
  };
  const std::vector<Row> rows = {
      {"gone.zip", 0, fsMissing}, {"held1.tic", 1, fsNoAttempt},                          // its file missing
      {"a.zip", 0, fsSent},       {"gone2.zip", 0, fsMissing},   {"held2.tic", 2, fsNoAttempt},  // one of two
      {"b.zip", 0, fsSent},       {"c.zip", 0, fsSent},          {"goes.tic", 2, fsSent},        // both went
      {"free.tic", 0, fsSent},
  };
  TStrList* list = NewStrList();
  for (const Row& r : rows) StrListAdd(StrNewCopy(dir_ + "/" + r.name), list, nullptr, nullptr, 0)->After = r.after;
  StartPeer("rz -q");
  EXPECT_TRUE(SendFiles(line_, list, ""));
  EXPECT_EQ(peer_.PeerResult(30000), 0) << peer_.PeerErrors();
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(FindListNode(list, static_cast<int32_t>(i + 1))->Word2, rows[i].status) << rows[i].name;
    EXPECT_EQ(FileSizeOf(peerDir_ + "/" + rows[i].name) >= 0, rows[i].status == fsSent) << rows[i].name;
  }
  EXPECT_EQ(sink_.errors, (std::vector<std::string>{
                              "! Held back until its files go: " + dir_ + "/held1.tic (" + dir_ + "/gone.zip was not sent)",
                              "! Held back until its files go: " + dir_ + "/held2.tic (" + dir_ + "/gone2.zip was not sent)"}));
  WriteTransferLog(line_, 0, 3, 1, list, "2:280/464");
  EXPECT_NE(std::find(sink_.lines.begin(), sink_.lines.end(),
                      "File Sent: " + dir_ + "/held1.tic (0) cps: 0 No Attempt"),
            sink_.lines.end());
  DisposeStrList(list);
}

// A file that fails once every byte of it went out (the remote stopped the
// transfer at our ZEOF, or the line broke there) may be held by the remote
// whole: the list says so. One that broke off before its end is not.
TEST_F(TransferTest, AFileThatFailedAfterItsLastByteIsMarkedWentWhole) {
  constexpr uint32_t kSize = 1000000;  // no byte of it is escaped in the ZEOF header
  const std::string file = dir_ + "/all.pkt";
  WriteFileBytes(file, std::string(kSize, 'A'));
  for (const bool atEof : {true, false}) {
    SCOPED_TRACE(atEof ? "stopped at its ZEOF" : "stopped after its first subpacket");
    TPtyPair pair;
    const std::string sub = dir_ + (atEof ? "/eof" : "/mid");
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    ASSERT_TRUE(pair.Start(sub));
    TPortRec* remote = nullptr;
    if (line_.Port != nullptr) ClosePort(line_.Port);
    ASSERT_TRUE(pair.Open(line_.Port, remote));
    TStrList* list = NewStrList();
    StrListAdd(StrNewCopy(file), list, nullptr, nullptr, 0);
    std::thread sender([&] { SendFiles(line_, list, ""); });
    ScriptedReceiver r(remote);
    bool ok = r.WaitHex(ZRQINIT);
    if (ok) {
      r.Zrinit();
      ok = r.WaitBin(ZFILE);
    }
    if (ok) {
      r.Hex(ZRPOS, 0);
      ok = atEof ? r.WaitBin(ZEOF, kSize) : r.WaitData(0) && r.Subpacket() > 0;
    }
    EXPECT_TRUE(ok) << "the sender did not get there";
    r.Cancel();
    {
      LineDrain drain(remote);
      sender.join();
    }
    const TStrNode* n = FindListNode(list, 1);
    EXPECT_EQ(n->Word2, fsFailed);
    EXPECT_EQ(n->WentWhole, atEof);
    DisposeStrList(list);
    ClosePort(remote);
  }
}

TEST_F(TransferTest, TransferLogFormat) {
  plat::SetFakeTime(plat::ParseIsoTime("2026-03-04T05:06:07"));
  TStrList* list = NewStrList();
  auto add = [&](const std::string& path, uint16_t status, uint64_t size, int32_t cps) {
    TStrNode* n = StrListAdd(StrNewCopy(path), list, nullptr, nullptr, cps);
    n->Word2 = status;
    SetItemSize(n, size);
  };
  add("/in/0000FFFE.PKT", fsSent, 1234, 567);
  add("/in/B.TIC", fsSkipped, 10, 0);
  add("/in/C.TH9", fsSent, 99, 12345);
  add("/in/HUGE.ISO", fsSkipped, 3221225472ull, 0);  // a claimed size beyond 2 GiB, whole
  WriteTransferLog(line_, 1, 12, 2, list, "1:2/3");
  plat::SetFakeTime(std::nullopt);
  EXPECT_EQ(ReadFileBytes(dir_ + "/XFERMAIL.LOG"),
            std::string(75, '-') + "\r\n" + "03/04/26 05:06:07 Task: 12  File(s) received from 1:2/3\r\n" +
                "   size: 1234     cps: 567   /in/0000FFFE.PKT\r\n" + "   size: 99       cps: 12345  /in/C.TH9\r\n");
  // The skipped TIC is reported in the window only.
  EXPECT_EQ(FileSizeOf(dir_ + "/XFERFILE.LOG"), -1);
  ASSERT_EQ(sink_.lines.size(), 4u);
  EXPECT_EQ(sink_.lines[1], "File Rcvd: /in/B.TIC (10) cps: 0 Skipped");
  EXPECT_EQ(sink_.lines[3], "File Rcvd: /in/HUGE.ISO (3221225472) cps: 0 Skipped");
  DisposeStrList(list);
}

// FTS-0001 style: TeLink batch through SendXmodem and ReceiveXmodem between two
// lines; the sender's program name becomes the remote's mailer name.
TEST_F(TransferTest, XmodemTelinkBetweenTwoLines) {
  TPtyPair pair;
  ASSERT_TRUE(pair.Start(dir_));
  TTransferLine sender;
  TRecordingSink senderSink;
  sender.Sink = &senderSink;
  sender.VerboseLog = true;
  ASSERT_TRUE(pair.Open(sender.Port, line_.Port));
  const std::string pkt = TestBytes(1234, 41), txt = TestBytes(2000, 42);
  WriteFileBytes(dir_ + "/0000FFFE.PKT", pkt);
  WriteFileBytes(dir_ + "/NOTE.TXT", txt);
  TStrList* list = NewStrList();
  StrListAdd(StrNewCopy(dir_ + "/0000FFFE.PKT"), list, nullptr, nullptr, 0);
  StrListAdd(StrNewCopy(dir_ + "/NOTE.TXT"), list, nullptr, nullptr, 0);
  bool sent = false;
  std::thread tx([&] { sent = SendXmodem(sender, list, "", hmTelink); });
  std::string first;
  EXPECT_TRUE(ReceiveXmodem(line_, "", first, hmTelink, true));
  tx.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(first, dir_ + "/work/0000FFFE.PKT");
  EXPECT_EQ(ReadFileBytes(dir_ + "/work/0000FFFE.PKT"), pkt);
  EXPECT_EQ(ReadFileBytes(dir_ + "/in/NOTE.TXT"), txt);
  EXPECT_EQ(line_.RemoteMailerName, "KZ/Win v3.0pr");
  EXPECT_EQ(FindListNode(list, 1)->Word2, fsSent);
  EXPECT_EQ(FindListNode(list, 2)->Word2, fsSent);
  ASSERT_FALSE(senderSink.lines.empty());
  // The transfer starts before its first file is chosen.
  EXPECT_EQ(senderSink.lines.front(), "Start Transmit : ");
  EXPECT_EQ(senderSink.lines[1].rfind("FileName: ", 0), 0u);
  EXPECT_EQ(senderSink.lines.back(), "Done");
  EXPECT_EQ(CountLines(ReadFileBytes(dir_ + "/XFERMAIL.LOG"), "   size: 1234  "), 1);
  EXPECT_EQ(CountLines(ReadFileBytes(dir_ + "/XFERFILE.LOG"), "   size: 2000  "), 1);
  ClosePort(sender.Port);
  DisposeStrList(list);
}

// What ended a transfer is named plainly: a line that is gone as such, a
// failed call of the port's device (a status without a text of its own) with
// the system's error, other statuses by their text.
TEST(TransferPieces, WhatEndedATransferIsNamedPlainly) {
  struct Case {
    uint16_t status;
    bool carrierLost;
    uint16_t systemError;
    const char* text;  // a prefix
  } cases[] = {
      {12970, true, 5, "Remote Carrier Dropped"},
      {9902, true, 0, "Remote Carrier Dropped"},
      {12970, false, 0, "Serial Port Error"},
      {12970, false, 5, "Serial Port Error ("},
      {9902, false, 0, "Cancel requested"},
      {12923, false, 0, "Timed out waiting for data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    TPortRec port;
    port.LastWinError = c.systemError;
    TTransferLine line;
    line.Port = &port;
    line.LastStatus = c.status;
    line.LastCarrierLost = c.carrierLost;
    const std::string text = TransferFailureText(line);
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    EXPECT_EQ(text.find("Unknown"), std::string::npos) << text;
  }
}

TEST(TransferPieces, KindsAndTimes) {
  EXPECT_EQ(FileKindOf("a.pkt"), 'P');
  EXPECT_EQ(FileKindOf("A.REQ"), 'R');
  EXPECT_EQ(FileKindOf("12345678.MO0"), 'B');
  EXPECT_EQ(FileKindOf("12345678.su9"), 'B');
  EXPECT_EQ(FileKindOf("x.AS1"), 0);  // "A S" is not a day
  EXPECT_EQ(FileKindOf("N.TIC"), 'T');
  EXPECT_EQ(FileKindOf("README"), 0);
  EXPECT_EQ(SecsToMinSecStr(0), "    0:00");
  EXPECT_EQ(SecsToMinSecStr(125), "    2:05");
  EXPECT_EQ(FileStatusWord(98), "Last Attempt");
  // Passed over before the transfer: the transfer log says failed as before.
  EXPECT_EQ(FileStatusWord(fsUnreadable), "Failed");
  EXPECT_EQ(FileStatusWord(fsTooLarge), "Failed");
  EXPECT_EQ(FileStatusWord(9), "???");
}

}  // namespace
