#include "gui/helpservice.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <QDesktopServices>
#include <QUrl>

#include "platform/names.h"

std::string HelpPagePath(const std::string& DocsDir, const std::string& HelpFile, int Context) {
  std::string base = HelpFile;
  size_t slash = base.find_last_of("/\\");
  if (slash != std::string::npos) base = base.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base = base.substr(0, dot);
  for (char& c : base) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (base.empty() || base == "." || base == ".." || base.find_first_of("\r\n") != std::string::npos) return {};
  return DocsDir + "/help/" + base + "/" + std::to_string(Context) + ".html";
}

std::string HelpDocsDir() {
  if (const char* d = std::getenv("KZ_DOCS_DIR"); d && *d) return d;
  std::string prog = plat::ProgramPath();
  size_t slash = prog.find_last_of('/');
  return (slash == std::string::npos ? std::string(".") : prog.substr(0, slash)) + "/../docs";
}

bool ShowHelp(const std::string& HelpFile, int Context) {
  std::string page = HelpPagePath(HelpDocsDir(), HelpFile, Context);
  struct stat st;
  if (!page.empty() && ::stat(page.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(page))))
    return true;
  std::fprintf(stderr, "help %s %d\n", HelpFile.c_str(), Context);
  return false;
}
