#!/usr/bin/env bash
# One case of the ALSA tap's tests: tap_test.sh CASE. ctest runs each case in a scratch folder of
# its own; every program plays or records on ALSA's null device, so no sound card is needed.
#
# Environment (set by tests/alsa/CMakeLists.txt):
#   TAP                the preload library      PROBE   tests/alsa/tap_probe
#   SHORT_COMMIT       tests/alsa/short_commit.c, a shim to preload after the tap
#   SIGNAL             the signal fixture's folder (made by the case "signal")
#   WORK               this case's scratch folder
#   SANITIZER_RUNTIME  the sanitizer runtime to preload before the tap, in a sanitizer build
#   SANITIZER_SKIP     non-empty: why this build cannot run the tap under its sanitizer
set -euo pipefail
case_name=$1
fail() { echo "FAIL ($case_name): $*" >&2; exit 1; }

if [ -n "${SANITIZER_SKIP:-}" ]; then
  echo "SKIP: $SANITIZER_SKIP"
  exit 77
fi
preload=$TAP
[ -z "${SANITIZER_RUNTIME:-}" ] || preload=$SANITIZER_RUNTIME:$TAP

rm -rf "$WORK"
mkdir -p "$WORK"
cd "$WORK"

# tapped DIR NAME CMD...: runs CMD with the tap preloaded and PCM_DUMP_TAP_DIR=DIR ("-": unset),
# under a 120 s watchdog. Its stderr (where liblog writes on Linux) goes to NAME.log (or to the
# file $stderr_to) and its process id to NAME.pid. Returns CMD's exit status.
stderr_to=
tapped() {
  local dir=$1 name=$2
  shift 2
  local envs=(LD_PRELOAD="$preload")
  [ "$dir" = - ] || envs+=(PCM_DUMP_TAP_DIR="$dir")
  timeout -k 5 120 bash -c 'echo $$ >"$0"; exec env "$@"' "$name.pid" "${envs[@]}" "$@" \
    2>"${stderr_to:-$name.log}"
}

# closing_line LOG FILE: the closing line of the dump FILE in LOG, found by its file name.
closing_line() { grep -F "alsa tap: closing " "$1" | grep -F "/$(basename "$2"):" || true; }

# frame_bytes FILE: the frame size that a dump's name gives (channels x bytes a sample).
frame_bytes() {
  local name channels format
  name=$(basename "$1" .pcm)
  [[ $name =~ -([0-9]+)ch-([A-Z0-9_]+)$ ]] || fail "not a dump's name: $1"
  channels=${BASH_REMATCH[1]}
  format=${BASH_REMATCH[2]}
  case $format in
  S8 | U8) echo "$channels" ;;
  S16_* | U16_*) echo $((channels * 2)) ;;
  S24_3* | U24_3*) echo $((channels * 3)) ;;
  S24_* | U24_* | S32_* | U32_* | FLOAT_*) echo $((channels * 4)) ;;
  FLOAT64_*) echo $((channels * 8)) ;;
  *) fail "no size for format $format" ;;
  esac
}

# expect_dump LOG FILE CALLS EXPECTED: FILE holds exactly the bytes of EXPECTED, and LOG's closing
# line for it reports them as frames of the size its name gives, all moved by the calls CALLS:
# "ENTRY" (any number of calls of that entry point alone) or the exact list, "ENTRY N ...".
expect_dump() {
  local log=$1 file=$2 calls=$3 expected=$4
  [ -f "$file" ] || fail "no dump $file; made: $(ls -R . | tr '\n' ' ')"
  cmp "$file" "$expected" || fail "$file differs from $expected"
  local bytes frames
  bytes=$(stat -c %s "$file")
  [ "$bytes" -gt 0 ] || fail "$file is empty"
  # 'alsa tap: closing PATH: N frames; calls: ENTRY K ...', PATH absolute
  local line
  line=$(grep -F "alsa tap: closing $(realpath "$file"):" "$log") ||
    fail "no closing line for $file in $log"
  [[ $line =~ :\ ([0-9]+)\ frames\;\ calls:\ (.*)$ ]] || fail "unreadable closing line: $line"
  frames=${BASH_REMATCH[1]}
  if [[ $calls == *\ * ]]; then
    [ "${BASH_REMATCH[2]}" = "$calls" ] || fail "calls: ${BASH_REMATCH[2]}, want $calls ($file)"
  else
    [[ ${BASH_REMATCH[2]} =~ ^$calls\ [0-9]+$ ]] ||
      fail "frames went through ${BASH_REMATCH[2]}, not $calls alone ($file)"
  fi
  [ "$bytes" -eq $((frames * $(frame_bytes "$file"))) ] ||
    fail "$file: $bytes bytes, not $frames frames of $(frame_bytes "$file") bytes"
}

