/*
 * Brings the master echo list of each mail or file network into line with its raw NA and NO lists.
 * UpdateAll walks the network file and calls UpdateNetwork for each selected record. That reads
 * the changed lists into one string list, lets CompareMaster refresh, move or delete the known
 * echoes, and then has AddNewEchos add the rest. The methods share the Network record, the open
 * master database in master_ and the listing state, which is cleared for each network. New file
 * stamps go back to the network file only after a complete update, so a failed network is tried
 * again on the next run.
 */
#include "engine/netdbupd.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/datelib.h"
#include "common/dirlib.h"
#include "common/dosextra.h"
#include "common/fiolib.h"
#include "common/isam/btferror.h"
#include "common/strlib.h"
#include "databases/dblib.h"
#include "databases/echotag.h"
#include "databases/elinkdb.h"
#include "databases/fechodb.h"
#include "databases/mechodb.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace {

// Capacities of the master record's fields, in characters, and the width of a listing line.
constexpr size_t kTagLen = 80;
constexpr size_t kFlagsLen = 10;
constexpr size_t kDescLen = 80;
constexpr int kListingWidth = 75;

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// FORMAT must take one %lld first and at most one %s after it. The result is cut to 511
// characters.
std::string Fmt(const char* format, long long number, const std::string& text = std::string()) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, number, text.c_str());
  return buf;
}

std::string Cut(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

// Flags word and description of a raw list entry's data.
void SplitEntryData(std::string data, std::string& flags, std::string& description) {
  // DATA is taken by value because cutting the word consumes it. "! Local talk" gives flags "!"
  // and description "Local talk". Blank flags can only come with an empty description, so a
  // description's first word is not mistaken for the flags.
  flags = Cut(StrCutWord(data, std::string::npos), kFlagsLen);
  description = Cut(StrTrimBoth(data), kDescLen);
}

// Owns a raw list for one network's update.
struct ListGuard {
  // The list is freed on every way out of UpdateNetwork, including the early returns after a
  // failed read.
  TStrList* list = NewStrList();
  ~ListGuard() { DisposeStrList(list); }
};

// These three take anything but kMail as the file kind, so the kind must be checked before they
// are called.
const char* LinkFileOf(uint8_t kind) { return kind == TNetworkUpdate::kMail ? "KZMLINK.DAT" : "KZFLINK.DAT"; }
const char* MasterFileOf(uint8_t kind) { return kind == TNetworkUpdate::kMail ? "KZMNETDB.DAT" : "KZFNETDB.DAT"; }
const char* NetFileOf(uint8_t kind) { return kind == TNetworkUpdate::kMail ? "KZMNET.DAT" : "KZFNET.DAT"; }

// The update whose lines go to a caller's log writer.
class TLoggedNetworkUpdate : public TNetworkUpdate {
 public:
  TLoggedNetworkUpdate(const TKZConfig& cfg, std::function<void(const std::string&)> log)
      : TNetworkUpdate(cfg), log_(std::move(log)) {}
  // An empty log function is allowed: the lines are then dropped.
  void WriteLog(const std::string& text) override {
    if (log_) log_(text);
  }

 private:
  std::function<void(const std::string&)> log_;
};

}  // namespace

// One raw list file of the network: where it is and what it is.
struct TNetworkUpdate::ListFile {
  // A list is in one of three states: not configured, configured but missing, or existing. The
  // difference matters, because only a missing list makes an update partial.
  bool isNa = false;
  bool configured = false;  // the network names it
  std::string path;         // the file found, else the configured path
  uint32_t stamp = 0;       // 0: not there
  bool Exists() const { return stamp != 0; }
  bool Missing() const { return configured && stamp == 0; }
};

// Totals for one network, filled by CompareMaster and AddNewEchos and logged by UpdateNetwork.
struct TNetworkUpdate::Counters {
  int32_t orphaned = 0, deleted = 0, updated = 0, added = 0;
};

// Lines from posting a report end up in the same log as the update's own.
void TQoPostMessage::WriteLog(const std::string& text) { owner_.WriteLog(text); }

// The trailing backslash is added once here, so database file names can be appended to sysPath_
// directly.
TNetworkUpdate::TNetworkUpdate(const TKZConfig& cfg, std::string sysPath)
    : cfg_(cfg), sysPath_(AddBackSlash(sysPath)) {
  ClearListingState();
}

