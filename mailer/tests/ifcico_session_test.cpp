// Whole sessions with Debian's ifcico, both ways (calling it also with
// YooHoo/2U2): session_runner holds our
// side for a kzinit installation, on the pseudo-terminal socat makes; ifcico
// calls us over loopback TCP, or answers our call on its standard input and
// output. Files, bundles and hold mail cross in both directions; a wrong
// password on our side moves nothing and reaches no log.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "common/attrlib.h"
#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "common/isam/filer.h"
#include "common/qscanlib.h"
#include "common/strlib.h"
#include "common/tpzcrc.h"
#include "common/querecs.h"
#include "common/kzfuncs.h"
#include "common/qoapi.h"
#include "databases/nbdb.h"
#include "engine/fidomsg.h"
#include "engine/tests/hostmsgs.h"
#include "engine/tests/netscan_support.h"
#include "ftn/bundlib.h"
#include "hostserver/tests/hosttest.h"
#include "commitrec.h"
#include "delaylink.h"
#include "ifcicopeer.h"
#include "ifcicosessions.h"
#include "mailer/apabspcl.h"
#include "mailer/sesshand.h"
#include "sessfiles.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;
using namespace ifcicotest;
using sesstest::HoldsBytes;
using sesstest::Pattern;
using sesstest::WriteAll;

