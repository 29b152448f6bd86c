#!/usr/bin/env bash
# Model-checks, with spin, the writer thread's wake-up hand-shake (tests/model/wakeup.pml) and the
# exit stop's hand-over of the streams (tests/model/exit_stop.pml). Each model as the code has it
# must pass its checks, and every deliberately broken variant must fail all of them; anything else
# fails this script.
#   safety:   assertions and end states (for the wake-up: a stuck system with a request queued,
#             or a thread stuck on a mutex);
#   liveness: the wake-up model's ltl claim that a queued request is always taken, under weak
#             fairness.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh spin gcc

models=$PWD/tests/model
out=$PWD/build/d-model
rm -rf "$out"
mkdir -p "$out"

# model, variant name, spin -D switches, checks, expectation
variants=(
  "wakeup|good||safety liveness|pass"
  "wakeup|good-3-spurious|-DSPURIOUS=3|safety liveness|pass"
  "wakeup|clear-after-check|-DCLEAR_AFTER|safety liveness|fail"
  "wakeup|wait-without-predicate|-DNO_PREDICATE|safety liveness|fail"
  "wakeup|reset-pending-after-check|-DRESET_AFTER|safety liveness|fail"
  "exit_stop|good||safety|pass"
  "exit_stop|release-acquire|-DRELEASE_ACQUIRE|safety|fail"
  "exit_stop|no-closing-bit|-DNO_CLOSING_BIT|safety|fail"
)

status=0
# Runs one check of one variant, prints what pan found and sets `result` to pass, fail or error.
check() {
  local name=$1 defines=$2 kind=$3 dir="$out/$1-$3" model=$models/$4.pml
  mkdir -p "$dir"
  (
    cd "$dir"
    if [ "$kind" = safety ]; then
      # shellcheck disable=SC2086
      spin -a $defines "$model" >spin.log
      gcc -O2 -DNOCLAIM -o pan pan.c
      ./pan -m100000 >pan.log 2>&1 || true
    else
      # shellcheck disable=SC2086
      spin -a -DNO_WATCH $defines "$model" >spin.log
      gcc -O2 -o pan pan.c
      ./pan -a -f -m100000 >pan.log 2>&1 || true
    fi
  )
  local log="$dir/pan.log" errors states
  errors=$(sed -n 's/.*errors: \([0-9][0-9]*\).*/\1/p' "$log" | head -n1)
  states=$(sed -n 's/^ *\([0-9][0-9]*\) states, stored.*/\1/p' "$log" | head -n1)
  if [ -z "$errors" ]; then
    echo "  $name $kind: pan gave no verdict (see $log)"
    result=error
    return
  fi
  if [ "$errors" -eq 0 ] && grep -q "max search depth too small" "$log"; then
    echo "  $name $kind: search cut short (see $log)"
    result=error
    return
  fi
  local what="no error"
  [ "$errors" -gt 0 ] && what="$(grep -m1 -oE 'assertion violated [^ ]*|acceptance cycle|invalid end state' "$log" || echo error)"
  echo "  $name $kind: errors $errors ($what), $states states stored"
  if [ "$errors" -eq 0 ]; then result=pass; else result=fail; fi
}

for entry in "${variants[@]}"; do
  IFS='|' read -r model name defines kinds expect <<<"$entry"
  results=() good=1
  for kind in $kinds; do
    check "$model-$name" "$defines" "$kind" "$model"
    results+=("$kind $result")
    [ "$result" = "$expect" ] || good=0
  done
  if [ $good -eq 1 ]; then
    echo "model $model $name: $([ "$expect" = pass ] && echo passes || echo fails) $kinds, as it must"
  else
    echo "model $model $name: $(IFS=,; echo "${results[*]}"), but it must $expect $kinds" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "model check: both hand-overs hold, and every broken variant is caught"
exit $status
