#!/usr/bin/env bash
# Runs one fuzz target, or all, from its seeds for a given time; a finding (a crash or any
# sanitizer report, all of which stop the target) fails the run and is kept with its log in
# build/fuzz/findings.
#   scripts/fuzz.sh TARGET|all SECONDS [--scratch]
# TARGET is a parser's name: request_head, chunked, icy, ogg, vorbis_comment, flac_metadata, nml, irc,
# stream_cut.
# New inputs the fuzzer finds are kept in build/fuzz/corpus/TARGET, so a later campaign goes
# on from there; with --scratch they are thrown away (the test command's short runs).
# Prints per target: inputs run, inputs a second, coverage (edges), features, corpus size.
# FUZZ_JOBS=N runs N targets at a time (default 1).
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
need_packages "${BUILD_PACKAGES[@]}" clang-19 libclang-rt-19-dev || exit 1

if [ $# -lt 2 ]; then
  echo "usage: scripts/fuzz.sh TARGET|all SECONDS [--scratch]" >&2
  exit 2
fi
which=$1
seconds=$2
scratch_corpus=0
[ "${3:-}" = "--scratch" ] && scratch_corpus=1

cmake --preset fuzz >/dev/null && cmake --build --preset fuzz >/dev/null || { echo "fuzz build FAILED"; exit 1; }
rm -rf build/fuzz/seeds
build/fuzz/fuzz/make_fuzz_seeds build/fuzz/seeds || exit 1
mkdir -p build/fuzz/findings

if [ "$which" = all ]; then
  targets=(build/fuzz/fuzz/*_fuzz)
else
  targets=("build/fuzz/fuzz/${which}_fuzz")
  [ -x "${targets[0]}" ] || { echo "no fuzz target $which"; exit 2; }
fi

# Inputs are small and each run starts from scratch: a use after free is caught as long as
# the freed block is among the last 16 MiB freed, and a smaller quarantine spares the fuzzer
# a page fault for most allocations.
export ASAN_OPTIONS="halt_on_error=1:quarantine_size_mb=16${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# One target's run; what it prints goes to $2, its status is the run's: 0 no finding, 1 a
# finding, 130 interrupted.
run_target() {
  local target=$1 out=$2
  local name seeds corpus log
  name=$(basename "$target" _fuzz)
  seeds="build/fuzz/seeds/$name"
  mkdir -p "$seeds"
  if [ "$scratch_corpus" -eq 1 ]; then
    corpus=$(mktemp -d)
  else
    corpus="build/fuzz/corpus/$name"
    mkdir -p "$corpus"
  fi
  log=$(mktemp)
  local result=0
  {
    echo "==> fuzz: $name ($seconds s)"
    if "$target" -max_total_time="$seconds" -rss_limit_mb=1024 -print_final_stats=1 \
        -artifact_prefix="build/fuzz/findings/$name-" "$corpus" "$seeds" >"$log" 2>&1; then
      runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
      line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1)
      echo "$name: $runs inputs, $(grep -o 'exec/s: [0-9]*' <<<"$line" | cut -d' ' -f2) a second," \
        "cov $(grep -o 'cov: [0-9]*' <<<"$line" | cut -d' ' -f2)" \
        "ft $(grep -o 'ft: [0-9]*' <<<"$line" | cut -d' ' -f2)" \
        "corpus $(grep -o 'corp: [^ ]*' <<<"$line" | cut -d' ' -f2), no finding"
    elif grep -q 'libFuzzer: run interrupted' "$log"; then
      result=130 # Ctrl+C: an interrupted campaign, not a finding
      echo "$name: interrupted after $(sed -n 's/^stat::number_of_executed_units: *//p' "$log") inputs"
    else
      result=1
      cp "$log" "build/fuzz/findings/$name.log"
      tail -40 "$log"
      echo "$name: FINDING, kept: build/fuzz/findings/$name.log and the input beside it"
    fi
  } >"$out"
  rm -f "$log"
  [ "$scratch_corpus" -eq 1 ] && rm -rf "$corpus"
  return $result
}

# FUZZ_JOBS targets run side by side (one core each); their reports are printed in order.
jobs=${FUZZ_JOBS:-1}
status=0
outputs=()
pids=()
for target in "${targets[@]}"; do
  out=$(mktemp)
  outputs+=("$out")
  run_target "$target" "$out" &
  pids+=($!)
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n
  done
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}"
  result=$?
  cat "${outputs[$i]}"
  rm -f "${outputs[$i]}"
  if [ "$result" -eq 1 ] || { [ "$result" -ne 0 ] && [ "$status" -eq 0 ]; }; then
    status=$result
  fi
done
exit $status
