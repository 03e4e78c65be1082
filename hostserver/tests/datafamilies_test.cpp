// The data families through the real qoserver program and libqosrv.so:
// messages added, walked, read back and marked; duplicates; last-read
// pointers; GetText; the file root's confinement; handles per context; the
// host log; users and variables.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "hostclient/proctable.h"
#include "hostclient/qosrv.h"
#include "hostserver/tests/hosttest.h"
#include "platform/lasterror.h"

using namespace hosttest;

namespace {

constexpr uint32_t kRecordNotFound = 0x20000014;
constexpr uint32_t kDuplicate = 0x2000001D;
constexpr uint32_t kAccessDenied = 0x20000015;

// The registry (the system secret) in a directory of this program's own.
const std::string kWork = MakeHostTestDir();

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string MsgPath(int32_t conf, int32_t id) {
  return "qo:\\conf(" + std::to_string(conf) + ")\\message(" + std::to_string(id) + ")";
}

// A qoserver program on an ephemeral port with a seeded conference.
class DataHost : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)kWork;
    dir_ = MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    WriteFile(dir_ + "/secret.txt", "tarn-secret\n");
    WriteFile(dir_ + "/seed.json", R"({
  "system": {"name": "Tarnhaven test", "secret_file": "secret.txt"},
  "users": [
    {"id": 1, "name": "Sys Op", "password": "hello", "security": "Sysop"},
    {"id": 7, "name": "Z!KZ Z!LASTREAD", "password": "scan-only"}
  ],
  "conference_groups": [{"number": 0, "name": "Main"}, {"number": 1, "name": "FTN"}],
  "conferences": [
    {"number": 0, "name": "General", "mail_type": 0, "attachments": true, "group": 0},
    {"number": 1, "name": "Fido Netmail", "mail_type": 3, "group": 1},
    {"number": 2, "name": "Local", "mail_type": 1, "group": 0}
  ],
  "file_areas": [{"number": 0, "name": "Uploads", "dir": "areas/uploads"}]
})");
    UseStandardDiscovery();  // the qohost children search for the server
    SetRegistryText("SystemPassword", "tarn-secret");
    server_ = std::make_unique<Child>(
        std::vector<std::string>{std::string(KZ_BIN_DIR) + "/qoserver", "--data", dir_ + "/data", "--seed",
                                 dir_ + "/seed.json", "--port", "0", "--discovery-port", "0", "--name", "tarntest",
                                 "--local-endpoint", ""},
        ServerEnv());
    ASSERT_TRUE(server_->Started());
    ServerPorts ports;
    std::string why;
    ASSERT_TRUE(WaitForServerPorts(*server_, &ports, &why)) << why;
    binding_ = ports.binding;
    discovery_ = ports.discovery;
    ASSERT_EQ(QosrvConnectBinding(nullptr, binding_.c_str()), 1) << std::hex << plat::GetLastError();
    Login();
  }
  // qoserver started again on its data (after a kill) and logged in to.
  void Restart() {
    SetBrakkenThreadContext(nullptr);
    QosrvDisconnect();
    server_.reset();  // killed and waited for: a server holds its data folder while it runs
    server_ = std::make_unique<Child>(
        std::vector<std::string>{std::string(KZ_BIN_DIR) + "/qoserver", "--data", dir_ + "/data", "--port", "0",
                                 "--discovery-port", "0", "--name", "tarntest", "--local-endpoint", ""},
        ServerEnv());
    ServerPorts ports;
    std::string why;
    ASSERT_TRUE(WaitForServerPorts(*server_, &ports, &why)) << why;
    ASSERT_EQ(QosrvConnectBinding(nullptr, ports.binding.c_str()), 1) << std::hex << plat::GetLastError();
    Login();
  }
  void TearDown() override {
    if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
    SetBrakkenThreadContext(nullptr);
    QosrvDisconnect();
    if (server_) server_->Term();
  }
  // A context for the calling thread, logged in as the system.
  static void Login() {
    ASSERT_EQ(BrakkenServerCreateContext(), 1) << std::hex << plat::GetLastError();
    ASSERT_EQ(LoginSystem(), 1) << std::hex << plat::GetLastError();
  }
  std::string Root() const { return dir_ + "/data/files"; }
  virtual std::map<std::string, std::string> ServerEnv() const { return {}; }

  static TMsgHeader Header(int32_t conf, const std::string& from, const std::string& to, const std::string& subject,
                           TFileTime when) {
    TMsgHeader h{};
    h.Conference = conf;
    std::strncpy(h.From.Name, from.c_str(), sizeof h.From.Name - 1);
    std::strncpy(h.To.Name, to.c_str(), sizeof h.To.Name - 1);
    std::strncpy(h.Subject, subject.c_str(), sizeof h.Subject - 1);
    h.MessageTime = when;
    std::strncpy(h.Network, "KZTOSS", sizeof h.Network - 1);
    return h;
  }

  std::map<std::string, std::string> ChildEnv() const {
    return {{"BrakkenServer", "tarntest"}, {"BrakkenServerIP", "127.0.0.1"}, {"KZ_DISCOVERY_PORT", discovery_}};
  }
  std::string dir_, binding_, discovery_;
  std::unique_ptr<Child> server_;
};

std::string TextOf(int i) {
  std::string t = "Text of message " + std::to_string(i) + "\r";
  t.append(size_t(i % 37), char('a' + i % 26));
  return t + "\r--- KZ\r";
}

TEST_F(DataHost, ThousandMessagesAddedWalkedReadAndPointed) {
  // The conference as the tosser sees it.
  TConfDesc cd{};
  ASSERT_EQ(GetConfDesc(0, &cd), 1);
  EXPECT_STREQ(cd.Name, "General");
  EXPECT_EQ(cd.MailType, 0);
  EXPECT_NE(cd.AttachmentsAllowed, 0);
  ASSERT_EQ(GetConfDesc(1, &cd), 1);
  EXPECT_EQ(cd.MailType, 3);
  EXPECT_EQ(cd.AttachmentsAllowed, 0);
  EXPECT_EQ(GetConferenceCount(), 3);
  plat::SetLastError(0);
  EXPECT_EQ(GetConfDesc(9, &cd), 0);
  EXPECT_EQ(plat::GetLastError(), kAccessDenied);

  constexpr int kCount = 1000;
  std::vector<int32_t> ids;
  for (int i = 1; i <= kCount; ++i) {
    TMsgHeader h = Header(0, "Ann Sender", "All", "Subject " + std::to_string(i), 133000000000000000ull + uint64_t(i));
    h.FtnOrig = {2, 5020, 1, 0};
    h.FidoFlags = 0x0008;
    std::string text = TextOf(i);
    ASSERT_EQ(AddMessage(&h, text.c_str()), 1) << i << " " << std::hex << plat::GetLastError();
    EXPECT_EQ(h.MessageNumber, i);
    EXPECT_NE(h.MessageId, 0);
    EXPECT_EQ(h.Key, h.MessageId);
    EXPECT_EQ(h.MsgSize, int32_t(text.size()));  // set by the server
    ids.push_back(h.MessageId);
  }
  // A message of another conference in between keeps the numbers of each apart.
  TMsgHeader other = Header(2, "Bob", "All", "Local news", 1);
  ASSERT_EQ(AddMessage(&other, "local"), 1);
  EXPECT_EQ(other.MessageNumber, 1);
  EXPECT_EQ(GetTotalMessagesInConference(0), kCount);
  EXPECT_EQ(GetHighMessageNumber(0), kCount);
  EXPECT_EQ(GetLowMessageNumber(0), 1);

  // The scanner's walk: number to id, search, then next until the end.
  int32_t first = GetMsgIdFromNumber(0, 1);
  ASSERT_EQ(first, ids[0]);
  TMsgHeader h{};
  ASSERT_EQ(SearchMessageById(0, first, &h), 1);
  int seen = 0;
  TMsgHeader last{};
  std::vector<char> buf(4096);
  for (;;) {
    ++seen;
    ASSERT_LE(seen, kCount);
    EXPECT_EQ(h.MessageNumber, seen);
    EXPECT_EQ(h.MessageId, ids[size_t(seen - 1)]);
    EXPECT_EQ(std::string(h.Subject), "Subject " + std::to_string(seen));
    EXPECT_EQ(h.FtnOrig.Net, 5020);
    EXPECT_EQ(h.LinkedId, seen < kCount ? ids[size_t(seen)] : 0);  // the chain to the next message
    uint32_t len = 0;
    ASSERT_EQ(GetText(MsgPath(0, h.MessageId).c_str(), buf.data(), uint32_t(buf.size()), &len), 1)
        << std::hex << plat::GetLastError();
    EXPECT_EQ(std::string(buf.data(), len), TextOf(seen));
    last = h;
    if (!GetNextMessage(&h)) break;
  }
  EXPECT_EQ(seen, kCount);
  EXPECT_EQ(plat::GetLastError(), kRecordNotFound);
  // And back from the last one (a failed call leaves the server's empty header).
  EXPECT_EQ(h.MessageId, 0);
  ASSERT_EQ(GetPrevMessage(&last), 1);
  EXPECT_EQ(last.MessageNumber, kCount - 1);

  // The special user's pointer.
  TUserNameRec special{};
  ASSERT_EQ(LookupName("z!kz z!lastread", &special), 1);
  EXPECT_EQ(special.UserId, 7);
  plat::SetLastError(0);
  EXPECT_EQ(GetUserLastRead(special.UserId, 0), 0);
  EXPECT_EQ(plat::GetLastError(), 0u);
  ASSERT_EQ(SetUserLastRead(special.UserId, 0, ids[499]), 1);
  EXPECT_EQ(GetUserLastRead(special.UserId, 0), ids[499]);
  EXPECT_EQ(GetMsgNumberFromId(0, GetUserLastRead(special.UserId, 0)), 500);
  EXPECT_EQ(GetUserFirstUnread(special.UserId, 0), ids[500]);
  EXPECT_EQ(GetUserLastRead(special.UserId, 2), 0);  // another conference keeps its own
  ASSERT_EQ(SetUserConfFlags(special.UserId, 0, 0x15), 1);
  EXPECT_EQ(GetUserConfFlags(special.UserId, 0), 0x15);
  EXPECT_EQ(GetUserLastRead(99, 0), 0);
  EXPECT_EQ(plat::GetLastError(), 0x20000004u);

  // One marked read, as the netmail packer does.
  TMsgHeader r{};
  ASSERT_EQ(GetMessageById(0, ids[41], &r), 1);
  EXPECT_EQ(r.Received, 0);
  ASSERT_EQ(MarkMessageRead(&r), 1);
  EXPECT_NE(r.Received, 0);
  r.FidoFlags |= 0x0800;
  ASSERT_EQ(UpdateMessageFidoInfo(&r), 1);
  TMsgHeader again{};
  ASSERT_EQ(GetMessageById(0, ids[41], &again), 1);
  EXPECT_NE(again.Received, 0);
  EXPECT_EQ(again.FidoFlags, 0x0808);
  EXPECT_EQ(GetMessageById(0, ids[42], &again), 1);
  EXPECT_EQ(again.Received, 0);  // only that one
}

