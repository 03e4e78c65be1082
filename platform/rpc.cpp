#include "platform/rpc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/ndr.h"
#include "platform/random.h"
#include "platform/rpcconn.h"

namespace plat::rpc {

const SyntaxId kNdrSyntax = {
    *ParseUuid("8a885d04-1ceb-11c9-9fe8-08002b104860"), 2, 0};

// ---- small helpers -----------------------------------------------------------

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int64_t NowMs() { return SteadyMs(); }

enum class ReadResult { kOk, kClosed, kTooLong, kMalformed, kTimedOut };

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= size_t(r);
  }
  return true;
}

}  // namespace

HeaderVerdict FragmentLengthOf(const uint8_t* h, uint16_t maxFrag, uint16_t& len) {
  if (h[0] != 5 || h[1] != 0) return HeaderVerdict::kMalformed;
  const bool big = (h[4] & 0xF0) == 0;
  len = big ? uint16_t(h[8] << 8 | h[9]) : uint16_t(h[9] << 8 | h[8]);
  if (len < kCommonHeaderSize) return HeaderVerdict::kMalformed;
  return len > maxFrag ? HeaderVerdict::kTooLong : HeaderVerdict::kFits;
}

void RefuseTooLong(int fd, const uint8_t* header) {
  const uint32_t callId = uint32_t(header[12]) | uint32_t(header[13]) << 8 | uint32_t(header[14]) << 16 |
                          uint32_t(header[15]) << 24;
  const std::vector<uint8_t> fault = EncodeFault(callId, 0, kNcaFaultNdr, true);
  WriteAll(fd, fault.data(), fault.size());
}

// Reads PDUs off a stream through a buffer: one receive takes whatever the
// peer has sent (a whole small PDU, often more), where reading the header and
// the body apart costs a system call each. A PDU is handed out in place, not
// copied. Waits are the socket's receive time-out, so that waiting for a
// request and reading it is one system call, not a poll and a receive.
class PduReader {
 public:
  explicit PduReader(int fd) : fd_(fd) {}
  // Bytes received and not yet handed out.
  bool Buffered() const { return end_ > start_; }
  // Takes bytes that were received before the reader was made.
  void Preload(const std::vector<uint8_t>& bytes) {
    if (data_.size() < bytes.size()) data_.resize(bytes.size());
    if (!bytes.empty()) std::memcpy(data_.data(), bytes.data(), bytes.size());
    start_ = 0;
    end_ = bytes.size();
  }

  // Waits up to waitMs (0: without end) for the next bytes: kOk once some
  // are here, kTimedOut, or kClosed. Ends the life of the last PDU handed out.
  ReadResult Wait(uint32_t waitMs) {
    if (Buffered()) return ReadResult::kOk;
    start_ = end_ = 0;
    for (;;) {
      if (!SetTimeout(waitMs)) return ReadResult::kClosed;
      const ssize_t r = ::recv(fd_, data_.data(), data_.size(), 0);
      if (r > 0) {
        end_ = size_t(r);
        return ReadResult::kOk;
      }
      if (r == 0) return ReadResult::kClosed;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? ReadResult::kTimedOut : ReadResult::kClosed;
    }
  }

  // Reads one PDU: its 16-byte header, then the rest of its fragment length,
  // which must lie between 16 and maxFrag. `pdu` points into the reader and
  // stays valid until the next Wait or Read. With a read time-out (ms, 0:
  // none) the whole PDU must arrive within it once its first byte has come.
  ReadResult Read(uint16_t maxFrag, std::span<const uint8_t>& pdu, uint32_t timeoutMs = 0) {
    int64_t deadline = 0;
    if (timeoutMs > 0 && !Buffered()) {
      // The first byte may take as long as the caller waited for it already.
      if (ReadResult r = Fill(1, 0, deadline); r != ReadResult::kOk) return r;
    }
    return ReadPdu(maxFrag, pdu, timeoutMs, deadline);
  }
  // Reads one PDU, the whole of it (its first byte too) by the deadline
  // (steady milliseconds; 0: no limit), else kTimedOut.
  ReadResult ReadBy(uint16_t maxFrag, std::span<const uint8_t>& pdu, int64_t deadline) {
    return ReadPdu(maxFrag, pdu, 0, deadline);
  }

 private:
  ReadResult ReadPdu(uint16_t maxFrag, std::span<const uint8_t>& pdu, uint32_t timeoutMs, int64_t deadline) {
    if (ReadResult r = Fill(kCommonHeaderSize, timeoutMs, deadline); r != ReadResult::kOk) return r;
    const uint8_t* h = data_.data() + start_;
    uint16_t len = 0;
    const HeaderVerdict v = FragmentLengthOf(h, maxFrag, len);
    if (v == HeaderVerdict::kMalformed) return ReadResult::kMalformed;
    if (v == HeaderVerdict::kTooLong) {
      pdu = std::span<const uint8_t>(h, kCommonHeaderSize);  // the caller answers with the call id
      return ReadResult::kTooLong;
    }
    if (ReadResult r = Fill(len, timeoutMs, deadline); r != ReadResult::kOk) return r;
    pdu = std::span<const uint8_t>(data_.data() + start_, len);
    start_ += len;
    if (start_ == end_) start_ = end_ = 0;  // the bytes stay where they are until the next receive
    return ReadResult::kOk;
  }

