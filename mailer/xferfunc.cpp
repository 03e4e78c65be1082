/*
 * Turns a line's settings into one transfer request per call, for ZModem or XModem, and turns the
 * outcome into a bool. Control goes from the request through RunTransfer to ReportError, which
 * must come straight after because it reads the end state the line keeps of its last transfer. The
 * receiving calls then log and dispose of the list they get back; the sending calls leave the
 * caller's list alone, neither logged nor freed.
 */
#include "mailer/xferfunc.h"

#include "common/apmisc.h"
#include "mailer/apzmodem.h"

namespace {

// A transfer that ended with an error: said at once, and noted as why the
// session failed.
void ReportError(TTransferLine& line, bool receiving, uint16_t status) {
  if (status == 0) return;
  const std::string head = std::string(receiving ? "Receive Error (" : "Transmit Error (") + std::to_string(status) + ") ";
  const std::string why = TransferFailureText(line);
  // With the carrier lost, the noted reason reads "Remote Carrier Dropped While Receiving";
  // otherwise it is the numbered form, "Receive Error (5) " and the text. The sink's line carries
  // the number in both cases.
  NoteSessionFailure(line, line.LastCarrierLost ? why + (receiving ? " While Receiving" : " While Sending") : head + why);
  if (line.Sink != nullptr) line.Sink->ErrorLine(head + why);
}

bool ZedZapFor(const TTransferLine& line, int32_t rate) {
  return line.ZedZapEnabled && line.RemoteZedZap && rate >= 9600;
}

// A ConnectRate of 0 falls back to the port's Baud, and no port gives 0, which is below 9600 and
// so keeps ZedZap off.
int32_t RateOf(const TTransferLine& line) {
  return line.ConnectRate != 0 ? line.ConnectRate : static_cast<int32_t>(line.Port != nullptr ? line.Port->Baud : 0);
}

}  // namespace

bool ReceiveFiles(TTransferLine& line) {
  TTransferRequest req;
  req.Protocol = kZmodem;
  req.Direction = 2;
  req.TargetDir = line.InboundPath;
  req.ConnectRate = line.ConnectRate;
  req.ZedZap = ZedZapFor(line, RateOf(line)) ? 1 : 0;
  req.RtsLowOnWrite = line.RtsLowOnWrite ? 1 : 0;
  req.KeepPartial = line.KeepPartial ? 1 : 0;
  req.NewerOnly = line.NewerOnly ? 1 : 0;
  req.Different = line.Different ? 1 : 0;
  req.CloseWaitSecs = 2;
  req.CloseTries = 2;
  const uint16_t status = RunTransfer(line, req, "");
  ReportError(line, true, status);
  // Taken before the list is logged and disposed of. It doesn't depend on the status, so files
  // that came before an error are still logged and give true.
  const bool any = req.FileList != nullptr && req.FileList->Head != nullptr;
  if (any) WriteTransferLog(line, line.XferLogFlag, line.HostNode, 2, req.FileList, line.RemoteAddrText);
  DisposeStrList(req.FileList);
  return any;
}

bool SendFiles(TTransferLine& line, TStrList* list, const std::string& name) {
  TTransferRequest req;
  req.Protocol = kZmodem;
  req.Direction = 1;
  req.FileList = list;
  req.ConnectRate = line.ConnectRate;
  req.ZedZap = ZedZapFor(line, RateOf(line)) ? 1 : 0;
  req.AskResume = line.AskResume ? 1 : 0;
  req.CloseWaitSecs = 30;
  req.CloseTries = 3;
  const uint16_t status = RunTransfer(line, req, name);
  ReportError(line, false, status);
  return status == 0;
}

bool ReceiveXmodem(TTransferLine& line, const std::string& name, std::string& receivedName, uint8_t mode,
                   uint8_t batch) {
  TTransferRequest req;
  req.Protocol = 0;
  req.Direction = 2;
  req.TargetDir = line.InboundPath;
  req.ConnectRate = line.ConnectRate;
  req.XmodemMode = mode;
  req.XmodemBatch = batch;
  const uint16_t status = RunTransfer(line, req, name);
  ReportError(line, true, status);
  bool got = false;
  for (TStrNode* n = req.FileList != nullptr ? req.FileList->Head : nullptr; n != nullptr; n = n->Next)
    if (n->Word2 == fsSent) {
      receivedName = n->KeyStr();
      got = true;
      break;
    }
  if (req.FileList != nullptr && req.FileList->Head != nullptr)
    WriteTransferLog(line, line.XferLogFlag, line.HostNode, 2, req.FileList, line.RemoteAddrText);
  DisposeStrList(req.FileList);
  return got;
}

bool SendXmodem(TTransferLine& line, TStrList* list, const std::string& name, uint8_t mode, uint8_t batch) {
  TTransferRequest req;
  req.Protocol = 0;
  req.Direction = 1;
  req.FileList = list;
  req.ConnectRate = line.ConnectRate;
  req.XmodemMode = mode;
  req.XmodemBatch = batch;
  const uint16_t status = RunTransfer(line, req, name);
  ReportError(line, false, status);
  return status == 0;
}
