// The host's site description behind the host interface: node
// configurations, modem profiles, languages, doors, security and access
// profiles and security objects, as the seed file gives them. Records are
// kept whole in the host database, in their wire form.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hostclient/qorecords.h"

namespace qojson {
struct Value;
}

namespace qohost {

class SiteBase {
 public:
  ~SiteBase();
  // Opens DIR/host.db (HostDb opened it first). False with a message.
  bool Open(const std::string& dataDir, std::string& error);
  // Loads "nodes" (their configuration members), "modem_profiles",
  // "languages", "doors", "profiles" (the security profiles, in order),
  // "access_profiles" and "security_objects". False with a message; nothing
  // is kept then.
  bool Seed(const qojson::Value& seed, std::string& error);
  // Checks the site members of a seed without storing anything (a scratch
  // database in memory), so a bad seed is refused before any part is kept.
  static bool CheckSeed(const qojson::Value& seed, std::string& error);

  std::optional<TNodeConfig> NodeConfig(int32_t node);
  std::optional<TModemProfile> ModemProfile(const std::string& name);  // without regard to case
  int32_t LanguageCount();
  std::optional<TLanguageInfo> Language(int32_t index);
  int32_t DoorCount();
  std::optional<TDoorInfo> Door(int32_t index);

  int32_t SecurityProfileCount();
  std::optional<TSecurityProfile> SecurityProfile(int32_t index);
  std::optional<TSecurityProfile> SecurityProfileByName(const std::string& name);
  int32_t AccessProfileCount();
  std::optional<std::string> AccessProfileName(int32_t index);

  // Security objects, in name order (case-insensitive, then id): the
  // position is the object's place in that order.
  std::optional<TSecurityObject> ObjectById(int32_t id);
  // kind 0: any kind.
  std::optional<std::pair<TSecurityObject, int32_t>> ObjectByName(int32_t kind, const std::string& name);
  std::optional<std::pair<TSecurityObject, int32_t>> ObjectAt(int32_t position);
  std::optional<int32_t> StringObjectId(int32_t kind, const std::string& name);

 private:
  sqlite3* db_ = nullptr;
  std::mutex mu_;
};

}  // namespace qohost
