#!/usr/bin/env bash
# Configures, builds and runs tests/install/parent/, a project that adds the repository with
# add_subdirectory. Alone, its configure step fails if it gets anything but the library's target.
# With RUVU_INSTALL=ON, it must get the tools named in TOOLS as well, and its install must ship
# them beside the library, header, CMake package, .pc file and LICENSE.
#
# Usage: [CMAKE=path/to/cmake] parent_test.sh alone|install "TOOLS" SOURCE_DIR C_COMPILER CXX_COMPILER "COMPILE_FLAGS" "LINK_FLAGS"
set -euo pipefail
[ $# -eq 7 ] || { echo "usage: $0 alone|install TOOLS SOURCE_DIR CC CXX COMPILE_FLAGS LINK_FLAGS" >&2; exit 2; }
mode=$1 tools=$2 source=$3 cc=$4 cxx=$5 flags=$6 ldflags=$7
cmake=${CMAKE:-cmake}

work=$(mktemp -d "${TMPDIR:-/tmp}/ruvudidazarezu-parent.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/step.log
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() {  # runs a command, showing its output only when it fails
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$*"; }
}

install=OFF
[ "$mode" = install ] && install=ON
step "$cmake" -S "$source/tests/install/parent" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
  -DRUVU_SOURCE_DIR="$source" -DRUVU_INSTALL="$install" -DRUVU_WANT_TOOLS="$(tr -s " " ";" <<<"$tools")" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$ldflags"
step "$cmake" --build "$work/build" -j 4
step "$work/build/parent_c" "$work/dumps"
if [ "$mode" = alone ]; then
  echo "a parent project's add_subdirectory gave the library alone; its consumer passed"
  exit 0
fi

prefix=$work/prefix
step "$cmake" --install "$work/build" --prefix "$prefix"
for f in lib/libruvudidazarezu.so.1.0.0 include/pcm_dump_cust.h \
  lib/cmake/ruvudidazarezu/ruvudidazarezuConfig.cmake lib/pkgconfig/ruvudidazarezu.pc \
  share/doc/ruvudidazarezu/LICENSE; do
  [ -f "$prefix/$f" ] || fail "the parent's install did not ship $f"
done
for tool in $tools; do
  case $tool in
    ruvudidazarezu-alsa-tap) f=lib/libruvudidazarezu-alsa-tap.so ;;
    pcm-dump-scan) f=bin/pcm-dump-scan ;;
    *) fail "unknown tool $tool" ;;
  esac
  [ -f "$prefix/$f" ] || fail "the parent's install did not ship $f"
done
if [[ " $tools " == *" pcm-dump-scan "* ]]; then
  step "$prefix/bin/pcm-dump-scan" --help
fi
echo "a parent project's add_subdirectory with RUVU_INSTALL installed the library and: ${tools:-no tool}"
