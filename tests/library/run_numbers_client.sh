#!/bin/sh
# Runs a quorvel_numbers.h client on streams in a fresh directory; further
# arguments go to the client.
set -eu
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
program=$1
shift
"$program" "$dir" "$@"
