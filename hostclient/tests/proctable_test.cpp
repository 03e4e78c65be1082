/*
 * Checks the procedure table and the marshalling driven by it, from the client's and the server's
 * side, with no network between them. Requests are written to byte vectors, read as a server
 * would, answered and read back, and their hex is compared with a stored text file. The helpers
 * supply fixed values that differ by argument position, so swapped or lost arguments show in the
 * images. Further tests write faulty requests and answers by hand with the NDR writer and expect a
 * refusal that leaves the caller's data untouched.
 */
#include "hostclient/proctable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "hostclient/qorecords.h"
#include "platform/ndr.h"

using namespace qoproc;

namespace {

// Hex of a wire image; runs of 8 or more equal bytes as "xx{n}".
std::string Hex(const std::vector<uint8_t>& b) {
  std::string s;
  char buf[32];
  for (size_t i = 0; i < b.size();) {
    size_t j = i;
    while (j < b.size() && b[j] == b[i]) ++j;
    // Nine zero bytes print as "00{9}", while seven are written out one by one. A shorter run is
    // counted again from its next byte, which cannot reach eight any more.
    if (j - i >= 8) {
      std::snprintf(buf, sizeof buf, "%02x{%zu}", b[i], j - i);
      i = j;
    } else {
      std::snprintf(buf, sizeof buf, "%02x", b[i]);
      ++i;
    }
    s += buf;
  }
  return s;
}

// Fixed arguments for a row: scalars 0x10203040 + index, counts 3, texts
// "abc", records marked in their first 4 bytes, byte blocks "xyz".
struct FixedArgs {
  // refs holds pointers into store, so store must not be resized after they are set, and a copied
  // FixedArgs would still point into the first one's buffers.
  std::vector<ArgRef> refs;
  std::vector<std::vector<uint8_t>> store;
  std::vector<int32_t> scalars;
  explicit FixedArgs(const Proc& p) : refs(p.argCount), store(p.argCount), scalars(p.argCount) {
    for (int k = 0; k < p.argCount; ++k) {
      const Arg& a = p.args[k];
      bool isCount = false;
      // A count is recognised from the array that names its index. The whole row is searched
      // because the array may stand before its count or after it.
      for (int m = 0; m < p.argCount; ++m)
        if ((p.args[m].kind == Kind::Bytes || p.args[m].kind == Kind::Int32Array ||
             p.args[m].kind == Kind::RecordArray) && p.args[m].count == k)
          isCount = true;
      // Counts must be 3 to match the three elements each array block gets below. Other scalars
      // show their position: index 2 gets 0x10203042.
      int32_t v = isCount ? 3 : 0x10203040 + k;
      scalars[k] = v;
      switch (a.kind) {
        case Kind::Int32:
        case Kind::Int16:
        case Kind::UInt8:
          if (a.kind == Kind::UInt8) v = 0xAB;
          refs[k].i = v;
          // Gives the scalar a 4-byte cell of its own: an in/out argument finds its input there,
          // and an out one has somewhere to be written.
          store[k].resize(4);
          std::memcpy(store[k].data(), &v, 4);
          if (a.dir != Dir::In) refs[k].out = store[k].data();
          break;
        case Kind::Text:
          refs[k].in = "abc";
          break;
        case Kind::Record:
        case Kind::Event:
          store[k].assign(a.size, 0);
          // The marks depend on the index, so argument 1 starts with 54 55 56 57 and two swapped
          // records would give a different image.
          for (int i = 0; i < 4 && i < int(a.size); ++i) store[k][i] = uint8_t(0x50 + k * 4 + i);
          if (a.dir == Dir::In) {
            refs[k].in = store[k].data();
          } else {
            refs[k].out = store[k].data();
          }
          break;
        case Kind::Bytes:
        case Kind::Int32Array:
        case Kind::RecordArray: {
          size_t es = a.kind == Kind::Bytes ? 1 : a.kind == Kind::Int32Array ? 4 : a.size;
          store[k].assign(es * 3, 0);
          // Marks the first byte of each element: 'x', 'y' and 'z' at offsets 0, es and 2 * es. A
          // wrong element size would move them.
          for (size_t i = 0; i < store[k].size(); i += es) store[k][i] = uint8_t('x' + i / es);
          if (a.dir == Dir::In) {
            refs[k].in = store[k].data();
          } else {
            refs[k].out = store[k].data();
          }
          break;
        }
      }
    }
  }
};

// What a server answers for the golden image: scalars 0x0A0B0C00 + index,
// records and arrays filled, a new context, status 0x20000004.
void FillAnswer(ServerCall& c) {
  const Proc& p = *c.proc;
  for (int k = 0; k < p.argCount; ++k) {
    const Arg& a = p.args[k];
    ServerArg& v = c.args[k];
    // Input arguments are not part of the answer and keep what the request brought.
    if (a.dir == Dir::In) continue;
    switch (a.kind) {
      case Kind::Int32:
      case Kind::Int16:
      case Kind::UInt8:
        // Only a scalar with neither a capacity nor a bound gets the marker; the others are left
        // as unmarshalling set them.
        if (v.capacity == 0 && a.max == 0) v.i = 0x0A0B0C00 + k;
        break;
      case Kind::Record:
        for (size_t i = 0; i < 4 && i < v.data.size(); ++i) v.data[i] = uint8_t(0xC0 + k * 4 + i);
        break;
      case Kind::Event: {
        TServerEvent e{};
        e.Field1 = 1;
        e.Field2 = 2;
        e.Field3 = 3;
        // DataLen decides how much of Data travels, so four bytes follow and not the whole block.
        e.DataLen = 4;
        std::memcpy(e.Data, "evnt", 4);
        std::memcpy(v.data.data(), &e, sizeof e);
        break;
      }
      default:
        for (size_t i = 0; i < v.data.size(); ++i) v.data[i] = uint8_t(0xE0 + i);
        // Reports the array as completely filled, so the answer carries as many elements as the
        // caller has room for.
        v.filled = v.capacity;
        break;
    }
  }
  // The new handle is bytes 21 to 40, where WireImages sends 1 to 20, so an echoed request handle
  // would be noticed.
  if (p.ctx == Ctx::Creates)
    for (int i = 0; i < 20; ++i) c.ctx.bytes[i] = uint8_t(21 + i);
  // Closing answers with the null handle.
  if (p.ctx == Ctx::Closes) c.ctx = plat::rpc::ContextHandle{};
}

std::string WireImages() {
  std::ostringstream out;
  for (const Proc& p : Procedures()) {
    FixedArgs fa(p);
    plat::rpc::ContextHandle ctx;
    for (int i = 0; i < 20; ++i) ctx.bytes[i] = uint8_t(1 + i);
    std::vector<uint8_t> req;
    EXPECT_EQ(MarshalRequest(p, &ctx, fa.refs, req), 0u) << p.opnum;
    ServerCall call;
    EXPECT_TRUE(UnmarshalRequest(p, req, false, call)) << p.opnum;
    FillAnswer(call);
    std::vector<uint8_t> resp;
    MarshalResponse(call, 0x20000004, resp);
    // The client reads the answer back.
    plat::rpc::Reply reply{resp, false};
    // Rows 0 and 1 carry no status on the wire, so the client reports 0 for them although
    // MarshalResponse was given 0x20000004.
    EXPECT_EQ(UnmarshalResponse(p, reply, &ctx, fa.refs), p.status ? 0x20000004u : 0u) << p.opnum;
    char head[128];
    std::snprintf(head, sizeof head, "%03u %s\n", p.opnum, p.name);
    out << head << "  > " << Hex(req) << "\n  < " << Hex(resp) << "\n";
  }
  return out.str();
}

}  // namespace

