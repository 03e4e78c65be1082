// kzcfg: looks at and changes main configuration records (KZCFG.<ext>) and the
// settings of the mailer's lines, field by field, so an installation is set up
// without a byte editor.
//   kzcfg dump [/EXPAND] FILE        every field of the record, one per line, or a
//                                    data file of the system directory record by record
//   kzcfg defaults ROOT FILE         writes a record holding the default settings
//   kzcfg get FILE FIELD...          values of fields
//   kzcfg set FILE FIELD=VALUE...    checks every value, then writes them at once
//   kzcfg line N [FIELD[=VALUE]...]  a line's settings in the registry
//   kzcfg host-secret FILE           the host's system secret for this user
//   kzcfg import-cost FILE           the cost records an import of FILE's COST section
//   kzcfg import-dial FILE           (DIAL section) would make in the configuration
//                                    program; nothing is written
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "common/cfgedit.h"
#include "common/cfglib.h"
#include "config/core/costdial.h"
#include "console/kzcfg/recdump.h"
#include "mailer/linesettings.h"
#include "platform/registry.h"

namespace {

// The caller picks the stream: help that was asked for goes to stdout with exit code 0, while
// missing or wrong arguments send the same text to stderr with exit code 2. The data file names
// are written out by hand here, so a table added in recdump.cpp has to be added to this text too.
void Usage(std::ostream& out) {
  out << "kzcfg - the main configuration record (KZCFG.<ext>) and the mailer's line settings\n"
         "\n"
         "usage:\n"
         "  kzcfg get FILE FIELD...          print the fields' values, one a line\n"
         "  kzcfg set FILE FIELD=VALUE...    check every value, then store them together\n"
         "  kzcfg line N                     every setting of mailer line N (host node N)\n"
         "  kzcfg line N FIELD               one setting (its default when not set)\n"
         "  kzcfg line N FIELD=VALUE...      store settings; FIELD= removes one (default)\n"
         "  kzcfg host-secret FILE           store the host's system secret (the first line\n"
         "                                   of FILE) for this user, as the programs read it\n"
         "  kzcfg dump [/EXPAND] FILE        print the record field by field (offset, name,\n"
         "                                   value, [the dialog and control that edit it]);\n"
         "                                   /EXPAND shows the paths as the programs see them\n"
         "  kzcfg dump DATAFILE              print a configuration data file record by record;\n"
         "                                   DATAFILE is one of KZEVTS.DAT KZALIAS.DAT\n"
         "                                   KZFREQ.DAT KZMAGIC.DAT KZTICANN.DAT KZUPLDNM.DAT\n"
         "                                   KZNLDEF.DAT KZARCH.DAT KZDSECV.DAT KZDSECF.DAT\n"
         "                                   KZMNET.DAT KZFNET.DAT KZEFSEMA.DAT KZPOLL.DAT\n"
         "                                   KZTRANS.DAT KZROUTE.DAT KZCOST.DAT (passwords\n"
         "                                   print as ********)\n"
         "  kzcfg defaults ROOT FILE         write a record with the default settings, its\n"
         "                                   directories below ROOT\n"
         "  kzcfg fields                     the fields that set takes, and what each holds\n"
         "  kzcfg import-cost FILE           print the KZCOST.DAT records that importing the\n"
         "                                   COST section of FILE (fdnode.ctl) would make\n"
         "  kzcfg import-dial FILE           the same for the DIAL section and KZTRANS.DAT\n"
         "                                   (the installation is the current directory: FILE\n"
         "                                   is read from there when relative, the dial\n"
         "                                   strings from SYSTEM/KZCFG.STD; nothing is written)\n"
         "  kzcfg /? | --help                this text\n"
         "\n"
         "FILE is normally SYSTEM/KZCFG.STD of the installation. FIELD is a name of the\n"
         "record as kzcfg fields lists them, in any case. Values are checked as the\n"
         "configuration window checks them: switches 0 or 1, whole numbers within\n"
         "their field, texts that fit (never cut), addresses as\n"
         "ZONE:NET/NODE[.POINT][@DOMAIN] with every number in its range (the primary\n"
         "address must be given). Examples:\n"
         "  kzcfg set SYSTEM/KZCFG.STD MainAddr=2:280/5555 'SysopName=Ada Lovelace'\n"
         "  kzcfg set SYSTEM/KZCFG.STD EnableMailer=1 Zmodem8K=1 HandshakeMethods=31\n"
         "  kzcfg line 1 QOModemProfile=1\n";
  out << "\n"
         "Line settings live in the registry ($KZ_REGISTRY_DIR, default\n"
         "~/.config/kz/registry/) and are read when kzonline starts; kzcfg line N lists\n"
         "them with their defaults. Switches and texts take effect at the next start.\n"
         "\n"
         "Exit codes: 0 done, 1 a value or file was refused (nothing changed), 2 usage.\n";
}

// Changes a to z and nothing else, whatever the locale, so commands, switches and setting names
// compare without regard to case. Bytes outside ASCII pass through as they are.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  // A leading dash counts as a slash, so -expand and /EXPAND are the same switch. One dash is
  // replaced, which turns --help into /-HELP; main strips what is left.
  if (!s.empty() && s[0] == '-') s[0] = '/';
  return s;
}