  // Has at least `need` bytes buffered, receiving what is there beyond them
  // too. With a time-out the bytes must be in by the deadline (set here when
  // first needed).
  ReadResult Fill(size_t need, uint32_t timeoutMs, int64_t& deadline) {
    if (end_ - start_ >= need) return ReadResult::kOk;
    if (data_.size() - start_ < need) {
      std::memmove(data_.data(), data_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
      if (data_.size() < need) data_.resize(need);
    }
    if (timeoutMs > 0 && deadline == 0) deadline = NowMs() + timeoutMs;
    while (end_ - start_ < need) {
      uint32_t wait = 0;
      if (deadline > 0) {
        const int64_t left = deadline - NowMs();
        if (left <= 0) return ReadResult::kTimedOut;
        // Shortened to what is left, never lengthened: a wait that ends
        // early only goes round again.
        wait = timeout_ != 0 && int64_t(timeout_) <= left ? timeout_ : uint32_t(left);
      }
      if (!SetTimeout(wait)) return ReadResult::kClosed;
      const ssize_t r = ::recv(fd_, data_.data() + end_, data_.size() - end_, 0);
      if (r == 0) return ReadResult::kClosed;
      if (r < 0) {
        if (errno == EINTR || (deadline > 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
        return ReadResult::kClosed;
      }
      end_ += size_t(r);
    }
    return ReadResult::kOk;
  }

  // The socket's receive time-out, set only when it changes (0: none).
  bool SetTimeout(uint32_t ms) {
    if (ms == timeout_) return true;
    timeval tv{time_t(ms / 1000), suseconds_t(ms % 1000) * 1000};
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    timeout_ = ms;
    return true;
  }

  int fd_;
  std::vector<uint8_t> data_ = std::vector<uint8_t>(kDefaultFragment * 4);
  size_t start_ = 0, end_ = 0;
  uint32_t timeout_ = 0;  // as set on the socket
};

namespace {

// Sends the vectors whole with as few system calls as the socket allows.
bool WriteAllV(int fd, iovec* iov, size_t n) {
  while (n > 0) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = n;
    ssize_t r = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t done = size_t(r);
    while (n > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --n;
    }
    if (n > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return true;
}

// Fragments of a request or response must carry whole multiples of 8 bytes
// of stub data, but for the last.
size_t StubPerFragment(uint16_t maxFrag, size_t header) {
  size_t room = maxFrag > header ? maxFrag - header : 0;
  room &= ~size_t(7);
  return room == 0 ? 8 : room;
}

// The 24-byte head of a request or response fragment that carries n bytes of
// the stub, `left` of which (from this fragment on) are still to come.
void FragmentHead(uint8_t* h, uint8_t type, uint8_t flags, uint32_t callId, uint16_t contextId, uint16_t opnum,
                  size_t left, size_t n) {
  const uint16_t len = uint16_t(kRequestHeaderSize + n);
  const uint32_t hint = uint32_t(left);  // allocation hint: what is still to come
  const uint8_t head[kRequestHeaderSize] = {
      5, 0, type, flags, ndr::kDrepLittleEndian, 0, 0, 0,
      uint8_t(len), uint8_t(len >> 8), 0, 0,  // fragment length; no authentication
      uint8_t(callId), uint8_t(callId >> 8), uint8_t(callId >> 16), uint8_t(callId >> 24),
      uint8_t(hint), uint8_t(hint >> 8), uint8_t(hint >> 16), uint8_t(hint >> 24),
      uint8_t(contextId), uint8_t(contextId >> 8),
      // the operation number of a request; a response's cancel count and a reserved byte
      uint8_t(type == kRequest ? opnum : 0), uint8_t(type == kRequest ? opnum >> 8 : 0)};
  std::memcpy(h, head, sizeof head);
}

// Walks the fragments a stub of `size` bytes is cut into: f(flags, offset,
// bytes) for each, in order; an empty stub is one fragment.
template <class F>
void ForEachFragment(size_t size, uint16_t maxFrag, F&& f) {
  const size_t per = StubPerFragment(maxFrag, kRequestHeaderSize);
  size_t off = 0;
  do {
    const size_t take = std::min(per, size - off);
    uint8_t flags = 0;
    if (off == 0) flags |= kPfcFirstFrag;
    if (off + take == size) flags |= kPfcLastFrag;
    f(flags, off, take);
    off += take;
  } while (off < size);
}

// The fragments of one call or answer, sent straight from the stub with
// their heads beside it: no copy into PDUs first, and one system call for
// all of a small call.
bool SendFragments(int fd, uint8_t type, uint32_t callId, uint16_t contextId, uint16_t opnum,
                   std::span<const uint8_t> stub, uint16_t maxFrag) {
  constexpr size_t kPerWrite = 128;  // fragments handed to one sendmsg
  uint8_t heads[kPerWrite][kRequestHeaderSize];
  iovec iov[2 * kPerWrite];
  size_t frags = 0, n = 0;
  bool ok = true;
  ForEachFragment(stub.size(), maxFrag, [&](uint8_t flags, size_t off, size_t take) {
    if (!ok) return;
    FragmentHead(heads[frags], type, flags, callId, contextId, opnum, stub.size() - off, take);
    iov[n++] = {heads[frags], kRequestHeaderSize};
    if (take > 0) iov[n++] = {const_cast<uint8_t*>(stub.data() + off), take};
    if (++frags == kPerWrite || (flags & kPfcLastFrag)) {
      ok = WriteAllV(fd, iov, n);
      frags = n = 0;
    }
  });
  return ok;
}

void WriteHeader(ndr::Writer& w, uint8_t type, uint8_t flags, uint32_t callId) {
  w.U8(5);
  w.U8(0);
  w.U8(type);
  w.U8(flags);
  w.U8(ndr::kDrepLittleEndian);
  w.U8(0);
  w.U8(0);
  w.U8(0);
  w.U16(0);  // fragment length, set by Finish
  w.U16(0);  // no authentication
  w.U32(callId);
}

std::vector<uint8_t> Finish(std::vector<uint8_t> pdu) {
  uint16_t len = uint16_t(pdu.size());
  pdu[8] = uint8_t(len);
  pdu[9] = uint8_t(len >> 8);
  return pdu;
}

void WriteSyntax(ndr::Writer& w, const SyntaxId& s) {
  w.Align(4);
  w.Raw(s.uuid.data(), s.uuid.size());
  w.U16(s.major);
  w.U16(s.minor);
}

// A UUID read in the PDU's byte order is kept in NDR little-endian order.
bool ReadUuid(ndr::Reader& r, Uuid& u) {
  uint32_t a = r.U32();
  uint16_t b = r.U16();
  uint16_t c = r.U16();
  const uint8_t* rest = r.Take(8);
  if (!rest) return false;
  u = {uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16), uint8_t(a >> 24),
       uint8_t(b), uint8_t(b >> 8), uint8_t(c), uint8_t(c >> 8)};
  std::memcpy(u.data() + 8, rest, 8);
  return r.ok();
}

bool ReadSyntax(ndr::Reader& r, SyntaxId& s) {
  if (!ReadUuid(r, s.uuid)) return false;
  s.major = r.U16();
  s.minor = r.U16();
  return r.ok();
}

}  // namespace

uint32_t StatusOfFault(uint32_t nca) {
  switch (nca) {
    case kNcaOpRangeError: return kRpcProcnumOutOfRange;
    case kNcaUnknownIf: return kRpcUnknownIf;
    case kNcaProtoError: return kRpcProtocolError;
    case kNcaContextMismatch: return kRpcContextMismatch;
    case kNcaFaultNdr: return kRpcBadStubData;
    default: return nca;
  }
}

std::optional<Uuid> ParseUuid(const std::string& t) {
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
  uint8_t raw[16];
  size_t k = 0;
  for (size_t i = 0; i < 36;) {
    if (t[i] == '-') {
      ++i;
      continue;
    }
    int hi = HexDigit(t[i]), lo = HexDigit(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    raw[k++] = uint8_t(hi << 4 | lo);
    i += 2;
  }
  // raw holds the text order; the first three fields travel little-endian.
  return Uuid{raw[3], raw[2], raw[1], raw[0], raw[5], raw[4], raw[7], raw[6],
              raw[8], raw[9], raw[10], raw[11], raw[12], raw[13], raw[14], raw[15]};
}

std::string UuidText(const Uuid& u) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                u[3], u[2], u[1], u[0], u[5], u[4], u[7], u[6], u[8], u[9], u[10], u[11], u[12], u[13],
                u[14], u[15]);
  return buf;
}

bool ContextHandle::IsNull() const {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// ---- PDUs ----------------------------------------------------------------------

bool ParsePdu(const uint8_t* data, size_t size, Pdu& out) {
  out = Pdu{};
  if (size < kCommonHeaderSize) return false;
  CommonHeader& h = out.header;
  h.version = data[0];
  h.versionMinor = data[1];
  h.type = data[2];
  h.flags = data[3];
  std::memcpy(h.drep.data(), data + 4, 4);
  if (h.version != 5 || h.versionMinor != 0) return false;
  ndr::Reader r(data, size, h.BigEndian());
  r.Take(8);
  h.fragLength = r.U16();
  h.authLength = r.U16();
  h.callId = r.U32();
  if (h.fragLength != size || h.authLength != 0) return false;

  switch (h.type) {
    case kBind:
    case kAlterContext: {
      out.maxXmitFrag = r.U16();
      out.maxRecvFrag = r.U16();
      out.assocGroup = r.U32();
      uint8_t n = r.U8();
      r.U8();
      r.U16();
      for (unsigned i = 0; i < n && r.ok(); ++i) {
        ContextElement e;
        e.contextId = r.U16();
        uint8_t nt = r.U8();
        r.U8();
        if (!ReadSyntax(r, e.abstract)) return false;
        for (unsigned j = 0; j < nt && r.ok(); ++j) {
          SyntaxId s;
          if (!ReadSyntax(r, s)) return false;
          e.transfers.push_back(s);
        }
        out.contexts.push_back(std::move(e));
      }
      return r.ok();
    }
    case kBindAck:
    case kAlterContextResp: {
      out.maxXmitFrag = r.U16();
      out.maxRecvFrag = r.U16();
      out.assocGroup = r.U32();
      uint16_t len = r.U16();
      const uint8_t* addr = r.Take(len);
      if (!addr) return false;
      out.secondaryAddress.assign(reinterpret_cast<const char*>(addr),
                                  strnlen(reinterpret_cast<const char*>(addr), len));
      r.Align(4);
      uint8_t n = r.U8();
      r.U8();
      r.U16();
      for (unsigned i = 0; i < n && r.ok(); ++i) {
        ContextResult res;
        res.result = r.U16();
        res.reason = r.U16();
        if (!ReadSyntax(r, res.transfer)) return false;
        out.results.push_back(res);
      }
      return r.ok();
    }
    case kBindNak:
      out.rejectReason = r.U16();
      return r.ok();  // the version list that may follow is not needed
    case kRequest: {
      out.allocHint = r.U32();
      out.contextId = r.U16();
      out.opnum = r.U16();
      if (h.flags & kPfcObjectUuid) {
        Uuid u;
        if (!ReadUuid(r, u)) return false;
        out.object = u;
      }
      if (!r.ok()) return false;
      out.stub = std::span<const uint8_t>(data + r.Position(), size - r.Position());
      return true;
    }
    case kResponse: {
      out.allocHint = r.U32();
      out.contextId = r.U16();
      r.U8();  // cancel count
      r.U8();
      if (!r.ok()) return false;
      out.stub = std::span<const uint8_t>(data + r.Position(), size - r.Position());
      return true;
    }
    case kFault: {
      out.allocHint = r.U32();
      out.contextId = r.U16();
      r.U8();
      r.U8();
      out.status = r.U32();
      return r.ok();
    }
    case kShutdown:
    case kCoCancel:
    case kOrphaned:
      return true;
    default:
      return false;
  }
}

std::vector<uint8_t> EncodeBind(uint8_t type, uint32_t callId, uint16_t maxXmit, uint16_t maxRecv,
                                uint32_t assocGroup, const std::vector<ContextElement>& contexts) {
  std::vector<uint8_t> pdu;
  ndr::Writer w(pdu);
  WriteHeader(w, type, kPfcFirstFrag | kPfcLastFrag, callId);
  w.U16(maxXmit);
  w.U16(maxRecv);
  w.U32(assocGroup);
  w.U8(uint8_t(contexts.size()));
  w.U8(0);
  w.U16(0);
  for (const auto& e : contexts) {
    w.U16(e.contextId);
    w.U8(uint8_t(e.transfers.size()));
    w.U8(0);
    WriteSyntax(w, e.abstract);
    for (const auto& t : e.transfers) WriteSyntax(w, t);
  }
  return Finish(std::move(pdu));
}

std::vector<uint8_t> EncodeBindAck(uint8_t type, uint32_t callId, uint16_t maxXmit, uint16_t maxRecv,
                                   uint32_t assocGroup, const std::string& secondaryAddress,
                                   const std::vector<ContextResult>& results) {
  std::vector<uint8_t> pdu;
  ndr::Writer w(pdu);
  WriteHeader(w, type, kPfcFirstFrag | kPfcLastFrag, callId);
  w.U16(maxXmit);
  w.U16(maxRecv);
  w.U32(assocGroup);
  if (secondaryAddress.empty() && type == kAlterContextResp) {
    w.U16(0);
  } else {
    w.U16(uint16_t(secondaryAddress.size() + 1));
    w.Raw(secondaryAddress.c_str(), secondaryAddress.size() + 1);
  }
  w.Align(4);
  w.U8(uint8_t(results.size()));
  w.U8(0);
  w.U16(0);
  for (const auto& r : results) {
    w.U16(r.result);
    w.U16(r.reason);
    WriteSyntax(w, r.transfer);
  }
  return Finish(std::move(pdu));
}

std::vector<uint8_t> EncodeBindNak(uint32_t callId, uint16_t reason) {
  std::vector<uint8_t> pdu;
  ndr::Writer w(pdu);
  WriteHeader(w, kBindNak, kPfcFirstFrag | kPfcLastFrag, callId);
  w.U16(reason);
  w.U8(1);  // one protocol version supported: 5.0
  w.U8(5);
  w.U8(0);
  w.Align(4);
  return Finish(std::move(pdu));
}

std::vector<uint8_t> EncodeFault(uint32_t callId, uint16_t contextId, uint32_t status, bool didNotExecute) {
  std::vector<uint8_t> pdu;
  ndr::Writer w(pdu);
  WriteHeader(w, kFault, uint8_t(kPfcFirstFrag | kPfcLastFrag | (didNotExecute ? kPfcDidNotExecute : 0)),
              callId);
  w.U32(0);
  w.U16(contextId);
  w.U8(0);
  w.U8(0);
  w.U32(status);
  w.U32(0);
  return Finish(std::move(pdu));
}

std::vector<std::vector<uint8_t>> EncodeFragments(uint8_t type, uint32_t callId, uint16_t contextId,
                                                  uint16_t opnum, std::span<const uint8_t> stub,
                                                  uint16_t maxFrag) {
  std::vector<std::vector<uint8_t>> frags;
  ForEachFragment(stub.size(), maxFrag, [&](uint8_t flags, size_t off, size_t n) {
    std::vector<uint8_t> pdu(kRequestHeaderSize + n);
    FragmentHead(pdu.data(), type, flags, callId, contextId, opnum, stub.size() - off, n);
    if (n > 0) std::memcpy(pdu.data() + kRequestHeaderSize, stub.data() + off, n);
    frags.push_back(std::move(pdu));
  });
  return frags;
}

// ---- String bindings -------------------------------------------------------------

std::optional<StringBinding> StringBinding::Parse(const std::string& text) {
  StringBinding b;
  std::string rest = text;
  size_t at = rest.find('@');
  size_t colon = rest.find(':');
  if (at != std::string::npos && (colon == std::string::npos || at < colon)) {
    b.objectUuid = rest.substr(0, at);
    if (!ParseUuid(b.objectUuid)) return std::nullopt;
    rest = rest.substr(at + 1);
    colon = rest.find(':');
  }
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  b.protseq = rest.substr(0, colon);
  rest = rest.substr(colon + 1);
  size_t lb = rest.find('[');
  if (lb == std::string::npos) {
    b.address = rest;
  } else {
    if (rest.back() != ']') return std::nullopt;
    b.address = rest.substr(0, lb);
    std::string inner = rest.substr(lb + 1, rest.size() - lb - 2);
    size_t comma = inner.find(',');
    std::string ep = inner.substr(0, comma);
    if (comma != std::string::npos) b.options = inner.substr(comma + 1);
    if (ep.rfind("endpoint=", 0) == 0) ep = ep.substr(9);
    b.endpoint = ep;
  }
  if (b.address.find_first_of("[]@") != std::string::npos) return std::nullopt;
  return b;
}

std::string StringBinding::Compose() const {
  std::string s;
  if (!objectUuid.empty()) s += objectUuid + "@";
  s += protseq + ":" + address;
  if (!endpoint.empty() || !options.empty()) {
    s += "[" + endpoint;
    if (!options.empty()) s += "," + options;
    s += "]";
  }
  return s;
}

std::string LocalEndpointDir() {
  if (const char* d = std::getenv("KZ_RPC_DIR"); d && *d) return d;
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return std::string(x) + "/kz/rpc";
  return "/tmp/kz-" + std::to_string(geteuid()) + "/rpc";
}

std::optional<std::string> LocalEndpointPath(const std::string& endpoint) {
  if (endpoint.empty() || endpoint.find('/') != std::string::npos || endpoint == "." || endpoint == ".." ||
      endpoint.size() > 64)
    return std::nullopt;
  std::string path = LocalEndpointDir() + "/" + endpoint;
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return std::nullopt;
  return path;
}

namespace {

// Creates dir (and its parent) mode 0700 when missing; refuses a directory of
// another user or one open to group or others.
bool EnsurePrivateDir(const std::string& dir) {
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = dir.substr(0, slash);
    struct stat ps;
    if (stat(parent.c_str(), &ps) != 0) {
      if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    errno = EPERM;
    return false;
  }
  return true;
}

int ConnectWithTimeout(int fd, const sockaddr* addr, socklen_t len, uint32_t timeoutMs) {
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int rc = ::connect(fd, addr, len);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int pr;
    do {
      pr = poll(&p, 1, int(timeoutMs));
    } while (pr < 0 && errno == EINTR);
    if (pr <= 0) {
      errno = pr == 0 ? ETIMEDOUT : errno;
      rc = -1;
    } else {
      int err = 0;
      socklen_t el = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
      errno = err;
      rc = err == 0 ? 0 : -1;
    }
  }
  int saved = errno;
  fcntl(fd, F_SETFL, fl);
  errno = saved;
  return rc;
}

int64_t PeerCredUid(int fd, int64_t* pid = nullptr) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  if (pid) *pid = cred.pid;
  return cred.uid;
}

// The owner of the other end of a TCP connection from this machine's
// loopback by the kernel's socket table (/proc/net/tcp), read through: what a
// system without sock_diag answers with.
int64_t LoopbackPeerUidFromTable(const sockaddr_in& peer, const sockaddr_in& self) {
  FILE* f = std::fopen("/proc/net/tcp", "re");
  if (!f) return -1;
  char line[512];
  int64_t uid = -1;
  while (std::fgets(line, sizeof line, f)) {
    // "sl: local:port remote:port st tx:rx tr:when retrnsmt uid ..."; the
    // addresses are the raw network-order words in hexadecimal.
    unsigned la = 0, lp = 0, ra = 0, rp = 0, st = 0, u = 0;
    if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %u", &la, &lp, &ra, &rp, &st, &u) != 6)
      continue;
    if (la == peer.sin_addr.s_addr && lp == ntohs(peer.sin_port) && ra == self.sin_addr.s_addr &&
        rp == ntohs(self.sin_port)) {
      uid = u;
      break;
    }
  }
  std::fclose(f);
  return uid;
}

// A netlink socket of sock_diag kept by each thread that asks (the accept
// thread asks for every connection of this machine's loopback).
class DiagSocket {
 public:
  ~DiagSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Fd() {
    if (fd_ < 0) fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    return fd_;
  }
  uint32_t NextSeq() { return ++seq_; }

 private:
  int fd_ = -1;
  uint32_t seq_ = 0;
};

// What sock_diag says of one TCP socket of this network namespace.
enum class DiagOwner { kFound, kNoSocket, kNotAsked };

// The owner of the TCP socket of FAMILY whose own end is SRC:SPORT and whose
// other end is DST:DPORT (addresses of 4 or 16 bytes, ports in network
// order): one exact look-up over sock_diag, whatever the number of sockets.
DiagOwner DiagSocketOwner(int family, const void* src, uint16_t sport, const void* dst, uint16_t dport,
                          int64_t& uid) {
  thread_local DiagSocket diag;
  const int nl = diag.Fd();
  if (nl < 0) return DiagOwner::kNotAsked;
  const size_t addrLen = family == AF_INET ? 4 : 16;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.head.nlmsg_seq = diag.NextSeq();
  ask.req.sdiag_family = uint8_t(family);
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  ask.req.id.idiag_sport = sport;
  ask.req.id.idiag_dport = dport;
  std::memcpy(ask.req.id.idiag_src, src, addrLen);
  std::memcpy(ask.req.id.idiag_dst, dst, addrLen);
  ask.req.id.idiag_cookie[0] = ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  DiagOwner result = DiagOwner::kNotAsked;
  alignas(nlmsghdr) char buf[4096];
  if (::sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == ssize_t(sizeof ask)) {
    // The kernel answers within the send: the answer is normally there at
    // once. One of an earlier question that timed out is passed by.
    for (;;) {
      ssize_t n = ::recv(nl, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{nl, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
      if (n <= 0 || !NLMSG_OK(h, size_t(n))) break;
      if (h->nlmsg_seq != ask.head.nlmsg_seq) continue;
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        uid = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
        result = DiagOwner::kFound;
      } else if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        if (static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT) result = DiagOwner::kNoSocket;
      }
      break;
    }
  }
  return result;
}

// The owner of the other end of a TCP connection from this machine's
// loopback (PEER to SELF); -1 when it is not found (the table read through
// where sock_diag cannot be asked).
int64_t LoopbackPeerUid(const sockaddr_in& peer, const sockaddr_in& self) {
  int64_t uid = -1;
  switch (DiagSocketOwner(AF_INET, &peer.sin_addr, peer.sin_port, &self.sin_addr, self.sin_port, uid)) {
    case DiagOwner::kFound: return uid;
    case DiagOwner::kNoSocket: return -1;
    case DiagOwner::kNotAsked: break;
  }
  return LoopbackPeerUidFromTable(peer, self);
}

// The server's end of our TCP connection FD: when it is on this machine
// (LOCAL), the Unix user that owns it, -1 when that cannot be told. The
// kernel finds an IPv4 connection by its IPv4 ends even when a server on both
// IP versions holds it in an IPv6 socket.
int64_t TcpServerOwner(int fd, bool& local) {
  local = false;
  sockaddr_storage peer{}, self{};
  socklen_t pl = sizeof peer, sl = sizeof self;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0 || peer.ss_family != self.ss_family) {
    local = true;  // nothing to tell it by: not trusted as another machine's
    return -1;
  }
  int64_t uid = -1;
  DiagOwner found = DiagOwner::kNotAsked;
  if (peer.ss_family == AF_INET) {
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    const auto& s = reinterpret_cast<const sockaddr_in&>(self);
    found = DiagSocketOwner(AF_INET, &p.sin_addr, p.sin_port, &s.sin_addr, s.sin_port, uid);
    if (found == DiagOwner::kNotAsked) {
      uid = LoopbackPeerUidFromTable(p, s);
      if (uid >= 0) found = DiagOwner::kFound;
    }
    local = found == DiagOwner::kFound || AddressOfThisMachine(AF_INET, &p.sin_addr);
  } else if (peer.ss_family == AF_INET6) {
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    const auto& s = reinterpret_cast<const sockaddr_in6&>(self);
    found = DiagSocketOwner(AF_INET6, &p.sin6_addr, p.sin6_port, &s.sin6_addr, s.sin6_port, uid);
    local = found == DiagOwner::kFound || AddressOfThisMachine(AF_INET6, &p.sin6_addr);
  }
  return local && found == DiagOwner::kFound ? uid : -1;
}

std::atomic<uint64_t> g_connectionSerial{0};

}  // namespace

