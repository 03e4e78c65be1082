#include "hostserver/hostserver.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <sqlite3.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "hostclient/qopassword.h"
#include "hostserver/session.h"
#include "hostserver/visibletext.h"
#include "platform/clock.h"
#include "platform/names.h"
#include "platform/random.h"

namespace qohost {

using plat::rpc::CallInfo;
using plat::rpc::ContextHandle;
using qoproc::HandlerResult;
using qoproc::ServerCall;

namespace {

// Host statuses.
constexpr uint32_t kInvalidNode = 0x20000003;
constexpr uint32_t kUserNotFound = 0x20000004;
constexpr uint32_t kIncorrectPassword = 0x20000005;
constexpr uint32_t kNotLoggedIn = 0x20000006;
constexpr uint32_t kAlreadyLoggedIn = 0x2000000F;
constexpr uint32_t kUserAlreadyLoggedIn = 0x20000017;
constexpr uint32_t kRecordNotFound = 0x20000014;
constexpr uint32_t kAccessDenied = 0x20000015;
constexpr uint32_t kNodeInUse = 0x20000016;
constexpr uint32_t kInvalidConnectionId = 0x20000018;
constexpr uint32_t kAccountLockedOut = 0x2000001F;
constexpr uint32_t kNoNodesAvailable = 0x20000024;
constexpr uint32_t kInsufficientBuffer = 122;
constexpr uint32_t kCallNotImplemented = 120;

// The node flag of a line that a front-end mailer answers and hands to the host.
constexpr int32_t kFrontEndNode = 0x20;

// Of the procedures that take a context, these need no login.
bool AllowedWithoutLogin(uint16_t op) {
  return op == 5 || op == 7 || op == 8 || op == 10 || op == 11 || (op >= 15 && op <= 22) || op == 45;
}

// 31 random bits, never 0; 0 (Why set) when the system gave no random bytes.
uint32_t Random31(std::string& why) {
  for (;;) {
    uint32_t v = 0;
    if (!plat::RandomBytes(&v, sizeof v, why)) return 0;
    v &= 0x7FFFFFFF;
    if (v) return v;
  }
}

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A login challenge; empty (Why set) when the system gave no random bytes.
std::string RandomChallenge(std::string& why) { return Upper(plat::RandomHex(16, why)); }

// Constant-time comparison of two response texts.
bool SameResponse(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

// Who called, for the log: the uid on the local endpoint; the address on
// TCP, with the uid when the call comes over this machine's loopback. (What
// is counted against a caller is its source, ci.source.key.)
std::string PeerText(const CallInfo& ci) {
  if (ci.local) return "local uid " + std::to_string(ci.source.uid);
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{ci.source.ipv4};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return ci.source.uid >= 0 ? std::string(buf) + " uid " + std::to_string(ci.source.uid) : std::string(buf);
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// "0.5 s", "2 s".
std::string Seconds(int64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, ms % 1000 == 0 ? "%.0f s" : "%.1f s", double(ms) / 1000.0);
  return buf;
}

// The login ceiling: the first wait of a source elsewhere after its failure,
// the longest an attempt is held waiting for its source's turn, and the
// quiet time after which an account's failures are forgotten.
constexpr int64_t kFirstDelayMs = 500;
constexpr int64_t kHoldMs = 2000;
constexpr int64_t kQuietMs = 86400 * 1000LL;

}  // namespace

void Log(const std::string& text) {
  std::tm t = plat::LocalNow();
  // Lines name users, paths and what clients gave: shown, never obeyed.
  std::fprintf(stderr, "%02d:%02d:%02d qoserver: %s\n", t.tm_hour, t.tm_min, t.tm_sec, VisibleText(text).c_str());
  std::fflush(stderr);
}

void KeepFreedMemory() {
  // Each request thread has its own heap; without these, glibc trims that
  // heap after every message and grows it again for the next (a system call
  // each way), and texts above the mmap threshold are mapped and unmapped.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  // SQLite's count of its memory (nothing here reads it) takes a global lock
  // around every allocation of every connection. It can only be turned off
  // before SQLite starts; later the call is refused and changes nothing.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

HostServer::HostServer(Options options) : opt_(std::move(options)) {
  name_ = opt_.name.empty() ? plat::ComputerName() : opt_.name;
}

HostServer::~HostServer() { Stop(); }

size_t HostServer::ContextCount() {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

size_t HostServer::GroupsOpened() const { return rpc_ ? rpc_->GroupsOpened() : 0; }

int32_t HostServer::NodeHolder(int32_t node) {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(node);
  return it == nodes_.end() ? 0 : int32_t(it->second);
}

std::shared_ptr<HostServer::Session> HostServer::Find(const CallInfo& ci, const ContextHandle& h) {
  return std::static_pointer_cast<Session>(rpc_->Contexts().Find(ci.assocGroup, h));
}

bool HostServer::Trust(const CallInfo& ci, int login, int32_t userId) {
  if (!ci.earnTrust || (ci.trusted && ci.trusted())) return true;
  const uint64_t owner = login == 2 ? uint64_t(uint32_t(userId)) + 1 : 0;
  if (ci.earnTrust(owner)) return true;
  const std::string who = "user " + std::to_string(userId);
  refusals_.Say("connections " + who, who,
                "a call of user " + std::to_string(userId) + " refused (" + PeerText(ci) + "): the user holds " +
                    std::to_string(opt_.maxUserConnections) + " connections already");
  return false;
}

void HostServer::Release(Session& s) {
  if (s.closed) return;
  s.closed = true;
  if (s.login == 2) --usersOnline_;
  data_.ContextClosed(s.connectionId);  // its remote file handles close with it
  if (s.node > 0) {
    auto it = nodes_.find(s.node);
    if (it != nodes_.end() && it->second == s.connectionId) nodes_.erase(it);
    s.node = 0;
  }
  sessions_.erase(s.connectionId);
  byHandle_.erase(s.handleNumber);
  Uncount(s);
  SetGuid(s, {});
}

void HostServer::SetLogin(Session& s, int login) {
  if (!s.closed && (s.login == 2) != (login == 2)) usersOnline_ += login == 2 ? 1 : -1;
  if (login != 0) {
    Uncount(s);
  } else if (!s.counted && !s.closed) {
    // Logged out: anonymous again, counted as when it was made (beyond the
    // cap if need be: a logout is never refused).
    ++anonymousByConnection_[s.createdOn];
    ++anonymousBySource_[s.source];
    s.counted = true;
  }
  // A node kept over a logout is on probation from now on.
  if (login == 0 && s.login != 0) s.nodeSince = plat::GetTickCount();
  s.login = login;
}

void HostServer::Uncount(Session& s) {
  if (!s.counted) return;
  s.counted = false;
  auto c = anonymousByConnection_.find(s.createdOn);
  if (c != anonymousByConnection_.end() && --c->second == 0) anonymousByConnection_.erase(c);
  auto f = anonymousBySource_.find(s.source);
  if (f != anonymousBySource_.end() && --f->second == 0) anonymousBySource_.erase(f);
}

std::string HostServer::Holder(const Session& s) {
  const std::string who = s.login == 1   ? std::string("the system login")
                          : s.login == 2 ? "user " + std::to_string(s.userId)
                                         : std::string("a context nobody has logged in on");
  return who + " (" + s.peer + ")";
}

HostServer::Result HostServer::AllocateNode(Session& s, int32_t want) {
  LapseNodes();
  if (want < 0) {
    NodeRefused(s, "node " + std::to_string(want) + " asked for, no node of this host");
    return {kInvalidNode, 0};
  }
  if (s.login == 0) {
    // Before a login only "any node" is asked (the account dialogs): a node
    // chosen by number is the mailer's or a logged-in program's.
    if (want > 0) {
      NodeRefused(s, "node " + std::to_string(want) + " asked for by number before a login");
      return {kNotLoggedIn, 0};
    }
    if (s.node > 0) return {};  // kept over a logout
    // Answered now and taken by the login that follows: a context nobody
    // logs in on holds no node, however many ask from however many sources.
    // The last answer stands: a login after a refusal takes no node.
    s.nodeAsked = NodeFor(s, false, nullptr) != 0;
    if (!s.nodeAsked) {
      NodeRefused(s, "every node is held");
      return {kNoNodesAvailable, 0};
    }
    return {};
  }
  if (want == 0 && s.node > 0) return {};  // it holds one already
  if (want > 0 && !std::binary_search(definedNodes_.begin(), definedNodes_.end(), want)) {
    NodeRefused(s, "node " + std::to_string(want) + " asked for, no node of this host");
    return {kInvalidNode, 0};
  }
  if (!SystemRights(s)) {
    if (const int32_t other = NodeOfUser(s.userId, s)) {
      NodeRefused(s, "the user holds node " + std::to_string(other) + " on another context, and may hold one");
      return {kNoNodesAvailable, 0};
    }
  }
  if (want > 0 && want != s.node && !SystemRights(s) &&
      std::binary_search(frontEndNodes_.begin(), frontEndNodes_.end(), want)) {
    NodeRefused(s, "node " + std::to_string(want) +
                       " asked for by number: a front-end mailer's line, taken by number only by the system login "
                       "and the sysop");
    return {kAccessDenied, 0};
  }
  std::shared_ptr<Session> giver;
  if (want == 0) {
    want = NodeFor(s, SystemRights(s), &giver);
    if (want == 0) {
      NodeRefused(s, "every node is held");
      return {kNoNodesAvailable, 0};
    }
  } else if (auto it = nodes_.find(want); it != nodes_.end() && it->second != s.connectionId) {
    auto found = sessions_.find(it->second);
    auto o = found == sessions_.end() ? nullptr : found->second.lock();
    if (o && OnProbation(*o)) {
      giver = o;
    } else if (o) {
      NodeRefused(s, "node " + std::to_string(want) + " is held by " + Holder(*o));
      return {kNodeInUse, 0};
    }
  }
  TakeNode(s, want, giver);
  return {};
}

int32_t HostServer::NodeFor(const Session& s, bool frontEnd, std::shared_ptr<Session>* giver) {
  for (int32_t n : anyNodeOrder_)
    if (!nodes_.count(n)) return n;
  // Every other node is held: one on probation gives way, the longest held
  // first, before a front-end mailer's line is handed out. A front-end mailer's
  // line goes only to those who may take it by number, on probation too: held
  // by anyone else, the mailer could not get its line back.
  std::shared_ptr<Session> oldest;
  for (const auto& [n, id] : nodes_) {
    if (!frontEnd && std::binary_search(frontEndNodes_.begin(), frontEndNodes_.end(), n)) continue;
    auto found = sessions_.find(id);
    auto o = found == sessions_.end() ? nullptr : found->second.lock();
    if (o && o.get() != &s && OnProbation(*o) && (!oldest || int32_t(o->nodeSince - oldest->nodeSince) < 0))
      oldest = o;
  }
  if (oldest) {
    if (giver) *giver = oldest;
    return oldest->node;
  }
  if (frontEnd)
    for (int32_t n : frontEndNodes_)
      if (!nodes_.count(n)) return n;
  return 0;
}

void HostServer::TakeNode(Session& s, int32_t n, const std::shared_ptr<Session>& giver) {
  if (giver && giver.get() != &s && giver->node == n) DropNode(*giver, "given to " + Holder(s));
  if (s.node > 0 && s.node != n) {
    auto it = nodes_.find(s.node);
    if (it != nodes_.end() && it->second == s.connectionId) nodes_.erase(it);
  }
  nodes_[n] = s.connectionId;
  s.node = n;
  s.nodeSince = plat::GetTickCount();
  s.nodeStatus = 0;
  s.activity.clear();
  s.nodeInfo.clear();
}

int32_t HostServer::NodeOfUser(int32_t user, const Session& s) {
  for (const auto& [n, id] : nodes_) {
    if (id == s.connectionId) continue;
    auto found = sessions_.find(id);
    auto o = found == sessions_.end() ? nullptr : found->second.lock();
    if (o && !o->closed && o->login == 2 && o->userId == user) return n;
  }
  return 0;
}

uint32_t HostServer::NodeAtLogin(Session& s, int32_t userId, const std::vector<uint8_t>& record, int32_t& node,
                                 std::shared_ptr<Session>& giver) {
  node = 0;
  giver.reset();
  LapseNodes();
  const bool systemRights = userId == 0 || SysopRecord(record);
  const std::string who = userId != 0 ? "a login of user " + std::to_string(userId) : std::string("the system login");
  // However the context came by a front-end mailer's line (an "any node" of
  // the system login it had, a sysop's node kept over a logout), an ordinary
  // user does not keep it: the mailer could not get its line back.
  const bool exchange =
      !systemRights && s.node > 0 && std::binary_search(frontEndNodes_.begin(), frontEndNodes_.end(), s.node);
  const bool wants = (s.nodeAsked && s.node <= 0) || exchange;
  if (!systemRights && (wants || s.node > 0)) {
    if (const int32_t other = NodeOfUser(userId, s)) {
      NodeRefused(s, who + " that would hold a node: the user holds node " + std::to_string(other) +
                         " on another context, and may hold one");
      return kNoNodesAvailable;
    }
  }
  if (!wants) return 0;
  node = NodeFor(s, systemRights, &giver);
  if (node != 0) {
    // Said so that the operator sees why the line came free under a login
    // (the login stands once this answers 0).
    if (exchange)
      Log("node " + std::to_string(s.node) + ", a front-end mailer's line, given up by " + Holder(s) + " at " + who +
          ", who takes node " + std::to_string(node));
    return 0;
  }
  NodeRefused(s, exchange ? who + " on a context holding node " + std::to_string(s.node) +
                                ", a front-end mailer's line that only the system login and the sysop hold: every "
                                "other node is held"
                          : who + " after its context asked for a node: every node is held");
  return kNoNodesAvailable;
}

bool HostServer::SysopRecord(const std::vector<uint8_t>& record) const {
  if (record.size() < sizeof(TUserRecord)) return false;
  const auto* u = reinterpret_cast<const TUserRecord*>(record.data());
  for (const auto& profile : u->Security)
    if (strncasecmp(profile, opt_.sysopProfile.c_str(), sizeof profile) == 0 &&
        strnlen(profile, sizeof profile) == opt_.sysopProfile.size())
      return true;
  return false;
}

bool HostServer::SystemRights(const Session& s) const {
  return s.login == 1 || (s.login == 2 && SysopRecord(s.userRecord));
}

bool HostServer::OnProbation(const Session& s) { return s.login == 0 && s.node > 0; }

void HostServer::LapseNodes() {
  const uint32_t now = plat::GetTickCount();
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    auto found = sessions_.find(it->second);
    auto o = found == sessions_.end() ? nullptr : found->second.lock();
    ++it;  // DropNode erases the entry just passed
    if (o && OnProbation(*o) && now - o->nodeSince >= opt_.anonymousNodeGraceMs)
      DropNode(*o, "nobody logged in on it within " + Seconds(opt_.anonymousNodeGraceMs));
  }
}

void HostServer::DropNode(Session& s, const std::string& why) {
  auto it = nodes_.find(s.node);
  if (it != nodes_.end() && it->second == s.connectionId) nodes_.erase(it);
  Log("node " + std::to_string(s.node) + " taken from " + Holder(s) + ": " + why);
  s.node = 0;
  s.nodeStatus = 0;
  s.activity.clear();
  s.nodeInfo.clear();
}

std::string HostServer::RefusalCaller(const Session& s) {
  // Keyed by the source, and by the account of a logged-in context, so that a
  // stranger's refusals never hold back those of a login of the same source.
  return s.login == 0   ? s.source
         : s.login == 1 ? s.source + " system"
                        : s.source + " user " + std::to_string(s.userId);
}

void HostServer::Refused(const Session& s, const std::string& what, const std::string& why, size_t burst) {
  refusals_.Say(what + " " + RefusalCaller(s), s.source, what + " refused to " + Holder(s) + ": " + why, burst);
}

void HostServer::SetGuid(Session& s, const std::array<uint8_t, 16>& guid) {
  if (s.hasGuid) {
    // The events of a GUID go with the last context that set it.
    auto it = guidHolders_.find(s.guid);
    if (it != guidHolders_.end() && --it->second == 0) {
      guidHolders_.erase(it);
      events_.erase(s.guid);
    }
  }
  s.guid = guid;
  s.hasGuid = guid != std::array<uint8_t, 16>{} && !s.closed;
  if (s.hasGuid) ++guidHolders_[guid];
}

bool HostServer::PostEvent(uint32_t connectionId, const TServerEvent& event) {
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(connectionId);
    if (it == sessions_.end()) return false;
    auto s = it->second.lock();
    if (!s || !s->hasGuid) return false;
    auto& q = events_[s->guid];
    if (q.size() >= 256) q.pop_front();  // a client that stopped listening loses its oldest events
    q.emplace_back(connectionId, event);
  }
  eventCv_.notify_all();
  return true;
}

template <class Key>
int HostServer::CountFailure(std::map<Key, LoginFailures>& table, const Key& key, int64_t now, bool& lockedNow) {
  constexpr size_t kKept = 10000;
  if (table.size() >= kKept) {
    // A flood of sources and names: what no longer locks anything goes first,
    // then the counts of what is not locked (those start again from 0).
    for (int pass = 0; pass < 2 && table.size() >= kKept; ++pass)
      for (auto it = table.begin(); it != table.end();)
        it = it->second.lockedUntil <= now && (pass == 1 || now - it->second.last > opt_.lockoutSecs) ? table.erase(it)
                                                                                                     : std::next(it);
  }
  LoginFailures& f = table[key];
  f.last = now;
  const int failures = ++f.count;
  lockedNow = f.count >= opt_.lockoutFailures;
  if (lockedNow) {
    f.count = 0;
    f.lockedUntil = now + opt_.lockoutSecs;
  }
  return failures;
}

void HostServer::SlowDown(int failures) {
  // Each further wrong answer from a source waits longer; the wait holds
  // only the caller's own connection.
  if (failures > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(100 * failures, 2000)));
}

bool HostServer::SourceLocked(const std::string& source) {
  auto it = systemFailures_.find(source);
  return it != systemFailures_.end() && it->second.lockedUntil > plat::UnixNow();
}

void HostServer::MakeRoom(Ceiling& c, int64_t now) {
  if (c.sources.size() < opt_.ceilingSources || now < c.roomAtMs) return;
  // Only sources whose wait is over go: a wait is never forgotten early.
  int64_t soonest = 0;
  for (auto it = c.sources.begin(); it != c.sources.end();) {
    const SourceTurn& t = it->second;
    if (t.checking) {
      ++it;
      continue;
    }
    const int64_t until = t.failedMs + c.delayMs;
    if (t.failedMs == 0 || until <= now) {
      it = c.sources.erase(it);
      continue;
    }
    if (soonest == 0 || until < soonest) soonest = until;
    ++it;
  }
  // Until the soonest wait ends nothing can go (waits only grow meanwhile);
  // an attempt being checked may end sooner, so with none waiting look again.
  c.roomAtMs = c.sources.size() >= opt_.ceilingSources ? soonest : 0;
}

HostServer::SourceTurn* HostServer::Place(Ceiling& c, const std::string& source, int64_t now) {
  if (auto it = c.sources.find(source); it != c.sources.end()) return &it->second;
  MakeRoom(c, now);
  if (c.sources.size() >= opt_.ceilingSources) return nullptr;
  return &c.sources[source];
}

uint32_t HostServer::AwaitTurn(int64_t account, const Session& s, const std::string& who, Turn& taken) {
  taken = Turn::kNone;
  if (s.thisMachine) return 0;  // the console and the suite's own programs are never slowed
  std::string refusal;
  {
    std::unique_lock lk(mu_);
    const int64_t deadline = SteadyMs() + kHoldMs;
    for (;;) {
      auto it = ceilings_.find(account);
      if (it == ceilings_.end()) return 0;
      Ceiling& c = it->second;
      const int64_t now = SteadyMs();
      if (c.delayMs == 0 || now - c.lastMs > kQuietMs) return 0;  // below the ceiling, or quiet since
      // Its own wait; for a source without a place in a full table, the one
      // those share.
      auto t = c.sources.find(s.source);
      const SourceTurn* turn = nullptr;
      if (t != c.sources.end()) {
        turn = &t->second;
      } else {
        MakeRoom(c, now);
        if (c.sources.size() >= opt_.ceilingSources) turn = &c.shared;
      }
      const int64_t next = turn == nullptr || turn->failedMs == 0 ? 0 : turn->failedMs + c.delayMs;
      const bool busy = turn != nullptr && turn->checking;
      if (!busy && next <= now) {
        // Its turn: one attempt of the source at a time, so that attempts
        // sent together cannot all be checked before the first one fails.
        SourceTurn* mine = turn == &c.shared ? nullptr : Place(c, s.source, now);
        if (mine == nullptr) mine = &c.shared;
        mine->checking = true;
        taken = mine == &c.shared ? Turn::kShared : Turn::kOwn;
        return 0;
      }
      if (busy ? now >= deadline : next > deadline) {
        if (now - c.refusalLoggedMs >= 10000) {
          c.refusalLoggedMs = now;
          const std::string whose =
              turn == &c.shared ? "the sources without a place of their own (" +
                                      std::to_string(c.sources.size()) + " are in their wait)"
                                : std::string("its source");
          refusal = "a login of " + who + " refused (" + s.peer + "): " +
                    (busy ? "an attempt of " + whose + " is being checked"
                          : whose + " failed last " + Seconds(now - turn->failedMs) + " ago") +
                    ", and a source that fails waits " + Seconds(c.delayMs) + " before its next attempt is checked";
        }
        break;
      }
      turnCv_.wait_until(lk, std::chrono::steady_clock::time_point(std::chrono::milliseconds(busy ? deadline : next)));
    }
  }
  if (!refusal.empty()) Log(refusal);
  return kAccountLockedOut;
}

void HostServer::CeilingFailure(int64_t account, const Session& s, Turn taken, const std::string& who) {
  if (opt_.loginCeiling <= 0) return;
  const int64_t now = SteadyMs();
  Ceiling& c = ceilings_[account];
  if (now - c.lastMs > kQuietMs) {
    // Failures decay with time alone: after a quiet day they are forgotten.
    c.failures = 0;
    c.delayMs = 0;
    c.roomAtMs = 0;
    c.shared.failedMs = 0;
    for (auto it = c.sources.begin(); it != c.sources.end();)
      it = it->second.checking ? std::next(it) : c.sources.erase(it);
  }
  c.lastMs = now;
  if (!s.thisMachine) {
    SourceTurn* t = taken == Turn::kShared ? &c.shared : Place(c, s.source, now);
    if (t == nullptr) t = &c.shared;
    if (t == &c.shared && now - c.crowdLoggedMs >= 10000) {
      c.crowdLoggedMs = now;
      Log(who + ": " + std::to_string(c.sources.size()) +
          " sources elsewhere are in their wait; the sources without a place of their own share one wait");
    }
    t->failedMs = now;
    if (taken != Turn::kNone) t->checking = false;
  }
  if (taken != Turn::kNone) turnCv_.notify_all();
  if (++c.failures < opt_.loginCeiling) return;
  const int64_t longest = std::max<int64_t>(kFirstDelayMs, int64_t(opt_.lockoutSecs) * 1000);
  const int64_t before = c.delayMs;
  c.delayMs = before == 0 ? kFirstDelayMs : std::min(before * 2, longest);
  if (c.delayMs != before)
    Log(who + ": a source elsewhere that fails now waits " + Seconds(c.delayMs) +
        " before its next attempt is checked (" + std::to_string(c.failures) + " failed logins from all sources)");
}

void HostServer::CeilingSuccess(int64_t account, const Session& s, Turn taken, int refund) {
  auto it = ceilings_.find(account);
  if (it == ceilings_.end()) return;
  Ceiling& c = it->second;
  c.failures = std::max(0, c.failures - refund);
  // The shared wait stays: the others without a place still wait.
  if (taken == Turn::kShared) c.shared.checking = false;
  auto t = c.sources.find(s.source);
  if (t != c.sources.end()) {
    if (taken == Turn::kOwn || !t->second.checking) {
      c.sources.erase(t);
    } else {
      t->second.failedMs = 0;  // another attempt of the source is being checked: it keeps its turn
    }
  }
  if (taken != Turn::kNone) turnCv_.notify_all();
}

HostServer::Result HostServer::CreateContext(const CallInfo& ci, ServerCall& c) {
  auto s = std::make_shared<Session>();
  s->group = ci.assocGroup;
  s->local = ci.local;
  s->peerIPv4 = ci.source.ipv4;
  s->peer = PeerText(ci);
  s->source = ci.source.key;
  s->thisMachine = ci.source.thisMachine;
  s->createdOn = ci.connection;
  s->user = c.args[0].text;
  s->computer = c.args[1].text;
  s->program = c.args[2].text;
  const uint16_t op = c.proc->opnum;
  std::unique_lock lk(mu_);
  if (op == 3 || op == 4) {
    // Adopting a context: only from the same machine, while the source lives.
    std::shared_ptr<Session> src;
    if (op == 3) {
      auto it = byHandle_.find(c.args[3].i);
      if (it != byHandle_.end()) src = it->second.lock();
    } else {
      for (auto& [id, w] : sessions_) {
        auto o = w.lock();
        if (o && !o->challenge.empty() && SameResponse(o->challenge, c.args[3].text)) {
          src = o;
          break;
        }
      }
    }
    bool sameMachine = src && src->local == ci.local && (ci.local || src->peerIPv4 == ci.source.ipv4);
    if (!src || !sameMachine) {
      lk.unlock();
      return AdoptionFailed(ci, src ? kAccessDenied : kInvalidConnectionId);
    }
    if (op == 4) src->challenge.clear();  // a challenge serves once
    s->login = src->login;
    s->userId = src->userId;
    s->userRecord = src->userRecord;
  }
  // Drawn first: a context refused for want of random bytes is counted nowhere.
  int32_t handle = 0;
  do {
    std::string why;
    handle = int32_t(Random31(why));
    if (handle == 0) {
      lk.unlock();
      Log("a context of " + s->peer + " refused: " + why);
      return {plat::rpc::kRpcServerTooBusy, 0};
    }
  } while (byHandle_.count(handle));
  if (s->login == 0) {
    // A context that nobody has logged in on yet holds the server's memory
    // for nothing: only so many of them per connection and per source.
    auto onConnection = anonymousByConnection_.find(ci.connection);
    auto fromSource = anonymousBySource_.find(s->source);
    const size_t here = onConnection == anonymousByConnection_.end() ? 0 : onConnection->second;
    const size_t there = fromSource == anonymousBySource_.end() ? 0 : fromSource->second;
    if (here >= opt_.maxAnonymousContextsPerConnection || there >= opt_.maxAnonymousContextsPerSource) {
      // Logged at most every ten seconds, with the refusals held back meanwhile.
      std::string line;
      const int64_t now = SteadyMs();
      if (now - contextRefusalLogged_ >= 10000) {
        line = "a context of " + s->peer + " refused: " + std::to_string(here) + " made on its connection and " +
               std::to_string(there) + " from " + s->source + " have nobody logged in" +
               (contextRefusalsHeld_ ? " (and " + std::to_string(contextRefusalsHeld_) + " more refused)" : "");
        contextRefusalLogged_ = now;
        contextRefusalsHeld_ = 0;
      } else {
        ++contextRefusalsHeld_;
      }
      lk.unlock();
      if (!line.empty()) Log(line);
      return {plat::rpc::kRpcServerTooBusy, 0};
    }
    ++anonymousByConnection_[ci.connection];
    ++anonymousBySource_[s->source];
    s->counted = true;
  }
  c.ctx = rpc_->Contexts().Create(ci.assocGroup, s);
  if (c.ctx.IsNull()) {
    Uncount(*s);
    lk.unlock();
    Log("a context of " + s->peer + " refused: no random bytes for its handle");
    return {plat::rpc::kRpcServerTooBusy, 0};
  }
  s->connectionId = nextConnection_++;
  if (nextConnection_ == 0) nextConnection_ = 1;
  s->handleNumber = handle;
  byHandle_[s->handleNumber] = s;
  sessions_[s->connectionId] = s;
  if (s->login == 2) ++usersOnline_;  // adopted from a user's context
  return {};
}

// Handle numbers are 31 random bits: a failed adoption is counted against its
// connection and its source, each further one from the source waits longer,
// and a connection that keeps guessing is closed.
HostServer::Result HostServer::AdoptionFailed(const CallInfo& ci, uint32_t status) {
  constexpr int kPerConnection = 3;
  constexpr int64_t kSourceMemorySecs = 600;
  const std::string& source = ci.source.key;
  int onConnection = 0, fromSource = 0;
  {
    std::lock_guard lk(mu_);
    if (adoptByConnection_.size() > 4096) adoptByConnection_.clear();  // left by closed connections
    onConnection = ++adoptByConnection_[ci.connection];
    const int64_t now = plat::UnixNow();
    auto& src = adoptBySource_[source];
    if (now - src.second > kSourceMemorySecs) src.first = 0;
    src.second = now;
    fromSource = ++src.first;
    if (onConnection >= kPerConnection) adoptByConnection_.erase(ci.connection);
  }
  Log("context adoption refused (" + PeerText(ci) + "): " + std::to_string(fromSource) + " failed from " + source);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(100 * fromSource, 2000)));
  if (onConnection >= kPerConnection) {
    Log("connection of " + PeerText(ci) + " closed after " + std::to_string(kPerConnection) + " failed adoptions");
    return {0, plat::rpc::kNcaFaultNdr};  // the fault that ends the connection
  }
  return {status, 0};
}

