// Storing a composed message over a fake host and a fake held-mail list.
#include "tools/addnewmsg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "libs/holdsvc/holdsvc.h"
#include "platform/clock.h"
#include "tests/support/kztest.h"

namespace {

// Kept apart from the keywords because a hex escape swallows the hex digits that follow:
// "\x01FLAGS" would begin with the single character 1F and lose its "F".
const std::string A = "\x01";

// A host in memory. It records accepted messages and upload attempts for the tests to inspect, and
// its public fields make it refuse a conference, fail an upload or describe an echo.
struct FakeHost : IMsgStoreHost {
  struct Added {
    TMsgHeader header;
    std::string text;
  };
  std::vector<Added> added;
  std::map<std::string, TUserNameRec> users;
  // Conferences in which AddMessage fails; a set, so that the main store and the autosave copy can
  // be refused separately.
  std::set<int32_t> refuseConf;
  std::string echoTag;
  TFtnAddr echoAddr{};
  bool hasEcho = false;
  std::vector<std::string> uploads;
  // Zero lets uploads succeed; another value is handed back as the error code.
  uint32_t uploadError = 0;
  // Ids start at 100 and numbers are the id less 90, so the first message has id 100 and number
  // 10. As the two differ, a test can tell which one was used.
  int32_t nextId = 100;

  bool LookupName(const std::string& name, TUserNameRec& rec) override {
    auto it = users.find(name);
    if (it == users.end()) return false;
    rec = it->second;
    return true;
  }
  bool AddMessage(TMsgHeader& header, const std::string& text, uint32_t& error) override {
    // Checked before anything is changed: a refused message uses up no id and leaves the caller's
    // header as it was.
    if (refuseConf.count(header.Conference)) {
      error = 0x20000015;
      return false;
    }
    // Written into the caller's header before the copy is taken, so both the caller and the
    // recorded message have the id and number.
    header.MessageId = nextId++;
    header.MessageNumber = header.MessageId - 90;
    added.push_back({header, text});
    return true;
  }
  bool UploadAttachment(const std::string& local, int32_t conference, int32_t id, uint32_t& error) override {
    // The attempt is recorded even when it is going to fail.
    uploads.push_back(local + " -> " + std::to_string(conference) + "/" + std::to_string(id));
    error = uploadError;
    return uploadError == 0;
  }
  bool EchoOfConference(int32_t, std::string& tag, TFtnAddr& own) override {
    // Without an echo the tag and address are left untouched.
    if (!hasEcho) return false;
    tag = echoTag;
    own = echoAddr;
    return true;
  }
};

// A held-mail list that keeps the last saved record and its lines, and fails with saveResult when
// that is not kHoldOk.
struct FakeHold : IHeldMailList {
  int32_t saveResult = kHoldOk;
  int32_t error = 0;
  std::vector<std::string> savedText;
  HoldMailRecord saved{};
  int32_t count = 0;
  void Prepare(HoldMailRecord& rec) override { rec = HoldMailRecord{}; }
  int32_t SaveMail(HoldMailRecord& rec, const std::vector<std::string>& lines) override {
    if (saveResult != kHoldOk) {
      error = 28;  // no space left
      return saveResult;
    }
    // Set before the record is copied, so the caller's record and the saved one carry the same id.
    rec.MailId = 0x1234;
    saved = rec;
    savedText = lines;
    ++count;
    return kHoldOk;
  }
  int32_t SaveList() override { return kHoldOk; }
  // Reading the error also resets it: a second call in a row answers 0.
  int32_t LastError() override { return std::exchange(error, 0); }
  int32_t Count() override { return count; }
};

// Splits at CR LF and keeps empty lines. There is one more line than there are separators, so text
// that ended in CR LF would give an empty last entry, and the exact comparisons in the tests would
// notice it.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find("\r\n", start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 2;
  }
}