// Takes one of three ways: a known data file name goes to the record tables, /EXPAND loads the
// record through LoadConfig, and otherwise the bytes are read as they lie in the file. The last
// two meet again at the common printing loop.
int Dump(const std::string& file, bool expand) {
  // The configuration data files are told by their names.
  if (const TRecordTable* table = RecordTableOf(file)) {
    // A usage error, hence 2 and not 1: the switch concerns the paths of the main record, and the
    // record tables have no counterpart to it.
    if (expand) {
      std::cerr << "kzcfg: /EXPAND applies to a configuration record, not to " << table->fileName << "\n";
      return 2;
    }
    // DumpRecordFile reports its own errors on stderr, so nothing is added here. The stream test
    // after it turns output that could not be written into exit code 1.
    if (!DumpRecordFile(std::cout, std::cerr, file, *table)) return 1;
    return std::cout ? 0 : 1;
  }
  TKZConfig cfg;
  std::string why;
  if (expand) {
    // The file's directory is the system directory; the root is its parent.
    std::string dir = std::filesystem::absolute(file).parent_path().string();
    // This must come before LoadConfig, because the paths are expanded against the directory set
    // here. The name was made absolute first: a bare KZCFG.STD has no parent directory of its own,
    // but seen from /kz/SYSTEM it yields /kz/SYSTEM.
    if (!SetSystemDir(dir)) {
      std::cerr << "kzcfg: the directory of " << file << " is longer than " << kMaxRootDirLen << " characters\n";
      return 1;
    }
    if (!LoadConfig(file, cfg, &why)) {
      std::cerr << "kzcfg: cannot load the configuration record: " << why << "\n";
      return 1;
    }
  } else {
    // As stored: no upgrade, nothing written back.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::cerr << "kzcfg: cannot open " << file << ": " << std::strerror(errno) << "\n";
      return 1;
    }
    // The record is a memory image of TKZConfig, so the file is read straight over the struct with
    // no parsing in between.
    in.read(reinterpret_cast<char*>(&cfg), sizeof cfg);
    // A short read is refused, since the rest of the struct would not come from the file. Bytes
    // after the first record's worth are not looked at, so a longer file passes.
    if (in.gcount() != static_cast<std::streamsize>(sizeof cfg)) {
      std::cerr << "kzcfg: " << file << " holds " << in.gcount() << " bytes, not a whole " << kKZConfigSize
                << "-byte configuration record\n";
      return 1;
    }
  }
  // The field tables address the record by byte offset, so from here on it is handled as plain
  // bytes.
  const auto* rec = reinterpret_cast<const unsigned char*>(&cfg);
  std::cout << file << " (" << kKZConfigSize << " bytes, revision " << cfg.Revision << ")\n";
  for (size_t i = 0; i < kConfigFieldCount; ++i) PrintField(std::cout, kConfigFields[i], rec);
  return std::cout ? 0 : 1;
}

int Defaults(const std::string& root, const std::string& file) {
  TKZConfig cfg;
  std::string why;
  // The record is completed in memory before the file is touched, so a root that is refused leaves
  // FILE as it was.
  if (!FillConfigDefaults(cfg, root, &why)) {
    std::cerr << "kzcfg: " << why << "\n";
    return 1;
  }
  if (!WriteConfigFile(file, cfg, &why)) {
    std::cerr << "kzcfg: cannot write " << file << ": " << why << "\n";
    return 1;
  }
  return 0;
}