TNetworkUpdate::~TNetworkUpdate() = default;

std::string TNetworkUpdate::KindWord(uint8_t kind) { return kind == kFile ? "File" : "Mail"; }

std::string TNetworkUpdate::ListingLine(std::string_view tag, std::string_view description) {
  return StrPad(tag, 20) + " " + StrTrimBoth(description);
}

// Swaps the two 16-bit halves: 0x12345678 becomes 0x56781234. Zero stays zero, which ListFile
// reads as "not there". Stored stamps are compared in this swapped form.
uint32_t TNetworkUpdate::StampOf(uint32_t packed) { return (packed >> 16) | (packed << 16); }

std::string TNetworkUpdate::NanoDir() const { return ResolveDirPath(cfg_.NaNoPath.view()); }

// The listings take the NA file's name with another extension, so the name means something only
// when NaFile is set.
std::string TNetworkUpdate::ListingName(const char* ext) const {
  return NanoDir() + ForceExtension(Network.NaFile.view(), ext);
}

// Must run before each network; otherwise the listing names of the previous one would be posted
// again and its headers taken as already written.
void TNetworkUpdate::ClearListingState() {
  DeletedHeaderDone = NewHeaderDone = OrphanHeaderDone = false;
  DeletedListing.clear();
  NewListing.clear();
  OrphanListing.clear();
}

// ---------------------------------------------------------------------------
// Raw lists

bool TNetworkUpdate::ReadEchoList(uint8_t kind, TStrList*& list, int32_t tag, const std::string& fileName) {
  // For callers that need not tell an unreadable file from one without usable entries.
  bool ok = false;
  return ReadEchoList(kind, list, tag, fileName, ok);
}

bool TNetworkUpdate::ReadEchoList(uint8_t kind, TStrList*& list, int32_t tagValue, const std::string& fileName,
                                  bool& ok) {
  // The result says whether at least one entry was taken; OK says whether the file could be read
  // to its end. Entries are appended to LIST, so two files can share one list, told apart by
  // TAGVALUE.
  std::ifstream in(fileName, std::ios::binary);
  ok = static_cast<bool>(in);
  if (!ok) return false;
  std::vector<std::string> filter;
  // The filter is a set of words parted by blanks, upper-cased once here for the comparison below.
  for (std::string rest = StrUpCase(FdnTagFilter), w; !(w = StrCutWord(rest, std::string::npos)).empty();)
    filter.push_back(w);

  bool taken = false;
  std::string line;
  int64_t lineNo = 0;
  const std::string at = " of " + fileName;
  // Lines are taken whole: a word cut at a line limit would be another tag.
  constexpr size_t kWhole = std::string::npos;
  while (std::getline(in, line)) {
    // Blank and comment lines count too, so the number in a message matches the line in the file.
    ++lineNo;
    // The file is opened in binary mode, so the CR of a CR LF pair is still on the line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blanks and tabs only: a blank line.
    if (IsCommentLine(line) || line.find_first_not_of(" \t") == std::string::npos) continue;
    const std::string where = "! Line " + std::to_string(lineNo) + at;
    // A line without a flags word of its own gets "!" as its flags.
    std::string rest = line, flags = "!", tag, description;
    const std::string first = StrCutWord(rest, kWhole);
    // "AREA UTILS 0 ! GEN: Tools" gives tag UTILS, flags "!" and description "GEN: Tools"; the
    // word after the tag is dropped. In a mail list, "AREA" is an ordinary tag.
    if (kind == kFile && StrUpCase(first) == "AREA") {
      tag = StrCutWord(rest, kWhole);
      StrCutWord(rest, kWhole);
      flags = StrCutWord(rest, kWhole);
      description = StrTrimBoth(rest);
      // Only AREA lines are filtered, by the first word of the description without its closing
      // colon: "GEN: Tools" passes when the filter holds GEN. An empty filter lets all of them
      // through, and a line filtered out is skipped without a message.
      if (!filter.empty()) {
        std::string word = Cut(StrUpCase(StrFirstWord(description)), 50);
        if (!word.empty() && word.back() == ':') word.pop_back();
        bool listed = false;
        for (const auto& f : filter) listed = listed || f == word;
        if (!listed) continue;
      }
      if (tag.empty()) {
        WriteError(where + " refused: an AREA line without its echo tag");
        continue;
      }
    } else {
      tag = first;
      description = StrTrimBoth(rest);
    }
    // A tag that cannot be stored whole and safe is refused (as written),
    // never cut; the others are stored upper-cased, as every import stores them.
    if (const std::string why = EchoTagProblem(tag); !why.empty()) {
      WriteError(where + " refused: " + why);
      continue;
    }
    tag = StrUpCase(tag);
    // What the master record cannot hold is cut, and said.
    std::string cut;
    if (flags.size() > kFlagsLen)
      cut = "flags " + QuotedInput(flags) + " cut to " + std::to_string(kFlagsLen) + " characters";
    if (description.size() > kDescLen)
      cut += (cut.empty() ? "" : ", ") + std::string("description cut to ") + std::to_string(kDescLen) + " of its " +
             std::to_string(description.size()) + " characters";
    if (!cut.empty()) WriteNote(where + ": echo " + tag + ": " + cut);
    // The entry goes in uncut; SplitEntryData does the cutting announced above when the data is
    // used. TAGVALUE lands in the node's Tag, where 0 marks an entry of the NO list.
    StrListAdd(StrNewCopy(tag), list, StrNewCopy(flags + " " + description), nullptr, tagValue);
    taken = true;
  }
  // A read error in mid-file fails the whole list even if entries were taken, since echoes after
  // that point would look vanished.
  if (in.bad()) {
    ok = false;
    return false;
  }
  return taken;
}

