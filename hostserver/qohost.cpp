// qohost: the operator's check of the host server: is it reachable, does it
// take our login, what do its nodes say; and the host's users, which the
// operator adds and changes while the host runs. It uses the client library
// exactly as every program of the suite does (connect, context, login).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostclient/qosrvsite.h"
#include "hostserver/username.h"
#include "hostserver/visibletext.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/registry.h"

namespace {

// Turns one command line into one conversation with the host server and an exit code. The
// arguments are parsed first; then main connects, makes a context, logs in and hands over to the
// function of the command, which prints its result and returns the exit code. The client library's
// calls take no handle, so those functions rely on main having connected and logged in before. A
// failed call leaves its reason in the last error, which Fail prints, so nothing that may set that
// error belongs between a failed call and Fail.
const char* kHelp =
    "Usage: qohost [--server NAME] COMMAND [options]\n"
    "Checks the host server.\n"
    "\n"
    "Commands:\n"
    "  ping                     find and connect to the server; show its name,\n"
    "                           interface version, system name and users online\n"
    "  login                    log in as the system (SystemPassword in the registry)\n"
    "  login --user NAME        log in as a user; the password is read from the\n"
    "                           environment variable QOHOST_PASSWORD, else from the\n"
    "                           first line of standard input (never from the command line)\n"
    "  nodes [--allocate N] [--status S] [--hold SECS]\n"
    "                           log in as the system; take node N (0: any free one),\n"
    "                           set its status, show the node and every node of the\n"
    "                           host with its holder (\"-\" for none): the user logged\n"
    "                           in on it, else \"the system login\" or \"nobody logged\n"
    "                           in\" with the program, computer and address that hold\n"
    "                           it; and keep the node SECS seconds\n"
    "  confs                    log in as the system; list the conferences: number,\n"
    "                           name, mail type, attachments, messages\n"
    "  post CONF FILE [--from NAME] [--to NAME] [--subject TEXT]\n"
    "                           post the text of FILE (\"-\": standard input) in\n"
    "                           conference CONF; line ends are sent as CR\n"
    "  read CONF ID             show message ID of conference CONF and its text\n"
    "  walk CONF [--from-number N]\n"
    "                           list the messages of conference CONF from number N\n"
    "                           (default 1) to the end\n"
    "  user list                list the host's users: id, name, security profiles\n"
    "  user add NAME --password-file FILE [--security PROFILE]\n"
    "                           add a user; the password is the first line of FILE\n"
    "                           (\"-\": standard input), never the command line; NAME\n"
    "                           may not be blanks only nor hold a TAB or another\n"
    "                           control character; the host drops blanks at its ends\n"
    "                           and keeps one of each run of them, and a name that\n"
    "                           differs from a user's only in blanks or case is that\n"
    "                           user's\n"
    "  user set-security NAME PROFILE...\n"
    "                           set a user's security profiles: the first is the\n"
    "                           primary, up to nine more the secondary ones\n"
    "  (confs, post, read, walk and user log in as the system, as login does)\n"
    "\n"
    "Names, subjects, message texts and what clients told the host are printed\n"
    "with each control character shown as \\xNN (an ESC as \\x1B), so that each\n"
    "stays on its line; message texts keep their line ends.\n"
    "\n"
    "  --server NAME            the server to use (default: $BrakkenServer, else the\n"
    "                           preferred or only server found)\n"
    "  --help                   this text\n"
    "\n"
    "Exit code 0 when the check passed, 1 when it failed, 2 for bad arguments.\n";

// Takes the reason from the last error, so it must directly follow the call that failed. Values
// from 0x20000000 up are printed in hex as host statuses, lower ones in decimal: 0x20000014 gives
// "host status 0x20000014", 122 gives "error 122". The result is the exit code 1, so a caller can
// return it as it is.
int Fail(const char* what) {
  uint32_t st = plat::GetLastError();
  if (st >= 0x20000000)
    std::fprintf(stderr, "qohost: %s failed: host status 0x%08X\n", what, st);
  else
    std::fprintf(stderr, "qohost: %s failed: error %u\n", what, st);
  return 1;
}

// The whole string must be a decimal number: "12x" is refused because strtol stops at the x. A
// null pointer is refused too, which is what main passes when an option is the last argument. A
// sign is accepted, so callers test the range themselves; out is written only on success.
bool Number(const char* s, long& out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (*end) return false;
  out = v;
  return true;
}

// Serves the hint after a refused system login. A missing key, a missing value and an empty value
// count alike as not set.
bool SystemPasswordSet() {
  plat::HKEY key;
  if (plat::RegOpenKey(plat::HKEY_CURRENT_USER, "Software\\QDL\\Brakken", &key) != 0) return false;
  std::string v;
  bool set = plat::RegGetString(key, "SystemPassword", &v) == 0 && !v.empty();
  // The key was opened above, so it is closed whether or not the value could be read.
  plat::RegCloseKey(key);
  return set;
}

// The last error with which a walk through a conference ends normally; Walk treats every other one
// as a failure.
constexpr uint32_t kEndOfConference = 0x20000014;

// A field filled to its last byte may have no NUL; strnlen stops at n, so nothing beyond the field
// is read.
std::string Text(const char* field, size_t n) { return std::string(field, strnlen(field, n)); }

// Every text the host hands us came from a client, a user or a peer (names,
// subjects, the program and computer a client gave): printed with its control
// characters shown, so that none forges a line or drives the terminal.
std::string Shown(const std::string& text) { return qohost::VisibleText(text); }
// Cuts the field at its first NUL before the control characters are made visible, so leftover
// bytes behind the end of the text are not printed.
std::string Shown(const char* field, size_t n) { return Shown(Text(field, n)); }

// Clears the whole field first, so no old bytes stay behind a shorter text, and copies at most n -
// 1 bytes, so a NUL always ends it. With n 4, "ABCDE" becomes "ABC" and a NUL. The cut is silent:
// callers that must not lose characters check the length before. n must be at least 1, or n - 1
// wraps round.
void Copy(char* dst, size_t n, const std::string& s) {
  std::memset(dst, 0, n);
  std::memcpy(dst, s.data(), std::min(s.size(), n - 1));
}

const char* MailType(int32_t t) {
  switch (t) {
    case 0: return "per message";
    case 1: return "public";
    case 2: return "private";
    case 3: return "Fido Netmail";
    default: return "other";
  }
}

// Goes through the numbers from 0 to count - 1 and prints a line for each conference the host
// describes. Numbers may have gaps, so fewer lines than count are no error.
int Confs() {
  // A count of 0 is a valid answer as well as the sign of a failure. Clearing the last error first
  // lets the test below tell the two apart.
  plat::SetLastError(0);
  int32_t count = GetConferenceCount();
  if (count == 0 && plat::GetLastError() != 0) return Fail("counting the conferences");
  for (int32_t i = 0; i < count; ++i) {
    TConfDesc d{};
    if (!GetConfDesc(i, &d)) continue;  // a number the host refuses is skipped
    plat::SetLastError(0);
    int32_t n = GetTotalMessagesInConference(i);
    std::printf("(%d) %s: %s, attachments %s, %d message(s)\n", i, Shown(d.Name, sizeof d.Name).c_str(),
                MailType(d.MailType), d.AttachmentsAllowed ? "allowed" : "not allowed", n);
  }
  return 0;
}

// Reads the whole text, turns its line ends into the host's form, fills a header and hands both to
// AddMessage. The number and id printed at the end are taken from that same header after the call.
int Post(int32_t conf, const std::string& file, const std::string& from, const std::string& to,
         const std::string& subject) {
  std::string text;
  if (file == "-") {
    std::stringstream ss;
    ss << std::cin.rdbuf();
    text = ss.str();
  } else {
    std::ifstream f(file, std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "qohost: cannot read %s: %s\n", file.c_str(), std::strerror(errno));
      return 1;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    text = ss.str();
  }
  // The text goes to AddMessage as a C string, which ends at the first NUL, while MsgSize counts
  // every byte. A NUL inside would make the two disagree, so such a file is refused before
  // anything is posted.
  if (text.find('\0') != std::string::npos) {
    std::fprintf(stderr, "qohost: %s holds a NUL byte; a message text cannot\n", file.c_str());
    return 1;
  }
  // Host texts end their lines with CR alone.
  std::string cr;
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops the CR of a CR LF pair; the LF that follows then becomes the one CR of that line end.
    // A CR on its own stays. "a", CR LF, "b", LF, "c" thus becomes "a", CR, "b", CR, "c".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    cr += text[i] == '\n' ? '\r' : text[i];
  }
  TMsgHeader h{};
  h.Conference = conf;
  // From and To are cut to their fields if longer; the post still goes ahead.
  Copy(h.From.Name, sizeof h.From.Name, from);
  Copy(h.To.Name, sizeof h.To.Name, to);
  TUserNameRec rec{};
  // An addressee that the lookup does not find is no error: the user id and title stay zero from
  // the initialisation, and the message goes out with the name as typed.
  if (LookupName(to.c_str(), &rec)) {
    h.To.UserId = rec.UserId;
    std::memcpy(h.To.Title, rec.Title, sizeof h.To.Title);
  }
  Copy(h.Subject, sizeof h.Subject, subject);
  // The cast comes before the multiplication so that the product is worked out in 64 bits:
  // 1700000000 seconds make 1.7e18 nanoseconds, below the int64_t limit of about 9.2e18.
  h.MessageTime = plat::FileTimeFromUnixNs(int64_t(plat::UnixNow()) * 1000000000);
  // The size is that of the converted text, not of the file: "a", CR LF, "b" is 4 bytes in the
  // file and 3 here.
  h.MsgSize = int32_t(cr.size());
  if (!AddMessage(&h, cr.c_str())) return Fail("posting the message");
  std::printf("- Message Posted in Conf# %d Msg# %d (id %d)\n", conf, h.MessageNumber, h.MessageId);
  return 0;
}

