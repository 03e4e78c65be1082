// DCE/RPC connection-oriented transport of the host interface.
//
// PDUs: bind, bind_ack, bind_nak, alter_context(_resp), request, response,
// fault; fragmentation and reassembly both ways; no authentication. Transports:
// TCP ("ncacn_ip_tcp:ADDR[PORT]") and a Unix socket for the local endpoint
// ("ncalrpc:[NAME]", a socket named NAME in the RPC directory).
//
// Association groups: the connections that one client Binding opens join one
// group (the first bind_ack names it); the server keeps a group while any of
// its connections lives and runs down the group's context handles when the
// last one closes.
//
// Trust is earned per connection: a group id is no secret (anyone may bind
// into a known group), so only a connection on which the server's dispatcher
// saw a call of a logged-in client is spared the idle time-out and may send
// large requests. Connections per group and trusted connections per owner are
// capped. The others ("anonymous") are capped per source, and a full table
// makes room by closing one of them: a connection that has not logged in
// never closes one that has, and one from another host never closes one of
// this machine (its users' clients have just connected to log in).
//
// A source is who a connection comes from: the peer's address, or on this
// machine (the local endpoint, TCP over loopback) the peer's Unix user, however
// many loopback addresses that user connects from.
//
// A connection gets a thread of its own only once its first PDU (the bind)
// has arrived whole. Until then the accept thread holds it, a few per client
// address and only for a short time, so that a burst of connections that
// never bind costs the server no threads and keeps nobody else waiting.
//
// Every length read off the wire is bounded: a fragment by the negotiated
// fragment size, a reassembled request or response by a fixed cap. A violation
// ends the connection; the client reports it as 1783 (bad stub data).
#pragma once
#include <sys/types.h>

#include <atomic>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace plat::rpc {

// Windows statuses that the transport reports.
enum RpcStatus : uint32_t {
  kRpcOk = 0,
  kRpcContextMismatch = 6,          // RPC_X_SS_CONTEXT_MISMATCH (ERROR_INVALID_HANDLE)
  kRpcAccessDenied = 5,              // ERROR_ACCESS_DENIED: the server on this machine is another user's
  kRpcOutOfMemory = 14,
  kRpcTimedOut = 1460,              // ERROR_TIMEOUT: the calling thread's call limit ran out
  kRpcInvalidStringBinding = 1700,  // RPC_S_INVALID_STRING_BINDING
  kRpcInvalidBinding = 1702,        // RPC_S_INVALID_BINDING
  kRpcProtseqNotSupported = 1703,   // RPC_S_PROTSEQ_NOT_SUPPORTED
  kRpcUnknownIf = 1717,             // RPC_S_UNKNOWN_IF
  kRpcServerUnavailable = 1722,     // RPC_S_SERVER_UNAVAILABLE
  kRpcServerTooBusy = 1723,         // RPC_S_SERVER_TOO_BUSY: a limit of the server refused the connection
  kRpcCallFailed = 1726,            // RPC_S_CALL_FAILED
  kRpcCallFailedDne = 1727,         // RPC_S_CALL_FAILED_DNE: not executed
  kRpcProtocolError = 1728,         // RPC_S_PROTOCOL_ERROR
  kRpcProcnumOutOfRange = 1745,     // RPC_S_PROCNUM_OUT_OF_RANGE
  kRpcNullRefPointer = 1780,        // RPC_X_NULL_REF_POINTER
  kRpcBadStubData = 1783,           // RPC_X_BAD_STUB_DATA
};

// Fault statuses a server puts into a fault PDU (NCA codes).
enum NcaStatus : uint32_t {
  kNcaOpRangeError = 0x1c010002,
  kNcaUnknownIf = 0x1c010003,
  kNcaProtoError = 0x1c01000b,
  kNcaContextMismatch = 0x1c00001a,
  kNcaFaultNdr = 0x000006f7,  // bad stub data; the server also closes the connection
};

// Windows status a client reports for a fault status.
uint32_t StatusOfFault(uint32_t ncaStatus);