namespace {

// ifcico calls us with EMSI, with YooHoo/2U2 (NoEMSI) and with FTS-0001
// (NoEMSI NoWaZOO): its packet is tossed into the host and its attach lands in
// our inbound; our netmail and bundle reach it (in FTS-0001 as the pickup);
// with EMSI and WaZOO its request is served from KZFREQ.DAT with our report.
TEST_F(IfcicoSessions, IfcicoCallsUs) {
  for (const Handshake hs : {Handshake::Fts1, Handshake::Emsi, Handshake::YooHoo}) {
    SCOPED_TRACE(Name(hs));
    const bool fts1 = hs == Handshake::Fts1;
    TearDown();
    SetUp();
    StartHost();
    NodeBook("SECRET");
    QueuePoll();
    QueueBundle();
    QueueNetmail(NewsSubject(hs), 0, 1);
    OfferFiles();
    IfcicoSettings s;
    s.PasswordForUs = "SECRET";
    s.Options += Options(hs);
    std::string why;
    ASSERT_TRUE(peer_->Configure(s, why)) << why;
    IfcicoAttach("flo");
    IfcicoPacket("Greetings from ifcico", "out");
    if (!fts1) WriteAll(peer_->Outbound() + ".002/011815b3.req", "hello.txt\n");
    ASSERT_TRUE(peer_->StartListening(why)) << why;
    StartRunner({"--answer", "--host"});
    ASSERT_TRUE(peer_->CallUs(why)) << why;
    EXPECT_EQ(peer_->WaitIfcico(std::chrono::seconds(120)), 0) << peer_->Log() << RunnerLog();
    EXPECT_EQ(WaitRunner(), 0) << RunnerLog();
    const std::string ours = RunnerLog(), theirs = peer_->Log();
    const char* verdict = hs == Handshake::Emsi ? "Verdict: 5" : hs == Handshake::YooHoo ? "Verdict: 3" : "Verdict: 2";
    const char* kind = hs == Handshake::Emsi     ? "EMSI Session"
                       : hs == Handshake::YooHoo ? "WAZOO Session"
                                                 : "Begin FTS-0001 Compatible Session";
    EXPECT_NE(ours.find(verdict), std::string::npos) << ours;
    EXPECT_NE(ours.find(kind), std::string::npos) << ours;
    EXPECT_NE(ours.find(fts1 ? "Password-Protected FTS-0001 Session" : "Password-Protected Session"),
              std::string::npos)
        << ours;
    if (!fts1) {
      // FTS-0001 names neither system: only the addresses cross.
      EXPECT_NE(ours.find("Far]Side}BBS"), std::string::npos) << ours;
      EXPECT_NE(theirs.find("Tarnhaven"), std::string::npos) << theirs;
    }
    EXPECT_TRUE(HoldsBytes(root_ + "/INBOUND/FROMIFC.BIN", Pattern(123456, 9))) << ours << theirs;
    EXPECT_EQ(HostNetmailSubjects(), std::vector<std::string>{"Greetings from ifcico"}) << ours;
    const std::string got = FindNoCase(peer_->Inbound(), "0A0B0C0D.MO1");
    ASSERT_FALSE(got.empty()) << theirs << ours;
    EXPECT_TRUE(HoldsBytes(got, Pattern(70000, 7)));
    EXPECT_TRUE(AnyFileHolds(peer_->Inbound(), "Netmail from Tarnhaven: " + NewsSubject(hs))) << theirs << ours;
    if (!fts1) {
      const std::string hello = FindNoCase(peer_->Inbound(), "hello.txt");
      ASSERT_FALSE(hello.empty()) << theirs << ours;
      EXPECT_EQ(ReadAll(hello), "Hello from Tarnhaven\r\n");
      EXPECT_TRUE(AnyFileHolds(peer_->Inbound(), "File Request Report")) << theirs << ours;
      EXPECT_TRUE(AnyFileHolds(peer_->Inbound(), "Request of Grace Hopper at 1:153/7715")) << theirs << ours;
    }
    EXPECT_EQ(LiveBundles(), 0u);
    EXPECT_EQ(LiveNetmail(), 0u);
    EXPECT_EQ(LivePolls(), 0u) << "the caller's polls are gone";
    NoLogHolds("SECRET");
  }
}

// We call ifcico with EMSI, with YooHoo/2U2 and with FTS-0001: our netmail,
// bundle, attach and request go out; its hold mail (a packet and a file) comes
// back, the packet tossed into the host; it serves our request from its public
// directory.
TEST_F(IfcicoSessions, WeCallIfcico) {
  for (const Handshake hs : {Handshake::Fts1, Handshake::Emsi, Handshake::YooHoo}) {
    SCOPED_TRACE(Name(hs));
    const bool emsi = hs == Handshake::Emsi, fts1 = hs == Handshake::Fts1;
    TearDown();
    SetUp();
    StartHost();
    NodeBook("SECRET");
    QueueBundle();
    QueueNetmail(NewsSubject(hs), 0, 1);
    fs::create_directories(Config().FilesPath.str());
    const std::string attach = Config().FilesPath.str() + "TOIFC.BIN";
    const size_t attachSize = fts1 ? 30000 : 54321;
    WriteAll(attach, Pattern(attachSize, 3));
    QueueNetmail(attach, kAttrFileAttached, 2, fts1 ? std::string(40, '-') + "\r" : "");
    // ifcico itself dies (SIGSEGV) on any file request in a WaZOO session, even
    // from another ifcico; the request goes with EMSI only.
    if (emsi) QueueNetmail("theirs.txt", kAttrFileRequest, 3);
    OfferFiles();
    IfcicoSettings s;
    s.PasswordForUs = "SECRET";
    s.Options += Options(hs);
    std::string why;
    ASSERT_TRUE(peer_->Configure(s, why)) << why;
    WriteAll(peer_->Public() + "/theirs.txt", "Served by ifcico\n");
    IfcicoAttach("hlo");
    IfcicoPacket("Hold mail from ifcico", "hut");
    if (emsi) WriteAll(peer_->Outbound() + ".002/011815b3.req", "hello.txt\n");
    ASSERT_TRUE(peer_->StartAnswering({"-r0"}, why)) << why;
    // An answering ifcico offers WaZOO whatever its options say: our side
    // holds itself to FTS-0001.
    std::vector<std::string> args = {"--call", "1:153/7715", "--host"};
    if (fts1) args.insert(args.end(), {"--types", "16"});
    StartRunner(args);
    EXPECT_EQ(WaitRunner(), 0) << RunnerLog() << peer_->Log();
    const std::string ours = RunnerLog(), theirs = peer_->Log();
    EXPECT_NE(ours.find("Result: 1"), std::string::npos) << ours;
    EXPECT_NE(ours.find(emsi ? "EMSI Session" : fts1 ? "Begin FTS-0001 Compatible Session" : "WAZOO Session"),
              std::string::npos)
        << ours;
    if (!fts1) {
      EXPECT_NE(ours.find("Password-Protected Session"), std::string::npos) << ours;
    }
    EXPECT_TRUE(HoldsBytes(root_ + "/INBOUND/FROMIFC.BIN", Pattern(123456, 9))) << ours << theirs;
    // With the request ifcico also sends its "File request status report".
    const std::vector<std::string> subjects = HostNetmailSubjects();
    EXPECT_NE(std::find(subjects.begin(), subjects.end(), "Hold mail from ifcico"), subjects.end()) << ours;
    const std::string got = FindNoCase(peer_->Inbound(), "0A0B0C0D.MO1");
    ASSERT_FALSE(got.empty()) << theirs << ours;
    EXPECT_TRUE(HoldsBytes(got, Pattern(70000, 7)));
    const std::string up = FindNoCase(peer_->Inbound(), "TOIFC.BIN");
    ASSERT_FALSE(up.empty()) << theirs << ours;
    EXPECT_TRUE(HoldsBytes(up, Pattern(attachSize, 3)));
    EXPECT_TRUE(AnyFileHolds(peer_->Inbound(), "Netmail from Tarnhaven: " + NewsSubject(hs))) << theirs << ours;
    if (emsi) {
      EXPECT_TRUE(HoldsBytes(FindNoCase(root_ + "/INBOUND", "theirs.txt"), "Served by ifcico\n")) << ours << theirs;
      // ifcico's own request, served after our receive.
      EXPECT_TRUE(HoldsBytes(FindNoCase(peer_->Inbound(), "hello.txt"), "Hello from Tarnhaven\r\n")) << ours << theirs;
      EXPECT_TRUE(AnyFileHolds(peer_->Inbound(), "File Request Report")) << theirs << ours;
    }
    EXPECT_EQ(LiveBundles(), 0u) << "the bundle's entry is Sent";
    EXPECT_EQ(LiveNetmail(), 0u) << "the netmail entries are Sent";
    NoLogHolds("SECRET");
  }
}

// A file request on each side, in both roles, with EMSI and with YooHoo: our
// request (a FileRequest netmail) is answered from ifcico's public directory,
// ifcico's from our KZFREQ.DAT and KZMAGIC.DAT (three lines naming one file,
// which goes once); each side gets what it asked for and ifcico
// ends each session as a good one. Answering, we receive the caller's answer
// to our request in a batch of its own; calling, our last batch (the answer to
// the called system's request) ends with the closing "OO", so ifcico does not
// count the session failed and ask again. (An answering ifcico dies on any
// request in a WaZOO session, from another ifcico too: calling it with YooHoo
// only its own request goes.)
TEST_F(IfcicoSessions, ARequestOnEachSideIsAnsweredInBothRoles) {
  struct Case {
    bool weCall;
    Handshake hs;
  };
  for (const Case c : {Case{false, Handshake::Emsi}, Case{true, Handshake::Emsi}, Case{false, Handshake::YooHoo},
                       Case{true, Handshake::YooHoo}}) {
    SCOPED_TRACE(std::string(c.weCall ? "we call, " : "ifcico calls, ") + Name(c.hs));
    TearDown();
    SetUp();
    StartHost();
    NodeBook("SECRET");
    if (!c.weCall) QueuePoll();
    const bool ours = !(c.weCall && c.hs == Handshake::YooHoo);
    if (ours) QueueNetmail("theirs.txt", kAttrFileRequest, 1);
    OfferFiles();
    IfcicoSettings s;
    s.PasswordForUs = "SECRET";
    s.Options += Options(c.hs);
    std::string why;
    ASSERT_TRUE(peer_->Configure(s, why)) << why;
    WriteAll(peer_->Public() + "/theirs.txt", "Served by ifcico\n");
    fs::create_directories(peer_->Outbound() + ".002");
    // Three lines that name one file: it goes once.
    WriteAll(peer_->Outbound() + ".002/011815b3.req", "hello.txt\nH*.TXT\nMAGIC1\n");
    if (c.weCall) {
      ASSERT_TRUE(peer_->StartAnswering({"-r0"}, why)) << why;
      std::vector<std::string> args = {"--call", "1:153/7715", "--host"};
      if (c.hs == Handshake::YooHoo) args.insert(args.end(), {"--types", "4"});
      StartRunner(args);
      EXPECT_EQ(WaitRunner(), 0) << RunnerLog() << peer_->Log();
      peer_->Stop();
    } else {
      ASSERT_TRUE(peer_->StartListening(why)) << why;
      StartRunner({"--answer", "--host"});
      ASSERT_TRUE(peer_->CallUs(why)) << why;
      EXPECT_EQ(peer_->WaitIfcico(std::chrono::seconds(120)), 0) << peer_->Log() << RunnerLog();
      EXPECT_EQ(WaitRunner(), 0) << RunnerLog();
    }
    const std::string log = RunnerLog(), theirs = peer_->Log();
    EXPECT_NE(log.find(c.hs == Handshake::Emsi ? "EMSI Session" : "WAZOO Session"), std::string::npos) << log;
    if (ours) {
      EXPECT_TRUE(HoldsBytes(FindNoCase(root_ + "/INBOUND", "theirs.txt"), "Served by ifcico\n")) << log << theirs;
    }
    EXPECT_TRUE(HoldsBytes(FindNoCase(peer_->Inbound(), "hello.txt"), "Hello from Tarnhaven\r\n")) << log << theirs;
    size_t hellos = 0;  // ifcico keeps a second copy under the next free extension
    for (const auto& e : fs::recursive_directory_iterator(peer_->Inbound()))
      hellos += e.is_regular_file() && ReadAll(e.path().string()) == "Hello from Tarnhaven\r\n";
    EXPECT_EQ(hellos, 1u) << log << theirs;
    EXPECT_TRUE(AnyFileHolds(peer_->Inbound(), "File Request Report")) << theirs << log;
    // ifcico's verdict on the session: good, and its request answered.
    EXPECT_NE(theirs.find("1 of 1 calls, maxrc=0"), std::string::npos) << theirs;
    if (!c.weCall) {
      EXPECT_NE(theirs.find("call to 2:280/5555@fidonet successful"), std::string::npos) << theirs;
    }
    EXPECT_FALSE(fs::exists(peer_->Outbound() + ".002/011815b3.req")) << "ifcico keeps its request for a retry:\n"
                                                                      << theirs;
    EXPECT_EQ(LiveNetmail(), 0u) << "our request's netmail is Sent";
  }
}

// Our side is killed (SIGKILL) while its bundle is on the way, after ifcico
// confirmed the netmail packet: nothing is marked sent by the killed run, and
// the next call takes the packet as delivered and sends the bundle whole.
// ifcico holds the netmail once (netmail has no dupe check to fall back on).
TEST_F(IfcicoSessions, ASessionKilledMidTransferLosesNothing) {
  StartHost();
  NodeBook("SECRET");
  const std::string bundle = root_ + "/OUTBOUND/0A0B0C0E.MO1";
  WriteAll(bundle, Pattern(12u << 20, 4));
  ASSERT_TRUE(QueueEchoBundle("1:153/7715", bundle, static_cast<int32_t>(kMailKillFile), 0));
  QueueNetmail("Sent once whatever the kill", 0, 1);
  IfcicoSettings s;
  s.PasswordForUs = "SECRET";
  std::string why;
  ASSERT_TRUE(peer_->Configure(s, why)) << why;
  ASSERT_TRUE(peer_->StartAnswering({"-r0"}, why)) << why;
  StartRunner({"--call", "1:153/7715", "--host"});
  // Killed once ifcico holds part of the bundle.
  bool killed = false;
  for (int i = 0; i < 6000 && !killed; ++i) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(peer_->Inbound(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec) && kztest::SizeOrZero(it->path()) > (1u << 20)) killed = true;
    if (!killed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(killed) << RunnerLog() << peer_->Log();
  ::kill(runner_, SIGKILL);
  EXPECT_EQ(WaitRunner(), 128 + SIGKILL);
  peer_->Stop();
  EXPECT_EQ(LiveBundles(), 1u) << "a bundle was marked sent by a killed session";
  EXPECT_EQ(LiveNetmail(), 1u);

  // The next call.
  peer_ = std::make_unique<IfcicoPeer>(dir_ + "/peer");
  ASSERT_TRUE(peer_->Configure(s, why)) << why;
  ASSERT_TRUE(peer_->StartAnswering({"-r0"}, why)) << why;
  StartRunner({"--call", "1:153/7715", "--host"});
  EXPECT_EQ(WaitRunner(), 0) << RunnerLog() << peer_->Log();
  const std::string ours = RunnerLog(), theirs = peer_->Log();
  EXPECT_NE(ours.find("Result: 1"), std::string::npos) << ours;
  // Not the killed session's partial copy, which ifcico keeps in in/tmp (it
  // then stores the whole bundle under the next free extension, .MO2).
  std::string got;
  for (const auto& e : fs::directory_iterator(peer_->Inbound()))
    if (e.is_regular_file() && StrUpCase(e.path().filename().string()).rfind("0A0B0C0E.MO", 0) == 0)
      got = e.path().string();
  ASSERT_FALSE(got.empty()) << theirs << ours;
  EXPECT_TRUE(HoldsBytes(got, Pattern(12u << 20, 4)));
  EXPECT_NE(ours.find("! Confirmed by the remote before the line stopped: #"), std::string::npos) << ours;
  EXPECT_EQ(ours.find("Outbound Netmail"), std::string::npos) << "packed again:\n" << ours;
  size_t copies = 0;
  for (const auto& e : fs::recursive_directory_iterator(peer_->Inbound()))
    if (e.is_regular_file())
      copies += CountOf(ReadAll(e.path().string()), "Netmail from Tarnhaven: Sent once whatever the kill");
  EXPECT_EQ(copies, 1u) << theirs << ours;
  EXPECT_EQ(LiveBundles(), 0u) << ours;
  EXPECT_EQ(LiveNetmail(), 0u) << ours;
}

// ifcico dies while it receives our mail: just after our netmail packet went
// whole, in the middle of the file one of the netmails attaches. The message
// is delivered and never packed again; its file waits for the next session,
// which sends the file and nothing else: in the end ifcico holds each netmail
// once and the file once. Killed by SIGKILL, ifcico leaves a partial that
// bears the time of its last write, and it takes up only one closed with the
// offer's time: the file goes whole again. When the connection it calls over
// dies instead (its modem, as it were), ifcico closes its partial and asks
// for the rest in the next session: our side sends from there, fewer bytes
// than the file holds.
TEST_F(IfcicoSessions, APeerKilledDuringAnAttachGetsEachNetmailOnceAndTheFileOnce) {
  struct Case {
    const char* what;
    bool line;  // the connection dies, not ifcico
  };
  for (const Case& k : {Case{"ifcico killed", false}, Case{"ifcico's connection killed", true}}) {
    SCOPED_TRACE(k.what);
    TearDown();
    SetUp();
    IfcicoSettings s;
    ASSERT_NO_FATAL_FAILURE(ProtectedPeer(s));
    std::string why;
    const std::string bytes = Pattern(16u << 20, 11);
    const std::string file = QueueAttachAndNetmail(bytes);

    // ifcico calls; it dies once it holds our packet and a megabyte of the file.
    ASSERT_TRUE(peer_->StartListening(why)) << why;
    StartRunner({"--answer"});
    ASSERT_TRUE(peer_->CallUs(why)) << why;
    ASSERT_TRUE(KillIfcicoOnceItHolds(peer_->Inbound(), true, k.line)) << RunnerLog() << peer_->Log();
    WaitRunner();
    peer_->Stop();
    const std::string first = RunnerLog();
    EXPECT_NE(first.find("! Session Failed: "), std::string::npos) << first;
    EXPECT_EQ(LiveNetmail(), 0u) << "the netmail packet went: both messages are delivered\n" << first;
    size_t waiting = 0;
    for (const auto& r : Entries<TFatQueRec>(kFatQueueFile))
      waiting += r.Status == kQueLive && r.Files.str() == file && r.AppTag.str() == "NET";
    EXPECT_EQ(waiting, 1u) << first;

    // The next call: the file goes, and nothing else.
    ASSERT_NO_FATAL_FAILURE(IfcicoCallsAgain(s));
    const std::string second = RunnerLog(), theirs = peer_->Log();
    EXPECT_NE(second.find(NormalTerminationText()), std::string::npos) << second;
    EXPECT_EQ(second.find("Outbound Netmail"), std::string::npos) << second;
    EXPECT_NE(second.find("File Sent: " + file + " (" + std::to_string(bytes.size()) + ")"), std::string::npos)
        << second;
    // The bytes that crossed in the second session, as ifcico counted them.
    const std::string rcvd = "received ";
    const size_t got = theirs.find(rcvd, theirs.find("zmodem receive: \"attach.bin\""));
    ASSERT_NE(got, std::string::npos) << theirs;
    const uint64_t crossed = std::stoull(theirs.substr(got + rcvd.size()));
    const std::string resumed = "Resumed " + file + " at ";
    const size_t at = second.find(resumed);
    if (k.line) {
      ASSERT_NE(at, std::string::npos) << "sent from its start again:\n" << second << theirs;
      const uint64_t offset = std::stoull(second.substr(at + resumed.size()));
      EXPECT_GT(offset, 0u);
      EXPECT_EQ(crossed, bytes.size() - offset) << theirs;
      EXPECT_LT(crossed, bytes.size()) << theirs;
    } else {
      EXPECT_EQ(at, std::string::npos) << second;
      EXPECT_EQ(crossed, bytes.size()) << theirs;
    }

    // What ifcico holds: each netmail once, the file once and whole (beside
    // a partial copy in its tmp directory that it did not take up).
    std::vector<std::string> copies;
    size_t attachNote = 0, plain = 0;
    for (const auto& e : fs::recursive_directory_iterator(peer_->Inbound())) {
      if (!e.is_regular_file()) continue;
      const std::string held = ReadAll(e.path().string());
      if (held == bytes) copies.push_back(e.path().string());
      attachNote += CountOf(held, "Netmail from Tarnhaven: " + file);
      plain += CountOf(held, "Netmail from Tarnhaven: Plain netmail beside the attach");
    }
    EXPECT_EQ(copies.size(), 1u) << ::testing::PrintToString(copies) << theirs;
    EXPECT_EQ(attachNote, 1u) << theirs;
    EXPECT_EQ(plain, 1u) << theirs;
    EXPECT_EQ(LiveFiles(), 0u);
  }
}

// ifcico is killed while it sends us a file: what arrived stays in our work
// file, and when ifcico offers the same file in its next call our side asks
// for the rest only (ZRPOS at what it holds): the file arrives once and
// whole, and ifcico sent fewer bytes the second time than the file holds.
TEST_F(IfcicoSessions, AFileBrokenOffByAKilledPeerIsResumedNextTime) {
  IfcicoSettings s;
  ASSERT_NO_FATAL_FAILURE(ProtectedPeer(s));
  std::string why;
  const std::string file = peer_->Public() + "/resume.bin";
  const std::string bytes = Pattern(16u << 20, 12);
  WriteAll(file, bytes);
  const struct timeval when[2] = {{1795000000, 0}, {1795000000, 0}};  // whole seconds, as ZModem gives them
  ASSERT_EQ(::utimes(file.c_str(), when), 0);
  fs::create_directories(peer_->Outbound() + ".002");
  WriteAll(peer_->Outbound() + ".002/011815b3.flo", "^" + file + "\n");
  const std::string target = Config().InboundPath.str() + "RESUME.BIN";

  ASSERT_TRUE(peer_->StartListening(why)) << why;
  StartRunner({"--answer"});
  ASSERT_TRUE(peer_->CallUs(why)) << why;
  ASSERT_TRUE(KillIfcicoOnceItHolds(Config().InboundPath.str(), false)) << RunnerLog() << peer_->Log();
  WaitRunner();
  peer_->Stop();
  const std::string first = RunnerLog();
  EXPECT_NE(first.find("! Session Failed: "), std::string::npos) << first;
  EXPECT_FALSE(fs::exists(target)) << first;
  const std::string part = FindWorkFile({target, bytes.size(), FileMtime(file), "1:153/7715"});
  ASSERT_FALSE(part.empty()) << "the work file is gone:\n" << first;
  const uint64_t kept = fs::file_size(part);
  EXPECT_GT(kept, 0u);

  ASSERT_NO_FATAL_FAILURE(IfcicoCallsAgain(s));
  const std::string second = RunnerLog(), theirs = peer_->Log();
  EXPECT_NE(second.find(NormalTerminationText()), std::string::npos) << second;
  const std::string resumed = "Resumed " + target + " at ";
  const size_t at = second.find(resumed);
  ASSERT_NE(at, std::string::npos) << "received from its start again:\n" << second << theirs;
  const uint64_t offset = std::stoull(second.substr(at + resumed.size()));
  EXPECT_GT(offset, 0u);
  EXPECT_LE(offset, kept);
  // The bytes that crossed in the second session, as ifcico counted them:
  // the rest of the file from the offset, never the whole file again.
  const size_t sending = theirs.rfind("zmodem send \"" + file + "\"");
  ASSERT_NE(sending, std::string::npos) << theirs;
  const std::string sent = ": sent ";
  const size_t got = theirs.find(sent, sending);
  ASSERT_NE(got, std::string::npos) << theirs;
  const uint64_t crossed = std::stoull(theirs.substr(got + sent.size()));
  EXPECT_EQ(crossed, bytes.size() - offset) << theirs;
  EXPECT_LT(crossed, bytes.size()) << theirs;
  EXPECT_TRUE(HoldsBytes(target, bytes)) << second;
  EXPECT_FALSE(fs::exists(file)) << "ifcico keeps the file for another try:\n" << theirs;
  std::vector<std::string> copies;
  for (const auto& e : fs::recursive_directory_iterator(root_))
    if (e.is_regular_file() && e.file_size() == bytes.size() && ReadAll(e.path().string()) == bytes)
      copies.push_back(e.path().string());
  EXPECT_EQ(copies.size(), 1u) << ::testing::PrintToString(copies);
  EXPECT_TRUE(FindWorkFile({target, bytes.size(), FileMtime(file), "1:153/7715"}).empty());
}

// A session of ours died after it committed ifcico's file and before ifcico
// heard of it (here: its record put in place as that commit left it, the
// file tossed away since): ifcico offers the file again in its next session,
// by ZModem after EMSI and by TeLink in FTS-0001. In ZModem it is asked for
// the file from its end, takes it as sent (deleting it from its outbound)
// and no second copy arrives; in TeLink the file cannot be refused, and the
// copy with the bytes the record names is dropped.
TEST_F(IfcicoSessions, AFileIfcicoNeverHeardOfArrivesOnce) {
  for (const Handshake hs : {Handshake::Emsi, Handshake::Fts1}) {
    SCOPED_TRACE(Name(hs));
    IfcicoSettings s;
    ASSERT_NO_FATAL_FAILURE(AfreshProtectedWithHost(s, hs));
    const std::string target = Config().InboundPath.str() + "FROMIFC.BIN";
    const std::string file = peer_->Dir() + "/pub/fromifc.bin";
    const std::string bytes = Pattern(123456, 9);
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(30);
    // ifcico sends the file (the same each time) and deletes it once sent.
    auto session = [&] {
      WriteAll(file, bytes);
      fs::last_write_time(file, when);
      ASSERT_NO_FATAL_FAILURE(IfcicoCallsWithFile(file));
      EXPECT_FALSE(fs::exists(file)) << peer_->Log();
    };
    // The first session shows the offer's date as ifcico gives it.
    ASSERT_NO_FATAL_FAILURE(session());
    ASSERT_TRUE(HoldsBytes(target, bytes)) << RunnerLog();
    const int64_t date = FileMtime(target);
    ASSERT_EQ(::unlink(target.c_str()), 0);
    // Committed again with its record kept, then tossed away.
    ASSERT_NO_FATAL_FAILURE(kztest::CommitAndTakeAway(target, bytes, date, "1:153/7715"));

    // ifcico offers the same file again.
    ASSERT_NO_FATAL_FAILURE(session());
    std::vector<std::string> copies;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      if (e.is_regular_file() && e.file_size() == bytes.size() && ReadAll(e.path().string()) == bytes)
        copies.push_back(e.path().string());
    EXPECT_TRUE(copies.empty()) << copies.front() << "\n" << RunnerLog();
    EXPECT_FALSE(FindReceivedOffer({target, bytes.size(), date, "1:153/7715"})) << RunnerLog();
  }
}

// Twenty sessions with ifcico, answering and calling by turns, each of our
// side killed (SIGKILL) at a random point: in the handshake, mid-transfer, in
// the toss into the host, in the after-send pass. Every session carries new
// mail both ways: a netmail packet, a bundle, a TIC file and a file from
// ifcico; a netmail and a bundle from us. The next run of the line takes up
// what the killed one left (as the line thread does when it starts). After a
// last pair of whole sessions: every netmail ifcico gave up as sent is in the
// host exactly once, every file of it in our inbound directories once; and
// nothing of ours is marked Sent that ifcico does not hold.
TEST_F(IfcicoSessions, SessionsKilledAtRandomPointsLoseAndDoubleNothing) {
  StartHost();
  IfcicoSettings s;
  ASSERT_NO_FATAL_FAILURE(ProtectedPeer(s));
  std::string why;
  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::string flo = peer_->Outbound() + ".002/011815b3.flo";
  fs::create_directories(peer_->Outbound() + ".002");
  const TKZConfig cfg = Config();
  struct Theirs {
    std::string name, bytes;  // a file of ifcico's, as it must arrive
    std::string dir;          // where our side puts it
  };
  std::vector<Theirs> files;
  std::vector<std::string> theirNetmail;
  std::map<std::string, std::string> ourBundles;  // path -> bytes

  // One session of the given role; kills our side after Ms (never when < 0).
  // Our side's exit status, and how often a run took up a killed one's work.
  int status = 0;
  size_t taken = 0;
  auto session = [&](bool weCall, int ms) {
    if (weCall) {
      ASSERT_TRUE(peer_->StartAnswering({"-r0"}, why)) << why;
      StartRunner({"--call", "1:153/7715", "--host"});
    } else {
      ASSERT_TRUE(peer_->StartListening(why)) << why;
      StartRunner({"--answer", "--host"});
      ASSERT_TRUE(peer_->CallUs(why)) << why;
    }
    if (ms >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      ::kill(runner_, SIGKILL);
    }
    status = WaitRunner();
    // The line is gone: ifcico's session has failed, no need to wait for it.
    peer_->Stop(std::chrono::milliseconds(ms >= 0 ? 1000 : 5000));
    taken += CountOf(RunnerLog(), "! Packets received before the line stopped") +
             CountOf(RunnerLog(), "! Queue Entries of an Interrupted Session Released");
  };

  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("session " + std::to_string(i));
    const std::string tag = "K" + std::to_string(100 + i);
    // ifcico's mail for us, each file deleted by ifcico once it went.
    const std::string pkt = peer_->Public() + "/" + tag + ".pkt";
    ASSERT_NO_FATAL_FAILURE(IfcicoPacketFile(tag + " from ifcico", pkt));
    theirNetmail.push_back(tag + " from ifcico");
    const Theirs bundle{"0000A" + std::to_string(100 + i) + ".MO0", Pattern(20000 + i, i), cfg.EchoInPath.str()};
    const Theirs tic{tag + ".TIC", "Area TEST\r\nFile " + tag + ".ZIP\r\n", cfg.TicsInPath.str()};
    const Theirs file{tag + ".BIN", Pattern(300000 + i, 50 + i), cfg.InboundPath.str()};
    std::string list = "^" + pkt + "\n";
    for (const Theirs* t : {&bundle, &tic, &file}) {
      WriteAll(peer_->Public() + "/" + t->name, t->bytes);
      list += "^" + peer_->Public() + "/" + t->name + "\n";
      files.push_back(*t);
    }
    WriteAll(flo, ReadAll(flo) + list);
    // Ours for ifcico.
    QueueNetmail(tag + " to ifcico", 0, 100 + i);
    const std::string ob = root_ + "/OUTBOUND/0B0B" + std::to_string(1000 + i) + ".MO1";
    WriteAll(ob, Pattern(40000 + i, 200 + i));
    ASSERT_TRUE(QueueEchoBundle("1:153/7715", ob, static_cast<int32_t>(kMailKillFile), 0));
    ourBundles[ob] = Pattern(40000 + i, 200 + i);

    session(i % 2 == 1, std::uniform_int_distribution<int>(0, 3500)(rng));
  }
  // Whole sessions take up the rest, in both roles. A session may still fail
  // on the line (ifcico not yet ready after the last kill, on a loaded
  // machine): it is tried again, as a mailer would; what is checked below is
  // that nothing is lost or doubled, whatever the sessions' fates.
  for (const bool weCall : {false, true}) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      session(weCall, -1);
      if (status == 0) break;
    }
    EXPECT_EQ(status, 0) << RunnerLog() << peer_->Log();
  }

  // ifcico gave up everything as sent (deleting it), and each arrived once.
  for (const Theirs& t : files) EXPECT_FALSE(fs::exists(peer_->Public() + "/" + t.name)) << t.name << peer_->Log();
  for (int i = 0; i < 20; ++i)
    EXPECT_FALSE(fs::exists(peer_->Public() + "/K" + std::to_string(100 + i) + ".pkt")) << i << peer_->Log();
  const std::vector<std::string> subjects = HostNetmailSubjects();
  for (const std::string& n : theirNetmail)
    EXPECT_EQ(std::count(subjects.begin(), subjects.end(), n), 1) << n;
  for (const Theirs& t : files) {
    const std::string got = FindNoCase(t.dir, t.name);
    EXPECT_TRUE(HoldsBytes(got.empty() ? t.dir + t.name : got, t.bytes)) << t.name;
    std::vector<std::string> copies;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      if (e.is_regular_file() && e.file_size() == t.bytes.size() && ReadAll(e.path().string()) == t.bytes)
        copies.push_back(e.path().string());
    EXPECT_EQ(copies.size(), 1u) << t.name << ": " << ::testing::PrintToString(copies) << RunnerLog();
  }
  // Nothing of ours marked Sent that ifcico does not hold (ifcico renames a
  // second copy of a bundle, so its contents are compared).
  for (const auto& r : Entries<TNetQueRec>(kNetQueueFile)) {
    if ((r.Flags & kMailSent) == 0) continue;
    EXPECT_TRUE(AnyFileHolds(peer_->Inbound(), "Netmail from Tarnhaven: K" + std::to_string(r.MsgNum) + " to ifcico"))
        << r.MsgNum;
  }
  for (const auto& r : Entries<TMailQueRec>(kMailQueueFile)) {
    const std::string path = root_ + "/OUTBOUND/" + r.BundleName.str();
    if ((r.Flags & kMailSent) == 0) {
      EXPECT_TRUE(fs::exists(path)) << "an unsent bundle was deleted: " << path;
      continue;
    }
    bool held = false;
    for (const auto& e : fs::recursive_directory_iterator(peer_->Inbound()))
      held = held || (e.is_regular_file() && ReadAll(e.path().string()) == ourBundles[path]);
    EXPECT_TRUE(held) << "marked Sent, never received: " << path;
  }
  EXPECT_EQ(LiveNetmail(), 0u);
  EXPECT_EQ(LiveBundles(), 0u);
  std::cout << "[ killed ] 20 sessions; " << taken << " runs took up what a killed one left\n";
}

