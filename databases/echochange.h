// echochange: changes of mail and file echoes whose links follow them (a new
// tag, network or security from the echo manager's edit or its global
// change), and of nodes whose links follow them (a new address or security
// from the node manager), made so that a program killed in the middle loses
// no link.
//
// Before anything changes the whole change is written down: the marker
// KZMECHG.TMP (mail) or KZFECHG.TMP (file) in the system directory holds
// every echo as it was and as it is to become, and the operator's answer to
// the security question. Then each echo record is changed and its links are
// moved (RelinkChangedEcho, which writes the kept links under the new tag
// before it deletes the old ones), and the marker goes last. A node change
// is the same with KZNODCHG.TMP, the node book record and RelinkChangedNode. The writer holds
// the marker locked while it works; a marker nobody holds is the change of a
// program that died, which FinishEchoChanges completes: the next start of the
// configuration program, the data processor before its runs, and kzrepair
// (whose link rebuild keeps the links of the echoes and nodes named in a
// marker, and which finishes the change once its databases are whole again).
//
// A completed step is found as done and passed over, so a finish that is
// itself killed is finished by the next one.
#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/changemarker.h"
#include "databases/elinkdb.h"
#include "databases/nbdb.h"
#include "databases/seclib.h"

// The links of an echo whose tag, network or security changed: the nodes
// linked to oldTag keep the echo, under newTag in newNet; when the security
// changed, answerYes raises each one's areafix (kind 1) or filefix (kind 2)
// security to the new one, otherwise the nodes below it lose the echo (a
// node book that did not open, book null, keeps every node). Idempotent: run
// again after a kill it ends as one whole run. False when a kept link could
// not be written (no link is deleted then).
bool RelinkChangedEcho(TEchoLinkBase& links, TNBBase* book, uint8_t kind, std::string_view oldTag,
                       const TSecurityRec& oldSec, std::string_view newTag, std::string_view newNet,
                       const TSecurityRec& newSec, bool answerYes);

// The marker kind of a node change (kinds 1 and 2 are mail and file echoes).
constexpr uint8_t kNodeChangeKind = 3;

// The links of kind (1 mail: KZMLINK.DAT and areafix security, 2 file:
// KZFLINK.DAT and filefix security) of a node whose address or security
// changed from oldRec to newRec: the echoes the new security still reaches
// are linked to the new address first (links there are left), and only then
// go the links that must: every link of the old address when the address
// changed, else those of the echoes no longer reached. Nothing happens when
// neither changed, and a link database that is not there is not made (the
// node has no link of that kind). Idempotent: run again after a kill it ends
// as one whole run. False with errors saying what was left; step is called
// before each record the link database writes (tests).
bool RelinkChangedNode(const std::string& systemDir, uint8_t kind, const TNodeBookRec& oldRec,
                       const TNodeBookRec& newRec, std::vector<std::string>& errors,
                       const std::function<void()>& step = nullptr);

// One echo (or node) of a change: its reference when the change was planned
// and its whole record before and after.
struct TEchoChangeItem {
  int32_t Ref = 0;
  std::string Old, New;
};

// An echo of a change from its record before and after.
template <typename Rec>
TEchoChangeItem EchoChangeItem(int32_t ref, const Rec& oldRec, const Rec& newRec) {
  TEchoChangeItem item;
  item.Ref = ref;
  item.Old.assign(reinterpret_cast<const char*>(&oldRec), sizeof oldRec);
  item.New.assign(reinterpret_cast<const char*>(&newRec), sizeof newRec);
  return item;
}

// The marker file of a kind (1, 2 or kNodeChangeKind) in the system directory.
std::string EchoChangeMarkerPath(const std::string& systemDir, uint8_t kind);

// The marker of a change under way, held by the program that makes it.
class TEchoChangeMarker {
 public:
  TEchoChangeMarker(std::string systemDir, uint8_t kind);
  TEchoChangeMarker(const TEchoChangeMarker&) = delete;
  TEchoChangeMarker& operator=(const TEchoChangeMarker&) = delete;

  // Writes the plan whole under a work name, locked from its making, and
  // names it the marker unless a marker is there: of two programs beginning
  // at once one proceeds. False with Why, which says what the operator does
  // (another change is under way, or one did not finish), and nothing may
  // change then.
  bool Begin(const std::vector<TEchoChangeItem>& items, bool answerYes, std::string& Why);
  // The change ran to its end: the marker goes. Left in place by a run that
  // failed or was killed, for FinishEchoChanges.
  void Done();

  // Called before each step of Begin that writes (tests kill it there).
  std::function<void()> Step;

 private:
  uint8_t kind_;
  changemark::TChangeMarker marker_;
};

struct TEchoChangeFinish {
  int Markers = 0;        // markers found
  int Finished = 0;       // of them completed (and removed)
  int SetAside = 0;       // of them unreadable and set aside (SetAsideUnreadable)
  bool Busy = false;      // one is held by a running program: left to it
  std::vector<std::string> Lines;  // what was done, and why something was left
};

// Completes the changes that programs which died left in systemDir (mail and
// file echoes, nodes). A marker whose databases do not open (a database left in use by the
// kill needs kzrepair first) stays for a later finish. A marker that cannot be
// read (damaged, cut short, a symbolic link or no file) holds no change to
// finish and blocks every later change of its kind: its lines say what to do,
// and with SetAsideUnreadable (a repair that rebuilt every database) it is
// renamed aside (NAME.BAD, NAME.BAD1 ...). Step: called before each step that
// changes something (tests).
TEchoChangeFinish FinishEchoChanges(const std::string& systemDir, const std::function<void()>& step = nullptr,
                                    bool SetAsideUnreadable = false);

// The tags (upper-cased, as they were and as they are to become) of the
// echoes of kind whose change is still pending in systemDir; kzrepair keeps
// their links whatever the echo database says now.
std::set<std::string> PendingEchoChangeTags(const std::string& systemDir, uint8_t kind);

// The addresses (AddrToStr, as they were and as they are to become) of the
// nodes whose change is still pending in systemDir; kzrepair keeps their
// links whatever the node book says now.
std::set<std::string> PendingNodeChangeAddrs(const std::string& systemDir);
