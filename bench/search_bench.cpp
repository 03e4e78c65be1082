// The reader's mail search over the host server stand-in on loopback: a header
// search (a subject text) and a body search (a text of the message) over a
// conference of 10,000 messages, in messages per second and host calls per
// message (the client's own counter), beside SQLite answering the same question
// with LIKE over the same messages in one table.
//
// The peer reads its rows in its own process, while the reader walks the host
// over RPC (many headers, with their texts for a body search, a call); the
// ratio therefore shows what the walk over the host costs, not a fault of the
// comparison.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchhost.h"
#include "bench/paired.h"
#include "bench/readerhost.h"
#include "hostclient/proctable.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "tools/readmailsearch.h"

namespace {

constexpr int kMessages = 10000;
constexpr int kEvery = 100;  // one message in a hundred holds the searched text

using readerbench::TBenchUi;
using readerbench::TNoProgress;

struct TBenchMessage {
  TMsgHeader h{};
  std::string body;
};

TBenchMessage MakeMessage(int number) {
  TBenchMessage m;
  std::strcpy(m.h.From.Name, number % 7 == 0 ? "Ann Author" : "Bench Writer");
  std::strcpy(m.h.To.Name, "All");
  std::snprintf(m.h.Subject, sizeof m.h.Subject, number % kEvery == 0 ? "The Budget %d" : "Message %d", number);
  char serial[16];
  std::snprintf(serial, sizeof serial, "%08d", number);
  m.body = "\x01MSGID: 2:280/5555 " + std::string(serial) + "\r";
  for (int l = 0; l < 20; ++l) {
    m.body += "A line of the message body, " + std::to_string(l);
    m.body += number % kEvery == 0 && l == 17 ? " about the vacation plans\r" : " :-)\r";
  }
  m.body += "--- Bench\r * Origin: The bench (2:280/5555)\rSEEN-BY: 280/1 5555\r\x01PATH: 280/5555\r";
  return m;
}

std::string PostMessages() {
  return readerbench::PostMessages(kMessages, [](int number, TMsgHeader& h, std::string& body) {
    TBenchMessage m = MakeMessage(number);
    h = m.h;
    body = std::move(m.body);
  });
}

// The same messages in one SQLite table, in a file beside the host's data, in
// WAL mode as the host keeps its own.
sqlite3* MakePeer(const std::string& dir) {
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/peer.db").c_str(), &db) != SQLITE_OK) return nullptr;
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE msgs (conf INTEGER, id INTEGER, from_name TEXT, to_name TEXT, subject TEXT, body TEXT, "
               "PRIMARY KEY (conf, id))",
               nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO msgs VALUES (0, ?1, ?2, ?3, ?4, ?5)", -1, &ins, nullptr);
  for (int n = 1; n <= kMessages; ++n) {
    const TBenchMessage m = MakeMessage(n);
    sqlite3_bind_int(ins, 1, n);
    sqlite3_bind_text(ins, 2, m.h.From.Name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, m.h.To.Name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 4, m.h.Subject, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 5, m.body.c_str(), int(m.body.size()), SQLITE_TRANSIENT);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return db;
}

// The peer's answer: the ids of the messages whose COLUMN holds TEXT (LIKE
// ignores the case of ASCII letters, as the reader's search does).
int PeerSearch(sqlite3* db, const char* column, const char* text) {
  const std::string sql = std::string("SELECT id FROM msgs WHERE conf = 0 AND ") + column + " LIKE ?1 ORDER BY id";
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
  const std::string pattern = std::string("%") + text + "%";
  sqlite3_bind_text(s, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
  int hits = 0;
  while (sqlite3_step(s) == SQLITE_ROW) ++hits;
  sqlite3_finalize(s);
  return hits;
}

struct TOurs {
  int hits = 0;
  uint64_t calls = 0;
};

TOurs OurSearch(TReadMailModel& model, TReaderHost& host, TReaderUi& ui, const TSearchOpts& opts) {
  TNoProgress progress;
  TReaderSearch search(model, host, ui, progress);
  search.Options() = opts;
  const uint64_t before = benchhost::AllCalls();
  TOurs r;
  r.hits = search.SearchConference(0);
  r.calls = benchhost::AllCalls() - before;
  return r;
}

}  // namespace

int main() {
  std::string error = benchhost::Start("kzsearch", R"("conference_groups": [{"number": 0, "name": "Main"}], )"
                                                   R"("conferences": [{"number": 0, "name": "Bench", "group": 0}])");
  if (error.empty() && (!BrakkenServerCreateContext() || !LoginSystem())) error = "no host login";
  if (error.empty()) error = PostMessages();
  sqlite3* db = error.empty() ? MakePeer(benchhost::Dir()) : nullptr;
  if (error.empty() && db == nullptr) error = "no SQLite peer";
  if (!error.empty()) {
    std::fprintf(stderr, "search_bench: %s\n", error.c_str());
    return 1;
  }

  std::unique_ptr<TReaderHost> host = MakeQoReaderHost();
  TBenchUi ui;
  TEditorOptions opts;
  SetEditorDefaults(opts);
  opts.UserName.UserId = 1;
  opts.UserNameText = "Sys Op";
  TReadMailModel model(*host, ui, opts);

  paired::Header("The reader's mail search over the host on loopback against SQLite LIKE over the same 10,000 messages");
  paired::RowHeader("SQLite");
  struct TCase {
    const char* what;
    const char* column;
    const char* text;
    TSearchOpts opts;
  };
  TSearchOpts header;
  header.SubjectText = "budget";
  TSearchOpts body;
  body.BodyText = "vacation";
  const TCase cases[] = {{"header search (subject), messages", "subject", "budget", header},
                         {"body search (message text), messages", "body", "vacation", body}};
  bool ok = true;
  for (const TCase& c : cases) {
    TOurs last;
    int peerHits = 0;
    const paired::TPair p =
        paired::Run([&] { return paired::Time([&] { last = OurSearch(model, *host, ui, c.opts); }); },
                    [&] { return paired::Time([&] { peerHits = PeerSearch(db, c.column, c.text); }); });
    paired::Row(c.what, p, kMessages, "msg/s", true, 0);
    std::printf("  host calls per message %.4f; hits %d (SQLite %d)\n", double(last.calls) / kMessages, last.hits,
                peerHits);
    if (last.hits != kMessages / kEvery || peerHits != last.hits) ok = false;
  }
  paired::Footer();
  sqlite3_close(db);
  if (!ok) std::fprintf(stderr, "search_bench: the hits differ from the %d expected\n", kMessages / kEvery);
  return ok ? 0 : 1;
}
