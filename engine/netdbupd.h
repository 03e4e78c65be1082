// netdbupd: the network update. Each FTN network's uplink publishes its echoes
// as raw lists in the NANO directory, the NA file (the echoes it carries) and
// the NO file (further echoes with their descriptions). TNetworkUpdate brings
// the network's master echo list (KZMNETDB / KZFNETDB) in step with them: new
// echoes are added, vanished ones deleted or moved to the network's orphan
// network (with the system's own echoes and links when the network asks for
// it), descriptions refreshed. Every change is logged and listed in three
// listings beside the NA file (<NA name>.ADD, .REM, .ORP), which are posted
// into the network's report conference on the host.
//
// Both lists are read whenever either changed, so an echo is never judged
// vanished because its list was not read. A list file that exists but cannot
// be read, or gives no echo line, stops that network: nothing changes and its
// stamps stay, so the next run tries again. When one of the two configured
// lists is missing the update is partial: the master echoes that came from the
// missing list stay, and the system's own echoes and links are left alone.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/basclass.h"
#include "common/cfglib.h"
#include "common/kzfuncs.h"
#include "common/llistlib.h"
#include "databases/masterdb.h"
#include "databases/postlib.h"

class TNetworkUpdate;

// The poster of the update reports: its lines go to the update's log.
class TQoPostMessage : public TPostMessage {
 public:
  explicit TQoPostMessage(TNetworkUpdate& owner) : owner_(owner) {}
  void WriteLog(const std::string& text) override;

 private:
  TNetworkUpdate& owner_;
};

class TNetworkUpdate : public TBasicProcessClass {
 public:
  // Kinds of echo network.
  static constexpr uint8_t kMail = 1;
  static constexpr uint8_t kFile = 2;
  // Who the posted reports come from and go to.
  static constexpr const char* kReportFrom = "Vantorim Ravelo Echo Manager";
  static constexpr const char* kReportTo = "All";

  // cfg gives the NANO directory (its %nano% path); the databases and network
  // files are those of sysPath (the system directory, with its separator).
  explicit TNetworkUpdate(const TKZConfig& cfg, std::string sysPath = SystemDir());
  ~TNetworkUpdate() override;

  // Updates every network of the kind's network file (KZMNET.DAT or KZFNET.DAT)
  // named netName ("*": all; compared with netName upper-cased) whose automatic
  // update is on, or all of them with force; writes each updated network's
  // record back (its new stamps) and posts its listings. True when at least one
  // network was updated. A master list or network file that cannot be opened,
  // a named network that is not defined and one that names neither an NA nor
  // an NO file are each said in a line and leave NothingToUpdate set.
  bool UpdateAll(uint8_t kind, std::string_view netName, bool force);
  // The last UpdateAll could not do its job (see there).
  bool NothingToUpdate = false;

  // Updates the master list from the lists of the network in Network. True when
  // the comparison ran to its end; Network then holds the new stamps.
  bool UpdateNetwork(uint8_t kind, bool force);

  // Appends one raw list's echoes to list: key the tag, data the flags word, a
  // blank and the description, tag value `tag`. True when a line was taken;
  // false when the file gives none or cannot be read (ok tells which).
  bool ReadEchoList(uint8_t kind, TStrList*& list, int32_t tag, const std::string& fileName);
  bool ReadEchoList(uint8_t kind, TStrList*& list, int32_t tag, const std::string& fileName, bool& ok);

  // Append one line to the .REM, .ADD or .ORP listing of the network; the first
  // line of a run writes the listing afresh with its header.
  void WriteDeletedEchos(uint8_t kind, const std::string& line);
  void WriteNewEchos(uint8_t kind, const std::string& line);
  void WriteOrphanEchos(uint8_t kind, const std::string& line);
  void WriteReportHeader(uint8_t kind, const std::string& fileName, const std::string& title);
  // Posts one listing when it was written, the network posts its reports and
  // names a report conference.
  void PostUpdateReport(const std::string& fileName, const std::string& subject);

  // The network being updated.
  TNetworkRec Network{};
  // Blank-separated tags: when set, "AREA" lines of a file echo list are taken
  // only when their description starts with one of them.
  std::string FdnTagFilter;

  // Listing state of the current network: header written, file name.
  bool DeletedHeaderDone = false, NewHeaderDone = false, OrphanHeaderDone = false;
  std::string DeletedListing, NewListing, OrphanListing;

  // "Mail" or "File".
  static std::string KindWord(uint8_t kind);
  // The listing line of an echo: tag padded to 20, a blank, the description.
  static std::string ListingLine(std::string_view tag, std::string_view description);
  // A file's stamp as the network record keeps it: the packed date-time with
  // its two halves exchanged.
  static uint32_t StampOf(uint32_t packedDosTime);

 private:
  struct ListFile;
  struct Counters;
  template <typename EchoDb, typename EchoRec>
  bool CompareMaster(uint8_t kind, TStrList* list, const ListFile& na, const ListFile& no, Counters& count);
  bool AddNewEchos(uint8_t kind, TStrList* list, Counters& count);
  void ClearListingState();
  void WriteListing(uint8_t kind, const char* ext, const char* title, bool& headerDone, std::string& name,
                    const std::string& line);
  std::string ListingName(const char* ext) const;
  std::string NanoDir() const;

  TKZConfig cfg_;
  std::string sysPath_;
  TMasterEchoBase* master_ = nullptr;
};

// Record index (from 0) of a network file, opened read-only and shared; true when read.
bool ReadNetworkRec(const std::string& fileName, int32_t index, TNetworkRec& rec);

// Runs one update with its lines going to log (a program's log writer): creates
// the update, calls UpdateAll and frees it. True when a network was updated;
// *nothingToUpdate (when given) as UpdateAll leaves NothingToUpdate.
bool RunNetworkUpdate(const TKZConfig& cfg, uint8_t kind, std::string_view netName, bool force,
                      const std::function<void(const std::string&)>& log, bool* nothingToUpdate = nullptr);