# all_closed: every dump under this case's folder has its closing line in one of the logs.
all_closed() {
  local file rel
  while IFS= read -r file; do
    rel=${file#./}
    grep -qF "alsa tap: closing $(pwd -P)/$rel:" ./*.log || fail "no closing line for $rel"
  done < <(find . -name '[0-9]*-[0-9]*-*.pcm')
}

# expect_dumps DIR N: DIR holds exactly N dumps.
expect_dumps() {
  local n
  n=$(find "$1" -name '*.pcm' | wc -l)
  [ "$n" -eq "$2" ] || fail "$1: $n dumps, want $2: $(ls "$1" | head)"
}

# tap_errors LOG: the tap's ERROR lines in LOG.
tap_errors() { grep -E '^pcm_dump_cust E .*alsa tap:' "$1" || true; }

raw_s16() { sox "$1" -t raw -e signed -b 16 -L "$2"; }
aplay_raw=(-t raw -f S16_LE -r 48000 -c 2)

case $case_name in
signal)
  # (Its WORK is SIGNAL.) 30 s of 48 kHz stereo: speech over two tones, then a second clip (the first one reversed).
  espeak-ng -w speech.wav "Every frame that the program hands to alsa lib lands in the dump," \
    "exactly, in order, with nothing added and nothing lost." >/dev/null
  sox speech.wav -r 48000 -c 2 -b 16 speech48.wav
  sox -n -r 48000 -c 2 -b 16 tones.wav synth 30 sine 440 sine 997 vol 0.25
  sox -m tones.wav speech48.wav -b 16 mix.wav trim 0 30
  sox mix.wav other.wav reverse
  raw_s16 mix.wav mix.raw
  raw_s16 other.wav other.raw
  sox mix.wav -t raw -e signed -b 16 -L left.raw remix 1
  sox mix.wav -t raw -e signed -b 16 -L right.raw remix 2
  [ "$(stat -c %s mix.raw)" -eq $((30 * 48000 * 4)) ] || fail "mix.raw is not 30 s"
  ;;

play-writei | play-mmap_writei | play-writen | play-mmap_writen | plug-writei | plug-mmap_writei)
  # aplay of the 30 s signal through each entry point; the n variants play one raw file per
  # channel (aplay -I), which the tap interleaves back into the stereo stream. The plug cases
  # convert to S32_LE at 44.1 kHz inside alsa-lib: the dump is still what aplay handed over.
  entry=${case_name#*-}
  args=(-D null)
  expected=$SIGNAL/mix.raw
  case $entry in mmap_*) args+=(-M) ;; esac
  case $case_name in
  plug-*)
    printf 'pcm.tapconv { type plug slave { pcm "null" format S32_LE rate 44100 } }\n' >conv.conf
    export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$WORK/conv.conf
    args=("${args[@]/null/tapconv}")
    ;;
  esac
  case $entry in
  *writen)
    args+=(-I "${aplay_raw[@]}" "$SIGNAL/left.raw" "$SIGNAL/right.raw")
    # At the end of raw input aplay hands over one more period of silence: so does the dump.
    ;;
  *) args+=("$SIGNAL/mix.wav") ;;
  esac
  tapped dumps aplay aplay -q "${args[@]}" || fail "aplay exited $? ($(cat aplay.log))"
  file=dumps/$(cat aplay.pid)-0-playback-48000-2ch-S16_LE.pcm
  [ "$(ls dumps | wc -l)" -eq 1 ] || fail "expected one dump, got: $(ls dumps)"
  if [[ $entry == *writen ]]; then
    size=$(stat -c %s "$expected")
    cmp -n "$size" "$file" "$expected" || fail "$file differs from $expected"
    tail -c +$((size + 1)) "$file" >padding.raw
    [ -s padding.raw ] && ! tr -d '\0' <padding.raw | grep -q . || fail "no silence padding"
    cat "$expected" padding.raw >expected.raw
    expected=$PWD/expected.raw
  fi
  expect_dump aplay.log "$file" "$entry" "$expected"
  [ -z "$(tap_errors aplay.log)" ] || fail "tap errors: $(tap_errors aplay.log)"
  ;;

rec-readi | rec-mmap_readi | rec-readn | rec-mmap_readn)
  # arecord for one second: a capture dump of exactly the frames arecord got and wrote.
  entry=${case_name#rec-}
  args=(-D null -d 1 "${aplay_raw[@]}")
  case $entry in mmap_*) args+=(-M) ;; esac
  case $entry in
  *readn) args+=(-I left.raw right.raw) ;;
  *) args+=(rec.raw) ;;
  esac
  tapped dumps arecord arecord -q "${args[@]}" || fail "arecord exited $? ($(cat arecord.log))"
  if [[ $entry == *readn ]]; then
    sox -M -t raw -e signed -b 16 -L -r 48000 -c 1 left.raw -t raw -e signed -b 16 -L -r 48000 \
      -c 1 right.raw -t raw rec.raw
  fi
  [ "$(stat -c %s rec.raw)" -eq $((48000 * 4)) ] || fail "arecord wrote $(stat -c %s rec.raw) bytes"
  [ "$(ls dumps | wc -l)" -eq 1 ] || fail "expected one dump, got: $(ls dumps)"
  expect_dump arecord.log "dumps/$(cat arecord.pid)-0-capture-48000-2ch-S16_LE.pcm" "$entry" \
    "$PWD/rec.raw"
  ;;

concurrent)
  # Two aplays at once into one folder, and a program with two PCMs (a playback and a capture
  # moved by snd_pcm_mmap_begin/commit, the capture non-interleaved 3-channel S24_3LE).
  mkdir expected
  tapped dumps a aplay -q -D null "$SIGNAL/mix.wav" &
  a=$!
  tapped dumps b aplay -q -M -D null "$SIGNAL/other.wav" &
  b=$!
  tapped dumps probe "$PROBE" commit expected &
  p=$!
  for job in $a $b $p; do wait "$job" || fail "a program exited $?: $(cat a.log b.log probe.log)"; done
  [ "$(ls dumps | wc -l)" -eq 4 ] || fail "expected four dumps, got: $(ls dumps)"
  expect_dump a.log "dumps/$(cat a.pid)-0-playback-48000-2ch-S16_LE.pcm" writei "$SIGNAL/mix.raw"
  expect_dump b.log "dumps/$(cat b.pid)-0-playback-48000-2ch-S16_LE.pcm" mmap_writei \
    "$SIGNAL/other.raw"
  expect_dump probe.log "dumps/$(cat probe.pid)-0-playback-48000-2ch-S16_LE.pcm" "mmap_commit 200" \
    expected/expected-playback.raw
  expect_dump probe.log "dumps/$(cat probe.pid)-1-capture-48000-3ch-S24_3LE.pcm" "mmap_commit 200" \
    expected/expected-capture.raw
  ;;

unset)
  # Unset or empty, the tap only passes calls through: no file, no log line, not even for more
  # handles than it could track.
  mkdir cwd
  cd cwd
  tapped - ../unset-aplay aplay -q -D null "$SIGNAL/mix.wav" || fail "aplay exited $?"
  tapped "" ../empty-aplay aplay -q -M -D null "$SIGNAL/mix.wav" || fail "aplay -M exited $?"
  tapped - ../unset-probe "$PROBE" many 80 || fail "probe exited $?"
  cd ..
  [ -z "$(ls -A cwd)" ] || fail "files made: $(ls -A cwd)"
  ! grep -h pcm_dump_cust unset-aplay.log empty-aplay.log unset-probe.log ||
    fail "the library logged"
  ;;

refused)
  # Each row: what goes wrong, the program, the ERROR line the tap must log once. The program's
  # calls and exit status stay as they are (the probe checks its results itself), and nothing is
  # dumped for the refused handle.
  : >not-a-dir
  head -c 8000 /dev/zero >adpcm.raw
  rows=(
    "unwritable|not-a-dir/dumps|aplay -q -D null $SIGNAL/mix.wav|playback PCM .*: cannot open dump /.*/not-a-dir/dumps/[0-9]+-0-playback-48000-2ch-S16_LE.pcm \(Not a directory\); no dump"
    "unsized|sized|aplay -q -D null -t raw -f IMA_ADPCM -c 1 -r 8000 adpcm.raw|playback PCM .*: cannot size format IMA_ADPCM \(4 bits a sample, 1 channels\)"
    "untracked|many|$PROBE many 65|playback PCM .*: the tap already tracks 64 PCMs; no dump"
    "long|$(printf 'd%.0s' {1..4096})|aplay -q -D null $SIGNAL/mix.wav|PCM_DUMP_TAP_DIR is too long \(4096 bytes\); dumping nothing"
  )
  for row in "${rows[@]}"; do
    IFS='|' read -r name dir cmd pattern <<<"$row"
    # shellcheck disable=SC2086
    tapped "$dir" "$name" $cmd || fail "$name: the program exited $? ($(tail -3 "$name.log"))"
    errors=$(tap_errors "$name.log")
    [ "$(grep -c . <<<"$errors")" -eq 1 ] || fail "$name: want one ERROR line, got: $errors"
    grep -Eq "$pattern" <<<"$errors" || fail "$name: unexpected ERROR line: $errors"
  done
  [ -f not-a-dir ] && [ ! -s not-a-dir ] && [ ! -e sized ] && ! compgen -G "ddd*" >/dev/null ||
    fail "refused handles left files"
  # 65 handles: the first 64 opened are dumped, 480 frames each, and the 65th is not.
  [ "$(find many -name '*-playback-48000-2ch-S16_LE.pcm' -size 1920c | wc -l)" -eq 64 ] ||
    fail "want 64 dumps of 1920 bytes, got: $(ls -l many | head)"
  [ "$(ls many | wc -l)" -eq 64 ] || fail "more than 64 dumps"
  ;;

transfer-results)
  # Transfers of 0 frames and transfers that fail dump nothing and count no call; the 100 frames in
  # between are the dump. Two more PCMs that move no frame (a writei of 0 frames and a failed one;
  # a begin and a commit of 0 frames) get no dump at all. The probe checks that each call returned what alsa-lib returns and
  # errno.
  tapped dumps probe "$PROBE" errors || fail "probe exited $? ($(cat probe.log))"
  file=dumps/$(cat probe.pid)-0-playback-48000-2ch-S16_LE.pcm
  python3 -c 'import struct,sys; sys.stdout.buffer.write(struct.pack("<200h", *[(s * 331 + 32768) % 65536 - 32768 for s in range(200)]))' >expected.raw
  expect_dump probe.log "$file" "writei 1" "$PWD/expected.raw"
  expect_dumps dumps 1
  ;;

