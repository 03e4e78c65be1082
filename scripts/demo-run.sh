#!/usr/bin/env bash
# The demonstration proper, run by scripts/demo.sh after the build and the install.
# Argument: the installation prefix (PREFIX/bin, PREFIX/lib, PREFIX/share/kz).
#
# Two systems exchange mail. Ours, 2:280/5555 "Tarnhaven", is a host (the stand-in
# qoserver) with the suite; its uplink, 1:153/7715 "Far Side", is Debian's ifcico
# with crashmail as its tosser. The uplink calls our mailer line (a virtual modem)
# with an echomail bundle, a netmail and a file echo's TIC and file; kzecho tosses
# them into the host; a reply written in the host is scanned, bundled and queued;
# our line polls the uplink and the reply arrives there. Every step prints one line
# of what it shows, then the evidence. Everything lives in one temporary directory
# and on loopback; the window pictures go to the folder named at the end.
set -euo pipefail
PREFIX=$(cd "$1" && pwd)
export PATH="$PREFIX/bin:$PATH"
IFMAIL=/usr/lib/ifmail
START=$(date +%s)
SHOTS=${KZ_DEMO_SHOTS:-$PWD/demo-pictures}
mkdir -p "$SHOTS" && rm -f "$SHOTS"/*.png "$SHOTS"/*.txt
SHOTS=$(cd "$SHOTS" && pwd)

# A short root: the outbound paths of the records are 40 characters at most.
WORK=$(mktemp -d /tmp/kzdemo.XXXXXX)
KZ="$WORK/kz" HOST="$WORK/host" UP="$WORK/up"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2> /dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2> /dev/null || true; done
  if [ -n "${KZ_DEMO_KEEP:-}" ]; then echo "(kept $WORK)"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

# Everything of this run stays in WORK: the registry, the local endpoints and the
# windows' runtime directory, so no other installation on this machine is touched.
export KZ_REGISTRY_DIR="$WORK/registry" KZ_RPC_DIR="$WORK/rpc" XDG_RUNTIME_DIR="$WORK/run"
mkdir -p "$KZ_REGISTRY_DIR" "$HOST" "$UP"/{in,out,nl,pub,msg,tmp}
mkdir -m 0700 "$XDG_RUNTIME_DIR"

STEP=0
step() { STEP=$((STEP + 1)); printf '\n== %d. %s  [%ds]\n' "$STEP" "$*" "$(($(date +%s) - START))"; }
show() { sed 's/^/   /'; }
die() {
  echo "DEMO FAILED: $*"
  for f in "$WORK"/*.out "$KZ"/*.LOG "$UP/iflog"; do
    [ -s "$f" ] && { echo "--- $f (end):"; tail -n 15 "$f"; }
  done
  exit 1
}
# Waits up to SECS for FILE to hold TEXT more than SEEN times (default 0).
wait_for() {
  local file=$1 text=$2 secs=$3 seen=${4:-0} i
  for ((i = 0; i < secs * 5; i++)); do
    [ "$(count "$file" "$text")" -gt "$seen" ] && return 0
    sleep 0.2
  done
  die "no \"$text\" in $(basename "$file") after ${secs}s"
}
# How many lines of FILE hold TEXT (0 while FILE does not exist).
count() {
  local n
  n=$(grep -cF -- "$2" "$1" 2> /dev/null) || true
  echo "${n:-0}"
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

step "The host: qoserver with a sysop, a netmail conference, the echo FIDO_SYSOP and a file area for the file echo FARFILES"
head -c 24 /dev/urandom | base64 | tr -d '/+=' > "$HOST/secret.txt"
chmod 600 "$HOST/secret.txt"
cat > "$HOST/seed.json" << 'JSON'
{"system": {"name": "Tarnhaven", "sysop": "Ada Lovelace", "location": "Lowtown", "phone": "1-555-0100",
            "secret_file": "secret.txt"},
 "users": [{"id": 1, "name": "Ada Lovelace", "password": "sysop-demo", "security": "Sysop"},
           {"id": 7, "name": "Z!KZ Z!LASTREAD", "password": "scan-marks"}],
 "conference_groups": [{"number": 0, "name": "Main"}],
 "conferences": [{"number": 0, "name": "General", "mail_type": 0, "group": 0},
                 {"number": 1, "name": "Fido Netmail", "mail_type": 3, "group": 0},
                 {"number": 2, "name": "Fido Sysops", "mail_type": 0, "group": 0}],
 "file_groups": [{"number": 0, "name": "Files"}],
 "file_areas": [{"number": 1, "name": "Far Side files", "dir": "areas/farfiles", "group": 0}],
 "modem_profiles": [{"name": "VMODEM", "speed": 38400, "answer_mode": 0, "option52": 0, "option84": 0,
                     "init": "ATE0V1|", "answer": "ATA|", "offhook": "ATH1|", "command408": "CONNECT",
                     "reset": "ATZ|"}],
 "nodes": [{"number": 1, "name": "Mailer line", "flags": 32, "modem_profile": "VMODEM", "computer": "",
            "port": "modem1"}]}
JSON
mkdir -p "$HOST/data/files/areas/farfiles"
qoserver --data "$HOST/data" --seed "$HOST/seed.json" --port 0 --discovery-port 0 --local-endpoint "" \
  --name kzdemo 2> "$HOST/qoserver.log" &
PIDS+=($!)
wait_for "$HOST/qoserver.log" "discovery UDP port" 30
export BrakkenServer=kzdemo BrakkenServerIP=127.0.0.1
KZ_DISCOVERY_PORT=$(sed -n 's/.*discovery UDP port \([0-9]*\).*/\1/p' "$HOST/qoserver.log" | head -n 1)
export KZ_DISCOVERY_PORT
kzcfg host-secret "$HOST/secret.txt" | show
qohost confs | show