bool AddressOfThisMachine(int family, const void* addr) {
  if (family == AF_INET && (ntohl(static_cast<const in_addr*>(addr)->s_addr) >> 24) == 127) return true;
  if (family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(static_cast<const in6_addr*>(addr))) return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool mine = false;
  for (ifaddrs* i = list; i && !mine; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != family) continue;
    if (family == AF_INET)
      mine = std::memcmp(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, addr, 4) == 0;
    else
      mine = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, addr, 16) == 0;
  }
  freeifaddrs(list);
  return mine;
}


Source SourceOf(int fd, bool local) {
  Source s;
  if (local) {
    s.thisMachine = true;
    s.uid = PeerCredUid(fd, &s.pid);
  } else {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    char text[INET6_ADDRSTRLEN] = "?";
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      if (ss.ss_family == AF_INET) {
        const sockaddr_in peer = *reinterpret_cast<const sockaddr_in*>(&ss);
        s.ipv4 = peer.sin_addr.s_addr;
        s.thisMachine = (ntohl(s.ipv4) >> 24) == 127;
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        sockaddr_in self{};
        socklen_t sl = sizeof self;
        if (s.thisMachine && getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) == 0)
          s.uid = LoopbackPeerUid(peer, self);
      } else if (ss.ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
        s.thisMachine = IN6_IS_ADDR_LOOPBACK(&a);
        inet_ntop(AF_INET6, &a, text, sizeof text);
      }
    }
    s.key = text;
  }
  // Every address of 127.0.0.0/8 is this machine: counted by who connects,
  // not by the address chosen.
  if (s.thisMachine) s.key = s.uid >= 0 ? "uid " + std::to_string(s.uid) : std::string("this machine");
  return s;
}

