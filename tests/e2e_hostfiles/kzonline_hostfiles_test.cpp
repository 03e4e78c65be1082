// kzonline --headless against Debian's ifcico with the host's file areas:
// files hatched into a file echo reach ifcico once, whole, with their TICs
// behind them; a hatched or attached file whose stored copy is gone is passed
// over, its TIC or netmail waits and the poll waits on it, never stranding
// other mail nor counting a failed session, on either line, until the file
// is back; calls cut between delivered ones end no waiting poll; a file
// ifcico requests from a host file area is sent.
#include <gtest/gtest.h>

#include "tests/e2e_ifcico/kzonlinefixtures.h"

using namespace kzonlineifcico;

namespace {

// Two files hatched into FARFILES; the stored copy of the second is gone
// before ifcico calls. The first reaches ifcico whole with its TIC, the
// second is passed over and its TIC waits; ifcico's call ends well. The next
// call sends neither again; once the file is back, the call after that
// brings it and its TIC, once.
TEST_F(KzonlineHostFiles, HatchedFilesReachTheUplinkOnceWithTheirTics) {
  Db({"--file", "echoes", "add", "FARFILES", "area=1", "net=FIDONET"});
  Db({"--file", "links", "add", kIfcicoAddr, "FARFILES"});
  const std::string farlist = sesstest::Pattern(300000, 3), gone = sesstest::Pattern(20000, 4);
  Hatch("FARLIST.ZIP", farlist);
  Hatch("GONE.ZIP", gone);
  ASSERT_FALSE(HasFatalFailure());
  for (const char* name : {"FARLIST.ZIP", "GONE.ZIP"}) {
    const TFatQueRec r = EntryOf(name);
    EXPECT_EQ(StrUpCase(r.AppTag.str()), "TIC");
    EXPECT_NE(StrUpCase(r.Files.str()).find("QO:\\FILE\\AREA(1)\\" + std::string(name)), std::string::npos)
        << r.Files.str();
  }
  ASSERT_TRUE(fs::remove(AreaDir() + "GONE.ZIP"));

  const int port = StartModem(modem1_, "modem1");
  ASSERT_GT(port, 0);
  ASSERT_GT(StartModem(modem2_, "modem2"), 0);
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());

  const std::string first = IfcicoCallsWell(port);
  const std::string got = ifcicotest::FindNoCase(peer_->Inbound(), "FARLIST.ZIP");
  ASSERT_FALSE(got.empty()) << peer_->Log() << first;
  EXPECT_EQ(kztest::ReadFile(got), farlist);
  EXPECT_EQ(TicsAnnouncing("FARLIST.ZIP"), 1) << first;
  EXPECT_EQ(TicsAnnouncing("GONE.ZIP"), 0) << first;
  EXPECT_TRUE(ifcicotest::FindNoCase(peer_->Inbound(), "GONE.ZIP").empty());
  // The file went before its TIC; the missing one is reported, its TIC held.
  const size_t fileAt = first.find("File Sent: qo:\\file\\area(1)\\FARLIST.ZIP (300000)");
  ASSERT_NE(fileAt, std::string::npos) << first;
  const std::string farTic = EntryOf("FARLIST.ZIP").Files.str().substr(0, EntryOf("FARLIST.ZIP").Files.str().find(' '));
  EXPECT_NE(first.find("File Sent: " + farTic, fileAt), std::string::npos) << first;
  EXPECT_NE(first.find("File Sent: qo:\\file\\area(1)\\GONE.ZIP (0) cps: 0 Missing"), std::string::npos) << first;
  EXPECT_NE(first.find("! Held back until its files go: "), std::string::npos) << first;
  EXPECT_EQ(first.find("Transmit Error"), std::string::npos) << first;
  EXPECT_EQ(EntryOf("FARLIST.ZIP").Status, kQueDeleted);
  EXPECT_EQ(EntryOf("GONE.ZIP").Status, kQueLive);
  EXPECT_EQ(EntryOf("GONE.ZIP").Flags & (kMailLocked | kMailSent), 0u);

  const std::string second = IfcicoCallsWell(port);
  EXPECT_EQ(second.find("FARLIST.ZIP"), std::string::npos) << second;
  EXPECT_EQ(TicsAnnouncing("FARLIST.ZIP"), 1) << second;
  EXPECT_EQ(TicsAnnouncing("GONE.ZIP"), 0) << second;

