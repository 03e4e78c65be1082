// mkpatch: makes an update installer: a copy of kzpatch with the patch data,
// the patch engine, the two libraries and the table of the files the update
// expects appended as its resources.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/dosextra.h"
#include "common/strlib.h"
#include "platform/names.h"
#include "utils/patch/payload.h"

namespace {

void Usage() {
  std::printf(
      "mkpatch - makes an update installer from kzpatch and its parts\n\n"
      "Usage: mkpatch OUT --data FILE --engine FILE --kyuzip32 FILE --kyzip32 FILE\n"
      "               [--require FILE]... [--program KZPATCH]\n\n"
      "  OUT         the installer to write (a copy of kzpatch with its resources)\n"
      "  --data      the patch data, compressed as SZDD (mscompress) or as it is\n"
      "  --engine    the patch engine: run as ENGINE TARGET-DIRECTORY DATA-FILE\n"
      "  --kyuzip32, --kyzip32   the two libraries written into the installation\n"
      "  --require   an installed file of the release the update expects: its name,\n"
      "              size and time become a row of the installer's check (/C)\n"
      "  --program   the kzpatch to copy (default: the one beside mkpatch)\n\n"
      "Exit codes: 0 written, 1 a part could not be read or OUT written, 2 usage.\n");
}

// Reads a file byte for byte into bytes. A path that cannot be opened gives false and leaves bytes
// as it was; an empty file gives an empty string and true.
bool ReadWhole(const std::string& path, std::string& bytes) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  bytes.assign(std::istreambuf_iterator<char>(f), {});
  return !f.bad();
}

}  // namespace

// Collects the options first, then reads the parts and builds the table, and calls
// WritePayloadProgram last, so a wrong argument or an unreadable part ends the run before anything
// is written. The first argument is taken as OUT by its position.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    Usage();
    return args.empty() ? 2 : 0;
  }
  std::string out = args[0], program = FileDirOf(plat::ProgramPath()) + "kzpatch";
  std::vector<std::pair<std::string, std::string>> parts;  // resource name, file
  std::vector<std::string> required;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Every option takes a value, and this is tested before the option's name. An unknown option
    // at the very end is therefore reported as wanting a file, not as unknown.
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "mkpatch: %s wants a file\n", a.c_str());
      return 2;
    }
    const std::string& v = args[++i];
    // The names given here must be the ones the loop below looks up, or the part counts as
    // missing.
    if (a == "--data") parts.emplace_back("duv30iz2", v);
    else if (a == "--engine") parts.emplace_back("patchexe", v);
    else if (a == "--kyuzip32") parts.emplace_back("kyuzip32", v);
    else if (a == "--kyzip32") parts.emplace_back("kyzip32", v);
    else if (a == "--require") required.push_back(v);
    else if (a == "--program") program = v;
    else {
      std::fprintf(stderr, "mkpatch: unknown argument %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  // In the installer's order: patch data, engine, libraries.
  std::vector<TResourceSource> resources;
  for (const char* name : {"duv30iz2", "patchexe", "kyuzip32", "kyzip32"}) {
    // The list's order, not the command line's, decides the order in the file. For an option given
    // twice the first one is taken here, while a repeated --program keeps the last.
    const auto it = std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.first == name; });
    if (it == parts.end()) {
      std::fprintf(stderr, "mkpatch: the %s part is missing (see --help)\n", name);
      return 2;
    }
    // The patch data and the engine get one type and the two libraries the other. Readers look a
    // resource up by name and type together, so a change here must be made there too.
    TResourceSource r{name, std::string(name) == "duv30iz2" || std::string(name) == "patchexe" ? "PATCHRTP" : "KYFILES",
                      ""};
    if (!ReadWhole(it->second, r.Bytes)) {
      std::fprintf(stderr, "mkpatch: %s cannot be read: %s\n", it->second.c_str(), std::strerror(errno));
      return 1;
    }
    resources.push_back(std::move(r));
  }
  std::vector<TRequiredFile> rows;
  for (const std::string& path : required) {
    struct stat st {};
    const uint32_t time = FileDateByName(path);
    const std::string name = FileNameOf(path);
    // The limits come from the row: Name holds 255 characters and Size is a signed 32-bit number,
    // so 2,147,483,647 bytes still pass and one more is refused. A time of 0 counts as no usable
    // date.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || time == 0 || name.size() > 255 ||
        st.st_size > INT32_MAX) {
      std::fprintf(stderr, "mkpatch: %s is no regular file of at most 2 GB the check can name\n", path.c_str());
      return 1;
    }
    TRequiredFile row;
    row.Name = name;
    row.Size = static_cast<int32_t>(st.st_size);
    row.Time = time;
    rows.push_back(row);
  }
  // Added even without any --require; the table then has no bytes. This makes five resources, and
  // WritePayloadProgram adds the checksum as the sixth.
  resources.push_back({"required", "FILETABLE", RequiredTableBytes(rows)});
  // A kzpatch that carries resources already would carry two sets.
  TPayload existing;
  if (existing.Open(program)) {
    std::fprintf(stderr, "mkpatch: %s carries resources already; give a plain kzpatch\n", program.c_str());
    return 1;
  }
  std::string why;
  if (!WritePayloadProgram(program, resources, out, &why)) {
    std::fprintf(stderr, "mkpatch: %s\n", why.c_str());
    return 1;
  }
  std::printf("mkpatch: %s written (%zu required files)\n", out.c_str(), rows.size());
  return 0;
}
