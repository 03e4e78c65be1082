// createnewmail: one message posted several times. The compose dialog's tagged
// conferences and the copy lines at the top of a message ("cc:", "bc:", "ml:")
// become records of the multi-post work file "$MPOST.DAT" (in the program's
// private temporary directory); posting then stores the message once per record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/ftnaddr.h"
#include "common/strlib.h"
#include "hostclient/qorecords.h"
#include "tools/addnewmsg.h"

#pragma pack(push, 1)
// One post, 784 bytes; the file is a flat run of them, no header. Every byte not
// named is zero.
struct TMultiPostRec {
  int32_t Conference;
  ShortStr<255> ToName;      // empty: keep the message's To
  TFtnAddr DestAddr;         // netmail destination
  int32_t Attributes;        // FidoFlags of a netmail copy
  ShortStr<255> ExtraLine1;  // note lines of this copy; empty: none
  ShortStr<255> ExtraLine2;
};
#pragma pack(pop)
static_assert(sizeof(TFtnAddr) == 8);
static_assert(sizeof(TMultiPostRec) == 784);
static_assert(offsetof(TMultiPostRec, Conference) == 0);
static_assert(offsetof(TMultiPostRec, ToName) == 4);
static_assert(offsetof(TMultiPostRec, DestAddr) == 260);
static_assert(offsetof(TMultiPostRec, Attributes) == 268);
static_assert(offsetof(TMultiPostRec, ExtraLine1) == 272);
static_assert(offsetof(TMultiPostRec, ExtraLine2) == 528);

constexpr const char* kMultiPostName = "$MPOST.DAT";

// The multi-post file of a directory.
class TMultiPostFile {
 public:
  explicit TMultiPostFile(const std::string& dir);
  const std::string& Path() const { return path_; }
  bool Exists() const;
  // Empties (creates) the file: 0 or the system error.
  int Rewrite();
  // Appends a record (creating the file): 0 or the system error.
  int Append(const TMultiPostRec& rec);
  // The whole records in order; Error gets the system error of a failed read
  // (a missing file is 0 records, error 2) or 5 for a short tail.
  std::vector<TMultiPostRec> ReadAll(int& error) const;
  void Remove() const;

 private:
  std::string path_;
};

// What the copy lines are read against: the message as the editor collected it.
struct TCopyLineMessage {
  int32_t Conference = 0;
  bool Netmail = false;
  std::string ToName;
  TFtnAddr Dest{};
  int32_t Attribute = 0;
};

// A sysop name looked up in the compiled nodelist: false when not listed.
using TSysopLookup = std::function<bool(const std::string& name, TFtnAddr& addr)>;

// Turns the copy lines at the top of Text into multi-post records: "cc:" lines
// are rewritten to "*cc: name@address" (netmail) or "*cc: name", "bc:" and "ml:"
// lines are removed, blind copies carry the two note lines, and a message with
// only carbon copies starts with "*Original Copy To: ...". A netmail target with
// "@", or with ":" and no name, is an address read strictly: one it refuses makes
// no copy, and ShowError names the line and why. When the file can be neither
// opened nor created the error is shown once and the lines from there on stay as
// they are. True when any copy line was found.
bool ProcessCopyLines(std::vector<std::string>& text, const TCopyLineMessage& msg, TMultiPostFile& file,
                      const TSysopLookup& lookup, const std::function<void(const std::string&)>& showError);

// The compose dialog's choice: one record per tagged conference (list order),
// the target conference described into Conf (the first tagged, else Selected).
// Fewer than two tags leave no file. False when the file could not be created
// (nothing shown; the message is posted once) or the target is not described
// (host error "CreateNewMail").
bool WriteMultiPostFile(TMultiPostFile& file, const std::vector<int32_t>& tagged, int32_t selected,
                        const std::function<bool(int32_t, TConfDesc&)>& describe, TConfDesc& conf,
                        const std::function<void(const std::string&, uint32_t)>& hostError);

// Posts Rec once per record of the file (or once, into Conf, without the file)
// and removes the file. Store(conference number, its description, message,
// note 1, note 2) stores one; the result is that of the last store. Records of
// conferences the host does not describe are passed over.
using TStoreOne = std::function<bool(int32_t conference, const TConfDesc&, TNewMsgRec&, const std::string& note1,
                                     const std::string& note2)>;
bool PostMultiPost(TMultiPostFile& file, TNewMsgRec& rec, int32_t conference, const TConfDesc& conf,
                   const std::function<bool(int32_t, TConfDesc&)>& describe, const TStoreOne& store,
                   const std::function<void(const std::string&)>& showError);
