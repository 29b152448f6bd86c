#!/usr/bin/env bash
# How long a program's snd_pcm_writei calls are held when the dump's sink stalls: ALSA's own `file`
# plugin writing into a FIFO, against the tap (on the null device) dumping into a FIFO.
#
#   bash tools/alsa-tap/measure-stall.sh [BUILD_DIR]     (default build/measure, Release)
#
# BUILD_DIR is relative to the repository or absolute; JOBS (default: every CPU) builds it.
#
# The player (alsa_tap_stall_probe play) sends 1024-frame periods of 48 kHz stereo S16_LE, paced
# at real time, for 4 s, and times every call. The reader of the FIFO either holds it unread for
# 1 s and then drains it, or reads throughout at half the stream's rate (96000 B/s).
# A measurement, not a test: it asserts nothing.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/measure}
case $build in /*) ;; *) build=$PWD/$build ;; esac
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DRUVU_BUILD_TESTS=OFF -DRUVU_BUILD_BENCH=OFF \
  -DRUVU_BUILD_EXAMPLES=OFF -DRUVU_BUILD_ALSA_TAP=ON >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target ruvudidazarezu-alsa-tap alsa_tap_stall_probe >/dev/null
probe=$build/tools/alsa-tap/alsa_tap_stall_probe
tap=$build/tools/alsa-tap/libruvudidazarezu-alsa-tap.so
out=$build/stall-out
rm -rf "$out"
mkdir -p "$out"
seconds=4

# run_file HOLD_MS RATE: the file plugin on a FIFO.
run_file() {
  local fifo=$out/file.fifo
  rm -f "$fifo"
  mkfifo "$fifo"
  "$probe" read "$fifo" "$1" "$2" &
  local reader=$!
  "$probe" play "file:FILE=$fifo,FORMAT=raw" "$seconds"
  wait "$reader"
}

# run_tap HOLD_MS RATE: the tap, its dump file a FIFO. The player's process id names the dump, so
# the player waits on a gate until the FIFO of that name and its reader are in place.
run_tap() {
  local dir=$out/tap gate=$out/gate
  rm -rf "$dir" "$gate"
  mkdir -p "$dir"
  mkfifo "$gate"
  bash -c 'echo $$ >"$0/pid"; read -r _ <"$1"; exec env "${@:2}"' "$out" "$gate" \
    PCM_DUMP_TAP_DIR="$dir" LD_PRELOAD="$tap" "$probe" play null "$seconds" 2>"$out/tap.log" &
  local player=$!
  while [ ! -s "$out/pid" ]; do sleep 0.01; done
  local fifo
  fifo=$dir/$(cat "$out/pid")-0-playback-48000-2ch-S16_LE.pcm
  rm -f "$out/pid"
  mkfifo "$fifo"
  "$probe" read "$fifo" "$1" "$2" &
  local reader=$!
  echo go >"$gate"
  wait "$player"
  wait "$reader"
}

echo "player: $seconds s of audio in 1024-frame periods, paced at real time"
echo
echo "| sink | reader | writei calls |"
echo "| --- | --- | --- |"
printf '| null, no tap | none | %s |\n' "$("$probe" play null "$seconds")"
for reader in "1000 0|holds 1 s, then drains" "0 96000|96000 B/s throughout"; do
  IFS='|' read -r args label <<<"$reader"
  # shellcheck disable=SC2086
  printf '| file plugin -> FIFO | %s | %s |\n' "$label" "$(run_file $args)"
  # shellcheck disable=SC2086
  printf '| tap -> FIFO | %s | %s |\n' "$label" "$(run_tap $args)"
done
rm -rf "$out"
