/*
 * Checks a web address or local file and hands it to the desktop through xdg-open. Both entry
 * points return 0 once the program has started; otherwise they show a message, set the last error
 * and return that same code. A 0 does not tell whether the page or file really opened.
 */
#include "tools/extbrowse/extbrowse.h"

#include <sys/stat.h>

#include <vector>

#include "common/execlib.h"
#include "common/qoserror.h"
#include "common/strlib.h"
#include "gui/asklib.h"
#include "platform/errors.h"
#include "platform/lasterror.h"
#include "platform/process.h"

namespace {

uint32_t Refuse() {
  ShowMessage(kBrowserRefusal);
  plat::SetLastError(plat::ERROR_INVALID_PARAMETER);
  return plat::ERROR_INVALID_PARAMETER;
}

// xdg-open with TARGET as its one argument, not waited for.
uint32_t StartXdgOpen(const std::string& target) {
  std::vector<std::string> argv;
  uint32_t rc = plat::ResolveCommand({"xdg-open", target}, ExecSearch(), &argv);
  plat::Process child;
  if (rc == 0) rc = child.Start(argv);
  if (rc != 0) {
    ShowErrorBox("xdg-open could not be started: " + Win32ErrorText(rc));
    plat::SetLastError(rc);
    return rc;
  }
  // Dropping the running child leaves it to be reaped when it ends.
  return 0;
}

}  // namespace

bool IsOpenableUrl(std::string_view url) {
  if (!StrStartsNoCase(url, "http://") && !StrStartsNoCase(url, "https://") && !StrStartsNoCase(url, "ftp://"))
    return false;
  // Unsigned, so UTF-8 bytes from 0x80 up do not turn negative and fail the test against a space.
  for (unsigned char c : url)
    if (c <= ' ' || c == 0x7F) return false;
  return true;
}

uint32_t ExternalBrowserURL(const std::string& url) {
  if (!IsOpenableUrl(url)) return Refuse();
  return StartXdgOpen(url);
}

uint32_t ExternalBrowserFile(const std::string& path) {
  struct stat st{};
  // The leading slash also keeps xdg-open from reading the path as an option. stat follows
  // symbolic links, so a link to a regular file passes.
  if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Refuse();
  for (unsigned char c : path)
    if (c < ' ' || c == 0x7F) return Refuse();
  return StartXdgOpen(path);
}
