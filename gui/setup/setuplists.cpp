/*
 * Supplies the data behind the setup dialogs: it splits and rebuilds FTN addresses, computes the
 * pick list's size and turns host records and data files into lists of text and number.
 * Conferences and file areas come through THostLists, which reads each kind once and keeps it,
 * while the file-based fillers read their file on every call. Each filler empties its output first
 * and puts an optional first text ahead of the records. An unreadable file therefore leaves a list
 * without records, except for the baud rates, which have a built-in set.
 */
#include "gui/setup/setuplists.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/archlib.h"
#include "common/cfgio.h"
#include "common/ftnaddr.h"
#include "common/inilib.h"
#include "common/kzfuncs.h"
#include "databases/aliaslib.h"
#include "databases/fechodb.h"
#include "databases/seclib.h"
#include "ftn/eventlib.h"
#include "hostclient/qosrvdata.h"

namespace {

// Changes only a to z, so bytes above 127 stay as they are and the locale plays no part.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// An empty directory stays empty, so the file name added to it is relative to the current
// directory and not to the root.
std::string WithSlash(const std::string& dir) {
  if (dir.empty() || dir.back() == '/' || dir.back() == '\\') return dir;
  return dir + '/';
}

// The whole records of a file, read once without changing it; empty when it
// cannot be read.
template <typename Rec>
std::vector<Rec> ReadRecords(const std::string& path) {
  std::vector<unsigned char> bytes;
  std::string why;
  std::vector<Rec> out;
  if (!cfgio::ReadWholeFile(path, bytes, why)) return out;
  // The division drops an incomplete record at the end: 250 bytes with records of 100 give two.
  out.resize(bytes.size() / sizeof(Rec));
  // Copies raw bytes over the records, so Rec must be a plain structure with the file's exact
  // layout.
  if (!out.empty()) std::memcpy(static_cast<void*>(out.data()), bytes.data(), out.size() * sizeof(Rec));
  return out;
}

// A C string of a host record, up to its terminator or its field's end.
std::string CString(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

}  // namespace

// ---- lists -----------------------------------------------------------------------

std::vector<std::string> ListTexts(const TSetupList& list) {
  // Keeps the list's order, so an index into the texts is also an index into the list;
  // PickFromList relies on this.
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const TListEntry& e : list) out.push_back(e.Text);
  return out;
}

// Returns the first match, or -1. Searching for kNoListNumber finds the first entry without a
// number.
int FindListNumber(const TSetupList& list, int32_t number) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].Number == number) return static_cast<int>(i);
  return -1;
}

// ---- FTN address entry ----------------------------------------------------------------

TFtnAddressParts SplitFtnAddress(const std::string& text) {
  TFtnAddressParts p;
  // "World" in any letter case stands for wildcards in every part but the domain, which stays
  // empty.
  if (Upper(text) == "WORLD") {
    p.Zone = p.Net = p.Node = p.Point = "*";
    return p;
  }
  std::string rest = text;
  // Cuts the text at the first separator, moving what follows into part and leaving the rest for
  // the next call. Without the separator both stay unchanged.
  auto takeAfter = [&rest](char sep, std::string& part) {
    const size_t at = rest.find(sep);
    if (at == std::string::npos) return;
    part = rest.substr(at + 1);
    rest.resize(at);
  };
  // Works from the end of the address to its start. The domain goes first because it may contain
  // dots itself, which would otherwise be taken for the point. "2:280/464.1@fidonet" gives
  // fidonet, 1, 464, 280 and finally zone 2.
  takeAfter('@', p.Domain);
  takeAfter('.', p.Point);
  takeAfter('/', p.Node);
  takeAfter(':', p.Net);
  p.Zone = rest;
  return p;
}

// Each part needs those before it: zone 2 with node 5 but no net gives just "2". Point and domain
// are independent of each other, so "2:280/464@fidonet" is possible. Without a zone the previous
// text is kept.
std::string FtnAddressPreview(const TFtnAddressParts& parts, const std::string& previous) {
  if (parts.Zone.empty()) return previous;
  std::string s = parts.Zone;
  if (!parts.Net.empty()) {
    s += ":" + parts.Net;
    if (!parts.Node.empty()) {
      s += "/" + parts.Node;
      if (!parts.Point.empty()) s += "." + parts.Point;
      if (!parts.Domain.empty()) s += "@" + parts.Domain;
    }
  }
  return s;
}

// ---- pick list size ---------------------------------------------------------------------

TPickListSize PickListSize(int captionWidth, int widestItem, int buttonPanelWidth, int lineHeight, int items,
                           int screenHeight) {
  TPickListSize s;
  // For example, a caption of 200, a widest entry of 300 and a panel of 80 give 430. With lines of
  // 16, ten items need 20 * 10 + 50 = 250 in height, while 17 would need 390 and are cut to 384 on
  // a screen 768 high.
  s.Width = std::max(captionWidth, widestItem) + buttonPanelWidth + 50;
  s.Height = std::min((lineHeight + 4) * items + 50, screenHeight / 2);
  return s;
}