// Read prints this above the text. The names and the subject pass through Shown because they came
// from whoever wrote the message.
void ShowHeader(const TMsgHeader& h) {
  std::printf("Msg# %d (id %d) in conference %d\n", h.MessageNumber, h.MessageId, h.Conference);
  std::printf("From: %s\nTo: %s\nSubject: %s\n", Shown(h.From.Name, sizeof h.From.Name).c_str(),
              Shown(h.To.Name, sizeof h.To.Name).c_str(), Shown(h.Subject, sizeof h.Subject).c_str());
  // Flags that are not set and a reference of 0 print nothing. The string built for the reference
  // lives until the end of the full expression, so its c_str() stays valid during the printf.
  std::printf("Size: %d%s%s%s\n", h.MsgSize, h.Private ? " PRIVATE" : "", h.Received ? " Rcvd" : "",
              h.Reference ? (" Ref: " + std::to_string(h.Reference)).c_str() : "");
}

// Fetches the header first, because its size tells how large a buffer the text needs, then the
// text itself by its path.
int Read(int32_t conf, int32_t id) {
  TMsgHeader h{};
  if (!GetMessageById(conf, id, &h)) return Fail("reading the message");
  ShowHeader(h);
  // Conference 3 and message 17 give the path qo:\conf(3)\message(17).
  std::string path = "qo:\\conf(" + std::to_string(conf) + ")\\message(" + std::to_string(id) + ")";
  // A negative size counts as 0, and the extra byte leaves room for a terminator, so the buffer is
  // never empty.
  std::vector<char> buf(size_t(std::max(h.MsgSize, 0)) + 1);
  uint32_t len = 0;
  if (!GetText(path.c_str(), buf.data(), uint32_t(buf.size()), &len)) {
    // Error 122 is the one failure that is tried again, since len then holds the size the text
    // needs now. There is one retry; if that fails as well, the command does.
    if (plat::GetLastError() != 122) return Fail("reading the text");
    buf.resize(len);  // it grew meanwhile
    if (!GetText(path.c_str(), buf.data(), uint32_t(buf.size()), &len)) return Fail("reading the text");
  }
  // A line ends with CR as the host keeps it, or with CR LF or LF as a text
  // from elsewhere may; every other control character of a line is shown.
  std::printf("\n");
  const std::string_view text(buf.data(), len);
  for (size_t at = 0; at < text.size();) {
    // The last line may have no line end; it then runs to the end of the text.
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    std::printf("%s\n", qohost::VisibleText(text.substr(at, end - at)).c_str());
    // Steps over one line end, two bytes for CR LF and one otherwise. At the end of the text
    // compare finds nothing, at goes one past the size and the loop stops. For "a", CR LF, "b" the
    // positions are 0, 3 and 5. Two CRs in a row print an empty line, while a CR at the very end
    // adds none.
    at = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return 0;
}

// Finds the id to start from, lets SearchMessageById fill the header, and then moves on with
// GetNextMessage, which takes its place from that header and overwrites it.
int Walk(int32_t conf, int32_t fromNumber) {
  plat::SetLastError(0);
  int32_t id = GetMsgIdFromNumber(conf, fromNumber);
  // From a missing number above 1, the walk starts at the conference's low number, and the filter
  // in the loop drops what lies before fromNumber: with messages 1, 2 and 5 and fromNumber 3 it
  // starts at 1 and lists 5. For a fromNumber of 1 the id stays 0.
  if (id == 0) {
    // The number is gone: start from the first message after it, or the beginning.
    id = fromNumber > 1 ? GetMsgIdFromNumber(conf, GetLowMessageNumber(conf)) : 0;
  }
  TMsgHeader h{};
  if (!SearchMessageById(conf, id, &h)) {
    // A conference without messages is a valid result, so it ends with 0 and not through Fail.
    if (plat::GetLastError() == kEndOfConference) {
      std::printf("no messages\n");
      return 0;
    }
    return Fail("searching the conference");
  }
  int n = 0;
  do {
    // In a do-while loop continue jumps to the condition, so GetNextMessage still runs and the
    // walk moves on.
    if (h.MessageNumber < fromNumber) continue;
    ++n;
    std::printf("#%d id %d %s -> %s: %s (%d bytes)\n", h.MessageNumber, h.MessageId,
                Shown(h.From.Name, sizeof h.From.Name).c_str(), Shown(h.To.Name, sizeof h.To.Name).c_str(),
                Shown(h.Subject, sizeof h.Subject).c_str(), h.MsgSize);
  } while (GetNextMessage(&h));
  // The loop ends in the same way at the last message and at a failure; the last error tells
  // which. The total is printed only for a complete walk.
  if (plat::GetLastError() != kEndOfConference) return Fail("walking the conference");
  std::printf("%d message(s)\n", n);
  return 0;
}

// The answer to an index past the last connection; for NodeHolders it is the normal end of the
// list.
constexpr uint32_t kInvalidIndex = 0x20000007;

// The host's connections by the node each holds; 0, or 1 with the failure told.
int NodeHolders(std::map<int32_t, TConnectionInfo>& holders) {
  // There is no count to go by: the index rises until the host refuses it, and the status of that
  // refusal decides between the end and a failure.
  for (int32_t i = 0;; ++i) {
    TConnectionInfo c{};
    if (!GetConnectionInfo(i, &c)) return plat::GetLastError() == kInvalidIndex ? 0 : Fail("listing the connections");
    // Connections whose node is not above 0 hold none and are left out. Should two name the same
    // node, the one with the higher index stays in the map.
    if (c.Values0[2] > 0) holders[c.Values0[2]] = c;
  }
}

// Who holds a node: the user logged in on it; else the login of the
// connection that holds it, with the program, computer and address. Each
// text shown on the node's one line, whatever its holder put in it.
std::string HolderText(const std::string& user, const TConnectionInfo* c) {
  // The name from the node's own record comes first; the connection is looked at only when that
  // name is empty.
  if (!user.empty()) return Shown(user);
  if (!c) return "-";
  // With a login of 2 and a Value380 of 7 the text begins "user 7"; a value other than 1 and 2
  // reads "nobody logged in".
  const int32_t login = c->Values0[3];
  const std::string who = login == 1   ? "the system login"
                          : login == 2 ? "user " + std::to_string(c->Value380)
                                       : "nobody logged in";
  return who + " (" + Shown(c->Path120, sizeof c->Path120) + " on " + Shown(c->ComputerName, sizeof c->ComputerName) +
         ", " + Shown(c->Text20, sizeof c->Text20) + ")";
}

// Gives the exit code 2, so that a script can tell bad arguments from a failed check, which gives
// 1.
int Usage(const std::string& why) {
  std::fprintf(stderr, "qohost: %s (see --help)\n", why.c_str());
  return 2;
}

// Has two meanings here: the end of the list for UserList, and an unknown name for
// UserSetSecurity.
constexpr uint32_t kUserNotFound = 0x20000004;
constexpr uint32_t kNameAlreadyExists = 0x2000000E;

// "user 7: Z!KZ Z!LASTREAD (security Sysop, Moderators)"
void ShowUser(const TUserRecord& r) {
  std::string security;
  // s is a reference to the char array, not a pointer, so sizeof s is the full width of the field.
  for (const auto& s : r.Security) {
    const std::string name = Shown(s, sizeof s);
    if (name.empty()) continue;
    // The empty string marks the first name found, so an empty slot in between adds no stray
    // comma: "Sysop", "", "Moderators" gives "security Sysop, Moderators".
    security += (security.empty() ? "security " : ", ") + name;
  }
  std::printf("user %d: %s (%s)\n", r.User.UserId, Shown(r.User.Name, sizeof r.User.Name).c_str(),
              security.empty() ? "no security" : security.c_str());
}

// The calls keep their place in position, so the same variable must go to GetFirstUser and to each
// GetNextUser.
int UserList() {
  TUserRecord r{};
  int32_t position = 0;
  int n = 0;
  plat::SetLastError(0);
  for (bool more = GetFirstUser(0, &r, &position) != 0; more; more = GetNextUser(0, &r, &position) != 0) {
    ShowUser(r);
    ++n;
  }
  // A host without users ends here as well, and prints "0 user(s)" with exit code 0.
  if (plat::GetLastError() != kUserNotFound) return Fail("listing the users");
  std::printf("%d user(s)\n", n);
  return 0;
}

// The first line of FILE ("-": standard input), without its line end.
bool ReadPasswordLine(const std::string& file, std::string& password) {
  std::ifstream f;
  // The stream f is declared outside the if because this pointer may refer to it until the line
  // has been read.
  std::istream* in = &std::cin;
  if (file != "-") {
    f.open(file, std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "qohost: cannot read the password file %s: %s\n", file.c_str(), std::strerror(errno));
      return false;
    }
    in = &f;
  }
  // Input without a line leaves the password empty and still returns true; false means that the
  // file could not be opened. UserAdd refuses the empty password itself.
  if (!std::getline(*in, password)) password.clear();
  // A file with CR LF line ends leaves the CR on the line, where it would become part of the
  // password.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return true;
}

