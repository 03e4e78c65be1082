// TRASComponent and the reader's entry points over the scripted backend.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "gui/tests/guiapp.h"
#include "tools/rasdialer.h"
#include "tools/tests/dialup/rasfake.h"

namespace {

using rasfake::TFakeRas;

TEST(RasStateText, EachStateAndTheRest) {
  // The last three numbers have no text of their own. The answer then carries the number itself,
  // so gaps such as 6 and 7 and negative values stay readable.
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {0, "Opening Port..."},
      {1, "Port Opened..."},
      {2, "Dialing..."},
      {3, "Modem connect..."},
      {4, "Attempting to sign on..."},
      {5, "Verifying username and password..."},
      {14, "Authentication complete..."},
      {19, "Sending username and password..."},
      {21, "Logon Network..."},
      {8192, "Connected..."},
      {8193, "Disconnected..."},
      {7, "Unknown RAS Connect State (7)"},
      {6, "Unknown RAS Connect State (6)"},
      {-1, "Unknown RAS Connect State (-1)"},
  };
  for (const auto& [state, text] : cases) EXPECT_EQ(RasStateText(state), text) << state;
}

// Tests script the fake backend and then work through a TRASComponent or the free functions.
// Neither is handed the fake: they reach it through the binding that UseRasBackend sets, which is
// why every test binds in SetUp and releases in TearDown.
class RasComponent : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    fake = std::make_shared<TFakeRas>();
    fake->Entries = {"Home ISP", "Office"};
    fake->Stored["Home ISP"] = {"jo", "s3cret"};
    UseRasBackend(fake);
  }
  void TearDown() override {
    // The order matters: Join waits for a reporting thread, the event loop then delivers what that
    // thread queued, and only then is the binding released.
    fake->Join();
    QCoreApplication::processEvents();
    ReleaseRasApi();
  }
  std::shared_ptr<TFakeRas> fake;
};

TEST_F(RasComponent, ListEntriesHoldsTenNamesAtMost) {
  for (size_t n : {size_t(0), size_t(2), size_t(10), size_t(11)}) {
    fake->Entries.clear();
    for (size_t i = 0; i < n; ++i) fake->Entries.push_back("Entry " + std::to_string(i + 1));
    TRASComponent c;
    // The entry already in the list shows two things: names are appended (10 entries give 11
    // lines), and a failed call with 11 entries leaves the list as it was.
    std::vector<std::string> list = {"kept"};
    const int32_t rc = c.ListEntries(list);
    if (n <= 10) {
      EXPECT_EQ(rc, 0) << n;
      ASSERT_EQ(list.size(), n + 1) << n;
      if (n) {
        EXPECT_EQ(list.back(), "Entry " + std::to_string(n));
      }
    } else {
      EXPECT_EQ(rc, int32_t(kRasBufferTooSmall));
      EXPECT_EQ(list, std::vector<std::string>{"kept"});
    }
  }
}

// What a dial is given against what the entry has stored.
TEST_F(RasComponent, DialMergesTheStoredParameters) {
  // storedResult is what reading the entry's stored parameters answers. The first row sets it to
  // 623 and still expects a dial, which proves that nothing is read when user and password are
  // both given. The domain comes only from the stored parameters, so it is empty where they were
  // not obtained.
  struct Case {
    const char* what;
    std::string user, password;
    uint32_t storedResult;
    bool passwordSaved;
    int32_t rc;
    const char *dialUser, *dialPassword, *dialDomain;  // null: no dial
  };
  // The two failures differ: 120 lets the dial go on with what was given, here "al" and an empty
  // password, while 623 ends it with that code and no dial.
  const Case cases[] = {
      {"both given: the stored ones are not read", "al", "given", 623, true, 0, "al", "given", ""},
      {"no password: the stored one", "al", "", 0, true, 0, "al", "s3cret", "WORKGROUP"},
      {"no user: the stored one", "", "given", 0, true, 0, "jo", "given", "WORKGROUP"},
      {"neither: both stored", "", "", 0, true, 0, "jo", "s3cret", "WORKGROUP"},
      {"no password and none saved", "al", "", 0, false, 0, "al", "", "WORKGROUP"},
      {"no stored parameters in the backend", "al", "", 120, true, 0, "al", "", ""},
      {"the entry cannot be read", "al", "", 623, true, 623, nullptr, nullptr, nullptr},
  };
  for (const Case& k : cases) {
    // One fake serves all rows, so the recorded dials and both settings are set afresh for each.
    fake->Dials.clear();
    fake->StoredResult = k.storedResult;
    fake->Stored["Home ISP"].PasswordSaved = k.passwordSaved;
    TRASComponent c;
    EXPECT_EQ(c.DialRasEntry("Home ISP", k.user, k.password), k.rc) << k.what;
    if (!k.dialUser) {
      EXPECT_TRUE(fake->Dials.empty()) << k.what;
      EXPECT_EQ(c.Connection(), 0u) << k.what;
      continue;
    }
    ASSERT_EQ(fake->Dials.size(), 1u) << k.what;
    EXPECT_EQ(fake->Dials[0].Entry, "Home ISP") << k.what;
    EXPECT_EQ(fake->Dials[0].User, k.dialUser) << k.what;
    EXPECT_EQ(fake->Dials[0].Password, k.dialPassword) << k.what;
    EXPECT_EQ(fake->Dials[0].Domain, k.dialDomain) << k.what;
    EXPECT_EQ(c.Connection(), fake->DialHandle) << k.what;
    QCoreApplication::processEvents();
  }
}

