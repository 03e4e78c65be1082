// Nothing doubled between us and Debian's ifcico when a session dies: our side
// killed after ifcico confirmed our netmail packet, in the middle of the file
// it attaches, sends neither again in the next session but the file; and a
// packet ifcico offers again after we confirmed it is tossed once. ifcico's
// mail for us arrives in a call in which nothing of ours can go.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/datelib.h"
#include "ifcicopeer.h"
#include "ifcicosessions.h"
#include "mailer/sentrec.h"
#include "mailer/sesshand.h"
#include "mailer/sessout.h"

namespace fs = std::filesystem;
using namespace ifcicotest;

namespace {

// Our side dies (SIGKILL) once ifcico holds our netmail packet and a
// megabyte of the file one of the netmails attaches: the packet's
// confirmation is on record. The next session, in the same role, delivers
// the rest: ifcico holds each netmail once and the file once, whole.
TEST_F(IfcicoSessions, OurSideKilledDuringAnAttachSendsEachNetmailOnce) {
  for (const bool weCall : {true, false}) {
    SCOPED_TRACE(weCall ? "we call ifcico" : "ifcico calls us");
    TearDown();
    SetUp();
    IfcicoSettings s;
    ASSERT_NO_FATAL_FAILURE(ProtectedPeer(s));
    std::string why;
    const std::string bytes = Pattern(16u << 20, 21);
    const std::string file = QueueAttachAndNetmail(bytes);
    auto start = [&] {
      if (weCall) {
        ASSERT_TRUE(peer_->StartAnswering({"-r0"}, why)) << why;
        StartRunner({"--call", "1:153/7715"});
      } else {
        ASSERT_TRUE(peer_->StartListening(why)) << why;
        StartRunner({"--answer"});
        ASSERT_TRUE(peer_->CallUs(why)) << why;
      }
    };

    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(WaitUntilItHolds(peer_->Inbound(), true)) << RunnerLog() << peer_->Log();
    ::kill(runner_, SIGKILL);
    EXPECT_EQ(WaitRunner(), 128 + SIGKILL);
    peer_->Stop();
    const std::string first = RunnerLog();
    EXPECT_EQ(LiveNetmail(), 2u) << "nothing marked by the killed run";
    std::vector<TSentItem> confirmed;
    bool damaged = false;
    ASSERT_TRUE(ReadSentRecord(SessionSentRecordPath(Config().WorkPath.str() + "NODE1/", 1), confirmed, damaged, why))
        << why;
    EXPECT_EQ(confirmed.size(), 1u) << first;
    if (!confirmed.empty()) {
      EXPECT_EQ(confirmed[0].key.front(), '#');
      EXPECT_EQ(StrUpCase(fs::path(confirmed[0].key).extension().string()), ".PKT");
    }

    // The next session, whole.
    if (weCall) {
      peer_ = std::make_unique<IfcicoPeer>(dir_ + "/peer");
      ASSERT_TRUE(peer_->Configure(s, why)) << why;
      ASSERT_NO_FATAL_FAILURE(start());
      EXPECT_EQ(WaitRunner(), 0) << RunnerLog() << peer_->Log();
      peer_->Stop();
    } else {
      ASSERT_NO_FATAL_FAILURE(IfcicoCallsAgain(s));
    }
    const std::string second = RunnerLog(), theirs = peer_->Log();
    EXPECT_NE(second.find("! Confirmed by the remote before the line stopped: #"), std::string::npos) << second;
    EXPECT_NE(second.find("File Sent: " + file + " (" + std::to_string(bytes.size()) + ")"), std::string::npos)
        << second;
    size_t attachNote = 0, plain = 0, copies = 0;
    for (const auto& e : fs::recursive_directory_iterator(peer_->Inbound())) {
      if (!e.is_regular_file()) continue;
      const std::string held = ReadAll(e.path().string());
      copies += held == bytes;
      attachNote += CountOf(held, "Netmail from Tarnhaven: " + file);
      plain += CountOf(held, "Netmail from Tarnhaven: Plain netmail beside the attach");
    }
    EXPECT_EQ(attachNote, 1u) << theirs << first << second;
    EXPECT_EQ(plain, 1u) << theirs << first << second;
    EXPECT_EQ(copies, 1u) << theirs;
    EXPECT_EQ(LiveNetmail(), 0u) << second;
    EXPECT_EQ(LiveFiles(), 0u) << second;
  }
}

// A file of a TIC entry reaches ifcico whole, and the session ends before
// its TIC goes: our side killed once the file's confirmation is on record;
// ifcico's line cut there, our side then killed once its after-send pass has
// removed that record; or the line cut alone. The next session sends only
// the TIC: ifcico holds one copy of the file and one of its TIC, and the
// entry ends Sent.
TEST_F(IfcicoSessions, AFileConfirmedBeforeItsTicIsNotSentAgain) {
  const struct {
    const char* what;
    bool cut;            // ifcico's line drops once the file is confirmed
    const char* killAt;  // the step our side dies at (nullptr: none)
    bool onRecord;       // the file is on the record the next run finds
  } rounds[] = {
      {"killed with the file on record", false, "confirmed:1", true},
      // (finished:1 ends the release of what an earlier session left.)
      {"line cut, killed once the record is gone", true, "finished:2", false},
      {"line cut", true, nullptr, false},
  };
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.what);
    TearDown();
    SetUp();
    IfcicoSettings s;
    ASSERT_NO_FATAL_FAILURE(ProtectedPeer(s));
    std::string why;
    const std::string dir = root_ + "/HATCHED/";
    std::filesystem::create_directories(dir);
    const std::string file = dir + "HOST.BIN", tic = dir + "KZ000001.TIC";
    const std::string bytes = Pattern(3u << 20, 41);
    const std::string ticBytes = "Area FARFILES\r\nFile HOST.BIN\r\nDesc Hatched HOST.BIN\r\n";
    WriteAll(file, bytes);
    WriteAll(tic, ticBytes);
    TFatQueRec r{};
    r.Dest = StrToAddr("1:153/7715");
    r.Files.assign(tic + " " + file);
    r.AppTag.assign("TIC");
    r.EntryDate = NowDosStamp();
    r.Mark = kQueMark;
    ASSERT_TRUE(AddFatQueEntry(r, nullptr));
    auto entry = [&] {
      const std::vector<TFatQueRec> fat = Entries<TFatQueRec>(kFatQueueFile);
      EXPECT_EQ(fat.size(), 1u);
      return fat.empty() ? TFatQueRec{} : fat[0];
    };
    auto copiesAtIfcico = [&](const std::string& want) {
      size_t n = 0;
      for (const auto& e : fs::recursive_directory_iterator(peer_->Inbound()))
        n += e.is_regular_file() && ReadAll(e.path().string()) == want;
      return n;
    };
    const std::string record = SessionSentRecordPath(Config().WorkPath.str() + "NODE1/", 1);

