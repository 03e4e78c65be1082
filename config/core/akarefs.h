// akarefs: which records still name an own address (AKA) by its number.
//
// Events, file announcements, networks, mail and file echoes and node book
// entries store the number of a KZALIAS.DAT record, not the address. Before the
// mailer setup gives a number to a new alias or deletes one, it asks here, so
// that a number some record still holds never silently points at another
// address. 0 and 65535 (-1) mean the main address and are never counted.
//
// Sources, in the order they are reported:
//   KZEVTS.DAT    the event's alias
//   KZTICANN.DAT  the announcement's address
//   KZMNET.DAT    the mail network's address
//   KZFNET.DAT    the file network's address
//   KZMECHO.DAT   the mail echo's address
//   KZFECHO.DAT   the file echo's address
//   KZNODE.DAT    the node's TIC and packet addresses (a node counts once)
// A source that does not exist names nothing; one that exists but cannot be
// read is listed by Unreadable() and the caller lets the operator decide. The
// databases are read, never created.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class AkaReferences {
 public:
  static constexpr size_t kSources = 7;
  static const std::array<const char*, kSources> kSourceFiles;

  struct TUse {
    std::string File;
    int Count = 0;
  };

  explicit AkaReferences(std::string systemDir);

  // Reads every source again (the database engine must be running for the
  // three databases; without it they count as unreadable).
  void Scan();

  // The files that name the number, with their counts, in source order.
  std::vector<TUse> UsesOf(uint16_t number) const;
  bool Named(uint16_t number) const { return !UsesOf(number).empty(); }
  // "1 record in KZEVTS.DAT, 2 records in KZNODE.DAT"; empty when none.
  std::string UseText(uint16_t number) const;
  // The highest number any readable source names; 0 when none.
  uint16_t Highest() const;
  // The files that exist but could not be read by the last Scan.
  const std::vector<std::string>& Unreadable() const { return unreadable_; }

 private:
  void Count(size_t source, uint16_t number);
  template <typename Rec, typename Field>
  void ScanFlatFile(size_t source, Field field);
  template <typename Db, typename Rec, typename Fn>
  void ScanDatabase(size_t source, Fn fields);

  std::string dir_;
  std::map<uint16_t, std::array<int, kSources>> counts_;
  std::vector<std::string> unreadable_;
};
