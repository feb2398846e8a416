#!/usr/bin/env bash
# Installs a built tree into a staging directory (DESTDIR), then builds a
# program from outside the project against it twice, with find_package and
# with pkg-config, and runs both; then the installed tool, and the installed
# marker module with the library copy beside it.
# Usage: run_install_test.sh BUILD_DIR WORK_DIR PREFIX C_COMPILER EXPECT_MODULE PYTHON [EXTRA_C_FLAGS]
set -euo pipefail
build=$1 work=$2 prefix=$3 cc=$4 expect_module=$5 python=$6 extra_flags=${7:-}
here="$(cd "$(dirname "$0")" && pwd)"

fail() { echo "install test: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
stage="$work/stage"
DESTDIR="$stage" cmake --install "$build" >"$work/install.log"
root="$stage$prefix"

for f in include/quorvel32.h bin/quorvel; do
  [ -e "$root/$f" ] || fail "$root/$f was not installed"
done
pc_file=$(find "$root" -name quorvel32.pc)
[ -n "$pc_file" ] || fail "no quorvel32.pc under $root"
ls "$root"/lib*/libquorvel32.so >/dev/null || fail "no libquorvel32.so under $root"

streams=$(mktemp -d /tmp/quorvel-install-test-XXXXXX)
trap 'rm -rf "$streams"' EXIT

# find_package(Quorvel) gives Quorvel::quorvel32.
cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$root" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="$extra_flags" >"$work/consumer-configure.log"
cmake --build "$work/consumer" >"$work/consumer-build.log"
"$work/consumer/consumer" "$streams"

# pkg-config quorvel32, taking the tree from where the .pc file lies.
export PKG_CONFIG_PATH="$(dirname "$pc_file")"
libdir=$(pkg-config --variable=libdir quorvel32)
# shellcheck disable=SC2046
"$cc" $extra_flags -o "$work/consumer-pc" "$here/consumer/consumer.c" $(pkg-config --cflags --libs quorvel32) \
  -Wl,-rpath,"$libdir"
"$work/consumer-pc" "$streams"

# The installed tool sees what the consumers wrote.
"$root/bin/quorvel" info --json "$streams/Consumer" | grep -q '"node": 9,' \
  || fail "the installed tool does not show the six samples written"

if [ "$expect_module" != 1 ]; then
  echo "install test: no marker module in this build"
  exit 0
fi
# Installed in a directory the interpreter imports from, as staged.
module=
while read -r dir; do
  for m in "$stage$dir"/_quorvel_backend*.so; do [ -e "$m" ] && module=$m && break 2; done
done < <("$python" -c 'import sys; print("\n".join(p for p in sys.path if p.startswith("/")))')
[ -n "$module" ] || fail "the marker module is in no directory on $python's path"
[ -e "$(dirname "$module")/libquorvel32.so" ] || fail "no libquorvel32.so beside $module"
# The module writes the real marker stream name: in a /tmp of its own.
seen=$(env -i PATH=/usr/bin:/bin Q="$root/bin/quorvel" PYDIR="$(dirname "$module")" PY="$python" \
  QUORVEL_KEEP_PATHS="$stage" timeout 60 "$(dirname "$0")/../with_private_tmp" sh -c '
    set -e
    "$Q" tail --create --events --count 1 --format csv /tmp/MarkerStream > /tmp/seen &
    until "$Q" info --json /tmp/MarkerStream 2>/dev/null | grep -q "\"slots_live\": 1"; do sleep 0.01; done
    PYTHONPATH="$PYDIR" "$PY" -c "import _quorvel_backend as m; m.send_marker(7)"
    wait
    cat /tmp/seen')
[ "$(echo "$seen" | sed -n 2p | cut -d, -f2)" = 7 ] || fail "the installed module's marker did not arrive: $seen"
echo "install test: the installed module's marker 7 reached the installed tool"
