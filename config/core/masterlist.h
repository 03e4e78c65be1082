// masterlist: the master echo list window of one network (KZMNETDB.DAT or
// KZFNETDB.DAT), without Qt: the rows the browser shows, and New, Edit and
// Delete of a master echo.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "databases/masterdb.h"

namespace netsetup {

class MasterListModel {
 public:
  // masterFile: the kind's master echo list, full name; netName: the network shown.
  MasterListModel(std::string masterFile, std::string netName);
  ~MasterListModel();

  // Opens the list; false with "Error With Master Database <n> <file>" in Error().
  bool Open();
  const std::string& Error() const { return error_; }
  // The open list (the browser walks its network-and-tag index), null before Open.
  TMasterEchoBase* Db() const { return db_.get(); }
  const std::string& NetName() const { return net_; }
  // The keys of the network-and-tag index that belong to this network begin with it.
  std::string KeyRange() const;

  // "Echo Tag" padded to 25, " Description", all padded to 128.
  static std::string Header();
  // The tag padded to 25, a blank and the description, padded to 128; the
  // engine's error text when the record cannot be read.
  std::string Row(int32_t ref) const;

  // The record under the browser's cursor; false with why set when unreadable.
  bool Get(int32_t ref, TMasterEchoRec& rec, std::string& why) const;
  // "New": a zeroed record of this network.
  TMasterEchoRec BeginNew() const;
  // The editor's OK check: "No Echo Tag defined" or empty.
  static std::string CheckTag(const TMasterEchoRec& rec);
  // Each gives empty when done, else what to show.
  std::string Add(TMasterEchoRec& rec);
  std::string Change(int32_t ref, TMasterEchoRec& rec);
  // "Delete this Master Echo: TAG ?"
  static std::string DeleteQuestion(const TMasterEchoRec& rec);
  std::string Delete(int32_t ref);

 private:
  std::string file_, net_, error_;
  std::unique_ptr<TMasterEchoBase> db_;
};

}  // namespace netsetup
