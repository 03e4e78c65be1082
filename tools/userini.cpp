/*
 * Loads and stores one conference's section of a user's INI file. Both calls derive the section
 * name from the conference number and check first whether the file exists, which ends a read but
 * makes a write create it. The signature passes through a pair of converters, so its line breaks
 * survive being kept on one INI line.
 */
#include "tools/userini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/inilib.h"

namespace {

std::string SectionOf(int32_t conference) { return "Conference_" + std::to_string(conference); }

bool FileExists(const std::string& name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0;
}

// "\n" (two characters) <-> a line break; any line break the caller holds (CR LF,
// LF, CR) is written as "\n", since an INI value is one line.
std::string SignatureFromIni(const std::string& stored) {
  std::string out;
  for (size_t i = 0; i < stored.size(); ++i) {
    // The length test keeps a backslash at the very end as an ordinary character.
    if (stored[i] == '\\' && i + 1 < stored.size() && stored[i + 1] == 'n') {
      out += "\r\n";
      ++i;
    } else {
      out += stored[i];
    }
  }
  return out;
}

// CR LF counts as one break, not two: "a", CR LF, "b", CR, "c" is stored as a\nb\nc, and
// SignatureFromIni then gives CR LF at both places.
std::string SignatureToIni(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\\n";
    } else if (text[i] == '\n') {
      out += "\\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

int32_t ReadUserConfInfo(const std::string& fileName, int32_t conference, TUserConfInfo& info) {
  if (!FileExists(fileName)) return -1;
  TPrivateIniFile ini(fileName);
  const std::string s = SectionOf(conference);
  info.ReplyName = ini.ReadString(s, "ReplyName", "");
  info.ViewKludges = ini.ReadBool(s, "ViewKludges", false);
  info.UseBrowser = ini.ReadBool(s, "UseBrowser", false);
  info.TagLine = ini.ReadString(s, "TagLine", "");
  info.Signature = SignatureFromIni(ini.ReadString(s, "Signature", ""));
  return 0;
}

int32_t WriteUserConfInfo(const std::string& fileName, int32_t conference, const TUserConfInfo& info) {
  if (!FileExists(fileName)) {
    // O_EXCL never touches a file that appeared since the check: EEXIST means someone else has
    // just created it, and writing goes on with that file.
    int fd = open(fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) throw EIniFileException(fileName, std::string("create: ") + strerror(errno));
    if (fd >= 0) close(fd);
  }
  TPrivateIniFile ini(fileName);
  const std::string s = SectionOf(conference);
  ini.BeginUpdate();
  ini.WriteString(s, "ReplyName", info.ReplyName);
  ini.WriteBool(s, "ViewKludges", info.ViewKludges);
  ini.WriteBool(s, "UseBrowser", info.UseBrowser);
  ini.WriteString(s, "TagLine", info.TagLine);
  ini.WriteString(s, "Signature", SignatureToIni(info.Signature));
  ini.EndUpdate();
  ini.Flush();
  return 0;
}
