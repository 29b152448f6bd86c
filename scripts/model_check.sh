#!/usr/bin/env bash
# Model-checks the writer thread's wake-up hand-shake (tests/model/wakeup.pml) with spin.
# The model as the code has it must pass both checks, and every deliberately broken variant must
# fail both of them; anything else fails this script.
#   safety:   assertions and end states (a stuck system with a request queued, or a thread stuck
#             on a mutex);
#   liveness: the ltl claim that a queued request is always taken, under weak fairness.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh spin gcc

model=$PWD/tests/model/wakeup.pml
out=$PWD/build/d-model
rm -rf "$out"
mkdir -p "$out"

# name, spin -D switches, expectation
variants=(
  "good||pass"
  "good-3-spurious|-DSPURIOUS=3|pass"
  "clear-after-check|-DCLEAR_AFTER|fail"
  "wait-without-predicate|-DNO_PREDICATE|fail"
  "reset-pending-after-check|-DRESET_AFTER|fail"
)

status=0
# Runs one check of one variant, prints what pan found and sets `result` to pass, fail or error.
check() {
  local name=$1 defines=$2 kind=$3 dir="$out/$1-$3"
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
  IFS='|' read -r name defines expect <<<"$entry"
  check "$name" "$defines" safety
  safety=$result
  check "$name" "$defines" liveness
  liveness=$result
  if [ "$safety" = "$expect" ] && [ "$liveness" = "$expect" ]; then
    echo "model $name: $([ "$expect" = pass ] && echo passes || echo fails) both checks, as it must"
  else
    echo "model $name: safety $safety, liveness $liveness, but it must $expect both" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "model check: the hand-shake holds, and every broken variant is caught"
exit $status
