// isamtool: makes, fills, reads, checks and rebuilds ISAM databases for
// operators and tests.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/dbglob.h"
#include "common/isam/btferror.h"
#include "common/isam/filer.h"
#include "common/isam/isamcheck.h"
#include "common/isam/isamrebuild.h"
#include "common/isam/numkey32.h"

namespace {

// Runs one command per call against an ISAM database. main starts the engine, hands the arguments
// after the command name to one Cmd function and returns its result as the exit code. The add,
// get, delete and dump commands open a ToolDb; check and rebuild work by database name. Key specs
// given with -k tell BuildKeyFrom how to take an index's key from the record bytes. Engine results
// arrive through IsamOK and IsamError, which a later engine call can replace, so the code often
// copies an error before it unlocks.
const char* const kUsage =
    "isamtool - ISAM database tool\n"
    "\n"
    "usage:\n"
    "  isamtool make NAME RECLEN [KEYLEN[d]]...   make an empty database (d: duplicates allowed)\n"
    "  isamtool add NAME [-k SPEC]... FIELD...     add a record and its keys; prints its reference\n"
    "  isamtool get NAME INDEX KEY                 show the record(s) with that key\n"
    "  isamtool get NAME @REF                      show record REF\n"
    "  isamtool delete NAME [-k SPEC]... INDEX KEY delete the record found by the key, with its keys\n"
    "  isamtool delete NAME [-k SPEC]... @REF      delete record REF with its keys\n"
    "  isamtool dump NAME                          headers, records in use, every index in order\n"
    "  isamtool check NAME                         verify B-trees, counts and free chains\n"
    "  isamtool rebuild NAME [-k SPEC]... [--like RECLEN [KEYLEN[d]]...]\n"
    "                                              rebuild from the records in use; --like gives\n"
    "                                              the definition when NAME.IX is lost (the\n"
    "                                              suite's databases: kzdbtool ... rebuild)\n"
    "\n"
    "NAME    the database name (NAME.DAT, NAME.IX, NAME.DIA)\n"
    "SPEC    how index i's key is taken from a record, one -k per index in order:\n"
    "        OFF:LEN[:raw]  LEN bytes at OFF\n"
    "        OFF:LEN:str    the short string at OFF (length byte, up to LEN characters)\n"
    "        OFF:LEN:pack   the short string at OFF packed upper-case at 6 bits into LEN bytes\n"
    "        OFF:2:word     the 16-bit number at OFF, high byte first\n"
    "FIELD   OFF=TEXT or OFF=x:HEX: bytes written into the record at OFF (other bytes 0)\n"
    "KEY     TEXT or x:HEX\n"
    "\n"
    "exit codes: 0 done (check: clean), 1 not found (check: problems found), 2 failure\n";

// One index's key rule. Its place in the vector gives the index number: element 0 belongs to index
// 1. For Str and Pack, off points at the length byte, not at the first character.
struct KeySpec {
  int off = 0, len = 0;
  enum Form { Raw, Str, Pack, Word } form = Raw;
};

// The whole string has to be a decimal number: "12a" and "" fail. Signs are accepted, so "-3"
// parses and the caller has to check the range.
bool ParseInt(const std::string& s, long& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  v = std::strtol(s.c_str(), &end, 10);
  return *end == '\0';
}

// Takes two digits per byte, so an odd count is refused at once. An empty string succeeds and
// gives no bytes.
bool ParseHex(const std::string& s, std::string& out) {
  if (s.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    char* end = nullptr;
    std::string b = s.substr(i, 2);
    long v = std::strtol(b.c_str(), &end, 16);
    if (*end != '\0') return false;
    out += static_cast<char>(v);
  }
  return true;
}

// Text that itself starts with "x:" has to be written in hex, because the prefix is tested first.
bool ParseBytes(const std::string& s, std::string& out) {
  if (s.rfind("x:", 0) == 0) return ParseHex(s.substr(2), out);
  out = s;
  return true;
}

// Example: "4:8:pack" has its colons at a = 1 and b = 3, which gives off 4, len 8 and form Pack.
// Without a second colon, as in "4:8", the form is raw. On failure k may be partly filled, so the
// caller has to drop it.
bool ParseSpec(const std::string& s, KeySpec& k) {
  size_t a = s.find(':');
  if (a == std::string::npos) return false;
  size_t b = s.find(':', a + 1);
  long off = 0, len = 0;
  if (!ParseInt(s.substr(0, a), off) || !ParseInt(s.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1), len))
    return false;
  if (off < 0 || len < 1 || len > 80) return false;
  k.off = static_cast<int>(off);
  k.len = static_cast<int>(len);
  std::string form = b == std::string::npos ? "raw" : s.substr(b + 1);
  if (form == "raw") k.form = KeySpec::Raw;
  else if (form == "str") k.form = KeySpec::Str;
  else if (form == "pack") k.form = KeySpec::Pack;
  else if (form == "word" && len == 2) k.form = KeySpec::Word;
  else return false;
  return true;
}