TEST_F(DataHost, DuplicatesAnswerDuplicateRecord) {
  TMsgHeader h = Header(0, "Ann", "Bob", "Twice", 132000000000000000ull);
  TMsgHeader first = h;
  ASSERT_EQ(AddMessage(&first, "same text"), 1);
  TMsgHeader second = h;
  plat::SetLastError(0);
  EXPECT_EQ(AddMessage(&second, "same text"), 0);
  EXPECT_EQ(plat::GetLastError(), kDuplicate);
  EXPECT_EQ(GetTotalMessagesInConference(0), 1);
  // Another creation time is another message; so is another conference.
  TMsgHeader later = h;
  later.MessageTime += 10000000;
  EXPECT_EQ(AddMessage(&later, "same text"), 1);
  TMsgHeader elsewhere = h;
  elsewhere.Conference = 2;
  EXPECT_EQ(AddMessage(&elsewhere, "same text"), 1);
  // A conference that does not exist.
  TMsgHeader none = h;
  none.Conference = 42;
  EXPECT_EQ(AddMessage(&none, "x"), 0);
  EXPECT_EQ(plat::GetLastError(), 0x20000019u);
}

// Several messages in one call: stored in order with consecutive numbers, each
// refused on its own (a duplicate, also of one earlier in the same batch, an
// unknown conference), texts with NUL-free bytes of any length kept whole.
// Several contexts post one message a call; qoserver is killed at a random
// point and started again on its data, three times. Every post it answered is
// there once with the id and number it was answered, nothing is there that
// was not posted, numbers run without gaps, and another context reads each
// answered post at once.
TEST_F(DataHost, PostsAnsweredBeforeAKillAreThereOnceAfterTheRestart) {
  struct Answer {
    int32_t id = 0, number = 0;
  };
  std::map<std::string, Answer> answered;
  std::set<std::string> tried;
  std::mutex mu;
  std::atomic<int> unseen{0};
  std::mt19937 rng(std::random_device{}());
  constexpr int kThreads = 6, kRounds = 3;
  const std::string text = std::string(600, 't') + "\r--- KZ\r";
  for (int round = 0; round < kRounds; ++round) {
    if (round > 0) {
      ASSERT_NO_FATAL_FAILURE(Restart());
    }
    std::atomic<bool> stop{false};
    // The kill comes only once every thread holds its contexts: on a busy
    // machine a thread may start later than the kill would otherwise come.
    std::atomic<int> ready{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&, t, round] {
        SetBrakkenThreadContext(nullptr);
        if (BrakkenServerCreateContext() != 1 || LoginSystem() != 1) {
          ADD_FAILURE() << "no context on thread " << t << ": " << std::hex << plat::GetLastError();
          ++ready;
          return;
        }
        const THostContext mine = GetBrakkenThreadContext();
        // The reading context of this thread: another context of the same client.
        SetBrakkenThreadContext(nullptr);
        const bool reader = BrakkenServerCreateContext() == 1 && LoginSystem() == 1;
        const THostContext readerContext = GetBrakkenThreadContext();
        ++ready;
        for (int k = 0; !stop; ++k) {
          const std::string subject =
              "r" + std::to_string(round) + " t" + std::to_string(t) + " m" + std::to_string(k);
          {
            std::lock_guard lk(mu);
            tried.insert(subject);
          }
          TMsgHeader h = Header(0, "Poster", "All", subject,
                                133000000000000000ull + uint64_t(round) * 10000000 + uint64_t(t) * 1000000 + k);
          SetBrakkenThreadContext(mine);
          if (AddMessage(&h, text.c_str()) != 1) break;  // the server is gone
          {
            std::lock_guard lk(mu);
            answered[subject] = {h.MessageId, h.MessageNumber};
          }
          if (!reader) continue;
          SetBrakkenThreadContext(readerContext);
          TMsgHeader back{};
          if (GetMessageById(0, h.MessageId, &back) == 1) {
            if (subject != back.Subject) ++unseen;
          } else if (!stop) {
            ++unseen;  // read while the server still ran
          }
        }
        SetBrakkenThreadContext(nullptr);
      });
    }
    while (ready < kThreads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(80, 400)(rng)));
    stop = true;
    server_->Kill();
    server_->Finish(10000);
    for (auto& th : posters) th.join();
  }
  ASSERT_NO_FATAL_FAILURE(Restart());
  EXPECT_EQ(unseen.load(), 0);
  ASSERT_GT(answered.size(), 100u);

  // Everything in the conference, walked.
  std::map<std::string, Answer> stored;
  std::vector<int32_t> numbers;
  TMsgHeader h{};
  for (int32_t ok = SearchMessageById(0, 1, &h); ok == 1; ok = GetNextMessage(&h)) {
    EXPECT_TRUE(stored.emplace(h.Subject, Answer{h.MessageId, h.MessageNumber}).second) << "twice: " << h.Subject;
    EXPECT_EQ(h.MsgSize, int32_t(text.size()));
    numbers.push_back(h.MessageNumber);
  }
  for (const auto& [subject, a] : answered) {
    auto it = stored.find(subject);
    ASSERT_NE(it, stored.end()) << "answered and lost: " << subject;
    EXPECT_EQ(it->second.id, a.id) << subject;
    EXPECT_EQ(it->second.number, a.number) << subject;
  }
  for (const auto& [subject, a] : stored) EXPECT_TRUE(tried.count(subject)) << "never posted: " << subject;
  // At most the one post of each thread in flight at each kill is there unanswered.
  EXPECT_LE(stored.size(), answered.size() + size_t(kThreads * kRounds));
  std::sort(numbers.begin(), numbers.end());
  for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], int32_t(i + 1));
  // Posting goes on after the last stored number.
  TMsgHeader next = Header(0, "Poster", "All", "after the kills", 1);
  ASSERT_EQ(AddMessage(&next, "x"), 1) << std::hex << plat::GetLastError();
  EXPECT_EQ(next.MessageNumber, int32_t(numbers.size() + 1));
}

TEST_F(DataHost, AddMessagesStoresInOrderAndRefusesEachOnItsOwn) {
  TMsgHeader before = Header(0, "Ann", "Bob", "Already there", 132000000000000000ull);
  ASSERT_EQ(AddMessage(&before, "old"), 1);
  std::vector<TMsgHeader> h = {Header(0, "Ann", "Bob", "One", 132000000000000001ull),
                               Header(0, "Ann", "Bob", "Already there", 132000000000000000ull),
                               Header(42, "Ann", "Bob", "Nowhere", 132000000000000002ull),
                               Header(0, "Ann", "Bob", "Two", 132000000000000003ull),
                               Header(0, "Ann", "Bob", "Two", 132000000000000003ull),
                               Header(2, "Ann", "Bob", "Three", 132000000000000004ull)};
  const std::vector<std::string> texts = {"first", "dupe", "lost", std::string(70000, 'x') + "\r", "again", ""};
  std::vector<const char*> ptrs;
  std::vector<uint32_t> lengths;
  for (const auto& t : texts) {
    ptrs.push_back(t.c_str());
    lengths.push_back(uint32_t(t.size()));
  }
  std::vector<uint32_t> st(h.size(), 1234);
  ASSERT_EQ(AddMessages(int32_t(h.size()), h.data(), ptrs.data(), lengths.data(), st.data()), 1)
      << std::hex << plat::GetLastError();
  EXPECT_EQ(st, (std::vector<uint32_t>{0, kDuplicate, 0x20000019u, 0, kDuplicate, 0}));
  EXPECT_EQ(h[0].MessageNumber, before.MessageNumber + 1);
  EXPECT_EQ(h[3].MessageNumber, before.MessageNumber + 2);
  EXPECT_EQ(h[5].Conference, 2);
  EXPECT_GT(h[3].MessageId, h[0].MessageId);
  for (size_t i : {size_t(0), size_t(3), size_t(5)}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h[i].MsgSize, int32_t(texts[i].size()));
    TMsgHeader back{};
    ASSERT_EQ(GetMessageById(h[i].Conference, h[i].MessageId, &back), 1);
    EXPECT_STREQ(back.Subject, h[i].Subject);
    std::string text(texts[i].size() + 16, '\0');
    uint32_t len = 0;
    ASSERT_EQ(GetText(MsgPath(h[i].Conference, h[i].MessageId).c_str(), text.data(),
                      uint32_t(text.size()), &len),
              1);
    EXPECT_EQ(text.substr(0, len), texts[i]);
  }
  EXPECT_EQ(GetTotalMessagesInConference(0), 3);
  // An empty batch is no call; one beyond the limit is refused before it goes out.
  EXPECT_EQ(AddMessages(0, nullptr, nullptr, nullptr, nullptr), 1);
  std::vector<TMsgHeader> many(qoproc::kAddBatchMessages + 1, Header(0, "A", "B", "C", 1));
  plat::SetLastError(0);
  EXPECT_EQ(AddMessages(int32_t(many.size()), many.data(), ptrs.data(), lengths.data(), st.data()), 0);
  EXPECT_EQ(plat::GetLastError(), 87u);
}

