// setuplists: what the shared setup dialogs and list fillers of the
// configuration and tools programs decide, without Qt (the forms in
// setupforms.h show these): the FTN address dialog's split and preview, the pick
// list's size, the host's conference and file area lists, and the lists of the
// configuration data files (connect rates, own addresses, archivers, events,
// networks, security values) and of the file echoes.
//
// A list is a TSetupList: entry texts, each with the number a TListConfNum held
// (the host number of a conference or file area; -1 for an extra first entry;
// kNoListNumber where an entry has none). The form side puts the number into
// each item's data.
//
// Files are read without changing them; a missing or unreadable file, or a host
// record that cannot be read, leaves its entries out.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hostclient/qorecords.h"

// ---- lists ---------------------------------------------------------------------

constexpr int32_t kNoListNumber = INT32_MIN;

struct TListEntry {
  std::string Text;
  int32_t Number = kNoListNumber;  // the TListConfNum of the entry
};
using TSetupList = std::vector<TListEntry>;

std::vector<std::string> ListTexts(const TSetupList& list);
// The index of the first entry whose number is Number; -1 when none.
int FindListNumber(const TSetupList& list, int32_t number);
// Kept for the callers: the numbers are values of the entries, nothing to free.
inline void FreeListNumbers(TSetupList&) {}

// ---- FTN address entry ------------------------------------------------------------

struct TFtnAddressParts {
  std::string Zone, Net, Node, Point, Domain;
};
// "WORLD" (any case) gives "*" in zone, net, node and point; otherwise the
// domain is what follows the at sign, then the point after ".", the node after
// "/", the net after ":", and the rest is the zone.
TFtnAddressParts SplitFtnAddress(const std::string& text);
// The preview: the zone; ":" + net when the net is not empty; then, with the
// node, "/" + node, "." + point when there is a point and "@" + domain when there
// is a domain. An empty zone leaves the preview as it was (previous).
std::string FtnAddressPreview(const TFtnAddressParts& parts, const std::string& previous);

// ---- pick list size ----------------------------------------------------------------

struct TPickListSize {
  int Width, Height;
};
// Width: the wider of the caption and the widest item, + the button panel + 50;
// height: (line height + 4) x items + 50, at most half the screen's height.
TPickListSize PickListSize(int captionWidth, int widestItem, int buttonPanelWidth, int lineHeight, int items,
                           int screenHeight);

// ---- the host's lists ----------------------------------------------------------------

// The host's conference and file area descriptions, read once per dialog and
// kept while it is open (a dialog that fills several lists asks the host once).
class THostLists {
 public:
  // Every conference from 0 to GetConferenceCount() - 1 (nullopt: unreadable).
  const std::vector<std::optional<TConfDesc>>& Conferences();
  const std::vector<std::optional<TFileArea>>& FileAreas();
  // The description of one conference (read now when the list was not read).
  std::optional<TConfDesc> Conference(int32_t number);

 private:
  bool confsRead_ = false, areasRead_ = false;
  std::vector<std::optional<TConfDesc>> confs_;
  std::vector<std::optional<TFileArea>> areas_;
};

// "(" + the number left-padded with "0" to five digits + ") " + the name.
std::string HostListEntryText(int32_t number, const std::string& name);
// The list: the first text when given (number -1), then every conference whose
// description the host gives (or every one when includeUnreadable: an
// unreadable one with an empty name), with typeFilter other than -1 only those
// of that mail type (offset 320).
void FillConferenceList(THostLists& host, const std::string& firstText, bool includeUnreadable, int32_t typeFilter,
                        TSetupList& list);
void FillFileAreaList(THostLists& host, const std::string& firstText, bool includeUnreadable, TSetupList& list);

// ---- the configuration data files (system directory) ---------------------------------

// The 17 built-in rates, or the lines of section "BAUDRATES" of KZSETUP.INI
// in the system directory when that section holds any.
void FillBaudList(const std::string& systemDir, TSetupList& list);
// The first text when given, then the address text of every live KZALIAS.DAT record.
void FillAkaList(const std::string& systemDir, const std::string& firstText, TSetupList& list);
// The first text when given, then tag + two blanks + description (cut to 35
// characters) of every active archiver of KZARCH.DAT, the tag taken from the
// signature when the record has none. Answers the position among the archivers
// (from 0) of the one whose tag is tag; 0 when none is.
int FillArchiverList(const std::string& systemDir, const std::string& firstText, const std::string& tag,
                     TSetupList& list);
// "[" + number + "] " + description of every active event of KZEVTS.DAT.
void FillEventList(const std::string& systemDir, TSetupList& list);
// The network name of every record of a network file (KZMNET.DAT or KZFNET.DAT),
// until its end or a read error.
void FillNetworkList(const std::string& networkFile, TSetupList& list);
// The label of every record of KZDSECV.DAT.
void FillSecValueList(const std::string& systemDir, TSetupList& list);

// ---- file echo and file network pickers ---------------------------------------------------

struct TEchoTreeNetwork {
  std::string Network;
  std::vector<std::string> Tags;
};
struct TEchoTree {
  std::vector<TEchoTreeNetwork> Networks;  // in the database's network + tag order
  int SelectedNetwork = -1, SelectedTag = -1;  // the entry of the tag given
};
// The file echoes of the system directory's file echo database by network and
// tag: passthru echoes only when asked for, only the given network unless it is
// empty or "*". False when the database cannot be opened.
bool FileEchoTree(const std::string& systemDir, bool includePassthru, const std::string& network,
                  const std::string& tag, TEchoTree& tree);
// The network names of KZFNET.DAT in file order; false when it cannot be opened.
bool FileNetworkEntries(const std::string& systemDir, std::vector<std::string>& names);
