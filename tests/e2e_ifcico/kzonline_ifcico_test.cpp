// kzonline --headless with two lines against Debian's ifcico, as an
// installation runs it: qoserver, a kzinit ROOT with our identity 2:280/5555,
// ifcico's node 1:153/7715 in the compiled nodelist and in the node book with
// the session password, each line on its own standalone virtual modem.
//   - ifcico calls line 1 over the modem's listening port: its netmail packet
//     is tossed into the host, its bundle lands in the echo inbound with
//     $TOSS.0, and our held netmail goes to it;
//   - a poll queued for line 2: the line dials the nodelist phone, which the
//     modem maps to ifcico answering under socat; our netmail reaches it, the
//     poll ends Sent, the cost and the packet are logged;
//   - $IDLE.<node> releases the port ($IDLEACK.<node>); removing it brings the
//     line back;
//   - a caller that sends ESC ESC is handed to the front-end stand-in;
//   - a hatch, a bundle or a crash netmail queued while a call with ifcico
//     runs, ours or its own, gets a call once that call ends.
// (tests/e2e_hostfiles has the host's file areas, on the same fixtures.)
// Every run ends on SIGTERM with exit 0, and no .LOG holds the password.
// (kzonline_headless_test has the start without --headless.)
#include <gtest/gtest.h>

#include "tests/e2e_ifcico/kzonlinefixtures.h"

using namespace kzonlineifcico;

