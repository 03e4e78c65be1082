#!/usr/bin/env bash
# The README's "Set up a node" as an operator follows it, from an installed
# prefix: `cmake --install --strip` into a temporary prefix, then every shell
# block of that section, taken from README.md itself and run as written in one
# shell (with /srv/kz moved into the test's folder). Before the block that runs
# kzstart, another installation on the same host starts its own kzonline; kzstart
# (its first run answered with what it offers) must still start this root's
# programs, and the README's `kzcmd /STOPALL` must stop this root's alone.
#
# Everything runs inside a private network and process namespace: the host
# stand-in takes its default ports there, nothing leaves loopback, and every
# process the run starts ends with it. Exit 77 (skipped) where the system
# allows no such namespace.
# Usage: readme_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
BUILD=$(cd "$1" && pwd)
SRC=$(cd "$2" && pwd)
if ! /usr/bin/unshare -rnpf --mount-proc true 2> /dev/null; then
  echo "no private network and process namespace here (unshare -rnpf): skipped"
  exit 77
fi
# A short base: the root's path may have at most 35 characters.
T=$(mktemp -d /tmp/kzrd.XXXXXX)
trap 'rm -rf "$T"' EXIT
P="$T/prefix"
if ! cmake --install "$BUILD" --prefix "$P" --strip > "$T/install.log" 2>&1; then
  cat "$T/install.log"
  echo "FAILED: cmake --install --strip"
  exit 1
fi

# The section's shell blocks, in order, one file each.
mkdir -p "$T/blocks"
awk -v dir="$T/blocks" '
  /^## / { inside = ($0 == "## Set up a node") }
  inside && /^```sh$/ { n++; file = sprintf("%s/%02d.sh", dir, n); inblock = 1; next }
  inblock && /^```$/ { inblock = 0; close(file); next }
  inblock { print > file }
' "$SRC/README.md"
blocks=$(ls "$T/blocks" | wc -l)
if [ "$blocks" -lt 5 ]; then
  echo "FAILED: the README's set-up section has $blocks shell blocks"
  exit 1
fi
grep -q '^kzstart$' "$T"/blocks/*.sh || { echo "FAILED: no block of the set-up section runs kzstart"; exit 1; }
# The example's folders, moved into the test's.
sed -i "s|/srv/kz|$T/srv/kz|g" "$T"/blocks/*.sh

cat > "$T/run.sh" << 'EOF'
# Runs inside the namespaces: T and P from the environment.
set -uo pipefail
ip link set lo up || { echo "FAILED: no loopback in the network namespace"; exit 1; }
export HOME="$T/home" XDG_RUNTIME_DIR="$T/run" PATH="$P/bin:/usr/bin:/bin"
unset KZ_REGISTRY_DIR KZ_RPC_DIR KZ_LIB_DIR BrakkenServer BrakkenServerIP KZ_DISCOVERY_PORT DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
# The windows offscreen, every dialog answered with what it offers.
export QT_QPA_PLATFORM=offscreen KZ_TEST_DIALOGS="$T/dialogs.txt"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
# This user's processes as "program folder", program by its file name.
processes() {
  local p e
  for p in /proc/[0-9]*; do
    e=$(readlink "$p/exe" 2> /dev/null) || continue
    echo "$(basename "$e") $(readlink "$p/cwd")"
  done | sort
}
wait_for() {  # seconds, then a condition as words
  local secs=$1 i
  shift
  for ((i = 0; i < secs * 5; i++)); do "$@" && return 0; sleep 0.2; done
  return 1
}
runs_in() { processes | grep -qxF "$1 $2"; }
gone_from() { ! runs_in "$1" "$2"; }

OTHER="$T/srv/kz/other"
before_kzstart() {
  # Another installation on the same host, its mailer running from its own root.
  kzinit "$OTHER" > "$T/other-kzinit.out" 2>&1 || fail "kzinit of the other installation: $(cat "$T/other-kzinit.out")"
  (cd "$OTHER" && exec vmodem --link "$OTHER/modem1" > "$T/other-vmodem.out" 2>&1) &
  wait_for 30 grep -qs READY "$T/other-vmodem.out" || fail "the other installation's modem: $(cat "$T/other-vmodem.out")"
  (cd "$OTHER" && exec kzonline > "$T/other-kzonline.out" 2>&1) &
  wait_for 60 grep -qs "Waiting for call" "$OTHER/KZW1.LOG" ||
    fail "the other installation's kzonline: $(cat "$T/other-kzonline.out")"
}
after_kzstart() {
  local root=$PWD
  echo "--- KZSTART.LOG"
  cat KZSTART.LOG
  grep -q "Brakken path    : $P/bin/" KZSTART.LOG || fail "the first run did not offer the host programs' folder $P/bin/"
  for want in "qoonline $P/bin" "kzecho $root" "kzonline $root" "kzonline $OTHER"; do
    runs_in $want || fail "$want is not running: $(processes | tr '\n' ';')"
  done
  for f in "Brakken \"Tarnhaven\" Main Directory | " "Vantorim Ravelo/Brakken! Startup Options |  | OK"; do
    grep -qF "$f" "$T/dialogs.txt" || fail "no first-run question \"$f\": $(cat "$T/dialogs.txt")"
  done
}
after_kzcmd() {
  local root=$PWD
  wait_for 60 gone_from kzonline "$root" || fail "this root's kzonline still runs after kzcmd /STOPALL"
  wait_for 60 gone_from kzecho "$root" || fail "this root's kzecho still runs after kzcmd /STOPALL"
  runs_in kzonline "$OTHER" || fail "kzcmd /STOPALL stopped the other installation's kzonline"
}

# kzstart closes itself after a good run; a run that stops early keeps its
# window open, so the README's plain `kzstart` gets a time limit here.
kzstart() { timeout 180 "$P/bin/kzstart" "$@"; }

for block in "$T"/blocks/*.sh; do
  echo "=== $(basename "$block"): $(head -n 1 "$block")"
  first=$(head -n 1 "$block")
  [ "$first" = kzstart ] && before_kzstart
  # Each command as written; the first that fails stops the test.
  set -e
  trap 'echo "FAILED: the README command \"$BASH_COMMAND\" ended with $?"; exit 1' ERR
  # shellcheck disable=SC1090
  source "$block"
  trap - ERR
  set +e
  [ "$first" = kzstart ] && after_kzstart
  grep -q '^kzcmd /STOPALL' "$block" && after_kzcmd
done
echo "--- what runs at the end"
processes | grep -E '^(kz|qo|vmodem)' || true
[ "$failures" = 0 ] && echo "README set-up: passed" || echo "README set-up: $failures failures"
exit $((failures > 0))
EOF

T="$T" P="$P" timeout 600 /usr/bin/unshare -rnpf --mount-proc --kill-child /bin/bash "$T/run.sh" 2>&1
rc=$?
[ "$rc" = 124 ] && echo "FAILED: the set-up took longer than 600 s"
exit "$rc"