// ---------------------------------------------------------------------------
// Listings

void TNetworkUpdate::WriteReportHeader(uint8_t kind, const std::string& fileName, const std::string& title) {
  // The lines below are appended, so an older listing has to go first.
  DelFile(fileName);
  // "mmm dd YYYY HH:MM" on the 12-hour clock, then "a" or "p".
  std::string date = FileDateFmtStr("mmm dd yyyy hh:mmampm", NowFileDate());
  // The mask ends in "am" or "pm"; dropping the last letter leaves "a" or "p".
  if (!date.empty() && date.back() == 'm') date.pop_back();
  const std::string lines[] = {
      "",
      StrCenter("** Master " + KindWord(kind) + " Network Update Report **", kListingWidth),
      StrCenter(title, kListingWidth),
      "",
      "Report Date:  " + date,
      KindWord(kind) + " Network: " + Network.Name.str(),
      "",
  };
  for (const auto& l : lines) {
    if (!AppendLine(fileName, l)) {
      WriteError("! Unable to Write Listing " + fileName);
      return;
    }
  }
}

void TNetworkUpdate::WriteListing(uint8_t kind, const char* ext, const char* title, bool& headerDone,
                                  std::string& name, const std::string& line) {
  // Without an NA file there is no name for the listing, so a network with only a NO file gets
  // none.
  if (Network.NaFile.empty()) return;
  const std::string file = ListingName(ext);
  // The header is written with the first line, so a listing without entries is not created and its
  // name stays empty, which PostUpdateReport takes as nothing to post.
  if (!headerDone) {
    WriteReportHeader(kind, file, title);
    headerDone = true;
    name = file;
  }
  if (!AppendLine(file, StrEllipsis(line, kListingWidth))) WriteError("! Unable to Write Listing " + file);
}

void TNetworkUpdate::WriteDeletedEchos(uint8_t kind, const std::string& line) {
  WriteListing(kind, "REM", "Deleted Echos Listing", DeletedHeaderDone, DeletedListing, line);
}

void TNetworkUpdate::WriteNewEchos(uint8_t kind, const std::string& line) {
  WriteListing(kind, "ADD", "New Echos Listing", NewHeaderDone, NewListing, line);
}

void TNetworkUpdate::WriteOrphanEchos(uint8_t kind, const std::string& line) {
  WriteListing(kind, "ORP", "Orphan Echos Listing", OrphanHeaderDone, OrphanListing, line);
}