class AddNewMsgTest : public ::testing::Test {
 protected:
  // Fixes the zone the expected values rely on: 12:00 UTC on 1 March is 13:00 in Berlin, hence
  // "13:00:00" in the serial's input and "TZUTC: 0100".
  kztest::TzGuard tz_{"Europe/Berlin"};
  void SetUp() override {
    // The MSGID serial is computed from the time among other things, so the clock must stand still
    // for it to be predictable.
    plat::SetFakeTime(plat::ParseIsoTime("2026-03-01T12:00:00Z"));
    host.users["Jim Smith"] = TUserNameRec{7, "Jim Smith", "Sysop"};
    ctx.Conference = 5;
    ctx.ConfName = "TEST.ECHO";
    ctx.ConfType = 1;
    ctx.UserId = 3;
    ctx.UserName = "John Smith";
    ctx.UserTitle = "Op";
    ctx.MainAddr = TFtnAddr{1, 2, 3, 0};
    rec.FromName = "John Smith";
    rec.ToName = "Jim Smith";
    rec.Subject = "hello";
    rec.Text = {"Body line"};
  }
  void TearDown() override {
    // Gives the real clock back; the fake time is global and would reach into later tests.
    plat::SetFakeTime(std::nullopt);
  }
  // Builds the object under test on the fixture's fakes. Its two callbacks collect into shown and
  // hostErrors through the captured this, so the object must not outlive the fixture.
  TAddNewMessage Store() {
    return TAddNewMessage(host, hold, [this](const std::string& m) { shown.push_back(m); },
                          [this](const std::string& c, uint32_t e) { hostErrors.push_back({c, e}); }, serials);
  }
  // Turns the echo defaults of SetUp into a netmail. It overwrites several fields of ctx and rec,
  // so a test has to make its own changes after this call.
  void MakeNetmail() {
    ctx.Conference = 1;
    ctx.ConfName = "NETMAIL";
    ctx.ConfType = 3;
    ctx.ForceIntl = true;
    rec.Orig = TFtnAddr{1, 2, 3, 0};
    rec.Dest = TFtnAddr{2, 3, 4, 5};
    rec.Attribute = 2 | 4;  // Immediate, Direct
    rec.Private = true;
  }

  FakeHost host;
  FakeHold hold;
  TMsgIdSerials serials;
  TStoreContext ctx;
  TNewMsgRec rec;
  std::vector<std::string> shown;
  std::vector<std::pair<std::string, uint32_t>> hostErrors;
};

TEST_F(AddNewMsgTest, NetmailGetsItsControlLinesAndHeader) {
  MakeNetmail();
  rec.Subject = "Netmail control lines";
  auto store = Store();
  ASSERT_TRUE(store.AddNewMessage(rec, ctx, kStoreNew));
  ASSERT_EQ(host.added.size(), 1u);
  const auto& h = host.added[0].header;
  // Serial: Python's zlib.crc32(b"JOHN SMITHJIM SMITHNETMAIL CONTROL LINES01 MAR 26  13:00:00") ^ 0xFFFFFFFF.
  const std::vector<std::string> want = {A + "INTL 2:3/4 1:2/3", A + "FLAGS DIR IMMED", A + "MSGID: 1:2/3 05C5AA70",
                                         A + "TOPT 5",           A + "TZUTC: 0100",     "Body line"};
  EXPECT_EQ(Lines(host.added[0].text), want);
  EXPECT_EQ(h.Conference, 1);
  EXPECT_EQ(h.FtnOrig.Zone, 1);
  EXPECT_EQ(h.FtnOrig.Node, 3);
  EXPECT_EQ(h.FtnDest.Zone, 2);
  EXPECT_EQ(h.FtnDest.Point, 5);
  EXPECT_EQ(h.FidoFlags, 6);
  // True is stored as -1 in this field, not as 1.
  EXPECT_EQ(h.Private, -1);
  EXPECT_EQ(h.ReceiptRequested, 0);
  EXPECT_EQ(h.From.UserId, 3);
  EXPECT_STREQ(h.From.Title, "Op");
  // The recipient's id and title come from the host's user list, looked up by name; the sender's
  // come from the context.
  EXPECT_EQ(h.To.UserId, 7);
  EXPECT_STREQ(h.To.Title, "Sysop");
  EXPECT_EQ(h.Reference, 0);
  EXPECT_EQ(h.MessageTime, 0u);  // the host stamps it
  // The count is kept in the caller's record, where later stores of the same message find it.
  EXPECT_EQ(rec.StoreCount, 1);
}

