#!/usr/bin/env bash
# The inspector's benchmark, run by scripts/bench.sh (not a timed test): analysis rate and peak
# memory of pcm-dump-scan on a one-hour 48 kHz stereo S16 dump with two planted dropouts, and on
# other program material (speech from espeak-ng, a looped jingle, and music from fluidsynth where
# it and a General MIDI sound font are installed), each beside `sox stats` and `ffmpeg -af astats`
# on the same file in the same run. Prints Markdown rows; appends its rows to the run's summary
# ($RUVU_BENCH_DATA/summary.md).
#
# Usage: bench/scan_bench.sh PCM_DUMP_INSPECT WORK_DIR [SECONDS [OTHER_SECONDS]]
set -euo pipefail
. "$(dirname "$0")/summary.sh"
inspect=$1
work=$2
seconds=${3:-3600}
other_seconds=${4:-600}
rate=48000
mkdir -p "$work"
rm -f "$work/others.list"
touch "$work/others.list"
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

row() {
  local name=$1 log=$2 secs=$3
  read -r user sys rss wall <"$log"
  awk -v n="$name" -v u="$user" -v s="$sys" -v r="$rss" -v w="$wall" -v secs="$secs" 'BEGIN {
      cpu = u + s; if (cpu <= 0) cpu = 0.001
      printf "| %s | %.2f s | %.2f s | %.0f× | %.2f | %.1f MB |\n", n, cpu, w, secs / cpu,
        secs * 2 / cpu / 1000, r / 1024
    }'
}

# Times the inspector, sox and ffmpeg on one 48 kHz stereo S16 dump of `secs` seconds; the
# inspector's figures are left in $work/<tag>.time.
measure() {
  local tag=$1 label=$2 file=$3 secs=$4
  timed "$work/$tag.time" "$inspect" --rate $rate --channels 2 --format S16_LE \
    --json "$work/$tag.json" -q "$file"
  row "pcm-dump-scan, $label" "$work/$tag.time" "$secs"
  if command -v sox >/dev/null; then
    timed "$work/$tag-sox.time" sox -t raw -r $rate -e signed -b 16 -c 2 -L "$file" -n stats
    row "sox stats, $label" "$work/$tag-sox.time" "$secs"
  fi
  if command -v ffmpeg >/dev/null; then
    timed "$work/$tag-ffmpeg.time" ffmpeg -nostdin -hide_banner -f s16le -ar $rate -ac 2 \
      -i "$file" -af astats -f null -
    row "ffmpeg -af astats, $label" "$work/$tag-ffmpeg.time" "$secs"
  fi
}

echo "| program | CPU time | wall | × real time (CPU) | channel-seconds per ms of CPU | peak RSS |"
echo "| --- | --- | --- | --- | --- | --- |"
measure inspect "synthetic, $seconds s" "$dump" "$seconds"
echo

# Other material, each about $other_seconds long, none of it repeating but the loop.
# Speech: numbered sentences, so that no stretch repeats, read by espeak-ng at 22.05 kHz.
others=()
if command -v espeak-ng >/dev/null; then
  words=(report signal buffer period channel morning weather station quiet river number garden)
  : >"$work/speech.txt"
  for i in $(seq 1 $((other_seconds / 4))); do
    echo "Sentence $i: the ${words[$((i % 12))]} and the ${words[$(((i * 7) % 12))]} were" \
      "checked at $((i * 13 % 60)) past $((i % 12 + 1)), and found ${words[$(((i * 5) % 12))]}." \
      >>"$work/speech.txt"
  done
  espeak-ng -f "$work/speech.txt" -w "$work/speech.wav" 2>/dev/null
  sox "$work/speech.wav" -r $rate -c 2 -b 16 -e signed -t raw "$work/speech.pcm" \
    trim 0 "$other_seconds" 2>/dev/null
  others+=("speech:speech (espeak-ng)")
fi
# Looped material: a 12 s jingle of plucked chords and a sweep, played over and over.
jingle() { sox -n -r $rate -c 2 -b 16 -e signed -t raw - synth "$@" 2>/dev/null; }
{
  jingle 4 pluck C3 pluck G3 pluck E4 fade 0 4 0.5 gain -6
  jingle 3 pluck A2 pluck E3 pluck C#4 fade 0 3 0.5 gain -6
  jingle 5 sine 220-440 sine 330-660 tremolo 5 30 gain -10
} >"$work/jingle.raw"
: >"$work/loop.pcm"
for _ in $(seq 1 $((other_seconds / 12))); do cat "$work/jingle.raw" >>"$work/loop.pcm"; done
others+=("loop:looped jingle")
# Music: a MIDI file of chords and a brass line, rendered by fluidsynth.
font=/usr/share/sounds/sf2/FluidR3_GM.sf2
if command -v fluidsynth >/dev/null && [ -f "$font" ]; then
  python3 - "$work/music.mid" "$other_seconds" <<'PY'