// Our node book holds another password than ifcico presents (or ifcico
// presents none): nothing moves, and no log calls it a protected session.
TEST_F(IfcicoSessions, AWrongPasswordMovesNothing) {
  struct Case {
    bool weCall, emsi;
    const char* theirs;  // ifcico's password for us
  };
  for (const Case c : {Case{false, true, "SECRET"}, Case{true, true, "SECRET"}, Case{false, false, "SECRET"},
                       Case{true, false, "SECRET"}, Case{true, false, ""}, Case{true, true, ""}}) {
    const bool weCall = c.weCall;
    SCOPED_TRACE(std::string(weCall ? "we call" : "ifcico calls") + (c.emsi ? ", EMSI" : ", YooHoo") +
                 (*c.theirs != 0 ? "" : ", ifcico without a password"));
    TearDown();
    SetUp();
    NodeBook("WRONGPW");
    QueuePoll();
    QueueBundle();
    IfcicoSettings s;
    s.PasswordForUs = c.theirs;
    if (!c.emsi) s.Options += " NoEMSI";
    std::string why;
    ASSERT_TRUE(peer_->Configure(s, why)) << why;
    IfcicoAttach(weCall ? "hlo" : "flo");
    if (weCall) {
      ASSERT_TRUE(peer_->StartAnswering({"-r0"}, why)) << why;
      StartRunner({"--call", "1:153/7715"});
    } else {
      ASSERT_TRUE(peer_->StartListening(why)) << why;
      StartRunner({"--answer"});
      ASSERT_TRUE(peer_->CallUs(why)) << why;
    }
    EXPECT_EQ(WaitRunner(), 1) << RunnerLog();
    peer_->Stop();
    const std::string ours = RunnerLog(), theirs = peer_->Log();
    EXPECT_NE(ours.find("! Session Level Password Mismatch"), std::string::npos) << ours;
    // A mismatch is never first announced as a protected session.
    EXPECT_EQ(ours.find("Password-Protected Session"), std::string::npos) << ours;
    if (weCall) {
      EXPECT_NE(ours.find("Result: -3"), std::string::npos) << ours;
    } else {
      EXPECT_NE(ours.find("(password failed)"), std::string::npos) << ours;
      EXPECT_NE(theirs.find("INVALID SESSION PASSWORD"), std::string::npos) << theirs;
    }
    EXPECT_FALSE(fs::exists(root_ + "/INBOUND/FROMIFC.BIN"));
    EXPECT_TRUE(FindNoCase(peer_->Inbound(), "0A0B0C0D.MO1").empty()) << theirs;
    EXPECT_EQ(LiveBundles(), 1u);
    if (!weCall) {
      EXPECT_EQ(LivePolls(), 1u) << "a caller that did not prove itself cancels no poll";
    }
    NoLogHolds("SECRET");
    NoLogHolds("WRONGPW");
  }
}

