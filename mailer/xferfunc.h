// xferfunc: the four transfer calls of the sessions. Each fills a request from
// the line's settings, runs it and reports a failure in the line window.
#pragma once
#include <string>

#include "mailer/transfer.h"

// Receives files by ZModem into the inbound directories; true when the list of
// received files has an entry (of any status). The list is logged and freed.
bool ReceiveFiles(TTransferLine& line);
// Sends a list (or the single Name) by ZModem; true when the port status is 0.
bool SendFiles(TTransferLine& line, TStrList* list, const std::string& name);
// Receives by XModem; true when a file came. ReceivedName gets the first path.
// Batch: kXmOneFile, kXmBatch, or kXmFirstOfBatch (the first file of a sender's
// batch; its end is taken when it follows, a next file is left on the line).
inline constexpr uint8_t kXmOneFile = 0, kXmBatch = 1, kXmFirstOfBatch = 2;
bool ReceiveXmodem(TTransferLine& line, const std::string& name, std::string& receivedName, uint8_t mode,
                   uint8_t batch);
// Batch kXmFirstOfBatch sends without the batch's end: the files that follow
// are sent by the next call.
bool SendXmodem(TTransferLine& line, TStrList* list, const std::string& name, uint8_t mode,
                uint8_t batch = kXmBatch);