namespace {

TEST_F(KzonlineIfcico, IfcicoCallsLineOne) {
  IfcicoHoldMail("From the far side");
  ASSERT_FALSE(HasFatalFailure());
  HostNetmail("Held for the far side");

  const int port = StartModem(modem1_, "modem1");
  ASSERT_GT(port, 0);
  StartModem(modem2_, "modem2");
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_EQ(IfcicoCalls(port, std::chrono::seconds(120)), 0)
      << peer_->Log() << kztest::ReadFile(inst_.Path("KZW1.LOG"));
  // Back to waiting after the session.
  ASSERT_TRUE(LineLogged("[1] ", "CONNECT", 0, 30000)) << online_->Output();
  const size_t from = online_->Output().find("CONNECT");
  EXPECT_TRUE(LineLogged("[1] ", "Waiting for call", from, 60000)) << online_->Output();

  // ifcico's netmail is in the host, its bundle in the echo inbound with $TOSS.0.
  bool tossed = false;
  for (const auto& m : inst_.Messages(kNetConf)) tossed |= m.subject == "From the far side";
  EXPECT_TRUE(tossed) << online_->Output();
  EXPECT_FALSE(ifcicotest::FindNoCase(Abs(cfg_.EchoInPath.str()), "0000ABCD.MO0").empty()) << online_->Output();
  EXPECT_TRUE(fs::exists(Sema(0, "TOSS"))) << online_->Output();
  // The node book's password protected the session.
  EXPECT_NE(kztest::ReadFile(inst_.Path("KZW1.LOG")).find("Password-Protected Session"), std::string::npos)
      << kztest::ReadFile(inst_.Path("KZW1.LOG"));
  // Our held netmail is in ifcico's inbound, in a packet that names this
  // mailer: product code 0x111, revision 3.0.
  EXPECT_TRUE(AnyFileHolds(peer_->Inbound(), "Held for the far side")) << peer_->Log() << online_->Output();
  std::vector<std::string> kinds;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(peer_->Inbound(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file() || kztest::ReadFile(it->path().string()).find("Held for the far side") == std::string::npos)
      continue;
    TPktHeader hdr{};
    int64_t size = 0;
    bool hasMsg = false;
    ASSERT_EQ(ReadPktHeader(it->path().string(), hdr, size, hasMsg), 0) << it->path();
    kinds.push_back(PktTypeStr(hdr));
  }
  EXPECT_EQ(kinds, std::vector<std::string>{"FTSC Code 0111 Rev 3.0 Type 2+"});
  StopOnline();
}

TEST_F(KzonlineIfcico, APollOnLineTwoDialsIfcico) {
  HostNetmail("Polled to the far side");
  // ifcico asks us for a file in its batch: our last batch answers it, and
  // ends with the closing "OO" before the line hangs up, so ifcico counts the
  // session good and does not ask again.
  {
    fs::create_directories(inst_.Root() + "/PUB");
    kztest::WriteFile(inst_.Root() + "/PUB/hello.txt", "Hello from Tarnhaven\r\n");
    TFreqDirRec r{};
    r.FileSpec.assign(inst_.Root() + "/PUB/*.*");
    r.FileArea = kFreqUseFileSpec;
    ASSERT_NO_FATAL_FAILURE(IfcicoRequests(r, "hello.txt"));
  }
  // ifcico answers on a loopback port, which line 2's modem dials for the
  // nodelist phone.
  const int ifPort = StartAnswerer();
  ASSERT_GT(answerer_, 0);
  ASSERT_NO_FATAL_FAILURE(StartModemsDialing(ifPort));
  ASSERT_NO_FATAL_FAILURE(QueuePollOfLine2());
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(LineLogged("[2] ", "Cost of Call To 1:153/7715 is ", 0, 180000))
      << online_->Output() << peer_->Log() << kztest::ReadFile(scratch_.path() + "/socat.err");
  const size_t after = online_->Output().find("Cost of Call To");
  EXPECT_TRUE(LineLogged("[2] ", "Waiting for call", after, 60000)) << online_->Output();
  EXPECT_FALSE(LineLogged("[1] ", "Try #", 0, 0)) << "the poll was line 2's:\n" << online_->Output();

  // Sent and removed; the netmail is at ifcico; the call and the packet are logged.
  bool sent = false;
  for (const TPollQueRec& e : Polls()) {
    if (!(e.Addr == StrToAddr(kIfcicoAddr))) continue;
    EXPECT_NE(e.Status, kQueLive) << "the poll entry stays in the queue";
    sent |= (e.Flags & kPollSent) != 0;
  }
  EXPECT_TRUE(sent) << online_->Output();
  EXPECT_TRUE(AnyFileHolds(peer_->Inbound(), "Polled to the far side")) << peer_->Log() << online_->Output();
  EXPECT_FALSE(ifcicotest::FindNoCase(peer_->Inbound(), "hello.txt").empty()) << peer_->Log() << online_->Output();
  EXPECT_NE(peer_->Log().find("1 of 1 calls, maxrc=0"), std::string::npos)
      << peer_->Log() << kztest::ReadFile(inst_.Path("KZW2.LOG"));
  EXPECT_FALSE(fs::exists(peer_->Outbound() + ".002/011815b3.req")) << "ifcico asks again:\n" << peer_->Log();
  const std::string log2 = kztest::ReadFile(inst_.Path("KZW2.LOG"));
  EXPECT_NE(log2.find("Cost of Call To 1:153/7715 is "), std::string::npos) << log2;
  // The fixed mask: the log tells nothing of the password, not even its length.
  EXPECT_NE(log2.find("Expected Password : \"********\""), std::string::npos) << log2;
  const std::string xfer = kztest::ReadFile(inst_.Path("XFERMAIL.LOG"));
  EXPECT_NE(xfer.find(".PKT"), std::string::npos) << xfer;
  StopOnline();
}

// kzonline is killed while ifcico's big file is on its way, after ifcico's
// netmail packet arrived whole: nothing tossed it yet, and ifcico counts it
// sent. When kzonline starts again, the line tosses it into the host before it
// waits for calls; the host holds the netmail once, and the next call of
// ifcico brings the rest.
TEST_F(KzonlineIfcico, WhatAKilledLineReceivedWholeIsTossedWhenItStartsAgain) {
  IfcicoHoldMail("Arrived before the kill");
  ASSERT_FALSE(HasFatalFailure());
  const std::string big = peer_->Dir() + "/pub/big.bin";
  kztest::WriteFile(big, std::string(32u << 20, 'Z'));
  const std::string flo = peer_->Outbound() + ".002/011815b3.flo";
  kztest::WriteFile(flo, kztest::ReadFile(flo) + big + "\n");
  const int port = StartModem(modem1_, "modem1");
  ASSERT_GT(port, 0);
  StartModem(modem2_, "modem2");
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());

