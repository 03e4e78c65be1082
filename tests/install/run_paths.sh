#!/bin/bash
# Every program and library of the build tree finds the suite's libraries
# through run paths relative to itself, and never through the current
# directory: an empty or relative entry makes the loader look there, and a
# file named like a library in the folder a program runs from would be loaded
# into it.
# Usage: run_paths.sh BUILD_DIR
set -u
BUILD=${1:?usage: run_paths.sh BUILD_DIR}
status=0
checked=0
for f in "$BUILD"/bin/* "$BUILD"/lib/*; do
  [ -f "$f" ] && [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  checked=$((checked + 1))
  rp=$(readelf -d "$f" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
  [ -z "$rp" ] && continue
  # One more separator, so that an empty last entry is read as one.
  IFS=: read -r -a entries <<< "$rp:"
  for e in "${entries[@]}"; do
    case "$e" in
      '$ORIGIN' | '$ORIGIN/'*) ;;
      *) echo "$(basename "$f"): run path '$rp' has the entry '$e'"; status=1 ;;
    esac
  done
done
[ "$checked" -gt 0 ] || { echo "no program or library found under $BUILD"; exit 1; }

# What the loader does: a program started from a folder holding a broken
# "libc.so.6" still starts.
T=$(mktemp -d) || exit 1
trap 'rm -rf "$T"' EXIT
printf 'not a library\n' > "$T/libc.so.6"
for p in qoserver kzinit; do
  [ -x "$BUILD/bin/$p" ] || continue
  if ! out=$(cd "$T" && timeout 60 "$BUILD/bin/$p" --help 2>&1); then
    echo "$p --help from a folder with a stray libc.so.6: $(head -c 300 <<< "$out")"
    status=1
  fi
done
[ $status -eq 0 ] && echo "run paths checked: $checked programs and libraries"
exit $status