// ---- the host's lists ---------------------------------------------------------------------

namespace {

// Every record from 0 to count - 1 as the host describes it (nullopt: refused).
template <typename Rec>
std::vector<std::optional<Rec>> ReadHostRecords(int32_t count, int32_t (*get)(int32_t, Rec*)) {
  // A negative count gives an empty list. A refused record keeps its empty slot, so an index
  // remains the host's record number.
  std::vector<std::optional<Rec>> out(static_cast<size_t>(std::max(count, 0)));
  for (int32_t i = 0; i < count; ++i) {
    Rec r{};
    if (get(i, &r)) out[size_t(i)] = r;
  }
  return out;
}

}  // namespace

const std::vector<std::optional<TConfDesc>>& THostLists::Conferences() {
  // The flag, not the size, marks the list as read, so an empty result is kept too and the host is
  // not asked again. The reference returned is to the member itself.
  if (!confsRead_) {
    confsRead_ = true;
    confs_ = ReadHostRecords<TConfDesc>(GetConferenceCount(), &GetConfDesc);
  }
  return confs_;
}

const std::vector<std::optional<TFileArea>>& THostLists::FileAreas() {
  if (!areasRead_) {
    areasRead_ = true;
    areas_ = ReadHostRecords<TFileArea>(GetFileAreaCount(), &GetFileArea);
  }
  return areas_;
}

// Uses the list if it has been read, else asks the host for this one record without reading all
// the others.
std::optional<TConfDesc> THostLists::Conference(int32_t number) {
  if (confsRead_) {
    if (number >= 0 && size_t(number) < confs_.size()) return confs_[size_t(number)];
    return std::nullopt;
  }
  TConfDesc d{};
  if (number >= 0 && GetConfDesc(number, &d)) return d;
  return std::nullopt;
}

std::string HostListEntryText(int32_t number, const std::string& name) {
  char head[24];
  // Five digits is a minimum, so 12 gives "(00012) " and 123456 gives "(123456) ". The buffer
  // holds even the longest negative number.
  std::snprintf(head, sizeof head, "(%05d) ", number);
  return head + name;
}

void FillConferenceList(THostLists& host, const std::string& firstText, bool includeUnreadable, int32_t typeFilter,
                        TSetupList& list) {
  list.clear();
  if (!firstText.empty()) list.push_back({firstText, -1});
  const auto& confs = host.Conferences();
  for (size_t i = 0; i < confs.size(); ++i) {
    const std::optional<TConfDesc>& d = confs[i];
    if (!d && !includeUnreadable) continue;
    // A filter other than -1 also drops unreadable conferences, even with includeUnreadable, as
    // their type is unknown.
    if (typeFilter != -1 && (!d || d->MailType != typeFilter)) continue;
    const int32_t number = static_cast<int32_t>(i);
    // The number is the record index and not the row, since skipped records and the first text
    // shift the rows.
    list.push_back({HostListEntryText(number, d ? CString(d->Name, sizeof d->Name) : ""), number});
  }
}

void FillFileAreaList(THostLists& host, const std::string& firstText, bool includeUnreadable, TSetupList& list) {
  list.clear();
  if (!firstText.empty()) list.push_back({firstText, -1});
  const auto& areas = host.FileAreas();
  for (size_t i = 0; i < areas.size(); ++i) {
    const std::optional<TFileArea>& a = areas[i];
    if (!a && !includeUnreadable) continue;
    const int32_t number = static_cast<int32_t>(i);
    list.push_back({HostListEntryText(number, a ? CString(a->Name, sizeof a->Name) : ""), number});
  }
}

// ---- the configuration data files ----------------------------------------------------------

void FillBaudList(const std::string& systemDir, TSetupList& list) {
  list.clear();
  // A line of the section is a rate ("33600") or names one ("Rate1=33600").
  TPrivateIniFile ini(WithSlash(systemDir) + "KZSETUP.INI");
  std::vector<std::string> keys;
  try {
    ini.ReadSection("BAUDRATES", keys);
    // The key serves as the default value, so a bare "33600" gives itself and "Rate1=33600" gives
    // the rate.
    for (const std::string& k : keys) list.push_back({ini.ReadString("BAUDRATES", k, k), kNoListNumber});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "KZSETUP.INI: %s\n", e.what());
    // Discards a partly read list, so that the built-in rates below replace it as a whole.
    list.clear();
  }
  if (!list.empty()) return;
  for (const char* rate : {"300", "1200", "2400", "4800", "7200", "9600", "12000", "14400", "16800", "19200", "21600",
                           "24000", "26400", "28800", "38400", "57600", "115200"})
    list.push_back({rate, kNoListNumber});
}