step "Our installation: kzinit, then our address and switches with kzcfg (no byte editing)"
kzinit "$KZ" | grep -E "Wrote|Made empty" | show
CFG="$KZ/SYSTEM/KZCFG.STD"
kzcfg set "$CFG" MainAddr=2:280/5555 NetmailConference=1 EnableMailer=1 AllowHumans=1 \
  Zmodem8K=1 TransferLogs=1 HandshakeMethods=31 TossAfterSessions=1 TicAfterSessions=1 \
  PollQueueSecs=2 SemaphoreSecs=1 DialRetrySecs=5 | show
kzcfg get "$CFG" SysopName SystemName | paste -sd' ' | sed 's/^/   sysop and system from the host: /'

step "The uplink in our node book (passwords read from files; mail flags Crash and KillFile set here), the echo and the file echo"
printf 'DEMOPW\n' > "$WORK/session.pw" && printf 'UPLNK\n' > "$WORK/packet.pw" && printf 'FILEPW\n' > "$WORK/tic.pw"
chmod 600 "$WORK"/*.pw
kzdbtool --dir "$KZ/SYSTEM" nodes add 1:153/7715 'sysop=Grace Hopper' session-pwd=@"$WORK/session.pw" \
  packet-pwd=@"$WORK/packet.pw" tic-pwd=@"$WORK/tic.pw" mail-flags=Crash,KillFile | show
kzdbtool --dir "$KZ/SYSTEM" echoes add FIDO_SYSOP conf=2 dupes=15 | show
kzdbtool --dir "$KZ/SYSTEM" links add 1:153/7715 FIDO_SYSOP net=FIDONET | show
kzdbtool --dir "$KZ/SYSTEM" --file echoes add FARFILES area=1 net=FIDONET | show
kzdbtool --dir "$KZ/SYSTEM" nodes list | show

step "The nodelist: the uplink's phone compiled by kznlist, so that our line can call it"
cat > "$KZ/NODELIST/NODELIST.001" << 'NL'
;A Tarnhaven demonstration nodelist
Zone,1,Zone_One,Arlington,Grace_Hopper,000-0000,33600,CM
Host,153,Net_153,Arlington,Grace_Hopper,000-0000,33600,CM
,7715,Far_Side,Arlington,Grace_Hopper,555-0199,33600,CM,XA
Zone,2,Zone_Two,Lowtown,Ada_Lovelace,000-0000,33600,CM
Host,280,Net_280,Lowtown,Ada_Lovelace,000-0000,33600,CM
,5555,Tarnhaven,Lowtown,Ada_Lovelace,555-0100,33600,CM,XA
NL
(cd "$KZ" && kznlist --compile) | grep -iE "compil|nodes" | tail -n 3 | show
kzdbtool --dir "$KZ/SYSTEM" nodelist find 1:153/7715 --nldir "$KZ/NODELIST" | show

step "Our mailer line 1: the host's front-end node 1 on a virtual modem at $KZ/modem1 (kzcfg line)"
IFPORT=$(free_port)
kzcfg line 1 QOModemProfile=1 ShowWindow=1 | show
vmodem --link "$KZ/modem1" --ring-ms 500 --dial "0115550199=$IFPORT" > "$WORK/vmodem.out" 2>&1 &
PIDS+=($!)
wait_for "$WORK/vmodem.out" "READY" 30
VPORT=$(sed -n 's/.*READY \([0-9]*\).*/\1/p' "$WORK/vmodem.out")
echo "   the modem rings when 127.0.0.1:$VPORT is called; dialling 011-555-0199 reaches 127.0.0.1:$IFPORT"