    std::vector<std::string> args = {"--answer"};
    if (round.cut) args.insert(args.end(), {"--pause-at", "confirmed:1"});
    if (round.killAt != nullptr) args.insert(args.end(), {"--kill-at", round.killAt});
    ASSERT_TRUE(peer_->StartListening(why)) << why;
    StartRunner(args);
    ASSERT_TRUE(peer_->CallUs(why)) << why;
    if (round.cut) {
      // Stopped once the file's confirmation is on record; ifcico's line
      // drops meanwhile, and our side goes on to find it gone.
      for (int i = 0; i < 24000 && RunnerLog().find("paused at confirmed 1") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_NE(RunnerLog().find("paused at confirmed 1"), std::string::npos) << RunnerLog() << peer_->Log();
      peer_->KillLine(std::chrono::seconds(60));
      ::kill(runner_, SIGCONT);
    }
    const int status = WaitRunner();
    if (round.killAt != nullptr) {
      EXPECT_EQ(status, 128 + SIGKILL) << RunnerLog();
    }
    peer_->Stop();
    const std::string first = RunnerLog();
    std::vector<TSentItem> confirmed;
    bool damaged = false;
    ASSERT_TRUE(ReadSentRecord(record, confirmed, damaged, why)) << why;
    if (round.onRecord) {
      ASSERT_EQ(confirmed.size(), 1u) << first;
      EXPECT_EQ(confirmed[0].key, file);
      EXPECT_EQ(entry().Flags & kMailLocked, kMailLocked) << "settled by the killed run";
    } else {
      EXPECT_TRUE(confirmed.empty()) << first;
      // Settled by the session: only the TIC is left.
      const TFatQueRec left = entry();
      EXPECT_EQ(left.Status, kQueLive) << first;
      EXPECT_EQ(left.Flags & (kMailLocked | kMailSent), 0u);
      EXPECT_EQ(left.Files.str(), tic) << first;
      EXPECT_NE(first.find("partly sent; still to go: " + tic), std::string::npos) << first;
    }
    EXPECT_EQ(copiesAtIfcico(bytes), 1u) << first << peer_->Log();
    EXPECT_EQ(copiesAtIfcico(ticBytes), 0u) << "the TIC went before the session ended:\n" << first;

    ASSERT_NO_FATAL_FAILURE(IfcicoCallsAgain(s));
    const std::string second = RunnerLog();
    if (round.onRecord) {
      EXPECT_NE(second.find("! Confirmed by the remote before the line stopped: " + file), std::string::npos)
          << second;
    }
    EXPECT_EQ(second.find("File Sent: " + file), std::string::npos) << "sent again:\n" << second;
    EXPECT_NE(second.find("File Sent: " + tic), std::string::npos) << second;
    EXPECT_EQ(copiesAtIfcico(bytes), 1u) << second << peer_->Log();
    EXPECT_EQ(copiesAtIfcico(ticBytes), 1u) << second << peer_->Log();
    const TFatQueRec done = entry();
    EXPECT_EQ(done.Status, kQueDeleted) << second;
    EXPECT_EQ(done.Flags & (kMailLocked | kMailSent), kMailSent);
    EXPECT_FALSE(fs::exists(tic)) << "a TIC that went is deleted";
    EXPECT_EQ(ReadAll(file), bytes) << "the file of the area is kept";
  }
}