// Prints records as the dump of their data file does.
template <typename Rec>
int PrintImport(const std::vector<Rec>& recs, const char* dataFile) {
  // The result is used without a null test, so dataFile must be a name that the tables in
  // recdump.cpp hold. Both callers pass literals that do.
  const TRecordTable* table = RecordTableOf(dataFile);
  std::cout << dataFile << ": " << table->recordName << ", " << recs.size() << " record(s) of " << table->size
            << " bytes\n";
  for (size_t r = 0; r < recs.size(); ++r) {
    std::cout << "record " << (r + 1) << "\n";
    // The fields are found by offset within the struct itself, so Rec must be the type the table
    // was built from: TCostRec for KZCOST.DAT, TDialTransRec for KZTRANS.DAT. A mismatch would
    // compile and print nonsense, or read past the record.
    for (const ConfigFieldInfo& f : table->fields)
      PrintField(std::cout, f, reinterpret_cast<const unsigned char*>(&recs[r]));
  }
  return std::cout ? 0 : 1;
}

// Runs the import functions and prints the records they return instead of storing them. Cost
// selects the COST section; false means the DIAL section.
int Import(const std::string& file, bool cost) {
  // Has to run first: RootDir() and SystemDir() below depend on the directories it sets up.
  InitSystemDir();
  std::vector<std::string> lines;
  std::string error;
  if (ReadImportLines(RootDir(), file, lines, error) != TImportRead::Ok) {
    std::cerr << "kzcfg: " << error << "\n";
    return 1;
  }
  // The dial table is made from the lines alone, so this case ends before the configuration record
  // is needed and works without one.
  if (!cost) return PrintImport(DialImport(lines), "KZTRANS.DAT");
  // The dial strings as stored.
  TKZConfig cfg;
  const std::string cfgFile = SystemDir() + "KZCFG.STD";
  std::string why;
  if (!ReadConfigRec(cfgFile, cfg, &why)) {
    std::cerr << "kzcfg: cannot read the configuration record: " << why << "\n";
    return 1;
  }
  // The country and international prefixes are part of the phone specs' making, which is why the
  // cost import needs the record and the dial import does not.
  return PrintImport(CostImport(lines, cfg.CountryPrefix.str(), cfg.IntlPrefix.str()), "KZCOST.DAT");
}

// ---- fields of the record ----------------------------------------------------

int Get(const std::string& file, const std::vector<std::string>& names) {
  // All names are looked up before the file is opened and before anything is printed. One unknown
  // name therefore ends the command with no values on stdout, and a script never has to tell a
  // partial list from a full one.
  std::vector<TConfigFieldRef> refs;
  for (const std::string& n : names) {
    TConfigFieldRef ref;
    std::string why;
    if (!FindConfigField(n, ref, &why)) {
      std::cerr << "kzcfg: " << why << "\n";
      return 1;
    }
    refs.push_back(ref);
  }
  TKZConfig cfg;
  std::string why;
  if (!ReadConfigRec(file, cfg, &why)) {
    std::cerr << "kzcfg: cannot read the configuration record: " << why << "\n";
    return 1;
  }
  // One value a line with no name beside it, in the order asked for, so the caller matches values
  // to fields by position.
  for (const TConfigFieldRef& r : refs) std::cout << ConfigFieldText(cfg, r) << "\n";
  return std::cout ? 0 : 1;
}

// Works in three passes: split and look up the assignments, apply them all to the record inside
// UpdateConfigFile, and print the stored values once that has succeeded. Nothing reaches stdout
// when a value is refused.
int Set(const std::string& file, const std::vector<std::string>& assignments) {
  struct TChange {
    TConfigFieldRef Ref;
    std::string Text;
  };
  std::vector<TChange> changes;
  for (const std::string& a : assignments) {
    // The split is at the first equals sign, so the value may hold more of them: SysopName=A=B
    // gives the field SysopName the text A=B. An empty value is passed on, and SetConfigFieldText
    // decides whether the field takes it.
    const size_t eq = a.find('=');
    if (eq == std::string::npos) {
      std::cerr << "kzcfg: set takes FIELD=VALUE, not \"" << a << "\"\n";
      return 2;
    }
    TChange c;
    std::string why;
    if (!FindConfigField(a.substr(0, eq), c.Ref, &why)) {
      std::cerr << "kzcfg: " << why << "\n";
      return 1;
    }
    c.Text = a.substr(eq + 1);
    changes.push_back(c);
  }
  // Every value is checked against the record before the file changes; one
  // refusal leaves the whole file as it was.
  std::string why;
  std::vector<std::string> shown;
  const bool ok = UpdateConfigFile(
      file,
      [&](TKZConfig& cfg, std::string* reason) {
        // Applied in the order given, so when a field is named twice the later value stands.
        // Returning false makes the update fail, with the cause in reason.
        for (const TChange& c : changes) {
          if (!SetConfigFieldText(cfg, c.Ref, c.Text, reason)) return false;
        }
        // A second loop, after all changes are in, reads the values back from the record. What is
        // printed is thus the field's final content in its normal form, not the text that was
        // typed. The name also comes from the table, so its case is the table's.
        for (const TChange& c : changes) {
          std::string name = c.Ref.Info->name;
          shown.push_back(name + "=" + ConfigFieldText(cfg, c.Ref));
        }
        return true;
      },
      &why);
  if (!ok) {
    std::cerr << "kzcfg: " << why << "; " << file << " is unchanged\n";
    return 1;
  }
  for (const std::string& line : shown) std::cout << line << "\n";
  return 0;
}