// Returns false when the record has no key for this index: the index has no spec, or the string is
// empty. The key is then empty too, which lets ToolDb::BuildKey ignore the result. Raw and Word
// read at their offset without a bound, so the specs must have been compared with the record
// length first.
bool BuildKeyFrom(const std::vector<KeySpec>& specs, int32_t recLen, const uint8_t* rec, int index, std::string& key) {
  key.clear();
  if (index < 1 || index > static_cast<int>(specs.size())) return false;
  const KeySpec& k = specs[static_cast<size_t>(index - 1)];
  auto str = [&]() {
    // The length byte comes from the record and may be too big, so it is capped by LEN and by the
    // bytes left after it. With recLen 56 and off 50, at most 5 characters are taken.
    int n = std::min<int>(rec[k.off], std::min(k.len, recLen - k.off - 1));
    return std::string(reinterpret_cast<const char*>(rec + k.off + 1), static_cast<size_t>(std::max(n, 0)));
  };
  switch (k.form) {
    case KeySpec::Raw:
      key.assign(reinterpret_cast<const char*>(rec + k.off), static_cast<size_t>(k.len));
      break;
    case KeySpec::Str:
      key = str();
      break;
    case KeySpec::Pack: {
      std::string t = str();
      // PackKeyUpper6 would turn an empty text into len zero bytes, which would look like a real
      // key.
      if (t.empty()) return false;
      PackKeyUpper6(t, static_cast<uint8_t>(k.len), key);
      break;
    }
    case KeySpec::Word:
      // The record holds the low byte first and the key the high byte first: record bytes 34 12
      // are the number 0x1234 and become key bytes 12 34.
      WordToKey(static_cast<uint16_t>(rec[k.off] | (rec[k.off + 1] << 8)), key);
      break;
  }
  return !key.empty();
}

// Gives quoted text only if every byte is printable and none is a quote; otherwise the x: form,
// which is also accepted as a KEY argument. Bytes 00 41 show as x:0041, and an empty key as a bare
// x:.
std::string Show(const std::string& bytes) {
  bool printable = !bytes.empty();
  for (unsigned char c : bytes)
    if (c < 32 || c > 126 || c == '"') printable = false;
  if (printable) return "\"" + bytes + "\"";
  static const char* d = "0123456789ABCDEF";
  std::string out = "x:";
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

// Returns the failure exit code, so a command can report and leave in one return statement.
int Fail(const std::string& what) {
  std::fprintf(stderr, "isamtool: %s\n", what.c_str());
  return 2;
}

// Reads IsamError at the time of the call. That is why callers put a saved error back into
// IsamError after unlocking and before coming here.
int EngineFail(const std::string& what) {
  return Fail(what + ": " + std::to_string(IsamError) + " " + IsamErrorText(IsamError));
}

// The database, opened for sharing; lock conflicts are retried by TFileBlock.
class ToolDb : public TFileBlock {
 public:
  // specs_ is filled before the body runs, so a key asked for during Create would already find its
  // specs. Create has to be called from this class's constructor: in the base constructor the
  // overrides below would not be in effect yet.
  ToolDb(const std::string& name, std::vector<KeySpec> specs) : specs_(std::move(specs)) {
    Create(name, DbSaveMode, DbNetMode, 1, 0);
  }
  // Destroy runs here while the overrides and specs_ still exist; in the base destructor they
  // would be gone.
  ~ToolDb() override { Destroy(); }
  void ReportError(const std::string& text) override { std::fprintf(stderr, "isamtool: %s\n", text.c_str()); }
  void ShowRetry(const std::string& text) override { std::fprintf(stderr, "isamtool: %s\n", text.c_str()); }
  // Gives no shape, since the tool works with databases of any record length and any set of
  // indexes; the real values are asked from FileBlock after opening.
  void DescribeFile(uint16_t&, int32_t&, TIsamKeyDescs&) override {}
  void BuildKey(const void* rec, int32_t keyNr, std::string& key) override {
    BuildKeyFrom(specs_, IsamRecordLength(FileBlock), static_cast<const uint8_t*>(rec), keyNr, key);
  }

 private:
  std::vector<KeySpec> specs_;
};

// Splits "-k SPEC" options from the other arguments.
bool TakeSpecs(std::vector<std::string>& args, std::vector<KeySpec>& specs) {
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-k") {
      KeySpec k;
      // A -k at the end without a spec is an error, as is a spec that does not parse. args is
      // still unchanged at this point.
      if (i + 1 >= args.size() || !ParseSpec(args[i + 1], k)) return false;
      specs.push_back(k);
      ++i;
    } else {
      rest.push_back(args[i]);
    }
  }
  // What is left keeps its order, so -k options may stand anywhere among the arguments. A KEY that
  // is exactly the text -k has to be given as x:2D6B.
  args = rest;
  return true;
}

