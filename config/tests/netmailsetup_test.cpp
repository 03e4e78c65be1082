// The netmail settings and the routing rules without a display: the flag words
// and header bytes of the configuration record, the cost limit, the conference
// field, the rule grid and editor, the bytes of KZROUTE.DAT and what the router
// makes of them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/attrlib.h"
#include "common/cfglib.h"
#include "common/querecs.h"
#include "config/core/netmailsetup.h"
#include "config/tests/setupfixture.h"
#include "ftn/routelib.h"
#include "hostclient/qorecords.h"
#include "tests/support/kztest.h"

using setuptest::FirstDifference;
using setuptest::Image;

namespace {

// The bytes lie as they do in the configuration file's record, so the offsets used in the golden
// checks below index straight into this string.
std::string ConfigBytes(const TKZConfig& cfg) {
  return std::string(reinterpret_cast<const char*>(&cfg), sizeof cfg);
}

// The record starts out zeroed and at most sizeof d.Name - 1 characters are copied, so even a name
// that is too long ends with a zero byte.
TConfDesc Conf(const char* name, int32_t mailType) {
  TConfDesc d{};
  std::strncpy(d.Name, name, sizeof d.Name - 1);
  d.MailType = mailType;
  return d;
}

class NetmailModel : public setuptest::SetupDir {};

}  // namespace

TEST_F(NetmailModel, FlagWordsHeaderBytesAndCostLimitGolden) {
  TKZConfig& cfg = doc->Config();
  cfg.ForwardFlags = 0x0100 | 1 | 32;  // a bit no box shows, Hold, Kill File
  // The record can hold a pair that the boxes cannot show. Loading lets Crash win, and the next
  // store writes 1024 alone, so the Hold bit is gone for good.
  cfg.NetFlags = 1024 | 1;             // Crash and Hold both set by another program
  NetmailSetupModel m;
  m.Load(cfg, nullptr);
  using M = NetmailSetupModel;
  EXPECT_TRUE(m.Flags[M::fbFwdHold]);
  EXPECT_TRUE(m.Flags[M::fbFwdKillFile]);
  EXPECT_TRUE(m.Flags[M::fbDoorCrash]);
  EXPECT_FALSE(m.Flags[M::fbDoorHold]) << "one box of a group";

  // SetFlag() keeps the groups exclusive itself, so the model gives the same result without a form
  // and its boxes.
  m.SetFlag(M::fbFwdCrash, true);  // the radio group: Hold goes off
  EXPECT_FALSE(m.Flags[M::fbFwdHold]);
  m.SetFlag(M::fbFwdDirect, true);
  m.SetFlag(M::fbFwdKillSent, true);
  m.SetFlag(M::fbFwdKillFile, false);  // the double click on the checked box
  m.InUpper = true;
  m.Switches[M::swOutCap] = true;
  // A negative limit is accepted. In the 16-bit field -1 becomes 0xFFFF, as the image below
  // expects.
  m.MinCost = "-1";
  std::string error;
  ASSERT_TRUE(m.Store(cfg, error)) << error;

  // The image starts from the stored record and then overwrites the fields under test, so a
  // difference points at one of these. The forwarding word is 1024 + 4 + 16 from the boxes plus
  // the untouched 0x0100, together 1300. Upper case is 2 in the header byte.
  const std::string want = Image(ConfigBytes(cfg))
                               .U16(2671, 1024 + 4 + 16 + 0x0100)
                               .U16(2665, 1024)
                               .U16(2673, 0xFFFF)
                               .U8(2681, 2)
                               .U8(2682, 1)
                               .Bytes();
  EXPECT_EQ(FirstDifference(ConfigBytes(cfg), want), "none");
  EXPECT_EQ(cfg.ForwardFlags & 0x0100, 0x0100) << "a bit no box shows survives";
  EXPECT_EQ(cfg.ForwardFlags & (32 | 16384), 0);

  // Crash, direct and kill-sent forwarding (1044) set from the boxes alone.
  cfg.ForwardFlags = 0;
  m.Load(cfg, nullptr);
  m.SetFlag(M::fbFwdCrash, true);
  m.SetFlag(M::fbFwdDirect, true);
  m.SetFlag(M::fbFwdKillSent, true);
  ASSERT_TRUE(m.Store(cfg, error));
  // Puts the word together from its low and high byte, which fixes the byte order on disk: 1044 is
  // 0x0414, stored as 0x14 and then 0x04.
  EXPECT_EQ(uint8_t(ConfigBytes(cfg)[2671]) | uint8_t(ConfigBytes(cfg)[2672]) << 8, 1044);

  // Upper case is switched off before capitalizing is switched on, because both share one header
  // byte, where 2 stands for upper and 1 for capitalized.
  m.InUpper = false;
  m.InCapitalize = true;
  ASSERT_TRUE(m.Store(cfg, error));
  EXPECT_EQ(cfg.NetmailHeaderCase, 1);
}

