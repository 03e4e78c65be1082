// The host server stand-in: the host interface on TCP and on the local
// endpoint, discovery answers on UDP, contexts per association group, logins,
// nodes and the system's records, over the host database.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <thread>
#include <unordered_map>

#include "hostclient/proctable.h"
#include "hostclient/qorecords.h"
#include "hostserver/datafamilies.h"
#include "hostserver/filebase.h"
#include "hostserver/hostdb.h"
#include "hostserver/json.h"
#include "hostserver/refusals.h"
#include "hostserver/sitebase.h"
#include "platform/rpc.h"

namespace qohost {

struct Options {
  std::string dataDir;
  std::string listen = "127.0.0.1";
  int port = 4011;           // 0: any free port
  int discoveryPort = 4012;  // 0: any free port; -1: no discovery
  std::string name;          // the advertised server name; empty: this computer's name
  std::string seedFile;
  std::string localEndpoint = "Brakken";  // empty: no local endpoint
  int eventHoldMs = 3000;    // how long procedure 9 waits for an event
  int lockoutFailures = 5;   // failed logins in a row from one source that lock an account there ...
  int lockoutSecs = 300;     // ... for this long
  int loginCeiling = 20;     // failed logins of an account from all sources before tries from elsewhere are slowed
  size_t ceilingSources = 10000;  // failed sources of one account whose waits are kept each (the rest share one)
  std::string sysopProfile = "Sysop";  // users with this security profile have the system's rights
  size_t maxConnections = 512;
  size_t maxGroupConnections = 64;  // connections of one association group
  size_t maxUserConnections = 64;   // trusted connections of one user (the system login has no cap)
  size_t maxAnonymousContextsPerConnection = 64;  // contexts not logged in, made on one connection ...
  size_t maxAnonymousContextsPerSource = 256;     // ... and from one source
  // A node kept over a logout is held on probation this long unless a login
  // follows on its context.
  uint32_t anonymousNodeGraceMs = 30000;
  size_t maxOpenFilesPerContext = 128;  // remote-file handles of one context
  size_t maxOpenFilesPerUser = 256;     // of one user (the system login has no such cap)
  uint32_t idleTimeoutMs = 60000;   // connections no logged-in client has called on
  uint32_t readTimeoutMs = 10000;   // a started request
  int32_t answerBuild = 447; // tests: a server of another build
  std::vector<uint16_t> withoutProcedures;  // tests: a server that lacks these procedures
  std::optional<int32_t> refuseAddConf;     // tests: adds into this conference are refused
};

// Logs a line on standard error: "hh:mm:ss qoserver: text", the text's
// control characters shown as \xNN (VisibleText), so that a name or path a
// client gave stays on its line and never reaches the terminal as a control.
void Log(const std::string& text);

// Keeps freed memory in the process for the next request instead of handing
// it back to the system after each one (a trim and a regrowth per message
// otherwise), and keeps SQLite from counting its memory under a global lock.
// Process-wide: the server program calls it first thing.
void KeepFreedMemory();

class HostServer {
 public:
  explicit HostServer(Options options);
  ~HostServer();
  // Opens the database (seeding it when asked), listens and starts serving.
  // False with a message.
  bool Start(std::string& error);
  void Stop();

  int TcpPort() const { return tcpPort_; }
  int DiscoveryPort() const { return discoveryPort_; }
  const std::string& Name() const { return name_; }

  // Queues an event for the context with this connection id, delivered by
  // procedure 9 to the client that registered for it. False when no client
  // has registered that context.
  bool PostEvent(uint32_t connectionId, const TServerEvent& event);
  // Contexts alive, nodes held (tests and the log).
  size_t ContextCount();
  // Association groups opened by clients since the start.
  size_t GroupsOpened() const;
  // Requests dispatched since the start (the benchmarks count host calls).
  uint64_t RequestsServed() const { return requests_.load(std::memory_order_relaxed); }
  int32_t NodeHolder(int32_t node);  // the connection id holding a node, 0 when free
  DataFamilies& Data() { return data_; }

