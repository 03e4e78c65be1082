// "Set Last Pointers High/Low": the scanner account's last-read pointers set
// against a host server in this process.
#include <gtest/gtest.h>

#include "dataproc/tests/dpfakes.h"
#include "dataproc/tests/dphost.h"

using namespace dptest;

namespace {

// Three messages are posted to board 1 of an in-process host, then a fake processor's two menu
// handlers run and the pointer stored for user 3 is read back from the host. The view supplies the
// yes/no answer, so a single test covers both the confirmed and the declined path.
constexpr int32_t kScannerId = 3;

class LastPointers : public HostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHost(R"([{"number": 0, "name": "General", "mail_type": 0, "group": 0},
                  {"number": 1, "name": "Alpha Board", "mail_type": 1, "group": 0}])",
                                      R"(,
    {"id": 3, "name": "Z!KZ Z!LASTREAD", "password": "scanner"})"));
    for (int i = 0; i < 3; ++i) {
      TMsgHeader h = NewHeader(1, "Sys Op", "All", "Message " + std::to_string(i));
      ASSERT_EQ(AddMessage(&h, "Text\n"), 1) << std::hex << plat::GetLastError();
      // Kept in posting order, so front() is the lowest message and back() the highest when the
      // pointers are checked.
      ids.push_back(h.MessageId);
    }
    dp = std::make_unique<TFakeProcessor>(view, dir.Path());
    ASSERT_TRUE(dp->OpenLogFile());
  }
  void TearDown() override {
    // The processor goes before the base fixture is torn down, and before the view it refers to.
    dp.reset();
    HostTest::TearDown();
  }

  TempDir dir;
  TRecView view;
  std::unique_ptr<TFakeProcessor> dp;
  std::vector<int32_t> ids;
};

TEST_F(LastPointers, HighThenLowAndNoChangesNothing) {
  dp->miSetLastPointersHighClick();
  EXPECT_EQ(GetUserLastRead(kScannerId, 1), ids.back());
  EXPECT_TRUE(Contains(Lines(ReadFile(dir.Path() + "KZECHO.LOG")), "Special User Last Pointers reset to high"));
  ASSERT_EQ(view.asks.size(), 1u);
  EXPECT_EQ(view.asks[0], "Reset pointers to highest message?");

  view.answerYes = false;
  dp->miSetLastPointersLowClick();
  EXPECT_EQ(GetUserLastRead(kScannerId, 1), ids.back());

  view.answerYes = true;
  dp->miSetLastPointersLowClick();
  // The pointer lands on the first message's id, though the log text says ZERO.
  EXPECT_EQ(GetUserLastRead(kScannerId, 1), ids.front());
  EXPECT_TRUE(Contains(Lines(ReadFile(dir.Path() + "KZECHO.LOG")), "Special User Last Pointers reset to ZERO"));
}

}  // namespace