// A batch the server answered and was killed right after (well inside the
// time it groups posts before a commit): after the restart every message of it
// is there once with the id and number it was answered, and the same batch
// posted again, as a tosser's rerun does, is refused message by message as
// duplicates and adds nothing.
TEST_F(DataHost, ABatchAnsweredJustBeforeAKillIsThereOnceAfterTheRestart) {
  constexpr int kBatches = 3, kPerBatch = 40;
  std::vector<std::vector<TMsgHeader>> sent;
  std::vector<std::string> texts;
  for (int m = 0; m < kPerBatch; ++m) texts.push_back("text " + std::to_string(m) + std::string(size_t(m) * 97, 'x'));
  std::vector<const char*> ptrs;
  std::vector<uint32_t> lengths;
  for (const auto& t : texts) {
    ptrs.push_back(t.c_str());
    lengths.push_back(uint32_t(t.size()));
  }
  for (int b = 0; b < kBatches; ++b) {
    std::vector<TMsgHeader> h;
    for (int m = 0; m < kPerBatch; ++m)
      h.push_back(Header(m % 3 == 1 ? 2 : 0, "Ann", "Bob", "b" + std::to_string(b) + " m" + std::to_string(m),
                         134000000000000000ull + uint64_t(b * kPerBatch + m)));
    std::vector<uint32_t> st(h.size(), 1234);
    ASSERT_EQ(AddMessages(kPerBatch, h.data(), ptrs.data(), lengths.data(), st.data()), 1)
        << std::hex << plat::GetLastError();
    ASSERT_EQ(st, std::vector<uint32_t>(kPerBatch, 0));
    sent.push_back(h);
    if (b < kBatches - 1) continue;
    server_->Kill();
    server_->Finish(10000);
  }
  ASSERT_NO_FATAL_FAILURE(Restart());

  for (const auto& batch : sent)
    for (size_t m = 0; m < batch.size(); ++m) {
      SCOPED_TRACE(batch[m].Subject);
      TMsgHeader back{};
      ASSERT_EQ(GetMessageById(batch[m].Conference, batch[m].MessageId, &back), 1) << std::hex << plat::GetLastError();
      EXPECT_STREQ(back.Subject, batch[m].Subject);
      EXPECT_EQ(back.MessageNumber, batch[m].MessageNumber);
      std::string text(texts[m].size() + 16, '\0');
      uint32_t len = 0;
      ASSERT_EQ(GetText(MsgPath(batch[m].Conference, batch[m].MessageId).c_str(), text.data(), uint32_t(text.size()), &len), 1);
      EXPECT_EQ(text.substr(0, len), texts[m]);
    }
  const int32_t in0 = GetTotalMessagesInConference(0), in2 = GetTotalMessagesInConference(2);
  EXPECT_EQ(in0 + in2, kBatches * kPerBatch);

  // The rerun: the last batch again, with the headers as they were before posting.
  std::vector<TMsgHeader> again;
  for (int m = 0; m < kPerBatch; ++m)
    again.push_back(Header(m % 3 == 1 ? 2 : 0, "Ann", "Bob", "b" + std::to_string(kBatches - 1) + " m" + std::to_string(m),
                           134000000000000000ull + uint64_t((kBatches - 1) * kPerBatch + m)));
  std::vector<uint32_t> st(again.size(), 1234);
  ASSERT_EQ(AddMessages(kPerBatch, again.data(), ptrs.data(), lengths.data(), st.data()), 1)
      << std::hex << plat::GetLastError();
  EXPECT_EQ(st, std::vector<uint32_t>(kPerBatch, kDuplicate));
  EXPECT_EQ(GetTotalMessagesInConference(0), in0);
  EXPECT_EQ(GetTotalMessagesInConference(2), in2);
}

// The server's clock stands still: messages posted with time 0 still get
// distinct stamps, so reports with equal From, To and subject are all kept.
class DataHostFixedClock : public DataHost {
 protected:
  std::map<std::string, std::string> ServerEnv() const override {
    return {{"KZ_FAKE_TIME", "2026-03-01T12:00:00"}};
  }
};

TEST_F(DataHostFixedClock, TimeZeroIsStampedUniquelyAndOwnTimesStillDuplicate) {
  TMsgHeader a = Header(0, "KZ FileFix Manager", "Sysop", "Report", 0);
  TMsgHeader b = a;
  ASSERT_EQ(AddMessage(&a, "one"), 1) << std::hex << plat::GetLastError();
  ASSERT_EQ(AddMessage(&b, "two"), 1) << std::hex << plat::GetLastError();
  TMsgHeader ra{}, rb{};
  ASSERT_EQ(GetMessageById(0, a.MessageId, &ra), 1);
  ASSERT_EQ(GetMessageById(0, b.MessageId, &rb), 1);
  EXPECT_NE(ra.MessageTime, 0u);
  EXPECT_NE(rb.MessageTime, 0u);
  EXPECT_NE(ra.MessageTime, rb.MessageTime);
  // Re-posted with its own (non-zero) time, a stored message is a duplicate.
  TMsgHeader again = Header(0, "KZ FileFix Manager", "Sysop", "Report", ra.MessageTime);
  plat::SetLastError(0);
  EXPECT_EQ(AddMessage(&again, "one"), 0);
  EXPECT_EQ(plat::GetLastError(), kDuplicate);
  EXPECT_EQ(GetTotalMessagesInConference(0), 2);
}

TEST_F(DataHost, SearchByIdOfADeletedMessageGivesTheNextOne) {
  int32_t ids[3];
  for (int i = 0; i < 3; ++i) {
    TMsgHeader h = Header(0, "Ann", "Bob", "S" + std::to_string(i), TFileTime(i + 1));
    ASSERT_EQ(AddMessage(&h, "t"), 1);
    ids[i] = h.MessageId;
  }
  TMsgHeader h{};
  ASSERT_EQ(GetMessageById(0, ids[1], &h), 1);
  ASSERT_EQ(DeleteMessage(&h), 1);
  EXPECT_EQ(GetMessageById(0, ids[1], &h), 0);
  EXPECT_EQ(plat::GetLastError(), kRecordNotFound);
  ASSERT_EQ(SearchMessageById(0, ids[1], &h), 1);
  EXPECT_EQ(h.MessageId, ids[2]);
  EXPECT_EQ(h.MessageNumber, 3);  // numbers are not reused or closed up
  EXPECT_EQ(GetMsgIdFromNumber(0, 2), 0);
  EXPECT_EQ(SearchMessageById(0, ids[2] + 1, &h), 0);  // beyond the last
  // The text of a deleted message is gone with it.
  uint32_t len = 7;
  char buf[16];
  EXPECT_EQ(GetText(MsgPath(0, ids[1]).c_str(), buf, sizeof buf, &len), 0);
  EXPECT_EQ(len, 0u);
}

TEST_F(DataHost, GetTextCases) {
  std::string hundred(99, 'x');
  hundred += char(26);
  WriteFile(Root() + "/hundred.txt", hundred);
  WriteFile(Root() + "/long.txt", std::string(101, 'y'));
  struct Case {
    const char* path;
    uint32_t size;
    int32_t result;
    uint32_t error;
    uint32_t length;
  } cases[] = {
      {"qo:\\hundred.txt", 100, 1, 0, 99},          // the Ctrl-Z is not counted
      {"QO:/HUNDRED.TXT", 100, 1, 0, 99},           // any case, either separator
      {"qo:\\long.txt", 100, 0, 122, 101},          // too big: the length tells the size needed
      {"qo:\\missing.txt", 100, 0, 2, 0},
  };
  for (const Case& c : cases) {
    std::vector<char> buf(c.size, '#');
    uint32_t len = 12345;
    plat::SetLastError(0);
    EXPECT_EQ(GetText(c.path, buf.data(), c.size, &len), c.result) << c.path;
    if (c.error) {
      EXPECT_EQ(plat::GetLastError(), c.error) << c.path;
    }
    EXPECT_EQ(len, c.length) << c.path;
    if (c.error == 122) {
      EXPECT_EQ(std::string(buf.data(), buf.size()), std::string(c.size, '#')) << "nothing read";
    }
    if (c.result == 1) {
      EXPECT_EQ(buf[99], char(26)) << "the Ctrl-Z stays in the buffer";
    }
  }
}

// A host text over one read block comes whole: the client reads it in pieces.
TEST_F(DataHost, GetTextOfMoreThanOneReadBlock) {
  std::string big(1536 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 23);
  WriteFile(Root() + "/big.txt", big);
  std::vector<char> buf(2u << 20);
  uint32_t len = 0;
  ASSERT_EQ(GetText("qo:\\big.txt", buf.data(), uint32_t(buf.size()), &len), 1) << plat::GetLastError();
  ASSERT_EQ(len, big.size());
  EXPECT_EQ(std::string(buf.data(), len), big);
}

