// Golden byte images of the queue, event, poll definition and routing records:
// each record is filled field by field and compared with an image built from the
// field offsets alone.
#include <gtest/gtest.h>

#include "common/querecs.h"
#include "ftn/eventlib.h"
#include "ftn/polllib.h"
#include "ftn/routelib.h"
#include "ftn/tests/ftn_test_util.h"

using ftntest::BytesOf;
using ftntest::Image;

// The values differ from field to field where possible, so that two swapped fields change the
// image. Negative values appear as two's complement in the width of their field: Status -1 is
// FFFFFFFF and Cost -7 is FFF9. Cost sits at the odd offset 49, right after the one byte of
// MailWaiting, so the record must have no alignment padding.
TEST(QueueRecords, PollQueRecGolden) {
  TPollQueRec r{};
  r.Status = -1;
  r.Flags = 0x21;
  r.Line = -1;
  r.Addr = TFtnAddr{2, 5020, 1234, 5};
  r.QueuedAt = 0x11223344;
  r.SentAt = 0x55667788;
  r.LastPollAt = 0x99AABBCC;
  r.DialAttempts = 1;
  r.Busy = 2;
  r.NoConnect = 3;
  r.TimeOut = 4;
  r.Failures = 5;
  r.FailuresBH = 6;
  r.MailWaiting = 1;
  r.Cost = -7;
  r.PassOver = 1;
  r.EntryId = 0x0A0B0C0D;
  r.CapBit2 = 1;
  r.CapBit4 = 1;
  r.Cycle58 = 0x5858;
  r.Cycle60 = 0x6060;
  r.QueuedLine = 3;
  r.Cycle64 = 0x6464;
  r.ContinuousMail = 1;
  r.Mark = 0x1234;
  Image img(98);
  img.U32(0, 0xFFFFFFFF).U32(4, 0x21).U16(10, 0xFFFF).Addr(14, 2, 5020, 1234, 5).U32(22, 0x11223344)
      .U32(26, 0x55667788).U32(30, 0x99AABBCC).U16(34, 1).U16(36, 2).U16(38, 3).U16(40, 4).U16(42, 5)
      .U16(44, 6).U8(48, 1).U16(49, 0xFFF9).U8(51, 1).U32(52, 0x0A0B0C0D).U8(56, 1).U8(57, 1)
      .U16(58, 0x5858).U16(60, 0x6060).U16(62, 3).U16(64, 0x6464).U8(66, 1).U16(96, 0x1234);
  EXPECT_EQ(img.bytes(), BytesOf(r));
}

// The 12 characters of BundleName take 13 bytes from offset 4, which puts Dest at the odd offset
// 17. An address takes 8 bytes, so EntryDate follows at 25. The flags 1024 and 32 add up to 1056.
TEST(QueueRecords, MailQueRecGolden) {
  TMailQueRec r{};
  r.Status = 0;
  r.BundleName = "0000FFFE.MO1";
  r.Dest = TFtnAddr{1, 2, 3, 4};
  r.EntryDate = 0x01020304;
  r.Flags = 1024 | 32;
  r.SentDate = 0x0A0B0C0D;
  r.Line = 2;
  r.RouteTo = TFtnAddr{5, 6, 7, 8};
  r.BundleDir = "/var/lib/kz/OUTBOUND/";
  r.Mark = 0x1234;
  Image img(133);
  img.Str(4, "0000FFFE.MO1").Addr(17, 1, 2, 3, 4).U32(25, 0x01020304).U32(29, 1056).U32(37, 0x0A0B0C0D)
      .U16(41, 2).Addr(43, 5, 6, 7, 8).Str(51, "/var/lib/kz/OUTBOUND/").U16(131, 0x1234);
  EXPECT_EQ(img.bytes(), BytesOf(r));
}

// Day 46000 is above 32767, so it fits 16 bits just as an unsigned number.
TEST(QueueRecords, BundleHistRecGolden) {
  TBundleHistRec r{};
  r.Addr = TFtnAddr{2, 5020, 1234, 0};
  r.Day = 46000;
  r.Seq = 35;
  Image img(66);
  img.Addr(4, 2, 5020, 1234, 0).U16(12, 46000).U16(14, 35);
  EXPECT_EQ(img.bytes(), BytesOf(r));
}

// Files holds both paths in one field, separated by a space. It starts at 24 and has 256 bytes up
// to Line at 280. The flags 2048 and 32 add up to 2080.
TEST(QueueRecords, FatQueRecGolden) {
  TFatQueRec r{};
  r.Status = -1;
  r.Dest = TFtnAddr{2, 5020, 1, 0};
  r.Flags = 2048 | 32;
  r.EntryDate = 0x11111111;
  r.SentDate = 0x22222222;
  r.Files = "/files/a.zip /out/AB000001.TIC";
  r.Line = 4;
  r.AppTag = "TIC";
  r.RouteTo = TFtnAddr{2, 5020, 0, 0};
  r.Group = 0x01234567;
  Image img(380);
  img.U32(0, 0xFFFFFFFF).Addr(4, 2, 5020, 1, 0).U32(12, 2080).U32(16, 0x11111111).U32(20, 0x22222222)
      .Str(24, "/files/a.zip /out/AB000001.TIC").U16(280, 4).Str(282, "TIC").Addr(286, 2, 5020, 0, 0)
      .U32(294, 0x01234567);
  EXPECT_EQ(img.bytes(), BytesOf(r));
}