TEST_F(RasComponent, TextsLongerThanTheirFieldsAreRefused) {
  // 256 characters is the longest user or password that is accepted. One more in any of the three
  // texts answers 87 before the backend is asked to dial, and nothing is cut silently.
  const std::string full(256, 'x'), over(257, 'x');
  TRASComponent c;
  for (const auto& [entry, user, password] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {over, "al", "pw"}, {"Home ISP", over, "pw"}, {"Home ISP", "al", over}}) {
    EXPECT_EQ(c.DialRasEntry(entry, user, password), 87);
  }
  EXPECT_TRUE(fake->Dials.empty());
  EXPECT_EQ(c.DialRasEntry("Home ISP", full, full), 0);
  ASSERT_EQ(fake->Dials.size(), 1u);
  EXPECT_EQ(fake->Dials[0].Password, full);
}

TEST_F(RasComponent, AFailedDialHangsUpWhatItWasHanded) {
  fake->DialResult = 676;
  // A dial can fail and still hand back a handle. Handle 0x51 must be hung up or the connection
  // would stay behind; handle 0 means there is nothing to hang up, so no call is expected.
  for (uint32_t handle : {0x51u, 0u}) {
    fake->DialHandle = handle;
    fake->HungUp.clear();
    TRASComponent c;
    EXPECT_EQ(c.DialRasEntry("Home ISP", "al", "pw"), 676);
    EXPECT_EQ(c.Connection(), 0u);
    EXPECT_EQ(fake->HungUp, handle ? std::vector<uint32_t>{handle} : std::vector<uint32_t>{});
    std::string why;
    c.GetErrorText(676, why);
    EXPECT_EQ(why, "The line is busy.");
    c.GetErrorText(9999, why);
    EXPECT_EQ(why, "Unidentified Error");
  }
}

