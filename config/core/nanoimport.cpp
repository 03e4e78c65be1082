#include "config/core/nanoimport.h"

#include <algorithm>
#include <set>

#include "common/llistlib.h"
#include "common/strlib.h"
#include "config/core/netsetup.h"

namespace config {

bool TGuiNetworkUpdate::CanContinue() {
  if (hooks_.Idle) hooks_.Idle();
  return true;
}

void TGuiNetworkUpdate::WriteLog(const std::string& text) {
  if (hooks_.Log) hooks_.Log(text);
  if (hooks_.Idle) hooks_.Idle();
}

void TGuiNetworkUpdate::WriteError(const std::string& text) {
  SetErrorFlag();
  if (hooks_.Error)
    hooks_.Error(text);
  else if (hooks_.Log)
    hooks_.Log(text);
  if (hooks_.Idle) hooks_.Idle();
}

}  // namespace config

namespace netsetup {

NanoImportModel::NanoImportModel(const TKZConfig& cfg, std::string systemDir, uint8_t kind, const TNetworkRec& net)
    : cfg_(cfg), dir_(std::move(systemDir)), kind_(kind == kFile ? kFile : kMail), net_(net) {}

std::string NanoImportModel::CannotOpen(const TNetworkRec& net) {
  return net.NaFile.empty() && net.NoFile.empty() ? "No NANO files defined" : std::string();
}

std::string NanoImportModel::Caption() const {
  return std::string("Import Master ") + KindFiles(kind_).Word + " Network Echos: " + net_.Name.str();
}

bool NanoImportModel::ShowFdnPanel() const { return kind_ == kFile; }

bool NanoImportModel::Start(const std::string& fdnTag, const config::TGuiNetworkUpdate::THooks& hooks) {
  config::TGuiNetworkUpdate update(cfg_, dir_, hooks);
  update.FdnTagFilter = StrTrimBoth(StrUpCase(fdnTag));
  // Forced: the operator asked for it, whatever the auto update option and
  // the stamps of the raw files say.
  const bool updated = update.UpdateAll(kind_, net_.Name.view(), true);
  if (updated) net_ = update.Network;
  update.Destroy();
  return updated;
}

std::string NanoImportModel::RawFile(bool na) const {
  const auto& name = na ? net_.NaFile : net_.NoFile;
  if (name.empty()) return {};
  return ResolveDirPath(cfg_.NaNoPath.view()) + DefaultExtension(name.view(), na ? "NA" : "NO");
}

std::vector<std::string> NanoImportModel::PickChoices() const {
  // The update's own reader, so that the words offered are those its filter
  // compares; without a filter it takes every line.
  TNetworkUpdate reader(cfg_, dir_);
  TStrList* list = NewStrList();
  for (bool na : {true, false}) {
    const std::string file = RawFile(na);
    if (!file.empty()) reader.ReadEchoList(kind_, list, na ? 1 : 0, file);
  }
  // Each entry's data is the flags word, a blank and the description; the FDN
  // is the description's first word.
  std::set<std::string> words;
  for (const TStrNode* n = list->Head; n; n = n->Next) {
    const std::string data = n->DataStr();
    const size_t blank = data.find(' ');
    std::string word = StrUpCase(StrFirstWord(blank == std::string::npos ? std::string() : data.substr(blank + 1)));
    if (!word.empty() && word.back() == ':') word.pop_back();
    if (!word.empty()) words.insert(word);
  }
  DisposeStrList(list);
  reader.Destroy();
  return {words.begin(), words.end()};
}

std::string NanoImportModel::JoinPicked(const std::vector<std::string>& picked) {
  std::string out;
  for (const std::string& w : picked) out += w + " ";
  return StrTrimBoth(out);
}

}  // namespace netsetup
