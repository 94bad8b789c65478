#!/usr/bin/env bash
# Builds and runs every test: a normal build with the check that
# dependencies point downward (scripts/check_layers.py), the host kit with
# its WebRTC example and its netcheck in the NAT lab, the release engine for
# x64 and arm64 (emulated) with one version everywhere and the kit's
# packages checked by npm's publish dry run and installed by a fresh app,
# the Windows x64 engine under Wine (unit tests, process tests, two engines
# in the NAT lab), long calls in real Chromium through route renewals in the
# NAT lab (one with the port-spray extension between a cone and a random
# NAT), an ASan+UBSan build, the concurrency-heavy tests under TSan, a clang
# -Wthread-safety -Werror build of everything, and each fuzz target for a
# bounded time on its seed corpus.
# Any failing test or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# ThreadSanitizer of GCC 12 cannot map its shadow memory with the kernel's
# larger address randomisation; lower it for this run where we may.
if [[ -w /proc/sys/vm/mmap_rnd_bits ]] && (($(cat /proc/sys/vm/mmap_rnd_bits) > 28)); then
  echo 28 > /proc/sys/vm/mmap_rnd_bits
fi

jobs=$(nproc)
# Each stage's start, for the table of what each cost: printed at the end,
# or when a stage fails.
stages=() stage_starts=()
step() {
  stages+=("$*") stage_starts+=("$SECONDS")
  echo; echo "=== $*"
}
stage_costs() {
  local i
  echo "Stages:"
  for i in "${!stages[@]}"; do
    printf '  %5d s  %.90s\n' $((${stage_starts[i + 1]:-$SECONDS} - stage_starts[i])) "${stages[i]}"
  done
  printf '  %5d s  in all\n' "$SECONDS"
}
# errtrace: a command failing inside a function counts too; subshells leave
# the table to this shell, which sees them fail.
set -E
trap '[[ $BASHPID == $$ ]] && { echo; echo "stage failed: ${stages[-1]:-}"; stage_costs; }' ERR

step "normal build and tests"
# The clang stage below analyses thread safety over everything; the
# developer build's incremental pass is not needed here.
ORBELUNE_THREAD_SAFETY=0 scripts/build.sh normal
scripts/check_layers.py
ctest --test-dir build -j "$jobs" --output-on-failure

step "host kit: build, unit tests against a stand-in and the engine, WebRTC example and netcheck in the NAT lab"
# The kit's tests start engines of their own outside any lab, and an engine
# looks for its gateway once it has said hello: they run in a network
# namespace that holds only loopback (their labs are namespaces of their own).
(cd host/node && ORBELUNE_ENGINE="$PWD/../../build/bin/orbelune-direct" \
  unshare --net -- sh -c 'ip link set lo up && exec npm test --silent' &&
  node dist/example/lab.js --engine "$PWD/../../build/bin/orbelune-direct")
# The netcheck behind every router behaviour, gateways off and on.
scripts/netcheck_lab.py --engine "$PWD/build/bin/orbelune-direct" || (($? == 77))

step "release engine: linux x64 and arm64, the process tests on each (arm64 under emulation), each in a bare root file system, the kit's packages in a fresh app"
scripts/build.sh release
version=$(cat build-release/VERSION)
# One version: CMakeLists.txt's, in every manifest, the changelog and the
# engine's hello.
scripts/check_versions.py --built build-release/VERSION --engine "$PWD/build-release/orbelune-direct-$version-linux-x64"
ORBELUNE_ENGINE="$PWD/build-release/orbelune-direct-$version-linux-x64" \
  ctest --test-dir build -R '^ProcessTest\.' --output-on-failure
# The arm64 engine runs under qemu-user, where the emulator can start
# threads: some kernels leave qemu-user 7.2 spinning at a program's first
# thread, and the engine starts one right after its hello. There the arm64
# engine is built, and its files checked, but not run; the reason is printed.
if emulator_why=$(scripts/emulator-threads.sh); then
  emulated="$PWD/build-release/arm64/orbelune-direct-emulated"
  printf '#!/bin/sh\nexec /usr/bin/qemu-aarch64-static -L /usr/aarch64-linux-gnu %s\n' \
    "$PWD/build-release/orbelune-direct-$version-linux-arm64" > "$emulated"
  chmod 755 "$emulated"
  ORBELUNE_ENGINE="$emulated" ctest --test-dir build -R '^ProcessTest\.' --output-on-failure
  scripts/release_check.py || (($? == 77))
else
  echo "arm64 engine not run here: $emulator_why"
  scripts/release_check.py --arch x64 --files-only arm64 || (($? == 77))
fi
scripts/pack-kit.sh
scripts/publish_check.py
e2e/kit_consumer/run.sh

