#!/usr/bin/env bash
# The demonstration proper, run by scripts/demo.sh after the build. Argument: the bin directory.
# Each step says what it shows; later steps are added as the suite grows.
set -euo pipefail
BIN=$(cd "$1" && pwd)
WORK=$(mktemp -d /tmp/kzdemo.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
step() { printf '\n== %s\n' "$*"; }

step "Platform layer: the tests of libkzplatform.so (locks, registry, processes, clock ...)"
"$BIN/platform_tests" --gtest_brief=1 | tail -n 3

step "Foundation units: short strings, record text fields, string lists, bit sets, base-36 names"
"$BIN/common_tests" --gtest_brief=1 --gtest_filter='StrLib*:ShortStr*:StrList*:BitSet*:Base36*:NumLib*' | tail -n 3

step "Registry: a value written and read back under a temporary KZ_REGISTRY_DIR"
export KZ_REGISTRY_DIR="$WORK/registry"
"$BIN/platform_helper_regtool" set HKLM 'Software\Quillbrook\Vantorim Ravelo\KZOnline' WindowPosition sz '10 20 800 600 0'
"$BIN/platform_helper_regtool" set HKLM 'Software\Quillbrook\Vantorim Ravelo\KZEcho' SemaphoreTimer dword 5
"$BIN/platform_helper_regtool" get HKLM 'software\quillbrook\vantorim ravelo\kzonline' windowposition
echo "--- $("$BIN/platform_helper_regtool" file HKLM) (mode $(stat -c %a "$KZ_REGISTRY_DIR/HKEY_LOCAL_MACHINE.reg")):"
cat "$KZ_REGISTRY_DIR/HKEY_LOCAL_MACHINE.reg"

step "Names: computer name (host name before its first dot, at most 15 characters), user, program"
"$BIN/platform_helper_regtool" names

step "Single instance: a second copy ends, with and without a window in the first"
export XDG_RUNTIME_DIR="$WORK/run"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
"$BIN/platform_helper_instance" TDemoForm --for 1500 > "$WORK/first.out" &
FIRST=$!
sleep 0.3
echo "second copy while the first has no window: $("$BIN/platform_helper_instance" TDemoForm || true)"
wait "$FIRST"
"$BIN/platform_helper_instance" TDemoForm --window --for 1500 > "$WORK/first.out" &
FIRST=$!
sleep 0.3
echo "second copy while the first has a window:  $("$BIN/platform_helper_instance" TDemoForm || true)"
wait "$FIRST"
echo "the first copy said:"; sed 's/^/  /' "$WORK/first.out"
chmod 0755 "$XDG_RUNTIME_DIR/kz"
echo "with the runtime directory open to others: $("$BIN/platform_helper_instance" TDemoForm || true)"

step "Mailer port layer: ATZ and ATDT to the virtual modem on a pty, the far end hangs up, COMTRACE"
python3 - "$WORK/far.port" <<'PY' &
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
c, _ = s.accept(); c.sendall(b"HELLO from the far end\r"); time.sleep(0.5); c.close()
PY
FAR=$!
for _ in $(seq 50); do [ -s "$WORK/far.port" ] && break; sleep 0.1; done
"$BIN/vmodem" --link "$WORK/ttyV0" --dial "5551234=$(cat "$WORK/far.port")" > "$WORK/vmodem.out" &
VMODEM=$!
for _ in $(seq 50); do [ -s "$WORK/vmodem.out" ] && break; sleep 0.1; done
"$BIN/mailer_helper_modemchat" "$WORK/ttyV0" "$WORK/COMTRACE.1" 'send:ATZ|' 'expect:OK' 'send:ATDT5551234|' result \
  'expect:far end' 'expect:NO CARRIER' nocarrier
kill "$VMODEM"; wait "$VMODEM" || true; wait "$FAR" || true
echo "--- COMTRACE.1:"; cat "$WORK/COMTRACE.1"

step "Transfers: sz (lrzsz) sends a packet, a bundle and a text by ZedZap; our receiver routes them and writes XFERMAIL.LOG and XFERFILE.LOG"
mkdir -p "$WORK/xfer/peer" "$WORK/xfer/ours"
head -c 3000 /dev/urandom > "$WORK/xfer/peer/0000fffe.pkt"
head -c 9000 /dev/urandom > "$WORK/xfer/peer/12345678.mo0"
echo "hello" > "$WORK/xfer/peer/readme.txt"
socat -t0.05 pty,raw,echo=0,link="$WORK/xfer/tty" \
  "SYSTEM:cd $WORK/xfer/peer && sz -q -8 0000fffe.pkt 12345678.mo0 readme.txt" &
SOCAT=$!
for _ in $(seq 50); do [ -e "$WORK/xfer/tty" ] && break; sleep 0.1; done
"$BIN/mailer_helper_xfer" recv "$WORK/xfer/tty" "$WORK/xfer/ours"
wait "$SOCAT" || true
(cd "$WORK/xfer/ours" && find . -type f | sort)
echo "--- XFERMAIL.LOG:"; cat "$WORK/xfer/ours/XFERMAIL.LOG"
echo "--- XFERFILE.LOG:"; cat "$WORK/xfer/ours/XFERFILE.LOG"
"$BIN/mailer_tests" --gtest_brief=1 --gtest_filter='Zmodem*:Xmodem*:Transfer*:Protocol*' | tail -n 3

step "External programs, plug-ins, optional libraries, INI files: unzip on a bundle, shell text in values creates nothing, C plug-ins, neutral answers, configparser"
"$BIN/common_tests" --gtest_brief=1 --gtest_filter='Exec*:Xmp*:Bindings*:StatusMsg*:IniFile*' | tail -n 3

step "Databases: kzdbtool sets up a node with passwords (read from a file), an echo and a link; passwords show masked; isamtool finds the link database clean"
mkdir -p "$WORK/db" && printf 'Sess1on\n' > "$WORK/db/pw" && chmod 600 "$WORK/db/pw"
"$BIN/kzdbtool" --dir "$WORK/db" nodes add 2:250/1 'sysop=John Smith' session-pwd=@"$WORK/db/pw" packet-pwd=PKTPW areafix-level=20
"$BIN/kzdbtool" --dir "$WORK/db" echoes add FIDO_SYSOP conf=5 net=FIDONET
"$BIN/kzdbtool" --dir "$WORK/db" links add 2:250/1 FIDO_SYSOP
"$BIN/kzdbtool" --dir "$WORK/db" nodes list
"$BIN/kzdbtool" --dir "$WORK/db" links list FIDO_SYSOP
echo "KZNODE.DAT mode $(stat -c %a "$WORK/db/KZNODE.DAT")"
"$BIN/isamtool" check "$WORK/db/KZMLINK" | tail -n 1

step "kzinit: a ready installation under a new root; without a host it says so, with a running qoserver the host fields come from the host and KZ.INI is written there; a second run changes nothing"
export KZ_REGISTRY_DIR="$WORK/reg"
mkdir -p "$KZ_REGISTRY_DIR" && chmod 700 "$KZ_REGISTRY_DIR"
printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\QDL\\Brakken]\n"UpdWaitSecs"="1"\n"SystemPassword"="demo-secret"\n' \
  > "$KZ_REGISTRY_DIR/HKEY_CURRENT_USER.reg"
