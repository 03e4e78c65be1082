// The help service of the GUI programs: a help request names a help file and a context
// number. docs/help/<file name, lower case, without extension>/<context>.html is
// opened through the desktop's URL handler when it exists; otherwise
// "help <FILE> <context>" goes to standard error.
#pragma once
#include <string>

// The page of a request below DocsDir (the installation's docs/ directory); empty when
// the file name cannot be used (separators, "..").
std::string HelpPagePath(const std::string& DocsDir, const std::string& HelpFile, int Context);
// Opens the page or writes the line; true when a page was handed to the desktop.
bool ShowHelp(const std::string& HelpFile, int Context);
// The docs directory: $KZ_DOCS_DIR, else <program directory>/../docs.
std::string HelpDocsDir();