  pid_t ifcico = ifcicotest::Spawn({ifcicotest::kIfcico, "-I", peer_->Config(), "-a", "127.0.0.1:" + std::to_string(port),
                                    ifcicotest::IfcicoPeer::NodeDomain(kOurAddr)},
                                   scratch_.path() + "/ifcico.err");
  ASSERT_GT(ifcico, 0);
  // Killed once part of the big file is here (the packet came first).
  const std::string inbound = Abs(cfg_.InboundPath.str());
  const bool partly = kzonlineinst::WaitPath(inbound, true, 1000) && [&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(inbound, ec))
        if (e.is_regular_file(ec) && kztest::SizeOrZero(e.path()) > (1u << 20)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }();
  ASSERT_TRUE(partly) << online_->Output() << peer_->Log();
  online_->Kill();
  online_->Finish(10000);
  online_.reset();
  ifcicotest::WaitChild(ifcico, std::chrono::seconds(60));
  bool inHost = false;
  for (const auto& m : inst_.Messages(kNetConf)) inHost |= m.subject == "Arrived before the kill";
  ASSERT_FALSE(inHost) << "tossed before the kill: nothing left to show";
  int packets = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(Abs(cfg_.WorkPath.str()) + "NODE1", ec))
    packets += StrUpCase(e.path().extension().string()) == ".PKT";
  ASSERT_EQ(packets, 1) << "the packet was not received whole before the kill";

  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(LineLogged("[1] ", "! Packets received before the line stopped: tossing them now", 0, 10000))
      << online_->Output();
  int copies = 0;
  for (const auto& m : inst_.Messages(kNetConf)) copies += m.subject == "Arrived before the kill";
  EXPECT_EQ(copies, 1) << online_->Output();

  // ifcico's next call brings the rest; the netmail is still there once.
  const size_t before = online_->Output().size();
  EXPECT_EQ(IfcicoCalls(port, std::chrono::seconds(120)), 0) << peer_->Log();
  EXPECT_TRUE(LineLogged("[1] ", "Waiting for call", before, 60000)) << online_->Output();
  EXPECT_FALSE(ifcicotest::FindNoCase(inbound, "big.bin").empty()) << online_->Output();
  copies = 0;
  for (const auto& m : inst_.Messages(kNetConf)) copies += m.subject == "Arrived before the kill";
  EXPECT_EQ(copies, 1);
  StopOnline();
}