  kztest::WriteFile(AreaDir() + "GONE.ZIP", gone);
  const std::string third = IfcicoCallsWell(port);
  const std::string back = ifcicotest::FindNoCase(peer_->Inbound(), "GONE.ZIP");
  ASSERT_FALSE(back.empty()) << peer_->Log() << third;
  EXPECT_EQ(kztest::ReadFile(back), gone);
  EXPECT_EQ(TicsAnnouncing("GONE.ZIP"), 1) << third;
  EXPECT_EQ(TicsAnnouncing("FARLIST.ZIP"), 1) << third;
  EXPECT_EQ(EntryOf("GONE.ZIP").Status, kQueDeleted);
  StopOnline();
}

// A poll of line 2 whose one file (a hatched file's stored copy) is gone: its
// call delivers what can go and the poll waits, live and never counted as a
// failed session. A file hatched after that call gets a call at once and
// reaches ifcico; after a restart of kzonline the line calls once more and
// waits again; once the file is back it goes, and the poll ends Sent.
TEST_F(KzonlineHostFiles, APollWaitingForAMissingFileNeverStrandsMailNorEndsThePoll) {
  Db({"--file", "echoes", "add", "FARFILES", "area=1", "net=FIDONET"});
  Db({"--file", "links", "add", kIfcicoAddr, "FARFILES"});
  const std::string gone = sesstest::Pattern(20000, 4), more = sesstest::Pattern(200000, 6);
  Hatch("GONE.BIN", gone);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(fs::remove(AreaDir() + "GONE.BIN"));
  const int ifPort = StartAnswerer(true);
  ASSERT_GT(ifPort, 0);
  ASSERT_NO_FATAL_FAILURE(StartModemsDialing(ifPort));
  ASSERT_NO_FATAL_FAILURE(QueuePollOfLine2());
  const std::string waits = "Poll of 1:153/7715 waits: what its call left cannot go now (";
  auto neverExhausted = [&] {
    for (const char* never : {"Too Many Post-Connection Errors", "Unreliable Poll", "Dial Attempts Exhausted"})
      EXPECT_EQ(output_.find(never), std::string::npos) << never << "\n" << output_;
  };
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(LineLogged("[2] ", waits, 0, 180000)) << online_->Output() << peer_->Log();
  EXPECT_TRUE(LineLogged("[2] ", "GONE.BIN missing", 0, 0)) << online_->Output();

  // Mail queued after the call: called for at once, and it arrives.
  size_t from = online_->Output().size();
  Hatch("MORE.BIN", more);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(LineLogged("[2] ", "Poll of 1:153/7715 calls again: other mail is queued for it", from, 60000))
      << online_->Output();
  ASSERT_TRUE(LineLogged("[2] ", waits, from, 180000)) << online_->Output() << peer_->Log();
  const std::string got = ifcicotest::FindNoCase(peer_->Inbound(), "MORE.BIN");
  ASSERT_FALSE(got.empty()) << peer_->Log() << online_->Output();
  EXPECT_EQ(kztest::ReadFile(got), more);
  EXPECT_EQ(TicsAnnouncing("MORE.BIN"), 1);
  StopOnline();
  neverExhausted();

  // A restart releases the wait: one more call, which waits again.
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(LineLogged("[2] ", waits, 0, 180000)) << online_->Output() << peer_->Log();
  for (const TPollQueRec& e : Polls()) {
    if (!(e.Addr == StrToAddr(kIfcicoAddr))) continue;
    EXPECT_EQ(e.Status, kQueLive);
    EXPECT_EQ(e.Flags & (kPollMaxDials | kPollBadNode | kPollSent), 0);
    EXPECT_EQ(e.Cycle64 + e.Failures, 0);
  }

  // The file back: it goes, with its TIC, and the poll ends Sent.
  from = online_->Output().size();
  kztest::WriteFile(AreaDir() + "GONE.BIN", gone);
  ASSERT_TRUE(LineLogged("[2] ", "Poll of 1:153/7715 calls again: ", from, 60000)) << online_->Output();
  ASSERT_TRUE(LineLogged("[2] ", "Cost of Call To 1:153/7715 is ", from, 180000)) << online_->Output();
  const std::string back = ifcicotest::FindNoCase(peer_->Inbound(), "GONE.BIN");
  ASSERT_FALSE(back.empty()) << peer_->Log() << online_->Output();
  EXPECT_EQ(kztest::ReadFile(back), gone);
  EXPECT_EQ(TicsAnnouncing("GONE.BIN"), 1);
  StopOnline();
  bool sent = false;
  for (const TPollQueRec& e : Polls()) sent |= e.Addr == StrToAddr(kIfcicoAddr) && (e.Flags & kPollSent) != 0;
  EXPECT_TRUE(sent) << output_;
  neverExhausted();
}

