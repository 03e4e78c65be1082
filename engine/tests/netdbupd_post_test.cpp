// The network update's reports, posted into a host server run in this process
// and read back from it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/isam/filer.h"
#include "common/qoapi.h"
#include "engine/netdbupd.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/tests/hosttest.h"
#include "platform/lasterror.h"
#include "tests/support/kztest.h"

using namespace hosttest;

namespace {

// Runs the network update against a host server in the same process and checks the messages that
// arrive there. The fixture starts the server, points the client at it through environment
// variables and makes the list directories. The test then writes lists and network records, runs
// the update and takes the message numbers from its log, which lead ReadBack to the stored
// messages. The order is fixed: server, lists and records, update, Destroy, then reading.
const std::string kWork = MakeHostTestDir();

constexpr int64_t kT0 = 1767261600;  // 2026-01-01 10:00 UTC

class LoggedUpdate : public TNetworkUpdate {
 public:
  using TNetworkUpdate::TNetworkUpdate;
  void WriteLog(const std::string& text) override { lines.push_back(text); }
  std::string All() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
  // The message numbers the poster reported, in order.
  std::vector<int32_t> Posted() const {
    // A log line "- Message Posted in Conf# 0 Msg# 7" yields 7. The mark contains conference 0, so
    // a post to another conference would not be counted.
    std::vector<int32_t> out;
    const std::string mark = "- Message Posted in Conf# 0 Msg# ";
    for (const auto& l : lines)
      if (l.rfind(mark, 0) == 0) out.push_back(std::stoi(l.substr(mark.size())));
    return out;
  }
  std::vector<std::string> lines;
};

struct Message {
  std::string from, to, subject, text;
};

// Fields not set here stay zero or empty: the network has no NO list and does not ask for vanished
// echoes to be deleted.
TNetworkRec Net(const std::string& name, const std::string& na, uint16_t conference, bool post) {
  TNetworkRec r{};
  r.Name = name;
  r.NaFile = na;
  r.AutoUpdate = 1;
  r.ReportConference = conference;
  r.PostReports = post ? 1 : 0;
  return r;
}

class NetUpdatePost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);
    SetRegistryText("UpdWaitSecs", "1");
    SetRegistryText("SystemPassword", "tarn-secret");
    std::string seed = StandardSeed(s.dir, qopw::HashPassword14(std::string("oldpass")));
    // The text goes in before the seed's last brace and starts with a comma, so it continues the
    // outermost JSON object. Conference 0 must exist because the reporting networks post to it.
    seed.insert(seed.rfind('}'), R"(,
  "conference_groups": [{"number": 0, "name": "Main"}],
  "conferences": [{"number": 0, "name": "Echo Reports", "mail_type": 1, "group": 0}]
)");
    WriteFile(s.dir + "/seed.json", seed);
    ASSERT_EQ(s.Start(), "");
    setenv("BrakkenServer", s.opt.name.c_str(), 1);
    setenv("BrakkenServerIP", "127.0.0.1", 1);
    // The port is asked of the running server, so this has to follow Start.
    setenv("KZ_DISCOVERY_PORT", std::to_string(s.server->DiscoveryPort()).c_str(), 1);
    sys = tmp.path() + "/SYSTEM/";
    nano = tmp.path() + "/NANO/";
    std::filesystem::create_directories(sys);
    std::filesystem::create_directories(nano);
    cfg.NaNoPath = nano;
  }
  // The client drops its context and connection while the server still lives: s is a member and is
  // destroyed after TearDown. Clearing the thread's pointer last keeps a later test from finding
  // the old context.
  void TearDown() override {
    if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
    QosrvDisconnect();
    SetBrakkenThreadContext(nullptr);
  }
  void List(const std::string& name, const std::string& text, int64_t mtime) {
    kztest::WriteFile(nano + name, text);
    // The time is set after the write, which would otherwise leave the current time on the file.
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (nano + name).c_str(), ts, 0), 0);
  }
  void WriteNets(const std::vector<TNetworkRec>& nets) {
    kztest::WriteFile(sys + "KZMNET.DAT", std::string(reinterpret_cast<const char*>(nets.data()),
                                                      nets.size() * sizeof(TNetworkRec)));
  }
  // The checks are EXPECT because an ASSERT cannot return from a function with a result. After a
  // failure the message comes back with empty or partial fields.
  Message ReadBack(int32_t number) {
    Message m;
    EXPECT_TRUE(HostLogin(""));
    // The log gives message numbers, while the header and the text file are found by id, so the
    // number is translated first.
    const int32_t id = GetMsgIdFromNumber(0, number);
    TMsgHeader h;
    std::memset(static_cast<void*>(&h), 0, sizeof h);
    EXPECT_TRUE(GetMessageById(0, id, &h)) << std::hex << plat::GetLastError();
    m.from = h.From.Name;
    m.to = h.To.Name;
    m.subject = std::string(h.Subject, strnlen(h.Subject, sizeof h.Subject));
    std::vector<char> buf(65536);
    uint32_t len = 0;
    EXPECT_TRUE(GetText(HostMessagePath(0, uint32_t(id)).c_str(), buf.data(), uint32_t(buf.size()), &len))
        << std::hex << plat::GetLastError();
    m.text.assign(buf.data(), len);
    HostLogout("");
    return m;
  }

  LocalServer s;
  kztest::TempDir tmp{"netupdpost"};
  std::string sys, nano;
  TKZConfig cfg{};
};