  struct Session;

 private:
  using Result = qoproc::HandlerResult;
  using ContextFn = std::function<Result(const plat::rpc::CallInfo&, Session&, qoproc::ServerCall&)>;
  void Register();
  // A context procedure: the context of this association group, logged in
  // unless the procedure needs no login.
  qoproc::Handler WithContext(ContextFn fn);
  // The site, the nodes' state, security and file records (siteprocs.cpp).
  bool OpenSite(const qojson::Value& seed, std::string& error);
  void RegisterSite();
  // The flags of an object (none: a named permission the host does not know)
  // that the context's user holds: those its security profiles grant
  // together; every flag for the sysop profile; 0 for the system and nobody.
  static constexpr int32_t kEveryFlag = -1;
  int32_t ObjectFlagsOf(Session& s, std::optional<int32_t> object);
  // What the context may do with messages and files.
  CallerRights RightsOf(Session& s);
  std::shared_ptr<Session> Find(const plat::rpc::CallInfo& ci, const plat::rpc::ContextHandle& h);
  // A call with a logged-in context (Login: 1 system, 2 user) earns its
  // connection trust; false when the user holds as many trusted connections
  // as allowed (logged, at most every few seconds per user).
  bool Trust(const plat::rpc::CallInfo& ci, int login, int32_t userId);
  Result CreateContext(const plat::rpc::CallInfo& ci, qoproc::ServerCall& c);
  Result AdoptionFailed(const plat::rpc::CallInfo& ci, uint32_t status);
  void Release(Session& s);  // frees what a closing context holds (under mu_)
  // Who is logged in on a context (under mu_): a context that nobody is
  // logged in on counts among the anonymous contexts of the connection and
  // the source that made it.
  void SetLogin(Session& s, int login);
  void Uncount(Session& s);
  // Nodes (under mu_). A context that nobody has logged in on holds no node:
  // its "any node" is answered, and the login that follows takes the node
  // (NodeAtLogin). A node kept over a logout is held on probation, for a
  // grace unless a login follows, and given up to any login that needs it.
  // An ordinary user holds one node at most, on all its contexts together;
  // the system login and the sysop as many as they ask for. A front-end node
  // (the mailer's line) is taken by number only by the system login and the
  // sysop, so that no user can hold the line off.
  Result AllocateNode(Session& s, int32_t want);
  static bool OnProbation(const Session& s);
  // The node an "any node" of S gets (0: none): a free one that no
  // front-end mailer answers; else the one held longest on probation, whose
  // holder goes to GIVER; else a free front-end node. A front-end node, free
  // or on probation, only when FRONTEND: for whoever will hold it with the
  // system's rights.
  int32_t NodeFor(const Session& s, bool frontEnd, std::shared_ptr<Session>* giver);
  // S takes node N, from GIVER when that holds it on probation.
  void TakeNode(Session& s, int32_t n, const std::shared_ptr<Session>& giver);
  // The node that user USER holds on a context other than S; 0 when none.
  int32_t NodeOfUser(int32_t user, const Session& s);
  // Before S is logged in as a user with RECORD (USERID; 0: the system
  // login): 0 when the login may stand, with the node it takes in NODE and
  // its holder so far in GIVER; else the status that refuses it, logged.
  // A user login on a context that asked for a node, or that holds one,
  // is refused when the user holds a node elsewhere and may hold only one.
  // An ordinary user's login on a context that holds a front-end node, by
  // whatever way it came by it, exchanges it for another node, or is
  // refused when none is left: only the system's rights hold the line.
  uint32_t NodeAtLogin(Session& s, int32_t userId, const std::vector<uint8_t>& record, int32_t& node,
                       std::shared_ptr<Session>& giver);
  // Whether a user record names the sysop profile.
  bool SysopRecord(const std::vector<uint8_t>& record) const;
  // Whether S has the system's rights over the host: the system login or
  // the sysop (under mu_).
  bool SystemRights(const Session& s) const;
  // Frees the nodes whose probation has run out.
  void LapseNodes();
  // Takes S's node away (logged with WHY).
  void DropNode(Session& s, const std::string& why);
  // A refusal of WHAT ("a node") to S for WHY, logged through the hold-back
  // per source and account, BURST lines a period (under mu_).
  void Refused(const Session& s, const std::string& what, const std::string& why, size_t burst = 1);
  // The key of S's source and account in the hold-back of refusals (under mu_).
  static std::string RefusalCaller(const Session& s);
  void NodeRefused(const Session& s, const std::string& why) { Refused(s, "a node", why); }
  // Who a context is, for the log: "the system login", "user 7" or "nobody
  // logged in", with its peer.
  static std::string Holder(const Session& s);
  // The context's event GUID (none: all zero), under mu_.
  void SetGuid(Session& s, const std::array<uint8_t, 16>& guid);
  Result LoginCheck(Session& s, const std::string& response, const std::string& secret);
  // A system-login response on S (the system login, and the response that
  // adding or changing a user carries): 0 when it answers the challenge with
  // the system secret, else 0x20000005 or, for a source locked out or an
  // attempt from elsewhere not in its turn, 0x2000001F. Counted as logins are.
  uint32_t SystemAnswer(const plat::rpc::CallInfo& ci, Session& s, const std::string& response);
  Result UserLogin(const plat::rpc::CallInfo& ci, Session& s, qoproc::ServerCall& c, int recordArg);
  // Failed logins of one key (a source; a user and a source), for the lockout.
  struct LoginFailures {
    int count = 0;            // since the last lock or success
    int64_t lockedUntil = 0;  // Unix seconds
    int64_t last = 0;         // of the last failure
  };
  // Counts a failure of KEY (under mu_): the failures now, LOCKEDNOW when this
  // one locked it.
  template <class Key>
  int CountFailure(std::map<Key, LoginFailures>& table, const Key& key, int64_t now, bool& lockedNow);
  // Waits before a refusal answers, longer for each further failure.
  static void SlowDown(int failures);
  bool SourceLocked(const std::string& source);
  // The ceiling of an account's failed logins from all sources together (an
  // account: a user id, or kSystemAccount). Past it, a source elsewhere than
  // this machine that fails waits: its next attempt is checked no sooner than
  // a delay after its own last failure, one at a time, the delay doubling
  // with each further failure of the account. A source that has not failed
  // is checked at once, so others' failures never keep a right password out.
  // The waits of up to opt_.ceilingSources sources are kept each; room is
  // made among those whose wait is over, never by forgetting a wait. When
  // every place is taken by a source in its wait, the sources without one
  // share one wait, so that no source is checked sooner than the rules allow.
  static constexpr int64_t kSystemAccount = -1;
  struct SourceTurn {
    int64_t failedMs = 0;   // steady ms of its last failure; 0: none
    bool checking = false;  // an attempt of it is being checked past the ceiling
  };
  // The turn an attempt took: none, its source's own, or the shared one.
  enum class Turn { kNone, kOwn, kShared };
  struct Ceiling {
    int failures = 0;    // within the quiet time
    int64_t lastMs = 0;  // steady ms of the last failure
    int64_t delayMs = 0;  // a failed source's wait; 0 below the ceiling
    int64_t refusalLoggedMs = 0;
    int64_t crowdLoggedMs = 0;  // when the shared wait was last logged
    int64_t roomAtMs = 0;  // no wait of the full table ends before this (steady ms)
    std::map<std::string, SourceTurn> sources;  // elsewhere, by source
    SourceTurn shared;  // of the sources that found no place
  };
  // Frees the places of sources whose wait is over in a full table (under mu_).
  void MakeRoom(Ceiling& c, int64_t now);
  // The place of SOURCE, made when there is room; null when none can be.
  SourceTurn* Place(Ceiling& c, const std::string& source, int64_t now);
  // Before an attempt of S's source on ACCOUNT (WHO, for the log) is
  // checked: 0 once its turn has come (waited for here), or 0x2000001F when
  // it is further off than an attempt is held. TAKEN: the turn the attempt
  // took, which CeilingFailure or CeilingSuccess gives back.
  uint32_t AwaitTurn(int64_t account, const Session& s, const std::string& who, Turn& taken);
  // After a checked answer of S's source that failed (under mu_): the
  // ceiling's count, the delay it sets and the source's wait.
  void CeilingFailure(int64_t account, const Session& s, Turn taken, const std::string& who);
  // After one that succeeded (under mu_): the source's failures are
  // forgotten; REFUND: failures of this same login to take back (the
  // client's first answer, when its second form was the right one).
  void CeilingSuccess(int64_t account, const Session& s, Turn taken, int refund);
  void DiscoveryLoop(int fd);