BrakkenServer=nobody BrakkenServerIP=127.0.0.1 KZ_DISCOVERY_PORT=9 "$BIN/kzinit" "$WORK/kz-nohost"
mkdir -p "$WORK/host" && printf 'demo-secret\n' > "$WORK/host/secret.txt"
cat > "$WORK/host/seed.json" <<'JSON'
{"system": {"name": "Tarnhaven demo", "sysop": "Demo Sysop", "location": "Lowtown", "phone": "1-800-555-0100",
            "secret_file": "secret.txt"},
 "users": [{"id": 1, "name": "Demo Sysop", "password": "x", "security": "Sysop"}],
 "nodes": [1]}
JSON
"$BIN/qoserver" --data "$WORK/host/data" --seed "$WORK/host/seed.json" --port 0 --discovery-port 0 \
  --local-endpoint "" --name kzdemo 2> "$WORK/host/qoserver.log" &
QOPID=$!
for _ in $(seq 50); do grep -q "discovery UDP port" "$WORK/host/qoserver.log" && break; sleep 0.1; done
DPORT=$(sed -n 's/.*discovery UDP port \([0-9]*\).*/\1/p' "$WORK/host/qoserver.log" | head -n 1)
export BrakkenServer=kzdemo BrakkenServerIP=127.0.0.1 KZ_DISCOVERY_PORT="$DPORT"
"$BIN/kzinit" "$WORK/kz"
"$BIN/kzcfg" dump "$WORK/kz/SYSTEM/KZCFG.STD" | grep -E 'SysopName|SystemName|AreaCode|InboundPath'
echo "KZ.INI on the host:"; cat "$WORK/host/data/files/KZDATA/KZ.INI" 2>/dev/null | tr -d '\r' || true
ls -l "$WORK/kz/SYSTEM" | awk 'NR>1 {print $5, $9}'
"$BIN/kzinit" "$WORK/kz" > /dev/null && echo "second run: done, files kept"
kill "$QOPID"; wait "$QOPID" 2>/dev/null || true
unset BrakkenServer BrakkenServerIP KZ_DISCOVERY_PORT KZ_REGISTRY_DIR