// ---- Client --------------------------------------------------------------------

ClientConnection::~ClientConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void ClientConnection::Shutdown() {
  broken_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool ClientConnection::PeerGone() const {
  if (broken_) return true;
  if (reader_ && reader_->Buffered()) return true;
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  return poll(&p, 1, 0) != 0;
}

namespace {

thread_local uint32_t t_callLimitMs = 0;

// The deadline of a call that starts now under the thread's limit (0: none).
int64_t CallDeadline() { return t_callLimitMs == 0 ? 0 : NowMs() + t_callLimitMs; }

// The connect's wait: the options' time-out, cut to what the deadline leaves.
// False once the deadline has passed.
bool ConnectWait(const ClientOptions& options, int64_t deadline, uint32_t& waitMs) {
  waitMs = options.connectTimeoutMs;
  if (deadline == 0) return true;
  const int64_t left = deadline - NowMs();
  if (left <= 0) return false;
  if (left < int64_t(waitMs)) waitMs = uint32_t(left);
  return true;
}

// A connect that failed: by the deadline, or because nobody took it.
uint32_t ConnectFailure(int64_t deadline) {
  return deadline != 0 && NowMs() >= deadline ? kRpcTimedOut : kRpcServerUnavailable;
}

// The socket's send time-out (0: none): a request to a server that reads
// nothing more fills the socket's buffer and would wait there for ever.
bool SetSendTimeout(int fd, int64_t ms) {
  timeval tv{time_t(ms / 1000), suseconds_t(ms % 1000) * 1000};
  return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

}  // namespace

uint32_t SetThreadCallLimit(uint32_t ms) {
  const uint32_t was = t_callLimitMs;
  t_callLimitMs = ms;
  return was;
}

uint32_t ThreadCallLimit() { return t_callLimitMs; }

uint32_t ClientConnection::Open(const StringBinding& b, const ClientOptions& options, uint32_t assocGroup,
                                std::unique_ptr<ClientConnection>& out, int64_t deadline) {
  uint32_t connectWait = 0;
  if (!ConnectWait(options, deadline, connectWait)) return kRpcTimedOut;
  std::unique_ptr<ClientConnection> c(new ClientConnection());
  c->maxRecv_ = std::max<uint16_t>(options.maxFrag, kMinFragment);
  c->maxResponse_ = options.maxResponse;
  if (b.protseq == "ncacn_ip_tcp") {
    if (b.endpoint.empty() || b.endpoint.find_first_not_of("0123456789") != std::string::npos)
      return kRpcInvalidBinding;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* res = nullptr;
    std::string host = b.address.empty() ? "127.0.0.1" : b.address;
    if (getaddrinfo(host.c_str(), b.endpoint.c_str(), &hints, &res) != 0 || !res) return kRpcServerUnavailable;
    uint32_t status = kRpcServerUnavailable;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      if (ConnectWithTimeout(fd, ai->ai_addr, ai->ai_addrlen, connectWait) == 0) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        c->fd_ = fd;
        status = kRpcOk;
        break;
      }
      ::close(fd);
      status = ConnectFailure(deadline);
      if (status == kRpcTimedOut || !ConnectWait(options, deadline, connectWait)) {
        status = kRpcTimedOut;
        break;
      }
    }
    freeaddrinfo(res);
    if (status != kRpcOk) return status;
  } else if (b.protseq == "ncalrpc") {
    auto path = LocalEndpointPath(b.endpoint);
    if (!path) return kRpcInvalidBinding;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kRpcOutOfMemory;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path->c_str(), path->size() + 1);
    if (ConnectWithTimeout(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa, connectWait) != 0) {
      ::close(fd);
      return ConnectFailure(deadline);
    }
    c->fd_ = fd;
    c->peerUid_ = PeerCredUid(fd);
    c->peerLocal_ = true;
  } else {
    return kRpcProtseqNotSupported;
  }

  // Bind: one presentation context, the interface in NDR 2.0.
  uint32_t callId = c->nextCallId_++;
  ContextElement e;
  e.contextId = 0;
  e.abstract = options.interface;
  e.transfers = {kNdrSyntax};
  auto bind = EncodeBind(kBind, callId, c->maxRecv_, c->maxRecv_, assocGroup, {e});
  if (!WriteAll(c->fd_, bind.data(), bind.size())) return kRpcServerUnavailable;
  c->reader_ = std::make_unique<PduReader>(c->fd_);
  std::span<const uint8_t> buf;
  switch (c->reader_->ReadBy(c->maxRecv_, buf, deadline)) {
    case ReadResult::kOk: break;
    case ReadResult::kClosed: return kRpcServerUnavailable;
    case ReadResult::kTimedOut: return deadline != 0 ? kRpcTimedOut : kRpcServerUnavailable;
    case ReadResult::kTooLong: return kRpcBadStubData;
    case ReadResult::kMalformed: return kRpcProtocolError;
  }
  Pdu pdu;
  if (!ParsePdu(buf.data(), buf.size(), pdu) || pdu.header.callId != callId) return kRpcProtocolError;
  if (pdu.header.type == kBindNak) {
    // A limit of the server (the group holds all the connections it may).
    if (pdu.rejectReason == 1 || pdu.rejectReason == 2) return kRpcServerTooBusy;
    // The group we asked to join is gone (the server ran it down): start a new one.
    if (assocGroup != 0) return Open(b, options, 0, out, deadline);
    return kRpcServerUnavailable;
  }
  if (pdu.header.type != kBindAck) return kRpcProtocolError;
  if (pdu.results.empty() || pdu.results[0].result != 0) return kRpcUnknownIf;
  if (pdu.maxRecvFrag < kMinFragment) return kRpcProtocolError;
  c->maxXmit_ = std::min(pdu.maxRecvFrag, c->maxRecv_);
  c->assocGroup_ = pdu.assocGroup;
  // Asked once the server has answered: its end is then a whole socket of its
  // own (one still being accepted would be reported without its user).
  if (b.protseq == "ncacn_ip_tcp") c->peerUid_ = TcpServerOwner(c->fd_, c->peerLocal_);
  out = std::move(c);
  return kRpcOk;
}

