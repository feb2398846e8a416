#!/bin/sh
# The library's dynamic symbol table holds exactly the eighteen exports.
set -eu
actual=$(nm -D --defined-only "$1" | awk '{print $3}' | sort)
expected=$(sort "$2")
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ from $2:"
  printf '%s\n' "$actual" | diff - "$2" || true
  exit 1
fi
