/*
 * Spreads one message over several targets by way of a file of fixed-size records, one for each
 * posting. WriteMultiPostFile fills the file from tagged conferences, and ProcessCopyLines adds
 * records for the copy lines at the top of the text. PostMultiPost reads the records back, stores
 * an adjusted copy of the message for each and removes the file. The file's existence is the state
 * they share: without it PostMultiPost stores the message once as it is, and ProcessCopyLines
 * starts it with a record for the message itself.
 */
#include "tools/createnewmail.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace {

constexpr int32_t kHold = 1, kImmediate = 2, kDirect = 4, kKillSent = 16, kCrash = 1024;

std::string Upper(std::string s) {
  // The cast matters for bytes above 127: toupper is undefined for negative values other than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s, const char* chars = " ") {
  const size_t b = s.find_first_not_of(chars);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

// Returns 0 or the errno value. A short write continues with the remaining bytes, and an
// interrupted one is repeated.
int WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// "*Original Copy To: " + the To name, with the destination when it has a zone.
std::string OriginalCopyTo(const TCopyLineMessage& msg) {
  std::string line = "*Original Copy To: " + msg.ToName.substr(0, 99);
  if (msg.Dest.zone != 0) line += ", (" + AddrToStr(msg.Dest) + ")";
  return line;
}

// The flag word's letters, in this order, on a copy of the attribute word.
int32_t ApplyFlagWord(const std::string& word, int32_t attr) {
  // Hold, immediate and crash exclude each other, so the last one tested wins whatever the typing
  // order. From 0, "CHK" goes to 1024, then 1, then 17. R is tested after D and clears it.
  if (word.find('C') != std::string::npos) attr = (attr | kCrash) & ~(kImmediate | kHold);
  if (word.find('I') != std::string::npos) attr = (attr | kImmediate) & ~(kCrash | kHold);
  if (word.find('H') != std::string::npos) attr = (attr | kHold) & ~(kCrash | kImmediate);
  if (word.find('K') != std::string::npos) attr |= kKillSent;
  if (word.find('D') != std::string::npos) attr |= kDirect;
  if (word.find('R') != std::string::npos) attr &= ~kDirect;
  return attr;
}

// A netmail copy's target: false when it names no address, with Why set when
// it holds an address the strict reader refuses.
bool ParseNetmailTarget(std::string target, const TCopyLineMessage& msg, const TSysopLookup& lookup,
                        TMultiPostRec& rec, std::string& shown, std::string& why) {
  rec.Attributes = msg.Attribute;
  const size_t lastSep = target.find_last_of(" ,");
  const std::string last = lastSep == std::string::npos ? target : target.substr(lastSep + 1);
  // A last word starting with a star holds flag letters: "Sysop@1:2/3 *ck" with attribute 0 gives
  // 1040 and leaves "Sysop@1:2/3". When the flag word is all there is, the target becomes empty
  // and is refused further down.
  if (!last.empty() && last[0] == '*') {
    rec.Attributes = ApplyFlagWord(Upper(last.substr(1, 19)), msg.Attribute);
    target = Trim(lastSep == std::string::npos ? std::string() : target.substr(0, lastSep), " ,");
  }
  std::string name, addrText;
  TFtnAddr addr{};
  const size_t at = target.find('@');
  if (at != std::string::npos) {
    name = Trim(target.substr(0, at));
    addrText = Trim(target.substr(at + 1));
    // A copy to no address would be sent to 0:0/0: not a valid copy.
    if (!ParseFtnAddr(addrText, addr, &why)) return false;
  } else if (target.find(':') != std::string::npos) {
    // A text with ':' is an address, as the nodelist lookup reads it too.
    if (!ParseFtnAddr(target, addr, &why)) return false;
    name = "Sysop";
    addrText = AddrToStr(addr);
  } else {
    // An unknown name leaves why empty, so the caller drops the copy without a report, unlike a
    // malformed address.
    if (target.empty() || !lookup || !lookup(target, addr)) return false;
    name = target;
    addrText = AddrToStr(addr);
  }
  rec.ToName = name;
  rec.DestAddr = addr;
  shown = name + "@" + addrText;
  return true;
}

}  // namespace

// An empty directory gives a path relative to the working directory; otherwise a missing slash is
// added.
TMultiPostFile::TMultiPostFile(const std::string& dir)
    : path_((dir.empty() || dir.back() == '/' ? dir : dir + "/") + kMultiPostName) {}

bool TMultiPostFile::Exists() const { return ::access(path_.c_str(), F_OK) == 0; }

int TMultiPostFile::Rewrite() {
  // Truncating drops records of an earlier message. O_NOFOLLOW makes the open fail when the name
  // is a symbolic link, and the mode counts only when the file is created.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  return ::close(fd) == 0 ? 0 : errno;
}

int TMultiPostFile::Append(const TMultiPostRec& rec) {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  // The record goes out as its raw bytes, so TMultiPostRec's layout is the file format, and
  // ReadAll depends on the same layout.
  int error = WriteAll(fd, &rec, sizeof rec);
  // A close failure is reported only when the write succeeded, so the first error is the one
  // returned.
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

std::vector<TMultiPostRec> TMultiPostFile::ReadAll(int& error) const {
  std::vector<TMultiPostRec> out;
  error = 0;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = errno;
    return out;
  }
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Whole records are returned even after an error. A file of two and a half records yields two,
  // and the leftover bytes set EIO.
  for (size_t at = 0; at + sizeof(TMultiPostRec) <= data.size(); at += sizeof(TMultiPostRec)) {
    out.emplace_back();
    std::memcpy(&out.back(), data.data() + at, sizeof(TMultiPostRec));
  }
  if (error == 0 && data.size() % sizeof(TMultiPostRec) != 0) error = EIO;
  return out;
}

