// The local names the reader gives attachments: a name from a message never
// chooses a directory or passes for an option.
#include <gtest/gtest.h>

#include <string>

#include "tools/readmailfiles.h"

namespace {

TEST(ReaderAttachmentName, OnlyTheBareNameOfTheHostsAttachmentNameIsUsed) {
  struct Case {
    std::string host, local;
  } cases[] = {
      {"report.txt", "report.txt"},
      {"../../hello.wav", "hello.wav"},
      {"..\\..\\autoexec.bat", "autoexec.bat"},
      {"/etc/passwd", "passwd"},
      {"dir/", ""},
      {"..", ""},
      {".", ""},
      {"a/..", ""},
      {"-rf", ""},
      {"x/-rf", ""},
      {"sp ace.txt", "sp ace.txt"},
      {std::string("bell\x07.wav"), "bell.wav"},
      {std::string("\x01\x02"), ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LocalAttachmentName(c.host), c.local) << c.host;
}

}  // namespace
