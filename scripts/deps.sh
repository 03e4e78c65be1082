#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the peers of the
# protocol tests and the demo need, and only those that are missing.
# This is the one list of system packages of the project.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config git
  # the linker (CMakeLists.txt takes mold where it is installed)
  mold
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libsqlite3-dev
  # peer of the TIC benchmark's hatch CRC
  zlib1g-dev
  # scripts and tests
  python3 procps util-linux iproute2
  # peak memory of the nodelist benchmarks' programs (/usr/bin/time)
  time
  # peers of the tests (mscompress: the SZDD compressor and expander of the update installer's tests)
  zip unzip arj lrzsz socat crashmail mscompress
  # EMSI and YooHoo peer of the handshake tests
  ifcico
  # fuzz targets (-DKZ_FUZZ=ON)
  clang libclang-rt-14-dev
  # GUI programs and their offscreen tests (one fixed-pitch and one proportional family)
  qt6-base-dev fonts-dejavu-core
  # DCE/RPC peer of the host interface tests (run with /usr/bin/python3), and
  # the dissector of their capture check
  python3-impacket tshark
  # reads the reader's printed PDF pages back as text (pdftotext)
  poppler-utils
  # ANSI screen reference of the terminal emulator tests (run with /usr/bin/python3)
  python3-pyte
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# tshark's package asks whether ordinary users may capture: no, without asking.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
# Another installer may hold the dpkg lock for a while; wait for it.
APT_OPTS=(-o DPkg::Lock::Timeout=600 -y --no-install-recommends)
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
$SUDO apt-get "${APT_OPTS[@]}" install "${missing[@]}"