reconfigure)
  # A PCM that plays, gets new hardware parameters and plays again: one dump per configuration,
  # each named for its format and numbered in turn. The probe frees the parameters first; aplay
  # with two files of different formats calls snd_pcm_hw_params again on the same handle.
  mkdir expected
  tapped dumps probe "$PROBE" reconfig expected || fail "probe exited $? ($(cat probe.log))"
  pid=$(cat probe.pid)
  expect_dumps dumps 2
  expect_dump probe.log "dumps/$pid-0-playback-48000-2ch-S16_LE.pcm" "writei 1" expected/expected-0.raw
  expect_dump probe.log "dumps/$pid-1-playback-44100-1ch-S32_LE.pcm" "writei 1" expected/expected-1.raw
  # snd_pcm_set_params again, without snd_pcm_hw_free, to configurations that keep the frame size
  # (a new rate; S16_LE stereo to S32_LE mono): each is a dump of its own, named for it.
  mkdir configs-expected
  tapped configs-dumps configs "$PROBE" configs configs-expected S16_LE:2:48000 S16_LE:2:44100 \
    S32_LE:1:44100 || fail "probe exited $? ($(cat configs.log))"
  pid=$(cat configs.pid)
  expect_dumps configs-dumps 3
  rows=("0-playback-48000-2ch-S16_LE" "1-playback-44100-2ch-S16_LE" "2-playback-44100-1ch-S32_LE")
  for n in 0 1 2; do
    expect_dump configs.log "configs-dumps/$pid-${rows[n]}.pcm" "writei 1" \
      "$PWD/configs-expected/expected-$n.raw"
  done
  sox "$SIGNAL/mix.wav" -c 1 mono-s16.wav trim 0 5 remix 1
  sox "$SIGNAL/other.wav" -b 32 -e signed stereo-s32.wav trim 0 7
  sox mono-s16.wav -t raw mono-s16.raw
  sox stereo-s32.wav -t raw stereo-s32.raw
  tapped aplay-dumps aplay aplay -q -D null mono-s16.wav stereo-s32.wav ||
    fail "aplay exited $? ($(cat aplay.log))"
  pid=$(cat aplay.pid)
  expect_dumps aplay-dumps 2
  expect_dump aplay.log "aplay-dumps/$pid-0-playback-48000-1ch-S16_LE.pcm" writei "$PWD/mono-s16.raw"
  expect_dump aplay.log "aplay-dumps/$pid-1-playback-48000-2ch-S32_LE.pcm" writei \
    "$PWD/stereo-s32.raw"
  ;;

drain)
  # Open, play a partial period, snd_pcm_drain, close, a dozen times on a plug that converts rate
  # and format (alsa-lib flushes the partial period into the slave inside drain): one dump per
  # round, of the program's frames, and no dump of the slave. Then 64 handles at once: the tap
  # still has all its slots, so each of them is dumped.
  printf 'pcm.tapconv { type plug slave { pcm "null" format S32_LE rate 44100 } }\n' >conv.conf
  export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$WORK/conv.conf
  mkdir expected
  tapped dumps probe "$PROBE" drain expected tapconv 12 || fail "probe exited $? ($(cat probe.log))"
  pid=$(cat probe.pid)
  expect_dumps dumps 76
  for n in $(seq 0 11); do
    expect_dump probe.log "dumps/$pid-$n-playback-48000-2ch-S16_LE.pcm" "writei 1" \
      "expected/expected-$n.raw"
  done
  [ "$(find dumps -name '*-playback-48000-2ch-S16_LE.pcm' -size 1920c | wc -l)" -eq 64 ] ||
    fail "want 64 dumps of 1920 bytes after the rounds"
  [ -z "$(tap_errors probe.log)" ] || fail "tap errors: $(tap_errors probe.log)"
  ;;

fork)
  # A child that plays on the PCM it inherited writes nothing into the parent's dump, which holds
  # exactly the parent's frames; the PCM the child opens itself is dumped under the child's pid.
  mkdir expected
  # The child starts threads of its own (the library's writer thread).
  export TSAN_OPTIONS="${TSAN_OPTIONS:-}:die_after_fork=0"
  tapped dumps probe "$PROBE" fork expected || fail "probe exited $? ($(cat probe.log))"
  child=$(grep -oE 'dumps/[0-9]+-0-' probe.log | grep -v "dumps/$(cat probe.pid)-" | head -1 |
    grep -oE '[0-9]+' | head -1) || fail "no dump of the child: $(cat probe.log)"
  expect_dumps dumps 2
  expect_dump probe.log "dumps/$(cat probe.pid)-0-playback-48000-2ch-S16_LE.pcm" "writei 2" \
    expected/expected-parent.raw
  expect_dump probe.log "dumps/$child-0-playback-48000-2ch-S16_LE.pcm" "writei 1" \
    expected/expected-child.raw
  ;;

