#!/usr/bin/env bash
# Quorvel embedded with add_subdirectory (embedding/CMakeLists.txt, which
# checks at configure time that nothing of Quorvel's project-wide settings
# reached the host project), built with GENERATOR; then: the host registered
# no test of Quorvel's, installs nothing of Quorvel's, nothing landed in the
# host's own lib or bin, the marker module lies beside the library it loads,
# and the host's program writes and reads a stream through the library.
#
#   embed.sh SOURCE WORK GENERATOR
set -euo pipefail
source=$1 work=$2 generator=$3
build="$work/embedded"
rm -rf "$build"
mkdir -p "$build"
fail() { echo "embedding test: $*" >&2; exit 1; }

cmake -S "$source/tests/install/embedding" -B "$build" -G "$generator" -DQUORVEL_SOURCE_DIR="$source" \
  -DPython3_EXECUTABLE=/usr/bin/python3 >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; exit 1; }
grep -q "^--   tools      off" "$build/configure.log" || fail "a plain variable did not turn the tool off: $(grep -- '--   tools' "$build/configure.log")"
grep -q "^--   install    off" "$build/configure.log" || fail "the summary does not say the install rules are off"
cmake --build "$build" -j"${QUORVEL_JOBS:-$(nproc)}" >"$build/build.log" 2>&1 || { tail -40 "$build/build.log" >&2; exit 1; }

tests=$(cd "$build" && ctest -N | sed -n 's/^Total Tests: //p')
[ "$tests" = 0 ] || fail "the host project runs $tests of Quorvel's tests"
for dir in lib bin; do
  [ ! -e "$build/$dir" ] || fail "Quorvel built into the host's own $dir: $(ls "$build/$dir")"
done
library=$(find "$build" -name libquorvel32.so -print -quit)
module=$(find "$build" -name '_quorvel_backend*.so' -print -quit)
[ -n "$library" ] && [ -n "$module" ] || fail "no library ($library) or no marker module ($module)"
[ "$(dirname "$library")" = "$(dirname "$module")" ] || fail "the marker module $module is not beside $library"
# The host installs nothing of its own: an install of it must stage nothing.
staged="$build/staged"
DESTDIR="$staged" cmake --install "$build" --prefix /opt/host >"$build/install.log" 2>&1 || { cat "$build/install.log" >&2; exit 1; }
[ ! -e "$staged" ] || fail "installing the host project installed Quorvel's: $(cd "$staged" && find . ! -type d | head -5)"
streams=$(mktemp -d "$work/streams-XXXXXX")
"$build/consumer" "$streams" >"$build/consumer.log" || fail "the host's program failed: $(cat "$build/consumer.log")"
rm -rf "$streams"
echo "embedded with $generator: no setting reached the host"