// kzonline is killed (SIGKILL) during a call it placed to ifcico, at three
// points: once ifcico confirmed our netmail packet, during the first of two
// attached files, and during the second. The poll, queued for any line as the
// queue scanner queues crash mail, stays Locked by the dead line; when
// kzonline starts again the poll is released, a line calls ifcico again
// within its retry time, and ifcico holds the netmail once and each file
// once, whole.
TEST_F(KzonlineIfcico, ACallKilledAtAnyPointIsMadeAgainAfterTheRestartAndItsMailArrivesOnce) {
  // ifcico answers every call on one loopback port; both lines' modems dial
  // it for the nodelist phone, so whichever line takes the poll reaches it.
  const int ifPort = StartAnswerer(true);
  ASSERT_GT(ifPort, 0);
  const std::vector<std::string> dial = {"--dial", std::string(kIfcicoPhone) + "=" + std::to_string(ifPort)};
  ASSERT_GT(StartModem(modem1_, "modem1", dial), 0);
  ASSERT_GT(StartModem(modem2_, "modem2", dial), 0);
  fs::create_directories(Abs(cfg_.FilesPath.str()));

  // What the lines have recorded as confirmed by ifcico in the call: the
  // whole lines of their records WORK/OUT<node>.SNT, one a file.
  auto confirmed = [&] {
    size_t most = 0;
    for (int node : {1, 2}) {
      const std::string text = kztest::ReadFile(Abs(cfg_.WorkPath.str()) + "OUT" + std::to_string(node) + ".SNT");
      most = std::max<size_t>(most, static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
    }
    return most;
  };
  // The bytes of every file ifcico holds, together.
  auto held = [&] {
    uintmax_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(peer_->Inbound(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec)) total += kztest::SizeOrZero(it->path());
    return total;
  };
  auto copiesAtIfcico = [&](const std::string& bytes) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(peer_->Inbound(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec) && kztest::SizeOrZero(it->path()) == bytes.size() &&
          kztest::ReadFile(it->path().string()) == bytes)
        ++n;
    return n;
  };

  constexpr size_t kFileSize = 12u << 20;
  const struct {
    const char* where;
    size_t confirmedBefore;  // items the line recorded before the kill
    int attach;              // the attached file ifcico holds a part of (0: none asked)
  } points[] = {{"at the packet", 1, 0}, {"in the first attach", 1, 1}, {"in the second attach", 2, 2}};
  uintmax_t before = 0;
  for (size_t round = 0; round < std::size(points); ++round) {
    const auto& p = points[round];
    SCOPED_TRACE(p.where);
    const std::string subject = "Killed call " + std::to_string(round + 1);
    HostNetmail(subject);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> bytes;
    for (int a = 1; a <= 2; ++a) {
      std::string b(kFileSize, '\0');
      uint32_t x = 2463534242u + static_cast<uint32_t>(round * 7 + a);
      for (char& c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
      }
      QueueFileForIfcico("KILL" + std::to_string(round + 1) + std::to_string(a) + ".BIN", b);
      ASSERT_FALSE(HasFailure());
      bytes.push_back(std::move(b));
    }
    {
      TQueScanner s(inst_.Sys() + "/", cfg_);
      s.Lookup = nullptr;
      ASSERT_TRUE(s.QueuePoll(0, StrToAddr(kIfcicoAddr), false, true, false, false, false));
    }

    StartOnline();
    ASSERT_FALSE(HasFatalFailure());
    // Killed at the point: what ifcico confirmed is on record, and of the
    // attached file asked for a part has reached it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    bool reached = false;
    while (!reached && std::chrono::steady_clock::now() < limit) {
      const size_t n = confirmed();
      reached = n == p.confirmedBefore &&
                (p.attach == 0 || held() > before + (p.attach - 1) * kFileSize + (1u << 20));
      if (n > p.confirmedBefore) break;
      if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(reached) << "the call never came to the point: " << confirmed() << " confirmed\n"
                         << online_->Output() << peer_->Log();
    online_->Kill();
    online_->Finish(10000);
    online_.reset();
    std::vector<TPollQueRec> locked;
    for (const TPollQueRec& e : Polls())
      if (e.Addr == StrToAddr(kIfcicoAddr) && e.Status == kQueLive) locked.push_back(e);
    ASSERT_EQ(locked.size(), 1u);
    EXPECT_EQ(locked[0].Flags & kPollLocked, kPollLocked) << "the killed call left its poll unlocked";
    EXPECT_EQ(locked[0].Line, 0);
    EXPECT_TRUE(locked[0].Holder == 1 || locked[0].Holder == 2) << locked[0].Holder;

    // Started again: the poll is released and ifcico called again.
    StartOnline();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(online_->Output().find("! Poll Entries of a Stopped Line Released: 1"), std::string::npos)
        << online_->Output();
    const bool called = LineLogged("] ", "Cost of Call To 1:153/7715 is ", 0, 120000);
    ASSERT_TRUE(called) << "not called again:\n" << online_->Output() << peer_->Log();
    // The line that called waits for calls again.
    const std::string out = online_->Output();
    const size_t after = out.find("Cost of Call To");
    const size_t start = out.rfind('\n', after);
    const std::string caller = out.substr(start == std::string::npos ? 0 : start + 1, 4);
    EXPECT_TRUE(LineLogged(caller, "Waiting for call", after, 60000)) << caller << "\n" << out;
    StopOnline();

    bool sent = false;
    for (const TPollQueRec& e : Polls())
      if (e.Addr == StrToAddr(kIfcicoAddr)) sent |= (e.Flags & kPollSent) != 0 && e.Status != kQueLive;
    EXPECT_TRUE(sent) << output_;
    EXPECT_EQ(NetmailsAtIfcico(subject), 1u) << output_ << peer_->Log();
    for (size_t a = 0; a < bytes.size(); ++a) EXPECT_EQ(copiesAtIfcico(bytes[a]), 1u) << "file " << a + 1;
    before = held();
  }
}

TEST_F(KzonlineIfcico, IdleReleasesLineTwoUntilTheFileGoes) {
  ASSERT_GT(StartModem(modem1_, "modem1"), 0);
  ASSERT_GT(StartModem(modem2_, "modem2"), 0);
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  const pid_t pid = online_->Pid();
  ASSERT_GT(OpenOn(pid, inst_.Path("modem2")), 0);
  const size_t before = online_->Output().size();
  ASSERT_TRUE(WriteSemaphore(Abs(cfg_.SemaphorePath.str()), 2, "IDLE"));
  EXPECT_TRUE(WaitPath(Sema(2, "IDLEACK"), true, 30000)) << online_->Output();
  EXPECT_TRUE(LineLogged("[2] ", "Port Released/Node Idle.", before, 30000)) << online_->Output();
  EXPECT_EQ(OpenOn(pid, inst_.Path("modem2")), 0) << "the port is released";
  EXPECT_GT(OpenOn(pid, inst_.Path("modem1")), 0) << "line 1 keeps its port";

  const size_t released = online_->Output().size();
  fs::remove(Sema(2, "IDLE"));
  EXPECT_TRUE(LineLogged("[2] ", "Waiting for call", released, 60000)) << online_->Output();
  EXPECT_GT(OpenOn(pid, inst_.Path("modem2")), 0);
  StopOnline();
}

TEST_F(KzonlineIfcico, AHumanCallerIsHandedToTheFrontEnd) {
  const int port = StartModem(modem1_, "modem1");
  ASSERT_GT(port, 0);
  ASSERT_GT(StartModem(modem2_, "modem2"), 0);
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  const size_t before = online_->Output().size();
  Caller human(port);
  ASSERT_TRUE(human.Ok());
  // ESC ESC until the front end greets.
  ASSERT_TRUE(human.ReadUntil("Welcome to ", 0, 90000, "\x1b\x1b")) << human.Got() << online_->Output();
  EXPECT_TRUE(human.ReadUntil(", node 1\r\n", 0, 5000)) << human.Got();
  const size_t greeted = human.Got().size();
  human.Send("hello there\r");
  EXPECT_TRUE(human.ReadUntil("hello there\r\n", greeted, 10000)) << human.Got();
  human.Send("BYE\r");
  EXPECT_TRUE(human.ReadUntil("Goodbye", greeted, 10000)) << human.Got();
  EXPECT_TRUE(LineLogged("[1] ", "Human Caller. Switching to BBS...", before, 10000)) << online_->Output();
  const size_t after = online_->Output().find("Switching to BBS", before);
  EXPECT_TRUE(LineLogged("[1] ", "Waiting for call", after, 60000)) << online_->Output();
  StopOnline();
}


// Both lines dial ifcico. Each kind of mail is queued while a call of ours
// is in the middle of sending a file: a hatch, an echomail bundle, a crash
// netmail, and a crash netmail scanned after our session has settled the
// netmail it sent (the netmail queue free again) while ifcico still sends us
// a file. None was on the call's list, and the poll each asked for met the
// call's: the call, which delivered all it had, leaves its poll live, the
// next call brings the mail to ifcico once, and then no poll is left.
// Netmail on hold queued during a call gets no call; ifcico's next call to
// us takes it.
TEST_F(KzonlineMailDuringCall, MailQueuedDuringOurCallThatDeliveredAllGetsTheNextCall) {
  const int ifPort = StartAnswerer(true);
  ASSERT_GT(ifPort, 0);
  Relay relay(ifPort);
  ASSERT_GT(relay.Port(), 0);
  const int port = ModemsDialing(relay.Port());
  ASSERT_GT(port, 0);
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  size_t calls = 0;
  int round = 0;
  for (const Kind& k : Kinds(1)) {
    SCOPED_TRACE(k.what);
    ++round;
    const std::string big = QueueBig("BIG" + std::to_string(round) + ".BIN", 20 + round);
    const size_t from = online_->Output().size();
    relay.ArmPause(kPauseAt);
    ASSERT_NO_FATAL_FAILURE(QueuePollOfAnyLine());
    ASSERT_NO_FATAL_FAILURE(QueueWhileHeld(relay, k));
    ASSERT_NE(NextCallCarries("] ", from, k), std::string::npos);
    EXPECT_EQ(CopiesAtIfcico(big), 1u);
    calls += 2;
    EXPECT_EQ(CallsMade(), calls) << online_->Output();
  }

  // The call sends a crash netmail and receives ifcico's file; it is held
  // while that file comes, our netmail settled.
  {
    SCOPED_TRACE("a crash netmail scanned once our session's netmail is settled");
    const std::string out = peer_->Outbound() + ".002";
    fs::create_directories(out);
    fs::create_directories(peer_->Dir() + "/pub");
    const std::string theirs = peer_->Dir() + "/pub/theirs.bin";
    kztest::WriteFile(theirs, sesstest::Pattern(kBig, 60));
    kztest::WriteFile(out + "/011815b3.flo", theirs + "\n");
    const size_t from = online_->Output().size();
    relay.ArmPause(kPauseAt);
    ASSERT_NO_FATAL_FAILURE(CrashNetmail("Netmail of the call"));
    const Kind late{"a crash netmail", [&] { CrashNetmail("Netmail after the session's"); },
                    [&] { return NetmailsAtIfcico("Netmail after the session's") == 1; }};
    ASSERT_NO_FATAL_FAILURE(QueueWhileHeld(relay, late));
    ASSERT_NE(NextCallCarries("] ", from, late), std::string::npos);
    EXPECT_EQ(NetmailsAtIfcico("Netmail of the call"), 1u) << peer_->Log();
    calls += 2;
    EXPECT_EQ(CallsMade(), calls) << online_->Output();
  }

  // Netmail on hold queued during a call makes no call.
  {
    SCOPED_TRACE("netmail on hold");
    QueueBig("BIGHOLD.BIN", 70);
    const size_t from = online_->Output().size();
    relay.ArmPause(kPauseAt);
    ASSERT_NO_FATAL_FAILURE(QueuePollOfAnyLine());
    const Kind hold{"netmail on hold", [&] { HostNetmail("Held during the call"); }, [] { return true; }};
    ASSERT_NO_FATAL_FAILURE(QueueWhileHeld(relay, hold));
    ASSERT_NE(LoggedAt("] ", "Cost of Call To 1:153/7715 is ", from, 180000), std::string::npos)
        << online_->Output() << peer_->Log();
    EXPECT_EQ(online_->Output().find(kAgain, from), std::string::npos) << online_->Output();
    EXPECT_TRUE(NoPollLeft()) << online_->Output();
    calls += 1;
    EXPECT_EQ(CallsMade(), calls) << online_->Output();
    EXPECT_EQ(NetmailsAtIfcico("Held during the call"), 0u);
    ASSERT_TRUE(LineLogged("[1] ", "Waiting for call", from, 60000)) << online_->Output();
    IfcicoCallsWell(port);
    EXPECT_EQ(NetmailsAtIfcico("Held during the call"), 1u) << peer_->Log();
  }
  StopOnline();
  NothingEndedAPoll();
}

// ifcico calls line 1 with a file it holds for us. While our answering
// session is in the middle of sending it a file, each kind of crash mail is
// queued for it, with the poll the tools queue for it: line 2 leaves that
// poll while line 1's session with ifcico runs (ifcico would send its file
// again). That session delivered all we had then, but the mail came during
// it, so it leaves the poll; a line calls ifcico at its next look, the mail
// arrives once and no poll is left, and ifcico's file arrived once.
TEST_F(KzonlineMailDuringCall, MailQueuedWhileTheUplinksCallRunsGetsACallAfterIt) {
  const int ifPort = StartAnswerer(true);
  ASSERT_GT(ifPort, 0);
  const int port = ModemsDialing(ifPort);
  ASSERT_GT(port, 0);
  Relay relay(port);
  ASSERT_GT(relay.Port(), 0);
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  // Whole copies of BYTES below the root (where we keep what we receive).
  auto copiesHere = [&](const std::string& bytes) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(inst_.Root(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      n += it->is_regular_file(ec) && kztest::SizeOrZero(it->path()) == bytes.size() &&
           kztest::ReadFile(it->path().string()) == bytes;
    return n;
  };
  fs::create_directories(peer_->Outbound() + ".002");
  fs::create_directories(peer_->Dir() + "/pub");
  size_t from = 0;
  int round = 0;
  for (const Kind& k : Kinds(2)) {
    SCOPED_TRACE(k.what);
    ++round;
    const std::string big = QueueBig("THEIRS" + std::to_string(round) + ".BIN", 80 + round);
    const std::string held = peer_->Dir() + "/pub/held" + std::to_string(round) + ".bin";
    const std::string heldBytes = sesstest::Pattern(65536, 90 + round);
    kztest::WriteFile(held, heldBytes);
    kztest::WriteFile(peer_->Outbound() + ".002/011815b3.flo", held + "\n");
    // The line waits for calls again (a call while it resets its modem is lost).
    ASSERT_TRUE(LineLogged("[1] ", "Waiting for call", from, 60000)) << online_->Output();
    from = online_->Output().size();
    relay.ArmPause(kPauseAt);
    pid_t caller = ifcicotest::Spawn({ifcicotest::kIfcico, "-I", peer_->Config(), "-a",
                                      "127.0.0.1:" + std::to_string(relay.Port()),
                                      ifcicotest::IfcicoPeer::NodeDomain(kOurAddr)},
                                     scratch_.path() + "/ifcico.err");
    ASSERT_GT(caller, 0);
    struct Reap {
      pid_t& pid;
      ~Reap() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ifcicotest::WaitChild(pid, std::chrono::seconds(5));
      }
    } reap{caller};
    ASSERT_TRUE(relay.WaitCutReached(std::chrono::seconds(180)))
        << "the call never reached its transfers:\n" << online_->Output() << peer_->Log();
    k.queue();
    const bool left = LineLogged("[2] ", "Poll of 1:153/7715 waits: line 1 is in a session with it", from, 60000);
    relay.Release();
    ASSERT_TRUE(left) << online_->Output();
    EXPECT_EQ(ifcicotest::WaitChild(caller, std::chrono::seconds(180)), 0) << peer_->Log();
    ASSERT_NE(NextCallCarries("] ", from, k), std::string::npos);
    EXPECT_EQ(CopiesAtIfcico(big), 1u);
    EXPECT_EQ(copiesHere(heldBytes), 1u) << "ifcico's file, sent in its own call";
    // Line 1 waits for calls again after it says so.
    from = LoggedAt("[1] ", kAgain, from, 0);
  }
  StopOnline();
  NothingEndedAPoll();
}

}  // namespace