short-commit)
  # A shim preloaded after the tap commits half of what each snd_pcm_mmap_commit asks for: the
  # dumps hold the committed frames only.
  mkdir expected
  preload=$preload:$SHORT_COMMIT
  tapped dumps probe "$PROBE" commit expected || fail "probe exited $? ($(cat probe.log))"
  pid=$(cat probe.pid)
  expect_dump probe.log "dumps/$pid-0-playback-48000-2ch-S16_LE.pcm" "mmap_commit 200" \
    expected/expected-playback.raw
  expect_dump probe.log "dumps/$pid-1-capture-48000-3ch-S24_3LE.pcm" "mmap_commit 200" \
    expected/expected-capture.raw
  # 200 rounds of 256 frames were asked for on each PCM; half or less was committed.
  [ "$(stat -c %s expected/expected-playback.raw)" -le $((200 * 128 * 4)) ] ||
    fail "the shim did not shorten the commits"
  ;;

big-commit)
  # Commit rounds of up to 10000 frames on a non-interleaved capture: more than the tap's
  # 4096-frame scratch buffer, so each is gathered in several pieces.
  mkdir expected
  tapped dumps probe "$PROBE" bigcommit expected >probe.out || fail "probe exited $? ($(cat probe.log))"
  [[ $(cat probe.out) =~ largest\ round\ ([0-9]+) ]] && [ "${BASH_REMATCH[1]}" -gt 4096 ] ||
    fail "no round over 4096 frames: $(cat probe.out)"
  expect_dump probe.log "dumps/$(cat probe.pid)-0-capture-48000-3ch-S24_3LE.pcm" "mmap_commit 20" \
    expected/expected-capture.raw
  ;;

