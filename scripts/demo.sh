#!/usr/bin/env bash
# Installs what is missing, builds everything (Release) and runs the demo in build/release/demo-run:
# an audio callback that dumps 3 s of playback and capture PCM through the library, then checks each
# dump byte for byte. sox then makes a WAV and a spectrogram PNG of each dump, beside it, and
# pcm-dump-scan inspects both: the capture side lost one period on purpose, which it must find
# at its frame and mark in its timeline picture. Last, a live part: a program dumps in real time
# with a click planted 2 s in, and pcm-dump-scan --follow prints it while the program runs.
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
(cd "$run" && ../examples/pcm_dump_demo 2>pcm_dump_demo.log | tee pcm_dump_demo.out) || status=$?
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

echo
# The demo's dumps are not named by the ALSA tap: the flags give the format, and the period.
inspect=build/release/tools/pcm-dump-scan/pcm-dump-scan
lost=$(sed -n 's/^capture: period [0-9]* is lost on purpose.*from frame \([0-9]*\) on.*/\1/p' \
  "$run/pcm_dump_demo.out")
echo "pcm-dump-scan on both dumps (text; JSON and a timeline PNG beside each):"
for name in playback capture; do
  base=$run/dumps/demo/$name
  inspect_status=0
  "$inspect" --rate 48000 --channels 2 --format S16_LE --period 480 --json "$base-scan.json" \
    --png "$base-scan.png" --spectrogram "$base.pcm" | sed 's/^/  /' || inspect_status=$?
  echo "  exit status $inspect_status; $base-scan.json, $base-scan.png"
  echo
done
found=$(python3 -c '
import json, sys
j = json.load(open(sys.argv[1]))
print(" ".join(str(e["start"]) for e in j["events"] if e["kind"] == "samples_missing"))
' "$run/dumps/demo/capture-scan.json")
clean=$(python3 -c '
import json, sys
print(len(json.load(open(sys.argv[1]))["events"]))' "$run/dumps/demo/playback-scan.json")
if [ "$found" = "$lost" ] && [ "$clean" = 0 ]; then
  echo "OK: the period lost on purpose is found at frame $lost of the capture dump (marked in" \
    "capture-scan.png, beside capture.png); nothing is found in the playback dump"
else
  echo "FAILED: the lost period starts at frame $lost; the inspector found samples_missing at" \
    "'$found' in the capture dump and $clean events in the playback dump" >&2
  exit 1
fi

echo
# The capture stream was dumped twice, before and after a stage of known delay and gain: the
# compare mode must find both between the two dumps.
read -r stage_delay stage_db < <(sed -n \
  's/^capture stage: delays by \([0-9]*\) frames and scales by [0-9.]* (\(-*[0-9.]*\) dB).*/\1 \2/p' \
  "$run/pcm_dump_demo.out")
echo "pcm-dump-scan compare: the capture dump against the same stream after the demo's stage" \
  "($stage_delay frames, $stage_db dB):"
base=$run/dumps/demo
raw=(--rate-a 48000 --channels-a 2 --format-a S16_LE --rate-b 48000 --channels-b 2 --format-b S16_LE)
compare_status=0
"$inspect" compare "${raw[@]}" --json "$base/compare.json" --png "$base/compare.png" \
  "$base/capture.pcm" "$base/capture-stage.pcm" | sed 's/^/  /' || compare_status=$?
echo "  exit status $compare_status; $base/compare.json, $base/compare.png"
if python3 - "$base/compare.json" "$stage_delay" "$stage_db" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))["compare"]
d, g = c["delay_frames"], c["gain_db"]
ok = d is not None and abs(d - float(sys.argv[2])) < 0.5 and abs(g - float(sys.argv[3])) < 0.3
sys.exit(0 if ok and not [e for e in c["events"] if not e["note"]] else 1)
PY
then
  echo "OK: the stage's delay and gain are found between the two capture dumps (compare.png)"
else
  echo "FAILED: compare did not report the stage's $stage_delay frames and $stage_db dB alone" \
    "(see $base/compare.json)" >&2
  exit 1
fi

echo
# The live part: pcm_dump_live dumps 4 s of 48 kHz stereo through the library at the real pace,
# with a click planted 2 s in, into a folder that `pcm-dump-scan --follow` watches; the follower
# must print the click while the program still runs.
live=$run/live
rm -rf "$live"
mkdir -p "$live"
echo "pcm-dump-scan --follow $live, while examples/pcm_dump_live dumps into it (a click 2 s in):"
if python3 - "$inspect" build/release/examples/pcm_dump_live "$live" <<'PY'
import signal, subprocess, sys, threading, time
scan, writer, folder = sys.argv[1:4]
now = lambda: time.clock_gettime(time.CLOCK_REALTIME) * 1e3
follower = subprocess.Popen([scan, "--follow", folder], stdout=subprocess.PIPE, text=True)
told = {}
def read():
    for line in follower.stdout:
        print("  " + line.rstrip(), flush=True)
        if " click " in line and " frame 96000 " in line:
            told.setdefault("click", now())
reader = threading.Thread(target=read)
reader.start()
time.sleep(0.3)
w = subprocess.Popen([writer, "--seconds", "4", "--faults", "click@2",
                      folder + "/live-0-playback-48000-2ch-S16_LE.pcm"],
                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
written = None
for line in w.stdout:
    if line.startswith("fault click"):
        written = float(line.split()[5])
    if line.startswith("done"):
        done = now()
w.wait()
time.sleep(1.0)
follower.send_signal(signal.SIGINT)
follower.wait(timeout=10)
reader.join(timeout=10)
if written is None or "click" not in told or told["click"] > done:
    print("FAILED: the click was not told while the program ran", file=sys.stderr)
    sys.exit(1)
print("OK: the click at frame 96000 (2 s in) was printed %.0f ms after its audio was written, "
      "%.1f s before the program finished" % (told["click"] - written, (done - told["click"]) / 1e3))
PY
then :; else exit 1; fi
