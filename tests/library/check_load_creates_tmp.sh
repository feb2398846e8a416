#!/bin/sh
# Loading the library creates "/tmp/" where there is none, sticky and
# world-writable like the system's own. Runs a client of the library in a
# private root without /tmp (a tmpfs holding only the system directories and
# the build), so the machine's /tmp is never touched. Needs root.
set -eu
client=$1
build=$2
if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
  echo "needs root and a private mount namespace; skipped"
  exit 0
fi
root=$(mktemp -d /var/tmp/quorvel-root-XXXXXX)
trap 'rmdir "$root"' EXIT
unshare --mount --propagation private sh -eu -c '
  root=$1 client=$2 build=$3
  mount -t tmpfs quorvel-root "$root"
  for d in usr lib lib32 lib64 libx32 bin sbin etc; do
    if [ -L "/$d" ]; then ln -s "$(readlink "/$d")" "$root/$d"
    elif [ -d "/$d" ]; then mkdir "$root/$d"; mount --bind "/$d" "$root/$d"
    fi
  done
  mkdir -p "$root$build"
  mount --bind "$build" "$root$build"
  [ ! -e "$root/tmp" ] || { echo "the private root already has /tmp"; exit 1; }
  # The private root has no /proc either, so creating a stream there also
  # takes the way that does without it. A sanitizer runtime reads its options
  # and the process maps from /proc, so a sanitized build gets one.
  if ldd "$client" | grep -q "lib[at]san"; then
    mkdir "$root/proc"
    mount -t proc proc "$root/proc"
  fi
  chroot "$root" "$client" /LoadStream >/dev/null
  mode=$(stat -c %a "$root/tmp")
  [ "$mode" = 1777 ] || { echo "/tmp was made with mode $mode, not 1777"; exit 1; }
  echo "loading the library made /tmp with mode $mode"
' sh "$root" "$client" "$build"
