// Prints the host's record of one file of a file area: kztic_helper_filerec AREA NAME.
// The host is found as the programs find it (BrakkenServer and the like).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/qoapi.h"
#include "common/qoserror.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostclient/qosrvsite.h"
#include "platform/lasterror.h"

namespace {

// A field that uses all its n bytes has no closing zero, so strnlen bounds the read. Shorter text
// ends at its zero.
std::string Text(const char* s, size_t n) { return std::string(s, strnlen(s, n)); }

}  // namespace

// Ends with 0 when the record was printed, 1 when the file was not found and 2 for wrong usage or
// a failed login. Both outcomes after the login pass through HostLogout.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kztic_helper_filerec AREA NAME\n");
    return 2;
  }
  const int32_t area = std::atoi(argv[1]);
  if (!HostLogin("")) {
    std::fprintf(stderr, "no host login: %s\n", HostErrorText(plat::GetLastError()).c_str());
    return 2;
  }
  TFileRecord rec{};
  int32_t pos = 0;
  int rc = 0;
  TFullFileRecord full{};
  // The second call works on the record the first one filled, and is not made when the first
  // fails.
  if (!GetFileRecByAreaName(area, argv[2], &rec, &pos) || !GetFullFileRec(&rec, &full)) {
    std::fprintf(stderr, "%s not found in file area %d\n", argv[2], int(area));
    rc = 1;
  } else {
    std::printf("area %d  file %s  %d bytes\n", int(full.File.Area), Text(full.File.FileName, sizeof full.File.FileName).c_str(),
                int(full.File.Size));
    std::printf("uploader: %s\n", Text(full.File.Uploader.Name, sizeof full.File.Uploader.Name).c_str());
    std::printf("description: %s\n", Text(full.File.Description, sizeof full.File.Description).c_str());
    // Unused lines of the long description start with a zero byte and print nothing.
    for (const auto& l : full.LongDescription)
      if (l[0]) std::printf("  %s\n", Text(l, sizeof l).c_str());
  }
  HostLogout("");
  return rc;
}