// ifcico offers a netmail packet in two sessions (its record of the first
// send lost, as a kill between our confirmation and its own bookkeeping
// leaves it): by ZModem after EMSI and by TeLink in FTS-0001, the second copy
// is known and not kept, and the host holds the netmail once.
TEST_F(IfcicoSessions, APacketIfcicoSendsAgainIsTossedOnce) {
  for (const Handshake hs : {Handshake::Emsi, Handshake::Fts1}) {
    SCOPED_TRACE(Name(hs));
    IfcicoSettings s;
    ASSERT_NO_FATAL_FAILURE(AfreshProtectedWithHost(s, hs));
    const std::string pkt = peer_->Public() + "/0badc0de.pkt";
    ASSERT_NO_FATAL_FAILURE(IfcicoPacketFile("Offered twice by ifcico", pkt));
    const std::string bytes = ReadAll(pkt);
    const struct timeval when[2] = {{1790000000, 0}, {1790000000, 0}};
    std::string logs;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      // The same packet each time: name, bytes and time; ifcico deletes it once sent.
      WriteAll(pkt, bytes);
      ASSERT_EQ(::utimes(pkt.c_str(), when), 0);
      ASSERT_NO_FATAL_FAILURE(IfcicoCallsWithFile(pkt));
      peer_->Stop();
      EXPECT_FALSE(fs::exists(pkt)) << "ifcico counts it sent:\n" << peer_->Log();
      logs += RunnerLog();
    }
    EXPECT_NE(logs.find("! Received before from 1:153/7715, not kept again: 0BADC0DE.PKT"), std::string::npos)
        << logs;
    const std::vector<std::string> subjects = HostNetmailSubjects();
    EXPECT_EQ(std::count(subjects.begin(), subjects.end(), "Offered twice by ifcico"), 1) << logs;
  }
}