// Conference is a 32-bit number at the odd offset 211, directly behind its one-byte HasConference.
// The flags 1024 and 4 add up to 1028.
TEST(QueueRecords, NetQueRecGolden) {
  TNetQueRec r{};
  r.MsgNum = 77;
  r.Flags = 1024 | 4;
  r.Dest = TFtnAddr{2, 5020, 1234, 5};
  r.Orig = TFtnAddr{2, 5020, 1, 0};
  r.SentDate = 0x33333333;
  r.Files = "FILES.ZIP";
  r.InHost = 1;
  r.Line = -1;
  r.RouteTo = TFtnAddr{2, 5020, 0, 5};
  r.PktFile = "/out/12345678.PKT";
  r.ReqFile = "0000FFFE.REQ";
  r.HasConference = 1;
  r.Conference = 600;
  Image img(246);
  img.U32(4, 77).U32(8, 1028).Addr(12, 2, 5020, 1234, 5).Addr(20, 2, 5020, 1, 0).U32(28, 0x33333333)
      .Str(32, "FILES.ZIP").U8(105, 1).U16(106, 0xFFFF).Addr(108, 2, 5020, 0, 5).Str(116, "/out/12345678.PKT")
      .Str(197, "0000FFFE.REQ").U8(210, 1).U32(211, 600);
  EXPECT_EQ(img.bytes(), BytesOf(r));
}

// The four limits in the configuration get different values, 11 to 14, so that one copied into the
// wrong field is noticed.
TEST(QueueRecords, InitEventRecGolden) {
  TKZConfig cfg{};
  cfg.BusyLimit = 11;
  cfg.DialFailLimit = 12;
  cfg.BadConnectLimit = 13;
  cfg.UnreliableLimit = 14;
  TEventRec r;
  // With zeros as the filling, a field that InitEventRec skipped would look the same as one it
  // cleared.
  std::memset(static_cast<void*>(&r), 0xEE, sizeof r);  // every byte is written
  InitEventRec(7, r, cfg);
  Image img(238);
  // The first 7 is the offset and the second the event number. The times run from 0 to 86399, the
  // last second of a day.
  img.U16(7, 7).U8(37, 1).U32(41, 67).U8(49, 255).U16(50, DayNumOf(1, 1, 1996)).U32(52, 0).U32(56, 86399)
      .U8(60, 0).U16(61, DayNumOf(31, 12, 1996)).U16(63, 4).U16(170, 0xFFFF).U32(172, 1200).U16(176, 11)
      .U16(186, 12).U16(188, 13).U16(190, 14);
  EXPECT_EQ(img.bytes(), BytesOf(r));
  // 1996-01-01 is day 35063 counted from 1900-01-01.
  EXPECT_EQ(35063, r.StartDate);
  // 1996 is a leap year of 366 days, so its last day comes 365 days after its first, at 35428.
  EXPECT_EQ(35063 + 365, r.StopDate);
}

TEST(QueueRecords, PollDefAndRouteRecGolden) {
  TPollDefRec p{};
  p.Inactive = 1;
  p.NoQueue = 1;
  p.Addr = TFtnAddr{2, 5020, 1234, 0};
  p.EventNr = 0xFFFF;
  p.Line = -1;
  p.SendHold = 1;
  p.Priority = 1;
  p.IgnoreCost = 1;
  Image pi(130);
  // EventNr 0xFFFF and Line -1 give the same two bytes, so offsets 76 and 78 look alike.
  pi.U8(4, 1).U8(5, 1).Addr(6, 2, 5020, 1234, 0).U16(76, 0xFFFF).U16(78, 0xFFFF).U8(80, 1).U8(81, 1).U8(82, 1);
  EXPECT_EQ(pi.bytes(), BytesOf(p));

  TRouteRec r{};
  r.Status = -1;
  r.Inactive = 1;
  r.Spec = "2:5020/*";
  r.Target = TFtnAddr{2, 5020, 1, 0};
  r.Kind = 3;
  r.DayMask = 0x7F;
  r.Start = 8 * 3600;
  r.Stop = 17 * 3600;
  Image ri(117);
  // Start and Stop are seconds since midnight: 8 * 3600 is 28800 and 17 * 3600 is 61200.
  ri.U32(0, 0xFFFFFFFF).U8(4, 1).Str(5, "2:5020/*").Addr(56, 2, 5020, 1, 0).U8(64, 3).U8(67, 0x7F)
      .U32(68, 28800).U32(72, 61200);
  EXPECT_EQ(ri.bytes(), BytesOf(r));
}
