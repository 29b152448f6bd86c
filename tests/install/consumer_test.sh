#!/usr/bin/env bash
# Installs the library from a build tree into a temporary prefix, checks the installed tree, then
# builds consumers against it alone, a CMake project (find_package) and a C file (pkg-config), and
# runs them: each dumps into a folder of the temporary tree and checks the bytes.
#
# Usage: [CMAKE=path/to/cmake] consumer_test.sh BUILD_DIR SOURCE_DIR C_COMPILER CXX_COMPILER "COMPILE_FLAGS" "LINK_FLAGS"
set -euo pipefail
[ $# -eq 6 ] || { echo "usage: $0 BUILD_DIR SOURCE_DIR CC CXX COMPILE_FLAGS LINK_FLAGS" >&2; exit 2; }
build=$1 source=$2 cc=$3 cxx=$4 flags=$5 ldflags=$6
cmake=${CMAKE:-cmake}  # the build's own cmake, when run through ctest

work=$(mktemp -d "${TMPDIR:-/tmp}/ruvudidazarezu-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
lib=$prefix/lib
consumer=$source/tests/install/consumer

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
quiet() {  # runs a command, showing its output only when it fails
  local log=$work/step.log
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$*"; }
}

quiet "$cmake" --install "$build" --prefix "$prefix"

# The installed tree: the library under its SONAME links, the header, the package files.
[ "$(readlink "$lib/libruvudidazarezu.so")" = libruvudidazarezu.so.1 ] ||
  fail "libruvudidazarezu.so does not link to libruvudidazarezu.so.1"
[ "$(readlink "$lib/libruvudidazarezu.so.1")" = libruvudidazarezu.so.1.0.0 ] ||
  fail "libruvudidazarezu.so.1 does not link to libruvudidazarezu.so.1.0.0"
[ -f "$lib/libruvudidazarezu.so.1.0.0" ] || fail "libruvudidazarezu.so.1.0.0 not installed"
[ -f "$prefix/include/pcm_dump_cust.h" ] || fail "pcm_dump_cust.h not installed"
for f in Config ConfigVersion Targets; do
  [ -f "$lib/cmake/ruvudidazarezu/ruvudidazarezu$f.cmake" ] || fail "ruvudidazarezu$f.cmake not installed"
done
[ -f "$lib/pkgconfig/ruvudidazarezu.pc" ] || fail "ruvudidazarezu.pc not installed"
[ -f "$prefix/share/doc/ruvudidazarezu/LICENSE" ] || fail "LICENSE not installed"
# The tools, when the build has them: the ALSA tap beside the library, the inspector in bin/.
if [ -f "$build/tools/alsa-tap/libruvudidazarezu-alsa-tap.so" ]; then
  [ -f "$lib/libruvudidazarezu-alsa-tap.so" ] || fail "libruvudidazarezu-alsa-tap.so not installed"
fi
if [ -f "$build/tools/pcm-dump-scan/pcm-dump-scan" ]; then
  [ -x "$prefix/bin/pcm-dump-scan" ] || fail "pcm-dump-scan not installed"
fi
# The Android libraries are the library's own business: no usage requirement names them.
if grep -il android "$lib"/cmake/ruvudidazarezu/ruvudidazarezuTargets*.cmake \
  "$lib/pkgconfig/ruvudidazarezu.pc"; then
  fail "the files above pass the Android libraries on to consumers"
fi

# A CMake project, through find_package.
quiet "$cmake" -S "$consumer" -B "$work/cmake-build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags"
grep -qx "ruvudidazarezu_DIR:PATH=$lib/cmake/ruvudidazarezu" "$work/cmake-build/CMakeCache.txt" ||
  fail "find_package did not take the package from $prefix"
quiet "$cmake" --build "$work/cmake-build"

# A C file, through pkg-config.
export PKG_CONFIG_PATH=$lib/pkgconfig
pc_flags=$(pkg-config --cflags --libs ruvudidazarezu) || fail "pkg-config does not know ruvudidazarezu"
# shellcheck disable=SC2086  # flag lists, split on purpose
quiet "$cc" -std=c11 $flags "$consumer/consumer.c" $pc_flags $ldflags -Wl,-rpath,"$lib" \
  -o "$work/consumer_pkgconfig"

for program in "$work/cmake-build/consumer_c" "$work/cmake-build/consumer_cxx" \
  "$work/consumer_pkgconfig"; do
  # Read in full first: with pipefail, grep -q leaving early could fail the pipe through ldd's
  # SIGPIPE although the line is there.
  loads=$(ldd "$program")
  grep -qF "libruvudidazarezu.so.1 => $lib/libruvudidazarezu.so.1 " <<<"$loads" ||
    fail "$(basename "$program") does not load the installed library: $loads"
  "$program" "$work/dumps/$(basename "$program")" || fail "$(basename "$program") exited with $?"
done
echo "installed into a temporary prefix; find_package and pkg-config consumers passed"