// A poll of line 2 whose one file (a hatched file's stored copy) is gone,
// with a big file attached for ifcico as well. While the call sends it
// (ifcico held still meanwhile, so the call runs for sure), a file is hatched
// and an echomail bundle scanned out for ifcico: neither was on the call's
// list, so the poll calls again at its next look and both reach ifcico. Mail
// queued after that call gets a third call. Each call leaves the missing
// file; with the event's limits at one busy signal, one failed dial and one
// failed session, and a poll unreliable at its first failure, none of them
// counts: the poll stays live with no failure and no dial attempt on record.
// The file back, it goes and the poll ends Sent.
TEST_F(KzonlineHostFiles, MailQueuedDuringAWaitingPollsCallGetsTheNextCallAndNoCallCounts) {
  ASSERT_NO_FATAL_FAILURE(LowLimits());
  Db({"--file", "echoes", "add", "FARFILES", "area=1", "net=FIDONET"});
  Db({"--file", "links", "add", kIfcicoAddr, "FARFILES"});
  ASSERT_NO_FATAL_FAILURE(LinkEcho());
  const std::string gone = sesstest::Pattern(20000, 4), more = sesstest::Pattern(200000, 6),
                    last = sesstest::Pattern(30000, 7);
  Hatch("GONE.BIN", gone);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(fs::remove(AreaDir() + "GONE.BIN"));
  constexpr size_t kBig = 16u << 20;
  const std::string bigBytes = sesstest::Pattern(kBig, 8);
  QueueFileForIfcico("BIGSEND.BIN", bigBytes);
  ASSERT_FALSE(HasFailure());
  const int ifPort = StartAnswerer(true);
  ASSERT_GT(ifPort, 0);
  ASSERT_NO_FATAL_FAILURE(StartModemsDialing(ifPort));
  ASSERT_NO_FATAL_FAILURE(QueuePollOfLine2());
  const std::string waits = "Poll of 1:153/7715 waits: what its call left cannot go now (";
  const std::string again = "Poll of 1:153/7715 calls again: other mail is queued for it";
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());

  // The largest file ifcico holds of what it receives.
  auto receiving = [&] {
    uintmax_t most = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(peer_->Inbound(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec)) most = std::max(most, kztest::SizeOrZero(it->path()));
    return most;
  };
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (receiving() <= (1u << 20) && std::chrono::steady_clock::now() < limit)
    online_->WaitFor("\x01never\x01", 10);  // reads what kzonline said meanwhile
  ASSERT_GT(receiving(), 1u << 20) << "the call never sent the big file:\n" << online_->Output() << peer_->Log();
  std::pair<std::string, std::string> bundle;
  {
    HeldStill ifcico(Descendants(answerer_));
    ASSERT_LT(receiving(), kBig) << "the call was over before ifcico was held still";
    Hatch("MORE.BIN", more);
    ASSERT_FALSE(HasFatalFailure());
    bundle = ScanEcho("Scanned during the call");
    ASSERT_FALSE(bundle.first.empty());
    ASSERT_FALSE(LineLogged("[2] ", waits, 0, 0)) << online_->Output();
  }

  // The call ends and waits; the mail it did not have gets the next call.
  size_t at = LoggedAt("[2] ", waits, 0, 180000);
  ASSERT_NE(at, std::string::npos) << online_->Output() << peer_->Log();
  EXPECT_TRUE(LineLogged("[2] ", "GONE.BIN missing", 0, 0)) << online_->Output();
  EXPECT_EQ(AtIfcico("BIGSEND.BIN"), bigBytes) << peer_->Log();
  at = LoggedAt("[2] ", again, at, 60000);
  ASSERT_NE(at, std::string::npos) << online_->Output();
  at = LoggedAt("[2] ", waits, at, 180000);
  ASSERT_NE(at, std::string::npos) << online_->Output() << peer_->Log();
  EXPECT_EQ(AtIfcico("MORE.BIN"), more) << peer_->Log() << online_->Output();
  EXPECT_TRUE(AnnouncedAtIfcico("MORE.BIN", 60000)) << peer_->Log();
  EXPECT_EQ(AtIfcico(bundle.first), bundle.second) << bundle.first << "\n" << peer_->Log() << online_->Output();

  // Mail queued after the second call: a third.
  Hatch("LAST.BIN", last);
  ASSERT_FALSE(HasFatalFailure());
  at = LoggedAt("[2] ", again, at, 60000);
  ASSERT_NE(at, std::string::npos) << online_->Output();
  at = LoggedAt("[2] ", waits, at, 180000);
  ASSERT_NE(at, std::string::npos) << online_->Output() << peer_->Log();
  EXPECT_EQ(AtIfcico("LAST.BIN"), last) << peer_->Log() << online_->Output();
  PollUncounted();

  // The file back: it goes, with its TIC, and the poll ends Sent.
  kztest::WriteFile(AreaDir() + "GONE.BIN", gone);
  at = LoggedAt("[2] ", "Poll of 1:153/7715 calls again: ", at, 60000);
  ASSERT_NE(at, std::string::npos) << online_->Output();
  ASSERT_TRUE(LineLogged("[2] ", "Cost of Call To 1:153/7715 is ", at, 180000)) << online_->Output();
  EXPECT_EQ(AtIfcico("GONE.BIN"), gone) << peer_->Log() << online_->Output();
  EXPECT_TRUE(AnnouncedAtIfcico("GONE.BIN", 60000)) << peer_->Log();
  StopOnline();
  bool sent = false;
  for (const TPollQueRec& e : Polls()) sent |= e.Addr == StrToAddr(kIfcicoAddr) && (e.Flags & kPollSent) != 0;
  EXPECT_TRUE(sent) << output_;
  for (const char* never : {"Too Many ", "Unreliable Poll", "Dial Attempts Exhausted", "Event Maximum Dial Attempts",
                            "Session Failed"})
    EXPECT_EQ(output_.find(never), std::string::npos) << never << "\n" << output_;
}