// PDU types and flags.
enum PduType : uint8_t {
  kRequest = 0,
  kResponse = 2,
  kFault = 3,
  kBind = 11,
  kBindAck = 12,
  kBindNak = 13,
  kAlterContext = 14,
  kAlterContextResp = 15,
  kShutdown = 17,
  kCoCancel = 18,
  kOrphaned = 19,
};
enum PfcFlags : uint8_t {
  kPfcFirstFrag = 0x01,
  kPfcLastFrag = 0x02,
  kPfcPendingCancel = 0x04,
  kPfcConcMpx = 0x10,
  kPfcDidNotExecute = 0x20,
  kPfcMaybe = 0x40,
  kPfcObjectUuid = 0x80,
};

constexpr size_t kCommonHeaderSize = 16;
constexpr size_t kRequestHeaderSize = 24;   // + 16 with an object UUID
constexpr size_t kResponseHeaderSize = 24;
constexpr uint16_t kMinFragment = 1432;     // every implementation must take this much
constexpr uint16_t kDefaultFragment = 4280;
constexpr uint32_t kDefaultMaxStub = 4u << 20;  // a reassembled request or response

using Uuid = std::array<uint8_t, 16>;  // in NDR byte order (first three fields little-endian)

// Parses "678dc7f0-f277-11cd-96ca-00801387253e".
std::optional<Uuid> ParseUuid(const std::string& text);
std::string UuidText(const Uuid& u);

struct SyntaxId {
  Uuid uuid{};
  uint16_t major = 0;
  uint16_t minor = 0;
  bool operator==(const SyntaxId&) const = default;
};
extern const SyntaxId kNdrSyntax;  // 8a885d04-1ceb-11c9-9fe8-08002b104860 v2.0

// A context handle as it travels: attributes and a UUID, 20 bytes. All zero is null.
struct ContextHandle {
  std::array<uint8_t, 20> bytes{};
  bool IsNull() const;
  bool operator==(const ContextHandle&) const = default;
  bool operator<(const ContextHandle& o) const { return bytes < o.bytes; }
};

// ---- PDUs ----------------------------------------------------------------

struct CommonHeader {
  uint8_t version = 5;
  uint8_t versionMinor = 0;
  uint8_t type = 0;
  uint8_t flags = 0;
  std::array<uint8_t, 4> drep{0x10, 0, 0, 0};
  uint16_t fragLength = 0;
  uint16_t authLength = 0;
  uint32_t callId = 0;
  bool BigEndian() const { return (drep[0] & 0xF0) == 0; }
};

struct ContextElement {
  uint16_t contextId = 0;
  SyntaxId abstract;
  std::vector<SyntaxId> transfers;
};
struct ContextResult {
  uint16_t result = 0;  // 0 acceptance, 1 user rejection, 2 provider rejection
  uint16_t reason = 0;  // 1 abstract syntax, 2 transfer syntaxes not supported
  SyntaxId transfer;
};

// A parsed PDU. Only the fields of its type are filled.
struct Pdu {
  CommonHeader header;
  // bind, alter_context, bind_ack, alter_context_resp
  uint16_t maxXmitFrag = 0;
  uint16_t maxRecvFrag = 0;
  uint32_t assocGroup = 0;
  std::vector<ContextElement> contexts;  // bind, alter_context
  std::string secondaryAddress;          // bind_ack
  std::vector<ContextResult> results;    // bind_ack, alter_context_resp
  uint16_t rejectReason = 0;             // bind_nak
  // request, response, fault
  uint32_t allocHint = 0;
  uint16_t contextId = 0;
  uint16_t opnum = 0;                    // request
  std::optional<Uuid> object;            // request with an object UUID
  uint32_t status = 0;                   // fault
  std::span<const uint8_t> stub;         // request, response: points into the parsed bytes
};

// Parses one whole PDU (header and body, `size` == its fragment length).
// Returns false for anything malformed: wrong version, lengths that disagree,
// counts that run past the end, authentication data.
bool ParsePdu(const uint8_t* data, size_t size, Pdu& out);

// Encoders; each returns the whole PDU with its fragment length filled in.
std::vector<uint8_t> EncodeBind(uint8_t type, uint32_t callId, uint16_t maxXmit, uint16_t maxRecv,
                                uint32_t assocGroup, const std::vector<ContextElement>& contexts);
