// TPostMessage against a host server in this process.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/qoapi.h"
#include "databases/postlib.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/tests/hosttest.h"
#include "platform/lasterror.h"

using namespace hosttest;
namespace fs = std::filesystem;

namespace {

// Threads of this process with the given name.
int ThreadsNamed(const std::string& name) {
  int n = 0;
  // Linux lists each thread of the process as a directory here, with its name in comm. The kernel
  // cuts names to 15 characters, so a longer name would never match. A thread that ends during the
  // walk has no readable comm and is not counted.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

const std::string kWork = MakeHostTestDir();

// Keeps the log lines in memory, so tests can check their exact text and number.
class LoggedPost : public TPostMessage {
 public:
  void WriteLog(const std::string& text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

// Fills the field with zeros and copies at most 255 bytes, so the text always ends in a zero byte;
// 300 characters would be cut to 255.
void SetText(char (&field)[256], const std::string& text) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text.data(), std::min(text.size(), sizeof field - 1));
}

// Starts a server for each test and points the client at it through the environment. Posts log in
// and out by themselves, so a test that needs the host afterwards goes through ReadBack.
class Post : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRegistryText("UpdWaitSecs", "1");
    SetRegistryText("SystemPassword", "tarn-secret");
    // The standard seed plus one public conference.
    std::string seed = StandardSeed(s.dir, qopw::HashPassword14(std::string("oldpass")));
    // Goes in before the last closing brace, so the new members join the outermost JSON object;
    // the leading comma continues its list.
    seed.insert(seed.rfind('}'), R"(,
  "conference_groups": [{"number": 0, "name": "Main"}],
  "conferences": [{"number": 0, "name": "Main Board", "mail_type": 1, "attachments": true, "group": 0}]
)");
    WriteFile(s.dir + "/seed.json", seed);
    ASSERT_EQ(s.Start(), "");
    setenv("BrakkenServer", s.opt.name.c_str(), 1);
    setenv("BrakkenServerIP", "127.0.0.1", 1);
    // The port is known only once the server has started.
    setenv("KZ_DISCOVERY_PORT", std::to_string(s.server->DiscoveryPort()).c_str(), 1);
    textFile = s.dir + "/post.txt";
  }
  void TearDown() override {
    // A test that stopped early may still be logged in. The context is deleted while the
    // connection exists, and the disconnect makes the next test connect to its own server.
    if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
    QosrvDisconnect();
    SetBrakkenThreadContext(nullptr);
  }
  void Fill(LoggedPost& p, const std::string& subject) {
    // Clearing first lets one object be filled again without keeping PostSkip or PostPrivate from
    // the last use.
    p.ClearParams();
    p.Params.PostConf = 0;
    SetText(p.Params.PostFileName, textFile);
    SetText(p.Params.PostFrom, "KZ Network Update");
    SetText(p.Params.PostTo, "Sys Op");
    SetText(p.Params.PostSubject, subject);
    p.Params.PostPrepareText = 1;
  }
  std::string ReadBack(int32_t number) {
    // PostFile has logged the thread out, so reading needs a login of its own. The message number
    // is turned into the id that the path is built from.
    EXPECT_TRUE(HostLogin(""));
    const int32_t id = GetMsgIdFromNumber(0, number);
    std::vector<char> buf(65536);
    uint32_t len = 0;
    EXPECT_TRUE(GetText(HostMessagePath(0, uint32_t(id)).c_str(), buf.data(), uint32_t(buf.size()), &len))
        << std::hex << plat::GetLastError();
    HostLogout("");
    return std::string(buf.data(), len);
  }
  LocalServer s;
  std::string textFile;
};

