#!/bin/sh
# Finding the host on a small network of namespaces (run under "unshare -nm",
# with -r when not root): this namespace is the client's, joined by a bridge
# to a namespace of the host and one of a stranger, whose own server answers
# under the host's name. Exit 90: the network could not be made.
# Usage: host_discovery.sh BIN_DIR WORK_DIR HOST_SEED STRANGER_SEED OTHER_UID
# (OTHER_UID: a Unix user other than this one for a server on this machine,
# empty to leave that case out.)
set -u
BIN=$1
WORK=$2
HOST_SEED=$3
STRANGER_SEED=$4
OTHER_UID=$5

# The namespaces' names live in this mount namespace only.
mount -t tmpfs tmpfs /run || exit 90
ip link set lo up || exit 90
ip link add br0 type bridge || exit 90
ip addr add 10.77.0.1/24 dev br0 || exit 90
ip link set br0 up || exit 90
ip route add broadcast 255.255.255.255 dev br0 table local src 10.77.0.1 || exit 90
n=2
for ns in host stranger; do
  ip netns add $ns || exit 90
  ip link add v-$ns type veth peer name eth0 netns $ns || exit 90
  ip link set v-$ns master br0 up || exit 90
  nsenter --net=/run/netns/$ns sh -c "ip link set lo up && ip addr add 10.77.0.$n/24 dev eth0 && ip link set eth0 up" ||
    exit 90
  n=$((n + 1))
done

export KZ_REGISTRY_DIR="$WORK/reg" KZ_RPC_DIR="$WORK/rpc"
unset BrakkenServer BrakkenServerIP KZ_DISCOVERY_PORT
mkdir -p "$KZ_REGISTRY_DIR"
registry() {  # more registry lines
  printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\QDL\\Brakken]\n"UpdWaitSecs"="1"\n"SystemPassword"="tarn-secret"\n%s\n' \
    "$1" > "$KZ_REGISTRY_DIR/HKEY_CURRENT_USER.reg"
}

pids=""
trap 'for p in $pids; do kill $p 2>/dev/null; done; wait' EXIT

waitlisten() {  # log
  i=0
  while ! grep -q "listening" "$1" 2>/dev/null; do
    i=$((i + 1))
    [ $i -gt 200 ] && { echo "server of $1 did not start:"; cat "$1"; exit 91; }
    sleep 0.05
  done
}

# Every server on its namespace's addresses, the discovery port and the TCP
# port being the same in each.
start() {  # namespace name seed [runner...]
  ns=$1 name=$2 seed=$3
  shift 3
  mkdir -p "$WORK/$ns"
  if [ "$ns" = client ]; then
    "$@" "$BIN/qoserver" --data "$WORK/$ns/data" --seed "$seed" --listen 10.77.0.1 --port 2011 --name "$name" \
      --local-endpoint "" 2> "$WORK/$ns.log" &
  else
    nsenter --net=/run/netns/$ns "$BIN/qoserver" --data "$WORK/$ns/data" --seed "$seed" --listen 0.0.0.0 \
      --port 2011 --name "$name" --local-endpoint "" 2> "$WORK/$ns.log" &
  fi
  eval "pid_$ns=$!"
  pids="$pids $!"
  waitlisten "$WORK/$ns.log"
}

start host Tarnhaven "$HOST_SEED"
start stranger Tarnhaven "$STRANGER_SEED"

registry ""
echo "== wanted by broadcast"
BrakkenServer=Tarnhaven "$BIN/qohost" login; echo "rc=$?"
registry '"PreferredServer"="tarnhaven"'
echo "== preferred by broadcast"
"$BIN/qohost" login; echo "rc=$?"
registry '"PreferredServer"="Tarnhaven"
"PreferredServerAddress"="10.77.0.2"'
echo "== preferred with its address"
"$BIN/qohost" login; echo "rc=$?"
registry ""
echo "== pinned"
BrakkenServer=Tarnhaven BrakkenServerIP=10.77.0.2 "$BIN/qohost" login; echo "rc=$?"
kill "$pid_stranger"
wait "$pid_stranger" 2>/dev/null
echo "== host alone"
BrakkenServer=Tarnhaven "$BIN/qohost" login; echo "rc=$?"

if [ -n "$OTHER_UID" ]; then
  # Another user's server on an address of this machine that is not loopback.
  mkdir -p "$WORK/client" && cp "$STRANGER_SEED" "$WORK/client/seed.json" &&
    cp "$(dirname "$STRANGER_SEED")/secret.txt" "$WORK/client/" && chown -R "$OTHER_UID" "$WORK/client"
  chmod 711 "$WORK"
  start client Neighbour "$WORK/client/seed.json" setpriv --reuid="$OTHER_UID" --regid="$OTHER_UID" --clear-groups
  echo "== another user's"
  BrakkenServer=Neighbour BrakkenServerIP=10.77.0.1 "$BIN/qohost" login; echo "rc=$?"
fi
echo "== logs"
for f in host stranger client; do
  [ -f "$WORK/$f.log" ] && sed "s/^/$f: /" "$WORK/$f.log"
done
exit 0
