// Storing a composed message into a host server in this process, through the
// client library and libholdsvc.so, as the reader will.
#include <sys/stat.h>

#include "common/qofileio.h"
#include "libs/holdsvc/holdsvc.h"
#include "platform/clock.h"
#include "tools/addnewmsg.h"
#include "tools/tests/dialogs/harness.h"

namespace {

using namespace dlgtest;

// The control byte 0x01 that opens each control line in a stored text. It is a std::string so that
// expected texts can be joined with plus.
const std::string A = "\x01";

// ctx and rec describe one private netmail from 1:2/3 to point 5 of 2:3/4. A test alters the
// fields it needs, then stores through Store(), and reads what was reported from shown and
// hostErrors.
class StoreMsg : public DialogTest {
 protected:
  // Berlin in July is two hours ahead of UTC, which is where the expected "TZUTC: 0200" comes
  // from. A winter date in SetUp would change that line.
  kztest::TzGuard tz_{"Europe/Berlin"};
  void SetUp() override {
    DialogTest::SetUp();
    plat::SetFakeTime(plat::ParseIsoTime("2026-07-01T10:00:00Z"));
    ctx.Conference = 1;
    ctx.ConfName = "Conference 1";
    ctx.ConfType = 3;
    ctx.ForceIntl = true;
    ctx.UserId = kReader;
    ctx.UserName = kReaderName;
    ctx.MainAddr = TFtnAddr{1, 2, 3, 0};
    rec.FromName = kReaderName;
    rec.ToName = "Al Other";
    rec.Subject = "stored netmail";
    rec.Orig = TFtnAddr{1, 2, 3, 0};
    // The INTL line has no room for the point, so point 5 travels as "TOPT 5". The sender's point
    // is 0, and therefore no FMPT line is expected.
    rec.Dest = TFtnAddr{2, 3, 4, 5};
    rec.Attribute = 6;
    rec.Private = true;
    rec.Text = {"First line", "Second line"};
  }
  void TearDown() override {
    DialogTest::TearDown();
    // Ends the fixed time, so that a later test in this process does not inherit it.
    plat::SetFakeTime(std::nullopt);
  }
  // Both callbacks capture the fixture, so the returned store must not be used after the test's
  // end.
  TAddNewMessage Store(IMsgStoreHost& host, IHeldMailList& hold) {
    return TAddNewMessage(host, hold, [this](const std::string& s) { shown.push_back(s); },
                          [this](const std::string& c, uint32_t e) { hostErrors.push_back({c, e}); }, serials);
  }

  // Conference 1 takes attachments.
  std::string SeedJson(const std::string& dir) override {
    std::string seed = Seed(dir);
    // The search text ends behind the comma, so the new property lands between two others and the
    // JSON stays valid. If the name is not found, the seed is returned unchanged.
    const std::string one = "\"name\": \"Conference 1\", ";
    const size_t at = seed.find(one);
    if (at != std::string::npos) seed.insert(at + one.size(), "\"attachments\": true, ");
    return seed;
  }

  TStoreContext ctx;
  TNewMsgRec rec;
  TMsgIdSerials serials;
  std::vector<std::string> shown;
  std::vector<std::pair<std::string, uint32_t>> hostErrors;
};

// The client library's store: control lines at summer time, the recipient's id,
// and the attachment at its host path.
TEST_F(StoreMsg, NetmailWithAttachmentReachesTheHost) {
  const std::string local = (work / "report.txt");
  hosttest::WriteFile(local, "attached bytes\n");
  rec.Attachment = local;
  TQoMsgStoreHost host(work.path() + "/");
  THoldSvcList hold;
  auto store = Store(host, hold);
  ASSERT_TRUE(store.AddNewMessage(rec, ctx, kStoreNew)) << (hostErrors.empty() ? "" : hostErrors[0].first);
  const TMsgHeader& h = store.Header();
  ASSERT_NE(h.MessageId, 0);
  // The record names the recipient only by text; the id is filled in on the way to the host.
  EXPECT_EQ(h.To.UserId, 4);
  EXPECT_STREQ(h.Attachment, "report.txt");
  const std::string text = HostText(1, h.MessageId);
  // 25 characters: the INTL line is 1 + 16 + 2 for the control byte, text and CR LF, then 6 for
  // the control byte and "FLAGS".
  EXPECT_EQ(text.substr(0, 25), A + "INTL 2:3/4 1:2/3\r\n" + A + "FLAGS");
  EXPECT_NE(text.find(A + "TZUTC: 0200\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find(A + "TOPT 5\r\n"), std::string::npos);
  EXPECT_EQ(text.find("FMPT"), std::string::npos);
  EXPECT_NE(text.find("First line\r\nSecond line"), std::string::npos);

  const std::string back = (work / "back.txt");
  ASSERT_TRUE(HostFileCopy(HostAttachPath(1, uint32_t(h.MessageId)), back)) << std::hex << plat::GetLastError();
  EXPECT_EQ(kztest::ReadFile(back), "attached bytes\n");
  EXPECT_TRUE(shown.empty());
}

class StoreMsgRefused : public StoreMsg {
 protected:
  void SetUp() override {
    // Set before the base SetUp, so that the refusal is already in place when the rest is
    // prepared.
    srv.opt.refuseAddConf = 1;
    StoreMsg::SetUp();
  }
};

TEST_F(StoreMsgRefused, RefusedConferenceAnswersFalse) {
  TQoMsgStoreHost host(work.path() + "/");
  THoldSvcList hold;
  auto store = Store(host, hold);
  EXPECT_FALSE(store.AddNewMessage(rec, ctx, kStoreNew));
  ASSERT_EQ(hostErrors.size(), 1u);
  EXPECT_EQ(hostErrors[0].first, "AddNewMessage.AddMessage");
  EXPECT_EQ(hostErrors[0].second, 0x20000015u);
  // Another conference still takes it.
  ctx.Conference = 2;
  // The same store object is used again: a refusal must not leave it unusable.
  ctx.ConfType = 1;
  EXPECT_TRUE(store.AddNewMessage(rec, ctx, kStoreNew));
}

// The held copy goes through libholdsvc.so: one 884-byte index record and the
// text with its control lines, CR LF.
TEST_F(StoreMsg, HeldNetmailIsInTheHoldDirectory) {
  const std::string holdDir = (work / "Users/JoReader/Hold/");
  std::filesystem::create_directories(holdDir);
  const ShortStr<255> dir(holdDir);
  // The list is set up on an existing directory before anything is held, and freed only after the
  // file name has been asked for.
  ASSERT_EQ(HoldInitList(&dir), kHoldOk);
  TQoMsgStoreHost host(work.path() + "/");
  THoldSvcList hold;
  auto store = Store(host, hold);
  rec.Hold = true;
  ASSERT_TRUE(store.AddNewMessage(rec, ctx, kStoreNew));
  EXPECT_EQ(hold.Count(), 1);
  struct stat st {};
  ASSERT_EQ(::stat((holdDir + "holdmail.idx").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 884);
  ShortStr<255> name;
  ASSERT_EQ(HoldMailFileName(&name, store.LastHeld.MailId), kHoldOk);
  const std::string text = kztest::ReadFile(name.str());
  // 20 characters: 19 for the INTL line with its CR LF, then the control byte of the next line.
  EXPECT_EQ(text.substr(0, 20), A + "INTL 2:3/4 1:2/3\r\n" + A);
  EXPECT_NE(text.find("Second line\r\n"), std::string::npos);
  EXPECT_EQ(HoldFreeList(), kHoldOk);
}

}  // namespace
