// The editor's window-free rules: address-book picks into fields and text lines,
// nodes picked from the nodelist, the text panel's width.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/editmailrules.h"

namespace {

// Feeds hand-built address-book and nodelist records to the editor's rules and compares the
// resulting fields, lines and texts, with no window involved. Entry() builds one pick, and kPick
// is the selection shared by the recipient tests. They apply it with different flags to show which
// address is used and where the copies go.
TRcplistEntry Entry(int32_t kind, const std::string& name, const std::string& mail, const std::string& ftn) {
  TRcplistEntry e{};
  e.Kind = kind;
  e.Rec.Name.assign(name);
  e.Rec.Mail.assign(mail);
  e.Rec.FtnAddr.assign(ftn);
  return e;
}

// The quotes in the first name and the missing addresses of the last entry are deliberate edge
// cases.
const TrcplistList kPick = {Entry(rkTo, "Jim \"JJ\" Smith", "jim@example.org", "2:3/4.5"),
                            Entry(rkCarbonCopy, "Ann Copy", "ann@example.org", "2:280/1"),
                            Entry(rkBlindCopy, "Bob Blind", "", "")};

TEST(EditRecipients, NetmailOnEmptyText) {
  TRecipientFields f;
  ApplyRecipients(kPick, false, true, f);
  // The double quotes are dropped from the name.
  EXPECT_EQ(f.ToWhom, "Jim JJ Smith");
  EXPECT_EQ(f.ToNet, "2:3/4.5");
  EXPECT_EQ(f.Lines, (std::vector<std::string>{"cc: Ann Copy@2:280/1", "bc: Bob Blind"}));
}

TEST(EditRecipients, InternetAndEchoAndExistingText) {
  TRecipientFields f;
  ApplyRecipients(kPick, true, false, f);
  EXPECT_EQ(f.ToWhom, "jim@example.org");
  EXPECT_EQ(f.ToNet, "");
  // Bob has no mail address, so his name is used instead.
  EXPECT_EQ(f.Lines, (std::vector<std::string>{"cc: ann@example.org", "bc: Bob Blind"}));

  // On a text that has lines the copies go in at their list positions, before the body.
  TRecipientFields g;
  g.Lines = {"Hello", "there"};
  ApplyRecipients(kPick, false, false, g);
  EXPECT_EQ(g.ToWhom, "Jim JJ Smith");
  EXPECT_EQ(g.Lines, (std::vector<std::string>{"Hello", "cc: Ann Copy", "bc: Bob Blind", "there"}));
}

TEST(EditNodePick, RefusalsAndAddress) {
  struct Case {
    uint16_t Flags;
    const char* Phone;
    uint16_t Point;
    const char* Refusal;
    const char* Addr;
  };
  // Point 0 is left out of the address, the phone text matches in either case, and a refused node
  // still yields its address.
  const std::vector<Case> cases = {
      {0, "49-30-1234", 0, "", "2:240/5"},
      {0, "49-30-1234", 7, "", "2:240/5.7"},
      {kNlHold, "49-30-1234", 0, "Node marked as down. Cannot Poll", "2:240/5"},
      {kNlPvt, "-Unpublished-", 0, "Private or Unpublished Node. Cannot Poll", "2:240/5"},
      {0, "-UNPUBLISHED-", 0, "Private or Unpublished Node. Cannot Poll", "2:240/5"},
  };
  for (const Case& c : cases) {
    TNodelistRec e{};
    e.Zone = 2;
    e.Net = 240;
    e.Node = 5;
    e.Point = c.Point;
    e.NodeFlags = c.Flags;
    e.Phone.assign(c.Phone);
    EXPECT_EQ(NodeRefusal(e), c.Refusal) << c.Flags << c.Phone;
    EXPECT_EQ(NodeAddrText(e), c.Addr);
  }
}

TEST(EditTextPanel, EightyTwoColumns) {
  // 82 * 8 = 656; raising the second argument from 8 to 11 adds 3, and a third argument of 2 adds
  // 2.
  EXPECT_EQ(TextPanelWidth(8, 8), 656);
  EXPECT_EQ(TextPanelWidth(8, 11), 659);
  EXPECT_EQ(TextPanelWidth(8, 8, 2), 658);
}

}  // namespace