HostServer::Result HostServer::LoginCheck(Session& s, const std::string& response, const std::string& secret) {
  // The challenge serves one attempt; none handed out means no login.
  std::string challenge;
  challenge.swap(s.challenge);
  if (challenge.empty() || secret.empty()) return {kIncorrectPassword, 0};
  return {SameResponse(response, qopw::Md5HexText(challenge + secret)) ? 0u : kIncorrectPassword, 0};
}

uint32_t HostServer::SystemAnswer(const CallInfo& ci, Session& s, const std::string& response) {
  {
    std::lock_guard lk(mu_);
    if (SourceLocked(s.source)) {
      s.challenge.clear();
      return kAccountLockedOut;
    }
  }
  const std::string secret = db_.Meta("system_secret").value_or("");
  Turn taken = Turn::kNone;
  if (uint32_t st = AwaitTurn(kSystemAccount, s, "the system login", taken)) {
    std::lock_guard lk(mu_);
    s.challenge.clear();
    return st;
  }
  int failures = 0;
  {
    std::lock_guard lk(mu_);
    if (LoginCheck(s, response, secret).status == 0) {
      systemFailures_.erase(s.source);
      CeilingSuccess(kSystemAccount, s, taken, 0);
      return 0;
    }
    bool lockedNow = false;
    failures = CountFailure(systemFailures_, s.source, plat::UnixNow(), lockedNow);
    CeilingFailure(kSystemAccount, s, taken, "the system login");
    if (lockedNow)
      Log("system login locked for " + s.source + " for " + std::to_string(opt_.lockoutSecs) + " s after " +
          std::to_string(opt_.lockoutFailures) + " failures");
  }
  Log("system login refused (" + PeerText(ci) + ")");
  SlowDown(failures);
  return kIncorrectPassword;
}

