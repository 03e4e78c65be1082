// scanbatch: what lets the echo scanner work in batches without weakening
// what a killed scan leaves behind.
//
// TScanJournal notes, for the batch of exported messages whose Sent mark is
// still to be sent to the host, where each packet it wrote into ended before
// (a line "P <offset> <name>", -1 for a packet made in the batch), and, just
// before the mark call goes out, its conference and message ids ("M <conf>
// <id>...").
// A scan killed in between is settled by the next one: without the ids line
// the packets are cut back to where the batch began (the messages go out with
// the next scan, once); with it the packets are whole and only the marks are
// sent again. The journal is empty whenever no batch is open.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/hostwalk.h"
#include "hostclient/qorecords.h"
#include "platform/files.h"

class TScanJournal {
 public:
  // What a journal left by a killed scan asks for.
  struct TLeftOver {
    int32_t Conf = 0;
    std::vector<int32_t> Ids;   // not empty: the marks of these are to be sent again
    struct TPacket {
      int64_t Before;           // -1: the packet was made in the batch
      std::string Name;
    };
    std::vector<TPacket> Packets;  // without ids: cut these back
  };

  TScanJournal() = default;
  ~TScanJournal();
  TScanJournal(const TScanJournal&) = delete;
  TScanJournal& operator=(const TScanJournal&) = delete;
  // The journal's file; a batch open in another is closed first.
  void SetPath(const std::string& path);
  const std::string& Path() const { return path_; }

  // Reads what a killed scan left; false when there is nothing (or no file).
  // A line without its end is as if it was never written. Error: set when
  // the file exists but cannot be read.
  bool ReadLeftOver(TLeftOver& out, std::string& error);

  // A batch begins: the journal holds nothing before. 0 or the error.
  uint32_t Begin(int32_t conf);
  bool Open() const { return open_; }
  // The packet NAME ended at BEFORE (-1: made now) before the batch first
  // wrote into it; once per packet and batch (*first tells whether this was
  // the first time). 0 or the error.
  uint32_t NotePacket(const std::string& name, int64_t before, bool* first = nullptr);
  // The batch's ids, just before the host is asked to mark them. 0 or the error.
  uint32_t NoteIds(const std::vector<int32_t>& ids);
  // The batch is settled: the journal is emptied. 0 or the error.
  uint32_t End();
  // Closes the batch and leaves what the journal holds for the next run.
  void Abandon();
  // Empties the journal and removes it.
  uint32_t Clear();
  // The end of a run that used the journal: removes it (it is empty then).
  // A journal this run did not open is left alone. 0 or the error.
  uint32_t Finish() { return file_.IsOpen() && !open_ ? Clear() : 0; }

 private:
  uint32_t Append(const std::string& line);
  std::string path_;
  plat::File file_;
  bool open_ = false;     // a batch is open
  uint64_t end_ = 0;
  int32_t conf_ = 0;
  std::set<std::string> noted_;
};

// Cuts a packet back to OFFSET (the closing zero word written there); a
// packet noted as made in the batch (-1) is removed. 0 or the error.
uint32_t CutPacketBack(const std::string& path, int64_t offset);