// Checks the name, the profile and the password before the host is asked. Bad arguments give 2; a
// password that is unreadable, empty or too long gives 1.
int UserAdd(const std::string& name, const std::string& passwordFile, const std::string& security) {
  TUserRecord r{};
  // The length is refused here because Copy would cut it silently and create a user with another
  // name. One byte of the field is kept for the NUL.
  if (name.empty() || name.size() >= sizeof r.User.Name)
    return Usage("NAME must have 1 to " + std::to_string(sizeof r.User.Name - 1) + " characters");
  if (const std::string why = qohost::UserNameProblem(name); !why.empty()) return Usage(why);
  // An empty profile passes: the user then has none, and ShowUser prints "no security".
  if (security.size() >= sizeof r.Security[0])
    return Usage("PROFILE must have at most " + std::to_string(sizeof r.Security[0] - 1) + " characters");
  std::string password;
  if (!ReadPasswordLine(passwordFile, password)) return 1;
  if (password.empty() || password.size() >= sizeof r.Password) {
    std::fprintf(stderr, "qohost: the password (the first line of %s) must have 1 to %zu characters\n",
                 passwordFile == "-" ? "standard input" : passwordFile.c_str(), sizeof r.Password - 1);
    return 1;
  }
  Copy(r.User.Name, sizeof r.User.Name, name);
  Copy(r.Password, sizeof r.Password, password);
  Copy(r.Security[0], sizeof r.Security[0], security);
  r.MultipleLogins = 1;  // the suite's programs log one account in on several threads
  const int32_t ok = AddNewUser(&r);
  // Saved at once, as the steps before Fail could replace it; it is put back just before Fail
  // reads it.
  const uint32_t status = plat::GetLastError();
  // explicit_bzero is not optimised away as a memset of a buffer no longer read may be. Both
  // copies are wiped before the result is looked at, so the error paths are covered too.
  explicit_bzero(password.data(), password.size());
  explicit_bzero(r.Password, sizeof r.Password);
  if (!ok) {
    if (status == kNameAlreadyExists) {
      std::fprintf(stderr, "qohost: the host has a user named \"%s\" already\n", Shown(name).c_str());
      return 1;
    }
    plat::SetLastError(status);
    return Fail("adding the user");
  }
  std::printf("added ");
  ShowUser(r);
  return 0;
}