// Both lines can call ifcico (each modem dials it for the nodelist phone),
// and the poll of ifcico, whose one file is gone, is any line's: each line
// calls once and waits. Mail queued for ifcico gets a call at the next look
// of either line and reaches ifcico, round after round. Every call leaves the
// missing file and none counts, not even as a dial attempt: the lines make
// more calls than the event's lowest limits allow dials, and neither reaches
// a limit.
TEST_F(KzonlineHostFiles, WithTwoLinesMailForAWaitingPollGetsACallOnEitherLine) {
  ASSERT_NO_FATAL_FAILURE(LowLimits());
  Db({"--file", "echoes", "add", "FARFILES", "area=1", "net=FIDONET"});
  Db({"--file", "links", "add", kIfcicoAddr, "FARFILES"});
  const std::string gone = sesstest::Pattern(20000, 4);
  Hatch("GONE.BIN", gone);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(fs::remove(AreaDir() + "GONE.BIN"));
  const int ifPort = StartAnswerer(true);
  ASSERT_GT(ifPort, 0);
  const std::vector<std::string> dial = {"--dial", std::string(kIfcicoPhone) + "=" + std::to_string(ifPort)};
  ASSERT_GT(StartModem(modem1_, "modem1", dial), 0);
  ASSERT_GT(StartModem(modem2_, "modem2", dial), 0);
  {
    TQueScanner s(inst_.Sys() + "/", cfg_);
    s.Lookup = nullptr;
    ASSERT_TRUE(s.QueuePoll(0, StrToAddr(kIfcicoAddr), false, true, false, false, false));
  }
  const std::string waits = "Poll of 1:153/7715 waits: what its call left cannot go now (";
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  for (const char* line : {"[1] ", "[2] "})
    ASSERT_TRUE(LineLogged(line, waits, 0, 180000)) << line << "\n" << online_->Output() << peer_->Log();

  // Both lines wait once each waited after the last end of its wait and its
  // last dial: a line whose wait ended calls (once the other has done) and
  // waits again.
  auto lastOf = [](const std::string& out, const std::string& line, const std::string& text) {
    size_t last = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
      const size_t eol = out.find('\n', at);
      if (eol == std::string::npos) break;
      if (out.substr(at, eol - at).find(text) != std::string::npos) last = eol + 1;
    }
    return last;
  };
  auto bothWait = [&](int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const std::string out = online_->Output();
      bool quiet = true;
      for (const char* line : {"[1] ", "[2] "})
        quiet = quiet && lastOf(out, line, waits) >
                             std::max(lastOf(out, line, "Poll of 1:153/7715 calls again: "), lastOf(out, line, "Try #"));
      if (quiet) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      online_->WaitFor("\x01never\x01", 200);
    }
  };
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "MORE" + std::to_string(round) + ".BIN", bytes = sesstest::Pattern(40000, 10 + round);
    const size_t from = online_->Output().size();
    Hatch(name, bytes);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(LineLogged("] ", "Poll of 1:153/7715 calls again: other mail is queued for it", from, 60000))
        << online_->Output();
    ASSERT_TRUE(bothWait(180000)) << online_->Output() << peer_->Log();
    EXPECT_EQ(AtIfcico(name), bytes) << peer_->Log() << online_->Output();
    // Its TIC: ifcico files it once its session is over, under a name of its
    // own when an earlier TIC had the same (TIC names are used again).
    EXPECT_TRUE(AnnouncedAtIfcico(name, 60000)) << peer_->Log() << online_->Output();
  }
  for (const char* line : {"[1] ", "[2] "})
    EXPECT_TRUE(LineLogged(line, "Cost of Call To 1:153/7715 is ", 0, 0)) << line << "\n" << online_->Output();
  PollUncounted();
  StopOnline();
  for (const char* never : {"Too Many ", "Unreliable Poll", "Dial Attempts Exhausted", "Event Maximum Dial Attempts",
                            "Session Failed"})
    EXPECT_EQ(output_.find(never), std::string::npos) << never << "\n" << output_;
}