std::vector<uint8_t> EncodeBindAck(uint8_t type, uint32_t callId, uint16_t maxXmit, uint16_t maxRecv,
                                   uint32_t assocGroup, const std::string& secondaryAddress,
                                   const std::vector<ContextResult>& results);
std::vector<uint8_t> EncodeBindNak(uint32_t callId, uint16_t reason);
std::vector<uint8_t> EncodeFault(uint32_t callId, uint16_t contextId, uint32_t status, bool didNotExecute);
// Request or response fragments of a stub, each at most maxFrag bytes long.
std::vector<std::vector<uint8_t>> EncodeFragments(uint8_t type, uint32_t callId, uint16_t contextId,
                                                  uint16_t opnum, std::span<const uint8_t> stub,
                                                  uint16_t maxFrag);

// ---- String bindings -------------------------------------------------------

// "[uuid@]protseq:address[endpoint,options]", e.g. "ncacn_ip_tcp:127.0.0.1[4011]"
// or "ncalrpc:[Brakken]". The endpoint may also be written "endpoint=4011".
struct StringBinding {
  std::string objectUuid;
  std::string protseq;
  std::string address;
  std::string endpoint;
  std::string options;
  static std::optional<StringBinding> Parse(const std::string& text);
  std::string Compose() const;
};

// The directory of local endpoints: $KZ_RPC_DIR, else $XDG_RUNTIME_DIR/kz/rpc,
// else /tmp/kz-UID/rpc.
std::string LocalEndpointDir();
// The socket of a local endpoint name (a bare name; anything with "/" or ".." is refused).
std::optional<std::string> LocalEndpointPath(const std::string& endpoint);

// ---- Client ----------------------------------------------------------------

struct ClientOptions {
  SyntaxId interface;
  uint16_t maxFrag = kDefaultFragment;
  uint32_t maxResponse = kDefaultMaxStub;
  uint32_t connectTimeoutMs = 15000;
  // Asked of every connection a Binding opens to a server on this machine
  // (the local endpoint, or TCP to one of this machine's addresses) with the
  // Unix user that owns the server's end (-1: not to be told); a connection
  // it refuses is closed and the call ends with kRpcAccessDenied.
  std::function<bool(int64_t uid)> acceptLocalPeer;
};

struct Reply {
  std::vector<uint8_t> stub;
  bool bigEndian = false;
};

// Is ADDR (of FAMILY AF_INET or AF_INET6, 4 or 16 bytes in network order)
// one of this machine's: loopback, or an address of one of its interfaces?
bool AddressOfThisMachine(int family, const void* addr);

// A time limit for the calls the calling thread makes from now on, in
// milliseconds; 0 (the default) lets a call wait for its answer however long
// the server takes. Each Binding::Call, Ping and OpenChannel of the thread must
// be done within it, connect, bind, request and answer together; one that is
// not ends with kRpcTimedOut and its connection is closed (an answer that came
// later could not be told from the next call's). A call made on the server
// may have run there all the same. Every thread keeps its own limit. Returns
// the limit it had.
uint32_t SetThreadCallLimit(uint32_t ms);
uint32_t ThreadCallLimit();

class PduReader;

// One connection, bound to the interface.
class ClientConnection {
 public:
  ~ClientConnection();
  // Connects and binds; joins `assocGroup` when not 0. Status 0 or a Windows RPC status.
  // With a deadline (steady milliseconds, 0: none) the bind must be answered
  // by then, else kRpcTimedOut.
  static uint32_t Open(const StringBinding& binding, const ClientOptions& options, uint32_t assocGroup,
                       std::unique_ptr<ClientConnection>& out, int64_t deadline = 0);
  // One call: sends the request stub (fragmented as needed), waits for the
  // response. Returns 0 with the reply, a fault's status, or a transport status.
  // A transport failure or bounds violation marks the connection broken, and
  // so does a deadline (steady milliseconds, 0: none) that passes before the
  // whole answer is in (kRpcTimedOut).
  uint32_t Call(uint16_t opnum, std::span<const uint8_t> stub, Reply& reply, int64_t deadline = 0);
  // Ends a call waiting on this connection from another thread.
  void Shutdown();
  bool Broken() const { return broken_; }
  // True when the peer has closed or sent something unasked while idle.
  bool PeerGone() const;
  uint32_t AssocGroup() const { return assocGroup_; }
  uint16_t MaxXmit() const { return maxXmit_; }
  // A server on this machine (the local endpoint, or TCP to one of this
  // machine's addresses): the Unix user owning its end, -1 when that cannot
  // be told. A server elsewhere: -1.
  int64_t PeerUid() const { return peerUid_; }
  bool PeerOnThisMachine() const { return peerLocal_; }

