// No file that holds a password or mail is ever readable by anyone but its
// owner, from its first byte to its last, whatever the operator's umask: the
// run is made under umask 022 and an inotify watch over ROOT looks at every
// file as it is made, written, renamed into place and changed, and reads what
// it holds once written. The run: nodes with every kind of password, a
// password-protected session with Debian's ifcico (its echomail bundle and
// TICs arrive, one with a wrong password), kzmail TOSS (the bundle unpacked
// and its packets tossed), kztic TICS (the file forwarded to a downlink, the
// bad TIC set aside), kzsend (a stored netmail) and the queue editor's
// rewrite of it, kzmail SCAN (a bundle for the downlink) and kzrepair /ALL.
// Every file (and every member of its archives) is searched for the
// passwords and the mail's own texts; packets, bundles and stored messages
// count as mail by their names too.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/crclib.h"
#include "common/strlib.h"
#include "engine/fidomsg.h"
#include "tests/e2e/ifcicoinst.h"

namespace {

namespace fs = std::filesystem;
using hosttest::RunResult;
using namespace ifcicoinst;

const std::string& kWork = mailenv::WorkRoot();
constexpr const char* kDownlink = "2:280/100";

// Every password the run handles; what the uplink sends is in capitals as typed.
const std::vector<std::string> kSecrets = {kPassword,  "UPPKTPW",  "UPTICPW",  "UPAFIXPW", "UPFFIXPW", "WRONGTPW",
                                           "DNSESSPW", "DNPKTPW",  "DNTICPW",  "DNAFIXPW", "DNFFIXPW"};
// In the text of every message of the run.
constexpr const char* kMailMark = "MAILMARK";

// What a file's bytes hold: the passwords found, and kMailMark when mail.
std::set<std::string> Held(const std::string& path, std::string bytes) {
  if (bytes.rfind("PK\x03\x04", 0) == 0) bytes += hosttest::RunProgram({"/usr/bin/unzip", "-p", path}, {}, 30000).output;
  std::set<std::string> held;
  for (const std::string& s : kSecrets)
    if (bytes.find(s) != std::string::npos) held.insert(s);
  if (bytes.find(kMailMark) != std::string::npos) held.insert(kMailMark);
  return held;
}

// Mail by its name: packets, bundles, stored messages and their work files.
bool MailByName(const std::string& path) {
  static const std::regex mail(R"(.*\.(pkt|pks|msg|emp|bem|bnm|bad|\$\$\$|(mo|tu|we|th|fr|sa|su)[0-9a-z])$)",
                               std::regex::icase);
  return std::regex_match(fs::path(path).filename().string(), mail);
}

// Every regular file below a directory, watched with inotify while a run
// goes on: the widest access others had to it (its mode, less what a folder
// on the way keeps out) at its making, each write, its close, a rename into
// place and each change of its attributes, and what it held each time it
// was closed after writing or renamed into place.
class TModeWatch {
 public:
  struct TSeen {
    mode_t widest = 0;              // permission bits that reached it at any look
    std::set<std::string> held;     // passwords and kMailMark
  };

  explicit TModeWatch(std::string root) : root_(std::move(root)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no inotify watch: " << std::strerror(errno);
      return;
    }
    AddTree(root_);
    thread_ = std::thread([this] { Run(); });
  }
  ~TModeWatch() { Stop(); }

  // Takes the events left and ends the watch.
  void Stop() {
    if (!thread_.joinable()) return;
    const char x = 0;
    EXPECT_EQ(::write(wake_[1], &x, 1), 1);
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  std::map<std::string, TSeen> Files() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  bool Overflowed() const { return overflow_; }

 private:
  void AddTree(const std::string& dir) {
    const int wd = ::inotify_add_watch(fd_, dir.c_str(),
                                       IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR);
    if (wd < 0) return;  // gone meanwhile
    dirs_[wd] = dir;
    // What was made before the watch took hold.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.is_symlink(ec)) continue;
      if (e.is_directory(ec))
        AddTree(e.path().string());
      else
        Look(e.path().string(), true);
    }
  }
  // The read and write bits of group and others that reach the file at
  // PATH of mode MODE now: a folder on the way that they may not pass keeps
  // them out whatever the file's own mode.
  mode_t Reachable(const std::string& path, mode_t mode) const {
    mode_t bits = mode & 066;
    for (fs::path dir = fs::path(path).parent_path(); bits != 0 && dir.string().size() > root_.size();
         dir = dir.parent_path()) {
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0) break;
      if ((st.st_mode & 010) == 0) bits &= ~mode_t(060);
      if ((st.st_mode & 001) == 0) bits &= ~mode_t(006);
    }
    return bits;
  }
  void Look(const std::string& path, bool read) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::set<std::string> held;
    if (read) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        std::string bytes;
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, size_t(n));
        ::close(fd);
        held = Held(path, std::move(bytes));
      }
    }
    std::lock_guard lk(mu_);
    TSeen& s = seen_[path];
    s.widest |= (st.st_mode & 0700) | Reachable(path, st.st_mode);
    s.held.insert(held.begin(), held.end());
  }
  void Run() {
    alignas(inotify_event) char buf[64 * 1024];
    for (bool stopping = false;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (!stopping && ::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) stopping = true;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        if (stopping) return;
        continue;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += ssize_t(sizeof(inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) overflow_ = true;
        const auto dir = dirs_.find(e->wd);
        if (dir == dirs_.end() || e->len == 0) continue;
        const std::string path = dir->second + "/" + e->name;
        if (e->mask & IN_ISDIR) {
          if (e->mask & (IN_CREATE | IN_MOVED_TO)) AddTree(path);
          continue;
        }
        Look(path, (e->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0);
      }
    }
  }

  std::string root_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::map<int, std::string> dirs_;  // the watch thread's own after the start
  std::mutex mu_;
  std::map<std::string, TSeen> seen_;
  std::atomic<bool> overflow_{false};
  std::thread thread_;
};