// A poll of line 2 waits for a hatched file whose stored copy is gone, with
// the event's limit of failed sessions at two. Crash netmail comes, and the
// call for it is cut by the link as our packet starts; the retry delivers it
// and the poll waits again. That happens twice: each reaches ifcico once,
// and no call counts against the next round, so the poll is never ended by
// failures that were never in a row. Then a third netmail, and the file back:
// both go, the file with its TIC, and the poll ends Sent.
TEST_F(KzonlineHostFiles, CallsCutBetweenDeliveredOnesNeverEndAWaitingPoll) {
  ASSERT_NO_FATAL_FAILURE(SessionErrorLimit(2));
  Db({"--file", "echoes", "add", "FARFILES", "area=1", "net=FIDONET"});
  Db({"--file", "links", "add", kIfcicoAddr, "FARFILES"});
  const std::string gone = sesstest::Pattern(20000, 4);
  Hatch("GONE.BIN", gone);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(fs::remove(AreaDir() + "GONE.BIN"));
  const int ifPort = StartAnswerer(true);
  ASSERT_GT(ifPort, 0);
  Relay relay(ifPort);
  ASSERT_GT(relay.Port(), 0);
  ASSERT_NO_FATAL_FAILURE(ModemsDial(relay.Port()));
  ASSERT_NO_FATAL_FAILURE(QueuePollOfLine2());
  const std::string waits = "Poll of 1:153/7715 waits: what its call left cannot go now (";
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  size_t at = LoggedAt("[2] ", waits, 0, 180000);
  ASSERT_NE(at, std::string::npos) << online_->Output() << peer_->Log();
  // The netmail queue is the line's until it waits for calls again.
  at = LoggedAt("[2] ", "Waiting for call", at, 60000);
  ASSERT_NE(at, std::string::npos) << online_->Output();

  const std::vector<std::string> subjects = {"Cut once, then sent", "Cut twice, then sent", "After the cuts"};
  for (size_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(subjects[round]);
    relay.ArmCutAtFile(false);
    ASSERT_NO_FATAL_FAILURE(CrashNetmail(subjects[round]));
    at = LoggedAt("] ", "Session Failed", at, 180000);
    ASSERT_NE(at, std::string::npos) << online_->Output() << peer_->Log();
    EXPECT_EQ(relay.Cuts(), static_cast<int>(round) + 1);
    at = LoggedAt("[2] ", waits, at, 180000);
    ASSERT_NE(at, std::string::npos) << online_->Output() << peer_->Log();
    EXPECT_EQ(NetmailsAtIfcico(subjects[round]), 1u) << peer_->Log() << online_->Output();
    at = LoggedAt("[2] ", "Waiting for call", at, 60000);
    ASSERT_NE(at, std::string::npos) << online_->Output();
  }
  for (const TPollQueRec& e : Polls()) {
    if (!(e.Addr == StrToAddr(kIfcicoAddr)) || e.Status != kQueLive) continue;
    EXPECT_EQ(e.Flags & kPollMaxDials, 0);
    EXPECT_EQ(e.Cycle64, 0) << "a delivered call ends the round";
    EXPECT_EQ(e.Failures, 2) << "each cut call is a failed session";
  }

  // More crash mail, and the file back: both go in one call, the file with
  // its TIC.
  kztest::WriteFile(AreaDir() + "GONE.BIN", gone);
  ASSERT_NO_FATAL_FAILURE(CrashNetmail(subjects[2]));
  at = LoggedAt("[2] ", "Poll of 1:153/7715 calls again: ", at, 60000);
  ASSERT_NE(at, std::string::npos) << online_->Output();
  ASSERT_TRUE(LineLogged("[2] ", "Cost of Call To 1:153/7715 is ", at, 180000)) << online_->Output();
  EXPECT_EQ(AtIfcico("GONE.BIN"), gone) << peer_->Log() << online_->Output();
  EXPECT_TRUE(AnnouncedAtIfcico("GONE.BIN", 60000)) << peer_->Log();
  StopOnline();
  for (const std::string& subject : subjects) EXPECT_EQ(NetmailsAtIfcico(subject), 1u) << subject;
  PollEndedSentNeverExhausted();
}