step "kzmail TOSS: packets and a zip bundle from an uplink (written by the suite's packet writer) tossed into the host's conferences; bad mail and KZMAIL.LOG"
export KZ_REGISTRY_DIR="$WORK/mailreg" KZ_RPC_DIR="$WORK/mailrpc"
mkdir -p "$KZ_REGISTRY_DIR" && chmod 700 "$KZ_REGISTRY_DIR"
printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\QDL\\Brakken]\n"UpdWaitSecs"="1"\n"SystemPassword"="demo-secret"\n' \
  > "$KZ_REGISTRY_DIR/HKEY_CURRENT_USER.reg"
MH="$WORK/mailhost" && mkdir -p "$MH" && printf 'demo-secret\n' > "$MH/secret.txt"
cat > "$MH/seed.json" <<'JSON'
{"system": {"name": "Tarnhaven demo", "sysop": "Demo Sysop", "secret_file": "secret.txt"},
 "users": [{"id": 1, "name": "Demo Sysop", "password": "x", "security": "Sysop"},
           {"id": 7, "name": "Z!KZ Z!LASTREAD", "password": "scan-only"}],
 "conference_groups": [{"number": 0, "name": "Main"}],
 "conferences": [{"number": 0, "name": "General", "mail_type": 0, "group": 0},
                 {"number": 1, "name": "Fido Netmail", "mail_type": 3, "group": 0},
                 {"number": 2, "name": "Fido Sysops", "mail_type": 0, "group": 0},
                 {"number": 3, "name": "Fido Chat", "mail_type": 0, "group": 0}],
 "file_groups": [{"number": 0, "name": "Files"}],
 "file_areas": [{"number": 0, "name": "Nodelists", "dir": "areas/nodelists", "group": 0}]}
JSON
mkdir -p "$MH/data/files/areas/nodelists"
"$BIN/qoserver" --data "$MH/data" --seed "$MH/seed.json" --port 0 --discovery-port 0 \
  --local-endpoint "" --name kzmaildemo 2> "$MH/qoserver.log" &