uint32_t ClientConnection::Call(uint16_t opnum, std::span<const uint8_t> stub, Reply& reply, int64_t deadline) {
  if (broken_) return kRpcCallFailedDne;
  uint32_t callId = nextCallId_++;
  if (deadline != 0) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) return kRpcTimedOut;  // nothing sent: the connection stays good
    if (!SetSendTimeout(fd_, left)) {
      broken_ = true;
      return kRpcCallFailedDne;
    }
  }
  // The server runs a call only once its last fragment is in: a send that
  // fails has not made the call.
  const bool sent = SendFragments(fd_, kRequest, callId, 0, opnum, stub, maxXmit_);
  if (deadline != 0) {
    if (!sent) {
      broken_ = true;
      return NowMs() >= deadline ? kRpcTimedOut : kRpcCallFailedDne;
    }
    // A pooled connection serves calls without a limit too.
    if (!SetSendTimeout(fd_, 0)) broken_ = true;
  }
  if (!sent) {
    broken_ = true;
    return kRpcCallFailedDne;
  }
  reply.stub.clear();
  reply.bigEndian = false;
  std::span<const uint8_t> buf;
  bool first = true;
  for (;;) {
    switch (reader_->ReadBy(maxRecv_, buf, deadline)) {
      case ReadResult::kOk: break;
      case ReadResult::kClosed: broken_ = true; return kRpcCallFailed;
      case ReadResult::kTimedOut: broken_ = true; return deadline != 0 ? kRpcTimedOut : kRpcCallFailed;
      case ReadResult::kTooLong: broken_ = true; return kRpcBadStubData;
      case ReadResult::kMalformed: broken_ = true; return kRpcProtocolError;
    }
    Pdu pdu;
    if (!ParsePdu(buf.data(), buf.size(), pdu) || pdu.header.callId != callId) {
      broken_ = true;
      return kRpcProtocolError;
    }
    if (pdu.header.type == kFault) {
      uint32_t st = StatusOfFault(pdu.status);
      if (pdu.status == kNcaFaultNdr) broken_ = true;  // the server closes after a stub violation
      return st == 0 ? kRpcCallFailed : st;
    }
    if (pdu.header.type != kResponse) {
      broken_ = true;
      return kRpcProtocolError;
    }
    bool firstFlag = (pdu.header.flags & kPfcFirstFrag) != 0;
    if (firstFlag != first) {
      broken_ = true;
      return kRpcProtocolError;
    }
    if (first) {
      reply.bigEndian = pdu.header.BigEndian();
      // An answer in several fragments says how long it is: room for it at once.
      if (!(pdu.header.flags & kPfcLastFrag)) reply.stub.reserve(std::min(pdu.allocHint, maxResponse_));
    }
    first = false;
    if (reply.stub.size() + pdu.stub.size() > maxResponse_) {
      broken_ = true;
      return kRpcBadStubData;
    }
    reply.stub.insert(reply.stub.end(), pdu.stub.begin(), pdu.stub.end());
    if (pdu.header.flags & kPfcLastFrag) return kRpcOk;
  }
}

