// The reader's bulk work on a large conference (100,000 messages; the host
// server stand-in in this process, on loopback): a body search for one word
// (one message in a hundred holds it) and "Mark All Mail As Read", each beside
// the host's bulk calls alone reading what it reads (headers and texts for the
// search, headers for the marks: the floor a walk over the host cannot go
// below). Rounds pair the two, alternating which runs first; every round is
// checked (the hits found, the marks made). Prints seconds, the ratio to the
// bulk calls, the host calls a message and the goal: a few seconds each.
//
//   KZ_BENCH_MSGS    messages of the conference (default 100000)
//   KZ_BENCH_ROUNDS  rounds (at least 5)
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchhost.h"
#include "bench/paired.h"
#include "bench/readerhost.h"
#include "common/hostwalk.h"
#include "common/strlib.h"
#include "hostclient/proctable.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "libs/kztaglib/kztaglib.h"
#include "tools/readmailmarks.h"
#include "tools/readmailsearch.h"

namespace {

const int kMessages = [] {
  const char* v = std::getenv("KZ_BENCH_MSGS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 100000;
}();
constexpr int kEvery = 100;      // one message in a hundred holds the word
constexpr double kGoalSecs = 5;  // "a few seconds"

using readerbench::TBenchUi;
using readerbench::TNoProgress;

std::string PostMessages() {
  return readerbench::PostMessages(kMessages, [](int number, TMsgHeader& h, std::string& b) {
    std::strcpy(h.From.Name, "Bench Writer");
    std::strcpy(h.To.Name, "All");
    std::snprintf(h.Subject, sizeof h.Subject, "Message %d", number);
    char serial[16];
    std::snprintf(serial, sizeof serial, "%08d", number);
    b = "\x01MSGID: 2:280/5555 " + std::string(serial) + "\r";
    for (int l = 0; l < 20; ++l)
      b += "A line of the message body, " + std::to_string(l) +
           (number % kEvery == 0 && l == 17 ? " about the vacation plans\r" : " :-)\r");
    b += "--- Bench\r * Origin: The bench (2:280/5555)\rSEEN-BY: 280/1 5555\r\x01PATH: 280/5555\r";
  });
}

// The host's bulk calls alone over the conference: the messages after the
// first, many a call, with their texts when asked; the messages walked.
int BulkWalk(bool withTexts) {
  const int32_t first = GetMsgIdFromNumber(0, GetLowMessageNumber(0));
  TMsgHeader h{};
  if (first == 0 || !SearchMessageById(0, first, &h)) return 0;
  int n = 1;
  size_t bytes = 0;
  THostMsgWalk walk;
  walk.Start(0, h.MessageId, withTexts);
  while (walk.Next(h)) {
    ++n;
    uint32_t len = 0;
    if (withTexts && walk.Text(len) != nullptr) bytes += len;
  }
  return withTexts && bytes == 0 ? 0 : n;
}

void Check(bool ok, const std::string& why) {
  if (!ok) throw paired::TCheckFailed(why);
}

void GoalLine(const char* work, const paired::TPair& p) {
  if (!p.failed.empty()) return;
  const double secs = p.OursWall();
  std::printf("%-50s %.2f s (the bulk calls alone %.2f s)  <= %.0f s: %s\n", work, secs, p.PeerWall(), kGoalSecs,
              secs <= kGoalSecs ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::puts("usage: bench_reader_bulk   (KZ_BENCH_MSGS, default 100000; KZ_BENCH_ROUNDS)");
    return 0;
  }
  std::string error = benchhost::Start("kzreaderbulk", R"("conference_groups": [{"number": 0, "name": "Main"}], )"
                                                       R"("conferences": [{"number": 0, "name": "Bench", "group": 0}])");
  if (error.empty() && (!BrakkenServerCreateContext() || !LoginSystem())) error = "no host login";
  if (error.empty()) error = PostMessages();
  if (!error.empty()) {
    std::fprintf(stderr, "reader_bulk: %s\n", error.c_str());
    return 1;
  }
  const std::string tags = benchhost::Dir() + "/tags/";
  std::filesystem::create_directories(tags);
  const ShortStr<255> tagDir(tags);
  kyInitMailRcvd(&tagDir);

  std::unique_ptr<TReaderHost> host = MakeQoReaderHost();
  TBenchUi ui;
  TNoProgress progress;
  TEditorOptions opts;
  SetEditorDefaults(opts);
  opts.UserName.UserId = 1;
  opts.UserNameText = "Sys Op";
  TReadMailModel model(*host, ui, opts);
  TReaderSearch search(model, *host, ui, progress);
  TReaderMarks marks(model, *host, ui, progress, search);

  paired::Header(("The reader's bulk work on a conference of " + std::to_string(kMessages) +
                  " messages, beside the host's bulk calls alone")
                     .c_str());
  uint64_t searchCalls = 0, markCalls = 0;
  TSearchOpts body;
  body.BodyText = "vacation";
  const paired::TPair s = paired::Run(
      [&] {
        // A search of its own each round: the results of the last are not this one's.
        TReaderSearch fresh(model, *host, ui, progress);
        fresh.Options() = body;
        const uint64_t before = benchhost::AllCalls();
        int32_t hits = 0;
        const paired::TSample t = paired::Time([&] { hits = fresh.SearchConference(0); });
        searchCalls = benchhost::AllCalls() - before;
        Check(hits == kMessages / kEvery, "the search found " + std::to_string(hits) + " messages, not " +
                                              std::to_string(kMessages / kEvery));
        return t;
      },
      [&] {
        int n = 0;
        const paired::TSample t = paired::Time([&] { n = BulkWalk(true); });
        Check(n == kMessages, "the bulk walk read " + std::to_string(n) + " messages");
        return t;
      },
      paired::Rounds(), "body search");
  const paired::TPair m = paired::Run(
      [&] {
        kyMarkMailRcvdClose();
        std::filesystem::remove(tags + "rm0.tag");
        const uint64_t before = benchhost::AllCalls();
        const paired::TSample t = paired::Time([&] { marks.MarkAllMail(0, true); });
        markCalls = benchhost::AllCalls() - before;
        const int32_t count = kyMarkMailRcvdCount(0);
        Check(count == kMessages, "Mark All Mail As Read marked " + std::to_string(count) + " messages");
        return t;
      },
      [&] {
        int n = 0;
        const paired::TSample t = paired::Time([&] { n = BulkWalk(false); });
        Check(n == kMessages, "the bulk walk read " + std::to_string(n) + " messages");
        return t;
      },
      paired::Rounds(), "mark all mail as read");
  kyMarkMailRcvdClose();
  paired::RowHeader("bulk");
  paired::Row("body search, messages/s", s, kMessages, "msg/s", true, 0);
  paired::Row("Mark All Mail As Read, messages/s", m, kMessages, "msg/s", true, 0);
  if (s.failed.empty())
    std::printf("%-50s %.4f (search), %.4f (marking)\n", "host calls a message", double(searchCalls) / kMessages,
                double(markCalls) / kMessages);
  GoalLine("body search, seconds", s);
  GoalLine("Mark All Mail As Read, seconds", m);
  paired::Footer();
  return paired::ExitCode();
}