// Seeks that a 32-bit position cannot hold, or before the start, fail and
// leave the position where it was, on message texts and real files alike.
TEST_F(DataHost, SeeksOutOfRangeLeaveThePosition) {
  TMsgHeader h = Header(0, "Sys Op", "All", "seek", 133000000000000000LL);
  ASSERT_EQ(AddMessage(&h, "0123456789"), 1);
  WriteFile(Root() + "/ten.txt", "0123456789");
  for (const std::string& path : {MsgPath(0, h.Key), std::string("qo:\\ten.txt")}) {
    int32_t f = QoCreateFile(path.c_str(), int32_t(0x80000000u), 1, 3);
    ASSERT_NE(f, -1) << path;
    EXPECT_EQ(QoSetFilePointer(f, 4, 0), 4) << path;
    EXPECT_EQ(QoSetFilePointer(f, INT32_MAX, 2), -1) << path;  // FILE_END
    EXPECT_EQ(plat::GetLastError(), 87u) << path;
    EXPECT_EQ(QoSetFilePointer(f, INT32_MAX, 1), -1) << path;  // FILE_CURRENT
    EXPECT_EQ(plat::GetLastError(), 87u) << path;
    EXPECT_EQ(QoSetFilePointer(f, -5, 1), -1) << path;
    EXPECT_EQ(plat::GetLastError(), 131u) << path;
    EXPECT_EQ(QoSetFilePointer(f, 0, 1), 4) << path;  // unmoved
    char c = 0;
    int32_t got = 0;
    ASSERT_EQ(QoReadFile(f, &c, 1, &got), 1);
    EXPECT_EQ(c, '4') << path;
    EXPECT_EQ(QoSetFilePointer(f, INT32_MAX - 10, 0), INT32_MAX - 10) << path;  // the largest positions still go
    QoCloseHandle(f);
  }
}

// QoReadLine: a line exactly as long as the buffer holds is followed by the
// next line, not by an empty one; longer lines come in pieces.
TEST_F(DataHost, ReadLineAtTheBufferSize) {
  const std::string text = "abc\r\nab\r\ndefg\r\nxyz\n\nlast";
  TMsgHeader h = Header(0, "Sys Op", "All", "lines", 133000000000000001LL);
  ASSERT_EQ(AddMessage(&h, text.c_str()), 1);
  WriteFile(Root() + "/lines.txt", text);
  for (const std::string& path : {MsgPath(0, h.Key), std::string("qo:\\lines.txt")}) {
    int32_t f = QoCreateFile(path.c_str(), int32_t(0x80000000u), 1, 3);
    ASSERT_NE(f, -1) << path;
    std::vector<std::string> lines;
    char buf[4];
    while (QoReadLine(f, buf, sizeof buf)) lines.push_back(buf);
    EXPECT_EQ(plat::GetLastError(), 38u) << path;  // ERROR_HANDLE_EOF
    EXPECT_EQ(lines, (std::vector<std::string>{"abc", "ab", "def", "g", "xyz", "", "las", "t"})) << path;
    QoCloseHandle(f);
  }
}

// The mail reader reads a conference's security object (0) and number (4).
TEST_F(DataHost, DescriptionsCarryTheirObjectAndNumber) {
  TConfDesc c{};
  ASSERT_EQ(GetConfDesc(2, &c), 1);
  EXPECT_EQ(c.Unused0, 0x02000002);  // not seeded: the conference kind's base plus its number
  EXPECT_EQ(c.Unused4, 2);
  EXPECT_STREQ(c.Name, "Local");
  TFileArea a{};
  ASSERT_EQ(GetFileArea(0, &a), 1);
  EXPECT_EQ(a.Unused0, 0x03000000);
  EXPECT_EQ(a.Unused4, 0);
}

// Messages that differ only in their creation time, by one 100-ns tick, are
// two messages; the same time again is a duplicate.
TEST_F(DataHost, TheDuplicateTestComparesTheExactTime) {
  const TFileTime t = 133000000000000000LL;
  for (TFileTime when : {t, t + 1, t + 10000000}) {
    TMsgHeader h = Header(0, "Ann", "Bob", "same subject", when);
    EXPECT_EQ(AddMessage(&h, "text"), 1) << when << " " << std::hex << plat::GetLastError();
  }
  TMsgHeader again = Header(0, "Ann", "Bob", "same subject", t + 1);
  EXPECT_EQ(AddMessage(&again, "text"), 0);
  EXPECT_EQ(plat::GetLastError(), kDuplicate);
}