class SecretFiles : public IfcicoInstallation {
 protected:
  std::string ExtraSeed() const override {
    return R"(,
  "file_groups": [{"number": 0, "name": "Files"}],
  "file_areas": [{"number": 0, "name": "Nodelists", "dir": "areas/nodelists", "group": 0}])";
  }
  void SetUp() override {
    (void)kWork;
    // The operator's usual umask: what must be private is made so by the
    // suite itself.
    umask_ = ::umask(022);
    IfcicoInstallation::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(inst_.Root() + "/../data/files/areas/nodelists");
    {
      TNBBase nb(inst_.Sys() + "/");
      ASSERT_TRUE(nb.IsOpen);
      TNodeBookRec r{};
      const int32_t ref = nb.FindNode(kIfcicoAddr, r);
      ASSERT_GT(ref, 0);
      r.PacketPwd = "UPPKTPW";
      r.TicPwd = "UPTICPW";
      r.AreafixSec.Password = "UPAFIXPW";
      r.FilefixSec.Password = "UPFFIXPW";
      ASSERT_EQ(nb.ChangeNode(ref, r), ref);
    }
    ASSERT_NO_FATAL_FAILURE(inst_.DbTools({
        {"nodes", "add", kDownlink, "sysop=Down Link", "session-pwd=DNSESSPW", "packet-pwd=DNPKTPW",
        "tic-pwd=DNTICPW", "areafix-pwd=DNAFIXPW", "filefix-pwd=DNFFIXPW"},
        {"echoes", "add", "FIDO_SYSOP", "conf=2", "dupes=15"},
        {"links", "add", kIfcicoAddr, "FIDO_SYSOP"},
        {"links", "add", kDownlink, "FIDO_SYSOP"},
        {"--file", "echoes", "add", "NODEDIFF", "area=0", "net=FIDONET"},
        {"--file", "links", "add", kIfcicoAddr, "NODEDIFF"},
        {"--file", "links", "add", kDownlink, "NODEDIFF"}}));
    watch_ = std::make_unique<TModeWatch>(inst_.Root());
  }
  void TearDown() override {
    if (online_) {
      online_->Kill();
      online_->Finish(5000);
    }
    watch_.reset();
    IfcicoInstallation::TearDown();
    ::umask(umask_);
  }

  // ifcico's mail for us: an echomail bundle with our packet password and two
  // TICs with their files, the second with a password the node book does not have.
  void UplinkMail() {
    const std::string pub = peer_->Dir() + "/pub/", out = peer_->Outbound() + ".002/";
    fs::create_directories(pub);
    fs::create_directories(out);
    RunResult mk = hosttest::RunProgram({std::string(KZ_BIN_DIR) + "/kzmail_helper_mkpkt", pub + "0000abcd.pkt",
                                         kIfcicoAddr, kOurAddr, "--password", "UPPKTPW", "--text",
                                         std::string("Words for the sysops only, ") + kMailMark, "echo:FIDO_SYSOP:2"},
                                        {}, 30000);
    ASSERT_EQ(mk.exitCode, 0) << mk.output;
    RunResult zip = hosttest::RunProgram({"/usr/bin/zip", "-q", "-j", pub + "0000abcd.mo0", pub + "0000abcd.pkt"}, {},
                                         30000);
    ASSERT_EQ(zip.exitCode, 0) << zip.output;
    std::string flo = pub + "0000abcd.mo0\n";
    for (const auto& [name, pw] : std::vector<std::pair<std::string, std::string>>{{"GOOD", "UPTICPW"}, {"BAD", "WRONGTPW"}}) {
      const std::string body = "Contents of " + name + "\r\n";
      kztest::WriteFile(pub + name + "FILE.ZIP", body);
      kztest::WriteFile(pub + name + ".TIC", "Area NODEDIFF\r\nOrigin 1:153/7715\r\nFrom 1:153/7715\r\nTo Ada Lovelace, " +
                                                 std::string(kOurAddr) + "\r\nFile " + name + "FILE.ZIP\r\nDesc " + name +
                                                 " file\r\nCrc " + LongToHex(~CrcOfStr(32, body)) + "\r\nSize " +
                                                 std::to_string(body.size()) + "\r\nPath 1:153/7715 1 x\r\nSeenby " +
                                                 "1:153/7715\r\nPw " + pw + "\r\n");
      flo += pub + name + "FILE.ZIP\n" + pub + name + ".TIC\n";
    }
    kztest::WriteFile(out + "011815b3.flo", flo);
  }

  // ifcico calls line 1 and the session ends; kzonline is stopped again.
  void Session() {
    const int port = StartModem(modem1_, "modem1");
    ASSERT_GT(port, 0);
    StartModem(modem2_, "modem2");
    std::map<std::string, std::string> env = inst_.Env();
    env["XDG_RUNTIME_DIR"] = RuntimeDir();
    online_ = std::make_unique<hosttest::Child>(kzonlineinst::OnlineArgv(inst_, {"--headless"}), env);
    ASSERT_TRUE(online_->Started());
    ASSERT_TRUE(online_->WaitFor("[1] ", 30000)) << online_->Output();
    ASSERT_TRUE(WaitOutput("Waiting for call", 0, 90000)) << online_->Output();
    EXPECT_EQ(IfcicoCalls(port, std::chrono::seconds(120)), 0) << peer_->Log() << kztest::ReadFile(inst_.Path("KZW1.LOG"));
    ASSERT_TRUE(WaitOutput("CONNECT", 0, 30000)) << online_->Output() << peer_->Log();
    const size_t connect = online_->Output().find("CONNECT");
    EXPECT_TRUE(WaitOutput("Waiting for call", connect, 60000)) << online_->Output();
    online_->Term();
    const RunResult r = online_->Finish(40000);
    online_.reset();
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(kztest::ReadFile(inst_.Path("KZW1.LOG")).find("Password-Protected Session"), std::string::npos);
  }
  bool WaitOutput(const std::string& text, size_t from, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (online_->Output().find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      online_->WaitFor("\x01never\x01", 200);
    }
    return true;
  }

  RunResult Program(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/env", "-C", inst_.Root(), std::string(KZ_BIN_DIR) + "/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> env = inst_.Env();
    for (const char* display : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env[display] = "";
    return hosttest::RunProgram(argv, env, 120000);
  }

  // The files below ROOT that hold a password (an archive's members count),
  // each with the passwords found and its mode; every one must be the owner's.
  std::map<std::string, std::pair<std::set<std::string>, mode_t>> FilesWithSecrets(const std::string& when) {
    std::map<std::string, std::pair<std::set<std::string>, mode_t>> found;
    for (const auto& e : fs::recursive_directory_iterator(inst_.Root())) {
      if (!e.is_regular_file(/*follows links*/) || e.is_symlink()) continue;
      const std::string path = e.path().string();
      std::string bytes = kztest::ReadFile(path);
      if (bytes.rfind("PK\x03\x04", 0) == 0) bytes += hosttest::RunProgram({"/usr/bin/unzip", "-p", path}, {}, 30000).output;
      std::set<std::string> held;
      for (const std::string& s : kSecrets)
        if (bytes.find(s) != std::string::npos) held.insert(s);
      if (held.empty()) continue;
      struct stat st {};
      EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
      found[path] = {held, st.st_mode & 0777};
      EXPECT_EQ(st.st_mode & 077, 0u) << when << ": " << path << " holds " << *held.begin()
                                      << " and is readable by others";
    }
    return found;
  }
  bool Holds(const std::map<std::string, std::pair<std::set<std::string>, mode_t>>& found, const std::string& dir,
             const std::string& secret) {
    for (const auto& [path, what] : found)
      if (path.rfind(inst_.Path(dir), 0) == 0 && what.first.count(secret)) return true;
    return false;
  }

  // Every file the watch saw that holds a password or mail, with what it
  // held; each must never have been seen readable by anyone but its owner.
  std::map<std::string, std::set<std::string>> EverReadableByOthers() {
    watch_->Stop();
    EXPECT_FALSE(watch_->Overflowed()) << "the watch lost events: it saw too little";
    std::map<std::string, std::set<std::string>> open;
    for (const auto& [path, seen] : watch_->Files()) {
      std::set<std::string> held = seen.held;
      if (MailByName(path)) held.insert("mail by its name");
      if (!held.empty() && (seen.widest & 077) != 0) open[path] = held;
    }
    return open;
  }

  mode_t umask_ = 022;
  std::unique_ptr<TModeWatch> watch_;
  std::unique_ptr<hosttest::Child> online_;
};

