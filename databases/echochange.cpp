/*
 * Carries a change of echo or node records through to their links, even when the program stops
 * halfway. Begin writes the old and new form of each record as text to a marker, the caller then
 * changes records and links, and Done ends the marker. FinishEchoChanges takes a marker left
 * behind, reads it back into a plan, compares the stored records with both forms, and does what is
 * still to be done. The relink functions serve the finish here, and they write the kept links
 * before they delete old ones, so a run that stops can be repeated.
 */
#include "databases/echochange.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

#include "common/isam/btferror.h"
#include "common/isam/filer.h"
#include "common/strlib.h"
#include "databases/dblib.h"
#include "databases/fechodb.h"
#include "databases/mechodb.h"

namespace {

// ReadPlan compares the first line with this text exactly, so a marker that begins with other text
// reads as damaged and its change is not finished.
constexpr const char* kMark = "KZECHOCHANGE 1";

// An empty directory stays empty, so a file name joined to it is relative to the current
// directory; adding '/' there would point at the root.
std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

// A record can hold spaces, zero bytes and line ends; as hex it stays one word on one line of the
// marker. The loop takes bytes as unsigned, because a negative char would index outside digits.
// Byte 0xAF gives "AF": 175 >> 4 is 10, 175 & 15 is 15.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Reverses Hex and takes its upper case digits only: "4B" gives 4 << 4 | 11 = 75, while "4b" and
// "4B0" are refused. After a refusal out may hold the bytes decoded so far. Empty text is accepted
// as zero bytes, which ReadPlan then refuses by size.
bool Unhex(const std::string& text, std::string& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

// Every kind but 2 comes out as "Mail", so a caller that may hold kNodeChangeKind has to test for
// it first, as ChangeWord does.
const char* KindWord(uint8_t kind) { return kind == 2 ? "File" : "Mail"; }
// What a marker of kind changes, as its lines name it.
std::string ChangeWord(uint8_t kind) {
  return kind == kNodeChangeKind ? std::string("node") : std::string(KindWord(kind)) + " echo";
}
// The first word of an item line. Begin writes it and ReadPlan expects it, so a marker with lines
// of the other sort reads as damaged.
const char* ItemWord(uint8_t kind) { return kind == kNodeChangeKind ? "NODE" : "ECHO"; }
// The size both forms of an item must have. A change to one of these record types makes markers
// with the old size unreadable, instead of having their bytes copied into the wrong fields.
size_t RecordSize(uint8_t kind) {
  if (kind == kNodeChangeKind) return sizeof(TNodeBookRec);
  return kind == 2 ? sizeof(TFileEchoRec) : sizeof(TMailEchoRec);
}

// A marker as read back.
struct TPlan {
  uint8_t Kind = 1;
  // Handed on to RelinkChangedEcho: when the security of an echo changed, true grants its nodes
  // the new security and false drops the nodes it denies.
  bool AnswerYes = false;
  std::vector<TEchoChangeItem> Items;
};

// Reads a marker such as "KZECHOCHANGE 1", "KIND 2", "ANSWER NO", "ECHO 17 old new", "END", with
// old and new in hex. One bad line refuses the whole marker, so a change is not finished in part
// from a damaged plan. On false, why holds the reason and plan may be half filled.
bool ReadPlan(const std::string& path, uint8_t kind, TPlan& plan, std::string& why) {
  std::ifstream in(path);
  if (!in) {
    why = path + " cannot be read: " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // END has to be the last line, so a marker cut short while it was written is told from a
  // complete one.
  if (lines.size() < 3 || lines.front() != kMark || lines.back() != "END") {
    why = path + " is damaged";
    return false;
  }
  plan = TPlan{};
  plan.Kind = kind;
  // The first and last lines were checked above, so both are left out: with five lines, i runs
  // from 1 to 3.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string rest = lines[i];
    const std::string word = StrCutWord(rest, std::string::npos);
    if (word == "ANSWER") {
      plan.AnswerYes = rest == "YES";
    } else if (word == "KIND") {
      // Guards against a marker of one kind lying under the path of another, where its records
      // would be read as the wrong type.
      if (rest != std::to_string(kind)) {
        why = path + " is the marker of another kind of change";
        return false;
      }
    } else if (word == ItemWord(kind)) {
      TEchoChangeItem item;
      // Each cut takes one word off the front of rest, so the order matters: reference, old
      // record, and what then remains is the new record.
      const std::string ref = StrCutWord(rest, std::string::npos), oldHex = StrCutWord(rest, std::string::npos);
      item.Ref = std::atoi(ref.c_str());
      // The callers copy whole records out of these strings with memcpy, so the exact size is
      // checked here, before an item reaches a plan.
      if (!Unhex(oldHex, item.Old) || !Unhex(rest, item.New) || item.Old.size() != RecordSize(kind) ||
          item.New.size() != RecordSize(kind)) {
        why = path + " is damaged";
        return false;
      }
      plan.Items.push_back(std::move(item));
    } else {
      why = path + " is damaged";
      return false;
    }
  }
  return true;
}

// The databases a finish works in, quiet: their own texts are kept, not shown.
template <typename Db>
class TQuietDb : public Db {
 public:
  using Db::Db;
  // Only the latest text is kept; each call overwrites the one before.
  void WriteConsole(const std::string& text) override { LastLine = text; }
  void RecordIdle() override {
    if (Step) Step();
  }
  std::string LastLine;
  std::function<void()> Step;
};

// Whether two records are the same but for the engine's first four bytes.
bool SameRecord(const void* a, const void* b, size_t size) {
  // size must be at least 4, or size - 4 wraps round to a huge length.
  return std::memcmp(static_cast<const char*>(a) + 4, static_cast<const char*>(b) + 4, size - 4) == 0;
}

// Finishes one marker of echoes of Rec in databases Base. False with Lines
// saying why when it could not be finished now (it stays).
template <typename Rec, typename Base>
bool FinishPlan(const std::string& dir, const TPlan& plan, const std::function<void()>& step,
                std::vector<std::string>& lines) {
  const std::string word = KindWord(plan.Kind);
  const std::string echoFile = dir + (plan.Kind == 2 ? "KZFECHO.DAT" : "KZMECHO.DAT");
  const std::string linkFile = dir + (plan.Kind == 2 ? "KZFLINK.DAT" : "KZMLINK.DAT");
  // Reads IsamError when it is called, so it has to come right after the failure, before another
  // database call changes the code.
  const auto cannot = [&](const std::string& what) {
    lines.push_back("! " + word + " echo change left for later: " + what + " cannot be opened (ISAM ERROR " +
                    std::to_string(IsamError) + " " + IsamErrorText(IsamError) +
                    "); kzrepair finishes it once the database is repaired");
    return false;
  };
  // Both databases are opened before a record is touched, so a failure to open either leaves the
  // change exactly as it was found.
  TQuietDb<Base> echoes(dir);
  if (!echoes.IsOpen) return cannot(echoFile);
  TQuietDb<TEchoLinkBase> links(linkFile);
  if (!links.IsOpen) return cannot(linkFile);
  links.Step = step;
  std::unique_ptr<TQuietDb<TNBBase>> book;
  // The node book matters only where the security level or flags of an echo differ between its two
  // forms; a change of tag or network alone does without it.
  bool needBook = false;
  for (const TEchoChangeItem& item : plan.Items) {
    Rec o{}, n{};
    std::memcpy(static_cast<void*>(&o), item.Old.data(), sizeof o);
    std::memcpy(static_cast<void*>(&n), item.New.data(), sizeof n);
    const TSecurityRec os = o.Security, ns = n.Security;
    needBook = needBook || os.Level != ns.Level || os.Flags != ns.Flags;
  }
  if (needBook) {
    book = std::make_unique<TQuietDb<TNBBase>>(dir);
    // As the change itself: a node book that does not open keeps every node.
    if (!book->IsOpen) book.reset();
  }
  // Released before the answer: the records written under it reach the
  // files only then, and the marker must not go before.
  std::optional<typename Base::TLockScope> lock(std::in_place, echoes);
  if (!lock->Held()) return cannot(echoFile);
  bool whole = true;
  for (const TEchoChangeItem& item : plan.Items) {
    Rec was{}, will{};
    std::memcpy(static_cast<void*>(&was), item.Old.data(), sizeof was);
    std::memcpy(static_cast<void*>(&will), item.New.data(), sizeof will);
    // The record as it is now: at its old reference, else (a rebuild numbers
    // anew) the one of its old or new tag that is either form.
    int32_t ref = -1;
    bool done = false;
    // Besides its answer it sets done: true when the record already has the new form, false when
    // it still has the old one. A record that cannot be read, or that has neither form, does not
    // match.
    const auto matches = [&](int32_t at) {
      Rec cur{};
      echoes.GetRecRO(at, &cur);
      if (!IsamOK) return false;
      done = SameRecord(&cur, &will, sizeof cur);
      return done || SameRecord(&cur, &was, sizeof cur);
    };
    // A reference of 0 or less, which atoi also gives for text that is no number, goes straight to
    // the search by tag.
    if (item.Ref > 0 && matches(item.Ref)) ref = item.Ref;
    // The new tag is tried first, which finds an echo whose record was changed before the stop;
    // the old tag then finds one not yet changed.
    for (const std::string_view tag : {will.Tag.view(), was.Tag.view()}) {
      if (ref > 0) break;
      const std::string tagKey = TagKeyText(tag);
      echoes.ClearKey(1);
      int32_t at = 0;
      std::string key = tagKey;
      echoes.SearchKey(1, at, key);
      // Echoes with different long tags can share one key, so the walk goes on through the equal
      // keys until a record matches in full.
      while (IsamOK && key.compare(0, kTagKeyLen, tagKey) == 0) {
        if (matches(at)) {
          ref = at;
          break;
        }
        echoes.NextKey(1, at, key);
      }
    }
    // A record altered in some other way since the marker was written must not be overwritten with
    // the planned form. It does not clear whole, so it does not hold the marker back.
    if (ref < 1) {
      lines.push_back("! " + word + " echo " + was.Tag.str() +
                      " is neither as it was nor as it was to become: left as it is, its links too");
      continue;
    }
    // When the record already has the new form, the stop came after it was written, and just the
    // links remain to be seen to.
    if (!done) {
      if (step) step();
      if (echoes.ChangeEcho(ref, will) < 1) {
        lines.push_back("! " + word + " echo " + was.Tag.str() + " could not be changed (ISAM ERROR " +
                        std::to_string(IsamError) + "): its links stay as they are");
        continue;
      }
      lines.push_back("- " + word + " echo " + was.Tag.str() + " changed" +
                      (was.Tag.view() != will.Tag.view() ? " to " + will.Tag.str() : std::string()));
    }
    // Runs for echoes found already changed as well, since the stop may have come between record
    // and links. If nothing is linked under the old tag any more, it returns true at once.
    if (!RelinkChangedEcho(links, book.get(), plan.Kind, was.Tag.view(), was.Security, will.Tag.view(),
                           will.NetName.view(), will.Security, plan.AnswerYes)) {
      lines.push_back("! The links of " + word + " echo " + will.Tag.str() + " could not be moved (ISAM ERROR " +
                      std::to_string(IsamError) + "); the change is left for later");
      whole = false;
    }
  }
  // An earlier item may have left a failure in these shared flags. They are cleared so that the
  // test after lock.reset() sees just what releasing the lock reports.
  IsamOK = true;
  IsamError = 0;
  lock.reset();
  if (!IsamOK) {
    lines.push_back("! " + word + " echo changes could not be written (ISAM ERROR " + std::to_string(IsamError) +
                    "); the change is left for later");
    return false;
  }
  return whole;
}

// Owns a list of elinkdb and the echo bases (nodes made with StrNewCopy).
struct TListOwner {
  TStrList* List = nullptr;
  ~TListOwner() { DisposeStrList(List); }
};

// Copies the texts and not the nodes, so one list can be pruned and disposed of while the other
// stays whole. A null from adds nothing.
void CopyList(const TStrList* from, TStrList*& to) {
  for (const TStrNode* n = from ? from->Head : nullptr; n; n = n->Next)
    StrListAdd(StrNewCopy(n->KeyStr()), to, StrNewCopy(n->DataStr()), nullptr, n->Tag);
}

// Finishes one node change marker. False with Lines saying why when it could
// not be finished now (it stays).
bool FinishNodePlan(const std::string& dir, const TPlan& plan, const std::function<void()>& step,
                    std::vector<std::string>& lines) {
  TQuietDb<TNBBase> book(dir);
  if (!book.IsOpen) {
    lines.push_back("! Node change left for later: " + dir + "KZNODE.DAT cannot be opened (ISAM ERROR " +
                    std::to_string(IsamError) + " " + IsamErrorText(IsamError) +
                    "); kzrepair finishes it once the database is repaired");
    return false;
  }
  bool whole = true;
  for (const TEchoChangeItem& item : plan.Items) {
    TNodeBookRec was{}, will{};
    std::memcpy(static_cast<void*>(&was), item.Old.data(), sizeof was);
    std::memcpy(static_cast<void*>(&will), item.New.data(), sizeof will);
    const TFtnAddr wasAddr = was.Addr, willAddr = will.Addr;
    const std::string from = AddrToStr(wasAddr), to = AddrToStr(willAddr);
    const bool moved = !SameAddr(wasAddr, willAddr);
    // The book is replaced in one step: while the old address is there the
    // record was not (a rebuild may have numbered it anew, so it is found by
    // address, not by its reference).
    TNodeBookRec cur{};
    // Looked up under the old address; the three cases below are already changed in place, not yet
    // changed, and moved away to the new address.
    const int32_t atOld = book.FindNode(from, cur);
    bool done = false;
    // Reached when the address stays the same, for example when just the security changed: a
    // record with the new form then still stands under the old address.
    if (atOld > 0 && SameRecord(&cur, &will, sizeof cur)) {
      done = true;
    } else if (atOld > 0 && SameRecord(&cur, &was, sizeof cur)) {
      if (step) step();
      const int32_t r = book.ChangeNode(atOld, will);
      // An address taken by another node does not clear whole, so this item does not keep the
      // marker, unlike the failure below, which leaves it for a later run.
      if (r == -2) {
        lines.push_back("! Node " + from + " cannot become " + to +
                        ": another node has that address; the node and its links stay at " + from);
        continue;
      }
      if (r < 1) {
        lines.push_back("! Node " + from + " could not be changed (ISAM ERROR " + std::to_string(IsamError) +
                        "); the change is left for later");
        whole = false;
        continue;
      }
      lines.push_back("- Node " + from + " changed" + (moved ? " to " + to : std::string()));
      done = true;
    } else if (atOld < 1 && moved && book.FindNode(to, cur) > 0) {
      done = true;  // the record was replaced before the kill
    }
    if (!done) {
      lines.push_back("! Node " + from + " is neither as it was nor as it was to become: left as it is, its links too");
      continue;
    }
    std::vector<std::string> errors;
    // Mail and file links lie in separate databases, so a failure in one does not stop the other.
    // The return value can be ignored because each false return also adds a text to errors.
    for (const uint8_t kind : {uint8_t{1}, uint8_t{2}}) RelinkChangedNode(dir, kind, was, will, errors, step);
    for (const std::string& e : errors) lines.push_back("! " + e + "; the change is left for later");
    if (!errors.empty()) whole = false;
  }
  return whole;
}

}  // namespace

// Lists the links at the old address, prunes a copy of that list by the new security, links what
// is left at the new address, and deletes last. True also means there was nothing to do, so a
// second run after success does no harm. Each failure before the deletions leaves the old links in
// place.
bool RelinkChangedNode(const std::string& systemDir, uint8_t kind, const TNodeBookRec& oldRec,
                       const TNodeBookRec& newRec, std::vector<std::string>& errors,
                       const std::function<void()>& step) {
  const std::string dir = WithSlash(systemDir);
  const bool mail = kind != 2;
  const TFtnAddr oldAddr = oldRec.Addr, newAddr = newRec.Addr;
  const TSecurityRec newSec = mail ? TSecurityRec(newRec.AreafixSec) : TSecurityRec(newRec.FilefixSec);
  const TSecurityRec oldSec = mail ? TSecurityRec(oldRec.AreafixSec) : TSecurityRec(oldRec.FilefixSec);
  const bool moved = !SameAddr(oldAddr, newAddr);
  // Links depend here on the address and on the security of this kind alone, so another change to
  // the node ends here.
  if (!moved && oldSec.Level == newSec.Level && oldSec.Flags == newSec.Flags) return true;
  const std::string linkFile = dir + (mail ? "KZMLINK.DAT" : "KZFLINK.DAT");
  const std::string what = std::string("the ") + (mail ? "mail" : "file") + " links of " + AddrToStr(oldAddr);
  // Opening a database makes it: a root without echoes of the kind would get
  // a link database its repair then refuses for want of the echoes.
  if (::access(linkFile.c_str(), F_OK) != 0) {
    // A missing file means no links of this kind, which is success; another error says nothing
    // about whether links exist, so it is reported.
    if (errno == ENOENT) return true;
    errors.push_back("Unable to reach " + linkFile + " (" + std::strerror(errno) + "): " + what + " are unchanged");
    return false;
  }
  TQuietDb<TEchoLinkBase> links(linkFile);
  if (!links.IsOpen) {
    errors.push_back("Unable to open " + linkFile + " (ISAM ERROR " + std::to_string(IsamError) + "): " + what +
                     " are unchanged");
    return false;
  }
  links.Step = step;
  // linked stays the full list and kept is cut down to what the new security allows; the
  // difference between them is what has to go.
  TListOwner linked, kept;
  links.GetNodeEchos(oldAddr, false, linked.List);
  if (!linked.List || !linked.List->Head) return true;
  CopyList(linked.List, kept.List);
  const auto cannotOpenEchoes = [&] {
    errors.push_back(std::string("Unable to open the ") + (mail ? "mail" : "file") + " echo database (ISAM ERROR " +
                     std::to_string(IsamError) + "): " + what + " are unchanged");
    return false;
  };
  if (mail) {
    TQuietDb<TMailEchoBase> echoes(dir);
    if (!echoes.IsOpen) return cannotOpenEchoes();
    echoes.RemoveDeniedEchos(kept.List, newSec);
  } else {
    TQuietDb<TFileEchoBase> echoes(dir);
    if (!echoes.IsOpen) return cannotOpenEchoes();
    echoes.RemoveDeniedEchos(kept.List, newSec);
  }

  // The kept echoes at the new address first (those linked there already are
  // passed over) ...
  if (moved) links.LinkEchosToNode(kept.List, newAddr);
  // The links are looked up one by one, as proof that each kept echo is really linked at the new
  // address before something is deleted. For a node that did not move, this is the address it
  // already had.
  std::set<std::string> keptTags;
  for (const TStrNode* n = kept.List ? kept.List->Head : nullptr; n; n = n->Next) {
    keptTags.insert(n->KeyStr());
    TEchoLinkRec probe{};
    probe.Tag = n->KeyStr();
    probe.Node = newAddr;
    if (links.FindLink(probe) < 0) {
      errors.push_back("Unable to link " + n->KeyStr() + " to " + AddrToStr(newAddr) + ": " + what +
                       " are kept as they were");
      return false;
    }
  }
  // ... and only then the links that go.
  if (moved) {
    // Whether the deletion was complete is found by listing the old address again: one remaining
    // link makes it a failure.
    links.DeleteNodeLinks(oldAddr);
    TListOwner left;
    links.GetNodeEchos(oldAddr, false, left.List);
    if (left.List && left.List->Head) {
      errors.push_back("Unable to remove every link of " + AddrToStr(oldAddr) + " (ISAM ERROR " +
                       std::to_string(IsamError) + ")");
      return false;
    }
    return true;
  }
  // The node stayed where it is, so only the links lost to the new security go: with A, B and C
  // linked and A and C kept, B alone is deleted.
  bool ok = true;
  for (const TStrNode* n = linked.List->Head; n; n = n->Next) {
    if (keptTags.count(n->KeyStr())) continue;
    if (step) step();
    TEchoLinkRec gone{};
    gone.Tag = n->KeyStr();
    gone.NetName = n->DataStr();
    gone.Node = oldAddr;
    // A failure is noted and the loop goes on, so one link that stays does not keep the others
    // from being removed.
    if (links.DeleteLink(gone) == -3) {
      errors.push_back("Unable to remove the link of " + n->KeyStr() + " to " + AddrToStr(oldAddr) + ": " +
                       std::to_string(IsamError));
      ok = false;
    }
  }
  return ok;
}

// Moves the links of one echo to its new tag and network. With a changed security and an open
// book, the node list is first granted the new security or pruned by it; with a null book every
// node is kept. An echo without links returns true, which lets a finish run it again.
bool RelinkChangedEcho(TEchoLinkBase& links, TNBBase* book, uint8_t kind, std::string_view oldTag,
                       const TSecurityRec& oldSec, std::string_view newTag, std::string_view newNet,
                       const TSecurityRec& newSec, bool answerYes) {
  TStrList* nodes = nullptr;
  // Holds a reference to the pointer, not a copy: nodes is still null here and is filled, and
  // perhaps given a new head, afterwards. The destructor disposes of the list as it stands at
  // whichever return is taken.
  struct TOwner {
    TStrList*& list;
    ~TOwner() { DisposeStrList(list); }
  } owner{nodes};
  links.GetEchoNodes(oldTag, nodes);
  if (!nodes || !nodes->Head) return true;
  const bool secChanged = oldSec.Level != newSec.Level || oldSec.Flags != newSec.Flags;
  if (secChanged && book) {
    if (answerYes)
      book->GrantNodesSecurity(nodes, kind, newSec);
    else
      book->RemoveDeniedNodes(nodes, kind, newSec);
  }
  // The kept links are written under the new tag and network before any old
  // one goes: a kill in between must not leave a node unlinked.
  return links.RelinkEcho(oldTag, newTag, newNet, nodes);
}

namespace {

// What an operator does about a marker that holds no change to finish.
std::string UnreadableMarkerAdvice(const std::string& path, uint8_t kind) {
  return "no other " + ChangeWord(kind) + " change can begin while it is there: check the " +
         (kind == kNodeChangeKind ? "nodes" : "echoes") + " and their links, then rename " + path +
         " aside, or run kzrepair /ALL, which rebuilds the links and sets it aside";
}

// Why a marker in place refuses a new change: an unfinished change, or a
// marker that cannot be read and what to do about it.
std::string MarkerInPlaceWhy(const std::string& path, uint8_t kind) {
  // lstat does not follow a symbolic link, so the link itself is named and its target is not read
  // as a marker. If lstat fails, ReadPlan below gives the reason.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return path + " is " + (S_ISLNK(st.st_mode) ? "a symbolic link" : "no file") + ", not a change marker; " +
           UnreadableMarkerAdvice(path, kind);
  TPlan plan;
  std::string why;
  if (!ReadPlan(path, kind, plan, why)) return why + "; " + UnreadableMarkerAdvice(path, kind);
  return "an earlier " + ChangeWord(kind) + " change did not finish (" + path +
         "); start the configuration program again, or run kzrepair /ALL, to finish it, then make this change again";
}

// Why a change cannot begin while the marker of another is there, and what
// the operator does about it.
std::string MarkerPresentWhy(uint8_t kind, const std::string& path) {
  // Asked first, because a marker held by a running program is no leftover and needs only waiting.
  // Other answers lead to a look at the marker itself.
  if (changemark::MarkerHeld(path) == 1)
    return "another " + ChangeWord(kind) + " change is under way in another program (" + path +
           "); make this change again once it has ended";
  return MarkerInPlaceWhy(path, kind);
}

}  // namespace

// Each kind has one fixed name per system directory, so changes of the same kind exclude each
// other while different kinds do not. The writer, the finish and the pending lists must all take
// the path from here.
std::string EchoChangeMarkerPath(const std::string& systemDir, uint8_t kind) {
  if (kind == kNodeChangeKind) return WithSlash(systemDir) + "KZNODCHG.TMP";
  return WithSlash(systemDir) + (kind == 2 ? "KZFECHG.TMP" : "KZMECHG.TMP");
}

TEchoChangeMarker::TEchoChangeMarker(std::string systemDir, uint8_t kind)
    : kind_(kind), marker_(EchoChangeMarkerPath(systemDir, kind)) {}

// Call it before the first record is changed, and Done after the links have followed. Old and New
// must each hold a complete record of this kind, or ReadPlan will refuse the marker later. The
// layout and word order here have to stay in step with ReadPlan.
bool TEchoChangeMarker::Begin(const std::vector<TEchoChangeItem>& items, bool answerYes, std::string& Why) {
  std::string text = std::string(kMark) + "\nKIND " + std::to_string(kind_) + "\nANSWER " + (answerYes ? "YES" : "NO") + "\n";
  for (const TEchoChangeItem& item : items)
    text += std::string(ItemWord(kind_)) + " " + std::to_string(item.Ref) + " " + Hex(item.Old) + " " + Hex(item.New) + "\n";
  text += "END\n";
  // Handed over at each Begin and not in the constructor, so a Step set on this object after it
  // was made still counts.
  marker_.Step = Step;
  switch (marker_.Begin(text, Why)) {
    case changemark::TChangeMarker::TBegin::Begun: return true;
    // Present gets a text that tells the operator what to do; Failed keeps the reason marker_ put
    // into Why.
    case changemark::TChangeMarker::TBegin::Present: Why = MarkerPresentWhy(kind_, marker_.Path()); return false;
    case changemark::TChangeMarker::TBegin::Failed: return false;
  }
  return false;
}

void TEchoChangeMarker::Done() { marker_.Done(); }

// Handles mail, file and node markers in turn, each by itself, so a busy or damaged one does not
// stop the next. Markers counts those found, also the ones left in place; Finished and SetAside
// count what became of them.
TEchoChangeFinish FinishEchoChanges(const std::string& systemDir, const std::function<void()>& step,
                                    bool setAsideUnreadable) {
  TEchoChangeFinish out;
  const std::string dir = WithSlash(systemDir);
  for (const uint8_t kind : {uint8_t{1}, uint8_t{2}, kNodeChangeKind}) {
    const std::string path = EchoChangeMarkerPath(dir, kind);
    const std::string word = ChangeWord(kind);
    changemark::TChangeMarker marker(path);
    // A marker that cannot be read is said with what to do, or set aside.
    const auto unreadable = [&](const std::string& why) {
      if (!setAsideUnreadable) {
        out.Lines.push_back("! " + why + ": it holds no " + word + " change to finish; " +
                            UnreadableMarkerAdvice(path, kind));
        return;
      }
      const std::string aside = marker.SetAside();
      if (aside.empty()) {
        out.Lines.push_back("! " + why + ", and it cannot be set aside (" + std::strerror(errno) + "); " +
                            UnreadableMarkerAdvice(path, kind));
        return;
      }
      changemark::FsyncDir(dir);
      ++out.SetAside;
      out.Lines.push_back("! " + why + ": set aside as " + aside + "; the links rebuilt here stand in for the " +
                          word + " change it held");
    };
    std::string why;
    // The marker is taken before it is read, so a change still under way in another program is not
    // finished a second time beside it.
    const changemark::TTake take = marker.Take(why);
    if (take == changemark::TTake::None) continue;
    ++out.Markers;
    if (take == changemark::TTake::CannotOpen) {
      // Perhaps a change under way that this program cannot open: never set
      // aside without its lock.
      out.Lines.push_back("! " + why + ": it is left in place, as it may be a " + word + " change under way; " +
                          UnreadableMarkerAdvice(path, kind));
      continue;
    }
    if (take == changemark::TTake::NotAFile) {
      unreadable(why);
      continue;
    }
    if (take == changemark::TTake::Busy) {
      out.Busy = true;
      out.Lines.push_back("- A " + word + " change is under way in another program");
      continue;
    }
    TPlan plan;
    bool finished = false;
    if (!ReadPlan(path, kind, plan, why)) {
      unreadable(why);
    } else if (kind == kNodeChangeKind) {
      out.Lines.push_back("+ Finishing a node change that did not end (" + std::to_string(plan.Items.size()) +
                          " nodes)");
      finished = FinishNodePlan(dir, plan, step, out.Lines);
    } else {
      out.Lines.push_back("+ Finishing a " + word + " change that did not end (" +
                          std::to_string(plan.Items.size()) + " echoes)");
      finished = kind == 2 ? FinishPlan<TFileEchoRec, TFileEchoBase>(dir, plan, step, out.Lines)
                           : FinishPlan<TMailEchoRec, TMailEchoBase>(dir, plan, step, out.Lines);
    }
    // Done comes last, after records and links. A marker that could not be finished stays, and a
    // later run starts it from the beginning; records that already have their new form are
    // recognised and not written again.
    if (finished) {
      if (step) step();
      marker.Done();
      ++out.Finished;
      out.Lines.push_back("+ The " + word + " change is finished");
    }
  }
  return out;
}

namespace {

// The records (as they were and as they are to become) of a kind's pending
// change; none when there is no marker or it cannot be read.
template <typename Rec, typename Fn>
void ForEachPendingRecord(const std::string& systemDir, uint8_t kind, Fn fn) {
  TPlan plan;
  std::string why;
  const std::string path = EchoChangeMarkerPath(systemDir, kind);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !ReadPlan(path, kind, plan, why)) return;
  for (const TEchoChangeItem& item : plan.Items) {
    for (const std::string* bytes : {&item.Old, &item.New}) {
      Rec rec{};
      // Rec may be another type than the one the marker was written with, as PendingEchoChangeTags
      // does for file echoes. The shorter length is copied and the rest of rec stays zero.
      std::memcpy(static_cast<void*>(&rec), bytes->data(), std::min(bytes->size(), sizeof rec));
      fn(rec);
    }
  }
}

}  // namespace

// Holds the old and new tags in upper case, so a caller must upper-case a tag before looking it
// up. A change that keeps the tag gives one entry, a new tag two. An empty set can also mean an
// unreadable marker.
std::set<std::string> PendingEchoChangeTags(const std::string& systemDir, uint8_t kind) {
  std::set<std::string> tags;
  // The tag is at the same place in both kinds of record.
  ForEachPendingRecord<TMailEchoRec>(systemDir, kind,
                                     [&](const TMailEchoRec& r) { tags.insert(StrUpCase(r.Tag.view())); });
  return tags;
}

// The entries have the text form of AddrToStr, and a caller has to compare in that form. A node
// that moves is listed under both addresses, one that stays under a single one.
std::set<std::string> PendingNodeChangeAddrs(const std::string& systemDir) {
  std::set<std::string> addrs;
  ForEachPendingRecord<TNodeBookRec>(systemDir, kNodeChangeKind, [&](const TNodeBookRec& r) {
    const TFtnAddr a = r.Addr;
    addrs.insert(AddrToStr(a));
  });
  return addrs;
}
