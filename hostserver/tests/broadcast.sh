#!/bin/sh
# Broadcast discovery inside a private network namespace (run under
# "unshare -rn"): three servers listen on every address of lo, two of them
# named alike but for case, and qohost finds them by broadcast.
# Usage: broadcast.sh BIN_DIR WORK_DIR SEED_FILE
set -u
BIN=$1
WORK=$2
SEED=$3
ip link set lo up || exit 90
ip route add broadcast 255.255.255.255 dev lo table local src 127.0.0.1 || exit 90

export KZ_REGISTRY_DIR="$WORK/reg" KZ_RPC_DIR="$WORK/rpc"
unset BrakkenServer BrakkenServerIP
mkdir -p "$KZ_REGISTRY_DIR"
registry() {
  printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\QDL\\Brakken]\n"UpdWaitSecs"="1"\n%s\n' "$1" \
    > "$KZ_REGISTRY_DIR/HKEY_CURRENT_USER.reg"
}

pids=""
trap 'for p in $pids; do kill $p 2>/dev/null; done; wait' EXIT

start() {  # name discovery-port
  "$BIN/qoserver" --data "$WORK/$1" --seed "$SEED" --listen 0.0.0.0 --port 0 --discovery-port "$2" \
    --name "$1" --local-endpoint "" 2> "$WORK/$1.log" &
  pids="$pids $!"
  i=0
  while ! grep -q "listening" "$WORK/$1.log" 2>/dev/null; do
    i=$((i + 1))
    [ $i -gt 100 ] && { echo "server $1 did not start:"; cat "$WORK/$1.log"; exit 91; }
    sleep 0.05
  done
}

start alpha 0
PORT=$(sed -n 's/.*discovery UDP port \([0-9]*\).*/\1/p' "$WORK/alpha.log")
start Beta "$PORT"
start BETA "$PORT"
export KZ_DISCOVERY_PORT="$PORT"

registry ""
echo "== none preferred"
"$BIN/qohost" ping; echo "rc=$?"
registry '"PreferredServer"="beta"'
echo "== preferred beta"
"$BIN/qohost" ping; echo "rc=$?"
registry ""
echo "== wanted alpha"
BrakkenServer=alpha "$BIN/qohost" ping; echo "rc=$?"
echo "== wanted gamma"
BrakkenServer=gamma "$BIN/qohost" ping; echo "rc=$?"
exit 0