TEST_F(DataHost, PathsNeverLeaveTheFileRoot) {
  std::string outside = MakeTempDir();
  WriteFile(outside + "/secret.txt", "outside secret");
  ASSERT_EQ(symlink(outside.c_str(), (Root() + "/link").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/secret.txt").c_str(), (Root() + "/flink").c_str()), 0);
  WriteFile(Root() + "/inside.txt", "inside");
  const std::string rel = "qo:\\..\\" + outside.substr(outside.find_last_of('/') + 1) + "\\secret.txt";
  const std::string reads[] = {
      "qo:\\..\\x", rel, outside + "/secret.txt", "/etc/hostname", "qo:\\link\\secret.txt", "qo:\\flink",
      "qo:\\a\\..\\..\\secret.txt",
  };
  for (const std::string& p : reads) {
    char buf[64];
    uint32_t len = 0;
    EXPECT_EQ(GetText(p.c_str(), buf, sizeof buf, &len), 0) << p;
    EXPECT_NE(plat::GetLastError(), 0u) << p;
    EXPECT_EQ(QoExistFile(p.c_str()), 0) << p;
    EXPECT_EQ(QoCreateFile(p.c_str(), int32_t(0xC0000000u), 0, 2), -1) << p;  // CREATE_ALWAYS for writing
    TQoFindData fd{};
    EXPECT_EQ(QoFindFirstFile((p + "\\*").c_str(), &fd), -1) << p;
  }
  EXPECT_EQ(QoCreateFile("qo:\\link\\new.txt", int32_t(0x40000000u), 0, 1), -1);
  EXPECT_EQ(QoCreateDirectory("qo:\\link\\newdir"), 0);
  EXPECT_EQ(QoMoveFile("qo:\\inside.txt", "qo:\\link\\moved.txt"), 0);
  EXPECT_EQ(QoMoveFile("qo:\\link\\secret.txt", "qo:\\stolen.txt"), 0);
  EXPECT_EQ(QoMoveFile("qo:\\inside.txt", "qo:\\..\\moved.txt"), 0);
  // Deleting a link removes the link, never what it points at.
  EXPECT_EQ(QoDeleteFile("qo:\\flink"), 1);
  EXPECT_FALSE(Exists(Root() + "/flink"));
  // Nothing outside was read into, written or moved.
  EXPECT_EQ(ReadAll(outside + "/secret.txt"), "outside secret");
  EXPECT_FALSE(Exists(outside + "/new.txt"));
  EXPECT_FALSE(Exists(outside + "/newdir"));
  EXPECT_FALSE(Exists(outside + "/moved.txt"));
  EXPECT_FALSE(Exists(dir_ + "/data/moved.txt"));
  EXPECT_TRUE(Exists(Root() + "/inside.txt"));
  EXPECT_FALSE(Exists(Root() + "/stolen.txt"));
}

TEST_F(DataHost, FilesUnderTheRootAndFileAreas) {
  int32_t h = QoCreateFile("qo:\\notes\\a.txt", int32_t(0x40000000u), 0, 2);
  EXPECT_EQ(h, -1);  // its directory does not exist yet
  EXPECT_EQ(plat::GetLastError(), 3u);
  ASSERT_EQ(QoCreateDirectory("qo:\\notes"), 1);
  EXPECT_EQ(QoCreateDirectory("qo:\\notes"), 0);
  EXPECT_EQ(plat::GetLastError(), 183u);
  h = QoCreateFile("qo:\\notes\\a.txt", int32_t(0xC0000000u), 0, 2);
  ASSERT_NE(h, -1) << plat::GetLastError();
  // Denied sharing: a second open of the same file fails with 32.
  EXPECT_EQ(QoCreateFile("qo:\\notes\\a.txt", int32_t(0x80000000u), 1, 3), -1);
  EXPECT_EQ(plat::GetLastError(), 32u);
  const char text[] = "line one\r\nline two\nlast";
  int32_t written = 0;
  ASSERT_EQ(QoWriteFile(h, text, int32_t(sizeof text - 1), &written), 1);
  EXPECT_EQ(written, int32_t(sizeof text - 1));
  EXPECT_EQ(QoGetFileSize(h), int32_t(sizeof text - 1));
  EXPECT_EQ(QoSetFilePointer(h, 0, 0), 0);
  char line[64];
  const char* want[] = {"line one", "line two", "last"};
  for (const char* w : want) {
    ASSERT_EQ(QoReadLine(h, line, sizeof line), 1);
    EXPECT_STREQ(line, w);
  }
  EXPECT_EQ(QoReadLine(h, line, sizeof line), 0);
  EXPECT_EQ(plat::GetLastError(), 38u);
  EXPECT_EQ(QoSetFilePointer(h, 4, 0), 4);
  ASSERT_EQ(QoSetEndOfFile(h), 1);
  EXPECT_EQ(QoGetFileSize(h), 4);
  ASSERT_EQ(QoCloseHandle(h), 1);
  EXPECT_EQ(QoCloseHandle(h), 0);
  EXPECT_EQ(plat::GetLastError(), 6u);
  EXPECT_EQ(ReadAll(Root() + "/notes/a.txt"), "line");

  // A file area's directory by its virtual path, searched without regard to case.
  WriteFile(Root() + "/areas/uploads/NODELIST.Z12", "n");
  WriteFile(Root() + "/areas/uploads/readme.txt", "r");
  TQoFindData fd{};
  int32_t f = QoFindFirstFile("qo:\\file\\area(0)\\nodelist.*", &fd);
  ASSERT_NE(f, -1);
  EXPECT_STREQ(fd.FileName, "NODELIST.Z12");
  EXPECT_EQ(fd.FileSizeLow, 1u);
  EXPECT_EQ(fd.FileAttributes & 32u, 32u);
  EXPECT_EQ(QoFindNextFile(f, &fd), 0);
  EXPECT_EQ(plat::GetLastError(), 18u);
  EXPECT_EQ(QoFindClose(f), 1);
  uint32_t len = 0;
  char buf[8];
  EXPECT_EQ(GetText("qo:\\FILE\\AREA(0)\\ReadMe.TXT", buf, sizeof buf, &len), 1);
  EXPECT_EQ(std::string(buf, len), "r");
  EXPECT_EQ(QoFindFirstFile("qo:\\file\\area(5)\\*", &fd), -1);
  // Move never replaces.
  ASSERT_EQ(QoMoveFile("qo:\\notes\\a.txt", "qo:\\notes\\b.txt"), 1);
  WriteFile(Root() + "/notes/c.txt", "c");
  EXPECT_EQ(QoMoveFile("qo:\\notes\\b.txt", "qo:\\notes\\c.txt"), 0);
  EXPECT_EQ(plat::GetLastError(), 183u);
  EXPECT_EQ(QoDeleteFile("qo:\\notes\\b.txt"), 1);
  EXPECT_EQ(QoExistFile("qo:\\notes\\b.txt"), 0);
  EXPECT_EQ(plat::GetLastError(), 2u);
}

// A find handle walks a directory of more entries than it reads at once, in
// the directory's own order: each matching entry once, none of the others.
// Of what changes while it walks, an entry removed before the walk reached
// it does not come, and one added may come or not, but once at most.
TEST_F(DataHost, FindWalksALargeDirectoryGivingEachEntryOnce) {
  const std::string dir = Root() + "/areas/uploads";
  std::set<std::string> want;
  for (int i = 0; i < 900; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04d.txt", i);
    WriteFile(dir + "/" + name, "x");
    want.insert(name);
    std::snprintf(name, sizeof name, "g%04d.dat", i);  // not matched
    if (i % 3 == 0) WriteFile(dir + "/" + name, "y");
  }
  TQoFindData fd{};
  const int32_t f = QoFindFirstFile("qo:\\file\\area(0)\\F*.TXT", &fd);
  ASSERT_NE(f, -1) << plat::GetLastError();
  std::vector<std::string> got{fd.FileName};
  while (got.size() < 300) {
    ASSERT_EQ(QoFindNextFile(f, &fd), 1) << got.size();
    got.emplace_back(fd.FileName);
  }
  // Not yet given: one goes; and two come.
  std::string gone;
  for (const std::string& w : want)
    if (std::find(got.begin(), got.end(), w) == got.end()) gone = w;
  ASSERT_FALSE(gone.empty());
  ASSERT_EQ(unlink((dir + "/" + gone).c_str()), 0);
  want.erase(gone);
  WriteFile(dir + "/f0899a.txt", "new");
  WriteFile(dir + "/f0000a.txt", "new");
  while (QoFindNextFile(f, &fd) == 1) got.emplace_back(fd.FileName);
  EXPECT_EQ(plat::GetLastError(), 18u);
  EXPECT_EQ(QoFindClose(f), 1);
  std::multiset<std::string> all(got.begin(), got.end());
  for (const char* added : {"f0899a.txt", "f0000a.txt"}) {
    EXPECT_LE(all.count(added), 1u) << added;
    all.erase(added);
  }
  EXPECT_EQ(all, std::multiset<std::string>(want.begin(), want.end()));
}

// A server started under a umask that keeps nothing from anyone: every file
// it creates in its data directory is mode 0600 from its first byte and
// every directory 0700 (the database and its companions, an attachment, a
// file and a directory of the file tree, the logs). Its attachment and log
// directories found open to others are closed to them at the next start.
class DataHostOpenUmask : public DataHost {
 protected:
  void SetUp() override {
    const mode_t was = umask(0);
    DataHost::SetUp();
    umask(was);
  }
};

TEST_F(DataHostOpenUmask, WhatTheServerWritesIsItsOwnWhateverTheUmask) {
  TMsgHeader h = Header(0, "Ann", "Bob", "With a file", 5);
  ASSERT_EQ(AddMessage(&h, "see attached"), 1);
  const int32_t a = QoCreateFile((MsgPath(0, h.MessageId) + "\\attach").c_str(), int32_t(0x40000000u), 0, 2);
  ASSERT_NE(a, -1) << plat::GetLastError();
  int32_t n = 0;
  ASSERT_EQ(QoWriteFile(a, "PK\3\4", 4, &n), 1);
  ASSERT_EQ(QoCloseHandle(a), 1);
  ASSERT_EQ(QoCreateDirectory("qo:\\notes"), 1) << plat::GetLastError();
  const int32_t f = QoCreateFile("qo:\\notes\\a.txt", int32_t(0x40000000u), 0, 1);
  ASSERT_NE(f, -1) << plat::GetLastError();
  ASSERT_EQ(QoWriteFile(f, "note", 4, &n), 1);
  ASSERT_EQ(QoCloseHandle(f), 1);
  ASSERT_EQ(WriteLogEntry("BRAKKEN.LOG", "a line"), 1) << plat::GetLastError();
  ASSERT_EQ(WriteActivityLogEntry("an activity"), 1) << plat::GetLastError();

  const std::string data = dir_ + "/data";
  const std::vector<std::pair<std::string, mode_t>> made = {
      {data, 0700},
      {data + "/host.db", 0600},
      {data + "/host.db-texts", 0600},
      {data + "/host.db-redo", 0600},
      {data + "/attach", 0700},
      {data + "/attach/0-" + std::to_string(h.MessageId), 0600},
      {data + "/files", 0700},
      {data + "/files/notes", 0700},
      {data + "/files/notes/a.txt", 0600},
      {data + "/logs", 0700},
      {data + "/logs/BRAKKEN.LOG", 0600},
      {data + "/logs/ACTIVITY.LOG", 0600}};
  for (const auto& [path, mode] : made) {
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, mode) << path << ": " << std::oct << (st.st_mode & 0777);
  }
  // The SQLite companions, whichever exist now, take the database's mode.
  for (const char* end : {"-wal", "-shm", "-journal"}) {
    struct stat st;
    if (lstat((data + "/host.db" + end).c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mode & 077, 0u) << end;
    }
  }

  ASSERT_EQ(chmod((data + "/attach").c_str(), 0755), 0);
  ASSERT_EQ(chmod((data + "/logs").c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(Restart());
  for (const char* d : {"/attach", "/logs"}) {
    struct stat st;
    ASSERT_EQ(lstat((data + d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    EXPECT_TRUE(server_->WaitFor(data + d + " was open to other users: now mode 0700", 10000)) << server_->Output();
  }
}

TEST_F(DataHost, AttachmentsFollowTheConference) {
  TMsgHeader h = Header(0, "Ann", "Bob", "With a file", 5);
  ASSERT_EQ(AddMessage(&h, "see attached"), 1);
  std::string attach = MsgPath(0, h.MessageId) + "\\attach";
  int32_t w = QoCreateFile(attach.c_str(), int32_t(0x40000000u), 0, 2);
  ASSERT_NE(w, -1) << plat::GetLastError();
  int32_t n = 0;
  ASSERT_EQ(QoWriteFile(w, "PK\3\4", 4, &n), 1);
  ASSERT_EQ(QoCloseHandle(w), 1);
  char buf[8];
  uint32_t len = 0;
  ASSERT_EQ(GetText(attach.c_str(), buf, sizeof buf, &len), 1);
  EXPECT_EQ(std::string(buf, len), std::string("PK\3\4", 4));
  // The text itself is read only; a conference without attachments takes none.
  EXPECT_EQ(QoCreateFile(MsgPath(0, h.MessageId).c_str(), int32_t(0x40000000u), 0, 2), -1);
  EXPECT_EQ(plat::GetLastError(), 5u);
  TMsgHeader net = Header(1, "Ann", "Bob", "Netmail", 6);
  ASSERT_EQ(AddMessage(&net, "netmail"), 1);
  EXPECT_EQ(QoCreateFile((MsgPath(1, net.MessageId) + "\\attach").c_str(), int32_t(0x40000000u), 0, 2), -1);
  EXPECT_EQ(plat::GetLastError(), 5u);
}

TEST_F(DataHost, HandlesBelongToTheirContext) {
  WriteFile(Root() + "/shared.txt", "0123456789");
  int32_t h = QoCreateFile("qo:\\shared.txt", int32_t(0x80000000u), 1, 3);
  ASSERT_NE(h, -1);
  uint32_t otherRead = 0, otherClose = 0, otherSize = 0;
  std::thread t([&] {
    Login();
    char buf[4];
    int32_t got = 0;
    if (QoReadFile(h, buf, sizeof buf, &got) == 0) otherRead = plat::GetLastError();
    if (QoCloseHandle(h) == 0) otherClose = plat::GetLastError();
    if (QoGetFileSize(h) == -1) otherSize = plat::GetLastError();
    BrakkenServerDeleteContext();
  });
  t.join();
  EXPECT_EQ(otherRead, 6u);
  EXPECT_EQ(otherClose, 6u);
  EXPECT_EQ(otherSize, 6u);
  // Still the owner's, untouched.
  char buf[4];
  int32_t got = 0;
  ASSERT_EQ(QoReadFile(h, buf, sizeof buf, &got), 1);
  EXPECT_EQ(std::string(buf, size_t(got)), "0123");
  // Closing the context closes its handles: a new context cannot use the old number.
  ASSERT_EQ(BrakkenServerDeleteContext(), 1);
  Login();
  EXPECT_EQ(QoGetFileSize(h), -1);
  EXPECT_EQ(plat::GetLastError(), 6u);
}

TEST_F(DataHost, HostLogTakesOnlyItsOwnNameAndCleanLines) {
  ASSERT_EQ(WriteLogEntry("BRAKKEN.LOG", "12/12/26 10:00 KZMAIL started\r\n99/99/99 forged line"), 1);
  ASSERT_EQ(WriteLogEntry("brakken.log", "second\tline"), 1);
  for (const char* bad : {"../escape.log", "OTHER.LOG", "/tmp/x.log", "logs/BRAKKEN.LOG"}) {
    EXPECT_EQ(WriteLogEntry(bad, "x"), 0) << bad;
    EXPECT_EQ(plat::GetLastError(), 5u) << bad;
  }
  EXPECT_EQ(ReadAll(dir_ + "/data/logs/BRAKKEN.LOG"),
            "12/12/26 10:00 KZMAIL started  99/99/99 forged line\nsecond line\n");
  EXPECT_FALSE(Exists(dir_ + "/data/escape.log"));
}

TEST_F(DataHost, UsersAndVariables) {
  EXPECT_EQ(GetTotalUsers(), 2);
  TUserRecord u{};
  int32_t pos = 0;
  ASSERT_EQ(GetUserByName("SYS OP", &u, &pos), 1);
  EXPECT_EQ(u.User.UserId, 1);
  EXPECT_EQ(u.Password[0], 0) << "passwords never leave the server";
  // A new user: the password is kept (a login with it works) but comes back blank.
  TUserRecord n{};
  std::strcpy(n.User.Name, "New Caller");
  std::strcpy(n.Password, "s3cret");
  std::strcpy(n.Security[0], "User");
  ASSERT_EQ(AddNewUser(&n), 1) << std::hex << plat::GetLastError();
  EXPECT_EQ(n.User.UserId, 8);
  EXPECT_EQ(n.Password[0], 0);
  TUserRecord dup{};
  std::strcpy(dup.User.Name, "new caller");
  EXPECT_EQ(AddNewUser(&dup), 0);
  EXPECT_EQ(plat::GetLastError(), 0x2000000Eu);
  // Walk in name order.
  std::vector<std::string> names;
  TUserRecord w{};
  int32_t wp = 0;
  for (int ok = GetFirstUser(1, &w, &wp); ok; ok = GetNextUser(1, &w, &wp)) names.push_back(w.User.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"New Caller", "Sys Op", "Z!KZ Z!LASTREAD"}));
  // Every key walks the same users backwards in the reverse order; a step from a
  // user who is gone goes on from where that user stood.
  for (int32_t key = 0; key <= 3; ++key) {
    std::vector<int32_t> fwd, back;
    for (int ok = GetFirstUser(key, &w, &wp); ok; ok = GetNextUser(key, &w, &wp)) fwd.push_back(w.User.UserId);
    for (int ok = GetLastUser(key, &w, &wp); ok; ok = GetPrevUser(key, &w, &wp)) back.insert(back.begin(), w.User.UserId);
    EXPECT_EQ(fwd.size(), 3u) << "key " << key;
    EXPECT_EQ(back, fwd) << "key " << key;
  }
  TUserRecord gone{};
  gone.User.UserId = 5;
  int32_t gonePos = 5;
  ASSERT_EQ(GetNextUser(0, &gone, &gonePos), 1);
  EXPECT_EQ(gonePos, 7);
  gone = TUserRecord{};
  gonePos = 5;
  ASSERT_EQ(GetPrevUser(0, &gone, &gonePos), 1);
  EXPECT_EQ(gone.User.UserId, 1);
  EXPECT_EQ(GetUserByLastName("caller", &w, &wp), 1);
  EXPECT_EQ(w.User.UserId, 8);
  // An update with an empty password keeps the stored one.
  std::strcpy(n.From, "Tarnhaven");
  ASSERT_EQ(UpdateUser(&n), 1);
  ASSERT_EQ(GetUserById(8, &w, &wp), 1);
  EXPECT_STREQ(w.From, "Tarnhaven");
  TUserRecord rec{};
  ASSERT_EQ(BrakkenServerDeleteContext(), 1);
  ASSERT_EQ(BrakkenServerCreateContext(), 1);
  ASSERT_EQ(LoginUser(8, "s3cret", &rec), 1) << std::hex << plat::GetLastError();
  // A user changes only its own variables.
  EXPECT_EQ(SetUserVariable(8, "profile", "DataNumber", "555-0100"), 1);
  EXPECT_EQ(SetUserVariable(1, "profile", "DataNumber", "x"), 0);
  EXPECT_EQ(plat::GetLastError(), kAccessDenied);
  char value[32];
  ASSERT_EQ(GetUserVariable(8, "PROFILE", "datanumber", "", value, sizeof value), 1);
  EXPECT_STREQ(value, "555-0100");
  ASSERT_EQ(GetUserVariable(8, "profile", "FaxNumber", "none", value, sizeof value), 1);
  EXPECT_STREQ(value, "none");
  // The local value helpers over them.
  TFileTime d = (TFileTime(10) << 32) | 11;
  ASSERT_EQ(SetUserProfileDate(8, "LastScan", &d), 1);
  ASSERT_EQ(GetUserVariable(8, "profile", "LastScan", "", value, sizeof value), 1);
  EXPECT_STREQ(value, "*T:0000000a0000000b");
  TFileTime back = 0;
  ASSERT_EQ(GetUserProfileDate(8, "LastScan", &back), 1);
  EXPECT_EQ(back, d);
  int32_t flag = 7;
  ASSERT_EQ(SetUserVariable(8, "profile", "Ansi", "On"), 1);
  ASSERT_EQ(GetUserProfileBool(8, "Ansi", &flag), 1);
  EXPECT_EQ(flag, 1);
  char date[32] = "junk";
  EXPECT_EQ(GetUserProfileDateStr(8, "Never", nullptr, date, sizeof date), 0);
  EXPECT_STREQ(date, "");
  // And a user may not delete others.
  EXPECT_EQ(DeleteOtherUser(&w), 0);
  EXPECT_EQ(plat::GetLastError(), kAccessDenied);
}

TEST_F(DataHost, QohostPostsReadsWalksAndListsConferences) {
  const std::string qohost = std::string(KZ_BIN_DIR) + "/qohost";
  WriteFile(dir_ + "/msg.txt", "Hello from qohost\nsecond line\n");
  RunResult r = RunProgram({qohost, "post", "0", dir_ + "/msg.txt", "--from", "Sys Op", "--to", "All", "--subject",
                            "Greetings"},
                           ChildEnv());
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.output, m, std::regex("Posted in Conf# 0 Msg# 1 \\(id ([0-9]+)\\)"))) << r.output;
  const std::string id = m[1].str();
  // The text went in with CR line ends.
  char buf[64];
  uint32_t len = 0;
  ASSERT_EQ(GetText(MsgPath(0, std::stoi(id)).c_str(), buf, sizeof buf, &len), 1);
  EXPECT_EQ(std::string(buf, len), "Hello from qohost\rsecond line\r");

  r = RunProgram({qohost, "read", "0", id}, ChildEnv());
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Subject: Greetings"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Hello from qohost\nsecond line\n"), std::string::npos) << r.output;

  r = RunProgram({qohost, "walk", "0"}, ChildEnv());
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("#1 id " + id + " Sys Op -> All: Greetings"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("1 message(s)"), std::string::npos) << r.output;

  r = RunProgram({qohost, "confs"}, ChildEnv());
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("(0) General: per message, attachments allowed, 1 message(s)"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("(1) Fido Netmail: Fido Netmail, attachments not allowed"), std::string::npos) << r.output;

  r = RunProgram({qohost, "read", "0", "999"}, ChildEnv());
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("host status 0x20000014"), std::string::npos) << r.output;
  r = RunProgram({qohost, "post", "0"}, ChildEnv());
  EXPECT_EQ(r.exitCode, 2) << r.output;
}