TEST_F(NetmailModel, CostLimitThatIsNoNumberChangesNothing) {
  TKZConfig& cfg = doc->Config();
  cfg.MaxRouteCost = 30;
  NetmailSetupModel m;
  m.Load(cfg, nullptr);
  EXPECT_EQ(m.MinCost, "30");
  // Flips a valid setting so that the record would differ if Store() wrote anything before it
  // rejected the cost limit.
  m.Switches[NetmailSetupModel::swBounce] = !m.Switches[NetmailSetupModel::swBounce];
  const std::string before = ConfigBytes(cfg);
  // 40000 is a proper number but does not fit a signed 16-bit field, whose largest value is 32767.
  // It is refused with the same message as text that is no number.
  for (const char* bad : {"abc", "", "40000", "1.5"}) {
    m.MinCost = bad;
    std::string error;
    EXPECT_FALSE(m.Store(cfg, error)) << bad;
    EXPECT_EQ(error, "'" + std::string(bad) + "' is not a valid integer value");
    EXPECT_EQ(ConfigBytes(cfg), before) << bad;
  }
  // Blanks around the number are accepted, so " 25 " is stored as 25.
  m.MinCost = " 25 ";
  std::string error;
  ASSERT_TRUE(m.Store(cfg, error));
  EXPECT_EQ(cfg.MaxRouteCost, 25);
}

TEST_F(NetmailModel, ConferenceFieldAndPick) {
  const TConfDesc netmail = Conf("Fido Netmail", 3), local = Conf("Local Chat", 0);
  // 65535 means that no conference is set and has its own text, while a real number without a
  // description gives a blank field. Numbers are padded to five digits.
  EXPECT_EQ(NetmailSetupModel::ConferenceFieldText(65535, nullptr), "NO NETMAIL CONFERENCE");
  EXPECT_EQ(NetmailSetupModel::ConferenceFieldText(12, &netmail), "(00012) Fido Netmail");
  EXPECT_EQ(NetmailSetupModel::ConferenceFieldText(12, nullptr), "") << "the host did not describe it";

  TKZConfig& cfg = doc->Config();
  cfg.NetmailConference = -1;
  NetmailSetupModel m;
  m.Load(cfg, nullptr);
  // The record's -1 and the model's 65535 are the same 16 bits, read as signed and as unsigned.
  // Comparing the model's value with -1 would miss the unset case.
  EXPECT_EQ(m.Conference, 65535);
  EXPECT_EQ(m.ConferenceText, "NO NETMAIL CONFERENCE");

  EXPECT_FALSE(m.PickConference(7, nullptr));
  EXPECT_EQ(m.Conference, 65535) << "an undescribed conference changes nothing";
  // The result says whether the note is due, not whether the conference was taken. It is false for
  // a netmail conference that was taken and also for one without a description that was ignored.
  EXPECT_FALSE(m.PickConference(12, &netmail));
  EXPECT_EQ(m.ConferenceText, "(00012) Fido Netmail");
  EXPECT_TRUE(m.PickConference(3, &local)) << "the note is due";
  EXPECT_EQ(m.Conference, 3) << "and the conference is taken all the same";
  std::string error;
  ASSERT_TRUE(m.Store(cfg, error));
  EXPECT_EQ(cfg.NetmailConference, 3);
}

