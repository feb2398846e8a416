#!/usr/bin/env bash
# A second configure changes no compile or link command: configures the
# source tree SOURCE into a fresh directory under WORK with GENERATOR, writes
# down every command the build would run, configures again and compares.
# A command that changed would make the next build compile its targets anew
# (as ./scripts/test right after ./scripts/demo once did).
#
#   configure_twice.sh SOURCE WORK GENERATOR
set -euo pipefail
source=$1 work=$2 generator=$3
build="$work/twice"
rm -rf "$build"
mkdir -p "$build"

commands() {
  if [ "$generator" = Ninja ]; then
    # Ninja's own list: compile and link commands.
    ninja -C "$build" -t commands
  else
    cat "$build/compile_commands.json"
  fi
}

cmake -S "$source" -B "$build" -G "$generator" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_MANPAGE=OFF \
  >"$build/first.log" 2>&1 || { cat "$build/first.log" >&2; exit 1; }
commands >"$work/first-commands"
cmake "$build" >"$build/second.log" 2>&1 || { cat "$build/second.log" >&2; exit 1; }
commands >"$work/second-commands"
if ! diff -u "$work/first-commands" "$work/second-commands" >"$work/changed"; then
  echo "a second configure changed $(grep -c '^+[^+]' "$work/changed") commands, for example:" >&2
  grep -m 4 '^[-+][^-+]' "$work/changed" >&2
  exit 1
fi
echo "a second configure changed none of $(wc -l <"$work/first-commands") commands"
rm -rf "$build"