// The operator's user commands on the running host: a user added with its
// password from a file (never the command line) logs in at once; its security
// changes and its password stays; what cannot be done says why and ends 1.
TEST_F(DataHost, QohostAddsListsAndChangesUsersOfTheRunningHost) {
  const std::string qohost = std::string(KZ_BIN_DIR) + "/qohost";
  auto run = [&](std::vector<std::string> args, const std::map<std::string, std::string>& more = {}) {
    args.insert(args.begin(), qohost);
    std::map<std::string, std::string> env = ChildEnv();
    for (const auto& [k, v] : more) env[k] = v;
    return RunProgram(args, env);
  };
  const std::string pw = dir_ + "/new.pw";
  WriteFile(pw, "n3wcaller\n");
  RunResult r = run({"user", "add", "New Caller", "--password-file", pw, "--security", "Users"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "added user 8: New Caller (security Users)\n");
  r = run({"login", "--user", "new caller"}, {{"QOHOST_PASSWORD", "n3wcaller"}});
  EXPECT_EQ(r.exitCode, 0) << r.output;

  r = run({"user", "set-security", "NEW CALLER", "Sysop", "Moderators"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "changed user 8: New Caller (security Sysop, Moderators)\n");
  r = run({"login", "--user", "New Caller"}, {{"QOHOST_PASSWORD", "n3wcaller"}});
  EXPECT_EQ(r.exitCode, 0) << "the password is kept: " << r.output;
  r = run({"user", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output,
            "user 1: Sys Op (security Sysop)\n"
            "user 7: Z!KZ Z!LASTREAD (no security)\n"
            "user 8: New Caller (security Sysop, Moderators)\n"
            "3 user(s)\n");

  WriteFile(dir_ + "/empty.pw", "\n");
  WriteFile(dir_ + "/long.pw", std::string(32, 'p') + "\n");
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* says;
  } cases[] = {
      {{"user", "add", "new CALLER", "--password-file", pw}, 1, "has a user named \"new CALLER\" already"},
      {{"user", "add", "Other", "--password-file", dir_ + "/none.pw"}, 1, "cannot read the password file"},
      {{"user", "add", "Other", "--password-file", dir_ + "/empty.pw"}, 1, "must have 1 to 31 characters"},
      {{"user", "add", "Other", "--password-file", dir_ + "/long.pw"}, 1, "must have 1 to 31 characters"},
      {{"user", "add", "Other"}, 2, "needs --password-file"},
      {{"user", "add", "Other", "--password", "secret"}, 2, "unknown or incomplete argument --password"},
      {{"user", "add", "   ", "--password-file", pw}, 2, "a user name may not be blanks only"},
      {{"user", "add", "Ann\tTab", "--password-file", pw}, 2, "a user name may not hold a TAB"},
      {{"user", "set-security", "Nobody Here", "Users"}, 1, "has no user named \"Nobody Here\""},
      {{"user", "set-security", "New Caller"}, 2, "user takes list"},
      {{"user", "remove", "New Caller"}, 2, "user takes list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    r = run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
  r = run({"user", "list"});
  EXPECT_NE(r.output.find("\n3 user(s)\n"), std::string::npos) << "nothing added by a refusal: " << r.output;
  EXPECT_EQ(server_->Output().find("n3wcaller"), std::string::npos) << "the password is never logged";
}

// A user name is what a login dialog can type: blanks only, a TAB or another
// control character is refused (87) however the user is made or renamed,
// and by the seed; a stored name kept as it is stays.
TEST_F(DataHost, UserNamesALoginDialogCannotTypeAreRefused) {
  auto user = [](const char* name) {
    TUserRecord r{};
    std::snprintf(r.User.Name, sizeof r.User.Name, "%s", name);
    std::snprintf(r.Password, sizeof r.Password, "pw");
    return r;
  };
  for (const char* bad : {"", "   ", "Ann\tTab", "\tAnn", "Line\nBreak", "Bell\a"}) {
    TUserRecord r = user(bad);
    plat::SetLastError(0);
    EXPECT_EQ(AddNewUser(&r), 0) << "\"" << bad << "\"";
    EXPECT_EQ(plat::GetLastError(), 87u) << "\"" << bad << "\"";
  }
  TUserRecord ok = user(" Ann  Blank ");
  ASSERT_EQ(AddNewUser(&ok), 1) << std::hex << plat::GetLastError();
  TUserRecord renamed = ok;
  std::snprintf(renamed.User.Name, sizeof renamed.User.Name, "Ann\tTab");
  std::memset(renamed.Password, 0, sizeof renamed.Password);
  EXPECT_EQ(UpdateUser(&renamed), 0);
  EXPECT_EQ(plat::GetLastError(), 87u);
  std::memset(ok.Password, 0, sizeof ok.Password);
  std::snprintf(ok.From, sizeof ok.From, "Tarnhaven");
  EXPECT_EQ(UpdateUser(&ok), 1) << std::hex << plat::GetLastError();

  const std::string seeded = MakeTempDir();
  WriteFile(seeded + "/seed.json", R"({"users": [{"id": 1, "name": "Sys Op", "password": "a"},
                                                {"id": 2, "name": "Ann\tTab", "password": "b"}]})");
  const RunResult r = RunProgram({std::string(KZ_BIN_DIR) + "/qoserver", "--data", seeded + "/data", "--seed",
                                  seeded + "/seed.json", "--port", "0", "--no-discovery", "--local-endpoint", ""},
                                 {}, 30000);
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("user 2: a user name may not hold a TAB"), std::string::npos) << r.output;
}

// Names that differ only in blanks or case are one name, whichever way a
// user is made, renamed, looked up or logged in: the RPC user calls, the
// operator's qohost and the seed.
TEST_F(DataHost, NamesThatDifferOnlyInBlanksOrCaseAreOneUser) {
  for (const char* same : {"Sys Op ", " Sys Op", "Sys  Op", "SYS OP", "  sys   oP  "}) {
    SCOPED_TRACE(std::string("\"") + same + "\"");
    TUserRecord r{};
    std::snprintf(r.User.Name, sizeof r.User.Name, "%s", same);
    std::snprintf(r.Password, sizeof r.Password, "pw");
    EXPECT_EQ(AddNewUser(&r), 0);
    EXPECT_EQ(plat::GetLastError(), 0x2000000Eu);
    TUserNameRec n{};
    EXPECT_EQ(LookupName(same, &n), 1) << std::hex << plat::GetLastError();
    EXPECT_EQ(n.UserId, 1);
    TUserRecord u{};
    int32_t pos = 0;
    EXPECT_EQ(GetUserByName(same, &u, &pos), 1) << std::hex << plat::GetLastError();
    EXPECT_EQ(u.User.UserId, 1);
  }
  EXPECT_EQ(GetTotalUsers(), 2) << "nobody added";
  // Kept in the canonical form; a rename onto another's name is refused, one
  // that changes only blanks and case is the same user's.
  TUserRecord ada{};
  std::snprintf(ada.User.Name, sizeof ada.User.Name, "  Ada   Lovelace ");
  std::snprintf(ada.Password, sizeof ada.Password, "pw");
  ASSERT_EQ(AddNewUser(&ada), 1) << std::hex << plat::GetLastError();
  EXPECT_STREQ(ada.User.Name, "Ada Lovelace");
  TUserRecord renamed = ada;
  std::snprintf(renamed.User.Name, sizeof renamed.User.Name, "sys op ");
  EXPECT_EQ(UpdateUser(&renamed), 0);
  EXPECT_EQ(plat::GetLastError(), 0x2000000Eu);
  std::snprintf(renamed.User.Name, sizeof renamed.User.Name, "ADA  LOVELACE ");
  ASSERT_EQ(UpdateUser(&renamed), 1) << std::hex << plat::GetLastError();
  EXPECT_STREQ(renamed.User.Name, "ADA LOVELACE");
  TUserRecord walked{};
  int32_t pos = 0;
  std::vector<std::string> names;
  for (int ok = GetFirstUser(1, &walked, &pos); ok; ok = GetNextUser(1, &walked, &pos)) names.push_back(walked.User.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"ADA LOVELACE", "Sys Op", "Z!KZ Z!LASTREAD"}));
  // A search reads the name so too: "Ada  Z" comes after "Ada Lovelace".
  TUserRecord found{};
  ASSERT_EQ(SearchUserByName("ADA  Z", &found, &pos), 1) << std::hex << plat::GetLastError();
  EXPECT_EQ(found.User.UserId, 1);

  // The operator's qohost.
  const std::string qohost = std::string(KZ_BIN_DIR) + "/qohost";
  const std::string pw = dir_ + "/grace.pw";
  WriteFile(pw, "hopper\n");
  RunResult r = RunProgram({qohost, "user", "add", "Sys Op ", "--password-file", pw}, ChildEnv());
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("has a user named \"Sys Op \" already"), std::string::npos) << r.output;
  r = RunProgram({qohost, "user", "add", " Grace  Hopper ", "--password-file", pw}, ChildEnv());
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "added user 9: Grace Hopper (no security)\n");
  std::map<std::string, std::string> env = ChildEnv();
  env["QOHOST_PASSWORD"] = "hopper";
  r = RunProgram({qohost, "login", "--user", "grace   HOPPER "}, env);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  r = RunProgram({qohost, "user", "set-security", "  GRACE HOPPER", "Users"}, ChildEnv());
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "changed user 9: Grace Hopper (security Users)\n");

  // The seed.
  const std::string seeded = MakeTempDir();
  WriteFile(seeded + "/seed.json", R"({"users": [{"id": 1, "name": "Sys Op", "password": "a"},
                                                {"id": 2, "name": "sys  op ", "password": "b"}]})");
  r = RunProgram({std::string(KZ_BIN_DIR) + "/qoserver", "--data", seeded + "/data", "--seed", seeded + "/seed.json",
                  "--port", "0", "--no-discovery", "--local-endpoint", ""},
                 {}, 30000);
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("user 2: \"sys op\" is the name of user 1 (names that differ only in blanks or case are "
                          "one name)"),
            std::string::npos)
      << r.output;
}

