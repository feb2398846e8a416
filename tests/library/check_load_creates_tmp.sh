#!/bin/sh
# Loading the library creates "/tmp/" where there is none, sticky and
# world-writable like the system's own. Runs a client of the library in a
# private root without /tmp (a tmpfs holding only the system directories and
# the build), so the machine's /tmp is never touched. Needs root; exits 77
# (skipped) without it.
#
# The build appears in the private root at /quorvel-build, wherever it lies
# outside: a build under /tmp must not bring a /tmp into the root with it.
# The client finds the library there through LD_LIBRARY_PATH, ahead of its
# run path, which names the build's real place.
# Usage: check_load_creates_tmp.sh CLIENT BUILD_DIR LIBRARY_DIR (both inside BUILD_DIR)
set -eu
client=$1
build=$2
library_dir=$3
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root for a private root with a mount namespace"
  exit 77
fi
if ! unshare --mount true 2>/dev/null; then
  echo "skipped: no private mount namespace here (unshare --mount fails)"
  exit 77
fi
for path in "$client" "$library_dir"; do
  case "$path" in
    "$build"/*) ;;
    *) echo "$path is not in the build $build"; exit 1 ;;
  esac
done
root=$(mktemp -d /var/tmp/quorvel-root-XXXXXX)
trap 'rmdir "$root"' EXIT
unshare --mount --propagation private sh -eu -c '
  root=$1 client=$2 build=$3 library_dir=$4
  mount -t tmpfs quorvel-root "$root"
  for d in usr lib lib32 lib64 libx32 bin sbin etc; do
    if [ -L "/$d" ]; then ln -s "$(readlink "/$d")" "$root/$d"
    elif [ -d "/$d" ]; then mkdir "$root/$d"; mount --bind "/$d" "$root/$d"
    fi
  done
  mkdir "$root/quorvel-build"
  mount --bind "$build" "$root/quorvel-build"
  [ ! -e "$root/tmp" ] || { echo "the private root already has /tmp"; exit 1; }
  # The private root has no /proc either, so creating a stream there also
  # takes the way that does without it. A sanitizer runtime reads its options
  # and the process maps from /proc, so a sanitized build gets one.
  if ldd "$client" | grep -q "lib[at]san"; then
    mkdir "$root/proc"
    mount -t proc proc "$root/proc"
  fi
  chroot "$root" env LD_LIBRARY_PATH="/quorvel-build/${library_dir#"$build"/}" \
    "/quorvel-build/${client#"$build"/}" /LoadStream >/dev/null
  mode=$(stat -c %a "$root/tmp")
  [ "$mode" = 1777 ] || { echo "/tmp was made with mode $mode, not 1777"; exit 1; }
  echo "loading the library made /tmp with mode $mode"
' sh "$root" "$client" "$build" "$library_dir"
