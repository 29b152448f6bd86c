#!/usr/bin/env bash
# The inspector's benchmark, run by scripts/bench.sh (not a timed test): analysis rate and peak
# memory of pcm-dump-scan on a one-hour 48 kHz stereo S16 dump with two planted dropouts, beside
# `sox stats` and `ffmpeg -af astats` on the same file in the same run. Prints Markdown rows;
# appends its rows to the run's summary ($RUVU_BENCH_DATA/summary.md).
#
# Usage: bench/scan_bench.sh PCM_DUMP_INSPECT WORK_DIR [SECONDS]
set -euo pipefail
inspect=$1
work=$2
seconds=${3:-3600}
rate=48000
mkdir -p "$work"
dump=$work/0-0-playback-$rate-2ch-S16_LE.pcm

# Program-like material: two tones and low-passed noise under a tremolo, an hour long, each part
# made at a level that leaves room for their sum (sox's own mix would wrap around at full scale).
# Not sox's pinknoise: it sums random steps, which are real steps in the waveform.
sox -m "|sox -n -r $rate -c 2 -p synth $seconds sine 220 sine 331 gain -14" \
  "|sox -n -r $rate -c 2 -p synth $seconds whitenoise lowpass 3000 gain -8" \
  -r $rate -c 2 -b 16 -e signed -t raw "$dump" tremolo 3 60 2>/dev/null
# Faults at known frames: a period of zeros (dropout), written over the file in place.
frame_bytes=4
period=480
drop1=$((rate * 600 + 123))
drop2=$((rate * 2400 + 4567))
for f in $drop1 $drop2; do
  [ "$f" -lt $((seconds * rate)) ] || continue
  dd if=/dev/zero of="$dump" bs=$frame_bytes seek="$f" count=$period conv=notrunc status=none
done

# /usr/bin/time's figures, on its last line: user + system seconds, the peak RSS in KiB, wall.
timed() {
  local log=$1
  shift
  /usr/bin/time -f '%U %S %M %e' -o "$log.raw" "$@" >"$log.out" 2>"$log.err" || true
  tail -n 1 "$log.raw" >"$log"
}

channel_seconds=$((seconds * 2))
row() {
  local name=$1 log=$2
  read -r user sys rss wall <"$log"
  awk -v n="$name" -v u="$user" -v s="$sys" -v r="$rss" -v w="$wall" -v cs="$channel_seconds" \
    -v secs="$seconds" 'BEGIN {
      cpu = u + s; if (cpu <= 0) cpu = 0.001
      printf "| %s | %.2f s | %.2f s | %.0f× | %.2f | %.1f MB |\n", n, cpu, w, secs / cpu,
        cs / cpu / 1000, r / 1024
    }'
}

echo "| program | CPU time | wall | × real time (CPU) | channel-seconds per ms of CPU | peak RSS |"
echo "| --- | --- | --- | --- | --- | --- |"
timed "$work/inspect.time" "$inspect" --json "$work/inspect.json" -q "$dump"
row "pcm-dump-scan" "$work/inspect.time"
if command -v sox >/dev/null; then
  timed "$work/sox.time" sox -t raw -r $rate -e signed -b 16 -c 2 -L "$dump" -n stats
  row "sox stats" "$work/sox.time"
fi
if command -v ffmpeg >/dev/null; then
  timed "$work/ffmpeg.time" ffmpeg -nostdin -hide_banner -f s16le -ar $rate -ac 2 -i "$dump" \
    -af astats -f null -
  row "ffmpeg -af astats" "$work/ffmpeg.time"
fi
echo

found=$(python3 - "$work/inspect.json" "$drop1" "$drop2" "$seconds" "$rate" <<'PY'
import json, sys
j = json.load(open(sys.argv[1]))
want = [int(f) for f in sys.argv[2:4] if int(f) < int(sys.argv[4]) * int(sys.argv[5])]
got = [e["start"] for e in j["events"] if e["kind"] == "dropout"]
faults = [e for e in j["events"] if not e["note"]]
print("%d %d %d" % (sum(1 for w in want if w in got), len(want), len(faults)))
PY
)
read -r hit planted faults <<<"$found"
echo "Planted dropouts found at their frame: $hit of $planted; faults reported in all: $faults."
echo

read -r user sys rss _ <"$work/inspect.time"
fast=$(awk -v u="$user" -v s="$sys" -v secs="$seconds" 'BEGIN { print (secs / (u + s) >= 200) ? 1 : 0 }')
small=$(awk -v r="$rss" 'BEGIN { print (r / 1024 < 200) ? 1 : 0 }')
# The run's summary rows (scripts/bench.sh gathers them into the page's table).
summary() {
  [ -n "${RUVU_BENCH_DATA:-}" ] || return 0
  printf '| %s | %s | %s | %s |\n' "$1" "$2" "$3" "$([ "$4" = 1 ] && echo yes || echo '**no**')" \
    >>"$RUVU_BENCH_DATA/summary.md"
}
speed=$(awk -v u="$user" -v s="$sys" -v secs="$seconds" 'BEGIN { printf "%.0f", secs / (u + s) }')
summary "pcm-dump-scan on a one-hour 48 kHz stereo S16 dump, one core" \
  "${speed}× real time, peak RSS $((rss / 1024)) MB" "≥ 200×, < 200 MB" \
  "$([ "$fast" = 1 ] && [ "$small" = 1 ] && echo 1 || echo 0)"
summary "pcm-dump-scan: the two dropouts planted in that dump" \
  "$hit of $planted found at their frames, $faults faults reported" "all, and nothing else" \
  "$([ "$hit" = "$planted" ] && [ "$faults" = "$planted" ] && echo 1 || echo 0)"