step "kzecho and kzonline start in the root, offscreen, with their windows photographed"
GUI_ENV=(env QT_QPA_PLATFORM=offscreen KZ_TEST_SHOTS="$SHOTS" KZ_TEST_DIALOGS="$WORK/dialogs.txt")
(cd "$KZ" && exec "${GUI_ENV[@]}" kzecho) > "$WORK/kzecho.out" 2>&1 &
ECHO_PID=$!
PIDS+=($ECHO_PID)
(cd "$KZ" && exec "${GUI_ENV[@]}" kzonline) > "$WORK/kzonline.out" 2>&1 &
ONLINE_PID=$!
PIDS+=($ONLINE_PID)
wait_for "$KZ/KZECHO.LOG" "DATA PROCESSOR READY" 60
wait_for "$KZ/KZW1.LOG" "Waiting for call" 90
grep -hE "DATA PROCESSOR READY" "$KZ/KZECHO.LOG" | tail -n 1 | show
grep -hE "Modem Profile|Node: 1|Waiting for call" "$KZ/KZW1.LOG" | tail -n 3 | show

step "The uplink: ifcico 1:153/7715 with crashmail's crashwrite writing its netmail and echomail, and a TIC"
cat > "$UP/config" << EOF
logfile $UP/iflog
debugfile $UP/ifdebug
verbose 0
address 1:153/7715
password 2:280/5555 DEMOPW
inbound $UP/in
listinbound $UP/in
protinbound $UP/in
outbound $UP/out
public $UP/pub
nodelist $UP/nl/nodelist
database $UP/ifdbm
sequencer $UP/seq
options NoTcp NoHydra NoJanus
Name Far Side
Location Arlington
SysOp Grace Hopper
Phone 1-555-0199
Speed 33600
Flags CM,XA
EOF
cp "$KZ/NODELIST/NODELIST.001" "$UP/nl/nodelist"
"$IFMAIL/ifindex" -I "$UP/config"
OUT="$UP/out.002" && mkdir -p "$OUT" "$UP/pkt"
printf 'Hello Ada,\nthis netmail came from the Far Side by ifcico.\n' > "$UP/netmail.txt"
crashwrite DIR "$UP/pkt" FROMNAME "Grace Hopper" FROMADDR 1:153/7715 TONAME "Ada Lovelace" TOADDR 2:280/5555 \
  SUBJECT "Netmail from the Far Side" TEXT "$UP/netmail.txt" PKTFROMADDR 1:153/7715 PKTTOADDR 2:280/5555 \
  PASSWORD UPLNK > /dev/null
