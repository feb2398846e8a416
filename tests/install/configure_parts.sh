#!/usr/bin/env bash
# The optional parts' options, AUTO, ON and OFF, each case a configure of
# SOURCE into its own directory under WORK, with a dependency made missing by
# pointing its variable where nothing is (as a machine without npm finds
# nothing): what must fail names the option and the Debian package to
# install; what must pass says in its summary what it left out and why, one
# line for every part.
#
#   configure_parts.sh SOURCE WORK GENERATOR
set -euo pipefail
source=$1 work=$2 generator=$3
mkdir -p "$work"
nowhere=/nonexistent/quorvel-test

# name | expected: pass or fail | text the output must hold | cmake arguments
cases=(
  "viewer-on-without-npm|fail|QUORVEL_BUILD_VIEWER=ON, but the viewer part needs npm, which is missing: apt-get install npm|-DQUORVEL_BUILD_VIEWER=ON -DQUORVEL_NPM=$nowhere/npm"
  "viewer-auto-without-npm|pass|--   viewer     LEFT OUT, missing npm (apt-get install npm)|-DQUORVEL_NPM=$nowhere/npm"
  "viewer-off|pass|--   viewer     off (QUORVEL_BUILD_VIEWER=OFF)|-DQUORVEL_BUILD_VIEWER=OFF"
  "viewer-on-without-beast|fail|needs Boost.Beast, which is missing: apt-get install libboost-dev|-DQUORVEL_BUILD_VIEWER=ON -DQUORVEL_BEAST_INCLUDE_DIR=$nowhere"
  "bridge-on-without-cppzmq|fail|QUORVEL_BUILD_BRIDGE=ON, but the bridge part needs ZeroMQ's C++ header zmq.hpp, which is missing: apt-get install cppzmq-dev|-DQUORVEL_BUILD_BRIDGE=ON -DQUORVEL_CPPZMQ_INCLUDE_DIR=$nowhere"
  "bridge-auto-without-cppzmq|pass|--   discovery  LEFT OUT, missing the stream bridge (QUORVEL_BUILD_BRIDGE)|-DQUORVEL_CPPZMQ_INCLUDE_DIR=$nowhere"
  "discovery-on-bridge-off|fail|QUORVEL_BUILD_DISCOVERY=ON, but the discovery part needs the stream bridge (QUORVEL_BUILD_BRIDGE)|-DQUORVEL_BUILD_DISCOVERY=ON -DQUORVEL_BUILD_BRIDGE=OFF"
  "manpage-on-without-help2man|fail|needs help2man, which is missing: apt-get install help2man|-DQUORVEL_BUILD_MANPAGE=ON -DHELP2MAN=$nowhere/help2man"
  "not-a-mode|fail|QUORVEL_BUILD_VIEWER is \"maybe\": give AUTO, ON or OFF|-DQUORVEL_BUILD_VIEWER=maybe"
)
parts=(library bridge discovery viewer backend python tools manpage tests bench examples fuzz)

run_case() {
  local name=$1 expected=$2 text=$3 arguments=$4 dir="$work/$1" status=0
  rm -rf "$dir" "$dir.failed"
  # shellcheck disable=SC2086 # the arguments hold no spaces
  cmake -S "$source" -B "$dir" -G "$generator" -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF \
    -DPython3_EXECUTABLE=/usr/bin/python3 $arguments >"$dir.log" 2>&1 || status=$?
  # CMake wraps its error messages: compare with the lines joined.
  local output
  output=$(sed 's/^  //' "$dir.log" | tr '\n' ' ' | tr -s ' ')
  local problem=
  if [ "$expected" = pass ] && [ "$status" -ne 0 ]; then problem="the configure failed"; fi
  if [ "$expected" = fail ] && [ "$status" -eq 0 ]; then problem="the configure passed"; fi
  [[ "$output" == *"$text"* ]] || grep -qF -- "$text" "$dir.log" || problem="${problem:+$problem; }its output lacks \"$text\""
  if [ "$expected" = pass ]; then
    local part
    for part in "${parts[@]}"; do
      grep -q "^--   $part " "$dir.log" || problem="${problem:+$problem; }its summary has no line for $part"
    done
  fi
  if [ -n "$problem" ]; then
    { echo "case $name: $problem; its output:"; cat "$dir.log"; } >"$dir.failed"
  fi
}

for entry in "${cases[@]}"; do
  IFS='|' read -r name expected text arguments <<<"$entry"
  run_case "$name" "$expected" "$text" "$arguments" &
done
wait
failed=0
for entry in "${cases[@]}"; do
  name=${entry%%|*}
  if [ -e "$work/$name.failed" ]; then cat "$work/$name.failed" >&2; failed=1; else echo "case $name: as expected"; fi
done
exit $failed