// Names an earlier version kept as they were typed: at the start each is
// made canonical, and of users whose names are then one the first keeps it
// and each later one gets its id beside it; each change is logged, and the
// next start finds nothing to change.
TEST_F(DataHost, StoredNamesAreMadeCanonicalAtTheStart) {
  server_->Term();
  ASSERT_FALSE(server_->Finish(30000).timedOut);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ + "/data/host.db").c_str(), &db), SQLITE_OK);
    for (const auto& [id, name] : std::vector<std::pair<int, std::string>>{
             {5, "Sys Op "}, {6, " Sys  Op"}, {9, "Bob  Builder "}, {10, std::string(70, 'x') + " "},
             {11, std::string(70, 'x') + "  "}}) {
      TUserRecord rec{};
      rec.User.UserId = id;
      std::snprintf(rec.User.Name, sizeof rec.User.Name, "%s", name.c_str());
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO users(id, name, password, password14, record) VALUES(?, ?, 'pw', '', ?)",
                                   -1, &st, nullptr),
                SQLITE_OK);
      sqlite3_bind_int(st, 1, id);
      sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(st, 3, &rec, sizeof rec, SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << id << ": " << sqlite3_errmsg(db);
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
  }
  Restart();
  const std::string log = server_->Output();
  const std::string x70(70, 'x');
  for (const std::string& line : std::vector<std::string>{
           std::string("user 5: the name \"Sys Op \" differs only in blanks or case from user 1's, who keeps "
                       "\"Sys Op\" (the holder of the sysop profile); renamed \"Sys Op (5)\""),
        "user 6: the name \" Sys  Op\" differs only in blanks or case from user 1's, who keeps \"Sys Op\" (the holder "
        "of the sysop profile); renamed \"Sys Op (6)\"",
        "user 9: the name \"Bob  Builder \" is now kept as \"Bob Builder\"",
        "user 10: the name \"" + x70 + " \" is now kept as \"" + x70 + "\"",
        "user 11: the name \"" + x70 + "  \" differs only in blanks or case from user 10's, who keeps \"" + x70 +
            "\" (the first made); renamed \"" + x70.substr(0, 71 - 5) + " (11)\""})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  struct Want {
    int32_t id;
    std::string name;
  };
  for (const Want& w : {Want{1, "Sys Op"}, Want{5, "Sys Op (5)"}, Want{6, "Sys Op (6)"}, Want{9, "Bob Builder"},
                        Want{10, x70}, Want{11, x70.substr(0, 66) + " (11)"}}) {
    TUserRecord u{};
    int32_t pos = 0;
    ASSERT_EQ(GetUserById(w.id, &u, &pos), 1) << w.id;
    EXPECT_EQ(std::string(u.User.Name), w.name) << w.id;
    ASSERT_EQ(GetUserByName(w.name.c_str(), &u, &pos), 1) << w.name;
    EXPECT_EQ(u.User.UserId, w.id) << w.name;
  }
  TUserNameRec n{};
  ASSERT_EQ(LookupName(" sys op ", &n), 1);
  EXPECT_EQ(n.UserId, 1);
  Restart();
  EXPECT_EQ(server_->Output().find("user 5:"), std::string::npos) << server_->Output();
}

