// Our calling line as the benchmarks against ifcico set it up: ZedZap and
// EMSI, 2:280/5555 calling ifcico's 1:153/7715 with the session password
// SECRET, work and inbound directories in DIR (DIR/work/, DIR/in/).
#pragma once
#include <string>

#include "mailer/emsifunc.h"
#include "mailer/linerec.h"
#include "mailer/tests/sessdouble.h"

inline void PrepareCallToIfcico(TNodeRec& l, const std::string& dir, LineLog& log, FakeDirectory& dirs,
                                RecordingHandOver& handOver) {
  log.Attach(l);
  l.Directory = &dirs;
  l.HandOver = &handOver;
  l.Cfg.Zmodem8K = 1;
  l.Cfg.HandshakeMethods = 31;
  l.Cfg.WorkPath = dir + "/work/";
  l.Cfg.InboundPath = dir + "/in/";
  SetIdentity(l, "2:280/5555", "Tarnhaven", "Ada Lovelace", "Tarnhaven");
  ClearSessionData(l);
  l.PollAddress = "1:153/7715";
  l.SessionPassword = "SECRET";
  l.CallSessionTypes = kStEmsi;
  PresetRemoteEmsi(l, l.PollAddress, l.SessionPassword);
  SetSessionTypes(l, l.CallSessionTypes);
  BuildLocalEmsi(l, l.PollAddress, false);
}