QOPID=$!
trap 'kill "$QOPID" 2>/dev/null; rm -rf "$WORK"' EXIT
for _ in $(seq 50); do grep -q "discovery UDP port" "$MH/qoserver.log" && break; sleep 0.1; done
export BrakkenServer=kzmaildemo BrakkenServerIP=127.0.0.1
KZ_DISCOVERY_PORT=$(sed -n 's/.*discovery UDP port \([0-9]*\).*/\1/p' "$MH/qoserver.log" | head -n 1)
export KZ_DISCOVERY_PORT
KZ="$WORK/kzmail"
"$BIN/kzinit" "$KZ" > /dev/null
echo "installation $KZ: our address 99:1/999; netmail of zone 99 goes to conference 1 (KZZONE.TXT)"
printf 'ZONE 99 demonet 1\r\n' > "$KZ/SYSTEM/KZZONE.TXT"
printf 'UPLNKPW\n' > "$MH/pktpw" && chmod 600 "$MH/pktpw"
"$BIN/kzdbtool" --dir "$KZ/SYSTEM" nodes add 99:1/1 'sysop=Uplink Sysop' packet-pwd=@"$MH/pktpw" mail-flags=1024
"$BIN/kzdbtool" --dir "$KZ/SYSTEM" echoes add FIDO_SYSOP conf=2 dupes=15
"$BIN/kzdbtool" --dir "$KZ/SYSTEM" echoes add FIDO_CHAT conf=3 dupes=15
"$BIN/kzmail_helper_mkpkt" "$KZ/INBOUND/ECHO/00000001.PKT" 99:1/1 99:1/999 --password UPLNKPW \
  echo:FIDO_SYSOP:2 echo:FIDO_CHAT:1 echo:NOT_CARRIED:1 'net:Demo Sysop:1'
"$BIN/kzmail_helper_mkpkt" "$WORK/0000b001.pkt" 99:1/1 99:1/999 --password UPLNKPW --first 10 \
  echo:FIDO_SYSOP:1 echo:FIDO_CHAT:2
zip -q -j "$KZ/INBOUND/ECHO/0000ABCD.MO0" "$WORK/0000b001.pkt"
echo "inbound: $(cd "$KZ/INBOUND/ECHO" && ls | tr '\n' ' ')"
(cd "$KZ" && "$BIN/kzmail" TOSS /ND)
for c in 1 2 3; do
  echo "--- qohost walk $c:"; "$BIN/qohost" walk "$c"
done
echo "--- bad mail: $(cd "$KZ/BAD/MAIL" && ls | tr '\n' ' ')"
echo "--- the bundle's packet again with dupe checking (kzmail TOSS /ND): the dupe base knows it, the host gets nothing new:"
cp "$WORK/0000b001.pkt" "$KZ/INBOUND/ECHO/00000002.PKT"
(cd "$KZ" && "$BIN/kzmail" TOSS /ND | grep -E 'DUPE|Msg #' || true)
echo "conference 2: $("$BIN/qohost" walk 2 | tail -n 1), conference 3: $("$BIN/qohost" walk 3 | tail -n 1)"
echo "--- KZMAIL.LOG:"; tr -d '\r' < "$KZ/KZMAIL.LOG"

