// Finding the host server: the discovery request on UDP, the adverts that
// come back, the local endpoint, the preferred server and the choice; and the
// connect exports that use it.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "hostclient/qosrvint.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/names.h"
#include "platform/registry.h"
#include "platform/winmsg.h"

namespace qosrv {
namespace {

constexpr const char* kKey = "Software\\QDL\\Brakken";
constexpr const char* kLocalBinding = "ncalrpc:[Brakken]";
constexpr size_t kMaxServers = 32;
// Each wait for an answer is at most this long, whatever UpdWaitSecs says,
// and the whole collection at most twice the wait: a stream of unwanted
// datagrams cannot keep a program searching.
constexpr int kMaxWaitSecs = 60;

bool SameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// A text value of the key under a root; empty when missing, of another type or longer than max.
std::string ReadText(plat::HKEY root, const char* name, size_t max) {
  plat::HKEY key;
  if (plat::RegOpenKey(root, kKey, &key) != 0) return {};
  std::string v;
  uint32_t type = 0;
  uint32_t st = plat::RegGetValue(key, name, &type, &v);
  plat::RegCloseKey(key);
  if (st != 0 || type != plat::REG_SZ) return {};
  while (!v.empty() && v.back() == '\0') v.pop_back();
  return v.size() > max ? std::string() : v;
}

// UpdWaitSecs: text of at most 9 characters read as a decimal number.
int ReadWaitSecs() {
  plat::HKEY key;
  if (plat::RegOpenKey(plat::HKEY_CURRENT_USER, kKey, &key) != 0) return 2;
  std::string v;
  uint32_t type = 0;
  uint32_t st = plat::RegGetValue(key, "UpdWaitSecs", &type, &v);
  plat::RegCloseKey(key);
  while (!v.empty() && v.back() == '\0') v.pop_back();
  if (st != 0 || type != plat::REG_SZ || v.size() > 9) return 2;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
  }
  return std::min(n, kMaxWaitSecs);
}

struct Preferred {
  std::string name;
  std::string address;
};

// PreferredServer and PreferredServerAddress of the current user; of the
// local machine only when the user's name is empty.
Preferred ReadPreferred() {
  Preferred p;
  p.name = ReadText(plat::HKEY_CURRENT_USER, "PreferredServer", 15);
  p.address = ReadText(plat::HKEY_CURRENT_USER, "PreferredServerAddress", 255);
  if (p.name.empty()) {
    p.name = ReadText(plat::HKEY_LOCAL_MACHINE, "PreferredServer", 15);
    p.address = ReadText(plat::HKEY_LOCAL_MACHINE, "PreferredServerAddress", 255);
  }
  return p;
}

bool Terminated(const char* field, size_t n) { return std::memchr(field, 0, n) != nullptr; }

// An advert from outside: exactly 132 bytes, every field NUL-terminated, a
// binding of the two protocol sequences we speak.
bool AdvertAcceptable(const ServerAdvert& a) {
  if (!Terminated(a.Name, sizeof a.Name) || !Terminated(a.Description, sizeof a.Description) ||
      !Terminated(a.Binding, sizeof a.Binding) || a.Name[0] == 0)
    return false;
  auto sb = plat::rpc::StringBinding::Parse(a.Binding);
  return sb && (sb->protseq == "ncacn_ip_tcp" || sb->protseq == "ncalrpc");
}

// The dotted address of a wanted server: BrakkenServerIP, else the name itself
// when dotted, else the first IPv4 address of a host name lookup.
std::string TargetAddress(const std::string& wanted) {
  const char* env = std::getenv("BrakkenServerIP");
  if (env && *env && std::strlen(env) <= 49) return env;
  in_addr a{};
  if (inet_pton(AF_INET, wanted.c_str(), &a) == 1) return wanted;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(wanted.c_str(), nullptr, &hints, &res) != 0 || !res) return {};
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
  freeaddrinfo(res);
  return buf;
}