// Reads the user's whole record, replaces the profiles and writes it back, so the other fields
// return to the host as they were read.
int UserSetSecurity(const std::string& name, const std::vector<std::string>& profiles) {
  TUserRecord r{};
  if (profiles.empty() || profiles.size() > std::size(r.Security))
    return Usage("set-security takes 1 to " + std::to_string(std::size(r.Security)) + " profiles");
  for (const std::string& p : profiles)
    if (p.empty() || p.size() >= sizeof r.Security[0])
      return Usage("PROFILE must have 1 to " + std::to_string(sizeof r.Security[0] - 1) + " characters");
  int32_t position = 0;
  if (!GetUserByName(name.c_str(), &r, &position)) {
    if (plat::GetLastError() == kUserNotFound) {
      std::fprintf(stderr, "qohost: the host has no user named \"%s\"\n", Shown(name).c_str());
      return 1;
    }
    return Fail("looking the user up");
  }
  // Every slot is written, and those beyond the given list are emptied. A user with profiles A, B
  // and C who is given X alone ends up with X and no others.
  for (size_t i = 0; i < std::size(r.Security); ++i)
    Copy(r.Security[i], sizeof r.Security[i], i < profiles.size() ? profiles[i] : std::string());
  std::memset(r.Password, 0, sizeof r.Password);  // unchanged
  if (!UpdateUser(&r)) return Fail("changing the user");
  std::printf("changed ");
  ShowUser(r);
  return 0;
}


}  // namespace

