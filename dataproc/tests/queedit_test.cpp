// The queue record editors' maps from records to control states and back, and the
// stored message behind a netmail entry.
#include "dataproc/queedit.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/attrlib.h"
#include "tests/support/kztest.h"
#include "tests/support/notours.h"

TEST(QueEdit, RadioGroupsShowTheLastFlagAndStoreOnlyIt) {
  TMailQueRec r{};
  r.Flags = kMailCrash | kMailHold | kMailKillFile | kMailTrunc;
  TOutEditState s = LoadEchoEdit(r);
  EXPECT_TRUE(s.rbHold);
  EXPECT_FALSE(s.rbCrash);
  EXPECT_FALSE(s.rbImmed);
  EXPECT_TRUE(s.rbTruncate);
  EXPECT_FALSE(s.rbKill);
  std::string error;
  ASSERT_TRUE(StoreEchoEdit(s, r, error)) << error;
  EXPECT_EQ(r.Flags, uint32_t{kMailHold | kMailTrunc});

  // A double click on a checked "Kill when sent" leaves the group empty.
  r.Flags = kMailKillFile;
  s = LoadEchoEdit(r);
  ASSERT_TRUE(s.rbKill);
  s.rbKill = !s.rbKill;
  ASSERT_TRUE(StoreEchoEdit(s, r, error)) << error;
  EXPECT_EQ(r.Flags & (kMailKillFile | kMailTrunc), 0u);

  TNetQueRec n{};
  n.Flags = kMailFileAttach | kMailFileReq | kMailImmed;
  TNetEditState ns = LoadNetEdit(n);
  EXPECT_TRUE(ns.rbFileRequest);
  EXPECT_FALSE(ns.rbFileAttach);
  EXPECT_TRUE(ns.rbImmed);
  ASSERT_TRUE(StoreNetEdit(ns, n, error)) << error;
  EXPECT_EQ(n.Flags, uint32_t{kMailFileReq | kMailImmed});
}

TEST(QueEdit, PollFieldsAndBadNumbers) {
  TPollQueRec r{};
  r.Flags = kPollPriority | kPollImmed;  // the new poll's defaults
  r.Addr = TFtnAddr{2, 200, 1, 0};
  TPollEditState s = LoadPollEdit(r);
  EXPECT_TRUE(s.cbPriority);
  EXPECT_TRUE(s.cbImmed);
  EXPECT_FALSE(s.cbLocked);
  EXPECT_EQ(s.eAddress, "2:200/1");

  const TPollQueRec before = r;
  std::string error;
  for (const char* bad : {"abc", "", "12x", "70000"}) {
    TPollEditState b = s;
    b.eAttempts = bad;
    EXPECT_FALSE(StorePollEdit(b, r, error)) << bad;
    EXPECT_EQ(error, std::string("'") + bad + "' is not a valid integer value");
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0) << bad;
  }
  s.eAttempts = "3";
  s.eNode = "-1";
  s.cbSendmail = s.cbCMSystem = true;
  s.cbDeleted = true;
  // An address typed anew is read strictly: one that is none is refused, never
  // stored as the zero address or as a part of it.
  for (const char* bad : {"not an address", "2:200", "2:200/1x"}) {
    s.eAddress = bad;
    EXPECT_FALSE(StorePollEdit(s, r, error)) << bad;
    EXPECT_EQ(error, "Poll Fido Address: " + FtnAddrProblem(bad));
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0) << bad;
  }
  s.eAddress = "2:200/3.1";
  ASSERT_TRUE(StorePollEdit(s, r, error)) << error;
  EXPECT_EQ(r.DialAttempts, 3);
  EXPECT_EQ(r.Line, -1);
  EXPECT_EQ(r.Addr, (TFtnAddr{2, 200, 3, 1}));
  EXPECT_EQ(r.MailWaiting, 1);
  EXPECT_EQ(r.ContinuousMail, 1);
  EXPECT_EQ(r.Status, kQueDeleted);
}