void FillAkaList(const std::string& systemDir, const std::string& firstText, TSetupList& list) {
  list.clear();
  if (!firstText.empty()) list.push_back({firstText, kNoListNumber});
  for (const TAliasRec& r : ReadRecords<TAliasRec>(WithSlash(systemDir) + "KZALIAS.DAT"))
    if (r.Deleted == 0) list.push_back({FullAddrToStr(r.Addr), kNoListNumber});
}

// Returns the position among the archivers listed, not counting the first text. It is 0 both for
// the first archiver and for no match; with duplicate tags the last one wins.
int FillArchiverList(const std::string& systemDir, const std::string& firstText, const std::string& tag,
                     TSetupList& list) {
  list.clear();
  if (!firstText.empty()) list.push_back({firstText, kNoListNumber});
  int position = 0, index = 0;
  const std::string wanted = Upper(tag);
  for (const TArchiverRec& r : ReadRecords<TArchiverRec>(WithSlash(systemDir) + kArchiverFileName)) {
    if ((r.Inactive & 0x7F) != 0) continue;
    std::string t = r.Tag.str();
    // A record without a tag gets one from its signature, and this is also what the wanted tag is
    // compared with.
    if (t.empty()) t = SignatureTag(r.Signature.view());
    std::string text = t + "  " + r.Description.str();
    if (text.size() > 35) text.resize(35);
    if (!wanted.empty() && Upper(t) == wanted) position = index;
    list.push_back({text, kNoListNumber});
    ++index;
  }
  return position;
}

void FillEventList(const std::string& systemDir, TSetupList& list) {
  list.clear();
  // The cast shows the event number as unsigned 16 bits, so no minus sign can appear in the
  // brackets.
  for (const TEventRec& e : ReadRecords<TEventRec>(WithSlash(systemDir) + kEventFile))
    if (e.Active != 0)
      list.push_back({"[" + std::to_string(static_cast<uint16_t>(e.EventNr)) + "] " + e.Title.str(), kNoListNumber});
}

// Takes the complete file name, not the system directory as its neighbours do.
void FillNetworkList(const std::string& networkFile, TSetupList& list) {
  list.clear();
  for (const TNetworkRec& n : ReadRecords<TNetworkRec>(networkFile)) list.push_back({n.Name.str(), kNoListNumber});
}

void FillSecValueList(const std::string& systemDir, TSetupList& list) {
  list.clear();
  for (const TSecValueRec& v : ReadRecords<TSecValueRec>(WithSlash(systemDir) + kSecValueFile))
    list.push_back({v.Label.str(), kNoListNumber});
}

// ---- file echo and file network pickers -------------------------------------------------------

bool FileEchoTree(const std::string& systemDir, bool includePassthru, const std::string& network,
                  const std::string& tag, TEchoTree& tree) {
  tree = TEchoTree{};
  TFileEchoBase db(WithSlash(systemDir));
  if (!db.IsOpen) return false;
  const bool anyNet = network.empty() || network == "*";
  const bool walked = db.ForEachByIndex(4, [&](int32_t, const TFileEchoRec& r) {
    if (!includePassthru && r.PassThru != 0) return true;
    const std::string net = r.NetName.str();
    if (!anyNet && net != network) return true;
    // Compares only with the last network added, so echoes of one network must arrive together;
    // the walk's index order has to provide that, or a network would appear twice.
    if (tree.Networks.empty() || tree.Networks.back().Network != net) tree.Networks.push_back({net, {}});
    // Taken after the push_back above, which may move the vector's elements.
    TEchoTreeNetwork& n = tree.Networks.back();
    const std::string t = r.Tag.str();
    // Only the first exact match is selected. The index is taken before the tag is added, so it
    // equals the tag's position.
    if (!tag.empty() && t == tag && tree.SelectedTag < 0) {
      tree.SelectedNetwork = static_cast<int>(tree.Networks.size()) - 1;
      tree.SelectedTag = static_cast<int>(n.Tags.size());
    }
    n.Tags.push_back(t);
    return true;
  });
  // A walk that failed part-way shows what it read; the database said why.
  (void)walked;
  return true;
}

// Unlike FillNetworkList, tells an unreadable file (false) from one without records (true, no
// names). An incomplete last record is ignored.
bool FileNetworkEntries(const std::string& systemDir, std::vector<std::string>& names) {
  names.clear();
  std::vector<unsigned char> bytes;
  std::string why;
  if (!cfgio::ReadWholeFile(WithSlash(systemDir) + "KZFNET.DAT", bytes, why)) return false;
  for (size_t at = 0; at + sizeof(TNetworkRec) <= bytes.size(); at += sizeof(TNetworkRec)) {
    TNetworkRec n{};
    std::memcpy(static_cast<void*>(&n), bytes.data() + at, sizeof n);
    names.push_back(n.Name.str());
  }
  return true;
}