race)
  # Twenty PCMs whose first two transfers are made by two threads at once: one dump each, holding
  # both threads' frames whole, in one order or the other, both calls counted.
  mkdir expected
  tapped dumps probe "$PROBE" race expected 20 || fail "probe exited $? ($(cat probe.log))"
  cat expected/expected-a.raw expected/expected-b.raw >ab.raw
  cat expected/expected-b.raw expected/expected-a.raw >ba.raw
  expect_dumps dumps 20
  for file in dumps/*.pcm; do
    order=ab.raw
    cmp -s "$file" ab.raw || order=ba.raw
    expect_dump probe.log "$file" "writei 2" "$PWD/$order"
  done
  ;;

refused-locks)
  # No transfer takes a lock of the tap's: not on a refused PCM (for want of a slot, or for a
  # format the tap cannot size), not on a dumped one, not its first; its close does (the control). The probe counts the pthread_mutex_lock calls made from the tap's code.
  tapped dumps probe "$PROBE" locks >probe.out || fail "probe exited $?: $(cat probe.out probe.log)"
  grep -q 'a close [1-9]' probe.out || fail "$(cat probe.out)"
  [ "$(tap_errors probe.log | wc -l)" -eq 2 ] || fail "want two ERROR lines: $(tap_errors probe.log)"
  ;;

refused-reuse)
  # A PCM refused for want of a slot, then closed: a PCM opened later at the same address, once
  # slots are free again, gets its dump. (AddressSanitizer's quarantine would keep the address from
  # coming back.)
  export ASAN_OPTIONS="${ASAN_OPTIONS:-}:quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
  tapped dumps probe "$PROBE" reuse >probe.out || fail "probe exited $? ($(cat probe.log))"
  [[ $(cat probe.out) =~ ^refused\ (0x[0-9a-f]+),\ (.*)$ ]] || fail "$(cat probe.out)"
  address=${BASH_REMATCH[1]}
  [ "${BASH_REMATCH[2]}" = reused ] || fail "malloc gave the refused PCM's address to no new PCM"
  # The address may have been a dumped PCM's before it was refused: the dump must follow the refusal.
  # One pass over the log (no pipe into grep -q, whose early exit would break it under pipefail).
  order=$(awk -v pcm="playback PCM $address" '
    index($0, pcm ": the tap already tracks 64 PCMs") { refused = 1; dumped = 0 }
    index($0, pcm " dumps to") && refused { dumped = 1 }
    END { print refused ? (dumped ? "dumped" : "not dumped") : "no refusal" }' probe.log)
  [ "$order" = dumped ] || fail "the reused address: $order after its last refusal"
  [ "$(find dumps -name '*.pcm' -size 1920c | wc -l)" -eq "$(ls dumps | wc -l)" ] ||
    fail "a dump is not 480 frames"
  ;;

last-slot)
  # The table full, one PCM replaced at a time until a new PCM's home is just after the one free
  # slot, the last its claim reaches: every PCM is dumped, that one too. The tests' build of the
  # tap says where each PCM is.
  preload=${preload/$TAP/$TAP_HOOKS}
  tapped dumps probe "$PROBE" lastslot >probe.out || fail "probe exited $? ($(tail -3 probe.log))"
  [[ $(cat probe.out) =~ ^([0-9]+)\ PCMs,\ the\ last\ one\'s\ home\ just\ after\ its\ slot$ ]] ||
    fail "$(cat probe.out)"
  expect_dumps dumps "${BASH_REMATCH[1]}"
  [ "$(find dumps -name '*.pcm' -size 1920c | wc -l)" -eq "${BASH_REMATCH[1]}" ] ||
    fail "a dump is not 480 frames"
  ;;

alarm)
  # A SIGALRM handler plays 48 frames every 200 us while the main thread allocates and frees:
  # three runs, each ending by itself, each dump exact.
  for run in 1 2 3; do
    mkdir "expected$run"
    tapped "dumps$run" "probe$run" "$PROBE" alarm "expected$run" ||
      fail "run $run: the probe exited $? ($(tail -3 "probe$run.log"))"
    expect_dump "probe$run.log" "dumps$run/$(cat "probe$run.pid")-0-playback-48000-2ch-S16_LE.pcm" \
      "writei 2000" "$PWD/expected$run/expected.raw"
  done
  ;;

shared)
  # Two threads snd_pcm_writen 400 blocks each on one PCM, one thread's bytes all 0x11, the
  # other's 0x22: the dump is 800 whole blocks, 400 of each.
  tapped dumps probe "$PROBE" shared || fail "probe exited $? ($(cat probe.log))"
  file=dumps/$(cat probe.pid)-0-playback-48000-2ch-S16_LE.pcm
  python3 - "$file" <<'PY' || fail "$file: not 400 whole blocks of each thread"
import sys
data = open(sys.argv[1], "rb").read()
blocks = [data[i:i + 1024] for i in range(0, len(data), 1024)]
counts = {v: sum(1 for b in blocks if b == bytes([v]) * 1024) for v in (0x11, 0x22)}
sys.exit(0 if len(data) == 800 * 1024 and counts == {0x11: 400, 0x22: 400} else 1)
PY
  expect_dump probe.log "$file" "writen 800" "$PWD/$file"
  ;;

close-race)
  # 40 times a close lands in a thread's snd_pcm_writen of 32768 frames, or just after it: no
  # crash, and each dump holds the thread's earlier 480 frames, with or without that call's.
  tapped dumps probe "$PROBE" closerace 40 || fail "probe exited $? ($(tail -3 probe.log))"
  expect_dumps dumps 40
  for file in dumps/*.pcm; do
    size=$(stat -c %s "$file")
    [ "$size" -eq 1920 ] || [ "$size" -eq $((1920 + 32768 * 4)) ] || fail "$file: $size bytes"
  done
  ;;

exec-close)
  # Play 480000 frames unpaced, close, exec true: the dump is complete, five runs out of five.
  for run in 1 2 3 4 5; do
    mkdir "expected$run"
    tapped "dumps$run" "probe$run" "$PROBE" exectrue "expected$run" ||
      fail "run $run: exited $? ($(tail -3 "probe$run.log"))"
    expect_dump "probe$run.log" "dumps$run/$(cat "probe$run.pid")-0-playback-48000-2ch-S16_LE.pcm" \
      "writei 100" "$PWD/expected$run/expected.raw"
  done
  ;;

exec-aplay)
  # Play, close, then exec aplay in the same format (the same pid, a new process image): both
  # dumps are kept, the new image's under the next free number.
  mkdir expected
  tapped dumps probe "$PROBE" execaplay expected "$SIGNAL/mix.wav" ||
    fail "exited $? ($(tail -3 probe.log))"
  pid=$(cat probe.pid)
  expect_dumps dumps 2
  expect_dump probe.log "dumps/$pid-0-playback-48000-2ch-S16_LE.pcm" "writei 100" \
    "$PWD/expected/expected.raw"
  expect_dump probe.log "dumps/$pid-1-playback-48000-2ch-S16_LE.pcm" writei "$SIGNAL/mix.raw"
  ;;

exit-handler)
  # An exit handler registered before anything was dumped plays 1500 frames and closes: the dump
  # holds them all, after the 1000 frames that main played.
  mkdir expected
  tapped dumps probe "$PROBE" atexit expected || fail "probe exited $? ($(cat probe.log))"
  pid=$(cat probe.pid)
  expect_dumps dumps 2
  expect_dump probe.log "dumps/$pid-0-playback-48000-2ch-S16_LE.pcm" "writei 1" \
    "$PWD/expected/expected-main.raw"
  expect_dump probe.log "dumps/$pid-1-playback-48000-2ch-S16_LE.pcm" "writei 1" \
    "$PWD/expected/expected-exit.raw"
  ;;

no-close)
  # A program that returns from main with its PCM open: the dump is complete and has its closing
  # line.
  mkdir expected
  tapped dumps probe "$PROBE" noclose expected || fail "probe exited $? ($(cat probe.log))"
  expect_dump probe.log "dumps/$(cat probe.pid)-0-playback-48000-2ch-S16_LE.pcm" "writei 1" \
    "$PWD/expected/expected.raw"
  ;;

null-channel)
  # snd_pcm_writen of stereo with a NULL right channel: the dump has the format's silence there,
  # as played: 0x80 for U8, 0x8000 (two bytes) for U16_LE.
  for format in U8 U16_LE; do
    mkdir "expected-$format"
    tapped "dumps-$format" "probe-$format" "$PROBE" nullchannel "expected-$format" "$format" ||
      fail "$format: probe exited $? ($(cat "probe-$format.log"))"
    expect_dump "probe-$format.log" \
      "dumps-$format/$(cat "probe-$format.pid")-0-playback-48000-2ch-$format.pcm" "writen 1" \
      "$PWD/expected-$format/expected.raw"
  done
  ;;

rewind)
  # 1000 frames, a rewind of 100, 500 frames, then a rewind and a forward of 1000000: the dump
  # keeps all 1500 (they were handed over) and its closing line counts the frames rewound and
  # forwarded as alsa-lib reported them moved, also when a shim makes that half of what was asked.
  for run in plain short; do
    mkdir "expected-$run"
    [ $run = plain ] || preload=$preload:$SHORT_COMMIT
    tapped "dumps-$run" "probe-$run" "$PROBE" rewind "expected-$run" >"probe-$run.out" ||
      fail "$run: probe exited $? ($(cat "probe-$run.log"))"
    [[ $(cat "probe-$run.out") =~ ^rewound\ ([0-9]+)\ frames,\ forwarded\ ([0-9]+)$ ]] ||
      fail "$(cat "probe-$run.out")"
    expect_dump "probe-$run.log" "dumps-$run/$(cat "probe-$run.pid")-0-playback-48000-2ch-S16_LE.pcm" \
      "writei 2; rewound ${BASH_REMATCH[1]} frames; forwarded ${BASH_REMATCH[2]} frames" \
      "$PWD/expected-$run/expected.raw"
  done
  ;;

dir-names)
  # A relative PCM_DUMP_TAP_DIR is resolved at load: a program that chdirs later still dumps
  # into it. A folder whose name holds a newline: the tap's lines name it with \x0a, one line each.
  mkdir elsewhere expected
  tapped rel probe "$PROBE" chdir expected elsewhere || fail "probe exited $? ($(cat probe.log))"
  [ ! -e elsewhere/rel ] || fail "dumped into elsewhere/rel"
  expect_dump probe.log "rel/$(cat probe.pid)-0-playback-48000-2ch-S16_LE.pcm" "writei 1" \
    "$PWD/expected/expected.raw"
  tapped $'new\nline' newline aplay -q -D null "$SIGNAL/mix.wav" || fail "aplay exited $?"
  grep -q "alsa tap: closing $(pwd -P)/new\\\\x0aline/$(cat newline.pid)-0-playback" newline.log ||
    fail "no closing line naming new\\x0aline: $(grep 'alsa tap' newline.log)"
  # (The library's own open line prints the path as it is: its rest, ", ptr: ...", is no tap's.)
  [ -z "$(grep '^line/' newline.log | grep -v ', ptr: 0x')" ] ||
    fail "a tap line was split: $(cat newline.log)"
  rm -r $'new\nline' newline.log  # checked here: all_closed reads names one a line
  ;;

failed-begin)
  # A snd_pcm_mmap_begin that fails, then transfers on the same thread: they are dumped.
  mkdir expected
  tapped dumps probe "$PROBE" beginfails expected || fail "probe exited $? ($(cat probe.log))"
  expect_dump probe.log "dumps/$(cat probe.pid)-0-playback-48000-2ch-S16_LE.pcm" "writei 1" \
    "$PWD/expected/expected.raw"
  ;;

churn)
  # 48 PCMs, every third closed, 16 more opened, then every open one plays again: every PCM is
  # found and dumped whole, whatever released slots its lookup passes.
  tapped dumps probe "$PROBE" churn || fail "probe exited $? ($(cat probe.log))"
  expect_dumps dumps 64
  [ "$(find dumps -name '*.pcm' -size 3840c | wc -l)" -eq 32 ] &&
    [ "$(find dumps -name '*.pcm' -size 1920c | wc -l)" -eq 32 ] ||
    fail "want 32 dumps of 960 frames and 32 of 480: $(find dumps -name '*.pcm' -printf '%s\n' | sort | uniq -c)"
  ;;

to-wav)
  # scripts/tap-to-wav.sh reads rate, channels and format from a dump's name: the WAV holds the
  # dump's samples with that layout.
  mkdir expected
  tapped dumps probe "$PROBE" commit expected || fail "probe exited $? ($(cat probe.log))"
  to_wav=$(dirname "$0")/../../scripts/tap-to-wav.sh
  pid=$(cat probe.pid)
  rows=("0-playback-48000-2ch-S16_LE|2|16|expected/expected-playback.raw"
    "1-capture-48000-3ch-S24_3LE|3|24|expected/expected-capture.raw")
  for row in "${rows[@]}"; do
    IFS='|' read -r name channels bits expected <<<"$row"
    bash "$to_wav" "dumps/$pid-$name.pcm" >/dev/null || fail "tap-to-wav.sh $name exited $?"
    wav=dumps/$pid-$name.wav
    [ "$(soxi -c "$wav") $(soxi -r "$wav") $(soxi -b "$wav")" = "$channels 48000 $bits" ] ||
      fail "$wav: $(soxi "$wav")"
    sox "$wav" -t raw -e signed -b "$bits" -L back.raw
    cmp back.raw "$expected" || fail "$wav does not hold the dump's samples"
  done
  : >dumps/not-a-dump.pcm
  ! bash "$to_wav" dumps/not-a-dump.pcm 2>/dev/null || fail "tap-to-wav.sh took a name it cannot read"
  ;;

exports)
  # The tap's dynamic symbol table defines the interposed entry points (alsa-lib's and the exec
  # family) and nothing else: anything
  # more could shadow a symbol of the program or of another library it is preloaded into.
  want="snd_pcm_close snd_pcm_drain snd_pcm_forward snd_pcm_hw_free snd_pcm_hw_params snd_pcm_mmap_begin"
  want+=" snd_pcm_mmap_commit snd_pcm_mmap_readi snd_pcm_mmap_readn snd_pcm_mmap_writei"
  want+=" snd_pcm_mmap_writen snd_pcm_open snd_pcm_open_fallback snd_pcm_open_lconf snd_pcm_readi"
  want+=" snd_pcm_readn snd_pcm_rewind snd_pcm_writei snd_pcm_writen"
  want="execl execle execlp execv execve execveat execvp execvpe fexecve $want"
  got=$(nm -D --defined-only "$TAP" | awk '{print $3}' | sort | paste -sd' ')
  [ "$got" = "$want" ] || fail "exports: $got"
  ;;

big)
  # One writei of 300000 frames, recorded in pieces of 1 MiB: the dump is the call's frames, byte
  # for byte, one call.
  mkdir expected
  tapped dumps probe "$PROBE" big expected || fail "probe exited $? ($(cat probe.log))"
  expect_dump probe.log "dumps/$(cat probe.pid)-0-playback-48000-2ch-S16_LE.pcm" "writei 1" \
    "$PWD/expected/expected.raw"
  ;;

vfork)
  # A vfork child that execs passes through: the parent's dump keeps the frames after it.
  mkdir expected
  tapped dumps probe "$PROBE" vfork expected || fail "probe exited $? ($(cat probe.log))"
  expect_dump probe.log "dumps/$(cat probe.pid)-0-playback-48000-2ch-S16_LE.pcm" "writei 2" \
    "$PWD/expected/expected.raw"
  ;;

# ---- Faults made for real, or with a shim preloaded after the tap ------------------------------

stuck-stderr)
  # stderr a pipe that is full and that nobody reads: no line the tap logs holds up a transfer, a
  # fork or the exit (each run ends by itself, within the watchdog), and every dump is whole.
  mkfifo err.fifo
  exec 3<>err.fifo # a reader that never reads
  python3 -c 'import os
os.set_blocking(3, False)
try:
    while True: os.write(3, b"x" * 4096)
except BlockingIOError: pass
os.set_blocking(3, True)'
  mkdir expected
  export TSAN_OPTIONS="${TSAN_OPTIONS:-}:die_after_fork=0" # the forked child starts threads
  # A sanitizer's lines go to files here, not to the stuck pipe (a report fails the run all the same).
  for v in ASAN_OPTIONS TSAN_OPTIONS UBSAN_OPTIONS; do export "$v=${!v:-}:log_path=$PWD/sanitizer"; done
  stderr_to=err.fifo
  tapped dumps aplay aplay -q -D null "$SIGNAL/mix.wav" || fail "aplay exited $?"
  tapped dumps probe "$PROBE" fork expected || fail "the probe exited $?"
  stderr_to=
  exec 3>&-
  cmp "dumps/$(cat aplay.pid)-0-playback-48000-2ch-S16_LE.pcm" "$SIGNAL/mix.raw" ||
    fail "aplay's dump is not whole"
  cmp "dumps/$(cat probe.pid)-0-playback-48000-2ch-S16_LE.pcm" expected/expected-parent.raw ||
    fail "the probe's dump is not whole"
  rm -r dumps # no log holds their closing lines
  ;;

closed-stderr)
  # stderr a pipe whose reader has left: an ERROR line at load, at an open or at a configuration
  # raises no SIGPIPE in the program (it runs on and exits 0).
  : >adpcm.raw
  head -c 8000 /dev/zero >adpcm.raw
  rows=(
    "unsized|sized|aplay -q -D null -t raw -f IMA_ADPCM -c 1 -r 8000 adpcm.raw"
    "untracked|many|$PROBE many 65"
    "long|$(printf 'd%.0s' {1..4096})|aplay -q -D null $SIGNAL/mix.wav"
  )
  for row in "${rows[@]}"; do
    IFS='|' read -r name dir cmd <<<"$row"
    # shellcheck disable=SC2086
    timeout -k 5 120 env PRELOAD="$preload" PCM_DUMP_TAP_DIR="$dir" python3 -c '
import os, subprocess, sys
r, w = os.pipe()
os.close(r)
env = dict(os.environ, LD_PRELOAD=os.environ["PRELOAD"])
sys.exit(subprocess.run(sys.argv[1:], env=env, stdout=subprocess.DEVNULL, stderr=w).returncode % 256)' \
      $cmd || fail "$name: the program exited $?"
  done
  rm -rf many
  ;;

stalled)
  # The tap thread held in the library's write (a shim): once a transfer has waited 200 ms for
  # room, the later ones drop their frames at once (1200 transfers would take minutes otherwise);
  # the closing line counts every frame dropped, a long transfer's whole, and the dump holds the
  # frames before them, in order.
  mkdir expected
  preload=$preload:$STALL_SHIM
  : >stall
  STALL_WHILE=$PWD/stall tapped dumps probe "$PROBE" stalled expected >probe.out ||
    fail "probe exited $? ($(tail -3 probe.log))"
  [[ $(cat probe.out) =~ ^played\ ([0-9]+)\ frames$ ]] || fail "$(cat probe.out)"
  played=${BASH_REMATCH[1]}
  file=dumps/$(cat probe.pid)-0-playback-48000-2ch-S16_LE.pcm
  line=$(closing_line probe.log "$file")
  [[ $line =~ :\ ([0-9]+)\ frames\;\ calls:\ writei\ [0-9]+\;\ lost\ ([0-9]+)\ frames ]] ||
    fail "no loss in the closing line: $line"
  [ $((BASH_REMATCH[1] + BASH_REMATCH[2])) -eq "$played" ] ||
    fail "${BASH_REMATCH[1]} frames dumped and ${BASH_REMATCH[2]} lost, of $played played"
  [ "$(stat -c %s "$file")" -eq $((BASH_REMATCH[1] * 4)) ] || fail "$file is not its frames"
  cmp -n $((BASH_REMATCH[1] * 4)) "$file" expected/expected.raw || fail "$file is not a prefix"
  ;;

taken-names)
  # The first name of a dump already taken. By a FIFO without a reader: the dump is refused with
  # its ERROR line and the FIFO is left as it is. By a symlink: the tap passes it over, and the
  # file it points at keeps its bytes.
  mkdir expected-fifo expected-symlink
  tapped fifo fifo "$PROBE" squat fifo expected-fifo || fail "fifo: probe exited $?"
  name=fifo/$(cat fifo.pid)-0-playback-48000-2ch-S16_LE.pcm
  [ -p "$name" ] || fail "the FIFO is gone"
  errors=$(tap_errors fifo.log)
  [[ $errors =~ cannot\ open\ dump\ .*-0-playback-48000-2ch-S16_LE.pcm\ \(the\ library\ could\ not\ open\ it\)\;\ no\ dump$ ]] ||
    fail "fifo: $errors"
  [ "$(ls fifo | wc -l)" -eq 1 ] || fail "fifo: $(ls fifo)"
  rm "$name"
  tapped symlink symlink "$PROBE" squat symlink expected-symlink || fail "symlink: probe exited $?"
  [ "$(cat expected-symlink/victim)" = victim ] || fail "the symlink's target was written"
  expect_dump symlink.log "symlink/$(cat symlink.pid)-1-playback-48000-2ch-S16_LE.pcm" "writei 1" \
    "$PWD/expected-symlink/expected.raw"
  rm "symlink/$(cat symlink.pid)-0-playback-48000-2ch-S16_LE.pcm"
  ;;

names)
  # Every one of the 100000 names a dump tries exists: the dump is refused with its ERROR line,
  # and no existing file is written.
  mkdir expected
  tapped dumps probe "$PROBE" squat names expected || fail "probe exited $? ($(tail -3 probe.log))"
  pid=$(cat probe.pid)
  errors=$(tap_errors probe.log)
  [[ $errors =~ no\ free\ name\ for\ its\ dump\ after\ 100000\ tries,\ the\ last\ .*/$pid-99999-playback-48000-2ch-S16_LE.pcm\;\ no\ dump$ ]] ||
    fail "$errors"
  [ "$(cat "dumps/$pid-99999-playback-48000-2ch-S16_LE.pcm")" = last ] || fail "the last name was written"
  [ "$(find dumps -name '*.pcm' -size +0c | wc -l)" -eq 1 ] || fail "a name was written"
  [ "$(ls dumps | wc -l)" -eq 100000 ] || fail "a name was added"
  rm -r dumps
  ;;