TEST_F(SecretFiles, NoFileThatHoldsAPasswordIsReadableByOthers) {
  UplinkMail();
  ASSERT_FALSE(HasFatalFailure());
  Session();
  ASSERT_FALSE(HasFatalFailure());
  // What arrived waits in the inbound: the bundle with our packet password,
  // the TICs with theirs.
  auto found = FilesWithSecrets("after the session");
  EXPECT_TRUE(Holds(found, "INBOUND", "UPPKTPW")) << peer_->Log();
  EXPECT_TRUE(Holds(found, "INBOUND", "UPTICPW"));
  EXPECT_TRUE(Holds(found, "SYSTEM/KZNODE", "DNAFIXPW"));

  RunResult r = Program("kzmail", {"TOSS", "/ND"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(inst_.Messages(2).size(), 2u) << r.output;
  r = Program("kztic", {"TICS"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  const std::string ticLog = kztest::ReadFile(inst_.Path("KZTIC.LOG"));
  EXPECT_NE(ticLog.find("! PASSWORD MISMATCH"), std::string::npos) << ticLog;
  {
    const std::string text = scratch_.path() + "/post.txt";
    kztest::WriteFile(text, "Hello to the downlink\n");
    RunResult post = hosttest::RunProgram({std::string(KZ_BIN_DIR) + "/qohost", "post", "2", text, "--from",
                                           "Ada Lovelace", "--to", "All", "--subject", "For the downlink"},
                                          inst_.Env(), 30000);
    ASSERT_EQ(post.exitCode, 0) << post.output;
  }
  {
    // A stored netmail written by kzsend, then readdressed by the queue
    // editor's rewrite.
    const std::string text = scratch_.path() + "/note.txt";
    kztest::WriteFile(text, std::string("A note for the downlink, ") + kMailMark + "\n");
    RunResult sent = Program("kzsend", {kDownlink, "/S", "A private note", "/M", text, "/F", "PH"});
    EXPECT_EQ(sent.exitCode, 0) << sent.output;
    const size_t at = sent.output.find("FIDO MSG CREATED, ");
    ASSERT_NE(at, std::string::npos) << sent.output;
    std::string msg = StrTrimBoth(sent.output.substr(at + 18, sent.output.find('\n', at) - at - 18));
    if (!msg.empty() && msg[0] != '/') msg = inst_.Root() + "/" + msg;
    TFidoMsgHeader h{};
    int64_t textSize = 0;
    ASSERT_TRUE(ReadMsgHeader(msg, h, textSize)) << msg;
    EXPECT_TRUE(UpdateMsgFile(msg, h, StrToAddr(kOurAddr), 4, StrToAddr("2:280/101")));
    EXPECT_NE(kztest::ReadFile(msg).find(kMailMark), std::string::npos);
  }
  r = Program("kzmail", {"SCAN"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  r = Program("kzrepair", {"/ALL"});
  EXPECT_EQ(r.exitCode, 0) << r.output;

  found = FilesWithSecrets("at the end");
  // The run went where the passwords go: the rejected TIC, the TIC forwarded
  // to the downlink, the downlink's bundle, the node book.
  EXPECT_TRUE(Holds(found, "BAD", "WRONGTPW")) << ticLog;
  EXPECT_TRUE(Holds(found, "OUTBOUND", "DNTICPW")) << ticLog;
  EXPECT_TRUE(Holds(found, "OUTBOUND", "DNPKTPW"));
  EXPECT_TRUE(Holds(found, "SYSTEM/KZNODE", "UPFFIXPW"));
  std::string all;
  for (const auto& [path, what] : found) all += path + "\n";
  SCOPED_TRACE(all);
  // No log holds one.
  for (const auto& [path, what] : found) EXPECT_EQ(path.find(".LOG"), std::string::npos) << path;

  // And none was readable by others at any moment of the run.
  const auto open = EverReadableByOthers();
  const auto seen = watch_->Files();
  for (const auto& [path, held] : open)
    ADD_FAILURE() << path << " holds " << *held.begin() << " and was readable by others (mode "
                  << std::oct << seen.at(path).widest << std::dec << " seen)";
  // The watch saw the run's mail where it went.
  size_t mail = 0;
  for (const auto& [path, s] : seen) mail += s.held.count(kMailMark);
  EXPECT_GE(mail, 3u) << "the watch saw too little of the run's mail";
}

}  // namespace
