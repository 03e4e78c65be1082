// "General Fidonet Mailer Setup": the mailer fields of the configuration and
// their bytes, the own addresses of KZALIAS.DAT with their numbers and the
// records that still name them, and the dialog and its alias editor offscreen.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include <cstring>
#include <filesystem>

#include "common/kzfuncs.h"
#include "config/core/akarefs.h"
#include "config/core/fidosetup.h"
#include "config/core/setupfields.h"
#include "config/fidosetup.h"
#include "databases/aliaslib.h"
#include "databases/fechodb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"
#include "ftn/eventlib.h"
#include "gui/setup/setupforms.h"
#include "config/tests/setupfixture.h"
#include "tests/support/addrcases.h"

namespace fs = std::filesystem;
using setuptest::Image;
using setuptest::SetupDir;

namespace {

TEST(MailerSetupModel, HandshakeAndCallerIdBytes) {
  struct Shown {
    uint8_t stored;
    bool autoDetect;
    std::array<bool, 4> methods;
  } shown[] = {
      {0, true, {true, true, true, true}},        // 0 is every method
      {0x01, true, {true, true, true, true}},     // automatic detection alone
      {0x13, true, {true, true, true, true}},     // bit 0x1 wins over the others
      {0x12, false, {true, false, false, true}},  // EMSI and FTS-0001
      {0x0C, false, {false, true, true, false}},
  };
  for (const Shown& s : shown) {
    TKZConfig cfg{};
    cfg.HandshakeMethods = s.stored;
    FidoSetupModel m;
    m.Load(cfg);
    EXPECT_EQ(m.AutoDetect, s.autoDetect) << int(s.stored);
    EXPECT_EQ(m.Methods, s.methods) << int(s.stored);
  }
  FidoSetupModel m;
  m.AutoDetect = false;
  m.Methods = {false, false, false, false};
  m.SetAutoDetect(true);  // checking it checks the four
  EXPECT_EQ(m.HandshakeByte(), 31);
  m.AutoDetect = false;
  m.Methods = {true, false, false, true};
  EXPECT_EQ(m.HandshakeByte(), 0x02 + 0x10);
  m.CheckHumanCallerId = true;
  EXPECT_EQ(m.CallerIdByte(), 0x02);
  m.CheckFtnCallerId = true;
  EXPECT_EQ(m.CallerIdByte(), 0x06);
}

TEST(MailerSetupModel, NumbersAndAddresses) {
  TKZConfig cfg{};
  FidoSetupModel m;
  m.Load(cfg);
  struct Case {
    const char *queue, *sema, *line;
    uint16_t wantQueue, wantSema;
    int16_t wantLine;
  } cases[] = {
      {"25", "90", "3", 25, 90, 3},
      {"", "", "", 10, 60, 0},          // no number: the dialog's defaults
      {"x1", "6y", "two", 10, 60, 0},
      {"70000", "-1", "-1", 10, 60, -1},  // a word cannot hold them; -1 is every line
  };
  for (const Case& c : cases) {
    m.PrimaryAddress = "2:200/1";
    m.PollQueueSecs = c.queue;
    m.SemaphoreSecs = c.sema;
    m.NetmailLine = m.EchomailLine = m.TicLine = m.IsdnLine = c.line;
    m.Store(cfg);
    EXPECT_EQ(cfg.PollQueueSecs, c.wantQueue) << c.queue;
    EXPECT_EQ(cfg.SemaphoreSecs, c.wantSema) << c.sema;
    EXPECT_EQ(static_cast<int16_t>(cfg.NetmailLine), c.wantLine) << c.line;
    EXPECT_EQ(cfg.TicLine, c.wantLine) << c.line;
  }
  struct Addr {
    const char* text;
    bool valid;
  } addrs[] = {{"2:200/1", true}, {"2:200/1.5@fidonet", true}, {"1/2", false}, {"", false},
               {"0:5/1", false},  {"3:0/1", false},            {"WORLD", false}, {"99999:1/1", false}};
  for (const Addr& a : addrs) {
    m.PrimaryAddress = a.text;
    EXPECT_EQ(m.PrimaryValid(), a.valid) << a.text;
    EXPECT_EQ(FidoSetupModel::AliasAddressValid(a.text), a.valid) << a.text;
  }
  // Whatever the thread's default zone, "1/2" has none of its own.
  const TDefaultAddrScope defaults(2, 200);
  m.PrimaryAddress = "1/2";
  EXPECT_FALSE(m.PrimaryValid());
  // A wildcard is no address of a system: it stays in the field and is refused.
  for (const char* wild : {"WORLD", "*:*/*.*", "2:*/1"}) {
    m.PrimaryAddress = wild;
    EXPECT_FALSE(m.PrimaryValid()) << wild;
  }
}

// The mailer fields of a saved KZCFG.STD, each with its own value, against an
// image made from the offset table; every other byte as it was.
TEST_F(SetupDir, MailerFieldsOfASavedConfiguration) {
  const std::string path = Sys() + "KZCFG.STD";
  TKZConfig& cfg = doc->Config();
  cfg.HandshakeMethods = 0;
  ASSERT_TRUE(WriteConfigFile(path, cfg));
  const std::string before = kztest::ReadFile(path);

  TFidoSetupForm form(*doc);
  // 0 is shown as every method with automatic detection, the four disabled.
  EXPECT_TRUE(form.cbUseConnectAll->isChecked());
  for (QCheckBox* c : form.cbMethod) {
    EXPECT_TRUE(c->isChecked());
    EXPECT_FALSE(c->isEnabled());
  }
  form.ePrimaryAddress->setText("2:201/7.3@fidonet");
  form.eBossAddress->setText("1:100/200");
  form.eSysopName->setText("Ada Lovelace");
  form.eSystemName->setText("Tarnhaven BBS");
  form.eLocation->setText("Brakken Hill");
  form.ePhone->setText("1-555-0100");
  form.eEmsiFlags->setText("CM,XA,V34");
  // Every other switch on, so a switch stored at its neighbour's byte shows.
  for (size_t i = 0; i < form.cbSwitch.size(); ++i) form.cbSwitch[i]->setChecked(i % 2 == 0);
  form.cbHumanCallerId->setChecked(true);
  form.cbFtnCallerId->setChecked(true);
  form.ePollQueueTime->setText("17");
  form.eSemaphoreTime->setText("73");
  form.eNetmailNode->setText("2");
  form.eEchomailNode->setText("3");
  form.eTicNode->setText("4");
  form.eIsdnNode->setText("5");
  ASSERT_TRUE(form.FormCloseQuery());
  ASSERT_TRUE(WriteConfigFile(path, cfg));

  Image want(before);
  want.Addr(1838, 2, 201, 7, 3, "fidonet").Addr(1872, 1, 100, 200, 0, "");
  want.Str(1906, 35, "Ada Lovelace").Str(1942, 50, "Tarnhaven BBS").Str(1993, 50, "Brakken Hill");
  want.Str(2044, 25, "1-555-0100").Str(2131, 50, "CM,XA,V34");
  const size_t switchAt[FidoSetupModel::kSwitchCount] = {2182, 2183, 2184, 2185, 2186, 2187, 2188, 2190,
                                                         2191, 2192, 2193, 2194, 2195, 2205, 2206};
  for (size_t i = 0; i < FidoSetupModel::kSwitchCount; ++i) want.U8(switchAt[i], i % 2 == 0 ? 1 : 0);
  want.U16(2196, 17).U16(2198, 73).U8(2201, 31).U8(2207, 0x06);
  want.U16(2675, 2).U16(3515, 3).U16(4106, 4).U16(4148, 5);
  const std::string got = kztest::ReadFile(path);
  EXPECT_EQ(got, want.Bytes()) << setuptest::FirstDifference(got, want.Bytes());

  // Only EMSI and FTS-0001: 0x02 + 0x10.
  TFidoSetupForm again(*doc);
  again.cbUseConnectAll->setChecked(false);
  again.cbUseConnectAllClick();
  for (QCheckBox* c : again.cbMethod) EXPECT_TRUE(c->isEnabled());
  again.cbMethod[1]->setChecked(false);
  again.cbMethod[2]->setChecked(false);
  ASSERT_TRUE(again.FormCloseQuery());
  ASSERT_TRUE(WriteConfigFile(path, cfg));
  EXPECT_EQ(uint8_t(kztest::ReadFile(path)[2201]), 0x12);
  TFidoSetupForm third(*doc);
  EXPECT_FALSE(third.cbUseConnectAll->isChecked());
  EXPECT_TRUE(third.cbMethod[0]->isChecked() && third.cbMethod[3]->isChecked());
  EXPECT_FALSE(third.cbMethod[1]->isChecked() || third.cbMethod[2]->isChecked());
}

// Two aliases, one with a domain, one not presented: KZALIAS.DAT byte for byte,
// and what the readers of the other programs make of it.
TEST_F(SetupDir, AliasFileAndItsReaders) {
  FidoSetupModel m;
  m.LoadAliases(Sys());
  EXPECT_EQ(m.AliasRow(1), (std::array<std::string, 3>{}));  // an empty table shows one empty row
  ASSERT_EQ(m.AddAlias({"2:201/7@fidonet", "Fido AKA", true}), 1);
  ASSERT_EQ(m.AddAlias({"2:202/9", "Not shown to others", false}), 2);
  EXPECT_EQ(m.AliasRow(1), (std::array<std::string, 3>{"[1]  2:201/7@fidonet", "YES", "Fido AKA"}));
  EXPECT_EQ(m.AliasRow(2), (std::array<std::string, 3>{"[2]  2:202/9", "NO ", "Not shown to others"}));
  ASSERT_TRUE(m.SaveAliases().Ok);

  Image want(240);
  want.Addr(5, 2, 201, 7, 0, "fidonet").Str(39, 30, "Fido AKA").U16(70, 1).U8(72, 0);
  want.Addr(120 + 5, 2, 202, 9, 0, "").Str(120 + 39, 30, "Not shown to others").U16(120 + 70, 2).U8(120 + 72, 1);
  const std::string got = Read("KZALIAS.DAT");
  EXPECT_EQ(got, want.Bytes()) << setuptest::FirstDifference(got, want.Bytes());

  EXPECT_EQ(AliasAddrText(1), "2:201/7@fidonet");
  EXPECT_EQ(AliasAddrText(2), "2:202/9");
  EXPECT_EQ(AliasAddrText(3), "");
  EXPECT_EQ(GetAkaNumber("2:202/9"), 2);
  EXPECT_EQ(GetAkaNumber("2:201/7"), 1);
  TFullAddr main = StrToFullAddr("2:200/1");
  std::string list;
  BuildAkaList("2:280/5", main, list, 255);
  EXPECT_EQ(list, "2:201/7@fidonet");  // the address not presented is left out
  EXPECT_EQ(AkaAddressList(), "2:201/7@fidonet 2:202/9");

  // Edit keeps the number; reopened, the rows are as saved.
  FidoSetupModel again;
  again.LoadAliases(Sys());
  ASSERT_TRUE(again.EditAlias(2, {"3:33/3", "moved", true}));
  EXPECT_EQ(again.AliasRow(2), (std::array<std::string, 3>{"[2]  3:33/3", "YES", "moved"}));
}

// The numbers a new alias gets.
TEST_F(SetupDir, AkaNumbering) {
  auto three = [this] {
    FidoSetupModel m;
    m.LoadAliases(Sys());
    for (const char* a : {"2:201/1", "2:201/2", "2:201/3"}) m.AddAlias({a, "", true});
    ASSERT_TRUE(m.SaveAliases().Ok);
  };
  {
    FidoSetupModel m;
    m.LoadAliases(Sys());
    EXPECT_EQ(m.NextAkaNumber(), 1);  // an empty file
  }
  three();
  {
    FidoSetupModel m;
    m.LoadAliases(Sys());
    ASSERT_TRUE(m.DeleteAlias(2));  // alias 2
    EXPECT_EQ(m.NextAkaNumber(), 4);
    EXPECT_EQ(m.AddAlias({"2:201/4", "", true}), 3);
    EXPECT_EQ(m.Aliases().Row(3)->Data.AkaNumber, 4);
    ASSERT_TRUE(m.DeleteAlias(3));
    EXPECT_EQ(m.NextAkaNumber(), 5);  // a number given while open is not given again
  }
  // Event 7 still holds alias 3: deleting asks, and 3 is not given again.
  std::vector<TEventRec> events(8);
  for (int i = 0; i < 8; ++i) events[size_t(i)].EventNr = uint16_t(i);
  events[7].Aka = 3;
  events[2].Aka = -1;  // the main address names no alias
  WriteRecords("KZEVTS.DAT", events);
  {
    FidoSetupModel m;
    m.LoadAliases(Sys());
    const auto q = m.DeleteQuestion(3);
    EXPECT_TRUE(q.Warning);
    EXPECT_EQ(q.Text, "Alias Address [3] is still used by 1 record in KZEVTS.DAT. Delete it anyway?");
    ASSERT_TRUE(m.DeleteAlias(3));
    ASSERT_TRUE(m.SaveAliases().Ok);
  }
  {
    FidoSetupModel m;
    m.LoadAliases(Sys());
    EXPECT_EQ(m.NextAkaNumber(), 4);
  }
  // Nothing names 3 any more: after reopening, 3 is free again.
  events[7].Aka = 0;
  WriteRecords("KZEVTS.DAT", events);
  fs::remove(Sys() + "KZALIAS.DAT");
  three();
  {
    FidoSetupModel m;
    m.LoadAliases(Sys());
    const auto q = m.DeleteQuestion(3);
    EXPECT_FALSE(q.Warning);
    EXPECT_EQ(q.Text, "[3]  Delete this Alias Record? 2:201/3");
    ASSERT_TRUE(m.DeleteAlias(3));
    ASSERT_TRUE(m.SaveAliases().Ok);
  }
  FidoSetupModel m;
  m.LoadAliases(Sys());
  EXPECT_EQ(m.NextAkaNumber(), 3);
}

// Every record kind that names an own address counts, per file; a file that
// cannot be read is named and nothing is assumed about it.
TEST_F(SetupDir, AkaReferencesOfEverySource) {
  auto number = [this] {
    AkaReferences r(Sys());
    r.Scan();
    return r;
  };
  EXPECT_EQ(number().Highest(), 0);  // no file at all: nothing named, nothing made
  EXPECT_FALSE(fs::exists(Sys() + "KZNODE.DAT"));
  EXPECT_FALSE(fs::exists(Sys() + "KZMECHO.DAT"));

  TTicAnnounceRec ann{};
  ann.Aka = 11;
  WriteRecords<TTicAnnounceRec>("KZTICANN.DAT", {ann});
  TNetworkRec net{};
  net.DefaultAka = 12;
  TNetworkRec primaryNet{};
  primaryNet.DefaultAka = 0xFFFF;
  WriteRecords<TNetworkRec>("KZMNET.DAT", {net, primaryNet});
  net.DefaultAka = 13;
  WriteRecords<TNetworkRec>("KZFNET.DAT", {net});
  {
    TMailEchoBase mail(Sys());
    ASSERT_TRUE(mail.IsOpen);
    for (uint16_t aka : {uint16_t(14), uint16_t(14), uint16_t(0xFFFF)}) {
      TMailEchoRec e{};
      e.Tag = "ECHO" + std::to_string(mail.CountEchoes());
      e.NetName = "FIDONET";
      e.Aka = aka;
      int32_t ref = 0;
      ASSERT_GT(mail.AddEcho(ref, e), 0);
    }
    TFileEchoBase files(Sys());
    ASSERT_TRUE(files.IsOpen);
    TFileEchoRec f{};
    f.Tag = "FILES";
    f.NetName = "FILENET";
    f.Aka = 15;
    int32_t ref = 0;
    ASSERT_GT(files.AddEcho(ref, f), 0);
    TNBBase nodes(Sys());
    ASSERT_TRUE(nodes.IsOpen);
    TNodeBookRec n{};
    n.Addr = StrToAddr("1:1/1");
    n.TicAka = 16;
    n.PacketAka = 16;  // one node, two fields: counted once
    ASSERT_GT(nodes.AddNode(ref, n), 0);
    n.Addr = StrToAddr("1:1/2");
    n.TicAka = 0;
    n.PacketAka = 17;
    ASSERT_GT(nodes.AddNode(ref, n), 0);
  }
  const AkaReferences refs = number();
  EXPECT_TRUE(refs.Unreadable().empty());
  EXPECT_EQ(refs.Highest(), 17);
  const struct {
    uint16_t number;
    const char* text;
  } uses[] = {{11, "1 record in KZTICANN.DAT"}, {12, "1 record in KZMNET.DAT"},  {13, "1 record in KZFNET.DAT"},
              {14, "2 records in KZMECHO.DAT"}, {15, "1 record in KZFECHO.DAT"}, {16, "1 record in KZNODE.DAT"},
              {17, "1 record in KZNODE.DAT"},   {10, ""},                        {0xFFFF, ""}};
  for (const auto& u : uses) EXPECT_EQ(refs.UseText(u.number), u.text) << u.number;

  FidoSetupModel m;
  m.LoadAliases(Sys());
  EXPECT_EQ(m.NextAkaNumber(), 18);

  // KZMNET.DAT cannot be read: the question says so and leaves it to the operator.
  m.AddAlias({"2:201/1", "", true});
  ASSERT_TRUE(m.SaveAliases().Ok);
  fs::remove(Sys() + "KZMNET.DAT");
  fs::create_directory(Sys() + "KZMNET.DAT");
  FidoSetupModel blind;
  blind.LoadAliases(Sys());
  const auto q = blind.DeleteQuestion(1);
  EXPECT_TRUE(q.Warning);
  EXPECT_EQ(q.Text, "Alias Address [18]: AKA use not checked in KZMNET.DAT. Delete it anyway?");
}

// A KZALIAS.DAT that cannot be read is shown as an error and never replaced.
TEST_F(SetupDir, AnUnreadableAliasFileIsLeftAlone) {
  fs::create_directory(Sys() + "KZALIAS.DAT");
  FidoSetupModel m;
  const TRecordLoadInfo info = m.LoadAliases(Sys());
  EXPECT_EQ(info.State, TRecordFileState::Unreadable);
  EXPECT_FALSE(m.AliasesWritable());
  EXPECT_TRUE(m.SaveAliases().Ok);
  EXPECT_TRUE(fs::is_directory(Sys() + "KZALIAS.DAT"));
}

// The same for the own addresses: told, the whole ones shown and kept.
TEST_F(SetupDir, ACutShortLastAliasIsToldAndLeftOut) {
  TAliasRec alias{};
  alias.AkaNumber = 1;
  alias.Addr = StrToFullAddr("2:201/7");
  WriteRecords<TAliasRec>("KZALIAS.DAT", {alias});
  const std::string whole = Read("KZALIAS.DAT");
  kztest::WriteFile(Sys() + "KZALIAS.DAT", whole + std::string(33, '\x07'));
  kztest::GuiSeams seams("config", "OK");
  TFidoSetupForm form(*doc);
  EXPECT_NE(seams.Log().find("the last 33 bytes are no whole record"), std::string::npos) << seams.Log();
  EXPECT_EQ(form.StringGrid1->item(0, 0)->text(), "[1]  2:201/7");
  form.ePrimaryAddress->setText("2:200/1");
  ASSERT_TRUE(form.FormCloseQuery());
  EXPECT_EQ(Read("KZALIAS.DAT"), whole);
}

TEST_F(SetupDir, MailerSetupDialog) {
  TFidoSetupForm form(*doc);
  EXPECT_EQ(form.windowTitle(), "General Fidonet Mailer Setup");
  const char* pages[6] = {"Primary Setup", "Alias Addresses", "Boss (Hub)", "Polling Options", "Misc Options",
                          "Zmodem Options"};
  const int help[6] = {31100, 31200, 31600, 31500, 31300, 31400};
  ASSERT_EQ(form.PageControl1->count(), 6);
  form.show();
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(form.PageControl1->tabText(i), pages[i]);
    form.PageControl1->setCurrentIndex(i);
    EXPECT_EQ(HelpContextOf(form.PageControl1->currentWidget()), help[i]);
    EXPECT_FALSE(setuptest::Shot(&form, std::string("Mailer Setup ") + pages[i]).empty());
  }
  // Every key typed into an address field stays (OK names what is wrong): a
  // dropped '-' or '_' would change the address behind the operator's back.
  form.ePrimaryAddress->clear();
  QTest::keyClicks(form.ePrimaryAddress, "2:200/1.-1@fido_net");
  EXPECT_EQ(form.ePrimaryAddress->text(), "2:200/1.-1@fido_net");
  form.ePrimaryAddress->setText("2:200/1");

