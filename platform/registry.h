// The registry: HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER kept as two text files in
// the ".reg" export format ("REGEDIT4") in the registry directory ($KZ_REGISTRY_DIR,
// default ~/.config/kz/registry/; directory mode 0700, files 0600, since the hives
// hold passwords).
//
// Every change reads the current file, changes it in memory and replaces the file
// whole (work file, fsync, rename) while holding an exclusive lock on "<hive>.lock",
// so processes and threads never lose each other's changes. Readers need no lock:
// a rename replaces the file atomically, and each read takes whichever whole version
// is there. A parsed hive is cached per process and read again when the file changes.
//
// Key and value names are compared without regard to ASCII case; a key keeps the
// spelling it was created with. Values: REG_SZ, REG_DWORD, REG_BINARY (other types met
// in a file are kept as raw bytes). A file that cannot be parsed makes every call on
// its hive fail with ERROR_BADDB and RegProblemText() says where; it is never
// overwritten.
//
// The functions return a Windows error code (ERROR_SUCCESS on success) as the Win32
// registry calls do, and leave the thread's last-error value alone.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

struct RegKeyHandle;
using HKEY = RegKeyHandle*;

// The two predefined roots; every other HKEY comes from RegOpenKey/RegCreateKey.
inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u));
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u));

enum RegType : uint32_t {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_MULTI_SZ = 7,
  REG_QWORD = 11,
};

// The registry directory with a trailing "/" ($KZ_REGISTRY_DIR or ~/.config/kz/registry/).
std::string RegistryDir();
// Full path of a root's file ("<dir>/HKEY_LOCAL_MACHINE.reg"); empty for another handle.
std::string RegHiveFile(HKEY root);

// Opens an existing key below `parent` (a root or an open key). `subKey` is a path
// with "\" between the names; empty opens `parent` again. 2 when it does not exist.
uint32_t RegOpenKey(HKEY parent, const std::string& subKey, HKEY* result);
// Opens the key, creating it and every missing key on its path. `created` (optional)
// tells whether the last key was new.
uint32_t RegCreateKey(HKEY parent, const std::string& subKey, HKEY* result, bool* created = nullptr);
uint32_t RegCloseKey(HKEY key);

// Deletes a key that has no sub-keys (5 when it has some, as on Windows NT).
uint32_t RegDeleteKey(HKEY parent, const std::string& subKey);
// Deletes a key with all its sub-keys and values.
uint32_t RegDeleteTree(HKEY parent, const std::string& subKey);

// Win32 form: `data` may be null to ask for the size. REG_SZ data comes back with
// its terminating 0 counted in `*size`. ERROR_MORE_DATA (with the needed size in
// `*size`) when the buffer is too small.
uint32_t RegQueryValueEx(HKEY key, const std::string& name, uint32_t* type, uint8_t* data,
                         uint32_t* size);
// Win32 form: REG_SZ data ends at its first 0 byte; REG_DWORD takes exactly 4 bytes.
uint32_t RegSetValueEx(HKEY key, const std::string& name, uint32_t type, const uint8_t* data,
                       uint32_t size);
uint32_t RegDeleteValue(HKEY key, const std::string& name);

// Value of any type as bytes (REG_SZ without its terminating 0).
uint32_t RegGetValue(HKEY key, const std::string& name, uint32_t* type, std::string* data);
// Typed reads: ERROR_INVALID_DATA (13) when the value has another type.
uint32_t RegGetString(HKEY key, const std::string& name, std::string* text);
uint32_t RegGetDword(HKEY key, const std::string& name, uint32_t* value);
uint32_t RegGetBinary(HKEY key, const std::string& name, std::string* bytes);
uint32_t RegSetString(HKEY key, const std::string& name, const std::string& text);
uint32_t RegSetDword(HKEY key, const std::string& name, uint32_t value);
uint32_t RegSetBinary(HKEY key, const std::string& name, const std::string& bytes);

// Enumeration by index as on Windows: ERROR_NO_MORE_ITEMS past the end. Sub-keys come
// in name order (ignoring case), values in the order they were first written.
uint32_t RegEnumKey(HKEY key, uint32_t index, std::string* name);
uint32_t RegEnumValue(HKEY key, uint32_t index, std::string* name, uint32_t* type = nullptr);
// All at once (one consistent version of the file).
uint32_t RegSubKeyNames(HKEY key, std::vector<std::string>* names);
uint32_t RegValueNames(HKEY key, std::vector<std::string>* names);

// What went wrong in the thread's last failed registry call, in words ("HKEY_CURRENT_USER.reg
// line 7: a value outside any key"); empty after a call that succeeded.
std::string RegProblemText();

// Many values written together: each hive the batch touches is locked, changed in
// memory and stored once (work file, fsync, rename), instead of once per value.
// Nothing reaches the file before Commit; a kill during Commit leaves the hive
// as it was before or with every value of the batch. A batch dropped without
// Commit changes nothing.
class RegBatch {
 public:
  // Queues a value of the key `subKey` below `parent` (a root or an open key);
  // Commit creates the key and its path when missing.
  void SetString(HKEY parent, const std::string& subKey, const std::string& name, const std::string& text);
  void SetDword(HKEY parent, const std::string& subKey, const std::string& name, uint32_t value);
  void SetBinary(HKEY parent, const std::string& subKey, const std::string& name, const std::string& bytes);
  size_t Size() const { return ops_.size(); }
  // Writes every queued value and empties the batch. Every value is tried: one
  // that cannot be set (a bad name, a key that went away) is skipped and the
  // others are stored. ERROR_SUCCESS, or the first failure's code with
  // RegProblemText() naming its key and value.
  uint32_t Commit();

 private:
  struct Op {
    HKEY Parent;
    std::string SubKey, Name;
    uint32_t Type;
    std::string Data;
  };
  std::vector<Op> ops_;
};

// An open key that closes itself.
class RegKey {
 public:
  RegKey() = default;
  ~RegKey() { Close(); }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  RegKey(RegKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  RegKey& operator=(RegKey&& other) noexcept;

  uint32_t Open(HKEY parent, const std::string& subKey);
  uint32_t Create(HKEY parent, const std::string& subKey);
  void Close();
  bool IsOpen() const { return key_ != nullptr; }
  HKEY Handle() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace plat