 private:
  ClientConnection() = default;
  int fd_ = -1;
  std::unique_ptr<PduReader> reader_;  // what was received and not yet read
  uint16_t maxXmit_ = kMinFragment;
  uint16_t maxRecv_ = kDefaultFragment;
  uint32_t maxResponse_ = kDefaultMaxStub;
  uint32_t assocGroup_ = 0;
  uint32_t nextCallId_ = 1;
  int64_t peerUid_ = -1;
  bool peerLocal_ = false;
  std::atomic<bool> broken_{false};
};

// The process-wide binding of a string binding: a pool of connections of one
// association group, used by any number of threads at once.
class Binding {
 public:
  // Parses the string binding; 1700 when malformed, 1703 for another protocol sequence.
  static uint32_t Create(const std::string& stringBinding, const ClientOptions& options,
                         std::unique_ptr<Binding>& out);
  ~Binding();
  // A call on an idle pooled connection, or a new one.
  uint32_t Call(uint16_t opnum, std::span<const uint8_t> stub, Reply& reply);
  // Is the server there? Opens (and pools) a connection when none is idle.
  uint32_t Ping();
  // A connection of its own in the binding's group (the callback thread's).
  uint32_t OpenChannel(std::unique_ptr<ClientConnection>& out);
  // Closes the idle connections; calls running on others end when they return.
  void CloseIdle();
  uint32_t AssocGroup() const;
  const StringBinding& Target() const { return target_; }
  // The server as last seen: its Unix user when on this machine (-1 when
  // that cannot be told, or elsewhere), and whether it is on this machine.
  int64_t PeerUid() const;
  bool PeerOnThisMachine() const;

 private:
  uint32_t Acquire(std::unique_ptr<ClientConnection>& out, int64_t deadline);
  void Release(std::unique_ptr<ClientConnection> conn);
  // The options' check of a server on this machine (none: any is taken).
  bool LocalPeerAccepted(const ClientConnection& c) const;
  StringBinding target_;
  ClientOptions options_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<ClientConnection>> idle_;
  uint32_t group_ = 0;
  int64_t peerUid_ = -1;
  bool peerLocal_ = false;
};

// ---- Server ----------------------------------------------------------------

// Who a connection comes from (see the top of this file).
struct Source {
  std::string key;          // "uid N" on this machine ("this machine" when the kernel does not tell the user), else the address
  bool thisMachine = false;  // the local endpoint, or TCP over loopback
  int64_t uid = -1;         // Unix socket; TCP over loopback when the kernel tells it
  int64_t pid = -1;         // Unix socket only
  uint32_t ipv4 = 0;        // TCP over IPv4, network byte order
};
// The source of a connected socket (LOCAL: the local endpoint's Unix socket).
Source SourceOf(int fd, bool local);

struct CallInfo {
  uint32_t assocGroup = 0;
  uint16_t opnum = 0;
  bool bigEndian = false;
  bool local = false;       // over the Unix socket
  Source source;            // who the connection comes from
  int fd = -1;              // the connection; a handler that waits long polls it for the peer's hang-up
  uint64_t connection = 0;  // a number of its own for each connection served
  // Asked by the dispatcher when a call comes from a logged-in client: the
  // connection is trusted from now on (true), or its owner already holds as
  // many trusted connections as allowed (false). Owner 0 has no such cap.
  // Null for a connection served without a table (ServeConnection).
  std::function<bool(uint64_t owner)> earnTrust;
  // Whether the connection is trusted already.
  std::function<bool()> trusted;
};