TEST_F(NetmailModel, RuleGridRowsAddDeleteAndTexts) {
  RouteTableModel t(Sys());
  // A missing rule file is a normal start and gives an empty table.
  ASSERT_EQ(t.Load().State, TRecordFileState::Missing);
  ASSERT_EQ(t.RowCount(), 1);
  EXPECT_EQ(t.RowTexts(1), std::vector<std::string>(7)) << "the empty table's row is blank";
  // The blank row counts as a row for the grid but has no rule behind it, so there is nothing to
  // delete.
  EXPECT_FALSE(t.Delete(1));

  TRouteRec r = NewRouteRule();
  r.Spec = "2:280/*";
  r.Kind = kRouteToTarget;
  r.Target = TFtnAddr{2, 280, 1, 0};
  // Bit 0 is Sunday and bit 6 Saturday, so 0xFE shows as "-MTWTFS". Bit 7 stands for no day and
  // does not appear in the text.
  r.DayMask = 0xFF & ~1;  // not on Sunday
  // Times are seconds since midnight: 28800 shows as 08:00, and 63000 in the next line as 17:30.
  r.Start = 8 * 3600;
  r.Stop = 17 * 3600 + 30 * 60;
  EXPECT_EQ(t.Add(r), 1);
  EXPECT_EQ(t.RowCount(), 1) << "the first rule fills the empty row";
  EXPECT_EQ(t.RowTexts(1),
            (std::vector<std::string>{"1", "08:00", "17:30", "-MTWTFS", "2:280/*", "Route to different node", "2:280/1"}));

  // A rule without a specification still takes a row and a number, so the rows after it keep
  // matching their rules.
  TRouteRec noSpec = NewRouteRule();
  EXPECT_EQ(t.Add(noSpec), 2);
  EXPECT_EQ(t.RowCount(), 2);
  EXPECT_EQ(t.RowTexts(2), (std::vector<std::string>{"2", "", "", "", "", "", ""})) << "no spec: the number alone";

  TRouteRec hub = NewRouteRule();
  hub.Spec = "WORLD";
  hub.Kind = kRouteToHub;
  t.Add(hub);
  EXPECT_EQ(t.RowTexts(3)[5], "Route to target hub");
  EXPECT_EQ(t.RowTexts(3)[6], "") << "no route-to address without a zone";

  ASSERT_TRUE(t.Delete(2));
  EXPECT_EQ(t.RowCount(), 2);
  // The rows below a deleted one move up, so the rule that was third is now row 2.
  EXPECT_EQ(t.RowTexts(2)[4], "WORLD");
  ASSERT_TRUE(t.Delete(1));
  // The same row number again, because the remaining rule has moved up to row 1.
  ASSERT_TRUE(t.Delete(1));
  EXPECT_EQ(t.RowCount(), 1);
  EXPECT_EQ(t.RowTexts(1), (std::vector<std::string>{"1", "", "", "", "", "", ""}))
      << "deleting the only rule leaves its number";
  // RowCount() still says 1 here, so it cannot be used to tell whether there is a rule to delete.
  // Count() gives the number of rules.
  EXPECT_FALSE(t.Delete(1));
}

TEST_F(NetmailModel, RuleEditorLoadAndStore) {
  RouteEditModel e;
  TRouteRec hub = NewRouteRule();
  hub.Spec = "1:*";
  hub.Kind = kRouteToHub;
  e.Load(hub);
  EXPECT_EQ(e.Method, -1) << "no button for the hub kind";
  e.Start = "07:00";
  // Store() writes into an existing record, so it is given a copy of the loaded rule. Whatever the
  // editor has no field for stays as it was in that copy.
  TRouteRec out = hub;
  e.Store(out);
  EXPECT_EQ(out.Kind, kRouteToHub) << "no button checked keeps the kind";
  EXPECT_EQ(out.Start, 7 * 3600);

  TRouteRec direct = NewRouteRule();
  direct.Spec = "2:*";
  direct.Kind = kRouteDirect;
  direct.Target = TFtnAddr{2, 280, 9, 0};
  direct.Start = -1;
  // The same model is loaded again, so Load() must replace what is left of the hub rule, such as
  // the 07:00 typed in above.
  e.Load(direct);
  EXPECT_EQ(e.RouteAddress, "") << "only the target kind keeps its address";
  EXPECT_EQ(e.Start, "  :  ") << "a time that did not parse shows as blanks";

  // "Route to Target Host" empties the address: kind 4, an all-zero route-to.
  TRouteRec target = NewRouteRule();
  target.Spec = "2:*";
  target.Kind = kRouteToTarget;
  target.Target = TFtnAddr{2, 280, 1, 0};
  e.Load(target);
  EXPECT_EQ(e.RouteAddress, "2:280/1");
  // Choosing a method other than the target one empties the address in the model, and Store() then
  // writes zeros over the old 2:280/1.
  e.MethodClicked(kRouteToHost);
  e.Store(target);
  EXPECT_EQ(target.Kind, kRouteToHost);
  // The four parts joined by OR are zero just when each of them is zero.
  EXPECT_EQ(target.Target.zone | target.Target.net | target.Target.node | target.Target.point, 0);

  EXPECT_EQ(RouteEditModel::SpecFromDialog("*:*/*.*"), "WORLD");
  EXPECT_EQ(RouteEditModel::SpecFromDialog("*:*/*"), "WORLD");
  EXPECT_EQ(RouteEditModel::SpecFromDialog("2:*/*"), "2:*/*");

  // Times: "25:00" is no time; "&Default" runs the whole day, and so does 23:59.
  e.Start = "25:00";
  e.Stop = "23:59";
  e.Store(target);
  EXPECT_EQ(target.Start, -1);
  // 23:59 means the end of the day and is stored as its last second, 86399, where the plain
  // conversion would give 86340 and leave out the final minute.
  EXPECT_EQ(target.Stop, 86399);
  // The days are cleared first so that the default has something to put back.
  e.Days.fill(false);
  e.SetDefault();
  EXPECT_EQ(e.Start, "00:00");
  EXPECT_EQ(e.Stop, "23:59");
  // With bit 7 clear beforehand, the seven days give 0x7F. A mask that had bit 7 set would end as
  // 0xFF, because Store() leaves that bit alone.
  target.DayMask = 0;
  e.Store(target);
  EXPECT_EQ(target.DayMask, 0x7F) << "bit 7 is not the editor's";

  // The long spec is cut to its field.
  e.Spec = std::string(60, '*');
  e.Store(target);
  EXPECT_EQ(target.Spec.str(), std::string(50, '*'));
}

