#!/usr/bin/env bash
# Installs what is missing, builds everything (Release) and runs the demo in build/release/demo-run:
# an audio callback that dumps 3 s of playback and capture PCM through the library, then checks each
# dump byte for byte. With sox, each dump also becomes a WAV and a spectrogram PNG beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"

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
if ! command -v sox >/dev/null; then
  echo "sox is not installed: no WAV files or spectrograms (apt-get install sox)"
  exit 0
fi
echo "WAV files and spectrograms, made with sox:"
for pcm in "$run"/dumps/demo/*.pcm; do
  base=${pcm%.pcm}
  sox -t raw -r 48000 -e signed -b 16 -c 2 -L "$pcm" "$base.wav"
  sox "$base.wav" -n spectrogram -t "$(basename "$pcm")" -o "$base.png"
  echo "  $base.wav"
  echo "  $base.png"
done
