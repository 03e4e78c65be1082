// The mail reader: how fast a fetched message is made ready for the grid.
// PrepareMessageText over a 5,000-line echomail text (control lines, quotes, long
// lines to fold, SEEN-BY lines at the end) and over an Internet message of the same
// size (a header block with folded and filtered headers first); the figure is lines
// per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tools/msgtext/msgtext.h"

#include <cstring>
#include <memory>

#include "bench/benchhost.h"
#include "bench/readerhost.h"
#include "hostclient/proctable.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "tools/readmailmodel.h"

namespace {

// Times two parts of the mail reader: preparing a message text, with no host involved, and moving
// through a conference served by a host. The preparation benchmarks build their lines once and
// pass them to Run, which reports rows and lines per second. The display benchmarks first go
// through ReaderReady, which starts the host, logs in and posts the messages once for both, and
// then drive a TReadMailModel set up by TBenchReader. Host calls are counted as the difference
// between two readings of the client's counter.
constexpr int kLines = 5000;

// Four control lines come first, then filler in a repeating cycle of five kinds, then the closing
// lines. InternetLines relies on exactly four leading control lines when it skips them.
std::vector<std::string> EchomailLines() {
  std::vector<std::string> lines = {"\x01MSGID: 2:280/5555 1a2b3c4d", "\x01REPLY: 2:280/1 0badf00d",
                                    "\x01PID: Bench 1.0", "\x01TID: Bench 1.0"};
  // Filler stops at 4,994 lines, control lines included, to leave room for the closing lines.
  for (int i = 0; lines.size() < size_t(kLines - 6); ++i) {
    switch (i % 5) {
      case 0:
        lines.push_back(" JS> A quoted line from the earlier message, number " + std::to_string(i));
        break;
      case 1:
        lines.push_back("A plain line of text :-) that says something, number " + std::to_string(i));
        break;
      case 2:
        // Makes a line of 145 characters whose first 120 offer few places to break: a space at
        // offset 40 and a comma at offset 75. The link comes at the end.
        lines.push_back(std::string(120, 'x').replace(40, 1, " ").replace(75, 1, ",") + " see http://example.org/a");
        break;
      case 3:
        lines.push_back("");
        break;
      default:
        lines.push_back("Short line " + std::to_string(i));
    }
  }
  lines.push_back("--- Bench 1.0");
  lines.push_back(" * Origin: The bench (2:280/5555)");
  lines.push_back("SEEN-BY: 280/1 5555");
  lines.push_back("SEEN-BY: 280/2 3 4");
  lines.push_back("\x01PATH: 280/5555 1");
  return lines;
}

// Puts seven header lines, the last of them the empty line that ends the block, before the
// echomail body without its control lines.
std::vector<std::string> InternetLines() {
  std::vector<std::string> lines = {"From: Some One <some@example.org>", "To: all@example.org",
                                    "Message-ID: <1@example.org>", "Received: " + std::string(200, 'r'),
                                    "X-Mailer: " + std::string(150, 'm'), "Subject: bench", ""};
  std::vector<std::string> body = EchomailLines();
  lines.insert(lines.end(), body.begin() + 4, body.end());
  // Seven header lines and 4,995 body lines make 5,002, so this drops the last two, a SEEN-BY line
  // and the PATH line.
  lines.resize(kLines);
  return lines;
}

// The rate is taken from the size of the text passed in, not from kLines, so it holds for a text
// of any length. The row count is that of the last pass.
void Run(benchmark::State& state, const std::vector<std::string>& lines, const TMsgTextOptions& o) {
  size_t rows = 0;
  for (auto _ : state) {
    TPreparedText t = PrepareMessageText(lines, o);
    rows = t.Lines.size();
    benchmark::DoNotOptimize(t.Lines.data());
  }
  state.counters["rows"] = double(rows);
  state.counters["lines/s"] =
      benchmark::Counter(double(lines.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PrepareEchomail(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the number
  // of iterations; the text is built only once.
  static const std::vector<std::string> lines = EchomailLines();
  TMsgTextOptions o;
  o.MsgPanel = false;
  o.DateText = "13 Dec 2026,  10:30p";
  o.FromText = "Some One";
  o.ToText = "All";
  o.SubjectText = "bench";
  Run(state, lines, o);
}
BENCHMARK(BM_PrepareEchomail)->Unit(benchmark::kMillisecond);

void BM_PrepareInternet(benchmark::State& state) {
  static const std::vector<std::string> lines = InternetLines();
  TMsgTextOptions o;
  o.Internet = true;
  o.InetFilterOn = true;
  // The filters name the two longest headers that InternetLines makes, of 200 and 150 filler
  // characters, and the subject.
  o.HeaderFilters = {"Received=0", "X-Mailer=0", "Subject=1"};
  Run(state, lines, o);
}
BENCHMARK(BM_PrepareInternet)->Unit(benchmark::kMillisecond);

// ---- the reader's displays over the host on loopback ----
// A 10,000-message conference on the host server stand-in: displays per second
// (Next, each a whole display: header, text, preparation, last-read pointer,
// direct-mail check) with the host calls per display (the client's own counter),
// and the time of one "Next Reply Thread" that reads every text of the conference
// before it finds the answer in the last message.

constexpr int kReaderMessages = 10000;

using readerbench::TBenchUi;

std::string PostReaderMessages() {
  return readerbench::PostMessages(kReaderMessages, [](int number, TMsgHeader& h, std::string& b) {
    std::strcpy(h.From.Name, "Bench Writer");
    // Every fiftieth message, 200 in all, is addressed to the name TBenchReader reads as, which
    // gives the direct-mail check something to match.
    std::strcpy(h.To.Name, number % 50 == 0 ? "Sys Op" : "All");
    std::snprintf(h.Subject, sizeof h.Subject, "Message %d", number);
    char serial[16];
    std::snprintf(serial, sizeof serial, "%08d", number);
    b = "\x01MSGID: 2:280/5555 " + std::string(serial) + "\r";
    // The only reply in the conference: the last message answers the serial of message 1, so a
    // thread search started there has to go to the far end.
    if (number == kReaderMessages) b += "\x01REPLY: 2:280/5555 00000001\r";
    for (int l = 0; l < 20; ++l) b += "A line of the message body, " + std::to_string(l) + " :-)\r";
    b += "--- Bench\r * Origin: The bench (2:280/5555)\rSEEN-BY: 280/1 5555\r\x01PATH: 280/5555\r";
  });
}

bool ReaderReady(benchmark::State& state) {
  // The static initializer runs once, so the messages are not posted again for the second
  // benchmark. Each step runs only if those before it succeeded, and a failure is kept and makes
  // every later caller skip too.
  static const std::string error = [] {
    std::string e = benchhost::Start("kzreader",
                                     R"("conference_groups": [{"number": 0, "name": "Main"}], )"
                                     R"("conferences": [{"number": 0, "name": "Bench", "group": 0}])");
    if (e.empty() && (!BrakkenServerCreateContext() || !LoginSystem())) e = "no host login";
    if (e.empty()) e = PostReaderMessages();
    return e;
  }();
  if (!error.empty()) state.SkipWithError(error.c_str());
  return error.empty();
}

// A reader standing on message 1. Members are initialized in the order they are declared, so the
// model must stay last: its initializer uses the other three. The constructor body then fills the
// options before the first message is shown.
struct TBenchReader {
  TBenchReader() {
    SetEditorDefaults(opts);
    opts.UserName.UserId = 1;
    opts.UserNameText = "Sys Op";
    opts.LastConference = 0;
    model.ShowNumber(1);
  }
  std::unique_ptr<TReaderHost> host = MakeQoReaderHost();
  TBenchUi ui;
  TEditorOptions opts;
  TReadMailModel model{*host, ui, opts};
};

void BM_ReaderDisplayNext(benchmark::State& state) {
  if (!ReaderReady(state)) return;
  TBenchReader r;
  uint64_t calls = 0;
  int64_t displays = 0;
  for (auto _ : state) {
    // At the last message there is no next one to time, so the reader goes back to 1 with the
    // clock stopped. The call counter is read after this, which keeps the rewind out of
    // calls/display as well.
    if (r.model.Current().MessageNumber >= kReaderMessages) {
      state.PauseTiming();
      r.model.ShowNumber(1);
      state.ResumeTiming();
    }
    const uint64_t before = benchhost::AllCalls();
    r.model.NextMessage();
    calls += benchhost::AllCalls() - before;
    ++displays;
  }
  state.counters["displays/s"] = benchmark::Counter(double(displays), benchmark::Counter::kIsRate);
  state.counters["calls/display"] = displays ? double(calls) / double(displays) : 0.0;
}
// Real time, so that waiting for the host's answers counts and the displays/s rate is based on it.
BENCHMARK(BM_ReaderDisplayNext)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FindThreadText10000(benchmark::State& state) {
  if (!ReaderReady(state)) return;
  TBenchReader r;
  uint64_t calls = 0;
  for (auto _ : state) {
    // The return to message 1 is neither timed nor counted: the counter is read after it and
    // before the clock restarts.
    state.PauseTiming();
    r.model.ShowNumber(1);
    const uint64_t before = benchhost::AllCalls();
    state.ResumeTiming();
    r.model.NextReplyThread();
    state.PauseTiming();
    // Assigned, not added up, so the counter shows the calls of one search.
    calls = benchhost::AllCalls() - before;
    // A search that stopped early would give a flatteringly short time, so anything but the last
    // message fails the run.
    if (r.model.Current().MessageNumber != kReaderMessages) {
      state.SkipWithError("the answer was not found");
      break;
    }
    state.ResumeTiming();
  }
  state.counters["messages"] = kReaderMessages;
  state.counters["calls"] = double(calls);
}
BENCHMARK(BM_FindThreadText10000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
