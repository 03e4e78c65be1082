#!/bin/sh
# Server choice inside a private network namespace (run under "unshare -rn"): one
# server named OTHER answers the broadcast while the registry prefers MAIN, so an
# interactive GUI program shows "Select Brakken Server"; the test seams answer it.
# Usage: choice.sh BIN_DIR WORK_DIR ANSWER
set -u
BIN=$1
WORK=$2
ANSWER=$3
ip link set lo up || exit 90
ip route add broadcast 255.255.255.255 dev lo table local src 127.0.0.1 || exit 90

export KZ_REGISTRY_DIR="$WORK/reg" KZ_RPC_DIR="$WORK/rpc"
unset BrakkenServer BrakkenServerIP
mkdir -p "$KZ_REGISTRY_DIR"
printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\QDL\\Brakken]\n"UpdWaitSecs"="1"\n"PreferredServer"="MAIN"\n' \
  > "$KZ_REGISTRY_DIR/HKEY_CURRENT_USER.reg"
cp "$KZ_REGISTRY_DIR/HKEY_CURRENT_USER.reg" "$WORK/registry.before"
printf '{"system": {"name": "Other system", "sysop": "Sys Op"}}\n' > "$WORK/seed.json"

"$BIN/qoserver" --data "$WORK/other" --seed "$WORK/seed.json" --listen 0.0.0.0 --port 0 --discovery-port 0 \
  --name OTHER --local-endpoint "" 2> "$WORK/server.log" &
pid=$!
trap 'kill $pid 2>/dev/null; wait' EXIT
i=0
while ! grep -q "listening" "$WORK/server.log" 2>/dev/null; do
  i=$((i + 1))
  [ $i -gt 100 ] && { echo "server did not start:"; cat "$WORK/server.log"; exit 91; }
  sleep 0.05
done
export KZ_DISCOVERY_PORT=$(sed -n 's/.*discovery UDP port \([0-9]*\).*/\1/p' "$WORK/server.log")
KZ_TEST_DIALOGS="$WORK/dialogs.log" KZ_TEST_ANSWERS="$ANSWER" KZ_TEST_SHOTS="$WORK" \
  "$BIN/guihost_helper_hostgui" --gui connect 2> "$WORK/stderr.txt"
cmp -s "$KZ_REGISTRY_DIR/HKEY_CURRENT_USER.reg" "$WORK/registry.before" && echo "registry unchanged"
exit 0
