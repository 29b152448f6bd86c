#!/usr/bin/env bash
# What one snd_pcm_writei of 16 frames costs on the null device without the tap, with the tap
# preloaded but PCM_DUMP_TAP_DIR unset, and with the tap dumping, for three kinds of handle: one
# that is dumped, one refused for its format, one refused for want of a slot (alsa_tap_cost_probe).
# Prints the machine and the median time per call of batches of 100, in ns, best of RUNS runs
# (default 5). A measurement, not a test: it asserts nothing.
#
#   bash tools/alsa-tap/measure-cost.sh [BUILD_DIR] [RUNS]     (default build/measure, Release)
#
# BUILD_DIR is relative to the repository or absolute; JOBS (default: every CPU) builds it.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/measure}
case $build in /*) ;; *) build=$PWD/$build ;; esac
runs=${2:-5}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DRUVU_BUILD_TESTS=OFF -DRUVU_BUILD_BENCH=OFF \
  -DRUVU_BUILD_EXAMPLES=OFF -DRUVU_BUILD_ALSA_TAP=ON >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target ruvudidazarezu-alsa-tap alsa_tap_cost_probe >/dev/null
probe=$build/tools/alsa-tap/alsa_tap_cost_probe
tap=$build/tools/alsa-tap/libruvudidazarezu-alsa-tap.so
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# best CMD...: the smallest figure of each column over the runs.
best() {
  for _ in $(seq "$runs"); do "$@" 2>/dev/null; done |
    awk '{for (i = 1; i <= NF; i++) if (NR == 1 || $i < m[i]) m[i] = $i}
         END {printf "%d ns | %d ns | %d ns", m[1], m[2], m[3]}'
}

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
echo "$(nproc) CPUs, ${cpu:-unknown CPU}; the median of batches of 100 calls, best of $runs runs"
echo
echo "| run | dumped | refused: format | refused: no slot |"
echo "| --- | --- | --- | --- |"
echo "| no tap | $(best "$probe") |"
echo "| tap, PCM_DUMP_TAP_DIR unset | $(best env LD_PRELOAD="$tap" "$probe") |"
echo "| tap dumping | $(best env LD_PRELOAD="$tap" PCM_DUMP_TAP_DIR="$out" "$probe") |"
