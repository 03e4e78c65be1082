// The record an AreaFix reply's work file starts with, as the tests of the
// session's outbound mail write it: from 99:9/9's AreaFix to the sysop of
// 99:1/1.
#pragma once
#include <cstring>
#include <string>

#include "common/ftnaddr.h"
#include "ftn/pktlib.h"

namespace kztest {

inline TFixRequestRec AreafixReplyRecord(const std::string& subject) {
  TFixRequestRec rec{};
  rec.Mark = kFixRequestMark;
  rec.RecSize = sizeof rec;
  rec.PktOrig = StrToAddr("99:9/9");
  rec.PktDest = StrToAddr("99:1/1");
  rec.MsgOrig = rec.PktOrig;
  rec.MsgDest = rec.PktDest;
  std::strcpy(rec.FromName, "AreaFix");
  std::strcpy(rec.ToName, "Far Sysop");
  std::strncpy(rec.Subject, subject.c_str(), sizeof rec.Subject - 1);
  return rec;
}

}  // namespace kztest
