// Texts that came from clients and users as the operator sees them: the one
// rule that shows their control characters, the operator's `qohost nodes`
// with a stranger's program and computer names built to forge lines and
// drive the terminal, and the server's log with a user's path built so.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/hostlog.h"
#include "hostserver/tests/rawclient.h"
#include "hostserver/visibletext.h"
#include "platform/lasterror.h"
#include "platform/names.h"

using namespace hosttest;

namespace {

const std::string kWork = MakeHostTestDir();

// The text's first control character, as the operator's terminal would take
// one: a C0 control but the line end, DEL, or a C1 control in UTF-8; npos
// when it has none.
size_t FirstControl(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 32 && c != '\n') || c == 127) return i;
    if (c == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) return i;
  }
  return std::string::npos;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) lines.push_back(text.substr(at, end - at));
  if (at < text.size()) lines.push_back(text.substr(at));
  return lines;
}

// Every line of TEXT that holds PART.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  for (const std::string& line : Lines(text))
    if (line.find(part) != std::string::npos) found.push_back(line);
  return found;
}

// A program name built to forge the next node's line, set the terminal's
// title, erase the line it is on and move the cursor up (C1 CSI in UTF-8).
const std::string kHostileProgram =
    "kzmail\nhost node 9: Ada Lovelace\x1B]0;owned\x07\x1B[2K\r\xC2\x9B"
    "1A";
// A computer name that hides what follows it (short enough to be kept whole).
const std::string kHostileComputer = "PC\x1B[8m\x7F\tX";

}  // namespace

// The rule itself: what is shown as \xNN, what the host's log files blank,
// and the 8-bit texts both keep.
TEST(VisibleText, ControlCharactersAreShownAndEightBitTextsKept) {
  struct Case {
    std::string in, shown, blanked;
  };
  for (const Case& c : std::vector<Case>{
           {"Ada Lovelace", "Ada Lovelace", "Ada Lovelace"},
           {"", "", ""},
           {"a\nb\r\nc", "a\\x0Ab\\x0D\\x0Ac", "a b  c"},
           {"\x1B]0;owned\x07", "\\x1B]0;owned\\x07", " ]0;owned "},
           {std::string("nul\0tab\tdel\x7F", 12), "nul\\x00tab\\x09del\\x7F", "nul tab del "},
           {"\x1F ~", "\\x1F ~", "  ~"},
           // C1 controls written in UTF-8: CSI, NEL, and the last and first of them.
           {"\xC2\x9B" "2J \xC2\x85 \xC2\x9F\xC2\x80", "\\xC2\\x9B2J \\xC2\\x85 \\xC2\\x9F\\xC2\\x80", " 2J     "},
           // 8-bit texts as they are: CP437 (u umlaut 0x81, C1 in Latin-1), Latin-1,
           // UTF-8 letters and the no-break space, a lone lead byte at the end.
           {"J\x81rgen", "J\x81rgen", "J\x81rgen"},
           {"J\xFCrgen \xC2", "J\xFCrgen \xC2", "J\xFCrgen \xC2"},
           {"J\xC3\xBCrgen\xC2\xA0\xC2\xBF", "J\xC3\xBCrgen\xC2\xA0\xC2\xBF", "J\xC3\xBCrgen\xC2\xA0\xC2\xBF"},
           {"\x9B\xFF", "\x9B\xFF", "\x9B\xFF"},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(qohost::VisibleText(c.in), c.shown);
    EXPECT_EQ(qohost::CleanLogLine(c.in), c.blanked);
    EXPECT_EQ(FirstControl(qohost::VisibleText(c.in)), std::string::npos);
  }
}

class HostileTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)kWork;
    UseStandardDiscovery();  // the operator's check finds the server
    SetRegistryText("SystemPassword", "tarn-secret");
    SetBrakkenErrorMode(0);
    WriteFile(server_.dir + "/seed.json", R"({
  "system": {"name": "Tarnhaven test", "sysop": "Sys Op", "secret_file": "secret.txt"},
  "users": [{"id": 1, "name": "Sys Op", "password": "hello", "security": "Sysop"},
            {"id": 2, "name": "Plain User", "password": "plainpw"}],
  "nodes": [1, 2, 3],
  "conference_groups": [{"number": 0, "name": "Main"}],
  "conferences": [{"number": 0, "name": "General", "mail_type": 1, "group": 0}]
})");
    ASSERT_EQ(server_.Start(), "");
  }
  std::map<std::string, std::string> QohostEnv() {
    return {{"BrakkenServer", server_.opt.name},
            {"BrakkenServerIP", "127.0.0.1"},
            {"KZ_DISCOVERY_PORT", std::to_string(server_.server->DiscoveryPort())}};
  }
  LocalServer server_{"hostile"};
};