swap-name)
  # A symlink to another file renamed over a dump just after the tap created it (a shim does it,
  # as the folder's owner could): that file keeps its bytes, and the dump is refused with its
  # ERROR line.
  echo victim >victim
  ln -s "$PWD/victim" link
  preload=$preload:$SWAP_SHIM
  SWAP_LINK=$PWD/link tapped dumps aplay aplay -q -D null "$SIGNAL/mix.wav" || fail "aplay exited $?"
  [ "$(cat victim)" = victim ] || fail "the symlink's target was written: $(head -c 64 victim | od -c | head -2)"
  [ -L "dumps/$(cat aplay.pid)-0-playback-48000-2ch-S16_LE.pcm" ] || fail "the shim swapped nothing"
  errors=$(tap_errors aplay.log)
  [[ $errors =~ cannot\ open\ dump\ .*-0-playback-48000-2ch-S16_LE.pcm\ \(its\ name\ was\ replaced\)\;\ no\ dump$ ]] ||
    fail "$errors"
  rm -r dumps
  ;;

exec-fifo)
  # A FIFO dump with a live reader across an exec: the reader gets every frame, as at exit.
  mkdir expected
  tapped dumps probe "$PROBE" execfifo expected || fail "probe exited $? ($(tail -3 probe.log))"
  for _ in $(seq 600); do [ -e expected/read.done ] && break; sleep 0.1; done
  [ -e expected/read.done ] || fail "the reader did not finish"
  cmp expected/read.raw expected/expected.raw ||
    fail "the reader got $(stat -c %s expected/read.raw) of $(stat -c %s expected/expected.raw) bytes"
  ;;