  {
    // An invalid primary address: a beep, the message, "Primary Setup" shown, nothing stored.
    kztest::GuiSeams seams("config", "OK");
    form.PageControl1->setCurrentIndex(4);
    form.ePrimaryAddress->setText("1/2");
    form.eSysopName->setText("Changed");
    EXPECT_FALSE(form.FormCloseQuery());
    EXPECT_EQ(form.PageControl1->currentWidget(), form.PrimarySetup);
    EXPECT_NE(doc->Config().SysopName.str(), "Changed");
    EXPECT_NE(seams.Log().find("(beep)"), std::string::npos) << seams.Log();
    EXPECT_NE(seams.Log().find("Invalid Primary FTN address. Format is ZONE:NET/ADDRESS"), std::string::npos)
        << seams.Log();
  }
  {
    // "WORLD" through the address dialog (wildcards off) comes back as it was,
    // and OK names what is wrong with it: nothing is erased behind the operator.
    kztest::GuiSeams seams("config", "OK,OK");
    form.ePrimaryAddress->setText("WORLD");
    QTest::mouseDClick(form.ePrimaryAddress, Qt::LeftButton);
    EXPECT_EQ(form.ePrimaryAddress->text(), "WORLD");
    EXPECT_NE(seams.Log().find("Enter Primary Address"), std::string::npos) << seams.Log();
    EXPECT_FALSE(form.FormCloseQuery());
    EXPECT_NE(seams.Log().find(FtnAddrProblem("WORLD")), std::string::npos) << seams.Log();
  }
  {
    // An address typed in its parts comes back whole.
    kztest::GuiSeams seams("config", "OK", "eZone=2;eNet=280;eNode=5");
    QTest::mouseDClick(form.eBossAddress, Qt::LeftButton);
    EXPECT_EQ(form.eBossAddress->text(), "2:280/5");
    EXPECT_NE(seams.Log().find("Enter Boss Address"), std::string::npos) << seams.Log();
  }
}

