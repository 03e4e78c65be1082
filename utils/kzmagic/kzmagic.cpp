// kzmagic: keeps the magic names of KZMAGIC.DAT, the words a file request can
// name instead of files: lists them, adds one, replaces or updates the file
// masks of one, and makes one inactive. It never creates the file (the
// configuration program does). Run in the installation root.
#include <string>

#include "common/cmdlib.h"
#include "common/dirlib.h"
#include "common/fiolib.h"
#include "common/kzfuncs.h"
#include "common/strlib.h"
#include "utils/queview.h"

namespace {

constexpr const char* kPlusMinus = "\xC2\xB1";  // the console's plus-minus sign, as UTF-8

// main passes true when it refuses the parameters and false when help was asked for.
void Usage(bool invalid) {
  if (invalid) {
    Say();
    Say("INVALID SYNTAX");
    Say();
  }
  Say("syntax: KZMagic <MagicName> [options]");
  Say();
  Say("options");
  Say();
  Say(" /ADD <FileSpec>           : Add Magic Name (no replacement).");
  Say(" /DEL                      : Delete Magic Name.");
  Say(" /REP <FileSpec>           : Replace file spec (no add).");
  Say(" /UPD <FileSpec> [/NEWEST] : Update, Replace or Add if not found.");
  Say("                           : Use /NEWEST to use newest file only, combine");
  Say("                           : wild card file search specification.");
  Say();
  Say("/ADD only options (Also /UPD if adding)");
  Say();
  Say(std::string(" /SS") + kPlusMinus + std::string(22, ' ') + ": Secured Session  (default /S-)");
  Say(std::string(" /KZ") + kPlusMinus + std::string(22, ' ') + ": Vantorim Ravelo Session (default /P-)");
  Say(" /P <password>             : password (default none)");
  Say(" /N <spec>                 : Nodes Allowed (Default WORLD)");
}

// The switches that end a value: a file path on this system starts
// with "/" too, so only KZMAGIC's own switches end one.
bool IsOwnSwitch(const std::string& param) {
  // Upper case and a leading "/" make "-add" equal to "/ADD"; a lone "-" is left as it is.
  std::string s = StrUpCase(param);
  if (s.size() > 1 && s[0] == '-') s[0] = '/';
  for (const char* sw : {"/ADD", "/REP", "/UPD", "/DEL", "/NEWEST", "/P", "/N", "/?"})
    if (s == sw) return true;
  // Leaves room for one sign after the name: "/SS+" and "/KZ-" are switches, while "/KZFILES" is
  // too long and stays part of a value.
  return s.size() <= 4 && (s.rfind("/SS", 0) == 0 || s.rfind("/KZ", 0) == 0);
}

// The parameters after the switch, joined by blanks, up to the next switch.
std::string SwitchValue(const char* sw, bool* present = nullptr) {
  // An absent switch and one without a value both give an empty string, so callers that need the
  // difference ask for present. For /UPD /srv/a.zip b.zip /NEWEST the value is "/srv/a.zip b.zip":
  // the first path is no switch of this program, and /NEWEST ends it.
  uint8_t at = 0;
  const bool found = FindParam(sw, 0, at);
  if (present) *present = found;
  if (!found) return {};
  std::string v;
  for (int i = at + 1; i <= CmdParamCount(); ++i) {
    const std::string p = CmdParamStr(i);
    if (IsOwnSwitch(p)) break;
    v += (v.empty() ? "" : " ") + p;
  }
  return v;
}

// The newest ordinary file the mask finds (of equal times the first found), as
// the mask's directory + its name; the mask itself when it finds nothing.
std::string NewestFile(const std::string& mask) {
  TKYFindData fd;
  std::string best;
  plat::FileTime bestTime = 0;
  for (uint32_t r = DirFindFirst(mask, kFaFilesOnly, fd); r == 0; r = DirFindNext(fd)) {
    if (best.empty() || fd.FindData.lastWrite > bestTime) {
      best = fd.Name;
      bestTime = fd.FindData.lastWrite;
    }
  }
  DirFindClose(fd);
  if (best.empty()) return mask;
  const std::string dir = FilePathOf(mask);
  // The search yields bare names, so the mask's directory goes back in front: /srv/nodediff.* with
  // nodediff.a12 as the newest gives /srv/nodediff.a12.
  return (dir.empty() ? std::string() : AddBackSlash(dir)) + best;
}

// Add writes only when the name is missing, Rep only when it is there, and Upd in both cases.
enum class TCommand { Add, Rep, Upd };

// Path has to be set before any method is called. Each method opens the table and closes it again
// itself, so nothing stays open between calls.
struct TMagic {
  std::string Path;