uint32_t Binding::Create(const std::string& text, const ClientOptions& options, std::unique_ptr<Binding>& out) {
  auto sb = StringBinding::Parse(text);
  if (!sb) return kRpcInvalidStringBinding;
  if (sb->protseq != "ncacn_ip_tcp" && sb->protseq != "ncalrpc") return kRpcProtseqNotSupported;
  std::unique_ptr<Binding> b(new Binding());
  b->target_ = *sb;
  b->options_ = options;
  out = std::move(b);
  return kRpcOk;
}

Binding::~Binding() = default;

uint32_t Binding::AssocGroup() const {
  std::lock_guard lk(mu_);
  return group_;
}

int64_t Binding::PeerUid() const {
  std::lock_guard lk(mu_);
  return peerUid_;
}

bool Binding::PeerOnThisMachine() const {
  std::lock_guard lk(mu_);
  return peerLocal_;
}

uint32_t Binding::Acquire(std::unique_ptr<ClientConnection>& out, int64_t deadline) {
  uint32_t group;
  // The look at the peer (a poll) and the close of a dead connection happen
  // outside the lock, so that the calls of other threads do not queue behind
  // them.
  for (;;) {
    std::unique_ptr<ClientConnection> c;
    {
      std::lock_guard lk(mu_);
      if (idle_.empty()) {
        group = group_;
        break;
      }
      c = std::move(idle_.back());
      idle_.pop_back();
    }
    if (!c->PeerGone()) {
      out = std::move(c);
      return kRpcOk;
    }
  }
  std::unique_ptr<ClientConnection> c;
  uint32_t st = ClientConnection::Open(target_, options_, group, c, deadline);
  if (st != kRpcOk) return st;
  {
    std::lock_guard lk(mu_);
    group_ = c->AssocGroup();  // a new group when the old one was gone
    peerUid_ = c->PeerUid();
    peerLocal_ = c->PeerOnThisMachine();
  }
  if (!LocalPeerAccepted(*c)) return kRpcAccessDenied;
  out = std::move(c);
  return kRpcOk;
}

bool Binding::LocalPeerAccepted(const ClientConnection& c) const {
  return !c.PeerOnThisMachine() || !options_.acceptLocalPeer || options_.acceptLocalPeer(c.PeerUid());
}

void Binding::Release(std::unique_ptr<ClientConnection> conn) {
  if (conn->Broken()) return;
  std::lock_guard lk(mu_);
  if (idle_.size() < 16) idle_.push_back(std::move(conn));
}

uint32_t Binding::Call(uint16_t opnum, std::span<const uint8_t> stub, Reply& reply) {
  const int64_t deadline = CallDeadline();
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<ClientConnection> c;
    uint32_t st = Acquire(c, deadline);
    if (st != kRpcOk) return st;
    st = c->Call(opnum, stub, reply, deadline);
    Release(std::move(c));
    // Nothing reached the server (the pooled connection had died): one more
    // try on a fresh connection is safe.
    if (st != kRpcCallFailedDne) return st;
  }
  return kRpcCallFailedDne;
}

uint32_t Binding::Ping() {
  std::unique_ptr<ClientConnection> c;
  uint32_t st = Acquire(c, CallDeadline());
  if (st == kRpcOk) Release(std::move(c));
  return st;
}

uint32_t Binding::OpenChannel(std::unique_ptr<ClientConnection>& out) {
  uint32_t group = AssocGroup();
  uint32_t st = ClientConnection::Open(target_, options_, group, out, CallDeadline());
  if (st == kRpcOk) {
    std::lock_guard lk(mu_);
    group_ = out->AssocGroup();
  }
  if (st == kRpcOk && !LocalPeerAccepted(*out)) {
    out.reset();
    return kRpcAccessDenied;
  }
  return st;
}

void Binding::CloseIdle() {
  std::vector<std::unique_ptr<ClientConnection>> drop;
  std::lock_guard lk(mu_);
  drop.swap(idle_);
}

// ---- Server contexts --------------------------------------------------------------

ContextHandle ContextTable::Create(uint32_t group, Object obj) {
  ContextHandle h;
  std::lock_guard lk(mu_);
  do {
    std::string why;
    if (!RandomBytes(h.bytes.data() + 4, 16, why)) return ContextHandle{};  // attributes 0, then the UUID
  } while (h.IsNull() || map_.count(h));
  map_.emplace(h, std::make_pair(group, std::move(obj)));
  return h;
}

ContextTable::Object ContextTable::Find(uint32_t group, const ContextHandle& h) const {
  std::lock_guard lk(mu_);
  auto it = map_.find(h);
  if (it == map_.end() || it->second.first != group) return nullptr;
  return it->second.second;
}

ContextTable::Object ContextTable::Close(uint32_t group, const ContextHandle& h) {
  std::lock_guard lk(mu_);
  auto it = map_.find(h);
  if (it == map_.end() || it->second.first != group) return nullptr;
  Object o = std::move(it->second.second);
  map_.erase(it);
  return o;
}

std::vector<ContextTable::Object> ContextTable::RunDown(uint32_t group) {
  std::vector<Object> out;
  std::lock_guard lk(mu_);
  for (auto it = map_.begin(); it != map_.end();) {
    if (it->second.first == group) {
      out.push_back(std::move(it->second.second));
      it = map_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

size_t ContextTable::Count() const {
  std::lock_guard lk(mu_);
  return map_.size();
}

// ---- Server ------------------------------------------------------------------------

Server::Server(ServerOptions options, Dispatcher dispatcher)
    : options_(std::move(options)), dispatcher_(std::move(dispatcher)) {
  options_.maxFrag = std::max(options_.maxFrag, kMinFragment);
}

Server::~Server() { Stop(); }

int Server::ListenTcp(const std::string& address, uint16_t port) {
  // IPv4 alone, in dotted form: a source is an IPv4 address or, over
  // 127.0.0.0/8, a user of this machine; an IPv6 listener would see this
  // machine's clients as strangers (::ffff:127.0.0.1).
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    errno = EINVAL;
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const int bound = ntohs(sa.sin_port);
  std::lock_guard lk(mu_);
  listeners_.push_back({fd, false, {}, std::to_string(bound)});
  return bound;
}

bool Server::ListenLocal(const std::string& endpoint) {
  auto path = LocalEndpointPath(endpoint);
  if (!path) {
    errno = EINVAL;
    return false;
  }
  if (!EnsurePrivateDir(LocalEndpointDir())) return false;
  return ListenUnixPath(*path);
}

bool Server::ListenUnixPath(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      errno = EEXIST;
      return false;
    }
    // A socket left by a server that is gone is replaced; a live one is not.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
      errno = EADDRINUSE;
      return false;
    }
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return false;
  }
  std::lock_guard lk(mu_);
  listeners_.push_back({fd, true, path, path.substr(path.rfind('/') + 1)});
  return true;
}

