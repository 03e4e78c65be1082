// kzcfg: looks at and makes main configuration records (KZCFG.<ext>).
//   kzcfg dump FILE             every field of the record, one per line, with the
//                               caption of the dialog that edits it; a data file
//                               of the system directory (KZTRANS.DAT ...) record
//                               by record
//   kzcfg dump /EXPAND FILE     the same after the path macros are expanded
//   kzcfg defaults ROOT FILE    writes a record holding the default settings
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "console/kzcfg/recdump.h"

namespace {

void Usage(std::ostream& out) {
  out << "kzcfg - main configuration record (KZCFG.<ext>) tool\n"
         "\n"
         "usage:\n"
         "  kzcfg dump [/EXPAND] FILE    print the record field by field (offset, name, value,\n"
         "                               [the dialog and control that edit it]); /EXPAND shows\n"
         "                               the paths as the programs see them\n"
         "  kzcfg dump DATAFILE          print a configuration data file record by record;\n"
         "                               DATAFILE is one of KZEVTS.DAT KZALIAS.DAT KZFREQ.DAT\n"
         "                               KZMAGIC.DAT KZTICANN.DAT KZUPLDNM.DAT KZNLDEF.DAT\n"
         "                               KZARCH.DAT KZDSECV.DAT KZDSECF.DAT KZMNET.DAT\n"
         "                               KZFNET.DAT KZEFSEMA.DAT KZPOLL.DAT KZTRANS.DAT\n"
         "                               KZROUTE.DAT KZCOST.DAT (passwords print as ********)\n"
         "  kzcfg defaults ROOT FILE     write a record with the default settings, its\n"
         "                               directories below ROOT\n"
         "  kzcfg /? | --help            this text\n"
         "\n"
         "Switches take any case and '-' in place of '/'.\n";
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  if (!s.empty() && s[0] == '-') s[0] = '/';
  return s;
}

int Dump(const std::string& file, bool expand) {
  // The configuration data files are told by their names.
  if (const TRecordTable* table = RecordTableOf(file)) {
    if (expand) {
      std::cerr << "kzcfg: /EXPAND applies to a configuration record, not to " << table->fileName << "\n";
      return 2;
    }
    if (!DumpRecordFile(std::cout, std::cerr, file, *table)) return 1;
    return std::cout ? 0 : 1;
  }
  TKZConfig cfg;
  std::string why;
  if (expand) {
    // The file's directory is the system directory; the root is its parent.
    std::string dir = std::filesystem::absolute(file).parent_path().string();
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
    in.read(reinterpret_cast<char*>(&cfg), sizeof cfg);
    if (in.gcount() != static_cast<std::streamsize>(sizeof cfg)) {
      std::cerr << "kzcfg: " << file << " holds " << in.gcount() << " bytes, not a whole " << kKZConfigSize
                << "-byte configuration record\n";
      return 1;
    }
  }
  const auto* rec = reinterpret_cast<const unsigned char*>(&cfg);
  std::cout << file << " (" << kKZConfigSize << " bytes, revision " << cfg.Revision << ")\n";
  for (size_t i = 0; i < kConfigFieldCount; ++i) PrintField(std::cout, kConfigFields[i], rec);
  return std::cout ? 0 : 1;
}

int Defaults(const std::string& root, const std::string& file) {
  TKZConfig cfg;
  std::string why;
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    Usage(std::cerr);
    return 2;
  }
  std::string cmd = Upper(args[0]);
  std::string bare = cmd.substr(cmd.find_first_not_of("/-") == std::string::npos ? cmd.size()
                                                                                 : cmd.find_first_not_of("/-"));
  if (cmd != bare && (bare == "?" || bare == "HELP" || bare == "H")) {
    Usage(std::cout);
    return 0;
  }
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
  }
  std::cerr << "kzcfg: unknown command or wrong arguments\n\n";
  Usage(std::cerr);
  return 2;
}