  // Opens KZMAGIC.DAT (never created); false after saying why.
  bool Open(plat::File& f) {
    std::string why;
    switch (OpenQueueFile(f, Path, false, why)) {
      case TQueOpen::Opened: return true;
      case TQueOpen::Missing: Say("Cannot open " + Path + ": it does not exist"); return false;
      case TQueOpen::Failed: Say(why); return false;
    }
    return false;
  }

  // Walks the table to the first live record with the name and lets that one decide; returning
  // false from the callback ends the walk. The record is appended only after the walk has found
  // none.
  int Write(TCommand cmd, TMagicRec made, const std::string& spec, bool newest) {
    plat::File f;
    if (!Open(f)) return kViewNoFile;
    const std::string stored = cmd == TCommand::Upd && newest ? NewestFile(spec) : spec;
    int rc = kViewDone;
    bool found = false;
    ForEachQueEntry<TMagicRec>(
        f,
        [&](uint64_t i, TMagicRec& r) {
          // Inactive records are passed over, so a deleted name can be added again and gets a new
          // record. The comparison is exact and relies on main having put the name in upper case.
          if (r.Status != kQueLive || r.MagicName.str() != made.MagicName.str()) return true;
          found = true;
          if (cmd == TCommand::Add) {
            Say("Magic name already exist. No addition made.");
            return false;
          }
          // Only the file masks of an existing record change. The password, nodes and session
          // switches in made count just for a new record, so /UPD on a known name ignores them.
          r.FileSpec = stored;
          if (!WriteQueEntry(f, i, r)) {
            Say("! Cannot write " + Path);
            rc = kViewFailed;
            return false;
          }
          Say(cmd == TCommand::Rep ? std::string("Magic name file specification replaced.")
                                   : "Magic Name updated with file " + stored);
          return false;
        },
        [](uint64_t, uint32_t) { return true; });
    if (!found && cmd != TCommand::Rep) {
      made.FileSpec = stored;
      // The entry count is the index one past the last record, so this write appends.
      if (WriteQueEntry(f, QueEntryCount<TMagicRec>(f), made)) {
        Say("New Magic Name & File specification Added");
      } else {
        Say("! Cannot write " + Path);
        rc = kViewFailed;
      }
    }
    CloseLockedFile(f, true);
    return rc;
  }

  int Delete(const std::string& name) {
    plat::File f;
    bool done = false;
    int rc = kViewDone;
    if (Open(f)) {
      ForEachQueEntry<TMagicRec>(
          f,
          [&](uint64_t i, TMagicRec& r) {
            if (r.Status != kQueLive || r.MagicName.str() != name) return true;
            // The record stays in its place with a new status, so the records after it keep their
            // positions.
            r.Status = kMagicInactive;
            done = WriteQueEntry(f, i, r);
            if (!done) rc = kViewFailed;
            return false;
          },
          [](uint64_t, uint32_t) { return true; });
      CloseLockedFile(f, true);
    } else {
      rc = kViewNoFile;
    }
    Say(done ? "Magic word \"" + name + "\" is now inactive" : "MAGIC WORD \"" + name + "\" NOT FOUND");
    return rc;
  }

  int List(const std::string& name) {
    plat::File f;
    if (!Open(f)) return kViewNoFile;
    ForEachQueEntry<TMagicRec>(
        f,
        [&](uint64_t, TMagicRec& r) {
          // An empty name lists the live records of all names.
          if (r.Status != kQueLive || (!name.empty() && r.MagicName.str() != name)) return true;
          std::string words = r.FileSpec.str();
          // The first mask stands beside the name, padded with dots to 20 columns, and the others
          // go below it, indented by the same 20.
          Say(StrPadCh(r.MagicName.str(), '.', 20) + StrCutWord(words, 255));
          for (std::string w = StrCutWord(words, 255); !w.empty(); w = StrCutWord(words, 255))
            Say(std::string(20, ' ') + w);
          return true;
        },
        [](uint64_t, uint32_t) { return true; });
    CloseLockedFile(f, true);
    return kViewDone;
  }
};

}  // namespace