void Server::Start() {
  std::lock_guard lk(mu_);
  if (started_) return;
  started_ = true;
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

void Server::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& [fd, c] : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof one) < 0) {
      // The counter cannot overflow from one write; the loop wakes anyway.
    }
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return connCount_.load() == 0; });
  for (const auto& l : listeners_) {
    ::close(l.fd);
    if (!l.unlinkPath.empty()) ::unlink(l.unlinkPath.c_str());
  }
  listeners_.clear();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
}

size_t Server::GroupCount() const {
  std::lock_guard lk(mu_);
  return groups_.size();
}

bool Server::Admit(int fd, const Listener& l, std::vector<uint8_t> first, Source source) {
  auto conn = std::make_shared<Conn>();
  conn->fd = fd;
  conn->source = std::move(source);
  conn->lastActive = NowMs();
  const std::string& from = conn->source.key;
  bool admit = false;
  int kind = 0;  // what is to be logged, outside the lock
  std::string said;
  {
    std::lock_guard lk(mu_);
    if (!stopping_) {
      const size_t room = options_.maxConnections;
      auto own = anonymous_.find(from);
      if (options_.maxAnonymousPerSource != 0 && own != anonymous_.end() &&
          own->second.size() >= options_.maxAnonymousPerSource) {
        kind = 8;
        said = from + " holds " + std::to_string(options_.maxAnonymousPerSource) +
               " connections on which nobody has logged in: the oldest of them closed";
        Evict(*own->second.front());
      } else if (conns_.size() - evicting_ >= room) {
        if (const std::string* most = RoomFrom(conn->source.thisMachine)) {
          kind = 9;
          said = std::to_string(room) + " connections served: the oldest of " + *most +
                 " on which nobody has logged in closed to make room (" + from + " came)";
          Evict(*anonymous_[*most].front());
        }
      }
      if (conns_.size() - evicting_ < room) {
        conns_[fd] = conn;
        ++connCount_;
        conn->admitted = ++admitted_;
        AddAnonymous(*conn);
        admit = true;
      } else {
        kind = 10;
        said = "a connection of " + from + " refused: all " + std::to_string(room) +
               (bySize_[1].empty() ? " connections served are of logged-in clients"
                                   : " connections served are of logged-in clients or of this machine, which give "
                                     "way to no other host");
      }
    }
  }
  if (kind != 0) Log(kind, said);
  if (!admit) {
    // Told why, where its first PDU was a bind: the client reports the server too busy.
    Pdu pdu;
    if (!stopping_ && ParsePdu(first.data(), first.size(), pdu) && pdu.header.type == kBind) {
      const std::vector<uint8_t> nak = EncodeBindNak(pdu.header.callId, 2);
      WriteAll(fd, nak.data(), nak.size());
    }
    ::close(fd);
    return false;
  }
  if (!l.local) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  std::thread([this, conn, local = l.local, endpoint = l.endpoint, first = std::move(first)]() mutable {
    Serve(conn, local, endpoint, std::move(first));
    std::lock_guard lk(mu_);
    if (conn->evicted) --evicting_;
    DropAnonymous(*conn);
    conns_.erase(conn->fd);
    ::close(conn->fd);
    --connCount_;
    cv_.notify_all();
  }).detach();
  return true;
}

// A source's place in bySize_: of those that hold as many, the one whose
// oldest came first sorts last (a flood of one connection per address makes
// room by its own oldest, never by the client that has just come).
void Server::AddAnonymous(Conn& conn) {
  auto& sizes = bySize_[conn.source.thisMachine ? 1 : 0];
  std::list<Conn*>& list = anonymous_[conn.source.key];
  if (!list.empty()) sizes.erase({list.size(), ~list.front()->admitted, conn.source.key});
  list.push_back(&conn);
  conn.anonymousAt = std::prev(list.end());
  conn.anonymous = true;
  sizes.insert({list.size(), ~list.front()->admitted, conn.source.key});
}

void Server::DropAnonymous(Conn& conn) {
  if (!conn.anonymous) return;
  conn.anonymous = false;
  auto it = anonymous_.find(conn.source.key);
  if (it == anonymous_.end()) return;
  auto& sizes = bySize_[conn.source.thisMachine ? 1 : 0];
  std::list<Conn*>& list = it->second;
  sizes.erase({list.size(), ~list.front()->admitted, it->first});
  list.erase(conn.anonymousAt);
  if (list.empty())
    anonymous_.erase(it);
  else
    sizes.insert({list.size(), ~list.front()->admitted, it->first});
}

const std::string* Server::RoomFrom(bool here) const {
  if (!bySize_[0].empty()) return &std::get<2>(*bySize_[0].rbegin());
  if (here && !bySize_[1].empty()) return &std::get<2>(*bySize_[1].rbegin());
  return nullptr;
}

void Server::Evict(Conn& conn) {
  DropAnonymous(conn);
  conn.evicted = true;
  ++evicting_;
  ::shutdown(conn.fd, SHUT_RDWR);
}

void Server::Log(int kind, const std::string& text) {
  if (!options_.log) return;
  const int64_t now = NowMs();
  size_t held = 0;
  {
    std::lock_guard lk(logMu_);
    auto [it, fresh] = logged_.try_emplace(kind, now, 0);
    if (!fresh && now - it->second.first < 10000) {
      ++it->second.second;
      return;
    }
    held = it->second.second;
    it->second = {now, 0};
  }
  options_.log(held == 0 ? text : text + " (and " + std::to_string(held) + " more like it)");
}

bool Server::EarnTrust(Conn& conn, uint64_t owner) {
  if (conn.trusted) return true;
  std::lock_guard lk(mu_);
  if (owner != 0) {
    size_t& n = owners_[owner];
    if (n >= options_.maxPerOwner) {
      if (n == 0) owners_.erase(owner);
      return false;
    }
    ++n;
  }
  conn.owner = owner;
  conn.trusted = true;
  DropAnonymous(conn);
  return true;
}

void Server::LoseTrust(Conn& conn) {
  std::lock_guard lk(mu_);
  if (!conn.trusted) return;
  conn.trusted = false;
  if (conn.owner == 0) return;
  auto it = owners_.find(conn.owner);
  if (it != owners_.end() && --it->second == 0) owners_.erase(it);
}

Server::Join Server::JoinGroup(uint32_t requested, uint32_t& group) {
  std::lock_guard lk(mu_);
  if (requested != 0) {
    auto it = groups_.find(requested);
    if (it == groups_.end()) return Join::kGone;
    if (it->second >= options_.maxPerGroup) return Join::kFull;
    ++it->second;
    group = requested;
    return Join::kJoined;
  }
  uint32_t id;
  do {
    std::string why;
    if (!RandomBytes(&id, sizeof id, why)) {
      Log(1, "a bind refused: " + why);
      return Join::kFull;
    }
  } while (id == 0 || groups_.count(id));
  groups_[id] = 1;
  ++groupsOpened_;
  group = id;
  return Join::kJoined;
}

void Server::LeaveGroup(uint32_t group) {
  {
    std::lock_guard lk(mu_);
    auto it = groups_.find(group);
    if (it == groups_.end() || --it->second > 0) return;
    groups_.erase(it);
  }
  std::vector<ContextTable::Object> objs = contexts_.RunDown(group);
  if (onGroupClosed_) onGroupClosed_(group, objs);
}

void Server::ServeConnection(int fd, bool local, const std::string& endpoint) {
  auto conn = std::make_shared<Conn>();
  conn->fd = fd;
  conn->source = SourceOf(fd, local);
  conn->lastActive = NowMs();
  Serve(conn, local, endpoint);
}

