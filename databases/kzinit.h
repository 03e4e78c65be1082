// kzinit: the defaults of a new system: the main configuration record, its
// directory fields, the default nodelist definitions (KZNLDEF.DAT), the
// default event schedule (KZEVTS.DAT), a starting archiver table
// (KZARCH.DAT) with the zip/unzip record and the file announcement templates.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/archlib.h"
#include "common/cfglib.h"
#include "common/kzfuncs.h"
#include "ftn/eventlib.h"

struct TMakebrak;

constexpr const char* kNlDefFileName = "KZNLDEF.DAT";

// Root as the defaults use it: at most 79 characters, the current directory
// when empty, with a closing "/". Empty (and *why set) when the current
// directory cannot be had.
std::string DefaultRoot(std::string_view rootDir, std::string* why = nullptr);

// The whole record from its default column: format mark 512, revision 3, the
// host main directory (the host location the program knows, [QO5PATH]), the
// fixed values, main address 99:1/999, second address 99:1/1, the host's
// sysop, system name, location and phone when Host is given (else empty), the
// own area code from that phone, and every directory under the root. False,
// with the reason, when a path does not fit its field.
bool SetConfigDefaults(std::string_view rootDir, TKZConfig& cfg, const TMakebrak* host,
                       std::string* why = nullptr);

// The directory fields: Root + the directory name of each (INBOUND/, ...); the
// auto-add directory := FilesPath. Creates nothing. False, with the reason,
// when a path does not fit its 50-character field (the field keeps its value).
bool FillDefaultPaths(std::string_view root, TKZConfig& cfg, std::string* why = nullptr);

// The host-derived texts of the record (sysop 1906, system 1942 and 2070,
// location 1993, phone 2044) and the own area code (1740) from the phone.
void ApplyHostConfig(const TMakebrak& host, TKZConfig& cfg);
// Phone cut to 10 characters, a leading "1-" removed, then its first three.
std::string AreaCodeOfPhone(std::string_view phone);

// The two default definitions (FIDONET with NODELIST/NODEDIFF, KZNET with
// XNETLIST), both in the configured nodelist directory.
void DefaultNlDefs(const TKZConfig& cfg, TNlDefRec defs[2]);
// Writes KZNLDEF.DAT in the system directory only when it does not exist.
// True when the file exists afterwards (made now or before); false, with the
// reason, when it could not be made.
bool CreateDefaultNlDefs(const TKZConfig& cfg, std::string* why = nullptr);
bool CreateDefaultNlDefs(const std::string& fileName, const TKZConfig& cfg, std::string* why = nullptr);

// The 101 default events (numbers 0..100 from InitEventRec); record 0 is the
// active "Default Event" over the whole day (0..86399), word 170 -1, int32 172
// 1200, line 0.
void DefaultEvents(const TKZConfig& cfg, TEventRec recs[101]);
// Writes KZEVTS.DAT in the system directory when it is missing or empty. A file
// that exists but cannot be opened or sized is reported (false, *why) and left
// alone; a non-empty one is kept.
bool CreateDefaultEvents(const TKZConfig& cfg, std::string* why = nullptr);
bool CreateDefaultEvents(const std::string& fileName, const TKZConfig& cfg, std::string* why = nullptr);

// KZ.INI on the host (QO:\KZDATA\KZ.INI): the six lines, CR LF ended, and
// nothing after them.
constexpr const char* kHostIniDir = "QO:\\KZDATA";
constexpr const char* kHostIniPath = "QO:\\KZDATA\\KZ.INI";
// "[Global]", SYSPATH=, NODELIST=, ADDRESS=, NETFLAGS=, SEMAPATH= (without CR LF).
std::vector<std::string> HostIniLines(const TKZConfig& cfg);
// Needs a logged-in host context. False (with the reason) when the file cannot
// be opened, a line cannot be written or an older file's tail cannot be cut.
bool WriteHostIni(const TKZConfig& cfg, std::string* why = nullptr);

// The file announcement templates that an announcement rule naming none uses
// (TANN.TPL header, ANN.TPL per file, FANN.TPL footer): name and text.
std::vector<std::pair<std::string, std::string>> DefaultAnnounceTemplates();
// Writes each of them into sysDir unless a file of that name exists.
bool CreateDefaultTemplates(const std::string& sysDir, std::string* why = nullptr);

// The starting archiver: ZIP by signature "0,504B0304" with "zip -q -j %f %s"
// and "unzip -o -j %f" (members land as bare names in the run directory).
void DefaultZipArchiver(TArchiverRec& rec);
// Writes KZARCH.DAT with that record only when the file does not exist.
bool CreateDefaultArchivers(const std::string& fileName, std::string* why = nullptr);