void TMultiPostFile::Remove() const { ::unlink(path_.c_str()); }

bool ProcessCopyLines(std::vector<std::string>& text, const TCopyLineMessage& msg, TMultiPostFile& file,
                      const TSysopLookup& lookup, const std::function<void(const std::string&)>& showError) {
  bool anyCopy = false, onlyCc = true;
  size_t i = 0;
  while (i < text.size()) {
    const std::string kind = Upper(text[i].substr(0, 3));
    // Only the unbroken run of copy lines at the top counts; the first other line ends the search,
    // so a "CC:" further down stays ordinary text.
    if (kind != "CC:" && kind != "BC:" && kind != "ML:") break;
    if (!file.Exists()) {
      // PostMultiPost stores only what the file lists, so the message itself needs the first
      // record or just its copies would be posted. A file already begun for tagged conferences
      // gets no such record.
      TMultiPostRec first{};
      first.Conference = msg.Conference;
      first.ToName = msg.ToName;
      first.DestAddr = msg.Dest;
      first.Attributes = msg.Attribute;
      if (const int error = file.Append(first); error != 0) {
        // Without the file there is nothing to post the copies from: say so once
        // and post the message as it stands.
        file.Remove();
        showError("Error " + std::to_string(error) + " Writing to Multipost");
        break;
      }
    }
    anyCopy = true;
    if (kind != "CC:") onlyCc = false;
    const std::string target = Trim(text[i].substr(3));
    TMultiPostRec rec{};
    rec.Conference = msg.Conference;
    std::string shown, why;
    bool valid = !target.empty();
    if (valid && msg.Netmail) {
      valid = ParseNetmailTarget(target, msg, lookup, rec, shown, why);
      if (!why.empty()) showError("Copy line \"" + text[i] + "\" not posted: " + why);
    } else if (valid) {
      rec.ToName = target;
      shown = target;
    }
    if (valid) {
      // Only a blind copy carries the two extra lines; they travel in its record and never enter
      // the shared text.
      if (kind == "BC:") {
        rec.ExtraLine1 = OriginalCopyTo(msg);
        rec.ExtraLine2 = "*BLIND COPY! No one is aware you have received a copy of this message.";
      }
      if (const int error = file.Append(rec); error != 0)
        showError("Error " + std::to_string(error) + " Writing to Multipost");
      text[i] = "*cc: " + shown;
    }
    // A CC line stays visible, rewritten when valid and as typed when not. Other kinds are erased,
    // which moves the next line to index i, so i must not advance.
    if (kind == "CC:") {
      ++i;
    } else {
      text.erase(text.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  // With only CC lines the text gains a heading naming the original recipient; a single BC or ML
  // line suppresses it. It is inserted after the loop because in front it would shift the lines
  // still being walked.
  if (anyCopy && onlyCc) text.insert(text.begin(), OriginalCopyTo(msg));
  return anyCopy;
}

bool WriteMultiPostFile(TMultiPostFile& file, const std::vector<int32_t>& tagged, int32_t selected,
                        const std::function<bool(int32_t, TConfDesc&)>& describe, TConfDesc& conf,
                        const std::function<void(const std::string&, uint32_t)>& hostError) {
  if (file.Rewrite() != 0) return false;
  for (int32_t number : tagged) {
    TMultiPostRec rec{};
    rec.Conference = number;
    if (const int error = file.Append(rec); error != 0) {
      hostError("CreateNewMail.BlockWrite/IOresult (" + std::to_string(error) + ")", static_cast<uint32_t>(error));
      break;
    }
  }
  // Tagged 4 and 9 with 2 selected describes 4 and keeps a file of two records; with no tags, 2 is
  // described.
  const int32_t target = tagged.empty() ? selected : tagged.front();
  // A single target needs no file: once it is gone, PostMultiPost takes its direct path.
  if (tagged.size() < 2) file.Remove();
  conf = TConfDesc{};
  if (!describe(target, conf)) {
    hostError("CreateNewMail", 0);
    return false;
  }
  return true;
}

bool PostMultiPost(TMultiPostFile& file, TNewMsgRec& rec, int32_t conference, const TConfDesc& conf,
                   const std::function<bool(int32_t, TConfDesc&)>& describe, const TStoreOne& store,
                   const std::function<void(const std::string&)>& showError) {
  if (!file.Exists()) return store(conference, conf, rec, {}, {});
  int error = 0;
  const std::vector<TMultiPostRec> records = file.ReadAll(error);
  const bool validDest = rec.Dest.zone != 0 && IsValidAddr(AddrToStr(rec.Dest));
  bool result = false;
  for (const TMultiPostRec& r : records) {
    TConfDesc target{};
    if (!describe(r.Conference, target)) continue;
    // Each record starts from a fresh copy, so one target's name, address or attributes do not
    // carry over to the next.
    TNewMsgRec copy = rec;
    if (r.ToName.size() > 0) copy.ToName = r.ToName.str();
    // A record of a tagged conference names no address: the message keeps its
    // own, or the netmail would go to 0:0/0.
    if (validDest && r.DestAddr.zone != 0) {
      // The attributes come along only with an address, so a record without one keeps the
      // message's own flags.
      copy.Dest = r.DestAddr;
      copy.Attribute = r.Attributes;
    }
    result = store(r.Conference, target, copy, r.ExtraLine1.str(), r.ExtraLine2.str());
    // The count is carried back so that the next copy continues from it instead of starting over.
    rec.StoreCount = copy.StoreCount;
  }
  if (error != 0) showError("I/O Error " + std::to_string(error) + " with MultiPost File");
  // A file left behind would send the next message to these targets too.
  file.Remove();
  return result;
}
