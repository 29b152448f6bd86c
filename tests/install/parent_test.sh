#!/usr/bin/env bash
# Configures, builds and runs tests/install/parent/, a project that adds the repository with
# add_subdirectory: its configure step fails if it gets anything but the library's target.
#
# Usage: [CMAKE=path/to/cmake] parent_test.sh SOURCE_DIR C_COMPILER CXX_COMPILER "COMPILE_FLAGS" "LINK_FLAGS"
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: $0 SOURCE_DIR CC CXX COMPILE_FLAGS LINK_FLAGS" >&2; exit 2; }
source=$1 cc=$2 cxx=$3 flags=$4 ldflags=$5
cmake=${CMAKE:-cmake}

work=$(mktemp -d "${TMPDIR:-/tmp}/ruvudidazarezu-parent.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/step.log
step() {  # runs a command, showing its output only when it fails
  "$@" >"$log" 2>&1 || { cat "$log" >&2; echo "FAIL: $*" >&2; exit 1; }
}

step "$cmake" -S "$source/tests/install/parent" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
  -DRUVU_SOURCE_DIR="$source" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$ldflags"
step "$cmake" --build "$work/build" -j 4
step "$work/build/parent_c" "$work/dumps"
echo "a parent project's add_subdirectory gave the library alone; its consumer passed"
