#!/usr/bin/env bash
# The README's "Set up a node" as an operator follows it, from an installed
# prefix: `cmake --install --strip` into a temporary prefix, then every shell
# block of that section, taken from README.md itself and run as written in one
# shell (with /srv/kz moved into the test's folder). Before the block that runs
# kzstart, another installation on the same host starts its own kzonline; kzstart
# (its first run answered with what it offers) must still start this root's
# programs, and the README's `kzcmd /STOPALL` must stop this root's alone, a
# headless kzonline as well. Before the block of every later start, everything
# stops (a reboot's state); the block runs in the interactive shell of a
# terminal (a pseudo-terminal of its own) that is closed once it is done, as an
# operator's window is: its kzstart must bring the host's server up in the
# host's data folder and the node after it, writing nothing among the
# programs, and the virtual modem it started must outlive the terminal. Around
# it the uplink of "Exchange mail with an ifcico node" (Debian's ifcico and
# crashmail, set up as the README says) exchanges mail with the node: our line
# calls it through that modem with the netmail of step 8, our echomail and our
# hatch (the README's hatch TIC) and takes its file echo's file (the README's
# TIC); then it calls our line with its file request (the README's ifreq
# line). Each file arrives once where it was sent, none replaces another in
# the file echo, and the README's lines toss every packet with crashmail.
# Then kzstart with no host answering and none to start says what to do, and
# one whose server refuses the system login stops that server again. The
# uplink's file link must be there after its block, and kzstart's first run
# must have stored the host's folder as the host main directory that kzinit
# could not know. The start at boot's block writes its script and unit; the
# unit's command then runs as the service manager runs it (INVOCATION_ID set,
# no terminal, pid 1 its parent, from /), and kzstart must bring the node up
# (its virtual modem too) from a reboot's state and end. Last, the node up
# again, the README's Upgrade block runs as written: every program the suite
# started must have ended when the block is done (the host's qoonline with its
# server), the prefix is installed again with Install's commands, and the later
# start of step 10 must bring the node up.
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
# The uplink of the README's exchange and the terminal's driver.
for prog in /usr/lib/ifmail/ifcico /usr/lib/ifmail/ifreq /usr/lib/ifmail/ifindex /usr/bin/crashmail /usr/bin/socat \
            /usr/bin/unzip /usr/bin/python3; do
  [ -x "$prog" ] || { echo "FAILED: $prog is missing (scripts/deps.sh installs it)"; exit 1; }
done
# A short base: the root's path may have at most 35 characters.
T=$(mktemp -d /tmp/kzrd.XXXXXX)
trap 'rm -rf "$T"' EXIT
P="$T/prefix"
if ! cmake --install "$BUILD" --prefix "$P" --strip > "$T/install.log" 2>&1; then
  cat "$T/install.log"
  echo "FAILED: cmake --install --strip"
  exit 1
fi

# The shell blocks of the set-up section and of the Upgrade section after it,
# in order, one file each (the Upgrade's named so).
mkdir -p "$T/blocks"
awk -v dir="$T/blocks" '
  /^## / { inside = ($0 == "## Set up a node" || $0 == "## Upgrade"); tag = ($0 == "## Upgrade") ? "-upgrade" : "" }
  inside && /^```sh$/ { n++; file = sprintf("%s/%02d%s.sh", dir, n, tag); inblock = 1; next }
  inblock && /^```$/ { inblock = 0; close(file); next }
  inblock { print > file }
