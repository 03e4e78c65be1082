#include "common/basclass.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class RecordingProcess : public TBasicProcessClass {
 public:
  void WriteLog(const std::string& text) override { lines.push_back(text); }
  void ClearErrorFlag() override {
    ++clears;
    TBasicProcessClass::ClearErrorFlag();
  }
  std::vector<std::string> lines;
  int clears = 0;
};

TEST(BasicProcessClass, HeaderIsPaddedWithDashesToFifty) {
  struct Case {
    std::string title, want;
  } cases[] = {
      {"Toss", "Toss " + std::string(45, '-')},
      {std::string(49, 'x'), std::string(49, 'x') + " "},
      {std::string(60, 'y'), std::string(60, 'y') + " "},
      {std::string(300, 'z'), std::string(255, 'z')},
  };
  for (const auto& c : cases) {
    RecordingProcess p;
    p.WriteHeader(c.title);
    ASSERT_EQ(p.lines.size(), 1u);
    EXPECT_EQ(p.lines[0], c.want) << c.title.size();
  }
}

TEST(BasicProcessClass, OverriddenWriteLogReceivesEveryBaseLine) {
  RecordingProcess p;
  p.WriteError("! failed");
  p.WriteNote("- note");
  EXPECT_FALSE(p.AskContinue("Go on?"));
  EXPECT_TRUE(p.CanContinue());
  EXPECT_EQ(p.lines, (std::vector<std::string>{"! failed", "- note", "Go on?"}));
}

TEST(BasicProcessClass, BaseRunsSilentlyAndAnswersNo) {
  TBasicProcessClass p;
  p.WriteLog("nothing");
  p.ProgressStart(0, 100);
  p.ProgressStep(50);
  p.ProgressDone(100);
  EXPECT_TRUE(p.CanContinue());
  EXPECT_FALSE(p.AskContinue("?"));
  EXPECT_FALSE(p.ErrorFlag);
}

TEST(BasicProcessClass, DestroyClearsTheFlagThroughTheOverrideOnce) {
  RecordingProcess p;
  p.SetErrorFlag();
  EXPECT_TRUE(p.ErrorFlag);
  p.Destroy();
  EXPECT_FALSE(p.ErrorFlag);
  EXPECT_EQ(p.clears, 1);
  p.Destroy();
  EXPECT_EQ(p.clears, 1);
}

}  // namespace