TEST_F(Post, TenPostsFromOneProcessWrapAndReadBack) {
  // 5 + 60 + 1 + 29 + 5 characters. The break is expected after the run of a's, at 65 characters,
  // since adding the b's would make 95; both pieces must come back whole.
  const std::string longLine = "word " + std::string(60, 'a') + " " + std::string(29, 'b') + " tail";  // 100 chars
  ASSERT_EQ(longLine.size(), 100u);
  { std::ofstream(textFile, std::ios::binary) << "First line\r\n" << longLine << "\r\n"; }
  ASSERT_TRUE(HostLogin(""));
  std::vector<int32_t> numbers;
  for (int i = 0; i < 10; ++i) {
    LoggedPost p;
    Fill(p, "Report " + std::to_string(i));
    const int32_t number = p.PostFile();
    ASSERT_GT(number, 0) << (p.lines.empty() ? "" : p.lines.back());
    EXPECT_TRUE(p.ToFound);
    ASSERT_EQ(p.lines.size(), 1u);
    EXPECT_EQ(p.lines[0], "- Message Posted in Conf# 0 Msg# " + std::to_string(number));
    // The post logs the thread out; the next post logs it in again.
    EXPECT_EQ(GetBrakkenThreadContext(), nullptr);
    numbers.push_back(number);
  }
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_GT(numbers[i], numbers[i - 1]);
  // The ten posts connected once: one association group, one callback thread.
  EXPECT_EQ(s.server->GroupsOpened(), 1u);
  EXPECT_EQ(ThreadsNamed("qosrv-callback"), 1);
  const std::string text = ReadBack(numbers.back());
  EXPECT_EQ(text.find(longLine), std::string::npos) << text;
  EXPECT_NE(text.find("First line"), std::string::npos) << text;
  EXPECT_NE(text.find("word " + std::string(60, 'a')), std::string::npos) << text;
  EXPECT_NE(text.find(std::string(29, 'b') + " tail"), std::string::npos) << text;
}

TEST_F(Post, SkipMissingFileAndPrivate) {
  LoggedPost p;
  Fill(p, "skipped");
  p.Params.PostSkip = 1;
  // 0 also stands for a skipped post; only the empty log tells it from a failure.
  EXPECT_EQ(p.PostFile(), 0);
  EXPECT_TRUE(p.lines.empty());

  Fill(p, "missing");
  SetText(p.Params.PostFileName, s.dir + "/no-such-file.txt");
  EXPECT_EQ(p.PostFile(), 0);
  ASSERT_EQ(p.lines.size(), 1u);
  EXPECT_EQ(p.lines[0], "! ERROR (2) Reading Post File)");

  { std::ofstream(textFile, std::ios::binary) << ""; }
  p.lines.clear();
  Fill(p, "empty and private");
  SetText(p.Params.PostTo, "Nobody Known");
  p.Params.PostPrivate = 1;
  const int32_t number = p.PostFile();
  std::string all;
  for (const auto& l : p.lines) all += l + "\n";
  ASSERT_GT(number, 0) << all;
  // An addressee the host does not know does not stop the post; it only leaves ToFound false.
  EXPECT_FALSE(p.ToFound);
  // True is stored as -1 here, not 1, so a comparison with 1 would fail. An empty file is posted
  // as a message of size 0.
  EXPECT_EQ(p.MsgHeader.Private, -1);
  EXPECT_EQ(p.MsgHeader.MsgSize, 0);
  EXPECT_EQ(ReadBack(number), "");
}

TEST_F(Post, HostFailureWritesTheSixLines) {
  { std::ofstream(textFile, std::ios::binary) << "text\r\n"; }
  LoggedPost p;
  Fill(p, "nowhere");
  p.Params.PostConf = 77;  // no such conference
  EXPECT_EQ(p.PostFile(), 0);
  ASSERT_EQ(p.lines.size(), 6u);
  // Only the start is compared, as the error number is not fixed here; the other five lines must
  // match to the trailing space.
  EXPECT_EQ(p.lines[0].rfind("! BRAKKEN! ERROR (", 0), 0u) << p.lines[0];
  EXPECT_EQ(p.lines[1], "! Conference : 77 ");
  EXPECT_EQ(p.lines[2], "! Post File  : " + textFile + " ");
  EXPECT_EQ(p.lines[3], "! From Whom  : KZ Network Update ");
  EXPECT_EQ(p.lines[4], "! To Whom    : Sys Op ");
  EXPECT_EQ(p.lines[5], "! Subject    : nowhere ");
  // A failed post logs the thread out too.
  EXPECT_EQ(GetBrakkenThreadContext(), nullptr);
}

}  // namespace
