// queshow: prints the bundle queue KZOBMAIL.DAT and the poll queue KZQUEUE.DAT
// of a system directory, one entry a line, for the kzmail tests and the
// demonstration.
//
//   kzmail_helper_queshow SYSDIR
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/ftnaddr.h"
#include "common/kzfuncs.h"
#include "common/querecs.h"

namespace {

// Appends the file's records to OUT in file order. False means only that the file could not be
// opened; an empty file gives true and no records, so main prints "0 entries" for it and "none"
// for a missing one.
template <typename Rec>
bool ReadAll(const std::string& path, std::vector<Rec>& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  // Each read fills the record's bytes directly, so Rec must have exactly the layout on disk. A
  // short read ends the loop, and an incomplete record at the end is not listed.
  Rec r;
  while (f.read(reinterpret_cast<char*>(&r), sizeof r)) out.push_back(r);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) == "--help") {
    // With argc 2 this point is reached only by --help, which prints to stdout and returns 0. A
    // wrong argument count goes to stderr and returns 2.
    std::fputs("usage: kzmail_helper_queshow SYSDIR   (prints KZOBMAIL.DAT and KZQUEUE.DAT)\n", argc == 2 ? stdout : stderr);
    return argc == 2 ? 0 : 2;
  }
  std::string dir = argv[1];
  // The file names are appended directly, so "sys" has to become "sys/". An empty argument stays
  // empty and means the current directory.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  std::vector<TMailQueRec> mail;
  if (!ReadAll(dir + kMailQueueFile, mail)) {
    std::printf("%s: none\n", kMailQueueFile);
  } else {
    std::printf("%s: %zu entr%s\n", kMailQueueFile, mail.size(), mail.size() == 1 ? "y" : "ies");
    for (const TMailQueRec& m : mail) {
      const TFtnAddr dest = m.Dest;
      const uint32_t flags = m.Flags;
      std::printf("  status %d  to %-14s  bundle %s%s  flags [%s]\n", int(m.Status), AddrToStr(dest).c_str(),
                  m.BundleDir.str().c_str(), m.BundleName.str().c_str(), MailFlagsToStr(flags).c_str());
    }
  }
  std::vector<TPollQueRec> polls;
  // The poll queue is read whether or not there was a bundle queue, and a missing file does not
  // change the exit code.
  if (!ReadAll(dir + kPollQueueFile, polls)) {
    std::printf("%s: none\n", kPollQueueFile);
  } else {
    std::printf("%s: %zu entr%s\n", kPollQueueFile, polls.size(), polls.size() == 1 ? "y" : "ies");
    for (const TPollQueRec& p : polls) {
      const TFtnAddr addr = p.Addr;
      std::printf("  status %d  poll %-14s  line %d  mail waiting %d  id %d\n", int(p.Status),
                  AddrToStr(addr).c_str(), int(p.Line), int(p.MailWaiting), int(p.EntryId));
    }
  }
  return 0;
}