// Where an advert came from: its sender's address; every address of this
// machine is one place (a server here is checked for its Unix user instead).
std::string SenderKey(const in_addr& from) {
  if (plat::rpc::AddressOfThisMachine(AF_INET, &from)) return "this machine";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from, text, sizeof text);
  return text;
}

// The adverts kept, and for each the places its name was answered from (the
// first the advert's own): a name answered from more than one place is in
// dispute, and no program takes it without a pinned address.
struct Heard {
  std::vector<ServerAdvert> list;
  std::vector<std::vector<std::string>> from;
};

// A service's search that found no server waits for one until it is told
// to stop. On this system that is also SIGTERM, which a service manager
// sends: while the search waits it takes the signal over and hands it back
// to the program's own disposition when it ends, so the program stops as it
// would have (see TServiceStopWatch).
std::atomic<bool> g_termSeen{false};
std::atomic<bool> g_serviceRetry{true};

bool SearchStopped() { return g_termSeen.load(std::memory_order_relaxed); }

void OnTermWhileWaiting(int) { g_termSeen.store(true, std::memory_order_relaxed); }

// A SIGTERM that every thread blocks (a program that takes it with sigwait
// or a signalfd) stays pending: it is the same request.
bool TermPending() {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) == 1;
}

// SIGTERM taken over while a service waits for its server. Searches of
// several threads share one take-over: the first installs it, the last
// gives the program's disposition back. Another thread that changes
// SIGTERM's disposition meanwhile would be overruled at the end; the
// suite's programs set theirs before or after the search.
std::mutex g_watchLock;
int g_watchers = 0;
struct sigaction g_programsTerm {};
bool g_installed = false;

class TServiceStopWatch {
 public:
  TServiceStopWatch() {
    std::lock_guard<std::mutex> lock(g_watchLock);
    if (g_watchers++ > 0) return;
    if (sigaction(SIGTERM, nullptr, &g_programsTerm) != 0 || g_programsTerm.sa_handler == SIG_IGN) return;
    struct sigaction now {};
    now.sa_handler = OnTermWhileWaiting;
    sigemptyset(&now.sa_mask);
    g_installed = sigaction(SIGTERM, &now, nullptr) == 0;
  }
  ~TServiceStopWatch() {
    std::lock_guard<std::mutex> lock(g_watchLock);
    if (--g_watchers > 0 || !g_installed) return;
    g_installed = false;
    sigaction(SIGTERM, &g_programsTerm, nullptr);
    // The program's own disposition gets the signal it was sent: the
    // default ends the process, a handler of its own begins its stop.
    if (g_termSeen.exchange(false)) ::kill(getpid(), SIGTERM);
  }
  TServiceStopWatch(const TServiceStopWatch&) = delete;
  TServiceStopWatch& operator=(const TServiceStopWatch&) = delete;
  bool Stopped() const { return SearchStopped() || TermPending() || ServiceShutdownSignalled(); }
};