  Options opt_;
  std::string name_;
  // Every refusal line of the server, held back per caller and kind; before
  // the data it is handed to, which may say refusals until they are gone.
  RefusalLog refusals_;
  HostDb db_;
  DataFamilies data_;
  qojson::Value seed_;  // held from the database seed to the data families' seed
  SiteBase site_;
  FileBase files_;
  std::unique_ptr<plat::rpc::Server> rpc_;
  std::map<uint16_t, qoproc::Handler> handlers_;
  // The handlers by procedure number, looked up at every call (null: none).
  std::array<const qoproc::Handler*, 256> byOpnum_{};
  int tcpPort_ = 0;
  int discoveryPort_ = 0;
  int discoveryFd_ = -1;
  std::thread discovery_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> requests_{0};

  std::mutex mu_;
  std::condition_variable eventCv_;
  uint32_t nextConnection_ = 1;
  std::map<uint32_t, std::weak_ptr<Session>> sessions_;        // by connection id
  // Of sessions_, those a user is logged in on: changed under mu_, read by
  // GetUsersOnline without it (anyone may ask, as often as it likes).
  std::atomic<int32_t> usersOnline_{0};
  std::map<int32_t, uint32_t> nodes_;                          // node -> connection id
  std::map<std::array<uint8_t, 16>, std::deque<std::pair<uint32_t, TServerEvent>>> events_;
  std::unordered_map<int32_t, std::weak_ptr<Session>> byHandle_;  // by handle number
  std::map<std::array<uint8_t, 16>, size_t> guidHolders_;          // event GUID -> contexts that set it
  std::map<uint64_t, size_t> anonymousByConnection_;              // connection -> contexts not logged in
  std::map<std::string, size_t> anonymousBySource_;               // source -> contexts not logged in
  int64_t contextRefusalLogged_ = 0;                              // steady ms
  size_t contextRefusalsHeld_ = 0;                                // refusals since, not logged
  std::map<std::string, LoginFailures> systemFailures_;                  // by source
  std::map<std::pair<int32_t, std::string>, LoginFailures> userFailures_;  // by user and source
  std::map<int64_t, Ceiling> ceilings_;                                  // by account
  std::condition_variable turnCv_;  // a source's turn given back
  std::map<uint64_t, int> adoptByConnection_;                       // failed adoptions per connection
  std::map<std::string, std::pair<int, int64_t>> adoptBySource_;    // source -> failed adoptions, last one
  // The nodes, read at the start: every one, in order; the ones an "any
  // node" takes first, in order; the lines that a front-end mailer answers.
  std::vector<int32_t> definedNodes_;
  std::vector<int32_t> anyNodeOrder_;
  std::vector<int32_t> frontEndNodes_;
};

}  // namespace qohost
