/*
 * Answers the host's data procedures: remote files, conferences, messages, users with their
 * variables, and logs. Open prepares the stores, CheckSeed and Seed walk the configured
 * conferences and file areas, and Register hands one function per procedure number to the caller's
 * add. Such a function unpacks the call's arguments, asks a store, writes results back into the
 * same arguments and returns a status. Limits on ordinary users are applied either here, before or
 * after the store is asked, or by passing the caller's rights along. The registered functions
 * refer to the stores inside the object, so it must outlive them.
 */
#include "hostserver/datafamilies.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "hostserver/hostserver.h"
#include "hostserver/json.h"
#include "hostserver/msgbatch.h"

namespace qohost {

using qoproc::HandlerResult;
using qoproc::ServerCall;

namespace {

constexpr uint32_t kNotImplemented = 120;

// The security objects of conferences and file areas that the seed does not
// name: one per conference or area, its number added to the kind's base.
constexpr int32_t kConferenceObjects = 0x02000000;
// The bases differ above the low 24 bits, so number 5 gives 0x02000005 for a conference and
// 0x03000005 for an area.
constexpr int32_t kFileAreaObjects = 0x03000000;

// The handlers below report failure as a status in the first member and leave the second, which is
// for protocol faults, at 0.
HandlerResult St(uint32_t status) { return {status, 0}; }

// Copies no more than the smaller of the two sizes: a short block leaves the rest of the record
// zero, a long one is cut. T must be a plain record that may be copied bytewise.
template <typename T>
T RecordIn(const ServerCall& c, int k) {
  T v{};
  std::memcpy(&v, c.args[size_t(k)].data.data(), std::min(sizeof v, c.args[size_t(k)].data.size()));
  return v;
}

// Sizes the argument to exactly one record first, so the copy fits whatever length the block had
// before.
template <typename T>
void RecordOut(ServerCall& c, int k, const T& v) {
  auto& d = c.args[size_t(k)].data;
  d.assign(sizeof v, 0);
  std::memcpy(d.data(), &v, sizeof v);
}

// Seed helpers: members of one seed entry.
bool SeedInt(const qojson::Value& o, const char* key, int64_t& out, std::string& error, const std::string& where) {
  const qojson::Value* v = o.Find(key);
  // A missing member is no error: out keeps the default the caller put there, such as the entry's
  // index or -1.
  if (!v) return true;
  // The range test is what makes the later casts to int32_t lossless.
  if (v->type != qojson::Value::Number || v->n < INT32_MIN || v->n > INT32_MAX) {
    error = where + ": \"" + key + "\" must be a 32-bit number";
    return false;
  }
  out = v->n;
  return true;
}

// The limit counts the bytes of the string without a terminator: with max 31, a text of 31 passes
// and one of 32 is refused. A missing member leaves out as it was.
bool SeedStr(const qojson::Value& o, const char* key, size_t max, std::string& out, std::string& error,
             const std::string& where) {
  const qojson::Value* v = o.Find(key);
  if (!v) return true;
  if (v->type != qojson::Value::String || v->s.size() > max) {
    error = where + ": \"" + key + "\" must be a text of at most " + std::to_string(max) + " characters";
    return false;
  }
  out = v->s;
  return true;
}

// Refusing unknown members turns a misspelled optional key into an error; otherwise the entry
// would silently take the default. It also proves that the entry is an object, so it runs before
// the other helpers look for members.
bool SeedKeys(const qojson::Value& o, std::initializer_list<const char*> keys, std::string& error,
              const std::string& where) {
  if (o.type != qojson::Value::Object) {
    error = where + " must be an object";
    return false;
  }
  for (const auto& [k, v] : o.o) {
    bool known = false;
    for (const char* x : keys) known = known || k == x;
    if (!known) {
      error = where + ": unknown member \"" + k + "\"";
      return false;
    }
  }
  return true;
}

// Null means an error and nothing else: a missing array yields a shared empty one. The result
// points into the seed, which has to stay alive while it is walked.
const std::vector<qojson::Value>* SeedArray(const qojson::Value& seed, const char* key, std::string& error) {
  static const std::vector<qojson::Value> none;
  const qojson::Value* v = seed.Find(key);
  if (!v) return &none;
  if (v->type != qojson::Value::Array) {
    error = std::string("\"") + key + "\" must be an array";
    return nullptr;
  }
  return &v->a;
}

}  // namespace

bool DataFamilies::Open(const std::string& dataDir, std::string& error) {
  // Messages and users share one database file. The first store that fails ends the chain, and its
  // text is the one returned in error.
  if (!msgs_.Open(dataDir + "/host.db", error) || !users_.Open(dataDir + "/host.db", error) ||
      !files_.Open(dataDir + "/files", dataDir + "/attach", error) || !log_.Open(dataDir + "/logs", error))
    return false;
  // A message deleted takes its attachment with it; a delete cut between the
  // two left the file, which goes now. A message the base cannot answer for
  // keeps its file.
  std::string e;
  // Runs only after the message base and the files are both open, since the callback asks the one
  // about attachments held by the other.
  const size_t removed = files_.RemoveOrphanAttachments(
      [this](int32_t conf, int32_t id) { return msgs_.Holds(conf, id).value_or(true); }, e);
  if (removed > 0)
    qohost::Log("remote files: removed " + std::to_string(removed) + " attachments of messages deleted before the start");
  // A failed sweep has its own text and is only logged; it does not keep the host from starting.
  if (!e.empty()) qohost::Log("remote files: " + e);
  return true;
}

// A dry run of the same walk: it finds malformed entries and repeated numbers but stores nothing,
// so an error raised by a store itself shows up only in Seed.
bool DataFamilies::CheckSeed(const qojson::Value& seed, std::string& error) { return SeedInto(seed, false, error); }

// Stores entry by entry. Nothing here takes back what was stored before a failing entry, so it
// pays to run CheckSeed first.
bool DataFamilies::Seed(const qojson::Value& seed, std::string& error) { return SeedInto(seed, true, error); }

bool DataFamilies::SeedInto(const qojson::Value& seed, bool apply, std::string& error) {
  // Numbers are checked for repeats before anything is stored.
  std::set<int64_t> seen[4];
  // Kinds 0 to 3 are conference groups, conferences, file groups and file areas, so the same
  // number may occur once in each. Defaults count as well: a second entry without a number becomes
  // 1 and collides with an explicit 1.
  auto unique = [&](int kind, int64_t number, const std::string& where) {
    if (seen[kind].insert(number).second) return true;
    error = where + ": number " + std::to_string(number) + " appears twice";
    return false;
  };
  // A null result is passed down the chain, so the one test on areas covers all four arrays, and a
  // member of the wrong type is reported before the first entry is stored.
  const auto* groups = SeedArray(seed, "conference_groups", error);
  const auto* confs = groups ? SeedArray(seed, "conferences", error) : nullptr;
  const auto* fgroups = confs ? SeedArray(seed, "file_groups", error) : nullptr;
  const auto* areas = fgroups ? SeedArray(seed, "file_areas", error) : nullptr;
  if (!areas) return false;
  for (size_t i = 0; i < groups->size(); ++i) {
    const auto& g = (*groups)[i];
    std::string where = "conference group " + std::to_string(i + 1), name;
    // The default number counts from 0 while the error text counts from 1: the first entry is
    // "conference group 1" with number 0.
    int64_t number = int64_t(i);
    // The order matters: the shape is checked first, then the values, then uniqueness, and the
    // store is reached last and only when applying.
    if (!SeedKeys(g, {"number", "name"}, error, where) || !SeedInt(g, "number", number, error, where) ||
        !SeedStr(g, "name", 31, name, error, where) || !unique(0, number, where) ||
        (apply && !msgs_.AddConferenceGroup(int32_t(number), name, error)))
      return false;
  }
  for (size_t i = 0; i < confs->size(); ++i) {
    const auto& c = (*confs)[i];
    std::string where = "conference " + std::to_string(i + 1);
    ConferenceRow row;
    // An object of -1 stands for "not given"; any other negative value is treated the same way
    // below.
    int64_t number = int64_t(i), type = 0, group = 0, object = -1;
    if (!SeedKeys(c, {"number", "name", "mail_type", "attachments", "group", "object"}, error, where) ||
        !SeedInt(c, "number", number, error, where) || !SeedStr(c, "name", 59, row.name, error, where) ||
        !SeedInt(c, "mail_type", type, error, where) || !SeedInt(c, "group", group, error, where) ||
        !SeedInt(c, "object", object, error, where))
      return false;
    if (const qojson::Value* a = c.Find("attachments")) {
      if (a->type != qojson::Value::Bool) {
        error = where + ": \"attachments\" must be true or false";
        return false;
      }
      row.attachments = a->b;
    }
    // Catches a missing name as well as an empty one, because SeedStr accepts an absent member.
    if (row.name.empty()) {
      error = where + ": needs a \"name\"";
      return false;
    }
    row.number = int32_t(number);
    row.mailType = int32_t(type);
    row.group = int32_t(group);
    // The mask keeps the number from spilling into the base: 7 gives 0x02000007, and -1 gives
    // 0x02FFFFFF.
    row.object = object >= 0 ? int32_t(object) : kConferenceObjects + int32_t(number & 0xFFFFFF);
    if (!unique(1, number, where) || (apply && !msgs_.AddConference(row, error))) return false;
  }
  for (size_t i = 0; i < fgroups->size(); ++i) {
    const auto& g = (*fgroups)[i];
    std::string where = "file group " + std::to_string(i + 1), name;
    int64_t number = int64_t(i);
    if (!SeedKeys(g, {"number", "name"}, error, where) || !SeedInt(g, "number", number, error, where) ||
        !SeedStr(g, "name", 31, name, error, where) || !unique(2, number, where) ||
        (apply && !msgs_.AddFileGroup(int32_t(number), name, error)))
      return false;
  }
  for (size_t i = 0; i < areas->size(); ++i) {
    const auto& a = (*areas)[i];
    std::string where = "file area " + std::to_string(i + 1);
    FileAreaRow row;
    int64_t number = int64_t(i), group = 0, object = -1;
    if (!SeedKeys(a, {"number", "name", "dir", "group", "object"}, error, where) ||
        !SeedInt(a, "number", number, error, where) || !SeedStr(a, "name", 31, row.name, error, where) ||
        !SeedStr(a, "dir", 255, row.dir, error, where) || !SeedInt(a, "group", group, error, where) ||
        !SeedInt(a, "object", object, error, where))
      return false;
    // Any ".." is refused, even inside a name such as "a..b", and so is a leading separator of
    // either kind. A missing "dir" ends here too.
    if (row.dir.empty() || row.dir.find("..") != std::string::npos || row.dir[0] == '/' || row.dir[0] == '\\') {
      error = where + ": \"dir\" must be a directory below the file root";
      return false;
    }
    row.number = int32_t(number);
    row.group = int32_t(group);
    row.object = object >= 0 ? int32_t(object) : kFileAreaObjects + int32_t(number & 0xFFFFFF);
    if (!unique(3, number, where)) return false;
    // The check run stops here, before the row is stored and directories are made.
    if (!apply) continue;
    if (!msgs_.AddFileArea(row, error)) return false;
    // The area's directory exists from the start, each level below the root.
    std::string path = "qo:";
    // Both separators split the path and empty parts are skipped: "games//new" creates qo:\games
    // and then qo:\games\new. Parents come first because each step adds one level to the path.
    size_t p = 0;
    while (p < row.dir.size()) {
      size_t e = row.dir.find_first_of("/\\", p);
      if (e == std::string::npos) e = row.dir.size();
      if (e > p) {
        path += "\\" + row.dir.substr(p, e - p);
        uint32_t st = files_.CreateDirectory(path, CallerRights::Full());
        // Status 183 is let through like 0, and the loop goes on to the next level; any other
        // status ends the seeding with the directory named.
        if (st != 0 && st != 183) {
          error = where + ": cannot create its directory " + row.dir + " (error " + std::to_string(st) + ")";
          return false;
        }
      }
      p = e + 1;
    }
  }
  return true;
}

// The lambdas capture m, f and u by reference, which binds them to the members and not to the
// local names, so they remain valid after Register returns. The add function is captured only by
// helpers that run during Register; no stored handler may keep it.
void DataFamilies::Register(const std::function<void(uint16_t, Fn)>& add) {
  MsgBase& m = msgs_;
  RemoteFiles& f = files_;
  UserBase& u = users_;

  // ---- remote files ----
  add(25, [&f](const DataCaller& d, ServerCall& c) { return St(f.Close(d.connectionId, c.args[0].i)); });
  // Calls that name a path, like this one, hand over the caller's rights; calls on an open handle,
  // such as 25, hand over the connection id with the handle instead.
  add(26, [&f](const DataCaller& d, ServerCall& c) { return St(f.CreateDirectory(c.args[0].text, d.rights)); });
  add(27, [&f](const DataCaller& d, ServerCall& c) {
    // The handle starts at -1, so the client sees -1 unless the store sets one.
    int32_t h = -1;
    uint32_t st = f.CreateFile(d.connectionId, d.userId, c.args[0].text, uint32_t(c.args[1].i),
                               uint32_t(c.args[2].i), uint32_t(c.args[3].i), d.rights, h);
    c.args[4].i = h;
    return St(st);
  });
  add(28, [&f](const DataCaller& d, ServerCall& c) { return St(f.DeleteFile(c.args[0].text, d.rights)); });
  add(29, [&f](const DataCaller& d, ServerCall& c) { return St(f.Exists(c.args[0].text, d.rights)); });
  add(30, [&f](const DataCaller& d, ServerCall& c) {
    TQoFindData e{};
    int32_t h = -1;
    uint32_t st = f.FindFirst(d.connectionId, d.userId, c.args[0].text, e, h);
    // The record goes back whatever the status; it is all zeros when the store filled in nothing.
    RecordOut(c, 1, e);
    c.args[2].i = h;
    return St(st);
  });
  add(31, [&f](const DataCaller& d, ServerCall& c) {
    TQoFindData e{};
    uint32_t st = f.FindNext(d.connectionId, c.args[0].i, e);
    RecordOut(c, 1, e);
    return St(st);
  });
  add(32, [&f](const DataCaller& d, ServerCall& c) { return St(f.FindClose(d.connectionId, c.args[0].i)); });
  add(33, [&f](const DataCaller& d, ServerCall& c) {
    uint64_t size = 0;
    uint32_t st = f.Size(d.connectionId, c.args[0].i, size);
    if (st == 0 && size > uint64_t(INT32_MAX)) st = 87;  // the answer is an int32: the 64-bit call tells it
    // A file of 3000000000 bytes answers status 87 and -1 here, while procedure 205 can return its
    // size.
    c.args[1].i = st == 0 ? int32_t(size) : -1;
    return St(st);
  });
  add(34, [&f](const DataCaller& d, ServerCall& c) {
    TFileTime t = 0;
    uint32_t st = f.GetTime(d.connectionId, c.args[0].i, t);
    RecordOut(c, 1, t);
    return St(st);
  });
  add(35, [&f](const DataCaller& d, ServerCall& c) {
    TFileTime t = 0;
    uint32_t st = f.GetTimeByName(c.args[0].text, d.rights, t);
    RecordOut(c, 1, t);
    return St(st);
  });
  add(36, [&f](const DataCaller& d, ServerCall& c) {
    auto& buf = c.args[1];
    std::string bytes;
    uint32_t size = 0;
    uint32_t st = f.ReadWhole(d.connectionId, d.userId, c.args[0].text, d.rights, buf.capacity, bytes, size);
    // The store is told the buffer's capacity as its limit, and the copy below relies on that.
    // After a failure filled is 0, so no bytes count as data.
    buf.filled = st == 0 ? uint32_t(bytes.size()) : 0;
    if (buf.filled) std::memcpy(buf.data.data(), bytes.data(), bytes.size());
    // The size goes back even when the read failed, capped at the largest int32.
    c.args[2].i = int32_t(std::min<uint32_t>(size, INT32_MAX));
    return St(st);
  });
  add(37, [&f](const DataCaller& d, ServerCall& c) { return St(f.Move(c.args[0].text, c.args[1].text, d.rights)); });
  add(38, [&f](const DataCaller& d, ServerCall& c) {
    auto& buf = c.args[1];
    uint32_t got = 0;
    // Reads straight into the reply buffer, without a string in between; filled decides how much
    // of it counts, and is 0 after a failure.
    uint32_t st = f.Read(d.connectionId, c.args[0].i, buf.data.data(), buf.capacity, got);
    buf.filled = st == 0 ? got : 0;
    c.args[2].i = int32_t(buf.filled);
    return St(st);
  });
  add(39, [&f](const DataCaller& d, ServerCall& c) {
    auto& buf = c.args[1];
    // Even an empty line needs room for its terminator, so a buffer of capacity 0 is refused
    // before the store is called.
    if (buf.capacity == 0) return St(87);
    uint32_t st = f.ReadLine(d.connectionId, c.args[0].i, reinterpret_cast<char*>(buf.data.data()), buf.capacity);
    // The terminator is counted as well: the line "abc" gives 4.
    buf.filled = st == 0 ? uint32_t(strnlen(reinterpret_cast<char*>(buf.data.data()), buf.capacity) + 1) : 0;
    return St(st);
  });
  add(40, [&f](const DataCaller& d, ServerCall& c) { return St(f.SetEnd(d.connectionId, c.args[0].i)); });
  add(41, [&f](const DataCaller& d, ServerCall& c) {
    int64_t pos = -1;
    // INT32_MAX is passed as the limit because the new position must fit an int32 answer;
    // procedure 206 does the same work with INT64_MAX.
    uint32_t st = f.Seek(d.connectionId, c.args[0].i, c.args[1].i, c.args[2].i, INT32_MAX, pos);
    c.args[3].i = st == 0 ? int32_t(pos) : -1;
    return St(st);
  });
  add(42, [&f](const DataCaller& d, ServerCall& c) {
    return St(f.SetTime(d.connectionId, c.args[0].i, RecordIn<TFileTime>(c, 1)));
  });
  add(44, [&f](const DataCaller& d, ServerCall& c) {
    uint32_t written = 0;
    const auto& buf = c.args[1];
    uint32_t st = f.Write(d.connectionId, c.args[0].i, buf.bytes.data(), uint32_t(buf.bytes.size()), written);
    // The count goes back on failure too, so whatever the store reports as written reaches the
    // client.
    c.args[3].i = int32_t(written);
    return St(st);
  });
  // The 64-bit size and position, each as a low and a high int32.
  add(205, [&f](const DataCaller& d, ServerCall& c) {
    uint64_t size = 0;
    uint32_t st = f.Size(d.connectionId, c.args[0].i, size);
    // Keeping the size within INT64_MAX means the high half of a valid size is never negative, so
    // a high half of -1 can only mean failure. The low half alone may well be negative.
    if (st == 0 && size > uint64_t(INT64_MAX)) st = 87;
    // A size of 5000000000 is 0x12A05F200, which goes out as low 705032704 and high 1.
    c.args[1].i = st == 0 ? int32_t(uint32_t(size)) : -1;
    c.args[2].i = st == 0 ? int32_t(uint32_t(size >> 32)) : -1;
    return St(st);
  });
  add(206, [&f](const DataCaller& d, ServerCall& c) {
    // The low half passes through uint32_t so that its sign does not spread over the high half. A
    // distance of -10 arrives as low -10 and high -1 and is put together as -10 again.
    const int64_t distance = int64_t(uint64_t(uint32_t(c.args[2].i)) << 32 | uint32_t(c.args[1].i));
    int64_t pos = -1;
    uint32_t st = f.Seek(d.connectionId, c.args[0].i, distance, c.args[3].i, INT64_MAX, pos);
    c.args[4].i = st == 0 ? int32_t(uint32_t(uint64_t(pos))) : -1;
    c.args[5].i = st == 0 ? int32_t(uint32_t(uint64_t(pos) >> 32)) : -1;
    return St(st);
  });

  // ---- conferences, groups, file areas ----
  add(62, [&m](const DataCaller&, ServerCall& c) {
    c.args[0].i = m.ConferenceCount();
    return St(0);
  });
  add(63, [&m](const DataCaller&, ServerCall& c) {
    TConfDesc r{};
    uint32_t st = m.ConfDesc(c.args[0].i, r);
    RecordOut(c, 1, r);
    return St(st);
  });
  add(64, [&m](const DataCaller&, ServerCall& c) {
    c.args[0].i = m.ConferenceGroupCount();
    return St(0);
  });
  add(65, [&m](const DataCaller&, ServerCall& c) {
    TGroupDesc r{};
    uint32_t st = m.ConferenceGroup(c.args[0].i, r);
    RecordOut(c, 1, r);
    return St(st);
  });
  add(66, [&m](const DataCaller&, ServerCall& c) {
    c.args[0].i = m.FileAreaCount();
    return St(0);
  });
  add(67, [&m](const DataCaller&, ServerCall& c) {
    TFileArea r{};
    uint32_t st = m.FileAreaDesc(c.args[0].i, r);
    RecordOut(c, 1, r);
    return St(st);
  });
  add(68, [&m](const DataCaller&, ServerCall& c) {
    c.args[0].i = m.FileGroupCount();
    return St(0);
  });
  add(69, [&m](const DataCaller&, ServerCall& c) {
    TGroupDesc r{};
    uint32_t st = m.FileGroup(c.args[0].i, r);
    RecordOut(c, 1, r);
    return St(st);
  });

  // ---- messages ----
  // An ordinary user posts as itself or as nobody, never in another user's
  // name: another's user id is refused, another's name replaced by its own
  // (the mail reader may offer a reply name; the post still goes, signed).
  // The one post of an ordinary user in another name: the mail reader's
  // return receipt, from the mail room, for a message in that conference
  // addressed to the caller, to that message's author.
  auto trueReceipt = [&m](const DataCaller& d, const TMsgHeader& h) {
    // The name and subject fields have a fixed size and may be full without a terminator, so the
    // length is bounded by the field.
    auto text = [](const char* f, size_t n) { return std::string_view(f, strnlen(f, n)); };
    // These tests need only the header and come before the message base is read. False means "not
    // a receipt", not "refused": the post then goes on under the ordinary rules.
    if (d.rights.full || d.rights.userId == 0 || h.From.UserId != 0 || h.Private == 0 || h.Reference <= 0 ||
        text(h.From.Name, sizeof h.From.Name) != kReturnReceiptFrom ||
        text(h.Subject, sizeof h.Subject) != kReturnReceiptSubject)
      return false;
    // The message referred to is fetched with the caller's own rights, so one the caller may not
    // read proves nothing. For example, user 12 may send a receipt to user 7 with Reference 40
    // only if message 40 of that conference went from 7 to 12 and the name in To matches its
    // author.
    TMsgHeader read{};
    return m.ById(h.Conference, h.Reference, d.rights, read) == 0 && read.To.UserId == d.rights.userId &&
           read.From.UserId == h.To.UserId && text(read.From.Name, sizeof read.From.Name) == text(h.To.Name, sizeof h.To.Name);
  };
  // May rewrite the author in h, so callers must store the header they passed in and not an
  // earlier copy.
  auto mayPost = [trueReceipt](const DataCaller& d, TMsgHeader& h) -> bool {
    const std::string what = "a message into conference " + std::to_string(h.Conference);
    if (!d.rights.MayDo(MsgAct::Post, h)) {
      LogMessageRefusal(d.rights, MsgAct::Post, what, &h);
      return false;
    }
    // Has to come before OwnAuthorName, which would otherwise put the caller's name in place of
    // the receipt's.
    if (trueReceipt(d, h)) return true;
    // Copied before the name is replaced, so the log shows the author that was offered. The
    // message is still accepted.
    const TMsgHeader given = h;
    if (d.rights.OwnAuthorName(h)) LogMessageRefusal(d.rights, MsgAct::Post, what, &given);
    return true;
  };
  add(106, [&m, mayPost](const DataCaller& d, ServerCall& c) {
    TMsgHeader h = RecordIn<TMsgHeader>(c, 0);
    if (!mayPost(d, h)) return St(kStAccessDenied);
    uint32_t st = m.Add(h, c.args[1].text);
    // After a failure the client's header is left as it was sent.
    if (st == 0) RecordOut(c, 0, h);
    return St(st);
  });
  // The input is a run of entries, each a header, a 4-byte length and that many bytes of text. The
  // answer holds a 4-byte status and a header for each message, in input order. The call itself
  // answers 0 even if single messages were refused, so a client has to look at each status.
  add(202, [&m, mayPost](const DataCaller& d, ServerCall& c) {
    const std::span<const uint8_t> in = c.args[0].bytes;
    auto& out = c.args[2];
    constexpr size_t kResult = 4 + sizeof(TMsgHeader);
    std::vector<TMsgHeader> headers;
    std::vector<std::string_view> texts;
    for (size_t at = 0; at < in.size();) {
      uint32_t len = 0;
      // Comparing with the bytes that remain, instead of adding to at, cannot overflow, because at
      // never passes the end. The same form below copes with any 32-bit length.
      if (in.size() - at < sizeof(TMsgHeader) + 4) return St(87);
      headers.emplace_back();
      // The entries are copied out because texts of any length leave later headers unaligned.
      std::memcpy(&headers.back(), in.data() + at, sizeof(TMsgHeader));
      std::memcpy(&len, in.data() + at + sizeof(TMsgHeader), 4);
      at += sizeof(TMsgHeader) + 4;
      if (in.size() - at < len) return St(87);
      // The texts are views into the call's input, not copies, so that input must stay unchanged
      // until AddMany is done.
      texts.emplace_back(reinterpret_cast<const char*>(in.data() + at), len);
      at += len;
    }
    // The count and the room for the answer are checked before anything is stored, so status 87
    // means that the whole batch was left out.
    if (headers.size() > qoproc::kAddBatchMessages || headers.size() * kResult > out.capacity) return St(87);
    std::vector<uint32_t> statuses;
    // Each message is refused on its own; the others are stored in order.
    std::vector<size_t> allowed;
    for (size_t i = 0; i < headers.size(); ++i)
      if (mayPost(d, headers[i])) allowed.push_back(i);
    // When nothing was refused, the batch goes to the store as it is, without copying the headers.
    if (allowed.size() == headers.size()) {
      m.AddMany(headers, texts, statuses);
    } else {
      std::vector<TMsgHeader> someHeaders;
      std::vector<std::string_view> someTexts;
      for (size_t i : allowed) {
        someHeaders.push_back(headers[i]);
        someTexts.push_back(texts[i]);
      }
      std::vector<uint32_t> someStatuses;
      m.AddMany(someHeaders, someTexts, someStatuses);
      // Every message starts as refused, and the results of the allowed ones are then laid over
      // that. If message 1 of 0, 1 and 2 is refused, allowed is {0, 2} and someStatuses[1] lands
      // in statuses[2]. This relies on AddMany giving one status per header in the same order.
      statuses.assign(headers.size(), kStAccessDenied);
      for (size_t k = 0; k < allowed.size(); ++k) {
        statuses[allowed[k]] = someStatuses[k];
        // The headers are copied back as well, so that what AddMany wrote into them reaches the
        // client.
        headers[allowed[k]] = someHeaders[k];
      }
    }
    for (size_t i = 0; i < headers.size(); ++i) {
      std::memcpy(out.data.data() + i * kResult, &statuses[i], 4);
      std::memcpy(out.data.data() + i * kResult + 4, &headers[i], sizeof(TMsgHeader));
    }
    out.filled = uint32_t(headers.size() * kResult);
    c.args[3].i = int32_t(out.filled);
    return St(0);
  });
  RegisterMessageBatches(m, add);
  // A read refused for a message the caller may not see is logged with the
  // caller; the changes log their own refusals (MsgBase).
  auto denied = [](const DataCaller& d, const char* what, int32_t conf, int32_t key, uint32_t st) {
    if (st == kStAccessDenied)
      LogRefusal(d.rights, "messages",
                 "messages: " + d.rights.name + " may not " + what + " message " + std::to_string(key) +
                     " of conference " + std::to_string(conf) + ", a private message of others");
    return St(st);
  };
  using Edit = uint32_t (MsgBase::*)(int32_t, int32_t, const CallerRights&, TMsgHeader&);
  // The store method is a parameter, so procedures of the same shape share one body. The inner
  // lambda copies fn and denied because it lives on after this helper is gone.
  auto read = [&m, &add, denied](uint16_t op, Edit fn) {
    add(op, [&m, fn, denied](const DataCaller& d, ServerCall& c) {
      TMsgHeader h{};
      uint32_t st = (m.*fn)(c.args[0].i, c.args[1].i, d.rights, h);
      RecordOut(c, 2, h);
      return denied(d, "read", c.args[0].i, c.args[1].i, st);
    });
  };
  auto perMessage = [&m, &add](uint16_t op, Edit fn) {
    add(op, [&m, fn](const DataCaller& d, ServerCall& c) {
      TMsgHeader h{};
      uint32_t st = (m.*fn)(c.args[0].i, c.args[1].i, d.rights, h);
      RecordOut(c, 2, h);
      return St(st);
    });
  };
  read(111, &MsgBase::ById);
  read(114, &MsgBase::Next);
  read(115, &MsgBase::Prev);
  read(122, &MsgBase::SearchById);
  perMessage(119, &MsgBase::IncrementReplies);
  perMessage(120, &MsgBase::MarkRead);
  // A message deleted takes its attachment with it.
  add(107, [&m, &f](const DataCaller& d, ServerCall& c) {
    TMsgHeader h{};
    const uint32_t st = m.Delete(c.args[0].i, c.args[1].i, d.rights, h);
    // The file goes only once the message is gone. If the host stops between the two, a stray file
    // is left, which the sweep in Open removes; the other order could leave a message without its
    // attachment.
    if (st == 0) f.RemoveAttachment(c.args[0].i, c.args[1].i);
    RecordOut(c, 2, h);
    return St(st);
  });
  add(108, [&m](const DataCaller&, ServerCall& c) {
    const int32_t n = c.args[0].i;
    auto& ids = c.args[2];
    for (int32_t k = 0; k < n; ++k) {
      int32_t conf = 0, id = 0;
      std::memcpy(&conf, c.args[1].data.data() + size_t(k) * 4, 4);
      // The first conference that fails ends the call with its status. The filled size is set only
      // after the loop, so a partial list is not announced as an answer.
      if (uint32_t st = m.HighId(conf, id)) return St(st);
      std::memcpy(ids.data.data() + size_t(k) * 4, &id, 4);
    }
    ids.filled = uint32_t(n);
    return St(0);
  });
  using Number = uint32_t (MsgBase::*)(int32_t, int32_t&);
  // The second argument is passed by reference, so the store writes its answer straight into the
  // call.
  auto confValue = [&m, &add](uint16_t op, Number fn) {
    add(op, [&m, fn](const DataCaller&, ServerCall& c) { return St((m.*fn)(c.args[0].i, c.args[1].i)); });
  };
  confValue(109, &MsgBase::HighNumber);
  confValue(110, &MsgBase::LowNumber);
  confValue(117, &MsgBase::TotalInConference);
  confValue(118, &MsgBase::TotalInGroup);
  add(112, [&m](const DataCaller&, ServerCall& c) { return St(m.IdFromNumber(c.args[0].i, c.args[1].i, c.args[2].i)); });
  add(113, [&m](const DataCaller&, ServerCall& c) { return St(m.NumberFromId(c.args[0].i, c.args[1].i, c.args[2].i)); });
  add(116, [&m](const DataCaller&, ServerCall& c) {
    c.args[0].i = m.TotalMessages();
    return St(0);
  });
  add(121, [&m](const DataCaller& d, ServerCall& c) {
    TMsgHeader h{};
    uint32_t st = m.Search(c.args[0].i, c.args[1].i, c.args[3].text, d.rights, h);
    RecordOut(c, 4, h);
    return St(st);
  });
  using Flag = uint32_t (MsgBase::*)(int32_t, int32_t, int32_t, const CallerRights&, TMsgHeader&);
  // Takes one more number than the helpers above, which moves the returned header from argument 2
  // to argument 3.
  auto flagged = [&m, &add](uint16_t op, Flag fn) {
    add(op, [&m, fn](const DataCaller& d, ServerCall& c) {
      TMsgHeader h{};
      uint32_t st = (m.*fn)(c.args[0].i, c.args[1].i, c.args[2].i, d.rights, h);
      RecordOut(c, 3, h);
      return St(st);
    });
  };
  flagged(123, &MsgBase::SetPrivate);
  flagged(196, &MsgBase::SetExported);
  flagged(201, &MsgBase::SetMessageFlags);
  add(124, [&m](const DataCaller& d, ServerCall& c) {
    TMsgHeader h{};
    uint32_t st = m.UpdateFidoInfo(c.args[0].i, c.args[1].i, RecordIn<THostFtnAddr>(c, 2),
                                   RecordIn<THostFtnAddr>(c, 3), c.args[4].i, d.rights, h);
    RecordOut(c, 5, h);
    return St(st);
  });

  // ---- users and user variables ----
  // Another user's variables and deleting another user need the system's
  // rights (the system login, or the sysop profile); adding and updating a
  // fresh system response.
  // A refused reach into another user's record or variables is said with
  // the caller, held back as every refusal is.
  auto userRefused = [](const DataCaller& d, int32_t id) {
    LogRefusal(d.rights, "users",
               "users: " + d.rights.name + " may not reach user " + std::to_string(id) + ", another user's record");
    return kStAccessDenied;
  };
  // 0 means "go on". The right is tested before the user's existence, so an ordinary caller gets
  // the same refusal for another id whether or not that user exists.
  auto selfOrSystem = [&u, userRefused](const DataCaller& d, int32_t id) -> uint32_t {
    if (!d.system && !d.rights.full && d.userId != id) return userRefused(d, id);
    return u.Exists(id) ? 0 : kStUserNotFound;
  };
  add(125, [&u](const DataCaller& d, ServerCall& c) {
    // Without a function to check the response, nobody can add a user, whatever rights the caller
    // has.
    if (!d.checkSystemResponse) return St(0x20000005);
    // The response is checked before the record is even unpacked; a failure ends the call with the
    // checker's own status.
    if (uint32_t st = d.checkSystemResponse(c.args[0].text)) return St(st);
    TUserRecord r = RecordIn<TUserRecord>(c, 1);
    uint32_t st = u.Add(r);
    if (st == 0) RecordOut(c, 1, r);
    return St(st);
  });
  add(144, [&u](const DataCaller& d, ServerCall& c) {
    if (!d.checkSystemResponse) return St(0x20000005);
    // The system response is the only gate on this path: the caller's user id is not compared with
    // the record's.
    if (uint32_t st = d.checkSystemResponse(c.args[0].text)) return St(st);
    TUserRecord r = RecordIn<TUserRecord>(c, 1);
    uint32_t st = u.Update(r);
    if (st == 0) RecordOut(c, 1, r);
    return St(st);
  });
  add(126, [&u, userRefused](const DataCaller& d, ServerCall& c) {
    // Only the user id of the record sent is used. An ordinary caller is refused even for its own
    // id.
    const int32_t id = RecordIn<TUserRecord>(c, 0).User.UserId;
    if (!d.system && !d.rights.full) return St(userRefused(d, id));
    return St(u.Delete(id));
  });
  // User records and last-read pointers: an ordinary user sees only their
  // own; the system login and the sysop profile see every user's. A lookup of
  // another user by id or name is refused, searches and walks pass the
  // others by.
  using Visible = UserBase::Visible;
  // An empty filter lets every user through. The filter copies the id, so it does not depend on
  // the caller object.
  auto visibleTo = [](const DataCaller& d) -> Visible {
    if (d.system || d.rights.full) return {};
    const int32_t self = d.userId;
    return [self](int32_t id) { return id == self; };
  };
  // Unlike selfOrSystem, this does not ask whether the user exists; callers that need to know
  // check it afterwards.
  auto mayRead = [userRefused](const DataCaller& d, int32_t id) -> uint32_t {
    return d.system || d.rights.full || id == d.userId ? 0 : userRefused(d, id);
  };
  // The filter goes into the store with the search, so the search can run on to a visible record
  // instead of stopping at a hidden one.
  auto fetch = [&add, visibleTo](uint16_t op,
                                 std::function<uint32_t(ServerCall&, TUserRecord&, int32_t&, const Visible&)> fn) {
    add(op, [fn, visibleTo](const DataCaller& d, ServerCall& c) {
      TUserRecord r{};
      int32_t pos = 0;
      uint32_t st = fn(c, r, pos, visibleTo(d));
      RecordOut(c, 1, r);
      c.args[2].i = pos;
      return St(st);
    });
  };
  // A lookup of one user by identity: another user's record is refused.
  auto exact = [&add, mayRead](uint16_t op, std::function<uint32_t(ServerCall&, TUserRecord&, int32_t&)> fn) {
    add(op, [fn, mayRead](const DataCaller& d, ServerCall& c) {
      TUserRecord r{};
      int32_t pos = 0;
      uint32_t st = fn(c, r, pos);
      // The check follows the lookup because a lookup by name learns the id only from the record
      // found. A failed lookup keeps its own status.
      if (st == 0 && mayRead(d, r.User.UserId) != 0) {
        // Record and position are both cleared, so the refused answer tells nothing of what was
        // found.
        r = TUserRecord{};
        pos = 0;
        st = kStAccessDenied;
      }
      RecordOut(c, 1, r);
      c.args[2].i = pos;
      return St(st);
    });
  };
  exact(127, [&u](ServerCall& c, TUserRecord& r, int32_t& p) { return u.ById(c.args[0].i, r, p); });
  exact(129, [&u](ServerCall& c, TUserRecord& r, int32_t& p) { return u.ByName(c.args[0].text, r, p); });
  fetch(128, [&u](ServerCall& c, TUserRecord& r, int32_t& p, const Visible& v) {
    return u.ByLastName(c.args[0].text, r, p, v);
  });
  fetch(130, [&u](ServerCall& c, TUserRecord& r, int32_t& p, const Visible& v) {
    return u.BySecurity(c.args[0].text, r, p, v);
  });
  fetch(133, [&u](ServerCall& c, TUserRecord& r, int32_t& p, const Visible& v) {
    return u.First(c.args[0].i, false, r, p, v);
  });
  fetch(134, [&u](ServerCall& c, TUserRecord& r, int32_t& p, const Visible& v) {
    return u.First(c.args[0].i, true, r, p, v);
  });
  // Search takes its text as a string, so the number 42 is looked up as "42".
  fetch(138, [&u](ServerCall& c, TUserRecord& r, int32_t& p, const Visible& v) {
    return u.Search(0, std::to_string(c.args[0].i), r, p, v);
  });
  fetch(139, [&u](ServerCall& c, TUserRecord& r, int32_t& p, const Visible& v) {
    return u.Search(2, c.args[0].text, r, p, v);
  });
  fetch(140, [&u](ServerCall& c, TUserRecord& r, int32_t& p, const Visible& v) {
    return u.Search(1, c.args[0].text, r, p, v);
  });
  fetch(141, [&u](ServerCall& c, TUserRecord& r, int32_t& p, const Visible& v) {
    return u.Search(3, c.args[0].text, r, p, v);
  });
  for (uint16_t op : {uint16_t(135), uint16_t(136)}) {
    const bool forward = op == 135;
    add(op, [&u, forward, visibleTo](const DataCaller& d, ServerCall& c) {
      // A walk keeps no state here: the client sends back the record and position of the previous
      // step, and Step goes on from those.
      TUserRecord r = RecordIn<TUserRecord>(c, 1);
      int32_t pos = c.args[2].i;
      uint32_t st = u.Step(c.args[0].i, forward, r, pos, visibleTo(d));
      RecordOut(c, 1, r);
      // At the end of a walk the client's position stays where it was, while the record is
      // rewritten in either case.
      if (st == 0) c.args[2].i = pos;
      return St(st);
    });
  }
  add(137, [&u](const DataCaller&, ServerCall& c) {
    c.args[0].i = u.Total();
    return St(0);
  });
  add(131, [&u, selfOrSystem](const DataCaller& d, ServerCall& c) {
    if (uint32_t st = selfOrSystem(d, c.args[0].i)) return St(st);
    std::string value;
    bool set = false;
    if (uint32_t st = u.GetVariable(c.args[0].i, c.args[1].text, c.args[2].text, value, set)) return St(st);
    // The client's default is used only when the variable is not set; one that is set to an empty
    // text answers that empty text.
    if (!set) value = c.args[3].text;
    auto& out = c.args[4];
    if (out.capacity == 0) return St(122);
    // A long value is cut without an error status: with capacity 4, "hello" goes back as "hel" and
    // a terminator, and filled is 4.
    size_t n = std::min<size_t>(value.size(), out.capacity - 1);
    std::memcpy(out.data.data(), value.data(), n);
    out.data[n] = 0;
    out.filled = uint32_t(n + 1);
    return St(0);
  });
  add(142, [&u, selfOrSystem](const DataCaller& d, ServerCall& c) {
    if (uint32_t st = selfOrSystem(d, c.args[0].i)) return St(st);
    return St(u.SetVariable(c.args[0].i, c.args[1].text, c.args[2].text, c.args[3].text));
  });
  add(132, [&u, selfOrSystem](const DataCaller& d, ServerCall& c) {
    if (uint32_t st = selfOrSystem(d, c.args[0].i)) return St(st);
    std::string block;
    if (uint32_t st = u.GetVariables(c.args[0].i, block)) return St(st);
    auto& out = c.args[1];
    // A block that does not fit is not cut, unlike the single variable above; the client learns
    // the size and can call again with a larger buffer.
    if (block.size() > out.capacity) {
      c.args[2].i = int32_t(block.size());  // the size needed
      return St(122);
    }
    std::memcpy(out.data.data(), block.data(), block.size());
    out.filled = uint32_t(block.size());
    c.args[2].i = int32_t(block.size());
    return St(0);
  });
  add(143, [&u, selfOrSystem](const DataCaller& d, ServerCall& c) {
    if (uint32_t st = selfOrSystem(d, c.args[0].i)) return St(st);
    return St(u.SetVariables(c.args[0].i, c.args[1].text));
  });

  // ---- effective lists: every conference and file area is visible ----
  add(145, [&m](const DataCaller&, ServerCall& c) {
    c.args[0].i = m.ConferenceGroupCount();
    return St(0);
  });
  add(154, [&m](const DataCaller&, ServerCall& c) {
    c.args[0].i = m.FileGroupCount();
    return St(0);
  });
  using Members = std::vector<int32_t> (MsgBase::*)(int32_t);
  using Count = int32_t (MsgBase::*)();
  // Registers five consecutive numbers from base, so 146 covers up to 150 and 155 up to 159; the
  // numbers around them are registered on their own.
  auto lists = [&m, &add](uint16_t base, Members members, Count groups, uint32_t badGroup) {
    // base: count; +1 first; +2 last; +3 next; +4 prev. A group the host
    // does not know answers its status.
    auto group = [&m, members, groups, badGroup](int32_t g, std::vector<int32_t>& v) -> uint32_t {
      v = (m.*members)(g);
      // An empty list alone is no error. With three groups, an empty group 2 answers 0, while
      // group 3 gets badGroup.
      return v.empty() && (g < 0 || g >= (m.*groups)()) ? badGroup : 0;
    };
    add(base, [group](const DataCaller&, ServerCall& c) {
      std::vector<int32_t> v;
      if (uint32_t st = group(c.args[0].i, v)) return St(st);
      c.args[2].i = int32_t(v.size());
      return St(0);
    });
    for (int k = 1; k <= 4; ++k) {
      add(uint16_t(base + k), [group, k](const DataCaller&, ServerCall& c) {
        std::vector<int32_t> v;
        if (uint32_t st = group(c.args[0].i, v)) return St(st);
        // This argument is both input and output: the client's current number is saved in cur
        // before -1, for "none", takes its place.
        int32_t& out = c.args[2].i;
        int32_t cur = out;
        out = -1;
        if (k == 1 && !v.empty()) out = v.front();
        if (k == 2 && !v.empty()) out = v.back();
        if (k == 3) {
          // Both searches need the list in ascending order, but cur need not be in it. With {1, 4,
          // 9}, cur 4 gives next 9 and previous 1; cur 5 gives next 9 and previous 4.
          auto it = std::upper_bound(v.begin(), v.end(), cur);
          if (it != v.end()) out = *it;
        }
        if (k == 4) {
          // lower_bound finds the first number not below cur, so the entry before it is the
          // nearest smaller one; at the start of the list there is none.
          auto it = std::lower_bound(v.begin(), v.end(), cur);
          if (it != v.begin()) out = *(it - 1);
        }
        return St(out == -1 ? kStRecordNotFound : 0);
      });
    }
  };
  lists(146, &MsgBase::ConferencesInGroup, &MsgBase::ConferenceGroupCount, kStInvalidConferenceGroup);
  lists(155, &MsgBase::FileAreasInGroup, &MsgBase::FileGroupCount, kStInvalidFileGroup);
  // Tells an unknown conference apart from a known one that lies in another group.
  add(153, [&m](const DataCaller&, ServerCall& c) {
    auto conf = m.Conference(c.args[0].i);
    if (!conf) return St(kStInvalidConference);
    return St(conf->group == c.args[1].i ? 0 : kStRecordNotFound);
  });
  add(160, [&m](const DataCaller&, ServerCall& c) {
    auto area = m.FileArea(c.args[0].i);
    if (!area) return St(kStInvalidFileArea);
    return St(area->group == c.args[1].i ? 0 : kStRecordNotFound);
  });
  add(151, [&m](const DataCaller& d, ServerCall& c) {
    // The search starts from -1; procedure 152 goes on from the number the client passes in.
    c.args[0].i = m.NextUnreadConference(d.userId, -1);
    return St(c.args[0].i == -1 ? kStRecordNotFound : 0);
  });
  add(152, [&m](const DataCaller& d, ServerCall& c) {
    c.args[0].i = m.NextUnreadConference(d.userId, c.args[0].i);
    return St(c.args[0].i == -1 ? kStRecordNotFound : 0);
  });

  // ---- pointers and flags: the context's user, then a user by id ----
  add(161, [&m](const DataCaller& d, ServerCall& c) { return St(m.LastRead(d.userId, c.args[0].i, c.args[1].i)); });
  add(162, [&m](const DataCaller& d, ServerCall& c) { return St(m.FirstUnread(d.userId, c.args[0].i, c.args[1].i)); });
  add(163, [&m](const DataCaller& d, ServerCall& c) { return St(m.ConfFlags(d.userId, c.args[0].i, c.args[1].i)); });
  add(164, [&m](const DataCaller& d, ServerCall& c) { return St(m.SetLastRead(d.userId, c.args[0].i, c.args[1].i)); });
  add(165, [&m](const DataCaller& d, ServerCall& c) { return St(m.SetConfFlags(d.userId, c.args[0].i, c.args[1].i)); });
  // From here on the user id is the first argument, which shifts the conference and the value by
  // one place. The right is checked before existence, so a missing user is reported only to a
  // caller who may read that record.
  add(166, [&m, &u, mayRead](const DataCaller& d, ServerCall& c) {
    if (uint32_t st = mayRead(d, c.args[0].i)) return St(st);
    if (!u.Exists(c.args[0].i)) return St(kStUserNotFound);
    return St(m.LastRead(c.args[0].i, c.args[1].i, c.args[2].i));
  });
  add(167, [&m, &u, mayRead](const DataCaller& d, ServerCall& c) {
    if (uint32_t st = mayRead(d, c.args[0].i)) return St(st);
    if (!u.Exists(c.args[0].i)) return St(kStUserNotFound);
    return St(m.FirstUnread(c.args[0].i, c.args[1].i, c.args[2].i));
  });
  add(168, [&m, &u, mayRead](const DataCaller& d, ServerCall& c) {
    if (uint32_t st = mayRead(d, c.args[0].i)) return St(st);
    if (!u.Exists(c.args[0].i)) return St(kStUserNotFound);
    return St(m.ConfFlags(c.args[0].i, c.args[1].i, c.args[2].i));
  });
  // selfOrSystem also checks that the user exists, so the setters need no test of their own for
  // it.
  add(169, [&m, selfOrSystem](const DataCaller& d, ServerCall& c) {
    if (uint32_t st = selfOrSystem(d, c.args[0].i)) return St(st);
    return St(m.SetLastRead(c.args[0].i, c.args[1].i, c.args[2].i));
  });
  add(170, [&m, selfOrSystem](const DataCaller& d, ServerCall& c) {
    if (uint32_t st = selfOrSystem(d, c.args[0].i)) return St(st);
    return St(m.SetConfFlags(c.args[0].i, c.args[1].i, c.args[2].i));
  });

  // ---- logs; spell checking and channels have no caller in the suite ----
  HostLog& log = log_;
  add(171, [&log](const DataCaller&, ServerCall& c) { return St(log.Write(c.args[0].text, c.args[1].text)); });
  add(172, [&log](const DataCaller&, ServerCall& c) { return St(log.WriteActivity(c.args[0].text)); });
  // These numbers are registered on purpose, so a client calling them gets a plain status as its
  // answer.
  for (uint16_t op = 173; op <= 178; ++op)
    add(op, [](const DataCaller&, ServerCall&) { return St(kNotImplemented); });
}

}  // namespace qohost