// Answers one call: fills `out` with the response stub and returns 0, or
// returns a fault status (an NcaStatus or a Windows code). kNcaFaultNdr also
// closes the connection.
using Dispatcher = std::function<uint32_t(const CallInfo& call, std::span<const uint8_t> in,
                                          std::vector<uint8_t>& out)>;

struct ServerOptions {
  SyntaxId interface;
  uint16_t maxFrag = kDefaultFragment;
  uint32_t maxRequest = kDefaultMaxStub;
  size_t maxConnections = 512;
  // Slow and idle peers. A PDU, and each further fragment of a request, must
  // arrive whole within readTimeoutMs of its first byte. A connection that
  // has not earned trust (CallInfo::earnTrust) is closed after idleTimeoutMs
  // without a call and may send requests of at most maxUntrustedRequest
  // bytes. 0 turns a time-out off.
  uint32_t readTimeoutMs = 10000;
  uint32_t idleTimeoutMs = 60000;
  uint32_t maxUntrustedRequest = 64u << 10;
  // The bytes that requests of trusted connections may hold beyond
  // maxUntrustedRequest, all together, while they arrive.
  uint64_t maxLargeRequestBytes = 256ull << 20;
  // Connections in one association group (a bind beyond is refused, the
  // client's 1723), and trusted connections of one owner.
  size_t maxPerGroup = 64;
  size_t maxPerOwner = 64;
  // Connections whose first PDU has not arrived whole yet ("unbound"): each
  // is closed when that PDU is not in within bindTimeoutMs (0: no limit); a
  // client address (on the local endpoint: a user) holds at most
  // maxUnboundPerSource of them and all addresses together maxUnbound, a
  // newcomer beyond closing the oldest of its address, else the oldest of all.
  uint32_t bindTimeoutMs = 5000;
  size_t maxUnboundPerSource = 32;
  size_t maxUnbound = 256;
  // Bound connections that have not earned trust ("anonymous"): a source
  // holds at most maxAnonymousPerSource of them (0: no cap), a newcomer beyond
  // closing the oldest of its source. A full table (maxConnections) closes
  // the oldest anonymous connection of the source that holds the most of
  // them (of those that hold as many, the one whose oldest came first),
  // another host's before this machine's; a trusted connection is never
  // closed to make room, nor one of this machine for a newcomer from
  // another host: when none may go, a newcomer's bind is refused (the
  // client's 1723). The connections that have not bound make room for a
  // newcomer alike: another host's oldest goes first, this machine's only
  // for a newcomer of this machine.
  size_t maxAnonymousPerSource = 64;
  // Where the transport says why it refused or closed a connection; null: nowhere.
  std::function<void(const std::string& text)> log;
};

// Context handles of a server, each valid in the association group that made it.
class ContextTable {
 public:
  using Object = std::shared_ptr<void>;
  ContextHandle Create(uint32_t group, Object obj);
  // The object of a handle made in this group; null otherwise.
  Object Find(uint32_t group, const ContextHandle& h) const;
  // Removes and returns the object; null when the handle is not of this group.
  Object Close(uint32_t group, const ContextHandle& h);
  // Removes every handle of the group and returns their objects.
  std::vector<Object> RunDown(uint32_t group);
  size_t Count() const;

 private:
  mutable std::mutex mu_;
  std::map<ContextHandle, std::pair<uint32_t, Object>> map_;
};

