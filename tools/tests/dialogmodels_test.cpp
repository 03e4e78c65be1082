// The dialogs' plain rules without a window or host: the netmail group, reading
// the options back, the header filter list and the message list's columns.
#include <gtest/gtest.h>

#include <cstring>

#include "tools/editoptmodel.h"
#include "tools/filterlist.h"
#include "tools/selmailmodel.h"

namespace {

TEST(EditOptionsModel, NetmailGroupBothWays) {
  struct Case {
    int32_t flags;
    TNetmailRadio radio;
  };
  // The buttons are set crash, immediate, hold: the last one set stays checked.
  const Case shown[] = {{0, TNetmailRadio::None},         {1024, TNetmailRadio::Crash},
                        {2, TNetmailRadio::Immediate},    {1, TNetmailRadio::Hold},
                        {1024 | 2, TNetmailRadio::Immediate}, {1024 | 2 | 1, TNetmailRadio::Hold},
                        {4 | 16, TNetmailRadio::None}};
  for (const Case& c : shown) EXPECT_EQ(NetmailRadioOf(c.flags), c.radio) << c.flags;
  // Reading back sets or clears 1024, 2, 1 and 4 and keeps every other bit.
  EXPECT_EQ(FidoFlagsFrom(0x7FFF0000 | 2 | 4, TNetmailRadio::Crash, false), 0x7FFF0000 | 1024);
  EXPECT_EQ(FidoFlagsFrom(1024 | 1 | 16, TNetmailRadio::Immediate, true), 2 | 4 | 16);
  EXPECT_EQ(FidoFlagsFrom(1024 | 2, TNetmailRadio::None, false), 0);
  EXPECT_EQ(FidoFlagsFrom(6, TNetmailRadio::Hold, true), 1 | 4);
}

TEST(EditOptionsModel, ReadBackRules) {
  TEditorOptions o;
  SetEditorDefaults(o);
  o.FidoFlags = 6 | 256;
  TEditOptionsControls c;
  ShowOptions(o, c);
  EXPECT_FALSE(c.AutoSave);
  EXPECT_EQ(c.SaveConf, "-1");
  c.DateFormat = std::string(70, 'x');
  c.Signature = std::string(300, 's');
  c.FolderExt = "LONG";
  const std::pair<std::string, int32_t> saves[] = {{"12", 12}, {" 7 ", 7}, {"abc", -1}, {"", -1}, {"0", 0}};
  for (const auto& [typed, value] : saves) {
    c.AutoSave = true;
    c.SaveConf = typed;
    ReadBackOptions(c, o);
    EXPECT_EQ(o.AutoSaveConf, value) << typed;
  }
  c.AutoSave = false;
  c.SaveConf = "12";
  ReadBackOptions(c, o);
  EXPECT_EQ(o.AutoSaveConf, -1);
  EXPECT_EQ(o.DateFormat.size(), 50u);
  EXPECT_EQ(o.Signature.size(), 255u);
  EXPECT_EQ(o.FolderExtension, "LON");
  EXPECT_EQ(o.FidoFlags, 6 | 256);
  // Shown again, a backup conference of 0 or more checks the box.
  o.AutoSaveConf = 0;
  ShowOptions(o, c);
  EXPECT_TRUE(c.AutoSave);
  EXPECT_EQ(c.SaveConf, "0");
}

TEST(HeaderFilterList, AddReplaceEditDelete) {
  THeaderFilterList l;
  l.Load({"X-Mailer=1", "Received=0", "Path=no", "Organization="});
  ASSERT_EQ(l.Count(), 4);
  EXPECT_EQ(l.ViewableNames(), (std::vector<std::string>{"X-Mailer", "Organization"}));
  EXPECT_EQ(l.Find("x-MAILER"), 0);
  EXPECT_EQ(l.Add("x-mailer", false), -1);  // asks before replacing
  l.Replace(1, "RECEIVED");
  EXPECT_EQ(l.Entries()[1], (THeaderFilter{"RECEIVED", true}));
  EXPECT_EQ(l.Add("Newsgroups", true), 4);
  l.Edit(0, "X-Mailer", true);
  l.Delete(2);
  l.Delete(17);  // nothing there
  EXPECT_EQ(l.Lines(), (std::vector<std::string>{"X-Mailer=0", "RECEIVED=1", "Organization=1", "Newsgroups=0"}));
}

TEST(SelectMailModel, MovedColumnsTakeTheirHeadersContent) {
  TSelectMailModel m;
  auto cols = TSelectMailModel::DefaultColumns();
  // Shown after a drag: Subject second; a header that is none of the five keeps
  // the content it had.
  std::array<TMailColumn, 5> shown = {cols[0], cols[4], cols[1], cols[2], cols[3]};
  shown[3].Header = "Addressee";
  m.ColumnsMoved(shown);
  EXPECT_EQ(m.Columns()[1], (TMailColumn{4, 150, "Subject"}));
  EXPECT_EQ(m.Columns()[2].Index, 1);
  EXPECT_EQ(m.Columns()[3].Index, 2);
  EXPECT_EQ(m.Columns()[4].Index, 3);
}

TEST(SelectMailModel, CellContents) {
  TMsgHeader h{};
  h.MessageNumber = 42;
  std::strcpy(h.From.Name, "Jo Writer <jo@example.org>");
  std::strcpy(h.To.Name, "sysop@example.org");
  std::strcpy(h.Subject, "Hello");
  h.MessageTime = 0;
  EXPECT_EQ(TSelectMailModel::ContentText(h, 0), "42");
  EXPECT_EQ(TSelectMailModel::ContentText(h, 1), "Jo Writer");
  EXPECT_EQ(TSelectMailModel::ContentText(h, 2), "sysop@example.org");
  EXPECT_EQ(TSelectMailModel::ContentText(h, 4), "Hello");
}

}  // namespace
