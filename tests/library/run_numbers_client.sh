#!/bin/sh
# Runs the quorvel_numbers.h client on streams in a fresh directory.
set -eu
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$1" "$dir"