void Server::Serve(const std::shared_ptr<Conn>& conn, bool local, const std::string& endpoint,
                   std::vector<uint8_t> first) {
  const int fd = conn->fd;
  CallInfo info;
  info.local = local;
  info.fd = fd;
  info.connection = ++g_connectionSerial;
  info.source = conn->source;
  info.earnTrust = [this, conn](uint64_t owner) { return EarnTrust(*conn, owner); };
  info.trusted = [conn] { return conn->trusted.load(); };
  uint16_t maxXmit = kMinFragment;
  const uint16_t maxRecv = options_.maxFrag;
  uint32_t group = 0;
  bool bound = false;
  uint16_t boundContext = 0;
  bool inCall = false;
  uint64_t reserved = 0;  // bytes of this request held against the large-request budget
  auto release = [&] {
    if (reserved != 0) largeHeld_ -= reserved;
    reserved = 0;
  };
  uint32_t callId = 0;
  std::vector<uint8_t> stub;  // a request in several fragments, put together
  std::span<const uint8_t> buf;
  std::vector<uint8_t> out;

  auto send = [&](const std::vector<uint8_t>& pdu) { return WriteAll(fd, pdu.data(), pdu.size()); };
  PduReader reader(fd);
  reader.Preload(first);

  for (;;) {
    // Between calls: a connection that has not logged in waits only so long;
    // the next fragment of a started request comes within the read time-out.
    const uint32_t wait = inCall ? options_.readTimeoutMs : options_.idleTimeoutMs;
    ReadResult waited;
    while ((waited = reader.Wait(wait)) == ReadResult::kTimedOut && !inCall && conn->trusted) {
    }
    if (waited != ReadResult::kOk) break;
    ReadResult rr = reader.Read(maxRecv, buf, options_.readTimeoutMs);
    if (rr == ReadResult::kClosed || rr == ReadResult::kMalformed || rr == ReadResult::kTimedOut) break;
    conn->lastActive = NowMs();
    if (rr == ReadResult::kTooLong) {
      RefuseTooLong(fd, buf.data());
      break;
    }
    Pdu pdu;
    if (!ParsePdu(buf.data(), buf.size(), pdu)) {
      send(EncodeFault(pdu.header.callId, 0, kNcaProtoError, true));
      break;
    }
    const uint8_t type = pdu.header.type;
    if (type == kBind || type == kAlterContext) {
      if (type == kBind && bound) {
        send(EncodeBindNak(pdu.header.callId, 0));
        break;
      }
      if (type == kAlterContext && !bound) break;
      if (type == kBind) {
        if (pdu.maxRecvFrag < kMinFragment || pdu.maxXmitFrag < kMinFragment) {
          send(EncodeBindNak(pdu.header.callId, 0));
          break;
        }
        const Join joined = JoinGroup(pdu.assocGroup, group);
        if (joined == Join::kFull) {
          // 2: local limit exceeded; the client reports the server too busy.
          Log(1, "association group " + std::to_string(pdu.assocGroup) + " holds " +
              std::to_string(options_.maxPerGroup) + " connections: a further bind refused");
          send(EncodeBindNak(pdu.header.callId, 2));
          break;
        }
        if (joined == Join::kGone) {
          send(EncodeBindNak(pdu.header.callId, 0));
          break;
        }
        conn->group = group;
        bound = true;
        maxXmit = std::min(pdu.maxRecvFrag, options_.maxFrag);
      }
      std::vector<ContextResult> results;
      bool accepted = false;
      for (const auto& e : pdu.contexts) {
        ContextResult r;
        bool ndr = std::find(e.transfers.begin(), e.transfers.end(), kNdrSyntax) != e.transfers.end();
        if (!(e.abstract == options_.interface)) {
          r.result = 2;
          r.reason = 1;
        } else if (!ndr) {
          r.result = 2;
          r.reason = 2;
        } else if (!accepted) {
          accepted = true;
          boundContext = e.contextId;
          r.transfer = kNdrSyntax;
        } else {
          r.result = 2;
          r.reason = 2;
        }
        results.push_back(r);
      }
      uint16_t ackRecv = std::min(pdu.maxXmitFrag == 0 ? maxRecv : pdu.maxXmitFrag, maxRecv);
      std::string secondary = type == kAlterContext ? std::string() : endpoint;
      if (!send(EncodeBindAck(type == kBind ? kBindAck : kAlterContextResp, pdu.header.callId,
                              std::max(maxXmit, kMinFragment), std::max(ackRecv, kMinFragment), group,
                              secondary, results)))
        break;
      info.assocGroup = group;
      continue;
    }
    if (type == kShutdown || type == kCoCancel) continue;
    if (type == kOrphaned) {
      inCall = false;
      stub.clear();
      release();
      continue;
    }
    if (type != kRequest) {
      send(EncodeFault(pdu.header.callId, 0, kNcaProtoError, true));
      break;
    }
    if (!bound) {
      send(EncodeFault(pdu.header.callId, 0, kNcaProtoError, true));
      break;
    }
    bool first = (pdu.header.flags & kPfcFirstFrag) != 0;
    if (first) {
      release();
      inCall = true;
      callId = pdu.header.callId;
      info.opnum = pdu.opnum;
      info.bigEndian = pdu.header.BigEndian();
      stub.clear();
      if (pdu.contextId != boundContext) {
        // Drain the rest of this call, then refuse it.
        inCall = false;
        if (pdu.header.flags & kPfcLastFrag) {
          if (!send(EncodeFault(callId, pdu.contextId, kNcaUnknownIf, true))) break;
        } else {
          send(EncodeFault(callId, pdu.contextId, kNcaProtoError, true));
          break;
        }
        continue;
      }
    } else if (!inCall || pdu.header.callId != callId) {
      send(EncodeFault(pdu.header.callId, 0, kNcaProtoError, true));
      break;
    }
    // Only a trusted connection may send large requests, and all of them
    // together hold no more than the budget: nobody may hold the server's
    // memory without being known, nor one user all of it.
    const uint64_t after = uint64_t(stub.size()) + pdu.stub.size();
    if (after > options_.maxRequest) {
      send(EncodeFault(callId, boundContext, kNcaFaultNdr, true));
      break;
    }
    if (after > options_.maxUntrustedRequest) {
      if (!conn->trusted) {
        send(EncodeFault(callId, boundContext, kNcaFaultNdr, true));
        break;
      }
      const uint64_t more = after - options_.maxUntrustedRequest - reserved;
      if (largeHeld_.fetch_add(more) + more > options_.maxLargeRequestBytes) {
        largeHeld_ -= more;
        Log(2, "a request of " + std::to_string(after) + " bytes and more refused: requests in progress hold " +
            std::to_string(largeHeld_.load()) + " bytes");
        send(EncodeFault(callId, boundContext, kNcaFaultNdr, true));
        break;
      }
      reserved += more;
    }
    // A request in one fragment is answered from where it was received.
    std::span<const uint8_t> in = pdu.stub;
    if (!first || !(pdu.header.flags & kPfcLastFrag)) {
      stub.insert(stub.end(), pdu.stub.begin(), pdu.stub.end());
      if (!(pdu.header.flags & kPfcLastFrag)) continue;
      in = std::span<const uint8_t>(stub.data(), stub.size());
    }
    inCall = false;

    out.clear();
    uint32_t status;
    try {
      status = dispatcher_(info, in, out);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "rpc: procedure %u failed: %s\n", unsigned(info.opnum), e.what());
      status = kRpcCallFailed;
    }
    conn->lastActive = NowMs();
    if (stub.capacity() > options_.maxUntrustedRequest) std::vector<uint8_t>().swap(stub);  // large requests hold nothing after
    release();
    if (status != 0) {
      if (!send(EncodeFault(callId, boundContext, status, false)) || status == kNcaFaultNdr) break;
      continue;
    }
    if (!SendFragments(fd, kResponse, callId, boundContext, 0, out, maxXmit)) break;
  }
  release();
  if (bound) LeaveGroup(group);
  LoseTrust(*conn);
}

}  // namespace plat::rpc
