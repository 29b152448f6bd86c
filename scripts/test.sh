#!/usr/bin/env bash
# Builds the library and its tests three ways (plain, ThreadSanitizer, AddressSanitizer with
# UndefinedBehaviorSanitizer) and runs the whole suite in each. Any failure or sanitizer report
# fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc)
# The writer thread never ends: TSan must not wait for it at exit.
export TSAN_OPTIONS="atexit_sleep_ms=0:halt_on_error=1:second_deadlock_stack=1"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

for kind in plain thread address; do
  sanitize=$kind
  [ "$kind" = plain ] && sanitize=
  dir=build/test-$kind
  echo "=== $kind build ==="
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUVU_SANITIZE="$sanitize" \
    -DRUVU_BUILD_BENCH=OFF >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300)
done

# Further stages, each a script of its own.
for stage in scripts/model_check.sh scripts/aarch64.sh; do
  if [ -f "$stage" ]; then
    echo "=== $stage ==="
    bash "$stage"
  fi
done