// Step 7: the request, then the adverts until the wait runs out. A request
// sent to one address takes answers from that address only, and the first
// for a wanted name ends the wait. A broadcast waits on for a wanted name:
// only then can two answers for it be seen to disagree. While nothing has
// been kept the request is sent again, after 250 ms and then at doubling
// gaps of at most a second: a datagram may be lost, or a busy server may
// have let it go unanswered, and one request per wait would then leave a
// program without its host although the host runs.
void Broadcast(const DiscoveryRequest& req, const std::string& wanted, const std::string& target, int waitSecs,
               Heard& heard) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(DiscoveryPort());
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  std::string targetKey;
  if (!target.empty() && inet_pton(AF_INET, target.c_str(), &to.sin_addr) == 1) {
    Debug("Direct Advertisement Request: %s\r\n", target.c_str());
    targetKey = SenderKey(to.sin_addr);
  }
  auto send = [&] {
    if (sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == ssize_t(sizeof req))
      return true;
    Debug("sendto(): Socket Error (%d)\n\r", errno);
    return false;
  };
  Debug("Broadcasting port %u \r\n", unsigned(DiscoveryPort()));
  if (!send()) {
    ::close(fd);
    return;
  }
  Debug("Waiting for server advertizing responses\r\n");
  const uint32_t start = plat::GetTickCount();
  const uint32_t total = uint32_t(waitSecs) * 2000;
  const uint32_t quietLimit = uint32_t(waitSecs) * 1000;
  uint32_t quietFrom = start;  // every datagram starts the wait anew
  uint32_t gap = 250;
  uint32_t nextSend = start + gap;
  for (;;) {
    if (SearchStopped()) break;
    const uint32_t now = plat::GetTickCount();
    const uint32_t spent = now - start;
    const uint32_t quiet = now - quietFrom;
    if (spent >= total) break;
    if (quiet >= quietLimit) {
      Debug("Waiting Finished\r\n");
      break;
    }
    const bool asking = heard.list.empty();
    if (asking && int32_t(now - nextSend) >= 0) {
      Debug("No answer yet: asking again\r\n");
      if (!send()) break;
      gap = std::min<uint32_t>(gap * 2, 1000);
      nextSend = now + gap;
      continue;
    }
    uint32_t ms = std::min(quietLimit - quiet, total - spent);
    if (asking) ms = std::min(ms, nextSend - now);
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, int(ms));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      Debug("poll(): Socket Error (%d)\n\r", errno);
      break;
    }
    if (r == 0) continue;  // the loop's head tells a resend from the end of the wait
    uint8_t buf[sizeof(ServerAdvert) + 1];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) continue;
    quietFrom = plat::GetTickCount();
    if (n != ssize_t(sizeof(ServerAdvert)) || from.sin_family != AF_INET) continue;  // only whole adverts count
    ServerAdvert a;
    std::memcpy(&a, buf, sizeof a);
    if (!AdvertAcceptable(a)) {
      Debug("response: malformed advert dropped\n\r");
      continue;
    }
    Debug("response: remote computer name: %s\n\r", a.Name);
    if (!wanted.empty() && !SameName(a.Name, wanted)) continue;
    const std::string key = SenderKey(from.sin_addr);
    if (!targetKey.empty() && key != targetKey) {
      Debug("response from %s, not the address asked: dropped\n\r", key.c_str());
      continue;
    }
    auto same = std::find_if(heard.list.begin(), heard.list.end(),
                             [&](const ServerAdvert& x) { return SameName(x.Name, a.Name); });
    if (same != heard.list.end()) {
      std::vector<std::string>& places = heard.from[size_t(same - heard.list.begin())];
      if (std::find(places.begin(), places.end(), key) == places.end()) places.push_back(key);
      continue;
    }
    heard.list.push_back(a);
    heard.from.push_back({key});
    if ((!wanted.empty() && !targetKey.empty()) || heard.list.size() >= kMaxServers) break;
  }
  ::close(fd);
}

void CopyText(char* dst, size_t n, const std::string& s) {
  std::memset(dst, 0, n);
  std::memcpy(dst, s.data(), std::min(s.size(), n - 1));
}