// An address field left as loaded keeps the record's address, one the reader
// would refuse included (the queue manager shows it as it is); an emptied route
// address is none; an emptied destination is refused with its field named.
TEST(QueEdit, AddressFieldsLeftAsLoadedKeepTheRecords) {
  TNetQueRec r{};
  r.Orig = TFtnAddr{0, 5, 1, 0};  // shown as "0:5/1": zone 0 is no zone
  r.Dest = TFtnAddr{2, 200, 3, 0};
  r.RouteTo = TFtnAddr{2, 200, 1, 0};
  TNetEditState s = LoadNetEdit(r);
  EXPECT_EQ(s.eFromAddress, "0:5/1");
  std::string error;
  TNetQueRec out = r;
  ASSERT_TRUE(StoreNetEdit(s, out, error)) << error;
  EXPECT_EQ(out.Orig, r.Orig);
  s.eRouteAddress = " ";
  ASSERT_TRUE(StoreNetEdit(s, out, error)) << error;
  EXPECT_EQ(out.RouteTo, TFtnAddr{});
  const TNetQueRec before = out;
  s.eToAddress = "";
  EXPECT_FALSE(StoreNetEdit(s, out, error));
  EXPECT_EQ(error, "To (Destination): Fido Address: " + FtnAddrProblem(""));
  EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0);
}

TEST(QueEdit, LongTextsSurviveAndOverlongOnesAreRefused) {
  TFatQueRec r{};
  const std::string files(200, 'f');
  r.Files = files;
  r.AppTag = "TIC";
  TOutEditState s = LoadTicEdit(r);
  std::string error;
  ASSERT_TRUE(StoreTicEdit(s, r, error)) << error;
  EXPECT_EQ(r.Files.str(), files);
  s.eFiles = std::string(256, 'g');
  EXPECT_FALSE(StoreTicEdit(s, r, error));
  EXPECT_EQ(r.Files.str(), files);
  s.eFiles = "a.zip";
  s.eTag = "KZEXTRA";
  ASSERT_TRUE(StoreTicEdit(s, r, error));
  EXPECT_EQ(r.AppTag.str(), "KZE");

  TMailQueRec m{};
  TOutEditState ms = LoadEchoEdit(m);
  ms.eBundle = "0000FFFF.SU0X";
  EXPECT_FALSE(StoreEchoEdit(ms, m, error));
}

namespace {

class StoredNetmail : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&h, 0, sizeof h);
    SetFidoMsgField(h.FromName, 36, "Sysop");
    SetFidoMsgField(h.ToName, 36, "Other");
    SetFidoMsgField(h.Subject, 72, "hello");
    h.Attribute = 2;  // crash
    text = std::string("\x01MSGID: 2:200/1 12345678\r\x01" "FLAGS IMM\rbody\r");
    kztest::WriteFile(dir / "7.MSG", std::string(reinterpret_cast<char*>(&h), sizeof h) + text + std::string(1, '\0'));
    rec.MsgNum = 7;
    rec.Orig = TFtnAddr{2, 200, 1, 0};
    rec.Dest = TFtnAddr{2, 200, 2, 0};
    rec.Flags = kMailImmed;
    access.NetmailPath = dir.path();
  }
  std::string Text() {
    std::string all = kztest::ReadFile(dir / "7.MSG");
    return all.substr(sizeof h, all.size() - sizeof h - 1);
  }

  kztest::TempDir dir{"kzqueedit"};
  TFidoMsgHeader h;
  std::string text;
  TNetQueRec rec{};
  TNetMsgAccess access;
};

}  // namespace

TEST_F(StoredNetmail, SubjectOnlyRewritesTheHeader) {
  TNetEditState s = LoadNetEdit(rec);
  LoadNetMessage(rec, access, s);
  ASSERT_TRUE(s.MsgEnabled);
  EXPECT_EQ(s.eSubject, "hello");
  EXPECT_EQ(s.eToWhom, "Other");
  s.eSubject = "new subject";
  TNetQueRec edited = rec;
  std::string error;
  ASSERT_TRUE(StoreNetEdit(s, edited, error));
  ASSERT_TRUE(StoreNetMessage(rec, edited, s, access));
  EXPECT_EQ(Text(), text);
  TFidoMsgHeader now;
  int64_t size = 0;
  ASSERT_TRUE(ReadMsgHeader(dir / "7.MSG", now, size));
  EXPECT_EQ(FidoMsgField(now.Subject, 72), "new subject");
  EXPECT_EQ(now.Attribute, 0);  // Immediate: no crash bit
}