// Nothing of ours can go: our one outbound item is a file whose copy is gone,
// with the TIC that announces it held back behind it; or nothing at all is
// queued (a poll). ifcico's file for us arrives whole in the same call, with
// EMSI and YooHoo, whichever side calls: the next call is not needed for it.
// The missing file's entry stays, untouched, and its TIC never reaches ifcico.
TEST_F(IfcicoSessions, TheRemotesFileArrivesWhenNothingOfOursCanGo) {
  const struct {
    bool weCall;
    Handshake hs;
    bool missing;  // our one entry names a file that is gone (else none queued)
  } cases[] = {
      {true, Handshake::Emsi, true},    {true, Handshake::YooHoo, true},  {false, Handshake::Emsi, true},
      {false, Handshake::YooHoo, true}, {true, Handshake::Emsi, false},   {true, Handshake::YooHoo, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.weCall ? "we call, " : "ifcico calls, ") + Name(c.hs) +
                 (c.missing ? ", our file missing" : ", nothing queued"));
    TearDown();
    SetUp();
    IfcicoSettings s;
    s.Options += Options(c.hs);
    ASSERT_NO_FATAL_FAILURE(ProtectedPeer(s));
    const std::string dir = root_ + "/HATCHED/";
    fs::create_directories(dir);
    const std::string gone = dir + "GONE.BIN", tic = dir + "KZ000002.TIC";
    const std::string ticBytes = "Area FARFILES\r\nFile GONE.BIN\r\nDesc Hatched GONE.BIN\r\n";
    if (c.missing) {
      WriteAll(tic, ticBytes);
      TFatQueRec r{};
      r.Dest = StrToAddr("1:153/7715");
      r.Files.assign(tic + " " + gone);
      r.AppTag.assign("TIC");
      r.EntryDate = NowDosStamp();
      r.Mark = kQueMark;
      ASSERT_TRUE(AddFatQueEntry(r, nullptr));
    }
    // ifcico's file for us, deleted from its outbound once it counts it sent.
    const std::string theirs = peer_->Public() + "/bigfile.bin", bytes = Pattern(1500000, 23);
    WriteAll(theirs, bytes);
    fs::create_directories(peer_->Outbound() + ".002");
    WriteAll(peer_->Outbound() + ".002/011815b3." + (c.weCall ? "hlo" : "flo"), "^" + theirs + "\n");
    std::string why;
    if (c.weCall) {
      ASSERT_TRUE(peer_->StartAnswering({"-r0"}, why)) << why;
      StartRunner({"--call", "1:153/7715"});
      EXPECT_EQ(WaitRunner(), 0) << RunnerLog() << peer_->Log();
    } else {
      ASSERT_TRUE(peer_->StartListening(why)) << why;
      StartRunner({"--answer"});
      ASSERT_TRUE(peer_->CallUs(why)) << why;
      EXPECT_EQ(peer_->WaitIfcico(std::chrono::seconds(120)), 0) << peer_->Log() << RunnerLog();
      EXPECT_EQ(WaitRunner(), 0) << RunnerLog();
    }
    peer_->Stop();
    const std::string ours = RunnerLog(), log = peer_->Log();
    EXPECT_TRUE(HoldsBytes(FindNoCase(root_ + "/INBOUND", "bigfile.bin"), bytes)) << ours << log;
    EXPECT_FALSE(fs::exists(theirs)) << "ifcico counts it sent:\n" << log;
    EXPECT_EQ(ours.find("Nothing Received"), std::string::npos) << ours;
    EXPECT_EQ(log.find("unable to initiate"), std::string::npos) << log;
    if (c.missing) {
      EXPECT_TRUE(FindNoCase(peer_->Inbound(), "KZ000002.TIC").empty()) << log;
      const std::vector<TFatQueRec> fat = Entries<TFatQueRec>(kFatQueueFile);
      ASSERT_EQ(fat.size(), 1u);
      EXPECT_EQ(fat[0].Status, kQueLive);
      EXPECT_EQ(fat[0].Flags & (kMailLocked | kMailSent), 0u);
      EXPECT_EQ(ReadAll(tic), ticBytes);
    }
  }
}

}  // namespace