// Every address of the table typed into the primary address field: a bad one
// keeps the dialog open with the window's message and the parser's reason and
// stores nothing; a good one is stored as the parser reads it. The boss
// address may be empty, else it is read the same way.
TEST_F(SetupDir, AddressFieldsTakeWhatTheOneParserTakes) {
  TFidoSetupForm form(*doc);
  for (const kztest::TAddrCase& c : kztest::kAddrCases) {
    const TKZConfig before = doc->Config();
    kztest::GuiSeams seams("config", "OK");
    form.ePrimaryAddress->setText(c.Text);
    form.eBossAddress->clear();
    if (!c.Good) {
      EXPECT_FALSE(form.FormCloseQuery()) << c.Text;
      EXPECT_EQ(form.PageControl1->currentWidget(), form.PrimarySetup);
      EXPECT_NE(seams.Log().find("Invalid Primary FTN address. Format is ZONE:NET/ADDRESS\\n" + FtnAddrProblem(c.Text)),
                std::string::npos)
          << seams.Log();
      EXPECT_EQ(std::memcmp(&doc->Config(), &before, sizeof before), 0) << c.Text;
      // The same text as the boss address, with a good primary one.
      form.ePrimaryAddress->setText("2:200/1");
      form.eBossAddress->setText(c.Text);
      if (*c.Text != '\0') {
        EXPECT_FALSE(form.FormCloseQuery()) << c.Text;
        EXPECT_EQ(form.PageControl1->currentWidget(), form.BossHub);
        EXPECT_NE(seams.Log().find("Invalid Boss FTN address. Format is ZONE:NET/ADDRESS\\n" + FtnAddrProblem(c.Text)),
                  std::string::npos)
            << seams.Log();
        EXPECT_EQ(std::memcmp(&doc->Config(), &before, sizeof before), 0) << c.Text;
      }
      continue;
    }
    ASSERT_TRUE(form.FormCloseQuery()) << c.Text << ": " << seams.Log();
    const TFullAddr stored = doc->Config().MainAddr;
    const TFtnAddr a = stored.address;
    EXPECT_TRUE(SameAddr(a, TFtnAddr{c.Zone, c.Net, c.Node, c.Point})) << c.Text;
    EXPECT_EQ(FullAddrDomain(stored), c.Domain) << c.Text;
  }
}