TEST_F(NetmailModel, RuleEditorValidationInItsOrder) {
  struct Case {
    const char* spec;
    int method;
    const char* address;
    RouteEditModel::TField field;
    const char* error;
  };
  // The first case is wrong in both fields and reports the specification, which fixes the order of
  // the checks. An address is required and parsed for the target method alone, so the host method
  // and a rule without a chosen method (-1) pass with none.
  const Case cases[] = {
      {"", kRouteToTarget, "", RouteEditModel::TField::Spec, RouteEditModel::kNoSpec},
      {"  ", kRouteDefault, "", RouteEditModel::TField::Spec, RouteEditModel::kNoSpec},
      {"2:*", kRouteToTarget, "", RouteEditModel::TField::RouteAddress, RouteEditModel::kNoTarget},
      {"2:*", kRouteToTarget, "280/1", RouteEditModel::TField::RouteAddress,
       "Error with FTN address. Format is ZONE:NET/ADDRESS\n'280/1' is no FTN address: the zone is missing"},
      {"2:*", kRouteToTarget, "0:0/1", RouteEditModel::TField::RouteAddress,
       "Error with FTN address. Format is ZONE:NET/ADDRESS\n'0:0/1' is no FTN address: zone 0 is outside 1..65535"},
      {"2:*", kRouteToTarget, "2:70000/1", RouteEditModel::TField::RouteAddress,
       "Error with FTN address. Format is ZONE:NET/ADDRESS\n'2:70000/1' is no FTN address: net 70000 is outside "
       "1..65535"},
      {"2:*", kRouteToTarget, "2:280/1", RouteEditModel::TField::None, ""},
      {"2:*", kRouteToHost, "", RouteEditModel::TField::None, ""},
      {"2:*", -1, "", RouteEditModel::TField::None, ""},
  };
  for (const Case& c : cases) {
    // A fresh model and error text for each case, so that nothing carries over from the one
    // before.
    RouteEditModel e;
    e.Spec = c.spec;
    e.Method = c.method;
    e.RouteAddress = c.address;
    std::string error;
    EXPECT_EQ(e.Validate(error), c.field) << c.spec << " " << c.address;
    EXPECT_EQ(error, c.error) << c.spec << " " << c.address;
  }
}

