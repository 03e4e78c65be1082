// nlsink: what the nodelist compiler and the nodediff update show while they
// run. The console front end prints it; a window shows it. The work itself
// never waits on the sink.
#pragma once
#include <cstdint>
#include <string>

struct TCompileCounters {
  uint32_t TotalNodes = 0;  // lines past the keyword dispatch (compiled or excluded)
  uint32_t Compiled = 0;
  uint32_t Points = 0;
  uint32_t Down = 0;
  uint32_t Hold = 0;
  uint32_t Private = 0;
};

class TCompileSink {
 public:
  virtual ~TCompileSink() = default;
  // Pass 1..3: "--" not started, "*" running, "X" done.
  virtual void PassState(int /*pass*/, const std::string& /*state*/) {}
  virtual void PassTime(int /*pass*/, const std::string& /*minSec*/) {}
  virtual void Counters(const TCompileCounters& /*c*/) {}
  virtual void Status(const std::string& /*text*/) {}
  // Progress of the current pass, 0..1.
  virtual void Gauge(double /*fraction*/) {}
  virtual void CurrentList(const std::string& /*path*/) {}
  virtual void OutputLocation(const std::string& /*dir*/) {}
  virtual void AutoNotice(const std::string& /*text*/) {}
  // A message box of the compiler; unattended runs only report it.
  virtual void Message(const std::string& /*text*/) {}
  // Every line written to the compiler's log.
  virtual void LogLine(const std::string& /*text*/) {}
  // A line of the nodediff window's console and its progress bar (0..100).
  virtual void DiffLine(const std::string& /*text*/) {}
  virtual void DiffProgress(int /*percent*/) {}
  // Called between units of work (a raw line, a key, a diff command, a log
  // line): a window lets its events run here, so its Cancel is seen.
  virtual void Idle() {}
};