// A poll of line 2 with a big file and a hatched file whose stored copy is
// gone at its turn: the file is put back while the big one goes, so the call
// ends with nothing failed and left only that file, which the next call
// takes. That call is cut by the link (event limit: two failed sessions); the
// poll goes on, and the file, its TIC and a crash netmail queued meanwhile
// reach ifcico once.
TEST_F(KzonlineHostFiles, AFileBackDuringTheCallIsLeftAndTheCutCallAfterItEndsNoPoll) {
  ASSERT_NO_FATAL_FAILURE(SessionErrorLimit(2));
  Db({"--file", "echoes", "add", "FARFILES", "area=1", "net=FIDONET"});
  Db({"--file", "links", "add", kIfcicoAddr, "FARFILES"});
  const std::string gone = sesstest::Pattern(20000, 4);
  Hatch("GONE.BIN", gone);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(fs::remove(AreaDir() + "GONE.BIN"));
  constexpr size_t kBig = 16u << 20;
  const std::string bigBytes = sesstest::Pattern(kBig, 8);
  QueueFileForIfcico("BIGSEND.BIN", bigBytes);
  ASSERT_FALSE(HasFailure());
  const int ifPort = StartAnswerer(true);
  ASSERT_GT(ifPort, 0);
  Relay relay(ifPort);
  ASSERT_GT(relay.Port(), 0);
  ASSERT_NO_FATAL_FAILURE(ModemsDial(relay.Port()));
  ASSERT_NO_FATAL_FAILURE(QueuePollOfLine2());
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());

  // The largest file ifcico holds of what it receives.
  auto receiving = [&] {
    uintmax_t most = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(peer_->Inbound(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec)) most = std::max(most, kztest::SizeOrZero(it->path()));
    return most;
  };
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (receiving() <= (1u << 20) && std::chrono::steady_clock::now() < limit)
    online_->WaitFor("\x01never\x01", 10);  // reads what kzonline said meanwhile
  ASSERT_GT(receiving(), 1u << 20) << "the call never sent the big file:\n" << online_->Output() << peer_->Log();
  {
    HeldStill ifcico(Descendants(answerer_));
    ASSERT_LT(receiving(), kBig) << "the call was over before ifcico was held still";
    kztest::WriteFile(AreaDir() + "GONE.BIN", gone);
    relay.ArmCutAtFile(true);
  }
  // The next call is cut as our first file starts; meanwhile (the link held
  // there) a crash netmail is queued.
  ASSERT_TRUE(relay.WaitCutReached(std::chrono::seconds(240))) << online_->Output() << peer_->Log();
  ASSERT_NO_FATAL_FAILURE(CrashNetmail("Queued during the cut call"));
  relay.Release();
  const std::string log2 = kztest::ReadFile(inst_.Path("KZW2.LOG"));
  EXPECT_NE(log2.find("GONE.BIN (0) cps: 0 Missing"), std::string::npos) << "not missing at its turn:\n" << log2;
  EXPECT_EQ(AtIfcico("BIGSEND.BIN"), bigBytes) << peer_->Log();
  EXPECT_EQ(online_->Output().find("Poll of 1:153/7715 waits: "), std::string::npos)
      << "a file back by the call's end goes at the next call:\n" << online_->Output();
  size_t at = LoggedAt("] ", "Session Failed", 0, 180000);
  ASSERT_NE(at, std::string::npos) << online_->Output();
  ASSERT_TRUE(LineLogged("] ", "Cost of Call To 1:153/7715 is ", at, 180000)) << online_->Output() << peer_->Log();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (NetmailsAtIfcico("Queued during the cut call") == 0 && std::chrono::steady_clock::now() < end)
    online_->WaitFor("\x01never\x01", 200);
  EXPECT_EQ(NetmailsAtIfcico("Queued during the cut call"), 1u) << peer_->Log() << online_->Output();
  // The netmail goes first: the same call may still be sending the file.
  const auto fileEnd = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (AtIfcico("GONE.BIN") != gone && std::chrono::steady_clock::now() < fileEnd)
    online_->WaitFor("\x01never\x01", 200);
  EXPECT_EQ(AtIfcico("GONE.BIN"), gone) << peer_->Log() << online_->Output();
  EXPECT_TRUE(AnnouncedAtIfcico("GONE.BIN", 60000)) << peer_->Log();
  StopOnline();
  EXPECT_EQ(relay.Cuts(), 1);
  EXPECT_EQ(CopiesAtIfcico(gone), 1u);
  EXPECT_EQ(CopiesAtIfcico(bigBytes), 1u);
  PollEndedSentNeverExhausted();
}