// Step 8: a server on this computer, through the local endpoint. 0 when one
// answered, else the status of the look (kRpcTimedOut: one is there but did
// not answer within the thread's call limit; kRpcAccessDenied: one is there,
// run by another user, and refused with a line).
uint32_t LocalCheck(void* owner, std::vector<ServerAdvert>& list) {
  Debug("Checking for Local Server\r\n");
  plat::rpc::ClientOptions opts;
  opts.interface = qoproc::kInterface;
  opts.connectTimeoutMs = 2000;
  opts.acceptLocalPeer = LocalServerUserAccepted;
  std::unique_ptr<plat::rpc::Binding> b;
  if (uint32_t st = plat::rpc::Binding::Create(kLocalBinding, opts, b); st != 0) return st;
  if (uint32_t st = b->Ping(); st != 0) {
    if (st == plat::rpc::kRpcAccessDenied)
      ShowRefusal(owner, LocalServerRefusal(plat::ComputerName(), b->PeerUid()).c_str());
    return st;
  }
  TMakebrak mk{};
  qoproc::ArgRef a;
  a.out = &mk;
  qoproc::Transport t = [&b](uint16_t op, std::span<const uint8_t> req, plat::rpc::Reply& reply) {
    CountCall(op);
    return b->Call(op, req, reply);
  };
  qoproc::ArgRef args[1] = {a};
  uint32_t st = qoproc::ClientCall(*qoproc::FindProc(13), t, nullptr, args);
  if (st == plat::rpc::kRpcTimedOut) return st;
  ServerAdvert adv{};
  CopyText(adv.Name, sizeof adv.Name, plat::ComputerName());
  if (st == 0) {
    mk.SystemName[sizeof mk.SystemName - 1] = 0;
    CopyText(adv.Description, sizeof adv.Description, mk.SystemName);
  }
  CopyText(adv.Binding, sizeof adv.Binding, kLocalBinding);
  list.assign(1, adv);
  return 0;
}

std::atomic<TQosrvChooserHook> g_chooser{nullptr};

