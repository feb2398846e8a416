#!/usr/bin/env bash
# scripts/demo's report of a failed build, on logs as make and ninja write
# them: after "its first errors:" come the lines that say what failed, also
# where they scrolled far up among progress lines, never nothing.
#
#   build_failure_report.sh SOURCE WORK
set -euo pipefail
source=$1 work=$2
mkdir -p "$work"
# shellcheck source=../../scripts/common.sh
source "$source/scripts/common.sh"
failed=0

# name, then the log, then the lines its first errors must hold (one a line).
check() {
  local name=$1 log=$2 expected=$3 report line
  printf '%s\n' "$log" >"$work/$name.log"
  report=$(report_build_failure "$work/$name.log" 2>&1 | sed -n '/^quorvel: its first errors:$/,$p' | tail -n +2)
  while IFS= read -r line; do
    if ! grep -qxF -- "$line" <<<"$report"; then
      echo "case $name: its first errors lack \"$line\"; they are:" >&2
      echo "$report" >&2
      failed=1
      return
    fi
  done <<<"$expected"
  echo "case $name: as expected"
}

progress=$(for i in $(seq 1 60); do echo "[ 60%] Built target filler_$i"; done)

check make-step-in-missing-directory "[ 55%] Installing the page's chart library (npm ci)
/bin/sh: 1: cd: can't cd to /build/viewer/page
gmake[2]: *** [viewer/CMakeFiles/quorvel_viewer.dir/build.make:84: viewer/page/node_modules/uplot/dist/uPlot.iife.min.js] Error 2
gmake[1]: *** [CMakeFiles/Makefile2:693: viewer/CMakeFiles/quorvel_viewer.dir/all] Error 2
gmake[1]: *** Waiting for unfinished jobs....
$progress
gmake: *** [Makefile:146: all] Error 2" "/bin/sh: 1: cd: can't cd to /build/viewer/page
gmake[2]: *** [viewer/CMakeFiles/quorvel_viewer.dir/build.make:84: viewer/page/node_modules/uplot/dist/uPlot.iife.min.js] Error 2"

check make-compiler-error "[ 10%] Building CXX object library/CMakeFiles/quorvel_core.dir/uadmmf.cpp.o
/src/library/uadmmf.cpp: In member function 'void TMMFHANDLE::advance()':
/src/library/uadmmf.cpp:120:5: error: 'frobnicate' was not declared in this scope
  120 |     frobnicate();
gmake[2]: *** [library/CMakeFiles/quorvel_core.dir/build.make:76: library/CMakeFiles/quorvel_core.dir/uadmmf.cpp.o] Error 1
$progress
gmake: *** [Makefile:146: all] Error 2" "/src/library/uadmmf.cpp:120:5: error: 'frobnicate' was not declared in this scope
gmake[2]: *** [library/CMakeFiles/quorvel_core.dir/build.make:76: library/CMakeFiles/quorvel_core.dir/uadmmf.cpp.o] Error 1"

check ninja-link-error "[12/199] Linking CXX executable bin/quorvel
FAILED: bin/quorvel
/usr/bin/ld: tools/CMakeFiles/quorvel.dir/main.cpp.o: in function 'main':
main.cpp:(.text+0x10): undefined reference to 'quorvel::tool::add_play(CLI::App&)'
collect2: error: ld returned 1 exit status
$progress
ninja: build stopped: subcommand failed." "FAILED: bin/quorvel
main.cpp:(.text+0x10): undefined reference to 'quorvel::tool::add_play(CLI::App&)'
collect2: error: ld returned 1 exit status"

check cmake-without-its-generator "CMake Error: CMake was unable to find a build program corresponding to \"Ninja\".  CMAKE_MAKE_PROGRAM is not set.  You probably need to select a different build tool.
CMake Error: CMAKE_C_COMPILER not set, after EnableLanguage
No such file or directory
CMake Error: Generator: execution of make failed. Make command was:  -j 15 && " "CMake Error: CMAKE_C_COMPILER not set, after EnableLanguage"

check no-error-line "$progress
Killed" "  no line of the log reads as an error; its end is above"
exit $failed