// Only tests that NAME.DAT can be opened for reading and closes it again; it does not open the
// database. Commands call it first to report a missing database by name instead of by engine
// error.
bool OpenExisting(const std::string& name) {
  TIsamPaths paths;
  if (!IsamSplitFileBlockName(name, paths)) return false;
  std::FILE* f = std::fopen(paths.dat.c_str(), "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

// Has to pass before keys are built from a record, because BuildKeyFrom relies on the offsets
// lying inside it. The count is compared first, so the loop can index specs by key number.
bool SpecsFit(const std::vector<KeySpec>& specs, TIsamFileBlock* fb, std::string& why) {
  int n = IsamNumberOfKeys(fb);
  int32_t recLen = IsamRecordLength(fb);
  if (static_cast<int>(specs.size()) != n) {
    why = "the database has " + std::to_string(n) + " indexes: give one -k SPEC for each";
    return false;
  }
  for (int i = 1; i <= n; ++i) {
    const KeySpec& k = specs[static_cast<size_t>(i - 1)];
    // The string forms need one more byte for the length: 4:8 reaches byte 12 as raw but 13 as str
    // or pack.
    int need = k.form == KeySpec::Raw || k.form == KeySpec::Word ? k.len : 1 + k.len;
    if (k.off + need > recLen) {
      why = "key " + std::to_string(i) + " reaches past the record length " + std::to_string(recLen);
      return false;
    }
    // The other forms make keys of exactly LEN bytes. For str, LEN is only an upper limit and the
    // key is as long as the text, so it is not refused here.
    if (k.len > IsamKeyLength(fb, i) && k.form != KeySpec::Str) {
      why = "key " + std::to_string(i) + " is longer than the index's key length " + std::to_string(IsamKeyLength(fb, i));
      return false;
    }
  }
  return true;
}

// RECLEN [KEYLEN[d]]... as make and rebuild --like take them.
bool ParseShape(const std::vector<std::string>& a, TIsamShape& shape, std::string& why) {
  long recLen;
  if (a.empty() || !ParseInt(a[0], recLen) || recLen < 1 || recLen > INT32_MAX) {
    why = "bad record length " + (a.empty() ? std::string() : a[0]);
    return false;
  }
  // a is known to hold at least the record length here, so the subtraction cannot wrap around.
  if (a.size() - 1 > 10) {
    why = "at most 10 indexes";
    return false;
  }
  // Clears whatever the caller passed in, so entries past numKeys do not keep old values.
  shape = TIsamShape{};
  shape.recordLength = static_cast<int32_t>(recLen);
  shape.numKeys = static_cast<int>(a.size() - 1);
  for (size_t i = 1; i < a.size(); ++i) {
    std::string s = a[i];
    // Example: "4d" loses its d and becomes key length 4 with duplicates allowed, while "8" is a
    // unique index of length 8.
    bool dups = !s.empty() && (s.back() == 'd' || s.back() == 'D');
    if (dups) s.pop_back();
    long len;
    // The upper limit is what the uint8_t length field can hold.
    if (!ParseInt(s, len) || len < 1 || len > 255) {
      why = "bad key length " + a[i];
      return false;
    }
    shape.keys[i - 1] = TIsamKeyDesc{static_cast<uint8_t>(len), static_cast<uint8_t>(dups ? 1 : 0)};
  }
  return true;
}

int CmdMake(const std::vector<std::string>& a) {
  if (a.size() < 2) return Fail("make: NAME RECLEN [KEYLEN[d]]...");
  TIsamShape shape;
  std::string why;
  // The name is cut off because ParseShape expects the record length first. "make T 56 8 4d" gives
  // records of 56 bytes and two indexes; "make T 56" gives none.
  if (!ParseShape(std::vector<std::string>(a.begin() + 1, a.end()), shape, why)) return Fail("make: " + why);
  IsamMakeFileBlock(a[0], shape.recordLength, static_cast<int16_t>(shape.numKeys), shape.keys);
  if (!IsamOK) return EngineFail("make " + a[0]);
  return 0;
}

int CmdAdd(std::vector<std::string> a) {
  std::vector<KeySpec> specs;
  // The specs are taken out first, so a[0] is the name and everything after it is a field,
  // wherever the -k options stood.
  if (!TakeSpecs(a, specs) || a.empty()) return Fail("add: NAME [-k SPEC]... FIELD...");
  if (!OpenExisting(a[0])) return Fail("add: no database " + a[0]);
  ToolDb db(a[0], specs);
  if (!db.IsOpen) return EngineFail("open " + a[0]);
  std::string why;
  if (!SpecsFit(specs, db.FileBlock, why)) return Fail("add: " + why);
  std::vector<uint8_t> rec(static_cast<size_t>(IsamRecordLength(db.FileBlock)), 0);
  for (size_t i = 1; i < a.size(); ++i) {
    size_t eq = a[i].find('=');
    long off;
    std::string bytes;
    if (eq == std::string::npos || !ParseInt(a[i].substr(0, eq), off) || !ParseBytes(a[i].substr(eq + 1), bytes))
      return Fail("add: bad field " + a[i]);
    // Bytes 0 to 3 of a record cannot be set from the command line. With a record length of 56, a
    // field at 50 may hold 6 bytes; a seventh is refused. Where fields overlap, the later one
    // wins.
    if (off < 4 || off + static_cast<long>(bytes.size()) > static_cast<long>(rec.size()))
      return Fail("add: field " + a[i] + " lies outside bytes 4.." + std::to_string(rec.size() - 1));
    std::memcpy(rec.data() + off, bytes.data(), bytes.size());
  }
  db.Lock();
  if (!IsamOK) return EngineFail("lock");
  int32_t ref = 0;
  db.AddRec(ref, rec.data());
  if (!IsamOK) {
    // Unlock reports through the same IsamOK and IsamError, so the cause of the failure is saved
    // around it.
    int32_t err = IsamError;
    db.Unlock();
    IsamError = err;
    return EngineFail("add record");
  }
  std::string key;
  for (int i = 1; i <= static_cast<int>(specs.size()); ++i) {
    // A record without a key for this index, such as one with an empty string there, is stored
    // without an entry in it.
    if (!BuildKeyFrom(specs, static_cast<int32_t>(rec.size()), rec.data(), i, key)) continue;
    db.AddKey(i, ref, key);
    if (!IsamOK) {
      int32_t err = IsamError;
      // Undoes the work in reverse dependency: the keys already added, rebuilt from the same
      // bytes, then the record itself. If key 3 fails, keys 1 and 2 are deleted. Indexes that gave
      // no key are skipped as they were when adding.
      for (int j = 1; j < i; ++j)
        if (BuildKeyFrom(specs, static_cast<int32_t>(rec.size()), rec.data(), j, key)) db.DeleteKey(j, ref, key);
      db.DeleteRec(ref);
      db.Unlock();
      IsamError = err;
      return EngineFail("add key " + std::to_string(i));
    }
  }
  db.Unlock();
  if (!IsamOK) return EngineFail("unlock");
  // The reference goes to stdout alone, and only after the unlock has succeeded, so a script can
  // take it as it is.
  std::printf("%d\n", ref);
  return 0;
}

// Prints nothing if the read fails and leaves IsamOK for the caller, which CmdGet uses to choose
// its exit code.
void PrintRecord(TIsamFileBlock* fb, int32_t ref) {
  std::vector<uint8_t> rec(static_cast<size_t>(IsamRecordLength(fb)));
  IsamGetRec(fb, ref, rec.data(), rec.size(), false);
  if (IsamOK) std::printf("record %d: %s\n", ref, Hex(rec.data(), rec.size()).c_str());
}

// Refs of the records whose key in index equals key.
std::vector<int32_t> FindAll(TIsamFileBlock* fb, int index, const std::string& key) {
  std::vector<int32_t> refs;
  int32_t ref = 0;
  // A failed find returns an empty list with IsamError still set, and CmdGet reads the reason from
  // there. After a find that succeeded, IsamError may only tell how the walk ended.
  IsamFindKey(fb, index, ref, key);
  if (!IsamOK) return refs;
  refs.push_back(ref);
  if (!IsamKeyAllowsDups(fb, index)) return refs;
  std::string k = key;
  // Equal keys stand next to each other in index order, so the walk starts at the found entry and
  // ends at the first different key or when no next key is returned.
  for (;;) {
    IsamNextKey(fb, index, ref, k);
    if (!IsamOK || k != key) break;
    refs.push_back(ref);
  }
  return refs;
}

int CmdGet(const std::vector<std::string>& a) {
  if (a.size() < 2) return Fail("get: NAME INDEX KEY | NAME @REF");
  if (!OpenExisting(a[0])) return Fail("get: no database " + a[0]);
  // No specs are needed: get and dump only read and never build a key from a record.
  ToolDb db(a[0], {});
  if (!db.IsOpen) return EngineFail("open " + a[0]);
  long v;
  if (a[1][0] == '@') {
    if (!ParseInt(a[1].substr(1), v)) return Fail("get: bad reference " + a[1]);
    int32_t ref = static_cast<int32_t>(v);
    // Checks that the record is in use before reading it, so a free one is reported with exit code
    // 1 and its bytes are not shown.
    IsamGetRecRef(db.FileBlock, ref, 0);
    if (!IsamOK) return std::printf("record %ld is not in use\n", v), 1;
    PrintRecord(db.FileBlock, ref);
    return IsamOK ? 0 : EngineFail("read");
  }
  std::string key;
  if (a.size() < 3 || !ParseInt(a[1], v) || !ParseBytes(a[2], key)) return Fail("get: NAME INDEX KEY");
  db.Lock();  // a consistent view of index and records
  std::vector<int32_t> refs = FindAll(db.FileBlock, static_cast<int>(v), key);
  // Saved now because printing and unlocking below make further engine calls.
  int32_t err = refs.empty() ? IsamError : 0;
  for (int32_t r : refs) PrintRecord(db.FileBlock, r);
  db.Unlock();
  if (refs.empty()) {
    // Errors 10200 to 10299 are treated as "no such key" and give exit code 1; any other error is
    // a failure and gives 2.
    if (err >= 10200 && err <= 10299) return std::printf("no record with key %s\n", Show(key).c_str()), 1;
    IsamError = err;
    return EngineFail("find");
  }
  return 0;
}

int CmdDelete(std::vector<std::string> a) {
  std::vector<KeySpec> specs;
  if (!TakeSpecs(a, specs) || a.size() < 2) return Fail("delete: NAME [-k SPEC]... INDEX KEY | @REF");
  if (!OpenExisting(a[0])) return Fail("delete: no database " + a[0]);
  ToolDb db(a[0], specs);
  if (!db.IsOpen) return EngineFail("open " + a[0]);
  std::string why;
  // A spec is needed for every index even when the record is named by @REF, because the record's
  // entries in all indexes have to go with it.
  if (!SpecsFit(specs, db.FileBlock, why)) return Fail("delete: " + why);
  db.Lock();
  if (!IsamOK) return EngineFail("lock");
  int32_t ref = 0;
  long v;
  if (a[1][0] == '@') {
    // The comma runs Unlock first and then makes the return value, so the lock is released on this
    // way out as well.
    if (!ParseInt(a[1].substr(1), v)) return db.Unlock(), Fail("delete: bad reference " + a[1]);
    ref = static_cast<int32_t>(v);
    IsamGetRecRef(db.FileBlock, ref, 0);
    if (!IsamOK) return db.Unlock(), std::printf("record %ld is not in use\n", v), 1;
  } else {
    std::string key;
    if (a.size() < 3 || !ParseInt(a[1], v) || !ParseBytes(a[2], key)) return db.Unlock(), Fail("delete: INDEX KEY");
    // Gives a single reference, so with duplicate keys one call deletes one record.
    if (!db.FindKey(static_cast<int32_t>(v), ref, key)) {
      int32_t err = IsamError;
      db.Unlock();
      if (err >= 10200 && err <= 10299) return std::printf("no record with key %s\n", Show(key).c_str()), 1;
      IsamError = err;
      return EngineFail("find");
    }
  }
  std::vector<uint8_t> rec(static_cast<size_t>(IsamRecordLength(db.FileBlock)));
  // DeleteRecord is given the record's contents, from which the specs in db can make its keys.
  db.GetRec(ref, rec.data());
  if (!IsamOK) return db.Unlock(), EngineFail("read");
  db.DeleteRecord(ref, rec.data());
  int32_t err = IsamOK ? 0 : IsamError;
  db.Unlock();
  if (err) {
    IsamError = err;
    return EngineFail("delete");
  }
  std::printf("deleted record %d\n", ref);
  return 0;
}

int CmdDump(const std::vector<std::string>& a) {
  if (a.size() != 1) return Fail("dump: NAME");
  if (!OpenExisting(a[0])) return Fail("dump: no database " + a[0]);
  ToolDb db(a[0], {});
  if (!db.IsOpen) return EngineFail("open " + a[0]);
  TIsamFileBlock* fb = db.FileBlock;
  db.Lock();
  int n = IsamNumberOfKeys(fb);
  std::printf("data: record length %d, %d records in use\n", IsamRecordLength(fb), IsamUsedRecs(fb));
  for (int i = 1; i <= n; ++i)
    std::printf("index %d: key length %d, %s, %d keys\n", i, IsamKeyLength(fb, i),
                IsamKeyAllowsDups(fb, i) ? "duplicates" : "unique", IsamUsedKeys(fb, i));
  // Zero comes before the first record. Each call moves ref on to the next record in use, and the
  // loop ends when the engine reports no further one.
  int32_t ref = 0;
  for (;;) {
    IsamNextRecRef(fb, ref);
    if (!IsamOK) break;
    PrintRecord(fb, ref);
  }
  for (int i = 1; i <= n; ++i) {
    std::printf("index %d in order:\n", i);
    // Resets the index position so that the walk starts at the beginning, independent of any
    // earlier search.
    IsamClearKey(fb, i);
    std::string key;
    for (;;) {
      IsamNextKey(fb, i, ref, key);
      if (!IsamOK) break;
      std::printf("  %s -> %d\n", Show(key).c_str(), ref);
    }
  }
  db.Unlock();
  return 0;
}

int CmdCheck(const std::vector<std::string>& a) {
  if (a.size() != 1) return Fail("check: NAME");
  TIsamCheckResult r;
  bool read = IsamCheckDatabase(a[0], r);
  // Problems are printed even when the check could not be completed, so what was found before it
  // stopped is not lost.
  for (const std::string& p : r.problems) std::printf("problem: %s\n", p.c_str());
  if (!read) return 2;
  std::printf("records: %d allocated, %d in use, %d free\n", r.recordsAllocated, r.recordsInUse, r.recordsFree);
  for (size_t i = 0; i < r.keysPerIndex.size(); ++i)
    std::printf("index %zu: %d keys, depth %d\n", i + 1, r.keysPerIndex[i], r.depthPerIndex[i]);
  if (r.journalBatches > 0) std::printf("journal: %d committed batches written back first\n", r.journalBatches);
  if (r.inUseFlag) std::printf("in-use flag set\n");
  // The "clean" format uses no argument; printf evaluates the extra one and ignores it.
  std::printf(r.problems.empty() ? "clean\n" : "%zu problems\n", r.problems.size());
  return r.problems.empty() ? 0 : 1;
}

int CmdRebuild(std::vector<std::string> a) {
  // --like RECLEN KEYLEN[d]...: the definition, for a database whose index file is lost.
  std::vector<std::string> like;
  // Cut off before TakeSpecs runs, because everything after --like belongs to the shape; it
  // therefore has to come last. "T -k 4:8 --like 56 8" leaves T -k 4:8 in a and 56 8 in like.
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] == "--like") {
      like.assign(a.begin() + static_cast<long>(i) + 1, a.end());
      a.resize(i);
      if (like.empty()) return Fail("rebuild: --like RECLEN [KEYLEN[d]]...");
      break;
    }
  std::vector<KeySpec> specs;
  if (!TakeSpecs(a, specs) || a.size() != 1) return Fail("rebuild: NAME [-k SPEC]... [--like RECLEN [KEYLEN[d]]...]");
  TIsamShape shape;
  std::string why;
  // With --like the shape comes from the command line and IsamReadShape is not called; otherwise
  // it is read from the database.
  if (!like.empty() ? !ParseShape(like, shape, why) : !IsamReadShape(a[0], shape, why)) {
    if (like.empty()) why += " (give --like RECLEN KEYLEN[d]... to rebuild without it)";
    return Fail("rebuild: " + why);
  }
  if (static_cast<int>(specs.size()) != shape.numKeys)
    return Fail("rebuild: the database has " + std::to_string(shape.numKeys) + " indexes: give one -k SPEC for each");
  const int32_t recLen = shape.recordLength;
  // The same limits as in SpecsFit, but tested against the shape, since no fileblock is open here.
  for (size_t i = 0; i < specs.size(); ++i) {
    const KeySpec& k = specs[i];
    int need = k.form == KeySpec::Raw || k.form == KeySpec::Word ? k.len : 1 + k.len;
    if (k.off + need > recLen) return Fail("rebuild: a key reaches past the record length " + std::to_string(recLen));
    if (k.len > shape.keys[i].KeyLen && k.form != KeySpec::Str)
      return Fail("rebuild: key " + std::to_string(i + 1) + " is longer than the index's key length " +
                  std::to_string(shape.keys[i].KeyLen));
  }
  TIsamRebuildResult r;
  // The callback captures the specs by reference, which works because they outlive the call. It
  // returns false where a record has no key for the index.
  bool ok = IsamRebuildDatabase(a[0], &shape, [&](const uint8_t* rec, int index, std::string& key) {
    return BuildKeyFrom(specs, recLen, rec, index, key);
  }, r, [](const std::string& line) { std::printf("%s\n", line.c_str()); });
  // The counts are printed after a failed rebuild too, to show how far it got.
  std::printf("%d records read, %d added, %d dropped\n", r.recordsRead, r.recordsAdded, r.recordsDropped);
  if (!r.droppedFile.empty()) std::printf("dropped records kept in %s\n", r.droppedFile.c_str());
  return ok ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "/?" || args[0] == "help") {
    // Asked-for help goes to stdout with code 0; a call without arguments gets the same text on
    // stderr with code 2. Both leave before the engine is started.
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  BTInitIsam(kIsamNetModeNetwork, 0x40007530);
  if (!IsamOK) {
    std::fprintf(stderr, "BTInitIsam Error : %d\n", IsamError);
    return 2;
  }
  std::string cmd = args[0];
  // Afterwards args[0] is the database name, as the Cmd functions expect.
  args.erase(args.begin());
  int rc;
  if (cmd == "make") rc = CmdMake(args);
  else if (cmd == "add") rc = CmdAdd(args);
  else if (cmd == "get") rc = CmdGet(args);
  else if (cmd == "delete") rc = CmdDelete(args);
  else if (cmd == "dump") rc = CmdDump(args);
  else if (cmd == "check") rc = CmdCheck(args);
  else if (cmd == "rebuild") rc = CmdRebuild(args);
  else rc = Fail("unknown command " + cmd + " (isamtool --help)");
  // Each ToolDb is local to its Cmd function, so its destructor has run before the engine is shut
  // down.
  IsamExitEngine();
  return rc;
}