// Walks the same table that dump uses, so the list follows the record's layout. The columns match
// those of PrintField, with the kind of value where dump shows the value itself.
int Fields() {
  // Each with what it takes and, where a window edits it, that window's caption.
  char buf[128];
  for (size_t i = 0; i < kConfigFieldCount; ++i) {
    const TConfigFieldRef ref{&kConfigFields[i]};
    std::snprintf(buf, sizeof buf, "%4u %-22s ", ref.Info->offset, ref.Info->name);
    std::cout << buf << ConfigFieldKind(ref);
    if (ref.Info->caption && *ref.Info->caption) std::cout << "  [" << ref.Info->caption << "]";
    std::cout << "\n";
  }
  return 0;
}

// ---- the lines' registry settings -------------------------------------------------

const TLineSetting* FindLineSetting(const std::string& name) {
  // Both sides go through Upper, so the case of the typed name does not matter. The pointer
  // returned refers into kLineSettings, and callers keep it; null means there is no such setting.
  for (const TLineSetting& s : kLineSettings)
    if (Upper(name) == Upper(s.Name)) return &s;
  return nullptr;
}

// Fax settings lie in a subkey of the line's key. Reading, storing and removing all build the key
// here, so they cannot disagree about where a setting lives.
std::string SettingKey(int node, const TLineSetting& s) {
  return LineSettingsKey(node) + (s.Fax ? "\\Fax" : "");
}

// The stored value as the controller reads it; false when none is stored.
bool StoredLineValue(int node, const TLineSetting& s, std::string& text) {
  plat::RegKey key;
  // A missing key and a missing value both mean that nothing is stored, and text is left alone in
  // either case.
  if (key.Open(plat::HKEY_LOCAL_MACHINE, SettingKey(node, s)) != 0) return false;
  uint32_t type = 0;
  std::string data;
  if (plat::RegGetValue(key.Handle(), s.Name, &type, &data) != 0) return false;
  // The size is tested before the copy, so a damaged value of another length is not read as a
  // number; it falls through to the description at the end.
  if (type == plat::REG_DWORD && data.size() == 4) {
    uint32_t v = 0;
    std::memcpy(&v, data.data(), 4);
    // A switch shows 1 for any value but zero. Other numbers are signed: stored FFFFFFFF prints as
    // -1, the reverse of the cast made when Line stores it.
    text = s.Kind == 'b' ? (v != 0 ? "1" : "0") : std::to_string(static_cast<int32_t>(v));
    return true;
  }
  if (type == plat::REG_SZ) {
    while (!data.empty() && data.back() == '\0') data.pop_back();
    text = data;
    return true;
  }
  // Still returns true, because something is stored: the user should see that and not be told that
  // the default applies.
  text = "(a value of registry type " + std::to_string(type) + ", which the line does not read)";
  return true;
}

std::string LineValueShown(int node, const TLineSetting& s) {
  std::string v;
  if (StoredLineValue(node, s, v)) return v;
  std::string def = s.Default;
  // This default depends on the line and so cannot come from the table: for node 3 it is "Node 3
  // Activity Window".
  if (std::string(s.Name) == "Title") def = "Node " + std::to_string(node) + " Activity Window";
  return "(not set; default: " + def + ")";
}

