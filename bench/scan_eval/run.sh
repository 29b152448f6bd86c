#!/usr/bin/env bash
# pcm-dump-scan's evaluation on real material (not a test; scripts/bench.sh runs it):
#
#   bench/scan_eval/run.sh [PCM_DUMP_SCAN] [WORK_DIR] [-- scan_eval.py options]
#   PCM_DUMP_SCAN=/path/to/pcm-dump-scan bench/scan_eval/run.sh      # any build, same thing
#
# The binary defaults to the one scripts/bench.sh builds (build/bench/tools/pcm-dump-scan/), built
# here when missing. WORK_DIR (default build/scan-eval/run-<a hash of the binary's path>, so that
# runs against different builds can go on at once) holds the dumps that scored badly with their
# JSON, report.md, misses.md and results.json; the rendered material is cached in
# build/scan-eval/material of this checkout (or $SCAN_EVAL_MATERIAL).
#
# It renders music (fluidsynth, two General MIDI sound fonts), speech (espeak-ng, flite), desktop
# sounds and the ALSA test WAVs; writes clean dumps at 8 to 48 kHz, in 1, 2 and 6 channels, S16,
# S24, S32 and float; plants each fault kind at known frames; mislabels formats; scans them all
# with --json; and prints per kind the share found at its frame, the clean dumps with any fault,
# the labels' outcomes, files with a header, inputs and flags against the exit status they are
# owed, and the speed on one core beside sox stats and ffmpeg astats. docs/benchmarks.md says
# more. Options after `--`: --jobs N, --keep (every dump), --no-speed, --only TEXT (the dumps
# whose name holds TEXT), --reps N, --cpu N. The Debian packages it needs are installed by the
# deps.sh call at the top of scripts/bench.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
scan=${PCM_DUMP_SCAN:-}
work=
if [ $# -gt 0 ] && [ "$1" != -- ]; then scan=$1; shift; fi
if [ $# -gt 0 ] && [ "$1" != -- ]; then work=$1; shift; fi
[ "${1:-}" = -- ] && shift
if [ -z "$scan" ]; then
  scan=$root/build/bench/tools/pcm-dump-scan/pcm-dump-scan
  if [ ! -x "$scan" ]; then
    cmake -S "$root" -B "$root/build/bench" -DCMAKE_BUILD_TYPE=Release -DRUVU_BUILD_TESTS=OFF \
      -DRUVU_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$root/build/bench" -j 8 --target pcm-dump-scan >/dev/null
  fi
fi
[ -x "$scan" ] || { echo "ERROR: no pcm-dump-scan binary at $scan" >&2; exit 2; }
scan=$(cd "$(dirname "$scan")" && pwd)/$(basename "$scan")
work=${work:-$root/build/scan-eval/run-$(printf %s "$scan" | md5sum | cut -c1-8)}
for tool in sox soxi ffmpeg fluidsynth espeak-ng flite taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || {
    echo "ERROR: $tool is missing: run the deps.sh line at the top of scripts/bench.sh" >&2
    exit 2
  }
done
for f in /usr/share/sounds/sf2/FluidR3_GM.sf2 /usr/share/sounds/sf2/TimGM6mb.sf2 \
  /usr/share/sounds/freedesktop/stereo /usr/share/sounds/Yaru/stereo /usr/share/sounds/alsa; do
  [ -e "$f" ] || {
    echo "ERROR: $f is missing: run the deps.sh line at the top of scripts/bench.sh" >&2
    exit 2
  }
done
mkdir -p "$work"
work=$(cd "$work" && pwd)
# Debian's Python (the standard library only), whatever python3 the PATH finds first.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
exec "$python" "$here/scan_eval.py" --scan "$scan" --out "$work" \
  --material "${SCAN_EVAL_MATERIAL:-$root/build/scan-eval/material}" "$@"