void TNetworkUpdate::PostUpdateReport(const std::string& fileName, const std::string& subject) {
  // Quietly does nothing when no listing was written, when PostReports is 0 or when the conference
  // is 0xFFFF.
  if (fileName.empty() || !FileFound(fileName)) return;
  const uint16_t conference = Network.ReportConference;
  if (Network.PostReports == 0 || conference == 0xFFFF) return;
  WriteLog("Posting Update Report " + fileName);
  TQoPostMessage post(*this);
  post.ClearParams();
  // Copies at most 255 characters and always closes the field with a zero, so longer text is cut.
  auto put = [](char (&field)[256], const std::string& text) {
    const size_t n = text.size() < sizeof field - 1 ? text.size() : sizeof field - 1;
    std::memcpy(field, text.data(), n);
    field[n] = 0;
  };
  post.Params.PostConf = conference;
  put(post.Params.PostFileName, fileName);
  put(post.Params.PostTo, kReportTo);
  put(post.Params.PostFrom, kReportFrom);
  put(post.Params.PostSubject, subject);
  post.PostFile();
  post.Destroy();
}

// ---------------------------------------------------------------------------
// The update of one network

template <typename EchoDb, typename EchoRec>
bool TNetworkUpdate::CompareMaster(uint8_t kind, TStrList* list, const ListFile& na, const ListFile& no,
                                   Counters& count) {
  // Goes through the network's master echoes and looks each one up in the list. Those found get
  // new flags and description; the others are moved to the VanishedTo network or deleted, and the
  // system's own echo and links may follow. False means only that a database could not be opened:
  // errors on single echoes are logged and the walk goes on.
  const std::string word = KindWord(kind);
  EchoDb echoes(sysPath_);
  if (!echoes.IsOpen) {
    WriteError(Fmt("Isam Error (%lld) Opening %s Echo Database", IsamError, word));
    return false;
  }
  WriteLog("* Comparing Current Master Echos with new NANO List");
  TEchoLinkBase links(sysPath_ + LinkFileOf(kind));
  // Without the links a vanished echo could lose its system echo but keep its
  // links; the network waits for the next run instead.
  if (!links.IsOpen) {
    WriteError(Fmt("Isam Error (%lld) Opening %s Link Database", IsamError, word));
    return false;
  }

  // The first entry of each tag decides, as the lists are read NA first.
  std::unordered_map<std::string, const TStrNode*> byTag;
  for (const TStrNode* n = list->Head; n; n = n->Next) byTag.emplace(StrUpCase(n->KeyStr()), n);

  const std::string net = Network.Name.str();
  const std::string netUp = StrUpCase(net);
  const std::string orphanNet = Network.VanishedTo.str();
  // With a configured list missing, an echo's absence proves less, so system echoes and links are
  // left alone below.
  const bool partial = na.Missing() || no.Missing();

  // This network's master echoes in tag order, gathered before any of them changes.
  std::vector<std::pair<int32_t, TMasterEchoRec>> mine;
  {
    // Starts at the network's first key and goes on while the key's network part matches. That
    // part has a fixed length, so the record's full name is compared as well. The records are
    // collected first because moving or deleting them changes the index being walked.
    const std::string want = NetKeyText(net);
    TMasterEchoBase& master = *master_;
    master.ClearKey(3);
    int32_t ref = 0;
    std::string key = want;
    master.SearchKey(3, ref, key);
    while (IsamOK && key.compare(0, kNetKeyLen, want) == 0) {
      TMasterEchoRec r{};
      master.GetRecRO(ref, &r);
      if (IsamOK && r.NetName.view() == net) mine.emplace_back(ref, r);
      master.NextKey(3, ref, key);
    }
  }

  for (auto& [ref, rec] : mine) {
    CanContinue();
    const std::string tag = rec.Tag.str();
    if (auto it = byTag.find(StrUpCase(tag)); it != byTag.end()) {
      const TStrNode* n = it->second;
      // Starting from a copy of the stored record keeps the fields that the lists do not supply.
      TMasterEchoRec upd = rec;
      std::string flags, description;
      SplitEntryData(n->DataStr(), flags, description);
      // An echo in both lists matched its NA entry and gets 0; only one found solely in the NO
      // list gets 1. The next run uses this to tell which missing list excuses its absence.
      upd.OnlyInNoFile = n->Tag == 0 ? 1 : 0;
      upd.FirstWord = flags;
      upd.Description = description;
      if (const int32_t e = master_->ChangeEcho(ref, upd); e != 0)
        WriteError(Fmt("ISAM Error %lld Updating Master Echo %s", e, Quoted(tag)));
      else
        ++count.updated;
      continue;
    }
    // Its list was not read this time: the echo has not vanished.
    if ((rec.OnlyInNoFile != 0 ? no : na).Missing()) continue;

    // A VanishedTo network takes the master record over instead of having it deleted, whatever
    // DeleteVanished says.
    if (!orphanNet.empty()) {
      if (master_->MoveEchoNet(tag, netUp, orphanNet)) {
        WriteLog("- Moving Master Echo " + Quoted(tag) + " to Network " + Quoted(orphanNet));
        ++count.orphaned;
        WriteOrphanEchos(kind, ListingLine(tag, rec.Description.view()));
      } else {
        WriteError(Fmt("DEBUG Isam Error %lld - Orphan Master Echo %s", IsamError, tag));
      }
    } else {
      // The deletion takes the record's keys with it.
      if (const int32_t e = master_->DeleteEcho(ref, rec); e != 0) {
        WriteError(Fmt("Isam Error %lld - Deleting Master Echo %s", e, tag));
      } else {
        WriteLog("- Deleting Master Echo: " + tag);
        ++count.deleted;
        WriteDeletedEchos(kind, ListingLine(tag, rec.Description.view()));
      }
    }

    // With neither DeleteVanished nor VanishedTo set, only the master record goes; the system's
    // echo and links stay.
    if (Network.DeleteVanished == 0 && orphanNet.empty()) continue;
    if (partial) {
      // The echo may only have moved to the list that is missing.
      WriteLog("- Keeping " + word + " Echo " + tag + " and its links: partial update");
      continue;
    }

    // The system's echo of this network and tag, matched whole (keys hold a
    // tag's first characters only).
    EchoRec probe{};
    // Only the network and tag are filled in, to build the search key; the record itself is then
    // read into STORED.
    probe.NetName = net;
    probe.Tag = tag;
    EchoRec stored{};
    int32_t echoRef = 0;
    bool found = false;
    switch (echoes.ProbeKey(4, echoes.KeyOf(&probe, 4), echoRef)) {
      case TKeyedBase::Probe::Absent: break;
      case TKeyedBase::Probe::Failed:
        WriteError(Fmt(("ISAM Error %lld Finding " + word + " Echo %s").c_str(), IsamError, Quoted(tag)));
        break;
      case TKeyedBase::Probe::Found:
        echoes.GetRecRO(echoRef, &stored);
        // The echo counts as found only if tag and network match in full.
        found = IsamOK && stored.Tag.view() == tag && stored.NetName.view() == net;
        break;
    }

    // DeleteVanished wins over VanishedTo here: with both set, the master record is moved, but the
    // system's echo and its links are deleted.
    if (Network.DeleteVanished != 0) {
      if (found) {
        if (echoes.DeleteNetEcho(stored) >= 0)
          WriteLog("- Deleting " + word + " Echo " + tag);
        else
          WriteError(Fmt(("ISAM Error %lld Deleting " + word + " Echo %s").c_str(), IsamError, Quoted(tag)));
      }
      // Only this network's links of the tag.
      TStrList* nodes = nullptr;
      // Each node's Tag holds the record number of a link. The list covers the tag in any network,
      // so each link is read and checked before it is deleted.
      links.GetEchoNodes(tag, nodes);
      int32_t gone = 0;
      for (const TStrNode* n = nodes ? nodes->Head : nullptr; n; n = n->Next) {
        TEchoLinkRec link{};
        links.GetRecRO(n->Tag, &link);
        if (!IsamOK || link.Tag.view() != tag || link.NetName.view() != net) continue;
        if (links.DeleteLink(link) >= 0)
          ++gone;
        else
          WriteError(Fmt("ISAM Error %lld Deleting Link of echo %s", IsamError, tag + " " + n->KeyStr()));
      }
      DisposeStrList(nodes);
      if (gone > 0) WriteLog("- Deleting Links for echo " + tag);
    } else {
      if (found) {
        // The change works on a copy with only the network name replaced.
        EchoRec moved = stored;
        moved.NetName = orphanNet;
        if (echoes.ChangeEcho(echoRef, moved) >= 0)
          WriteLog("- " + word + " Echo " + tag + " moved to Network " + orphanNet);
        else
          WriteError(Fmt(("ISAM Error %lld Moving " + word + " Echo %s").c_str(), IsamError, Quoted(tag)));
      }
      if (links.MoveEchoLinksNet(tag, net, orphanNet))
        WriteLog("- Node Links for echo " + tag + " Moved to Network " + orphanNet);
      else
        WriteError(Fmt("ISAM Error %lld Moving Links for echo %s", IsamError, tag));
    }
  }
  return true;
}

