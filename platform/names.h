// Names of this machine, its user and the running program.
#pragma once
#include <string>

namespace plat {

// The computer name: the host name before its first ".", cut to 15 characters (the
// length of a Windows computer name). Client and server both use this one function,
// so the names they compare always agree.
std::string ComputerName();
// The same rule applied to a given host name.
std::string ComputerNameOf(const std::string& hostName);

// The login name of the process's real user ("uid N" when the user has no entry in the
// user database).
std::string UserName();

// The running program's file: full path ("/usr/lib/kz/kzmail"), its directory with a
// trailing "/" and its bare file name ("kzmail").
std::string ProgramPath();
std::string ProgramDir();
std::string ProgramName();

// An installed program (cmake --install: PREFIX/bin/, PREFIX/lib/, PREFIX/share/kz/)
// finds what ships with it beside its directory. PREFIX/share/kz/ with a "/" when
// the program runs from such an installation, else empty (a build tree, where
// tests choose their texts themselves).
std::string InstalledShareDir();
// The folder "lib/" beside the program's own folder, with a "/", when it exists
// (PREFIX/lib/ for PREFIX/bin/kzstart, build/lib/ in a build tree); else empty.
// The run path of every program names the same folder, so the libraries bound by
// name come from where the linked ones come from, installed or not.
std::string ProgramLibraryDir();

// A short stable name for TEXT: its 64-bit FNV-1a hash as 16 lower-case hex
// digits. Not a secret, and two texts may share one.
std::string HashName(const std::string& text);

}  // namespace plat
