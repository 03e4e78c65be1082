// Test doubles of the data processor: a view that records what the window would
// show, and a processor whose runs do what the test says instead of the engine.
#pragma once
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/isam/btinit.h"
#include "dataproc/dataproc.h"

namespace dptest {

// The database engine, started once for the test program.
inline void EnsureIsam() { static TBtInit init; }

// Supplies data processor tests with a temporary directory, small file and line helpers, a
// recording view and a processor with canned runs. A test builds the view, hands it to the
// processor together with a root path, starts work through the inherited code, and then reads the
// recorded calls and texts. Each run body notes its name, calls an optional hook, throws if told
// to, and otherwise returns the preset answer. The root must end in a slash, as the subdirectory
// names are simply appended to it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the six X in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/kzdataproc.XXXXXX";
    const char* p = ::mkdtemp(tmpl);
    path_ = p ? std::string(p) + "/" : std::string();
  }
  ~TempDir() {
    // The overload with an error code does not throw on a failed removal, which matters inside a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  // Creates the directory if needed, parents included, and returns it with a closing slash. Asking
  // twice for the same name is fine.
  std::string Sub(const std::string& name) const {
    std::filesystem::create_directories(path_ + name);
    return path_ + name + "/";
  }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& text) {
  // Binary mode keeps line ends exactly as the test gives them, and old content is dropped.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// A missing file reads as an empty string, just like an empty one; Exists tells the two apart.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Lines of a text, without their times ("hh:mm:ss " cut off where present).
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    // The length is checked before the characters are looked at. "12:34:56 Toss" becomes "Toss".
    // Only the two colons and the blank are tested, not the digits.
    if (l.size() >= 9 && l[2] == ':' && l[5] == ':' && l[8] == ' ') l = l.substr(9);
    out.push_back(l);
  }
  return out;
}

inline int Count(const std::vector<std::string>& lines, const std::string& line) {
  int n = 0;
  // Each comparison adds 0 or 1, and only whole lines count.
  for (const auto& l : lines) n += l == line;
  return n;
}

inline bool Contains(const std::vector<std::string>& lines, const std::string& line) { return Count(lines, line) > 0; }

// Keeps the latest text for each display field, while console text, messages and questions
// accumulate. Both yes/no questions go to the same list and get the same answer.
class TRecView : public TDataProcView {
 public:
  std::string console;
  std::vector<std::string> messages, asks, queries;
  bool answerYes = true;
  bool queryAnswer = true;
  int pumps = 0;
  int closes = 0;
  std::string hold, address, bundle, packet;
  bool abortVisible = false;
  bool timersItem = false;
  std::function<void()> onPump;

  void Write(const std::string& text) override { console += text; }
  void ProcessMessages() override {
    ++pumps;
    if (onPump) {
      // Runs a copy, so the callback may replace or clear onPump while it is still executing.
      auto f = onPump;
      f();
    }
  }
  void ShowHold(const std::string& t) override { hold = t; }
  void ShowBundle(const std::string& t) override { bundle = t; }
  void ShowPacket(const std::string& t) override { packet = t; }
  void ShowAddress(const std::string& t) override { address = t; }
  void ShowAbortItem(bool v) override { abortVisible = v; }
  std::string status[3];
  void ShowStatus(int panel, const std::string& t) override {
    // A panel outside 0 to 2 is ignored instead of writing past the array.
    if (panel >= 0 && panel < 3) status[panel] = t;
  }
  void ShowTimersItem(bool v) override { timersItem = v; }
  bool AskYesNo(const std::string& t) override {
    asks.push_back(t);
    return answerYes;
  }
  bool AskWarningYesNo(const std::string& t) override {
    asks.push_back(t);
    return answerYes;
  }
  void ShowMessage(const std::string& t) override { messages.push_back(t); }
  bool QueryShutDown(const std::string& t, const std::string&, int32_t) override {
    queries.push_back(t);
    return queryAnswer;
  }
  void CloseWindow() override { ++closes; }
};

