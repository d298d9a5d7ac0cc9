#!/usr/bin/env bash
# The printer application's status rounds and the name resolver under load for minutes: forty
# odd printers on 127.0.0.1 (answering, answering garbage, silent, closing at once, refusing,
# stalled), names that cannot exist, bracketed IPv6, empty hosts and huge ports, asked every
# second while jobs wait for some of them. Meant for the sanitizer build, where a crash, a
# use-after-free or a leak fails the run.
#   bash bench/status_stress.sh [SECONDS] [BUILD_DIR]     (defaults: 180, build-asan)
# Build the sanitizer tree first, e.g.:
#   cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSORVANE_SANITIZE=ON -DBUILD_TESTING=ON
#   cmake --build build-asan --target sorvane_status_stress_tests
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-180}
build=${2:-build-asan}
program=$build/printer-app/sorvane_status_stress_tests
[ -x "$program" ] || { echo "build $program first" >&2; exit 1; }
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="suppressions=$PWD/scripts/ubsan.supp:print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
SORVANE_STRESS_SECONDS=$seconds "$program"