TEST_F(AddNewMsgTest, ControlLinesDependOnConferenceAndSwitches) {
  struct Case {
    const char* what;
    int type;
    bool forceIntl;
    int attribute;
    TFtnAddr orig;
    std::vector<std::string> prefixes;  // the control lines' keywords in order
  };
  // The prefixes give the order as well as the presence of the lines. The point 7 in the first
  // case brings the FMPT line, which the cases with point 0 lack; attribute 1024 yields no flag
  // word and therefore no FLAGS line at all.
  const Case cases[] = {
      {"netmail without INTL switch, KFS only", 3, false, 32, {1, 2, 3, 7}, {"FLAGS KFS", "MSGID:", "TOPT", "FMPT", "TZUTC:"}},
      {"netmail without flag words", 3, true, 1024, {1, 2, 3, 0}, {"INTL", "MSGID:", "TOPT", "TZUTC:"}},
      {"echo ignores the INTL switch", 1, true, 6, {1, 2, 3, 0}, {"MSGID:", "TZUTC:"}},
      {"Internet conference has none", 4, true, 6, {1, 2, 3, 0}, {}},
      {"Internet conference type 7", 7, true, 6, {1, 2, 3, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied so that added[0] below is this case's message.
    host.added.clear();
    // Sets all the netmail fields again before the case changes some of them, so nothing carries
    // over from the case before.
    MakeNetmail();
    ctx.ConfType = c.type;
    ctx.ForceIntl = c.forceIntl;
    rec.Attribute = c.attribute;
    rec.Orig = c.orig;
    auto store = Store();
    ASSERT_TRUE(store.AddNewMessage(rec, ctx, kStoreNew));
    std::vector<std::string> got;
    for (const std::string& line : Lines(host.added[0].text))
      if (!line.empty() && line[0] == '\x01') {
        // The character at 0 is the control character. In "MSGID: 1:2/3 ..." the blank is at 7, so
        // 6 characters from 1 give "MSGID:".
        const std::string keyword = line.substr(1, line.find(' ') - 1);
        // The FLAGS line is kept whole to check its words too; for the others the keyword is
        // enough, as their values are checked elsewhere.
        got.push_back(keyword == "FLAGS" ? line.substr(1) : keyword);
      }
    EXPECT_EQ(got, c.prefixes);
  }
}

TEST_F(AddNewMsgTest, EchoReplyTakesTheEchoAkaAndReplyLine) {
  host.hasEcho = true;
  host.echoTag = "TEST.ECHO";
  // Differs from the main address 1:2/3, so the MSGID line shows which of the two was taken.
  host.echoAddr = TFtnAddr{2, 200, 1, 0};
  ctx.Signature = "Regards, #FN#";
  ctx.TagLine = "Tag for #TN#";
  rec.SourceConf = 5;
  rec.SourceId = 42;
  rec.SourceMsgId = A + "MSGID: 2:200/2.0 1a2b3c4d";
  rec.SourceFrom = "Jane Doe";
  auto store = Store();
  ASSERT_TRUE(store.AddNewMessage(rec, ctx, kStoreReply));
  const auto lines = Lines(host.added[0].text);
  // Three control lines, the body line, then signature and tag line, each with an empty line
  // before it.
  ASSERT_EQ(lines.size(), 8u);
  // The echo tag is part of the serial: zlib.crc32(b"JOHN SMITHJIM SMITHHELLO01 MAR 26  13:00:00TEST.ECHO") ^ 0xFFFFFFFF.
  EXPECT_EQ(lines[0], A + "MSGID: 2:200/1 2E587B19");
  EXPECT_EQ(lines[1], A + "REPLY: 2:200/2.0 1a2b3c4d");
  EXPECT_EQ(lines[2], A + "TZUTC: 0100");
  const std::vector<std::string> tail(lines.begin() + 3, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Body line", "", "Regards, John Smith", "", "... Tag for Jim Smith"}));
  // The reply is stored in the conference of its source, 5, so it refers to the source's id.
  EXPECT_EQ(host.added[0].header.Reference, 42);
  EXPECT_EQ(host.added[0].header.FtnDest.Net, 200);

  // The same reply stored in another conference answers nothing there.
  ctx.Conference = 6;
  ASSERT_TRUE(store.AddNewMessage(rec, ctx, kStoreReply));
  EXPECT_EQ(host.added[1].header.Reference, 0);
}

TEST_F(AddNewMsgTest, EchoWithoutAkaOrDatabaseUsesTheMainAddress) {
  // Two ways to have no echo address: the host does not know the echo, or it does but gives an
  // address of zeros. Both fall back to the main address.
  for (bool hasEcho : {false, true}) {
    host.added.clear();
    host.hasEcho = hasEcho;
    host.echoAddr = TFtnAddr{};
    auto store = Store();
    ASSERT_TRUE(store.AddNewMessage(rec, ctx, kStoreNew));
    // The first 14 characters are the control character, "MSGID:", a blank, the address and the
    // blank after it. That last blank rules out a longer address such as one with a point; the
    // serial is left out.
    EXPECT_EQ(Lines(host.added[0].text)[0].substr(0, 14), A + "MSGID: 1:2/3 ");
  }
}

TEST_F(AddNewMsgTest, EditKeepsReplyLineAndReplyToWithoutSignature) {
  ctx.Signature = "sig";
  ctx.TagLine = "tag";
  rec.SourceConf = 5;
  rec.SourceId = 42;
  rec.SourceReplyTo = 17;
  rec.SourceMsgId = A + "MSGID: 2:200/2.0 11111111";
  rec.SourceReply = A + "REPLY: 2:200/9 22222222";
  auto store = Store();
  ASSERT_TRUE(store.AddNewMessage(rec, ctx, kStoreEdit));
  const auto lines = Lines(host.added[0].text);
  // An edited message keeps the reply line it had. A line built from SourceMsgId, as for a reply,
  // would show 11111111 instead of 22222222.
  EXPECT_EQ(lines[1], rec.SourceReply);
  EXPECT_EQ(lines.back(), "Body line");
  // Likewise the reference is the one the edited message had, 17, and not that message's own id,
  // 42.
  EXPECT_EQ(host.added[0].header.Reference, 17);
}

TEST_F(AddNewMsgTest, BodyLinesKeptWholeAndDashesStopTheSignature) {
  ctx.Signature = "sig";
  ctx.ConfTagLine = "conf tag";
  ctx.TagLine = "global tag";
  const std::string longLine(300, 'x');
  rec.Text = {"trailing   ", longLine, "---"};
  auto store = Store();
  ASSERT_TRUE(store.AddNewMessage(rec, ctx, kStoreNew));
  auto lines = Lines(host.added[0].text);
  // Counted from the end, so a signature or tag line added behind the "---" would shift the lines
  // and fail the comparison. The blanks at a line's end are removed, while 300 characters stay on
  // one line.
  const std::vector<std::string> body(lines.end() - 3, lines.end());
  EXPECT_EQ(body, (std::vector<std::string>{"trailing", longLine, "---"}));

  // Without the dashes: the conference's tag line wins over the setting.
  rec.Text = {"text"};
  ASSERT_TRUE(store.AddNewMessage(rec, ctx, kStoreForward));
  lines = Lines(host.added[1].text);
  EXPECT_EQ(lines.back(), "... conf tag");
}

TEST_F(AddNewMsgTest, AutosaveCopiesOnlyTheFirstStore) {
  // Conference 0 is a valid target; -1 is the value that switches the copy off.
  ctx.AutoSaveConf = 0;
  rec.Attachment = "/tmp/x/report.zip";
  auto store = Store();
  // The last argument is a note line, which goes into the text between the control lines and the
  // body.
  ASSERT_TRUE(store.AddNewMessage(rec, ctx, kStoreNew, "*cc: Jim Smith@2:280/1"));
  ASSERT_EQ(host.added.size(), 2u);
  const auto& stored = host.added[0];
  const auto& copy = host.added[1];
  EXPECT_EQ(copy.header.Conference, 0);
  // The copy is marked private, refers to no message and names no attachment.
  EXPECT_EQ(copy.header.Private, -1);
  EXPECT_EQ(copy.header.Reference, 0);
  EXPECT_EQ(copy.header.Attachment[0], '\0');
  auto lines = Lines(copy.text);
  auto storedLines = Lines(stored.text);
  // Right after the control lines and the note line.
  EXPECT_EQ(lines[3], "**AUTOSAVE(" + std::to_string(stored.header.MessageNumber) + ",5,TEST.ECHO)");
  // Without the marker, here "**AUTOSAVE(10,5,TEST.ECHO)", the copy has to equal the stored text
  // line by line, the MSGID included.
  lines.erase(lines.begin() + 3);
  EXPECT_EQ(lines, storedLines);
  EXPECT_EQ(storedLines[2], "*cc: Jim Smith@2:280/1");

  // A carbon copy stored from the same collection is not copied again.
  ASSERT_TRUE(store.AddNewMessage(rec, ctx, kStoreNew));
  // Two messages from the first store and one from this one: StoreCount was already 1, so no copy
  // was made.
  EXPECT_EQ(host.added.size(), 3u);
  EXPECT_EQ(rec.StoreCount, 2);

  // A refused autosave copy is reported and the store still counts.
  TNewMsgRec second = rec;
  // Back to 0, which makes this record count as a first store again and so brings the copy that
  // conference 0 is about to refuse.
  second.StoreCount = 0;
  host.refuseConf = {0};
  ASSERT_TRUE(store.AddNewMessage(second, ctx, kStoreNew));
  ASSERT_EQ(hostErrors.size(), 1u);
  EXPECT_EQ(hostErrors[0].first, "AddNewMessage.AutoSaveLogic");
}

TEST_F(AddNewMsgTest, NoAutosaveCopyWhenSwitchedOff) {
  ctx.AutoSaveConf = -1;
  auto store = Store();
  ASSERT_TRUE(store.AddNewMessage(rec, ctx, kStoreNew));
  EXPECT_EQ(host.added.size(), 1u);
}

TEST_F(AddNewMsgTest, RefusedStoreAnswersFalse) {
  host.refuseConf = {5};
  ctx.AutoSaveConf = 0;
  auto store = Store();
  EXPECT_FALSE(store.AddNewMessage(rec, ctx, kStoreNew));
  // One error for the message itself. Conference 0 would have accepted a copy, so the empty list
  // below shows that none was tried after the refusal.
  ASSERT_EQ(hostErrors.size(), 1u);
  EXPECT_EQ(hostErrors[0].first, "AddNewMessage.AddMessage");
  EXPECT_EQ(hostErrors[0].second, 0x20000015u);
  EXPECT_EQ(rec.StoreCount, 0);
  EXPECT_TRUE(host.added.empty());
}

TEST_F(AddNewMsgTest, AttachmentIsUploadedOrReported) {
  rec.Attachment = "/home/op/a-very-long-file-name.zip";
  auto store = Store();
  ASSERT_TRUE(store.AddNewMessage(rec, ctx, kStoreNew));
  // The upload gets the full local path and the id that the host gave the message, so it can only
  // follow AddMessage.
  ASSERT_EQ(host.uploads, std::vector<std::string>{"/home/op/a-very-long-file-name.zip -> 5/100"});
  // The header's name field holds 15 characters and its NUL.
  EXPECT_STREQ(host.added[0].header.Attachment, "a-very-long-fil");

  // A failed upload does not fail the store: the message is already in the host, the error is
  // shown, and the name is taken out of the object's header.
  host.uploadError = 2;
  ASSERT_TRUE(store.AddNewMessage(rec, ctx, kStoreNew));
  EXPECT_EQ(shown, std::vector<std::string>{"ERROR 2: KYCopyFile New File Attachment"});
  EXPECT_EQ(store.Header().Attachment[0], '\0');
}

TEST_F(AddNewMsgTest, HoldKeepsTheMessageOutOfTheHost) {
  MakeNetmail();
  rec.Hold = true;
  rec.Attachment = "/home/op/file.zip";
  auto store = Store();
  ASSERT_TRUE(store.AddNewMessage(rec, ctx, kStoreNew));
  EXPECT_TRUE(host.added.empty());
  EXPECT_EQ(hold.saved.Conference, 1);
  // A held message gets its time here, while one that goes straight to the host leaves the field
  // at 0.
  EXPECT_NE(hold.saved.Header.MessageTime, 0u);
  EXPECT_EQ(hold.saved.Header.FidoFlags, 6);
  // The held record keeps the whole path, unlike the short name field of a message header.
  EXPECT_EQ(hold.saved.Attachment.str(), "/home/op/file.zip");
  EXPECT_EQ(hold.savedText[0], A + "INTL 2:3/4 1:2/3");
  EXPECT_EQ(store.LastHeld.MailId, 0x1234);
}

TEST_F(AddNewMsgTest, RefusedHoldAnswersFalse) {
  rec.Hold = true;
  hold.saveResult = kHoldTextWriteFailed;
  auto store = Store();
  EXPECT_FALSE(store.AddNewMessage(rec, ctx, kStoreNew));
  // The 28 comes from LastError, not from the result code of SaveMail.
  EXPECT_EQ(shown, std::vector<std::string>{"Error Saving Hold Message 28"});
  EXPECT_EQ(store.LastHeld.MailId, 0);
  EXPECT_TRUE(host.added.empty());
}

TEST_F(AddNewMsgTest, InsertTextLineGoesAfterTheControlLines) {
  auto store = Store();
  ASSERT_TRUE(store.AddNewMessage(rec, ctx, kStoreNew));
  store.InsertTextLine("inserted");
  store.AddTextLine("appended   ");
  const auto& text = store.Text();
  // MSGID, TZUTC and the body line from the store, plus the two lines added. The inserted one
  // lands at 2, right behind the two control lines.
  ASSERT_EQ(text.size(), 5u);
  EXPECT_EQ(text[2], "inserted");
  EXPECT_EQ(text.back(), "appended");
}

TEST(AddNewMsgSerial, RepeatedInputGetsANewSerial) {
  TMsgIdSerials serials;
  // The serial's input is compared without regard to case: the mixed spellings in the next check
  // give the same value.
  const uint32_t crc = TAddNewMessage::MsgIdCrc("A", "B", "serial test", "01 Mar 26  13:00:00", "");
  EXPECT_EQ(crc, TAddNewMessage::MsgIdCrc("a", "b", "SERIAL TEST", "01 MAR 26  13:00:00", ""));
  EXPECT_EQ(serials.Unique(crc), crc);
  EXPECT_EQ(serials.Unique(crc), crc + 1);
  // The value crc + 1 was handed out by the call before, so asking for it moves on to the next
  // free one.
  EXPECT_EQ(serials.Unique(crc + 1), crc + 2);
}

TEST_F(AddNewMsgTest, CopiesInOneSecondGetDistinctMsgids) {
  // The clock is frozen and the message unchanged, so both stores compute the same serial; the
  // serials already given out are what makes the second differ.
  auto store = Store();
  ASSERT_TRUE(store.AddNewMessage(rec, ctx, kStoreNew));
  ASSERT_TRUE(store.AddNewMessage(rec, ctx, kStoreNew));
  EXPECT_NE(Lines(host.added[0].text)[0], Lines(host.added[1].text)[0]);
}

}  // namespace