exec-fail)
  # 40 PCMs (more than 32), 480 frames each, an exec that fails, 480 frames more each: every
  # handle goes on in a new dump, and every byte is kept.
  mkdir expected
  tapped dumps probe "$PROBE" execfail expected 40 || fail "probe exited $? ($(tail -3 probe.log))"
  expect_dumps dumps 80
  [ "$(cd dumps && md5sum ./* | cut -d' ' -f1 | sort)" = \
    "$(cd expected && md5sum ./* | cut -d' ' -f1 | sort)" ] || fail "the dumps are not what was played"
  ;;

exit-library)
  # A library of the program's (preloaded after the tap) plays at exit from an exit handler that
  # its constructor registered and from a static object's destructor, both of which run after the
  # tap's exit step: both are dumped, each whole, with its closing line, beside aplay's.
  mkdir expected
  preload=$preload:$EXIT_PLAYER
  EXIT_PLAYER_OUT=$PWD/expected tapped dumps aplay aplay -q -D null "$SIGNAL/mix.wav" ||
    fail "aplay exited $? ($(tail -3 aplay.log))"
  expect_dumps dumps 3
  expect_dump aplay.log "dumps/$(cat aplay.pid)-0-playback-48000-2ch-S16_LE.pcm" writei "$SIGNAL/mix.raw"
  for who in handler destructor; do
    file=
    for f in dumps/*-[12]-playback-*.pcm; do ! cmp -s "$f" "expected/expected-$who.raw" || file=$f; done
    [ -n "$file" ] || fail "no dump of the $who's frames: $(ls -l dumps expected)"
    expect_dump aplay.log "$file" "writei 1" "$PWD/expected/expected-$who.raw"
  done
  ;;

order)
  # Two threads' tagged blocks on one PCM, writei and then writen: the dump's blocks are in the
  # order in which the real calls ran (a shim notes it).
  preload=$preload:$CALL_ORDER_SHIM
  CALL_ORDER=$PWD/order.bin tapped dumps probe "$PROBE" order || fail "probe exited $? ($(cat probe.log))"
  pid=$(cat probe.pid)
  python3 - order.bin "dumps/$pid-0-playback-48000-2ch-S16_LE.pcm" \
    "dumps/$pid-1-playback-48000-2ch-S16_LE.pcm" <<'PY' || fail "a dump is not in the calls' order"
import sys
order = open(sys.argv[1], "rb").read()
for n, path in enumerate(sys.argv[2:]):
    data = open(path, "rb").read()
    tags = b"".join(data[i:i + 4] for i in range(0, len(data), 256))
    want = order[n * 8000:(n + 1) * 8000]
    if len(data) != 2000 * 256 or tags != want:
        bad = next((i for i in range(0, min(len(tags), len(want)), 4) if tags[i:i + 4] != want[i:i + 4]), None)
        print(f"{path}: {len(data)} bytes; first block out of order: {bad if bad is None else bad // 4}")
        sys.exit(1)
PY
  ;;

raw-fork)
  # A child made with _Fork (no fork handlers) transfers on the PCM it inherited: its transfers
  # drop at once (within its 30 s) and the parent's dump holds exactly the parent's frames.
  mkdir expected
  tapped dumps probe "$PROBE" rawfork expected || fail "probe exited $? ($(tail -3 probe.log))"
  expect_dumps dumps 1
  expect_dump probe.log "dumps/$(cat probe.pid)-0-playback-48000-2ch-S16_LE.pcm" "writei 2" \
    "$PWD/expected/expected.raw"
  ;;

long-folder)
  # A folder of more than 1000 characters: the closing line keeps its figures whole (after a cut
  # at 1023 bytes the rewind count would be gone), shortening the path in its middle.
  dir=$PWD
  for c in a b c d; do dir+=/$(printf "$c%.0s" {1..250}); done
  mkdir expected
  tapped "$dir" probe "$PROBE" rewind expected >probe.out || fail "probe exited $? ($(cat probe.log))"
  file=$dir/$(cat probe.pid)-0-playback-48000-2ch-S16_LE.pcm
  cmp "$file" expected/expected.raw || fail "the dump is not what was played"
  [[ $(cat probe.out) =~ ^rewound\ ([0-9]+)\ frames,\ forwarded\ ([0-9]+)$ ]] || fail "$(cat probe.out)"
  line=$(closing_line probe.log "$file")
  message=${line#*alsa tap: }
  [[ $message == "closing $PWD/aaa"*"d.../$(basename "$file"): 1500 frames; calls: writei 2; rewound ${BASH_REMATCH[1]} frames; forwarded ${BASH_REMATCH[2]} frames" ]] ||
    fail "closing line: $line"
  [ ${#message} -le 1023 ] || fail "the closing line has ${#message} bytes"
  rm -r "${dir%%/aaa*}/aaa"*
  ;;

set-user-id)
  # A set-user-ID root program run by another user, with the tap in the loader's system-wide
  # preload list (in a private mount namespace): it dumps nothing, makes no folder where that
  # user's PCM_DUMP_TAP_DIR points, and says so once.
  [ -z "${SANITIZER_RUNTIME:-}" ] || { echo "SKIP: a set-user-ID program cannot preload the sanitizer's runtime"; exit 77; }
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root, for a set-user-ID root program"; exit 77; }
  unshare -m true 2>/dev/null || { echo "SKIP: needs a private mount namespace (unshare -m)"; exit 77; }
  command -v setpriv >/dev/null || { echo "SKIP: needs setpriv"; exit 77; }
  mkdir ns user
  chmod 0777 user
  export TAP PROBE WORK
  unshare -m bash -euo pipefail -c '
    mount --make-rprivate /
    mount -t tmpfs tmpfs "$WORK/ns"
    cd "$WORK/ns"
    mkdir bin lib etc-up etc-work lib-up lib-work
    cp "$PROBE" bin/probe
    chmod 4755 bin/probe
    chmod 0755 . bin
    # The library beside the tap, where a set-user-ID program looks: the tap'"'"'s absolute runpath.
    androiddir=$(readelf -d "$TAP" | sed -nE "s/.*(runpath|rpath).*\[.*:([^:]*android[^]:]*).*\]/\2/p")
    [ -d "$androiddir" ] || { echo "no absolute runpath in the tap"; exit 2; }
    cp -L "$(dirname "$TAP")"/libruvudidazarezu.so.* lib-up/
    cp "$TAP" lib/tap.so
    chmod -R a+rX lib lib-up
    mount -t overlay overlay -o "lowerdir=$androiddir,upperdir=lib-up,workdir=lib-work" "$androiddir"
    echo "$WORK/ns/lib/tap.so" >etc-up/ld.so.preload
    mount -t overlay overlay -o lowerdir=/etc,upperdir=etc-up,workdir=etc-work /etc
    setpriv --reuid=65534 --regid=65534 --clear-groups \
      env PCM_DUMP_TAP_DIR="$WORK/user/dumps" bin/probe many 1 >"$WORK/probe.out" 2>"$WORK/probe.log"
  ' || fail "the set-user-ID run failed ($(cat probe.log 2>/dev/null))"
  [ ! -e user/dumps ] || fail "made $(find user)"
  [ "$(grep -c 'alsa tap: PCM_DUMP_TAP_DIR is ignored in a set-user-ID or set-group-ID program; dumping nothing' probe.log)" -eq 1 ] ||
    fail "want one line that says so: $(cat probe.log)"
  ;;

*) fail "unknown case" ;;
esac
all_closed
echo "ok: $case_name"
