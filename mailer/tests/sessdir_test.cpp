// The node book's special directory becomes a directory under the inbound
// directory only when it is a bare name.
#include "mailer/sessdir.h"

#include <gtest/gtest.h>

TEST(SpecialInboundDir, OnlyBareNamesBecomeDirectoriesUnderTheInbound) {
  struct Case {
    const char* name;
    const char* dir;
    bool refused;
  };
  const Case cases[] = {
      {"", "", false},
      {"  ", "", false},
      {"NODE77", "/kz/INBOUND/NODE77/", false},
      {" SPEC ", "/kz/INBOUND/SPEC/", false},
      {"..", "", true},
      {".", "", true},
      {"../SYS", "", true},
      {"/etc", "", true},
      {"A\\B", "", true},
      {"C:X", "", true},
      {"A\tB", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_EQ(SpecialInboundDir("/kz/INBOUND/", c.name, &why), c.dir);
    EXPECT_EQ(!why.empty(), c.refused) << why;
  }
  EXPECT_EQ(SpecialInboundDir("/kz/INBOUND", "X"), "/kz/INBOUND/X/");
}