int main(int argc, char** argv) {
  std::string server, command, user, from = "Sysop", to = "All", subject = "(no subject)", passwordFile, security;
  std::vector<std::string> positional;
  long fromNumber = 1;
  bool haveServer = false;
  // -1 means that the option was not given; 0 cannot serve for that, since --allocate 0 asks for
  // any free node.
  long allocate = -1, status = -1, hold = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--server" && v) {
      server = argv[++i];
      haveServer = true;
    } else if (a == "--user" && v) {
      user = argv[++i];
    } else if (a == "--allocate" && Number(v, allocate) && allocate >= 0) {
      // Number has already parsed the value in the condition, so the index only has to step over
      // it.
      ++i;
    } else if (a == "--status" && Number(v, status)) {
      ++i;
    } else if (a == "--hold" && Number(v, hold) && hold >= 0) {
      ++i;
    } else if (a == "--from" && v) {
      from = argv[++i];
    } else if (a == "--to" && v) {
      to = argv[++i];
    } else if (a == "--subject" && v) {
      subject = argv[++i];
    } else if (a == "--from-number" && Number(v, fromNumber) && fromNumber >= 1) {
      ++i;
    } else if (a == "--password-file" && v) {
      passwordFile = argv[++i];
    } else if (a == "--security" && v) {
      security = argv[++i];
    } else if (command.empty() && (a == "ping" || a == "login" || a == "nodes" || a == "confs" || a == "post" ||
                                   a == "read" || a == "walk" || a == "user")) {
      command = a;
    } else if (!command.empty() && (a == "-" || a.empty() || a[0] != '-')) {
      // Once a command is known, a word without a leading dash is its argument. A lone "-" counts
      // too, since it names standard input: "post 3 -" leaves "3" and "-".
      positional.push_back(a);
    } else {
      // An option whose value is missing or was refused ends here as well, since its branch did
      // not match: "--hold x" is reported as "--hold".
      return Usage("unknown or incomplete argument " + a);
    }
  }
  if (command.empty()) return Usage("a command is needed");
  if (command == "user") {
    const std::string sub = positional.empty() ? std::string() : positional[0];
    // The chain is true when the number of words is wrong, counting the subcommand itself: 1 for
    // list, 2 for add, at least 3 for set-security. An unknown or absent subcommand is true by the
    // last branch.
    if (sub == "list" ? positional.size() != 1
        : sub == "add" ? positional.size() != 2
        : sub == "set-security" ? positional.size() < 3
                                : true)
      return Usage("user takes list, add NAME or set-security NAME PROFILE...");
    if (sub == "add" && passwordFile.empty()) return Usage("user add needs --password-file FILE");
  } else {
    size_t wantArgs = command == "post" || command == "read" ? 2 : command == "walk" ? 1 : 0;
    if (positional.size() != wantArgs) return Usage(command + " takes " + std::to_string(wantArgs) + " argument(s)");
  }
  const bool numbered = command == "post" || command == "read" || command == "walk";
  long conf = 0, id = 0;
  // The upper limit makes the later casts to int32_t lossless. Conference 0 is valid, whereas a
  // message id must be at least 1.
  if (numbered && (!Number(positional[0].c_str(), conf) || conf < 0 || conf > INT32_MAX))
    return Usage("CONF must be a conference number");
  if (command == "read" && (!Number(positional[1].c_str(), id) || id <= 0 || id > INT32_MAX))
    return Usage("ID must be a message id");

  int32_t ok = haveServer ? BrakkenServerConnectSpecific(nullptr, server.c_str()) : BrakkenServerConnect(nullptr);
  if (!ok) return Fail("connecting to the host server");
  // Zeroed so that the name is empty, not random bytes, if the call writes nothing.
  char connected[64] = {};
  GetConnectedServer(connected, sizeof connected);
  const std::string name = Shown(connected, sizeof connected);  // as the server's answer to discovery named it

  // Needs neither a context nor a login, so it returns before either is made and leaves no context
  // to delete.
  if (command == "ping") {
    TMakebrak mk{};
    if (!GetMakebrak(&mk)) return Fail("reading the host's configuration");
    plat::SetLastError(0);
    int32_t online = GetUsersOnline();
    if (online == 0 && plat::GetLastError() != 0) return Fail("asking the users online");
    std::printf("server %s: interface %d.%d, system \"%s\", %d user(s) online\n", name.c_str(), GetBrakkenVersion(),
                GetBrakkenBuild(), Shown(mk.SystemName, sizeof mk.SystemName).c_str(), online);
    return 0;
  }

  if (!BrakkenServerCreateContext()) return Fail("creating the context");
  // From here on failures go into rc instead of returning, so that the context is deleted at the
  // end on every branch.
  int rc = 0;
  if (command == "login" && !user.empty()) {
    std::string password;
    // A variable that is set wins even when it is empty; standard input is then not read.
    if (const char* env = std::getenv("QOHOST_PASSWORD")) {
      password = env;
    } else if (!std::getline(std::cin, password)) {
      password.clear();
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    // LoginUser takes an id, so the name is looked up first, before anyone is logged in on this
    // context.
    TUserNameRec rec{};
    if (!LookupName(user.c_str(), &rec)) {
      rc = Fail("looking the user up");
    } else if (!LoginUser(rec.UserId, password.c_str(), nullptr)) {
      rc = Fail("the user login");
    } else {
      std::printf("user %s (id %d) logged in on %s\n", Shown(rec.Name, sizeof rec.Name).c_str(), rec.UserId,
                  name.c_str());
    }
  } else if (!LoginSystem()) {
    // Fail comes first, before the registry calls behind the hint can replace the last error it
    // prints.
    rc = Fail("the system login");
    if (!SystemPasswordSet())
      std::fprintf(stderr, "qohost: no SystemPassword is set under HKEY_CURRENT_USER\\Software\\QDL\\Brakken\n");
  } else if (command == "login") {
    // The condition above has already made the system login, so this branch and those below it run
    // only after it succeeded.
    std::printf("system login accepted by %s\n", name.c_str());
  } else if (command == "confs") {
    rc = Confs();
  } else if (command == "post") {
    rc = Post(int32_t(conf), positional[1], from, to, subject);
  } else if (command == "read") {
    rc = Read(int32_t(conf), int32_t(id));
  } else if (command == "walk") {
    rc = Walk(int32_t(conf), int32_t(fromNumber));
  } else if (command == "user") {
    if (positional[0] == "list") {
      rc = UserList();
    } else if (positional[0] == "add") {
      rc = UserAdd(positional[1], passwordFile, security);
    } else {
      // Words 0 and 1 are the subcommand and the name; the count checked earlier guarantees at
      // least one profile after them.
      rc = UserSetSecurity(positional[1], std::vector<std::string>(positional.begin() + 2, positional.end()));
    }
  } else {
    // What is left is the nodes command. The status is set only once a requested node has been
    // taken, and a failure of either step skips the listing.
    if (allocate >= 0 && !AllocateNode(int32_t(allocate), 0, "qohost")) {
      rc = Fail("allocating the node");
    } else if (status >= 0 && !SetNodeStatus(int32_t(status))) {
      rc = Fail("setting the node status");
    } else {
      // Node 0 without an error means that this context holds none, so the error is cleared before
      // asking.
      plat::SetLastError(0);
      int32_t node = GetNode();
      if (node == 0 && plat::GetLastError() != 0) {
        rc = Fail("asking the node");
      } else {
        std::printf("node %d on %s\n", node, name.c_str());
        std::map<int32_t, TConnectionInfo> holders;
        rc = NodeHolders(holders);
        // If the connections could not be listed, the count of 0 skips the loop and rc keeps the
        // failure.
        const int32_t count = rc == 0 ? GetNodeCount() : 0;
        for (int32_t n = 1; n <= count; ++n) {
          TNodeInfo info{};
          if (!GetNodeInfo(n, &info)) {
            rc = Fail("reading a node's state");
            break;
          }
          const auto held = holders.find(n);
          std::printf("host node %d: %s\n", n,
                      HolderText(Text(info.User.Name, sizeof info.User.Name),
                                 held == holders.end() ? nullptr : &held->second)
                          .c_str());
        }
        // Output to a pipe is buffered in full; without the flush a reader would see nothing until
        // the hold is over.
        std::fflush(stdout);
        if (hold > 0) std::this_thread::sleep_for(std::chrono::seconds(hold));
      }
    }
  }
  // Comes after the hold, so the context that holds the node lives for the whole of that time.
  BrakkenServerDeleteContext();
  return rc;
}