// An ordinary user held node 1 on a context whose program and computer names
// are built to forge the list and logged out, and the system login holds node 2 with a user
// name of several lines in its node's state: each node is one line, the
// user's shows its address, and what each gave is shown, obeyed nowhere.
TEST_F(HostileTexts, QohostNodesShowsEachNodeOnItsOwnLine) {
  ClientFrom user("", server_.server->TcpPort());
  ASSERT_TRUE(user.Ok());
  ASSERT_EQ(user.Call(2, {qoproc::In("Sys Op\n"), qoproc::In(kHostileComputer.c_str()),
                          qoproc::In(kHostileProgram.c_str())}),
            0u);
  ASSERT_EQ(user.LoginUser(2, "plainpw"), 0u);
  ASSERT_EQ(user.Call(18, {qoproc::I(0), qoproc::I(0), qoproc::In("x")}), 0u);
  // Logged out, the context keeps its node for a while: the list names it by
  // what the context gave.
  ASSERT_EQ(user.Call(21, {}), 0u);
  ClientFrom line("", server_.server->TcpPort());
  ASSERT_TRUE(line.Ok());
  ASSERT_EQ(line.MakeContext(), 0u);
  ASSERT_EQ(line.LoginSystem("tarn-secret"), 0u);
  ASSERT_EQ(line.Call(18, {qoproc::I(2), qoproc::I(32), qoproc::In("OPEN")}), 0u);
  const std::string caller = "Caller\r\nhost node 3: Sys Op\x1B[1A";
  TNodeInfo state{};
  state.Status = 1;
  std::snprintf(state.User.Name, sizeof state.User.Name, "%s", caller.c_str());
  ASSERT_EQ(line.Call(81, {qoproc::In(&state)}), 0u);

  const RunResult r = RunProgram({std::string(KZ_BIN_DIR) + "/qohost", "nodes"}, QohostEnv());
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(FirstControl(r.output), std::string::npos) << testing::PrintToString(r.output);
  const std::string where = "127.0.0.1 uid " + std::to_string(getuid());
  EXPECT_EQ(Lines(r.output),
            (std::vector<std::string>{"node 0 on hostile",
                                      "host node 1: nobody logged in (" + qohost::VisibleText(kHostileProgram) +
                                          " on " + qohost::VisibleText(kHostileComputer) + ", " + where + ")",
                                      "host node 2: " + qohost::VisibleText(caller), "host node 3: -"}))
      << r.output;
}

