// Printing of the GUI programs: the print dialog over the system's default
// printer, and lines of text printed one per printed line.
//
// Under the test seams (testseams.h) the dialog is photographed and answered like
// every modal window; answered OK, the page goes to Qt's PDF printer as
// KZ_TEST_SHOTS/print-<pid>-<n>.pdf (the first free n from 1), so a test can read
// what was printed. Without KZ_TEST_SHOTS nothing is printed then.
#pragma once
#include <string>
#include <vector>

class QFont;
class QPrinter;
class QString;

// Shows the print dialog for PRINTER; true when confirmed (and, under the seams,
// PRINTER writes its PDF file).
bool AskPrinter(QPrinter& printer, const std::string& caption = "Print");
// The PDF file the last confirmed AskPrinter under the seams chose ("" otherwise).
std::string LastTestPrintFile();

// Prints LINES in FONT, one printed line each, starting a new page when one is
// full; the job ends when this returns. False when the printer cannot be opened.
bool PrintLines(QPrinter& printer, const QFont& font, const std::vector<QString>& lines);