HostServer::Result HostServer::UserLogin(const CallInfo& ci, Session& s, ServerCall& c, int recordArg) {
  std::optional<UserRow> u = db_.UserById(c.args[0].i);
  if (!u) return {kUserNotFound, 0};
  const int64_t now = plat::UnixNow();
  const std::string who = "user " + std::to_string(u->id);
  std::string challenge;
  bool retry;
  {
    std::lock_guard lk(mu_);
    challenge.swap(s.challenge);
    // The retry is the very next login call on the context, whatever it
    // gets: a flag left standing would let a later attempt skip its turn.
    retry = s.freeRetryUser == u->id;
    s.freeRetryUser = 0;
    // Locked for the source that failed, not for the account: a client that
    // guesses cannot shut the account's owner out from elsewhere.
    auto f = userFailures_.find({u->id, s.source});
    if (f != userFailures_.end() && f->second.lockedUntil > now) return {kAccountLockedOut, 0};
  }
  // The client's second answer of a refused login (the alternate password
  // form) belongs to the attempt that waited its turn; it counts as a try
  // like any answer that is checked.
  Turn taken = Turn::kNone;
  if (!retry)
    if (uint32_t st = AwaitTurn(u->id, s, who, taken)) return {st, 0};
  const std::string& response = c.args[1].text;
  bool ok = false;
  if (!challenge.empty()) {
    if (!u->password.empty()) {
      ok = SameResponse(response, qopw::Md5HexText(challenge + u->password)) ||
           SameResponse(response, qopw::Md5HexText(challenge + Upper(u->password)));
    } else {
      ok = SameResponse(response, qopw::Md5HexText(challenge + u->password14));
    }
  }
  if (!ok) {
    // The client answers a wrong password once more in the 14-character
    // form, on the same context and without waiting a turn of its own.
    int failures = 0;
    bool lockedNow = false;
    {
      std::lock_guard lk(mu_);
      if (!retry) s.freeRetryUser = u->id;
      failures = CountFailure(userFailures_, {u->id, s.source}, now, lockedNow);
      CeilingFailure(u->id, s, taken, who);
    }
    Log("login of " + who + " refused (" + PeerText(ci) + ")");
    if (lockedNow)
      Log(who + " locked out for " + s.source + " for " + std::to_string(opt_.lockoutSecs) + " s after " +
          std::to_string(opt_.lockoutFailures) + " failed logins");
    SlowDown(failures);
    return {kIncorrectPassword, 0};
  }
  {
    std::lock_guard lk(mu_);
    userFailures_.erase({u->id, s.source});
    // A right answer in the second form: the first one of this login was
    // the client's protocol, not a guess.
    CeilingSuccess(u->id, s, taken, retry ? 1 : 0);
  }
  std::vector<uint8_t> rec = u->record;
  rec.resize(sizeof(TUserRecord), 0);
  std::memset(rec.data() + offsetof(TUserRecord, Password), 0, sizeof(TUserRecord::Password));
  int32_t multiple = 0;
  std::memcpy(&multiple, rec.data() + offsetof(TUserRecord, MultipleLogins), sizeof multiple);
  std::lock_guard lk(mu_);
  if (s.login == 2) return {kAlreadyLoggedIn, 0};  // log out first
  if (multiple == 0) {
    for (auto& [id, w] : sessions_)
      if (auto o = w.lock(); o && o.get() != &s && o->login == 2 && o->userId == u->id) {
        refusals_.Say("second login " + RefusalCaller(s) + " " + std::to_string(u->id), s.source,
                      "login of user " + std::to_string(u->id) + " refused: logged in already and not allowed twice (" +
                          PeerText(ci) + ")",
                      RefusalLog::kBurst);
        return {kUserAlreadyLoggedIn, 0};
      }
  }
  int32_t node = 0;
  std::shared_ptr<Session> giver;
  if (uint32_t st = NodeAtLogin(s, u->id, rec, node, giver)) return {st, 0};
  std::memcpy(c.args[size_t(recordArg)].data.data(), rec.data(), rec.size());
  SetLogin(s, 2);
  s.userId = u->id;
  s.userRecord = rec;
  s.nodeAsked = false;
  if (node > 0) TakeNode(s, node, giver);
  return {};
}