mv "$UP"/pkt/*.pkt "$OUT/011815b3.out"
printf 'Hello Tarnhaven,\nwelcome to FIDO_SYSOP from the uplink.\n' > "$UP/echo.txt"
crashwrite DIR "$UP/pkt" FROMNAME "Grace Hopper" FROMADDR 1:153/7715 TONAME All TOADDR 2:280/5555 \
  SUBJECT "Welcome to FIDO_SYSOP" AREA FIDO_SYSOP ORIGIN "Far Side, Arlington" TEXT "$UP/echo.txt" \
  PKTFROMADDR 1:153/7715 PKTTOADDR 2:280/5555 PASSWORD UPLNK > /dev/null
(cd "$UP/pkt" && zip -q "$UP/pub/0000abcd.mo0" ./*.pkt && rm -f ./*.pkt)
printf 'The Far Side file list, week 50.\n' > "$UP/pub/FARLIST.TXT"
printf 'Area FARFILES\r\nOrigin 1:153/7715\r\nFrom 1:153/7715\r\nTo 2:280/5555\r\nFile FARLIST.TXT\r\nDesc The Far Side file list\r\nSize %s\r\nPw FILEPW\r\n' \
  "$(stat -c %s "$UP/pub/FARLIST.TXT")" > "$UP/pub/FS000001.TIC"
printf '%s\n' "$UP/pub/0000abcd.mo0" "$UP/pub/FARLIST.TXT" "$UP/pub/FS000001.TIC" > "$OUT/011815b3.flo"
(cd "$UP" && ls -l out.002 pub | awk 'NF > 2 {print $5, $9} NF == 1 {print}') | show

step "The uplink calls our line: an EMSI session on the virtual modem; the netmail is tossed at once, the bundle and the TIC go to kzecho"
set +e
timeout 150 "$IFMAIL/ifcico" -I "$UP/config" -a "127.0.0.1:$VPORT" f5555.n280.z2 2> "$UP/ifcico.err"
rc=$?
set -e
[ "$rc" = 0 ] || { cat "$UP/iflog" "$UP/ifcico.err" 2> /dev/null | tail -n 20; die "ifcico ended with $rc"; }
grep -aE "Password-Protected|Received|Receiving|CONNECT|EMSI" "$KZ/KZW1.LOG" | cut -c1-100 | head -n 8 | show
grep -aE "received|sent" "$UP/iflog" | cut -c1-100 | tail -n 4 | sed 's/^/ifcico: /' | show

step "kzecho tosses the bundle into conference 2 and the TIC's file into the host's file area"
wait_for "$KZ/KZECHO.LOG" "END MAIL ECHO TOSSER" 60
wait_for "$KZ/KZECHO.LOG" "END TIC PROCESSOR" 60
grep -aE "Processing Bundle|Msg #|New File Record|moved to" "$KZ/KZECHO.LOG" | cut -c1-110 | show
echo "   --- netmail, conference 1 (qohost walk 1):"
qohost walk 1 | show
NETID=$(qohost walk 1 | sed -n 's/^ *#[0-9]* *id \([0-9]*\).*Netmail from the Far Side.*/\1/p' | head -n 1)
[ -n "$NETID" ] || die "the netmail is not in conference 1"
qohost read 1 "$NETID" | show
echo "   --- echomail, conference 2 (qohost walk 2):"
qohost walk 2 | show
ECHOID=$(qohost walk 2 | sed -n 's/^ *#[0-9]* *id \([0-9]*\).*Welcome to FIDO_SYSOP.*/\1/p' | head -n 1)
[ -n "$ECHOID" ] || die "the echomail is not in conference 2"
qohost read 2 "$ECHOID" | show
echo "   --- the host's file area \"Far Side files\":"
ls -l "$HOST/data/files/areas/farfiles" | awk '/^-/ {print $5, $9}' | show
[ -f "$HOST/data/files/areas/farfiles/FARLIST.TXT" ] || die "FARLIST.TXT is not in the host's file area"
cat "$HOST/data/files/areas/farfiles/FARLIST.TXT" | show

step "A reply written in the host is scanned by kzecho, bundled and queued for the uplink (crash)"
printf 'Hello Grace,\nthank you for the welcome. Greetings from Tarnhaven.\n' > "$WORK/reply.txt"
qohost post 2 "$WORK/reply.txt" --from "Ada Lovelace" --to "Grace Hopper" --subject "Re: Welcome to FIDO_SYSOP" | show
SEMA=$(kzcfg get "$CFG" SemaphorePath)
scans=$(count "$KZ/KZECHO.LOG" "END ECHO SCANNER")
printf -- '-Empty-\r\n' > "${SEMA}\$SCAN.0"
wait_for "$KZ/KZECHO.LOG" "END ECHO SCANNER" 60 "$scans"
sed -n '/FILE SEMAPHORE.*\$SCAN/h; /FILE SEMAPHORE.*\$SCAN/!H; ${x;p}' "$KZ/KZECHO.LOG" |
  grep -aE "Msgs Packed|Bundle|1:153/7715" | cut -c1-110 | show
echo "   --- the echomail queue (outshow) and the poll queue (pollshow):"
(cd "$KZ" && outshow && pollshow) | grep -avE "^$|/Win v" | show

step "Our line polls the uplink: it dials 011-555-0199, ifcico answers behind socat and takes the bundle"
socat "TCP-LISTEN:$IFPORT,bind=127.0.0.1,reuseaddr" "EXEC:$IFMAIL/ifcico -I $UP/config -r0" 2> "$UP/socat.err" &
PIDS+=($!)
for ((i = 0; i < 600; i++)); do
  ls "$UP/in" | grep -qiE '\.(mo|tu|we|th|fr|sa|su)[0-9a-z]$' && break
  sleep 0.2
done
ls "$UP/in" | grep -qiE '\.(mo|tu|we|th|fr|sa|su)[0-9a-z]$' || die "no bundle arrived at the uplink"
wait_for "$KZ/KZW1.LOG" "Cost of Call To 1:153/7715" 60
sed -n '/Try #/,$p' "$KZ/KZW1.LOG" | grep -aE "Try #|CONNECT|Password-Protected|File Sent|Cost of Call" |
  cut -c1-100 | show