import random, struct, sys
random.seed(3)
def vlq(n):
    b = [n & 0x7F]
    n >>= 7
    while n:
        b.append((n & 0x7F) | 0x80)
        n >>= 7
    return bytes(reversed(b))
def track(ch, prog, base, lengths, total):
    ev = bytearray(vlq(0) + bytes([0xC0 | ch, prog]))
    t, note = 0, base
    while t < total:
        note = max(base - 12, min(base + 12, note + random.choice([-5, -3, -2, -1, 1, 2, 3, 4])))
        d = random.choice(lengths)
        chord = [note, note + 4, note + 7] if ch == 0 else [note]
        for n in chord:
            ev += vlq(0) + bytes([0x90 | ch, n, 90])
        for i, n in enumerate(chord):
            ev += vlq(d if i == 0 else 0) + bytes([0x80 | ch, n, 0])
        t += d
    ev += vlq(0) + b"\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(ev)) + bytes(ev)
ppq, total = 480, 480 * 2 * int(sys.argv[2])  # 120 beats a minute
tempo = vlq(0) + b"\xff\x51\x03\x07\xa1\x20" + vlq(0) + b"\xff\x2f\x00"
open(sys.argv[1], "wb").write(b"MThd" + struct.pack(">IHHH", 6, 1, 3, ppq) + b"MTrk" +
                              struct.pack(">I", len(tempo)) + tempo +
                              track(0, 0, 60, [240, 480, 960], total) +
                              track(1, 61, 55, [480, 960], total))
PY
  fluidsynth -ni -F "$work/music.wav" -r $rate -T wav "$font" "$work/music.mid" >/dev/null 2>&1
  sox "$work/music.wav" -b 16 -e signed -t raw "$work/music.pcm" trim 0 "$other_seconds" \
    2>/dev/null
  others+=("music:music (fluidsynth: piano and brass)")
fi
echo "| program | CPU time | wall | × real time (CPU) | channel-seconds per ms of CPU | peak RSS |"
echo "| --- | --- | --- | --- | --- | --- |"
for o in "${others[@]}"; do
  tag=${o%%:*}
  secs=$(awk -v b="$(stat -c %s "$work/$tag.pcm")" -v r=$rate 'BEGIN { printf "%.1f", b / 4 / r }')
  measure "$tag" "${o#*:}, ${secs} s" "$work/$tag.pcm" "$secs"
  echo "$tag $secs" >>"$work/others.list"
done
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
speed=$(awk -v u="$user" -v s="$sys" -v secs="$seconds" 'BEGIN { printf "%.0f", secs / (u + s) }')
summary "pcm-dump-scan on a one-hour 48 kHz stereo S16 dump, one core" \
  "${speed}× real time, peak RSS $((rss / 1024)) MB" "≥ 200×, < 200 MB" \
  "$([ "$fast" = 1 ] && [ "$small" = 1 ] && echo 1 || echo 0)"
while read -r tag secs; do
  read -r u s r _ <"$work/$tag.time"
  rate_x=$(awk -v u="$u" -v s="$s" -v secs="$secs" 'BEGIN { printf "%.0f", secs / (u + s) }')
  clean=$(python3 -c "import json,sys; print(sum(not e['note'] for e in json.load(open(sys.argv[1]))['events']))" "$work/$tag.json")
  summary "pcm-dump-scan on $tag, one core" "${rate_x}× real time, peak RSS $((r / 1024)) MB, $clean faults" \
    "≥ 200×, < 200 MB" "$(awk -v x="$rate_x" -v r="$r" 'BEGIN { print (x >= 200 && r / 1024 < 200) ? 1 : 0 }')"
done <"$work/others.list"
summary "pcm-dump-scan: the two dropouts planted in that dump" \
  "$hit of $planted found at their frames, $faults faults reported" "all, and nothing else" \
  "$([ "$hit" = "$planted" ] && [ "$faults" = "$planted" ] && echo 1 || echo 0)"