// Offers each distinct tag to the master list; those already there are expected and passed over.
// False means an addition failed and the rest of the list was not tried.
bool TNetworkUpdate::AddNewEchos(uint8_t kind, TStrList* list, Counters& count) {
  WriteLog("* Check for New Master Echos");
  const std::string net = Network.Name.str();
  std::unordered_set<std::string> seen;
  for (const TStrNode* n = list->Head; n; n = n->Next) {
    CanContinue();
    const std::string tag = n->KeyStr();
    // A tag in both lists keeps its first (NA) entry.
    if (!seen.insert(StrUpCase(tag)).second) continue;
    TMasterEchoRec rec{};
    std::string flags, description;
    SplitEntryData(n->DataStr(), flags, description);
    // As in CompareMaster, 1 marks an echo known only from the NO list.
    rec.OnlyInNoFile = n->Tag == 0 ? 1 : 0;
    rec.NetName = net;
    rec.Tag = Cut(tag, kTagLen);
    rec.FirstWord = flags;
    rec.Description = description;
    const int32_t r = master_->AddEcho(rec);
    if (r > 0) {
      WriteLog("+ Adding Master Echo: " + tag);
      ++count.added;
      WriteNewEchos(kind, ListingLine(tag, description));
    } else if (r != -2) {
      WriteError(Fmt("ISAM Error %lld Adding Echo %s", IsamError, Quoted(tag)));
      return false;
    }
  }
  return true;
}