step "kzmail SCAN: the uplink linked to both echoes; a message written in the host goes out in a bundle with its queue entry and poll (crash mail); tossed mail never goes back"
"$BIN/kzdbtool" --dir "$KZ/SYSTEM" links add 99:1/1 FIDO_SYSOP
"$BIN/kzdbtool" --dir "$KZ/SYSTEM" links add 99:1/1 FIDO_CHAT
printf 'Hello uplink,\nthis was written on Tarnhaven.\n' > "$WORK/hello.txt"
"$BIN/qohost" post 2 "$WORK/hello.txt" --from "Demo Sysop" --to All --subject "Hello from Tarnhaven"
(cd "$KZ" && "$BIN/kzmail" SCAN /V)
for b in "$KZ"/OUTBOUND/*.??[0-9A-Z]; do
  [ -f "$b" ] || continue
  echo "--- bundle $(basename "$b"):"; unzip -l "$b" | sed -n '4,$p' | head -n -2
  mkdir -p "$WORK/unpacked" && unzip -q -o -j "$b" -d "$WORK/unpacked"
done
for p in "$WORK"/unpacked/*; do
  echo "--- packet $(basename "$p"), messages (subject / area):"
  tr '\000\r' '\n\n' < "$p" | grep -aE '^(AREA:|Hello from|FIDO_)' || true
done
echo "--- queues:"; "$BIN/kzmail_helper_queshow" "$KZ/SYSTEM"
echo "--- a second scan finds nothing new:"; (cd "$KZ" && "$BIN/kzmail" SCAN | grep 'Msgs Packed')

step "kztic TICS: a file echo; a TIC and its file from a file hub go into the host's file area and on to a downlink with a new TIC and an attach queue entry"
printf 'HUBPW\n' > "$MH/ticpw" && chmod 600 "$MH/ticpw"
"$BIN/kzdbtool" --dir "$KZ/SYSTEM" nodes add 99:1/2 'sysop=File Hub' tic-pwd=@"$MH/ticpw"
"$BIN/kzdbtool" --dir "$KZ/SYSTEM" nodes add 99:1/3 'sysop=File Downlink' tic-pwd=DOWNPW tic-flags=1024
"$BIN/kzdbtool" --dir "$KZ/SYSTEM" --file echoes add NODEDIFF area=0 net=FIDONET
"$BIN/kzdbtool" --dir "$KZ/SYSTEM" --file links add 99:1/3 NODEDIFF
printf 'weekly nodelist difference\n' > "$KZ/INBOUND/TICS/NODEDIFF.A12"
printf 'Area NODEDIFF\r\nOrigin 99:1/2\r\nFrom 99:1/2\r\nFile NODEDIFF.A12\r\nDesc Weekly nodelist difference\r\nPw HUBPW\r\n' \
  > "$KZ/INBOUND/TICS/NODEDIFF.TIC"
(cd "$KZ" && "$BIN/kztic" TICS)
echo "--- the host's file record:"; "$BIN/kztic_helper_filerec" 0 NODEDIFF.A12
for t in $(find "$KZ" -name 'KZ*.TIC'); do echo "--- forwarded $(basename "$t") (mode $(stat -c %a "$t")):"; tr -d '\r' < "$t"; done
echo "--- the attach queue:"; (cd "$KZ" && "$BIN/fatshow")

step "kzecho: the resident data processor offscreen on the same installation; \$TOSS.0, \$SCAN.0 and \$NET.0 dropped in the semaphore directory start its runs, \$EXIT.ALL stops it; KZECHO.LOG and pictures of the window"
"$BIN/platform_helper_regtool" set HKLM 'Software\Quillbrook\Vantorim Ravelo\KZEcho' SemaphoreTimer dword 1
"$BIN/kzmail_helper_mkpkt" "$KZ/INBOUND/ECHO/00000003.PKT" 99:1/1 99:1/999 --password UPLNKPW --first 40 \
  echo:FIDO_CHAT:2 'net:Demo Sysop:1'
printf 'Hello again,\nexported by kzecho.\n' > "$WORK/hello2.txt"
"$BIN/qohost" post 2 "$WORK/hello2.txt" --from "Demo Sysop" --to All --subject "Exported by kzecho"
ECHOSHOTS=${KZ_DEMO_SHOTS:-$WORK/shots}; mkdir -p "$ECHOSHOTS"
mkdir -m 0700 "$WORK/run2"
(cd "$KZ" && exec env XDG_RUNTIME_DIR="$WORK/run2" QT_QPA_PLATFORM=offscreen KZ_TEST_SHOTS="$ECHOSHOTS" "$BIN/kzecho") \
  > "$WORK/kzecho.out" 2>&1 &
ECHOPID=$!
waitlog() { for _ in $(seq 300); do grep -q "$1" "$KZ/KZECHO.LOG" 2>/dev/null && return 0; sleep 0.1; done; echo "(no \"$1\" in KZECHO.LOG)"; }
waitlog "DATA PROCESSOR READY"
printf -- '-Empty-\r\n' > "$KZ/INBOUND/SEMA/\$TOSS.0"; waitlog "END MAIL ECHO TOSSER"
printf -- '-Empty-\r\n' > "$KZ/INBOUND/SEMA/\$SCAN.0"; waitlog "END ECHO SCANNER"
printf -- '-Empty-\r\n' > "$KZ/INBOUND/SEMA/\$NET.0"; waitlog "END NETMAIL SCANNER"
printf -- '-Empty-\r\n' > "$KZ/INBOUND/SEMA/\$EXIT.ALL"
wait "$ECHOPID" || echo "kzecho ended with $?: $(cat "$WORK/kzecho.out")"
rm -f "$KZ/INBOUND/SEMA/\$EXIT.ALL"
echo "--- KZECHO.LOG:"; cat "$KZ/KZECHO.LOG"
echo "--- KZECHO.DWN: $(tr -d '\r' < "$KZ/INBOUND/SEMA/KZECHO.DWN")"
echo "--- conference 3 now: $("$BIN/qohost" walk 3 | tail -n 1)"
echo "--- queues:"; "$BIN/kzmail_helper_queshow" "$KZ/SYSTEM"
for p in "$ECHOSHOTS"/kzecho_*.png; do echo "--- window picture $(basename "$p"): $(stat -c %s "$p") bytes"; done
[ -n "${KZ_DEMO_SHOTS:-}" ] || echo "(set KZ_DEMO_SHOTS=DIR to keep the pictures)"

step "kzconfig: the configuration program offscreen on the same installation; its main window's picture, then SIGTERM ends the session: the configuration saved, the host logged out"
CFGSHOTS=${KZ_DEMO_SHOTS:-$WORK/shots}; mkdir -p "$CFGSHOTS"; rm -f "$CFGSHOTS"/kzconfig_*.png
mkdir -m 0700 "$WORK/run3"
(cd "$KZ" && exec env XDG_RUNTIME_DIR="$WORK/run3" QT_QPA_PLATFORM=offscreen KZ_TEST_SHOTS="$CFGSHOTS" \
   KZ_TEST_DIALOGS="$WORK/kzconfig-dialogs.txt" "$BIN/kzconfig") > "$WORK/kzconfig.out" 2>&1 &
CFGPID=$!
for _ in $(seq 300); do [ -f "$CFGSHOTS/kzconfig_ready.png" ] && break; sleep 0.1; done
kill -TERM "$CFGPID"
wait "$CFGPID" && echo "kzconfig ended with 0" || echo "kzconfig ended with $?: $(cat "$WORK/kzconfig.out")"
echo "--- the host's log:"; grep -a "KZConfig Startup\|KZCONFIG END SESSION SHUTDOWN" "$MH/data/logs/BRAKKEN.LOG" || true
echo "--- KZ.INI on the host:"; tr -d '\r' < "$MH/data/files/KZDATA/KZ.INI" || true
for p in "$CFGSHOTS"/kzconfig_*.png; do echo "--- window picture $(basename "$p"): $(stat -c %s "$p") bytes"; done
kill "$QOPID"; wait "$QOPID" 2>/dev/null || true
trap 'rm -rf "$WORK"' EXIT
unset BrakkenServer BrakkenServerIP KZ_DISCOVERY_PORT KZ_REGISTRY_DIR KZ_RPC_DIR

step "GUI console: coloured log lines, Windows-1252 bytes and text that scrolled away in an 80 x 25 colour console, offscreen, saved as a PNG"
mkdir -p "$WORK/gui" && mkdir -m 0700 "$WORK/gui/run"
SHOT=${KZ_DEMO_SHOTS:-$WORK/gui}/consoledemo.png
QT_QPA_PLATFORM=offscreen KZ_REGISTRY_DIR="$WORK/gui/registry" XDG_RUNTIME_DIR="$WORK/gui/run" \
  "$BIN/consoledemo" --png "$SHOT" 2>/dev/null
echo "--- $(stat -c %s "$SHOT") bytes, $(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%d x %d pixels" % struct.unpack(">II", d[16:24]))' "$SHOT")"
[ -n "${KZ_DEMO_SHOTS:-}" ] || echo "(set KZ_DEMO_SHOTS=DIR to keep the picture)"

step "kzstart: the whole installation started with one command, offscreen: the host's server and online program from the host directory, then kzecho and kzonline (one front-end line on a virtual modem); kzcmd /STOPALL stops kzonline and kzecho; KZSTART.LOG"
S="$WORK/start" && mkdir -p "$S/host" "$S/shots" && mkdir -m 0700 "$S/run"
export KZ_REGISTRY_DIR="$S/registry" KZ_RPC_DIR="$S/rpc" XDG_RUNTIME_DIR="$S/run"
mkdir -p "$KZ_REGISTRY_DIR" && chmod 700 "$KZ_REGISTRY_DIR"
printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\QDL\\Brakken]\n"UpdWaitSecs"="1"\n"SystemPassword"="demo-secret"\n' \
  > "$KZ_REGISTRY_DIR/HKEY_CURRENT_USER.reg"
printf 'demo-secret\n' > "$S/host/secret.txt"
cat > "$S/host/seed.json" <<'JSON'
{"system": {"name": "Tarnhaven demo", "sysop": "Demo Sysop", "secret_file": "secret.txt"},
 "users": [{"id": 1, "name": "Demo Sysop", "password": "x", "security": "Sysop"},
           {"id": 7, "name": "Z!KZ Z!LASTREAD", "password": "scan-only"}],
 "conference_groups": [{"number": 0, "name": "Main"}],
 "conferences": [{"number": 0, "name": "General", "mail_type": 0, "group": 0},
                 {"number": 1, "name": "Fido Netmail", "mail_type": 3, "group": 0}],
 "modem_profiles": [{"name": "VMODEM", "speed": 38400, "answer_mode": 0, "option52": 0, "option84": 0,
                     "init": "ATE0V1|", "answer": "ATA|", "offhook": "ATH1|", "command408": "CONNECT",
                     "reset": "ATZ|"}],
 "nodes": [{"number": 1, "name": "Mailer line", "flags": 32, "modem_profile": "VMODEM", "computer": "",
            "port": "modem1"}]}
JSON
# The host directory holds the host's server (here on loopback with ports of its own, so
# the demonstration disturbs no other host) and its online program.
DPORT=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '#!/bin/sh\nexec "%s/qoserver" --seed seed.json --port 0 --discovery-port %s --name kzstartdemo --local-endpoint ""\n' \
  "$BIN" "$DPORT" > "$S/host/qoserver"
chmod 755 "$S/host/qoserver"
ln -s "$BIN/qoonline" "$S/host/qoonline"
export BrakkenServer=kzstartdemo BrakkenServerIP=127.0.0.1 KZ_DISCOVERY_PORT=$DPORT
"$BIN/kzinit" "$S/kz" > /dev/null
"$BIN/platform_helper_regtool" set HKLM 'Software\Quillbrook\Vantorim Ravelo\BrakkenInfo' Home sz "$S/host/"
"$BIN/platform_helper_regtool" set HKLM 'Software\Quillbrook\Vantorim Ravelo\KZOnline\node1' QOModemProfile dword 1
# What kzstart started lives on after it; found again by its working directory below $S.
pids_below() {
  local d c
  for d in /proc/[0-9]*; do
    [ -O "$d" ] || continue
    c=$(readlink "$d/cwd" 2>/dev/null) || continue
    case "$c" in "$1"/*) echo "${d#/proc/}" ;; esac
  done
}
stop_below() { for p in $(pids_below "$1"); do kill "$p" 2>/dev/null || true; done; }
"$BIN/vmodem" --link "$S/kz/modem1" > "$S/vmodem.out" 2>&1 &
VMODEM=$!
trap 'stop_below "$S"; kill "$VMODEM" 2>/dev/null; rm -rf "$WORK"' EXIT
for _ in $(seq 50); do grep -q READY "$S/vmodem.out" && break; sleep 0.1; done
# kzstart starts no program that this user runs already; where the system allows it the
# start runs with a process list of its own (a PID namespace, which ends with everything
# in it), so that no other copy of kzonline or kzecho on this machine stands in for ours.
ISOLATE=()
if unshare -r -p -f --mount-proc true 2> /dev/null; then ISOLATE=(unshare -r -p -f --mount-proc --kill-child); fi
export BIN S
cat > "$S/run.sh" <<'RUN'
pids_below() {
  local d c
  for d in /proc/[0-9]*; do
    [ -O "$d" ] || continue
    c=$(readlink "$d/cwd" 2>/dev/null) || continue
    case "$c" in "$1"/*) echo "${d#/proc/}" ;; esac
  done
}
# From a subshell: a program whose parent is a namespace's first process counts as a service.
(cd "$S/kz" && env QT_QPA_PLATFORM=offscreen KZ_TEST_DIALOGS="$S/dialogs.txt" KZ_TEST_SHOTS="$S/shots" \
  KZ_LIB_DIR="$(cd "$BIN/../lib" && pwd)" "$BIN/kzstart" > "$S/kzstart.out" 2>&1; r=$?; exit $r)
echo "kzstart ended with exit code $?"
echo "--- the first run's options dialog (accepted with its defaults): $(cat "$S/dialogs.txt" 2>/dev/null)"
echo "--- running now:"
for p in $(pids_below "$S"); do echo "  $(basename "$(readlink "/proc/$p/exe")") in $(readlink "/proc/$p/cwd")"; done
echo "--- KZSTART.LOG:"; tr -d '\r' < "$S/kz/KZSTART.LOG"
echo "--- the start-up settings saved:"
grep -A 14 'KZStart\]' "$KZ_REGISTRY_DIR/HKEY_LOCAL_MACHINE.reg" | tr -d '\r' | grep -v '^$' 
echo "--- kzcmd /STOPALL:"; (cd "$S/kz" && "$BIN/kzcmd" /STOPALL; r=$?; exit $r) || echo "kzcmd ended with $?"
left=0
for _ in $(seq 300); do
  left=$(for p in $(pids_below "$S"); do basename "$(readlink "/proc/$p/exe")"; done | grep -cE '^kz(echo|online)$' || true)
  [ "$left" = 0 ] && break; sleep 0.1
done
echo "kzecho and kzonline running afterwards: $left"
RUN
"${ISOLATE[@]}" bash "$S/run.sh" || echo "the start ended with $?"
for f in "$S/kz/INBOUND/SEMA/KZONLINE.DWN" "$S/kz/INBOUND/SEMA/KZECHO.DWN"; do
  [ -f "$f" ] && echo "--- $(basename "$f"): $(tr -d '\r' < "$f")"
done
stop_below "$S"
kill "$VMODEM" 2>/dev/null; wait "$VMODEM" 2>/dev/null || true
for p in "$S"/shots/*.png; do [ -f "$p" ] && echo "--- window picture $(basename "$p"): $(stat -c %s "$p") bytes"; done
trap 'rm -rf "$WORK"' EXIT
unset BrakkenServer BrakkenServerIP KZ_DISCOVERY_PORT KZ_REGISTRY_DIR KZ_RPC_DIR XDG_RUNTIME_DIR

echo
echo "Demo finished. See README.md for what works today."