echo "   --- ifcico's inbound:"
ls -l "$UP/in" | awk '/^-/ {print $5, $9}' | show

step "At the uplink the bundle is unpacked and crashmail tosses it: the reply, read back"
BUNDLE=$(ls "$UP/in" | grep -iE '\.(mo|tu|we|th|fr|sa|su)[0-9a-z]$' | head -n 1)
mkdir -p "$UP/unpacked"
unzip -o -q "$UP/in/$BUNDLE" -d "$UP/unpacked"
ls -l "$UP/unpacked" | awk '/^-/ {print $5, $9}' | sed "s/^/$BUNDLE holds: /" | show
cat > "$UP/crashmail.prefs" << EOF
SYSOP "Grace Hopper"
LOGFILE "$UP/crashmail.log"
LOGLEVEL 3
DUPEFILE "$UP/crashmail.dupes" 200
DUPEMODE IGNORE
LOOPMODE IGNORE
DEFAULTZONE 1
INBOUND "$UP/unpacked"
OUTBOUND "$UP/cmout"
TEMPDIR "$UP/tmp"
CREATEPKTDIR "$UP/tmp"
PACKETDIR "$UP/tmp"
STATSFILE "$UP/crashmail.stats"
AKA 1:153/7715
DOMAIN "FidoNet"
NODE 2:280/5555 "" ""
NETMAIL "NETMAIL" 1:153/7715 MSG "$UP/msg/netmail"
AREA "BAD" 1:153/7715 MSG "$UP/msg/bad"
AREA "FIDO_SYSOP" 1:153/7715 MSG "$UP/msg/fido_sysop"
EXPORT 2:280/5555
EOF
mkdir -p "$UP/msg/netmail" "$UP/msg/bad" "$UP/msg/fido_sysop" "$UP/cmout"
for p in "$UP"/unpacked/*; do crashmail SETTINGS "$UP/crashmail.prefs" TOSSFILE "$p" > /dev/null; done
MSG=$(ls "$UP/msg/fido_sysop"/*.msg 2> /dev/null | tail -n 1)
[ -n "$MSG" ] || { cat "$UP/crashmail.log"; die "crashmail stored no message in FIDO_SYSOP"; }
python3 - "$MSG" << 'PY' | show
import sys
b = open(sys.argv[1], "rb").read()
field = lambda at, n: b[at:at + n].split(b"\0")[0].decode("latin-1")
print("FIDO_SYSOP at the uplink (%s):" % sys.argv[1].rsplit("/", 1)[1])
print("  From: %s   To: %s" % (field(0, 36), field(36, 36)))
print("  Subject: %s" % field(72, 72))
for line in b[190:].split(b"\0")[0].decode("latin-1").replace("\r\n", "\r").split("\r"):
    line = line.strip("\n")
    if line and not line.startswith(("\x01", "SEEN-BY", "AREA:")):
        print("  | " + line)
PY

step "kzcmd /STOPALL closes kzonline and kzecho; the pictures of their windows and of kzconfig's"
(cd "$KZ" && kzcmd /STOPALL) | show || true
for p in $ONLINE_PID $ECHO_PID; do
  for ((i = 0; i < 300; i++)); do kill -0 "$p" 2> /dev/null || break; sleep 0.2; done
  kill -0 "$p" 2> /dev/null && die "a program did not end after kzcmd /STOPALL"
  wait "$p" 2> /dev/null || true
done
echo "   KZONLINE.DWN: $(tr -d '\r' < "${SEMA}KZONLINE.DWN" 2> /dev/null)   KZECHO.DWN: $(tr -d '\r' < "${SEMA}KZECHO.DWN" 2> /dev/null)"
# KZCONFIG is the window for what kzcfg and kzdbtool set above: its main window's picture.
(cd "$KZ" && exec "${GUI_ENV[@]}" kzconfig) > "$WORK/kzconfig.out" 2>&1 &
CFG_PID=$!
PIDS+=($CFG_PID)
for ((i = 0; i < 300; i++)); do [ -f "$SHOTS/kzconfig_ready.png" ] && break; sleep 0.2; done
kill -TERM "$CFG_PID" 2> /dev/null || true
wait "$CFG_PID" 2> /dev/null || true
[ -f "$SHOTS/kzconfig_ready.png" ] || echo "   (kzconfig showed no window: $(tail -n 3 "$WORK/kzconfig.out"))"
ls "$SHOTS"/*.png 2> /dev/null | xargs -r -n 1 basename | show

echo
echo "Demo finished in $(($(date +%s) - START)) seconds. Window pictures: $SHOTS"