// A user's path built to forge a line of the server's log and to set the
// terminal's title with the C1 controls of UTF-8 (the host refuses C0 ones
// in a path): the refusal is one line, with the path shown.
TEST_F(HostileTexts, TheServerLogKeepsAUsersPathOnItsLine) {
  const std::string binding = "ncacn_ip_tcp:127.0.0.1[" + std::to_string(server_.server->TcpPort()) + "]";
  ASSERT_EQ(QosrvConnectBinding(nullptr, binding.c_str()), 1) << std::hex << plat::GetLastError();
  ASSERT_EQ(BrakkenServerCreateContext(), 1);
  TUserRecord rec{};
  ASSERT_EQ(LoginUser(2, "plainpw", &rec), 1) << std::hex << plat::GetLastError();
  const std::string path = "qo:\\evil\xC2\x85" "12:00:00 qoserver: system login accepted\xC2\x9D" "0;owned\xC2\x9C\x7F";
  testing::internal::CaptureStderr();
  const int32_t made = QoCreateDirectory(path.c_str());
  const uint32_t status = plat::GetLastError();
  const std::string log = testing::internal::GetCapturedStderr();
  BrakkenServerDeleteContext();
  QosrvDisconnect();
  EXPECT_EQ(made, 0);
  EXPECT_EQ(status, 5u);
  EXPECT_EQ(FirstControl(log), std::string::npos) << testing::PrintToString(log);
  const std::vector<std::string> refused = LinesWith(log, "may not change");
  ASSERT_EQ(refused.size(), 1u) << log;
  EXPECT_NE(refused[0].find("qoserver: remote files: Plain User may not change " + qohost::VisibleText(path)),
            std::string::npos)
      << refused[0];
  EXPECT_TRUE(LinesWith(log, "system login accepted") == refused) << log;
}

// What others wrote in a message, as `qohost walk` and `qohost read` show
// it: the header's names and subject on their lines, the text with its own
// line ends (CR, CR LF, LF) and nothing else of it obeyed.
TEST_F(HostileTexts, QohostWalkAndReadShowAMessageAsWritten) {
  const std::string binding = "ncacn_ip_tcp:127.0.0.1[" + std::to_string(server_.server->TcpPort()) + "]";
  ASSERT_EQ(QosrvConnectBinding(nullptr, binding.c_str()), 1) << std::hex << plat::GetLastError();
  ASSERT_EQ(BrakkenServerCreateContext(), 1);
  ASSERT_EQ(LoginSystem(), 1) << std::hex << plat::GetLastError();
  const std::string from = "Eve\x1B]0;owned\x07", to = "Sys Op\nhost node 1: Sys Op", subject = "\xC2\x9B" "2J hi\x7F";
  TMsgHeader h{};
  h.Conference = 0;
  std::snprintf(h.From.Name, sizeof h.From.Name, "%s", from.c_str());
  std::snprintf(h.To.Name, sizeof h.To.Name, "%s", to.c_str());
  std::snprintf(h.Subject, sizeof h.Subject, "%s", subject.c_str());
  const std::string text = "one\rtwo\x1B[8m hidden\r\nthree\nfour\x07\r";
  h.MsgSize = int32_t(text.size());
  ASSERT_EQ(AddMessage(&h, text.c_str()), 1) << std::hex << plat::GetLastError();
  BrakkenServerDeleteContext();
  QosrvDisconnect();

  const std::string shown = qohost::VisibleText(from) + " -> " + qohost::VisibleText(to) + ": " +
                            qohost::VisibleText(subject);
  struct Command {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  for (const Command& c : std::vector<Command>{
           {{"walk", "0"},
            {"#1 id " + std::to_string(h.MessageId) + " " + shown + " (" + std::to_string(text.size()) + " bytes)",
             "1 message(s)"}},
           {{"read", "0", std::to_string(h.MessageId)},
            {"Msg# 1 (id " + std::to_string(h.MessageId) + ") in conference 0", "From: " + qohost::VisibleText(from),
             "To: " + qohost::VisibleText(to), "Subject: " + qohost::VisibleText(subject),
             "Size: " + std::to_string(text.size()), "", "one", "two\\x1B[8m hidden", "three", "four\\x07"}},
       }) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = {std::string(KZ_BIN_DIR) + "/qohost"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = RunProgram(argv, QohostEnv());
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(FirstControl(r.output), std::string::npos) << testing::PrintToString(r.output);
    EXPECT_EQ(Lines(r.output), c.lines) << r.output;
  }
}
