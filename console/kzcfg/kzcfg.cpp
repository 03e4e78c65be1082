// kzcfg: looks at and makes main configuration records (KZCFG.<ext>).
//   kzcfg dump FILE             every field of the record, one per line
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

namespace {

void Usage(std::ostream& out) {
  out << "kzcfg - main configuration record (KZCFG.<ext>) tool\n"
         "\n"
         "usage:\n"
         "  kzcfg dump [/EXPAND] FILE    print the record field by field (offset, name, value);\n"
         "                               /EXPAND shows the paths as the programs see them\n"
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

// Text of a stored string: printable bytes as they are, others as \xNN.
std::string Quote(const uint8_t* p, size_t n) {
  std::string out = "\"";
  char buf[8];
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = p[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 32 && c != 127) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out + "\"";
}

uint32_t Le(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint32_t(p[i]) << (8 * i);
  return v;
}

std::string Value(const ConfigFieldInfo& f, const uint8_t* rec) {
  const uint8_t* p = rec + f.offset;
  char buf[64];
  switch (f.kind) {
    case 'S': {
      size_t len = p[0] < f.width ? p[0] : f.width - 1u;
      std::string s = Quote(p + 1, len);
      if (p[0] > f.width - 1) s += " (length byte " + std::to_string(p[0]) + " beyond the field)";
      return s;
    }
    case 'b':
      return std::to_string(p[0]);
    case 'w':
      return std::to_string(Le(p, 2));
    case 'i':
      return std::to_string(static_cast<int16_t>(Le(p, 2)));
    case 'l':
      return std::to_string(static_cast<int32_t>(Le(p, 4)));
    case 'a': {
      std::snprintf(buf, sizeof buf, "%u:%u/%u.%u", Le(p, 2), Le(p + 2, 2), Le(p + 4, 2), Le(p + 6, 2));
      std::string s = buf;
      size_t len = p[8] <= 25 ? p[8] : 25;
      if (len) s += " @" + Quote(p + 9, len);
      return s;
    }
    default: {
      bool zero = true;
      for (size_t i = 0; i < f.width; ++i) zero = zero && p[i] == 0;
      if (zero) return "(" + std::to_string(f.width) + " zero bytes)";
      std::string s;
      for (size_t i = 0; i < f.width; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", p[i]);
        s += buf;
      }
      return s;
    }
  }
}

int Dump(const std::string& file, bool expand) {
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
  const auto* rec = reinterpret_cast<const uint8_t*>(&cfg);
  std::cout << file << " (" << kKZConfigSize << " bytes, revision " << cfg.Revision << ")\n";
  char head[48];
  for (size_t i = 0; i < kConfigFieldCount; ++i) {
    const ConfigFieldInfo& f = kConfigFields[i];
    std::snprintf(head, sizeof head, "%4u %-22s ", f.offset, f.name);
    std::cout << head << Value(f, rec) << "\n";
  }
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
