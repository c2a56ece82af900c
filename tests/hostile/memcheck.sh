#!/usr/bin/env bash
# Runs the taz tool under valgrind's memcheck over a few archives made here:
# plain tar, tar.Z, a lone .Z and a damaged tar.Z. Every run must be free of
# memory errors and leaks; the tool's own exit status is not judged (a
# damaged archive is expected to be reported as one).
#
# usage: memcheck.sh [TAZ]   (default: build/bin/taz, or $TAZ)
set -euo pipefail

taz=${1:-${TAZ:-$(dirname "$0")/../../build/bin/taz}}
if [ ! -x "$taz" ]; then
  echo "memcheck: no taz tool at $taz" >&2
  exit 2
fi
for tool in valgrind tar compress; do
  if ! command -v "$tool" >/dev/null; then
    echo "memcheck: $tool not found" >&2
    exit 2
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The archives.
mkdir -p "$work/src/dir"
printf 'hello\n' >"$work/src/a.txt"
seq 1 4000 >"$work/src/dir/numbers.txt"
head -c 20000 /dev/urandom >"$work/src/dir/noise.bin"
tar -C "$work/src" -cf "$work/plain.tar" a.txt dir
compress -c "$work/plain.tar" >"$work/archive.tar.Z"
compress -c "$work/src/dir/numbers.txt" >"$work/lone.Z"
size=$(wc -c <"$work/archive.tar.Z")
head -c $((size * 2 / 3)) "$work/archive.tar.Z" >"$work/damaged.tar.Z"

failures=0
# run EXPECT ARGS...: EXPECT "ok" also requires the tool to succeed, "any"
# judges memory only.
run() {
  local expect=$1
  shift
  local log="$work/valgrind.log" status=0
  valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
    --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
    --log-file="$log" "$taz" "$@" >/dev/null 2>"$work/stderr" || status=$?
  if ! grep -q 'ERROR SUMMARY: 0 errors' "$log"; then
    echo "FAIL  taz $* (memcheck)"
    cat "$log"
    failures=$((failures + 1))
  elif [ "$expect" = ok ] && [ "$status" -ne 0 ]; then
    echo "FAIL  taz $* (exit $status)"
    cat "$work/stderr"
    failures=$((failures + 1))
  else
    echo "ok    taz $*"
  fi
}

for archive in plain.tar archive.tar.Z lone.Z; do
  run ok list "$work/$archive"
  run ok extract "$work/$archive" 0 -o "$work/out.bin"
done
run ok extract "$work/plain.tar" 2 -o "$work/out.bin"
cmp -s "$work/out.bin" "$work/src/dir/noise.bin" || cmp -s "$work/out.bin" "$work/src/dir/numbers.txt" || {
  echo "FAIL  extracted member differs from the file archived"
  failures=$((failures + 1))
}
run ok extract "$work/archive.tar.Z" 2 -o "$work/out.bin"
run any list "$work/damaged.tar.Z"
run any extract "$work/damaged.tar.Z" 0 -o "$work/out.bin"
run any extract "$work/damaged.tar.Z" 3 -o "$work/out.bin"
run any extract "$work/archive.tar.Z" 99 -o "$work/out.bin"
run any extract "$work/lone.Z" 1 -o "$work/out.bin"

if [ "$failures" -ne 0 ]; then
  echo "memcheck: $failures run(s) with memory errors or leaks" >&2
  exit 1
fi
echo "memcheck: all runs clean"
