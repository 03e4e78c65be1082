// inilib: private profile (INI) files: TPrivateIniFile over one named file and
// the one-shot routines over it.
//
// Format: "[Section]" lines and "Key=Value" lines; sections and keys compare
// without regard to ASCII case; blanks around names and values are not part of
// them; a value enclosed in a pair of double or single quotes is read without
// them; lines starting with ";" are comments. The reader takes CR LF and LF line
// ends; the writer keeps the file's own line ends (LF for a new file) and every
// line it does not change.
//
// Every write rewrites the file through a work file in the same directory that
// is renamed over it, under a lock on that directory, so readers always see a
// whole file and two writers never lose each other's keys. The file's mode is
// kept (new files 0644 less the umask).
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Raised when a write fails; the message names the file ("Unable to write to X"),
// Reason says why.
class EIniFileException : public std::runtime_error {
 public:
  EIniFileException(const std::string& fileName, std::string reason)
      : std::runtime_error("Unable to write to " + fileName), Reason(std::move(reason)) {}
  std::string Reason;
};

class TPrivateIniFile {
 public:
  // A FileName without a directory part is taken from the default directory "./".
  explicit TPrivateIniFile(const std::string& FileName);
  // Writes what a batch left pending (see BeginUpdate); errors there are dropped
  // silently only because a destructor cannot raise: call Flush to see them.
  ~TPrivateIniFile();
  TPrivateIniFile(const TPrivateIniFile&) = delete;
  TPrivateIniFile& operator=(const TPrivateIniFile&) = delete;

  // Value of Key in Section (at most 1,023 characters); Default when the key is
  // missing or its value empty.
  std::string ReadString(const std::string& Section, const std::string& Key, const std::string& Default);
  // Writes Key=Value into Section, creating both as needed. Raises
  // EIniFileException when the file cannot be written, and for names or values
  // the format cannot hold (a line break, a "]" in a section name, a "=" in a
  // key, empty names), which would otherwise change other entries.
  void WriteString(const std::string& Section, const std::string& Key, const std::string& Value);
  // Empty: Default; "0", "no", "false", "off" (any case): false; else true.
  bool ReadBool(const std::string& Section, const std::string& Key, bool Default);
  // "1" or "0".
  void WriteBool(const std::string& Section, const std::string& Key, bool Value);
  // Every key name of Section in file order (Strings cleared first).
  void ReadSection(const std::string& Section, std::vector<std::string>& Strings);
  // "Key=Value" for every key of Section whose value is not empty.
  void ReadSectionValues(const std::string& Section, std::vector<std::string>& Strings);
  // Every section name in file order.
  void ReadSections(std::vector<std::string>& Strings);
  // Removes Section with all its keys (nothing when it is missing). Raises
  // EIniFileException when the file cannot be written.
  void EraseSection(const std::string& Section);
  // Writes pending changes of a batch; raises EIniFileException on failure.
  void Flush();

  // Batches writes: until EndUpdate (or Flush) the changes stay in memory and
  // the file is rewritten once.
  void BeginUpdate();
  void EndUpdate();

  std::string FileName;
  std::string Version;    // [IniInfo] Version
  std::string CopyRight;  // [IniInfo] CopyRight
  std::string About;      // [IniInfo] About

 private:
  struct Change {
    std::string section, key, value;
    bool erase = false;  // the whole section goes
  };
  // (Re)reads the file when it changed since the last read (always when FORCE),
  // then applies the changes not yet written.
  void Load(bool force = false);
  // Writes the file with the pending changes through a work file; raises on failure.
  void Save();
  void Put(const Change& c);
  // The section's header line and the end of its lines; header = npos when missing.
  void FindSection(std::string_view section, size_t& header, size_t& end) const;

  std::vector<std::string> lines_;  // as in the file, without line ends
  std::vector<Change> pending_;
  std::string eol_ = "\n";
  bool loaded_ = false;
  uint64_t dev_ = 0, ino_ = 0;
  int64_t mtimeNs_ = -1, size_ = -1;
  int batch_ = 0;
};

// Value := Default; then, when FileName, Section and Key are all non-empty,
// Value := ReadString(Section, Key, Default).
void IniReadString(const std::string& FileName, const std::string& Section, const std::string& Key,
                   std::string& Value, const std::string& Default);
// False at once when FileName or Section is empty; else ReadSectionValues into
// List and true when List is not empty.
bool IniReadSectionList(const std::string& FileName, const std::string& Section, std::vector<std::string>& List);
// False at once when FileName or Section is empty; else writes every line of
// List ("key=value"; a line without "=" is a key with an empty value) into
// Section, flushes, and answers true. Raises EIniFileException when writing fails.
bool IniWriteSectionList(const std::string& FileName, const std::string& Section,
                         const std::vector<std::string>& List);

// As IniWriteSectionList, but the section holds exactly List afterwards: keys
// of the section that List does not name are removed. One rewrite of the file.
bool IniReplaceSectionList(const std::string& FileName, const std::string& Section,
                           const std::vector<std::string>& List);

std::string IniLineKey(std::string_view Line);
std::string IniLineValue(std::string_view Line);
bool IniLineIsTrue(std::string_view Line);
