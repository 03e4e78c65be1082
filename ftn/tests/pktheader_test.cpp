// Packet header: golden bytes, variants, normalisation, descriptions, ReadPktHeader.
#include <gtest/gtest.h>

#include "ftn/pktlib.h"
#include "ftn/tests/pkt_test_util.h"
#include "platform/clock.h"

using namespace pkttest;

namespace {

std::string Hex(const void* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

struct ProductGuard {
  ~ProductGuard() {
    SetPktRevision(0);
    plat::SetFakeTime(std::nullopt);
  }
};

}  // namespace

TEST(PktHeader, MakePktHeaderGoldenBytes) {
  ProductGuard g;
  plat::SetFakeTime(plat::ParseIsoTime("2026-03-01T12:34:56"));
  SetPktRevision(kPktSuiteRevision);
  TPktHeader h;
  std::memset(&h, 0xAA, sizeof h);  // every byte must be set
  MakePktHeader(TFtnAddr{1, 234, 5, 3}, TFtnAddr{2, 5020, 9, 0}, h);
  EXPECT_EQ(Hex(&h, sizeof h),
            "0900"       // 0 orig node
            "0500"       // 2 dest node
            "ea07"       // 4 year 2026
            "0200"       // 6 month, 0 = January
            "0100"       // 8 day
            "0c00"       // 10 hour
            "2200"       // 12 minute
            "3800"       // 14 second
            "0000"       // 16 baud
            "0200"       // 18 type
            "9c13"       // 20 orig net 5020
            "ea00"       // 22 dest net 234
            "11"         // 24 product low
            "03"         // 25 revision major
            "0000000000000000"  // 26 password
            "0200"       // 34 orig zone
            "0100"       // 36 dest zone
            "0000"       // 38 aux net
            "0001"       // 40 capability copy
            "01"         // 42 product high
            "00"         // 43 revision minor
            "0100"       // 44 capability word
            "0200"       // 46 orig zone
            "0100"       // 48 dest zone
            "0000"       // 50 orig point
            "0300"       // 52 dest point
            "00000000");  // 54 product data
  EXPECT_EQ(PktTypeStr(h), "FTSC Code 0111 Rev 3.0 Type 2+");
}

TEST(PktHeader, PackedMessageHeaderGoldenBytes) {
  TPackedMsgHeader m{2, 9, 1, 5020, 234, 0x0181, 7};
  EXPECT_EQ(Hex(&m, sizeof m), "0200" "0900" "0100" "9c13" "ea00" "8101" "0700");
}

TEST(PktHeader, VariantsAndNormalisation) {
  // Type 2+ with an origin net of -1: the aux net stands in; zones from 46/48.
  TPktHeader p = Hdr2Plus();
  p.OrigNet = 0xFFFF;
  p.AuxNet = 5;
  p.OrigZone = p.DestZone = 0;  // FTS-0001 zones left empty by the sender
  p.OrigPoint = 7;
  EXPECT_EQ(PktKindOf(p), TPktKind::Type2Plus);
  TPktHeader n = p;
  EXPECT_EQ(NormalizePktHeader(n), TPktKind::Type2Plus);
  TFtnAddr o{}, d{};
  GetPktAddrs(n, o, d);
  EXPECT_EQ(AddrToStr(o), "2:5/9.7");
  EXPECT_EQ(AddrToStr(d), "2:5020/1");

  // Capability word 1 with a copy of 1 instead of 256: type 2, points and zones 46/48 dropped.
  TPktHeader bad = Hdr2Plus();
  bad.CapWordSwapped = 1;
  bad.OrigPoint = 4;
  EXPECT_EQ(PktKindOf(bad), TPktKind::Type2);
  NormalizePktHeader(bad);
  EXPECT_EQ(bad.OrigPoint, 0);
  EXPECT_EQ(bad.OrigZone2, 0);
  EXPECT_EQ(bad.OrigZone, 2);
  EXPECT_NE(PktTypeStr(bad).find("Stone Age"), std::string::npos);

  // Type 2.2: points from 4/6, domains from 38/46; the header as read keeps them.
  TPktHeader t{};
  t.OrigNode = 9;
  t.DestNode = 1;
  t.Year = 3;   // orig point
  t.Month = 4;  // dest point
  t.Baud = 2;   // sub-version
  t.PktType = 2;
  t.OrigNet = 5020;
  t.DestNet = 5020;
  t.OrigZone = t.DestZone = 2;
  t.ProductLo = 0xFE;
  t.RevMajor = 0x12;
  std::memcpy(reinterpret_cast<char*>(&t) + 38, "fidonet", 7);
  std::memcpy(reinterpret_cast<char*>(&t) + 46, "othernet", 8);
  EXPECT_EQ(PktOrigDomain(t), "fidonet");
  EXPECT_EQ(PktDestDomain(t), "othernet");
  EXPECT_EQ(PktHeaderStr(t), "FTSC Code FE Serial 12 Type 2.2 Orig 2:5020/9.3@fidonet Dest 2:5020/1.4@othernet");
  TPktHeader tn = t;
  EXPECT_EQ(NormalizePktHeader(tn), TPktKind::Type22);
  GetPktAddrs(tn, o, d);
  EXPECT_EQ(AddrToStr(o), "2:5020/9.3");
  EXPECT_EQ(AddrToStr(d), "2:5020/1.4");
}

TEST(PktHeader, HeaderStrMasksThePassword) {
  TPktHeader h = Hdr2Plus();
  h.ProductLo = 0x11;
  h.ProductHi = 0x01;
  EXPECT_EQ(PktHeaderStr(h), "FTSC Code 0111 Rev 0.0 Type 2+ Orig 2:5020/9 Dest 2:5020/1");
  SetPktPassword(h, "SECRET12XYZ");
  EXPECT_EQ(PktPassword(h), "SECRET12");
  std::string s = PktHeaderStr(h);
  EXPECT_EQ(s, "FTSC Code 0111 Rev 0.0 Type 2+ Orig 2:5020/9 Dest 2:5020/1 Pwd ********");
  EXPECT_EQ(s.find("SECRET"), std::string::npos);
}

TEST(PktHeader, ReadPktHeaderCases) {
  TempDir dir;
  TPktHeader h;
  int64_t size = 0;
  bool hasMsg = true;

  WriteFile(dir / "short.pkt", std::string(57, '\0'));
  EXPECT_EQ(ReadPktHeader(dir / "short.pkt", h, size, hasMsg), -2);
  EXPECT_FALSE(hasMsg);

  EXPECT_EQ(ReadPktHeader(dir / "missing.pkt", h, size, hasMsg), 2);

  TPktHeader src = Hdr2Plus();
  src.OrigNet = 0xFFFF;
  src.AuxNet = 77;
  WriteFile(dir / "empty.pkt", PacketBytes(src, {}));
  TPktHeader raw;
  EXPECT_EQ(ReadPktHeader(dir / "empty.pkt", h, size, hasMsg, &raw), 0);
  EXPECT_EQ(size, 60);
  EXPECT_FALSE(hasMsg);
  EXPECT_EQ(h.OrigNet, 77);
  EXPECT_EQ(raw.OrigNet, 0xFFFF);

  WriteFile(dir / "one.pkt", PacketBytes(src, {RawMsg{}}));
  EXPECT_EQ(ReadPktHeader(dir / "one.pkt", h, size, hasMsg), 0);
  EXPECT_TRUE(hasMsg);
}