qoproc::Handler HostServer::WithContext(ContextFn fn) {
  // Procedures on a context: the context must be of this association group,
  // and (the procedures that need no login aside) logged in.
  // A call on a logged-in context earns its connection trust (no idle
  // time-out, large requests): the group's id alone proves nothing, anyone
  // may bind into a known group.
  return [this, fn = std::move(fn)](const CallInfo& ci, ServerCall& c) -> Result {
    auto s = Find(ci, c.ctx);
    if (!s) return {0, plat::rpc::kNcaContextMismatch};
    int login;
    int32_t userId;
    {
      std::lock_guard lk(mu_);
      login = s->login;
      userId = s->userId;
    }
    if (login == 0 && !AllowedWithoutLogin(c.proc->opnum)) return {kNotLoggedIn, 0};
    if (login != 0 && !Trust(ci, login, userId)) return {plat::rpc::kRpcServerTooBusy, 0};
    Result r = fn(ci, *s, c);
    if (login == 0 && r.status == 0 && r.fault == 0) {
      // Logged in by this call: trusted from now on where the cap allows
      // (the login itself stands either way).
      {
        std::lock_guard lk(mu_);
        login = s->login;
        userId = s->userId;
      }
      if (login != 0) Trust(ci, login, userId);
    }
    return r;
  };
}