// With no further arguments it lists the settings, with a single name it shows one, and otherwise
// it stores or removes. The form is told by the number of arguments and the presence of an equals
// sign.
int Line(const std::string& nodeText, const std::vector<std::string>& args) {
  char* end = nullptr;
  const long node = std::strtol(nodeText.c_str(), &end, 10);
  // strtol reads an empty text as 0 and stops at the first character that is no digit, so "1x" is
  // caught by the test on end. A number too large for long comes back as its limit and fails the
  // range test.
  if (nodeText.empty() || *end != '\0' || node < 1 || node > 65535) {
    std::cerr << "kzcfg: a line is named by its host node number 1..65535, not \"" << nodeText << "\"\n";
    return 2;
  }
  const int n = static_cast<int>(node);
  if (args.empty()) {
    char buf[200];
    for (const TLineSetting& s : kLineSettings) {
      std::snprintf(buf, sizeof buf, "%-17s %s\n", s.Name, LineValueShown(n, s).c_str());
      std::cout << buf;
    }
    return 0;
  }
  // A name alone is a question when it is the one argument. Among several arguments it is a usage
  // error, caught in the loop below.
  if (args.size() == 1 && args[0].find('=') == std::string::npos) {
    const TLineSetting* s = FindLineSetting(args[0]);
    if (s == nullptr) {
      std::cerr << "kzcfg: no line setting " << args[0] << " (kzcfg line N lists them)\n";
      return 1;
    }
    std::cout << LineValueShown(n, *s) << "\n";
    return 0;
  }
  // Checked first, stored together.
  plat::RegBatch batch;
  std::vector<const TLineSetting*> removed;
  std::vector<std::string> shown;
  for (const std::string& a : args) {
    const size_t eq = a.find('=');
    if (eq == std::string::npos) {
      std::cerr << "kzcfg: line N takes FIELD=VALUE settings, not \"" << a << "\"\n";
      return 2;
    }
    const TLineSetting* s = FindLineSetting(a.substr(0, eq));
    if (s == nullptr) {
      std::cerr << "kzcfg: no line setting " << a.substr(0, eq) << " (kzcfg line N lists them); nothing stored\n";
      return 1;
    }
    const std::string value = a.substr(eq + 1);
    // An empty value asks for removal. It is noted here and carried out after the commit, so a
    // later argument that is refused leaves this setting in place too.
    if (value.empty()) {
      removed.push_back(s);
      shown.push_back(std::string(s->Name) + " removed (default: " + s->Default + ")");
      continue;
    }
    std::string why;
    if (s->Kind == 's') {
      bool control = false;
      // The loop variable is unsigned, so bytes from 128 up, as in accented letters, are not
      // negative and do not count as control characters.
      for (unsigned char c : value) control = control || c < 32 || c == 127;
      // A capacity of 0 means that the setting has no limit. A text that is too long is refused
      // and never cut.
      if (control || (s->Capacity != 0 && value.size() > s->Capacity)) {
        std::cerr << "kzcfg: " << s->Name << ": "
                  << (control ? std::string("control characters are not taken")
                              : "'" + value + "' is longer than " + std::to_string(s->Capacity) + " characters")
                  << "; nothing stored\n";
        return 1;
      }
      batch.SetString(plat::HKEY_LOCAL_MACHINE, SettingKey(n, *s), s->Name, value);
      shown.push_back(std::string(s->Name) + "=" + value);
      continue;
    }
    uint32_t v = 0;
    if (s->Kind == 'b') {
      uint8_t b = 0;
      if (!ParseConfigSwitch(value, b)) {
        std::cerr << "kzcfg: " << s->Name << ": '" << value << "' is not 0 or 1; nothing stored\n";
        return 1;
      }
      v = b;
    } else {
      int64_t number = 0;
      if (!ParseConfigNumber(value, INT32_MIN, INT32_MAX, number, &why)) {
        std::cerr << "kzcfg: " << s->Name << ": " << why << "; nothing stored\n";
        return 1;
      }
      // The registry holds the 32 bits unsigned: -1 is stored as FFFFFFFF and read back as -1 by
      // StoredLineValue.
      v = static_cast<uint32_t>(number);
    }
    batch.SetDword(plat::HKEY_LOCAL_MACHINE, SettingKey(n, *s), s->Name, v);
    shown.push_back(std::string(s->Name) + "=" + (s->Kind == 'b' ? std::to_string(v) : std::to_string(int32_t(v))));
  }
  // Until here nothing has been written, which is what lets the messages above say that nothing
  // was stored. When the commit fails, the return also keeps the removals from starting.
  if (const uint32_t rc = batch.Commit(); rc != 0) {
    std::cerr << "kzcfg: the registry could not be written (error " << rc << "): " << plat::RegProblemText() << "\n";
    return 1;
  }
  for (const TLineSetting* s : removed) {
    plat::RegKey key;
    if (key.Open(plat::HKEY_LOCAL_MACHINE, SettingKey(n, *s)) != 0) continue;  // nothing stored there
    const uint32_t rc = plat::RegDeleteValue(key.Handle(), s->Name);
    // Code 2 is the Win32 "not found" result. Removing a setting that was not stored counts as
    // done, so the command can be repeated.
    if (rc != 0 && rc != 2) {
      std::cerr << "kzcfg: " << s->Name << " could not be removed (error " << rc << "): " << plat::RegProblemText()
                << "\n";
      return 1;
    }
  }
  for (const std::string& line : shown) std::cout << "line " << n << ": " << line << "\n";
  return 0;
}

