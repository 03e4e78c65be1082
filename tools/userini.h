// UserIni: a user's per-conference settings, kept in that user's user.ini as
// section "Conference_" + number. A multi-line signature is stored on one line
// with the two characters "\n" for each line break.
#pragma once
#include <cstdint>
#include <string>

struct TUserConfInfo {
  std::string ReplyName;
  std::string ConfName;  // the conference's name; not stored
  std::string Unused;
  bool ViewKludges = false;
  bool UseBrowser = false;
  std::string Signature;  // lines joined by CR LF
  std::string TagLine;
  std::string Moderator;  // not stored
};

// -1 when the file does not exist (the record is left alone); otherwise 0 with
// ReplyName, ViewKludges, UseBrowser, TagLine and Signature read (missing values:
// empty or false).
int32_t ReadUserConfInfo(const std::string& fileName, int32_t conference, TUserConfInfo& info);
// Writes ReplyName, ViewKludges and UseBrowser ("0"/"1"), TagLine and Signature
// into the conference's section; 0. A missing file is created (empty) first, so a
// new user's first settings are kept. A write that fails raises EIniFileException.
int32_t WriteUserConfInfo(const std::string& fileName, int32_t conference, const TUserConfInfo& info);
