#!/usr/bin/env bash
# A python3 first on PATH that is a version manager's shim (a script in a
# shims directory, as pyenv's is): without -DPython3_EXECUTABLE the build
# takes Debian's /usr/bin/python3 instead and its summary says why; named
# with -DPython3_EXECUTABLE, the shim is kept, and the summary says what it is.
#
#   python_shim.sh SOURCE WORK GENERATOR
set -euo pipefail
source=$1 work=$2 generator=$3
rm -rf "$work"
mkdir -p "$work/shims"
fail() { echo "python shim test: $*" >&2; exit 1; }
[ -x /usr/bin/python3 ] || { echo "no /usr/bin/python3 here"; exit 77; }
shim="$work/shims/python3"
printf '#!/bin/sh\nexec /usr/bin/python3 "$@"\n' >"$shim"
chmod +x "$shim"
arguments=(-G "$generator" -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF -DQUORVEL_BUILD_EXAMPLES=OFF
  -DQUORVEL_BUILD_VIEWER=OFF -DQUORVEL_BUILD_BRIDGE=OFF -DQUORVEL_BUILD_MANPAGE=OFF)

configure() {
  local dir=$1
  shift
  PATH="$work/shims:$PATH" cmake -S "$source" -B "$work/$dir" "${arguments[@]}" "$@" >"$work/$dir.log" 2>&1 ||
    { cat "$work/$dir.log" >&2; fail "the configure of $dir failed"; }
}

configure found
grep -qF -- "--   for Python /usr/bin/python3 (Debian's, not the shim $shim first on PATH" "$work/found.log" ||
  fail "without -DPython3_EXECUTABLE: $(grep -- '--   for Python' "$work/found.log" || echo 'no line for Python')"
grep -qx "Python3_EXECUTABLE:FILEPATH=/usr/bin/python3" "$work/found/CMakeCache.txt" ||
  fail "the cache holds $(grep '^Python3_EXECUTABLE:' "$work/found/CMakeCache.txt")"
# Configured again, it stays with Debian's and still says why.
configure found
grep -qF -- "--   for Python /usr/bin/python3 (Debian's, not the shim $shim" "$work/found.log" ||
  fail "configured again: $(grep -- '--   for Python' "$work/found.log")"

configure named -DPython3_EXECUTABLE="$shim"
grep -qF -- "--   for Python $shim (a version manager's shim: built for the Python" "$work/named.log" ||
  fail "with the shim named: $(grep -- '--   for Python' "$work/named.log" || echo 'no line for Python')"
echo "python shim test: passed over for Debian's unless named, and said"