TEST(ProcTable, EveryNumberHasOneRowInOrder) {
  std::set<int> seen;
  int prev = -1;
  for (const Proc& p : Procedures()) {
    // Strictly rising numbers rule out duplicates as well as disorder.
    EXPECT_GT(int(p.opnum), prev);
    prev = p.opnum;
    seen.insert(p.opnum);
    // Compares addresses: the lookup must return the table's own row, not an equal copy.
    EXPECT_EQ(FindProc(p.opnum), &p);
    EXPECT_EQ(p.status, p.opnum > 1);
    for (int k = 0; k < p.argCount; ++k) {
      const Arg& a = p.args[k];
      bool array = a.kind == Kind::Bytes || a.kind == Kind::Int32Array || a.kind == Kind::RecordArray;
      if (!array) continue;
      // Every array names an int32 count argument of the same call, and has a bound.
      ASSERT_GE(a.count, 0) << p.opnum;
      ASSERT_LT(a.count, p.argCount) << p.opnum;
      EXPECT_EQ(p.args[a.count].kind, Kind::Int32) << p.opnum;
      // The count must travel in the request, since the server needs the caller's room before it
      // can fill an array.
      EXPECT_NE(p.args[a.count].dir, Dir::Out) << p.opnum;
      EXPECT_GT(a.max, 0u) << p.opnum;
      EXPECT_NE(a.dir, Dir::InOut) << p.opnum;
    }
  }
  // Of the 207 numbers from 0 to 206 three are gaps, which leaves 204 rows.
  for (int n = 0; n <= 206; ++n) {
    bool none = n == 6 || n == 12 || n == 43;
    EXPECT_EQ(seen.count(n) == 0, none) << n;
  }
  EXPECT_EQ(FindProc(6), nullptr);
  EXPECT_EQ(FindProc(207), nullptr);
  // The context-free procedures.
  std::set<int> free = {0, 1, 9, 13, 14, 23, 24, 46, 72, 73, 74, 75, 76, 77, 78, 79, 80, 173, 174, 175, 180, 190,
                        192, 193, 197};
  // Compares both ways: a row missing from the list fails, and so does a listed row that takes a
  // context.
  for (const Proc& p : Procedures()) EXPECT_EQ(p.ctx == Ctx::None, free.count(p.opnum) == 1) << p.opnum;
}