// Updates the network held in Network, which must be filled in beforehand. False covers both
// errors and lists that have not changed; in either case the caller must not write the record
// back. On true, Network carries the new stamps.
bool TNetworkUpdate::UpdateNetwork(uint8_t kind, bool force) {
  ClearListingState();
  if (kind != kMail && kind != kFile) {
    WriteError("! Unknown Network Kind " + std::to_string(kind));
    return false;
  }
  // Called on its own, the update opens the master list for this network.
  std::unique_ptr<TMasterEchoBase> ownMaster;
  if (!master_) {
    ownMaster = std::make_unique<TMasterEchoBase>(sysPath_ + MasterFileOf(kind));
    if (!ownMaster->IsOpen) {
      WriteError(Fmt("Isam Error (%lld) Opening Master %s Echo List", IsamError, KindWord(kind)));
      return false;
    }
    master_ = ownMaster.get();
  }
  // Clears master_ on every return, but only if it was set here; a database opened by UpdateAll
  // stays in use for the next network. It is declared after ownMaster and so runs first, before
  // the database is closed.
  struct Release {
    TMasterEchoBase*& m;
    bool own;
    ~Release() {
      if (own) m = nullptr;
    }
  } release{master_, ownMaster != nullptr};

  // Finds a list file in the NANO directory, adding the default extension where the name has none.
  // An unset name and a file not found both leave the stamp at 0.
  auto locate = [&](const ShortStr<50>& name, const char* ext, bool isNa) {
    ListFile lf;
    lf.isNa = isNa;
    lf.configured = !name.empty();
    if (!lf.configured) return lf;
    lf.path = NanoDir() + DefaultExtension(name.view(), ext);
    TKYFindData f;
    // Lists arrive from uplinks in any case.
    if (DirFindFirst(lf.path, kFaFilesOnly, f) == 0) {
      // The name as found on disk replaces the configured one, which may differ in case.
      lf.path = AddBackSlash(FilePathOf(lf.path)) + f.Name;
      lf.stamp = StampOf(f.Time);
    }
    DirFindClose(f);
    return lf;
  };
  const ListFile na = locate(Network.NaFile, "NA", true);
  const ListFile no = locate(Network.NoFile, "NO", false);

  // Both lists are read when either changed: an echo of the unchanged list
  // must not look vanished.
  const bool masterEmpty = master_->UsedKeys(2) == 0;
  // Any difference in the stamp counts, not just a later one, so putting an older list back also
  // starts an update. FORCE or an empty master list makes every existing file count as changed.
  auto changed = [&](const ListFile& lf, uint32_t stored) {
    return lf.Exists() && (lf.stamp != stored || force || masterEmpty);
  };
  if (!changed(na, Network.NaTime) && !changed(no, Network.NoTime)) {
    for (const ListFile* lf : {&na, &no})
      if (lf->Exists()) WriteLog("| Already updated: " + lf->path);
    return false;
  }

  ListGuard raw;
  // NA comes first because the first entry of a tag decides in both later steps.
  for (const ListFile* lf : {&na, &no}) {
    const char* which = lf->isNa ? "NA" : "NO";
    if (lf->Missing()) {
      WriteLog(std::string("| Raw ") + which + " File Not Found: " + lf->path);
      continue;
    }
    if (!lf->Exists()) continue;
    WriteLog(std::string("| Reading Raw ") + which + " File: " + lf->path);
    bool ok = false;
    // One unusable list stops the whole network: going on with the other alone would treat this
    // list's echoes as vanished. OK picks the message, empty or unreadable.
    if (!ReadEchoList(kind, raw.list, lf->isNa ? 1 : 0, lf->path, ok)) {
      WriteError(std::string(ok ? "! No Echos in Raw " : "! Unable to Read Raw ") + which + " File: " + lf->path);
      WriteError("! " + KindWord(kind) + " Network " + Network.Name.str() + " Not Updated");
      return false;
    }
  }
  if (!raw.list || !raw.list->Head) return false;

  // Listings of an earlier update are removed only now, when the new lists have been read and the
  // update will go ahead.
  if (!Network.NaFile.empty())
    for (const char* ext : {"ADD", "REM", "ORP"}) DelFile(ListingName(ext));
  WriteLog("| Total NANO Echos    : " + std::to_string(raw.list->Count));

  Counters count;
  // The comparison comes before the additions; the other way round, echoes just added would be
  // found in the list and counted as updated too.
  const bool compared = kind == kMail ? CompareMaster<TMailEchoBase, TMailEchoRec>(kind, raw.list, na, no, count)
                                      : CompareMaster<TFileEchoBase, TFileEchoRec>(kind, raw.list, na, no, count);
  if (!compared) return false;
  const bool complete = AddNewEchos(kind, raw.list, count);
  WriteLog("| Master Echos Orphaned: " + std::to_string(count.orphaned));
  WriteLog("| Master Echos Deleted : " + std::to_string(count.deleted));
  WriteLog("| Master Echos Updated : " + std::to_string(count.updated));
  WriteLog("| Master Echos Added   : " + std::to_string(count.added));
  // The totals are logged even when the additions broke off, but the stamps stay old so that the
  // next run starts over.
  if (!complete) return false;
  // A missing list keeps its old stamp.
  if (na.Exists()) Network.NaTime = na.stamp;
  if (no.Exists()) Network.NoTime = no.stamp;
  return true;
}

