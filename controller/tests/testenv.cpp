// Every controller test runs with its own registry and docs directories.
#include "tests/support/owndirs.h"

namespace {
[[maybe_unused]] const bool kInstalled = kztest::InstallOwnDirectories("kz_ctltest");
}  // namespace