TEST_F(NetUpdatePost, EachNetworkPostsItsOwnListingsInOrder) {
  List("FIDONET.NA", "FIDO_SYSOP Sysops of Fidonet\nOLD_ECHO Going away\n", kT0);
  List("OTHER.NA", "OTHER_CHAT Chat of the other network\n", kT0);
  List("QUIET.NA", "QUIET_ECHO No report conference\n", kT0);
  List("SILENT.NA", "SILENT_ECHO Posting switched off\n", kT0);
  // Two of the four networks may post. QUIETNET has 0xFFFF as its conference, and SILENT has a
  // conference but its posting switch is off.
  WriteNets({Net("FIDONET", "FIDONET", 0, true), Net("OTHERNET", "OTHER", 0, true),
             Net("QUIETNET", "QUIET", 0xFFFF, true), Net("SILENT", "SILENT", 0, false)});
  {
    LoggedUpdate u(cfg, sys);
    ASSERT_TRUE(u.UpdateAll(1, "*", false));
    u.Destroy();
    const auto posted = u.Posted();
    ASSERT_EQ(posted.size(), 2u) << u.All();
    // All() ends each log line with a newline, so the "\n" makes the path match up to the end of
    // its line.
    EXPECT_NE(u.All().find("Posting Update Report " + nano + "FIDONET.ADD\n"), std::string::npos) << u.All();
    EXPECT_NE(u.All().find("Posting Update Report " + nano + "OTHER.ADD\n"), std::string::npos);
    EXPECT_EQ(u.All().find("QUIET.ADD"), std::string::npos);
    EXPECT_EQ(u.All().find("SILENT.ADD"), std::string::npos);
    // The switch stops the post, not the listing: the file is still written.
    EXPECT_TRUE(std::filesystem::exists(nano + "SILENT.ADD"));

    const Message fido = ReadBack(posted[0]);
    EXPECT_EQ(fido.from, TNetworkUpdate::kReportFrom);
    EXPECT_EQ(fido.to, "All");
    EXPECT_EQ(fido.subject, "Mail Network Update Report");
    EXPECT_NE(fido.text.find("New Echos Listing"), std::string::npos) << fido.text;
    EXPECT_NE(fido.text.find("Mail Network: FIDONET"), std::string::npos);
    EXPECT_NE(fido.text.find("FIDO_SYSOP           Sysops of Fidonet"), std::string::npos);
    EXPECT_EQ(fido.text.find("OTHER_CHAT"), std::string::npos);

    const Message other = ReadBack(posted[1]);
    EXPECT_NE(other.text.find("OTHER_CHAT           Chat of the other network"), std::string::npos) << other.text;
    EXPECT_EQ(other.text.find("FIDO_SYSOP"), std::string::npos);
  }

  // One echo comes, one goes: the new-echo listing is posted before the deleted one.
  List("FIDONET.NA", "FIDO_SYSOP Sysops of Fidonet\nNEW_ECHO Just arrived\n", kT0 + 3600);
  // The list is now an hour newer than the stored stamp, so FIDONET is processed again. Naming it
  // leaves the other networks out of this run.
  LoggedUpdate u(cfg, sys);
  ASSERT_TRUE(u.UpdateAll(1, "FIDONET", false));
  u.Destroy();
  const auto posted = u.Posted();
  ASSERT_EQ(posted.size(), 2u) << u.All();
  const Message added = ReadBack(posted[0]), deleted = ReadBack(posted[1]);
  EXPECT_NE(added.text.find("NEW_ECHO             Just arrived"), std::string::npos) << added.text;
  EXPECT_NE(deleted.text.find("Deleted Echos Listing"), std::string::npos) << deleted.text;
  EXPECT_NE(deleted.text.find("OLD_ECHO             Going away"), std::string::npos);
  EXPECT_EQ(deleted.text.find("NEW_ECHO"), std::string::npos);
}

}  // namespace