// ---------------------------------------------------------------------------
// Every network of the kind

bool TNetworkUpdate::UpdateAll(uint8_t kind, std::string_view netName, bool force) {
  // Stays true on the early returns below as well, so it must be read together with the result.
  // The result is true when at least one network was updated.
  NothingToUpdate = true;
  if (kind != kMail && kind != kFile) {
    WriteError("! Unknown Network Kind " + std::to_string(kind));
    return false;
  }
  const std::string word = KindWord(kind);
  TMasterEchoBase master(sysPath_ + MasterFileOf(kind));
  if (!master.IsOpen) {
    WriteError(Fmt("! Isam Error (%lld) %s", IsamError, IsamErrorText(IsamError)) + " Opening Master " + word +
               " Echo List " + sysPath_ + MasterFileOf(kind));
    return false;
  }
  plat::File file;
  const std::string netFile = sysPath_ + NetFileOf(kind);
  // The network file stays open and locked for the whole run, since records are rewritten in place
  // at the position they were read from.
  if (const uint32_t e = OpenLockedFile(file, netFile, true, false); e != 0) {
    WriteError("! Error " + std::to_string(e) + " opening " + netFile + ": " + plat::WinErrorText(e) +
               (e == plat::ERROR_FILE_NOT_FOUND ? " (no " + word + " network is defined)" : std::string()));
    return false;
  }
  // Lends the open database to UpdateNetwork for all networks. It is local to this call, so
  // master_ is reset before returning.
  master_ = &master;

  const std::string wanted = StrUpCase(netName);
  bool result = false;
  bool named = false, listed = false;
  // The records are of fixed size, one after another; a read error or a short record ends the
  // walk.
  for (uint64_t pos = 0;; pos += sizeof(TNetworkRec)) {
    CanContinue();
    TNetworkRec rec{};
    size_t got = 0;
    if (file.ReadAt(pos, &rec, sizeof rec, &got) != 0 || got != sizeof rec) break;
    // Only the requested name is upper-cased, so it matches names stored in upper case. "*" takes
    // every network.
    if (netName != "*" && rec.Name.view() != wanted) continue;
    named = true;
    if (rec.NaFile.empty() && rec.NoFile.empty()) {
      // Only a network asked for by name is worth a line: "*" passes over those without lists.
      if (netName != "*")
        WriteLog("! " + word + " Network " + rec.Name.str() + " names no NA or NO file: nothing to update");
      continue;
    }
    listed = true;
    Network = rec;
    const std::string name = Network.Name.str();
    // FORCE also overrides a network whose automatic update is switched off.
    if (Network.AutoUpdate == 0 && !force) {
      WriteLog("# Auto Update Disabled: Master " + word + " Network: " + name);
      continue;
    }
    WriteLog("# Processing " + word + " Network: " + name);
    if (!UpdateNetwork(kind, force)) continue;
    // Stores the new stamps. A failed write is logged, but the network still counts as updated,
    // because its master list has already changed.
    if (const uint32_t e = file.WriteAt(pos, &Network, sizeof Network); e != 0)
      WriteError("! Error " + std::to_string(e) + " Writing " + word + " Network Record " + name);
    result = true;
    WriteLog("Master " + word + " Network " + name + " Update Complete");
    const std::string subject = word + " Network Update Report";
    // Listings that got no lines have an empty name and are passed over.
    PostUpdateReport(NewListing, subject);
    PostUpdateReport(DeletedListing, subject);
    PostUpdateReport(OrphanListing, subject);
  }
  CloseLockedFile(file, true);
  master_ = nullptr;
  if (!named)
    WriteLog("! " + word + " Network " + std::string(netName) + " not defined in " + netFile);
  else if (!listed && netName == "*")
    WriteLog("! No " + word + " Network names an NA or NO file: nothing to update");
  // A network with lists counts even if it was up to date, switched off or failed: this tells
  // whether there was anything to work on, not whether it was done.
  NothingToUpdate = !listed;
  return result;
}

// INDEX counts from 0, so record 2 starts at twice the record size. REC is set only after a whole
// record was read; on a negative index, a failed open or a short read it keeps its old value.
bool ReadNetworkRec(const std::string& fileName, int32_t index, TNetworkRec& rec) {
  if (index < 0) return false;
  plat::File f;
  if (f.Open(fileName, plat::kAccessRead, plat::kShareReadWrite) != 0) return false;
  TNetworkRec r{};
  size_t got = 0;
  if (f.ReadAt(uint64_t(index) * sizeof r, &r, sizeof r, &got) != 0 || got != sizeof r) return false;
  rec = r;
  return true;
}

// Runs one update with an object of its own, sending its lines to LOG. NOTHINGTOUPDATE may be
// null; it is read before the object is destroyed.
bool RunNetworkUpdate(const TKZConfig& cfg, uint8_t kind, std::string_view netName, bool force,
                      const std::function<void(const std::string&)>& log, bool* nothingToUpdate) {
  TLoggedNetworkUpdate update(cfg, log);
  const bool result = update.UpdateAll(kind, netName, force);
  if (nothingToUpdate) *nothingToUpdate = update.NothingToUpdate;
  update.Destroy();
  return result;
}
