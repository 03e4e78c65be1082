// changemarker: the marker file a long change writes before it changes
// anything, so that a program killed in the middle loses nothing: the next
// run reads what the change was to be and completes it.
//
// A marker is begun exclusively: its text is written whole under a work name
// of its own ("<marker>.<unique>.new"), locked from its making, flushed, and
// only then named the marker, a name that is never taken over. Of two
// programs beginning at once one gets the marker and the other is told; the
// marker on disk is always the whole text of the program that holds it.
//
// The lock is an OFD lock on the marker's first byte, held by the program
// whose change it is from the making of its text to its end, or by the
// program that takes over the marker of one that died. A look only asks
// (MarkerHeld), so it never keeps the lock from a program that takes it
// meanwhile. The text format is the caller's.
#pragma once
#include <functional>
#include <string>

namespace changemark {

// 1 when another program holds the lock of the marker at PATH, 0 when nobody
// does, -1 when it cannot be asked (no such marker, or it cannot be opened).
int MarkerHeld(const std::string& path);

// Flushes the folder DIR (a name made or removed there is then on disk).
bool FsyncDir(const std::string& dir);

// Removes the work files of PATH that programs killed while writing their
// text left (their lock went with them); one whose writer is at work is left
// to it.
void RemoveDeadWorkFiles(const std::string& path);


// What is at PATH when a marker is taken over.
enum class TTake {
  Taken,       // a marker nobody held: this one holds it now
  None,        // no marker (or it ended meanwhile)
  Busy,        // held by a running program: left to it
  NotAFile,    // a symbolic link or no regular file: never read through
  CannotOpen,  // it is there but cannot be opened
};

// The marker of one change, held by the program that makes (or completes) it.
class TChangeMarker {
 public:
  explicit TChangeMarker(std::string path);
  // Lets go of the marker without removing it: it stays, as after a kill.
  ~TChangeMarker();
  TChangeMarker(const TChangeMarker&) = delete;
  TChangeMarker& operator=(const TChangeMarker&) = delete;

  enum class TBegin {
    Begun,    // the marker is TEXT and this one holds it
    Present,  // a marker is there (another change's, or one not finished)
    Failed,   // it could not be written: Why says what failed
  };
  // Writes TEXT whole and names it the marker unless a marker is there.
  // Nothing may change unless it answers Begun.
  TBegin Begin(const std::string& text, std::string& why);

  // Takes over the marker a program that died left (removing the work files
  // of dead writers first). With NotAFile or CannotOpen, Why says what it is.
  TTake Take(std::string& why);

  bool Held() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  // The change ran to its end: the held marker goes (nothing happens when it
  // is not held). Only the very file held goes: whatever else bears the name
  // now is another's and stays. False when it could not be removed.
  bool Done();
  // Renames a marker that holds no change aside without replacing an earlier
  // one (PATH.BAD, PATH.BAD1 ...) and lets go of it: the marker this one holds,
  // or a link or special file at its name (what Take calls NotAFile: nothing a
  // change wrote, and nothing to lock), once the thing moved is seen to be the
  // very one. A regular file is never moved without its lock (it may be a
  // change under way that could not be opened here): errno ENOLCK then. The
  // name it got, or empty with errno set.
  std::string SetAside();
  // Lets go of a held marker and leaves it in place.
  void Release();

  // Called before each step of Begin that writes (tests kill it there).
  std::function<void()> Step;

 private:
  std::string path_, dir_;
  int fd_ = -1;
};

}  // namespace changemark
