# Sourced by the inspector's benchmark scripts. `summary SCENARIO RESULT GOAL MET` (MET 1 or 0)
# appends one row to the run's summary ($RUVU_BENCH_DATA/summary.md, which scripts/bench.sh
# gathers into the page's table); nothing outside such a run.
summary() {
  [ -n "${RUVU_BENCH_DATA:-}" ] || return 0
  printf '| %s | %s | %s | %s |\n' "$1" "$2" "$3" "$([ "$4" = 1 ] && echo yes || echo '**no**')" \
    >>"$RUVU_BENCH_DATA/summary.md"
}
