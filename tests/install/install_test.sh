#!/usr/bin/env bash
# The install as an operator makes it: `cmake --install BUILD --prefix DIR` into a
# temporary prefix, then the programs run from there with an environment that holds
# nothing but a temporary HOME. They must find their libraries, help pages and texts
# in the prefix: run paths point into DIR/lib only, no library comes from the build
# tree, every program answers --help, kzinit makes an installation and kztic shows
# the help text shipped in DIR/share/kz.
# Usage: install_test.sh BUILD_DIR
set -uo pipefail
BUILD=$(cd "$1" && pwd)
T=$(mktemp -d /tmp/kzinstall.XXXXXX)
trap 'rm -rf "$T"' EXIT
P="$T/prefix"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

if ! cmake --install "$BUILD" --prefix "$P" > "$T/install.log" 2>&1; then
  cat "$T/install.log"
  echo "FAILED: cmake --install"
  exit 1
fi

for f in bin/kzmail bin/kzinit bin/kzcfg bin/kzdbtool bin/kzonline bin/kzecho bin/kzstart bin/kzcmd bin/kzconfig \
         bin/qoserver bin/qohost bin/qoonline bin/vmodem \
         lib/libkzplatform.so lib/libqosrv.so lib/libkzdlgs.so lib/libqofront.so lib/libacctdlgs.so \
         share/kz/KZTIC.TXT share/kz/kzutils.txt share/kz/help/kzecho/index.html share/kz/help/kzconfig/index.html; do
  [ -e "$P/$f" ] || fail "$f is not installed"
done
stray=$(ls "$P/bin" "$P/lib" | grep -E '_tests$|_helper_|^bench_|^fuzz_|^consoledemo$|^session_runner$|test' || true)
[ -z "$stray" ] && echo "no test program or test library installed" || fail "installed but only for tests: $stray"

# Run paths: the program's own folder and the prefix's lib/ and nothing else
# (libraries of dialogs: theirs and bin/); every library resolves, none from the build.
for f in "$P"/bin/* "$P"/lib/*.so; do
  rp=$(readelf -d "$f" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
  case "$rp" in
    '' | '$ORIGIN:$ORIGIN/../lib' | '$ORIGIN:$ORIGIN/../bin') ;;
    *) fail "$(basename "$f"): run path '$rp'" ;;
  esac
  deps=$(env -i /usr/bin/ldd "$f" 2>&1)
  if grep -q "not found" <<< "$deps"; then fail "$(basename "$f"): $(grep "not found" <<< "$deps" | tr -s ' \t' ' ')"; fi
  if grep -qF "$BUILD" <<< "$deps"; then fail "$(basename "$f") takes a library from the build tree"; fi
  # Each of the suite's libraries must resolve to the prefix's own copy.
  while read -r lib path; do
    [ "$(realpath -m "$path")" = "$(realpath -m "$P/lib/$lib")" ] ||
      fail "$(basename "$f"): $lib not from the prefix: $path"
  done < <(sed -n 's/^[[:space:]]*\(lib\(kzplatform\|qosrv\)\.so\) => \([^ ]*\) .*/\1 \3/p' <<< "$deps")
done
echo "run paths checked: $(ls "$P"/bin | wc -l) programs, $(ls "$P"/lib/*.so | wc -l) libraries"