void HostServer::Register() {
  auto& h = handlers_;
  auto ctx = [this](ContextFn fn) { return WithContext(std::move(fn)); };

  h[0] = [](const CallInfo&, ServerCall& c) -> Result {
    c.args[0].i = qoproc::kInterfaceVersion;
    return {};
  };
  h[1] = [this](const CallInfo&, ServerCall& c) -> Result {
    c.args[0].i = opt_.answerBuild;
    return {};
  };
  h[2] = h[3] = h[4] = [this](const CallInfo& ci, ServerCall& c) { return CreateContext(ci, c); };
  h[5] = ctx([](const CallInfo&, Session& s, ServerCall& c) -> Result {
    c.args[0].i = s.handleNumber;
    return {};
  });
  h[7] = [this](const CallInfo& ci, ServerCall& c) -> Result {
    auto obj = rpc_->Contexts().Close(ci.assocGroup, c.ctx);
    if (!obj) return {0, plat::rpc::kNcaContextMismatch};
    {
      std::lock_guard lk(mu_);
      Release(*std::static_pointer_cast<Session>(obj));
    }
    c.ctx = ContextHandle{};
    return {};
  };
  h[8] = ctx([this](const CallInfo&, Session& s, ServerCall& c) -> Result {
    std::array<uint8_t, 16> g{};
    std::memcpy(g.data(), c.args[0].data.data(), 16);
    std::lock_guard lk(mu_);
    SetGuid(s, g);
    return {};
  });
  // Events: held until one comes for this client or the hold time ends, so an
  // idle client's callback thread costs nothing.
  h[9] = [this](const CallInfo& ci, ServerCall& c) -> Result {
    std::array<uint8_t, 16> g{};
    std::memcpy(g.data(), c.args[0].data.data(), 16);
    std::unique_lock lk(mu_);
    auto ready = [&] {
      if (stopping_) return true;
      auto it = events_.find(g);
      return it != events_.end() && !it->second.empty();
    };
    // Waits in slices, watching the connection: a client that died is not
    // waited for, so its association group (and what its contexts hold)
    // goes at once.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(opt_.eventHoldMs);
    while (!ready()) {
      auto now = std::chrono::steady_clock::now();
      if (now >= end) break;
      eventCv_.wait_for(lk, std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(250)),
                        ready);
      if (ci.fd >= 0) {
        pollfd p{ci.fd, POLLRDHUP, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return {};
      }
    }
    auto it = events_.find(g);
    if (!stopping_ && it != events_.end() && !it->second.empty()) {
      c.args[1].i = int32_t(it->second.front().first);
      std::memcpy(c.args[2].data.data(), &it->second.front().second, sizeof(TServerEvent));
      it->second.pop_front();
    }
    return {};
  };
  h[10] = ctx([this](const CallInfo&, Session& s, ServerCall& c) -> Result {
    std::lock_guard lk(mu_);
    LapseNodes();
    c.args[0].i = s.node;
    return {};
  });
  h[11] = ctx([this](const CallInfo&, Session& s, ServerCall& c) -> Result {
    std::lock_guard lk(mu_);
    LapseNodes();
    if (s.node <= 0) return {kInvalidNode, 0};
    s.nodeStatus = c.args[0].i;
    return {};
  });
  h[13] = [this](const CallInfo&, ServerCall& c) -> Result {
    std::optional<std::string> mk = db_.Meta("makebrak");
    if (mk) std::memcpy(c.args[0].data.data(), mk->data(), std::min(mk->size(), c.args[0].data.size()));
    return {mk ? 0u : kRecordNotFound, 0};
  };
  h[14] = [this](const CallInfo&, ServerCall& c) -> Result {
    auto rec = db_.ComputerConfig(c.args[0].text);
    if (!rec) return {kRecordNotFound, 0};
    std::memcpy(c.args[1].data.data(), rec->data(), std::min(rec->size(), c.args[1].data.size()));
    return {};
  };
  h[15] = ctx([this](const CallInfo&, Session& s, ServerCall& c) -> Result {
    std::string why;
    std::string ch = RandomChallenge(why);
    if (ch.empty()) {
      Log("no login challenge for " + s.peer + ": " + why);
      return {plat::rpc::kRpcServerTooBusy, 0};
    }
    auto& buf = c.args[0];
    if (buf.capacity < ch.size() + 1) return {kInsufficientBuffer, 0};
    std::memcpy(buf.data.data(), ch.c_str(), ch.size() + 1);
    buf.filled = uint32_t(ch.size() + 1);
    std::lock_guard lk(mu_);
    s.challenge = ch;
    return {};
  });
  h[16] = ctx([this](const CallInfo& ci, Session& s, ServerCall& c) -> Result {
    const uint32_t st = SystemAnswer(ci, s, c.args[0].text);
    if (st != 0) return {st, 0};
    std::lock_guard lk(mu_);
    int32_t node = 0;
    std::shared_ptr<Session> giver;
    if (uint32_t refused = NodeAtLogin(s, 0, {}, node, giver)) return {refused, 0};
    SetLogin(s, 1);
    s.userId = 0;
    s.userRecord.clear();
    s.nodeAsked = false;
    if (node > 0) TakeNode(s, node, giver);
    return {};
  });
  h[17] = ctx([this](const CallInfo&, Session&, ServerCall& c) -> Result {
    std::optional<UserRow> u = db_.UserByName(c.args[0].text);
    if (!u) return {kUserNotFound, 0};
    TUserNameRec rec{};
    if (u->record.size() >= sizeof(TUserRecord))
      std::memcpy(&rec, u->record.data() + offsetof(TUserRecord, User), sizeof rec);
    rec.UserId = u->id;
    std::memcpy(c.args[1].data.data(), &rec, sizeof rec);
    return {};
  });
  h[18] = ctx([this](const CallInfo&, Session& s, ServerCall& c) -> Result {
    std::lock_guard lk(mu_);
    return AllocateNode(s, c.args[0].i);
  });
  h[19] = ctx([this](const CallInfo& ci, Session& s, ServerCall& c) { return UserLogin(ci, s, c, 2); });
  h[20] = ctx([this](const CallInfo& ci, Session& s, ServerCall& c) { return UserLogin(ci, s, c, 4); });
  h[21] = ctx([this](const CallInfo&, Session& s, ServerCall&) -> Result {
    std::lock_guard lk(mu_);
    if (s.login != 2) return {kNotLoggedIn, 0};
    SetLogin(s, 0);
    s.userId = 0;
    s.userRecord.clear();
    return {};
  });
  h[22] = ctx([this](const CallInfo&, Session& s, ServerCall& c) -> Result {
    std::lock_guard lk(mu_);
    if (s.login == 2) std::memcpy(c.args[0].data.data(), s.userRecord.data(), sizeof(TUserRecord));
    c.args[1].i = s.login != 0 ? 1 : 0;
    return {};
  });
  h[23] = [this](const CallInfo&, ServerCall& c) -> Result {
    c.args[0].i = usersOnline_.load();
    return {};
  };
  h[24] = [this](const CallInfo&, ServerCall& c) -> Result {
    c.args[2].i = db_.ProfileFlags(c.args[0].text, c.args[1].i);
    return {};
  };
  h[45] = ctx([](const CallInfo&, Session& s, ServerCall& c) -> Result {
    c.args[0].i = int32_t(s.connectionId);
    return {};
  });

  // The data families (hostserver/datafamilies.cpp), told who calls.
  data_.Register([&](uint16_t op, DataFamilies::Fn fn) {
    const qoproc::Proc* p = qoproc::FindProc(op);
    if (p && p->ctx == qoproc::Ctx::None) {
      h[op] = [fn](const CallInfo&, ServerCall& c) -> Result { return fn(DataCaller{}, c); };
      return;
    }
    h[op] = ctx([this, fn](const CallInfo& ci, Session& s, ServerCall& c) -> Result {
      DataCaller d;
      d.connectionId = s.connectionId;
      {
        std::lock_guard lk(mu_);
        d.userId = s.login == 2 ? s.userId : 0;
        d.system = s.login == 1;
      }
      d.rights = RightsOf(s);
      d.checkSystemResponse = [this, &ci, &s](const std::string& response) { return SystemAnswer(ci, s, response); };
      return fn(d, c);
    });
  });

  RegisterSite();

  // Every other procedure of the interface: not served by this stand-in yet.
  // A context procedure still checks its context and the login first.
  for (const qoproc::Proc& p : qoproc::Procedures()) {
    if (h.count(p.opnum)) continue;
    if (p.ctx == qoproc::Ctx::Uses)
      h[p.opnum] = ctx([](const CallInfo&, Session&, ServerCall&) -> Result { return {kCallNotImplemented, 0}; });
    else
      h[p.opnum] = [](const CallInfo&, ServerCall&) -> Result { return {kCallNotImplemented, 0}; };
  }
}