TEST_F(SetupDir, AliasEditorThroughTheDialog) {
  TFidoSetupForm form(*doc);
  {
    // New: the editor answered with a typed address, present unchecked by hand afterwards.
    kztest::GuiSeams seams("config", "OK", "eAddress=2:202/9;eComment=Hidden one");
    form.NewButtonClick();
    EXPECT_NE(seams.Log().find("New Alias Address"), std::string::npos) << seams.Log();
  }
  ASSERT_EQ(form.StringGrid1->item(0, 0)->text(), "[1]  2:202/9");
  {
    // An invalid address keeps the editor from taking it.
    kztest::GuiSeams seams("config", "OK,OK", "eAddress=1/2");
    form.NewButtonClick();
    EXPECT_NE(seams.Log().find("Error with FTN address. Format is ZONE:NET/ADDRESS"), std::string::npos)
        << seams.Log();
  }
  EXPECT_EQ(form.StringGrid1->rowCount(), 1);
  // The editor itself: uncheck "Present in EMSI Session".
  TAkaEditForm editor(&form);
  editor.setWindowTitle("Edit AKA Address");
  editor.Show(FidoSetupModel::AliasFieldsOf(form.Model().Aliases().Row(1)->Data));
  EXPECT_TRUE(editor.cbPresent->isChecked());
  editor.show();
  EXPECT_FALSE(setuptest::Shot(&editor, "Alias Address Setup").empty());
  editor.cbPresent->setChecked(false);
  ASSERT_TRUE(editor.FormCloseQuery());
  form.Model().EditAlias(1, editor.Fields());
  form.Model().AddAlias({"2:201/7", "Presented", true});
  form.ShowAliases(1);
  {
    kztest::GuiSeams seams("config", "Cancel", "eComment=never");
    form.StringGrid1->selectRow(0);
    form.EditButtonClick();  // cancelled: nothing changes
  }
  EXPECT_EQ(form.StringGrid1->item(0, 1)->text(), "NO ");
  EXPECT_EQ(form.StringGrid1->item(0, 2)->text(), "Hidden one");
  EXPECT_EQ(form.StringGrid1->item(1, 1)->text(), "YES");
  form.show();
  form.PageControl1->setCurrentWidget(form.AliasAddresses);
  EXPECT_FALSE(setuptest::Shot(&form, "Mailer Setup Alias Addresses two aliases").empty());
  {
    kztest::GuiSeams seams("config", "Yes");
    form.StringGrid1->selectRow(1);
    form.DeleteButtonClick();
    EXPECT_NE(seams.Log().find("[2]  Delete this Alias Record? 2:201/7"), std::string::npos) << seams.Log();
  }
  EXPECT_EQ(form.StringGrid1->rowCount(), 1);
  ASSERT_TRUE(form.FormCloseQuery());  // writes KZALIAS.DAT
  const auto recs = ReadRecords<TAliasRec>("KZALIAS.DAT");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].NotPresented, 1);
}

}  // namespace
