/*
 * Holds DownlinkRec to a fixed layout of 238 bytes: a filled record must equal an image built at
 * literal offsets, so moving or resizing a field fails here.
 */
#include <gtest/gtest.h>

#include "engine/scanlib.h"
#include "ftn/tests/ftn_test_util.h"

TEST(DownlinkRecord, GoldenBytes) {
  DownlinkRec r{};
  r.InUse = 1;
  r.Addr = TFtnAddr{99, 1, 10, 0};
  r.OrigAddr = TFtnAddr{99, 1, 1, 0};
  r.MsgCount = 51;
  r.PktMsgCount = 1;
  r.Flags = kDlHasPackets | kDlWrittenInConf | 0x0005;
  r.PktPassword = "SECRET";
  r.PktCount = 2;
  r.PktNames[0] = "0012AB9F.PKT";
  r.PktNames[1] = "0012ABA0.PKT";
  // The last slot starts at 41 + 9 * 13 = 158 and ends at 171, where BundleName begins; slots 2 to
  // 8 stay empty.
  r.PktNames[9] = "0012ABA9.PKT";
  r.BundleName = "7EE630D5.MO0";
  r.ArcTag = "ZIP";
  r.AltAddr = TFtnAddr{99, 2, 10, 0};
  r.OutDir = "/var/lib/kz/out/";
  ftntest::Image img(238);
  img.U16(0, 1)
      .Addr(2, 99, 1, 10, 0)
      .Addr(10, 99, 1, 1, 0)
      .U32(18, 51)
      .U32(22, 1)
      .U32(26, 0x60005)
      .Str(30, "SECRET")
      .U16(39, 2)
      .Str(41, "0012AB9F.PKT")
      .Str(54, "0012ABA0.PKT")
      .Str(41 + 9 * 13, "0012ABA9.PKT")
      .Str(171, "7EE630D5.MO0")
      .Str(184, "ZIP")
      .Addr(189, 99, 2, 10, 0)
      .Str(197, "/var/lib/kz/out/");
  EXPECT_EQ(img.bytes(), ftntest::BytesOf(r));
}
