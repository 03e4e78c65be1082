#include "fuzz/emsi_wire/emsi_wire_fuzz.h"
#include "fuzz/fuzz_args.h"
#include "fuzz/fuzz_entry.h"

#include <cctype>
#include <filesystem>
#include <memory>

#include "fuzz/served_env.h"
#include "mailer/apcom.h"
#include "mailer/apmem.h"
#include "mailer/apport.h"
#include "mailer/emsifunc.h"

namespace {

// One memory port for the process; the remote's bytes are queued on it.
struct WirePort {
  std::shared_ptr<TMemPortPair> pair;
  TPortRec* port = nullptr;
  WirePort() {
    InstallMemoryPortDriver();
    CharReadySleep = 0;
    pair = TMemPortPair::Create("FUZZ-EMSI-WIRE", 70000);
    pair->SetDceLines(msDCD | msDSR | msCTS);
    if (PortDriverTable.DrvOpen(port, "FUZZ-EMSI-WIRE", 19200, 0, 8, 1, 8192, 8192,
                                ptDefaultOptions + ptBufferedInput) != 0)
      std::abort();
  }
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

}  // namespace

bool EmsiWireCheck(const uint8_t* data, size_t size, std::string& why) {
  static WirePort wire;
  const kzfuzz::ServedEnv& env = kzfuzz::ServedEnv::Get();
  // The input, completed so that every read the reader makes finds its bytes
  // (a short input would only make it wait for its time-out).
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.size() < 4) bytes.append(4 - bytes.size(), '0');
  size_t length = 0;
  bool digits = true;
  for (int i = 0; i < 4; ++i) {
    const int d = HexDigit(bytes[static_cast<size_t>(i)]);
    digits = digits && d >= 0;
    length = length * 16 + static_cast<size_t>(d < 0 ? 0 : d);
  }
  if (digits && length > 0 && bytes.size() < 4 + length + 5) bytes.append(4 + length + 5 - bytes.size(), '\r');
  PortDiscardInput(wire.port);
  for (size_t done = 0; done < bytes.size();) {
    const size_t n = wire.pair->DceWrite(bytes.data() + done, bytes.size() - done);
    if (n == 0) {
      why = "the port took no more bytes";
      return false;
    }
    done += n;
  }

  TSessionLine line;
  line.Port = wire.port;
  line.Cfg.WorkPath.assign(env.work);
  line.VerboseLog = true;  // a damaged packet is copied to the work directory
  bool ok = true;
  if (ReceiveEmsiDat(line) && RemoteEmsiUsable(line)) {
    DeriveRemoteFields(line);
    if (line.RemoteEmsi.AddressList.str().find_first_not_of(' ') == std::string::npos) {
      why = "a packet without an address was taken";
      ok = false;
    } else if (line.RemoteAddrText.size() > 60 || line.RemoteHexName.size() != 8) {
      why = "derived fields out of size: " + line.RemoteAddrText + " / " + line.RemoteHexName;
      ok = false;
    }
  }
  // Whatever the reader wrote lies in the work directory; it is removed here.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(env.root, ec)) {
    if (!e.is_directory()) {
      why = "a file was written beside the work directory: " + e.path().string();
      ok = false;
    }
  }
  for (const auto& e : std::filesystem::directory_iterator(env.work, ec)) std::filesystem::remove(e.path(), ec);
  line.Port = nullptr;
  return ok;
}

KZ_FUZZ_ENTRY(EmsiWireCheck)
// The check makes another folder the current directory.
KZ_FUZZ_ABSOLUTE_PATHS()