int main(int argc, char** argv) {
  CmdLineInit(argc, argv);
  Say(std::string("KZMagic v") + kViewVersion);
  uint8_t at = 0;
  // Help is answered before the configuration is loaded, so it also works outside the installation
  // root.
  if (FindParam("/?", 0, at) || HelpRequested(false)) {
    Usage(false);
    if (CmdParamStr(1) == "--help") {
      Say();
      Say("Run in the installation root (the table is ROOT/SYSTEM/KZMAGIC.DAT, made empty");
      Say("by kzinit). File specifications keep their case.");
      Say("Exit codes: 0 done, 1 no configuration, 2 invalid syntax, 3 KZMAGIC.DAT cannot");
      Say("be opened, 4 a write failed.");
    }
    return kViewDone;
  }
  // A file mask runs up to the next switch and may start with "/".
  if (const std::string problem =
          UnknownSwitchProblem({{"/?"}, {"--HELP"}, {"/ADD", -1}, {"/REP", -1}, {"/UPD", -1}, {"/DEL"}, {"/NEWEST"},
                                {"/P", -1}, {"/N", -1}, {"/SS", 0, true}, {"/KZ", 0, true}});
      !problem.empty()) {
    Say("! " + problem);
    Usage(true);
    return kViewUsage;
  }
  TKZConfig cfg;
  if (!LoadViewerConfig(cfg)) {
    Say(kMissingConfigText);
    return kViewNoConfig;
  }
  TMagic magic;
  magic.Path = SystemDir() + kMagicFile;

  const std::string name = StrUpCase(CmdParamStr(1));
  // The magic name has to come first; a switch in its place is refused. No parameter at all is
  // allowed and ends in the full list.
  if (!name.empty() && name[0] == '/') {
    Usage(true);
    return kViewUsage;
  }
  TMagicRec made{};
  made.MagicName = name;
  // Stays in force unless /N is given.
  made.GroupAddr = "WORLD";
  made.SecuredOnly = FindParamOnOff("/SS", 3, false) ? 1 : 0;
  made.MemberOnly = FindParamOnOff("/KZ", 3, false) ? 1 : 0;
  bool present = false;
  const std::string group = StrUpCase(SwitchValue("/N", &present));
  if (present) {
    // The nodes allowed are address masks: a bad one, or a list cut to fit,
    // would admit others than were named.
    if (const std::string why = FtnAddrListProblem(group, TAddrForm::Mask); !why.empty()) {
      Say("! /N " + why + "; nothing written");
      return kViewUsage;
    }
    if (!made.GroupAddr.try_assign(group)) {
      Say("! /N is longer than " + std::to_string(made.GroupAddr.capacity()) + " characters; nothing written");
      return kViewUsage;
    }
  }
  // SwitchValue sets present anew on each call, so the result for /N does not carry over to the
  // password.
  const std::string password = StrUpCase(SwitchValue("/P", &present));
  if (present) made.Password = password;

  // The order of this table decides, not that of the command line: with both /ADD and /UPD given,
  // /ADD is carried out. /DEL is looked at only when none of the three is there.
  struct {
    const char* sw;
    TCommand cmd;
  } const commands[] = {{"/ADD", TCommand::Add}, {"/REP", TCommand::Rep}, {"/UPD", TCommand::Upd}};
  for (const auto& c : commands) {
    const std::string spec = SwitchValue(c.sw, &present);
    if (!present) continue;
    if (spec.empty() || name.empty()) {
      Usage(true);
      return kViewUsage;
    }
    // Refused here, before the table is opened, rather than stored incomplete.
    if (spec.size() > 255) {
      Say("! The file mask is longer than 255 characters: nothing written");
      return kViewUsage;
    }
    // /NEWEST has an effect only together with /UPD.
    return magic.Write(c.cmd, made, spec, c.cmd == TCommand::Upd && HasParam("/NEWEST"));
  }
  if (FindParam("/DEL", 0, at)) {
    if (name.empty()) {
      Usage(true);
      return kViewUsage;
    }
    return magic.Delete(name);
  }
  // Without a command the name, if there is one, is just looked up and shown.
  return magic.List(name);
}
