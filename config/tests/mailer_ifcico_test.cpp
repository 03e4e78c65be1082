// The own addresses as a real peer sees them: the mailer setup writes
// KZALIAS.DAT and the configuration of a kzinit installation, the event manager
// its schedule, and session_runner calls Debian's ifcico with the line's
// current event. ifcico logs every address we present.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCheckBox>
#include <QLineEdit>

#include <filesystem>
#include <memory>

#include "common/cfglib.h"
#include "config/core/configdoc.h"
#include "config/core/eventsetup.h"
#include "config/fidosetup.h"
#include "config/tests/setupfixture.h"
#include "mailer/tests/ifcicopeer.h"

namespace fs = std::filesystem;
using namespace ifcicotest;

namespace {

// Carries a call from setup to log: SetUp makes the installation, MailerSetup and Schedule write
// what the call reads from disk, and Session places the call and returns ifcico's log. Session may
// be run again after another Schedule without repeating MailerSetup, as the aliases stay on disk.
class MailerAkasWithIfcico : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp here but TearDown still runs, which is why it tests peer_, runner_ and
    // dir_ before using them.
    if (!PeerInstalled()) GTEST_SKIP() << "ifcico or socat missing (scripts/deps.sh installs them)";
    TestApp();
    char d[] = "/tmp/kzakaifcXXXXXX";
    ASSERT_NE(::mkdtemp(d), nullptr);
    dir_ = d;
    root_ = dir_ + "/kz";
    pid_t init = Spawn({std::string(KZ_BIN_DIR) + "/kzinit", root_}, dir_ + "/kzinit.err", dir_ + "/kzinit.out");
    ASSERT_EQ(WaitChild(init, std::chrono::seconds(60)), 0) << ReadAll(dir_ + "/kzinit.err");
    sys_ = root_ + "/SYSTEM/";
    ASSERT_TRUE(SetSystemDir(sys_));
    doc_ = std::make_unique<KZConfigDoc>(ui_, TConfigDocHost{});
    std::string why;
    ASSERT_TRUE(ReadConfigRec(sys_ + "KZCFG.STD", doc_->Config(), &why)) << why;
  }
  void TearDown() override {
    // The peer stops first, so the short wait for the runner does not begin with a live call.
    // After a failure the folder stays, with its logs.
    if (peer_) peer_->Stop();
    if (runner_ > 0) WaitChild(runner_, std::chrono::seconds(5));
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }

  // The mailer setup as the operator fills it in.
  void MailerSetup() {
    TFidoSetupForm form(*doc_);
    form.ePrimaryAddress->setText("2:200/1");
    form.eSystemName->setText("Tarnhaven");
    form.eSysopName->setText("Ada Lovelace");
    form.cbSwitch[FidoSetupModel::swEnableMailer]->setChecked(true);
    form.cbSwitch[FidoSetupModel::swPresentAkas]->setChecked(true);
    form.cbSwitch[FidoSetupModel::swMatchAkas]->setChecked(true);
    {
      // The seam fills the alias dialog and answers it, and holds only for its block, so each
      // click gets its own address.
      kztest::GuiSeams seams("config", "OK", "eAddress=2:201/7;eComment=presented");
      form.NewButtonClick();
    }
    {
      kztest::GuiSeams seams("config", "OK", "eAddress=2:202/9;eComment=kept back");
      form.NewButtonClick();
    }
    // Row 2 is the second alias added, 2:202/9. Its fields are read first and only Present is
    // changed, so the edit keeps the address and comment.
    FidoSetupModel::TAliasFields hidden = FidoSetupModel::AliasFieldsOf(form.Model().Aliases().Row(2)->Data);
    hidden.Present = false;  // "Present in EMSI Session" unchecked
    form.Model().EditAlias(2, hidden);
    ASSERT_TRUE(form.FormCloseQuery());
    std::string why;
    ASSERT_TRUE(WriteConfigFile(sys_ + "KZCFG.STD", doc_->Config(), &why)) << why;
  }
  // The default event, with or without "Do Not Send AKAs", saved by the event manager.
  void Schedule(bool noAkas) {
    EventSetupModel m(sys_, doc_->Config());
    ASSERT_EQ(m.Load(), "");
    // Event 0 is changed in place, so a second Schedule replaces the choice of the first rather
    // than adding an event.
    TEventRec rec = m.PrepareEdit(0);
    EventEditModel e;
    e.Load(rec, {EventEditModel::kPrimaryAlias}, {"1200"});
    // The box is found by its bit, not its place in the list, and is set either way, so
    // Schedule(false) also clears a mark left on.
    for (size_t i = 0; i < EventEditModel::kFlagBoxes.size(); ++i)
      if (EventEditModel::kFlagBoxes[i].Bit == 0x4) e.FlagChecks[i] = noAkas;
    EventEditModel::TRefusal refusal;
    ASSERT_TRUE(e.Store(rec, refusal)) << refusal.Message;
    m.CommitEdit(0, rec, false);
    ASSERT_TRUE(m.Save().Ok);
  }
  // One call of ifcico; its log.
  std::string Session() {
    // A new folder for each call, peer1 then peer2: a shared iflog could still hold 2:201/7 from
    // the first call and fail the check of the second.
    peer_ = std::make_unique<IfcicoPeer>(dir_ + "/peer" + std::to_string(++sessions_));
    IfcicoSettings s;
    s.OurAddress = "2:200/1";
    std::string why;
    EXPECT_TRUE(peer_->Configure(s, why)) << why;
    EXPECT_TRUE(peer_->StartAnswering({"-r0"}, why)) << why;
    // Started only once the peer is answering, since the peer's Link() is the port it calls
    // through.
    runner_ = Spawn({std::string(KZ_BIN_DIR) + "/session_runner", "--root", root_, "--port", peer_->Link(), "--call",
                     "1:153/7715", "--events", "--verbose"},
                    dir_ + "/runner.err", dir_ + "/runner.out");
    EXPECT_GT(runner_, 0);
    const int rc = WaitChild(runner_, std::chrono::seconds(120));
    peer_->Stop();
    const std::string ours = ReadAll(dir_ + "/runner.out") + ReadAll(dir_ + "/runner.err");
    EXPECT_EQ(rc, 0) << ours << peer_->Log();
    EXPECT_NE(ours.find("EMSI Session"), std::string::npos) << ours;
    return ReadAll(peer_->Dir() + "/iflog");
  }
  // Wants the whole address on a remote address line: the blank before it keeps 12:200/1 from
  // passing for 2:200/1, and the digit test after it refuses 2:200/15. An address at the very end
  // of the line counts, and so does a last line without a line break.
  static bool Presented(const std::string& log, const std::string& address) {
    for (size_t at = log.find("remote  address:"); at != std::string::npos; at = log.find("remote  address:", at + 1)) {
      const size_t end = log.find('\n', at);
      const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (line.find(" " + address) != std::string::npos &&
          (line.size() == line.find(" " + address) + address.size() + 1 ||
           !std::isdigit(static_cast<unsigned char>(line[line.find(" " + address) + address.size() + 1]))))
        return true;
    }
    return false;
  }

  std::string dir_, root_, sys_;
  setuptest::NoUi ui_;
  std::unique_ptr<KZConfigDoc> doc_;
  std::unique_ptr<IfcicoPeer> peer_;
  pid_t runner_ = 0;
  int sessions_ = 0;
};

TEST_F(MailerAkasWithIfcico, TheAddressesThePeerSees) {
  MailerSetup();
  Schedule(false);
  const std::string log = Session();
  // These two finds also show that the log holds the addresses in the form looked for, so the
  // missing 2:202/9 means more than an empty log.
  EXPECT_TRUE(Presented(log, "2:200/1")) << log;
  EXPECT_TRUE(Presented(log, "2:201/7")) << log;
  EXPECT_FALSE(Presented(log, "2:202/9")) << log;

  // With "Do Not Send AKAs" on the current event only the main address goes.
  Schedule(true);
  const std::string bare = Session();
  EXPECT_TRUE(Presented(bare, "2:200/1")) << bare;
  EXPECT_FALSE(Presented(bare, "2:201/7")) << bare;
}

}  // namespace