TEST_F(StoredNetmail, HoldInsteadOfImmediateDropsTheFlagsLine) {
  TNetEditState s = LoadNetEdit(rec);
  LoadNetMessage(rec, access, s);
  s.rbImmed = false;
  s.rbHold = true;
  s.eToAddress = "1:2/3.4";
  TNetQueRec edited = rec;
  std::string error;
  ASSERT_TRUE(StoreNetEdit(s, edited, error));
  ASSERT_TRUE(StoreNetMessage(rec, edited, s, access));
  EXPECT_EQ(Text(), std::string("\x01TOPT 4\r\n\x01INTL 1:2/3 2:200/1\r\n\x01MSGID: 2:200/1 12345678\rbody\r"));
  TFidoMsgHeader now;
  int64_t size = 0;
  ASSERT_TRUE(ReadMsgHeader(dir / "7.MSG", now, size));
  EXPECT_EQ(now.Attribute, 512);
  EXPECT_EQ(now.DestNet, 2);
  EXPECT_EQ(now.DestNode, 3);
}

TEST_F(StoredNetmail, MissingMessageLeavesTheEditsDisabled) {
  rec.MsgNum = 8;
  TNetEditState s = LoadNetEdit(rec);
  LoadNetMessage(rec, access, s);
  EXPECT_FALSE(s.MsgEnabled);
  EXPECT_FALSE(StoreNetMessage(rec, rec, s, access));
}

// A stored message rewritten in a folder not ours alone (a link, another
// user's, one every user may write into) is another user's to read or alter:
// nothing there is touched, the log says why, and once the folder is mended
// the edit is written.
TEST_F(StoredNetmail, AFolderNotOursAloneIsNotWritten) {
  const std::string message = kztest::ReadFile(dir / "7.MSG");
  int round = 0;
  for (const kztest::NotOurs& k : kztest::NotOursKinds()) {
    SCOPED_TRACE(k.name);
    if (!k.Possible()) continue;
    const std::string net = dir / ("NET" + std::to_string(++round));
    std::filesystem::create_directories(net);
    kztest::WriteFile(net + "/7.MSG", message);
    const std::string in = k.make(net, dir / ("ELSE" + std::to_string(round)));
    std::vector<std::string> log;
    access.NetmailPath = net + "/";
    access.Log = [&log](const std::string& line) { log.push_back(line); };
    TNetEditState s = LoadNetEdit(rec);
    LoadNetMessage(rec, access, s);
    s.eSubject = "new subject";
    TNetQueRec edited = rec;
    std::string error;
    ASSERT_TRUE(StoreNetEdit(s, edited, error));
    const std::vector<std::string> before = kztest::TreeOf(in);
    EXPECT_FALSE(StoreNetMessage(rec, edited, s, access));
    EXPECT_EQ(kztest::TreeOf(in), before);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("! Queue Manager: " + net + " " + k.line, 0), 0u) << log[0];

    // Mended: this user's own folder with the message in it.
    std::error_code ec;
    std::filesystem::remove(net, ec);
    std::filesystem::remove_all(net, ec);
    std::filesystem::create_directories(net);
    ASSERT_EQ(::chmod(net.c_str(), 0755), 0);
    kztest::WriteFile(net + "/7.MSG", message);
    log.clear();
    EXPECT_TRUE(StoreNetMessage(rec, edited, s, access));
    EXPECT_TRUE(log.empty());
    TFidoMsgHeader now;
    int64_t size = 0;
    ASSERT_TRUE(ReadMsgHeader(net + "/7.MSG", now, size));
    EXPECT_EQ(FidoMsgField(now.Subject, 72), "new subject");
  }
}