// YooHoo calls in both roles through a link that holds ifcico's bytes back
// some tens of milliseconds and hands them on in bursts, so that what ifcico
// says in the hello exchange lands after what we sent next, its answers to
// two things of ours together: every hello is taken and acknowledged, and
// each call carries our netmail to ifcico and its file to us, a good session
// on both sides.
TEST_F(IfcicoSessions, YooHooHellosCrossALinkThatHoldsIfcicoBack) {
  struct Case {
    bool weCall;
    int delayMs;
  };
  for (const Case c : {Case{true, 30}, Case{true, 60}, Case{true, 90}, Case{false, 60}, Case{false, 90}}) {
    SCOPED_TRACE(std::string(c.weCall ? "we call" : "ifcico calls") + ", ifcico held back " +
                 std::to_string(c.delayMs) + " ms");
    TearDown();
    SetUp();
    NodeBook("SECRET");
    const std::string subject = "Through a slow link, " + std::to_string(c.delayMs) + " ms";
    QueueNetmail(subject, 0, 1);
    IfcicoSettings s;
    s.PasswordForUs = "SECRET";
    s.Options += Options(Handshake::YooHoo);
    std::string why;
    ASSERT_TRUE(peer_->Configure(s, why)) << why;
    IfcicoAttach(c.weCall ? "hlo" : "flo");
    std::unique_ptr<delaylink::DelayRelay> relay;
    pid_t ourSocat = 0;
    struct Reap {
      pid_t& pid;
      ~Reap() { WaitChild(pid, std::chrono::seconds(30)); }
    } reapOurSocat{ourSocat};
    if (c.weCall) {
      ASSERT_TRUE(peer_->StartAnsweringOnTcp({"-r0"}, why)) << why;
      relay = std::make_unique<delaylink::DelayRelay>(peer_->Port(), delaylink::DelayRelay::Held::kTarget,
                                                      std::chrono::milliseconds(c.delayMs));
      ASSERT_GT(relay->Port(), 0);
      ourSocat = PtyToPort(peer_->Link(), relay->Port(), dir_ + "/oursocat.err");
      ASSERT_GT(ourSocat, 0);
      ASSERT_TRUE(WaitPath(peer_->Link())) << ReadAll(dir_ + "/oursocat.err");
      StartRunner({"--call", "1:153/7715", "--types", "4"});
      EXPECT_EQ(WaitRunner(), 0) << RunnerLog() << peer_->Log() << relay->Transcript();
      WaitChild(ourSocat, std::chrono::seconds(30));  // it ends with our hang-up
      peer_->Stop();
    } else {
      ASSERT_TRUE(peer_->StartListening(why)) << why;
      StartRunner({"--answer"});
      ASSERT_TRUE(peer_->WaitListening(why)) << why;
      relay = std::make_unique<delaylink::DelayRelay>(peer_->Port(), delaylink::DelayRelay::Held::kAccepted,
                                                      std::chrono::milliseconds(c.delayMs));
      ASSERT_GT(relay->Port(), 0);
      ASSERT_TRUE(peer_->CallPort(relay->Port(), why)) << why;
      EXPECT_EQ(peer_->WaitIfcico(std::chrono::seconds(120)), 0) << peer_->Log() << RunnerLog() << relay->Transcript();
      EXPECT_EQ(WaitRunner(), 0) << RunnerLog() << relay->Transcript();
    }
    const std::string ours = RunnerLog(), theirs = peer_->Log(), bytes = relay->Transcript();
    EXPECT_NE(ours.find("WAZOO Session"), std::string::npos) << ours;
    EXPECT_NE(ours.find(c.weCall ? "Result: 1" : "Verdict: 3"), std::string::npos) << ours << theirs << bytes;
    EXPECT_EQ(ours.find("WAZOO: Remote has disconnected"), std::string::npos) << ours << theirs << bytes;
    EXPECT_EQ(ours.find("Session Failed"), std::string::npos) << ours << theirs << bytes;
    EXPECT_EQ(theirs.find("hello ACK"), std::string::npos) << theirs << ours << bytes;
    EXPECT_NE(theirs.find("1 of 1 calls, maxrc=0"), std::string::npos) << theirs << ours << bytes;
    EXPECT_TRUE(AnyFileHolds(peer_->Inbound(), "Netmail from Tarnhaven: " + subject)) << theirs << ours << bytes;
    EXPECT_TRUE(HoldsBytes(root_ + "/INBOUND/FROMIFC.BIN", Pattern(123456, 9))) << ours << theirs << bytes;
    EXPECT_EQ(LiveNetmail(), 0u);
  }
}

}  // namespace