// A crash netmail with a file attached whose file is gone when its call is
// made: the call keeps the netmail back and says so, and the poll is not Sent
// but waits for the file, the netmail still queued. The file put back, with
// no scan of the netmail: the poll calls within its interval, and the
// netmail and its file reach ifcico once.
TEST_F(KzonlineHostFiles, ANetmailWhoseAttachIsMissingGoesOnceTheFileIsBack) {
  const std::string lost = sesstest::Pattern(400000, 9);
  const std::string path = NetmailWithLostAttach(lost);
  ASSERT_FALSE(HasFailure());
  const int ifPort = StartAnswerer(true);
  ASSERT_GT(ifPort, 0);
  ASSERT_NO_FATAL_FAILURE(ModemsDial(ifPort));
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  size_t at = LoggedAt("[2] ", "Poll of 1:153/7715 waits: what its call left cannot go now (" + path + " missing)",
                       0, 180000);
  ASSERT_NE(at, std::string::npos) << online_->Output() << peer_->Log();
  EXPECT_TRUE(LineLogged("[2] ", "! Attach missing: " + path, 0, 0)) << online_->Output();
  EXPECT_TRUE(LineLogged("[2] ", "kept in the queue: its attached file cannot be sent", 0, 0)) << online_->Output();
  int live = 0;
  for (const TPollQueRec& e : Polls()) {
    if (!(e.Addr == StrToAddr(kIfcicoAddr)) || e.Status != kQueLive) continue;
    ++live;
    EXPECT_EQ(e.Flags & (kPollSent | kPollMaxDials | kPollLocked), 0);
    EXPECT_EQ(e.Cycle64 + e.Failures, 0);
  }
  EXPECT_EQ(live, 1) << "the poll of the kept netmail ended";
  EXPECT_EQ(CopiesAtIfcico(lost), 0u);

  kztest::WriteFile(path, lost);
  at = LoggedAt("[2] ", "Poll of 1:153/7715 calls again: " + path + " is back", at, 60000);
  ASSERT_NE(at, std::string::npos) << online_->Output();
  ASSERT_TRUE(LineLogged("[2] ", "Cost of Call To 1:153/7715 is ", at, 180000)) << online_->Output() << peer_->Log();
  EXPECT_TRUE(LineLogged("[2] ", "Waiting for call", at, 60000)) << online_->Output();
  StopOnline();
  EXPECT_EQ(CopiesAtIfcico(lost), 1u) << peer_->Log() << output_;
  EXPECT_EQ(NetmailsAtIfcico("LOST.BIN"), 1u) << peer_->Log() << output_;
  PollEndedSentNeverExhausted();
}

