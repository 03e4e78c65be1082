// Opening addresses: what is handed to the desktop and what is refused.
#include "tools/extbrowse/extbrowse.h"

#include <gtest/gtest.h>

#include <string>

#include "gui/tests/guiapp.h"
#include "tests/support/guiseams.h"
#include "tools/extbrowse/tests/browserstub.h"

namespace {

TEST(ExtBrowse, OnlyWebAndFtpAddressesWithoutBlanksOrControls) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"http://example.org/aA", true},
      {"HTTPS://example.org/?q=1&r=2;x", true},
      {"ftp://ftp.example.org/pub/f.zip", true},
      {"javascript:x", false},
      {"file:///etc/passwd", false},
      {"mailto:jo@example.org", false},
      {"http:/example.org", false},
      {"http://example.org/a b", false},
      {"http://example.org/a\tb", false},
      {"http://example.org/a\nb", false},
      {std::string("http://example.org/a\0b", 22), false},
      {"http://example.org/a\x7f", false},
      {" http://example.org", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOpenableUrl(c.url), c.ok) << c.url;
}

// The stub is a member, so it is built before SetUp and destroyed after the test body: PATH leads
// to the recording xdg-open throughout, and its fresh directory holds no record from another test.
class ExtBrowseStart : public ::testing::Test {
 protected:
  void SetUp() override { TestApp(); }
  BrowserStub browser;
};

TEST_F(ExtBrowseStart, AddressIsTheOneArgument) {
  kztest::GuiSeams seams("extbrowse", "");
  // Shell characters stay part of the one argument.
  const std::string url = "http://example.org/a;touch${IFS}x&b=$(id)'\"";
  EXPECT_EQ(ExternalBrowserURL(url), 0u);
  EXPECT_EQ(browser.WaitForRecord(), "1\n" + url + "\n");
  EXPECT_EQ(seams.Log(), "");
}

TEST_F(ExtBrowseStart, RefusedAddressStartsNothing) {
  kztest::GuiSeams seams("extbrowse", "");
  for (const std::string url : {"javascript:x", "http://example.org/a b", "/etc/passwd"})
    EXPECT_EQ(ExternalBrowserURL(url), 87u) << url;
  const std::string log = seams.Log();
  size_t n = 0;
  // Searching on from p + 1 finds the next refusal; three addresses must give exactly three
  // messages.
  for (size_t p = log.find(kBrowserRefusal); p != std::string::npos; p = log.find(kBrowserRefusal, p + 1)) ++n;
  EXPECT_EQ(n, 3u) << log;
  // Give a wrongly started program the time to write.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(browser.Records(), "");
}

TEST_F(ExtBrowseStart, MissingProgramIsReported) {
  kztest::GuiSeams seams("extbrowse", "");
  browser.Hide();
  EXPECT_EQ(ExternalBrowserURL("http://example.org/"), 2u);
  EXPECT_NE(seams.Log().find("xdg-open could not be started"), std::string::npos) << seams.Log();
}

TEST_F(ExtBrowseStart, SavedFileOpensOtherPathsAreRefused) {
  kztest::GuiSeams seams("extbrowse", "");
  kztest::TempDir dir("saved");
  const std::string file = dir / "attach ment.txt";
  kztest::WriteFile(file, "x");
  // In order: a relative name, a directory, a file that is not there and an empty path. None is an
  // absolute path of a regular file.
  for (const std::string& bad : {std::string("attach ment.txt"), dir.path(), dir / "missing.txt", std::string()})
    EXPECT_EQ(ExternalBrowserFile(bad), 87u) << bad;
  EXPECT_EQ(browser.Records(), "");
  EXPECT_EQ(ExternalBrowserFile(file), 0u);
  // The blank in the name must not split the path, so the count stays 1. A record from one of the
  // refused paths would also spoil this exact match.
  EXPECT_EQ(browser.WaitForRecord(), "1\n" + file + "\n");
}

}  // namespace