// kzonline stopped (SIGTERM) while a line's call to ifcico sends an attached
// file, after one failed session of the poll: the stop is no second failure.
// The poll is left live and unlocked with its one failure, the restart calls
// ifcico again, and the netmail and the file arrive once.
TEST_F(KzonlineIfcico, ACallEndedByOurStopIsNoFailureAndIsMadeAgainAfterTheRestart) {
  const int ifPort = StartAnswerer(true);
  ASSERT_GT(ifPort, 0);
  const std::vector<std::string> dial = {"--dial", std::string(kIfcicoPhone) + "=" + std::to_string(ifPort)};
  ASSERT_GT(StartModem(modem1_, "modem1", dial), 0);
  ASSERT_GT(StartModem(modem2_, "modem2", dial), 0);
  fs::create_directories(Abs(cfg_.FilesPath.str()));

  auto heldBytes = [&] {
    uintmax_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(peer_->Inbound(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec)) total += kztest::SizeOrZero(it->path());
    return total;
  };
  const std::string subject = "Stopped call";
  HostNetmail(subject);
  ASSERT_FALSE(HasFatalFailure());
  std::string bytes(12u << 20, '\0');
  uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  QueueFileForIfcico("STOPPED.BIN", bytes);
  ASSERT_FALSE(HasFailure());
  {
    TQueScanner s(inst_.Sys() + "/", cfg_);
    s.Lookup = nullptr;
    ASSERT_TRUE(s.QueuePoll(0, StrToAddr(kIfcicoAddr), false, true, false, false, false));
  }
  // One failed session already counted, as after a call the link cut.
  const std::string queue = inst_.Sys() + "/" + kPollQueueFile;
  std::vector<TPollQueRec> polls = Polls();
  ASSERT_EQ(polls.size(), 1u);
  polls[0].Cycle64 = 1;
  polls[0].Failures = 1;
  kztest::WriteFile(queue, std::string(reinterpret_cast<const char*>(polls.data()), sizeof(TPollQueRec)));

  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  const uintmax_t before = heldBytes();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (heldBytes() < before + (1u << 20) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(heldBytes(), before + (1u << 20)) << "the call never sent the file:\n" << online_->Output() << peer_->Log();
  StopOnline();
  EXPECT_NE(output_.find("Call ended by this system: the poll of 1:153/7715 stays for the next call"),
            std::string::npos)
      << output_;
  polls = Polls();
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].Status, kQueLive) << output_;
  EXPECT_EQ(polls[0].Flags & (kPollLocked | kPollMaxDials | kPollSent), 0) << output_;
  EXPECT_EQ(polls[0].Cycle64, 1) << output_;
  EXPECT_EQ(polls[0].Failures, 1) << output_;

  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(LineLogged("] ", "Cost of Call To 1:153/7715 is ", 0, 120000))
      << "not called again:\n" << online_->Output() << peer_->Log();
  const auto sentBy = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto sent = [&] {
    for (const TPollQueRec& e : Polls())
      if (e.Addr == StrToAddr(kIfcicoAddr) && (e.Flags & kPollSent) != 0 && e.Status != kQueLive) return true;
    return false;
  };
  while (!sent() && std::chrono::steady_clock::now() < sentBy) online_->WaitFor("\x01never\x01", 200);
  StopOnline();
  EXPECT_TRUE(sent()) << output_;
  EXPECT_EQ(output_.find("Too Many Post-Connection Errors"), std::string::npos) << output_;
  EXPECT_EQ(NetmailsAtIfcico(subject), 1u) << output_ << peer_->Log();
  size_t copies = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(peer_->Inbound(), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec) && kztest::SizeOrZero(it->path()) == bytes.size() &&
        kztest::ReadFile(it->path().string()) == bytes)
      ++copies;
  EXPECT_EQ(copies, 1u) << peer_->Log();
}