// ifcico requests a file of the host's file area 1, which our file request
// table offers: it is read from the host and sent, whole.
TEST_F(KzonlineHostFiles, AFileRequestedFromAHostFileAreaIsSent) {
  const std::string notes = sesstest::Pattern(150000, 5);
  kztest::WriteFile(AreaDir() + "NOTES.ZIP", notes);
  inst_.Connect();
  TFullFileRecord full{};
  full.File.Area = 1;
  std::snprintf(full.File.FileName, sizeof full.File.FileName, "%s", "NOTES.ZIP");
  full.File.Size = static_cast<int32_t>(notes.size());
  ASSERT_EQ(AddFileRec(&full), 1) << std::hex << plat::GetLastError();
  TFreqDirRec r{};
  r.FileArea = 1;
  ASSERT_NO_FATAL_FAILURE(IfcicoRequests(r, "notes.zip"));

  const int port = StartModem(modem1_, "modem1");
  ASSERT_GT(port, 0);
  ASSERT_GT(StartModem(modem2_, "modem2"), 0);
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  const std::string log = IfcicoCallsWell(port);
  const std::string got = ifcicotest::FindNoCase(peer_->Inbound(), "NOTES.ZIP");
  ASSERT_FALSE(got.empty()) << peer_->Log() << log;
  EXPECT_EQ(kztest::ReadFile(got), notes);
  EXPECT_NE(log.find("File Sent: qo:\\file\\area(1)\\NOTES.ZIP (150000)"), std::string::npos) << log;
  StopOnline();
}


// The same kept netmail when ifcico calls us first: the answered call keeps
// the netmail back and says so, and it ends neither the poll of line 2 nor
// anything else queued for ifcico. Line 2's call then leaves the same file
// and its poll waits for it; the file put back, with no scan of the netmail,
// the netmail and its file reach ifcico once.
TEST_F(KzonlineHostFiles, AnAnsweredCallThatKeepsANetmailForItsMissingAttachEndsNoPoll) {
  const std::string lost = sesstest::Pattern(400000, 11);
  const std::string path = NetmailWithLostAttach(lost);
  ASSERT_FALSE(HasFailure());
  const int ifPort = StartAnswerer(true);
  ASSERT_GT(ifPort, 0);
  const std::vector<std::string> dial = {"--dial", std::string(kIfcicoPhone) + "=" + std::to_string(ifPort)};
  const int port = StartModem(modem1_, "modem1");
  ASSERT_GT(port, 0);
  ASSERT_GT(StartModem(modem2_, "modem2", dial), 0);

  // Line 1 alone first, so that ifcico's call comes before any of ours.
  std::map<std::string, std::string> env = inst_.Env();
  env["XDG_RUNTIME_DIR"] = RuntimeDir();
  online_ = std::make_unique<hosttest::Child>(kzonlineinst::OnlineArgv(inst_, {"--headless", "/START", "1"}), env);
  ASSERT_TRUE(online_->Started());
  ASSERT_TRUE(LineLogged("[1] ", "Waiting for call", 0, 90000)) << online_->Output();
  const std::string log = IfcicoCallsWell(port);
  EXPECT_NE(log.find("! Attach missing: " + path), std::string::npos) << log;
  EXPECT_NE(log.find("kept in the queue: its attached file cannot be sent"), std::string::npos) << log;
  EXPECT_NE(log.find("Normal Session Termination"), std::string::npos) << log;
  int live = 0;
  for (const TPollQueRec& e : Polls()) {
    if (!(e.Addr == StrToAddr(kIfcicoAddr)) || e.Status != kQueLive) continue;
    ++live;
    EXPECT_EQ(e.Flags & (kPollSent | kPollMaxDials | kPollLocked), 0);
  }
  EXPECT_EQ(live, 1) << "the answered call ended the poll of the kept netmail\n" << log;
  EXPECT_EQ(CopiesAtIfcico(lost), 0u);
  StopOnline();

  StartOnline();
  ASSERT_FALSE(HasFatalFailure());
  size_t at = LoggedAt("[2] ", "Poll of 1:153/7715 waits: what its call left cannot go now (" + path + " missing)",
                       0, 180000);
  ASSERT_NE(at, std::string::npos) << online_->Output() << peer_->Log();
  EXPECT_EQ(CopiesAtIfcico(lost), 0u);
  kztest::WriteFile(path, lost);
  at = LoggedAt("[2] ", "Poll of 1:153/7715 calls again: " + path + " is back", at, 60000);
  ASSERT_NE(at, std::string::npos) << online_->Output();
  ASSERT_TRUE(LineLogged("[2] ", "Cost of Call To 1:153/7715 is ", at, 180000)) << online_->Output() << peer_->Log();
  EXPECT_TRUE(LineLogged("[2] ", "Waiting for call", at, 60000)) << online_->Output();
  StopOnline();
  EXPECT_EQ(CopiesAtIfcico(lost), 1u) << peer_->Log() << output_;
  EXPECT_EQ(NetmailsAtIfcico("LOST.BIN"), 1u) << peer_->Log() << output_;
  PollEndedSentNeverExhausted();
}


}  // namespace
