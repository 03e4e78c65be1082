// The netmail editor and the netmail delete against a host server in this
// process: the host message behind a queue entry is read, its Fido information
// written back, and deleted on "Permanently Kill Message?".
#include <gtest/gtest.h>

#include <cstring>

#include "common/attrlib.h"
#include "common/querecs.h"
#include "dataproc/queedit.h"
#include "dataproc/quemgr.h"
#include "dataproc/tests/dphost.h"
#include "ftn/tests/ftn_test_util.h"
#include "tests/support/kztest.h"

namespace {

constexpr int32_t kNetConf = 1;

class HostNetMsg : public dptest::HostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHost(R"([{"number": 0, "name": "General", "mail_type": 0, "group": 0},
                  {"number": 1, "name": "Netmail", "mail_type": 1, "group": 0}])"));
    for (const char* subject : {"First netmail", "Second netmail"}) {
      TMsgHeader h = NewHeader(kNetConf, "Sys Op", "Far Away", subject);
      h.FtnOrig = THostFtnAddr{2, 200, 1, 0};
      h.FtnDest = THostFtnAddr{2, 200, 2, 0};
      h.FidoFlags = 2;  // Immediate
      ASSERT_EQ(AddMessage(&h, "Text\r"), 1) << std::hex << plat::GetLastError();
    }
  }
  static TMsgHeader Header(int32_t number) {
    TMsgHeader h{};
    const int32_t id = GetMsgIdFromNumber(kNetConf, number);
    EXPECT_GT(id, 0);
    EXPECT_EQ(GetMessageById(kNetConf, id, &h), 1);
    return h;
  }
  static TNetQueRec Entry(int32_t number) {
    TNetQueRec rec{};
    rec.MsgNum = number;
    rec.InHost = 1;
    rec.Flags = kMailImmed;
    rec.Orig = TFtnAddr{2, 200, 1, 0};
    rec.Dest = TFtnAddr{2, 200, 2, 0};
    return rec;
  }
};

}  // namespace

TEST_F(HostNetMsg, EditorReadsAndWritesTheHostMessage) {
  THostMsg m;
  ASSERT_TRUE(ReadHostNetMsg(kNetConf, 2, m).Done());
  EXPECT_EQ(m.Subject, "Second netmail");
  EXPECT_EQ(m.ToWhom, "Far Away");
  EXPECT_EQ(m.FromWhom, "Sys Op");
  EXPECT_EQ(m.Attribute, 2u);
  EXPECT_TRUE(m.Dest == (TFtnAddr{2, 200, 2, 0}));
  EXPECT_TRUE(ReadHostNetMsg(kNetConf, 9, m).NotFound());
  EXPECT_TRUE(ReadHostNetMsg(kNetConf, 0, m).NotFound());

  // The editor over the real hooks: the conference of the configuration unless the
  // entry names its own.
  TNetMsgAccess access;
  access.NetmailConference = kNetConf;
  access.ReadHost = ReadHostNetMsg;
  access.UpdateHost = UpdateHostNetMsg;
  const TNetQueRec old = Entry(2);
  TNetEditState st = LoadNetEdit(old);
  LoadNetMessage(old, access, st);
  EXPECT_EQ(st.eSubject, "Second netmail");
  EXPECT_EQ(st.eToWhom, "Far Away");
  EXPECT_FALSE(st.MsgEnabled);  // the host keeps its names and subject

  st.eToAddress = "2:200/3";
  st.rbImmed = false;
  st.cbDirect = true;
  st.rbKillFile = true;
  TNetQueRec rec = old;
  std::string error;
  ASSERT_TRUE(StoreNetEdit(st, rec, error)) << error;
  ASSERT_TRUE(StoreNetMessage(old, rec, st, access));
  const TMsgHeader h = Header(2);
  EXPECT_EQ(h.FtnDest.Net, 200);
  EXPECT_EQ(h.FtnDest.Node, 3);
  EXPECT_EQ(h.FtnOrig.Node, 1);
  EXPECT_EQ(static_cast<uint32_t>(h.FidoFlags), uint32_t{kMailDirect | kMailKillFile});
  EXPECT_EQ(std::string(h.Subject), "Second netmail");
  // The other message is untouched.
  EXPECT_EQ(Header(1).FtnDest.Node, 2);
  EXPECT_EQ(Header(1).FidoFlags, 2);

  // A message that is gone cannot be written; an edit that asks the host nothing
  // needs no message.
  const TNetQueRec missing = Entry(7);
  TNetQueRec moved = missing;
  moved.Dest.node = 4;
  EXPECT_FALSE(StoreNetMessage(missing, moved, st, access));
  EXPECT_EQ(StoreHostNetMessage(missing, moved, access),
            "Message 7 of conference 1 was not changed in the host: RECORD_NOT_FOUND\r"
            "The queue entry keeps its addresses and flags.");
  moved = missing;
  moved.Status = kQueDeleted;
  moved.Flags |= kMailLocked;
  EXPECT_EQ(StoreHostNetMessage(missing, moved, access), "");
}

TEST_F(HostNetMsg, PermanentlyKillDeletesTheHostMessage) {
  ftntest::SysDir sys;
  std::vector<TNetQueRec> recs = {Entry(1), Entry(2)};
  recs[1].HasConference = 1;
  recs[1].Conference = kNetConf;
  kztest::WriteFile(sys / kNetQueueFile,
                    std::string(reinterpret_cast<const char*>(recs.data()), recs.size() * sizeof(TNetQueRec)));
  TQuePage page = FillQuePage(kQueNet, sys.path());
  ASSERT_EQ(page.Rows.size(), 2u);

  int asked = 0;
  bool answer = false;
  TNetDeleteHooks hooks;
  hooks.AskKill = [&] { return ++asked, answer; };
  hooks.KillHostMessage = KillHostNetMsg;
  hooks.NetmailConference = kNetConf;

  // No: the entry is marked deleted, the message stays.
  TQueCmdResult r = DeleteNetmailEntry(sys.path(), page.Rows[0].Obj, hooks);
  ASSERT_EQ(r.Result, TQueCmd::Written) << r.Message;
  EXPECT_EQ(asked, 1);
  EXPECT_GT(GetMsgIdFromNumber(kNetConf, 1), 0);

  // Yes on the other entry: its host message is deleted and the entry stays deleted.
  answer = true;
  r = DeleteNetmailEntry(sys.path(), page.Rows[1].Obj, hooks);
  ASSERT_EQ(r.Result, TQueCmd::Written) << r.Message;
  EXPECT_EQ(r.Cells[4], "Message Deleted");
  EXPECT_LE(GetMsgIdFromNumber(kNetConf, 2), 0);
  EXPECT_GT(GetMsgIdFromNumber(kNetConf, 1), 0);
  EXPECT_TRUE(KillHostNetMsg(kNetConf, 2).NotFound());  // already gone
}
