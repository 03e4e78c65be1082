/*
 * Holds the main menu as constant data and finds an item by its handler name. The table is plain
 * pointers to string literals, so nothing in it is allocated or changed at run time. Callers
 * either walk kMainMenu up to kMainMenuCount or ask MainMenuItem for one row.
 */
#include "config/core/mainmenu.h"

#include <cstring>

// Rows of the same menu stand together, in the order of the menu. MarksChanged is set only on rows
// that also have Setup. A form class alone does not make a setup dialog: the rows for
// TCfgNumberForm and TAboutForm have Setup false. Unused texts are "" and not null, so they can be
// compared and shown without a test. The "&" in a caption marks the letter that picks the item by
// keyboard.
const TMainMenuItem kMainMenu[] = {
    {"&File", "&Open Configuration...", "OpenConfiguration1Click", "TCfgNumberForm", "Enter Node Number", false, false},
    {"&File", "&Save Configuration", "SaveConfiguration1Click", "", "", false, false},
    {"&File", "&Delete Configuration", "DeleteConfiguration1Click", "", "", false, false},
    {"&File", "Dis&play Setup Warnings", "DisplaySetupWarningClick", "", "", false, false},
    {"&File", "&Reset Defaults", "ResetDefaults1Click", "", "", false, false},
    {"&File", "&Exit", "Exit1Click", "", "", false, false},
    {"&Basic Setup", "&General Options...", "GeneralOptions1Click", "TGenSetupForm", "General Setup", true, true},
    {"&Basic Setup", "Directory &Paths...", "DirectoryPaths1Click", "TPathSetupForm", "Directory Setup", true, true},
    {"&Basic Setup", "&Security Setup...", "SecuritySetup1Click", "TDefineSecurityForm",
     "Define Security Values and Flags", true, false},
    {"&Basic Setup", "&Modem Setup...", "ModemSetup1Click", "TModemSetupForm", "Modem Setup", true, true},
    {"&Basic Setup", "&Cost Table...", "CostTable1Click", "TCostSetupForm", "Cost Table", true, false},
    {"&Basic Setup", "&Dial Translation...", "DialTranslation1Click", "TDialTranslateSetupForm",
     "Dial Translation Table", true, false},
    {"&Basic Setup", "&Archiver Setup...", "ArchiverSetup1Click", "TArchiverSetupForm", "Archiver Setup", true, false},
    {"&Basic Setup", "&Event Setup...", "EventSetup1Click", "TEventSetupForm", "Event Manager", true, false},
    {"&Basic Setup", "&File Semaphore Setup...", "FileSemaphoreSetup1Click", "TFileSemaForm", "File Semaphore Setup",
     true, false},
    {"Fi&do Setup", "&Mailer Setup...", "MailerSetup1Click", "TFidoSetupForm", "General Fidonet Mailer Setup", true,
     true},
    {"Fi&do Setup", "&Netmail Setup...", "NetMailSetup1Click", "TNetmailSetupForm", "FidoNet Netmail Setup", true,
     true},
    {"Fi&do Setup", "N&odelist Setup...", "NodelistSetup1Click", "TNodelistSetupForm", "Nodelist Setup", true, true},
    {"Fi&do Setup", "&File Request...", "FileRequest1Click", "TFileRequestSetupForm", "File Request Setup", true,
     true},
    {"Fi&do Setup", "&Poll Manager...", "PollManager1Click", "TAutoPollForm", "Automatic Poll Setup", true, false},
    {"&Node Manager", "", "NodeManager1Click", "TNodeMgrForm", "Node Manager", true, false},
    {"&Echo Manager", "&Export/Import Setup...", "ExportImportSetup1Click", "TMailProcessorSetupForm",
     "Mail Processor Options", true, true},
    {"&Echo Manager", "&Network Manager...", "MailFileNeworks1Click", "TNetworkSetupForm", "Networks and Master Echos",
     true, false},
    {"&Echo Manager", "&Mail Echo Manager...", "MailEchoManager1Click", "TMailEchoMgrForm", "Mail Echo Manager", true,
     false},
    {"&Echo Manager", "&File Echo Manager...", "FileEchoManager1Click", "TFileEchoMgrForm", "File Echo Manager", true,
     false},
    {"&Echo Manager", "&Tic Processor...", "TicProcessor1Click", "TTicSetupForm", "Tic Processor Setup", true, true},
    {"&Help", "&Help Topics", "Help2Click", "", "", false, false},
    {"&Help", "&Tutorial", "Tutorial1Click", "", "", false, false},
    {"&Help", "Technical &Support", "TechnicalSupport1Click", "", "", false, false},
    {"&Help", "&About", "About1Click", "TAboutForm", "About KZCONFIG", false, false},
};
// The header declares the array without a size, so sizeof works only here, after the full table;
// other code needs this count. It follows the table by itself when a row is added or removed.
const size_t kMainMenuCount = sizeof kMainMenu / sizeof kMainMenu[0];

// The handler must not be null, since strcmp reads it. The match is exact, case included:
// "Exit1Click" finds its row, "exit1click" gives null. The result points into the constant table,
// so it stays valid for the whole run and is not to be freed.
const TMainMenuItem* MainMenuItem(const char* handler) {
  for (const TMainMenuItem& m : kMainMenu)
    if (std::strcmp(m.Handler, handler) == 0) return &m;
  return nullptr;
}
