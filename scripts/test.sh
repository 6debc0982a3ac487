#!/usr/bin/env bash
# Builds and runs every test: the Linux build (units, loopback components and the real
# binary), the AddressSanitizer+UBSan and ThreadSanitizer builds (units and components),
# the Windows build, whose tests run under Wine and whose .exe is started under Wine by the
# Linux end-to-end tests (its window in a Wine virtual desktop on Xvfb), and the fuzzers.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/deps.sh
need_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" || exit 1

# The tests write and read UTF-8 names and tags (oggenc's comments, Wine's folders): a UTF-8
# locale whatever the caller had, cron's and env -i's none included. Debian always has C.UTF-8.
export LC_ALL=C.UTF-8
export WINEPREFIX="$root/build/wineprefix"
export WINEDEBUG=-all
# Every sanitizer report stops the program that made it, so no finding passes as a success.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export ASAN_OPTIONS="halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export TSAN_OPTIONS="halt_on_error=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
passed=0
failed=0
skipped=0
status=0
# What the failed tests printed, repeated at the end where a short excerpt of the run shows it.
failures=$(mktemp)

# Each step says when it began (seconds into the run), so a slow CI run shows where its time went.
step() { echo; echo "==> $* (at ${SECONDS} s)"; }

# A command ctest runs under, when set (see the sanitizer suites).
launch=()

# ctest's own summary, added to the totals. ctest counts a skipped test among the passed
# ones; here it is counted as skipped.
run_ctest() {
  local log
  log=$(mktemp)
  ${launch[@]+"${launch[@]}"} ctest --output-on-failure "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line skips
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  skips=$(grep -cE '^[[:space:]]+[0-9]+ - .* \((Skipped|Disabled)\)$' "$log")
  # A failed test's output runs from its "***Failed" line to the next test's "Start" line;
  # its last lines are kept.
  awk -v suite="$*" '
    /\*\*\*(Failed|Exception|Timeout|Not Run)/ { if (inside) flush(); head = suite ": " $0; n = 0; inside = 1; next }
    inside && (/^ +Start +[0-9]+:/ || /tests passed, /) { flush(); inside = 0; next }
    inside { lines[n++ % 25] = $0 }
    function flush(  i, from) {
      print head
      from = n > 25 ? n - 25 : 0
      for (i = from; i < n; i++) print "    " lines[i % 25]
      n = 0
    }
    END { if (inside) flush() }' "$log" >>"$failures"
  rm -f "$log"
  if [ -n "$line" ]; then
    local total fails
    fails=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + total - fails - skips))
    failed=$((failed + fails))
    skipped=$((skipped + skips))
  fi
  [ "$rc" -eq 0 ] || status=1
}