step "windows engine: cross-built with mingw-w64; unit tests, process tests and two engines in the NAT lab under Wine"
# What each Windows stage costs, printed as it ends and again at the end.
windows_costs=()
timed() {
  local label=$1 t0=$SECONDS
  shift
  "$@"
  windows_costs+=("$(printf '%-44s %4d s' "$label" $((SECONDS - t0)))")
  echo "--- ${windows_costs[-1]}"
}
timed "build (libraries cached outside the checkout)" scripts/build.sh windows
windows_kit() {
  scripts/pack-kit.sh >/dev/null
  scripts/publish_check.py --all
  e2e/kit_consumer/run.sh
}
timed "the kit packed with the win32-x64 package" windows_kit
# One Wine prefix for the run, made once and copied for each lab namespace
# (scripts/wine-engine.sh); its server starts once and stays, so that no
# test pays Wine's start-up, and is stopped by its process id at the end.
wine_dir=$(mktemp -d /tmp/orbelune-wine.XXXXXX)
export WINEPREFIX=$wine_dir/root WINEDEBUG=-all
wineserver_pid=
stop_wine() {
  # Every server stays for good: the stage's own and each namespace's
  # (scripts/wine-engine.sh). -k ends one with every program it runs, Wine's
  # services too; the tests' namespaces took theirs with them already.
  for prefix in "$wine_dir"/root/ "$wine_dir"/ns-*/; do
    [[ -d $prefix ]] && WINEPREFIX=$prefix timeout 30 /usr/lib/wine/wineserver -k 2>/dev/null || true
  done
  [[ -n $wineserver_pid ]] && wait "$wineserver_pid" || true
  rm -rf "$wine_dir"
}
trap stop_wine EXIT
prepare_wine() {
  mkdir -p "$WINEPREFIX"
  /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
  /usr/lib/wine/wineserver -w
  cp -a "$WINEPREFIX" "$wine_dir/template"
  /usr/lib/wine/wineserver -f -p &
  wineserver_pid=$!
  # Wine's own services start with the first program and keep its output
  # open; started here, they hold nothing a test reads to its end.
  /usr/lib/wine/wine64 wineboot >/dev/null 2>&1 </dev/null
}
timed "Wine prefix and server" prepare_wine
timed "unit tests under Wine" ctest --test-dir build-windows -j "$jobs" --output-on-failure

# wine_command FILE [--exit-status]: FILE runs the Windows engine under Wine.
wine_command() {
  printf '#!/bin/sh\nexec %s %s %s %s\n' "$PWD/scripts/wine-engine.sh" "${2:-}" "$wine_dir" \
    "$PWD/build-windows/orbelune-direct-win32-x64.exe" > "$1"
  chmod 755 "$1"
}
wine_engine=$wine_dir/orbelune-direct
wine_command "$wine_engine"
# The process tests judge the engine's exit code, so they read the one
# Windows recorded rather than Wine's status of the process.
x86_64-w64-mingw32-gcc -O2 -municode -Wall -Werror -o "$wine_dir/wine-exit-status.exe" scripts/wine-exit-status.c
wine_command "$wine_engine-exit-status" --exit-status
timed "process tests, the engine under Wine" env ORBELUNE_ENGINE="$wine_engine-exit-status" \
  ctest --test-dir build -R '^ProcessTest\.' --output-on-failure
# Two engines, each in its lab host's namespace with a Wine server of that
# namespace's own, connect and move messages through their loopback relays.
windows_lab() {
  scripts/nat_matrix.py --engine "$wine_engine" --cell cone/cone/off --repeat 1 --check-expected --no-write ||
    (($? == 77))
}
timed "two engines under Wine in the NAT lab" windows_lab
timed "figures: size, hello under Wine beside Linux" scripts/windows_check.py --wine "$wine_engine" \
  --native "$PWD/build-release/orbelune-direct-$version-linux-x64"
echo "Windows stages:"
printf '  %s\n' "${windows_costs[@]}"
stop_wine
trap - EXIT

step "host kit: a long call in real Chromium through three route renewals, in the NAT lab"
(cd host/node && node dist/example/long-call.js --engine "$PWD/../../build/bin/orbelune-direct")

step "host kit: the same long call between a cone and a random NAT, with the port-spray extension on both sides"
(cd host/node && node dist/example/long-call.js --engine "$PWD/../../build/bin/orbelune-direct" \
  --b symmetric-random --extensions port-spray)

step "AddressSanitizer + UndefinedBehaviorSanitizer"
scripts/build.sh asan
ctest --test-dir build-asan -j "$jobs" --output-on-failure

step "ThreadSanitizer (threads, sockets, timers)"
scripts/build.sh tsan
ctest --test-dir build-tsan -j "$jobs" --output-on-failure -L concurrency

step "clang -Wthread-safety -Werror"
scripts/build.sh clang

step "fuzz targets (bounded)"
scripts/build.sh fuzz
scripts/fuzz.sh "${ORBELUNE_FUZZ_SECONDS:-30}"

echo
stage_costs
echo "all test stages passed"