bool HostServer::Start(std::string& error) {
  if (!db_.Open(opt_.dataDir, error, opt_.sysopProfile)) return false;
  data_.Messages().RefuseAddsTo(opt_.refuseAddConf);
  if (!opt_.seedFile.empty()) {
    if (!db_.Empty()) {
      error = "the data directory " + opt_.dataDir + " holds a host already; --seed loads only an empty one";
      return false;
    }
    std::ifstream f(opt_.seedFile, std::ios::binary);
    if (!f) {
      error = "cannot read the seed file " + opt_.seedFile + ": " + std::strerror(errno);
      return false;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    qojson::Value seed;
    std::string e;
    if (!qojson::Parse(ss.str(), seed, e)) {
      error = "seed file " + opt_.seedFile + ", " + e;
      return false;
    }
    std::string base = opt_.seedFile.substr(0, opt_.seedFile.find_last_of('/') + 1);
    if (base.empty()) base = ".";
    if (!data_.CheckSeed(seed, e) || !SiteBase::CheckSeed(seed, e) || !db_.Seed(seed, base, e)) {
      error = "seed file " + opt_.seedFile + ": " + e;
      return false;
    }
    seed_ = std::move(seed);
    Log("seeded the host from " + opt_.seedFile);
  }
  if (!db_.Meta("system_secret")) Log("warning: no system secret is set; system logins are refused");
  if (!OpenSite(seed_, error)) return false;
  // The nodes and their configurations come from the seed alone.
  definedNodes_ = db_.Nodes();
  anyNodeOrder_.clear();
  frontEndNodes_.clear();
  for (int32_t n : definedNodes_) {
    const std::optional<TNodeConfig> cfg = site_.NodeConfig(n);
    (cfg && (cfg->Flags & kFrontEndNode) ? frontEndNodes_ : anyNodeOrder_).push_back(n);
  }
  // The data families: conferences, messages, users, files, logs.
  if (!data_.Open(opt_.dataDir, error)) return false;
  if (seed_.type != qojson::Value::Null) {
    std::string e;
    if (!data_.Seed(seed_, e)) {
      error = "seed file " + opt_.seedFile + ": " + e;
      return false;
    }
    seed_ = qojson::Value{};
  }

  // Remote files may hold the descriptors the connections and the database
  // leave: an open beyond answers "too many open files" rather than taking
  // the descriptor the next accept or database open needs.
  RemoteFiles::Limits limits;
  limits.perContext = opt_.maxOpenFilesPerContext;
  limits.perUser = opt_.maxOpenFilesPerUser;
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    constexpr size_t kReserve = 128;  // database, logs, listeners, discovery, an accept in progress
    // Connections served, and those held until they bind.
    const size_t taken = opt_.maxConnections + plat::rpc::ServerOptions{}.maxUnbound + kReserve;
    limits.descriptors = rl.rlim_cur > taken + 16 ? size_t(rl.rlim_cur) - taken : 16;
  }
  data_.Files().SetLimits(limits);
  data_.Files().SetRefusals(&refusals_);

  Register();
  for (uint16_t op : opt_.withoutProcedures) handlers_.erase(op);
  for (const auto& [op, h] : handlers_)
    if (op < byOpnum_.size()) byOpnum_[op] = &h;
  plat::rpc::ServerOptions so;
  so.interface = qoproc::kInterface;
  so.maxConnections = opt_.maxConnections;
  so.maxPerGroup = opt_.maxGroupConnections;
  so.maxPerOwner = opt_.maxUserConnections;
  so.idleTimeoutMs = opt_.idleTimeoutMs;
  so.readTimeoutMs = opt_.readTimeoutMs;
  so.log = [](const std::string& text) { Log(text); };
  rpc_ = std::make_unique<plat::rpc::Server>(so, qoproc::MakeDispatcher([this](uint16_t op) -> const qoproc::Handler* {
    requests_.fetch_add(1, std::memory_order_relaxed);
    return op < byOpnum_.size() ? byOpnum_[op] : nullptr;
  }));
  rpc_->OnGroupClosed([this](uint32_t, std::vector<plat::rpc::ContextTable::Object>& objs) {
    std::lock_guard lk(mu_);
    for (auto& o : objs) Release(*std::static_pointer_cast<Session>(o));
  });
  tcpPort_ = rpc_->ListenTcp(opt_.listen, uint16_t(opt_.port));
  if (tcpPort_ < 0) {
    error = "cannot listen on " + opt_.listen + " port " + std::to_string(opt_.port) + ": " + std::strerror(errno);
    return false;
  }
  if (!opt_.localEndpoint.empty() && !rpc_->ListenLocal(opt_.localEndpoint)) {
    error = "cannot listen on the local endpoint " + opt_.localEndpoint + " in " + plat::rpc::LocalEndpointDir() +
            ": " + std::strerror(errno);
    return false;
  }

  if (opt_.discoveryPort >= 0) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(opt_.discoveryPort));
    if (fd < 0 || inet_pton(AF_INET, opt_.listen.c_str(), &a.sin_addr) != 1 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      error = "cannot open discovery on " + opt_.listen + " UDP port " + std::to_string(opt_.discoveryPort) + ": " +
              std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return false;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    discoveryPort_ = ntohs(a.sin_port);
    discoveryFd_ = fd;
    discovery_ = std::thread([this, fd] { DiscoveryLoop(fd); });
  }
  rpc_->Start();
  Log("server " + name_ + " listening on " + opt_.listen + " TCP port " + std::to_string(tcpPort_) +
      (opt_.localEndpoint.empty() ? std::string() : ", local endpoint " + opt_.localEndpoint) +
      (discoveryFd_ >= 0 ? ", discovery UDP port " + std::to_string(discoveryPort_) : std::string()));
  return true;
}

