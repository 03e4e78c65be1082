// A small command-line window on the platform registry and names, for the demo and
// for looking at a registry by hand.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/names.h"
#include "platform/registry.h"

namespace {

void Usage() {
  printf(
      "usage: platform_helper_regtool COMMAND ...\n"
      "  set  HKLM|HKCU KEY NAME sz|dword|binary VALUE   write a value (binary: hex digits)\n"
      "  get  HKLM|HKCU KEY NAME                         print a value\n"
      "  file HKLM|HKCU                                  print the root's file name\n"
      "  names                                           print computer, user and program name\n"
      "  installed                                       print the installation's share and lib\n"
      "                                                  directories (empty lines in a build tree)\n"
      "The registry directory is $KZ_REGISTRY_DIR (default ~/.config/kz/registry/).\n");
}

// Spelling must match exactly, in the short or the long form. *root is written only on success, so
// callers test the result in the same condition that guards their use of the root.
bool Root(const std::string& s, plat::HKEY* root) {
  if (s == "HKLM" || s == "HKEY_LOCAL_MACHINE") *root = plat::HKEY_LOCAL_MACHINE;
  else if (s == "HKCU" || s == "HKEY_CURRENT_USER") *root = plat::HKEY_CURRENT_USER;
  else return false;
  return true;
}

// Returns 1 whatever the error was, so main can print the message and leave in one statement, with
// rc shown only in the text.
int Failed(const char* what, uint32_t rc) {
  fprintf(stderr, "%s failed with error %u: %s\n", what, rc, plat::RegProblemText().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument cmd is empty, matches no command and falls through to the usage text with
  // exit code 1.
  std::string cmd = argc > 1 ? argv[1] : "";
  plat::HKEY root;
  if (cmd == "names" && argc == 2) {
    printf("computer name: %s\nuser name: %s\nprogram: %s\n", plat::ComputerName().c_str(),
           plat::UserName().c_str(), plat::ProgramPath().c_str());
    return 0;
  }
  if (cmd == "installed" && argc == 2) {
    printf("%s\n%s\n", plat::InstalledShareDir().c_str(), plat::ProgramLibraryDir().c_str());
    return 0;
  }
  // The argc test comes first, so argv[2] is known to exist before Root reads it, and root is set
  // before the body uses it.
  if (cmd == "file" && argc == 3 && Root(argv[2], &root)) {
    printf("%s\n", plat::RegHiveFile(root).c_str());
    return 0;
  }
  if (cmd == "set" && argc == 7 && Root(argv[2], &root)) {
    plat::RegKey key;
    if (uint32_t rc = key.Create(root, argv[3])) return Failed("create key", rc);
    std::string type = argv[5], value = argv[6];
    uint32_t rc;
    if (type == "sz") {
      rc = plat::RegSetString(key.Handle(), argv[4], value);
    } else if (type == "dword") {
      // Base 0 lets the prefix choose the notation: 16, 0x10 and 020 all write sixteen.
      rc = plat::RegSetDword(key.Handle(), argv[4], static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 0)));
    } else if (type == "binary" && value.size() % 2 == 0) {
      std::string bytes;
      // Two digits make one byte: "0aff" is cut into "0a" and "ff" and stores 0x0a, 0xff. The even
      // length tested above gives each byte both its digits.
      for (size_t i = 0; i < value.size(); i += 2) {
        bytes.push_back(static_cast<char>(strtoul(value.substr(i, 2).c_str(), nullptr, 16)));
      }
      rc = plat::RegSetBinary(key.Handle(), argv[4], bytes);
    } else {
      Usage();
      return 1;
    }
    return rc ? Failed("write", rc) : 0;
  }
  if (cmd == "get" && argc == 5 && Root(argv[2], &root)) {
    plat::RegKey key;
    if (uint32_t rc = key.Open(root, argv[3])) return Failed("open key", rc);
    uint32_t type;
    std::string data;
    if (uint32_t rc = plat::RegGetValue(key.Handle(), argv[4], &type, &data)) return Failed("read", rc);
    // A REG_DWORD whose data is not four bytes long is shown as raw bytes below, like the other
    // types.
    if (type == plat::REG_SZ) {
      printf("REG_SZ \"%s\"\n", data.c_str());
    } else if (type == plat::REG_DWORD && data.size() == 4) {
      uint32_t v;
      plat::RegGetDword(key.Handle(), argv[4], &v);
      printf("REG_DWORD %u\n", v);
    } else {
      printf("type %u, %zu bytes:", type, data.size());
      // The unsigned type keeps a byte such as 0xff at "ff"; a signed char would widen to
      // "ffffffff".
      for (unsigned char c : data) printf(" %02x", c);
      printf("\n");
    }
    return 0;
  }
  Usage();
  return cmd == "--help" || cmd == "-h" ? 0 : 1;
}