// ---- the host's system secret --------------------------------------------------

int HostSecret(const std::string& file) {
  // Binary mode keeps the line end as it is in the file; a carriage return left by a DOS line end
  // is taken off below, before the length is checked.
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << "kzcfg: cannot read " << file << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  std::string secret;
  // Just the first line counts, so the file may hold notes after it. An empty file leaves secret
  // empty and is refused below.
  std::getline(in, secret);
  while (!secret.empty() && (secret.back() == '\r' || secret.back() == '\n')) secret.pop_back();
  bool control = false;
  for (unsigned char c : secret) control = control || c < 32 || c == 127;
  // The host library takes at most 79 characters; the secret itself is never shown.
  if (secret.empty() || secret.size() > 79 || control) {
    std::cerr << "kzcfg: the first line of " << file << " must hold the secret: 1 to 79 characters, no control "
              << "characters\n";
    return 1;
  }
  plat::RegBatch batch;
  batch.SetString(plat::HKEY_CURRENT_USER, "Software\\QDL\\Brakken", "SystemPassword", secret);
  if (const uint32_t rc = batch.Commit(); rc != 0) {
    std::cerr << "kzcfg: the registry could not be written (error " << rc << "): " << plat::RegProblemText() << "\n";
    return 1;
  }
  std::cout << "System secret stored for this user in " << plat::RegHiveFile(plat::HKEY_CURRENT_USER)
            << " (readable by this user only)\n";
  return 0;
}

}  // namespace

// Only the command word is folded to upper case. The other arguments keep their case, since file
// names and values depend on it. A branch that does not match its argument count falls out of the
// chain to the usage error at the end.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    Usage(std::cerr);
    return 2;
  }
  std::string cmd = Upper(args[0]);
  // Takes off all leading slashes and dashes. For an argument made of nothing else the search
  // finds no character, and the length is used so that substr gives an empty string.
  std::string bare = cmd.substr(cmd.find_first_not_of("/-") == std::string::npos ? cmd.size()
                                                                                 : cmd.find_first_not_of("/-"));
  // The comparison with bare demands at least one slash or dash, so /?, -h and --help are help,
  // while a plain help is an unknown command.
  if (cmd != bare && (bare == "?" || bare == "HELP" || bare == "H")) {
    Usage(std::cout);
    return 0;
  }
  // /EXPAND may stand before or after the file name. With no name or with more than one, nothing
  // returns here and the usage error follows.
  if (cmd == "DUMP") {
    bool expand = false;
    std::vector<std::string> rest;
    for (size_t i = 1; i < args.size(); ++i) {
      if (Upper(args[i]) == "/EXPAND")
        expand = true;
      else
        rest.push_back(args[i]);
    }
    if (rest.size() == 1) return Dump(rest[0], expand);
  } else if (cmd == "DEFAULTS" && args.size() == 3) {
    return Defaults(args[1], args[2]);
  } else if (cmd == "GET" && args.size() >= 3) {
    return Get(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  } else if (cmd == "SET" && args.size() >= 3) {
    return Set(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  } else if (cmd == "LINE" && args.size() >= 2) {
    return Line(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  } else if (cmd == "HOST-SECRET" && args.size() == 2) {
    return HostSecret(args[1]);
  } else if ((cmd == "IMPORT-COST" || cmd == "IMPORT-DIAL") && args.size() == 2) {
    return Import(args[1], cmd == "IMPORT-COST");
  } else if (cmd == "FIELDS" && args.size() == 1) {
    return Fields();
  }
  std::cerr << "kzcfg: unknown command or wrong arguments\n\n";
  Usage(std::cerr);
  return 2;
}