void HostServer::Stop() {
  if (stopping_.exchange(true)) return;
  eventCv_.notify_all();
  if (discovery_.joinable()) discovery_.join();
  if (discoveryFd_ >= 0) ::close(discoveryFd_);
  discoveryFd_ = -1;
  if (rpc_) rpc_->Stop();
  refusals_.Flush();
}

// Discovery: a 20-byte request gets one 132-byte advert back; anything else is
// ignored. Answers are rate-limited (a token bucket), so the server cannot be
// used to flood a third party with adverts.
namespace {

// Answers to discovery requests, at most Rate a second after a first Burst.
struct AnswerBudget {
  double rate, burst, tokens;
  uint32_t last;
  AnswerBudget(double r, double b) : rate(r), burst(b), tokens(b), last(plat::GetTickCount()) {}
  bool Take(uint32_t now) {
    tokens = std::min(burst, tokens + double(now - last) * rate / 1000.0);
    last = now;
    if (tokens < 1.0) return false;
    tokens -= 1.0;
    return true;
  }
};

// Whether a request came from this machine. Loopback is told at once; any
// other address is looked up among this machine's own only when the
// strangers' budget is spent, in a list of them read at most once a second,
// so that a flood costs no interface walk per datagram.
class OwnAddresses {
 public:
  bool Holds(const in_addr& a, uint32_t now) {
    if ((ntohl(a.s_addr) >> 24) == 127) return true;
    if (!read_ || now - readAt_ >= 1000) Read(now);
    return std::find(own_.begin(), own_.end(), a.s_addr) != own_.end();
  }

