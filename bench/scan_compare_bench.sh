#!/usr/bin/env bash
# The compare mode's benchmark, run by scripts/bench.sh (not a timed test): CPU time and peak
# memory of `pcm-dump-scan compare` on two 10-minute 48 kHz stereo S16 dumps, B being A
# delayed by 4321 frames at -3.1 dB, with the default search and with --max-delay 300 (whose
# memory the search's cap bounds). Prints a Markdown row and whether the delay and gain were
# found; then the evaluation on real material (scan_compare_eval/eval.py). Appends its rows to the
# run's summary ($RUVU_BENCH_DATA/summary.md).
#
# Usage: bench/scan_compare_bench.sh PCM_DUMP_INSPECT WORK_DIR [SECONDS]
set -euo pipefail
. "$(dirname "$0")/summary.sh"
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
/usr/bin/time -f '%M' -o "$work/compare-wide.time" \
  "$inspect" compare --max-delay 300 "$a" "$b" >/dev/null 2>&1 || true
read -r rss_wide <"$work/compare-wide.time"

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
cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.1f", u + s }')
summary "pcm-dump-scan compare on two 10-minute 48 kHz stereo S16 dumps, one core" \
  "${cpu} s of CPU, peak RSS $((rss / 1024)) MB" "< 30 s, < 200 MB" \
  "$([ "$fast" = 1 ] && [ "$small" = 1 ] && echo 1 || echo 0)"
summary "pcm-dump-scan compare with --max-delay 300 on that pair" \
  "peak RSS $((rss_wide / 1024)) MB" "bounded (< 400 MB)" \
  "$(awk -v r="$rss_wide" 'BEGIN { print (r / 1024 < 400) ? 1 : 0 }')"
summary "pcm-dump-scan compare: the delay and gain planted in that pair" \
  "$delay_found frames (planted $delay), $gain_found dB (planted -3.10), $faults differences" \
  "found, and nothing else" "$found"

# The evaluation on real material: pairs made through sox and ffmpeg stages, scored.
echo "Evaluation: real material (speech synthesizer voices, a steady voice, tonal sounds, noise," \
  "the ALSA prompts, MIDI through fluidsynth, sweeps) through sox and ffmpeg stages."
echo
python3 "$(dirname "$0")/scan_compare_eval/eval.py" "$inspect" "$work/eval" 4 | tee "$work/eval.md"
read -r claimed unrelated delay_ok delay_all with_event fault_free < <(python3 - \
  "$work/eval/scores.json" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
none = [x for x in s if x["kind"] in ("unrelated", "beyond_max_delay", "excerpt0.2s")]
d = [x for x in s if "delay_ok" in x]
f = [x for x in s if "fault_free_event" in x]
print(sum(1 for x in none if not x["relation_ok"]), len(none), sum(x["delay_ok"] for x in d),
      len(d), sum(x["fault_free_event"] for x in f), len(f))
PY
)
summary "pcm-dump-scan compare evaluation: relations claimed where there is none" \
  "$claimed of $unrelated pairs" "none" "$([ "$claimed" = 0 ] && echo 1 || echo 0)"
summary "pcm-dump-scan compare evaluation: delay within 1 frame (2 through a filter)" \
  "$delay_ok of $delay_all related pairs" "≥ 98 %" \
  "$(awk -v a="$delay_ok" -v b="$delay_all" 'BEGIN { print (b > 0 && a >= 0.98 * b) ? 1 : 0 }')"
summary "pcm-dump-scan compare evaluation: fault-free pairs with any event" \
  "$with_event of $fault_free pairs" "≤ 5 %" \
  "$(awk -v a="$with_event" -v b="$fault_free" 'BEGIN { print (b > 0 && a <= 0.05 * b) ? 1 : 0 }')"
