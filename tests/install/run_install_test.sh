#!/usr/bin/env bash
# The install, as a user elsewhere gets it. Three steps, one work directory:
#
#   run_install_test.sh into-prefix WORK BUILD_DIR
#       `cmake --install BUILD_DIR --prefix /opt/quorvel` into a staging tree
#       (DESTDIR=WORK/stage): every file lands under the prefix, the library
#       is libquorvel32.so.1.x.y with SONAME libquorvel32.so.1 and the links
#       beside it. Writes WORK/python-dir, the directory the install printed
#       for Python modules.
#   run_install_test.sh c-programs WORK C_COMPILER [EXTRA_C_FLAGS]
#       builds a program from outside the project against the installed tree
#       with find_package(Quorvel) and with pkg-config, runs it with the
#       library found through its run path and through LD_LIBRARY_PATH, and
#       reads what it wrote with the installed tool.
#   run_install_test.sh man-page WORK
#       the installed quorvel(1) formats without a warning and has a section
#       for every subcommand that the installed tool lists.
#   run_install_test.sh python-module WORK PYTHON
#       imports the installed marker module with PYTHONPATH set to the printed
#       directory; in a private /tmp (root) its marker reaches the installed
#       tool through the library copy beside the module. Without one it exits
#       77 (skipped) after the import.
set -euo pipefail
step=$1 work=$2
here="$(cd "$(dirname "$0")" && pwd)"
prefix=/opt/quorvel
stage="$work/stage"
root="$stage$prefix"

fail() { echo "install test: $*" >&2; exit 1; }

into_prefix() {
  local build=$1
  rm -rf "$work"
  mkdir -p "$work"
  DESTDIR="$stage" cmake --install "$build" --prefix "$prefix" >"$work/install.log"
  local outside
  outside=$(find "$stage" ! -type d ! -path "$root/*")
  [ -z "$outside" ] || fail "installed outside the prefix $prefix: ${outside//$stage/}"
  for f in include/quorvel32.h bin/quorvel; do
    [ -e "$root/$f" ] || fail "$prefix/$f was not installed"
  done
  local lib_dir real
  lib_dir=$(dirname "$(find "$root" -name quorvel32.pc)")/..
  real=$(cd "$lib_dir" && echo libquorvel32.so.1.*.*)
  [ -f "$lib_dir/$real" ] && [ ! -L "$lib_dir/$real" ] || fail "no libquorvel32.so.1.x.y in $lib_dir"
  [ "$(readlink "$lib_dir/libquorvel32.so.1")" = "$real" ] || fail "libquorvel32.so.1 does not link to $real"
  [ "$(readlink "$lib_dir/libquorvel32.so")" = libquorvel32.so.1 ] || fail "libquorvel32.so does not link to libquorvel32.so.1"
  readelf -d "$lib_dir/$real" | grep -q 'SONAME.*\[libquorvel32\.so\.1\]' || fail "$real has no SONAME libquorvel32.so.1"
  if grep -q '^-- Python modules: ' "$work/install.log"; then
    sed -n 's/^-- Python modules: //p' "$work/install.log" >"$work/python-dir"
  fi
  echo "install test: $(grep -c '^-- Installing: ' "$work/install.log") files installed, all under $prefix"
}

c_programs() {
  local cc=$1 extra_flags=${2:-}
  local streams="$work/streams"
  rm -rf "$streams" "$work/consumer"
  mkdir -p "$streams"
  # find_package(Quorvel) gives Quorvel::quorvel32; CMake gives the program a
  # run path to the library.
  cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$root" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_C_FLAGS="$extra_flags" >"$work/consumer-configure.log"
  cmake --build "$work/consumer" >"$work/consumer-build.log"
  readelf -d "$work/consumer/consumer" | grep -q 'NEEDED.*\[libquorvel32\.so\.1\]' \
    || fail "the program does not ask for libquorvel32.so.1"
  "$work/consumer/consumer" "$streams"

  # pkg-config quorvel32, taking the tree from where the .pc file lies; the
  # program finds the library through a run path of its own, or through
  # LD_LIBRARY_PATH, as docs/building.md says.
  PKG_CONFIG_PATH="$(dirname "$(find "$root" -name quorvel32.pc)")"
  export PKG_CONFIG_PATH
  local libdir
  libdir=$(pkg-config --variable=libdir quorvel32)
  # shellcheck disable=SC2046
  "$cc" $extra_flags -o "$work/consumer-rpath" "$here/consumer/consumer.c" $(pkg-config --cflags --libs quorvel32) \
    -Wl,-rpath,"$libdir"
  "$work/consumer-rpath" "$streams"
  # shellcheck disable=SC2046
  "$cc" $extra_flags -o "$work/consumer-plain" "$here/consumer/consumer.c" $(pkg-config --cflags --libs quorvel32)
  LD_LIBRARY_PATH="$libdir" "$work/consumer-plain" "$streams"

  # The installed tool sees the nine samples the three programs wrote.
  "$root/bin/quorvel" info --json "$streams/Consumer" | grep -q '"node": 12,' \
    || fail "the installed tool does not show the nine samples written"
}