 private:
  void Read(uint32_t now) {
    read_ = true;
    readAt_ = now;
    own_.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;  // none known: every request counts as a stranger's
    for (ifaddrs* i = list; i; i = i->ifa_next)
      if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
        own_.push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    freeifaddrs(list);
  }
  std::vector<in_addr_t> own_;
  uint32_t readAt_ = 0;
  bool read_ = false;
};

}  // namespace

void HostServer::DiscoveryLoop(int fd) {
  // The limit is there against floods from the network. This machine's own
  // programs (a scheduler starting one after another) have a budget of their
  // own, which strangers cannot spend; it is large, and bounded only so that
  // a runaway local program cannot keep this thread answering.
  AnswerBudget strangers(20.0, 40.0);
  AnswerBudget ours(200.0, 200.0);
  OwnAddresses own;
  std::optional<std::string> mk = db_.Meta("makebrak");
  std::string description;
  if (mk && mk->size() >= sizeof(TMakebrak)) {
    const char* n = mk->data() + offsetof(TMakebrak, SystemName);
    description.assign(n, strnlen(n, sizeof(TMakebrak::SystemName)));
  }
  while (!stopping_) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    uint8_t buf[64];
    sockaddr_in from{};
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n != ssize_t(sizeof(DiscoveryRequest)) || (msg.msg_flags & MSG_TRUNC)) continue;
    const uint32_t now = plat::GetTickCount();
    if (from.sin_family != AF_INET) continue;
    const bool loopback = (ntohl(from.sin_addr.s_addr) >> 24) == 127;
    if (loopback ? !ours.Take(now) : !strangers.Take(now) && !(own.Holds(from.sin_addr, now) && ours.Take(now)))
      continue;
    // The address the request came to, for a server listening on every address.
    std::string address = opt_.listen;
    if (address == "0.0.0.0") {
      address = "127.0.0.1";
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          char t[INET_ADDRSTRLEN] = {};
          inet_ntop(AF_INET, &info.ipi_spec_dst, t, sizeof t);
          address = t;
        }
      }
    }
    ServerAdvert adv{};
    std::snprintf(adv.Name, sizeof adv.Name, "%s", name_.c_str());
    std::snprintf(adv.Description, sizeof adv.Description, "%s", description.c_str());
    std::string binding = "ncacn_ip_tcp:" + address + "[" + std::to_string(tcpPort_) + "]";
    std::snprintf(adv.Binding, sizeof adv.Binding, "%s", binding.c_str());
    sendto(fd, &adv, sizeof adv, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
}

}  // namespace qohost
