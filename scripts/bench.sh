#!/usr/bin/env bash
# Builds the benchmarks in Release (build/bench), runs every scenario, each in a process of its
# own, and prints the report as Markdown tables: each figure beside its reference from this run,
# with the goal it is held to. It ends with the summary (every goal and its result, the main
# figures, the machine) and the rivals side by side, in the form docs/benchmarks.md shows them,
# and draws the load curve and the 16-stream latency distribution. docs/benchmarks.md says how
# each figure is taken.
#
# Beside the report (build/bench/report.md): summary.md, rivals.md, load.png, latency16.png, and
# data/ with the rows they are made from. The library's log lines go to build/bench/logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
# Beside the project's packages (the rivals' ring buffer, libjack-jackd2-dev, is among them, since
# every default build has the benchmarks), the allocator that the allocator row preloads and
# gnuplot for the pictures, ffmpeg as the inspector's reference; for the inspector's evaluation,
# the synthesizer, sound fonts, voices and sound themes it renders its material from. The library
# uses none of them.
bash scripts/deps.sh libjemalloc2 gnuplot-nox ffmpeg fluidsynth fluid-soundfont-gm \
  timgm6mb-soundfont flite sound-theme-freedesktop yaru-theme-sound

build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DRUVU_BUILD_TESTS=OFF \
  -DRUVU_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target pcm_bench pcm_bench_contention pcm_bench_load \
  pcm_bench_trim pcm_bench_scale pcm-dump-scan pcm_dump_live >"$build/build.log" 2>&1 || {
  cat "$build/build.log" >&2
  exit 1
}
bin=$build/bench
out=$build/out
logs=$build/logs
# Every program appends its rows of the summary (summary.md), the rivals' cells (rivals.csv) and
# the pictures' points (load.csv, latency16.csv) here.
export RUVU_BENCH_DATA=$build/data
rm -rf "$out" "$RUVU_BENCH_DATA" && mkdir -p "$out" "$logs" "$RUVU_BENCH_DATA"
jemalloc=$(ls /usr/lib/*/libjemalloc.so.2 2>/dev/null | head -n1 || true)
exec > >(tee "$build/report.md")

vm=$(systemd-detect-virt --vm 2>/dev/null || true)
container=$(systemd-detect-virt --container 2>/dev/null || true)
machine="$(nproc) CPUs ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')$(
  [ -n "$vm" ] && [ "$vm" != none ] && echo ", a $vm virtual machine")),\
 $(free -g | awk '/^Mem:/ {print $2}') GiB$(
  [ -n "$container" ] && [ "$container" != none ] && echo ", in a $container container"),\
 $(df -T "$build" | awk 'NR == 2 {print $2}') for the files,\
 load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"

echo "## Benchmark report"
echo
echo "Machine: $machine."
echo

echo "### Producer: one queued write per period, against the floor and plain fwrite"
echo
echo "Goal: median ≤ 1.2× and p99.9 ≤ 1.5× the floor's."
echo
echo "| pace | threads | bytes | library median | floor median | ratio | library p99.9 | floor p99.9 | ratio | fwrite median | fwrite p99.9 | calls | goal met |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
"$bin/pcm_bench" pace 1 250 48000 block "$out" 2>>"$logs/pace.log"
"$bin/pcm_bench" pace 8 250 48000 block "$out" 2>>"$logs/pace.log"
"$bin/pcm_bench" pace 1 10000 1200 rotate "$out" 2>>"$logs/pace.log"
"$bin/pcm_bench" pace 8 10000 1200 rotate "$out" 2>>"$logs/pace.log"
echo

echo "### Rivals: 1, 4 and 16 streams whose callers wake together every 10 ms"
echo
echo "Each caller has a stream of its own in every design and calls each design once per period," \
  "1920 and 7680 B in turn; (FIFO): the callers ran SCHED_FIFO. Goals: with 1 and 4 streams the" \
  "library's p50 ≤ the signalling ring's (drop on full); with 16, p99 ≤ 1.2× and p99.9 ≤ 1.5×" \
  "the ring's."
echo
echo "| streams | bytes | design | p50 | p99 | p99.9 | worst | library ÷ ring: p50 / p99 / p99.9 | goal |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- |"
for streams in 1 4 16; do
  "$bin/pcm_bench" rivals "$streams" 1000 "$out" 2>>"$logs/rivals.log"
done
echo
# Futex calls per write of the library alone with 16 lockstep streams (1000 periods after 20 warm
# ones): a caller that sleeps on the library's mutex makes a wait and its waker a wake.
if command -v perf >/dev/null &&
  perf stat -x, -e syscalls:sys_enter_futex -o "$out/futex.csv" \
    "$bin/pcm_bench" rivals 16 1000 "$out" library >/dev/null 2>>"$logs/rivals.log"; then
  awk -F, '/sys_enter_futex/ && $1 ~ /^[0-9]+$/ {
    printf "Futex calls per write, the library alone, 16 lockstep streams (perf stat): %.2f\n\n",
      $1 / (16 * 1020)
    printf "| futex calls per write, 16 lockstep streams, the library alone (perf stat) | %.2f | figure | |\n",
      $1 / (16 * 1020) >>(ENVIRON["RUVU_BENCH_DATA"] "/summary.md")
  }' "$out/futex.csv"
fi

echo "### Contention: back-to-back writes of 1920 bytes, median of 7 repetitions"
echo
echo "No goal: figures only."
echo
echo "| threads | streams | library | floor | ratio |"
echo "| --- | --- | --- | --- | --- |"
"$bin/pcm_bench_contention" --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>>"$logs/contention.log" |
  awk -F, '
    /_median"/ {
      name = $1; gsub(/"/, "", name)
      split(name, p, "/"); kind = p[1]; streams = p[2]
      threads = name; sub(/.*threads:/, "", threads); sub(/_median/, "", threads)
      t[kind, streams, threads] = $3
    }
    END {
      summary = ENVIRON["RUVU_BENCH_DATA"] "/summary.md"
      for (s = 1; s <= 8; s *= 8) for (n = 1; n <= 8; n *= 2) {
        printf "| %d | %d | %.0f ns | %.0f ns | %.2f |\n", n, s, t["BM_Library", s, n],
          t["BM_Floor", s, n], t["BM_Library", s, n] / t["BM_Floor", s, n]
        if (n == 1 && s == 1 || n == 8)
          printf "| contention: back-to-back 1920 B writes, %d thread%s into %d stream%s | %.0f ns, %.2f× the floor'"'"'s | figure | |\n",
            n, n == 1 ? "" : "s", s, s == 1 ? "" : "s", t["BM_Library", s, n],
            t["BM_Library", s, n] / t["BM_Floor", s, n] >>summary
      }
    }'
echo

echo "### Stall, memory, drain, signals and wake-ups"
echo
echo "Goals: a stalled sink holds no caller up (worst write ≤ 1 ms, and 100× below plain fwrite's);" \
  "a backlog drains at ≥ 0.8× a plain fwrite loop; no signal to a polling writer thread. The" \
  "rivals' stall rows are figures."
echo
echo "| scenario | figure | library | reference | ratio | goal |"
echo "| --- | --- | --- | --- | --- | --- |"
"$bin/pcm_bench" stall "$out" 2>>"$logs/stall.log"
"$bin/pcm_bench" drain "$out" 2>>"$logs/drain.log"
"$bin/pcm_bench" wake "$out" 2>>"$logs/wake.log"
# Instructions per call, counted by callgrind: the one figure that does not move with the noise.
if command -v valgrind >/dev/null; then
  valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out" "$bin/pcm_bench" profile 20000 \
    >/dev/null 2>>"$logs/callgrind.log"
  callgrind_annotate --inclusive=yes "$out/callgrind.out" 2>/dev/null | awk '
    /LibWrite/ { gsub(/,/, "", $1); lib = $1 }
    /Floor::Write/ { gsub(/,/, "", $1); floor = $1 }
    END {
      printf "| instructions | per 1920 B write under callgrind (20000 calls) | %.0f | %.0f (floor) | %.2f | figure |\n",
        lib / 20000, floor / 20000, lib / floor
      printf "| instructions per 1920 B write (callgrind) | %.0f, %.2f× the floor'"'"'s | figure | |\n",
        lib / 20000, lib / floor >>(ENVIRON["RUVU_BENCH_DATA"] "/summary.md")
    }'
fi
echo

echo "### Burst: 256 MiB in 7680 B writes from one caller, until the file is complete, median of 3"
echo
echo "Goal: the library ≤ 1.0× plain fwrite. The rings that drop keep only what fits."
echo
echo "| design | time | rate of the bytes kept | × plain fwrite | bytes kept | goal |"
echo "| --- | --- | --- | --- | --- | --- |"
"$bin/pcm_bench" burst "$out" 2>>"$logs/burst.log"
echo

echo "### Kill: a host writing 48 kHz stereo 16-bit every 10 ms dies by SIGKILL, 5 runs"
echo
echo "Goal: the library loses at most 5 periods (50 ms). The others are figures."
echo
echo "| design | bytes lost: median / worst | audio lost: median / worst | goal |"
echo "| --- | --- | --- | --- |"
"$bin/pcm_bench" kill "$out" 2>>"$logs/kill.log"
echo

echo "### Load: 8 paced callers, 7680 B blocks, offering a fraction of the plain loop's rate"
echo
echo "Goals for the library: at 0.6 all of it reaches the files (at the offer's end they lag it by" \
  "two of the writer thread's 10 ms poll steps at most), at 0.9 ≥ 95 % during the offer, both" \
  "with a worst write after 0.2 s ≤ 2 ms; at 1.2 and 1.5, ≥ 90 %."
echo
header=--header
for fraction in 0.3 0.45 0.6 0.75 0.9 1.2 1.5; do
  "$bin/pcm_bench_load" "$out" "$fraction" library $header 2>>"$logs/load.log"
  header=
  case $fraction in
    0.3 | 0.6 | 0.9 | 1.2 | 1.5)
      for design in naive ring-drop ring-block ring-poll fwrite; do
        "$bin/pcm_bench_load" "$out" "$fraction" "$design" 2>>"$logs/load.log"
      done
      ;;
  esac
done
echo

echo "### Give-back: a 300 MB backlog written while a caller writes 1920 B every 250 µs"
echo
echo "Goal: the caller's worst write ≤ 2 ms, and RSS after the backlog within 100 MB of before."
echo
echo "| backlog MB | RSS before MB | RSS at peak MB | RSS after MB | caller writes | median µs | p99.9 µs | max µs |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- |"
"$bin/pcm_bench_trim" 300 "$out" 2>>"$logs/trim.log"
echo

echo "### Scale and edges: first writes, 1 MiB blocks, 16,000 streams, a half-rate FIFO reader"
echo
echo "Goals: the worst first write of 16 threads starting together ≤ 50 µs; 1 MiB blocks fault in" \
  "≤ 1 page each; 16,000 open streams take ≤ 200 MB and a paced write beside them waits ≤ 2 ms." \
  "The closes and FIFO rows have no goal: they measure documented limits."
echo
echo "| threads | worst first write µs | steady p99 µs | steady max µs |"
echo "| --- | --- | --- | --- |"
"$bin/pcm_bench_scale" first "$out" 2>>"$logs/scale.log"
echo
echo "| 1 MiB blocks | median µs | max µs | page faults |"
echo "| --- | --- | --- | --- |"
"$bin/pcm_bench_scale" large "$out" 2>>"$logs/scale.log"
echo
echo "| streams | open s | RSS after opening MB | paced writes | p99 µs | max µs |"
echo "| --- | --- | --- | --- | --- | --- |"
"$bin/pcm_bench_scale" streams 16000 "$out/streams" 2>>"$logs/scale.log"
echo
echo "| streams closed | close s | paced writes | p99 µs | max µs |"
echo "| --- | --- | --- | --- | --- |"
"$bin/pcm_bench_scale" closes 16000 "$out/closes" 2>>"$logs/scale.log"
echo
echo "| seconds | FIFO reader's share of the rate | file dump's lag s |"
echo "| --- | --- | --- |"
"$bin/pcm_bench_scale" fifo "$out" 2>>"$logs/scale.log"
echo

echo "### Allocator: 8 callers writing back to back (3 GB at most), the host's allocator and jemalloc"
echo
echo "No goal: what the allocator costs when the callers offer more than the disk takes."
echo
"$bin/pcm_bench_load" "$out" unpaced library --header 2>>"$logs/load.log"
if [ -n "$jemalloc" ]; then
  LD_PRELOAD=$jemalloc "$bin/pcm_bench_load" "$out" unpaced library 2>>"$logs/load.log"
fi
echo

echo "### Inspector: a one-hour 48 kHz stereo S16 dump with two dropouts planted"
echo
echo "Goals: ≥ 200× real time on one core, peak RSS < 200 MB, the dropouts found at their frames." \
  "sox and ffmpeg read the same file in the same run."
echo
bash bench/scan_bench.sh "$build/tools/pcm-dump-scan/pcm-dump-scan" "$build/inspect"
echo

echo "### Inspector, compare mode: two 10-minute 48 kHz stereo S16 dumps, B delayed and attenuated"
echo
echo "Goals: under 30 s of CPU on one core, peak RSS < 200 MB, the delay and gain found."
echo
bash bench/scan_compare_bench.sh "$build/tools/pcm-dump-scan/pcm-dump-scan" "$build/inspect-compare"
echo

echo "### Inspector on real material: clean dumps, planted faults, mislabelled formats, speed"
echo
echo "Goals: at most 2 % of clean dumps with a fault; planted dropouts, repeats and silent" \
  "channels found at their frame in ≥ 95 %, clicks ≥ 90 %, lost frames ≥ 60 %, periodic clicks" \
  "≥ 90 %, NaN and Inf all; every mislabel named or said undecidable; ≥ 200× real time."
echo
bash bench/scan_eval/run.sh "$build/tools/pcm-dump-scan/pcm-dump-scan" "$build/scan-eval"
echo

echo "### Inspector, follow mode: live 48 kHz stereo dumps written through the library"
echo
echo "Goals: every planted fault told within 1 s of its audio being written; at most 1 % of a" \
  "core per followed stream, for 1 and for 16 streams."
echo
bash bench/scan_follow_bench.sh "$build/tools/pcm-dump-scan/pcm-dump-scan" \
  "$build/examples/pcm_dump_live" "$build/inspect-follow"
echo

# The summary, in the form of the page's table.
{
  echo "Machine: $machine."
  echo
  echo "| scenario | result | goal | held |"
  echo "| --- | --- | --- | --- |"
  cat "$RUVU_BENCH_DATA/summary.md"
} >"$build/summary.md"
echo "### Summary"
echo
cat "$build/summary.md"
echo

# The rivals side by side, from the cells the programs wrote (design, column, text).
awk -F, '
  {
    text = $0; sub(/^[^,]*,[^,]*,/, "", text)
    cell[$1, $2] = text
  }
  END {
    split("library floor fwrite naive ring-drop ring-block ring-poll", keys, " ")
    label["library"] = "library"; label["floor"] = "floor"; label["fwrite"] = "plain `fwrite`"
    label["naive"] = "naive queue"; label["ring-drop"] = "ring, drop on full"
    label["ring-block"] = "ring, block until it fits"; label["ring-poll"] = "ring, poll every 10 ms"
    split("streams1 streams4 streams16 stall burst load0.9 load1.5", columns, " ")
    print "| design | 1 stream: p50 / p99.9 | 4 streams: p50 / p99.9 | 16 streams: p99 / p99.9" \
      " | stalled sink: worst write | burst, × plain `fwrite` | load 0.9: reached / dropped / worst" \
      " write after 0.2 s | load 1.5: reached / dropped |"
    print "| --- | --- | --- | --- | --- | --- | --- | --- |"
    for (k = 1; k <= 7; ++k) {
      line = "| " label[keys[k]]
      for (c = 1; c <= 7; ++c) line = line " | " cell[keys[k], columns[c]]
      print line " |"
    }
  }' "$RUVU_BENCH_DATA/rivals.csv" >"$build/rivals.md"
echo "### Rivals side by side (7680 B blocks)"
echo
cat "$build/rivals.md"
echo

# The pictures, one line per design.
data=$RUVU_BENCH_DATA
gnuplot <<EOF
set terminal pngcairo size 760,460 font ",9"
set datafile separator ","
set key below maxrows 3 width 2 height 1.5
set grid
rivals = "fwrite naive ring-drop ring-block ring-poll"
designs = "library ".rivals
label(d) = d eq "library" ? "library" : d eq "floor" ? "floor" : d eq "fwrite" ? "plain fwrite" : \
  d eq "naive" ? "naive queue" : d eq "ring-drop" ? "ring, drop on full" : \
  d eq "ring-block" ? "ring, block until it fits" : d eq "ring-poll" ? "ring, poll every 10 ms" : d
colour(d) = d eq "library" ? 0x000000 : d eq "floor" ? 0x999999 : d eq "fwrite" ? 0xe69f00 : \
  d eq "naive" ? 0xcc79a7 : d eq "ring-drop" ? 0x0072b2 : d eq "ring-block" ? 0x56b4e9 : 0x009e73
width(d) = d eq "library" ? 3 : 1.5
dashes(d) = d eq "fwrite" ? 2 : 1  # it runs under the blocking ring where both keep up

set output "$build/load.png"
set title "8 paced callers: share of the offered bytes that reached the files during the offer"
set xlabel "offered load (× a plain fwrite loop's rate)"
set ylabel "reached the files (%)"
set xrange [0.25:1.55]
set yrange [0:105]
plot for [d in designs] "< grep '^".d.",' $data/load.csv" using 2:3 with linespoints \
  lw width(d) dt dashes(d) lc rgb colour(d) pt 7 ps 0.8 title label(d)

set output "$build/latency16.png"
set title "16 streams whose callers wake together every 10 ms: 7680 B write calls"
set xlabel "write call (µs)"
set ylabel "share of calls at least this slow"
set logscale xy
set autoscale x
set yrange [5e-5:1]
set format y "10^{%L}"
plot for [d in "library floor ".rivals] "< grep '^".d.",' $data/latency16.csv" using 2:3 \
  with lines lw width(d) dt dashes(d) lc rgb colour(d) title label(d)
EOF
echo "Pictures: $build/load.png, $build/latency16.png; the summary and the rivals' table:" \
  "$build/summary.md, $build/rivals.md."
rm -rf "$out"