TEST_F(DataHost, EffectiveListsAndUnreadConferences) {
  // Group 0 holds conferences 0 and 2, group 1 the netmail conference.
  EXPECT_EQ(GetEffectiveConferenceGroupCount(), 2);
  EXPECT_EQ(GetEffectiveConferenceCount(0, 0), 2);
  std::vector<int32_t> walked;
  for (int32_t c = GetFirstConference(0, 0); c >= 0; c = GetNextConference(0, 0, c)) walked.push_back(c);
  EXPECT_EQ(walked, (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(plat::GetLastError(), kRecordNotFound);
  EXPECT_EQ(GetLastConference(0, 0), 2);
  EXPECT_EQ(GetPrevConference(0, 0, 2), 0);
  EXPECT_EQ(GetFirstConference(5, 0), -1);
  EXPECT_EQ(plat::GetLastError(), 0x2000001Au);
  EXPECT_EQ(IsConferenceInGroup(1, 1), 1);
  EXPECT_EQ(IsConferenceInGroup(1, 0), 0);
  EXPECT_EQ(GetFirstFileArea(0, 0), 0);
  // Unread mail for the context's user (the system) in conferences 2 then none.
  EXPECT_EQ(GetFirstConferenceUnread(), -1);
  TMsgHeader h = Header(2, "Ann", "All", "Unread", 9);
  ASSERT_EQ(AddMessage(&h, "new"), 1);
  EXPECT_EQ(GetFirstConferenceUnread(), 2);
  EXPECT_EQ(GetFirstUnread(2), h.MessageId);
  ASSERT_EQ(SetLastRead(2, h.MessageId), 1);
  EXPECT_EQ(GetLastRead(2), h.MessageId);
  EXPECT_EQ(GetFirstUnread(2), 0);
  EXPECT_EQ(GetFirstConferenceUnread(), -1);
  ASSERT_EQ(SetConfFlags(2, 3), 1);
  EXPECT_EQ(GetConfFlags(2), 3);
}

TEST_F(DataHost, ExportsWithoutAContextOrWithTooMuch) {
  THostContext mine = GetBrakkenThreadContext();
  SetBrakkenThreadContext(nullptr);
  struct Case {
    const char* what;
    int32_t result, failure;
  } cases[] = {
      {"QoCreateFile", QoCreateFile("qo:\\x", int32_t(0x80000000u), 1, 3), -1},
      {"QoGetFileSize", QoGetFileSize(1), -1},
      {"GetFirstConference", GetFirstConference(0, 0), -1},
      {"GetNextConferenceUnread", GetNextConferenceUnread(0), -1},
      {"GetEffectiveConferenceCount", GetEffectiveConferenceCount(0, 0), 0},
      {"GetTotalMessages", GetTotalMessages(), 0},
      {"WriteChannel", WriteChannel(1, 0, 0, "x", 501), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, c.failure) << c.what;
  }
  plat::SetLastError(0);
  EXPECT_EQ(WriteChannel(1, 0, 0, "x", 501), 0);
  EXPECT_EQ(plat::GetLastError(), 0x20000002u);  // the context rule comes first
  SetBrakkenThreadContext(mine);
  std::vector<char> data(501, 'd');
  EXPECT_EQ(WriteChannel(1, 0, 0, data.data(), 501), 0);
  EXPECT_EQ(plat::GetLastError(), 87u);
  EXPECT_EQ(WriteChannel(1, 0, 0, data.data(), -1), 0);
  EXPECT_EQ(plat::GetLastError(), 87u);
  EXPECT_EQ(WriteChannel(1, 0, 0, data.data(), 500), 0);
  EXPECT_EQ(plat::GetLastError(), 120u);  // reached the server, which has no channels
  // Counted arrays of size 0 and the used count left alone on failure.
  EXPECT_EQ(GetHighMessageIds(0, nullptr, nullptr), 1);
  int32_t confs[2] = {0, 2}, ids[2] = {-1, -1};
  EXPECT_EQ(GetHighMessageIds(2, confs, ids), 1);
  EXPECT_EQ(ids[0], 0);
  EXPECT_EQ(GetHighMessageIds(2, confs, nullptr), 0);
  EXPECT_EQ(plat::GetLastError(), 87u);
  int32_t used = 77;
  char block[8];
  EXPECT_EQ(GetUserVariables(99, block, sizeof block, &used), 0);
  EXPECT_EQ(used, 77);
}

TEST(DataSeed, ABadConferenceSeedStoresNothing) {
  std::string dir = MakeTempDir();
  const std::string qoserver = std::string(KZ_BIN_DIR) + "/qoserver";
  struct Case {
    const char* seed;
    const char* says;
  } bad[] = {
      {R"({"users": [{"id": 1, "name": "A", "password": "p"}],
           "conferences": [{"number": 0, "name": "One"}, {"number": 0, "name": "Two"}]})", "appears twice"},
      {R"({"users": [{"id": 1, "name": "A", "password": "p"}],
           "file_areas": [{"number": 0, "name": "Up", "dir": "../outside"}]})", "below the file root"},
      {R"({"conferences": [{"number": 0, "name": "One", "mail_type": "netmail"}]})", "32-bit number"},
  };
  for (const Case& c : bad) {
    WriteFile(dir + "/seed.json", c.seed);
    RunResult r = RunProgram({qoserver, "--data", dir + "/data", "--seed", dir + "/seed.json", "--port", "0",
                              "--no-discovery", "--local-endpoint", ""},
                             {});
    EXPECT_NE(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
  // Nothing was stored: the data directory still takes a good seed.
  WriteFile(dir + "/seed.json", R"({"conferences": [{"number": 0, "name": "One"}]})");
  Child good({qoserver, "--data", dir + "/data", "--seed", dir + "/seed.json", "--port", "0", "--no-discovery",
              "--local-endpoint", ""},
             {});
  EXPECT_TRUE(good.WaitFor("TCP port", 20000)) << good.Output();
  EXPECT_FALSE(Exists(dir + "/outside"));
}

TEST(ProfileDates, TextForms) {
  struct Case {
    const char* text;
    int32_t result;
    TFileTime date;
  } cases[] = {
      {"*T:0000000a0000000b", 1, (TFileTime(10) << 32) | 11},
      {"*X:0000000A0000000B", 1, (TFileTime(10) << 32) | 11},
      {"*T:00000001ffffffff", 1, (TFileTime(1) << 32) | 0xFFFFFFFFu},
      {"*T:0000000a0000000", 0, 0},
      {"*T:0000000a0000000bc", 0, 0},
      {"*T:0000000a0000000g", 0, 0},
      {"T:0000000a0000000b0", 0, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    TFileTime d = 99;
    EXPECT_EQ(ProfileDateToFileDate(c.text, &d), c.result) << c.text;
    EXPECT_EQ(d, c.date) << c.text;
  }
}

}  // namespace

namespace {

// The library counts what this process sends, per procedure: benchmarks and
// tests read their host round trips from it.
TEST_F(DataHost, CallCounterCountsEachProcedureAndResets) {
  QosrvResetCallCounts();
  TConfDesc d{};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(GetConfDesc(i % 3, &d), 1) << std::hex << plat::GetLastError();
  EXPECT_EQ(QosrvCallCount(63), 3u);  // GetConfDesc
  EXPECT_EQ(QosrvCallCount(64), 0u);
  EXPECT_EQ(QosrvCallCount(-1), 0u);
  EXPECT_EQ(QosrvCallCount(256), 0u);
  EXPECT_EQ(GetConfDesc(99, &d), 0);  // a refused call went out all the same
  EXPECT_EQ(QosrvCallCount(63), 4u);
  QosrvResetCallCounts();
  EXPECT_EQ(QosrvCallCount(63), 0u);
}

}  // namespace