TEST_F(RasComponent, ProgressIsQueuedToTheComponentsThread) {
  fake->Steps = {{0, 0}, {2, 0}, {7, 0}, {8192, 0}, {8193, 629}};
  // The first pass reports from inside the dial call, the second from a thread of the backend. The
  // component must behave the same in both.
  for (bool fromThread : {false, true}) {
    fake->FromThread = fromThread;
    TRASComponent c;
    struct Seen {
      int32_t state, error;
      std::string text;
      bool mainThread;
    };
    std::vector<Seen> seen;
    // The connection names no receiver object, so Qt runs the lambda in whichever thread emits the
    // signal. The mainThread flag thus shows where the component emitted.
    QObject::connect(&c, &TRASComponent::OnDialEvent,
                     [&](TRASComponent* sender, int32_t state, int32_t error, const std::string& text) {
                       EXPECT_EQ(sender, &c);
                       seen.push_back({state, error, text, QThread::currentThread() == qApp->thread()});
                     });
    ASSERT_EQ(c.DialRasEntry("Home ISP", "al", "pw"), 0);
    // Nothing arrives inside the dial, even when reported there.
    EXPECT_TRUE(seen.empty());
    // Reports from the thread may come after the dial has returned, so the loop keeps running
    // events until all five are in, for 30 seconds at most.
    QElapsedTimer t;
    t.start();
    while (seen.size() < 5 && t.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_EQ(seen.size(), 5u) << fromThread;
    EXPECT_EQ(seen[2].text, "Unknown RAS Connect State (7)");
    EXPECT_EQ(seen[3].text, "Connected...");
    EXPECT_EQ(seen[4].state, 8193);
    EXPECT_EQ(seen[4].error, 629);
    for (const Seen& s : seen) EXPECT_TRUE(s.mainThread);
    // The reporting thread has to end before the component goes out of scope and the next pass
    // changes the script.
    fake->Join();
  }
}

TEST_F(RasComponent, ReportsForAComponentGoneAreDropped) {
  fake->FromThread = true;
  // The gate holds the backend's reports back until the component is gone. If the assertion below
  // ends the test early, destroying the promise also opens the gate, so Join in TearDown does not
  // hang.
  std::promise<void> gone;
  std::shared_future<void> gate = gone.get_future().share();
  fake->BeforeReport = [gate] { gate.wait(); };
  int delivered = 0;
  {
    TRASComponent c;
    QObject::connect(&c, &TRASComponent::OnDialEvent, [&] { ++delivered; });
    ASSERT_EQ(c.DialRasEntry("Home ISP", "al", "pw"), 0);
  }
  // The backend reports after the component is destroyed; and one queued
  // before its end is dropped with it.
  gone.set_value();
  // Joining first makes sure that the reports have been made when the events are processed;
  // otherwise a count of 0 would prove nothing.
  fake->Join();
  QCoreApplication::processEvents();
  EXPECT_EQ(delivered, 0);
  // Destroying the component left the connection up.
  EXPECT_EQ(fake->Active.size(), 1u);
  EXPECT_TRUE(fake->HungUp.empty());
}

TEST_F(RasComponent, HangUpAndTheActiveConnection) {
  TRASComponent c;
  EXPECT_EQ(c.HangUp(), 0);  // nothing to hang up
  EXPECT_TRUE(fake->HungUp.empty());
  // An old name must be cleared when there is no connection, not left standing.
  std::string name = "stale";
  c.FindActiveConnection(name);
  EXPECT_EQ(name, "");
  EXPECT_EQ(c.Connection(), 0u);

  fake->Active = {{0x21, "Office"}, {0x33, "Home ISP"}};
  // With two connections up, the first is taken, and its handle becomes the one that HangUp works
  // on.
  c.FindActiveConnection(name);
  EXPECT_EQ(name, "Office");
  EXPECT_EQ(c.Connection(), 0x21u);
  // A refused hang-up keeps the handle.
  fake->HangUpResult = 668;
  EXPECT_EQ(c.HangUp(), 668);
  EXPECT_EQ(c.Connection(), 0x21u);
  fake->HangUpResult = 0;
  EXPECT_EQ(c.HangUp(), 0);
  EXPECT_EQ(c.Connection(), 0u);
  // The fake records the refused attempt too, hence the handle twice.
  EXPECT_EQ(fake->HungUp, (std::vector<uint32_t>{0x21, 0x21}));

  // More connections than there is room for: none is taken.
  fake->Active.clear();
  for (uint32_t h = 1; h <= 26; ++h) fake->Active[h] = "Line " + std::to_string(h);
  // The name still holds "Office" from the earlier search, so the empty result shows that it is
  // reset along with the handle.
  c.FindActiveConnection(name);
  EXPECT_EQ(name, "");
  EXPECT_EQ(c.Connection(), 0u);
}

TEST_F(RasComponent, TheReadersEntryPoints) {
  fake->HungUp.clear();
  EXPECT_FALSE(HangUpActiveConnection());
  EXPECT_TRUE(fake->HungUp.empty());

  fake->Active = {{0x44, "Office"}};
  std::string name;
  ActiveConnectionName(name);
  EXPECT_EQ(name, "Office");
  // After a refusal the connection is still active, so the next call finds 0x44 again and can
  // succeed. Both attempts are recorded.
  fake->HangUpResult = 668;
  EXPECT_FALSE(HangUpActiveConnection());
  fake->HangUpResult = 0;
  EXPECT_TRUE(HangUpActiveConnection());
  EXPECT_EQ(fake->HungUp, (std::vector<uint32_t>{0x44, 0x44}));
  ActiveConnectionName(name);
  EXPECT_EQ(name, "");
}

// "&Hangup" may be chosen only when "&Dial Internet" may not, and neither
// without a complete backend.
TEST_F(RasComponent, TheWebMenusDialItems) {
  // The first two flags set up the backend, the last two are the expected menu items.
  struct Case {
    const char* what;
    bool complete, active;
    bool dial, hangup;
  };
  const Case cases[] = {
      {"no connection", true, false, true, false},
      {"a connection", true, true, false, true},
      {"a backend without one function", false, false, false, false},
      {"the same with a connection", false, true, false, false},
  };
  for (const Case& k : cases) {
    fake->Missing.clear();
    // One absent function is enough to disable both items, whatever connection is active. The
    // backend is bound again after the change so that the binding sees it.
    if (!k.complete) fake->Missing = {TRasFunction::GetProjectionInfo};
    UseRasBackend(fake);
    fake->Active.clear();
    if (k.active) fake->Active[0x12] = "Office";
    const TDialMenuItems items = DialMenuItems();
    EXPECT_EQ(items.DialInternet, k.dial) << k.what;
    EXPECT_EQ(items.Hangup, k.hangup) << k.what;
    EXPECT_FALSE(items.DialInternet && items.Hangup) << k.what;
  }
  // Binding a null backend leaves nothing bound, the same state as without a library.
  UseRasBackend(nullptr);
  EXPECT_EQ(RasBackendName(), "none");
  EXPECT_FALSE(DialMenuItems().DialInternet);
}

}  // namespace