void Console(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// A line for the log of a program that waits for its server unseen: standard
// error, which a service manager keeps (the journal). Shown whatever the
// error mode, which a service has set to 0.
void Said(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", plat::ProgramName().c_str(), text.c_str());
  std::fflush(stderr);
}

// The calm second between two passes of a service's search, cut short when
// the program is told to stop; false then.
bool PauseUnlessStopped(const TServiceStopWatch& watch) {
  for (int i = 0; i < 10; ++i) {
    if (watch.Stopped()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return !watch.Stopped();
}

}  // namespace

uint16_t DiscoveryPort() {
  const char* e = std::getenv("KZ_DISCOVERY_PORT");
  if (e && *e) {
    char* end = nullptr;
    long v = std::strtol(e, &end, 10);
    if (end && *end == 0 && v > 0 && v < 65536) return uint16_t(v);
  }
  return 4012;
}

std::string ServiceShutdownEventName() {
  std::string path = plat::ProgramPath();
  std::replace(path.begin(), path.end(), '/', '_');
  return path + ".ServiceShutdown";
}

bool ServiceShutdownSignalled() {
  std::string dir = plat::RuntimeDirPathFor(std::getenv("XDG_RUNTIME_DIR"), geteuid());
  struct stat st;
  return ::stat((dir + ServiceShutdownEventName()).c_str(), &st) == 0;
}

bool LocateServer(void* owner, const std::string& wanted, LocatedServer& out) {
  int32_t service = 0, interactive = 0;
  GetProcessLogonKind(nullptr, &service, &interactive);
  if (service) SetBrakkenErrorMode(0);
  const std::string me = plat::ComputerName();
  // A service asks again until a server answers, unless the program waits
  // for its server in its own way (QosrvSetServiceRetry).
  const bool retry = service && g_serviceRetry.load();
  // Set once the first pass found nothing: the wait is in progress.
  std::optional<TServiceStopWatch> stopWatch;
  uint32_t waitingFrom = 0;
  auto found = [&] {
    if (stopWatch)
      Said("a Brakken! server answered after " + std::to_string((plat::GetTickCount() - waitingFrom) / 1000) +
           " s of waiting");
  };

  for (;;) {
    if (stopWatch && stopWatch->Stopped()) {
      Said("no Brakken! server answered; the search ends: the program was told to stop");
      ShowError(owner, "There are no Brakken! servers available.");
      plat::SetLastError(qoproc::kContextNotInitialized);
      return false;
    }
    DiscoveryRequest req{};
    CopyText(req.ComputerName, sizeof req.ComputerName, me);
    req.ProcessId = uint32_t(getpid());
    Heard heard;
    std::vector<ServerAdvert>& list = heard.list;
    std::string preferred, preferredAddress;
    // The operator's pin: a program never takes another server silently.
    const Preferred pinned = ReadPreferred();

    int wait = ReadWaitSecs();
    Debug("Start Remote Server Broadcast\r\n");
    Debug("UPD wait time %d (secs)\n\r", wait);
    std::string target;
    if (!wanted.empty()) {
      Debug("Direct Contact Server defined: %s \r\n", wanted.c_str());
      target = TargetAddress(wanted);
      if (target.empty()) Debug("Warning: Direct Contact Server %s IP not defined\r\n", wanted.c_str());
    }
    if (wait > 0) Broadcast(req, wanted, target, wait, heard);

    if (list.empty()) {
      bool localWanted = wanted.empty() ? (pinned.name.empty() || SameName(pinned.name, me)) : SameName(wanted, me);
      if (localWanted) {
        const uint32_t st = LocalCheck(owner, list);
        if (st == 0) {
          preferred = me;
        } else if (st == plat::rpc::kRpcAccessDenied) {
          plat::SetLastError(st);
          return false;
        } else if (st == plat::rpc::kRpcTimedOut) {
          // There is a server on this computer, and it does not answer.
          ShowError(owner, "The Brakken! server on this computer does not answer.");
          plat::SetLastError(st);
          return false;
        }
      }
    }

    if (list.empty()) {
      if (!retry || (stopWatch && stopWatch->Stopped()) || (!stopWatch && ServiceShutdownSignalled())) {
        if (stopWatch) Said("no Brakken! server answered; the search ends: the program was told to stop");
        ShowError(owner, "There are no Brakken! servers available.");
        plat::SetLastError(qoproc::kContextNotInitialized);
        return false;
      }
      if (!stopWatch) {
        stopWatch.emplace();
        waitingFrom = plat::GetTickCount();
        Said("no Brakken! server answers: waiting for one, asking again every second, until one answers or "
             "this program is told to stop (SIGTERM)");
      }
      PauseUnlessStopped(*stopWatch);  // told to stop: the head of the loop ends the search
      continue;
    }

    if (preferred.empty()) {
      preferred = pinned.name;
      preferredAddress = pinned.address;
      if (!preferred.empty()) Debug("PreferredServer Defined: %s\n\r", preferred.c_str());
      if (!preferredAddress.empty()) Debug("PreferredServerAddress Defined: %s\n\r", preferredAddress.c_str());
    }
    if (!wanted.empty())
      preferred = wanted;
    else if (list.size() == 1 && preferred.empty())
      preferred = list[0].Name;

    // An interactive GUI program lets the operator choose.
    TQosrvChooserHook chooser = g_chooser.load();
    if (chooser && !service && (list.size() > 1 || !SameName(list[0].Name, preferred))) {
      int32_t i = chooser(owner, list.data(), int32_t(list.size()), preferred.c_str(), ErrorMode());
      if (i < 0 || size_t(i) >= list.size()) {
        plat::SetLastError(qoproc::kContextNotInitialized);
        return false;
      }
      preferred = list[size_t(i)].Name;  // the choice is taken below like a preferred one
      if (!SameName(pinned.name, preferred)) preferredAddress.clear();
    }
    // Otherwise the preferred server or nothing.
    if (preferred.empty()) {
      Console("No preferred server has been set.\n");
      plat::SetLastError(qoproc::kContextNotInitialized);
      return false;
    }
    const ServerAdvert* chosen = nullptr;
    size_t chosenAt = 0;
    for (size_t i = list.size(); i-- > 0;) {
      if (SameName(list[i].Name, preferred)) {
        chosen = &list[i];
        chosenAt = i;
        break;
      }
    }
    if (!chosen) {
      if (retry && !(stopWatch ? stopWatch->Stopped() : ServiceShutdownSignalled())) {
        if (!stopWatch) {
          stopWatch.emplace();
          waitingFrom = plat::GetTickCount();
          Said("the preferred Brakken! server " + preferred +
               " does not answer: waiting for it, asking again every second, until it answers or this program is "
               "told to stop (SIGTERM)");
        }
        PauseUnlessStopped(*stopWatch);
        continue;
      }
      char msg[64];
      std::snprintf(msg, sizeof msg, "Preferred server %s not found.\n", preferred.c_str());
      Console(msg);
      plat::SetLastError(qoproc::kContextNotInitialized);
      return false;
    }

    // Answers for the name from more than one place: which is the host
    // cannot be told, and the wrong one would receive the logins. Only an
    // address the operator pinned for the server settles it.
    const std::vector<std::string> places = chosenAt < heard.from.size() ? heard.from[chosenAt]
                                                                         : std::vector<std::string>{};
    if (places.size() > 1 && !(SameName(pinned.name, chosen->Name) && !preferredAddress.empty())) {
      std::string where;
      for (const std::string& p : places) where += (where.empty() ? "" : ", ") + p;
      char msg[512];
      std::snprintf(msg, sizeof msg,
                    "Brakken! server %s answered from more than one address (%s): none is taken. Pin the host's "
                    "address: BrakkenServerIP (with BrakkenServer) or PreferredServerAddress.",
                    chosen->Name, where.c_str());
      ShowRefusal(owner, msg);
      plat::SetLastError(qoproc::kContextNotInitialized);
      return false;
    }
    out.advert = *chosen;
    out.binding = chosen->Binding;
    if (SameName(chosen->Name, me)) {
      out.binding = kLocalBinding;
    } else if (SameName(chosen->Name, preferred) && !preferredAddress.empty()) {
      if (auto sb = plat::rpc::StringBinding::Parse(out.binding)) {
        plat::rpc::StringBinding nb;
        nb.protseq = sb->protseq;
        nb.address = preferredAddress;
        nb.endpoint = sb->endpoint;
        out.binding = nb.Compose();
        Debug("Remote RPC Networking Binding: %s\r\n", out.binding.c_str());
      }
    }
    found();
    return true;
  }
}

}  // namespace qosrv

using namespace qosrv;

extern "C" {

void QosrvSetChooserHook(TQosrvChooserHook hook) { g_chooser.store(hook); }

int32_t QosrvSetServiceRetry(int32_t retry) { return g_serviceRetry.exchange(retry != 0) ? 1 : 0; }

int32_t BrakkenServerDialog(void* owner, char* buffer, uint32_t size) {
  if (!buffer) {
    plat::SetLastError(qoproc::kErrorInvalidParameter);
    return 0;
  }
  std::string wanted(buffer, strnlen(buffer, size));
  LocatedServer s;
  if (!LocateServer(owner, wanted, s)) return 0;
  size_t len = std::strlen(s.advert.Name);
  if (size < len + 1) {
    plat::SetLastError(122);
    return 0;
  }
  std::memcpy(buffer, s.advert.Name, len + 1);
  return 1;
}

int32_t BrakkenServerConnectSpecific(void* owner, const char* serverName) {
  Unbind();  // a failed search leaves the process disconnected
  LocatedServer s;
  if (!LocateServer(owner, serverName ? serverName : "", s)) return 0;
  return ConnectNamed(owner, s.binding, s.advert.Name);
}

int32_t BrakkenServerConnect(void* owner) {
  const char* env = std::getenv("BrakkenServer");
  std::string name = env && std::strlen(env) <= 15 ? env : "";
  return BrakkenServerConnectSpecific(owner, name.c_str());
}

int32_t GetConnectedServer(char* buffer, uint32_t size) {
  std::string name = ConnectedServer();
  if (!buffer || size < name.size() + 1) {
    plat::SetLastError(122);
    return 0;
  }
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return 1;
}

}  // extern "C"
