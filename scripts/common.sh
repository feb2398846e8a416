# Shared by the project's commands: install what is missing, configure, build.
# Sourced, not run.
set -euo pipefail

QUORVEL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QUORVEL_BUILD="${QUORVEL_BUILD:-$QUORVEL_ROOT/build}"
# The marker module is built for, and tested with, Debian's interpreter.
QUORVEL_PYTHON="${QUORVEL_PYTHON:-/usr/bin/python3}"
# Parallel jobs for building and testing.
QUORVEL_JOBS="${QUORVEL_JOBS:-$(nproc)}"

# The Debian packages that building and testing need.
QUORVEL_PACKAGES=(g++ cmake make pkg-config libgtest-dev libgmock-dev libpugixml-dev libexpat1-dev
  swig libboost-thread-dev libboost-dev python3-dev python3-pytest libcli11-dev nlohmann-json3-dev
  libzmq3-dev cppzmq-dev libczmq-dev python3-zmq python3-numpy pybind11-dev
  help2man groff-base vde-switch vde-wirefilter iproute2 libxdf-dev
  chromium chromium-driver python3-selenium python3-mne)
# quorvel view's page is built with a chart library from npm; a machine whose
# Node.js came with its own npm keeps that one.
command -v npm >/dev/null || QUORVEL_PACKAGES+=(npm)

# Installs the packages given that are missing (as root), or tells the user
# the one line that would.
need_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "quorvel: installing ${missing[*]}" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "quorvel: missing Debian packages; run:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
}

# The CMake generator for a new build directory: QUORVEL_GENERATOR names one
# ("default": CMake's own, Unix Makefiles); unset, Ninja where it is
# installed, else CMake's own. A directory configured before keeps its own.
# Prints the arguments for cmake, one a line.
generator_arguments() {
  local build=$1
  [ -f "$build/CMakeCache.txt" ] && return 0
  case "${QUORVEL_GENERATOR:-}" in
    default) ;;
    # (bash's command -v names a file it cannot run when there is no other)
    "") [ -x "$(command -v ninja)" ] && printf '%s\n' -G Ninja ;;
    *) printf '%s\n' -G "$QUORVEL_GENERATOR" ;;
  esac
  return 0
}

# The optional parts (QUORVEL_BUILD_<PART>): these commands install what
# every one needs, so they ask for every one, ON, and a package missing from
# the list above fails the configure instead of leaving out a part and its
# tests.
QUORVEL_PARTS=(BRIDGE DISCOVERY VIEWER BACKEND PYTHON TOOLS MANPAGE)

# Configures and builds into QUORVEL_BUILD; extra arguments go to cmake (and
# may turn a part off again).
build_quorvel() {
  local generator=() parts=() part
  mapfile -t generator < <(generator_arguments "$QUORVEL_BUILD")
  for part in "${QUORVEL_PARTS[@]}"; do parts+=("-DQUORVEL_BUILD_$part=ON"); done
  cmake -S "$QUORVEL_ROOT" -B "$QUORVEL_BUILD" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DPython3_EXECUTABLE="$QUORVEL_PYTHON" "${parts[@]}" "$@" >/dev/null
  cmake --build "$QUORVEL_BUILD" -j"$QUORVEL_JOBS"
}

# What a failed build's LOG shows the user: its end, then its first errors,
# which with parallel jobs may have scrolled far up: the compiler's and the
# linker's, CMake's (CMake Error), ninja's (FAILED:), make's (*** ... Error 2) and those of
# a shell that ran a build step (/bin/sh: ...), each with the two lines
# before it, the progress lines left out.
report_build_failure() {
  local log=$1 errors
  echo "quorvel: the build failed; the end of $log:" >&2
  tail -n 40 "$log" >&2
  errors=$(grep -v -E '^\[ *[0-9]+(%|/[0-9]+)\] |^Consolidate compiler|^Scanning dependencies' "$log" |
    grep -m 12 -B 2 -E '[Ee]rror|\*\*\*|^FAILED: |^/bin/sh: |undefined reference|No such file' || true)
  echo "quorvel: its first errors:" >&2
  if [ -n "$errors" ]; then
    echo "$errors" >&2
  else
    echo "  no line of the log reads as an error; its end is above" >&2
  fi
}