// Every procedure's request and answer for fixed arguments; a change of any
// row changes this image. KZ_UPDATE_GOLDEN=1 rewrites the file.
TEST(ProcTable, GoldenWireImages) {
  std::string images = WireImages();
  std::string path = std::string(KZ_TEST_SOURCE_DIR) + "/golden/wire_images.txt";
  // Rewriting ends in a skip, not a pass, so a run that compared nothing is visible as such.
  if (const char* u = std::getenv("KZ_UPDATE_GOLDEN"); u && *u == '1') {
    std::ofstream(path) << images;
    GTEST_SKIP() << "rewrote " << path;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << "missing " << path;
  std::stringstream golden;
  golden << in.rdbuf();
  std::string want = golden.str();
  if (images == want) return;
  std::istringstream a(images), b(want);
  // The texts differ somewhere; they are walked line by line to report the first differing line,
  // not two whole images.
  std::string la, lb;
  int line = 0;
  while (true) {
    bool ga = bool(std::getline(a, la)), gb = bool(std::getline(b, lb));
    ++line;
    if (!ga && !gb) break;
    if (la != lb) {
      ADD_FAILURE() << "wire image differs at line " << line << "\n got:  " << la << "\n want: " << lb;
      break;
    }
  }
}

TEST(ProcTable, ClientRefusesBeforeSending) {
  const Proc& p17 = *FindProc(17);
  plat::rpc::ContextHandle ctx;
  // A non-null handle, so that the first two refusals can come only from the arguments.
  ctx.bytes[4] = 1;
  std::vector<uint8_t> req;
  TUserNameRec rec{};
  ArgRef a[2];
  a[1].out = &rec;
  EXPECT_EQ(MarshalRequest(p17, &ctx, a, req), 1780u);  // null text
  a[0].in = "x";
  a[1].out = nullptr;
  EXPECT_EQ(MarshalRequest(p17, &ctx, a, req), 1780u);  // null record
  a[1].out = &rec;
  plat::rpc::ContextHandle null;
  EXPECT_EQ(MarshalRequest(p17, &null, a, req), 1775u);  // null context
  // None of the three refusals may leave a partly written request.
  EXPECT_TRUE(req.empty());
  // A count above the table's bound.
  const Proc& p178 = *FindProc(178);
  // Larger than any count tried, so 501 is refused for the table's bound and not for lack of data.
  // The bound is inclusive: 500 passes.
  uint8_t data[600] = {};
  ArgRef w[5];
  w[3].in = data;
  w[4].i = 501;
  EXPECT_EQ(MarshalRequest(p178, &ctx, w, req), 87u);
  w[4].i = -1;
  EXPECT_EQ(MarshalRequest(p178, &ctx, w, req), 87u);
  w[4].i = 500;
  EXPECT_EQ(MarshalRequest(p178, &ctx, w, req), 0u);
}

// The client never trusts a length from the server: more than the caller's
// buffer is a protocol error and nothing is written.
TEST(ProcTable, ClientRefusesAnswersLongerThanTheBuffer) {
  const Proc& p38 = *FindProc(38);
  uint8_t buf[16];
  // A pattern the answers do not contain (they send 0xEE), so a single byte written would show.
  std::memset(buf, 0x55, sizeof buf);
  int32_t count = 16;
  ArgRef a[3];
  a[0].i = 1;
  a[1].out = buf;
  a[2].out = &count;
  // Against a buffer of 16: an actual count above its own maximum, a consistent 17, a count of 20
  // under a looser maximum, and a header that fits but announces 16 bytes where 10 follow.
  struct Case {
    uint32_t max, actual;
    size_t bytes;
  } cases[] = {{16, 17, 17}, {17, 17, 17}, {32, 20, 20}, {16, 16, 10}};
  for (const auto& c : cases) {
    plat::rpc::Reply r;
    plat::ndr::Writer w(r.stub);
    w.VaryingHeader(c.max, c.actual);
    for (size_t i = 0; i < c.bytes; ++i) w.U8(0xEE);
    w.U32(uint32_t(c.actual));
    w.U32(0);
    EXPECT_EQ(UnmarshalResponse(p38, r, nullptr, a), 1783u) << c.max << " " << c.actual;
    // The caller's count stays as it was too: outputs are stored only once the whole answer has
    // been accepted.
    EXPECT_EQ(count, 16);
    for (uint8_t b : buf) ASSERT_EQ(b, 0x55);
  }
  // An event claiming more than 500 data bytes.
  const Proc& p9 = *FindProc(9);
  TClientGuid g{};
  int32_t conn = 0;
  TServerEvent ev;
  std::memset(&ev, 0x66, sizeof ev);
  ArgRef e[3];
  e[0].in = &g;
  e[1].out = &conn;
  e[2].out = &ev;
  plat::rpc::Reply r;
  plat::ndr::Writer w(r.stub);
  // A valid connection id of 5 comes before the faulty event. It must not reach the caller either,
  // hence the check that conn is still 0.
  w.U32(5);
  w.U32(1);
  w.U32(2);
  w.U16(3);
  w.U16(501);
  w.U32(0);
  // Agrees with the length field above, so the refusal is due to the 500-byte limit and not to a
  // mismatch.
  w.U32(501);
  for (int i = 0; i < 501; ++i) w.U8(1);
  w.U32(0);
  EXPECT_EQ(UnmarshalResponse(p9, r, nullptr, e), 1783u);
  EXPECT_EQ(conn, 0);
  EXPECT_EQ(ev.Data[499], 0x66);
}

// The varying event: only the counted bytes reach the caller's block.
TEST(ProcTable, EventDataFillsOnlyTheCountedBytes) {
  const Proc& p9 = *FindProc(9);
  ServerCall call;
  std::vector<uint8_t> req;
  TClientGuid g{};
  int32_t conn = 0;
  TServerEvent ev;
  std::memset(&ev, 0x66, sizeof ev);
  ArgRef e[3];
  e[0].in = &g;
  e[1].out = &conn;
  e[2].out = &ev;
  // Procedure 9 is context-free, so a null context pointer is accepted.
  ASSERT_EQ(MarshalRequest(p9, nullptr, e, req), 0u);
  ASSERT_TRUE(UnmarshalRequest(p9, req, false, call));
  call.args[1].i = 12;
  TServerEvent sent{};
  sent.DataLen = 2;
  sent.Data[0] = 'h';
  sent.Data[1] = 'i';
  std::memcpy(call.args[2].data.data(), &sent, sizeof sent);
  std::vector<uint8_t> resp;
  MarshalResponse(call, 0, resp);
  // Connection id 4, event fields 4 + 4 + 2 + 2 = 12, offset and count 8, "hi" 2, padding 2 and
  // status 4 make 32 bytes.
  EXPECT_EQ(resp.size(), 4u + 12u + 8u + 2u + 2u /*align*/ + 4u);
  plat::rpc::Reply r{resp, false};
  ASSERT_EQ(UnmarshalResponse(p9, r, nullptr, e), 0u);
  EXPECT_EQ(conn, 12);
  EXPECT_EQ(ev.DataLen, 2);
  EXPECT_EQ(ev.Data[1], 'i');
  // The byte after the two counted ones keeps the fill pattern.
  EXPECT_EQ(ev.Data[2], 0x66);
}

// The server refuses counts above the table's limits with 87 and malformed
// requests with a stub fault.
TEST(ProcTable, ServerBoundsCountsAndArrays) {
  // Every number gets the same handler, which does nothing, so the refusals below come from the
  // dispatcher. The handler is static because only its address is returned.
  auto dispatch = MakeDispatcher([](uint16_t) -> const Handler* {
    static Handler h = [](const plat::rpc::CallInfo&, ServerCall&) { return HandlerResult{}; };
    return &h;
  });
  plat::rpc::CallInfo ci;
  ci.opnum = 39;  // QoReadLine: handle, buffer (out), size
  std::vector<uint8_t> in, out;
  plat::ndr::Writer w(in);
  w.Align(4);
  for (int i = 0; i < 20; ++i) w.U8(uint8_t(i + 1));
  w.U32(1);
  w.U32(70000);  // above 65,536
  // The dispatch itself succeeds: a count above the limit is answered with a regular response, an
  // empty array followed by status 87, not with a fault.
  ASSERT_EQ(dispatch(ci, in, out), 0u);
  plat::ndr::Reader r(out.data(), out.size());
  // Starts at 1 so that the 0 expected below must have been read from the answer.
  uint32_t actual = 1;
  EXPECT_TRUE(r.VaryingHeader(70000, actual));
  EXPECT_EQ(actual, 0u);
  EXPECT_EQ(r.U32(), 87u);

  // An in array longer than its count says, a string without its NUL, trailing bytes.
  ci.opnum = 48;
  in.clear();
  plat::ndr::Writer w2(in);
  for (int i = 0; i < 20; ++i) w2.U8(1);
  // The array announces two elements and brings 7 and 8; the separate count after it disagrees.
  w2.U32(2);
  w2.U32(7);
  w2.U32(8);
  w2.U32(3);  // count 3 but 2 ids sent
  out.clear();
  EXPECT_EQ(dispatch(ci, in, out), uint32_t(plat::rpc::kNcaFaultNdr));
  ci.opnum = 82;
  in.clear();
  plat::ndr::Writer w3(in);
  for (int i = 0; i < 20; ++i) w3.U8(1);
  // The header is consistent, three characters of three, but the last one is 'c' where the
  // terminating NUL has to be.
  w3.VaryingHeader(3, 3);
  w3.Raw("abc", 3);
  EXPECT_EQ(dispatch(ci, in, out), uint32_t(plat::rpc::kNcaFaultNdr));
  in.clear();
  plat::ndr::Writer w4(in);
  for (int i = 0; i < 20; ++i) w4.U8(1);
  w4.String("ab");
  // The string before it is well formed; this one byte left over after the last argument is enough
  // for a fault.
  w4.U8(0);
  EXPECT_EQ(dispatch(ci, in, out), uint32_t(plat::rpc::kNcaFaultNdr));
  // A gap in the table gives the range fault even though the lookup would supply a handler for it.
  ci.opnum = 6;
  EXPECT_EQ(dispatch(ci, {}, out), uint32_t(plat::rpc::kNcaOpRangeError));
}
