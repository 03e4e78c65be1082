#!/usr/bin/env bash
# The soak of random ordinary events against Debian's ifcico, one handshake
# per run (see bench/soak/soak_ifcico.cpp for what it does and checks). It is
# run by hand: neither scripts/test.sh nor scripts/bench.sh starts it.
#
#   bench/soak/run.sh [--no-build] --minutes 30 --seed 7 --handshake emsi|yoohoo
#                     [--quiet-minutes 8] [--cuts-in-a-row N] [--probe-every 15]
#                     [--late-secs S] [--kzecho on|off] [--sent-bundles kill|keep]
#                     [--out DIR]
#
# BUILD_DIR (default build) is the tree whose programs run; the driver target
# soak_ifcico and the programs it starts are built there first unless
# --no-build. The logs (events.txt with the summary, kzonline.out, ifcico.log,
# the installation's *.LOG, crashmail.log) go to DIR, by default
# soak-HANDSHAKE-SEED in the current folder. Exit 0 only when every item
# arrived once, no poll ended otherwise than as it should, and each item a
# probe queued during a call was at ifcico within the bound after that call.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$here/build}
args=()
build_it=1
for a in "$@"; do
  if [[ "$a" == "--no-build" ]]; then build_it=0; else args+=("$a"); fi
done
for tool in /usr/lib/ifmail/ifcico /usr/bin/socat; do
  [[ -x "$tool" ]] || { echo "run.sh: $tool is missing (scripts/deps.sh installs it)" >&2; exit 2; }
done
command -v crashmail >/dev/null || { echo "run.sh: crashmail is missing (scripts/deps.sh installs it)" >&2; exit 2; }
if ((build_it)); then
  cmake --build "$build" --target soak_ifcico
fi
[[ -x "$build/bin/soak_ifcico" ]] || { echo "run.sh: $build/bin/soak_ifcico is not built" >&2; exit 2; }
exec "$build/bin/soak_ifcico" "${args[@]}"
