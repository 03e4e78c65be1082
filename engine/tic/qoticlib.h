// qoticlib: the TIC processor bound to the host. ImportTicFile stores a received
// file in its host file area with a host file record (or in a pass-through
// directory), DoPostMessage posts a TTicPostRequest into a host conference, and
// the FILE_ID.DIZ of an archive gives a long description when the TIC has none.
//
// The calling thread must hold a host server context (HostLogin and the like).
// Archives from outside are unpacked into a private directory below the work
// directory that is removed afterwards; FILE_ID.DIZ is read only when the
// archiver left a regular file of that name (in any case), never a link.
#pragma once
#include <cstdint>
#include <string>

#include "engine/tic/ticlib.h"

class TQOTicProcessor : public TTicProcessor {
 public:
  using TTicProcessor::TTicProcessor;

  // 0 stored; -1 no storage directory or file area; -3 the host record could not
  // be written or the file not examined; -4 the file could not be stored;
  // -5 the stored file is held open by another (try again next run; the
  // received file stays). The TIC file is left for ProcessTic, which deletes
  // it once the file has been forwarded and announced.
  int32_t ImportTicFile(const std::string& ticPath) override;
  int32_t DoPostMessage() override;
  // Unpacks with the archiver table; the archiver runs in OutPath.
  int32_t DecompressFile(const std::string& fileName, const std::string& fileSpec,
                         const std::string& outPath) override;

  // When File is an archive: its FILE_ID.DIZ becomes the long description (at
  // most 15 lines of 79 characters); true when one was read.
  bool ReadFileIdDiz();
  // DecompressFile(Archive, "FILE_ID.DIZ", OutPath); 0 on success.
  int32_t ExtractFileIdDiz(const std::string& archive, const std::string& outPath);

  static constexpr const char* kDefaultUploader = "KZTIC v3.0pr";
  static constexpr int32_t kStorageBusy = -5;

 private:
  int32_t PostRequestToHost();
  // HostFileCopy into storage, journaled first; a copy that a killed run of
  // this TIC was writing is waited for while the host still holds it.
  // storeError_ keeps the copy's error.
  bool CopyToStorage(const std::string& source, const std::string& target);
  uint32_t storeError_ = 0;
};
