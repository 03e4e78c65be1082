/*
 * Compares the texts built for error codes, host paths and log lines with fixed expected strings.
 * Codes in the host's own range give names from its table, and other codes go on to the system
 * error text. The text functions come in a returning form and a form that fills a string, and both
 * must agree. The last-error value and the KZ_FAKE_TIME variable are process-wide, so the tests
 * set them just before use.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/qoapi.h"
#include "common/qoserror.h"
#include "platform/errors.h"
#include "platform/lasterror.h"

namespace {

TEST(HostErrorText, HostCodesByName) {
  const struct {
    uint32_t code;
    const char* text;
  } cases[] = {
      {0x20000001, "UNSUPPORTED_VERSION"},   {0x20000002, "CONTEXT_NOT_INITIALIZED"},
      {0x20000005, "INCORRECT_PASSWORD"},    {0x2000000B, "OBSELETE"},
      {0x2000001D, "DUPLICATE_RECORD"},      {0x2000001E, "NO ACTION TAKEN"},
      {0x2000001F, "ACCOUNT LOCKED OUT"},    {0x20000023, "CONTEXT_ALREADY_INITIALIZED"},
      {0x20000024, "NO_NODES_AVAILABLE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostErrorText(c.code), c.text) << std::hex << c.code;
    // The second form must replace what the string held, so it starts with a value that no code
    // gives.
    std::string text = "old";
    HostErrorText(c.code, text);
    EXPECT_EQ(text, c.text);
  }
}

TEST(HostErrorText, OtherCodesAreWindowsTexts) {
  // Just outside the host's range on both sides: no system text for those numbers.
  EXPECT_EQ(HostErrorText(0x20000025), "Unknown Win32 Error (536870949)");
  EXPECT_EQ(HostErrorText(0x20000000), "Unknown Win32 Error (536870912)");
  EXPECT_EQ(HostErrorText(5), plat::WinErrorText(5));
  EXPECT_FALSE(HostErrorText(5).empty());
  EXPECT_EQ(HostErrorText(1722), plat::WinErrorText(1722));
  std::string text;
  HostErrorText(0x20000025, text);
  EXPECT_EQ(text, "Unknown Win32 Error (536870949)");
}

TEST(HostErrorText, Win32ErrorTextLeavesTheCodeAsLastError) {
  // The last error is cleared first, so the 2 read below can only come from Win32ErrorText.
  plat::SetLastError(0);
  EXPECT_EQ(Win32ErrorText(2), plat::WinErrorText(2));
  EXPECT_EQ(plat::GetLastError(), 2u);
  plat::SetLastError(0);
  EXPECT_EQ(Win32ErrorText(424242), "Unknown Win32 Error (424242)");
  EXPECT_EQ(plat::GetLastError(), 424242u);
}

TEST(HostPaths, MessageAttachAndFileArea) {
  EXPECT_EQ(HostMessagePath(12, 345), "qo:\\conf(12)\\message(345)");
  EXPECT_EQ(HostAttachPath(12, 345), "qo:\\conf(12)\\message(345)\\attach");
  EXPECT_EQ(HostFileAreaPath(3), "qo:\\file\\area(3)\\");
  EXPECT_EQ(HostFileAreaFile(3, "FILE.ZIP"), "qo:\\file\\area(3)\\FILE.ZIP");
  // 4000000000 is above 2147483647, so a signed message number would print as negative here.
  EXPECT_EQ(HostMessagePath(0, 4000000000u), "qo:\\conf(0)\\message(4000000000)");
}

TEST(HostLogLine, DateThreeBlanksTimeAndText) {
  setenv("KZ_FAKE_TIME", "2026-03-01T07:05:09", 1);
  EXPECT_EQ(HostLogLineText("+ Mailer started"), "03/01/26   07:05:09 + Mailer started");
  const std::string longText(400, 'x');
  // The whole line is cut at 254 characters: 8 for the date, 3 blanks, 8 for the time and 1 blank
  // make 20, which leaves room for 234 of the 400 x's.
  const std::string line = HostLogLineText(longText);
  EXPECT_EQ(line.size(), 254u);
  EXPECT_EQ(line.substr(0, 20), "03/01/26   07:05:09 ");
  unsetenv("KZ_FAKE_TIME");
}

}  // namespace
