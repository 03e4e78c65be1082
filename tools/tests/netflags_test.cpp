// The netmail flag items of the editor: radio items, file request against file
// attach, kill file against truncate, the subject label and the attribute read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/netflags.h"

namespace {

using F = TNetFlag;

// One choice of the operator and the state it leaves.
struct Step {
  F Click;
  uint16_t Attr;         // read back after the click
  bool FileOptionsOn;    // Kill File and Truncate enabled
  const char* Label;
};

// Starting from FidoFlags 6 (Immediate, Direct), one operator's session through
// every rule; each row's attribute is that of all items checked at that point.
TEST(NetFlags, SessionFromFidoFlags6) {
  TNetFlagState s;
  s.SetFromAttr(6);
  EXPECT_TRUE(s.Checked(F::Immed));
  EXPECT_TRUE(s.Checked(F::Direct));
  EXPECT_EQ(s.Attr(), 6);
  EXPECT_FALSE(s.Enabled(F::KillFile));
  EXPECT_FALSE(s.Enabled(F::Truncate));
  EXPECT_EQ(s.SubjectLabel(), "Subject:");

  const std::vector<Step> steps = {
      {F::Crash, 1024 | 4, false, "Subject:"},             // Crash clears Immediate
      {F::Crash, 1024 | 4, false, "Subject:"},             // the checked radio item stays
      {F::Hold, 1 | 4, false, "Subject:"},                 // Hold clears Crash
      {F::Direct, 1, false, "Subject:"},                   // Direct toggles
      {F::KillMail, 1 | 16, false, "Subject:"},            // so does Kill mail
      {F::FidoAttach, 1 | 16 | 256, true, "File(s):"},     // attach enables the file options
      {F::KillFile, 1 | 16 | 256 | 32, true, "File(s):"},  //
      {F::Truncate, 1 | 16 | 256 | 16384, true, "File(s):"},  // Truncate clears Kill File
      {F::KillFile, 1 | 16 | 256 | 32, true, "File(s):"},     // and the other way round
      {F::KillFile, 1 | 16 | 256, true, "File(s):"},          // Kill File toggles off
      {F::KillFile, 1 | 16 | 256 | 32, true, "File(s):"},
      {F::FileReq, 1 | 16 | 128, false, "File:"},          // request clears attach and its options
      {F::FidoAttach, 1 | 16 | 256, true, "File(s):"},     // attach clears the request
      {F::FidoAttach, 1 | 16, false, "Subject:"},          // unchecked: options cleared, disabled
      {F::FileReq, 1 | 16 | 128, false, "File:"},
      {F::FileReq, 1 | 16, false, "Subject:"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& st = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + NetFlagItem(st.Click).Name);
    EXPECT_TRUE(s.Click(st.Click));
    EXPECT_EQ(s.Attr(), st.Attr);
    EXPECT_EQ(s.Enabled(F::KillFile), st.FileOptionsOn);
    EXPECT_EQ(s.Enabled(F::Truncate), st.FileOptionsOn);
    EXPECT_EQ(s.SubjectLabel(), st.Label);
  }
}

// Kill File and Truncate cannot be chosen without File Attach, and after File
// Attach is unchecked neither bit is read back.
TEST(NetFlags, FileOptionsNeedAttach) {
  TNetFlagState s;
  EXPECT_EQ(s.Attr(), 0);
  EXPECT_FALSE(s.Click(F::KillFile));
  EXPECT_FALSE(s.Click(F::Truncate));
  EXPECT_EQ(s.Attr(), 0);
  s.Click(F::FidoAttach);
  s.Click(F::Truncate);
  EXPECT_EQ(s.Attr(), 256 | 16384);
  s.Click(F::FileReq);
  EXPECT_FALSE(s.Checked(F::Truncate)) << "a disabled item must not keep its bit";
  EXPECT_EQ(s.Attr(), 128);
}

// Filling from a stored attribute (an edit): the label follows the items, and
// contradictory bits settle on one item; bits that are no flag item are dropped.
TEST(NetFlags, FilledFromStoredAttribute) {
  struct Case {
    uint16_t In;
    uint16_t Out;
    const char* Label;
  };
  const std::vector<Case> cases = {
      {0, 0, "Subject:"},
      {128, 128, "File:"},
      {256 | 32, 256 | 32, "File(s):"},
      {256 | 128, 256, "File(s):"},              // attach wins over request
      {256 | 32 | 16384, 256 | 32, "File(s):"},  // Kill File wins over Truncate
      {128 | 32, 128, "File:"},                  // no file options without attach
      {1024 | 2 | 1, 1024, "Subject:"},          // one radio item
      {2 | 1, 2, "Subject:"},
      {0x0001 | 0x0008 | 0x0040 | 0x8000, 1, "Subject:"},  // sent, local etc. are not items
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    TNetFlagState s;
    s.SetFromAttr(c.In);
    EXPECT_EQ(s.Attr(), c.Out);
    EXPECT_EQ(s.SubjectLabel(), c.Label);
    EXPECT_EQ(s.Enabled(F::KillFile), (c.Out & 256) != 0);
  }
}

}  // namespace