TEST_F(NetmailModel, RuleFileGoldenBytes) {
  // A deleted, inactive rule with reserved bytes set, and a hub rule, as another
  // program left them.
  TRouteRec dead = NewRouteRule();
  dead.Status = -1;
  dead.Inactive = 1;
  dead.Spec = "1:*";
  // The reserved bytes get values other than zero, since a loss in the editor or in saving would
  // not show if they were zero already.
  dead.Reserved65[0] = 0x5A;
  dead.Reserved76[40] = 0xA5;
  TRouteRec hub = NewRouteRule();
  hub.Spec = "3:*";
  hub.Kind = kRouteToHub;
  WriteRecords<TRouteRec>(kRouteFile, {dead, hub});
  // The file as first written is the expected start of the final file: both old rules must come
  // back unchanged, with the new one appended after them.
  const std::string loaded = Read(kRouteFile);

  RouteTableModel t(Sys());
  ASSERT_EQ(t.Load().State, TRecordFileState::Loaded);
  ASSERT_EQ(t.Count(), 2);
  // Both go through their editor and OK unchanged.
  for (int row = 1; row <= 2; ++row) {
    RouteEditModel e;
    // The editor stores into the same copy it was loaded from. Storing into a new record instead
    // would lose the status, the inactive mark and the reserved bytes.
    TRouteRec r = t.Row(row)->Data;
    e.Load(r);
    e.Store(r);
    t.Replace(row, r);
  }
  // The new rule: route-to 2:280/1, Monday to Friday, 08:00 to 17:30.
  RouteEditModel e;
  TRouteRec r = NewRouteRule();
  e.Load(r);
  e.Spec = "2:*";
  e.MethodClicked(kRouteToTarget);
  e.RouteAddress = "2:280/1";
  // The days run from Sunday to Saturday, so the first and last entries are the weekend.
  e.Days = {false, true, true, true, true, true, false};
  e.Start = "08:00";
  e.Stop = "17:30";
  std::string error;
  ASSERT_EQ(e.Validate(error), RouteEditModel::TField::None) << error;
  e.Store(r);
  t.Add(r);
  ASSERT_TRUE(t.Save().Ok);

  // One record takes 117 bytes, and the offsets count from its start. Monday to Friday are bits 1
  // to 5, 2 + 4 + 8 + 16 + 32 = 0x3E, and 0x80 is the bit a new rule already has. Kind 3 is the
  // target method, and the times are seconds since midnight.
  const std::string want = loaded + Image(117)
                                        .Str(5, 50, "2:*")
                                        .U16(56, 2)
                                        .U16(58, 280)
                                        .U16(60, 1)
                                        .U8(64, 3)
                                        .U8(67, 0x80 | 0x3E)
                                        .U32(68, 8 * 3600)
                                        .U32(72, 17 * 3600 + 30 * 60)
                                        .Bytes();
  EXPECT_EQ(FirstDifference(Read(kRouteFile), want), "none");
}

namespace {

// A router that depends on the rules alone: its node lookup finds nothing, so no nodelist is
// needed, and its log lines are dropped.
class QuietRouter : public TNetRouter {
 public:
  QuietRouter() {
    Lookup = [](const std::string&, const TFtnAddr&, const std::string&, TNodelistInfo&) { return false; };
  }
  void WriteLog(const std::string&) override {}
};

}  // namespace

TEST_F(NetmailModel, RouterAppliesTheRulesInGridOrder) {
  // Two rules match 2:280/5: holding it clears the route-to, routing sets it.
  RouteTableModel t(Sys());
  t.Load();
  TRouteRec hold = NewRouteRule(), route = NewRouteRule();
  hold.Spec = "2:*";
  hold.Kind = kRouteHold;
  route.Spec = "2:280/5";
  route.Kind = kRouteToTarget;
  route.Target = TFtnAddr{2, 280, 1, 0};
  t.Add(hold);
  t.Add(route);
  ASSERT_TRUE(t.Save().Ok);

  // Writes a new queue with a single unrouted entry on each call, so the second run cannot inherit
  // the route-to or the flags of the first. The router is new each time as well and works with the
  // rule file as last saved.
  auto routeOnce = [&] {
    TNetQueRec e{};
    e.Dest = TFtnAddr{2, 280, 5, 0};
    e.Orig = TFtnAddr{2, 280, 9, 0};
    std::string bytes(sizeof e, '\0');
    std::memcpy(bytes.data(), &e, sizeof e);
    kztest::WriteFile(Sys() + kNetQueueFile, bytes);
    QuietRouter r;
    TFullAddr main{};
    main.address = TFtnAddr{2, 280, 9, 0};
    r.RouteNetQue(-1, Sys(), main);
    const std::vector<TNetQueRec> q = ReadRecords<TNetQueRec>(kNetQueueFile);
    // An ASSERT would not compile here, because it returns without a value and this lambda returns
    // a record. The next line therefore guards against an empty queue itself.
    EXPECT_EQ(q.size(), 1u);
    return q.empty() ? TNetQueRec{} : q[0];
  };
  TNetQueRec q = routeOnce();
  // The router does not stop at the first match. Both rules apply in file order, and the later one
  // overwrites the route-to address that the hold rule cleared.
  EXPECT_EQ(AddrToStr(q.RouteTo), "2:280/1") << "the later rule (route) wins";

  // The order on disk is what counts, so the move takes effect for the router after the Save()
  // that follows.
  ASSERT_TRUE(t.MoveRow(2, 1));  // the route rule dragged above the hold rule
  ASSERT_TRUE(t.Save().Ok);
  q = routeOnce();
  EXPECT_EQ(q.RouteTo.zone, 0) << "now the hold rule comes last and clears it";
  // Holding sets the direct flag together with the hold flag, so both are expected, and no
  // route-to address remains.
  EXPECT_EQ(q.Flags & (kMailHold | kMailDirect), uint32_t(kMailHold | kMailDirect));
}
