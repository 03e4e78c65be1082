// The help of the GUI programs.
//
// A help request names a help file ("KZECHO.HLP") and a context number, or a topic
// name for the windows that name topics. Its page is
//   <docs>/help/<file name, lower case, without extension>/<context or topic>.html
// below the installation's docs directory, and it is shown in the program's own help
// window (THelpWindow: a QTextBrowser whose links are followed inside it, with
// Contents, Back, Forward and Close), so help needs no desktop URL handler. A
// request without a page shows that help file's contents page (index.html) and is
// written as "help <FILE> <context>" to standard error; without even a contents
// page the window says which page is missing and where it was looked for. Help is
// never nothing.
//
// How a window asks for help:
//   - a Help button or menu item: ShowHelp(file, context) (ShowHelpTopic for topics);
//   - F1: InstallHelpKey(window, file) once, and the property "HelpContext" (an int)
//     or "HelpTopic" (a string) on the window and on every control that has help of
//     its own; F1 asks for the focused control's, else its nearest parent's.
// Every request is kept as the last one (LastHelpRequest), so tests can walk a
// window's Help commands and F1 contexts and see that each found its page.
#pragma once
#include <string>

class QWidget;
class THelpWindow;

struct THelpRequest {
  std::string HelpFile;
  std::string Topic;       // the context number as text, or the topic name
  std::string Page;        // the file shown; empty when not even the contents exist
  bool Exact = false;      // the request's own page (not the contents)
};

// The page of a request below DocsDir; empty when the file or topic name cannot be
// used (separators, "..", characters other than letters, digits, '_' and '-').
std::string HelpPagePath(const std::string& DocsDir, const std::string& HelpFile, int Context);
std::string HelpTopicPath(const std::string& DocsDir, const std::string& HelpFile, const std::string& Topic);
// The help file's contents page.
std::string HelpContentsPath(const std::string& DocsDir, const std::string& HelpFile);
// What a request shows, without showing it.
THelpRequest ResolveHelp(const std::string& DocsDir, const std::string& HelpFile, const std::string& Topic);

// Show the request in the help window; true when its own page was shown.
bool ShowHelp(const std::string& HelpFile, int Context);
bool ShowHelpTopic(const std::string& HelpFile, const std::string& Topic);
// The help file's contents page.
bool ShowHelpContents(const std::string& HelpFile);
// The docs directory: $KZ_DOCS_DIR, else <program directory>/../docs.
std::string HelpDocsDir();

// The program's help file: the one set, else its application name + ".HLP".
std::string ProgramHelpFile();
void SetProgramHelpFile(const std::string& HelpFile);

// F1 in Window asks for the help of its focused control (HelpTopicOf); HelpFile
// empty: the program's.
void InstallHelpKey(QWidget* Window, const std::string& HelpFile = {});
// The "HelpContext" or "HelpTopic" of the widget or of its nearest parent that
// names one, as text; empty when none does.
std::string HelpTopicOf(const QWidget* Widget);

// The last request and the number made so far (for tests).
THelpRequest LastHelpRequest();
int HelpRequestCount();
// The help window, nullptr before the first request (or after it was freed).
THelpWindow* HelpWindow();