' "$SRC/README.md"
ls "$T"/blocks/*-upgrade.sh > /dev/null 2>&1 || { echo "FAILED: the README has no Upgrade block"; exit 1; }
# Install's own commands that put the programs into the prefix, for the
# Upgrade's install again: the build tree and the prefix are the test's.
grep -E '^(cmake --install build|cp build/install_manifest.txt) ' "$SRC/README.md" | sed 's/ *#.*$//' > "$T/install-again.sh"
[ "$(wc -l < "$T/install-again.sh")" = 2 ] || { echo "FAILED: Install's install and copy commands: $(cat "$T/install-again.sh")"; exit 1; }
sed -i -e "s|^cmake --install build |cmake --install $BUILD |" -e "s|^cp build/|cp $BUILD/|" -e "s|/opt/kz|$P|g" "$T/install-again.sh"
blocks=$(ls "$T/blocks" | wc -l)
if [ "$blocks" -lt 5 ]; then
  echo "FAILED: the README's set-up section has $blocks shell blocks"
  exit 1
fi
grep -q '^kzstart$' "$T"/blocks/*.sh || { echo "FAILED: no block of the set-up section runs kzstart"; exit 1; }
for b in "$T"/blocks/*.sh; do
  [ "$(head -n 1 "$b")" != kzstart ] && grep -q '^kzstart$' "$b" && later=$b
done
[ -n "${later:-}" ] || { echo "FAILED: no block of the set-up section starts the node again (commands, then kzstart)"; exit 1; }
# The README's first code block whose first line matches the pattern, whole.
block_starting() {
  awk -v re="$1" '/^```/ { if (inblock) { inblock = 0; if (hit) exit } else { inblock = 1; hit = 0; n = 0 } next }
       inblock { if (n++ == 0 && $0 ~ re) hit = 1; if (hit) print }' "$SRC/README.md"
}
# The README's hatch TIC, its placeholder filled in, and the hatch folder's file
# it is written to.
block_starting '^Hatch$' | sed -e 's|<[^>]*>|Tarnhaven file list|' > "$T/hatch.tic"
grep -o '/srv/kz/node/INBOUND/TICS/HATCH/[^ ;]*\.TIC' "$SRC/README.md" | head -n 1 > "$T/hatch.name"
# The uplink of "Exchange mail with an ifcico node": its configuration, its
# file echo TIC, crashmail's settings, and the section's shell blocks in order.
block_starting '^address ' > "$T/up-config"
block_starting '^Area ' > "$T/up.tic"
block_starting '^SYSOP ' > "$T/crashmail.prefs"
mkdir -p "$T/exchange"
awk -v dir="$T/exchange" '
  /^## / { inside = ($0 == "## Exchange mail with an ifcico node") }
  inside && /^```sh$/ { n++; file = sprintf("%s/%02d.sh", dir, n); inblock = 1; next }
  inblock && /^```$/ { inblock = 0; close(file); next }
  inblock { print > file }
' "$SRC/README.md"
for f in hatch.tic hatch.name up-config up.tic crashmail.prefs; do
  [ -s "$T/$f" ] || { echo "FAILED: the README shows no $f for the test to follow"; exit 1; }
done
# The example's folders, moved into the test's.
sed -i -e "s|/srv/kz|$T/srv/kz|g" -e "s|/srv/up|$T/srv/up|g" "$T"/blocks/*.sh "$T"/exchange/*.sh "$T/hatch.tic" \
  "$T/hatch.name" "$T/up-config" "$T/crashmail.prefs"
# The boot block's unit names the installed prefix: the test's.
for b in "$T"/blocks/*.sh; do grep -q 'kz-node.service' "$b" && sed -i "s|/opt/kz|$P|g" "$b"; done
grep -lq 'kz-node.service' "$T"/blocks/*.sh || { echo "FAILED: no block of the set-up section starts the node at boot"; exit 1; }

# An operator's terminal: an interactive bash on a new pseudo-terminal (its
# session's leader, the terminal its controlling one, job control on) gets
# LINE typed in and runs until the file DONE exists or SECS have passed; then
# the terminal is closed as a window closes: the master end goes, the kernel
# hangs the terminal up and bash gets SIGHUP (and passes it to its jobs).
# What the terminal showed goes to TRANSCRIPT. Exit 0 once DONE exists and
# bash has ended, 1 otherwise.
cat > "$T/terminal.py" << 'EOF'
import os, pty, select, sys, time
line, done, transcript, secs = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
pid, master = pty.fork()
if pid == 0:
    os.execvp("bash", ["bash", "--norc", "--noprofile", "-i"])
os.write(master, (line + "\n").encode())
end = time.monotonic() + secs
with open(transcript, "wb") as shown:
    while not os.path.exists(done) and time.monotonic() < end:
        if select.select([master], [], [], 0.2)[0]:
            try:
                data = os.read(master, 65536)
            except OSError:  # EIO: the shell has ended
                break
            if not data:
                break
            shown.write(data)
os.close(master)
for _ in range(300):
    ended, status = os.waitpid(pid, os.WNOHANG)
    if ended:
        break
    time.sleep(0.1)
else:
    print("the terminal's bash did not end on the hang-up")
    sys.exit(1)
if not os.path.exists(done):
    print("the typed line did not finish within %g s" % secs)
    sys.exit(1)
EOF

cat > "$T/run.sh" << 'EOF'
# Runs inside the namespaces: T and P from the environment.
set -uo pipefail
# The block of every later start (commands, then kzstart).
LATER_BLOCK=
for b in "$T"/blocks/*.sh; do
  [ "$(head -n 1 "$b")" != kzstart ] && grep -q '^kzstart$' "$b" && LATER_BLOCK=$b
done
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
# The ids of this namespace's processes of program NAME.
pids_of() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(basename "$(readlink "$p/exe" 2> /dev/null)")" = "$1" ] && basename "$p"
  done
}
none_of() { [ -z "$(pids_of "$1")" ]; }
# A reboot's end: every program of the suite, of the host and every modem stops.
stop_everything() {
  local name pid
  for name in kzonline kzecho kzstart qoonline qoserver vmodem; do
    for pid in $(pids_of "$name"); do kill -TERM "$pid" 2> /dev/null; done
  done
  for name in kzonline kzecho kzstart qoonline qoserver vmodem; do
    wait_for 60 none_of "$name" && continue
    fail "$name still runs after SIGTERM"
    for pid in $(pids_of "$name"); do kill -KILL "$pid" 2> /dev/null; done
  done
}
# A run of kzstart that stopped early keeps its window open: it is closed.
close_kzstart() {
  local pid
  for pid in $(pids_of kzstart); do kill -TERM "$pid"; done
  wait_for 30 none_of kzstart && return
  fail "kzstart did not end on SIGTERM"
  for pid in $(pids_of kzstart); do kill -KILL "$pid" 2> /dev/null; done
}
# How many lines of FILE hold TEXT (0 while FILE does not exist).
count() {
  local n
  n=$(grep -cF -- "$2" "$1" 2> /dev/null) || true
  echo "${n:-0}"
}
# More than SEEN lines of FILE hold TEXT.
more_than() { [ "$(count "$2" "$3")" -gt "$1" ]; }
# KZSTART.LOG of this root after its first SIZE bytes, and whether it holds TEXT.
log_after() { tail -c +"$(($1 + 1))" "$ROOT/KZSTART.LOG"; }
log_has() { log_after "$1" | grep -qF -- "$2"; }
log_size() { stat -c %s "$ROOT/KZSTART.LOG" 2> /dev/null || echo 0; }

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
  grep -qF "Brakken! Server data folder remembered: $T/srv/kz/host/data" KZSTART.LOG ||
    fail "the first run did not remember the host's data folder"
  for want in "qoonline $P/bin" "kzecho $root" "kzonline $root" "kzonline $OTHER"; do
    runs_in $want || fail "$want is not running: $(processes | tr '\n' ';')"
  done
  for f in "Brakken \"Tarnhaven\" Main Directory | " "Vantorim Ravelo/Brakken! Startup Options |  | OK"; do
    grep -qF "$f" "$T/dialogs.txt" || fail "no first-run question \"$f\": $(cat "$T/dialogs.txt")"
  done
  # kzinit ran before the host's folder was known: the first run stored it.
  [ "$(kzcfg get SYSTEM/KZCFG.STD HostMainDir)" = "$P/bin/" ] ||
    fail "the installation's host main directory is \"$(kzcfg get SYSTEM/KZCFG.STD HostMainDir)\", not $P/bin/"
}
# kzinit made the hatch folder the README names, the operator's alone, as
# kztic requires of it.
after_kzinit() {
  local hatch=INBOUND/TICS/HATCH
  [ -d "$hatch" ] && [ ! -L "$hatch" ] && [ "$(stat -c '%a %u' "$hatch")" = "700 $(id -u)" ] ||
    fail "kzinit made no hatch folder of this user alone: $(ls -ld "$hatch" 2>&1)"
}
# The README's hatch TIC, written as it stands with its one placeholder filled
# in under the name the README gives it, hatches its file (the text of
# HATCHED) to the uplink under a TIC name of the form.
HATCHED="$T/hatched.ref"
hatch_as_written() {
  local tic file
  tic=$(cat "$T/hatch.tic")
  file=$(sed -n 's/^File //p' <<< "$tic")
  printf "Tarnhaven's own file list.\r\n" > "$HATCHED"
  mkdir -p "$(dirname "$file")" && cp "$HATCHED" "$file"
  printf '%s\n' "$tic" > "$(cat "$T/hatch.name")"
  (cd "$ROOT" && kztic TICS > "$T/hatch.out" 2>&1) || fail "kztic TICS of the README's hatch: $(tail -n 5 "$T/hatch.out")"
  grep -qE ' > KZ[0-9]{4}[0-9A-Z]{2}\.TIC 1:153/7715, Grace Hopper' "$ROOT/KZTIC.LOG" ||
    fail "the README's hatch sent no TIC to the uplink: $(tail -n 20 "$ROOT/KZTIC.LOG")"
  [ ! -e "$file" ] || fail "the README's hatch left its file at $file"
}

# A block of the README run as written in a shell of its own: the first
# command that fails ends it and is reported, with the end of LOG.
try_block() {
  local block=$1 log=$2 rc
  rm -f "$T/block.failed"
  # Not as a condition: that would turn errexit and the trap off inside.
  # shellcheck disable=SC1090
  (set -eE; trap 'echo "the README command \"$BASH_COMMAND\" ended with $?" > "$T/block.failed"; exit 1' ERR
   source "$block")
  rc=$?
  [ "$rc" = 0 ] && return 0
  fail "$(cat "$T/block.failed" 2> /dev/null || echo "the README block $block ended with $rc"): $(tail -n 20 "$log" 2> /dev/null)"
  return 1
}

# Step 10 as an operator runs it: its lines in the shell of a terminal window
# that is closed once they are done. What they started must run on: the node's
# programs and the virtual modem, which the line reaches through its link.
OPEN_PORT_ERRORS=0
in_terminal() {
  local block=$1 out
  rm -f "$T/terminal.done" "$T/terminal.failed"
  cat > "$T/in-terminal.sh" << EOW
trap 'echo "the README command \"\$BASH_COMMAND\" ended with \$?" >> "$T/terminal.failed"' ERR
source "$block"
trap - ERR
: > "$T/terminal.done"
EOW
  OPEN_PORT_ERRORS=$(count "$ROOT/KZW1.LOG" "Open Port")
  out=$(python3 "$T/terminal.py" "source $T/in-terminal.sh" "$T/terminal.done" "$T/terminal.out" 200 2>&1) ||
    fail "step 10 in a terminal: $out; the terminal showed: $(tail -c 3000 "$T/terminal.out" | tr -d '\r')"
  [ ! -s "$T/terminal.failed" ] || fail "step 10 in a terminal: $(cat "$T/terminal.failed")"
  cd "$ROOT" || return
  runs_in vmodem "$ROOT" || fail "the virtual modem of step 10 ended with its terminal: $(processes | tr '\n' ';')"
  [ -e "$ROOT/modem1" ] || fail "the virtual modem's link $ROOT/modem1 is gone with the terminal"
}

# The uplink of "Exchange mail with an ifcico node", set up as the README says,
# with the folders and lines it names beside its configuration.
UP="$T/srv/up"
exchange_block() { grep -l -e "$1" "$T"/exchange/*.sh 2> /dev/null | head -n 1; }
uplink_setup() {
  mkdir -p "$UP"/{in,out,out.002,nl,pub,tmp,cmout,msg/netmail,msg/bad,msg/fido_sysop}
  { cat "$T/up-config"
    printf '%s\n' "logfile $UP/iflog" "listinbound $UP/in" "public $UP/pub" "database $UP/ifdbm" \
      "sequencer $UP/seq" "Name Far Side" "SysOp Grace Hopper" "Phone 1-555-0199" "Speed 33600" "Flags CM,XA"
  } > "$UP/config"
  cp "$T/crashmail.prefs" "$UP/crashmail.prefs"
  cp "$ROOT/NODELIST/NODELIST.001" "$UP/nl/nodelist"
  /usr/lib/ifmail/ifindex -I "$UP/config" > "$T/ifindex.out" 2>&1 || fail "ifindex: $(cat "$T/ifindex.out")"
}
# The request path that KZCONFIG makes as the README says (Request Paths, New,
# "Search Brakken File Conference", area AREA) for every node: a record of
# SYSTEM/KZFREQ.DAT, read back by kzcfg.
request_path_for_area() {
  python3 - "$ROOT/SYSTEM/KZFREQ.DAT" "$1" << 'PY'
import struct, sys
def short(text, size):
    b = text.encode()
    return bytes([len(b)]) + b.ljust(size, b"\0")
rec = bytes(7) + short("WORLD", 25) + short("", 10) + struct.pack("<H", int(sys.argv[2])) + short("", 255)
assert len(rec) == 302
with open(sys.argv[1], "ab") as f:
    f.write(rec)
PY
  kzcfg dump "$ROOT/SYSTEM/KZFREQ.DAT" | grep -q "WORLD" ||
    fail "the request path is not read back: $(kzcfg dump "$ROOT/SYSTEM/KZFREQ.DAT" 2>&1)"
}
# How many files of FOLDER hold the bytes of REF.
copies_of() {
  local ref=$1 folder=$2 f n=0
  for f in "$folder"/*; do [ -f "$f" ] && cmp -s "$f" "$ref" && n=$((n + 1)); done
  echo "$n"
}
# The README's exchange, followed both ways around the later start. Before
# the reboot's end, our echomail is scanned from the command line and our
# hatch is made; the uplink puts its file echo's file and TIC into its
# outbound and answers behind socat (the README's lines). After the later
# start, our line calls the uplink (through the virtual modem that outlived
# its terminal) with the netmail of step 8, the echomail and the hatch, and
# the uplink's file comes back in that call; then the uplink calls our line
# with its file request. Each file arrives once where it is sent and none
# replaces another; crashmail tosses what our line sent with the README's
# lines. The calls never cross: the second waits for the first to end.
REQUEST_BLOCK= CALL_BLOCK= ANSWER_BLOCK= PACKETS_BLOCK= UPLINK_FILE= CALLS_BEFORE_EXCHANGE=0
AREA="$T/srv/kz/host/data/files/areas/farfiles"
exchange_before_start() {
  local f
  REQUEST_BLOCK=$(exchange_block '^/usr/lib/ifmail/ifreq ')
  CALL_BLOCK=$(exchange_block '^/usr/lib/ifmail/ifcico .* -a ')
  ANSWER_BLOCK=$(exchange_block '^socat ')
  PACKETS_BLOCK=$(exchange_block 'TOSSFILE')
  for f in REQUEST_BLOCK CALL_BLOCK ANSWER_BLOCK PACKETS_BLOCK; do
    [ -n "${!f}" ] || { fail "the README's ifcico exchange shows no block for $f"; PACKETS_BLOCK=; return 1; }
  done
  # Our echomail and our hatch, queued while no line runs.
  printf 'Hello Grace,\nour file list is in FARFILES.\n' > "$T/echo.txt"
  qohost post 2 "$T/echo.txt" --from "Ada Lovelace" --to "Grace Hopper" --subject "Tarnhaven file list" > /dev/null ||
    fail "qohost post"
  (cd "$ROOT" && kzmail SCAN > "$T/scan.out" 2>&1) || fail "kzmail SCAN: $(tail -n 5 "$T/scan.out")"
  hatch_as_written
  [ "$(copies_of "$HATCHED" "$AREA")" = 1 ] || fail "the hatched file is not once in FARFILES: $(ls "$AREA")"

  uplink_setup
  # The uplink's file echo file with its TIC, as the README writes them.
  UPLINK_FILE=$(sed -n 's/^File //p' "$T/up.tic")
  printf 'The Far Side file list, from the uplink.\r\n' > "$UP/pub/$UPLINK_FILE"
  cp "$UP/pub/$UPLINK_FILE" "$T/uplinks.ref"
  sed -e "s|<[^>]*>|$(stat -c %s "$UP/pub/$UPLINK_FILE")|" -e 's/$/\r/' "$T/up.tic" > "$UP/pub/FS000001.TIC"
  printf '%s\n' "$UP/pub/$UPLINK_FILE" "$UP/pub/FS000001.TIC" > "$UP/out.002/011815b3.flo"
  CALLS_BEFORE_EXCHANGE=$(count "$ROOT/KZW1.LOG" "Cost of Call To 1:153/7715")
  try_block "$ANSWER_BLOCK" "$UP/iflog"
}
# The line waits for a call again after its last call (a modem that rings
# while the line resets it is not answered).
line_idle() {
  awk '/Cost of Call To|Ring Detected|Polling / { busy = NR } /Waiting for call/ { idle = NR }
       END { exit !(idle > busy) }' "$ROOT/KZW1.LOG"
}
exchange_after_start() {
  local f tics n tic left
  [ -n "$PACKETS_BLOCK" ] || return
  tics=$(count "$ROOT/KZECHO.LOG" "END TIC PROCESSOR")
  echo "--- our line calls the uplink"
  wait_for 240 none_of socat || { fail "our line did not call the uplink: $(tail -n 30 "$ROOT/KZW1.LOG")"; return; }
  wait_for 30 more_than "$CALLS_BEFORE_EXCHANGE" "$ROOT/KZW1.LOG" "Cost of Call To 1:153/7715" ||
    { fail "our line's call to the uplink did not end: $(tail -n 30 "$ROOT/KZW1.LOG")"; return; }
  [ "$(count "$ROOT/KZW1.LOG" "Open Port")" = "$OPEN_PORT_ERRORS" ] ||
    fail "the line could not open its port after step 10's terminal closed: $(grep "Open Port" "$ROOT/KZW1.LOG" | tail -n 3)"
  wait_for 90 more_than "$tics" "$ROOT/KZECHO.LOG" "END TIC PROCESSOR" ||
    fail "kzecho did not process the uplink's TIC: $(tail -n 20 "$ROOT/KZECHO.LOG")"
  [ "$(copies_of "$T/uplinks.ref" "$AREA")" = 1 ] ||
    fail "the uplink's $UPLINK_FILE is not once in FARFILES: $(ls "$AREA"); KZECHO.LOG ends: $(tail -n 20 "$ROOT/KZECHO.LOG")"

  # The uplink calls us with its request (the path made as in KZCONFIG).
  request_path_for_area 1
  try_block "$REQUEST_BLOCK" "$UP/iflog" || return
  wait_for 60 line_idle || fail "the line did not wait for a call again: $(tail -n 10 "$ROOT/KZW1.LOG")"
  echo "--- the uplink calls our line with its file request"
  try_block "$CALL_BLOCK" "$UP/iflog" || return

  # Each file once at either end, none replaced.
  echo "--- the uplink's inbound: $(ls "$UP/in" | tr '\n' ' ')"
  [ "$(copies_of "$HATCHED" "$UP/in")" = 1 ] || fail "the hatched file is not once at the uplink: $(ls "$UP/in")"
  [ "$(copies_of "$T/uplinks.ref" "$UP/in")" = 1 ] ||
    fail "the uplink's request for $UPLINK_FILE was not answered once: $(ls "$UP/in"); $(tail -n 20 "$UP/iflog")"
  n=0
  for tic in "$UP"/in/*.[Tt][Ii][Cc]; do [ -f "$tic" ] && n=$((n + 1)); done
  [ "$n" = 1 ] || fail "the uplink holds $n TICs, not the hatch's one: $(ls "$UP/in")"
  for f in "$ROOT/KZTIC.LOG" "$ROOT/KZECHO.LOG"; do
    ! grep -qF "Previous Record Replaced" "$f" 2> /dev/null ||
      fail "a file replaced another in FARFILES: $(grep -B 5 "Previous Record Replaced" "$f")"
  done
  [ "$(copies_of "$T/uplinks.ref" "$AREA")" = 1 ] && [ "$(copies_of "$HATCHED" "$AREA")" = 1 ] ||
    fail "FARFILES does not hold both files once: $(ls "$AREA")"

  # The README's lines at the uplink toss every packet our line sent.
  echo "--- crashmail tosses what came"
  try_block "$PACKETS_BLOCK" "$UP/crashmail.log" || return
  grep -lqs "Tarnhaven file list" "$UP"/msg/fido_sysop/*.msg ||
    fail "crashmail stored no echomail of ours: $(tail -n 20 "$UP/crashmail.log")"
  grep -lqs "Our node is up" "$UP"/msg/netmail/*.msg ||
    fail "crashmail stored no netmail of ours: $(tail -n 20 "$UP/crashmail.log")"
  left=$(cd "$UP" && ls in/*.[pP][kK][tT] unpacked/* 2> /dev/null)
  [ -z "$left" ] || fail "packets left after the README's lines: $left"
}
# The uplink is linked to the file echo, so that a hatch there goes to it.
after_links() {
  kzdbtool --file links list 1:153/7715 | grep -qF FARFILES ||
    fail "the uplink has no link to FARFILES: $(kzdbtool --file links list 2>&1)"
}
after_kzcmd() {
  local root=$PWD echo_ready out rc pid p
  wait_for 60 gone_from kzonline "$root" || fail "this root's kzonline still runs after kzcmd /STOPALL"
  wait_for 60 gone_from kzecho "$root" || fail "this root's kzecho still runs after kzcmd /STOPALL"
  runs_in kzonline "$OTHER" || fail "kzcmd /STOPALL stopped the other installation's kzonline"
  # The mailer without windows, as the README offers it, is stopped the same way.
  echo_ready=$(count KZECHO.LOG "DATA PROCESSOR READY")
  # Each from a subshell that waits for it (a lone command the subshell would
  # run in its own place): a program whose parent is the namespace's first
  # process counts as a service started at boot, which waits for its host.
  (kzonline --headless > "$T/headless.out" 2>&1; r=$?; exit $r) &
  pid=$!
  (kzecho > "$T/kzecho2.out" 2>&1; r=$?; exit $r) &
  wait_for 90 grep -qs "Waiting for call" "$T/headless.out" || fail "kzonline --headless: $(tail -n 5 "$T/headless.out")"
  wait_for 60 more_than "$echo_ready" KZECHO.LOG "DATA PROCESSOR READY" ||
    fail "kzecho did not start again: $(tail -n 5 "$T/kzecho2.out")"
  out=$(kzcmd /STOPALL)
  rc=$?
  [ "$rc" = 0 ] && [ "$out" = "$(printf 'App "KZONLINE" Shutdown = TRUE\nApp "KZECHO" Shutdown = TRUE')" ] ||
    fail "kzcmd /STOPALL beside kzonline --headless ended with $rc: $out"
  if ! wait_for 60 gone_from kzonline "$root"; then
    fail "kzonline --headless still runs after kzcmd /STOPALL"
    for p in $(pids_of kzonline); do [ "$(readlink "/proc/$p/cwd")" = "$root" ] && kill -TERM "$p"; done
  fi
  wait "$pid"
  rc=$?
  [ "$rc" = 0 ] || fail "kzonline --headless ended with $rc after kzcmd /STOPALL: $(tail -n 5 "$T/headless.out")"
  grep -q "stop request (kzcmd)" "$T/headless.out" || fail "kzonline --headless did not say why it stopped"
  wait_for 60 gone_from kzecho "$root" || fail "this root's kzecho still runs after the second kzcmd /STOPALL"
  runs_in kzonline "$OTHER" || fail "kzcmd /STOPALL stopped the other installation's kzonline"
}

# kzecho runs its netmail scanner at its start too: the run that takes the
# netmail is one more than those before kzsend.
SCANS_BEFORE=0
queued_for() { netshow | grep -qF "$1"; }
before_kzsend() { SCANS_BEFORE=$(count "$ROOT/KZECHO.LOG" "END NETMAIL SCANNER"); }
after_kzsend() {
  wait_for 60 more_than "$SCANS_BEFORE" "$ROOT/KZECHO.LOG" "END NETMAIL SCANNER" ||
    fail "kzecho's netmail run did not take the netmail"
  wait_for 60 queued_for 1:153/7715 ||
    fail "the netmail is not queued: $(netshow); KZECHO.LOG ends: $(tail -n 15 KZECHO.LOG); KZW1.LOG ends: $(tail -n 15 KZW1.LOG)"
  wait_for 60 grep -qF "Polling 1:153/7715" KZW1.LOG || fail "the line did not call the uplink for the netmail"
}

PROGRAMS_BEFORE=
CALLS_BEFORE=
before_later_start() {
  stop_everything
  PROGRAMS_BEFORE=$(ls -lA "$P/bin")
  CALLS_BEFORE=$(count "$ROOT/KZW1.LOG" "Waiting for call")
  LOG_BEFORE=$(log_size)
}
after_later_start() {
  local data="$T/srv/kz/host/data" log size pid
  log=$(log_after "$LOG_BEFORE")
  echo "--- KZSTART.LOG of the later start"
  echo "$log"
  grep -qF "Starting $P/bin/QOSERVER.EXE" <<< "$log" || fail "kzstart did not start the host server"
  grep -qF "Brakken! Server data folder: $data" <<< "$log" || fail "kzstart did not start the server in $data"
  for want in "qoserver $data" "qoonline $P/bin" "kzecho $ROOT" "kzonline $ROOT"; do
    runs_in $want || fail "$want is not running after the later start: $(processes | tr '\n' ';')"
  done
  wait_for 90 more_than "$CALLS_BEFORE" "$ROOT/KZW1.LOG" "Waiting for call" ||
    fail "the line did not come up again: $(tail -n 5 "$ROOT/KZW1.LOG")"
  [ "$(ls -lA "$P/bin")" = "$PROGRAMS_BEFORE" ] || fail "the later start wrote into $P/bin: $(ls -A "$P/bin" | tr '\n' ' ')"

  # No host answers and the data folder holds none (its disk not mounted):
  # kzstart starts no server, says what to do, and writes nothing.
  stop_everything
  mv "$data" "$data.away" && mkdir "$data"
  size=$(log_size)
  ("$P/bin/kzstart" > "$T/kzstart-nohost.out" 2>&1; r=$?; exit $r) &
  wait_for 120 log_has "$size" "holds no host" || fail "kzstart without a host to start: $(log_after "$size")"
  log_has "$size" "A new host is made by starting the server yourself with its seed: qoserver --data $data --seed $T/srv/kz/host/seed.json" ||
    fail "kzstart did not say how to make a host: $(log_after "$size")"
  close_kzstart
  none_of qoserver || fail "kzstart started a host server without a host: $(processes | tr '\n' ';')"
  [ -z "$(ls -A "$data")" ] || fail "kzstart wrote into the empty data folder: $(ls -A "$data")"
  [ "$(ls -lA "$P/bin")" = "$PROGRAMS_BEFORE" ] || fail "kzstart wrote into $P/bin: $(ls -A "$P/bin" | tr '\n' ' ')"
  rmdir "$data" && mv "$data.away" "$data"

  # A server it started that refuses the system login (this user's secret is
  # not the host's any more) is stopped again, once and at once.
  printf 'not the host secret\n' > "$T/wrong-secret.txt"
  kzcfg host-secret "$T/wrong-secret.txt" > /dev/null || fail "kzcfg host-secret"
  size=$(log_size)
  ("$P/bin/kzstart" > "$T/kzstart-refused.out" 2>&1; r=$?; exit $r) &
  wait_for 120 log_has "$size" "Stopping the Brakken! Server KZSTART started: it refused the system login" ||
    fail "kzstart with a refusing host: $(log_after "$size")"
  wait_for 30 none_of qoserver || fail "the server kzstart gave up on still runs"
  close_kzstart
  none_of qoserver || fail "a host server runs after kzstart ended"
  kzcfg host-secret "$T/srv/kz/host/secret.txt" > /dev/null || fail "kzcfg host-secret"
}

# The start at boot as the README sets it up, run as the service manager runs
# its unit: the unit's ExecStart with its Environment, from /, with
# INVOCATION_ID set, no terminal, and (setsid -f, the namespace's first
# process adopting it) pid 1 as the parent of what it starts. No systemd runs
# in here; systemd-analyze, where there is one, checks the unit. The node
# must come up as from a shell, kzstart must end, and its search must not
# have become a service's endless wait.
some_of() { ! none_of "$1"; }
after_boot_setup() {
  local unit="$HOME/.config/systemd/user/kz-node.service" exec envs counts p i parent
  [ -f "$unit" ] || { fail "the boot block wrote no unit $unit"; return; }
  if command -v systemd-analyze > /dev/null; then
    if ! systemd-analyze verify "$unit" > "$T/verify.out" 2>&1; then
      if grep -q "$(basename "$unit")" "$T/verify.out"; then
        fail "systemd-analyze verify: $(cat "$T/verify.out")"
      else
        echo "--- systemd-analyze cannot verify here: $(head -n 2 "$T/verify.out" | tr '\n' ' ')"
      fi
    fi
  fi
  exec=$(sed -n 's/^ExecStart=//p' "$unit")
  envs=$(sed -n 's/^Environment=//p' "$unit")
  [ -x "$exec" ] || { fail "the unit's ExecStart $exec is not an executable file"; return; }
  stop_everything
  counts=$(start_counts)
  # shellcheck disable=SC2086
  (cd / && env $envs INVOCATION_ID=readme-boot-test setsid -f "$exec" < /dev/null > "$T/boot.out" 2>&1)
  wait_for 60 some_of kzstart || fail "kzstart did not start at boot: $(cat "$T/boot.out")"
  p=$(pids_of kzstart | head -n 1)
  if [ -n "$p" ]; then
    parent=$(awk '{print $4}' "/proc/$p/stat" 2> /dev/null)
    [ "$parent" = 1 ] || fail "kzstart at boot had parent $parent, not 1"
    tr '\0' '\n' < "/proc/$p/environ" | grep -qx 'INVOCATION_ID=readme-boot-test' ||
      fail "kzstart at boot had no INVOCATION_ID"
  fi
  wait_for 240 none_of kzstart || fail "kzstart started at boot did not end: $(log_after "${counts%% *}")"
  echo "--- KZSTART.LOG of the start at boot"
  log_after "${counts%% *}"
  # shellcheck disable=SC2086
  node_came_up $counts
  log_has "${counts%% *}" "Starting $P/bin/QOSERVER.EXE" || fail "kzstart at boot did not start the host server"
  ! grep -q "waiting for one" "$T/boot.out" || fail "kzstart at boot waited as a service: $(cat "$T/boot.out")"
  # The state the next blocks expect: the node down again.
  stop_everything
}

# A block of the README run as written: the first command that fails stops
# the test (errtrace: the block runs inside this function, and the command
# that fails may be one, such as kzstart below).
run_block() {
  set -eE
  trap 'echo "FAILED: the README command \"$BASH_COMMAND\" ended with $?"; exit 1' ERR
  # shellcheck disable=SC1090
  source "$1"
  trap - ERR
  set +eE
}
# The node of the set-up section up: this root's programs running and up (the
# line waits for a call, kzecho is ready: only then do they hear kzcmd), its
# virtual modem, the host's server in its data folder and its online program;
# KZSTART.LOG of the run after its first SIZE bytes says so. CALLS and READY:
# the counts of those lines before the start.
node_came_up() {
  local size=$1 calls=$2 ready=$3 data="$T/srv/kz/host/data" log
  log=$(log_after "$size")
  for want in "qoserver $data" "qoonline $P/bin" "kzecho $ROOT" "kzonline $ROOT" "vmodem $ROOT"; do
    runs_in $want || fail "$want is not running after the start: $(processes | tr '\n' ';')"
  done
  grep -qF "QOONLINE OK" <<< "$log" || fail "the start did not see QOONLINE come up: $log"
  ! grep -qF "FAILED TO LOAD" <<< "$log" || fail "the start failed: $log"
  wait_for 90 more_than "$calls" "$ROOT/KZW1.LOG" "Waiting for call" ||
    fail "the line did not come up again: $(tail -n 5 "$ROOT/KZW1.LOG")"
  wait_for 90 more_than "$ready" "$ROOT/KZECHO.LOG" "DATA PROCESSOR READY" ||
    fail "kzecho did not come up again: $(tail -n 5 "$ROOT/KZECHO.LOG")"
}
start_counts() {
  echo "$(log_size) $(count "$ROOT/KZW1.LOG" "Waiting for call") $(count "$ROOT/KZECHO.LOG" "DATA PROCESSOR READY")"
}
# The everyday state before an upgrade: the node up as every later start brings it.
before_upgrade() {
  local counts
  counts=$(start_counts)
  echo "--- the node up again before the upgrade"
  run_block "$LATER_BLOCK"
  # shellcheck disable=SC2086
  node_came_up $counts
}
# Every program the suite started has ended once the README's block is done
# (it waits for that): this root's, the modem's, the host's server and the
# host's programs it started (none outlives its server).
after_upgrade_stop() {
  local name counts
  for name in kzonline kzecho qoserver qoonline qomail qosmtp vmodem kztools; do
    none_of "$name" || fail "$name still runs when the README's Upgrade stop is done: $(processes | tr '\n' ';')"
  done
  echo "--- installed again: $(cat "$T/install-again.sh" | tr '\n' ';')"
  bash -e "$T/install-again.sh" > "$T/install-again.log" 2>&1 || fail "installing again: $(tail -n 5 "$T/install-again.log")"
  counts=$(start_counts)
  echo "--- the later start after the upgrade"
  run_block "$LATER_BLOCK"
  echo "--- KZSTART.LOG of the start after the upgrade"
  log_after "${counts%% *}"
  # shellcheck disable=SC2086
  node_came_up $counts
}

# kzstart closes itself after a good run; a run that stops early keeps its
# window open, so the README's plain `kzstart` gets a time limit here.
kzstart() { timeout -k 10 180 "$P/bin/kzstart" "$@"; }

ROOT=
LOG_BEFORE=0
for block in "$T"/blocks/*.sh; do
  echo "=== $(basename "$block"): $(head -n 1 "$block")"
  if [[ "$block" == *-upgrade.sh ]]; then
    before_upgrade
    run_block "$block"
    after_upgrade_stop
    continue
  fi
  first=$(head -n 1 "$block")
  # The first start runs kzstart alone; a later start does more before it.
  later=
  [ "$first" != kzstart ] && grep -q '^kzstart$' "$block" && later=1
  [ "$first" = kzstart ] && before_kzstart
  [ -n "$later" ] && { exchange_before_start; before_later_start; }
  grep -q '^kzsend ' "$block" && before_kzsend
  # Each command as written; the first that fails stops the test. The later
  # start runs in a terminal that is then closed, and the uplink exchanges
  # mail with the node it brought up.
  if [ -n "$later" ]; then
    in_terminal "$block"
    exchange_after_start
  else
    run_block "$block"
  fi
  [ "$first" = kzstart ] && ROOT=$PWD && after_kzstart
  grep -q '^kzsend ' "$block" && after_kzsend
  grep -q '^kzinit ' "$block" && after_kzinit
  grep -q '^kzdbtool --file links add ' "$block" && after_links
  grep -q '^kzcmd /STOPALL' "$block" && after_kzcmd
  [ -n "$later" ] && after_later_start
  grep -q 'kz-node.service' "$block" && after_boot_setup
done
[ -n "$ROOT" ] || fail "the README's set-up never ran kzstart"
echo "--- what runs at the end"
processes | grep -E '^(kz|qo|vmodem)' || true
[ "$failures" = 0 ] && echo "README set-up: passed" || echo "README set-up: $failures failures"
exit $((failures > 0))
EOF

T="$T" P="$P" timeout 1140 /usr/bin/unshare -rnpf --mount-proc --kill-child /bin/bash "$T/run.sh" 2>&1
rc=$?
[ "$rc" = 124 ] && echo "FAILED: the set-up took longer than 1140 s"
exit "$rc"