mkdir -m 0700 "$T/home"
E=(env -i "HOME=$T/home")
for f in "$P"/bin/*; do
  if ! timeout 60 "${E[@]}" "$f" --help > "$T/help.out" 2>&1; then
    fail "$(basename "$f") --help ended with $?: $(head -c 300 "$T/help.out")"
  fi
  grep -qi "exit code" "$T/help.out" || fail "$(basename "$f") --help does not state its exit codes"
done
# (Read whole before the check: grep -q would end the pipe early.)
help=$("${E[@]}" "$P/bin/kzmail" --help 2>&1)
grep -qi "toss" <<< "$help" || fail "kzmail --help says nothing of TOSS"
help=$("${E[@]}" "$P/bin/qoserver" --help 2>&1)
grep -q "host server stand-in" <<< "$help" || fail "qoserver --help: $(head -c 300 <<< "$help")"
echo "every installed program answers --help with its exit codes"

# The window programs without a display: one line that says so, the exit code
# their --help documents, no abort; --help and /? need no display. A display
# that is named but cannot be reached ends the same way.
for case in kzconfig:4 kzecho:4 kztools:4 kzstart:4 kzonline:4 kznlistw:7; do
  prog=${case%%:*} code=${case##*:}
  for display in "" "DISPLAY=:87"; do
    out=$(cd "$T" && timeout 60 "${E[@]}" $display "$P/bin/$prog" 2>&1)
    rc=$?
    lines=$(printf '%s\n' "$out" | wc -l)
    if [ "$rc" != "$code" ] || [ "$lines" != 1 ] || ! grep -q "^$prog: needs a display" <<< "$out"; then
      fail "$prog without a display${display:+ ($display)}: exit $rc, $lines lines: $(head -c 300 <<< "$out")"
    fi
  done
  grep -q "$code no display" <<< "$("${E[@]}" "$P/bin/$prog" --help 2>&1 | tr '\n' ' ' | tr -s ' ')" ||
    fail "$prog --help does not document exit code $code"
  for help in --help /?; do
    "${E[@]}" "$P/bin/$prog" "$help" > /dev/null 2>&1 || fail "$prog $help without a display ended with $?"
  done
done
echo "the window programs without a display: one line and their exit code"

# kzpatch asks in a message box with /GUI: the same one line and exit code 4.
for display in "" "DISPLAY=:87"; do
  out=$(cd "$T" && timeout 60 "${E[@]}" $display "$P/bin/kzpatch" /GUI < /dev/null 2>&1)
  rc=$?
  lines=$(printf '%s\n' "$out" | wc -l)
  if [ "$rc" != 4 ] || [ "$lines" != 1 ] || ! grep -q "^kzpatch: needs a display" <<< "$out"; then
    fail "kzpatch /GUI without a display${display:+ ($display)}: exit $rc, $lines lines: $(head -c 300 <<< "$out")"
  fi
done
grep -q "4 no display for /GUI" <<< "$("${E[@]}" "$P/bin/kzpatch" --help 2>&1 | tr '\n' ' ' | tr -s ' ')" ||
  fail "kzpatch --help does not document exit code 4"
echo "kzpatch /GUI without a display: one line and exit code 4"

# kzinit: with only loopback (a network namespace of its own) no host answers it,
# and no discovery request leaves this machine.
if /usr/bin/unshare -rn true 2> /dev/null; then
  "${E[@]}" /usr/bin/unshare -rn "$P/bin/kzinit" "$T/kz" > "$T/kzinit.out" 2>&1
else
  echo "(no network namespace here: kzinit looks for its host on loopback only)"
  "${E[@]}" BrakkenServer=nobody BrakkenServerIP=127.0.0.1 KZ_DISCOVERY_PORT=9 "$P/bin/kzinit" "$T/kz" \
    > "$T/kzinit.out" 2>&1
fi
rc=$?
[ "$rc" = 0 ] || fail "kzinit ended with $rc: $(cat "$T/kzinit.out")"
for f in KZCFG.STD KZARCH.DAT KZEVTS.DAT KZMAGIC.DAT KZFREQ.DAT; do
  [ -f "$T/kz/SYSTEM/$f" ] || fail "kzinit made no SYSTEM/$f"
done
echo "kzinit made an installation: $(ls "$T/kz/SYSTEM" | wc -l) files in SYSTEM"

# kztic without arguments shows KZTIC.TXT, which ships in share/kz.
(cd "$T/kz" && "${E[@]}" "$P/bin/kztic" < /dev/null > "$T/kztic.out" 2>&1)
first=$(head -n 1 "$P/share/kz/KZTIC.TXT" | tr -d '\r')
if grep -q "Missing help file" "$T/kztic.out" || ! grep -qF "$first" "$T/kztic.out"; then
  fail "kztic did not show the shipped KZTIC.TXT: $(head -c 300 "$T/kztic.out")"
fi
echo "kztic shows the help text shipped in share/kz"

[ "$failures" = 0 ] && echo "install test: passed" || echo "install test: $failures failures"
exit $((failures > 0))