# The builds after the Windows one run one after another in the background, at the lowest
# priority, while the suites before them are tested: the tests wait on sockets, servers and
# Wine far more than they compute (about 70% of two cores idle while the Windows and the
# Linux suites ran), and a compiler at nice 19 takes only what they leave. Each such build's
# output is shown at its own step, once it has ended.
early=$(mktemp -d)
early_presets=(linux-debug linux-release linux-asan linux-tsan fuzz)
early_builds() {
  renice -n 19 -p "$BASHPID" >/dev/null
  local preset
  for preset in "${early_presets[@]}"; do
    { cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset"; } >"$early/$preset.log" 2>&1
    echo "$preset $?"
  done
}
# Waits for the background build of `preset` and shows its output; fails as the build did.
# The builds end in the order of early_presets, and the steps ask for them in that order.
wait_early() {
  local name rc
  while read -r name rc <&"$early_fd"; do
    cat "$early/$name.log"
    [ "$name" = "$1" ] && return "$rc"
  done
  echo "the background builds ended before $1"
  return 1
}
# Ends a process and everything it started.
end_tree() {
  local child
  for child in $(pgrep -P "$1"); do end_tree "$child"; done
  kill "$1" 2>/dev/null
}

build() {
  step "build: $1"
  if [[ " ${early_presets[*]} " == *" $1 "* ]]; then
    wait_early "$1"
  else
    cmake --preset "$1" >/dev/null && cmake --build --preset "$1"
  fi ||
    { echo "build $1 FAILED"; echo "build $1 FAILED" >>"$failures"; status=1; return 1; }
}

# A display for the desktop tests: Wine draws the real window into a virtual desktop on it.
display=":$((90 + RANDOM % 9))"
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY="$display"
early_pid=
trap 'kill "$xvfb_pid" 2>/dev/null; [ -n "$early_pid" ] && end_tree "$early_pid"; rm -rf "$failures" "$early"' EXIT

windows_built=false
build windows && windows_built=true
exec {early_fd}< <(early_builds)
early_pid=$!

if $windows_built; then
  step "tests: windows (under Wine)"
  scripts/wine-session start
  run_ctest --preset windows
  step "the Windows release zip"
  if zip=$(scripts/windows-release.sh | tail -1) &&
      [ "$(python3 -c 'import sys, zipfile; print(" ".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' "$zip")" = "LIESMICH.txt cuewire.exe" ]; then
    echo "ok   $zip"
    passed=$((passed + 1))
    # The README's Windows quick start is followed from this zip alone (WineGui.TheQuickStart…).
    export CUEWIRE_WINDOWS_ZIP="$root/$zip"
  else
    echo "FAIL the release zip"
    echo "the Windows release zip: not made, or not its two files" >>"$failures"
    failed=$((failed + 1))
    status=1
  fi
  export CUEWIRE_WINDOWS_EXE="$root/build/windows/cuewire.exe"
  export CUEWIRE_GUI_PROBE="$root/build/windows/tests/gui_probe.exe"
fi

if build linux-debug; then
  step "tests: linux-debug (units, components, the real binary)"
  run_ctest --preset linux-debug
fi
[ -n "${CUEWIRE_WINDOWS_EXE:-}" ] && scripts/wine-session stop

# The Debian package of the release build, made as the README's Linux quick start makes it,
# checked as a whole.
step "build: linux-release package (scripts/package.sh)"
wait_early linux-release
if deb=$(scripts/package.sh | tail -1) && [ -f "$deb" ]; then
  step "tests: the Debian package"
  log=$(mktemp)
  scripts/check-package.sh "$deb" | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  # A failed check's line and what it printed under it, for the closing summary.
  awk '/^FAIL / { print "package: " $0; inside = 1; next } inside && /^     / { print; next } { inside = 0 }' "$log" >>"$failures"
  line=$(grep -E '^package checks: [0-9]+ passed, [0-9]+ failed$' "$log")
  rm -f "$log"
  if [ -n "$line" ]; then
    passed=$((passed + $(sed -E 's/.*: ([0-9]+) passed.*/\1/' <<<"$line")))
    failed=$((failed + $(sed -E 's/.* ([0-9]+) failed$/\1/' <<<"$line")))
  else
    failed=$((failed + 1))
  fi
else
  echo "build linux-release package FAILED"
  echo "package: the build of the Debian package failed" >>"$failures"
  status=1
  failed=$((failed + 1))
fi

# The sanitizers' runtimes lay their shadow memory out at fixed addresses; on a kernel that
# randomises mappings widely, a test process now and then dies before its first line with
# "unexpected memory mapping". Their tests run with the layout fixed where the machine allows it.
fixed_layout=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  fixed_layout=(setarch "$(uname -m)" -R)
fi
for preset in linux-asan linux-tsan; do
  if build "$preset"; then
    step "tests: $preset"
    launch=(${fixed_layout[@]+"${fixed_layout[@]}"})
    run_ctest --preset "$preset"
    launch=()
  fi
done

# Each fuzz target runs briefly from its seeds, two at a time (one core each); new inputs go
# to a scratch folder. A finding fails the run and is kept with its log in build/fuzz/findings.
if build fuzz; then
  echo
  log=$(mktemp)
  FUZZ_JOBS=2 scripts/fuzz.sh all "${CUEWIRE_FUZZ_SECONDS:-12}" --scratch | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  ok=$(grep -c ', no finding$' "$log")
  grep -E '^[a-z_]+: (FINDING|interrupted)' "$log" | sed 's/^/fuzz: /' >>"$failures"
  targets=$(find build/fuzz/fuzz -maxdepth 1 -name '*_fuzz' -type f | wc -l)
  # A target without its report (one that could not start) counts as failed too.
  passed=$((passed + ok))
  failed=$((failed + targets - ok))
  [ "$ok" -eq "$targets" ] || status=1
  rm -f "$log"
fi

if [ -s "$failures" ]; then
  step "failed tests, their last lines"
  cat "$failures"
fi
rm -f "$failures"
echo
echo "the run took ${SECONDS} s"
echo "all suites: $passed passed, $failed failed, $skipped skipped"
exit $status