class Server {
 public:
  Server(ServerOptions options, Dispatcher dispatcher);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on TCP over IPv4 (ADDRESS a numeric IPv4 address; anything else
  // is refused with EINVAL); port 0 picks a free one. Returns the port,
  // or -1 with errno.
  int ListenTcp(const std::string& address, uint16_t port);
  // Listens on the socket of a local endpoint (its directory is created mode
  // 0700 and must belong to us). Returns false with errno.
  bool ListenLocal(const std::string& endpoint);
  bool ListenUnixPath(const std::string& path);
  // Starts the accept thread.
  void Start();
  // Stops listening, closes every connection and waits for their threads.
  void Stop();

  // Serves one already connected stream until it closes (tests, fuzzing).
  // `endpoint` is what the bind_ack names as the secondary address.
  void ServeConnection(int fd, bool local, const std::string& endpoint = {});

  ContextTable& Contexts() { return contexts_; }
  // Called after a group's last connection closed, after its contexts were run down.
  void OnGroupClosed(std::function<void(uint32_t group, std::vector<ContextTable::Object>&)> fn) {
    onGroupClosed_ = std::move(fn);
  }
  size_t GroupCount() const;
  // Association groups made since the server started (a client that keeps its
  // binding makes one however many calls it makes).
  size_t GroupsOpened() const { return groupsOpened_.load(); }
  // Connections served (bound, each on a thread of its own), and those the
  // accept thread holds until their first PDU is in.
  size_t ConnectionCount() const { return connCount_.load(); }
  size_t UnboundCount() const { return unboundCount_.load(); }

 private:
  struct Listener {
    int fd;
    bool local;
    std::string unlinkPath;
    std::string endpoint;  // the port, or the local endpoint's name
  };
  struct Conn;
  class Acceptor;
  // Accepts on every listener and holds each connection until its first PDU
  // is whole (rpcaccept.cpp).
  void AcceptLoop();
  // Takes a connection whose first PDU (FIRST) has arrived into the table
  // and starts its thread; false when it was refused instead.
  bool Admit(int fd, const Listener& l, std::vector<uint8_t> first, Source source);
  // Serves a connection; FIRST holds what has arrived of it already.
  void Serve(const std::shared_ptr<Conn>& conn, bool local, const std::string& endpoint,
             std::vector<uint8_t> first = {});
  // The anonymous connections of each source (under mu_).
  void AddAnonymous(Conn& conn);
  void DropAnonymous(Conn& conn);
  // The source whose oldest anonymous connection a full table closes for a
  // newcomer (HERE: of this machine); null when none may go (under mu_).
  const std::string* RoomFrom(bool here) const;
  // Closes a connection to make room; its thread ends and takes it out (under mu_).
  void Evict(Conn& conn);
  // Joins REQUESTED, or a new group for 0 (GROUP is the one joined).
  enum class Join { kJoined, kGone, kFull };
  Join JoinGroup(uint32_t requested, uint32_t& group);
  void LeaveGroup(uint32_t group);
  bool EarnTrust(Conn& conn, uint64_t owner);
  void LoseTrust(Conn& conn);
  // Says TEXT through options_.log, at most once every ten seconds for each
  // KIND (a flood would otherwise flood the log too); the lines held back
  // are counted in the next one.
  void Log(int kind, const std::string& text);

  ServerOptions options_;
  Dispatcher dispatcher_;
  ContextTable contexts_;
  std::function<void(uint32_t, std::vector<ContextTable::Object>&)> onGroupClosed_;
  std::vector<Listener> listeners_;
  std::thread acceptThread_;
  int wakeFd_ = -1;  // an eventfd that ends the accept loop
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, size_t> groups_;  // group -> live connections
  std::map<uint64_t, size_t> owners_;  // owner -> trusted connections
  std::atomic<uint64_t> largeHeld_{0};  // request bytes held beyond maxUntrustedRequest
  std::mutex logMu_;
  std::map<int, std::pair<int64_t, size_t>> logged_;  // kind -> when last said, lines held back since
  std::map<int, std::shared_ptr<Conn>> conns_;  // by descriptor
  size_t evicting_ = 0;                           // closed to make room, not yet gone
  std::map<std::string, std::list<Conn*>> anonymous_;  // source -> its anonymous connections, oldest first
  // Every source of anonymous_ by (how many it holds, the bitwise complement
  // of when its oldest came), other hosts' [0] apart from this machine's [1]:
  // the last of each is the one a full table takes from.
  std::set<std::tuple<size_t, uint64_t, std::string>> bySize_[2];
  uint64_t admitted_ = 0;  // connections admitted so far: the order they came in
  std::atomic<size_t> connCount_{0};
  std::atomic<size_t> unboundCount_{0};
  std::atomic<size_t> groupsOpened_{0};
  std::atomic<bool> stopping_{false};
  bool started_ = false;
};

}  // namespace plat::rpc
