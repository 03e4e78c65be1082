// Test helper: Debian's ifcico as the session peer. The test gives a
// temporary directory; the helper writes ifcico's configuration and a
// two-node nodelist there (indexed with ifindex), and starts ifcico under
// socat so that only our side is on a pseudo-terminal:
//   - answering on its standard input and output: socat PTY,link=P EXEC:ifcico
//   - calling us over TCP: socat PTY,link=P TCP-LISTEN:PORT, then ifcico -a.
// ifcico and ifindex live in /usr/lib/ifmail/ (not on PATH).
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ifcicotest {

inline constexpr const char* kIfcico = "/usr/lib/ifmail/ifcico";
inline constexpr const char* kIfindex = "/usr/lib/ifmail/ifindex";
inline constexpr const char* kSocat = "/usr/bin/socat";

inline bool PeerInstalled() {
  return ::access(kIfcico, X_OK) == 0 && ::access(kIfindex, X_OK) == 0 && ::access(kSocat, X_OK) == 0;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Starts a program with its standard error (and output, when given) in files.
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& errFile, const std::string& outFile = "") {
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!outFile.empty()) posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, a[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Waits for a child; its exit status, or -1 when it had to be ended: SIGTERM,
// sent again every 250 ms (socat at times takes no notice of one that lands
// while it is busy), and SIGKILL when it still runs after 5 seconds.
inline int WaitChild(pid_t& pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return -1;
  int status = 0;
  // 1 reaped (Status holds its end), -1 gone without a status, 0 still running.
  auto reaped = [&](std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return 1;
      if (r < 0 && errno != EINTR) return -1;
      if (std::chrono::steady_clock::now() >= end) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  const int first = reaped(limit);
  if (first != 0) {
    pid = 0;
    if (first < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  int ended = 0;
  for (int i = 0; i < 20 && ended == 0; ++i) {
    ::kill(pid, SIGTERM);
    ended = reaped(std::chrono::milliseconds(250));
  }
  if (ended == 0) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid = 0;
  return -1;
}

// The file of Dir (searched below it) whose name is Name in any case; "" when none.
inline std::string FindNoCase(const std::string& dir, const std::string& name) {
  auto upper = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (upper(it->path().filename().string()) == upper(name)) return it->path().string();
  return std::string();
}

// The loopback TCP port on which process Pid listens (its own socket, found
// by inode in /proc), or 0 while it listens on none. A peer is started on
// port 0 and its port read back here: a port found free and closed before
// the peer binds it may meanwhile be another test's.
inline int ListeningPort(pid_t pid) {
  std::vector<std::string> inodes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    const std::string target = std::filesystem::read_symlink(e.path(), lec).string();
    if (!lec && target.rfind("socket:[", 0) == 0 && target.back() == ']')
      inodes.push_back(target.substr(8, target.size() - 9));
  }
  if (inodes.empty()) return 0;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const size_t colon = local.rfind(':');
    if (state != "0A" || colon == std::string::npos) continue;
    for (const auto& i : inodes)
      if (i == inode) return static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16));
  }
  return 0;
}

// Waits (bounded for a loaded machine, where a peer may take seconds to
// start) until process Pid listens on a loopback port; the port, or 0.
inline int WaitListeningPort(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const int port = ListeningPort(pid); port > 0) return port;
    siginfo_t si{};  // a peer that ended stays to be reaped by its owner
    if (pid <= 0 || (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid) ||
        std::chrono::steady_clock::now() >= end)
      return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// socat holding a pty at Link for our side that, once our side has opened
// it, connects to a loopback port (a relay in front of an answering ifcico,
// say), its errors in ErrFile. socat's pid, or -1.
inline pid_t PtyToPort(const std::string& link, int port, const std::string& errFile) {
  ::unlink(link.c_str());  // another run's link would name a pty that is gone
  return Spawn({kSocat, "PTY,raw,echo=0,wait-slave,link=" + link, "TCP:127.0.0.1:" + std::to_string(port)}, errFile);
}

// Waits (bounded for a loaded machine, where socat may take seconds to
// start) until Path exists.
inline bool WaitPath(const std::string& path) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::access(path.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return ::access(path.c_str(), F_OK) == 0;
}

struct IfcicoSettings {
  std::string Address = "1:153/7715";
  std::string OurAddress = "2:280/5555";
  std::string PasswordForUs;     // empty: none
  std::string Options = "NoTcp NoHydra NoJanus";
  std::string Name = "Far]Side}BBS";
};

class IfcicoPeer {
 public:
  explicit IfcicoPeer(std::string dir) : dir_(std::move(dir)) {
    for (const char* d : {"/in", "/out", "/nl", "/pub"}) std::filesystem::create_directories(dir_ + d);
  }
  ~IfcicoPeer() { Stop(); }
  IfcicoPeer(const IfcicoPeer&) = delete;
  IfcicoPeer& operator=(const IfcicoPeer&) = delete;

  // Writes the configuration and the nodelist, and indexes it. False with Why.
  bool Configure(const IfcicoSettings& s, std::string& why) {
    settings_ = s;
    std::ofstream c(Config());
    c << "logfile " << dir_ << "/iflog\n"
      << "debugfile " << dir_ << "/ifdebug\n"
      << "verbose 0\n"
      << "address " << s.Address << "\n";
    if (!s.PasswordForUs.empty()) c << "password " << s.OurAddress << " " << s.PasswordForUs << "\n";
    c << "inbound " << dir_ << "/in\n"
      << "listinbound " << dir_ << "/in\n"
      << "protinbound " << dir_ << "/in\n"
      << "outbound " << dir_ << "/out\n"
      << "public " << dir_ << "/pub\n"
      << "nodelist " << dir_ << "/nl/nodelist\n"
      << "database " << dir_ << "/ifdbm\n"
      << "sequencer " << dir_ << "/seq\n";
    if (!s.Options.empty()) c << "options " << s.Options << "\n";
    c << "Name " << s.Name << "\n"
      << "Location Arlington\n"
      << "SysOp Grace Hopper\n"
      << "Phone 1-555-0199\n"
      << "Speed 33600\n"
      << "Flags CM,XA\n";
    c.close();
    std::ofstream nl(dir_ + "/nl/nodelist", std::ios::binary);
    nl << ";A two-node test list\r\n"
       << "Zone,1,Zone_One,Arlington,Grace_Hopper,1-555-0199,33600,CM,XA\r\n"
       << "Host,153,Net_153,Arlington,Grace_Hopper,1-555-0199,33600,CM,XA\r\n"
       << ",7715,Far_Side,Arlington,Grace_Hopper,1-555-0199,33600,CM,XA\r\n"
       << "Zone,2,Zone_Two,Tarnhaven,Ada_Lovelace,1-555-0100,33600,CM,XA\r\n"
       << "Host,280,Net_280,Tarnhaven,Ada_Lovelace,1-555-0100,33600,CM,XA\r\n"
       << ",5555,Tarnhaven,Tarnhaven,Ada_Lovelace,1-555-0100,33600,CM,XA\r\n";
    nl.close();
    pid_t p = Spawn({kIfindex, "-I", Config()}, dir_ + "/ifindex.err");
    const int rc = WaitChild(p, std::chrono::seconds(30));
    if (rc != 0) {
      why = "ifindex ended with " + std::to_string(rc) + ": " + ReadAll(dir_ + "/ifindex.err");
      return false;
    }
    return true;
  }

  // ifcico answers on its standard input and output, joined to a pty at Link().
  // With wait-slave socat starts ifcico once our side has opened the pty, and
  // passes our side's closing of it (the hang-up) on to ifcico at once, as a
  // modem's carrier loss would; without it ifcico only learns of it from its
  // own timers.
  bool StartAnswering(const std::vector<std::string>& extraArgs, std::string& why) {
    std::string exec = std::string("EXEC:") + kIfcico + " -I " + Config();
    for (const auto& a : extraArgs) exec += " " + a;
    DropLink();
    socat_ = Spawn({kSocat, "pty,raw,echo=0,wait-slave,link=" + Link(), exec}, dir_ + "/socat.err");
    return WaitLink(why);
  }

  // ifcico answers on its standard input and output behind socat listening
  // on a loopback port (Port()): a modem that dials that port reaches it.
  bool StartAnsweringOnTcp(const std::vector<std::string>& extraArgs, std::string& why) {
    std::string exec = std::string("EXEC:") + kIfcico + " -I " + Config();
    for (const auto& a : extraArgs) exec += " " + a;
    socat_ = Spawn({kSocat, "TCP-LISTEN:0,bind=127.0.0.1,reuseaddr", exec}, dir_ + "/socat.err");
    return WaitListening(why);
  }
  int Port() const { return port_; }
  // Waits (bounded for a loaded machine) until socat listens, and takes its
  // port (Port()): the connection is then the next caller's to take.
  bool WaitListening(std::string& why) {
    port_ = WaitListeningPort(socat_);
    if (port_ > 0) return true;
    why = "socat did not listen: " + ReadAll(dir_ + "/socat.err");
    return false;
  }
  // socat's process (ifcico answering runs as its child).
  pid_t SocatPid() const { return socat_; }

  // socat listens on a loopback port with a pty at Link() (wait-slave as
  // above: it listens once our side has opened the pty); CallUs then starts
  // ifcico calling our address there.
  bool StartListening(std::string& why) {
    port_ = 0;
    DropLink();
    socat_ = Spawn({kSocat, "PTY,raw,echo=0,wait-slave,link=" + Link(), "TCP-LISTEN:0,bind=127.0.0.1,reuseaddr"},
                   dir_ + "/socat.err");
    return WaitLink(why);
  }
  bool CallUs(std::string& why) {
    if (!WaitListening(why)) return false;
    return CallPort(port_, why);
  }
  // Starts ifcico calling OurAddress at a loopback port another listens on
  // (another ifcico answering behind socat, say).
  bool CallPort(int port, std::string& why) {
    ifcico_ = Spawn({kIfcico, "-I", Config(), "-a", "127.0.0.1:" + std::to_string(port), NodeDomain(settings_.OurAddress)},
                    dir_ + "/ifcico.err");
    if (ifcico_ <= 0) why = "ifcico did not start";
    return ifcico_ > 0;
  }
  // ifcico's exit status (the calling one), or -1 when it had to be ended.
  int WaitIfcico(std::chrono::milliseconds limit) { return WaitChild(ifcico_, limit); }
  // Kills the calling ifcico (SIGKILL) as it stands, the process that holds
  // its session first, and reaps it.
  void KillIfcico() {
    if (ifcico_ <= 0) return;
    for (pid_t child : ChildrenOf(ifcico_)) ::kill(child, SIGKILL);
    ::kill(ifcico_, SIGKILL);
    int st = 0;
    while (::waitpid(ifcico_, &st, 0) < 0 && errno == EINTR) {
    }
    ifcico_ = 0;
    // Its busy marks name a process that is gone, but a pid taken again
    // meanwhile (a loaded machine) would keep the node locked.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->path().extension() == ".bsy") std::filesystem::remove(it->path(), ec);
  }
  // Kills (SIGKILL) socat, which carries ifcico's connection, as a modem
  // that dies would: ifcico sees its line drop and ends by itself (within
  // Limit, else it is ended); its exit status.
  int KillLine(std::chrono::milliseconds limit) {
    if (socat_ > 0) {
      ::kill(socat_, SIGKILL);
      int st = 0;
      while (::waitpid(socat_, &st, 0) < 0 && errno == EINTR) {
      }
      socat_ = 0;
      DropLink();
    }
    return WaitChild(ifcico_, limit);
  }
  int WaitSocat(std::chrono::milliseconds limit) { return WaitChild(socat_, limit); }

  // Waits Grace for ifcico and socat to end by themselves, then ends them.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000)) {
    WaitChild(ifcico_, grace);
    WaitChild(socat_, grace);
  }

  std::string Log() const { return ReadAll(dir_ + "/iflog") + ReadAll(dir_ + "/ifdebug") + ReadAll(dir_ + "/socat.err"); }
  std::string Dir() const { return dir_; }
  std::string Config() const { return dir_ + "/config"; }
  std::string Link() const { return dir_ + "/tty"; }
  std::string Inbound() const { return dir_ + "/in"; }
  std::string Outbound() const { return dir_ + "/out"; }
  std::string Public() const { return dir_ + "/pub"; }
  // The processes whose parent is Pid (from /proc).
  static std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      std::ifstream stat(e.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 1));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == pid) out.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
    }
    return out;
  }
  // ifcico's name of an address: "f5555.n280.z2".
  static std::string NodeDomain(const std::string& address) {
    unsigned z = 0, n = 0, f = 0;
    std::sscanf(address.c_str(), "%u:%u/%u", &z, &n, &f);
    return "f" + std::to_string(f) + ".n" + std::to_string(n) + ".z" + std::to_string(z);
  }

 private:
  // A socat that was killed leaves its link behind, naming a pty that is
  // gone or, on a busy machine, already another test's: the next start
  // must wait for its own socat's link, never open that one.
  void DropLink() { ::unlink(Link().c_str()); }
  bool WaitLink(std::string& why) {
    // Bounded for a loaded machine, where socat may take seconds to start.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::access(Link().c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::access(Link().c_str(), F_OK) == 0) return true;
    why = "socat made no pty: " + ReadAll(dir_ + "/socat.err");
    return false;
  }
  std::string dir_;
  IfcicoSettings settings_;
  pid_t socat_ = 0, ifcico_ = 0;
  int port_ = 0;
};

}  // namespace ifcicotest