// A processor whose runs record themselves; the file system parts are real.
class TFakeProcessor : public TDataProcessor {
 public:
  TFakeProcessor(TDataProcView& view, const std::string& root) : TDataProcessor(view, root) {
    // Set after the base constructor has run, so these paths replace whatever it chose, and
    // StartFailed is cleared whatever its outcome.
    SemaphorePath = root + "sema/";
    WorkPath = root + "work/";
    EchoInPath = root + "echoin/";
    std::filesystem::create_directories(SemaphorePath);
    std::filesystem::create_directories(WorkPath);
    std::filesystem::create_directories(EchoInPath);
    StartFailed = false;
  }

  std::vector<std::string> calls;
  bool tossResult = false, announceResult = false, ticResult = false, notifyResult = false;
  // Runs inside every run body (a test holds a run open there).
  std::function<void()> during;
  std::string throwIn;          // name of the body that throws
  std::vector<int32_t> totals;  // answers of TotalMessages; -1 fails
  size_t totalAt = 0;
  // Positions start at 0, so -1 lets no opening fail.
  int failDbAt = -1;
  std::vector<std::string> dbEvents;
  std::vector<std::string> scans;  // rescan fields each echo scan saw
  int launches = 0;

  bool EnsureHostLogin() override { return true; }
  bool IsOpen(int i) const { return open_[i]; }

 protected:
  template <typename R>
  R Body(const char* name, R result) {
    // Noted before anything can go wrong, so a run that throws still appears in the list. The hook
    // comes before the throw and therefore runs in a failing body too.
    calls.push_back(name);
    if (during) during();
    // The name must match exactly: "toss" does not stop a "toss pkt" run.
    if (throwIn == name) throw std::runtime_error("fake failure in " + std::string(name));
    return result;
  }
  bool TossBody(bool pkt, bool emp) override {
    // Both flags give "toss" and the packet flag alone gives "toss pkt"; anything else is noted as
    // "toss emp".
    return Body(pkt && emp ? "toss" : pkt ? "toss pkt" : "toss emp", tossResult);
  }
  // The 0 is a dummy result that lets bodies without a return value share the template.
  void PassThruBody() override { Body("passthru", 0); }
  void EchoScanBody() override {
    // Stored before Body is called, so the fields are kept even when the scan is told to throw.
    scans.push_back(RescanEchoes + "|" + RescanNodes + "|" + RescanAmount);
    Body("scan", 0);
  }
  void NetmailBody() override { Body("net", 0); }
  bool TicBody() override { return Body("tic", ticResult); }
  bool AnnounceBody() override { return Body("announce", announceResult); }
  void NetworkUpdateBody() override { Body("nano", 0); }
  bool FileNotifyBody() override { return Body("fnotify", notifyResult); }
  bool TotalMessages(int32_t& count) override {
    // Answers are used in order and the last one repeats. With totals of 5 and -1, the first call
    // gives 5 and true, and each later one gives 0 and false; an empty list gives 0 and true.
    const int32_t v = totalAt < totals.size() ? totals[totalAt++] : (totals.empty() ? 0 : totals.back());
    count = v < 0 ? 0 : v;
    return v >= 0;
  }
  bool OpenDatabase(int position) override {
    // The attempt is logged before the failure check. With failDbAt at 2, "open 2" appears in the
    // events but position 2 is not marked as open.
    dbEvents.push_back("open " + std::to_string(position));
    if (position == failDbAt) return false;
    open_[position] = true;
    return true;
  }
  void FreeDatabase(int position) override {
    // Logged whether or not the position was open, so a surplus release shows up in the events.
    dbEvents.push_back("free " + std::to_string(position));
    open_[position] = false;
  }

 private:
  // Valid positions are 0 to 4, and nothing here checks the index.
  bool open_[5] = {};
};

}  // namespace dptest
