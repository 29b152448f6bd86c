#!/usr/bin/env bash
# Runs the test stages named on the command line, or all of them, in this order:
#   plain    the library, the suite, the examples and the install test, plain build
#   thread   the same under ThreadSanitizer
#   address  the same under AddressSanitizer and UndefinedBehaviorSanitizer
#   tidy     clang-format over the tree, and clang-tidy over the module and the ALSA tap with the
#            checks of .clang-tidy
#   model    the model checks of the wake-up hand-shake and the exit stop (scripts/model_check.sh)
#   aarch64  a cross build run under qemu-aarch64 (scripts/aarch64.sh); on first run it adds the
#            arm64 architecture to dpkg and installs about 340 MB of packages
# Every stage named runs, even after one fails; the run ends with one line per stage and fails if
# any stage failed. Any test failure or sanitizer report fails its stage.
#
# Usage: bash scripts/test.sh [plain|thread|address|tidy|model|aarch64]...
set -euo pipefail
cd "$(dirname "$0")/.."

all=(plain thread address tidy model aarch64)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${all[@]}")
for stage in "${stages[@]}"; do
  [[ " ${all[*]} " == *" $stage "* ]] || { echo "unknown stage: $stage (stages: ${all[*]})" >&2; exit 2; }
done

bash scripts/deps.sh

jobs=$(nproc)
# The writer thread never ends: TSan must not wait for it at exit.
export TSAN_OPTIONS="atexit_sleep_ms=0:halt_on_error=1:second_deadlock_stack=1"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# Runs a command with its output in a log file, which is shown only if the command fails.
quiet() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; return 1; }
}

# One build of the library and the suite, run with ctest.
suite() {
  local kind=$1 sanitize=$1 dir=build/test-$1
  [ "$kind" = plain ] && sanitize=
  mkdir -p "$dir"
  quiet "$dir/configure.log" cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRUVU_SANITIZE="$sanitize" -DRUVU_BUILD_BENCH=OFF
  echo "building in $dir (output in $dir/build.log)"
  quiet "$dir/build.log" cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300)
}

tidy() {
  # One style for every C and C++ file of the tree, the repository's .clang-format.
  find include src tests bench examples tools -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) \
    -print0 | xargs -0 clang-format --dry-run -Werror
  echo "clang-format: every C and C++ file follows .clang-format"
  local dir=build/tidy
  mkdir -p "$dir"
  quiet "$dir/configure.log" cmake -S . -B "$dir" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DRUVU_BUILD_TESTS=OFF -DRUVU_BUILD_BENCH=OFF -DRUVU_BUILD_EXAMPLES=OFF
  # One file per run: clang-tidy 14's va_list check reports va_start'ed lists as uninitialised in
  # the second file of a run, though not when that file runs alone.
  local file
  for file in src/pcm_dump_cust.cpp tools/alsa-tap/alsa_tap.cpp; do
    quiet "$dir/clang-tidy.log" clang-tidy --quiet -p "$dir" "$file"
  done
  echo "clang-tidy: no findings in src/pcm_dump_cust.cpp, include/pcm_dump_cust.h and" \
    "tools/alsa-tap/alsa_tap.cpp"
}

run_stage() {
  case $1 in
    plain | thread | address) suite "$1" ;;
    tidy) tidy ;;
    model) bash scripts/model_check.sh ;;
    aarch64) bash scripts/aarch64.sh ;;
  esac
}

summary=()
failed=0
for stage in "${stages[@]}"; do
  echo
  echo "=== $stage ==="
  start=$(date +%s)
  # A subshell outside any condition, so that set -e holds inside the stage.
  set +e
  (
    set -e
    run_stage "$stage"
  )
  status=$?
  set -e
  result=passed
  [ $status -eq 0 ] || { result=FAILED; failed=1; }
  summary+=("$(printf '%-8s %s (%d s)' "$stage" "$result" $(($(date +%s) - start)))")
done

echo
echo "=== summary ==="
printf '%s\n' "${summary[@]}"
exit $failed
