#!/usr/bin/env bash
# The compare mode's benchmark, run by scripts/bench.sh (not a timed test): CPU time and peak
# memory of `pcm-dump-scan compare` on two 10-minute 48 kHz stereo S16 dumps, B being A
# delayed by 4321 frames at -3.1 dB. Prints a Markdown row and whether the delay and gain were
# found; appends its rows to the run's summary ($RUVU_BENCH_DATA/summary.md).
#
# Usage: bench/scan_compare_bench.sh PCM_DUMP_INSPECT WORK_DIR [SECONDS]
set -euo pipefail
inspect=$1
work=$2
seconds=${3:-600}
rate=48000
delay=4321
mkdir -p "$work"
a=$work/0-0-before-$rate-2ch-S16_LE.pcm
b=$work/0-0-after-$rate-2ch-S16_LE.pcm
raw=(-r $rate -c 2 -b 16 -e signed -t raw)

# Program-like material: pink noise and a tone under a tremolo; B is A through a stage that
# delays and attenuates it.
sox -n "${raw[@]}" "$a" synth "$seconds" pinknoise synth "$seconds" sine mix 220 vol 0.2 \
  tremolo 3 60 2>/dev/null
sox "${raw[@]}" "$a" "${raw[@]}" "$b" pad "${delay}s" vol 0.7 trim 0 "${seconds}" 2>/dev/null

/usr/bin/time -f '%U %S %M %e' -o "$work/compare.time" \
  "$inspect" compare "$a" "$b" --json "$work/compare.json" >"$work/compare.out" 2>&1 || true
read -r user sys rss wall <"$work/compare.time"

echo "| program | CPU time | wall | × real time (CPU) | peak RSS |"
echo "| --- | --- | --- | --- | --- |"
awk -v u="$user" -v s="$sys" -v r="$rss" -v w="$wall" -v secs="$seconds" 'BEGIN {
  cpu = u + s; if (cpu <= 0) cpu = 0.001
  printf "| pcm-dump-scan compare (two dumps) | %.2f s | %.2f s | %.0f× | %.1f MB |\n", cpu, w,
    secs / cpu, r / 1024
}'
echo

read -r found delay_found gain_found faults < <(python3 - "$work/compare.json" "$delay" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))["compare"]
d, g = c["delay_frames"], c["gain_db"]
faults = sum(1 for e in c["events"] if not e["note"])
ok = d is not None and abs(d - int(sys.argv[2])) < 0.5 and g is not None and abs(g + 3.1) < 0.3
print(1 if ok and faults == 0 else 0, "none" if d is None else "%.2f" % d,
      "none" if g is None else "%.2f" % g, faults)
PY
)
echo "Delay found: $delay_found frames (planted $delay); gain $gain_found dB (planted -3.10);" \
  "differences reported: $faults."
echo

fast=$(awk -v u="$user" -v s="$sys" 'BEGIN { print (u + s < 30) ? 1 : 0 }')
small=$(awk -v r="$rss" 'BEGIN { print (r / 1024 < 200) ? 1 : 0 }')
# The run's summary rows (scripts/bench.sh gathers them into the page's table).
summary() {
  [ -n "${RUVU_BENCH_DATA:-}" ] || return 0
  printf '| %s | %s | %s | %s |\n' "$1" "$2" "$3" "$([ "$4" = 1 ] && echo yes || echo '**no**')" \
    >>"$RUVU_BENCH_DATA/summary.md"
}
cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.1f", u + s }')
summary "pcm-dump-scan compare on two 10-minute 48 kHz stereo S16 dumps, one core" \
  "${cpu} s of CPU, peak RSS $((rss / 1024)) MB" "< 30 s, < 200 MB" \
  "$([ "$fast" = 1 ] && [ "$small" = 1 ] && echo 1 || echo 0)"
summary "pcm-dump-scan compare: the delay and gain planted in that pair" \
  "$delay_found frames (planted $delay), $gain_found dB (planted -3.10), $faults differences" \
  "found, and nothing else" "$found"
