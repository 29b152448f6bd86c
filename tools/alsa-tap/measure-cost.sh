#!/usr/bin/env bash
# What one snd_pcm_writei of 16 frames costs on the null device without the tap, with the tap
# preloaded but PCM_DUMP_TAP_DIR unset, and with the tap dumping, for three kinds of handle: one
# that is dumped, one refused for its format, one refused for want of a slot (alsa_tap_cost_probe).
# Prints the median time per call of batches of 100, in ns, best of RUNS runs (default 5).
# A measurement, not a test: it asserts nothing.
#
#   bash tools/alsa-tap/measure-cost.sh [BUILD_DIR] [RUNS]     (default build/measure, Release)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/measure}
runs=${2:-5}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DRUVU_BUILD_TESTS=OFF -DRUVU_BUILD_BENCH=OFF \
  -DRUVU_BUILD_EXAMPLES=OFF -DRUVU_BUILD_ALSA_TAP=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target ruvudidazarezu-alsa-tap alsa_tap_cost_probe >/dev/null
probe=$PWD/$build/tools/alsa-tap/alsa_tap_cost_probe
tap=$PWD/$build/tools/alsa-tap/libruvudidazarezu-alsa-tap.so
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# best CMD...: the smallest figure of each column over the runs.
best() {
  for _ in $(seq "$runs"); do "$@" 2>/dev/null; done |
    awk '{for (i = 1; i <= NF; i++) if (NR == 1 || $i < m[i]) m[i] = $i}
         END {printf "%d ns | %d ns | %d ns", m[1], m[2], m[3]}'
}

echo "| run | dumped | refused: format | refused: no slot |"
echo "| --- | --- | --- | --- |"
echo "| no tap | $(best "$probe") |"
echo "| tap, PCM_DUMP_TAP_DIR unset | $(best env LD_PRELOAD="$tap" "$probe") |"
echo "| tap dumping | $(best env LD_PRELOAD="$tap" PCM_DUMP_TAP_DIR="$out" "$probe") |"
