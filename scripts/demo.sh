#!/usr/bin/env bash
# Installs what is missing, builds everything (Release) and runs the demo in build/release/demo-run:
# an audio callback that dumps 3 s of playback and capture PCM through the library, then checks each
# dump byte for byte. sox then makes a WAV and a spectrogram PNG of each dump, beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
echo "building in build/release (output in build/release/build.log)"
cmake --build build/release -j "$(nproc)" >build/release/build.log 2>&1 || {
  cat build/release/build.log >&2
  exit 1
}

run=build/release/demo-run
rm -rf "$run/dumps"  # the library makes the dumps' folders afresh
mkdir -p "$run"
echo
echo "=== demo, in $run ==="
status=0
(cd "$run" && ../examples/pcm_dump_demo 2>pcm_dump_demo.log) || status=$?
# The library logs through Android's liblog, which on a Linux host writes to stderr.
echo
echo "The demo's stderr: the library's log lines (tag pcm_dump_cust), kept in $run/pcm_dump_demo.log"
sed 's/^/  /' "$run/pcm_dump_demo.log"
[ "$status" -eq 0 ] || exit "$status"

echo
# Each spectrogram shows the band its signals live in: the steady tones of the playback dump on a
# 0-2 kHz axis (resampled to 4 kHz, where 440 Hz and 1 kHz lie far apart), the capture dump's sweeps
# from 100 Hz to 10 kHz on a 0-12 kHz axis; 250 pixels a second show the whole run.
echo "WAV files and spectrograms (left channel on top), made with sox:"
for entry in "playback:4k:0-2 kHz" "capture:24k:0-12 kHz"; do
  IFS=: read -r name rate band <<<"$entry"
  base=$run/dumps/demo/$name
  sox -t raw -r 48000 -e signed -b 16 -c 2 -L "$base.pcm" "$base.wav"
  sox "$base.wav" -n rate "$rate" spectrogram -X 250 -t "$name.pcm, $band" -o "$base.png"
  echo "  $base.wav"
  echo "  $base.png ($band)"
done
