// Nothing doubled between us and Debian's ifcico when a session dies: our side
// killed after ifcico confirmed our netmail packet, in the middle of the file
// it attaches, sends neither again in the next session but the file; and a
// packet ifcico offers again after we confirmed it is tossed once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
