#include "common/attrlib.h"

#include <gtest/gtest.h>

namespace {

TEST(AttrLib, FlagWordToAttributes) {
  struct Case {
    uint32_t flags;
    uint16_t attr;
    const char* kludge;
  } cases[] = {
      {0, 512, ""},
      {kMailCrash | kMailKillMsg, 2 + 128, ""},
      {kMailHold, 512, ""},
      {kMailCrash | kMailHold, 2, ""},
      {kMailImmed | kMailKillFile, 512, "\x01" "FLAGS IMMED KFS"},
      {kMailDirect, 512, "\x01" "FLAGS DIR"},
      {kMailDirect | kMailImmed | kMailKillFile, 512, "\x01" "FLAGS DIR IMMED KFS"},
      {kMailSent | kMailInTransit | kMailOrphan, 512 + 8 + 32 + 64, ""},
      {kMailFileAttach | kMailFileReq | kMailUpdateReq, 512 + 16 + 2048 + 32768, ""},
      {kMailLocked | kMailTrunc, 512, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.attr, MailFlagsToFtnAttr(c.flags)) << c.flags;
    EXPECT_EQ(c.kludge, MailFlagsToFlagsKludge(c.flags)) << c.flags;
  }
}

}  // namespace
