#!/usr/bin/env bash
# The follow mode's benchmark, run by scripts/bench.sh (not a timed test). pcm_dump_live dumps
# 48 kHz stereo S16 streams through the library at the real pace into a folder that
# `pcm-dump-scan --follow --json -` watches:
# - latency: one stream, 20 faults planted a second apart (click, samples_missing, repeat, dropout,
#   periodic_click, clipping in turn); from the writer's clock after the write call that held a
#   fault's first frame returned, to the moment the follower's line for it was read (both
#   CLOCK_REALTIME); median and worst;
# - cost: 1 and 16 streams of 30 s; the follower's CPU time (user + system) per stream, over the
#   whole run and over the analysis alone; its peak RSS.
# Prints Markdown rows; appends its rows to the run's summary ($RUVU_BENCH_DATA/summary.md).
#
# Usage: bench/scan_follow_bench.sh PCM_DUMP_SCAN PCM_DUMP_LIVE WORK_DIR
set -euo pipefail
. "$(dirname "$0")/summary.sh"
scan=$1
live=$2
work=$3
rm -rf "$work"
mkdir -p "$work"

python3 - "$scan" "$live" "$work" >"$work/results.txt" <<'PY'
import json, os, signal, subprocess, sys, threading, time

scan, live, work = sys.argv[1:4]
kinds = ["click", "samples_missing", "repeat", "dropout", "periodic_click", "clipping"]

def latency(streams, seconds, faults):
    folder = os.path.join(work, "s%d" % streams)
    os.makedirs(folder)
    follower = subprocess.Popen([scan, "--follow", folder, "--json", "-"],
                                stdout=subprocess.PIPE, text=True)
    seen = {}  # (file, kind, start) -> CLOCK_REALTIME ms when its line was read
    def read():
        for line in follower.stdout:
            now = time.clock_gettime(time.CLOCK_REALTIME) * 1e3
            j = json.loads(line)
            if j["type"] == "event":
                seen.setdefault((j["file"], j["event"]["kind"], j["event"]["start"]), now)
    reader = threading.Thread(target=read)
    reader.start()
    time.sleep(0.5)
    paths = [os.path.join(folder, "live-%d-playback-48000-2ch-S16_LE.pcm" % i)
             for i in range(streams)]
    fault_list = ",".join("%s@%g" % (kinds[i % len(kinds)], 1.0 + i) for i in range(faults))
    args = [live, "--seconds", str(seconds)] + (["--faults", fault_list] if faults else [])
    with open(os.path.join(folder, "writer.log"), "w") as log:
        out = subprocess.run(args + paths, stdout=subprocess.PIPE, stderr=log, text=True,
                             check=True).stdout
    time.sleep(1.0)  # the last dumps' ends
    follower.send_signal(signal.SIGINT)
    follower.wait(timeout=30)
    reader.join(timeout=30)
    written = []
    for line in out.splitlines():
        w = line.split()
        if w[0] == "fault":
            written.append((w[1], int(w[3]), float(w[5])))
    return seen, written, paths

# Latency over 20 faults in one stream.
seen, written, paths = latency(1, 22, 20)
lat = sorted(seen[(paths[0], k, f)] - t for k, f, t in written if (paths[0], k, f) in seen)
print("latency %d %d %.0f %.0f" % (len(lat), len(written), lat[len(lat) // 2] if lat else -1,
                                   lat[-1] if lat else -1))
# Cost for 1 and 16 streams of 30 s: the follower's own CPU time (user + system, from /proc) per
# stream, over the whole run (its start to every dump's end) and over 8 s to 29 s, the analysis
# alone (each dump's format check runs once its first 630 KiB are in, 3.4 s in); and its peak RSS.
def cpu(pid):
    stat = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(stat[11]) + int(stat[12])) / os.sysconf("SC_CLK_TCK")

for n in (1, 16):
    folder = os.path.join(work, "c%d" % n)
    os.makedirs(folder)
    start = time.monotonic()
    follower = subprocess.Popen([scan, "--follow", folder, "-q"])
    time.sleep(0.5)
    paths = [os.path.join(folder, "live-%d-playback-48000-2ch-S16_LE.pcm" % i) for i in range(n)]
    with open(os.path.join(folder, "writer.log"), "w") as log:
        writer = subprocess.Popen([live, "--seconds", "30"] + paths, stdout=subprocess.DEVNULL,
                                  stderr=log)
        time.sleep(8.0)
        t1, c1 = time.monotonic(), cpu(follower.pid)
        time.sleep(21.0)
        t2, c2 = time.monotonic(), cpu(follower.pid)
        writer.wait(timeout=60)
    # Every dump's end: until the follower's CPU time stops growing (30 s at most).
    c3, settle = cpu(follower.pid), time.monotonic() + 30
    while time.monotonic() < settle:
        time.sleep(1.0)
        c = cpu(follower.pid)
        if c == c3:
            break
        c3 = c
    wall = time.monotonic() - start - 1.0  # less the last second, which found nothing more
    status = open("/proc/%d/status" % follower.pid).read()
    rss = int(status.split("VmHWM:")[1].split()[0])
    follower.send_signal(signal.SIGINT)
    follower.wait(timeout=30)
    print("cost %d %.3f %.3f %.1f %d" % (n, 100.0 * c3 / wall / n, 100.0 * (c2 - c1) / (t2 - t1) / n,
                                         wall, rss))
PY

read -r _ got planted median worst < <(grep '^latency' "$work/results.txt")
echo "| streams | what | figure |"
echo "| --- | --- | --- |"
echo "| 1 | faults told, of those planted | $got of $planted |"
echo "| 1 | latency from the write call to the line, median | $median ms |"
echo "| 1 | latency, worst | $worst ms |"
while read -r _ n whole steady wall rss; do
  echo "| $n | CPU per stream over the whole run ($wall s, format checks included) | $whole % of a core |"
  echo "| $n | CPU per stream, the analysis alone (8 s to 29 s) | $steady % of a core |"
  echo "| $n | follower's peak RSS | $((rss / 1024)) MB |"
done < <(grep '^cost' "$work/results.txt")

ok=$(awk -v g="$got" -v p="$planted" -v w="$worst" 'BEGIN { print (g == p && w <= 1000) ? 1 : 0 }')
summary "pcm-dump-scan --follow: 20 faults planted in a live 48 kHz stereo dump" \
  "$got of $planted told, latency median $median ms, worst $worst ms" "all, each within 1 s" "$ok"
read -r _ _ one one_steady _ _ < <(grep '^cost 1 ' "$work/results.txt")
read -r _ _ sixteen sixteen_steady _ rss16 < <(grep '^cost 16 ' "$work/results.txt")
ok=$(awk -v a="$one_steady" -v b="$sixteen_steady" 'BEGIN { print (a <= 1.0 && b <= 1.0) ? 1 : 0 }')
summary "pcm-dump-scan --follow: CPU per followed 30 s 48 kHz stereo stream, 1 and 16 streams" \
  "$one % and $sixteen % of a core ($one_steady % and $sixteen_steady % for the analysis alone), peak RSS $((rss16 / 1024)) MB at 16" \
  "≤ 1 %" "$ok"