man_page() {
  local page="$root/share/man/man1/quorvel.1" warnings subcommand
  [ -f "$page" ] || fail "no man page $prefix/share/man/man1/quorvel.1"
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "the man page has formatting warnings: $warnings"
  for subcommand in $("$root/bin/quorvel" --help | sed -n '/^Subcommands:/,$s/^  \([a-z]\+\) .*/\1/p'); do
    grep -qx ".SS \"quorvel $subcommand\"" "$page" || fail "the man page has no section for quorvel $subcommand"
  done
  echo "install test: quorvel(1) formats cleanly and covers every subcommand"
}

python_module() {
  local python=$1
  [ -s "$work/python-dir" ] || fail "the install printed no directory for Python modules"
  local dir
  dir=$(cat "$work/python-dir")
  case "$dir" in "$root"/*) ;; *) fail "the Python modules went to $dir, outside the prefix" ;; esac
  [ -e "$dir/libquorvel32.so" ] || fail "no libquorvel32.so beside the marker module in $dir"
  local imported
  imported=$(env -i PATH=/usr/bin:/bin PYTHONPATH="$dir" PYTHONDONTWRITEBYTECODE=1 "$python" -c \
    'import _quorvel_backend as m; print(m.__file__)')
  [ "$(dirname "$imported")" = "$dir" ] || fail "imported $imported, not the module in $dir"
  echo "install test: $python imports $imported"
  # The quorvel package, where the build installs one, from the same directory.
  if [ -e "$dir/quorvel/__init__.py" ]; then
    imported=$(env -i PATH=/usr/bin:/bin PYTHONPATH="$dir" PYTHONDONTWRITEBYTECODE=1 "$python" -c \
      'import quorvel; print(quorvel.__file__)')
    [ "$imported" = "$dir/quorvel/__init__.py" ] || fail "imported $imported, not the package in $dir"
    echo "install test: $python imports $imported"
  fi

  if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
    echo "skipped: the marker module writes the real /tmp/MarkerStream; sending one needs a private /tmp (root, unshare --mount)"
    exit 77
  fi
  # The module writes the real marker stream name: in a /tmp of its own.
  local seen
  seen=$(env -i PATH=/usr/bin:/bin Q="$root/bin/quorvel" PYTHONPATH="$dir" PY="$python" \
    PYTHONDONTWRITEBYTECODE=1 QUORVEL_KEEP_PATHS="$stage" timeout 60 "$here/../with_private_tmp" sh -c '
      set -e
      "$Q" tail --create --events --count 1 --format csv /tmp/MarkerStream > /tmp/seen &
      until "$Q" info --json /tmp/MarkerStream 2>/dev/null | grep -q "\"slots_live\": 1"; do sleep 0.01; done
      "$PY" -c "
import _quorvel_backend as m
m.send_marker(7)
print(\"loaded\", *sorted({l.split()[-1] for l in open(\"/proc/self/maps\") if \"libquorvel32\" in l}))"
      wait
      cat /tmp/seen')
  echo "$seen" | grep -qx "loaded $dir/libquorvel32.so" || fail "the module did not load the library beside it: $seen"
  [ "$(echo "$seen" | sed -n '3p' | cut -d, -f2)" = 7 ] || fail "the installed module's marker did not arrive: $seen"
  echo "install test: the installed module's marker 7 reached the installed tool"
}

case "$step" in
  into-prefix) into_prefix "${@:3}" ;;
  c-programs) c_programs "${@:3}" ;;
  man-page) man_page ;;
  python-module) python_module "${@:3}" ;;
  *) fail "unknown step $step" ;;
esac
