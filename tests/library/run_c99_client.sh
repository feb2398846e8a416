#!/bin/sh
# Runs the C99 client on a stream in a fresh directory.
set -eu
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$1" "$dir/CStream" | grep -q 'name="CStream"'
